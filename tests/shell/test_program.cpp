// The real program, started headless from a copy in a fresh folder: it comes
// up, writes its start-up line, and shuts down cleanly when asked to close.
#include "desktop_app/store/store.h"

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

namespace {

QCoreApplication& core_app() {
    static int argc = 1;
    static char name[] = "program-test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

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
        pavro::Store store(db_path, QFileInfo(db_path).absolutePath() +
                                             QStringLiteral("/../config/relays.json"));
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
    ASSERT_TRUE(process.waitForStarted(10000));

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
    ASSERT_TRUE(process.waitForFinished(15000));
    EXPECT_EQ(process.exitCode(), 1);
    const QString err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    EXPECT_EQ(err.count(QLatin1Char('\n')), 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("图形显示"))) << err.toStdString();
}
