// The single HTTP exchange: per-wait time-outs, connection failures sorted
// into their kinds, TLS verification, redirects that keep credentials at
// home, and headers that cannot break the request's framing.
#include <gtest/gtest.h>

#include <QByteArray>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "backend/http.h"
#include "tests/support/fake_http_server.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

// Sets only the URL and the time-out in seconds; the method stays at the request's default, so a
// test that needs POST, a body or headers sets them on the returned value.
HttpRequest get(const std::string& url, int timeout = 5) {
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = timeout;
    return request;
}

// Runs the exchange for tests that expect it to fail and returns a copy of the failure, so its
// kind, phase and reason can be checked outside the catch block. An exception of another type
// passes through to the test.
HttpFailure failure_of(const HttpRequest& request) {
    try {
        http_exchange(request);
    } catch (const HttpFailure& failure) {
        return failure;
    }
    // ADD_FAILURE rather than a fatal assertion, because those return without a value and cannot
    // be used in a function that returns one. The placeholder below has a kind and phase that some
    // tests expect, so this recorded failure is what reliably fails the test.
    ADD_FAILURE() << "the exchange did not fail";
    return HttpFailure(HttpFailure::Kind::Other, HttpFailure::Phase::Sending, "", "");
}

}  // namespace

// An error status such as 404 is an answer, not a failure: it comes back with its body and does
// not throw. The content type keeps its charset parameter.
TEST(HttpExchange, ReturnsStatusBodyAndContentTypeOfAnyAnswer) {
    FakeHttpServer server;
    server.on("GET", "/ok", FakeReply::text("fine", 200, "text/plain; charset=gbk"));
    server.on("GET", "/missing", FakeReply::json(R"({"error":"nope"})", 404));

    const HttpResponse ok = http_exchange(get(server.url("/ok")));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "fine");
    EXPECT_EQ(ok.content_type, "text/plain; charset=gbk");

    const HttpResponse missing = http_exchange(get(server.url("/missing")));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"error":"nope"})");
}

TEST(HttpExchange, SendsMethodHeadersAndBodyAsGiven) {
    FakeHttpServer server;
    server.on("POST", "/echo", FakeReply::json("{}"));
    HttpRequest request = get(server.url("/echo?x=1"));
    request.method = "POST";
    // The length is given because the body holds a zero byte: built from the literal alone, the
    // string would end after "a" and the test would no longer cover binary bodies.
    request.body = std::string("a\0b\r\n", 5);
    request.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}, {"X-Two", "2"}};

    http_exchange(request);

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/echo?x=1");
    EXPECT_EQ(received[0].body, std::string("a\0b\r\n", 5));
    EXPECT_EQ(received[0].header("Content-Type"), "application/json");
    EXPECT_TRUE(received[0].has_header("X-Empty"));  // sent, with an empty value
    EXPECT_EQ(received[0].header("X-Empty"), "");
    EXPECT_EQ(received[0].header("X-Two"), "2");
    // The request set neither header, so the exchange must not add them on its own: Expect can
    // make a client hold back the body for an interim answer, and Accept-Encoding invites a
    // compressed reply.
    EXPECT_FALSE(received[0].has_header("Expect"));
    EXPECT_FALSE(received[0].has_header("Accept-Encoding"));
}

TEST(HttpExchange, ConnectionFailuresAreSortedIntoKinds) {
    FakeHttpServer server;
    // The lambda is called on the spot, since the delay has to be set on the reply before it is
    // registered. Four seconds outlast the one-second time-out used in the loop below.
    server.on("GET", "/stall", [] {
        FakeReply reply = FakeReply::json("{}");
        reply.delay = 4s;
        return reply;
    }());
    server.on("GET", "/drop", FakeReply::dropped());

    struct Case {
        const char* name;
        std::string url;
        HttpFailure::Kind kind;
        HttpFailure::Phase phase;
    };
    // The phase tells how far the exchange got: without a connection (refused port, unresolved
    // name) it is Sending, and once the server has accepted the request it is Receiving. The
    // .invalid domain is reserved and never resolves.
    const Case cases[] = {
        {"no answer within the time-out", server.url("/stall"), HttpFailure::Kind::Timeout,
         HttpFailure::Phase::Receiving},
        {"connection closed without an answer", server.url("/drop"), HttpFailure::Kind::Reset,
         HttpFailure::Phase::Receiving},
        {"nothing listens on the port", "http://127.0.0.1:" + std::to_string(closed_port()) + "/x",
         HttpFailure::Kind::Refused, HttpFailure::Phase::Sending},
        {"host name that cannot resolve", "http://relay.invalid/x", HttpFailure::Kind::Other,
         HttpFailure::Phase::Sending},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpFailure failure = failure_of(get(c.url, 1));
        EXPECT_EQ(failure.kind(), c.kind) << failure.what();
        EXPECT_EQ(failure.phase(), c.phase) << failure.what();
        // Time-out, reset and refusal count as transient; the unresolved name, of kind Other, does
        // not.
        EXPECT_EQ(failure.transient(), c.kind != HttpFailure::Kind::Other);
        EXPECT_FALSE(failure.reason().empty());
    }
}

TEST(HttpExchange, SlowButSteadyAnswerIsNotCutOff) {
    FakeHttpServer server;
    FakeReply reply = FakeReply::json(R"({"text": ")" + std::string(40, 'x') + R"("})");
    reply.drip_bytes = 3;
    reply.drip_interval = 120ms;  // about 2 s in all, twice the time-out
    server.on("GET", "/slow", reply);

    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = http_exchange(get(server.url("/slow"), 1));

    EXPECT_EQ(response.body, reply.body);
    // Guards the test itself: had the reply arrived at once, the body would match without the
    // one-second time-out ever being exceeded. The 52-byte body goes out in 18 pieces, so 17 gaps
    // of 120 ms take about 2040 ms.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(HttpExchange, EachWaitUnderTheTimeOutIsNeverCutOff) {
    // A relay rendering an image keeps the connection alive with a trickle:
    // the time-out bounds each wait for data, whatever the average rate.
    struct Case {
        const char* name;
        int timeout;
        std::chrono::milliseconds head_delay;
        std::optional<std::chrono::milliseconds> body_start;
        std::size_t piece;
        std::chrono::milliseconds interval;
        std::string body;
    };
    // Each single wait stays below the time-out while the total exceeds it. In the second case the
    // three bytes take 700 + 300 + 300 = 1300 ms against 1 s; in the third, head and body take 700
    // ms each, and the 8-byte body leaves in one piece.
    const Case cases[] = {
        {"a byte now and then, less than one a second", 2, 0ms, std::nullopt, 1, 1200ms, "{}"},
        {"body starting late, then single bytes", 1, 0ms, 700ms, 1, 300ms, "[1]"},
        {"head late, body later still", 1, 700ms, 700ms, 8, 0ms, R"({"a": 1})"},
    };
    FakeHttpServer server;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeReply reply = FakeReply::json(c.body);
        reply.delay = c.head_delay;
        reply.drip_start = c.body_start;
        reply.drip_bytes = c.piece;
        reply.drip_interval = c.interval;
        // The same path is registered anew in each pass. The bodies differ between cases, so a
        // reply left over from an earlier pass would fail the comparison.
        server.on("GET", "/trickle", reply);
        // Catching here records the failure under the case's name and lets the remaining cases
        // run.
        try {
            EXPECT_EQ(http_exchange(get(server.url("/trickle"), c.timeout)).body, c.body);
        } catch (const HttpFailure& failure) {
            ADD_FAILURE() << failure.what();
        }
    }
}

TEST(HttpExchange, SelfSignedCertificateIsRefused) {
    if (!FakeTlsServer::supported()) {
        GTEST_SKIP() << FakeTlsServer::UNSUPPORTED;
    }
    FakeTlsServer server;
    ASSERT_TRUE(server.ok()) << "could not start the TLS server (openssl missing?)";

    const HttpFailure failure = failure_of(get(server.url("/models"), 5));

    EXPECT_EQ(failure.kind(), HttpFailure::Kind::Other);
    EXPECT_EQ(failure.phase(), HttpFailure::Phase::Sending);
    EXPECT_NE(failure.reason().find("certificate"), std::string::npos) << failure.reason();
    // The handshake fails before any HTTP data is sent, so the server must not have seen a
    // request, headers included.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpExchange, RefusesRequestsThatCannotBeSentSafely) {
    FakeHttpServer server;
    const std::string bad_url = "不支持的地址（只能是 http:// 或 https:// 地址）：";
    struct Case {
        const char* name;
        std::string url;
        HttpHeaders headers;
        std::string message;
    };
    // Built at run time because the port varies; the expected message must quote the URL exactly
    // as given.
    const std::string no_scheme = "127.0.0.1:" + std::to_string(server.port()) + "/x";
    const Case cases[] = {
        {"URL without scheme", no_scheme, {}, bad_url + no_scheme},
        {"URL with another scheme", "file:///etc/passwd", {}, bad_url + "file:///etc/passwd"},
        {"line feed in a value",
         server.url("/x"),
         {{"X-Key", "k\nX-Injected: 1"}},
         "HTTP 请求头 X-Key 的值含有换行符，不能发送"},
        {"carriage return in a value",
         server.url("/x"),
         {{"X-Key", "k\rX-Injected: 1"}},
         "HTTP 请求头 X-Key 的值含有换行符，不能发送"},
        {"blank in a name", server.url("/x"), {{"X Key", "k"}}, "HTTP 请求头名称无效：\"X Key\""},
        {"colon in a name", server.url("/x"), {{"X-Key:", "k"}}, "HTTP 请求头名称无效：\"X-Key:\""},
        {"empty name", server.url("/x"), {{"", "k"}}, "HTTP 请求头名称无效：\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest request = get(c.url);
        request.headers = c.headers;
        try {
            http_exchange(request);
            ADD_FAILURE() << "the request was sent";
        } catch (const OperationFailed& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // Shows that the checks come before sending: a message raised after the request had gone out
    // would still pass the comparisons above.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpExchange, RedirectKeepsCredentialsWithinTheOrigin) {
    // Two servers running at once have different ports, and a port is part of the origin, so a
    // redirect between them crosses origins.
    FakeHttpServer home, elsewhere;
    FakeReply to_home = FakeReply::text("", 302);
    to_home.headers = {{"Location", "/final"}};
    FakeReply away = FakeReply::text("", 302);
    away.headers = {{"Location", elsewhere.url("/final")}};
    home.on("GET", "/same", to_home);
    home.on("GET", "/away", away);
    home.on("GET", "/final", FakeReply::json(R"({"at": "home"})"));
    elsewhere.on("GET", "/final", FakeReply::json(R"({"at": "elsewhere"})"));

    const auto fetch = [&](const char* path) {
        HttpRequest request = get(home.url(path));
        request.headers = {
            {"Authorization", "Bearer sk"}, {"x-api-key", "sk"}, {"User-Agent", "t"}};
        // Authorization is not listed here yet must also be dropped on the way to another origin;
        // a header with a name of its own, like x-api-key, is declared as a credential by the
        // caller.
        request.credential_headers = {"x-api-key"};
        return http_exchange(request);
    };

    EXPECT_EQ(fetch("/same").body, R"({"at": "home"})");
    const auto at_home = home.requests_to("/final");
    ASSERT_EQ(at_home.size(), 1u);
    EXPECT_EQ(at_home[0].header("Authorization"), "Bearer sk");
    EXPECT_EQ(at_home[0].header("x-api-key"), "sk");

    EXPECT_EQ(fetch("/away").body, R"({"at": "elsewhere"})");
    const auto away_requests = elsewhere.requests_to("/final");
    ASSERT_EQ(away_requests.size(), 1u);
    EXPECT_FALSE(away_requests[0].has_header("Authorization"));
    EXPECT_FALSE(away_requests[0].has_header("x-api-key"));
    EXPECT_EQ(away_requests[0].header("User-Agent"), "t");
}

// Only GET is registered for /result, so a repeated POST would not find the reply.
TEST(HttpExchange, PostRedirectedBySeeOtherBecomesGetWithoutBody) {
    FakeHttpServer server;
    FakeReply see_other = FakeReply::text("", 303);
    see_other.headers = {{"Location", "/result"}};
    server.on("POST", "/submit", see_other);
    server.on("GET", "/result", FakeReply::json("[1]"));
    HttpRequest request = get(server.url("/submit"));
    request.method = "POST";
    request.body = "payload";
    request.headers = {{"Content-Type", "application/json"}};

    EXPECT_EQ(http_exchange(request).body, "[1]");
    const auto result = server.requests_to("/result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].body, "");
}

TEST(HttpExchange, LoopbackBypassesTheConfiguredProxy) {
    FakeHttpServer server;
    server.on("GET", "/direct", FakeReply::json("{}"));
    // A proxy address where nothing listens: if the exchange used it, the connection would be
    // refused and the exchange would throw.
    const std::string dead_proxy = "http://127.0.0.1:" + std::to_string(closed_port());
    qputenv("http_proxy", QByteArray::fromStdString(dead_proxy));
    qputenv("HTTP_PROXY", QByteArray::fromStdString(dead_proxy));

    // A non-fatal check, so that the variables below are removed even when it fails; they belong
    // to the whole process and would otherwise reach later tests.
    EXPECT_NO_THROW(http_exchange(get(server.url("/direct"))));

    qunsetenv("http_proxy");
    qunsetenv("HTTP_PROXY");
    EXPECT_EQ(server.request_count(), 1u);
}
