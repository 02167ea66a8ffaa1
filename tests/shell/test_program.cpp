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
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using pavro::testing::core_app;

// Each test runs its own copy, so the data, output and config folders looked for beside it start
// out absent. QFile::copy carries the permissions over, which keeps the copy executable. A failed
// copy is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value;
// the path is returned all the same, and starting it then fails too.
QString copy_program(const QTemporaryDir& dir) {
    const QString target = QDir(dir.path()).filePath(QStringLiteral("PavroAI"));
    EXPECT_TRUE(QFile::copy(QStringLiteral(PAVRO_PROGRAM_PATH), target));
    return target;
}

// Starts from the caller's environment and overrides three entries: the offscreen platform needs
// no display, and the two XDG folders point into the test's folder. Tests that need another
// platform change the returned copy.
QProcessEnvironment headless_env(const QTemporaryDir& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    return env;
}

// Polled while the program starts, so a missing file, an unreadable database and a missing line
// all give the same answer, false, and the caller simply asks again. The file check comes first,
// so that no Store is opened on a path where the program has not yet made its database.
bool started_line_stored(const QString& db_path) {
    if (!QFile::exists(db_path)) {
        return false;
    }
    // An exception here means "not yet": the program may be in the middle of creating or writing
    // the database at this moment.
    try {
        // The catalog path is derived from the database path: "<dir>/data/system.db" gives
        // "<dir>/data/../config/relays.json", which is the config folder beside the program.
        pavro::Store store(
            db_path, QFileInfo(db_path).absolutePath() + QStringLiteral("/../config/relays.json"));
        for (const auto& row : store.logs()) {
            // The whole message is compared, so a changed wording of the start-up line makes the
            // waits of these tests run out.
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
    // This wait covers only the launch of the process; whether the program has come up is decided
    // below by its stored line.
    ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();

    const QString db = QDir(dir.path()).filePath(QStringLiteral("data/system.db"));
    QElapsedTimer timer;
    timer.start();
    // Asks every 100 ms for up to 30 seconds. The stored line is used as the signal because it
    // shows that the database is open and written, which a running process alone does not.
    while (!started_line_stored(db) && timer.elapsed() < 30000) {
        QThread::msleep(100);
    }
    // Asked once more, because the loop also ends when its time is up; the program's error output
    // then explains the failure.
    ASSERT_TRUE(started_line_stored(db)) << process.readAllStandardError().toStdString();
    EXPECT_TRUE(QDir(dir.path()).exists(QStringLiteral("output")));
    EXPECT_TRUE(QDir(dir.path()).exists(QStringLiteral("config")));

    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(15000));
    // A process that dies of an unhandled SIGTERM is reported as CrashExit, so NormalExit shows
    // that the program caught the signal and ended by itself. The exit code below has a meaning
    // only in that case.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

namespace {

// One run of the program in the two tests that end it while something stands open: what to do in
// its window first, and what should then be open.
struct BoxCase {
    // Goes into the failure trace, to tell which case of the loop failed.
    const char* what;
    QStringList steps;  // for the program driver; empty: no box
    QString open_box;   // the title of the box standing open at SIGTERM
};

// The program's database after it ended: closed cleanly (its write-ahead
// journal folded back and removed), readable, with the start-up line.
void expect_clean_database(const QString& db) {
    // Checked before the database is opened again below: opening and closing it here could itself
    // fold the journal back and hide that the program had left it behind.
    EXPECT_FALSE(QFile::exists(db + QStringLiteral("-wal"))) << "the database was not closed";
    EXPECT_TRUE(started_line_stored(db));
}

}  // namespace

// A logout or `kill` while a box or dialog stands open ends the program like
// a close without one: exit code 0 and the database closed.
TEST(Program, TerminateWhileABoxIsOpenEndsCleanly) {
    core_app();
    // The steps run in order and end with the box that must stand open. In the fourth case the
    // relay form is saved while its name and address are still empty, which raises the 提示 warning
    // over the dialog.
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
        {"the closing box of a demonstration",
         {QStringLiteral("click:通用采集"), QStringLiteral("type:关键词 / URL=猫咪"),
          QStringLiteral("click:开始采集"), QStringLiteral("box:演示结束，未生成任何文件")},
         QStringLiteral("演示结束，未生成任何文件")},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that a database or report left by the case before cannot
        // pass for this one's.
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString program = copy_program(dir);
        // The driver's answer file: its appearance says that the steps are done, its content is
        // the title of the open box.
        const QString report = QDir(dir.path()).filePath(QStringLiteral("box-open"));
        QProcessEnvironment env = headless_env(dir);
        // The driver library is loaded into the program only when there are steps to perform; the
        // "no box" case runs the program as it is.
        if (!c.open_box.isEmpty()) {
            env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PAVRO_PROGRAM_DRIVER));
            // One step per line, so a step may hold spaces, colons and "=", as "type:关键词 / URL=猫咪"
            // does, but no line break.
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
        // What counts as ready depends on the case: without a box the stored start-up line, with
        // one the driver's report.
        const auto ready = [&] {
            return c.open_box.isEmpty() ? started_line_stored(db) : QFile::exists(report);
        };
        while (!ready() && timer.elapsed() < 30000 && process.state() == QProcess::Running) {
            QThread::msleep(100);
        }
        // SIGTERM must not be sent before this holds, or the case would test a program that is
        // still starting.
        ASSERT_TRUE(ready()) << process.readAllStandardError().toStdString();
        if (!c.open_box.isEmpty()) {
            QFile opened(report);
            ASSERT_TRUE(opened.open(QIODevice::ReadOnly));
            // Makes sure that the signal meets the intended box and not some other one that
            // happened to open.
            EXPECT_EQ(QString::fromUtf8(opened.readAll()), c.open_box);
        }

        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        // Kept in a variable so that a program that hangs is killed and waited for before the
        // assertion below leaves the test.
        const bool finished = process.waitForFinished(15000);
        if (!finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        ASSERT_TRUE(finished) << "the program did not end on SIGTERM";
        // Read once and kept, because reading empties the buffer; a second read in the next
        // message would give nothing.
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err;
        EXPECT_EQ(process.exitCode(), 0) << err;
        // Comes after the process has ended, since the journal may rightly exist while the program
        // still runs.
        expect_clean_database(db);
    }
}

// Here the program has to end by itself, without a signal: exit code 1 and a single line that
// mentions the display.
TEST(Program, WithoutADisplaySaysSoInOneLine) {
    core_app();
    QTemporaryDir dir;
    const QString program = copy_program(dir);

    QProcessEnvironment env = headless_env(dir);
    // The offscreen platform set by headless_env has to go as well as the two display names
    // inherited from the caller; with one of them left, the program could still find somewhere to
    // show its window.
    for (const char* name_of : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        env.remove(QString::fromLatin1(name_of));
    }
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    ASSERT_TRUE(process.waitForFinished(15000)) << process.errorString().toStdString();
    EXPECT_EQ(process.exitCode(), 1);
    // Trimming drops the final line break, so "text\n" counts 0 breaks and passes, while "a\nb\n"
    // counts 1 and fails.
    const QString err = QString::fromUtf8(process.readAllStandardError()).trimmed();
    EXPECT_EQ(err.count(QLatin1Char('\n')), 0) << err.toStdString();
    // Needed beside the count, because empty output has no line breaks either.
    EXPECT_TRUE(err.contains(QStringLiteral("图形显示"))) << err.toStdString();
}

namespace {

// A virtual X display of this test's own, with no window manager: the test
// itself plays the window manager's part.
class VirtualDisplay {
  public:
    // Starts Xvfb on the first free display number. Each way of failing leaves the name empty,
    // which the test takes as a reason to skip, not to fail.
    VirtualDisplay() {
        const QString server = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (server.isEmpty()) {
            return;
        }
        // The start depends on the process id, so that test processes running side by side tend to
        // begin at different numbers: id 1234 gives 90 + 34 = 124. The search goes up from there
        // and ends at 399.
        for (int number = 90 + static_cast<int>(::getpid() % 50); number < 400; ++number) {
            const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(number);
            // Either file marks the number as taken, even one left by a server that is gone.
            if (QFile::exists(socket) ||
                QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(number))) {
                continue;
            }
            // Listens on the local socket only, with one screen of 24-bit colour.
            _process.start(server, {QStringLiteral(":%1").arg(number), QStringLiteral("-nolisten"),
                                    QStringLiteral("tcp"), QStringLiteral("-screen"),
                                    QStringLiteral("0"), QStringLiteral("1280x1024x24")});
            if (!_process.waitForStarted(10000)) {
                return;
            }
            QElapsedTimer timer;
            timer.start();
            // A started process is not yet a server that accepts clients; the socket file appears
            // once it listens.
            while (!QFile::exists(socket) && timer.elapsed() < 10000 &&
                   _process.state() == QProcess::Running) {
                QThread::msleep(50);
            }
            if (QFile::exists(socket) && _process.state() == QProcess::Running) {
                _name = QStringLiteral(":%1").arg(number);
            }
            // Only the first free number is tried; a server that did not come up there is not
            // followed by another.
            return;
        }
    }
    ~VirtualDisplay() {
        // Asks the server to end and kills it after five seconds. When no server was started,
        // these calls do nothing and return at once.
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    // The object owns a running server, which must be stopped once and by one owner.
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // ":N", or empty when no display could be started.
    const QString& name() const { return _name; }

  private:
    QProcess _process;
    // Set only after the server's socket was seen, so a name that is not empty belongs to a
    // display that came up.
    QString _name;
};

// Asks the server for the number of an atom and waits for the reply. The 0 creates the atom if it
// does not exist yet; a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom_named(xcb_connection_t* connection, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection,
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    // xcb hands replies over as malloc memory that the caller frees; free accepts the null of a
    // failed request.
    std::free(reply);
    return atom;
}

// The top-level window titled `title`; XCB_WINDOW_NONE when there is none.
xcb_window_t window_titled(xcb_connection_t* connection, const QString& title) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t name_atom = atom_named(connection, "_NET_WM_NAME");
    // Looking at the direct children of the root is enough, because no window manager is there to
    // wrap the windows in frames.
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
    if (tree == nullptr) {
        return XCB_WINDOW_NONE;
    }
    xcb_window_t found = XCB_WINDOW_NONE;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree) && found == XCB_WINDOW_NONE; ++i) {
        // Reads up to 1024 units of four bytes, 4096 bytes, and leaves the property in place. A
        // window that vanished since the tree was read gives a null reply and is passed over; one
        // without the property gives an empty name.
        xcb_get_property_reply_t* property =
            xcb_get_property_reply(connection,
                                   xcb_get_property(connection, 0, children[i], name_atom,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
                                   nullptr);
        if (property != nullptr) {
            // The value has no terminating zero, so its length must be passed along.
            const QString name =
                QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(property)),
                                  xcb_get_property_value_length(property));
            if (name == title) {
                found = children[i];
            }
            std::free(property);
        }
    }
    std::free(tree);
    return found;
}

// What a window manager sends when the user closes a window with its close
// button: WM_DELETE_WINDOW of the WM_PROTOCOLS.
void send_close_request(xcb_connection_t* connection, xcb_window_t window) {
    // Zeroed first, so that the data words not set below are sent as 0.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom_named(connection, "WM_PROTOCOLS");
    event.data.data32[0] = atom_named(connection, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which is the program.
    xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    // Sending asks for no reply, so without the flush the request could stay in this side's
    // buffer.
    xcb_flush(connection);
}

}  // namespace

// The first close request of the window manager ends the program with exit
// code 0, whatever box stands open over the window.
TEST(Program, TheWindowManagersFirstCloseEndsTheProgramWhateverBoxIsOpen) {
    core_app();
    // One server serves all the cases and outlives each program started on it.
    const VirtualDisplay display;
    if (display.name().isEmpty()) {
        GTEST_SKIP() << "no X server for tests (Xvfb) could be started";
    }
    // Compared as a whole by window_titled, so the two spaces before the number matter.
    const QString title = QStringLiteral("Pavro AI  11.2 Commercial Desktop");
    // Unlike in the SIGTERM test, the "no box" case has a step too, so the driver runs each time
    // and its report can be awaited in the same way.
    const std::vector<BoxCase> cases = {
        {"no box", {QStringLiteral("window:") + title}, {}},
        {"the 提示 box of 检查更新",
         {QStringLiteral("click:检查更新"), QStringLiteral("box:提示")},
         QStringLiteral("提示")},
        {"the closing box of a demonstration",
         {QStringLiteral("click:通用采集"), QStringLiteral("type:关键词 / URL=猫咪"),
          QStringLiteral("click:开始采集"), QStringLiteral("box:演示结束，未生成任何文件")},
         QStringLiteral("演示结束，未生成任何文件")},
    };
    for (const BoxCase& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString program = copy_program(dir);
        const QString report = QDir(dir.path()).filePath(QStringLiteral("box-open"));
        QProcessEnvironment env = headless_env(dir);
        // Replaces the offscreen platform: a close request can reach only a window that exists on
        // the X server.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display.name());
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PAVRO_PROGRAM_DRIVER));
        env.insert(QStringLiteral("PAVRO_TEST_DRIVER_STEPS"), c.steps.join(QLatin1Char('\n')));
        env.insert(QStringLiteral("PAVRO_TEST_DRIVER_REPORT"), report);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(10000)) << process.errorString().toStdString();

        xcb_connection_t* connection =
            xcb_connect(display.name().toLocal8Bit().constData(), nullptr);
        // xcb_connect returns an object even when it fails, so the error has to be asked for.
        ASSERT_EQ(xcb_connection_has_error(connection), 0);
        // Disconnects at the end of each case, and also when an assertion below leaves the test
        // early.
        const auto disconnect = qScopeGuard([connection] { xcb_disconnect(connection); });
        xcb_window_t window = XCB_WINDOW_NONE;
        QElapsedTimer timer;
        timer.start();
        // Waits for two things that come independently: the driver's report and the main window on
        // the display. The window is looked up anew on each pass.
        while ((!QFile::exists(report) || window == XCB_WINDOW_NONE) && timer.elapsed() < 30000 &&
               process.state() == QProcess::Running) {
            QThread::msleep(100);
            window = window_titled(connection, title);
        }
        ASSERT_TRUE(QFile::exists(report)) << process.readAllStandardError().toStdString();
        ASSERT_NE(window, XCB_WINDOW_NONE) << "the main window was not found on the display";

        // Goes to the main window and not to the box in front of it, as the title was used to find
        // it.
        send_close_request(connection, window);
        const bool finished = process.waitForFinished(15000);
        if (!finished) {
            process.kill();
            process.waitForFinished(5000);
        }
        ASSERT_TRUE(finished) << "the program went on after the first close request";
        const std::string err = process.readAllStandardError().toStdString();
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << err;
        EXPECT_EQ(process.exitCode(), 0) << err;
        expect_clean_database(QDir(dir.path()).filePath(QStringLiteral("data/system.db")));
    }
}
