// Collections that resume: a run into a folder that already holds images of
// an earlier run skips them, numbers new files after the highest existing
// one, and survives an archive that is damaged or cannot be written.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>

#include "backend/file_io.h"
#include "desktop_app/tools/collect_images.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

const QString GENERIC = QStringLiteral("通用采集");
const QString ARCHIVE = QStringLiteral(".pavro_collect.txt");
const QString DAMAGED = QStringLiteral(".pavro_collect.damaged.txt");
const QString JOURNAL = QStringLiteral(".pavro_collect.journal");

class CollectResume : public ::testing::Test {
  protected:
    QTemporaryDir home;
    FakeHttpServer server;
    QString out = QDir(home.path()).filePath(QStringLiteral("out"));

    QString run(RecordingJob& job, const QString& skip = QStringLiteral("是")) {
        return collect_images(job,
                              FieldValues{{QStringLiteral("source"), server.qurl("/page.html")},
                                          {QStringLiteral("output"), out},
                                          {QStringLiteral("count"), QStringLiteral("100")},
                                          {QStringLiteral("threads"), QStringLiteral("10")},
                                          {QStringLiteral("skip_collected"), skip}});
    }
    QString run(const QString& skip = QStringLiteral("是")) {
        RecordingJob job(GENERIC, home.path());
        return run(job, skip);
    }

    QString result_line(long long ok, long long failed, long long skipped = 0) const {
        QString line =
            QStringLiteral("采集完成：成功下载 %1 张，保存到 %2；失败 %3 张")
                .arg(QString::number(ok), QDir::toNativeSeparators(out), QString::number(failed));
        if (skipped > 0) {
            line += QStringLiteral("；跳过已存在 %1 张").arg(skipped);
        }
        return line;
    }

    std::size_t image_requests() const {
        std::size_t count = 0;
        for (const RecordedRequest& request : server.requests()) {
            count += request.path != "/page.html";
        }
        return count;
    }

    QString path(const QString& name) const { return QDir(out).filePath(name); }
};

}  // namespace

TEST_F(CollectResume, ReRunDownloadsNothingNew) {
    server.on("GET", "/img/3%20X.JPG", image("jpeg-3X"));
    for (int k = 1; k <= 3; ++k) {
        server.on("GET", "/img/" + std::to_string(k) + "%20x.jpg",
                  image("jpeg-" + std::to_string(k)));
    }
    // The second page writes the same addresses another way.
    server.on(
        "GET", "/page.html",
        std::vector<FakeReply>{
            page(
                R"(<img src="/img/1%20x.jpg"><img src="/img/2%20x.jpg"><img src="/img/3%20x.jpg">)"),
            page(R"(<img src="/img/1 x.jpg"><img src="/img/2%20x.jpg"><img src="/img/3%20X.JPG">)"
                 R"(<img src="/img/3%20x.jpg">)")});

    EXPECT_EQ(run(), result_line(3, 0));
    ASSERT_EQ(image_requests(), 3u);
    // The archive is a hidden text file beside the images.
    const QByteArray archive = file_bytes(path(ARCHIVE));
    ASSERT_TRUE(archive.startsWith("pavro-collect 1\n")) << archive.toStdString();
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(archive.contains(QStringLiteral("collect_000%1.jpg\t%2\n")
                                         .arg(k)
                                         .arg(server.qurl("/img/" + std::to_string(k) + "%20x.jpg"))
                                         .toUtf8()));
    }

    RecordingJob job(GENERIC, home.path());
    EXPECT_EQ(run(job), result_line(1, 0, 3));
    // Only the address written in another letter case is new.
    EXPECT_EQ(image_requests(), 4u);
    EXPECT_EQ(server.requests_to("/img/3%20X.JPG").size(), 1u);
    EXPECT_EQ(job.logs_starting(QStringLiteral("已存在")),
              (QStringList{QStringLiteral("已存在，跳过 #1：collect_0001.jpg"),
                           QStringLiteral("已存在，跳过 #2：collect_0002.jpg"),
                           QStringLiteral("已存在，跳过 #4：collect_0003.jpg")}));
    EXPECT_EQ(job.logs_starting(QStringLiteral("采集成功")),
              QStringList{QStringLiteral("采集成功 #3：collect_0004.jpg")});
    EXPECT_EQ(job.statuses().front(), (StatusUpdate{QStringLiteral("采集 3/4，并发 10"), 71}));
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{QStringLiteral("采集 4/4，并发 10"), 95}));

    RecordingJob third(GENERIC, home.path());
    EXPECT_EQ(run(third), result_line(0, 0, 4));
    EXPECT_EQ(image_requests(), 4u);
    EXPECT_EQ(third.statuses(),
              (std::vector<StatusUpdate>{{QStringLiteral("采集 4/4，并发 10"), 95}}));
    EXPECT_EQ(
        file_names(out),
        (QStringList{QStringLiteral("collect_0001.jpg"), QStringLiteral("collect_0002.jpg"),
                     QStringLiteral("collect_0003.jpg"), QStringLiteral("collect_0004.jpg")}));
}

TEST_F(CollectResume, DeletedFileIsFetchedAgainUnderANewNumber) {
    serve_numbered_images(server, 3);
    EXPECT_EQ(run(), result_line(3, 0));
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("collect_0002.jpg"))));

    RecordingJob job(GENERIC, home.path());
    EXPECT_EQ(run(job), result_line(1, 0, 2));
    EXPECT_EQ(server.requests_to("/img/2.jpg").size(), 2u);
    EXPECT_EQ(job.logs_starting(QStringLiteral("采集成功")),
              QStringList{QStringLiteral("采集成功 #2：collect_0004.jpg")});
    EXPECT_EQ(file_bytes(path(QStringLiteral("collect_0004.jpg"))), QByteArray("jpeg-2"));

    // The archive now names the new file, and forgets the deleted one.
    RecordingJob third(GENERIC, home.path());
    EXPECT_EQ(run(third), result_line(0, 0, 3));
    EXPECT_TRUE(third.logs().contains(QStringLiteral("已存在，跳过 #2：collect_0004.jpg")));
    EXPECT_FALSE(file_bytes(path(ARCHIVE)).contains("collect_0002.jpg"));
}

TEST_F(CollectResume, NewFilesAreNumberedAfterTheHighestExistingOne) {
    serve_numbered_images(server, 2);
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("collect_0011.jpg"))));  // a folder
    for (const char* name :
         {"collect_0009.jpg", "collect_0003_2.png", "collect_99999999999999999999.jpg",
          "collect_x.jpg", "my_collect_0050.jpg"}) {
        QFile file(path(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    EXPECT_EQ(run(), result_line(2, 0));
    EXPECT_EQ(file_bytes(path(QStringLiteral("collect_0012.jpg"))), QByteArray("jpeg-1"));
    EXPECT_EQ(file_bytes(path(QStringLiteral("collect_0013.jpg"))), QByteArray("jpeg-2"));
}

TEST_F(CollectResume, WithoutSkippingEverythingIsFetchedAndStillRecorded) {
    serve_numbered_images(server, 2);
    EXPECT_EQ(run(), result_line(2, 0));
    EXPECT_EQ(run(QStringLiteral("否")), result_line(2, 0));
    EXPECT_EQ(image_requests(), 4u);
    EXPECT_EQ(
        file_names(out),
        (QStringList{QStringLiteral("collect_0001.jpg"), QStringLiteral("collect_0001_1.jpg"),
                     QStringLiteral("collect_0002.jpg"), QStringLiteral("collect_0002_1.jpg")}));

    RecordingJob job(GENERIC, home.path());
    EXPECT_EQ(run(job), result_line(0, 0, 2));
    EXPECT_EQ(job.logs_starting(QStringLiteral("已存在")),
              (QStringList{QStringLiteral("已存在，跳过 #1：collect_0001_1.jpg"),
                           QStringLiteral("已存在，跳过 #2：collect_0002_1.jpg")}));
}

TEST_F(CollectResume, DamagedArchiveIsSetAsideAndNeverBlocksTheJob) {
    serve_numbered_images(server, 2);
    struct Case {
        const char* name;
        QByteArray bytes;  // empty: a folder stands in the archive's place
    };
    const QByteArray first_line = QByteArrayLiteral("pavro-collect 1\n");
    const QByteArray good =
        "collect_0001.jpg\t" + QByteArray::fromStdString(server.url("/img/1.jpg"));
    const Case cases[] = {
        {"other text", QByteArrayLiteral("hello\n")},
        {"cut short", first_line + good},
        {"a line without a tab", first_line + "collect_0001.jpg " + good.mid(17) + "\n"},
        {"a path instead of a name", first_line + "../collect_0001.jpg\t" + good.mid(17) + "\n"},
        {"not a web address", first_line + "collect_0001.jpg\tftp://h/a.jpg\n"},
        {"an address that was never sent so", first_line + "collect_0001.jpg\thttp://h/a b.jpg\n"},
        {"bytes that are not UTF-8", first_line + "collect_0001.jpg\thttp://h/\xff.jpg\n"},
        {"a folder", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir folder;
        out = folder.path();
        EXPECT_EQ(run(), result_line(2, 0));
        ASSERT_TRUE(QFile::remove(path(ARCHIVE)));
        if (c.bytes.isEmpty()) {
            ASSERT_TRUE(QDir().mkpath(path(ARCHIVE)));
        } else {
            QFile damaged(path(ARCHIVE));
            ASSERT_TRUE(damaged.open(QIODevice::WriteOnly));
            damaged.write(c.bytes);
        }

        // Without a record the images are fetched again and recognised by
        // their bytes: none is saved a second time.
        RecordingJob job(GENERIC, home.path());
        EXPECT_EQ(run(job), result_line(0, 0, 2));
        const QStringList notices = job.logs_starting(QStringLiteral("采集记录已损坏"));
        ASSERT_EQ(notices.size(), 1);
        EXPECT_TRUE(notices[0].endsWith(QStringLiteral("，已移到 %1，本次重新记录")
                                            .arg(QDir::toNativeSeparators(path(DAMAGED)))))
            << notices[0].toStdString();
        if (!c.bytes.isEmpty()) {
            EXPECT_EQ(file_bytes(path(DAMAGED)), c.bytes);
        } else {
            EXPECT_TRUE(QFileInfo(path(DAMAGED)).isDir());
        }
        EXPECT_EQ(file_names(out), (QStringList{QStringLiteral("collect_0001.jpg"),
                                                QStringLiteral("collect_0002.jpg")}));

        // The archive written in its place serves the next run.
        const std::size_t requests = image_requests();
        RecordingJob next(GENERIC, home.path());
        EXPECT_EQ(run(next), result_line(0, 0, 2));
        EXPECT_TRUE(next.logs_starting(QStringLiteral("采集记录")).isEmpty());
        EXPECT_EQ(image_requests(), requests);
    }
}

TEST_F(CollectResume, ArchiveThatCannotBeWrittenCostsOnlyTheSkipping) {
    serve_numbered_images(server, 2);
    {
        ScopedFileFault fault({FileStep::Write, 0, ENOSPC, ARCHIVE});
        RecordingJob job(GENERIC, home.path());
        EXPECT_EQ(run(job), result_line(2, 0));
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(job.logs_starting(QStringLiteral("采集记录")),
                  QStringList{QStringLiteral("采集记录保存失败：无法写入文件 %1：磁盘空间不足")
                                  .arg(QDir::toNativeSeparators(path(ARCHIVE)))});
    }
    EXPECT_FALSE(QFileInfo::exists(path(ARCHIVE)));
    // The journal written as the images arrived still tells the next run.
    EXPECT_EQ(run(), result_line(0, 0, 2));
    EXPECT_EQ(image_requests(), 2u);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("collect_0003.jpg"))));
    EXPECT_FALSE(QFileInfo::exists(path(JOURNAL)));
}

// A run killed or closed before it rewrote its record leaves its journal: the
// next run skips every image the journal names without asking for it again,
// passes over a last line cut short, and folds the journal into the record.
TEST_F(CollectResume, TheJournalOfARunThatEndedEarlyIsHonoured) {
    serve_numbered_images(server, 4);
    EXPECT_EQ(run(), result_line(4, 0));
    ASSERT_TRUE(QFile::remove(path(ARCHIVE)));
    ASSERT_TRUE(QFile::remove(path(QStringLiteral("collect_0004.jpg"))));
    QFile journal(path(JOURNAL));
    ASSERT_TRUE(journal.open(QIODevice::WriteOnly));
    for (int k = 1; k <= 3; ++k) {
        journal.write(QStringLiteral("collect_000%1.jpg\t%2\n")
                          .arg(k)
                          .arg(server.qurl("/img/" + std::to_string(k) + ".jpg"))
                          .toUtf8());
    }
    journal.write("collect_0004.jpg\t" + QByteArray::fromStdString(server.url("/img/4")));
    journal.close();

    RecordingJob job(GENERIC, home.path());
    EXPECT_EQ(run(job), result_line(1, 0, 3));
    EXPECT_EQ(image_requests(), 5u);
    EXPECT_EQ(server.requests_to("/img/4.jpg").size(), 2u);
    EXPECT_TRUE(job.logs_starting(QStringLiteral("采集记录")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(path(JOURNAL)));
    const QByteArray archive = file_bytes(path(ARCHIVE));
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(archive.contains(QStringLiteral("collect_000%1.jpg\t").arg(k).toUtf8()));
    }
    EXPECT_TRUE(archive.contains("collect_0004.jpg\t"));
}

// Images saved by a run that could note them nowhere (killed between saving
// and noting, or a folder filled before there was a record) are recognised
// by their bytes: the next run saves none of them a second time, and notes
// them, so the run after asks for none of them.
TEST_F(CollectResume, ImagesTheFolderHoldsAreNeverSavedTwice) {
    serve_numbered_images(server, 3);
    EXPECT_EQ(run(), result_line(3, 0));
    ASSERT_TRUE(QFile::remove(path(ARCHIVE)));
    // Same size as an image, other bytes: not the same image.
    QFile other(path(QStringLiteral("collect_0007.jpg")));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("jpeg-9");
    other.close();

    RecordingJob job(GENERIC, home.path());
    EXPECT_EQ(run(job), result_line(0, 0, 3));
    EXPECT_EQ(job.logs_starting(QStringLiteral("已存在")).size(), 3);
    EXPECT_TRUE(job.logs().contains(QStringLiteral("已存在，跳过 #2：collect_0002.jpg")));
    EXPECT_EQ(
        file_names(out),
        (QStringList{QStringLiteral("collect_0001.jpg"), QStringLiteral("collect_0002.jpg"),
                     QStringLiteral("collect_0003.jpg"), QStringLiteral("collect_0007.jpg")}));

    EXPECT_EQ(run(), result_line(0, 0, 3));
    EXPECT_EQ(image_requests(), 6u);

    // Without skipping, the same bytes are saved again as asked.
    EXPECT_EQ(run(QStringLiteral("否")), result_line(3, 0));
    EXPECT_EQ(file_names(out).size(), 7);
}

// Only what the folder held before the run is recognised by its bytes: two
// addresses of one page that serve the same bytes are two entries of the list
// and both are saved, as without skipping.
TEST_F(CollectResume, OneRunSavesEveryEntryEvenWithTheSameBytes) {
    server.on("GET", "/page.html", page(R"(<img src="/img/a.jpg"><img src="/img/b.jpg">)"));
    server.on("GET", "/img/a.jpg", image("same"));
    server.on("GET", "/img/b.jpg", image("same"));
    EXPECT_EQ(run(), result_line(2, 0));
    EXPECT_EQ(file_names(out), (QStringList{QStringLiteral("collect_0001.jpg"),
                                            QStringLiteral("collect_0002.jpg")}));
    EXPECT_EQ(run(), result_line(0, 0, 2));
}
