// Windows faults of the writer and the mover every user file goes through
// (backend/file_io), met where the Linux tests cannot meet them: a file that
// another program holds open without letting it be replaced or moved (a
// table open in a spreadsheet; a scanner's moment), paths with Chinese
// characters and spaces past 260 characters, and an output folder this
// account may not write into.
#include "backend/errors.h"
#include "backend/file_io.h"
#include "tests/support/gtest_qt.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <thread>
#include <vector>

namespace pavro {
namespace {

QByteArray contents(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return "<missing>";
    }
    return file.readAll();
}

std::wstring native(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}

// The entries of `folder` other than "." and "..", hidden ones included.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// What `work` failed with (OperationFailed's message); empty when it did not fail.
QString failure_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const OperationFailed& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

// Opens `path` shared for reading only, as a spreadsheet holds an open
// table: neither writing, nor deleting, replacing or moving it is allowed
// meanwhile. INVALID_HANDLE_VALUE when it cannot be opened.
HANDLE hold_open(const QString& path) {
    return ::CreateFileW(native(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WindowsFileFaults, TargetHeldOpenByAnotherProgramStaysWholeAndIsNamed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = QDir(dir.path()).filePath(QStringLiteral("商品 标题.csv"));
    replace_file(target, "old table");

    HANDLE held = hold_open(target);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "could not hold the target open";
    const QString message = failure_of([&] { replace_file(target, "new table"); });
    ::CloseHandle(held);

    EXPECT_EQ(message, QStringLiteral("无法写入文件 %1：文件正被其他程序占用")
                           .arg(QDir::toNativeSeparators(target)));
    EXPECT_EQ(contents(target), "old table");
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("商品 标题.csv")})
        << "the failed write left its temporary file behind";

    replace_file(target, "new table");
    EXPECT_EQ(contents(target), "new table") << "the file stayed locked after it was let go";
}

// A virus scanner or the search indexer opens a file it sees change and lets
// go within moments; a write over it or a move of it waits such a hold out.
TEST(WindowsFileFaults, AFileHeldForAMomentIsReplacedOrMovedOnceLetGo) {
    struct Case {
        const char* name;
        std::function<void(const QString& file)> work;
        QByteArray file_after;  // "<missing>" when the file has moved
        QByteArray moved;       // what the move's target holds
    };
    const std::vector<Case> cases = {
        {"replaced", [](const QString& file) { replace_file(file, "已生成  first"); },
         "已生成  first", "<missing>"},
        {"moved", [](const QString& file) { move_file(file, file + QStringLiteral(".done")); },
         "<missing>", "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString file = QDir(dir.path()).filePath(QStringLiteral("提示词.txt"));
        replace_file(file, "first");

        HANDLE held = hold_open(file);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << "could not hold the file open";
        std::thread scanner([held] {
            ::Sleep(100);
            ::CloseHandle(held);
        });
        const QString message = failure_of([&] { c.work(file); });
        scanner.join();

        EXPECT_EQ(message, QString());
        EXPECT_EQ(contents(file), c.file_after);
        EXPECT_EQ(contents(file + QStringLiteral(".done")), c.moved);
    }
}

// The refusals of a move in Windows' own terms, each in Chinese with both
// names; the files stay as they were.
TEST(WindowsFileFaults, AMoveThatCannotBeMadeSaysWhyAndChangesNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QDir folder(dir.path());
    ASSERT_TRUE(folder.mkdir(QStringLiteral("已完成")));
    const QString image = folder.filePath(QStringLiteral("商品 图.png"));
    const QString taken = folder.filePath(QStringLiteral("已完成/taken.png"));
    replace_file(image, "image");
    replace_file(taken, "someone else's");

    struct Case {
        const char* name;
        QString source;
        QString target;
        bool hold;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"held by a spreadsheet", image, folder.filePath(QStringLiteral("已完成/商品 图.png")),
         true, "文件正被其他程序占用"},
        {"the name is taken", image, taken, false, "文件已存在"},
        {"the source is gone", folder.filePath(QStringLiteral("gone.png")),
         folder.filePath(QStringLiteral("已完成/gone.png")), false, "文件或文件夹不存在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE held = INVALID_HANDLE_VALUE;
        if (c.hold) {
            held = hold_open(c.source);
            ASSERT_NE(held, INVALID_HANDLE_VALUE) << "could not hold the source open";
        }
        const QString message = failure_of([&] { move_file(c.source, c.target); });
        if (held != INVALID_HANDLE_VALUE) {
            ::CloseHandle(held);
        }
        EXPECT_EQ(message,
                  QStringLiteral("无法移动文件 %1 到 %2：%3")
                      .arg(QDir::toNativeSeparators(c.source), QDir::toNativeSeparators(c.target),
                           QString::fromUtf8(c.reason)));
        EXPECT_EQ(contents(image), "image");
        EXPECT_EQ(contents(taken), "someone else's");
        EXPECT_EQ(entries(folder.filePath(QStringLiteral("已完成"))), QStringList{"taken.png"});
    }
}

TEST(WindowsFileFaults, PathsPastTwoHundredSixtyCharactersAreWrittenAndPublished) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString folder = dir.path();
    while (folder.size() < 300) {
        folder += QStringLiteral("/商品图片 文件夹 0123456789");
    }
    ASSERT_TRUE(QDir().mkpath(folder));

    const QString target = QDir(folder).filePath(QStringLiteral("标题 表.csv"));
    ASSERT_GT(QDir::toNativeSeparators(target).size(), 260);
    replace_file(target, "first");
    replace_file(target, "second");
    EXPECT_EQ(contents(target), "second");

    const QString published = publish_new_file(
        folder, [](int attempt) { return QStringLiteral("collect_%1.png").arg(attempt); }, "image");
    EXPECT_EQ(published, QDir(folder).filePath(QStringLiteral("collect_0.png")));
    EXPECT_EQ(contents(published), "image");
    EXPECT_EQ(entries(folder).size(), 2) << entries(folder).join(QLatin1Char(' ')).toStdString();
}

// A folder this account may only read. Under Wine, which keeps no access
// lists, the runner (tests/windows/wine-run-unprivileged) hands over a folder
// of mode 0555 in PAVRO_READ_ONLY_FOLDER and runs the test without root's
// override of file modes; elsewhere the folder is made here with an access
// list that lets everyone read it and no one add to it, as a folder's
// Security page in Explorer does.
QString read_only_folder(const QTemporaryDir& dir) {
    const QString handed = qEnvironmentVariable("PAVRO_READ_ONLY_FOLDER");
    if (!handed.isEmpty()) {
        return QDir::fromNativeSeparators(handed);
    }
    const QString folder = QDir(dir.path()).filePath(QStringLiteral("只读 输出"));
    if (!QDir().mkpath(folder)) {
        return QString();
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;0x1200a9;;;WD)", SDDL_REVISION_1, &descriptor, nullptr)) {
        return QString();
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL list = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
    std::wstring name = native(folder);
    const DWORD set =
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, list, nullptr);
    ::LocalFree(descriptor);
    return set == ERROR_SUCCESS ? folder : QString();
}

// Whether a file can be made in `folder` after all (then it is removed again).
bool can_add_to(const QString& folder) {
    const std::wstring probe = native(QDir(folder).filePath(QStringLiteral("probe.tmp")));
    HANDLE file = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    ::DeleteFileW(probe.c_str());
    return true;
}

// A table, an image or a document written into a folder the user may not
// add to fails with the file's name and the reason, and leaves nothing.
TEST(WindowsFileFaults, AReadOnlyOutputFolderFailsWithTheFilesNameAndLeavesNothing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = read_only_folder(dir);
    ASSERT_FALSE(folder.isEmpty()) << "could not make a read-only folder";
    if (can_add_to(folder)) {
        GTEST_SKIP() << "this account may write into a read-only folder here (Wine keeps no "
                        "access lists, and root overrides file modes); "
                        "windows_read_only_folder runs this case without that override";
    }
    const QStringList before = entries(folder);

    const QString target = QDir(folder).filePath(QStringLiteral("商品 标题.csv"));
    const QString message = failure_of([&] { replace_file(target, "table"); });
    EXPECT_EQ(message,
              QStringLiteral("无法写入文件 %1：没有权限").arg(QDir::toNativeSeparators(target)));

    EXPECT_EQ(
        failure_of([&] {
            publish_new_file(
                folder, [](int attempt) { return QStringLiteral("图片_%1.png").arg(attempt); },
                "image");
        }),
        QStringLiteral("无法写入文件 %1：没有权限")
            .arg(QDir::toNativeSeparators(QDir(folder).filePath(QStringLiteral("图片_0.png")))));
    EXPECT_EQ(entries(folder), before) << "a failed write left a file behind";
}

}  // namespace
}  // namespace pavro
