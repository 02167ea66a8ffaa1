// What a job reports on its way to the window: written images reach the
// attached target, and reports made faster than the UI thread runs travel
// together without losing a line, reordering, or showing a stale status.
#include "desktop_app/jobs/job.h"
#include "tests/jobs/activity_fixture.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace pavro;

namespace {

// Follows a job's reports from the threads that make them to the callbacks of the attached target.
// Reports wait until the target's thread, here the test's own, handles its events inside
// process_events; a test can therefore pile them up first and then see what arrives. The fixture
// records what the callbacks receive and on which thread. Three rounds are run so that events
// posted while others are handled get their turn too.
void process_events() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// The records need no lock: the callbacks fill them inside process_events, on the same thread that
// reads them afterwards.
class JobReports : public pavro::testing::ActivityTest {
  protected:
    void SetUp() override {
        activity->attach(
            &target,
            [this](std::uint64_t sequence, const QString& line) {
                lines.append(line);
                sequences.push_back(sequence);
                line_threads.push_back(QThread::currentThread());
            },
            [this](const QString& text, int value) { statuses.emplace_back(text, value); });
        activity->set_image_sink([this](const QStringList& paths) {
            image_batches.push_back(paths);
            image_threads.push_back(QThread::currentThread());
        });
        JobSetup setup{QStringLiteral("格式转换"), QStringLiteral("主中转"), RelayRecord::object(),
                       QString(), dir.filePath(QStringLiteral("output"))};
        job = std::make_shared<Job>(std::move(setup), activity, std::make_shared<JobFlags>(),
                                    [](const QString&, const QString&, const QString&) {});
    }

    // Joins the batches in order of arrival, so order can be checked whatever the grouping.
    QStringList images() const {
        QStringList all;
        for (const QStringList& batch : image_batches) {
            all += batch;
        }
        return all;
    }

    std::shared_ptr<Job> job;
    QStringList lines;
    std::vector<std::uint64_t> sequences;
    std::vector<QThread*> line_threads;
    std::vector<std::pair<QString, int>> statuses;
    std::vector<QStringList> image_batches;
    std::vector<QThread*> image_threads;
};

TEST_F(JobReports, WrittenImagesReachTheAttachedTargetOnItsThreadInOneBatch) {
    // Two pool threads report while the UI thread is busy elsewhere.
    auto report = [this](const QString& prefix) {
        for (int i = 0; i < 50; ++i) {
            job->image_written(QStringLiteral("/out/%1_%2.png").arg(prefix).arg(i));
        }
    };
    std::thread first(report, QStringLiteral("a"));
    std::thread second(report, QStringLiteral("b"));
    // Both threads finish before events are handled, so all 100 paths are waiting and can be
    // expected as one batch.
    first.join();
    second.join();
    EXPECT_TRUE(image_batches.empty()) << "nothing runs before the target's thread does";

    process_events();
    ASSERT_EQ(image_batches.size(), 1u) << "a flood travels as one batch";
    EXPECT_EQ(image_threads.front(), target.thread());
    const QStringList all = images();
    ASSERT_EQ(all.size(), 100);
    // Each thread's images keep their order.
    for (const QString& prefix : {QStringLiteral("a"), QStringLiteral("b")}) {
        // The two threads may interleave in any way, so each one's 50 paths are picked out before
        // their order is checked.
        QStringList own;
        for (const QString& path : all) {
            if (path.startsWith(QStringLiteral("/out/") + prefix + u'_')) {
                own << path;
            }
        }
        ASSERT_EQ(own.size(), 50);
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(own.at(i), QStringLiteral("/out/%1_%2.png").arg(prefix).arg(i));
        }
    }

    // A later image comes in a batch of its own.
    job->image_written(QStringLiteral("/out/c.png"));
    // The first batch is already taken, so this path has to cause a new delivery and must not
    // bring old paths along.
    process_events();
    ASSERT_EQ(image_batches.size(), 2u);
    EXPECT_EQ(image_batches.back(), QStringList{QStringLiteral("/out/c.png")});
}

// Covers both sides of detach: one path is already queued when the target goes, the other is
// reported afterwards.
TEST_F(JobReports, ImagesAfterTheWindowHasGoneAreDropped) {
    job->image_written(QStringLiteral("/out/queued.png"));
    activity->detach();
    job->image_written(QStringLiteral("/out/late.png"));
    process_events();
    EXPECT_TRUE(images().isEmpty());
}

TEST_F(JobReports, AFloodOfLinesArrivesWholeInStoringOrderBeforeWorkPostedAfterIt) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 25; ++i) {
                job->log(QStringLiteral("线程 %1 第 %2 行").arg(t).arg(i));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Work posted after the lines runs after every one of them.
    qsizetype seen_by_later_post = -1;
    activity->post([&] { seen_by_later_post = lines.size(); });
    process_events();

    ASSERT_EQ(lines.size(), 100);
    EXPECT_EQ(seen_by_later_post, 100);
    EXPECT_EQ(store->logs().size(), 100);
    // The line callback fills sequences and line_threads together, so one index fits both.
    for (std::size_t i = 0; i < sequences.size(); ++i) {
        EXPECT_EQ(line_threads[i], target.thread());
    }
    // Within one thread, lines keep the order in which they were logged.
    for (int t = 0; t < 4; ++t) {
        int next = 0;
        for (const QString& line : lines) {
            if (line.contains(QStringLiteral("线程 %1 ").arg(t))) {
                // next moves on with each matching line, so a lost, repeated or swapped line
                // breaks the comparison. The text before the number keeps 5 from matching 15.
                EXPECT_TRUE(line.endsWith(QStringLiteral("第 %1 行").arg(next++)))
                    << line.toStdString();
            }
        }
        // The loop would also pass with no lines at all; this count rules that out.
        EXPECT_EQ(next, 25);
    }
}

TEST_F(JobReports, OnlyTheNewestQueuedStatusIsAppliedAndAStopDiscardsIt) {
    std::thread reporter([this] {
        for (int i = 1; i <= 40; ++i) {
            job->ui_status(QStringLiteral("转换 %1/40").arg(i), i);
        }
    });
    // Nothing is applied before the events run, so all 40 updates have been made by then and only
    // the last survives.
    reporter.join();
    process_events();
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses.front(), std::make_pair(QStringLiteral("转换 40/40"), 40));
    EXPECT_EQ(activity->progress_value(), 40);

    // A stop after the update was queued makes it stale.
    job->ui_status(QStringLiteral("转换中"), 50);
    // The update to 50 is still queued when the serial rises, so it is dropped on delivery.
    activity->raise_status_serial();
    process_events();
    EXPECT_EQ(statuses.size(), 1u);

    // An update after the stop is applied again.
    job->ui_status(QStringLiteral("任务已停止"), 50);
    process_events();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses.back().first, QStringLiteral("任务已停止"));
}

}  // namespace
