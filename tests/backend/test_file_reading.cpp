// Reading a whole file: plain files only, refused without waiting otherwise,
// with the reasons in Chinese; and the one rule for a file name's suffix.
#include "backend/errors.h"
#include "backend/file_io.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pavro {
namespace {

// What read_whole_file gives: the bytes, or "! " and the failure's message.
// An entry whose open or read waits (a FIFO without a writer) fails the test
// and is released so that the test can end.
std::string outcome(const QString& path, FolderReason folder) {
    auto read = std::async(std::launch::async, [&path, folder]() -> std::string {
        try {
            return read_whole_file(path, folder).toStdString();
        } catch (const OperationFailed& error) {
            return std::string("! ") + error.what();
        }
    });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "reading blocked";
        const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    return read.get();
}

std::string failure(const QString& path, const char* reason) {
    return "! " + QStringLiteral("无法读取文件 %1：%2")
                      .arg(QDir::toNativeSeparators(path), QString::fromUtf8(reason))
                      .toStdString();
}

void write(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

TEST(ReadWholeFile, GivesAPlainFileWholeAndRefusesEverythingElseWithoutWaiting) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QByteArray large(300 * 1024, '\0');
    for (qsizetype i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7 % 251);
    }
    struct Case {
        const char* label;
        std::function<void(const QString&)> make;
        std::string as_folder;   // with FolderReason::IsAFolder; empty: the bytes
        std::string not_a_file;  // with FolderReason::NotAFile
    };
    const Case cases[] = {
        {"plain file", [](const QString& p) { write(p, "图片字节"); }, "", ""},
        {"empty file", [](const QString& p) { write(p, ""); }, "", ""},
        {"file larger than one read", [&](const QString& p) { write(p, large); }, "", ""},
        {"missing", [](const QString&) {}, "文件或文件夹不存在", "文件或文件夹不存在"},
        {"folder", [](const QString& p) { ASSERT_TRUE(QDir().mkdir(p)); }, "这是一个文件夹",
         "不是普通文件"},
        // Opening a FIFO for reading waits for a writer that never comes.
        {"FIFO",
         [](const QString& p) { ASSERT_EQ(::mkfifo(QFile::encodeName(p).constData(), 0600), 0); },
         "不是普通文件", "不是普通文件"},
        // A device may never end.
        {"link to a device",
         [](const QString& p) {
             ASSERT_EQ(::symlink("/dev/zero", QFile::encodeName(p).constData()), 0);
         },
         "不是普通文件", "不是普通文件"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const QString path = dir.filePath(QStringLiteral("entry%1.png").arg(n++));
        c.make(path);
        QByteArray expected_bytes;
        if (c.as_folder.empty()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            expected_bytes = file.readAll();
        }
        const std::string as_folder =
            c.as_folder.empty() ? expected_bytes.toStdString() : failure(path, c.as_folder.c_str());
        const std::string not_a_file = c.not_a_file.empty() ? expected_bytes.toStdString()
                                                            : failure(path, c.not_a_file.c_str());
        EXPECT_EQ(outcome(path, FolderReason::IsAFolder), as_folder);
        EXPECT_EQ(outcome(path, FolderReason::NotAFile), not_a_file);
        if (!c.as_folder.empty()) {
            try {
                read_whole_file(path);
            } catch (const FileReadFailed& e) {
                EXPECT_EQ(e.reason().toStdString(), c.as_folder);
                EXPECT_EQ(e.folder(), std::string(c.label) == "folder");
            }
        }
    }
}

TEST(ReadWholeFile, GivesTheSystemReasonInChinese) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("locked.png"));
    write(path, "secret");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    if (::access(QFile::encodeName(path).constData(), R_OK) == 0) {
        GTEST_SKIP() << "running with rights that ignore file permissions";
    }
    EXPECT_EQ(outcome(path, FolderReason::IsAFolder), failure(path, "没有权限"));
}

// A folder that cannot be opened (on Windows no folder can; elsewhere one
// without the right to list it) is named as a folder all the same, and the
// failure says so to callers that word it themselves.
TEST(ReadWholeFile, AFolderThatCannotBeOpenedIsStillAFolder) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("closed.png"));
    ASSERT_TRUE(QDir().mkdir(path));
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0), 0);
    if (::access(QFile::encodeName(path).constData(), R_OK) == 0) {
        ::chmod(QFile::encodeName(path).constData(), 0700);
        GTEST_SKIP() << "running with rights that ignore file permissions";
    }
    EXPECT_EQ(outcome(path, FolderReason::IsAFolder), failure(path, "这是一个文件夹"));
    EXPECT_EQ(outcome(path, FolderReason::NotAFile), failure(path, "不是普通文件"));
    try {
        read_whole_file(path);
        ADD_FAILURE() << "read a folder";
    } catch (const FileReadFailed& e) {
        EXPECT_TRUE(e.folder());
        EXPECT_EQ(e.reason(), QStringLiteral("这是一个文件夹"));
    }
    ::chmod(QFile::encodeName(path).constData(), 0700);
}

TEST(FileSuffix, IsTheLastFullStopOnUnlessItIsTheFirstOrLastCharacter) {
    const struct {
        const char* name;
        const char* suffix;
        const char* stem;
    } cases[] = {
        {"photo.png", ".png", "photo"},
        {"archive.tar.gz", ".gz", "archive.tar"},
        {"图片.JPEG", ".JPEG", "图片"},
        {".png", "", ".png"},
        {"name.", "", "name."},
        {"a.b.", "", "a.b."},
        {"plain", "", "plain"},
        {"", "", ""},
        {"x.y", ".y", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        EXPECT_EQ(file_suffix(name).toStdString(), c.suffix);
        EXPECT_EQ(file_stem(name).toStdString(), c.stem);
    }
}

}  // namespace
}  // namespace pavro
