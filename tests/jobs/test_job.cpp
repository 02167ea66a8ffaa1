// A job's services and endings: checkpoint with pause and stop, the relay
// client or demonstration, the demonstration run, moving processed inputs,
// and how run_job reports success, a stop and a failure.
#include "backend/errors.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/jobs/job_errors.h"
#include "tests/jobs/activity_fixture.h"
#include "tests/support/fake_http_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace pavro;
using namespace std::chrono_literals;

namespace {

// The tests run a Job against a temporary store and judge it by what reaches the window: log
// lines, statuses and message boxes. Lines and statuses arrive through the Activity as posted
// events, so a job has to work on a second thread while the test's thread processes events;
// run_while_pumping arranges that and returns once the work has ended and its updates are applied.
// Boxes come through the callback given to the job and are stored under a mutex. The shared
// JobFlags let a test pause or stop a job from outside, as the buttons do.
struct Box {
    QString kind, title, text;
};

// Read lines, statuses and boxes after run_while_pumping has returned, when the work that fills
// them is over. While a job runs, statuses_shown is the member to look at, as it is atomic.
class JobTest : public pavro::testing::ActivityTest {
  protected:
    void SetUp() override {
        activity->attach(
            &target, [this](std::uint64_t, const QString& line) { lines.append(line); },
            [this](const QString& text, int value) {
                statuses.emplace_back(text, value);
                // Counted after the status is stored, for the demonstration test, whose worker
                // thread waits on this number.
                ++statuses_shown;
            });
        flags = std::make_shared<JobFlags>();
    }

    // The defaults, a key and an address that is no placeholder, give the job a real client. An
    // empty key or an example.com address makes it a demonstration instead. Jobs made in one test
    // share the same flags.
    std::shared_ptr<Job> make_job(RelayRecord relay = {{"base_url", "https://relay.test/v1"}},
                                  QString key = QStringLiteral("sk-1"),
                                  Sleeper sleep = real_sleep) {
        JobSetup setup{QStringLiteral("文本生图"),
                       QStringLiteral("主中转"),
                       std::move(relay),
                       std::move(key),
                       dir.filePath(QStringLiteral("output")),
                       QString(),
                       std::move(sleep)};
        // The callback captures the fixture, so no job may show a box after the test has ended.
        return std::make_shared<Job>(
            std::move(setup), activity, flags,
            [this](const QString& kind, const QString& title, const QString& text) {
                std::lock_guard l(box_mutex);
                boxes.push_back({kind, title, text});
            });
    }

    // Runs `fn` on another thread while this one applies posted updates.
    template <typename Fn>
    void run_while_pumping(Fn fn) {
        auto done = std::async(std::launch::async, fn);
        // The wait of 5 ms paces the loop. Events go on being handled until the work ends, so a
        // worker that waits for an update to be shown is not held up for good.
        while (done.wait_for(5ms) != std::future_status::ready) {
            QCoreApplication::processEvents();
        }
        // get() also throws here whatever fn threw, so a failure on the other thread fails the
        // test.
        done.get();
        // Everything the work posted before it ended.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    // Drops what stands before the first >>>, so "x>>>a>>>b" gives "a>>>b". A line without the
    // mark gives an empty string.
    QStringList messages() const {
        QStringList out;
        for (const QString& line : lines) {
            out.append(line.section(QStringLiteral(">>>"), 1));
        }
        return out;
    }

    std::shared_ptr<JobFlags> flags;
    QStringList lines;
    std::vector<std::pair<QString, int>> statuses;
    std::atomic<int> statuses_shown{0};
    std::mutex box_mutex;
    std::vector<Box> boxes;
};

}  // namespace

TEST_F(JobTest, DemonstrationStepsTextsAndProgress) {
    // Each step's wait takes no time but lets the window show the step
    // before: a status superseded while still queued would never be shown.
    std::vector<std::chrono::milliseconds> slept;
    auto job = make_job({{"base_url", "https://relay.test/v1"}}, QStringLiteral("sk-1"),
                        [&](std::chrono::milliseconds step) {
                            // The number of waits before this one. The third wait has before = 2
                            // and returns once two statuses have been shown; the first has nothing
                            // to wait for.
                            const int before = static_cast<int>(slept.size());
                            slept.push_back(step);
                            QElapsedTimer waited;
                            waited.start();
                            while (statuses_shown.load() < before && waited.elapsed() < 5000) {
                                std::this_thread::sleep_for(1ms);
                            }
                        });
    QString result;
    run_while_pumping([&] { result = job->demo(QStringLiteral("生成图片")); });
    EXPECT_EQ(result, Job::DEMO_RESULT);
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(12, 180ms));
    // These are step * 95 / 12 rounded down: step 1 gives 7, step 6 gives 47 (from 47.5) and step
    // 12 gives 95, so the steps alone do not reach 100.
    const std::vector<int> expected = {7, 15, 23, 31, 39, 47, 55, 63, 71, 79, 87, 95};
    ASSERT_EQ(statuses.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(statuses[i].first, QStringLiteral("生成图片 %1/12").arg(i + 1));
        EXPECT_EQ(statuses[i].second, expected[i]);
    }
}

TEST_F(JobTest, PauseHoldsCheckpointAndResumeReleasesIt) {
    auto job = make_job();
    flags->set_pause(true);
    std::atomic<bool> passed{false};
    std::thread worker([&] {
        job->checkpoint();
        passed = true;
    });
    // Long enough for a checkpoint that ignores the pause to set passed.
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(passed.load());
    flags->set_pause(false);
    QElapsedTimer waited;
    waited.start();
    while (!passed.load() && waited.elapsed() < 2000) {
        std::this_thread::sleep_for(5ms);
    }
    worker.join();
    EXPECT_TRUE(passed.load());
}

TEST_F(JobTest, StopWhilePausedEndsTheWaitWithoutLettingWorkThrough) {
    auto job = make_job();
    flags->set_pause(true);
    std::atomic<int> got_through{0};
    std::atomic<int> interrupted{0};
    std::vector<std::thread> waiting;
    // Four threads wait at the same checkpoint, and the stop has to reach each of them, not just
    // the first to wake.
    for (int i = 0; i < 4; ++i) {
        waiting.emplace_back([&] {
            try {
                job->checkpoint();
                ++got_through;
            } catch (const JobInterrupted& e) {
                EXPECT_EQ(e.message(), QStringLiteral("任务已停止"));
                ++interrupted;
            }
        });
    }
    std::this_thread::sleep_for(200ms);
    // In the other order a waiting thread could wake between the two calls, find neither pause nor
    // stop, and go on with its work.
    flags->set_stop(true);  // what the stop button does: stop, then release the pause
    flags->set_pause(false);
    for (auto& t : waiting) {
        t.join();
    }
    EXPECT_EQ(got_through.load(), 0);
    EXPECT_EQ(interrupted.load(), 4);
    EXPECT_TRUE(job->stop_requested());
}

TEST_F(JobTest, ApiGivesAClientOnlyWithAKeyAndARealRelay) {
    struct Case {
        const char* what;
        RelayRecord relay;
        QString key;
        bool client;
    };
    // The relay record comes back in each case; the client exists only if the key is filled and
    // the address is not a placeholder. The comparison is exact in case, so relay.EXAMPLE.COM
    // counts as a real relay although pavro-api.example.com does not.
    const std::vector<Case> cases = {
        {"no key", {{"base_url", "https://relay.test/v1"}}, QString(), false},
        {"demo relay",
         {{"base_url", "https://pavro-api.example.com/v1"}},
         QStringLiteral("sk"),
         false},
        {"demo test is case-sensitive",
         {{"base_url", "https://relay.EXAMPLE.COM/v1"}},
         QStringLiteral("sk"),
         true},
        {"real relay and key",
         {{"base_url", "https://relay.test/v1"}, {"timeout", 30}},
         QStringLiteral("sk"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto job = make_job(c.relay, c.key);
        JobApi api = job->api();
        EXPECT_EQ(api.client != nullptr, c.client);
        EXPECT_EQ(api.relay, c.relay);
        if (api.client) {
            EXPECT_EQ(api.client->key(), c.key);
            EXPECT_EQ(api.client->base(),
                      QString::fromStdString(c.relay["base_url"].get<std::string>()));
        }
    }
}

TEST_F(JobTest, ARateLimitWaitIsLoggedAndEndedByAStop) {
    test_support::FakeHttpServer relay;
    test_support::FakeReply limited = test_support::FakeReply::json(R"({"error": "busy"})", 429);
    limited.headers = {{"Retry-After", "30"}};
    relay.otherwise(limited);
    auto job = make_job({{"base_url", relay.url("/v1")}});
    JobApi api = job->api();
    ASSERT_TRUE(api.client);

    run_while_pumping([&] {
        std::thread stopper([&] {
            // A stop before the first request could end the call before it meets the limit. The
            // 200 ms after it leave time for the 429 to arrive and the 30 s wait to be logged.
            while (relay.request_count() == 0) {
                std::this_thread::sleep_for(5ms);
            }
            std::this_thread::sleep_for(200ms);
            flags->set_stop(true);
        });
        EXPECT_THROW(api.client->chat(QStringLiteral("m"), QStringLiteral("p")), JobInterrupted);
        stopper.join();
    });

    // A second request would mean that the wait ended in a retry, not in the stop.
    EXPECT_EQ(relay.request_count(), 1u);
    EXPECT_TRUE(messages().contains(QStringLiteral("中转限流，30 秒后重试（第 1 次）")))
        << messages().join(u'|').toStdString();
}

TEST_F(JobTest, MovingAProcessedInputKeepsAnEarlierFileOfTheSameName) {
    auto job = make_job();
    // This folder does not exist yet; the first move has to create it.
    const QString done = dir.filePath(QStringLiteral("in/已完成"));
    auto write = [](const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    };
    write(dir.filePath(QStringLiteral("in/a.png")), "first");
    const QString first =
        job->_move_completed_input(dir.filePath(QStringLiteral("in/a.png")), done);
    EXPECT_EQ(first, QDir(done).filePath(QStringLiteral("a.png")));

    write(dir.filePath(QStringLiteral("in/a.png")), "second");
    const QString second =
        job->_move_completed_input(dir.filePath(QStringLiteral("in/a.png")), done);
    // The name is taken, so the second file becomes a_ with groups of 8, 6 and 6 digits and still
    // ends in .png. The first keeps its plain name.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(/a_\d{8}_\d{6}_\d{6}\.png$)"))
                    .match(second)
                    .hasMatch())
        << second.toStdString();
    QFile a(first), b(second);
    ASSERT_TRUE(a.open(QIODevice::ReadOnly));
    ASSERT_TRUE(b.open(QIODevice::ReadOnly));
    // Reading both files proves that the second move did not overwrite the first, and that the
    // returned paths are the real ones.
    EXPECT_EQ(a.readAll(), "first");
    EXPECT_EQ(b.readAll(), "second");
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("in/a.png"))));

    const QString gone = dir.filePath(QStringLiteral("in/none.png"));
    // Stays empty if nothing is thrown, so the comparison below fails in that case too.
    QString message;
    try {
        job->_move_completed_input(gone, done);
    } catch (const OperationFailed& e) {
        message = QString::fromUtf8(e.what());
    }
    EXPECT_EQ(message, QStringLiteral("无法移动文件 %1 到 %2：文件或文件夹不存在")
                           .arg(QDir::toNativeSeparators(gone),
                                QDir::toNativeSeparators(QDir(done).filePath("none.png"))));
}

TEST_F(JobTest, RunJobReportsEachWayAJobEnds) {
    struct Case {
        const char* what;
        ToolFunction tool;
        QString final_status;
        int final_value;
        QString last_log;
        QString box_kind;  // empty: no box
        QString box_title;
        QString box_text;
    };
    // The three endings treat progress differently: success sets it to 100, whatever the tool
    // showed last; a stop leaves the tool's last 42 in place; a failure puts it back to 0. A stop
    // shows no box.
    const std::vector<Case> cases = {
        {"success",
         [](JobContext& job, const FieldValues&) {
             job.ui_status(QStringLiteral("半程"), 50);
             return QStringLiteral("生成完成：3 张");
         },
         QStringLiteral("任务完成。"), 100, QStringLiteral("生成完成：3 张"),
         QStringLiteral("information"), QStringLiteral("完成"), QStringLiteral("生成完成：3 张")},
        {"stopped",
         [](JobContext& job, const FieldValues&) -> QString {
             job.ui_status(QStringLiteral("处理中"), 42);
             throw JobInterrupted(QStringLiteral("任务已停止"));
         },
         QStringLiteral("任务已停止"), 42, QStringLiteral("任务已停止"), QString(), QString(),
         QString()},
        {"failed",
         [](JobContext& job, const FieldValues&) -> QString {
             job.ui_status(QStringLiteral("处理中"), 42);
             throw OperationFailed(QStringLiteral("未找到可处理的输入图片"));
         },
         QStringLiteral("执行失败。"), 0, QStringLiteral("执行失败：未找到可处理的输入图片"),
         QStringLiteral("error"), QStringLiteral("执行失败"),
         QStringLiteral("未找到可处理的输入图片")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The fixture lives for the whole loop, so each case clears what the one before it left.
        statuses.clear();
        lines.clear();
        boxes.clear();
        auto job = make_job();
        run_while_pumping([&] { job->run_job({}, c.tool); });
        ASSERT_FALSE(statuses.empty());
        EXPECT_EQ(statuses.back().first, c.final_status);
        EXPECT_EQ(statuses.back().second, c.final_value);
        const QStringList logged = messages();
        ASSERT_GE(logged.size(), 2);
        EXPECT_EQ(logged.first(), QStringLiteral("开始执行：文本生图，中转：主中转"));
        EXPECT_EQ(logged.last(), c.last_log);
        if (c.box_kind.isEmpty()) {
            EXPECT_TRUE(boxes.empty());
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].kind, c.box_kind);
            EXPECT_EQ(boxes[0].title, c.box_title);
            // The box may go on with further lines; its first must be the result or the error.
            EXPECT_EQ(boxes[0].text.section(u'\n', 0, 0), c.box_text);
        }
        EXPECT_FALSE(job->running());
    }
}

// The closing box is a few lines whatever the tool's result holds; the
// result itself goes to the log whole. Failed items make the job end
// "完成（部分失败）" and stay with the job for a retry.
TEST_F(JobTest, TheClosingBoxSummarisesAndFailedItemsAreKeptForARetry) {
    // One hundred paths make a result of well over a thousand characters, far beyond the 260
    // allowed for it in the box.
    QStringList paths;
    for (int i = 0; i < 100; ++i) {
        paths << dir.filePath(QStringLiteral("output/图片_%1.png").arg(i));
    }
    const QString all = QStringLiteral("生成完成，共保存 100 个结果：") + paths.join(u'；');
    struct Case {
        const char* what;
        ToolFunction tool;
        QString title;
        QString kind;
        QString counts_line;
        QStringList failed_items;
        QString status;
    };
    const std::vector<Case> cases = {
        {"all done",
         [&](JobContext& job, const FieldValues&) {
             // The counts are done, failed and skipped, in this order: {1, 1, 2} in the last case
             // reads 完成 1 项，失败 1 项，跳过 2 项.
             job.count_items({100, 0, 0});
             return all;
         },
         QStringLiteral("完成"),
         QStringLiteral("information"),
         QStringLiteral("完成 100 项，失败 0 项，跳过 0 项"),
         {},
         QStringLiteral("任务完成。")},
        {"items failed and the tool says so",
         [&](JobContext& job, const FieldValues&) -> QString {
             job.count_items({17, 3, 0});
             for (const char* item : {"image:a.png", "image:b.png", "image:c.png"}) {
                 job.item_failed(QString::fromUtf8(item));
             }
             throw ItemsFailed(QStringLiteral("已成功 17/20 个请求：#3 a.png：HTTP 500"));
         },
         PARTLY_FAILED_TITLE,
         QStringLiteral("warning"),
         QStringLiteral("完成 17 项，失败 3 项，跳过 0 项"),
         {QStringLiteral("image:a.png"), QStringLiteral("image:b.png"),
          QStringLiteral("image:c.png")},
         QStringLiteral("完成（部分失败）。")},
        {"items failed and the tool returns",
         [&](JobContext& job, const FieldValues&) {
             // The tool returns normally here, yet with a failure reported the job ends just as it
             // does after ItemsFailed in the case above.
             job.count_items({1, 1, 2});
             job.item_failed(QStringLiteral("line:猫"));
             return QStringLiteral("检测完成");
         },
         PARTLY_FAILED_TITLE,
         QStringLiteral("warning"),
         QStringLiteral("完成 1 项，失败 1 项，跳过 2 项"),
         {QStringLiteral("line:猫")},
         QStringLiteral("完成（部分失败）。")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unlike in the test above, `lines` is not cleared: the check after the loop looks there
        // for the first case's result.
        statuses.clear();
        boxes.clear();
        auto job = make_job();
        // Differs from the output folder in the setup, so the box and the summary have to take it
        // from the job's values.
        const QString out = dir.filePath(QStringLiteral("chosen"));
        run_while_pumping([&] { job->run_job({{QStringLiteral("output"), out}}, c.tool); });
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, c.title);
        EXPECT_EQ(boxes[0].kind, c.kind);
        const QStringList lines = boxes[0].text.split(u'\n');
        ASSERT_EQ(lines.size(), 4) << boxes[0].text.toStdString();
        EXPECT_EQ(lines[0], c.counts_line);
        EXPECT_LE(lines[1].size(), 260);
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral("^用时：\\d+ 秒$")).match(lines[2]).hasMatch())
            << lines[2].toStdString();
        EXPECT_EQ(lines[3], QStringLiteral("输出文件夹：") + QDir::toNativeSeparators(out));
        EXPECT_EQ(statuses.back().first, c.status);
        // A partial failure still ends at 100, while a job that fails outright goes back to 0.
        EXPECT_EQ(statuses.back().second, 100);
        const JobSummary summary = job->summary();
        EXPECT_EQ(summary.failed_items, c.failed_items);
        EXPECT_EQ(summary.output_folder, QDir::toNativeSeparators(out));
        EXPECT_EQ(job->values().value(QStringLiteral("output")), out);
    }
    // The whole result, every path, is in the log.
    EXPECT_TRUE(messages().contains(all));
}

TEST_F(JobTest, ADemonstrationSaysThatNothingWasMadeAndHowToMakeItReal) {
    struct Case {
        const char* what;
        RelayRecord relay;
        QString cause;
    };
    const std::vector<Case> cases = {
        {"placeholder relay",
         {{"base_url", "https://api.example.com/v1"}},
         QStringLiteral("示例地址")},
        {"no key", {{"base_url", "https://relay.test/v1"}}, QStringLiteral("没有填写 API Key")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        // Both cases run without a key, so the first one has two causes; the placeholder address
        // is the one to be named.
        auto job = make_job(c.relay, QString());
        run_while_pumping([&] {
            job->run_job({}, [](JobContext& context, const FieldValues&) {
                // Two steps instead of twelve keep the run short.
                return context.demo(QStringLiteral("生成图片"), 2);
            });
        });
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, Job::DEMO_TITLE);
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("没有生成或保存任何文件")));
        EXPECT_TRUE(boxes[0].text.contains(c.cause)) << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.contains(QStringLiteral("中转站管理")));
        EXPECT_EQ(job->summary().ending, JobSummary::Ending::Demonstration);
    }
}

TEST_F(JobTest, LaunchRunsTheToolOnItsOwnThread) {
    auto job = make_job();
    std::promise<std::thread::id> tool_thread;
    Job::launch(job, {{QStringLiteral("prompt"), QStringLiteral("p")}},
                [&](JobContext&, const FieldValues& vals) {
                    tool_thread.set_value(std::this_thread::get_id());
                    return vals.value(QStringLiteral("prompt"));
                });
    // get() returns while the job may still be finishing, so its end is awaited separately below.
    EXPECT_NE(tool_thread.get_future().get(), std::this_thread::get_id());
    QElapsedTimer waited;
    waited.start();
    while (job->running() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(job->running());
}
