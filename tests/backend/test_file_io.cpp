// Tests of the atomic file replacement and the Chinese reasons for file errors.
#include "backend/file_io.h"

#include "backend/errors.h"
#include "tests/support/kill_trials.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>

namespace pavro {
namespace {

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    QTemporaryDir dir;
    const QString target = dir.filePath("表.csv");
    replace_file(target, "old");
    replace_file(target, "new contents");
    EXPECT_EQ(read_all(target), "new contents");
    EXPECT_EQ(entries(dir.path()), QStringList{"表.csv"});
}

TEST(AtomicFile, KeepsThePermissionsOfTheFileItReplaces) {
    QTemporaryDir dir;
    const QString target = dir.filePath("prompts.txt");
    replace_file(target, "a");
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    replace_file(target, "b");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AtomicFile, AnUncommittedFileChangesNothing) {
    QTemporaryDir dir;
    const QString target = dir.filePath("a.json");
    replace_file(target, "whole");
    {
        AtomicFile file(target);
        file.write("half");
    }
    EXPECT_EQ(read_all(target), "whole");
    EXPECT_EQ(entries(dir.path()), QStringList{"a.json"});
}

TEST(AtomicFile, EveryInjectedFailureKeepsTheOldFileWholeAndSaysWhyInChinese) {
    const struct {
        FileStep step;
        std::int64_t after_bytes;
        int error;
        const char* reason;
    } cases[] = {
        {FileStep::Open, 0, EACCES, "没有权限"},      {FileStep::Write, 0, ENOSPC, "磁盘空间不足"},
        {FileStep::Write, 7, ENOSPC, "磁盘空间不足"}, {FileStep::Write, 12, EIO, "磁盘读写错误"},
        {FileStep::Flush, 0, EIO, "磁盘读写错误"},    {FileStep::Rename, 0, EBUSY, "文件正被占用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + std::to_string(static_cast<int>(c.step)));
        QTemporaryDir dir;
        const QString target = dir.filePath("report.csv");
        replace_file(target, "the old file, whole");
        ScopedFileFault fault({c.step, c.after_bytes, c.error, "report.csv"});
        try {
            AtomicFile file(target);
            file.write("first chunk ");
            file.write("second chunk");
            file.commit();
            FAIL() << "no failure";
        } catch (const OperationFailed& error) {
            EXPECT_TRUE(
                error.message().startsWith("无法写入文件 " + QDir::toNativeSeparators(target)))
                << error.what();
            EXPECT_TRUE(error.message().endsWith(QString::fromUtf8(c.reason))) << error.what();
        }
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(read_all(target), "the old file, whole");
        EXPECT_EQ(entries(dir.path()), QStringList{"report.csv"});
    }
}

TEST(AtomicFile, AFaultForAnotherFileLeavesThisOneAlone) {
    QTemporaryDir dir;
    ScopedFileFault fault({FileStep::Write, 0, ENOSPC, "other.csv"});
    replace_file(dir.filePath("mine.csv"), "ok");
    EXPECT_FALSE(fault.fired());
    EXPECT_EQ(read_all(dir.filePath("mine.csv")), "ok");
}

TEST(AtomicFile, AMissingFolderIsNamedAsTheReason) {
    QTemporaryDir dir;
    try {
        replace_file(dir.filePath("absent/x.txt"), "x");
        FAIL() << "no failure";
    } catch (const OperationFailed& error) {
        EXPECT_TRUE(error.message().endsWith("文件或文件夹不存在")) << error.what();
    }
}

TEST(AtomicFile, AKillAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
    QTemporaryDir dir;
    const QString target = dir.filePath("表.csv");
    const QByteArray first(300 * 1024, 'a');
    const QByteArray second(200 * 1024, 'b');
    replace_file(target, first);
    bool flip = false;
    testing::kill_during(
        40, std::chrono::milliseconds(30),
        [&] {
            flip = !flip;
            AtomicFile file(target);
            const QByteArray& bytes = flip ? second : first;
            // In pieces, so a kill can fall between two writes.
            for (qsizetype at = 0; at < bytes.size(); at += 64 * 1024) {
                file.write(QByteArrayView(bytes).sliced(
                    at, std::min<qsizetype>(64 * 1024, bytes.size() - at)));
            }
            file.commit();
        },
        [&](int) {
            const QByteArray now = read_all(target);
            EXPECT_TRUE(now == first || now == second) << "a mix of " << now.size() << " bytes";
        });
    // What the killed writers left is cleared by the next write.
    replace_file(target, "last");
    EXPECT_EQ(entries(dir.path()), QStringList{"表.csv"});
}

TEST(AtomicFile, LeavesTheTemporaryFileOfALiveWriterAlone) {
    QTemporaryDir dir;
    const QString target = dir.filePath("a.txt");
    AtomicFile open_elsewhere(target);
    open_elsewhere.write("in progress");
    replace_file(target, "other");
    EXPECT_TRUE(QFile::exists(open_elsewhere.temporary_path()));
    open_elsewhere.commit();
    EXPECT_EQ(read_all(target), "in progress");
}

TEST(SystemErrorReason, NamesCommonErrorsAndNumbersTheRest) {
    EXPECT_EQ(system_error_reason(ENOSPC), "磁盘空间不足");
    EXPECT_EQ(system_error_reason(EISDIR), "这是一个文件夹");
    EXPECT_EQ(system_error_reason(EPERM), "没有权限");
    EXPECT_EQ(system_error_reason(99999), "系统错误 99999");
}

}  // namespace
}  // namespace pavro
