// Image generation: the JSON request, and the saving of b64_json and url
// answers with their file names and usage.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <functional>

#include "backend/api_client.h"
#include "backend/file_io.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

// The sizes 1K, 2K and 4K are matched without regard to case; the other values here, "8k" and the
// empty text included, come back unchanged. The same mapping turns quality "2K" into "hd" in the
// request bodies.
TEST(APIClientImage, RelayQuality) {
    const std::pair<const char*, const char*> cases[] = {
        {"1K", "standard"}, {"1k", "standard"}, {"2k", "hd"}, {"4K", "xhigh"},
        {"high", "high"},   {"8k", "8k"},       {"", ""},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(APIClient::_relay_quality(QString::fromUtf8(given)), QString::fromUtf8(expected))
            << given;
    }
}

TEST(APIClientImage, GenerationRequestBodies) {
    struct Case {
        const char* name;
        QString quality, resolution, aspect_ratio, image_size;
        std::string body;
    };
    // imageSize takes image_size where it is given. In the second row the quality supplies it in
    // its original spelling, "2K", while the quality member itself says "hd". generationConfig is
    // left out when there is nothing to put in it.
    const Case cases[] = {
        {"only the four members",
         {},
         {},
         {},
         {},
         R"({"model": "m", "prompt": "p", "n": 1, "size": "1024x1024"})"},
        {"quality 2K and a ratio",
         "2K",
         {},
         "1:1",
         {},
         R"({"model": "m", "prompt": "p", "n": 1, "size": "1024x1024", "quality": "hd", )"
         R"("generationConfig": {"imageConfig": {"imageSize": "2K", "aspectRatio": "1:1"}}})"},
        {"image size wins over quality, resolution passed on",
         "high",
         "720p",
         {},
         "4K",
         R"({"model": "m", "prompt": "p", "n": 1, "size": "1024x1024", "quality": "high", )"
         R"("resolution": "720p", "generationConfig": {"imageConfig": {"imageSize": "4K"}}})"},
        {"ratio alone",
         {},
         {},
         "16:9",
         {},
         R"({"model": "m", "prompt": "p", "n": 1, "size": "1024x1024", )"
         R"("generationConfig": {"imageConfig": {"aspectRatio": "16:9"}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("POST", "/v1/images/generations", FakeReply::json(R"({"data": []})"));
        const ImageResult result = relay.client()->image(
            QStringLiteral("m"), QStringLiteral("p"), 1, QStringLiteral("1024x1024"), c.quality,
            c.resolution, c.aspect_ratio, c.image_size);
        // An empty data list is a success without images, so each row can look at the request
        // alone. The body is compared as raw text, which also fixes the order of its members.
        EXPECT_TRUE(result.empty());
        ASSERT_EQ(relay.server.request_count(), 1u);
        EXPECT_EQ(relay.server.requests()[0].body, c.body);
    }
}

TEST(APIClientImage, SavesBase64ImagesWithStampedNamesAndUsage) {
    RelayFixture relay;
    std::string wrapped = IMAGE_B.toBase64().toStdString();
    // Parsing the JSON turns these two characters, a backslash and an n, into a real line break.
    // The Base64 decoder has to skip it, or the second file could not equal IMAGE_B.
    wrapped.insert(4, "\\n");  // a JSON line break inside the Base64 text
    relay.server.on("POST", "/v1/images/generations",
                    FakeReply::json(R"({"data": [{"b64_json": ")" +
                                    IMAGE_A.toBase64().toStdString() + R"("}, {"b64_json": ")" +
                                    wrapped + R"("}], "usage": {"total_tokens": 9}})"));
    const auto client = relay.client();

    const ImageResult result = client->image(QStringLiteral("m"), QStringLiteral("p"));

    ASSERT_EQ(result.size(), 2);
    // A name carries a stamp of 8, 6 and 6 digits and then the image's number, which counts from
    // 1, so result[0] ends in _1.png. The number keeps the images of one answer apart even if
    // their stamps are equal.
    const QRegularExpression pattern(QStringLiteral(R"(^image_\d{8}_\d{6}_\d{6}_(\d)\.png$)"));
    for (qsizetype i = 0; i < result.size(); ++i) {
        const QFileInfo info(result[i]);
        EXPECT_EQ(info.absolutePath(), QFileInfo(relay.out).absoluteFilePath());
        const auto match = pattern.match(info.fileName());
        ASSERT_TRUE(match.hasMatch()) << info.fileName().toStdString();
        EXPECT_EQ(match.captured(1).toInt(), i + 1);
    }
    EXPECT_EQ(read_file(result[0]), IMAGE_A);
    EXPECT_EQ(read_file(result[1]), IMAGE_B);
    EXPECT_EQ(result.usage, (Json{{"total_tokens", 9}}));
    EXPECT_EQ(client->last_usage(), (Json{{"total_tokens", 9}}));
    EXPECT_EQ(relay.saved().size(), 2);  // no temporary files left behind

    // Iterating over a result must give the same paths in the same order as its paths member.
    QStringList listed;
    for (const QString& path : result) {
        listed << path;
    }
    EXPECT_EQ(listed, result.paths);
}

TEST(APIClientImage, AnswerShapes) {
    struct Case {
        const char* name;
        std::string answer;
        std::vector<int> numbers;  // the {idx} of each saved file
        Json usage, last_usage;
    };
    const std::string a = IMAGE_A.toBase64().toStdString();
    // The number is the element's place in data, not a count of saved files: the first element has
    // no image, so the second is saved as _2.png. In the last row the result passes the usage 5 on
    // as it came, but last_usage() is still an empty object.
    const Case cases[] = {
        {"an element without image is skipped but numbered",
         R"({"data": [{"revised_prompt": "x"}, {"b64_json": ")" + a + R"("}]})",
         {2},
         Json::object(),
         Json::object()},
        {"empty usage falls back to token_usage",
         R"({"data": [], "usage": {}, "token_usage": {"in": 1}})",
         {},
         Json{{"in", 1}},
         Json{{"in", 1}}},
        {"usage that is not a map", R"({"data": [], "usage": 5})", {}, Json(5), Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("POST", "/v1/images/generations", FakeReply::json(c.answer));
        const auto client = relay.client();
        const ImageResult result = client->image(QStringLiteral("m"), QStringLiteral("p"));
        ASSERT_EQ(result.size(), static_cast<qsizetype>(c.numbers.size()));
        for (std::size_t i = 0; i < c.numbers.size(); ++i) {
            EXPECT_TRUE(result[static_cast<qsizetype>(i)].endsWith(
                QStringLiteral("_%1.png").arg(c.numbers[i])));
        }
        EXPECT_EQ(result.usage, c.usage);
        EXPECT_EQ(client->last_usage(), c.last_usage);
    }
}

TEST(APIClientImage, MalformedAnswersFail) {
    // list_models() returns an empty list for odd shapes, but image() treats these as errors. The
    // object in place of the list fails although its b64_json could be decoded. In "QUJDR" the
    // lone "R" after the group "QUJD" carries 6 bits, too few for a byte.
    const std::string cases[] = {
        R"([1])",
        R"({"data": [1]})",
        R"({"data": {"b64_json": "QUJD"}})",
        R"({"data": [{"b64_json": "QUJDR"}]})",  // one character too many for Base64
        R"({"data": [{"b64_json": 5}]})",
    };
    for (const std::string& answer : cases) {
        SCOPED_TRACE(answer);
        RelayFixture relay;
        relay.server.on("POST", "/v1/images/generations", FakeReply::json(answer));
        EXPECT_THROW(relay.client()->image(QStringLiteral("m"), QStringLiteral("p")),
                     OperationFailed);
        EXPECT_TRUE(relay.saved().isEmpty());
    }
}

TEST(APIClientImage, DownloadsUrlImagesWithoutTheKey) {
    RelayFixture relay;
    FakeHttpServer files;
    files.on("GET", "/a.png", FakeReply::text(IMAGE_A.toStdString(), 200, "image/png"));
    FakeReply moved = FakeReply::text("", 302);
    // The Location names no host, so the client has to resolve it against the address that sent
    // the redirect.
    moved.headers = {{"Location", "/b.jpg"}};
    files.on("GET", "/moved", moved);
    files.on("GET", "/b.jpg", FakeReply::text(IMAGE_B.toStdString(), 200, "image/jpeg"));
    relay.server.on("POST", "/v1/images/generations",
                    FakeReply::json(R"({"data": [{"url": ")" + files.url("/a.png") +
                                    R"("}, {"url": ")" + files.url("/moved") + R"("}]})"));

    const ImageResult result = relay.client({{"headers", {{"X-Secret", "${API_KEY}"}}}})
                                   ->image(QStringLiteral("m"), QStringLiteral("p"));

    ASSERT_EQ(result.size(), 2);
    EXPECT_EQ(read_file(result[0]), IMAGE_A);
    EXPECT_EQ(read_file(result[1]), IMAGE_B);
    // The records are /a.png, /moved and /b.jpg, so the request after the redirect is checked too.
    // X-Secret is configured above so that it would show up here if downloads were sent with the
    // headers meant for the relay.
    for (const RecordedRequest& request : files.requests()) {
        EXPECT_EQ(request.header("User-Agent"), "PavroAI-Toolbox/11.1");
        EXPECT_FALSE(request.has_header("Authorization"));
        EXPECT_FALSE(request.has_header("X-Secret"));
        EXPECT_FALSE(request.has_header("Content-Type"));
    }
}

TEST(APIClientImage, DataUrlImagesAreDecodedOtherSchemesRefused) {
    const std::string a = IMAGE_A.toBase64().toStdString();
    const std::string b = IMAGE_B.toBase64().toStdString();
    struct Case {
        const char* name;
        std::string url;
        QByteArray saved;                 // empty: the call fails
        const char* name_end = "_1.png";  // the suffix follows the type the address names
    };
    // A media type left out counts as PNG, and the scheme is matched without regard to case.
    // 20,001 characters are 5,000 groups of four and one left over, so that payload cannot be
    // decoded; its length also puts the limit on the message size to the test.
    const Case cases[] = {
        {"PNG data URL", "data:image/png;base64," + a, IMAGE_A},
        {"scheme in capitals, JPEG, line breaks",
         "DATA:image/jpeg;base64," + b.substr(0, 4) + "\\n" + b.substr(4), IMAGE_B, "_1.jpg"},
        {"media type left out", "data:;base64," + a, IMAGE_A},
        {"not Base64", "data:image/png,raw", {}},
        {"no comma", "data:image/png;base64" + a, {}},
        {"no data", "data:image/png;base64,", {}},
        {"Base64 one character too long", "data:image/png;base64," + a + "QUJDR", {}},
        {"long broken payload", "data:image/png;base64," + std::string(20001, 'A'), {}},
        {"local file", "file:///etc/hostname", {}},
        {"another scheme", "ftp://127.0.0.1/a.png", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        relay.server.on("POST", "/v1/images/generations",
                        FakeReply::json(R"({"data": [{"url": ")" + c.url + R"("}]})"));
        const auto client = relay.client();
        if (!c.saved.isEmpty()) {
            const ImageResult result = client->image(QStringLiteral("m"), QStringLiteral("p"));
            ASSERT_EQ(result.size(), 1);
            EXPECT_TRUE(result[0].endsWith(QString::fromUtf8(c.name_end)))
                << result[0].toStdString();
            EXPECT_EQ(read_file(result[0]), c.saved);
            continue;
        }
        try {
            client->image(QStringLiteral("m"), QStringLiteral("p"));
            ADD_FAILURE() << "the call did not fail";
        } catch (const OperationFailed& error) {
            // Data URLs and refused schemes fail with the same opening words as a real download,
            // although nothing is fetched for them.
            EXPECT_TRUE(error.message().startsWith(QStringLiteral("结果下载失败：")))
                << error.what();
            // A data URL may hold megabytes: the message names it, not all of it.
            EXPECT_LT(error.message().size(), 400) << error.what();
        }
        EXPECT_TRUE(relay.saved().isEmpty());
    }
}

TEST(APIClientImage, FailedDownloadKeepsEarlierFiles) {
    RelayFixture relay;
    const std::string missing = relay.server.url("/files/missing.png");
    // The order of the elements matters: the Base64 picture is written first, then the second
    // address, which has no handler, answers 404. The finished file stays in the folder, and
    // last_usage() already holds this answer's usage although the call throws and returns no
    // result.
    relay.server.on(
        "POST", "/v1/images/generations",
        FakeReply::json(R"({"data": [{"b64_json": ")" + IMAGE_A.toBase64().toStdString() +
                        R"("}, {"url": ")" + missing + R"("}], "usage": {"n": 2}})"));
    const auto client = relay.client();

    try {
        client->image(QStringLiteral("m"), QStringLiteral("p"));
        ADD_FAILURE() << "the call did not fail";
    } catch (const OperationFailed& error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("结果下载失败：") +
                                               QString::fromStdString(missing) + u'：'))
            << error.what();
        EXPECT_TRUE(error.message().contains(QStringLiteral("404")));
    }
    EXPECT_EQ(relay.saved().size(), 1);
    EXPECT_EQ(client->last_usage(), (Json{{"n", 2}}));
}

TEST(APIClientImage, FailuresAreWordedInChinese) {
    RelayFixture relay;
    FakeHttpServer files;
    FakeReply stalled = FakeReply::text("late", 200, "image/png");
    stalled.delay = 3s;
    files.on("GET", "/stalled.png", stalled);
    const QString a = QString::fromLatin1(IMAGE_A.toBase64());
    // The rows share one relay, so this registers the same address again for each of them, and the
    // latest reply has to replace the earlier one.
    const auto answer = [&](const QString& image) {
        relay.server.on("POST", "/v1/images/generations",
                        FakeReply::json(R"({"data": [)" + image.toStdString() + "]}"));
    };
    const auto native = [](const QString& path) { return QDir::toNativeSeparators(path); };
    // A plain file that the last row uses as if it were a folder, so that blocker/out cannot be
    // created.
    const QString blocker = relay.input(QStringLiteral("blocker"), "x");
    const QString stalled_url = files.qurl("/stalled.png");

    struct Case {
        const char* name;
        std::function<void()> call;
        QString message;  // exact; "…" stands for any text
    };
    // The expected texts are built here, but the calls run only in the loop below and reach the
    // locals above by reference. arg() replaces both %1 markers in the text for the stalled
    // download with the one address. The last row calls no method: the constructor itself creates
    // the output folder and throws.
    const Case cases[] = {
        {"input that is a folder", [&] { relay.client()->image_edit("m", "p", relay.dir.path()); },
         QStringLiteral("无法读取文件 %1：这是一个文件夹").arg(native(relay.dir.path()))},
        {"input that is missing",
         [&] { relay.client()->image_edit("m", "p", relay.dir.filePath("none.png")); },
         QStringLiteral("无法读取文件 %1：文件或文件夹不存在")
             .arg(native(relay.dir.filePath("none.png")))},
        {"a disk that fills up",
         [&] {
             answer(QStringLiteral(R"({"b64_json": "%1"})").arg(a));
             // Has to be set up before image() and stay alive until it ends, hence a named local.
             // ENOSPC is the system's error for a full disk, and the message must put it into
             // words.
             const ScopedFileFault full({FileStep::Write, 3, ENOSPC, QStringLiteral("_1.png")});
             relay.client()->image("m", "p");
         },
         QStringLiteral("无法写入文件 …_1.png：磁盘空间不足")},
        {"local file address",
         [&] {
             answer(QStringLiteral(R"({"url": "file:///etc/hostname"})"));
             relay.client()->image("m", "p");
         },
         QStringLiteral("结果下载失败：file:///etc/hostname：不支持的地址（只能是 http:// 或 "
                        "https:// 地址）：file:///etc/hostname")},
        {"download that stalls",
         [&] {
             answer(QStringLiteral(R"({"url": "%1"})").arg(stalled_url));
             // The time-out of 1 s applies to the download as well as to the relay's answer:
             // stalled.png replies only after 3 s. The "1 秒" in the expected message is this
             // value.
             relay.client(Json::object(), 1)->image("m", "p");
         },
         QStringLiteral(
             "结果下载失败：%1：与 %1 的 HTTP 通信失败：等待数据超时（1 秒内没有收到任何数据）")
             .arg(stalled_url)},
        {"answer that is not an object",
         [&] {
             relay.server.on("POST", "/v1/images/generations", FakeReply::json("[1]"));
             relay.client()->image("m", "p");
         },
         QStringLiteral("中转返回的内容无法识别：图片的回答不是 JSON 对象")},
        {"answer that is not JSON",
         [&] {
             relay.server.on("POST", "/v1/images/generations", FakeReply::json("<html>"));
             relay.client()->image("m", "p");
         },
         QStringLiteral("中转返回的不是有效的 JSON（%1）：…")
             .arg(relay.server.qurl("/v1/images/generations"))},
        {"output folder below a file",
         [&] { APIClient("http://127.0.0.1:1", "k", blocker + "/out"); },
         QStringLiteral("无法创建文件夹 %1：路径中有一项不是文件夹").arg(native(blocker + "/out"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            ADD_FAILURE() << "the call did not fail";
        } catch (const OperationFailed& error) {
            // A text without "…" gives a single part, so the message must both start and end with
            // the whole of it. A text that ends in "…" gives an empty last part, which fits any
            // ending, so only its beginning counts.
            const QStringList parts = c.message.split(u'…');
            EXPECT_TRUE(error.message().startsWith(parts.front()) &&
                        error.message().endsWith(parts.back()))
                << error.what();
        }
        // Hidden files are listed as well, so a partly written temporary file would be noticed,
        // above all after the full disk. The rows share the folder, so a leftover would also fail
        // the rows after it.
        EXPECT_TRUE(QDir(relay.out).entryList(QDir::Files | QDir::Hidden).isEmpty())
            << QDir(relay.out).entryList(QDir::Files | QDir::Hidden).join(u' ').toStdString();
    }
}
