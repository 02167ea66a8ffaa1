// The relay client's image calls: request bodies (JSON and the hand-framed
// multipart form), fallback paths, saving of b64_json and url answers, file
// names, usage, and files that concurrent calls never share.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "backend/api_client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

const QByteArray IMAGE_A("\x89PNG\r\n\x1a\nimage-a", 15);
const QByteArray IMAGE_B("\xff\xd8\xffimage-b", 10);

std::string b64_answer(const std::vector<QByteArray>& images, const std::string& tail = "") {
    std::string data;
    for (const QByteArray& image : images)
        data += std::string(data.empty() ? "" : ", ") + R"({"b64_json": ")" +
                image.toBase64().toStdString() + R"("})";
    return R"({"data": [)" + data + "]" + tail + "}";
}

QByteArray read(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

struct Relay {
    FakeHttpServer server;
    QTemporaryDir dir;
    QString out = dir.filePath(QStringLiteral("out"));

    std::unique_ptr<APIClient> client(Json record = Json::object(), int timeout = 5) {
        record["base_url"] = server.url("/v1");
        record["timeout"] = timeout;
        return APIClient::from_relay(record, QStringLiteral("sk-test"), out);
    }
    QString input(const QString& name, const QByteArray& bytes = IMAGE_A) {
        const QString path = dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QStringList saved() const { return QDir(out).entryList(QDir::Files, QDir::Name); }
};

// The multipart body `image_edit` must send, built from its parts.
std::string multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_name, const std::string& type,
                      const QByteArray& bytes) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\n\r\n" + value + "\r\n";
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
            file_name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes.toStdString() +
            "\r\n--" + boundary + "--\r\n";
    return body;
}

std::string boundary_of(const RecordedRequest& request) {
    const std::string type = request.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    return type.substr(prefix.size());
}

}  // namespace

TEST(APIClientImage, RelayQuality) {
    const std::pair<const char*, const char*> cases[] = {
        {"1K", "standard"}, {"1k", "standard"}, {"2k", "hd"}, {"4K", "xhigh"},
        {"high", "high"},   {"8k", "8k"},       {"", ""},
    };
    for (const auto& [given, expected] : cases)
        EXPECT_EQ(APIClient::_relay_quality(QString::fromUtf8(given)), QString::fromUtf8(expected))
            << given;
}

TEST(APIClientImage, GenerationRequestBodies) {
    struct Case {
        const char* name;
        QString quality, resolution, aspect_ratio, image_size;
        std::string body;
    };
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
        Relay relay;
        relay.server.on("POST", "/v1/images/generations", FakeReply::json(R"({"data": []})"));
        const ImageResult result = relay.client()->image(
            QStringLiteral("m"), QStringLiteral("p"), 1, QStringLiteral("1024x1024"), c.quality,
            c.resolution, c.aspect_ratio, c.image_size);
        EXPECT_TRUE(result.empty());
        ASSERT_EQ(relay.server.request_count(), 1u);
        EXPECT_EQ(relay.server.requests()[0].body, c.body);
    }
}

TEST(APIClientImage, SavesBase64ImagesWithStampedNamesAndUsage) {
    Relay relay;
    std::string wrapped = IMAGE_B.toBase64().toStdString();
    wrapped.insert(4, "\\n");  // a JSON line break inside the Base64 text
    relay.server.on("POST", "/v1/images/generations",
                    FakeReply::json(R"({"data": [{"b64_json": ")" +
                                    IMAGE_A.toBase64().toStdString() + R"("}, {"b64_json": ")" +
                                    wrapped + R"("}], "usage": {"total_tokens": 9}})"));
    const auto client = relay.client();

    const ImageResult result = client->image(QStringLiteral("m"), QStringLiteral("p"));

    ASSERT_EQ(result.size(), 2);
    const QRegularExpression pattern(QStringLiteral(R"(^image_\d{8}_\d{6}_\d{6}_(\d)\.png$)"));
    for (qsizetype i = 0; i < result.size(); ++i) {
        const QFileInfo info(result[i]);
        EXPECT_EQ(info.absolutePath(), QFileInfo(relay.out).absoluteFilePath());
        const auto match = pattern.match(info.fileName());
        ASSERT_TRUE(match.hasMatch()) << info.fileName().toStdString();
        EXPECT_EQ(match.captured(1).toInt(), i + 1);
    }
    EXPECT_EQ(read(result[0]), IMAGE_A);
    EXPECT_EQ(read(result[1]), IMAGE_B);
    EXPECT_EQ(result.usage, (Json{{"total_tokens", 9}}));
    EXPECT_EQ(client->last_usage(), (Json{{"total_tokens", 9}}));
    EXPECT_EQ(relay.saved().size(), 2);  // no temporary files left behind

    QStringList listed;
    for (const QString& path : result) listed << path;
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
        {"no data at all", R"({"created": 1})", {}, Json::object(), Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay;
        relay.server.on("POST", "/v1/images/generations", FakeReply::json(c.answer));
        const auto client = relay.client();
        const ImageResult result = client->image(QStringLiteral("m"), QStringLiteral("p"));
        ASSERT_EQ(result.size(), static_cast<qsizetype>(c.numbers.size()));
        for (std::size_t i = 0; i < c.numbers.size(); ++i)
            EXPECT_TRUE(result[static_cast<qsizetype>(i)].endsWith(
                QStringLiteral("_%1.png").arg(c.numbers[i])));
        EXPECT_EQ(result.usage, c.usage);
        EXPECT_EQ(client->last_usage(), c.last_usage);
    }
}

TEST(APIClientImage, MalformedAnswersFail) {
    const std::string cases[] = {
        R"([1])",
        R"({"data": [1]})",
        R"({"data": {"b64_json": "QUJD"}})",
        R"({"data": [{"b64_json": "QUJDR"}]})",  // one character too many for Base64
        R"({"data": [{"b64_json": 5}]})",
    };
    for (const std::string& answer : cases) {
        SCOPED_TRACE(answer);
        Relay relay;
        relay.server.on("POST", "/v1/images/generations", FakeReply::json(answer));
        EXPECT_THROW(relay.client()->image(QStringLiteral("m"), QStringLiteral("p")),
                     OperationFailed);
        EXPECT_TRUE(relay.saved().isEmpty());
    }
}

TEST(APIClientImage, DownloadsUrlImagesWithoutTheKey) {
    Relay relay;
    FakeHttpServer files;
    files.on("GET", "/a.png", FakeReply::text(IMAGE_A.toStdString(), 200, "image/png"));
    FakeReply moved = FakeReply::text("", 302);
    moved.headers = {{"Location", "/b.jpg"}};
    files.on("GET", "/moved", moved);
    files.on("GET", "/b.jpg", FakeReply::text(IMAGE_B.toStdString(), 200, "image/jpeg"));
    relay.server.on("POST", "/v1/images/generations",
                    FakeReply::json(R"({"data": [{"url": ")" + files.url("/a.png") +
                                    R"("}, {"url": ")" + files.url("/moved") + R"("}]})"));

    const ImageResult result = relay.client({{"headers", {{"X-Secret", "${API_KEY}"}}}})
                                   ->image(QStringLiteral("m"), QStringLiteral("p"));

    ASSERT_EQ(result.size(), 2);
    EXPECT_EQ(read(result[0]), IMAGE_A);
    EXPECT_EQ(read(result[1]), IMAGE_B);
    for (const RecordedRequest& request : files.requests()) {
        EXPECT_EQ(request.header("User-Agent"), "PavroAI-Toolbox/11.1");
        EXPECT_FALSE(request.has_header("Authorization"));
        EXPECT_FALSE(request.has_header("X-Secret"));
        EXPECT_FALSE(request.has_header("Content-Type"));
    }
}

TEST(APIClientImage, FailedDownloadKeepsEarlierFiles) {
    Relay relay;
    const std::string missing = relay.server.url("/files/missing.png");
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

TEST(APIClientImageEdit, MultipartBodyByteForByte) {
    struct Case {
        const char* name;
        QString file_name, quality, resolution, aspect_ratio, image_size;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string sent_name, type;
    };
    const std::vector<std::pair<std::string, std::string>> base = {
        {"model", "gpt-image-1"},
        {"prompt", "印刷图 \"quoted\"\r\nline"},
        {"n", "2"},
        {"size", "1024x1536"}};
    auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
        auto fields = base;
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    };
    const Case cases[] = {
        {"quality alone, no generationConfig",
         "photo.png",
         "2K",
         {},
         {},
         {},
         with({{"quality", "hd"}}),
         "photo.png",
         "image/png"},
        {"size and ratio as JSON text",
         "photo.JPG",
         {},
         "2k",
         "1:1",
         "1K",
         with({{"resolution", "2k"},
               {"generationConfig",
                R"({"imageConfig": {"imageSize": "1K", "aspectRatio": "1:1"}})"}}),
         "photo.JPG",
         "image/jpeg"},
        {"unknown extension",
         "scan.qqq",
         {},
         {},
         {},
         {},
         base,
         "scan.qqq",
         "application/octet-stream"},
        {"quotes in the file name are escaped",
         "a\"b.png",
         {},
         {},
         {},
         {},
         base,
         "a%22b.png",
         "image/png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay;
        relay.server.on("POST", "/v1/images/edits", FakeReply::json(R"({"data": []})"));
        const QString input = relay.input(c.file_name);
        relay.client()->image_edit(
            QStringLiteral("gpt-image-1"), QStringLiteral("印刷图 \"quoted\"\r\nline"), input, 2,
            QStringLiteral("1024x1536"), c.quality, c.resolution, c.aspect_ratio, c.image_size);
        const auto received = relay.server.requests();
        ASSERT_EQ(received.size(), 1u);
        const std::string boundary = boundary_of(received[0]);
        EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^----PavroAIBoundary\d{13,}$)"))
                        .match(QString::fromStdString(boundary))
                        .hasMatch())
            << boundary;
        EXPECT_EQ(received[0].body, multipart(boundary, c.fields, c.sent_name, c.type, IMAGE_A));
        EXPECT_EQ(received[0].header("Authorization"), "Bearer sk-test");
        EXPECT_EQ(received[0].header("User-Agent"), "PavroAI-Toolbox/11.1");
    }
}

TEST(APIClientImageEdit, FallbackPathsGetTheSameBody) {
    Relay relay;
    relay.server.on("POST", "/api/images/edits", FakeReply::json(b64_answer({IMAGE_A})));
    const QString input = relay.input(QStringLiteral("in.png"));

    const ImageResult result =
        relay.client()->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);

    const auto received = relay.server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, "/v1/images/edits");
    EXPECT_EQ(received[1].path, "/api/images/edits");
    EXPECT_EQ(received[0].body, received[1].body);
    EXPECT_EQ(received[0].header("Content-Type"), received[1].header("Content-Type"));
    ASSERT_EQ(result.size(), 1);
    EXPECT_TRUE(QFileInfo(result[0]).fileName().startsWith(QStringLiteral("image_edit_")));
}

TEST(APIClientImageEdit, EveryPathMissingListsTheFourUrls) {
    Relay relay;
    const QString input = relay.input(QStringLiteral("in.png"));
    try {
        relay.client()->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
        ADD_FAILURE() << "the call did not fail";
    } catch (const EndpointError& error) {
        const QString base = relay.server.qurl("/v1"), root = relay.server.qurl();
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(error.attempted(),
                  (QStringList{base + "/images/edits", root + "/api/images/edits",
                               root + "/api/image/edit", base + "/images/edit"}));
    }
}

TEST(APIClientImageEdit, HeadersDifferFromTheJsonCalls) {
    Relay relay;
    relay.server.on("POST", "/v1/images/edits", FakeReply::json(R"({"data": []})"));
    relay.server.on("POST", "/v1/images/generations", FakeReply::json(R"({"data": []})"));
    const auto client = relay.client({{"headers", {{"x-api-key", "${API_KEY}"}}}});
    const QString input = relay.input(QStringLiteral("in.png"));

    client->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
    client->image(QStringLiteral("m"), QStringLiteral("p"));

    const auto edit = relay.server.requests_to("/v1/images/edits");
    ASSERT_EQ(edit.size(), 1u);
    EXPECT_EQ(edit[0].header("x-api-key"), "${API_KEY}");
    EXPECT_EQ(edit[0].header("Authorization"), "Bearer sk-test");
    const auto generate = relay.server.requests_to("/v1/images/generations");
    ASSERT_EQ(generate.size(), 1u);
    EXPECT_EQ(generate[0].header("x-api-key"), "sk-test");
    EXPECT_FALSE(generate[0].has_header("Authorization"));
}

TEST(APIClientImageEdit, TimeOutIsNotRetried) {
    Relay relay;
    FakeReply stalled = FakeReply::json(R"({"data": []})");
    stalled.delay = 4s;
    relay.server.on("POST", "/v1/images/edits", stalled);
    const QString input = relay.input(QStringLiteral("in.png"));

    try {
        relay.client(Json::object(), 1)
            ->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
        ADD_FAILURE() << "the call did not fail";
    } catch (const OperationFailed& error) {
        EXPECT_FALSE(error.message().startsWith(QStringLiteral("请求超时"))) << error.what();
        EXPECT_TRUE(error.message().contains(QStringLiteral("timed out"))) << error.what();
    }
    EXPECT_EQ(relay.server.request_count(), 1u);
}

TEST(APIClientImageEdit, RefusedConnectionFailsAtOnce) {
    QTemporaryDir dir;
    const QString base = QStringLiteral("http://127.0.0.1:%1/v1").arg(closed_port());
    APIClient client(base, QStringLiteral("k"), dir.filePath(QStringLiteral("out")));
    QFile input(dir.filePath(QStringLiteral("in.png")));
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    input.write(IMAGE_A);
    input.close();

    try {
        client.image_edit(QStringLiteral("m"), QStringLiteral("p"), input.fileName());
        ADD_FAILURE() << "the call did not fail";
    } catch (const OperationFailed& error) {
        EXPECT_TRUE(error.message().startsWith(
            QStringLiteral("Connection failed to %1/images/edits: ").arg(base)))
            << error.what();
    }
}

TEST(APIClientImageEdit, UnreadableInputFailsBeforeSending) {
    Relay relay;
    EXPECT_THROW(relay.client()->image_edit(QStringLiteral("m"), QStringLiteral("p"),
                                            relay.dir.filePath(QStringLiteral("none.png"))),
                 OperationFailed);
    EXPECT_EQ(relay.server.request_count(), 0u);
}

TEST(APIClientImageEdit, NamesFromTheOutputStem) {
    struct Case {
        const char* name;
        QString stem;
        QStringList existing;
        int images;
        QStringList expected;
    };
    const Case cases[] = {
        {"taken first name gets a counter",
         "photo",
         {"photo.png"},
         2,
         {"photo_1_1.png", "photo_2.png"}},
        {"counter counts on",
         "photo",
         {"photo.png", "photo_1_1.png", "photo_2.png"},
         2,
         {"photo_1_2.png", "photo_2_1.png"}},
        {"last extension dropped", "a.b", {}, 1, {"a.png"}},
        {"path and extension dropped", "in/sub/scan.final.jpg", {}, 1, {"scan.final.png"}},
        {"leading dot starts no extension", ".hidden", {}, 1, {".hidden.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Relay relay;
        QDir().mkpath(relay.out);
        for (const QString& name : c.existing) {
            QFile file(QDir(relay.out).filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("old");
        }
        relay.server.on("POST", "/v1/images/edits",
                        FakeReply::json(b64_answer(std::vector<QByteArray>(c.images, IMAGE_B))));
        const ImageResult result = relay.client()->image_edit(
            QStringLiteral("m"), QStringLiteral("p"), relay.input(QStringLiteral("in.png")), 1,
            QStringLiteral("1024x1024"), {}, {}, {}, {}, c.stem);
        QStringList names;
        for (const QString& path : result) {
            names << QFileInfo(path).fileName();
            EXPECT_EQ(read(path), IMAGE_B);
        }
        EXPECT_EQ(names, c.expected);
        for (const QString& name : c.existing)
            EXPECT_EQ(read(QDir(relay.out).filePath(name)), QByteArray("old"));
    }
}

TEST(APIClientImageEdit, ConcurrentCallsNeverShareAFile) {
    Relay relay;
    std::atomic<int> served{0};
    const auto unique_image = [&](const RecordedRequest&) {
        const int n = served++;
        return FakeReply::json(b64_answer({QByteArray("image-") + QByteArray::number(n)}));
    };
    relay.server.on("POST", "/v1/images/edits", unique_image);
    relay.server.on("POST", "/v1/images/generations", unique_image);
    const auto client = relay.client();
    const QString input = relay.input(QStringLiteral("same.png"));

    constexpr int THREADS = 12;
    std::vector<QStringList> results(2 * THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&, i] {
            results[i] = client
                             ->image_edit(QStringLiteral("m"), QStringLiteral("p"), input, 1,
                                          QStringLiteral("1024x1024"), {}, {}, {}, {},
                                          QStringLiteral("same"))
                             .paths;
        });
        threads.emplace_back([&, i] {
            results[THREADS + i] = client->image(QStringLiteral("m"), QStringLiteral("p")).paths;
        });
    }
    for (auto& thread : threads) thread.join();

    QSet<QString> paths;
    QSet<QByteArray> contents;
    for (const QStringList& saved : results) {
        ASSERT_EQ(saved.size(), 1);
        paths.insert(saved[0]);
        contents.insert(read(saved[0]));
    }
    EXPECT_EQ(paths.size(), 2 * THREADS);
    EXPECT_EQ(contents.size(), 2 * THREADS);  // every answer landed in a file of its own
    EXPECT_EQ(relay.saved().size(), 2 * THREADS);
}
