// The Debian package, built with cpack and unpacked into a temporary root with
// dpkg-deb: it holds the program, its link, menu entry and icon; the installed
// program, started headless from there, keeps its files in the user's data
// folder and says so in its log, while the same executable copied out on its
// own keeps them beside itself.
#include "desktop_app/store/app_paths.h"
#include "desktop_app/store/store.h"
#include "tests/support/core_app.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Both texts are compared with what the program stores in its log, so a change of wording there
// has to be repeated here.
const QString STARTED_LINE = QStringLiteral("桌面软件启动成功 → system.db");
// The placeholder takes the folder's canonical path. Filled with an empty string, it leaves the
// fixed beginning, which the copied-program check uses to search for any such line.
const QString WHERE_LINE = QStringLiteral("数据、配置和输出文件夹位于：%1");

using pavro::testing::core_app;

// The result of one tool run. When ok is false, output holds either what the tool printed or the
// reason it did not start or finish, so callers can put it straight into a failure message.
struct ToolResult {
    bool ok = false;
    QString output;
};

ToolResult run_tool(const QString& program, const QStringList& arguments) {
    QProcess process;
    // Error output is merged in, so that a failing tool's own explanation reaches the test's
    // message.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        return {false, program + QStringLiteral(": ") + process.errorString()};
    }
    // Up to five minutes are allowed. After that the tool is killed and waited for briefly, so
    // that it is not left running when the QProcess object goes away.
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished(5000);
        return {false, program + QStringLiteral(" did not finish")};
    }
    const QString output = QString::fromLocal8Bit(process.readAll());
    // Both conditions are needed, since an exit code means something only after a normal exit and
    // not after a crash.
    return {process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0, output};
}

// Logged messages of the database at `base`/data/system.db, oldest first.
QStringList stored_log(const QString& base) {
    const QDir dir(base);
    // While the program is still starting there is no database yet. That gives an empty log
    // instead of opening a store on a missing file.
    if (!QFile::exists(dir.filePath(QStringLiteral("data/system.db")))) {
        return {};
    }
    try {
        pavro::Store store(dir.filePath(QStringLiteral("data/system.db")),
                           dir.filePath(QStringLiteral("config/relays.json")));
        QStringList messages;
        for (const auto& row : store.logs()) {
            messages << row.message;
        }
        return messages;
    } catch (...) {
        // A store that cannot be opened or read at this moment counts as an empty log. The waiting
        // loop simply asks again at its next turn.
        return {};
    }
}

// Hidden entries are included so that stray dot files are noticed, and the order is by name so
// that the result can be compared with a fixed list.
QStringList entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                                  QDir::Name);
}

// The program started headless; ended the way a desktop logout ends it.
class RunningProgram {
  public:
    // The environment has to be set before the start to reach the program. The start is not
    // checked here: a program that fails to start never logs the awaited line, and the wait
    // reports it.
    RunningProgram(const QString& program, const QProcessEnvironment& env) {
        _process.setProcessEnvironment(env);
        _process.start(program, {});
    }
    ~RunningProgram() {
        // Reached with the program still running when a failed assertion leaves the check early;
        // killing it keeps it from outliving the test and its temporary folder.
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    // Waits until the log stored under `base` holds `message`.
    bool wait_for_line(const QString& base, const QString& message) {
        // Looks ten times a second for up to 30 seconds, and stops sooner once the process is seen
        // to have ended.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 30000 && _process.state() != QProcess::NotRunning) {
            if (stored_log(base).contains(message)) {
                return true;
            }
            QThread::msleep(100);
        }
        // One last look, for a line stored after the previous poll but before the loop ended.
        return stored_log(base).contains(message);
    }

    // SIGTERM closes the window as its close button does; the exit must be clean.
    bool terminate_cleanly() {
        ::kill(static_cast<pid_t>(_process.processId()), SIGTERM);
        // A process that dies from the signal itself does not count as a normal exit, so this
        // passes only if the program handles SIGTERM and then returns 0 within 15 seconds.
        return _process.waitForFinished(15000) && _process.exitStatus() == QProcess::NormalExit &&
               _process.exitCode() == 0;
    }

    // Reading empties the buffer, so a second call returns only what has arrived since.
    std::string errors() { return _process.readAllStandardError().toStdString(); }

  private:
    QProcess _process;
};

// The unpacked package: unpacked once for every check.
struct Unpacked {
    QString deb;
    QString root;
    // The path must be given without a leading slash: QDir::filePath returns an absolute path
    // unchanged, which would point at the real system instead of the unpacked root.
    QString in_root(const QString& path) const { return QDir(root).filePath(path); }
};

// A headless session of a user whose home is `home`.
QProcessEnvironment session(const QString& home, const QString& data_home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QDir(home).filePath(QStringLiteral("run")));
    // An empty data_home means the variable is unset. It has to be removed explicitly, because the
    // environment starts as a copy of the tester's own, which may define it.
    if (data_home.isEmpty()) {
        env.remove(QStringLiteral("XDG_DATA_HOME"));
    } else {
        env.insert(QStringLiteral("XDG_DATA_HOME"), data_home);
    }
    return env;
}

void check_contents(const Unpacked& package) {
    const QFileInfo program(package.in_root(QStringLiteral("usr/lib/pavroai/PavroAI")));
    EXPECT_TRUE(program.isFile() && program.isExecutable());
    // An exact comparison: the folder holds the executable and the marker and nothing else. The
    // same list is expected again after the program has run.
    EXPECT_EQ(entries(program.absolutePath()),
              QStringList({QStringLiteral("PavroAI"), pavro::INSTALLED_MARKER}));

    QFile desktop(package.in_root(QStringLiteral("usr/share/applications/pavroai.desktop")));
    ASSERT_TRUE(desktop.open(QIODevice::ReadOnly));
    // Splitting into lines makes the later checks match whole lines, so "Exec=pavroai" with
    // anything appended would not pass.
    const QStringList lines = QString::fromUtf8(desktop.readAll()).split(QLatin1Char('\n'));
    EXPECT_EQ(lines.first(), QStringLiteral("[Desktop Entry]"));
    EXPECT_TRUE(lines.contains(QStringLiteral("Type=Application")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Name=Pavro AI")));
    // The menu entry starts the command the package puts on the path, with the
    // icon the package installs.
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=pavroai")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Icon=pavroai")));
    const QFileInfo link(package.in_root(QStringLiteral("usr/bin/pavroai")));
    EXPECT_TRUE(link.isSymLink());
    // Resolving the link inside the unpacked root also requires a relative target; an absolute one
    // would lead out of the root to the real /usr.
    EXPECT_EQ(link.canonicalFilePath(), program.canonicalFilePath());

    QFile icon(
        package.in_root(QStringLiteral("usr/share/icons/hicolor/scalable/apps/pavroai.svg")));
    ASSERT_TRUE(icon.open(QIODevice::ReadOnly));
    QXmlStreamReader svg(&icon);
    ASSERT_TRUE(svg.readNextStartElement());
    EXPECT_EQ(svg.name(), QStringLiteral("svg"));
    EXPECT_FALSE(svg.attributes().value(QStringLiteral("viewBox")).isEmpty());
    // Reads through to the end, because an XML error after the root element is reported only once
    // the reader gets there.
    while (!svg.atEnd()) {
        svg.readNext();
    }
    EXPECT_FALSE(svg.hasError()) << svg.errorString().toStdString();

    // Asked for two fields, dpkg-deb prints each with its name in front, which is why the output
    // is expected to begin with "Package: ".
    const ToolResult control = run_tool(
        QStringLiteral(PAVRO_DPKG_DEB),
        {QStringLiteral("-f"), package.deb, QStringLiteral("Package"), QStringLiteral("Depends")});
    ASSERT_TRUE(control.ok) << control.output.toStdString();
    EXPECT_TRUE(control.output.startsWith(QStringLiteral("Package: pavroai\n")))
        << control.output.toStdString();
    for (const char* needed :
         {"libqt6widgets6", "libqt6gui6", "libcurl4", "libsqlite3-0", "libsodium23",
          "qt6-qpa-plugins", "qt6-image-formats-plugins", "fonts-noto-cjk"}) {
        // A substring match, so a version condition or a suffix after the package name is
        // accepted.
        EXPECT_TRUE(control.output.contains(QLatin1String(needed))) << needed << " missing from\n"
                                                                    << control.output.toStdString();
    }
}

void check_installed_run(const Unpacked& package, const QString& home) {
    struct Case {
        const char* name;
        bool xdg_data_home;  // set, or unset so that ~/.local/share is used
    };
    // Both runs share one home but end up in different folders, xdg/data/PavroAI and
    // .local/share/PavroAI, so files left by the first cannot satisfy the second.
    for (const Case& c : {Case{"XDG_DATA_HOME set", true}, Case{"XDG_DATA_HOME unset", false}}) {
        SCOPED_TRACE(c.name);
        const QString data_home =
            c.xdg_data_home ? QDir(home).filePath(QStringLiteral("xdg/data")) : QString();
        const QString base =
            QDir(c.xdg_data_home ? data_home : home + QStringLiteral("/.local/share"))
                .filePath(QStringLiteral("PavroAI"));

        // Started through the link in usr/bin, as the menu entry does. The object lives for one
        // turn of the loop, so this program is gone before the next one starts.
        RunningProgram program(package.in_root(QStringLiteral("usr/bin/pavroai")),
                               session(home, data_home));
        ASSERT_TRUE(program.wait_for_line(base, STARTED_LINE)) << program.errors();
        // This has to follow the wait for the started line: canonicalPath gives an empty string
        // for a folder that does not exist, and by then the program has created it.
        ASSERT_TRUE(program.wait_for_line(base, WHERE_LINE.arg(QDir(base).canonicalPath())))
            << stored_log(base).join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(QFileInfo(base + QStringLiteral("/data/system.db")).isFile());
        EXPECT_TRUE(QFileInfo(base + QStringLiteral("/config/relays.json")).isFile());
        EXPECT_TRUE(QFileInfo(base + QStringLiteral("/output")).isDir());
        // Nothing is written beside the installed executable.
        EXPECT_EQ(entries(package.in_root(QStringLiteral("usr/lib/pavroai"))),
                  QStringList({QStringLiteral("PavroAI"), pavro::INSTALLED_MARKER}));
        EXPECT_TRUE(program.terminate_cleanly()) << program.errors();
    }
}

void check_copied_run(const Unpacked& package, const QString& home) {
    const QString folder = QDir(home).filePath(QStringLiteral("anywhere"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString copy = QDir(folder).filePath(QStringLiteral("PavroAI"));
    // The executable alone is copied and the marker stays behind, which is what makes this run
    // keep its files in its own folder.
    ASSERT_TRUE(QFile::copy(package.in_root(QStringLiteral("usr/lib/pavroai/PavroAI")), copy));
    // A data folder is still offered through the environment, so that finding nothing in it shows
    // the program chose its own folder over an available one.
    const QString data_home = QDir(home).filePath(QStringLiteral("xdg/copied"));

    RunningProgram program(copy, session(home, data_home));
    ASSERT_TRUE(program.wait_for_line(folder, STARTED_LINE)) << program.errors();
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/config/relays.json")).isFile());
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/output")).isDir());
    EXPECT_FALSE(QFileInfo::exists(data_home + QStringLiteral("/PavroAI/data")));
    // The empty argument reduces the text to its fixed beginning, and filter matches substrings,
    // so a location line naming any folder at all would be found.
    EXPECT_TRUE(stored_log(folder).filter(WHERE_LINE.arg(QString())).isEmpty());
    EXPECT_TRUE(program.terminate_cleanly()) << program.errors();
}

}  // namespace

// One scenario, so that the package is unpacked once.
TEST(Package, InstallsAProgramThatKeepsItsFilesInTheUserDataFolder) {
    core_app();
    // The build folder never holds the marker, so a program run there keeps
    // its files beside itself.
    EXPECT_FALSE(QFileInfo::exists(QFileInfo(QStringLiteral(PAVRO_PROGRAM_PATH)).absolutePath() +
                                   QLatin1Char('/') + pavro::INSTALLED_MARKER));

    // The package as the build makes it (target pavro_test_fixtures), of
    // this build of the program.
    const std::string make_it = "build it first: cmake --build " PAVRO_BUILD_DIR
                                " --target pavro_test_fixtures (make test does)";
    const QDir packages(QStringLiteral(PAVRO_PACKAGE_DIR));
    const QFileInfo made(packages.filePath(QStringLiteral("made.stamp")));
    ASSERT_TRUE(made.exists()) << "no package; " << make_it;
    // Equal times are accepted; a stamp older than the program means the package may hold an
    // earlier executable, and the checks would then describe the wrong build.
    ASSERT_TRUE(made.lastModified() >= QFileInfo(QStringLiteral(PAVRO_PROGRAM_PATH)).lastModified())
        << "the package is older than the program; " << make_it;
    const QStringList debs = packages.entryList({QStringLiteral("*.deb")});
    // With several packages in the folder it would be unclear which one belongs to this build, so
    // the test stops.
    ASSERT_EQ(debs.size(), 1);

    QTemporaryDir workspace;
    ASSERT_TRUE(workspace.isValid());
    const QDir dir(workspace.path());
    const Unpacked package{packages.filePath(debs.first()), dir.filePath(QStringLiteral("root"))};
    // The -x option only extracts the files into the given folder. Nothing is installed on the
    // system, and no administrator rights are needed.
    const ToolResult unpacked =
        run_tool(QStringLiteral(PAVRO_DPKG_DEB), {QStringLiteral("-x"), package.deb, package.root});
    ASSERT_TRUE(unpacked.ok) << unpacked.output.toStdString();

    const QString home = dir.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home + QStringLiteral("/run")));
    // The session's runtime folder must be accessible to its owner alone, as the XDG rules ask.
    // The mkpath call above creates the home along with it.
    QFile::setPermissions(home + QStringLiteral("/run"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    {
        SCOPED_TRACE("package contents");
        // A failed assertion inside a helper leaves just that helper, so the later blocks still
        // run. The trace text tells which of the three a failure belongs to.
        check_contents(package);
    }
    {
        SCOPED_TRACE("installed program");
        check_installed_run(package, home);
    }
    {
        SCOPED_TRACE("executable copied out of the installation");
        check_copied_run(package, home);
    }
}
