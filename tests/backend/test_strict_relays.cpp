// Relays with a strict upstream or a gateway in front: a request member the
// upstream refuses as unknown is left out once and for the rest of the
// client's life; a gateway that cuts a long wait gets its own message.
#include <gtest/gtest.h>

#include <mutex>

#include "backend/api_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

// A local HTTP server plays the relay, and the tests judge the client by the requests that reach
// it and by the errors it throws. A refusal that names an unknown member makes the client send the
// request again without it and remember that for later calls, whether JSON or multipart; other
// refusals end the call after one request. Each trial takes a fresh RelayFixture and client, so
// that neither request counts nor remembered members carry over. LogLines collects, under a lock,
// what the client reports through its log hook.
struct LogLines {
    std::mutex mutex;
    QStringList lines;

    void attach(APIClient& client) {
        // The hook keeps a plain pointer to this object, so the LogLines must still exist at each
        // call that may log.
        client.set_rate_limit_hooks(nullptr, [this](const QString& line) {
            std::lock_guard lock(mutex);
            lines << line;
        });
    }
};

// Passes values for the optional members too, so that quality, generationConfig and resolution are
// all in the first request and can be refused.
ImageResult generate(APIClient& client) {
    return client.image(QStringLiteral("m"), QStringLiteral("p"), 1, QStringLiteral("1024x1024"),
                        QStringLiteral("2K"), QStringLiteral("720p"), QStringLiteral("1:1"));
}

}  // namespace

TEST(StrictRelays, UnknownMemberIsLeftOutAndStaysOut) {
    struct Case {
        const char* name;
        std::string refusal;
        const char* member;
    };
    // The refusals word the same complaint differently: the name is quoted, follows a colon, or
    // ends a loc path. `member` is the name the client has to find in the text.
    const Case cases[] = {
        {"OpenAI wording",
         R"({"error": {"message": "Unknown parameter: 'quality'.", "type": )"
         R"("invalid_request_error", "param": "quality", "code": "unknown_parameter"}})",
         "quality"},
        {"Gemini wording",
         R"({"error": {"code": 400, "message": "Invalid JSON payload received. Unknown name )"
         R"(\"generationConfig\": Cannot find field.", "status": "INVALID_ARGUMENT"}})",
         "generationConfig"},
        {"Azure wording",
         R"({"error": {"message": "Unrecognized request argument supplied: )"
         R"(resolution"}})",
         "resolution"},
        {"a validator that forbids extra members",
         R"({"detail": [{"type": "extra_forbidden", "loc": ["body", "resolution"], )"
         R"("msg": "Extra inputs are not permitted"}]})",
         "resolution"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        // The replies are given in order, first the 400 and then the image. Three requests arrive,
        // so the last reply has to serve the third as well.
        relay.server.on("POST", "/v1/images/generations",
                        std::vector<FakeReply>{FakeReply::json(c.refusal, 400),
                                               FakeReply::json(b64_answer({IMAGE_A}))});
        const auto client = relay.client();
        LogLines log;
        log.attach(*client);

        EXPECT_EQ(generate(*client).size(), 1);
        EXPECT_EQ(generate(*client).size(), 1);

        const auto received = relay.server.requests();
        ASSERT_EQ(received.size(), 3u);  // one retry, then left out from the start
        EXPECT_TRUE(Json::parse(received[0].body).contains(c.member));
        // Request 0 is the refused one; 1 is its retry and 2 is the second call, which must not
        // try the member again.
        for (std::size_t i = 1; i < received.size(); ++i) {
            const Json body = Json::parse(received[i].body);
            EXPECT_FALSE(body.contains(c.member)) << received[i].body;
            EXPECT_EQ(body.size(), 6u) << received[i].body;  // the others are still sent
        }
        // One line for two calls: the second call has nothing to drop and so logs nothing.
        EXPECT_EQ(log.lines, QStringList{QStringLiteral("中转不支持参数 %1，已去掉后重试")
                                             .arg(QString::fromUtf8(c.member))});
    }
}

TEST(StrictRelays, OtherRefusalsAreNotRetried) {
    const std::string cases[] = {
        // names a member this request does not hold
        R"({"error": {"message": "Unknown parameter: 'response_format'."}})",
        // a value refused, not the member
        R"({"error": {"message": "Invalid value for 'quality': must be one of low, high."}})",
        // a member no request can do without
        R"({"error": {"message": "Unknown parameter: 'prompt'."}})",
    };
    for (const std::string& refusal : cases) {
        SCOPED_TRACE(refusal);
        RelayFixture relay;
        relay.server.on("POST", "/v1/images/generations", FakeReply::json(refusal, 400));
        const auto client = relay.client();
        on_failure<EndpointError>(
            [&] { generate(*client); },
            [](const EndpointError& error) { EXPECT_EQ(error.status(), 400); });
        // One request means that the 400 went straight to the caller without a retry.
        EXPECT_EQ(relay.server.request_count(), 1u);
    }
}

TEST(StrictRelays, UnknownPartOfAnEditIsLeftOut) {
    RelayFixture relay;
    relay.server.on(
        "POST", "/v1/images/edits",
        std::vector<FakeReply>{
            FakeReply::json(R"({"error": {"message": "Unknown parameter: 'generationConfig'."}})",
                            400),
            FakeReply::json(b64_answer({IMAGE_A}))});
    const auto client = relay.client();
    LogLines log;
    log.attach(*client);
    const QString input = relay.input(QStringLiteral("photo.png"), IMAGE_A);

    const ImageResult result = client->image_edit(
        QStringLiteral("m"), QStringLiteral("p"), input, 1, QStringLiteral("1024x1024"),
        QStringLiteral("2K"), {}, QStringLiteral("1:1"), QStringLiteral("2K"));

    ASSERT_EQ(result.size(), 1);
    const auto received = relay.server.requests();
    ASSERT_EQ(received.size(), 2u);
    // An edit is sent as multipart, so members are looked for by their part header and not by
    // parsing JSON.
    EXPECT_NE(received[0].body.find("name=\"generationConfig\""), std::string::npos);
    EXPECT_EQ(received[1].body.find("name=\"generationConfig\""), std::string::npos);
    // Matching the whole part, value included, shows that another member survives the retry
    // unchanged.
    EXPECT_NE(received[1].body.find("name=\"quality\"\r\n\r\nhd\r\n"), std::string::npos);
    EXPECT_EQ(log.lines,
              QStringList{QStringLiteral("中转不支持参数 generationConfig，已去掉后重试")});

    // The next call of the job leaves it out from the start, in the JSON call too.
    relay.server.on("POST", "/v1/images/generations", FakeReply::json(b64_answer({IMAGE_A})));
    generate(*client);
    EXPECT_FALSE(relay.last_body().contains("generationConfig"));
}

TEST(StrictRelays, GatewayThatCutTheWaitIsNamed) {
    for (const int status : {504, 524}) {
        for (const bool edit : {false, true}) {
            SCOPED_TRACE(std::to_string(status) + (edit ? " edit" : " image"));
            RelayFixture relay;
            // The page names 524 even when the status is 504, and both must give the same hint.
            const FakeReply cut =
                FakeReply::text("<html>error code: 524</html>", status, "text/html");
            // Both paths answer with the cut, so that a fallback from one to the other would show
            // up as a second request.
            relay.server.on("POST", "/v1/images/generations", cut);
            relay.server.on("POST", "/v1/images/edits", cut);
            const auto client = relay.client();
            const QString input = relay.input(QStringLiteral("photo.png"), IMAGE_A);
            on_failure<EndpointError>(
                [&] {
                    if (edit) {
                        client->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
                    } else {
                        client->image(QStringLiteral("m"), QStringLiteral("p"));
                    }
                },
                [&](const EndpointError& error) {
                    EXPECT_EQ(error.status(), status);
                    const QStringList lines = error.message().split(u'\n');
                    // The hint is the fourth and last line of the message; ASSERT stops before
                    // lines[3] could be read out of range.
                    ASSERT_EQ(lines.size(), 4);
                    EXPECT_EQ(lines[3], QStringLiteral(
                                            "修复提示：中转前面的网关等待超时，已断开连接（中转可能"
                                            "仍在生成）。请在中转设置中调长超时时间，或减少并发线"
                                            "程数后重试。"));
                });
            EXPECT_EQ(relay.server.request_count(), 1u);  // no other path is tried
        }
    }
}
