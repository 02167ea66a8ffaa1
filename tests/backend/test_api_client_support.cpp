// Helpers under the relay client's calls: Base64 as the relays send it and the
// decoding of answers, whose fast path for long strings must give exactly what
// the ordinary JSON parse gives.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "backend/api_client_support.h"
#include "backend/json_text.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;
using Json = nlohmann::ordered_json;

// Checks four helpers without any network call: decode_base64, parse_answer, write_new_file and
// media_type. The decoding tests work by comparison: bytes that Qt encodes must decode to
// themselves, and parse_answer must return what Json::parse makes of the same body. Many bodies
// carry strings of 70 or 100 KiB, meant for the fast path, next to escapes, non-ASCII text or
// broken syntax, where a shortcut could differ from the parser. Input that cannot be decoded or
// parsed, and a file that cannot be written, must end in OperationFailed.
TEST(Base64, DecodesWhatRelaysSend) {
    // Four characters carry three bytes, so "QUI" without its padding still holds 18 bits: two
    // whole bytes, "AB", and two bits that are dropped. In "Q=Q=" the first sign comes too early
    // to end the data, so the text reads as "QQ".
    const std::pair<std::string, QByteArray> cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QUI", "AB"},  // padding left out
        {"QQ", "A"},
        {"QU\nJD\r\nRA==", "ABCD"},  // line breaks skipped
        {" Q U J D ", "ABC"},        // blanks skipped
        {"QQ==QUJD", "A"},           // nothing after the padding counts
        {"Q=Q=", "A"},               // early padding ignored
        {"-_QUJD", "ABC"},           // URL-safe characters are not Base64
        {"", ""},
        {std::string(1, '\0') + "QUJD", "ABC"},
    };
    for (const auto& [text, bytes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_base64(text), bytes);
    }
    // A last group of one character holds only 6 bits, too few for a byte, so it is an error and
    // not a short result. In the third text the line break is skipped first, which leaves "R"
    // alone before the padding.
    for (const std::string text : {"Q", "QUJDR", "QUJD\nR=="}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(decode_base64(text), OperationFailed);
    }
}

TEST(Base64, RoundTripsEveryByte) {
    QByteArray all;
    for (int round = 0; round < 300; ++round) {
        for (int b = 0; b < 256; ++b) {
            // 7 is odd, so b * 7 modulo 256 takes each of the 256 byte values once per round;
            // adding the round shifts the order from one round to the next.
            all.append(static_cast<char>((b * 7 + round) & 0xFF));
        }
    }
    // The full length, 300 * 256 = 76800, divides by 3. Cuts of 0 and 3 therefore encode without
    // padding, 1 leaves two bytes over and gives "=", and 2 leaves one byte over and gives "==".
    for (const int cut : {0, 1, 2, 3, 1000}) {
        const QByteArray bytes = all.left(all.size() - cut);
        EXPECT_EQ(decode_base64(bytes.toBase64().toStdString()), bytes);
        QByteArray wrapped = bytes.toBase64();
        // The step is 78, not 76, because the two characters just inserted count too: breaks go in
        // at 76, then at 154, which leaves 76 characters of data between them. The size is read
        // again on each pass since the text grows.
        for (qsizetype at = 76; at < wrapped.size(); at += 78) {
            wrapped.insert(at, "\r\n");
        }
        EXPECT_EQ(decode_base64(wrapped.toStdString()), bytes);
    }
}

TEST(ParseAnswer, LongStringsGiveWhatTheParserGives) {
    const std::string big(100 * 1024, 'Q');
    const std::string other(70 * 1024, 'z');
    const std::string cases[] = {
        R"({"data": [{"b64_json": ")" + big + R"("}, {"b64_json": ")" + other +
            R"("}], "usage": {"a": 1}})",
        R"({"data": [{"b64_json" : ")" + big + R"(" }]})",
        R"({")" + big + R"(": "key, not value"})",
        R"({"data": [{"b64_json": ")" + big + R"(\/"}]})",           // an escape in it
        R"({"data": [{"b64_json": ")" + big + "\u00e9" + R"("}]})",  // non-ASCII in it
        R"({"quote": "a\"b", "data": [")" + big + R"(", "\\"]})",
        R"([")" + big + R"(", {"x": [")" + other + R"("]}])",
        R"({"marker": "\u0000pavro-lifted-0", "data": [")" + big + R"("]})",
        // Chat answers: a data URL inside text with line breaks, Chinese and
        // every escape the format has.
        R"({"choices": [{"message": {"content": "好的：\n\n![图](data:image/png;base64,)" + big +
            R"()\t\"完\"\\ \/ \b\f\r \u00e9\u4e2d \ud83d\ude00"}}]})",
        R"({"content": ")" + big + "\xF0\x9F\x98\x80" + R"(\u0041"})",  // a 4-byte character
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body.substr(0, 40));
        // The ordinary parser is the reference, so no expected value is written by hand. Objects
        // of an ordered_json compare as sequences, so members in another order would fail as well.
        EXPECT_EQ(parse_answer(body, QStringLiteral("u")), Json::parse(body));
    }
}

TEST(ParseAnswer, EmptyBrokenAndInvalidBodies) {
    // A body of no bytes counts as an empty object. One blank does not: it is among the bodies
    // below that must throw.
    EXPECT_EQ(parse_answer("", QStringLiteral("u")), Json::object());
    EXPECT_EQ(parse_answer("{\"t\": \"\xff\"}", QStringLiteral("u")),
              (Json{{"t", "\xEF\xBF\xBD"}}));
    const std::string big(100 * 1024, 'Q');
    // Broken UTF-8 in a long string is replaced, as in a short one.
    for (const std::string broken : {"\xff", "\xC0\xAF", "\xED\xA0\x80", "\xE4\xB8"}) {
        // The "ä" puts valid non-ASCII text before the long run, and the broken bytes stand
        // directly before the closing quote, so a decoder that takes the quote as part of a
        // cut-off character would spoil the syntax.
        const std::string body = R"({"t": "ä)" + big + broken + R"("})";
        // QString::fromUtf8 puts replacement characters where the bytes are invalid, so the
        // expected text also fixes how many of them each broken sequence gives.
        EXPECT_EQ(parse_answer(body, QStringLiteral("u")),
                  Json::parse(QString::fromUtf8(body).toStdString()))
            << broken.size();
        // Shows that the replacement really is in the result, and that the two sides are not equal
        // merely because both lost the broken bytes.
        EXPECT_NE(parse_answer(body, QStringLiteral("u")).dump().find("\xEF\xBF\xBD"),
                  std::string::npos);
    }
    for (const std::string& body :
         {std::string("<html>"), std::string(" "), R"({"data": [")" + big + R"(")",
          R"({"data": [")" + big + std::string("\x01") + R"("]})",
          R"({"data": [")" + big + R"(\q"]})", R"({"data": [")" + big + R"(\ud800x"]})",
          R"({"data": [")" + big + R"(\udc00"]})", R"({"data": [")" + big + R"(\u12"]})"}) {
        SCOPED_TRACE(body.substr(0, 20));
        EXPECT_THROW(parse_answer(body, QStringLiteral("u")), OperationFailed);
    }
}

TEST(ParseAnswer, NestingPastTheLimitIsRefusedBeforeParsing) {
    // Builds depth openings, the inner text and as many closings: depth 3 with "[" and "]" gives
    // "[[[]]]".
    const auto nested = [](std::size_t depth, const std::string& open, const std::string& inner,
                           const std::string& close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) {
            text += open;
        }
        text += inner;
        for (std::size_t i = 0; i < depth; ++i) {
            text += close;
        }
        return text;
    };
    const std::string big(100 * 1024, 'Q');
    struct Case {
        const char* name;
        std::string body;
        bool refused;
    };
    // The unclosed brackets are broken JSON too, yet must give the message about nesting, so the
    // depth has to be judged before the syntax. The last case has as many brackets inside a
    // string, where they open nothing and must not count.
    const Case cases[] = {
        {"arrays a hundred thousand deep", nested(100000, "[", "", "]"), true},
        {"objects a hundred thousand deep", nested(100000, R"({"a": )", "1", "}"), true},
        {"unclosed brackets", std::string(100000, '['), true},
        {"deep beside a long string",
         R"({"data": [{"b64_json": ")" + big + R"("}], "x": )" + nested(100000, "[", "", "]") + "}",
         true},
        {"at the limit", nested(MAX_JSON_DEPTH, "[", "", "]"), false},
        {"one level past it", nested(MAX_JSON_DEPTH + 1, "[", "", "]"), true},
        {"brackets inside a text", R"({"t": ")" + std::string(100000, '[') + R"("})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refused) {
            EXPECT_EQ(parse_answer(c.body, QStringLiteral("u")), Json::parse(c.body));
            continue;
        }
        try {
            parse_answer(c.body, QStringLiteral("http://relay/v1/models"));
            // Reached only when nothing was thrown. It records the failure without leaving the
            // test, so the remaining cases still run.
            ADD_FAILURE() << "the answer was parsed";
        } catch (const OperationFailed& error) {
            EXPECT_EQ(
                error.message(),
                QStringLiteral("中转返回的 JSON 嵌套过深（超过 512 层）：http://relay/v1/models"));
        }
    }
}

TEST(ImageFiles, TakenNamesAreSkippedNeverOverwritten) {
    QTemporaryDir dir;
    // Each call of write_new_file asks for names from attempt 0 on. The second call finds x_0.png
    // taken and gets x_1.png.
    const auto name = [](int attempt) { return QStringLiteral("x_%1.png").arg(attempt); };
    const QString first = write_new_file(dir.path(), name, "one");
    const QString second = write_new_file(dir.path(), name, "two");
    EXPECT_TRUE(first.endsWith(QStringLiteral("x_0.png")));
    EXPECT_TRUE(second.endsWith(QStringLiteral("x_1.png")));
    // A missing folder has to end in an error; treating it like a taken name would mean trying one
    // number after another.
    EXPECT_THROW(write_new_file(dir.filePath(QStringLiteral("missing/folder")), name, "three"),
                 OperationFailed);
}

TEST(MediaTypes, ByExtension) {
    // The extension is matched without regard to case. In "dir.d/a" the dot belongs to the folder,
    // so the file has no extension and the fallback is returned, as for an unknown one.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"a.png", "x/fallback", "image/png"},   {"a.JPG", "x/fallback", "image/jpeg"},
        {"a.webp", "x/fallback", "image/webp"}, {"dir.d/a", "x/fallback", "x/fallback"},
        {"a.qqq", "x/fallback", "x/fallback"},  {"a.GIF", "x/fallback", "image/gif"},
    };
    for (const auto& [path, fallback, expected] : cases) {
        EXPECT_EQ(media_type(QString::fromUtf8(path), QString::fromUtf8(fallback)),
                  QString::fromUtf8(expected))
            << path;
    }
}
