// Image answers read as they arrive: every shape that carries a long Base64
// image (images API, data URLs, chat markdown and "images", Gemini inline
// data, event streams with the image in one chunk or split over many) saves
// the same bytes whether the body comes whole or in odd pieces, leaves no
// temporary file behind, and an answer cut off or broken fails with a
// message that names the cause and leaves nothing in the output folder.
#include <gtest/gtest.h>

#include <QDir>
#include <QRandomGenerator>
#include <cerrno>
#include <functional>

#include "backend/answer_spool.h"
#include "backend/api_client.h"
#include "backend/api_client_answers.h"
#include "backend/api_client_support.h"
#include "backend/file_io.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

// Random bytes whose Base64 text is well past the length at which it is
// lifted out of the answer, in a length that leaves padding.
QByteArray big_image(quint32 seed, int size) {
    // The array starts uninitialized, which is fine because the loop below writes each byte before
    // anything reads it. The fixed seed gives the same bytes on every run, so a failure can be
    // repeated.
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator random(seed);
    for (char& byte : bytes) {
        byte = static_cast<char>(random.generate() & 0xFF);
    }
    return bytes;
}

// 150,001 bytes are 50,000 groups of three and one byte over, so the Base64 text has 200,004
// characters and ends in "==".
const QByteArray BIG_A = big_image(1, 150'001);
// 120,002 bytes leave two over, which gives 160,004 characters and a single "=" at the end.
// Together with BIG_A both kinds of padding are covered.
const QByteArray BIG_B = big_image(2, 120'002);
// 90,000 divides by three, so this one has no padding. Its own seed makes it differ from the other
// two, so saving it by mistake shows up in the comparison.
const QByteArray BIG_THOUGHT = big_image(3, 90'000);

std::string data_url(const QByteArray& bytes) {
    return "data:image/png;base64," + b64(bytes);
}

// Base64 as PHP and MIME write it in JSON: every "/" escaped, a line break
// ("\n" in JSON) after each 76 characters.
std::string escaped_b64(const QByteArray& bytes) {
    const std::string text = b64(bytes);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The break goes in before characters 76, 152 and so on. Testing i > 0 keeps one from
        // opening the text, and no break follows the last character.
        if (i > 0 && i % 76 == 0) {
            out += "\\n";
        }
        out += text[i] == '/' ? std::string("\\/") : std::string(1, text[i]);
    }
    return out;
}

// The payload of a data URL with every "+", "/" and "=" percent-encoded.
std::string percent_b64(const QByteArray& bytes) {
    std::string out;
    for (const char c : b64(bytes)) {
        // The hex digits mix cases, "%2B" and "%3D" beside "%2f", so a decoder that accepts just
        // one case fails on this text.
        out += c == '+' ? "%2B" : c == '/' ? "%2f" : c == '=' ? "%3D" : std::string(1, c);
    }
    return out;
}

// The body opens with a comment line, which a reader of event streams has to ignore, and a blank
// line closes each event. A chunk must hold no raw line break, since that would end its "data:"
// line early; the JSON used here writes breaks as the two characters \n.
std::string event_stream(const std::vector<std::string>& chunks) {
    std::string body = ": keep-alive\r\n\r\n";
    for (const std::string& chunk : chunks) {
        body += "data: " + chunk + "\r\n\r\n";
    }
    return body + "data: [DONE]\r\n\r\n";
}

// `content` is pasted between the quotes as it is, so the caller must pass text already escaped
// for JSON.
std::string chat_chunk(const std::string& content) {
    return R"({"id": "c", "object": "chat.completion.chunk", "choices": [{"index": 0, "delta": )"
           R"({"role": "assistant", "content": ")" +
           content + R"("}}]})";
}

// A chat text with a markdown data URL, streamed in pieces of `piece`
// characters, the first cut inside the URL's media type.
std::vector<std::string> split_chat(const std::string& text, std::size_t piece) {
    std::vector<std::string> chunks;
    // find() stops at the first "ima" in the text. For `markdown` below that is offset 13, so the
    // first chunk is "Here is your ima", 16 characters long.
    const std::size_t first = text.find("ima") + 3;
    chunks.push_back(chat_chunk(text.substr(0, first)));
    // The text is cut after escaping, so a cut between a backslash and the character behind it
    // would make both chunks invalid JSON. With `markdown` and pieces of 4099 no cut lands there;
    // check this again when changing either one.
    for (std::size_t at = first; at < text.size(); at += piece) {
        chunks.push_back(chat_chunk(text.substr(at, piece)));
    }
    return chunks;
}

// One relay answer and the images it must yield, listed in the order in which the call has to
// return them. `adapter` goes into the relay record, so it decides the request style and with it
// the route that is asked.
struct Shape {
    const char* name;
    const char* adapter;  // "openai_images", "openai_chat" or "gemini"
    std::string body;
    std::string content_type;
    std::vector<QByteArray> images;
};

std::vector<Shape> shapes() {
    // The text is written as it stands inside a JSON string, hence the doubled escapes. The second
    // image has a title after its URL, so that URL ends at the space and not at the closing
    // bracket.
    const std::string markdown = "Here is your image:\\n\\n![image](" + data_url(BIG_A) +
                                 ")\\n\\nAnd another: ![b](" + data_url(BIG_B) + " \\\"title\\\")";
    // The thought image comes first and is long as well, yet the shapes using this answer expect
    // BIG_A alone. The text has no raw line break, so it serves both as a whole JSON body and as a
    // single event.
    const std::string gemini =
        R"({"candidates": [{"content": {"role": "model", "parts": [{"inlineData": {"mimeType": )"
        R"("image/png", "data": ")" +
        b64(BIG_THOUGHT) +
        R"("}, "thought": true}, {"text": "done"}, {"inlineData": {"mimeType": "image/png", )"
        R"("data": ")" +
        b64(BIG_A) + R"("}}]}, "finishReason": "STOP"}]})";
    return {
        {"images b64_json",
         "openai_images",
         b64_answer({BIG_A, BIG_B}),
         "application/json",
         {BIG_A, BIG_B}},
        {"images b64_json with escaped slashes and line breaks",
         "openai_images",
         R"({"data": [{"b64_json": ")" + escaped_b64(BIG_A) + R"("}]})",
         "application/json",
         {BIG_A}},
        {"images url as a data URL",
         "openai_images",
         R"({"data": [{"url": ")" + data_url(BIG_A) + R"("}]})",
         "application/json",
         {BIG_A}},
        {"images url as a percent-encoded data URL",
         "openai_images",
         R"({"data": [{"url": "data:image/png;base64,)" + percent_b64(BIG_B) + R"("}]})",
         "application/json",
         {BIG_B}},
        {"chat markdown data URLs with text around",
         "openai_chat",
         R"({"choices": [{"index": 0, "message": {"role": "assistant", "content": ")" + markdown +
             R"("}, "finish_reason": "stop"}]})",
         "application/json",
         {BIG_A, BIG_B}},
        {"chat message.images",
         "openai_chat",
         R"({"choices": [{"message": {"content": "ok", "images": [{"type": "image_url", )"
         R"("image_url": {"url": ")" +
             data_url(BIG_B) + R"("}}]}}]})",
         "application/json",
         {BIG_B}},
        {"Gemini inlineData after a thought image", "gemini", gemini, "application/json", {BIG_A}},
        {"event stream: chat markdown split over many chunks",
         "openai_chat",
         event_stream(split_chat(markdown, 4099)),
         "text/event-stream",
         {BIG_A, BIG_B}},
        {"event stream: one chunk per 48 KiB of the image, the first ending with the URL's head",
         "openai_chat",
         event_stream([] {
             std::vector<std::string> chunks = {
                 chat_chunk("Here is your image:\\n\\n![image](data:image/png;base64,")};
             const std::string text = b64(BIG_A);
             // 48 KiB is 49,152 characters, a multiple of four, so each cut falls between Base64
             // groups. The 200,004 characters make five pieces, the last of 3,396.
             for (std::size_t at = 0; at < text.size(); at += 48 * 1024) {
                 chunks.push_back(chat_chunk(text.substr(at, 48 * 1024)));
             }
             // The closing bracket travels in a chunk of its own, so the image's text has ended
             // before the markdown around it is complete.
             chunks.push_back(chat_chunk(")"));
             return chunks;
         }()),
         "text/event-stream",
         {BIG_A}},
        {"event stream: chat markdown in one chunk",
         "openai_chat",
         event_stream({chat_chunk(markdown)}),
         "text/event-stream; charset=utf-8",
         {BIG_A, BIG_B}},
        {"event stream: Gemini inlineData",
         "gemini",
         event_stream({gemini}),
         "text/event-stream",
         {BIG_A}},
        {"event stream: images completed event",
         "openai_images",
         event_stream(
             {R"({"type": "image_generation.completed", "b64_json": ")" + b64(BIG_B) + R"("})"}),
         "text/event-stream",
         {BIG_B}},
    };
}

// Every entry of a folder, hidden temporary files included.
QStringList entries(const QString& folder) {
    // QDir leaves hidden files out unless asked, so without QDir::Hidden a leftover with a leading
    // dot would go unnoticed. Subfolders are not listed.
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

enum class Call { Image, ImageEdit };

// The same reply waits on four routes because the adapter and the kind of call decide which one
// the client posts to. The Gemini route spells out the model, so it has to match the "m" passed to
// the calls below.
ImageResult run_call(RelayFixture& relay, const Shape& shape, Call call, const FakeReply& reply) {
    relay.server.on("POST", "/v1/images/generations", reply);
    relay.server.on("POST", "/v1/images/edits", reply);
    relay.server.on("POST", "/v1/chat/completions", reply);
    relay.server.on("POST", "/v1beta/models/m:generateContent", reply);
    const auto client = relay.client(Json{{"image_adapter", shape.adapter}});
    if (call == Call::Image) {
        return client->image(QStringLiteral("m"), QStringLiteral("p"));
    }
    const QString input = relay.input(QStringLiteral("photo.png"), IMAGE_A);
    return client->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
}

}  // namespace

TEST(ImageAnswerStreaming, EveryShapeSavesTheSameBytesWholeOrInPieces) {
    for (const Shape& shape : shapes()) {
        for (const Call call : {Call::Image, Call::ImageEdit}) {
            // 0 sends the body whole. 997 leaves a remainder of 1 when divided by 4, so successive
            // cuts move through all four positions of a Base64 group.
            for (const std::size_t drip : {std::size_t{0}, std::size_t{997}}) {
                SCOPED_TRACE(std::string(shape.name) +
                             (call == Call::Image ? ", image" : ", image_edit") +
                             (drip ? ", in pieces" : ", whole"));
                // The output folder has to start empty for each combination, since its whole
                // listing is compared with the names returned.
                RelayFixture relay;
                FakeReply reply = FakeReply::text(shape.body, 200, shape.content_type);
                reply.drip_bytes = drip;
                const ImageResult result = run_call(relay, shape, call, reply);
                // This must stop the test on a mismatch: the loop runs over the results and
                // indexes shape.images, so one result too many would read past the end.
                ASSERT_EQ(result.size(), static_cast<qsizetype>(shape.images.size()));
                QStringList names;
                for (qsizetype i = 0; i < result.size(); ++i) {
                    EXPECT_EQ(read_file(result[i]), shape.images[static_cast<std::size_t>(i)])
                        << "image " << i + 1;
                    names << QFileInfo(result[i]).fileName();
                }
                // Results come in the order of the answer while the folder is listed by name, so
                // the names are sorted before the two are compared.
                names.sort();
                // The temporary files of the answer are gone: published or removed.
                EXPECT_EQ(entries(relay.out), names);
            }
        }
    }
}

// The reader itself, fed in pieces of every awkward size: the cuts fall
// inside escapes, percent escapes, "data:" and the event stream's framing.
TEST(ImageAnswerStreaming, ReaderFindsTheSameImagesWhateverThePieces) {
    // One folder serves every round. Each published file is deleted after its check, so whatever
    // is found at the end was left behind by some round.
    QTemporaryDir dir;
    for (const Shape& shape : shapes()) {
        // Pieces of 1 put a cut between any two bytes. 65537 is the other extreme: a body with
        // BIG_A alone arrives in four pieces, most of them filled with image text.
        for (const std::size_t piece :
             {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{65537}}) {
            SCOPED_TRACE(std::string(shape.name) + ", pieces of " + std::to_string(piece));
            // The reader works on the spool, so the spool is declared first and outlives it. The
            // calls follow a fixed order: begin() with the content type, write() for each piece,
            // then answer().
            AnswerSpool spool(dir.path());
            ImageAnswerReader reader(spool, QStringLiteral("http://127.0.0.1/"));
            reader.begin(shape.content_type);
            const std::string_view body = shape.body;
            // substr() shortens the last piece at the end of the body, so no size has to divide
            // the length.
            for (std::size_t at = 0; at < body.size(); at += piece) {
                reader.write(body.substr(at, piece));
            }
            const Json answer = reader.answer();
            // The answer kept only markers: far smaller than its images.
            EXPECT_LT(answer.dump().size(), 4096u);
            const AnswerImages found = find_answer_images(answer);
            ASSERT_EQ(found.images.size(), shape.images.size());
            for (std::size_t i = 0; i < found.images.size(); ++i) {
                const AnswerImage& image = found.images[i];
                // An image given as plain Base64 has its text in `base64`; when that is empty the
                // image came as a data URL, and the part after the first comma is the text to look
                // up.
                std::string_view text = image.base64;
                if (text.empty()) {
                    text = image.address().substr(image.address().find(',') + 1);
                }
                // What remains in the answer at this place is a short marker, and the spool turns
                // it into the index of the decoded image. Getting nothing back means the image was
                // not lifted out.
                const auto index = spool.find(text);
                ASSERT_TRUE(index.has_value()) << std::string(text.substr(0, 80));
                // The callback proposes a file name for each attempt. Piece size, image index and
                // attempt number all go into it, so images of one round do not compete for a name.
                const QString path = spool.publish(*index, [&](int attempt) {
                    return QStringLiteral("%1-%2-%3.png").arg(piece).arg(i).arg(attempt);
                });
                EXPECT_EQ(read_file(path), shape.images[i]) << "image " << i + 1;
                QFile::remove(path);
            }
        }
    }
    // Each spool has been destroyed by now. The Gemini shapes' thought image is not published
    // above, so a file written for it must be gone too.
    EXPECT_EQ(entries(dir.path()), QStringList());
}

// Short texts and texts that only look like Base64 stay in the answer as
// they were written.
TEST(ImageAnswerStreaming, ShortAndOrdinaryTextsStayInTheAnswer) {
    // 70,000 times "x" is 17,500 complete groups of valid Base64 characters. Length and alphabet
    // alone therefore cannot tell this text from an image.
    const std::string prose(70'000, 'x');
    const std::string spaced = [] {
        std::string text;
        // "word " has five characters, so 14,000 rounds give exactly 70,000, as long as `prose`
        // but broken up by spaces.
        while (text.size() < 70'000) {
            text += "word ";
        }
        return text;
    }();
    const std::vector<std::string> bodies = {
        b64_answer({IMAGE_A}),
        R"({"choices": [{"message": {"content": "![a](data:image/png;base64,)" + b64(IMAGE_B) +
            R"() \u4e2d\u6587 \"q\""}}]})",
        R"({"text": ")" + spaced + R"(", "data": "data:text/plain,)" + prose + R"("})",
        R"({"long_key_)" + prose + R"(": 1})",
    };
    QTemporaryDir dir;
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 60));
        AnswerSpool spool(dir.path());
        ImageAnswerReader reader(spool, QStringLiteral("http://127.0.0.1/"));
        reader.begin("application/json");
        for (std::size_t at = 0; at < body.size(); at += 1000) {
            reader.write(std::string_view(body).substr(at, 1000));
        }
        // Comparing with a plain parse of the same body shows that no text was replaced by a
        // marker and that each escape was decoded as usual.
        EXPECT_EQ(reader.answer(), Json::parse(body));
        EXPECT_EQ(spool.size(), 0u);
    }
}

TEST(ImageAnswerStreaming, BrokenAnswersFailClearlyAndLeaveNoFile) {
    const std::string whole = b64_answer({BIG_A});
    struct Case {
        const char* name;
        FakeReply reply;
        std::optional<FileFault> fault;
        QString message;  // the failure's message contains this
    };
    FakeReply cut = FakeReply::json(whole);
    // Half of the body is about 100,000 characters in, well inside the image's text. The copy made
    // next keeps this cut and adds the arrival in pieces.
    cut.cut_after = whole.size() / 2;
    FakeReply dripped_cut = cut;
    dripped_cut.drip_bytes = 4096;
    // A lost connection and a complete reply holding half a JSON text stop at the same character
    // but must give different messages. In the Base64 case 100,001 characters are 25,000 groups
    // and one more, and a single character carries 6 bits, too few for a byte.
    const std::vector<Case> cases = {
        {"connection closed midway through the image", cut, std::nullopt,
         QStringLiteral("回答不完整：连接在传完之前断开")},
        {"the same, arriving in pieces", dripped_cut, std::nullopt,
         QStringLiteral("回答不完整：连接在传完之前断开")},
        {"Base64 one character past a group",
         FakeReply::json(R"({"data": [{"b64_json": ")" + b64(BIG_A).substr(0, 100'001) + R"("}]})"),
         std::nullopt, QStringLiteral("Base64 数据无效")},
        {"JSON cut inside the image's text", FakeReply::json(whole.substr(0, whole.size() / 2)),
         std::nullopt, QStringLiteral("中转返回的不是有效的 JSON")},
        {"disk full while the image is decoded", FakeReply::json(whole),
         FileFault{FileStep::Write, 70'000, ENOSPC, QStringLiteral(".png")},
         QStringLiteral("磁盘空间不足")},
        {"the image cannot be published", FakeReply::json(whole),
         FileFault{FileStep::Rename, 0, EACCES, QStringLiteral(".png")},
         QStringLiteral("无法写入文件")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("POST", "/v1/images/generations", c.reply);
        const auto client = relay.client();
        // Left empty for cases without a file fault. It is declared after the relay and the
        // client, so it is destroyed before them and stays in force through the call and the
        // folder check.
        std::optional<ScopedFileFault> fault;
        if (c.fault) {
            fault.emplace(*c.fault);
        }
        try {
            client->image(QStringLiteral("m"), QStringLiteral("p"));
            ADD_FAILURE() << "the call succeeded";
        } catch (const OperationFailed& error) {
            EXPECT_TRUE(QString::fromUtf8(error.what()).contains(c.message)) << error.what();
        }
        // This holds for the late failures too, where part of the image or all of it had been
        // decoded before the error.
        EXPECT_EQ(entries(relay.out), QStringList());
    }
}
