// The relay client's reading calls: the model list, chat with an optional
// image, and vision over the chat or the generate-content protocol.
#include <gtest/gtest.h>

#include <functional>

#include "backend/api_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

// The eight-byte PNG signature followed by "fake", 12 bytes in all. The tests store these bytes
// under .PNG, .xyz, .jpeg and .webp names, so a media type other than image/png can only come from
// the file name.
const QByteArray PNG_BYTES("\x89PNG\r\n\x1a\nfake", 12);

}  // namespace

TEST(APIClientModels, ListModels) {
    struct Case {
        const char* name;
        std::string answer;
        QStringList expected;
    };
    // Ids become text, falsy ones go, and repeats are dropped by exact spelling, so 7 and "7"
    // merge while "gpt" and "GPT" both stay. Sorting compares the lower-cased forms and keeps
    // equal ones in answer order. "b-2" precedes "B_1" because '-' (0x2D) is below '_' (0x5F);
    // sorting the raw spellings would put "B_1" and "Z" ahead of "a".
    const Case cases[] = {
        {"duplicates, empty and missing ids and bare texts are dropped",
         R"({"data": [{"id": "b"}, {"id": "A"}, {"id": "b"}, {"id": ""}, {"name": "x"}, "c"]})",
         {"A", "b"}},
        {"a number and its text count once", R"({"data": [{"id": 7}, {"id": "7"}]})", {"7"}},
        {"null, zero and false ids are skipped",
         R"({"data": [{"id": null}, {"id": 0}, {"id": false}, {"id": "z"}]})",
         {"z"}},
        {"case variants stay in order of appearance",
         R"({"data": [{"id": "gpt"}, {"id": "Alpha"}, {"id": "GPT"}, {"id": "alpha"}]})",
         {"Alpha", "alpha", "gpt", "GPT"}},
        {"sorted by code point of the lower-cased form",
         R"({"data": [{"id": "b-2"}, {"id": "B_1"}, {"id": "a"}, {"id": "模型"}, {"id": "Z"}]})",
         {"a", "b-2", "B_1", "Z", "模型"}},
        {"an array answer gives nothing", R"([{"id": "a"}])", {}},
        {"an object without data gives nothing", R"({"models": [{"id": "a"}]})", {}},
        {"data that is not a list gives nothing", R"({"data": {"id": "a"}})", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("GET", "/v1/models", FakeReply::json(c.answer));
        EXPECT_EQ(relay.client()->list_models(), c.expected);
    }
}

// Checks two things at once: test() moves on to the next address after a 404, and it waits by a
// limit of its own. The call can only succeed if that limit is above the 2.5 s delay.
TEST(APIClientModels, TestIsAGetWithItsOwnTimeOut) {
    RelayFixture relay;
    FakeReply slow = FakeReply::json(R"({"data": [{"id": "m"}]})");
    slow.delay = 2500ms;  // longer than the client's own time-out of 1 s
    relay.server.on("GET", "/api/models", slow);

    // test() returns the whole parsed answer, where list_models() reduces it to ids. The
    // parentheses around the Json value keep the preprocessor from splitting the macro's arguments
    // at the commas inside the braces.
    EXPECT_EQ(relay.client(Json::object(), 1)->test(), (Json{{"data", {{{"id", "m"}}}}}));
    const auto received = relay.server.requests();
    ASSERT_EQ(received.size(), 2u);  // "/v1/models" answered 404 first
    EXPECT_EQ(received[1].method, "GET");
    EXPECT_EQ(received[1].body, "");
}

// The full bodies are compared as raw text, so the order of the members, the blanks after ':' and
// ',' and the unescaped Chinese characters are all part of what chat() must keep.
TEST(APIClientChat, RequestBodies) {
    RelayFixture relay;
    relay.server.on("POST", "/v1/chat/completions",
                    FakeReply::json(R"({"choices": [{"message": {"content": "好的"}}]})"));
    const auto client = relay.client();
    const QString png = relay.input(QStringLiteral("shot.PNG"), PNG_BYTES);
    const QString odd = relay.input(QStringLiteral("shot.xyz"), PNG_BYTES);
    const QString data_url = QStringLiteral("data:%1;base64,") + PNG_BYTES.toBase64();

    EXPECT_EQ(client->chat(QStringLiteral("m"), QStringLiteral("写标题")), QStringLiteral("好的"));
    EXPECT_EQ(
        relay.server.requests().back().body,
        R"({"model": "m", "messages": [{"role": "user", "content": "写标题"}], "temperature": 0.5})");

    // chat() drops an image path that is missing or names a folder and sends the prompt as a plain
    // string, not as a list of parts. vision() with the gemini adapter fails on the same missing
    // file.
    client->chat(QStringLiteral("m"), QStringLiteral("p"), relay.dir.filePath("missing.png"));
    EXPECT_EQ(relay.last_body()["messages"][0]["content"], "p");

    client->chat(QStringLiteral("m"), QStringLiteral("p"), relay.dir.path());  // a folder
    EXPECT_EQ(relay.last_body()["messages"][0]["content"], "p");

    struct Case {
        QString path, mime;
    };
    // With an image, content turns into a list: the prompt first, the picture second. The unknown
    // extension .xyz is sent as image/png, whereas image_edit() sends an unknown one as
    // application/octet-stream.
    for (const Case& c : {Case{png, "image/png"}, Case{odd, "image/png"}}) {
        client->chat(QStringLiteral("m"), QStringLiteral("p"), c.path);
        const std::string expected_url = data_url.arg(c.mime).toStdString();
        EXPECT_EQ(
            relay.server.requests().back().body,
            R"({"model": "m", "messages": [{"role": "user", "content": [{"type": "text", "text": "p"}, )"
            R"({"type": "image_url", "image_url": {"url": ")" +
                expected_url + R"("}}]}], "temperature": 0.5})");
    }
    // The bytes are still PNG, so image/jpeg here shows that the extension decides, not the
    // content.
    const QString jpeg = relay.input(QStringLiteral("a.jpeg"), PNG_BYTES);
    client->chat(QStringLiteral("m"), QStringLiteral("p"), jpeg);
    EXPECT_EQ(relay.last_body()["messages"][0]["content"][1]["image_url"]["url"],
              data_url.arg("image/jpeg").toStdString());
}

// chat() tells gaps from broken shapes: a missing or null member gives an empty text, while an
// array or a string where an object belongs throws. Content given as parts is joined with nothing
// in between, "a" and "b" to "ab", and a part without a type counts too.
TEST(APIClientChat, AnswerTexts) {
    struct Case {
        const char* name;
        std::string answer;
        QString expected;
    };
    const Case cases[] = {
        {"content text", R"({"choices": [{"message": {"content": "hi"}}]})", "hi"},
        {"no choices", R"({"id": 1})", ""},
        {"empty choices", R"({"choices": []})", ""},
        {"no message", R"({"choices": [{"index": 0}]})", ""},
        {"null content", R"({"choices": [{"message": {"content": null}}]})", ""},
        {"content as parts",
         R"({"choices": [{"message": {"content": [{"type": "text", "text": "a"}, {"text": "b"}]}}]})",
         "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("POST", "/v1/chat/completions", FakeReply::json(c.answer));
        EXPECT_EQ(relay.client()->chat(QStringLiteral("m"), QStringLiteral("p")), c.expected);
    }
    for (const std::string answer : {R"(["x"])", R"({"choices": ["x"]})"}) {
        SCOPED_TRACE(answer);
        RelayFixture relay;
        relay.server.on("POST", "/v1/chat/completions", FakeReply::json(answer));
        EXPECT_THROW(relay.client()->chat(QStringLiteral("m"), QStringLiteral("p")),
                     OperationFailed);
    }
}

TEST(APIClientVision, DefaultAdapterSendsAChatRequestWithTheImage) {
    RelayFixture relay;
    relay.server.on("POST", "/v1/chat/completions",
                    FakeReply::json(R"({"choices": [{"message": {"content": "desc"}}]})"));
    const QString png = relay.input(QStringLiteral("a.png"), PNG_BYTES);

    EXPECT_EQ(relay.client()->vision(QStringLiteral("m"), QStringLiteral("p"), png),
              QStringLiteral("desc"));
    const Json body = relay.last_body();
    EXPECT_EQ(body["messages"][0]["content"][1]["image_url"]["url"],
              ("data:image/png;base64," + PNG_BYTES.toBase64()).toStdString());
}

TEST(APIClientVision, GenerateContentAdapter) {
    RelayFixture relay;
    // Two of the four parts hold no text, the number 5 and the object with only "x", and are
    // skipped. The rest joins to "ab ", which is trimmed to "ab".
    const std::string answer =
        R"({"candidates": [{"content": {"parts": [{"text": "a"}, {"text": "b "}, 5, {"x": 1}]}}]})";
    // The model name is percent-encoded before it replaces {model}, so the slash in "google/gemini
    // 1.5" cannot start a new path segment. A path that begins with /v1beta is not put below the
    // base address's /v1.
    relay.server.on("POST", "/v1beta/models/google%2Fgemini%201.5:generateContent",
                    FakeReply::json(answer));
    relay.server.on("POST", "/v1/fixed", FakeReply::json(answer));
    const QString png = relay.input(QStringLiteral("a.webp"), PNG_BYTES);
    // The adapter name is trimmed and matched without regard to case. ${API_KEY} in a header value
    // is replaced by the client's key, and with this record the key travels in that header alone,
    // without an Authorization header.
    const Json record = {{"vision_adapter", "  GEMINI "},
                         {"vision_path", "/v1beta/models/{model}:generateContent"},
                         {"headers", {{"x-goog-api-key", "${API_KEY}"}}}};

    EXPECT_EQ(relay.client(record)->vision(QStringLiteral("google/gemini 1.5"),
                                           QStringLiteral("describe"), png),
              QStringLiteral("ab"));
    const auto received = relay.server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body,
              R"({"contents": [{"role": "user", "parts": [{"text": "describe"}, {"inlineData": )"
              R"({"mimeType": "image/webp", "data": ")" +
                  PNG_BYTES.toBase64().toStdString() + R"("}}]}]})");
    EXPECT_EQ(received[0].header("x-goog-api-key"), "sk-test");
    EXPECT_FALSE(received[0].has_header("Authorization"));

    // The longer adapter name selects the same protocol. A path without {model} is used as it
    // stands, below the base: "/fixed" is requested as /v1/fixed.
    Json fixed = record;
    fixed["vision_path"] = "/fixed";
    fixed["vision_adapter"] = "gemini_generate_content";
    EXPECT_EQ(relay.client(fixed)->vision(QStringLiteral("g"), QStringLiteral("d"), png),
              QStringLiteral("ab"));
    EXPECT_EQ(relay.server.requests().back().path, "/v1/fixed");
}

TEST(APIClientVision, GenerateContentAnswersAndFailures) {
    struct Case {
        const char* name;
        std::string answer;
        QString expected;
    };
    // Whichever level is missing on the way to the text, the answer is empty. In the last row null
    // adds nothing and " x" is trimmed.
    const Case cases[] = {
        {"no candidates", R"({})", ""},
        {"no content", R"({"candidates": [{"finishReason": "SAFETY"}]})", ""},
        {"no parts", R"({"candidates": [{"content": {}}]})", ""},
        {"null text",
         R"({"candidates": [{"content": {"parts": [{"text": null}, {"text": " x"}]}}]})", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("POST", "/v1/gen", FakeReply::json(c.answer));
        const QString png = relay.input(QStringLiteral("a.png"), PNG_BYTES);
        const auto client = relay.client({{"vision_adapter", "gemini"}, {"vision_path", "/gen"}});
        EXPECT_EQ(client->vision(QStringLiteral("m"), QStringLiteral("p"), png), c.expected);
    }
    {
        SCOPED_TRACE("a missing image fails before anything is sent");
        RelayFixture relay;
        const auto client = relay.client({{"vision_adapter", "gemini"}, {"vision_path", "/gen"}});
        // The picture has to be read before anything goes out; if sending came first, the request
        // count below would not be 0.
        EXPECT_THROW(client->vision(QStringLiteral("m"), QStringLiteral("p"),
                                    relay.dir.filePath("missing.png")),
                     OperationFailed);
        EXPECT_EQ(relay.server.request_count(), 0u);
    }
    {
        SCOPED_TRACE("a candidate that is not an object");
        RelayFixture relay;
        relay.server.on("POST", "/v1/gen", FakeReply::json(R"({"candidates": [1]})"));
        const QString png = relay.input(QStringLiteral("a.png"), PNG_BYTES);
        const auto client = relay.client({{"vision_adapter", "gemini"}, {"vision_path", "/gen"}});
        EXPECT_THROW(client->vision(QStringLiteral("m"), QStringLiteral("p"), png),
                     OperationFailed);
    }
}

TEST(APIClientCalls, AnswerNestedTooDeeplyFailsTheCallOnly) {
    // The brackets balance, so this is well-formed JSON and only its depth of 100,000 is unusual.
    // A parser that recurses once per level could use up the stack and end the whole process,
    // which no catch block could turn into a failed call.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        int status;
        std::function<void(APIClient&, const QString&)> call;
    };
    const Case cases[] = {
        {"model list", "GET", "/v1/models", 200,
         [](APIClient& c, const QString&) { c.list_models(); }},
        {"chat", "POST", "/v1/chat/completions", 200,
         [](APIClient& c, const QString&) { c.chat("m", "p"); }},
        {"vision", "POST", "/v1/chat/completions", 200,
         [](APIClient& c, const QString& png) { c.vision("m", "p", png); }},
        {"image", "POST", "/v1/images/generations", 200,
         [](APIClient& c, const QString&) { c.image("m", "p"); }},
        {"image edit", "POST", "/v1/images/edits", 200,
         [](APIClient& c, const QString& png) { c.image_edit("m", "p", png); }},
        {"error body", "POST", "/v1/chat/completions", 500,
         [](APIClient& c, const QString&) { c.chat("m", "p"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on(c.method, c.path, FakeReply::json(deep, c.status));
        const QString png = relay.input(QStringLiteral("a.png"), PNG_BYTES);
        const auto client = relay.client();
        try {
            c.call(*client, png);
            ADD_FAILURE() << "the call did not fail";
        } catch (const EndpointError& error) {
            // Only the "error body" row may land here: the status must match the row's and the
            // message must speak of HTTP 500, so a row with status 200 fails in this handler.
            EXPECT_EQ(c.status, error.status());
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("HTTP 500 at ")));
        } catch (const OperationFailed& error) {
            EXPECT_EQ(c.status, 200);
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("中转返回的 JSON 嵌套过深")))
                << error.what();
        }
        EXPECT_EQ(relay.server.request_count(), 1u);  // a failure of its own, not retried
    }
}
