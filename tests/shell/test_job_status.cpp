// A running job in the status line (elapsed time, the time left once the
// first items are done, failures so far, the current item shortened to fit)
// and the call back to a user who turned away from a long job. The jobs run
// on a clock the test moves, and the tool waits at a gate for the test.
#include "relay_panel_fixture.h"

#include "backend/errors.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/shell/job_notifier.h"
#include "tests/support/hand_clock.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

using namespace pavro;
using namespace pavro::testing;
using namespace std::chrono_literals;

namespace {

// Where the tool waits for the test: each pass() holds until the test has
// allowed that many.
class Gate {
  public:
    // Counts this arrival before it waits, so reached() includes the pass that is being held. The
    // limit is a running total: after allow(2) the first two passes go through and the third holds
    // until allow(3).
    void pass() {
        std::unique_lock lock(_mutex);
        ++_reached;
        _changed.notify_all();
        // The predicate is checked under the lock before the first sleep, so permission given in
        // advance is not missed. It reads the shared count, which is exact as long as one thread
        // passes the gate, as the tools here do.
        _changed.wait(lock, [this] { return _allowed >= _reached; });
    }
    void allow(int count) {
        {
            std::lock_guard lock(_mutex);
            // Replaces the limit instead of adding to it, so repeating the same count lets nothing
            // more through.
            _allowed = count;
        }
        _changed.notify_all();
    }
    int reached() const {
        std::lock_guard lock(_mutex);
        return _reached;
    }

  private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    int _allowed = 0;
    int _reached = 0;
};

// Kept apart from the notifier because the window takes ownership of that, while the test still
// has to read what was recorded.
struct Calls {
    int alerts = 0;
    std::vector<std::pair<QString, QString>> messages;
};

class RecordingNotifier : public JobNotifier {
  public:
    explicit RecordingNotifier(std::shared_ptr<Calls> calls) : _calls(std::move(calls)) {}
    void alert(QWidget*) override { ++_calls->alerts; }
    void show_message(QWidget*, const QString& title, const QString& text) override {
        _calls->messages.emplace_back(title, text);
    }

  private:
    std::shared_ptr<Calls> _calls;
};

class JobStatusTest : public RelayPanelTest {
  protected:
    void TearDown() override {
        // Has to come before the base teardown, because a tool blocked in pass() cannot end by
        // itself. Only the gate now held by the fixture is opened, so a test that replaces it must
        // finish the earlier job first.
        gate->allow(1 << 20);  // a job left waiting goes to its end
        RelayPanelTest::TearDown();
    }

    // Returns null when the window did not start, so callers assert on it. The clock and notifier
    // are in place before any job begins.
    App* open_window() {
        App* app = start_window();
        if (app != nullptr) {
            app->set_job_clock(hand.clock());
            app->set_notifier(std::make_unique<RecordingNotifier>(calls));
        }
        return app;
    }

    // Starts a job of "通用采集" that runs `tool` in place of the module's own.
    void start_job(ToolFunction tool) {
        // The lookup ignores the module name it is asked for and hands out the same tool each
        // time.
        window->set_tool_lookup([tool](const QString&) { return tool; });
        window->render_module(QStringLiteral("通用采集"));
        set_field(QStringLiteral("source"), QStringLiteral("猫咪"));
        set_field(QStringLiteral("output"), dir.filePath(QStringLiteral("out")));
        window->start();
        ASSERT_TRUE(window->job_running());
    }

    // Lets the tool through the passes before `step` and returns once it is held at that one. With
    // reach(3) two passes are allowed, so the tool finishes its third item, reports it and stops
    // at the third pass.
    bool reach(int step) {
        gate->allow(step - 1);
        return wait_until([&] { return gate->reached() >= step; });
    }

    bool wait_for_job_end() {
        return wait_until([this] { return !window->job_running(); }, 15000);
    }

    // The window reads this clock while the tools advance a copy of it, so copies must share one
    // time.
    HandClock hand;
    // Shared with the tool's lambda, which keeps its own gate alive when a test puts a new one
    // here.
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    // Clear it by assigning through the pointer. A new object here would leave the notifier
    // writing to the old one.
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
};

}  // namespace

TEST_F(JobStatusTest, TheStatusLineShowsElapsedTimeLeftFailuresAndTheCurrentItem) {
    ASSERT_NE(open_window(), nullptr);
    window->show();
    process_events();
    // Too long for the line on purpose, with a distinct beginning and end so that a cut in the
    // middle can be recognised.
    const QString long_name =
        QStringLiteral("很长的商品图片名称") + QString(300, u'长') + QStringLiteral("_结尾.png");
    const HandClock clock = hand;
    const std::shared_ptr<Gate> waits = gate;
    start_job([clock, waits, long_name](JobContext& job, const FieldValues&) {
        job.plan_items(10);
        for (int i = 0; i < 10; ++i) {
            const QString name = i == 3 ? long_name : QStringLiteral("图%1.png").arg(i + 1);
            {
                // The inner block ends the item before the status is reported, so the item counts
                // as finished in the figures: three done after 6 s leave seven at 2 s each, 0:14.
                const JobItem item = job.item_started(name);
                clock.advance(2s);
                if (i == 1) {
                    job.item_failed(name);
                }
            }
            job.ui_status(QStringLiteral("采集 %1/10").arg(i + 1), (i + 1) * 9);
            // Comes after the report, so when reach() returns the status call for this item has
            // been made.
            waits->pass();
        }
        return QStringLiteral("采集完成");
    });

    // One item in: elapsed and the item, no estimate yet.
    ASSERT_TRUE(reach(1));
    process_events();
    EXPECT_EQ(window->status_text(), QStringLiteral("采集 1/10 · 用时 0:02 · 当前：图1.png"));
    // The footer carries the tool's own text without the times, failures or current item.
    EXPECT_EQ(window->footer_text(), QStringLiteral("当前功能：通用采集 · 采集 1/10"));

    // The second item failed; still no estimate from one item.
    ASSERT_TRUE(reach(2));
    process_events();
    EXPECT_EQ(window->status_text(),
              QStringLiteral("采集 2/10 · 用时 0:04 · 失败 1 · 当前：图2.png"));

    // From the third item on the estimate shows (2 s an item, seven to go).
    ASSERT_TRUE(reach(3));
    process_events();
    EXPECT_EQ(window->status_text(),
              QStringLiteral("采集 3/10 · 用时 0:06 · 剩余约 0:14 · 失败 1 · 当前：图3.png"));

    // The fourth item's long name is shortened to fit beside the log's title.
    ASSERT_TRUE(reach(4));
    process_events();
    const QString shown = window->status_text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("采集 4/10 · 用时 0:08 · 剩余约 0:12")))
        << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("失败 1 · 当前：很长的商品图片名称")))
        << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("_结尾.png"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(u'…')) << shown.toStdString();
    auto* label = window->findChild<QLabel*>(QStringLiteral("status_label"));
    ASSERT_NE(label, nullptr);
    // Measured in the label's own font against its parent's width; the tooltip keeps the full
    // name.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->parentWidget()->width());
    EXPECT_EQ(label->toolTip(), long_name);

    // The window's own notes replace the figures until the job's next update.
    window->toggle_pause();
    // Read without processing events first: the window changes this text within the call itself.
    EXPECT_EQ(window->status_text(), QStringLiteral("已暂停"));
    window->toggle_pause();
    EXPECT_EQ(window->status_text(), QStringLiteral("正在继续..."));

    ASSERT_TRUE(reach(5));
    process_events();
    // Five items in 10 s make 2 s each, and five are left, hence 0:10 for both figures.
    EXPECT_EQ(window->status_text(),
              QStringLiteral("采集 5/10 · 用时 0:10 · 剩余约 0:10 · 失败 1 · 当前：图5.png"));

    // Once the job has ended, its ending stands alone.
    gate->allow(1 << 20);
    ASSERT_TRUE(wait_for_job_end());
    process_events();
    // The tool returned normally, yet the one failed item makes the ending a partial one.
    EXPECT_EQ(window->status_text(), QStringLiteral("完成（部分失败）。"));
}

// Runs the cases one after another in a single window that is never shown, each with its own gate
// and emptied records, and compares the alert and message left by each ending.
TEST_F(JobStatusTest, ALongJobEndingWhileTheWindowIsInactiveCallsTheUserBack) {
    struct Case {
        const char* name;
        std::chrono::seconds runs;
        int outcome;  // 0 done, 1 some items failed, 2 failed, 3 stopped
        bool called;
        QString title;
        QStringList lines;
    };
    // 31 s calls back and exactly 30 s does not, so the limit itself is excluded. The short job
    // has a failed item, which shows that a failure alone is no reason to call.
    const std::vector<Case> cases = {
        {"a long job done",
         31s,
         0,
         true,
         QStringLiteral("通用采集：完成"),
         {QStringLiteral("完成 2 项，失败 0 项，跳过 0 项"), QStringLiteral("用时 0:31")}},
        {"a long job with a failed item",
         95s,
         1,
         true,
         QStringLiteral("通用采集：完成（部分失败）"),
         {QStringLiteral("完成 1 项，失败 1 项，跳过 0 项"), QStringLiteral("用时 1:35")}},
        {"a long job that could not run",
         40s,
         2,
         true,
         QStringLiteral("通用采集：执行失败"),
         {QStringLiteral("页面请求失败：无法连接"), QStringLiteral("已处理 2/2 项，失败 0 项"),
          QStringLiteral("用时 0:40")}},
        {"a long job stopped",
         60s,
         3,
         true,
         QStringLiteral("通用采集：已停止"),
         {QStringLiteral("已处理 2/2 项，失败 0 项"), QStringLiteral("用时 1:00")}},
        {"a job of exactly thirty seconds", 30s, 0, false, {}, {}},
        {"a short job", 5s, 1, false, {}, {}},
    };
    ASSERT_NE(open_window(), nullptr);
    process_events();
    ASSERT_FALSE(window->isActiveWindow());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *calls = Calls();
        gate = std::make_shared<Gate>();
        const HandClock clock = hand;
        const std::shared_ptr<Gate> waits = gate;
        const int outcome = c.outcome;
        // Milliseconds keep the halves exact: 31 s splits into two of 15500 ms. In whole seconds
        // each half would be 15 s, and the job would last only 30 s and stay silent.
        const std::chrono::milliseconds runs = c.runs;
        start_job([clock, waits, outcome, runs](JobContext& job, const FieldValues&) {
            job.plan_items(2);
            for (int i = 0; i < 2; ++i) {
                const JobItem item = job.item_started(QStringLiteral("图%1.png").arg(i + 1));
                clock.advance(runs / 2);
                if (outcome == 1 && i == 1) {
                    job.item_failed(QStringLiteral("图2.png"));
                }
            }
            // Held here with both items finished, so a stop or failure that follows reports 2/2
            // processed.
            waits->pass();
            // A requested stop leaves the tool at this point, before the failure and the counts
            // below.
            job.checkpoint();
            if (outcome == 2) {
                throw OperationFailed(QStringLiteral("页面请求失败：无法连接"));
            }
            // The order is done, failed, skipped: outcome 1 gives {1, 1, 0}, the message's first
            // line.
            job.count_items({outcome == 1 ? 1 : 2, outcome == 1 ? 1 : 0, 0});
            return QStringLiteral("采集完成");
        });
        ASSERT_TRUE(wait_until([&] { return gate->reached() >= 1; }));
        if (outcome == 3) {
            // Requested while the tool is still held, so the checkpoint after the gate is certain
            // to see it.
            window->stop();
        }
        gate->allow(1);
        ASSERT_TRUE(wait_for_job_end());
        process_events();
        if (!c.called) {
            EXPECT_EQ(calls->alerts, 0);
            EXPECT_TRUE(calls->messages.empty());
            continue;
        }
        EXPECT_EQ(calls->alerts, 1);
        ASSERT_EQ(calls->messages.size(), 1u);
        EXPECT_EQ(calls->messages[0].first, c.title);
        EXPECT_EQ(calls->messages[0].second, c.lines.join(u'\n'));
    }
}

TEST_F(JobStatusTest, ALongJobEndingWhileTheUserWatchesCallsNoOneBack) {
    ASSERT_NE(open_window(), nullptr);
    window->show();
    window->activateWindow();
    // Activation may take effect only after events have run, so the job waits until the window is
    // really active.
    ASSERT_TRUE(wait_until([this] { return window->isActiveWindow(); }));
    const HandClock clock = hand;
    start_job([clock](JobContext&, const FieldValues&) {
        // Far beyond the thirty-second limit, so only the active window can explain the silence.
        clock.advance(10min);
        return QStringLiteral("采集完成");
    });
    ASSERT_TRUE(wait_for_job_end());
    process_events();
    EXPECT_EQ(calls->alerts, 0);
    EXPECT_TRUE(calls->messages.empty());
}
