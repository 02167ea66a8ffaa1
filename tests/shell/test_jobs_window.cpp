// Start, pause and stop from the window: validation, the launch with the
// relay and key of the panel, the endings in the status line and boxes, and
// the model-list refresh against a relay whose answers the test releases.
#include "relay_panel_fixture.h"

#include "desktop_app/jobs/job.h"
#include "desktop_app/jobs/job_errors.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/relay_fixture.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QComboBox>
#include <QFrame>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

using namespace pavro;
using namespace pavro::testing;
using pavro::test_support::FakeReply;

namespace {

class JobsWindowTest : public FakeRelayTest {
  protected:
    bool wait_for_job_end() {
        return wait_until([this] { return !window->job_running(); }, 15000);
    }

    std::vector<ShownBox> boxes_titled(const QString& title) const {
        std::vector<ShownBox> found;
        for (const ShownBox& box : boxes.shown) {
            if (box.title == title) {
                found.push_back(box);
            }
        }
        return found;
    }

    // Demonstration steps of 20 ms instead of 180 ms, for tests that wait for
    // the end of a run rather than act in its middle.
    static void short_steps(std::chrono::milliseconds) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // A collection job on "通用采集" with a keyword: the demonstration runs.
    void start_demo_job() {
        window->render_module(QStringLiteral("通用采集"));
        set_field(QStringLiteral("source"), QStringLiteral("猫咪"));
        set_field(QStringLiteral("output"), dir.filePath(QStringLiteral("out")));
        window->start();
        ASSERT_TRUE(window->job_running());
    }
};

}  // namespace

TEST_F(JobsWindowTest, RejectedFormsAreLoggedAndShownAndNothingIsSaved) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    // "图生印刷图" starts with its input placeholder and its prompt emptied: the input rule comes
    // first.
    set_field(QStringLiteral("prompt"), QString());
    window->start();
    EXPECT_FALSE(window->job_running());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("请先选择输入文件或目录"));
    EXPECT_EQ(messages().last(), QStringLiteral("参数校验未通过：请先选择输入文件或目录"));
    EXPECT_EQ(
        window->store().setting(QStringLiteral("图生印刷图.prompt"), QStringLiteral("<never>")),
        QStringLiteral("<never>"));

    // An output folder that cannot be created: an info box naming it, nothing saved, no job.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    QFile(blocker).open(QIODevice::WriteOnly);
    window->render_module(QStringLiteral("Pinterest"));
    set_field(QStringLiteral("source"), QStringLiteral("cat"));
    set_field(QStringLiteral("output"), blocker + QStringLiteral("/out"));
    window->start();
    EXPECT_FALSE(window->job_running());
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_TRUE(
        boxes.shown[1].text.contains(QDir::toNativeSeparators(blocker + QStringLiteral("/out"))))
        << boxes.shown[1].text.toStdString();
    EXPECT_EQ(
        window->store().setting(QStringLiteral("Pinterest.source"), QStringLiteral("<never>")),
        QStringLiteral("<never>"));
}

TEST_F(JobsWindowTest, PauseAndStopWithoutAJobOnlyChangeTextsAndLog) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    const auto status = [this] { return window->status_text(); };
    window->toggle_pause();
    EXPECT_EQ(status(), QStringLiteral("已暂停"));
    EXPECT_TRUE(window->job_flags().paused());
    window->toggle_pause();
    EXPECT_EQ(status(), QStringLiteral("正在继续..."));
    window->stop();
    EXPECT_EQ(status(), QStringLiteral("正在停止..."));
    EXPECT_TRUE(window->job_flags().stopped());
    EXPECT_FALSE(window->job_flags().paused());
    const QStringList logged = messages();
    ASSERT_GE(logged.size(), 3);
    EXPECT_EQ(logged.mid(logged.size() - 3),
              (QStringList{QStringLiteral("任务暂停"), QStringLiteral("任务继续"),
                           QStringLiteral("收到停止请求")}));
    EXPECT_TRUE(boxes.shown.empty());

    // The next launch clears both flags and runs normally (in short steps).
    window->set_job_sleeper(short_steps);
    start_demo_job();
    EXPECT_FALSE(window->job_flags().stopped());
    ASSERT_TRUE(wait_for_job_end());
    process_events();
    EXPECT_EQ(window->status_text(), QStringLiteral("任务完成。"));
}

TEST_F(JobsWindowTest, ADemonstrationRunsToItsEndAndAStartMeanwhileIsRefused) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    window->set_job_sleeper(short_steps);
    start_demo_job();
    EXPECT_EQ(window->store().setting(QStringLiteral("通用采集.source")), QStringLiteral("猫咪"));
    EXPECT_EQ(window->worker()->setup().module, QStringLiteral("通用采集"));
    EXPECT_EQ(window->worker()->setup().relay_name, window->relay_var());

    set_field(QStringLiteral("source"), QStringLiteral("狗"));
    window->start();  // refused while running; the new text is not saved
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("已有任务正在执行"));
    EXPECT_EQ(window->store().setting(QStringLiteral("通用采集.source")), QStringLiteral("猫咪"));

    ASSERT_TRUE(wait_for_job_end());
    process_events();
    EXPECT_EQ(window->status_text(), QStringLiteral("任务完成。"));
    EXPECT_EQ(window->progress_bar_value(), 100);
    // The placeholder relay ran a demonstration: its box says that nothing
    // was made and where a real relay is set up; no summary offers a folder.
    EXPECT_TRUE(boxes_titled(QStringLiteral("完成")).empty());
    const auto done = boxes_titled(Job::DEMO_TITLE);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].kind, QStringLiteral("information"));
    EXPECT_TRUE(done[0].text.contains(QStringLiteral("没有生成或保存任何文件")));
    EXPECT_TRUE(done[0].text.contains(QStringLiteral("中转站管理")));
    EXPECT_TRUE(messages().contains(Job::DEMO_RESULT));
    EXPECT_TRUE(
        messages().contains(QStringLiteral("开始执行：通用采集，中转：") + window->relay_var()));
}

TEST_F(JobsWindowTest, AStoppedJobKeepsItsBarAndShowsNoBox) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    start_demo_job();
    ASSERT_TRUE(wait_until([this] { return window->progress_bar_value() >= 15; }));
    window->stop();
    EXPECT_EQ(window->status_text(), QStringLiteral("正在停止..."));
    ASSERT_TRUE(wait_for_job_end());
    process_events();
    EXPECT_EQ(window->status_text(), QStringLiteral("任务已停止"));
    const int kept = window->progress_bar_value();
    EXPECT_GE(kept, 15);
    EXPECT_LT(kept, 100);
    EXPECT_TRUE(boxes_titled(QStringLiteral("完成")).empty());
    EXPECT_TRUE(boxes_titled(QStringLiteral("执行失败")).empty());
    EXPECT_EQ(messages().last(), QStringLiteral("任务已停止"));
}

TEST_F(JobsWindowTest, AnEmptyKeyEntryUsesTheRelaysEarliestSavedKey) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    const RelayId rid = window->current_relay()->value("id", RelayId{0});
    window->store().save_key(rid, QStringLiteral("first"), QStringLiteral("sk-first"));
    window->store().save_key(rid, QStringLiteral("second"), QStringLiteral("sk-second"));
    window->load_relays();
    api_entry()->clear();
    start_demo_job();
    EXPECT_EQ(window->worker()->setup().api_key, QStringLiteral("sk-first"));
    EXPECT_TRUE(api_entry()->text().isEmpty());
    window->stop();
    ASSERT_TRUE(wait_for_job_end());
}

TEST_F(JobsWindowTest, ClosingTheWindowDuringAJobStoresNothingMore) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    start_demo_job();
    std::shared_ptr<Job> job = window->worker();
    ASSERT_TRUE(wait_until([this] { return window->progress_bar_value() >= 7; }));
    // Asked first: "no" keeps the window and the job.
    window->close();
    process_events();
    ASSERT_FALSE(window.isNull());
    EXPECT_TRUE(window->isVisible() || !window->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(job->running());
    EXPECT_FALSE(window->job_flags().stopped());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("question"));
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("退出确认"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("任务正在运行，确定退出吗？"));
    // "yes" stops the job and closes.
    boxes.yes_no_answers.push_back(true);
    window->close();
    EXPECT_EQ(boxes.shown.size(), 2u);
    process_events();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    QDeadlineTimer deadline(10000);
    while (job->running() && !deadline.hasExpired()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(job->running());
    Store reader(paths.db_path, paths.relay_config_path);
    const QList<LogRow> rows = reader.logs();
    ASSERT_FALSE(rows.empty());
    EXPECT_NE(rows.last().message, QStringLiteral("任务已停止"));
}

// Closing the window stops the job and lets its tool finish its stop path
// (here: publishing its report, which takes a moment) before close returns
// and the process may end; the tool's closing log lines are still dropped.
TEST_F(JobsWindowTest, ClosingTheWindowLetsARunningToolPublishWhatItFinished) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    const QString report = dir.filePath(QStringLiteral("report.csv"));
    std::atomic<bool> working{false};
    window->set_tool_lookup([&](const QString&) -> ToolFunction {
        return [&](JobContext& job, const FieldValues&) -> QString {
            working = true;
            try {
                for (;;) {
                    job.checkpoint();
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            } catch (const JobInterrupted&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                QFile file(report);
                if (file.open(QIODevice::WriteOnly)) {
                    file.write("rows so far\n");
                }
                job.log(QStringLiteral("报告已写入"));
                throw;
            }
        };
    });
    start_demo_job();
    const std::shared_ptr<Job> job = window->worker();
    ASSERT_TRUE(wait_until([&] { return working.load(); }));

    boxes.yes_no_answers.push_back(true);
    window->close();
    EXPECT_TRUE(QFile::exists(report)) << "close returned before the tool published its report";
    EXPECT_FALSE(job->running());
    EXPECT_TRUE(window.isNull() || !window->isVisible());
    process_events();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    Store reader(paths.db_path, paths.relay_config_path);
    for (const LogRow& row : reader.logs()) {
        EXPECT_NE(row.message, QStringLiteral("报告已写入"));
    }
}

namespace {

// Two relays on loopback; the model list of the first answers only when the
// test releases it.
class ModelRefreshTest : public JobsWindowTest {
  protected:
    void SetUp() override {
        JobsWindowTest::SetUp();
        use_fake_relays({{1, "慢中转"}, {2, "第二中转"}});
        server.on("GET", "/v1/models",
                  held.hold(FakeReply::json(
                      R"({"data": [{"id": "m-a"}, {"id": " "}, {"id": "m-b"}, {"id": "m-a"}]})")));
        server.on("GET", "/v2/models", FakeReply::json(R"({"data": [{"id": "other"}]})"));
    }

    // Starts listening for the answers that come back to the model pickers.
    void listen_for_answers() {
        QObject::connect(window->module_forms(), &ModuleFormPanel::modelRefreshAnswered, &listener,
                         [this](const QString&, bool applied) { answers.push_back(applied); });
    }
    bool wait_for_answers(std::size_t count) {
        return wait_for_signal(window->module_forms(), &ModuleFormPanel::modelRefreshAnswered,
                               [&] { return answers.size() >= count; });
    }

    // Shows the form of "文本生图" and lets its own first refresh pass while
    // the key entry is still empty, so that it fetches nothing.
    void show_image_form() {
        const int before = window->model_refresh_generation(QStringLiteral("image"));
        window->render_module(QStringLiteral("文本生图"));
        ASSERT_TRUE(wait_for_signal(
            window->module_forms(), &ModuleFormPanel::modelRefreshStarted,
            [&] { return window->model_refresh_generation(QStringLiteral("image")) != before; }));
    }

    QStringList model_items() {
        QComboBox* picker = window->model_picker(QStringLiteral("image"));
        return picker ? items_of(picker) : QStringList();
    }

    qsizetype count_of(const QString& message) { return messages().count(message); }

    QObject listener;           // ends the connection with the test
    std::vector<bool> answers;  // applied or discarded, in arrival order
};

}  // namespace

TEST_F(ModelRefreshTest, OnlyTheNewestAnswerIsAppliedAndFailuresLogTwoLines) {
    ASSERT_NE(start_window(), nullptr);
    listen_for_answers();
    show_image_form();
    api_entry()->setText(QStringLiteral("sk-live"));

    const QString applied = QStringLiteral("当前 Key 可用模型：2 个");
    // A second press while the first fetch is on its way: one answer counts,
    // whichever comes back first.
    window->refresh_model_choices();
    ASSERT_TRUE(held.wait_for_arrivals(1));
    window->refresh_model_choices();
    ASSERT_TRUE(held.wait_for_arrivals(2));
    held.release(1);  // the newer request's answer
    ASSERT_TRUE(wait_for_answers(1));
    EXPECT_TRUE(answers[0]);
    EXPECT_EQ(model_items(), (QStringList{QStringLiteral("m-a"), QStringLiteral("m-b")}));
    held.release(0);
    ASSERT_TRUE(wait_for_answers(2));
    EXPECT_FALSE(answers[1]);
    EXPECT_EQ(count_of(applied), 1);
    EXPECT_EQ(model_items(), (QStringList{QStringLiteral("m-a"), QStringLiteral("m-b")}));

    // Each of these makes the answer on its way stale.
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"key edited", [&] { api_entry()->setText(QStringLiteral("sk-other")); }},
        {"module switched", [&] { window->render_module(QStringLiteral("Pinterest")); }},
        {"relay changed", [&] { choose(relay_combo(), QStringLiteral("第二中转")); }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        choose(relay_combo(), QStringLiteral("慢中转"));
        show_image_form();
        api_entry()->setText(QStringLiteral("sk-live"));
        const qsizetype before = count_of(applied);
        const std::size_t asked = held.arrived();
        const std::size_t answered = answers.size();
        window->refresh_model_choices();
        change();
        ASSERT_TRUE(held.wait_for_arrivals(asked + 1));
        held.release(asked);
        ASSERT_TRUE(wait_for_answers(answered + 1));
        EXPECT_FALSE(answers.back());
        EXPECT_EQ(count_of(applied), before);
    }

    // A failed fetch: the failure, then the fallback to the configured model.
    server.on("GET", "/v1/models", FakeReply::json(R"({"error": "boom"})", 500));
    choose(relay_combo(), QStringLiteral("慢中转"));
    show_image_form();
    api_entry()->setText(QStringLiteral("sk-live"));
    const std::size_t answered = answers.size();
    window->refresh_model_choices();
    ASSERT_TRUE(wait_for_answers(answered + 1));
    EXPECT_TRUE(answers.back());
    const QStringList logged = messages();
    ASSERT_GE(logged.size(), 2);
    EXPECT_TRUE(logged[logged.size() - 2].startsWith(QStringLiteral("获取当前 KEY 模型失败：")))
        << logged[logged.size() - 2].toStdString();
    EXPECT_EQ(logged.last(),
              QStringLiteral("未能获取当前 Key 模型列表，暂使用中转默认模型：gpt-image-1"));
    EXPECT_EQ(model_items(), QStringList{QStringLiteral("gpt-image-1")});
}

namespace {

QPushButton* action_button(App* window, int index) {
    auto* row = window->module_form()->findChild<QFrame*>(QStringLiteral("action_row"));
    return row != nullptr ? qobject_cast<QPushButton*>(row->layout()->itemAt(index)->widget())
                          : nullptr;
}

}  // namespace

TEST_F(JobsWindowTest, APauseStaysInSightUntilResumed) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    start_demo_job();
    ASSERT_TRUE(wait_until([this] { return window->progress_bar_value() >= 7; }));
    QPushButton* pause = action_button(window, 1);
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->text(), QStringLiteral("暂停/继续"));

    pause->click();
    EXPECT_EQ(window->status_text(), QStringLiteral("已暂停"));
    EXPECT_EQ(pause->text(), QStringLiteral("继续"));
    const int bar = window->progress_bar_value();

    // The step under way when the pause came still reports its progress.
    window->ui_status(QStringLiteral("图片采集 9/12"), 71);
    process_events();
    EXPECT_EQ(window->status_text(), QStringLiteral("已暂停"));
    EXPECT_EQ(window->progress_bar_value(), bar);

    // A form rebuilt during the pause shows the paused button too.
    window->render_module(QStringLiteral("Pinterest"));
    pause = action_button(window, 1);
    ASSERT_NE(pause, nullptr);
    EXPECT_EQ(pause->text(), QStringLiteral("继续"));

    pause->click();
    EXPECT_EQ(window->status_text(), QStringLiteral("正在继续..."));
    EXPECT_EQ(pause->text(), QStringLiteral("暂停/继续"));
    // The first update after resuming shows the progress again.
    ASSERT_TRUE(wait_until(
        [this] { return window->status_text().startsWith(QStringLiteral("图片采集")); }));
    EXPECT_GT(window->progress_bar_value(), bar);
    window->stop();
    ASSERT_TRUE(wait_for_job_end());
}

TEST_F(JobsWindowTest, AJobThatEndsWhilePausedShowsItsEnding) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    start_demo_job();
    // Paused during the last step: nothing checks the pause any more, so the
    // job ends while the pause flag is still set.
    ASSERT_TRUE(wait_until([this] { return window->progress_bar_value() >= 87; }));
    window->toggle_pause();
    const bool ended = wait_for_job_end();
    if (!ended) {
        window->toggle_pause();  // the pause came before the last check after all
        ASSERT_TRUE(wait_for_job_end());
    }
    process_events();
    EXPECT_EQ(window->status_text(), QStringLiteral("任务完成。"));
    EXPECT_EQ(window->progress_bar_value(), 100);
    EXPECT_EQ(boxes_titled(Job::DEMO_TITLE).size(), 1u);
}

namespace {

// Writes a small PNG at `path`.
void write_png(const QString& path) {
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(path, "PNG")) << path.toStdString();
}

// The names of the images sent for editing, from the `from`-th edit on.
QStringList sent_file_names(const std::vector<test_support::RecordedRequest>& all,
                            std::size_t from) {
    std::vector<test_support::RecordedRequest> requests;
    for (const test_support::RecordedRequest& request : all) {
        if (request.method == "POST" && request.path == "/v1/images/edits") {
            requests.push_back(request);
        }
    }
    QStringList names;
    static const QRegularExpression file_name(QStringLiteral(R"(filename="([^"]+)\")"));
    for (std::size_t i = from; i < requests.size(); ++i) {
        const QRegularExpressionMatch match = file_name.match(QString::fromUtf8(
            requests[i].body.data(), static_cast<qsizetype>(requests[i].body.size())));
        if (match.hasMatch()) {
            names << match.captured(1);
        }
    }
    names.sort();
    return names;
}

}  // namespace

// A job whose relay fails some items ends "完成（部分失败）" with a short
// summary; 重试失败项 runs exactly those items again with the job's own form,
// not an image that arrived since nor what the form on screen says now.
TEST_F(JobsWindowTest, RetryFailedItemsRunsExactlyTheItemsThatFailed) {
    use_fake_relays({{1, "真中转"}});
    const QString input = dir.filePath(QStringLiteral("in"));
    QDir().mkpath(input);
    for (const char* name : {"a.png", "b.png", "c.png", "bad1.png", "bad2.png"}) {
        write_png(QDir(input).filePath(QString::fromUtf8(name)));
    }
    std::mutex seen_mutex;
    std::map<std::string, int> seen;
    server.on("POST", "/v1/images/edits", [&](const test_support::RecordedRequest& request) {
        const bool bad = request.body.find("filename=\"bad") != std::string::npos;
        std::lock_guard lock(seen_mutex);
        if (bad && seen["bad"]++ < 2) {
            // An image arrives while the first job runs; it is no failed item.
            write_png(QDir(input).filePath(QStringLiteral("new.png")));
            return FakeReply::json(R"({"error": {"message": "upstream overloaded"}})", 500);
        }
        return FakeReply::json(test_support::b64_answer({test_support::IMAGE_A}));
    });
    ASSERT_NE(start_window(), nullptr);
    process_events();
    api_entry()->setText(QStringLiteral("sk-test"));
    window->render_module(QStringLiteral("图生印刷图"));
    const QString out = dir.filePath(QStringLiteral("out"));
    set_field(QStringLiteral("input"), input);
    set_field(QStringLiteral("output"), out);
    set_field(QStringLiteral("threads"), QStringLiteral("2"));
    boxes.choice_answers.push_back(QStringLiteral("重试失败项"));
    window->start();
    ASSERT_TRUE(window->job_running());
    const std::shared_ptr<Job> first = window->worker();
    ASSERT_TRUE(wait_until([&] { return !first->running(); }, 15000));
    EXPECT_EQ(sent_file_names(server.requests(), 0).size(), 5);

    // What the form says now is not what the retry uses.
    set_field(QStringLiteral("input"), dir.filePath(QStringLiteral("elsewhere")));
    ASSERT_TRUE(wait_until([&] { return window->worker() != first; }));
    ASSERT_TRUE(wait_until([&] { return !window->job_running(); }, 15000));
    process_events();

    const auto partial = boxes_titled(QStringLiteral("完成（部分失败）"));
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(partial[0].buttons,
              (QStringList{QStringLiteral("打开输出文件夹"), QStringLiteral("重试失败项")}));
    const QStringList lines = partial[0].text.split(u'\n');
    ASSERT_EQ(lines.size(), 5) << partial[0].text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("完成 3 项，失败 2 项，跳过 0 项"));
    EXPECT_TRUE(lines[1] == QStringLiteral("失败项：bad1.png、bad2.png") ||
                lines[1] == QStringLiteral("失败项：bad2.png、bad1.png"))
        << lines[1].toStdString();
    EXPECT_EQ(lines[4], QStringLiteral("输出文件夹：") + QDir::toNativeSeparators(out));
    EXPECT_TRUE(boxes_titled(QStringLiteral("执行失败")).empty());

    // The retry sent the two failed images and nothing else, and succeeded.
    EXPECT_EQ(sent_file_names(server.requests(), 5),
              (QStringList{QStringLiteral("bad1.png"), QStringLiteral("bad2.png")}));
    const auto done = boxes_titled(QStringLiteral("完成"));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].text.section(u'\n', 0, 0), QStringLiteral("完成 2 项，失败 0 项，跳过 0 项"));
    EXPECT_EQ(done[0].buttons, QStringList{QStringLiteral("打开输出文件夹")});
    EXPECT_EQ(window->worker()->values().value(QStringLiteral("input")), input);
    EXPECT_TRUE(QFile::exists(QDir(input).filePath(QStringLiteral("new.png"))));
    EXPECT_EQ(QDir(QDir(input).filePath(QStringLiteral("已完成"))).entryList(QDir::Files).size(),
              5);
    EXPECT_TRUE(messages().contains(QStringLiteral("重试失败项：图生印刷图，共 2 项")));

    // With nothing failed there is nothing to retry.
    const std::size_t shown = boxes.shown.size();
    window->retry_failed(QStringLiteral("图生印刷图"));
    EXPECT_FALSE(window->job_running());
    ASSERT_EQ(boxes.shown.size(), shown + 1);
    EXPECT_EQ(boxes.shown.back().text, QStringLiteral("图生印刷图的上一个任务没有失败项"));
}

// A collection whose image server fails one download (500) ends "完成（部分
// 失败）" naming it, not "执行失败"; 重试失败项 downloads exactly that image
// into the same folder under the number it was to get, without asking the
// page again.
TEST_F(JobsWindowTest, ACollectionWithAFailedDownloadEndsPartlyAndItsRetryFetchesOnlyThatImage) {
    const auto image = [](std::string bytes) {
        return FakeReply::text(std::move(bytes), 200, "image/jpeg");
    };
    server.on("GET", "/page.html",
              FakeReply::text(R"(<img src="/a.jpg"><img src="/b.jpg"><img src="/c.jpg">)", 200,
                              "text/html; charset=utf-8"));
    server.on("GET", "/a.jpg", image("A"));
    server.on("GET", "/b.jpg",
              std::vector<FakeReply>{FakeReply::text("upstream overloaded", 500), image("B")});
    server.on("GET", "/c.jpg", image("C"));
    ASSERT_NE(start_window(), nullptr);
    process_events();
    window->render_module(QStringLiteral("通用采集"));
    const QString out = dir.filePath(QStringLiteral("collected"));
    set_field(QStringLiteral("source"), server.qurl("/page.html"));
    set_field(QStringLiteral("output"), out);
    boxes.choice_answers.push_back(QStringLiteral("重试失败项"));
    window->start();
    ASSERT_TRUE(window->job_running());
    const std::shared_ptr<Job> first = window->worker();
    ASSERT_TRUE(wait_until([&] { return !first->running(); }, 15000));
    ASSERT_TRUE(wait_until([&] { return window->worker() != first; }));
    ASSERT_TRUE(wait_until([&] { return !window->job_running(); }, 15000));
    process_events();

    EXPECT_TRUE(boxes_titled(QStringLiteral("执行失败")).empty());
    const auto partial = boxes_titled(QStringLiteral("完成（部分失败）"));
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial[0].buttons,
              (QStringList{QStringLiteral("打开输出文件夹"), QStringLiteral("重试失败项")}));
    const QStringList lines = partial[0].text.split(u'\n');
    ASSERT_EQ(lines.size(), 5) << partial[0].text.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("完成 2 项，失败 1 项，跳过 0 项"));
    EXPECT_EQ(lines[1], QStringLiteral("失败项：#2 ") + server.qurl("/b.jpg"));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("采集完成：成功下载 2 张")))
        << lines[2].toStdString();

    const auto done = boxes_titled(QStringLiteral("完成"));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].text.section(u'\n', 0, 0), QStringLiteral("完成 1 项，失败 0 项，跳过 0 项"));
    EXPECT_TRUE(messages().contains(QStringLiteral("重试失败项：通用采集，共 1 项")));
    EXPECT_EQ(server.requests_to("/page.html").size(), 1u);
    EXPECT_EQ(server.requests_to("/a.jpg").size(), 1u);
    EXPECT_EQ(server.requests_to("/b.jpg").size(), 2u);
    EXPECT_EQ(server.requests_to("/c.jpg").size(), 1u);
    QStringList names = QDir(out).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("collect_0001.jpg"), QStringLiteral("collect_0002.jpg"),
                           QStringLiteral("collect_0003.jpg")}));
    QFile retried(QDir(out).filePath(QStringLiteral("collect_0002.jpg")));
    ASSERT_TRUE(retried.open(QIODevice::ReadOnly));
    EXPECT_EQ(retried.readAll(), QByteArray("B"));
}

// However many results a job has, its closing box is a few lines that fit
// the screen, every path goes to the log, and 打开输出文件夹 opens the folder.
TEST_F(JobsWindowTest, TheSummaryOfAHundredResultsFitsTheScreen) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    const QString out = dir.filePath(QStringLiteral("out"));
    QStringList paths;
    for (int i = 1; i <= 100; ++i) {
        paths << QDir::toNativeSeparators(QDir(out).filePath(
            QStringLiteral("一张很长名字的生成结果图片_%1_20260101_120000_000000.png").arg(i)));
    }
    const QString result = QStringLiteral("生成完成，共保存 100 个结果：") + paths.join(u'；');
    window->set_tool_lookup([&](const QString&) -> ToolFunction {
        return [&](JobContext& job, const FieldValues&) {
            job.count_items({100, 0, 0});
            return result;
        };
    });
    QStringList opened;
    window->set_folder_opener([&](const QString& path) { opened << path; });
    boxes.choice_answers.push_back(QStringLiteral("打开输出文件夹"));
    start_demo_job();
    set_field(QStringLiteral("output"), dir.filePath(QStringLiteral("changed")));
    ASSERT_TRUE(wait_for_job_end());
    process_events();

    const auto done = boxes_titled(QStringLiteral("完成"));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_LE(done[0].text.split(u'\n').size(), 5);
    EXPECT_FALSE(done[0].text.contains(paths.last()));
    EXPECT_TRUE(messages().contains(result));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(QDir::fromNativeSeparators(opened[0]), QFileInfo(out).canonicalFilePath());

    const std::unique_ptr<QMessageBox> box =
        make_choice_box(window, done[0].kind, done[0].title, done[0].text, done[0].buttons);
    box->adjustSize();
    const QRect screen = window->screen()->availableGeometry();
    EXPECT_LE(box->sizeHint().height(), screen.height());
    EXPECT_LE(box->sizeHint().width(), screen.width());
}

// The window's keys: each does what its button does, Esc asks before it
// stops, and the buttons name their key.
TEST_F(JobsWindowTest, KeysStartStopRefreshAndClear) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    const auto action_for = [this](const QKeySequence& key) -> QAction* {
        for (QAction* action : window->actions()) {
            if (action->shortcuts().contains(key)) {
                return action;
            }
        }
        return nullptr;
    };
    QAction* start = action_for(QKeySequence(Qt::CTRL | Qt::Key_Return));
    QAction* stop = action_for(QKeySequence(Qt::Key_Escape));
    QAction* refresh = action_for(QKeySequence(Qt::Key_F5));
    QAction* clear = action_for(QKeySequence(Qt::CTRL | Qt::Key_L));
    ASSERT_TRUE(start && stop && refresh && clear);
    EXPECT_EQ(action_for(QKeySequence(Qt::CTRL | Qt::Key_Enter)), start);
    EXPECT_EQ(start->shortcutContext(), Qt::WindowShortcut);

    window->render_module(QStringLiteral("通用采集"));
    set_field(QStringLiteral("source"), QStringLiteral("猫咪"));
    set_field(QStringLiteral("output"), dir.filePath(QStringLiteral("out")));
    start->trigger();
    ASSERT_TRUE(window->job_running());
    stop->trigger();  // answered "no": the job goes on
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("确定停止当前任务吗？"));
    EXPECT_FALSE(window->job_flags().stopped());
    boxes.yes_no_answers.push_back(true);
    stop->trigger();
    EXPECT_TRUE(window->job_flags().stopped());
    ASSERT_TRUE(wait_for_job_end());

    window->render_module(QStringLiteral("文本生图"));
    const int generation = window->model_refresh_generation(QStringLiteral("image"));
    refresh->trigger();
    EXPECT_GT(window->model_refresh_generation(QStringLiteral("image")), generation);

    process_events();
    clear->trigger();
    process_events();
    EXPECT_TRUE(window->log_box_text().isEmpty());
    EXPECT_TRUE(window->store().logs().isEmpty());

    QStringList tips;
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
        tips << button->toolTip();
    }
    for (const char* key : {"Ctrl+Enter", "Esc", "F5", "Ctrl+L"}) {
        EXPECT_TRUE(tips.filter(QString::fromUtf8(key)).size() >= 1) << key;
    }
}
