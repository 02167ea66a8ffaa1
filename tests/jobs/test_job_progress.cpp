// Where a running job stands for the status line: elapsed time, the
// estimate of the time left once enough items are done, failures so far and
// the current item, all on a clock the test moves by hand.
#include "desktop_app/jobs/job.h"
#include "desktop_app/jobs/job_progress.h"
#include "tests/jobs/activity_fixture.h"
#include "tests/support/hand_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace pavro;
using pavro::testing::HandClock;
using namespace std::chrono_literals;

namespace {

// Drives JobProgress directly, then through whole Job runs, on a clock that moves only when a test
// advances it, so the expected times are exact. The direct tests call start, then plan, then
// item_begun and item_ended, and read a snapshot. In the Job tests the body reports through its
// JobContext; they read job->progress() during the run and the JobSummary handed to the ended
// callback after it. JobFlags carries pause and stop requests into the run.
TEST(JobProgressTest, TheEstimateWaitsForTheFirstFewItems) {
    struct Case {
        const char* name;
        qsizetype total;
        qsizetype done;
        std::chrono::milliseconds per_item;
        std::optional<std::chrono::milliseconds> remaining;
    };
    // Three done items are enough for an estimate, and so is a tenth of the total after five
    // seconds. Three of 100 at 2 s each give 2 s x 97 left = 194 s; one of 10 at 6 s gives 6 s x 9
    // = 54 s.
    const std::vector<Case> cases = {
        {"two of a hundred are too few", 100, 2, 10s, std::nullopt},
        {"three of a hundred are enough", 100, 3, 2s, 194s},
        {"a tenth of a short job after five seconds", 10, 1, 6s, 54s},
        {"a tenth of a short job before five seconds", 10, 1, 4s, std::nullopt},
        {"all done: nothing left to estimate", 3, 3, 1s, std::nullopt},
        {"no total told: no estimate", 0, 5, 1s, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandClock hand;
        JobProgress progress(hand.clock());
        progress.start();
        hand.advance(7s);  // reading the input before the first item is not an item's time
        progress.plan(c.total);
        for (qsizetype i = 0; i < c.done; ++i) {
            progress.item_begun(QStringLiteral("第%1项").arg(i + 1));
            hand.advance(c.per_item);
            progress.item_ended();
        }
        const ProgressSnapshot shot = progress.snapshot();
        EXPECT_EQ(shot.done, c.done);
        // The 7 s lead-in counts here but not in the pace: the second case has run 7 + 3 x 2 = 13
        // s, yet its estimate rests on 6 s.
        EXPECT_EQ(shot.elapsed, 7s + c.per_item * c.done);
        EXPECT_EQ(shot.remaining, c.remaining);
    }
}

// Eight items end in 16 s, a pace of 2 s an item, so the four left need 8 s. Going by the 8 s of a
// single item would give 32 s.
TEST(JobProgressTest, PooledItemsAreEstimatedByTheJobsPaceNotOneItemsTime) {
    HandClock hand;
    JobProgress progress(hand.clock());
    progress.start();
    progress.plan(12);
    // Four items side by side, each taking 8 s: four done every 8 s.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 4; ++i) {
            progress.item_begun(QStringLiteral("图%1").arg(round * 4 + i));
        }
        hand.advance(8s);
        for (int i = 0; i < 4; ++i) {
            progress.item_ended();
        }
    }
    const ProgressSnapshot shot = progress.snapshot();
    // The item begun last stays the current one even after it has ended: 1 * 4 + 3 = 7.
    EXPECT_EQ(shot.current_item, QStringLiteral("图7"));
    EXPECT_EQ(shot.remaining, std::optional<std::chrono::milliseconds>(8s));
}

TEST(JobProgressTest, FiguresOfTheStatusLine) {
    struct Case {
        const char* name;
        ProgressSnapshot shot;
        QString figures;
    };
    ProgressSnapshot running;
    running.elapsed = 65s;
    ProgressSnapshot estimated = running;
    estimated.remaining = 130s;
    estimated.failed = 2;
    ProgressSnapshot hours;
    hours.elapsed = 3723s;
    // Copied with its estimate and failures still set, so only the ended flag can empty the text.
    ProgressSnapshot ended = estimated;
    ended.ended = true;
    const std::vector<Case> cases = {
        {"elapsed only", running, QStringLiteral("用时 1:05")},
        {"estimate and failures", estimated, QStringLiteral("用时 1:05 · 剩余约 2:10 · 失败 2")},
        {"past an hour", hours, QStringLiteral("用时 1:02:03")},
        {"an ended job shows none", ended, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(progress_figures(c.shot), c.figures);
    }
}

class JobItemsTest : public pavro::testing::ActivityTest {};

TEST_F(JobItemsTest, AJobCountsItsItemsFailuresAndTimeOnItsClockAndTellsItsEnding) {
    HandClock hand;
    std::vector<JobSummary> endings;
    JobSetup setup{QStringLiteral("格式转换"), QStringLiteral("主中转"), RelayRecord::object(),
                   QString(), dir.filePath(QStringLiteral("output"))};
    // The clock and the callback must be in place before setup is moved into the job.
    setup.clock = hand.clock();
    setup.ended = [&endings](const JobSummary& summary) { endings.push_back(summary); };
    std::vector<QString> boxes;
    auto job = std::make_shared<Job>(std::move(setup), activity, std::make_shared<JobFlags>(),
                                     [&](const QString&, const QString& title, const QString&) {
                                         // The ending is told before the box is posted.
                                         EXPECT_EQ(endings.size(), 1u);
                                         boxes.push_back(title);
                                     });
    std::optional<ProgressSnapshot> during;
    job->run_job(FieldValues(), [&](JobContext& context, const FieldValues&) {
        context.plan_items(4);
        std::vector<std::thread> pool;
        for (int i = 0; i < 4; ++i) {
            // Each thread copies i, since the loop changes it, and may refer to context because it
            // is joined before the body returns.
            pool.emplace_back([&context, i] {
                // The item lasts as long as this object, so it needs a name; an unnamed temporary
                // would end at once.
                const JobItem item = context.item_started(QStringLiteral("图%1.png").arg(i));
                // Reported while the item is still open. The item counts as failed and, once it
                // closes, as done too.
                if (i == 2) {
                    context.item_failed(QStringLiteral("图2.png"));
                }
            });
        }
        for (std::thread& thread : pool) {
            thread.join();
        }
        hand.advance(31s);
        // Taken inside the body, so it shows the job before its ending.
        during = job->progress();
        return QStringLiteral("转换完成");
    });
    ASSERT_TRUE(during);
    EXPECT_EQ(during->done, 4);
    EXPECT_EQ(during->total, 4);
    EXPECT_EQ(during->failed, 1);
    EXPECT_FALSE(during->ended);
    EXPECT_TRUE(job->progress().ended);

    ASSERT_EQ(endings.size(), 1u);
    // One failure is enough for this ending, although the body returned its normal text.
    EXPECT_EQ(endings[0].ending, JobSummary::Ending::PartlyFailed);
    EXPECT_EQ(endings[0].elapsed, 31s);
    EXPECT_EQ(endings[0].progress.failed, 1);
    EXPECT_EQ(boxes, std::vector<QString>{PARTLY_FAILED_TITLE});
}

// A pause, before the first item or between items, is not work: the
// estimate holds still while the job stands paused and afterwards goes on
// from the pace of the working time alone. The elapsed time is the clock's.
TEST_F(JobItemsTest, APauseIsLeftOutOfTheEstimate) {
    HandClock hand;
    JobSetup setup{QStringLiteral("格式转换"), QStringLiteral("主中转"), RelayRecord::object(),
                   QString(), dir.filePath(QStringLiteral("output"))};
    setup.clock = hand.clock();
    // The flags read the same hand clock as the job, so a pause can be taken off the running time
    // exactly.
    auto flags = std::make_shared<JobFlags>(hand.clock());
    auto job = std::make_shared<Job>(std::move(setup), activity, flags,
                                     [](const QString&, const QString&, const QString&) {});
    std::vector<ProgressSnapshot> shots;
    job->run_job(FieldValues(), [&](JobContext& context, const FieldValues&) {
        context.plan_items(10);
        const auto pause = [&](std::chrono::seconds how_long) {
            flags->set_pause(true);
            hand.advance(how_long);
            // Taken with the pause still open: its time must be left out as it passes, not only
            // once the pause is lifted.
            shots.push_back(job->progress());
            flags->set_pause(false);
        };
        pause(60s);
        for (int i = 0; i < 4; ++i) {
            const JobItem item = context.item_started(QStringLiteral("图%1.png").arg(i));
            hand.advance(2s);
            if (i == 2) {
                // The third item is still open here, so two count as done although three have had
                // their 2 s.
                pause(600s);
            }
        }
        shots.push_back(job->progress());
        return QStringLiteral("转换完成");
    });
    ASSERT_EQ(shots.size(), 3u);
    EXPECT_EQ(shots[0].remaining, std::nullopt);
    // In the pause after the third item's work: two items done in 6 s.
    EXPECT_EQ(shots[1].done, 2);
    // 6 s of work over two done items is 3 s each, and 3 s x 8 left = 24 s. With the pauses
    // counted it would be 333 s an item.
    EXPECT_EQ(shots[1].remaining, std::optional<std::chrono::milliseconds>(24s));
    EXPECT_EQ(shots[2].done, 4);
    // 8 s of work over four items is 2 s each, times the six left.
    EXPECT_EQ(shots[2].remaining, std::optional<std::chrono::milliseconds>(12s));
    EXPECT_EQ(shots[2].elapsed, 60s + 600s + 8s);
    EXPECT_EQ(flags->paused_time(), 660s);
}

TEST_F(JobItemsTest, AStoppedJobTellsItsEndingWithTheItemsItDid) {
    HandClock hand;
    std::vector<JobSummary> endings;
    JobSetup setup{QStringLiteral("TRO检测"), QStringLiteral("主中转"), RelayRecord::object(),
                   QString(), dir.filePath(QStringLiteral("output"))};
    setup.clock = hand.clock();
    setup.ended = [&endings](const JobSummary& summary) { endings.push_back(summary); };
    auto flags = std::make_shared<JobFlags>();
    int boxes = 0;
    auto job =
        std::make_shared<Job>(std::move(setup), activity, flags,
                              [&](const QString&, const QString&, const QString&) { ++boxes; });
    job->run_job(FieldValues(), [&](JobContext& context, const FieldValues&) -> QString {
        context.plan_items(10);
        for (int i = 0; i < 10; ++i) {
            context.checkpoint();
            const JobItem item = context.item_started(QStringLiteral("文件%1").arg(i));
            hand.advance(5s);
            if (i == 2) {
                // The request does not cut the open item short: it still ends, making three done
                // in 3 x 5 s = 15 s. The checkpoint of the next round then leaves the body, so the
                // return below is not reached.
                flags->set_stop(true);
            }
        }
        return QStringLiteral("不应到达");
    });
    ASSERT_EQ(endings.size(), 1u);
    EXPECT_EQ(endings[0].ending, JobSummary::Ending::Stopped);
    EXPECT_EQ(endings[0].progress.done, 3);
    EXPECT_EQ(endings[0].progress.total, 10);
    EXPECT_EQ(endings[0].elapsed, 15s);
    // A stop is told through the ended callback alone, without a box.
    EXPECT_EQ(boxes, 0);
}

}  // namespace
