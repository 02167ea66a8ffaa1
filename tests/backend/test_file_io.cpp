// Tests of the atomic file replacement and the Chinese reasons for file errors.
#include "backend/file_io.h"

#include "backend/errors.h"
#include "tests/support/kill_trials.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <thread>
#include <vector>

namespace pavro {
namespace {

using pavro::testing::read_all;

// A fault of one step of a write, and the reason the message must end with.
struct InjectedFault {
    // The step that is made to fail.
    FileStep step;
    // How many bytes a Write fault lets through first; 0 in the cases for the other steps.
    std::int64_t after_bytes;
    // The errno value that the failing step reports.
    int error;
    const char* reason;
};

QStringList entries(const QString& folder) {
    // Temporary files begin with a dot, so without QDir::Hidden a leftover would go unseen and the
    // checks for a tidy folder would prove nothing. Folders are listed too.
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    QTemporaryDir dir;
    const QString target = dir.filePath("表.csv");
    replace_file(target, "old");
    replace_file(target, "new contents");
    EXPECT_EQ(read_all(target), "new contents");
    // The list must hold the target alone, so a temporary file left by either write would show.
    EXPECT_EQ(entries(dir.path()), QStringList{"表.csv"});
}

TEST(AtomicFile, KeepsThePermissionsOfTheFileItReplaces) {
    QTemporaryDir dir;
    const QString target = dir.filePath("prompts.txt");
    replace_file(target, "a");
    // Set by hand to a mode that a new file does not usually get, so finding it again shows that
    // it was carried over to the replacement.
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0640), 0);
    replace_file(target, "b");
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(target).constData(), &info), 0);
    // st_mode also holds the file type; the mask leaves just the permission bits.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AtomicFile, AnUncommittedFileChangesNothing) {
    QTemporaryDir dir;
    const QString target = dir.filePath("a.json");
    replace_file(target, "whole");
    {
        // Leaves its block without commit(), so the destructor has to drop the half-written
        // temporary file.
        AtomicFile file(target);
        file.write("half");
    }
    EXPECT_EQ(read_all(target), "whole");
    EXPECT_EQ(entries(dir.path()), QStringList{"a.json"});
}

TEST(AtomicFile, EveryInjectedFailureKeepsTheOldFileWholeAndSaysWhyInChinese) {
    // The first chunk below is 12 bytes long. A fault after 7 bytes falls inside it, and one after
    // 12 falls exactly between the two chunks, when part of the new file is already written.
    const InjectedFault cases[] = {
        {FileStep::Open, 0, EACCES, "没有权限"},      {FileStep::Write, 0, ENOSPC, "磁盘空间不足"},
        {FileStep::Write, 7, ENOSPC, "磁盘空间不足"}, {FileStep::Write, 12, EIO, "磁盘读写错误"},
        {FileStep::Flush, 0, EIO, "磁盘读写错误"},    {FileStep::Rename, 0, EBUSY, "文件正被占用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + std::to_string(static_cast<int>(c.step)));
        QTemporaryDir dir;
        const QString target = dir.filePath("report.csv");
        replace_file(target, "the old file, whole");
        // Set only after the old file is in place, since the fault picks its file by name and
        // would otherwise hit that first write.
        ScopedFileFault fault({c.step, c.after_bytes, c.error, "report.csv"});
        // The fault can surface in the constructor, in a write or in commit(), depending on the
        // step, so the whole sequence is inside the try.
        try {
            AtomicFile file(target);
            file.write("first chunk ");
            file.write("second chunk");
            file.commit();
            FAIL() << "no failure";
        } catch (const OperationFailed& error) {
            // The message has to name the target the user knows, not the temporary file on which
            // the step failed.
            EXPECT_TRUE(
                error.message().startsWith("无法写入文件 " + QDir::toNativeSeparators(target)))
                << error.what();
            EXPECT_TRUE(error.message().endsWith(QString::fromUtf8(c.reason))) << error.what();
        }
        // Shows that the error came from the planted fault and not from some real trouble with the
        // folder.
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(read_all(target), "the old file, whole");
        EXPECT_EQ(entries(dir.path()), QStringList{"report.csv"});
    }
}

TEST(AtomicFile, AFaultForAnotherFileLeavesThisOneAlone) {
    QTemporaryDir dir;
    // The same kind of fault as above, but for a name that is not written here; it must neither
    // fail this write nor count as fired.
    ScopedFileFault fault({FileStep::Write, 0, ENOSPC, "other.csv"});
    replace_file(dir.filePath("mine.csv"), "ok");
    EXPECT_FALSE(fault.fired());
    EXPECT_EQ(read_all(dir.filePath("mine.csv")), "ok");
}

TEST(AtomicFile, AMissingFolderIsNamedAsTheReason) {
    QTemporaryDir dir;
    try {
        // The folder is not created on the way: a path into a missing one is an error.
        replace_file(dir.filePath("absent/x.txt"), "x");
        FAIL() << "no failure";
    } catch (const OperationFailed& error) {
        EXPECT_TRUE(error.message().endsWith("文件或文件夹不存在")) << error.what();
    }
}

TEST(AtomicFile, AKillAtAnyMomentLeavesTheOldOrTheNewFileWhole) {
    QTemporaryDir dir;
    const QString target = dir.filePath("表.csv");
    // The two contents differ in both length and byte, so a cut-off file or a mixture equals
    // neither of them.
    const QByteArray first(300 * 1024, 'a');
    const QByteArray second(200 * 1024, 'b');
    replace_file(target, first);
    bool flip = false;
    testing::kill_during(
        40, std::chrono::milliseconds(30),
        [&] {
            // Starting from false, the first call writes the second content and the next one the
            // first, so old and new alternate.
            flip = !flip;
            AtomicFile file(target);
            const QByteArray& bytes = flip ? second : first;
            // In pieces, so a kill can fall between two writes.
            for (qsizetype at = 0; at < bytes.size(); at += 64 * 1024) {
                // The last piece is shorter, and sliced() must stay within the array: 300 KiB goes
                // out as four pieces of 64 KiB and one of 44.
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
    // Held open across the other write to the same target, which clears leftovers but has to see
    // that this writer is still alive.
    AtomicFile open_elsewhere(target);
    open_elsewhere.write("in progress");
    replace_file(target, "other");
    EXPECT_TRUE(QFile::exists(open_elsewhere.temporary_path()));
    // The later commit wins: it replaces the whole file that was published in between.
    open_elsewhere.commit();
    EXPECT_EQ(read_all(target), "in progress");
}

// The longest names the file system takes (255 bytes): 83 Chinese characters
// and a suffix. The temporary file beside the target must not be longer.
QString longest_name(const char* suffix) {
    // 图 takes three bytes in UTF-8, so 83 of them make 249 and a suffix of four brings the name to
    // 253. One more character would make 256, over the limit.
    return QString(83, QChar(0x56FE)) + QString::fromUtf8(suffix);
}

TEST(AtomicFile, WritesAndPublishesTheLongestNames) {
    QTemporaryDir dir;
    const QString name = longest_name(".csv");
    ASSERT_EQ(name.toUtf8().size(), 253);
    const QString target = dir.filePath(name);
    replace_file(target, "old");
    replace_file(target, "new");
    EXPECT_EQ(read_all(target), "new");
    const QString png = longest_name(".png");
    // The plain name is free, so it must be taken at k = 0; a number added to it would only make
    // the name longer.
    EXPECT_EQ(
        publish_new_file(
            dir.path(), [&png](int k) { return k == 0 ? png : png + QString::number(k); }, "image"),
        dir.filePath(png));
    EXPECT_EQ(read_all(dir.filePath(png)), "image");
    EXPECT_EQ(entries(dir.path()), (QStringList{name, png}));

    AtomicFile open_file(target);
    // The temporary name must not grow with the target's: a prefix or suffix put around 253 bytes
    // would soon pass the limit.
    EXPECT_LE(QFileInfo(open_file.temporary_path()).fileName().toUtf8().size(), 40);
}

TEST(FittedName, CutsTheStemByWholeCharactersToFitTheLongestName) {
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // 4 bytes, two UTF-16 units
    // The tail is kept whole and the stem gets what remains of 255 bytes. The dated tail has 27
    // bytes, which leaves 228, or 76 characters of three bytes. After 64 letters and ".png" there
    // are 187 bytes left, enough for 46 emoji of four bytes with three to spare; after 63 letters
    // 47 fit exactly.
    const struct {
        QString stem;
        QString tail;
        QString name;
    } cases[] = {
        {QStringLiteral("图"), QStringLiteral("_1.png"), QStringLiteral("图_1.png")},
        {longest_name(""), QStringLiteral(".png"), longest_name(".png")},  // 253 bytes: fits
        {longest_name(""), QStringLiteral("_20240501_093000_123456.jpg"),
         QString(76, QChar(0x56FE)) + QStringLiteral("_20240501_093000_123456.jpg")},
        {QString(250, u'a'), QStringLiteral("_1.png"),
         QString(249, u'a') + QStringLiteral("_1.png")},
        {QString(64, u'a') + emoji.repeated(50), QStringLiteral(".png"),
         QString(64, u'a') + emoji.repeated(46) + QStringLiteral(".png")},
        {QString(63, u'a') + emoji.repeated(50), QStringLiteral(".png"),
         QString(63, u'a') + emoji.repeated(47) + QStringLiteral(".png")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const QString name = fitted_name(c.stem, c.tail);
        EXPECT_EQ(name, c.name);
        // The limit counts UTF-8 bytes, while the length of a QString counts UTF-16 units, so the
        // name is converted before it is measured.
        EXPECT_LE(name.toUtf8().size(), MAX_NAME_BYTES);
    }
}

// The temporary file of `writer` as a writer in the process `pid` would have
// named it.
QString leftover_of(const AtomicFile& writer, long long pid) {
    const QString own = QFileInfo(writer.temporary_path()).fileName();
    QString name = own;
    // The dot and the dash are part of the pattern, so the same digits elsewhere in the name stay
    // as they are.
    name.replace(QStringLiteral(".%1-").arg(::getpid()), QStringLiteral(".%1-").arg(pid));
    // Fails if the name held no process number in this form; the planted file would then not look
    // like the work of a dead process.
    EXPECT_NE(name, own);
    return QFileInfo(writer.temporary_path()).dir().filePath(name);
}

// What a writer left when its process died goes with the next write of its
// file, or with the first new file this process writes into the folder;
// what a live writer holds stays.
TEST(AtomicFile, TheNextWriteRemovesWhatDeadWritersLeft) {
    QTemporaryDir dir;
    // No process has this number: it is above the largest the system gives.
    constexpr long long DEAD = 2147483647;
    const QString mine = dir.filePath(longest_name(".csv"));
    const QString other = dir.filePath(QStringLiteral("other.csv"));
    const auto plant = [](const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    };
    QString mine_left, other_left;
    {
        // These two writers exist only to learn their temporary names. They go uncommitted at the
        // end of the block, so their own files are gone before the leftovers are planted.
        AtomicFile a(mine);
        AtomicFile b(other);
        mine_left = leftover_of(a, DEAD);
        other_left = leftover_of(b, DEAD);
    }
    // Earlier versions named their temporary files after the target.
    const QString old = dir.filePath(QStringLiteral("旧.csv"));
    const QString old_left = dir.filePath(QStringLiteral(".旧.csv.%1-0badf00d.tmp").arg(DEAD));
    // A live writer for the same target as one of the dead leftovers, so the target's name alone
    // cannot decide what may be removed.
    AtomicFile live(other);
    live.write("in progress");
    for (const QString& path : {mine_left, other_left, old_left}) {
        plant(path);
    }

    // Clears the leftover of its own target and nothing else.
    replace_file(mine, "x");
    EXPECT_FALSE(QFile::exists(mine_left));
    // Other files' leftovers: their own next writes clear them.
    EXPECT_TRUE(QFile::exists(other_left));
    EXPECT_TRUE(QFile::exists(old_left));
    // A leftover named after its target is recognized as well and goes with that target's next
    // write.
    replace_file(old, "y");
    EXPECT_FALSE(QFile::exists(old_left));

    // The first new file in this folder clears what is left of any target, here other_left, while
    // the file of the live writer has to stay.
    publish_new_file(
        dir.path(), [](int k) { return QStringLiteral("new_%1.png").arg(k); }, "png");
    EXPECT_FALSE(QFile::exists(other_left));
    EXPECT_TRUE(QFile::exists(live.temporary_path()));
    // other.csv comes into being only here, which shows that the clearing left the live writer
    // able to finish.
    live.commit();
    EXPECT_EQ(entries(dir.path()),
              (QStringList{"new_0.png", "other.csv", longest_name(".csv"), "旧.csv"}));
}

// A new file takes the first name nobody holds, never replaces an entry, and
// is only ever seen whole under its name.
TEST(PublishNewFile, TakesTheFirstFreeNameAndNeverReplaces) {
    QTemporaryDir dir;
    const auto name_for = [](int k) {
        return k == 0 ? QStringLiteral("图.png") : QStringLiteral("图_%1.png").arg(k);
    };
    replace_file(dir.filePath("图.png"), "someone else's");
    QDir(dir.path()).mkdir("图_1.png");  // a folder holds a name too
    // 图.png is a file and 图_1.png a folder, so k = 2 gives the first free name. The next call
    // starts again at 0 and ends at 3.
    EXPECT_EQ(publish_new_file(dir.path(), name_for, "mine"), dir.filePath("图_2.png"));
    EXPECT_EQ(publish_new_file(dir.path(), name_for, "mine too"), dir.filePath("图_3.png"));
    EXPECT_EQ(read_all(dir.filePath("图.png")), "someone else's");
    EXPECT_EQ(read_all(dir.filePath("图_2.png")), "mine");
    EXPECT_EQ(read_all(dir.filePath("图_3.png")), "mine too");
    EXPECT_EQ(entries(dir.path()), (QStringList{"图.png", "图_1.png", "图_2.png", "图_3.png"}));
}

// Writers racing for the same names each get one of their own.
TEST(PublishNewFile, WritersAtOnceNeverShareAName) {
    QTemporaryDir dir;
    constexpr int WRITERS = 8;
    // Sized before the threads start, so each thread writes an element of its own, the vector
    // never moves and no lock is needed.
    std::vector<QString> paths(WRITERS);
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w) {
        // w is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        threads.emplace_back([&, w] {
            paths[w] = publish_new_file(
                dir.path(), [](int k) { return QStringLiteral("n_%1").arg(k); },
                QByteArray::number(w));
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    for (int w = 0; w < WRITERS; ++w) {
        // Each file holds its writer's number, so two writers given the same name would show as a
        // wrong number in one of them.
        EXPECT_EQ(read_all(paths[w]), QByteArray::number(w));
    }
    EXPECT_EQ(entries(dir.path()).size(), WRITERS);
}

TEST(PublishNewFile, EveryInjectedFailureLeavesNothingAndSaysWhy) {
    // Three of the five bytes pass before the Write fault, so part of a file exists by then. A
    // failing Rename must be reported as an error and not taken for a name in use.
    const InjectedFault cases[] = {
        {FileStep::Open, 0, EACCES, "没有权限"},
        {FileStep::Write, 3, ENOSPC, "磁盘空间不足"},
        {FileStep::Flush, 0, EIO, "磁盘读写错误"},
        {FileStep::Rename, 0, EBUSY, "文件正被占用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        QTemporaryDir dir;
        ScopedFileFault fault({c.step, c.after_bytes, c.error, ".png"});
        try {
            // The same name comes back whatever the attempt, so the whole message can be compared
            // below.
            publish_new_file(
                dir.path(), [](int) { return QStringLiteral("new.png"); }, "bytes");
            FAIL() << "no failure";
        } catch (const OperationFailed& error) {
            EXPECT_EQ(error.message(), QStringLiteral("无法写入文件 %1：%2")
                                           .arg(QDir::toNativeSeparators(dir.filePath("new.png")),
                                                QString::fromUtf8(c.reason)));
        }
        EXPECT_TRUE(fault.fired());
        // There was no file before, so neither the named file nor a temporary one may remain.
        EXPECT_EQ(entries(dir.path()), QStringList());
    }
}

// Names of new files never repeat, so their writes clear what any killed
// writer left in the folder, not only leftovers of the same name.
TEST(PublishNewFile, AKillLeavesNoNamedFileAndTheNextWriteClearsTheRest) {
    QTemporaryDir dir;
    const QByteArray bytes(400 * 1024, 'x');
    int run = 0;
    testing::kill_during(
        20, std::chrono::milliseconds(30),
        [&] {
            publish_new_file(
                dir.path(),
                [&](int k) { return QStringLiteral("img_%1_%2.png").arg(++run).arg(k); }, bytes);
        },
        [&](int) {
            // A killed writer may leave a temporary file, whose name begins with a dot. A file
            // under any other name has been published and must be complete.
            for (const QString& name : entries(dir.path())) {
                if (!name.startsWith('.')) {
                    EXPECT_EQ(read_all(dir.filePath(name)), bytes) << name.toStdString();
                }
            }
        });
    // A single write after the kills, under a name not used before, has to clear the temporary
    // files of all the earlier ones.
    const QString last = publish_new_file(
        dir.path(), [](int) { return QStringLiteral("last.png"); }, "x");
    for (const QString& name : entries(dir.path())) {
        EXPECT_FALSE(name.startsWith('.')) << "left behind: " << name.toStdString();
    }
    EXPECT_EQ(read_all(last), "x");
}

// A finished input moves into its folder; a move that cannot be made
// leaves both files as they were and names both with the reason in Chinese.
TEST(MoveFile, MovesWithoutReplacingAndSaysWhyInChinese) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("已完成")));
    replace_file(dir.filePath("商品 1.png"), "image");
    // Only the folder may remain in the list below: the source has to be gone, not copied.
    move_file(dir.filePath("商品 1.png"), dir.filePath("已完成/商品 1.png"));
    EXPECT_EQ(read_all(dir.filePath("已完成/商品 1.png")), "image");
    EXPECT_EQ(entries(dir.path()), QStringList{"已完成"});

    replace_file(dir.filePath("taken.png"), "mine");
    replace_file(dir.filePath("已完成/taken.png"), "someone else's");
    struct Case {
        const char* name;
        QString source;
        QString target;
        const char* reason;
    };
    // The cases run on the same files and count on each other to change nothing: the third one
    // still needs the taken.png that the first failed to move.
    const std::vector<Case> cases = {
        {"the name is taken", "taken.png", "已完成/taken.png", "文件已存在"},
        {"the source is gone", "gone.png", "已完成/gone.png", "文件或文件夹不存在"},
        {"the folder is gone", "taken.png", "没有的文件夹/taken.png", "文件或文件夹不存在"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = dir.filePath(c.source);
        const QString target = dir.filePath(c.target);
        // Stays empty if nothing is thrown, so the comparison below also fails for a move that
        // wrongly succeeds.
        QString message;
        try {
            move_file(source, target);
        } catch (const OperationFailed& e) {
            message = QString::fromUtf8(e.what());
        }
        EXPECT_EQ(message, QStringLiteral("无法移动文件 %1 到 %2：%3")
                               .arg(QDir::toNativeSeparators(source),
                                    QDir::toNativeSeparators(target), QString::fromUtf8(c.reason)));
        EXPECT_EQ(read_all(dir.filePath("taken.png")), "mine");
        EXPECT_EQ(read_all(dir.filePath("已完成/taken.png")), "someone else's");
        // The target folder must show neither a new file nor a temporary one after a failed move.
        EXPECT_EQ(entries(dir.filePath("已完成")), (QStringList{"taken.png", "商品 1.png"}));
    }
}

// An output folder on another disk than the input folder: the image is
// copied whole and then leaves its folder; a taken name there stops the
// move before the source is touched, and leaves no temporary file.
TEST(MoveFile, AcrossDisksCopiesWholeThenRemovesTheSource) {
    QTemporaryDir dir;
    QTemporaryDir other(QStringLiteral("/dev/shm/pavro-move-XXXXXX"));
    struct stat here {};
    struct stat there {};
    // Two paths are on different file systems when their st_dev differs. Without a second one the
    // move would be a plain rename and the copying would go untested, so the test is skipped.
    if (!other.isValid() || ::stat(QFile::encodeName(dir.path()).constData(), &here) != 0 ||
        ::stat(QFile::encodeName(other.path()).constData(), &there) != 0 ||
        here.st_dev == there.st_dev) {
        GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
    }
    replace_file(dir.filePath("图.png"), "image");
    move_file(dir.filePath("图.png"), other.filePath("图.png"));
    EXPECT_EQ(read_all(other.filePath("图.png")), "image");
    EXPECT_EQ(entries(dir.path()), QStringList{});

    replace_file(dir.filePath("图.png"), "second image");
    // The name is taken by the image moved above, so the move must throw. The checks after it make
    // sure that both images are intact and that no temporary file is left on the other disk.
    EXPECT_THROW(move_file(dir.filePath("图.png"), other.filePath("图.png")), OperationFailed);
    EXPECT_EQ(read_all(dir.filePath("图.png")), "second image");
    EXPECT_EQ(read_all(other.filePath("图.png")), "image");
    EXPECT_EQ(entries(other.path()), QStringList{"图.png"});
}

TEST(SystemErrorReason, NamesCommonErrorsAndNumbersTheRest) {
    // EPERM gives the same words as EACCES in the cases above. A number without a text of its own
    // is shown as it is, so the message still says something that can be looked up.
    EXPECT_EQ(system_error_reason(ENOSPC), "磁盘空间不足");
    EXPECT_EQ(system_error_reason(EISDIR), "这是一个文件夹");
    EXPECT_EQ(system_error_reason(EPERM), "没有权限");
    EXPECT_EQ(system_error_reason(99999), "系统错误 99999");
}

}  // namespace
}  // namespace pavro
