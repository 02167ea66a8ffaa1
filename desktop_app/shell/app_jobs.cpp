// Job control from the window: Start validates, saves and launches one job
// thread; pause and stop flip the flags the job reads at its checkpoints.
#include "backend/errors.h"
#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/store/store_error.h"
#include "desktop_app/tools/dispatch.h"
#include "desktop_app/tools/job_validation.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <utility>

namespace pavro {

bool App::job_running() const {
    return _worker != nullptr && _worker->running();
}

std::shared_ptr<Job> App::last_job(const QString& module) const {
    const auto it = _last_jobs.find(module);
    return it == _last_jobs.end() ? nullptr : it->second;
}

void App::show_job_box(const std::shared_ptr<Job>& job, const QString& kind, const QString& title,
                       const QString& text) {
    // A job can end while paused (its last step was already under way): its
    // ending shows, whatever the pause held back.
    _release_held_status();
    if (kind == QStringLiteral("error")) {
        _dialogs.error(this, title, text);
        return;
    }
    const JobSummary summary = job->summary();
    if (summary.ending != JobSummary::Ending::Done &&
        summary.ending != JobSummary::Ending::PartlyFailed) {
        _dialogs.information(this, title, text);
        return;
    }
    const QString open_label = QStringLiteral("打开输出文件夹");
    const QString retry_label = QStringLiteral("重试失败项");
    QStringList buttons{open_label};
    if (!summary.failed_items.isEmpty()) {
        buttons.append(retry_label);
    }
    const int chosen = _dialogs.choose(this, kind, title, text, buttons);
    if (chosen < 0 || _dialogs.closed()) {
        return;
    }
    if (buttons.at(chosen) == open_label) {
        _forms->open_folder(summary.output_folder);
    } else {
        // The job posts its box just before it marks itself ended: a retry
        // chosen at once must not find it still running and be refused.
        job->wait_until_finished(std::chrono::seconds(2));
        run_action("retry_failed", [this, module = job->job_module()] { retry_failed(module); });
    }
}

void App::start() {
    if (job_running()) {
        info(QStringLiteral("已有任务正在执行"));
        return;
    }
    _launch(_current_module, values(), {});
}

void App::retry_failed(const QString& module) {
    if (job_running()) {
        info(QStringLiteral("已有任务正在执行"));
        return;
    }
    const std::shared_ptr<Job> last = last_job(module);
    const QStringList failed = last ? last->summary().failed_items : QStringList();
    if (failed.isEmpty()) {
        info(QStringLiteral("%1的上一个任务没有失败项").arg(module));
        return;
    }
    log(QStringLiteral("重试失败项：%1，共 %2 项").arg(module).arg(failed.size()));
    _launch(module, last->values(), failed);
}

void App::_launch(const QString& module, FieldValues vals, const QStringList& retry_items) {
    try {
        vals = validate_job(module, vals);
    } catch (const ValidationError& e) {
        log(QStringLiteral("参数校验未通过：%1").arg(e.message()));
        info(e.message());
        return;
    } catch (const OperationFailed& e) {
        info(e.message());  // the output folder could not be created
        return;
    }
    if (module == _current_module) {
        persist_values(vals);
        _forms->remember_paths(vals);
    }

    const std::optional<RelayRecord> relay = current_relay();
    if (!relay) {
        info(QStringLiteral("请先配置并选择中转站"));
        return;
    }
    QString key = api_key();
    QString key_failure;
    if (key.isEmpty()) {
        try {
            key = first_saved_key().value_or(QString());
        } catch (const SavedKeyUnreadable& e) {
            key_failure = e.message();  // told by the job if it needs the key
        }
    }

    clear_results();
    _job_flags->set_stop(false);
    _job_flags->set_pause(false);
    _held_status.reset();
    _show_pause_state();
    _progress->setValue(0);
    _activity->set_progress_value(0);
    _activity->raise_status_serial();

    JobSetup setup{module,      relay_var(),  *relay,     key, _paths.output_dir,
                   key_failure, _job_sleeper, retry_items};
    setup.config_dir = _paths.config_dir;
    setup.clock = _job_clock;
    setup.ended = [activity = _activity, module, this](const JobSummary& summary) {
        activity->post([this, module, summary] { _job_ended(module, summary); });
    };
    // The job may end after the window has gone, so its box poster holds the
    // shared activity and never touches the window itself; the posted box runs
    // on the UI thread only while the window lives (posts stop at detach).
    auto self = std::make_shared<std::weak_ptr<Job>>();
    auto job =
        std::make_shared<Job>(std::move(setup), _activity, _job_flags,
                              [activity = _activity, self, this](
                                  const QString& kind, const QString& title, const QString& text) {
                                  activity->post([this, self, kind, title, text] {
                                      if (const std::shared_ptr<Job> ended = self->lock()) {
                                          show_job_box(ended, kind, title, text);
                                      }
                                  });
                              });
    *self = job;
    _worker = job;
    _last_jobs[module] = job;
    Job::launch(job, std::move(vals),
                _tool_lookup ? _tool_lookup(module) : tool_for_module(module));
    _status_ticker->start();
}

void App::_job_ended(const QString& module, const JobSummary& summary) {
    _render_status();
    // Someone who watches the window sees the ending; a short job is over
    // before anyone turns away.
    if (summary.elapsed <= LONG_JOB || isActiveWindow() || _notifier == nullptr) {
        return;
    }
    const JobNotice notice = job_ending_notice(module, summary);
    _notifier->alert(this);
    _notifier->show_message(this, notice.title, notice.text);
}

void App::set_job_clock(JobClock clock) {
    _job_clock = std::move(clock);
    // A pause is timed on the jobs' clock: their estimates leave it out.
    _job_flags->set_clock(_job_clock);
}

void App::toggle_pause() {
    if (_job_flags->paused()) {
        _job_flags->set_pause(false);
        // What came in during the pause is stale; the job's next update
        // shows its progress again.
        _held_status.reset();
        _show_status_note(QStringLiteral("正在继续..."));
        log(QStringLiteral("任务继续"));
    } else {
        _job_flags->set_pause(true);
        _show_status_note(QStringLiteral("已暂停"));
        log(QStringLiteral("任务暂停"));
    }
    _show_pause_state();
}

void App::_show_pause_state() {
    _forms->set_paused(_job_flags->paused());
}

void App::_release_held_status() {
    if (const std::optional<HeldStatus> held = std::exchange(_held_status, std::nullopt)) {
        _show_status(held->text, held->value);
    }
}

void App::stop() {
    _job_flags->set_stop(true);
    _job_flags->set_pause(false);
    _held_status.reset();
    _show_pause_state();
    _activity->raise_status_serial();
    _show_status_note(QStringLiteral("正在停止..."));
    log(QStringLiteral("收到停止请求"));
}

void App::run_action(const char* name, const std::function<void()>& action) {
    // Nothing may escape into the event loop: a failure of the store or of a
    // key's envelope is shown instead.
    try {
        action();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        _dialogs.error(this, QStringLiteral("操作失败"), QString::fromUtf8(e.what()));
    }
}

}  // namespace pavro
