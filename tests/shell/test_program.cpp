// The real program, started headless from a copy in a fresh folder: it comes
// up, writes its start-up line, and shuts down cleanly when asked to close.
#include "desktop_app/store/store.h"
#include "tests/support/core_app.h"
#include "tests/support/gtest_qt.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <vector>

namespace {

using pavro::testing::core_app;

QString copy_program(const QTemporaryDir& dir) {
    const QString target = QDir(dir.path()).filePath(QStringLiteral("PavroAI"));
    EXPECT_TRUE(QFile::copy(QStringLiteral(PAVRO_PROGRAM_PATH), target));
    return target;
}

QProcessEnvironment headless_env(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    return env;
}

bool started_line_stored(const QString& db_path) {
    if (!QFile::exists(db_path)) {
        return false;
    }
    try {
        pavro::Store store(
            db_path, QFileInfo(db_path).absolutePath() + QStringLiteral("/../config/relays.json"));
        for (const auto& row : store.logs()) {
            if (row.message == QStringLiteral("桌面软件启动成功 → system.db")) {
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

}  // namespace

TEST(Program, ComesUpHeadlessAndClosesCleanlyOnTerminate) {
    core_app();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = copy_program(dir);

    QProcess process;
    process.setProcessEnvironment(headless_env(dir));
    process.start(program, {});
    ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();

    const QString db = QDir(dir.path()).filePath(QStringLiteral("data/system.db"));
    QElapsedTimer timer;
    timer.start();
    while (!started_line_stored(db) && timer.elapsed() < 30000) {
        QThread::msleep(100);
    }
    ASSERT_TRUE(started_line_stored(db)) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(QDir(dir.path()).exists(QStringLiteral("output")));
    EXPECT_TRUE(QDir(dir.path()).exists(QStringLiteral("config")));

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

namespace {

struct BoxCase {
    const char* what;
    QStringList steps;  // for the program driver; empty: no box
    QString open_box;   // the title of the box standing open at SIGTERM
};

// The program's database after it ended: closed cleanly (its write-ahead
// journal folded back and removed), readable, with the start-up line.
void expect_clean_database(const QString& db) {
    EXPECT_FALSE(QFile::exists(db + QStringLiteral("-wal"))) << "the database was not closed";
    EXPECT_TRUE(started_line_stored(db));
}

}  // namespace

// A logout or `kill` while a box or dialog stands open ends the program like
// a close without one: exit code 0 and the database closed.
TEST(Program, TerminateWhileABoxIsOpenEndsCleanly) {
    core_app();
    const std::vector<BoxCase> cases = {
        {"no box", {}, {}},
        {"the 提示 box",
         {QStringLiteral("click:检查更新"), QStringLiteral("box:提示")},
         QStringLiteral("提示")},
        {"the relay dialog",
         {QStringLiteral("click:中转站管理"), QStringLiteral("box:中转站管理")},
         QStringLiteral("中转站管理")},
        {"a 提示 box over the relay dialog",
         {QStringLiteral("click:中转站管理"), QStringLiteral("box:中转站管理"),
          QStringLiteral("click:保存中转"), QStringLiteral("box:提示")},
         QStringLiteral("提示")},
        {"the 完成 box of a demonstration",
         {QStringLiteral("click:通用采集"), QStringLiteral("type:关键词 / URL=猫咪"),
          QStringLiteral("click:开始生成"), QStringLiteral("box:完成")},
         QStringLiteral("完成")},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString program = copy_program(dir);
        const QString report = QDir(dir.path()).filePath(QStringLiteral("box-open"));
        QProcessEnvironment env = headless_env(dir);
        if (!c.open_box.isEmpty()) {
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PAVRO_PROGRAM_DRIVER));
            env.insert(QStringLiteral("PAVRO_TEST_DRIVER_STEPS"), c.steps.join(QLatin1Char('\n')));
            env.insert(QStringLiteral("PAVRO_TEST_DRIVER_REPORT"), report);
        }
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();

        const QString db = QDir(dir.path()).filePath(QStringLiteral("data/system.db"));
        QElapsedTimer timer;
        timer.start();
        const auto ready = [&] {
            return c.open_box.isEmpty() ? started_line_stored(db) : QFile::exists(report);
        };
        while (!ready() && timer.elapsed() < 30000 && process.state() == QProcess::Running) {
            QThread::msleep(100);
        }
        ASSERT_TRUE(ready()) << process.readAllStandardError().toStdString();
        if (!c.open_box.isEmpty()) {
            QFile opened(report);
            ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
            EXPECT_EQ(QString::fromUtf8(opened.readAll()), c.open_box);
        }

        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        const bool finished = process.waitForFinished(15000);
        if (!finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        ASSERT_TRUE(finished) << "the program did not end on SIGTERM";
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err;
        EXPECT_EQ(process.exitCode(), 0) << err;
        expect_clean_database(db);
    }
}

TEST(Program, WithoutADisplaySaysSoInOneLine) {
    core_app();
    QTemporaryDir dir;
    const QString program = copy_program(dir);

    QProcessEnvironment env = headless_env(dir);
    for (const char* name_of : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        env.remove(QString::fromLatin1(name_of));
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    ASSERT_TRUE(process.waitForFinished(15000)) << process.errorString().toStdString();
    EXPECT_EQ(process.exitCode(), 1);
    const QString err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    EXPECT_EQ(err.count(QLatin1Char('\n')), 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("图形显示"))) << err.toStdString();
}
