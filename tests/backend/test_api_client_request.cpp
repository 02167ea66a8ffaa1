// The relay client's request loop: what goes on the wire, fallback paths after
// 404 and 405, the one retry after a time-out or a refused or dropped
// connection, and the messages of the failures.
#include <gtest/gtest.h>

#include <cstdio>

#include <QDateTime>
#include <QLocale>
#include <QTemporaryDir>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "backend/api_client.h"
#include "backend/http.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

// make() gives this key to each client it builds, and the wire test expects it back as `Bearer
// sk-test`.
const QString KEY = QStringLiteral("sk-test");
// GENERIC_HINT and RATE_HINT are spelled out here, so a change of their wording in the client
// fails these tests. GENERIC_HINT is expected for a 404 on all paths and for a 400 whose body has
// no rate-limit phrase.
const QString GENERIC_HINT =
    QStringLiteral("修复提示：请在后台检查 endpoint 路径，或编辑 config/relays.json 后重新读取。");
const QString RATE_HINT =
    QStringLiteral("修复提示：上游中转已返回频率限制，请稍后重试或切换中转。");
// This hint and the next are asked of hint_for() itself, so the tests check that a 401 or 500
// message ends with the hint for its status and leave the wording free.
const QString KEY_HINT = EndpointError::hint_for(401, {});
const QString SERVER_HINT = EndpointError::hint_for(500, {});

// Owns the temporary directory whose path each client receives. QTemporaryDir deletes the
// directory when the fixture goes, so the tests declare the fixture before the client and it is
// destroyed after it.
struct ClientFixture {
    QTemporaryDir dir;
    // The time-out is in seconds. Tests that have to run into it, or outlast it, pass 1 in place
    // of the default 5.
    std::unique_ptr<APIClient> make(const QString& base, Json headers = Json::object(),
                                    int timeout = 5, const Json& paths = Json::object()) {
        return std::make_unique<APIClient>(base, KEY, dir.path(), std::move(headers), timeout,
                                           paths);
    }
};

// A valid gzip stream of `data` in one stored (uncompressed) deflate block:
// the bytes of the original stay visible inside it, as they do in real
// compressed answers now and then.
std::string stored_gzip(const std::string& data) {
    // CRC-32 as gzip defines it: start from all ones, work through each byte from its lowest bit,
    // and invert at the end.
    std::uint32_t crc = 0xffffffffu;
    for (const char c : data) {
        // Without the cast, a byte above 0x7f could be sign-extended where char is signed and
        // would disturb the upper 24 bits of the sum too.
        crc ^= static_cast<unsigned char>(c);
        for (int bit = 0; bit < 8; ++bit) {
            // `0u - (crc & 1u)` is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is mixed in only for a set bit, without a branch.
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    crc ^= 0xffffffffu;
    // Appends the lowest `bytes` bytes of a value, least significant first, as gzip and deflate
    // want their numbers: 1200 is 0x04b0 and goes out in two bytes as b0 04.
    const auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            out.push_back(static_cast<char>((value >> (8 * i)) & 0xffu));
        }
    };
    // Ten bytes of gzip header with no optional fields, then 01, which opens a deflate block that
    // is both the last one and stored. The list of characters keeps the zero bytes, at which a
    // plain string literal would end.
    std::string out = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff', '\x01'};
    const auto size = static_cast<std::uint32_t>(data.size());
    // A stored block gives its length in two bytes, followed by the complement of the length. One
    // block therefore holds at most 65535 bytes; the 1200 used below give 0x04b0 and 0xfb4f.
    le(out, size, 2);
    le(out, ~size & 0xffffu, 2);
    out += data;
    // The gzip trailer covers the uncompressed data: its checksum first, then its size, four bytes
    // each.
    le(out, crc, 4);
    le(out, size, 4);
    return out;
}

// Runs the call and returns a copy of the failure it throws. The copy has exactly the type Error,
// so a more derived type or a nested cause is lost; tests that look at those use on_failure()
// instead. An exception of another type passes through and fails the test.
template <typename Error, typename Call>
Error caught(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    // Thrown after the try block, so it cannot be caught above and taken for the awaited error,
    // even when Error is a base class of std::logic_error.
    throw std::logic_error("the call did not fail as expected");
}

}  // namespace

TEST(APIClientRequest, BodyHeadersAndMethodOnTheWire) {
    FakeHttpServer server;
    server.on("POST", "/v1/chat/completions", FakeReply::json(R"({"ok": true})"));
    // The empty body with status 200 is the point of this route: the client has to turn it into an
    // empty object and not fail on parsing it.
    server.on("GET", "/v1/models", FakeReply::json(""));
    ClientFixture fx;
    const auto client = fx.make(server.qurl("/v1"));

    // ordered_json keeps the keys in the order written here, which the byte-for-byte comparison of
    // the body below depends on.
    const Json payload = {{"model", "m"},
                          {"messages", Json::array({{{"role", "user"}, {"content", "你好"}}})},
                          {"temperature", 0.5}};
    EXPECT_EQ(client->request(QStringLiteral("/chat/completions"), payload), (Json{{"ok", true}}));
    EXPECT_EQ(client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET")),
              Json::object());  // an empty success body

    const auto received = server.requests();
    // The ASSERT ends the test on a wrong count, before received[0] and received[1] could be read
    // out of range.
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(
        received[0].body,
        R"({"model": "m", "messages": [{"role": "user", "content": "你好"}], "temperature": 0.5})");
    EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(received[0].header("User-Agent"), "PavroAI-Toolbox/11.1");
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_EQ(received[1].method, "GET");
    EXPECT_EQ(received[1].body, "");
    // The Content-Type goes out with the GET as well, although that request has no body.
    EXPECT_EQ(received[1].header("Content-Type"), "application/json");
}

TEST(APIClientRequest, FallbackPathsAfter404And405) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, FakeReply>> routes;
        std::size_t expected_requests;
    };
    // Paths without a route are answered with 404 by the fake server, so a case lists only the
    // paths that matter. `/api/images/create` is the fifth candidate; the four before it miss,
    // which makes five requests.
    const Case cases[] = {
        {"404 then success on the second path",
         {{"/api/images/generations", FakeReply::json(R"({"data": []})")}},
         2},
        {"405 then success",
         {{"/v1/images/generations", FakeReply::json("{}", 405)},
          {"/api/images/generations", FakeReply::json(R"({"data": []})")}},
         2},
        {"success on the last path",
         {{"/api/images/create", FakeReply::json(R"({"data": []})")}},
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        for (const auto& [path, reply] : c.routes) {
            server.on("POST", path, reply);
        }
        ClientFixture fx;
        const auto client = fx.make(server.qurl("/v1"));
        // The `image` argument selects the list of fallback paths for images, whose order
        // AllFiveImagePathsAreNamedInOrder pins down. The caller sees only the answer that
        // succeeded and nothing of the misses before it.
        EXPECT_EQ(
            client->request(QStringLiteral("/images/generations"), Json{{"n", 1}},
                            QStringLiteral("POST"), std::nullopt, {}, QStringLiteral("image")),
            (Json{{"data", Json::array()}}));
        const auto received = server.requests();
        EXPECT_EQ(received.size(), c.expected_requests);
        // Moving to another path must not change the payload, so each attempt has to carry the
        // same body.
        for (const auto& request : received) {
            EXPECT_EQ(request.body, R"({"n": 1})");
        }
    }
}

TEST(APIClientRequest, EndpointErrors) {
    struct Case {
        const char* name;
        FakeReply reply;
        int status;
        std::size_t tried;
        QString hint;
        // Members are initialised in the order of their declaration, so `requests` has to stay
        // below `tried` to take its value as the default. Only the 429 row sets it: one first
        // request and three repeats make 4.
        std::size_t requests = tried;  // a 429 is asked again three times first
    };
    // 600 characters against the limit of 500 in the message: the message must show the 500 `a`
    // and no `b`, while error.body() still returns all 600.
    const std::string long_body = std::string(500, 'a') + std::string(100, 'b');
    const Case cases[] = {
        {"404 everywhere lists all five URLs", FakeReply::json("nope", 404), 404, 5, GENERIC_HINT},
        {"500 at once lists one URL", FakeReply::json("boom", 500), 500, 1, SERVER_HINT},
        {"429 is rate limiting whatever its body", FakeReply::json("slow", 429), 429, 1, RATE_HINT,
         4},
        {"RATE LIMIT in the body", FakeReply::json(R"({"error": "RATE LIMIT reached"})", 400), 400,
         1, RATE_HINT},
        {"too many requests in the body", FakeReply::json("Too Many Requests", 503), 503, 1,
         RATE_HINT},
        {"401 refuses the key", FakeReply::json("invalid api key", 401), 401, 1, KEY_HINT},
        {"Chinese rate-limit phrase", FakeReply::json("上游请求过于频繁", 400), 400, 1, RATE_HINT},
        {"long body", FakeReply::json(long_body, 400), 400, 1, GENERIC_HINT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        // Gives the same answer on whatever path is asked, so a 404 is met on each of the five
        // candidates, while the other statuses must stop the search at the first.
        server.otherwise(c.reply);
        ClientFixture fx;
        const auto client = fx.make(server.qurl("/v1"));
        // The wait hook returns at once. Without it the 429 row would sit through its real pauses
        // of 2, 4 and 8 seconds.
        client->set_rate_limit_hooks([](int) {}, {});
        const auto error = caught<EndpointError>([&] {
            client->request(QStringLiteral("/images/generations"), Json::object(),
                            QStringLiteral("POST"), std::nullopt, {}, QStringLiteral("image"));
        });
        EXPECT_EQ(error.status(), c.status);
        // attempted() counts paths and not requests: the 429 row sends four requests but lists one
        // URL.
        EXPECT_EQ(static_cast<std::size_t>(error.attempted().size()), c.tried);
        EXPECT_EQ(server.request_count(), c.requests);
        EXPECT_EQ(error.body(), QString::fromStdString(c.reply.body));

        const QStringList lines = error.message().split(u'\n');
        // The message has exactly four lines: status with body, URL, tried URLs and hint. The
        // bodies in the table hold no line break, since one would add a line here.
        ASSERT_EQ(lines.size(), 4);
        // Cut first and trimmed second, so white space left at the cut would also go.
        QString detail = QString::fromStdString(c.reply.body).left(500).trimmed();
        EXPECT_EQ(lines[0],
                  QStringLiteral("HTTP %1 at %2: %3").arg(c.status).arg(error.url(), detail));
        EXPECT_EQ(lines[1], QStringLiteral("请求地址：") + error.url());
        EXPECT_EQ(lines[2], QStringLiteral("尝试地址：") + error.attempted().join(u"; "));
        EXPECT_EQ(lines[3], c.hint);
        // The URL named in the error is the last one tried, so after five misses it is the fifth
        // path and not the one the caller asked for.
        EXPECT_EQ(error.url(), error.attempted().last());
    }
}

TEST(APIClientRequest, AllFiveImagePathsAreNamedInOrder) {
    FakeHttpServer server;
    ClientFixture fx;
    const auto client = fx.make(server.qurl("/v1"));
    const auto error = caught<EndpointError>([&] {
        client->request(QStringLiteral("/images/generations"), Json::object(),
                        QStringLiteral("POST"), std::nullopt, {}, QStringLiteral("image"));
    });
    // Two of the candidates extend the base with its `/v1`; the other three start at the root of
    // the server, where `/api` takes the place of `/v1`.
    const QString base = server.qurl("/v1"), root = server.qurl();
    EXPECT_EQ(error.attempted(),
              (QStringList{base + "/images/generations", root + "/api/images/generations",
                           root + "/api/image/create", base + "/images/generate",
                           root + "/api/images/create"}));
    EXPECT_TRUE(error.message().endsWith(GENERIC_HINT));
    // With no routes set, this is the fake server's own 404 body, so the error hands on the text
    // of the relay.
    EXPECT_EQ(error.body(), QStringLiteral("no such route"));
}

TEST(APIClientRequest, TimeOutThenSuccessRetriesAfterAPause) {
    FakeHttpServer server;
    FakeReply stalled = FakeReply::json("{}");
    // Four seconds are well past the one-second time-out set below, so the first answer comes too
    // late on a slow machine as well.
    stalled.delay = 4s;
    // The replies are used in turn, one for each request: the first request stalls, the second
    // gets the data.
    server.on("GET", "/v1/models", {stalled, FakeReply::json(R"({"data": [1]})")});
    ClientFixture fx;
    // With a time-out of 1 s and a pause of 1.5 s the second request arrives about 2.5 s after the
    // first; the check below asks for 2.4 s to leave room for timer error.
    const auto client = fx.make(server.qurl("/v1"), Json::object(), 1);

    EXPECT_EQ(client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET")),
              (Json{{"data", {1}}}));
    const auto received = server.requests();
    ASSERT_EQ(received.size(), 2u);
    // The first attempt waits out its one-second time-out, then the pause of 1.5 s.
    EXPECT_GE(received[1].received - received[0].received, 2400ms);
}

TEST(APIClientRequest, SecondTimeOutGivesUp) {
    FakeHttpServer server;
    FakeReply stalled = FakeReply::json("{}");
    stalled.delay = 4s;
    // A single reply serves all requests on its path, so the repeat stalls just like the first
    // attempt.
    server.on("POST", "/v1/images/generations", stalled);
    ClientFixture fx;
    const auto client = fx.make(server.qurl("/v1"), Json::object(), 1);
    const QString url = server.qurl("/v1/images/generations");

    // on_failure() and not caught(): the nested cause examined below would be lost in a copy.
    on_failure<OperationFailed>(
        [&] {
            client->request(QStringLiteral("/images/generations"), Json::object(),
                            QStringLiteral("POST"), std::nullopt, {}, QStringLiteral("image"));
        },
        [&](const OperationFailed& error) {
            EXPECT_EQ(error.message(), QStringLiteral("请求超时：%1（已自动重试 1 次）").arg(url));
            // The final error still counts as retryable although the request loop has given up;
            // _retryable() judges the kind of failure and not how often it was tried.
            EXPECT_TRUE(APIClient::_retryable(error));
            try {
                // Throws the nested cause if there is one, so the line after it is reached only
                // when the cause is missing.
                std::rethrow_if_nested(error);
                ADD_FAILURE() << "no cause attached";
            } catch (const RequestTimeout& cause) {
                EXPECT_EQ(cause.message(), QStringLiteral("Request timed out at ") + url);
                EXPECT_EQ(cause.url(), url);
                // The time-out in turn carries the failure it was made from, so the chain is two
                // levels deep below the message for the user.
                EXPECT_TRUE(cause.cause());
            }
        });
    EXPECT_EQ(server.request_count(), 2u);  // a time-out never moves on to another path
}

TEST(APIClientRequest, RefusedAndDroppedConnectionsAreRetriedOnce) {
    ClientFixture fx;
    {
        SCOPED_TRACE("refused");
        // Nothing listens on this port, so the connection is refused at once and there is no
        // server whose requests could be counted.
        const QString base = QStringLiteral("http://127.0.0.1:%1/v1").arg(closed_port());
        const auto client = fx.make(base);
        const auto start = std::chrono::steady_clock::now();
        const auto error = caught<OperationFailed>([&] {
            client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET"));
        });
        // Refused twice: the relay is absent, not slow, and its address says where.
        EXPECT_EQ(error.message(),
                  QStringLiteral("无法连接到中转：127.0.0.1:%1").arg(QUrl(base).port()));
        // A refusal costs next to no time, so the elapsed 1.5 s stand as proof that the pause
        // before the second attempt took place.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
    }
    {
        SCOPED_TRACE("dropped without an answer, then answered");
        FakeHttpServer server;
        // The first connection closes without a response and the second is answered, so success
        // here needs exactly one repeat.
        server.on("GET", "/v1/models", {FakeReply::dropped(), FakeReply::json(R"({"data": []})")});
        const auto client = fx.make(server.qurl("/v1"));
        EXPECT_EQ(client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET")),
                  (Json{{"data", Json::array()}}));
        EXPECT_EQ(server.request_count(), 2u);
    }
}

TEST(APIClientRequest, FailuresThatAreNotRetried) {
    ClientFixture fx;
    {
        SCOPED_TRACE("unresolvable host");
        // The top-level domain `.invalid` is reserved and never resolves, so the failure happens
        // at the name lookup, before a connection.
        const auto client = fx.make(QStringLiteral("http://relay.invalid/v1"));
        const auto error = caught<OperationFailed>([&] {
            client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET"));
        });
        // Only the start of the message is fixed; the reason after the colon is left open and
        // printed if the check fails.
        EXPECT_TRUE(error.message().startsWith(
            QStringLiteral("Connection failed to http://relay.invalid/v1/models: ")))
            << error.what();
        // Unlike a refused or dropped connection, a name that cannot be resolved is not worth a
        // second attempt.
        EXPECT_FALSE(APIClient::_retryable(error));
    }
    // Prints a note where GTEST_SKIP() would return from the whole test and drop the cases that
    // follow.
    if (!FakeTlsServer::supported()) {
        std::printf("[  SKIPPED ] the self-signed certificate case: %s\n",
                    FakeTlsServer::UNSUPPORTED);
    } else {
        SCOPED_TRACE("self-signed certificate");
        FakeTlsServer tls;
        ASSERT_TRUE(tls.ok());
        const auto client = fx.make(QString::fromStdString(tls.url("/v1")));
        const auto error = caught<OperationFailed>([&] {
            client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET"));
        });
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Connection failed to https://")))
            << error.what();
        // The certificate is turned down during the TLS handshake, so no HTTP request, and with it
        // no key, gets as far as the server.
        EXPECT_EQ(tls.request_count(), 0u);
    }
    {
        SCOPED_TRACE("success answer that is not JSON");
        FakeHttpServer server;
        server.on("GET", "/v1/models", FakeReply::text("<html>hello</html>", 200, "text/html"));
        const auto client = fx.make(server.qurl("/v1"));
        on_failure<OperationFailed>(
            [&] {
                client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET"), {},
                                {}, QStringLiteral("models"));
            },
            [](const OperationFailed& error) {
                // A 200 that cannot be parsed is a plain OperationFailed and not an EndpointError.
                // The cast needs the real type of the exception, which a copy made by caught()
                // would hide.
                EXPECT_FALSE(dynamic_cast<const EndpointError*>(&error));
                EXPECT_TRUE(
                    error.message().startsWith(QStringLiteral("中转返回的不是有效的 JSON")));
            });
        // A wrong kind of success answer ends the request: neither a repeat nor another path
        // follows.
        EXPECT_EQ(server.request_count(), 1u);
    }
    {
        // The client asks for no compression; a relay (or a proxy) that
        // compresses all the same gets its answer named for what it is,
        // however many brackets its bytes hold.
        const std::string gzip = stored_gzip(std::string(600, '[') + std::string(600, ']'));
        struct Case {
            const char* what;
            FakeReply reply;
            QString named;
        };
        // The sizes in the messages count the bytes as received: the gzip stream has 11 + 4 + 1200
        // + 8 = 1223. The first row is named by its header, the second by its bytes alone. The
        // last row gives its length of 12 explicitly: eight bytes up to the line feed and four
        // brackets.
        const std::vector<Case> cases = {
            {"gzip with Content-Encoding: gzip",
             FakeReply{200, gzip, "application/json", {{"Content-Encoding", "gzip"}}},
             QStringLiteral(
                 "中转返回的不是 JSON，而是未经请求的压缩数据（Content-Encoding: gzip，%1 字节）")
                 .arg(gzip.size())},
            {"gzip bytes without their header",
             FakeReply{200, gzip, "application/octet-stream", {}},
             QStringLiteral("中转返回的不是 JSON，而是gzip 压缩数据（%1 字节）").arg(gzip.size())},
            {"other binary bytes",
             FakeReply{200, std::string("\x89PNG\r\n\x1a\n[[[[", 12), "image/png", {}},
             QStringLiteral("中转返回的不是 JSON，而是二进制数据（12 字节）")},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            FakeHttpServer server;
            server.on("GET", "/v1/models", c.reply);
            const auto client = fx.make(server.qurl("/v1"));
            on_failure<OperationFailed>(
                [&] {
                    client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET"),
                                    {}, {}, QStringLiteral("models"));
                },
                [&](const OperationFailed& error) {
                    EXPECT_EQ(error.message(),
                              c.named + QStringLiteral("：") + server.qurl("/v1/models"));
                });
            // An ASSERT, because front() on the next line needs at least one recorded request.
            ASSERT_EQ(server.request_count(), 1u);
            EXPECT_FALSE(server.requests().front().has_header("Accept-Encoding"));
        }
    }
    {
        SCOPED_TRACE("base URL without a scheme");
        const auto client = fx.make(QStringLiteral("relay.test/v1"));
        EXPECT_THROW(
            client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET")),
            OperationFailed);
    }
    {
        SCOPED_TRACE("a header value with a line break never reaches the wire");
        FakeHttpServer server;
        // Sent as it stands, the line break would end X-Key and make a second header of the rest.
        // The whole request has to fail instead, and the count of 0 shows that it does so before
        // sending.
        const auto client = fx.make(server.qurl("/v1"), Json{{"X-Key", "a\r\nX-Injected: 1"}});
        EXPECT_THROW(
            client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET")),
            OperationFailed);
        EXPECT_EQ(server.request_count(), 0u);
    }
    {
        SCOPED_TRACE("no candidate at all");
        const auto client = fx.make(QStringLiteral("https://r.test/v1"));
        const auto error = caught<OperationFailed>([&] {
            // An empty path together with the kind `unknown` yields no candidate URL, so the
            // request fails before it contacts the host.
            client->request(QString(), std::nullopt, QStringLiteral("GET"), {}, {},
                            QStringLiteral("unknown"));
        });
        EXPECT_EQ(error.message(), QStringLiteral("No endpoint candidates configured"));
    }
}

TEST(APIClientRequest, UndecodableBytesBecomeReplacementCharacters) {
    FakeHttpServer server;
    // The literal is split after \xff because a hex escape takes in all hex digits that follow,
    // and the `b` would become part of it.
    server.on("GET", "/v1/models",
              FakeReply::json("{\"id\": \"a\xff"
                              "b\"}"));
    server.on("GET", "/v1/bad", FakeReply::json("fehler \xff", 500));
    ClientFixture fx;
    const auto client = fx.make(server.qurl("/v1"));

    // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8, and the text around it survives.
    // Parsing must come after this replacement, since the JSON parser rejects invalid UTF-8.
    EXPECT_EQ(client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET")),
              (Json{{"id",
                     "a\xEF\xBF\xBD"
                     "b"}}));
    // The same replacement applies to the body of an error, so a relay with another encoding still
    // gets its message shown.
    const auto error = caught<EndpointError>(
        [&] { client->request(QStringLiteral("/bad"), std::nullopt, QStringLiteral("GET")); });
    EXPECT_EQ(error.body(), QStringLiteral("fehler \uFFFD"));
}

TEST(APIClientRequest, SlowButSteadyAnswerIsNotCutOff) {
    FakeHttpServer server;
    // White space inside the array makes the answer longer without changing its value: 10 + 30 + 2
    // = 42 bytes.
    FakeReply reply = FakeReply::json(R"({"data": [)" + std::string(30, ' ') + "]}");
    // 42 bytes in pieces of two make 21 pieces, about twice the one-second time-out in total but
    // with only 0.1 s between them. The time-out must therefore measure silence and not the whole
    // transfer.
    reply.drip_bytes = 2;
    reply.drip_interval = 100ms;  // about 2 s in all
    server.on("GET", "/v1/models", reply);
    ClientFixture fx;
    const auto client = fx.make(server.qurl("/v1"), Json::object(), 1);

    EXPECT_EQ(client->request(QStringLiteral("/models"), std::nullopt, QStringLiteral("GET")),
              (Json{{"data", Json::array()}}));
    // One request shows that the answer came through at the first attempt and not after a time-out
    // and a repeat.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(APIClientRequest, RedirectToAnotherOriginCarriesNoHeaderOfTheRecord) {
    // A fixed secret in a relay's own header is as much a credential as the
    // key: none of the record's headers may follow the request elsewhere.
    struct Case {
        const char* name;
        Json record;
        bool edit;  // the multipart image edit instead of a JSON request
        std::vector<std::string> record_headers;
    };
    // The rows cover the ways a header can come from the record: a fixed value under a usual name,
    // a fixed value under the name in `auth_header`, the key itself under that name, and an extra
    // header on the multipart path, which sends Authorization beside it.
    const Case cases[] = {
        {"detected auth header with a fixed value",
         {{"headers", {{"x-api-key", "fixed-secret"}, {"X-Tenant", "acme"}}}},
         false,
         {"x-api-key", "X-Tenant"}},
        {"named auth header with a fixed value",
         {{"auth_header", "api-key"}, {"headers", {{"api-key", "other-secret"}}}},
         false,
         {"api-key"}},
        {"named auth header carrying the key", {{"auth_header", "api-key"}}, false, {"api-key"}},
        {"image edit with a raw extra header",
         {{"headers", {{"x-api-key", "sk-raw-secret"}}}},
         true,
         {"x-api-key", "Authorization"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        // A second server has its own port, and an origin is scheme, host and port together, so a
        // redirect to it leaves the origin although the machine is the same.
        FakeHttpServer elsewhere;
        // Status 307 keeps method and body, so the redirected request arrives as a POST and
        // matches the POST routes below.
        FakeReply moved = FakeReply::text("", 307);
        moved.headers = {{"Location", elsewhere.url("/landed")}};
        // The counterpart within the same origin. Here the headers must follow, which shows that
        // their absence elsewhere comes from the change of origin and not from redirects dropping
        // them in general.
        FakeReply home_move = FakeReply::text("", 307);
        home_move.headers = {{"Location", "/v1/landed"}};
        relay.server.on("POST", "/v1/away", moved);
        relay.server.on("POST", "/v1/home", home_move);
        relay.server.on("POST", "/v1/landed", FakeReply::json(R"({"data": []})"));
        elsewhere.on("POST", "/landed", FakeReply::json(R"({"data": []})"));
        const auto client = relay.client(c.record);
        const auto send = [&](const char* path) {
            if (c.edit) {
                // The body is only the closing line for the boundary `b`, since this test looks at
                // headers and not at the form's content.
                client->_multipart_once(QString::fromLatin1(path), {"--b--\r\n"}, "b");
            } else {
                client->request(QString::fromLatin1(path), Json::object());
            }
        };

        send("/away");
        send("/home");

        const auto away = elsewhere.requests_to("/landed");
        const auto home = relay.server.requests_to("/v1/landed");
        // Both counts are asserted because a redirect that was not followed would leave the lists
        // empty and the header checks without a request to look at.
        ASSERT_EQ(away.size(), 1u);
        ASSERT_EQ(home.size(), 1u);
        for (const std::string& name : c.record_headers) {
            EXPECT_FALSE(away[0].has_header(name)) << name << ": " << away[0].header(name);
            EXPECT_TRUE(home[0].has_header(name)) << name;
        }
        // The User-Agent does not come from the record, so it is expected at the other origin too.
        EXPECT_EQ(away[0].header("User-Agent"), USER_AGENT);
        // Searches the values as well, in case one travels under a different header name. The
        // fixed values in the table contain `secret` for this purpose; X-Tenant does not and is
        // covered by its name alone.
        for (const auto& [name, value] : away[0].headers) {
            EXPECT_EQ(value.find("secret"), std::string::npos) << name;
            EXPECT_EQ(value.find("sk-test"), std::string::npos) << name;
        }
    }
}

TEST(APIClientRequest, RetryableFailures) {
    // RequestTimeout takes the failure behind it as a second argument; for this check its content
    // does not matter.
    const auto cause = std::make_exception_ptr(std::runtime_error("x"));
    EXPECT_TRUE(APIClient::_retryable(RequestTimeout(QStringLiteral("u"), cause)));
    // A connection reset while the answer is awaited is the case in which the relay may simply
    // answer the next time.
    EXPECT_TRUE(APIClient::_retryable(
        HttpFailure(HttpFailure::Kind::Reset, HttpFailure::Phase::Receiving, "u", "reset")));
    EXPECT_FALSE(APIClient::_retryable(
        HttpFailure(HttpFailure::Kind::Other, HttpFailure::Phase::Sending, "u", "tls")));
    // A status, even a 500, is an answer from the relay and not a failure of the connection, so
    // this rule does not repeat it. Pauses after a 429 are decided separately.
    EXPECT_FALSE(APIClient::_retryable(EndpointError(500, QStringLiteral("u"), QString())));
    EXPECT_FALSE(APIClient::_retryable(OperationFailed(std::string("plain"))));
}

namespace {

// Records the waits and reports of rate-limited requests instead of sleeping.
struct RateLimitHooks {
    // Guards `waits` and `logs`, because one client may be used by many threads and each calls the
    // hooks from its own request.
    std::mutex mutex;
    std::vector<int> waits;
    QStringList logs;
    // Optional extra step of a wait, to be set before requests start. It may block, or throw to
    // end the request.
    std::function<void()> during_wait;

    // The hooks keep a pointer to this object, so it must stay in place and alive for as long as
    // the client sends requests.
    void attach(APIClient& client) {
        client.set_rate_limit_hooks(
            [this](int seconds) {
                {
                    std::lock_guard lock(mutex);
                    waits.push_back(seconds);
                }
                // Runs after the lock is released. The test with thirty threads blocks in here
                // until all have arrived; with the lock held, the second thread could not record
                // its wait and the count would never fill up.
                if (during_wait) {
                    during_wait();
                }
            },
            [this](const QString& message) {
                std::lock_guard lock(mutex);
                logs << message;
            });
    }
};

// Builds the answer of a busy relay; an empty `retry_after` means no such header. The body holds
// none of the phrases that bring up RATE_HINT, so a 503 made here can be told from a 429 by its
// hint.
FakeReply limited(int status, const std::string& retry_after = {}) {
    FakeReply reply = FakeReply::json(R"({"error": "slow down"})", status);
    if (!retry_after.empty()) {
        reply.headers = {{"Retry-After", retry_after}};
    }
    return reply;
}

// An HTTP date (IMF-fixdate) `seconds` from now.
std::string http_date(qint64 seconds) {
    // The C locale gives English day and month names whatever the machine is set to, and the UTC
    // time matches the fixed `GMT` at the end.
    return QLocale::c()
        .toString(QDateTime::currentDateTimeUtc().addSecs(seconds),
                  QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
        .toStdString();
}

}  // namespace

TEST(APIClientRateLimit, WaitsAsTheRelayAsksThenTriesTheSamePathAgain) {
    struct Case {
        const char* name;
        std::vector<FakeReply> replies;
        std::vector<std::pair<int, int>> waits;  // each wait's lowest and highest seconds
        bool succeeds;
    };
    const FakeReply ok = FakeReply::json(R"({"ok": true})");
    // A 429 is repeated up to three times, after the time it names or else after 2, 4 and 8 s; a
    // 503 only if it names a readable time; a 500 not at all. Waits stop at 60 s and never go
    // below 0. The date row allows 28 to 30 because dates have whole seconds and time passes
    // between writing and reading them.
    const Case cases[] = {
        {"429 naming seconds", {limited(429, "7"), ok}, {{7, 7}}, true},
        {"503 naming a date", {limited(503, http_date(30)), ok}, {{28, 30}}, true},
        {"429 without a time: 2, 4, 8 s",
         {limited(429), limited(429), limited(429), ok},
         {{2, 2}, {4, 4}, {8, 8}},
         true},
        {"429 that never ends", {limited(429)}, {{2, 2}, {4, 4}, {8, 8}}, false},
        {"a time past the cap", {limited(429, "3600"), ok}, {{60, 60}}, true},
        {"a date far ahead", {limited(429, http_date(86400 * 400)), ok}, {{60, 60}}, true},
        {"a date long past", {limited(429, "Wed, 21 Oct 2015 07:28:00 GMT"), ok}, {{0, 0}}, true},
        {"429 with an unreadable time", {limited(429, "soon"), ok}, {{2, 2}}, true},
        {"503 without a time", {limited(503)}, {}, false},
        {"503 with an unreadable time", {limited(503, "soon")}, {}, false},
        {"500 naming a time", {limited(500, "1")}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHttpServer server;
        // When a list runs out its last reply is repeated, so the single 429 of `429 that never
        // ends` answers all four requests.
        server.on("POST", "/v1/chat/completions", c.replies);
        ClientFixture fx;
        const auto client = fx.make(server.qurl("/v1"));
        RateLimitHooks hooks;
        hooks.attach(*client);
        const auto call = [&] {
            return client->request(QStringLiteral("/chat/completions"), Json::object(),
                                   QStringLiteral("POST"), {}, {}, QStringLiteral("chat"));
        };

        if (c.succeeds) {
            EXPECT_EQ(call(), (Json{{"ok", true}}));
        } else {
            const auto error = caught<EndpointError>(call);
            EXPECT_EQ(error.status(), c.replies.back().status);
            // However often the path was asked, it is listed once, and a rate limit does not send
            // the client on to the fallback paths.
            EXPECT_EQ(error.attempted(), QStringList{server.qurl("/v1/chat/completions")});
            EXPECT_EQ(error.message().endsWith(RATE_HINT), c.replies.back().status == 429);
        }
        // Each wait is followed by exactly one more request: three waits make four requests, and
        // no wait means a single one.
        EXPECT_EQ(server.request_count(), c.waits.size() + 1);
        for (const auto& request : server.requests()) {
            EXPECT_EQ(request.path, "/v1/chat/completions");
        }
        // Both sizes are asserted before the loop uses one index for all three lists.
        ASSERT_EQ(hooks.waits.size(), c.waits.size());
        ASSERT_EQ(hooks.logs.size(), static_cast<qsizetype>(c.waits.size()));
        for (std::size_t k = 0; k < c.waits.size(); ++k) {
            EXPECT_GE(hooks.waits[k], c.waits[k].first);
            EXPECT_LE(hooks.waits[k], c.waits[k].second);
            // The report names the seconds really waited, after the cap, and counts the attempts
            // from 1.
            EXPECT_EQ(
                hooks.logs[static_cast<qsizetype>(k)],
                QStringLiteral("中转限流，%1 秒后重试（第 %2 次）").arg(hooks.waits[k]).arg(k + 1));
        }
    }
}

TEST(APIClientRateLimit, ImageEditSendsTheSameBodyAgain) {
    RelayFixture relay;
    relay.server.on("POST", "/v1/images/edits",
                    std::vector<FakeReply>{limited(429, "1"), FakeReply::json(R"({"data": []})")});
    const auto client = relay.client();
    RateLimitHooks hooks;
    hooks.attach(*client);

    // An image edit takes the multipart path and not request(), so its handling of a 429 is tested
    // on its own.
    client->image_edit(QStringLiteral("m"), QStringLiteral("p"),
                       relay.input(QStringLiteral("in.png"), "png bytes"));

    const auto sent = relay.server.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/v1/images/edits");
    EXPECT_EQ(sent[1].path, "/v1/images/edits");
    // Equal bytes include the boundary between the parts and the whole file: the repeat sends the
    // body again in full, and a new boundary would show up here.
    EXPECT_EQ(sent[0].body, sent[1].body);
    EXPECT_EQ(hooks.waits, std::vector<int>{1});
    EXPECT_EQ(hooks.logs, QStringList{QStringLiteral("中转限流，1 秒后重试（第 1 次）")});
}

TEST(APIClientRateLimit, AStopDuringTheWaitEndsTheRequestAtOnce) {
    // A local type that the client cannot know, so the test passes only if the exception leaves
    // the client unchanged and is not wrapped in one of its own errors.
    struct Stopped : std::runtime_error {
        Stopped() : std::runtime_error("stopped") {}
    };
    for (const bool edit : {false, true}) {
        SCOPED_TRACE(edit ? "image edit" : "JSON request");
        RelayFixture relay;
        relay.server.otherwise(limited(429, "30"));
        const auto client = relay.client();
        RateLimitHooks hooks;
        // Takes the part of a user's stop: the wait hook throws, and the exception has to pass
        // through the request loop to the caller.
        hooks.during_wait = [] { throw Stopped(); };
        hooks.attach(*client);
        const QString input = relay.input(QStringLiteral("in.png"), "png bytes");

        // Both branches are cast to void because the two calls return different results and the
        // conditional operator needs a common type.
        EXPECT_THROW(edit
                         ? (void)client->image_edit(QStringLiteral("m"), QStringLiteral("p"), input)
                         : (void)client->chat(QStringLiteral("m"), QStringLiteral("p")),
                     Stopped);
        EXPECT_EQ(relay.server.request_count(), 1u);
        // The wait is on record although it was broken off, because the hook stores the seconds
        // before it calls `during_wait`.
        EXPECT_EQ(hooks.waits, std::vector<int>{30});
    }
}

TEST(APIClientRateLimit, ThirtyThreadsLimitedAtOnceAllGetThrough) {
    constexpr int THREADS = 30;
    FakeHttpServer server;
    std::atomic<int> seen{0};
    // Turns away the first thirty requests and accepts the rest: the thirtieth sees 30 <= 30 and
    // is limited, the thirty-first gets the answer. The counter is atomic so that requests handled
    // at the same time cannot share a number.
    server.on("POST", "/v1/chat/completions", [&](const RecordedRequest&) {
        return ++seen <= THREADS ? limited(429, "1") : FakeReply::json(R"({"ok": true})");
    });
    ClientFixture fx;
    const auto client = fx.make(server.qurl("/v1"));
    RateLimitHooks hooks;
    hooks.attach(*client);
    // The hooks wait no real time, so each thread waits here until all thirty
    // were turned away once: on a loaded machine a quick thread could
    // otherwise use up its retries before the slowest had sent its first call.
    std::mutex gate_mutex;
    std::condition_variable gate;
    int turned_away = 0;
    hooks.during_wait = [&] {
        std::unique_lock lock(gate_mutex);
        ++turned_away;
        gate.notify_all();
        // The condition is checked before waiting, so the thirtieth thread passes straight through
        // after waking the others. The limit of 60 s keeps the test from hanging if some thread
        // never gets here.
        gate.wait_for(lock, std::chrono::seconds(60), [&] { return turned_away >= THREADS; });
    };

    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // All threads share one client, so this also exercises its request state under
        // simultaneous use. Successes are only counted here and compared after the joins.
        threads.emplace_back([&] {
            if (client->request(QStringLiteral("/chat/completions"), Json::object()) ==
                Json{{"ok", true}}) {
                ++succeeded;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    EXPECT_EQ(succeeded.load(), THREADS);
    // Two requests per thread, one refused and one answered, make 60; more would mean that a
    // thread was turned away twice.
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(2 * THREADS));
    // Thirty entries of 1, which needs the round brackets: with braces it would be a list of the
    // two numbers 30 and 1.
    EXPECT_EQ(hooks.waits, std::vector<int>(THREADS, 1));
    EXPECT_EQ(hooks.logs.size(), THREADS);
}

TEST(APIClientRateLimit, WithoutHooksTheClientSleepsQuietly) {
    FakeHttpServer server;
    // No hooks are attached here, so the client does its own waiting; a Retry-After of 0 keeps
    // that from slowing the test.
    server.on("GET", "/v1/models",
              std::vector<FakeReply>{limited(429, "0"), FakeReply::json(R"({"data": []})")});
    ClientFixture fx;

    EXPECT_TRUE(fx.make(server.qurl("/v1"))->list_models().isEmpty());
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(HttpRetryAfter, SecondsAndTheThreeDateForms) {
    const std::time_t now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
    // Dates are measured against `now`, so the rows do not depend on the clock: 07:28:30 is 30 s
    // ahead, and a past date gives 0. A number too large for the type ends at 86400; the request
    // loop applies its lower cap of 60 s on top. No value means unreadable, which for a 429 leads
    // to the client's own pauses and for a 503 to no repeat.
    const std::pair<const char*, std::optional<long long>> cases[] = {
        {"120", 120},
        {" 5 ", 5},
        {"0", 0},
        {"99999999999999999999", 86400},
        {"Wed, 21 Oct 2015 07:28:30 GMT", 30},
        {"Wednesday, 21-Oct-15 07:29:00 GMT", 60},
        {"Wed Oct 21 07:28:10 2015", 10},
        {"Wed, 21 Oct 2015 07:00:00 GMT", 0},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(retry_after_seconds(value, now), expected) << value;
    }
}
