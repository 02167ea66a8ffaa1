// The shapes in which relays really answer image calls (images API, chat
// completions with markdown, parts or "images", Gemini generate-content, and
// event streams of each), through both image calls; answers without an image;
// event streams for chat and vision.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <functional>

#include "backend/api_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

// The length is given explicitly: the 8 bytes of the PNG signature and the 7 of "interim" make 15.
// These bytes stand for thought images and previews, so finding them in a saved file means one was
// not skipped.
const QByteArray THOUGHT("\x89PNG\r\n\x1a\ninterim", 15);

std::string data_url(const char* type, const QByteArray& bytes) {
    return std::string("data:") + type + ";base64," + b64(bytes);
}

// An event stream of the given chunks, as relays send it.
std::string event_stream(const std::vector<std::string>& chunks) {
    std::string body = ": keep-alive\r\n\r\n";
    for (const std::string& chunk : chunks) {
        body += "data: " + chunk + "\r\n\r\n";
    }
    return body + "data: [DONE]\r\n\r\n";
}

// `content_json` is a complete JSON value, its quotes included, so a caller passes "\"lo\"" and
// not "lo".
std::string chat_chunk(const std::string& content_json) {
    return R"({"choices": [{"index": 0, "delta": {"content": )" + content_json + "}}]}";
}

enum class Call { Image, ImageEdit };

// Runs one image call against `relay`, whose image and edit routes answer `reply`.
ImageResult run_call(RelayFixture& relay, Call call, const FakeReply& reply) {
    // The client has no image_adapter set, so it posts to the two images routes whatever the reply
    // looks like. Chat and Gemini answers arrive there as well, which means the reader has to
    // recognise a shape from the answer and not from the route.
    relay.server.on("POST", "/v1/images/generations", reply);
    relay.server.on("POST", "/v1/images/edits", reply);
    const auto client = relay.client();
    if (call == Call::Image) {
        return client->image(QStringLiteral("m"), QStringLiteral("p"));
    }
    // The edit needs a real file to send. It comes from relay.input(), and the tests below count
    // what relay.saved() reports, so the input must not be among those files.
    const QString input = relay.input(QStringLiteral("photo.png"), IMAGE_A);
    return client->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
}

}  // namespace

TEST(ImageAnswers, EveryShapeSavesItsImages) {
    // The server is created before the cases because its address is written into their replies,
    // and it has to keep running until the last download.
    FakeHttpServer files;
    files.on("GET", "/b.jpg", FakeReply::text(IMAGE_B.toStdString(), 200, "image/jpeg"));
    const std::string b_url = files.url("/b.jpg");
    // `images` and `suffixes` run in parallel and are read with the same index, so they need the
    // same length. `shape` is compared in full with the description the result carries.
    struct Case {
        const char* name;
        FakeReply reply;
        std::vector<QByteArray> images;
        std::vector<const char*> suffixes;
        const char* shape;  // where the answer reader says it found them
    };
    // The suffix follows what the answer says: "output_format" gives .webp to both images of the
    // first case, and a data URL or a mimeType decides for its own image. Where neither is present
    // .png is expected, even for /b.jpg, which is served as image/jpeg. In the stream with the cut
    // data URL, the first chunk of Base64 has 5 characters, one past a group, so the deltas have
    // to be joined before decoding.
    const std::vector<Case> cases = {
        {"images API: b64_json and url in one answer, extra members, a named format",
         FakeReply::json(R"({"created": 1, "data": [{"b64_json": ")" + b64(IMAGE_A) +
                         R"(", "revised_prompt": "r", "size": "1024x1024"}, {"url": ")" + b_url +
                         R"("}], "output_format": "webp"})"),
         {IMAGE_A, IMAGE_B},
         {".webp", ".webp"},
         "images 接口：data[].b64_json"},
        {"images API: an element with both keeps the Base64 image",
         FakeReply::json(R"({"data": [{"b64_json": ")" + b64(IMAGE_A) + R"(", "url": ")" + b_url +
                         R"("}]})"),
         {IMAGE_A},
         {".png"},
         "images 接口：data[].b64_json"},
        {"top-level image_url",
         FakeReply::json(R"({"image_url": {"url": ")" + data_url("image/jpeg", IMAGE_B) + R"("}})"),
         {IMAGE_B},
         {".jpg"},
         "顶层 image_url"},
        {"chat: markdown images, a data URL and a download, text around them",
         FakeReply::json(
             R"({"choices": [{"message": {"role": "assistant", "content": "Here: ![a](<)" +
             data_url("image/png", IMAGE_A) + R"(>) and ![b]()" + b_url +
             R"( \"title\") done."}, "finish_reason": "stop"}]})"),
         {IMAGE_A, IMAGE_B},
         {".png", ".png"},
         "chat 回答：文本中的 Markdown 图片"},
        {"chat: content as parts with image_url",
         FakeReply::json(R"({"choices": [{"message": {"content": [{"type": "text", "text": "ok"}, )"
                         R"({"type": "image_url", "image_url": {"url": ")" +
                         data_url("image/jpeg", IMAGE_B) + R"("}}]}}]})"),
         {IMAGE_B},
         {".jpg"},
         "chat 回答：content 中的 image_url 部分"},
        {"chat: message.images of an aggregator",
         FakeReply::json(R"({"choices": [{"message": {"content": "", "images": [)"
                         R"({"type": "image_url", "image_url": {"url": ")" +
                         data_url("image/png", IMAGE_A) +
                         R"("}}, {"type": "image_url", "image_url": {"url": ")" + b_url +
                         R"("}}]}}]})"),
         {IMAGE_A, IMAGE_B},
         {".png", ".png"},
         "chat 回答：message.images"},
        {"Gemini: a thought image skipped, both spellings of inline data",
         FakeReply::json(
             R"({"candidates": [{"content": {"role": "model", "parts": [)"
             R"({"text": "thinking", "thought": true}, {"inlineData": {"mimeType": "image/png", "data": ")" +
             b64(THOUGHT) +
             R"("}, "thought": true}, {"text": "Here it is"}, )"
             R"({"inlineData": {"mimeType": "image/png", "data": ")" +
             b64(IMAGE_A) + R"("}}, {"inline_data": {"mime_type": "image/jpeg", "data": ")" +
             b64(IMAGE_B) + R"("}}]}, "finishReason": "STOP"}], "usageMetadata": {"x": 1}})"),
         {IMAGE_A, IMAGE_B},
         {".png", ".jpg"},
         "Gemini 回答：inlineData"},
        {"stream of chat deltas, a data URL cut across chunks",
         FakeReply::text(event_stream({chat_chunk(R"j("![img](data:image/png;base64,")j"),
                                       chat_chunk("\"" + b64(IMAGE_A).substr(0, 5) + "\""),
                                       chat_chunk("\"" + b64(IMAGE_A).substr(5) + ")\""),
                                       R"({"choices": [{"delta": {}, "finish_reason": "stop"}]})"}),
                         200, "text/event-stream; charset=utf-8"),
         {IMAGE_A},
         {".png"},
         "chat 回答：文本中的 Markdown 图片"},
        {"stream of chat deltas carrying images",
         FakeReply::text(
             event_stream({chat_chunk(R"("Sure")"),
                           R"({"choices": [{"delta": {"images": [{"image_url": {"url": ")" +
                               data_url("image/jpeg", IMAGE_B) + R"("}}]}}]})"}),
             200, "text/event-stream"),
         {IMAGE_B},
         {".jpg"},
         "chat 回答：message.images"},
        {"stream of the images API: previews skipped",
         FakeReply::text(
             event_stream({R"({"type": "image_generation.partial_image", "b64_json": ")" +
                               b64(THOUGHT) + R"("})",
                           R"({"type": "image_generation.completed", "b64_json": ")" +
                               b64(IMAGE_A) + R"(", "usage": {"total_tokens": 3}})"}),
             200, "text/event-stream"),
         {IMAGE_A},
         {".png"},
         "images 接口：data[].b64_json"},
        {"stream of Gemini chunks",
         FakeReply::text(
             event_stream({R"({"candidates": [{"content": {"parts": [{"text": "a"}]}}]})",
                           R"({"candidates": [{"content": {"parts": [{"inlineData": )"
                           R"({"mimeType": "image/webp", "data": ")" +
                               b64(IMAGE_B) + R"("}}]}, "finishReason": "STOP"}]})"}),
             200, "text/event-stream"),
         {IMAGE_B},
         {".webp"},
         "Gemini 回答：inlineData"},
    };
    for (const Call call : {Call::Image, Call::ImageEdit}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (call == Call::Image ? " (image)" : " (edit)"));
            // Each run needs an empty output folder, since the number of saved files is compared
            // with the number of results.
            RelayFixture relay;
            const ImageResult result = run_call(relay, call, c.reply);
            // A wrong count has to end the test here, because the loop below indexes the results
            // by the number of images expected.
            ASSERT_EQ(result.size(), static_cast<qsizetype>(c.images.size()));
            for (std::size_t i = 0; i < c.images.size(); ++i) {
                const QString& path = result[static_cast<qsizetype>(i)];
                EXPECT_EQ(read_file(path), c.images[i]);
                EXPECT_TRUE(path.endsWith(QString::fromUtf8(c.suffixes[i]))) << path.toStdString();
            }
            // This catches extra files the result does not mention, such as a skipped thought
            // image or preview that was written all the same.
            EXPECT_EQ(relay.saved().size(), result.size());
            EXPECT_EQ(result.shape, QString::fromUtf8(c.shape));
        }
    }
}

TEST(ImageAnswers, AnswerWithoutImageSaysWhatCameInstead) {
    // 260 characters are more than the 200 that a message quotes, so the expected text holds 200
    // of them and an ellipsis.
    const std::string long_text(260, 'x');
    // `message` is the complete text and is compared for equality, so any change of wording or
    // punctuation in the client has to be repeated here.
    struct Case {
        const char* name;
        std::string answer;
        QString message;
    };
    // A message has up to two parts. First comes the reason, if Gemini's finishReason or
    // blockReason names one; the chat "stop" is not treated as a reason. Then comes the model's
    // own text, or the raw answer where there is none: NO_IMAGE quotes "A cat.", while
    // IMAGE_PROHIBITED_CONTENT without a part quotes the JSON. A thought image counts as no image,
    // although its Base64 is valid.
    const Case cases[] = {
        {"a chat refusal",
         R"({"choices": [{"message": {"content": "I can't draw that."}, "finish_reason": "stop"}]})",
         QStringLiteral("中转的回答里没有图片。模型回复：I can't draw that.")},
        {"a long text is quoted by its first 200 characters",
         R"({"choices": [{"message": {"content": ")" + long_text + R"("}}]})",
         QStringLiteral("中转的回答里没有图片。模型回复：") + QString(200, u'x') +
             QStringLiteral("…")},
        {"Gemini stopped for image safety",
         R"({"candidates": [{"content": {"parts": [{"text": "Sorry"}]}, "finishReason": "IMAGE_SAFETY"}]})",
         QStringLiteral(
             "模型没有生成图片，原因：IMAGE_SAFETY（图片被安全审核拦截）。模型回复：Sorry")},
        {"Gemini prohibited content without a part",
         R"({"candidates": [{"finishReason": "IMAGE_PROHIBITED_CONTENT"}]})",
         QStringLiteral("模型没有生成图片，原因：IMAGE_PROHIBITED_CONTENT（图片含有被禁止的内容）。"
                        "回答内容：{\"candidates\": [{\"finishReason\": "
                        "\"IMAGE_PROHIBITED_CONTENT\"}]}")},
        {"Gemini made no image",
         R"({"candidates": [{"content": {"parts": [{"text": "A cat."}]}, "finishReason": "NO_IMAGE"}]})",
         QStringLiteral("模型没有生成图片，原因：NO_IMAGE（模型没有生成图片）。模型回复：A cat.")},
        {"the prompt itself was blocked",
         R"({"promptFeedback": {"blockReason": "PROHIBITED_CONTENT"}})",
         QStringLiteral("模型没有生成图片，原因：PROHIBITED_CONTENT（内容被禁止）。回答内容："
                        "{\"promptFeedback\": {\"blockReason\": \"PROHIBITED_CONTENT\"}}")},
        {"only thought images",
         R"({"candidates": [{"content": {"parts": [{"inlineData": )"
         R"({"mimeType": "image/png", "data": "QUJD"}, "thought": true}]}}]})",
         QStringLiteral(
             "中转的回答里没有图片。回答内容：{\"candidates\": [{\"content\": {\"parts\": "
             "[{\"inlineData\": {\"mimeType\": \"image/png\", \"data\": \"QUJD\"}, "
             "\"thought\": true}]}}]}")},
        {"an answer in no known shape", R"({"created": 1})",
         QStringLiteral("中转的回答里没有图片。回答内容：{\"created\": 1}")},
    };
    for (const Call call : {Call::Image, Call::ImageEdit}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (call == Call::Image ? " (image)" : " (edit)"));
            RelayFixture relay;
            // Reaching ADD_FAILURE means the call returned normally. An exception of another type
            // is not caught here and fails the test through GoogleTest.
            try {
                run_call(relay, call, FakeReply::json(c.answer));
                ADD_FAILURE() << "the call did not fail";
            } catch (const OperationFailed& error) {
                EXPECT_EQ(error.message(), c.message);
            }
            // A call that fails must leave nothing behind, and with a fixture of its own for each
            // run no earlier file can hide that.
            EXPECT_TRUE(relay.saved().isEmpty());
        }
    }
}

TEST(ImageAnswers, EventStreamsAnswerChatAndVision) {
    RelayFixture relay;
    // Chat and the default vision call share this route, so one reply serves both. "Hel" and "lo"
    // have to be joined without a separator, and the last chunk, with its empty delta, adds
    // nothing.
    relay.server.on(
        "POST", "/v1/chat/completions",
        FakeReply::text(
            event_stream(
                {chat_chunk(R"("Hel")"), chat_chunk(R"("lo")"),
                 R"({"choices": [{"delta": {}, "finish_reason": "stop"}], "usage": {"t": 1}})"}),
            200, "text/event-stream"));
    // The vision_path "/gemini/{model}" set further down turns into this route for the model "m".
    relay.server.on(
        "POST", "/v1/gemini/m",
        FakeReply::text(
            event_stream(
                {R"({"candidates": [{"content": {"parts": [{"text": " a"}]}}]})",
                 R"({"candidates": [{"content": {"parts": [{"text": "b "}]}, "finishReason": "STOP"}]})"}),
            200, "text/event-stream"));
    const QString image = relay.input(QStringLiteral("in.png"), IMAGE_A);

    EXPECT_EQ(relay.client()->chat(QStringLiteral("m"), QStringLiteral("p")),
              QStringLiteral("Hello"));
    EXPECT_EQ(relay.client()->vision(QStringLiteral("m"), QStringLiteral("p"), image),
              QStringLiteral("Hello"));
    // The pieces are " a" and "b ", which join to " ab ". The expected "ab" shows that the outer
    // spaces are removed from the finished text; trimming each piece would hide a space between
    // two words.
    EXPECT_EQ(relay.client({{"vision_adapter", "gemini"}, {"vision_path", "/gemini/{model}"}})
                  ->vision(QStringLiteral("m"), QStringLiteral("p"), image),
              QStringLiteral("ab"));
}

TEST(ImageAnswers, EventStreamErrorsAndBrokenChunksFail) {
    // Just the beginning of the message is fixed here, so details that follow it may change
    // without touching the test.
    struct Case {
        const char* name;
        std::string body;
        QString message_start;
    };
    // Both streams start with a good chunk and end with [DONE]. The "a" already received must not
    // be returned as if it were the whole answer, so one bad event has to fail the call.
    const Case cases[] = {
        {"an error event",
         event_stream({chat_chunk(R"("a")"), R"({"error": {"message": "upstream overloaded"}})"}),
         QStringLiteral("中转在流式回答中报告了错误")},
        {"a chunk that is not JSON", event_stream({chat_chunk(R"("a")"), "{broken"}),
         QStringLiteral("中转返回的不是有效的 JSON")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("POST", "/v1/chat/completions",
                        FakeReply::text(c.body, 200, "text/event-stream"));
        // The call has to throw OperationFailed; a partial text returned normally runs into
        // ADD_FAILURE.
        try {
            relay.client()->chat(QStringLiteral("m"), QStringLiteral("p"));
            ADD_FAILURE() << "the call did not fail";
        } catch (const OperationFailed& error) {
            EXPECT_TRUE(error.message().startsWith(c.message_start)) << error.what();
        }
    }
}

TEST(ImageAnswers, JsonAnswerIsNotReadAsStreamWhateverWasAsked) {
    // The answer's type decides: "data:" inside a JSON answer is no event.
    RelayFixture relay;
    // In the raw string \n stays two characters, so the body sent is valid JSON on one line. The
    // line breaks come into being when the client parses it.
    relay.server.on("POST", "/v1/chat/completions",
                    FakeReply::json(R"({"choices": [{"message": {"content": "data: x\n\n"}}]})"));
    // The text comes back with both line breaks at its end, so a chat answer is not trimmed,
    // unlike the Gemini vision answer above.
    EXPECT_EQ(relay.client()->chat(QStringLiteral("m"), QStringLiteral("p")),
              QStringLiteral("data: x\n\n"));
}
