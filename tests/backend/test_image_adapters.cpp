// Image calls in the request styles a relay record chooses with
// "image_adapter": the chat path with image modalities, and Gemini
// generate-content; the form's ratio and quality mapped onto each.
#include <gtest/gtest.h>

#include <QFileInfo>

#include "backend/api_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

// Each case starts its own relay, makes one image call and checks three things in turn: the path
// and body that were posted, the bearer header, and the file that was saved. The answer is written
// in the same style as the request, so a case fails if either direction is read in the wrong
// style.
TEST(ImageAdapters, RequestsOfEachStyle) {
    // The raw string needs the delimiter j because the text after the image holds `)"`, which
    // would end a plain R"( string. The data URL says image/jpeg, and the saved file's suffix is
    // checked against that below.
    const std::string chat_answer =
        R"j({"choices": [{"message": {"content": "![x](data:image/jpeg;base64,)j" + b64(IMAGE_B) +
        R"j()"}}]})j";
    const std::string gemini_answer =
        R"({"candidates": [{"content": {"parts": [{"inlineData": {"mimeType": "image/jpeg", "data": ")" +
        b64(IMAGE_B) + R"("}}]}}]})";
    const std::string reference = "data:image/png;base64," + b64(IMAGE_A);
    // `record` holds the relay settings given to the client, and `path` serves both as the route
    // that answers and as the target expected. `body` is compared as text, so the order of members
    // and the spaces after ":" and "," count.
    struct Case {
        const char* name;
        Json record;
        bool edit;
        std::string path;
        std::string answer;
        std::string body;
    };
    // The model is "m/x" on purpose: the slash stays as it is in a chat body but must become %2F
    // in a Gemini path, or it would split the segment. Without a vision_path the Gemini call goes
    // to /v1beta; with "/gm/{model}:generateContent" it goes below /v1, giving
    // /v1/gm/m%2Fx:generateContent.
    const Case cases[] = {
        {"chat, generation",
         {{"image_adapter", "openai_chat"}},
         false,
         "/v1/chat/completions",
         chat_answer,
         R"({"model": "m/x", "messages": [{"role": "user", "content": "p"}], )"
         R"("modalities": ["image", "text"], "image_config": {"aspect_ratio": "16:9", "image_size": "2K"}})"},
        {"chat, edit with the reference image as a data URL part",
         {{"image_adapter", "openai_chat"}},
         true,
         "/v1/chat/completions",
         chat_answer,
         R"({"model": "m/x", "messages": [{"role": "user", "content": [{"type": "text", "text": "p"}, )"
         R"({"type": "image_url", "image_url": {"url": ")" +
             reference +
             R"("}}]}], "modalities": ["image", "text"], )"
             R"("image_config": {"aspect_ratio": "16:9", "image_size": "2K"}})"},
        {"Gemini, generation, adapter written in capitals",
         {{"image_adapter", " Gemini "}},
         false,
         "/v1beta/models/m%2Fx:generateContent",
         gemini_answer,
         R"({"contents": [{"role": "user", "parts": [{"text": "p"}]}], "generationConfig": )"
         R"({"responseModalities": ["TEXT", "IMAGE"], "imageConfig": {"aspectRatio": "16:9", "imageSize": "2K"}}})"},
        {"Gemini, edit with the reference as inline data, on the vision path",
         {{"image_adapter", "gemini"}, {"vision_path", "/gm/{model}:generateContent"}},
         true,
         "/v1/gm/m%2Fx:generateContent",
         gemini_answer,
         R"({"contents": [{"role": "user", "parts": [{"text": "p"}, {"inlineData": )"
         R"({"mimeType": "image/png", "data": ")" +
             b64(IMAGE_A) +
             R"("}}]}], "generationConfig": {"responseModalities": ["TEXT", "IMAGE"], )"
             R"("imageConfig": {"aspectRatio": "16:9", "imageSize": "2K"}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case keeps the request list down to this case's call, which the
        // count of one below depends on.
        RelayFixture relay;
        relay.server.on("POST", c.path, FakeReply::json(c.answer));
        const auto client = relay.client(c.record);
        const QString input = relay.input(QStringLiteral("photo.png"), IMAGE_A);
        // The ratio 16:9 and the size 2K have to reach the body, while 1024x1024 is passed along
        // and appears in none of the expected bodies. The edit receives the input path twice, as
        // its third argument and as its last.
        const ImageResult result =
            c.edit ? client->image_edit(QStringLiteral("m/x"), QStringLiteral("p"), input, 1,
                                        QStringLiteral("1024x1024"), QStringLiteral("2K"), {},
                                        QStringLiteral("16:9"), QStringLiteral("2K"), input)
                   : client->image(QStringLiteral("m/x"), QStringLiteral("p"), 1,
                                   QStringLiteral("1024x1024"), QStringLiteral("2K"), {},
                                   QStringLiteral("16:9"), QStringLiteral("2K"));
        const auto received = relay.server.requests();
        // ASSERT rather than EXPECT, since received[0] is read next and an empty list has no such
        // element.
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].target, c.path);
        EXPECT_EQ(received[0].body, c.body);
        EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-test");
        ASSERT_EQ(result.size(), 1);
        EXPECT_EQ(read_file(result[0]), IMAGE_B);
        if (c.edit) {
            // The name comes from the input and the suffix from the answer: photo.png answered
            // with image/jpeg is saved as photo.jpg.
            EXPECT_EQ(QFileInfo(result[0]).fileName(), QStringLiteral("photo.jpg"));
        } else {
            EXPECT_TRUE(QFileInfo(result[0]).fileName().startsWith(QStringLiteral("image_")));
        }
    }
}

// The route gets a 400 that names image_config first and an image second, so a single image() call
// has to post twice to succeed.
TEST(ImageAdapters, ChatStyleLeavesOutARefusedImageConfig) {
    RelayFixture relay;
    relay.server.on(
        "POST", "/v1/chat/completions",
        std::vector<FakeReply>{
            FakeReply::json(R"({"error": {"message": "Unknown parameter: 'image_config'."}})", 400),
            FakeReply::json(
                R"({"choices": [{"message": {"images": [{"image_url": {"url": "data:image/png;base64,)" +
                b64(IMAGE_A) + R"("}}]}}]})")});
    const auto client = relay.client({{"image_adapter", "openai_chat"}});
    const ImageResult result =
        client->image(QStringLiteral("m"), QStringLiteral("p"), 1, QStringLiteral("1024x1024"),
                      QStringLiteral("1K"), {}, QStringLiteral("1:1"), QStringLiteral("1K"));
    ASSERT_EQ(result.size(), 1);
    EXPECT_EQ(read_file(result[0]), IMAGE_A);
    // The last request differs from a full one by the missing image_config alone: "modalities"
    // must survive, and neither 1:1 nor 1K may show up elsewhere in the body.
    EXPECT_EQ(
        relay.last_body(),
        Json::parse(
            R"({"model": "m", "messages": [{"role": "user", "content": "p"}], "modalities": ["image", "text"]})"));
}
