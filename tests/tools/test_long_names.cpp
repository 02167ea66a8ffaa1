// Names as long as the file system takes them (255 bytes at most; here 83
// Chinese characters, 249 bytes, and a suffix) through every tool that writes
// a user's file: the converted image, the edited image and its input moved
// into "已完成", the image-to-text table and the image moved into "已读取",
// and the marks of a prompt document. The AI tools run in a real Job against
// a fake relay on loopback, so the moves are the job's own.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>

#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/store/store.h"
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/image_to_text.h"
#include "tests/support/core_app.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;

namespace {

// 249 bytes in UTF-8: with a suffix of four, a name of 253.
const QString STEM = QString(83, QChar(0x56FE));

// Returns the path it was given so a caller can write a file and name it in one expression.
// Missing folders above it are made first. The checks are EXPECT and not ASSERT because a function
// that returns a value cannot use ASSERT. The QFile closes as the function returns, so the bytes
// are on disk before a tool reads them.
QString write_file(const QString& path, const QByteArray& bytes) {
    EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
    return path;
}

// The output folder is not made here, so the conversion has to make it. One red square goes in as
// a .png and has to come out as a .jpg of the same 249-byte stem, again 253 bytes with its suffix.
TEST(LongNames, AConvertedImageIsWrittenUnderTheLongestName) {
    QTemporaryDir home;
    const QString in = QDir(home.path()).filePath(QStringLiteral("in"));
    const QString out = QDir(home.path()).filePath(QStringLiteral("out"));
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(QDir().mkpath(in));
    ASSERT_TRUE(red.save(QDir(in).filePath(STEM + QStringLiteral(".png"))));
    // Holds the premise of the test: 83 characters of 3 bytes make 249, and ".png" makes 253. If
    // STEM is changed so that this no longer holds, the test stops here instead of passing on a
    // shorter name.
    ASSERT_EQ((STEM + QStringLiteral(".png")).toUtf8().size(), 253);

    RecordingJob job(QStringLiteral("格式转换"), out);
    EXPECT_EQ(
        convert_images(job, FieldValues{{QStringLiteral("input"), in},
                                        {QStringLiteral("output"), out},
                                        {QStringLiteral("format"), QStringLiteral("jpg")}}),
        QStringLiteral("格式转换完成，共输出 1 个文件到 %1").arg(QDir::toNativeSeparators(out)));
    // A file that fails is logged as skipped and does not end the run, so the absence of such
    // lines is checked by itself; all the log lines are printed if one turns up.
    EXPECT_TRUE(job.logs_starting(QStringLiteral("转换跳过")).isEmpty())
        << job.logs().join(u'\n').toStdString();
    EXPECT_EQ(file_names(out), QStringList{STEM + QStringLiteral(".jpg")});
    // Decoding the result shows that a whole image was written, not just an entry with the right
    // name.
    EXPECT_FALSE(QImage(QDir(out).filePath(STEM + QStringLiteral(".jpg"))).isNull());
}

// A result renamed to spare an input gets a counter; where the name would
// then pass 255 bytes, the stem gives way.
TEST(LongNames, ARenamedResultOfALongNameFits) {
    // Input and output are the same folder, so the .png cannot become stem.jpg without overwriting
    // the other input. With "_1" added the name would take 251 + 2 + 4 = 257 bytes. Dropping "ab"
    // gives 249 + 2 + 4 = 255, exactly the limit.
    QTemporaryDir home;
    const QString stem = STEM + QStringLiteral("ab");  // 251 bytes
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(home.filePath(stem + QStringLiteral(".png"))));
    ASSERT_TRUE(red.save(home.filePath(stem + QStringLiteral(".jpg"))));

    RecordingJob job(QStringLiteral("格式转换"), home.path());
    EXPECT_EQ(convert_images(job, FieldValues{{QStringLiteral("input"), home.path()},
                                              {QStringLiteral("output"), home.path()},
                                              {QStringLiteral("format"), QStringLiteral("jpg")}}),
              QStringLiteral("格式转换完成，共输出 2 个文件到 %1")
                  .arg(QDir::toNativeSeparators(home.path())));
    EXPECT_TRUE(job.logs_starting(QStringLiteral("转换跳过")).isEmpty())
        << job.logs().join(u'\n').toStdString();
    // Two results but three files: stem.jpg is an input and a result under one name. The lists are
    // compared in order, and "_1" comes before "ab" because "_" (0x5F) sorts before "a" (0x61).
    EXPECT_EQ(file_names(home.path()),
              (QStringList{STEM + QStringLiteral("_1.jpg"), stem + QStringLiteral(".jpg"),
                           stem + QStringLiteral(".png")}));
}

// A real job of `module` whose relay is the fake one, logging into a store
// of its own.
class LongNamesInAJob : public ::testing::Test {
  protected:
    // The store gets its database and relay file inside the temporary folder, so no test touches a
    // user's settings or sees what another one logged.
    LongNamesInAJob() {
        pavro::testing::core_app();
        store = std::make_shared<Store>(home.filePath(QStringLiteral("system.db")),
                                        home.filePath(QStringLiteral("config/relays.json")));
        activity = std::make_shared<Activity>(store);
    }

    // Builds a new job with flags of its own at each call. The base address already ends in "/v1",
    // which is why the tests register their replies under "/v1/...". The tests use it as
    // *job(...): the temporary pointer lives to the end of that full expression, so the Job stays
    // alive for the whole tool call.
    std::shared_ptr<Job> job(const QString& module) {
        JobSetup setup{module, QStringLiteral("测试中转"),
                       Json{{"base_url", server.url("/v1")},
                            {"timeout", 10},
                            {"image_model", "image-x"},
                            {"vision_model", "vision-x"}},
                       QStringLiteral("sk-test"), home.filePath(QStringLiteral("output"))};
        return std::make_shared<Job>(std::move(setup), activity, std::make_shared<JobFlags>(),
                                     [](const QString&, const QString&, const QString&) {});
    }
    QString path(const QString& relative) const { return home.filePath(relative); }

    // Members are destroyed in reverse order, so the fixture lets go of the activity, the store
    // and the server before the temporary folder is removed. Keep home first: the constructor also
    // builds the store's paths from it.
    QTemporaryDir home;
    FakeHttpServer server;
    std::shared_ptr<Store> store;
    std::shared_ptr<Activity> activity;
};

// Neither "photo" nor "edited" is a real image. The test is about names and moves, and the reply's
// bytes have to reach the disk as they came.
TEST_F(LongNamesInAJob, AnEditedImageIsSavedAndItsInputMovedIntoTheDoneFolder) {
    server.on("POST", "/v1/images/edits", FakeReply::json(b64_answer({QByteArray("edited")})));
    const QString in = path(QStringLiteral("in"));
    const QString out = path(QStringLiteral("images"));
    write_file(QDir(in).filePath(STEM + QStringLiteral(".jpg")), "photo");

    generate_images(*job(QStringLiteral("图生印刷图")),
                    FieldValues{{QStringLiteral("input"), in},
                                {QStringLiteral("output"), out},
                                {QStringLiteral("prompt"), QStringLiteral("印刷图")},
                                {QStringLiteral("threads"), QStringLiteral("1")}});
    // The result takes the stem of the input but the suffix .png, although the input was a .jpg.
    // The whole listing is compared, so an extra entry left beside the image fails the test too.
    EXPECT_EQ(all_entries(out), QStringList{STEM + QStringLiteral(".png")});
    EXPECT_EQ(file_bytes(QDir(out).filePath(STEM + QStringLiteral(".png"))), "edited");
    // Only files are counted here, since the input folder now holds the folder "已完成".
    EXPECT_EQ(file_names(in), QStringList());
    EXPECT_EQ(all_entries(QDir(in).filePath(QStringLiteral("已完成"))),
              QStringList{STEM + QStringLiteral(".jpg")});
}

// An input of a name that "已完成" holds already is moved in under a time
// stamp; where the whole would be too long, the stem gives way.
TEST_F(LongNamesInAJob, AnInputWhoseNameTheDoneFolderHoldsIsMovedInAllTheSame) {
    server.on("POST", "/v1/images/edits", FakeReply::json(b64_answer({QByteArray("edited")})));
    const QString in = path(QStringLiteral("in"));
    const QString done = QDir(in).filePath(QStringLiteral("已完成"));
    // The name is taken before the job starts, so the move meets a file it must not replace. The
    // different contents, "earlier" and "photo", tell the two apart afterwards.
    write_file(QDir(done).filePath(STEM + QStringLiteral(".jpg")), "earlier");
    write_file(QDir(in).filePath(STEM + QStringLiteral(".jpg")), "photo");

    generate_images(*job(QStringLiteral("图生印刷图")),
                    FieldValues{{QStringLiteral("input"), in},
                                {QStringLiteral("output"), path(QStringLiteral("images"))},
                                {QStringLiteral("prompt"), QStringLiteral("印刷图")},
                                {QStringLiteral("threads"), QStringLiteral("1")}});
    EXPECT_EQ(file_names(in), QStringList());
    const QStringList moved = all_entries(done);
    // Has to stop the test when it fails, because the choice of the stamped name below may read
    // the second entry.
    ASSERT_EQ(moved.size(), 2);
    EXPECT_EQ(file_bytes(QDir(done).filePath(STEM + QStringLiteral(".jpg"))), "earlier");
    // The order of the two entries is not relied on: whichever is not the plain name is the
    // stamped one.
    const QString stamped = moved.at(moved.at(0) == STEM + QStringLiteral(".jpg") ? 1 : 0);
    EXPECT_EQ(file_bytes(QDir(done).filePath(stamped)), "photo");
    EXPECT_LE(stamped.toUtf8().size(), 255);
    // The stamp is 23 characters and ".jpg" 4 more, so 249 + 27 = 276 bytes would be too long and
    // at most 228 bytes, 76 characters, are left for the stem. The pattern allows nothing but
    // whole "图" before the stamp, so a cut through the middle of a character would fail.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^图+_\\d{8}_\\d{6}_\\d{6}\\.jpg$"))
                    .match(stamped)
                    .hasMatch())
        << stamped.toStdString();
}

TEST_F(LongNamesInAJob, TheImageToTextTableIsWrittenUnderTheLongestName) {
    server.on("POST", "/v1/chat/completions",
              FakeReply::json(R"({"choices": [{"message": {"content": "蓝色杯子"}}]})"));
    const QString in = path(QStringLiteral("in"));
    // The output field is the path of a file here, not of a folder, and "tables" does not exist
    // yet; the tool has to make it.
    const QString table = path(QStringLiteral("tables/") + STEM + QStringLiteral(".csv"));
    write_file(QDir(in).filePath(STEM + QStringLiteral(".png")), "cup");

    image_to_text(*job(QStringLiteral("AI图生文")),
                  FieldValues{{QStringLiteral("input"), in},
                              {QStringLiteral("output"), table},
                              {QStringLiteral("threads"), QStringLiteral("1")},
                              {QStringLiteral("prompt"), QStringLiteral("写标题")}});
    // A row is the image's name without its suffix, then the answer, ended by CR LF. Only the row
    // is looked for, so whatever else the table holds is left open.
    EXPECT_TRUE(file_bytes(table).contains((STEM + QStringLiteral(",蓝色杯子\r\n")).toUtf8()))
        << file_bytes(table).toStdString();
    EXPECT_EQ(all_entries(QFileInfo(table).path()), QStringList{STEM + QStringLiteral(".csv")});
    EXPECT_EQ(all_entries(QDir(in).filePath(QStringLiteral("已读取"))),
              QStringList{STEM + QStringLiteral(".png")});
}

TEST_F(LongNamesInAJob, APromptDocumentOfTheLongestNameGetsItsMarks) {
    server.on("POST", "/v1/images/generations", FakeReply::json(b64_answer({QByteArray("cat")})));
    // Two lines make two prompts, so the marks have to be right for more than one line of the same
    // document.
    const QString document =
        write_file(path(QStringLiteral("docs/") + STEM + QStringLiteral(".txt")), "a cat\na dog\n");

    generate_images(*job(QStringLiteral("文本生图")),
                    FieldValues{{QStringLiteral("input"), document},
                                {QStringLiteral("output"), path(QStringLiteral("images"))},
                                {QStringLiteral("prompt"), QStringLiteral("")},
                                {QStringLiteral("n"), QStringLiteral("1")},
                                {QStringLiteral("threads"), QStringLiteral("1")}});
    const QString text = QString::fromUtf8(file_bytes(document));
    // The mark goes before the prompt with two blanks between them, and the prompt's own text
    // stays. The listing below then shows that marking leaves no second file beside the document.
    EXPECT_TRUE(text.contains(PROMPT_DONE_MARK + QStringLiteral("  a cat"))) << text.toStdString();
    EXPECT_TRUE(text.contains(PROMPT_DONE_MARK + QStringLiteral("  a dog"))) << text.toStdString();
    EXPECT_EQ(all_entries(QFileInfo(document).path()), QStringList{STEM + QStringLiteral(".txt")});
}

}  // namespace
