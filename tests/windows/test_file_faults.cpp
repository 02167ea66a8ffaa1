// Windows faults of the writer every user file goes through (backend/file_io),
// met where the Linux tests cannot meet them: a target that another program
// holds open without letting it be replaced (a table open in a spreadsheet),
// and paths with Chinese characters and spaces past 260 characters.
#include "backend/errors.h"
#include "backend/file_io.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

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

TEST(WindowsFileFaults, TargetHeldOpenByAnotherProgramStaysWholeAndIsNamed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = QDir(dir.path()).filePath(QStringLiteral("商品 标题.csv"));
    replace_file(target, "old table");

    // Shared for reading only, as a spreadsheet holds an open table: neither
    // writing nor deleting (which a replacement is) is allowed meanwhile.
    HANDLE held = ::CreateFileW(native(target).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE) << "could not hold the target open";
    QString message;
    try {
        replace_file(target, "new table");
    } catch (const OperationFailed& e) {
        message = QString::fromUtf8(e.what());
    }
    ::CloseHandle(held);

    EXPECT_TRUE(message.startsWith(
        QStringLiteral("无法写入文件 %1：").arg(QDir::toNativeSeparators(target))))
        << "the failure does not name the file: " << message.toStdString();
    EXPECT_EQ(contents(target), "old table");
    EXPECT_EQ(entries(dir.path()), QStringList{QStringLiteral("商品 标题.csv")})
        << "the failed write left its temporary file behind";

    replace_file(target, "new table");
    EXPECT_EQ(contents(target), "new table") << "the file stayed locked after it was let go";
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

}  // namespace
}  // namespace pavro
