// Image editing: the hand-framed multipart form byte for byte, its fallback
// paths and headers, no retry, names from the output stem, and files that
// concurrent calls never share.
#include <gtest/gtest.h>

#include <QUrl>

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
#include "tests/support/relay_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

// The multipart body `image_edit` must send, built from its parts.
std::string multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::string& file_name, const std::string& type,
                      const QByteArray& bytes) {
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name +
                "\"\r\n\r\n" + value + "\r\n";
    }
    // The file part comes last. The CRLF after its bytes belongs to the next delimiter, not to the
    // picture, and only the closing delimiter has two more dashes after the boundary.
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
            file_name + "\"\r\nContent-Type: " + type + "\r\n\r\n" + bytes.toStdString() +
            "\r\n--" + boundary + "--\r\n";
    return body;
}

// Returns what follows the fixed prefix in Content-Type. rfind() with position 0 can only match at
// the very start, so a result of 0 means "begins with". The check is an EXPECT because gtest's
// ASSERT macros return without a value and do not compile in a function that returns a string.
std::string boundary_of(const RecordedRequest& request) {
    const std::string type = request.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    EXPECT_EQ(type.rfind(prefix, 0), 0u) << type;
    return type.substr(prefix.size());
}

}  // namespace

TEST(APIClientImageEdit, MultipartBodyByteForByte) {
    struct Case {
        const char* name;
        QString file_name, quality, resolution, aspect_ratio, image_size;
        std::vector<std::pair<std::string, std::string>> fields;
        std::string sent_name, type;
    };
    // The quotes and the CRLF in the prompt are sent as they are; only a quote in the file name is
    // escaped, as %22.
    const std::vector<std::pair<std::string, std::string>> base = {
        {"model", "gpt-image-1"},
        {"prompt", "印刷图 \"quoted\"\r\nline"},
        {"n", "2"},
        {"size", "1024x1536"}};
    // Copies base before appending, so a row's extra fields follow the four common ones and no row
    // changes the list of another.
    auto with = [&](std::vector<std::pair<std::string, std::string>> more) {
        auto fields = base;
        fields.insert(fields.end(), more.begin(), more.end());
        return fields;
    };
    // Field order counts, and so do the blanks in the generationConfig text, where imageSize
    // precedes aspectRatio. Quality "2K" is sent as "hd" and brings no generationConfig by itself.
    // "photo.JPG" gives image/jpeg, so the extension is matched without regard to case; .qqq falls
    // back to application/octet-stream.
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
#ifdef _WIN32
        // Windows' file names cannot hold a quote, so there it never needs escaping.
        if (QString(c.file_name).contains(u'"')) {
            continue;
        }
#endif
        RelayFixture relay;
        relay.server.on("POST", "/v1/images/edits", FakeReply::json(R"({"data": []})"));
        const QString input = relay.input(c.file_name, IMAGE_A);
        relay.client()->image_edit(
            QStringLiteral("gpt-image-1"), QStringLiteral("印刷图 \"quoted\"\r\nline"), input, 2,
            QStringLiteral("1024x1536"), c.quality, c.resolution, c.aspect_ratio, c.image_size);
        const auto received = relay.server.requests();
        ASSERT_EQ(received.size(), 1u);
        // The test cannot know the boundary in advance, so it takes it from the header and
        // rebuilds the expected body around it. On the wire each delimiter starts with six dashes:
        // two from the multipart syntax and the four that the boundary itself begins with.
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
    RelayFixture relay;
    relay.server.on("POST", "/api/images/edits", FakeReply::json(b64_answer({IMAGE_A})));
    const QString input = relay.input(QStringLiteral("in.png"), IMAGE_A);

    const ImageResult result =
        relay.client()->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);

    const auto received = relay.server.requests();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, "/v1/images/edits");
    EXPECT_EQ(received[1].path, "/api/images/edits");
    // Body and header are compared together because they depend on each other: if the boundary
    // changed in only one of them between the two attempts, the receiver could no longer split the
    // form into its parts.
    EXPECT_EQ(received[0].body, received[1].body);
    EXPECT_EQ(received[0].header("Content-Type"), received[1].header("Content-Type"));
    ASSERT_EQ(result.size(), 1);
    EXPECT_TRUE(QFileInfo(result[0]).fileName().startsWith(QStringLiteral("image_edit_")));
}

TEST(APIClientImageEdit, EveryPathMissingListsTheFourUrls) {
    RelayFixture relay;
    const QString input = relay.input(QStringLiteral("in.png"), IMAGE_A);
    try {
        relay.client()->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
        ADD_FAILURE() << "the call did not fail";
    } catch (const EndpointError& error) {
        const QString base = relay.server.qurl("/v1"), root = relay.server.qurl();
        EXPECT_EQ(error.status(), 404);
        // The order is part of the check: the configured base comes first, then two addresses
        // below the server's root, and the singular form below the base comes last.
        EXPECT_EQ(error.attempted(),
                  (QStringList{base + "/images/edits", root + "/api/images/edits",
                               root + "/api/image/edit", base + "/images/edit"}));
    }
}

TEST(APIClientImageEdit, HeadersDifferFromTheJsonCalls) {
    RelayFixture relay;
    relay.server.on("POST", "/v1/images/edits", FakeReply::json(R"({"data": []})"));
    relay.server.on("POST", "/v1/images/generations", FakeReply::json(R"({"data": []})"));
    const auto client = relay.client({{"headers", {{"x-api-key", "${API_KEY}"}}}});
    const QString input = relay.input(QStringLiteral("in.png"), IMAGE_A);

    client->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
    client->image(QStringLiteral("m"), QStringLiteral("p"));

    const auto edit = relay.server.requests_to("/v1/images/edits");
    ASSERT_EQ(edit.size(), 1u);
    // image_edit() sends configured header values as written and keeps its own Authorization
    // header, while image() fills in ${API_KEY} and leaves Authorization out. Building the headers
    // of both calls in one common way would break half of these checks.
    EXPECT_EQ(edit[0].header("x-api-key"), "${API_KEY}");
    EXPECT_EQ(edit[0].header("Authorization"), "Bearer sk-test");
    const auto generate = relay.server.requests_to("/v1/images/generations");
    ASSERT_EQ(generate.size(), 1u);
    EXPECT_EQ(generate[0].header("x-api-key"), "sk-test");
    EXPECT_FALSE(generate[0].has_header("Authorization"));
}

TEST(APIClientImageEdit, TimeOutIsNotRetried) {
    RelayFixture relay;
    FakeReply stalled = FakeReply::json(R"({"data": []})");
    // Four seconds exceed the client's time-out of 1 s. The message must be the one about waiting
    // for data, not one that opens as a request time-out, and the single recorded request shows
    // that neither this path nor a fallback was tried afterwards.
    stalled.delay = 4s;
    relay.server.on("POST", "/v1/images/edits", stalled);
    const QString input = relay.input(QStringLiteral("in.png"), IMAGE_A);

    try {
        relay.client(Json::object(), 1)
            ->image_edit(QStringLiteral("m"), QStringLiteral("p"), input);
        ADD_FAILURE() << "the call did not fail";
    } catch (const OperationFailed& error) {
        EXPECT_FALSE(error.message().startsWith(QStringLiteral("请求超时"))) << error.what();
        EXPECT_TRUE(error.message().contains(QStringLiteral("等待数据超时"))) << error.what();
    }
    EXPECT_EQ(relay.server.request_count(), 1u);
}

TEST(APIClientImageEdit, RefusedConnectionFailsAtOnce) {
    QTemporaryDir dir;
    const QString base = QStringLiteral("http://127.0.0.1:%1/v1").arg(closed_port());
    // The client is built directly on a port from closed_port(), since the fixture's server would
    // accept the connection. The error message has to name only the host and the port, without the
    // path.
    APIClient client(base, QStringLiteral("k"), dir.filePath(QStringLiteral("out")));
    QFile input(dir.filePath(QStringLiteral("in.png")));
    ASSERT_TRUE(input.open(QIODevice::WriteOnly));
    input.write(IMAGE_A);
    // Closing flushes Qt's write buffer, so that image_edit() finds the full picture on disk.
    input.close();

    try {
        client.image_edit(QStringLiteral("m"), QStringLiteral("p"), input.fileName());
        ADD_FAILURE() << "the call did not fail";
    } catch (const OperationFailed& error) {
        EXPECT_EQ(error.message(),
                  QStringLiteral("无法连接到中转：127.0.0.1:%1").arg(QUrl(base).port()));
    }
}

TEST(APIClientImageEdit, UnreadableInputFailsBeforeSending) {
    RelayFixture relay;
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
    // The first image is named stem.png and image k stem_k.png; if that is taken, a counter from 1
    // follows, as in photo_1_1.png and then photo_1_2.png. In the last row 83 characters of 3
    // UTF-8 bytes make 249 bytes. "_1_1.png" would raise that to 257, above the usual limit of
    // 255, so one character goes: 246 + 8 = 254. "_2.png" still fits, with 249 + 6 = 255.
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
        {"a stem near the longest name gives way to the counters",
         QString(83, u'图'),
         {QString(83, u'图') + ".png"},
         2,
         {QString(82, u'图') + "_1_1.png", QString(83, u'图') + "_2.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayFixture relay;
        QDir().mkpath(relay.out);
        for (const QString& name : c.existing) {
            QFile file(QDir(relay.out).filePath(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("old");
        }
        // The number of files follows the answer, not the request: the call below asks for one
        // image even where the answer holds two.
        relay.server.on("POST", "/v1/images/edits",
                        FakeReply::json(b64_answer(std::vector<QByteArray>(c.images, IMAGE_B))));
        const ImageResult result =
            relay.client()->image_edit(QStringLiteral("m"), QStringLiteral("p"),
                                       relay.input(QStringLiteral("in.png"), IMAGE_A), 1,
                                       QStringLiteral("1024x1024"), {}, {}, {}, {}, c.stem);
        QStringList names;
        for (const QString& path : result) {
            names << QFileInfo(path).fileName();
            EXPECT_EQ(read_file(path), IMAGE_B);
        }
        EXPECT_EQ(names, c.expected);
        for (const QString& name : c.existing) {
            EXPECT_EQ(read_file(QDir(relay.out).filePath(name)), QByteArray("old"));
        }
    }
}

TEST(APIClientImageEdit, ConcurrentCallsNeverShareAFile) {
    RelayFixture relay;
    std::atomic<int> served{0};
    const auto unique_image = [&](const RecordedRequest&) {
        // Both addresses share this counter, so the 24 answers carry image-0 to image-23 and no
        // two are alike. It is atomic because requests that arrive together may run the handler on
        // different threads.
        const int n = served++;
        return FakeReply::json(b64_answer({QByteArray("image-") + QByteArray::number(n)}));
    };
    relay.server.on("POST", "/v1/images/edits", unique_image);
    relay.server.on("POST", "/v1/images/generations", unique_image);
    const auto client = relay.client();
    const QString input = relay.input(QStringLiteral("same.png"), IMAGE_A);

    constexpr int THREADS = 12;
    // Sized in full before a thread starts. Each thread writes to one element of its own, edits to
    // 0 to 11 and generations to 12 to 23, so no lock is needed and nothing is reallocated.
    std::vector<QStringList> results(2 * THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        // i is captured by value, since the loop may have moved on by the time the thread reads
        // it. The edits all ask for the stem "same" and so compete for same.png.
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
    for (auto& thread : threads) {
        thread.join();
    }

    QSet<QString> paths;
    QSet<QByteArray> contents;
    for (const QStringList& saved : results) {
        ASSERT_EQ(saved.size(), 1);
        paths.insert(saved[0]);
        contents.insert(read_file(saved[0]));
    }
    EXPECT_EQ(paths.size(), 2 * THREADS);
    EXPECT_EQ(contents.size(), 2 * THREADS);  // every answer landed in a file of its own
    // The folder holds exactly as many files as the calls returned, so no temporary file is left
    // over either.
    EXPECT_EQ(relay.saved().size(), 2 * THREADS);
}
