// The window frame, start-up in a fresh folder, start-up failures, the
// activity log and the status line.
#include "app_fixture.h"

#include <QScreen>

#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/store/store.h"
#include "tests/support/fake_http_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace pavro;
using namespace pavro::testing;

namespace {

// Runs the application window against a temporary folder and checks what reaches the disk, the
// dialogs, the log box and the status line. Log lines and status updates go through the Activity
// object and reach the widgets as queued events, so the tests call process_events before they read
// the window; stored lines are read through a Store instead. Several tests end the window's life
// on purpose: close() is followed by an explicit delivery of deferred deletions, after which the
// window pointer must be null. The start-up failure tests call start_app directly and look at its
// exit code.
QStringList box_lines(App* app) {
    QStringList lines = app->log_box_text().split(QLatin1Char('\n'));
    // Text that ends in a line break splits into one empty piece too many: "a\nb\n" gives "a", "b"
    // and "". An empty box gives a single empty piece, which becomes an empty list.
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Takes everything after the first ">>>", so "[2024-01-01 10:00:01] >>>text" gives "text" and a
// later ">>>" in the message is kept. A line without the mark gives an empty string.
QString message_of(const QString& line) {
    return line.section(QStringLiteral(">>>"), 1);
}

}  // namespace

TEST_F(AppTest, FirstStartInEmptyFolderCreatesFoldersAndLogsStartup) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    for (const QString& folder : {paths.data_dir, paths.output_dir, paths.config_dir}) {
        EXPECT_TRUE(QFileInfo(folder).isDir()) << folder.toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(paths.db_path));
    // The box is filled by queued events; without this call the start-up line could still be
    // missing from it.
    process_events();
    const QStringList lines = box_lines(app);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(message_of(lines.last()), QStringLiteral("桌面软件启动成功 → system.db"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] >>>)"))
                    .match(lines.last())
                    .hasMatch());
    EXPECT_TRUE(dialogs.shown.empty());
}

#ifndef _WIN32
namespace {

// The permission bits of `path`, -1 when it cannot be examined.
int mode_of(const QString& path) {
    struct stat info {};
    // stat takes the path as bytes in the file system's encoding, which encodeName supplies.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return -1;
    }
    // The mask drops the file type and keeps the permission bits together with setuid, setgid and
    // sticky, so a comparison with 0700 also requires those three to be clear.
    return static_cast<int>(info.st_mode & 07777);
}

}  // namespace
#endif

// Folders made beforehand by hand or by another tool (mode 0755) are closed
// to other users before the database is made in them, and the database
// itself is never readable by others.
TEST_F(AppTest, DataFoldersOpenToOthersAreClosedAtStart) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX folder modes: on Windows the data folder is private through the "
                    "access list of the user's own profile folder";
#else
    // The two layouts differ in who owns the base folder: in the installed one it belongs to the
    // user's data and is closed too, beside the executable it is the program's folder and keeps
    // its mode.
    const struct {
        const char* what;
        AppPaths paths;
    } cases[] = {
        {"installed: the user's data folder",
         AppPaths::in_user_data(dir.filePath(QStringLiteral("home/PavroAI")),
                                dir.filePath(QStringLiteral("bin")))},
        {"beside the executable", AppPaths::beside(dir.filePath(QStringLiteral("portable")))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the fixture's paths before start(), so the window and the checks below use the
        // same layout.
        paths = c.paths;
        ASSERT_TRUE(QDir().mkpath(paths.data_dir));
        // The modes are set explicitly because those of newly made folders depend on the umask of
        // the process running the test.
        ASSERT_EQ(::chmod(QFile::encodeName(paths.base_dir).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(paths.data_dir).constData(), 0755), 0);

        App* app = start();
        ASSERT_NE(app, nullptr);
        EXPECT_EQ(mode_of(paths.data_dir), 0700);
        EXPECT_EQ(mode_of(paths.base_dir), paths.installed ? 0700 : 0755)
            << "the program's own folder is left as it is";
        EXPECT_EQ(mode_of(paths.db_path), 0600);
        // The write-ahead file need not exist at this moment, so its mode is checked only when it
        // does.
        if (QFile::exists(paths.db_path + QStringLiteral("-wal"))) {
            EXPECT_EQ(mode_of(paths.db_path + QStringLiteral("-wal")), 0600);
        }
        process_events();
        EXPECT_EQ(message_of(box_lines(app).last()),
                  QStringLiteral("桌面软件启动成功 → system.db"));
        window->close();
        process_events();
        // processEvents does not carry out deferred deletions outside an event loop, so they are
        // sent by hand; the window is gone before the next case starts its own.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
#endif
}

// A folder of another user cannot be closed by this one: the log says so.
TEST_F(AppTest, ADataFolderThatCannotBeClosedIsNamedInTheLog) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX folder modes: on Windows the data folder is private through the "
                    "access list of the user's own profile folder";
#else
    ASSERT_TRUE(QDir().mkpath(paths.data_dir));
    ASSERT_EQ(::chmod(QFile::encodeName(paths.data_dir).constData(), 0755), 0);
    // Giving a folder away needs superuser rights, so an ordinary user's run skips the test here.
    if (::chown(QFile::encodeName(paths.data_dir).constData(), 65534, 65534) != 0) {
        GTEST_SKIP() << "only a superuser can give the folder to another user";
    }
    App* app = start();
    ASSERT_NE(app, nullptr);
    process_events();
    // The start goes on although the folder keeps its mode, and the warning comes after the
    // start-up message as the last line.
    EXPECT_EQ(mode_of(paths.data_dir), 0755);
    EXPECT_EQ(message_of(box_lines(app).last()),
              QStringLiteral("数据文件夹 %1 的权限为 0755，其他用户可以进入；它属于另一个用户，"
                             "本程序无法收紧，请让它的主人改为 0700")
                  .arg(QDir::toNativeSeparators(paths.data_dir)));
#endif
}

TEST_F(AppTest, TitleSizesAndInitialTexts) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->windowTitle(), QStringLiteral("Pavro AI  11.2 Commercial Desktop"));
    // 1180 × 790 where the screen has room for it (this one is smaller: the
    // window fits its available area, frame included, down to its minimum).
    const QSize room = app->screen()->availableGeometry().size() - QSize(40, 80);
    // With an available area of 1024 × 768 the room is 984 × 688, which becomes the size. With 800
    // × 600 the room is 760 × 520, and the minimum of 960 × 600 wins.
    EXPECT_EQ(app->size(), QSize(1180, 790).boundedTo(room).expandedTo(QSize(960, 600)));
    EXPECT_EQ(app->minimumSize(), QSize(960, 600));
    app->resize(600, 400);
    EXPECT_EQ(app->size(), QSize(960, 600));
    EXPECT_EQ(app->status_text(), QStringLiteral("等待开始。"));
    EXPECT_EQ(app->footer_text(), QStringLiteral("就绪 · 本地数据库已连接"));
    EXPECT_EQ(app->progress_bar_value(), 0);
    EXPECT_EQ(app->current_module(), QStringLiteral("图生印刷图"));
    EXPECT_EQ(app->relay_panel_frame()->title(), QStringLiteral("中转与密钥"));
}

TEST_F(AppTest, StartupShowsTheStoredHistoryOnceThenItsOwnLines) {
    QDir().mkpath(paths.data_dir);
    {
        // The store lives in its own block, so it is destroyed before the window opens the same
        // database.
        Store store(paths.db_path, paths.relay_config_path);
        for (int i = 1; i <= 250; ++i) {
            store.add_log(QStringLiteral("line %1").arg(i));
        }
    }
    App* app = start();
    ASSERT_NE(app, nullptr);
    process_events();
    // The module rendering logs before the history is shown; that line must
    // not appear twice when its posted copy arrives.
    const QStringList lines = box_lines(app);
    ASSERT_EQ(lines.size(), 201);
    EXPECT_EQ(message_of(lines.first()), QStringLiteral("line 52"));
    EXPECT_EQ(message_of(lines[198]), QStringLiteral("line 250"));
    EXPECT_EQ(message_of(lines[199]), QStringLiteral("已选择功能：图生印刷图"));
    EXPECT_EQ(message_of(lines[200]), QStringLiteral("桌面软件启动成功 → system.db"));
}

TEST_F(AppTest, RenderLogsShowsTheNewestTwoHundredAndClearEmptiesBoth) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    process_events();
    app->clear_logs();
    process_events();
    EXPECT_TRUE(app->log_box_text().isEmpty());
    EXPECT_TRUE(app->store().logs().empty());

    for (int i = 1; i <= 250; ++i) {
        app->store().add_log(QStringLiteral("line %1").arg(i));
    }
    app->render_logs();
    const QStringList lines = box_lines(app);
    ASSERT_EQ(lines.size(), 200);
    EXPECT_EQ(message_of(lines.first()), QStringLiteral("line 51"));
    EXPECT_EQ(message_of(lines.last()), QStringLiteral("line 250"));

    app->log(QStringLiteral("before clear"));  // stored, its box update still queued
    // Clearing has to cancel the queued update as well; otherwise process_events would put the
    // line back into the emptied box.
    app->clear_logs();
    process_events();
    EXPECT_TRUE(app->log_box_text().isEmpty());
    EXPECT_TRUE(app->store().logs().empty());
}

TEST_F(AppTest, StartupFailuresAreReportedAndNoWindowIsMade) {
    // prepare spoils the folder before the start, and expected_part is a piece of the error text
    // that tells the two failures apart.
    struct Case {
        const char* what;
        std::function<void(const AppPaths&)> prepare;
        QString expected_part;
    };
    const std::vector<Case> cases = {
        {"a file where the data folder belongs",
         [](const AppPaths& p) {
             QFile f(p.data_dir);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         },
         QStringLiteral("无法创建文件夹")},
        {"a database file that is not a database",
         [](const AppPaths& p) {
             QDir().mkpath(p.data_dir);
             QFile f(p.db_path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // The file exists and can be opened, but its content is no database, so the failure
             // comes from reading it and not from a missing file.
             f.write(QByteArray(4096, 'x'));
         },
         QStringLiteral("system.db")},
    };
    // This test does not go through the fixture's start(), so it makes sure of the application
    // object itself.
    test_application();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh folder and a fresh dialog recorder per case keep the count of one error box
        // independent of the case before.
        QTemporaryDir base;
        const AppPaths p = AppPaths::beside(base.path());
        c.prepare(p);
        RecordingDialogs boxes;
        // The callback answers whether this copy may run. True lets the start go on to the
        // prepared failure; the next test answers false.
        const StartResult result = start_app(p, boxes, [] { return true; });
        EXPECT_EQ(result.app, nullptr);
        EXPECT_EQ(result.exit_code, 1);
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("error"));
        EXPECT_TRUE(boxes.shown[0].text.contains(c.expected_part))
            << boxes.shown[0].text.toStdString();
    }
}

// Fixes the order of the start: folders first, then the question whether this copy may run, then
// the database. A refusal gives no window but exit code 0, unlike the 1 of a failure.
TEST_F(AppTest, RefusedSecondCopyEndsQuietlyWithoutOpeningTheDatabase) {
    const StartResult result = start_app(paths, dialogs, [] { return false; });
    EXPECT_EQ(result.app, nullptr);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(QFileInfo(paths.data_dir).isDir());  // folders are still made
    EXPECT_FALSE(QFileInfo::exists(paths.db_path));
}

TEST_F(AppTest, ALaterStartBringsTheMinimisedWindowToTheFront) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    const std::string folder = dir.path().toStdString();
    // The name ends in the temporary folder's own name, which keeps this test apart from a running
    // program and from other test runs.
    const std::string name = "PavroAI.Test." + QFileInfo(dir.path()).fileName().toStdString();
    app->showMinimized();
    process_events();
    ASSERT_TRUE(app->isMinimized());
    EXPECT_FALSE(request_activation(folder, name)) << "a window that does not listen is not told";

    // The window supplies the handler and the test builds the listener, so it listens under the
    // test's folder and name.
    app->listen_for_later_starts([&](ActivationListener::Handler on_request) {
        return std::make_unique<ActivationListener>(folder, name, std::move(on_request));
    });
    EXPECT_TRUE(request_activation(folder, name));
    // The window comes up through its event loop some time after the request, so events are run in
    // slices of up to 20 ms until it is restored or ten seconds have passed. The checks after the
    // loop decide the result.
    const QDeadlineTimer deadline(10000);
    while (app->isMinimized() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_FALSE(app->isMinimized());
    EXPECT_TRUE(app->isVisible());
    EXPECT_TRUE(app->isActiveWindow());

    // Closing stops the listening: a later start then shows the notice.
    app->close();
    process_events();
    EXPECT_FALSE(request_activation(folder, name));
}

TEST_F(AppTest, OnlyTheNewestQueuedStatusUpdateIsApplied) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    process_events();

    app->ui_status(QStringLiteral("第一步"), 10);
    // Both updates are queued before any event runs. The second makes the first stale, so the
    // window goes straight to 20 without applying 10.
    app->ui_status(QStringLiteral("第二步"), 20);
    process_events();
    EXPECT_EQ(app->status_text(), QStringLiteral("第二步"));
    EXPECT_EQ(app->progress_bar_value(), 20);
    EXPECT_EQ(app->footer_text(), QStringLiteral("当前功能：图生印刷图 · 第二步"));

    // A stop or launch raises the serial: what a job queued before it is dropped.
    app->ui_status(QStringLiteral("过期"), 55);
    // The queued update carries the serial it was made under. Raising the serial before the events
    // run makes it stale, so the text and the bar stay at the second step.
    app->activity()->raise_status_serial();
    process_events();
    EXPECT_EQ(app->status_text(), QStringLiteral("第二步"));
    EXPECT_EQ(app->progress_bar_value(), 20);
    EXPECT_EQ(app->activity()->progress_value(), 55);  // recorded at once all the same
}

TEST_F(AppTest, ThirtyThreadsLoggingAtOnceLoseNoLine) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    process_events();
    // Removes the start-up lines, so the counts below cover the threads' lines alone.
    app->clear_logs();

    constexpr int kThreads = 30;
    constexpr int kLines = 20;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([app, t, &failures] {
            for (int i = 0; i < kLines; ++i) {
                // An exception that leaves a thread's function would end the whole test process,
                // so it is counted here and checked after the join.
                try {
                    app->log(QStringLiteral("t%1-%2").arg(t).arg(i));
                } catch (...) {
                    ++failures;
                }
            }
        });
    }
    for (auto& th : threads) {
        // Joining first means that every box update has been queued before process_events delivers
        // them.
        th.join();
    }
    process_events();
    EXPECT_EQ(failures.load(), 0);

    // A second store on the same file shows what really was written, not what the window
    // remembers.
    Store reader(paths.db_path, paths.relay_config_path);
    QSet<QString> stored;
    for (const LogRow& row : reader.logs()) {
        stored.insert(row.message);
    }
    // The messages are all different, so 200 entries in the set also mean that no line came back
    // twice.
    EXPECT_EQ(stored.size(), 200);  // logs() shows the newest 200 of the 600
    // 30 × 20 = 600 lines: the limit of 200 applies to reading the stored log, not to lines
    // arriving live in the box.
    EXPECT_EQ(box_lines(app).size(), kThreads * kLines);
}

TEST_F(AppTest, ReportsFromAThreadThatOutlivesTheWindowAreDropped) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    std::shared_ptr<Activity> activity = app->activity();  // what a job thread co-owns
    process_events();

    std::atomic<bool> closed{false};
    std::atomic<int> errors{0};
    std::atomic<int> during{0};
    std::thread job([&] {
        while (!closed.load()) {
            try {
                activity->log(QStringLiteral("during"));
                activity->ui_status(QStringLiteral("running"), 50);
                ++during;
            } catch (...) {
                ++errors;
            }
        }
        for (int i = 0; i < 50; ++i) {
            try {
                activity->log(QStringLiteral("after close"));
                activity->ui_status(QStringLiteral("after close"), 60);
            } catch (...) {
                ++errors;
            }
        }
    });
    // Waits for five rounds of reports, so the window closes while the thread is busy reporting.
    while (during.load() < 5) {
        std::this_thread::yield();
    }
    app->close();
    // Set after close() has returned, so each "after close" report is really made against a closed
    // window.
    closed = true;
    job.join();
    process_events();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(errors.load(), 0);

    Store reader(paths.db_path, paths.relay_config_path);
    // The reader returns the newest lines, which is where a line written after closing would
    // stand.
    for (const LogRow& row : reader.logs()) {
        EXPECT_NE(row.message, QStringLiteral("after close"));
    }
}

TEST_F(AppTest, AJobThatFailsAfterTheWindowClosedShowsNoBox) {
    // The page answers with an error only once the window has gone: the job
    // then fails, and its error box must not reach for the freed window.
    test_support::FakeHttpServer server;
    server.on(
        "GET", "/page",
        test_support::FakeReply{500, "busy", "text/plain", {}, std::chrono::milliseconds(500)});
    App* app = start();
    ASSERT_NE(app, nullptr);
    process_events();
    app->render_module(QStringLiteral("通用采集"));
    auto* source = qobject_cast<QLineEdit*>(app->field(QStringLiteral("source")));
    auto* output = qobject_cast<QLineEdit*>(app->field(QStringLiteral("output")));
    ASSERT_TRUE(source != nullptr && output != nullptr);
    source->setText(server.qurl("/page"));
    output->setText(dir.filePath(QStringLiteral("out")));
    app->start();
    // The shared pointer keeps the job alive for the test to watch after the window that started
    // it has gone.
    const std::shared_ptr<Job> job = app->worker();
    ASSERT_TRUE(job != nullptr && job->running());

    // One deadline serves both waits, so the request and the end of the job together have ten
    // seconds.
    QDeadlineTimer deadline(10000);
    while (server.request_count() == 0 && !deadline.hasExpired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server.request_count(), 1u);
    // Closing with a job running asks a question first; this queues the answer that lets the
    // window close.
    dialogs.yes_no_answers.push_back(true);
    app->close();
    process_events();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(window.isNull());

    while (job->running() && !deadline.hasExpired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(job->running());
    // Delivers whatever the job queued when it failed; an error box would be recorded here as a
    // second entry.
    process_events();
    ASSERT_EQ(dialogs.shown.size(), 1u);  // only the question before closing
    EXPECT_EQ(dialogs.shown[0].kind, QStringLiteral("question"));
}

TEST(Translations, TheToolkitsOwnButtonsSpeakChinese) {
    QApplication& qapp = test_application();
    ASSERT_TRUE(install_chinese_translations(qapp));
    // QPlatformTheme is the context under which Qt looks up the texts of its standard buttons.
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "OK"), QStringLiteral("确定"));
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
    // Only the start is compared, since a translation may add its shortcut letter after the word.
    EXPECT_TRUE(
        QCoreApplication::translate("QPlatformTheme", "&Yes").startsWith(QStringLiteral("是")));
    EXPECT_TRUE(
        QCoreApplication::translate("QPlatformTheme", "&No").startsWith(QStringLiteral("否")));
}

TEST_F(AppTest, TheLogBoxShowsEightChineseLines) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    app->show();
    process_events();
    auto* box = app->findChild<QPlainTextEdit*>(QStringLiteral("log_text"));
    ASSERT_NE(box, nullptr);
    QStringList lines;
    for (int i = 1; i <= 8; ++i) {
        lines << QStringLiteral("[2024-01-01 10:00:0%1] >>>已选择功能：图生印刷图，中转站已连接")
                     .arg(i);
    }
    box->setPlainText(lines.join(QLatin1Char('\n')));
    // cursorRect measures from the visible top of the box, so the view is scrolled to the first
    // line before the eighth is measured.
    box->verticalScrollBar()->setValue(0);
    process_events();
    QTextCursor last(box->document()->lastBlock());
    const QRect last_line = box->cursorRect(last);
    EXPECT_GE(last_line.top(), 0);
    EXPECT_LE(last_line.bottom(), box->viewport()->height())
        << "the eighth line is cut off; the box is " << box->height() << " px high";
    // The box is not taller than that: a ninth line does not fit.
    box->appendPlainText(QStringLiteral("第九行"));
    // Appending can scroll the box down to the new line, which would bring its position inside the
    // view; the scroll is undone first.
    box->verticalScrollBar()->setValue(0);
    process_events();
    EXPECT_GT(box->cursorRect(QTextCursor(box->document()->lastBlock())).bottom(),
              box->viewport()->height());
}
