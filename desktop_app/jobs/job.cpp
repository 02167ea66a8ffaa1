// The job thread's body and the services tools use while they run.
#include "desktop_app/jobs/job.h"

#include "backend/api_client_support.h"
#include "backend/backend.h"
#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/background.h"
#include "desktop_app/jobs/job_errors.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <ctime>
#include <thread>

namespace pavro {

namespace {

// With the default of 12 steps a demonstration spends about 2.2 seconds (12 × 180 ms) in the
// sleeper.
constexpr auto DEMO_STEP = std::chrono::milliseconds(180);
// A closing box holds a few lines; whatever is longer is in the log.
constexpr qsizetype BOX_DETAIL_CHARS = 240;
constexpr qsizetype BOX_FAILED_NAMES = 5;

// Returns the text untouched when it is a single line of at most 240 characters. Otherwise the
// first line is kept, cut to 240, and the note about the log is added after it, so the result can
// be longer than 240. The size comparison catches dropped lines: "a\nb" is short but still becomes
// "a" plus the note.
QString shortened(const QString& text) {
    const QString first = text.section(u'\n', 0, 0);
    if (first.size() <= BOX_DETAIL_CHARS && first.size() == text.size()) {
        return text;
    }
    return first.left(BOX_DETAIL_CHARS) + QStringLiteral("…（完整内容见日志）");
}

// Whole units are cut off, not rounded: 59,999 ms gives 59 秒, and 3,725 s gives 1 小时 2 分, the last
// 5 seconds being dropped.
QString duration_text(std::chrono::milliseconds elapsed) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (seconds < 60) {
        return QStringLiteral("%1 秒").arg(seconds);
    }
    if (seconds < 3600) {
        return QStringLiteral("%1 分 %2 秒").arg(seconds / 60).arg(seconds % 60);
    }
    return QStringLiteral("%1 小时 %2 分").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

// The folder a job wrote into: the form's output (the folder of an output
// file), or the program's own output folder.
QString output_folder_of(const FieldValues& vals, const QString& fallback) {
    const QString output = vals.value(QStringLiteral("output")).trimmed();
    if (output.isEmpty()) {
        return QDir::toNativeSeparators(fallback);
    }
    const QFileInfo info(QDir::fromNativeSeparators(output));
    // A path that does not exist yet can't be asked what it is, so its suffix decides: without one
    // it counts as a folder, while "out/a.png" yields "out". An existing file yields its parent
    // folder whether or not it has a suffix.
    if (info.isDir() || (!info.exists() && info.suffix().isEmpty())) {
        return QDir::toNativeSeparators(info.filePath());
    }
    return QDir::toNativeSeparators(info.path());
}

}  // namespace

// A relay that is no object or has no base_url counts as real here, so api() goes on to look at
// the key.
bool is_demo_relay(const RelayRecord& relay) {
    if (!relay.is_object()) {
        return false;
    }
    const auto it = relay.find("base_url");
    if (it == relay.end()) {
        return false;
    }
    return QString::fromStdString(relay_text(*it)).contains(DEMO_RELAY_DOMAIN, Qt::CaseSensitive);
}

// Members are initialised in the order the header declares them. _setup comes before _progress, so
// its clock is ready to be passed on, and _progress comes before _flags, so the lambda copies the
// shared pointer before it is moved from. Declaring _flags above _progress would leave the lambda
// holding a null pointer.
Job::Job(JobSetup setup, std::shared_ptr<Activity> activity, std::shared_ptr<JobFlags> flags,
         BoxPoster show_box)
    : _setup(std::move(setup)),
      _progress(_setup.clock, [flags] { return flags->paused_time(); }),
      _activity(std::move(activity)),
      _flags(std::move(flags)),
      _show_box(std::move(show_box)) {}

void Job::log(const QString& message) {
    _activity->log(message);
}

void Job::ui_status(const QString& text, int value) {
    _activity->ui_status(text, value);
}

void Job::image_written(const QString& path) {
    _activity->image_written(path);
}

// Replaces the earlier counts rather than adding to them, so a tool reports running totals and the
// closing box shows the last report.
void Job::count_items(const ItemCounts& counts) {
    std::lock_guard lock(_summary_mutex);
    _counts = counts;
}

// One recorded item is enough for run_job to end the job as partly failed, even when the tool
// returns normally. The list also becomes the summary's failed_items.
void Job::item_failed(const QString& item) {
    {
        std::lock_guard lock(_summary_mutex);
        _failed_items.append(item);
    }
    _progress.item_failed();
}

void Job::plan_items(qsizetype total) {
    _progress.plan(total);
}

void Job::_item_begun(const QString& item) noexcept {
    _progress.item_begun(item);
}

void Job::_item_ended() noexcept {
    _progress.item_ended();
}

// Ends the progress figures on both ways out, before run_job builds the summary from their
// snapshot. The bare rethrow keeps the exception's own type, by which run_job picks its handler.
QString Job::_run_tool(const ToolFunction& tool, const FieldValues& vals) {
    QString result;
    try {
        result = tool(*this, vals);
    } catch (...) {
        _progress.end();
        throw;
    }
    _progress.end();
    return result;
}

FieldValues Job::values() const {
    std::lock_guard lock(_summary_mutex);
    return _vals;
}

JobSummary Job::summary() const {
    std::lock_guard lock(_summary_mutex);
    return _summary;
}

QString Job::_demonstration_text() const {
    // Follows the order of the tests in api(): with a demo relay and an empty key, the relay is
    // named as the cause.
    const QString cause =
        is_demo_relay(_setup.relay)
            ? QStringLiteral("所选中转“%1”是示例地址，不会被调用").arg(_setup.relay_name)
            : QStringLiteral("没有填写 API Key");
    return QStringLiteral(
               "这只是一次演示运行，没有调用任何接口，也没有生成或保存任何文件（%1）。\n"
               "要真正运行：点击“中转站管理”填写中转的真实地址，在 API Key 一栏填写密钥"
               "并点击“保存KEY”，然后重新开始。")
        .arg(cause);
}

// Builds the summary under the lock, stores it for summary(), tells the window through `ended`,
// and returns the box text. A stop also gets a text here, though run_job shows no box for it.
QString Job::_summarise(JobSummary::Ending ending, const QString& title, const QString& detail,
                        const QStringList& failed_names) {
    std::unique_lock lock(_summary_mutex);
    JobSummary summary;
    summary.ending = ending;
    summary.title = title;
    summary.counts = _counts;
    // Plain clock time since run_job began, pauses included.
    summary.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(_setup.clock() - _started);
    summary.progress = _progress.snapshot();
    summary.output_folder = output_folder_of(_vals, _setup.output_dir);
    summary.failed_items = _failed_items;
    QStringList lines;
    if (ending == JobSummary::Ending::Demonstration) {
        lines.append(_demonstration_text());
    } else if (ending == JobSummary::Ending::Failed) {
        lines.append(detail);
    } else {
        if (_counts) {
            lines.append(QStringLiteral("完成 %1 项，失败 %2 项，跳过 %3 项")
                             .arg(_counts->done)
                             .arg(_counts->failed)
                             .arg(_counts->skipped));
        }
        if (!failed_names.isEmpty()) {
            // With 7 failed names the box lists the first 5 and adds " 等 7 项", the total rather
            // than the remainder.
            QString names = failed_names.mid(0, BOX_FAILED_NAMES).join(QStringLiteral("、"));
            if (failed_names.size() > BOX_FAILED_NAMES) {
                names += QStringLiteral(" 等 %1 项").arg(failed_names.size());
            }
            lines.append(QStringLiteral("失败项：%1").arg(shortened(names)));
        }
        lines.append(shortened(detail));
        lines.append(QStringLiteral("用时：%1").arg(duration_text(summary.elapsed)));
        lines.append(QStringLiteral("输出文件夹：%1").arg(summary.output_folder));
    }
    summary.text = lines.join(u'\n');
    _summary = summary;
    // The callback runs without the lock: summary() and values() take the same non-recursive
    // mutex, so a callback using either would deadlock.
    lock.unlock();
    if (_setup.ended) {
        try {
            _setup.ended(summary);
        } catch (...) {
            // Telling the window is a courtesy; the job's ending stands.
        }
    }
    return summary.text;
}

void real_sleep(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

void JobFlags::_changed() {
    // Taking the lock orders the change before a waiter's next test of its
    // predicate, so no wake-up is lost between the test and the wait.
    { std::lock_guard lock(_mutex); }
    _wake.notify_all();
}

void JobFlags::set_stop(bool on) {
    _stop.store(on);
    _changed();
}

void JobFlags::set_clock(JobClock clock) {
    std::lock_guard lock(_mutex);
    _clock = std::move(clock);
}

// Only a real change of state touches the times. Paused at 10 s, paused again at 12 s and resumed
// at 15 s adds 5,000 ms, because the second call leaves _paused_since alone; resuming when not
// paused adds nothing.
void JobFlags::set_pause(bool on) {
    {
        std::lock_guard lock(_mutex);
        if (on && !_pause.load()) {
            _paused_since = _clock();
        } else if (!on && _pause.load()) {
            _paused_before +=
                std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _paused_since);
        }
        // Stored under the lock so that paused_time() sees the flag and its times in agreement,
        // and a waiter can't miss the change between its test and its wait.
        _pause.store(on);
    }
    _wake.notify_all();
}

std::chrono::milliseconds JobFlags::paused_time() const {
    std::lock_guard lock(_mutex);
    if (!_pause.load()) {
        return _paused_before;
    }
    return _paused_before +
           std::chrono::duration_cast<std::chrono::milliseconds>(_clock() - _paused_since);
}

// Returns for a stop as well without saying which it was, so the caller must test stopped()
// afterwards, as checkpoint() does.
void JobFlags::wait_while_paused() {
    std::unique_lock lock(_mutex);
    _wake.wait(lock, [this] { return !_pause.load() || _stop.load(); });
}

// If a pause or stop already stands, the predicate holds at once and this returns false without
// waiting.
bool JobFlags::wait_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(_mutex);
    return !_wake.wait_for(lock, duration, [this] { return _pause.load() || _stop.load(); });
}

bool Job::stop_requested() const {
    return _flags->stopped();
}

void Job::checkpoint() {
    if (_flags->stopped()) {
        throw JobInterrupted(QStringLiteral("任务已停止"));
    }
    _flags->wait_while_paused();
    // A stop pressed while paused releases the wait; it must not let one
    // more request through.
    if (_flags->stopped()) {
        throw JobInterrupted(QStringLiteral("任务已停止"));
    }
}

// The order of the tests matters. A demo relay needs no key, so an unreadable key doesn't fail it;
// the key failure comes before the empty-key test, which would otherwise turn the job into a
// demonstration. A result without a client means there is nothing real to call.
JobApi Job::api() {
    JobApi result;
    result.relay = _setup.relay;
    if (is_demo_relay(_setup.relay)) {
        return result;
    }
    // The relay is real and the user's saved key was meant for it: running
    // a demonstration instead would hide that the key is lost.
    if (!_setup.key_failure.isEmpty()) {
        throw OperationFailed(_setup.key_failure);
    }
    if (_setup.api_key.isEmpty()) {
        return result;
    }
    result.client =
        backend().api_client(_setup.relay, _setup.api_key, _setup.output_dir, std::nullopt);
    // Waiting out a rate-limited relay is part of the job: it is logged, and
    // a stop or pause acts on it as on any other wait. The client lives only
    // while the tool runs, inside run_job, so the job outlives it.
    if (result.client) {
        // The wait hook can throw JobInterrupted when a stop arrives, so the exception starts
        // inside the client's call to the hook.
        result.client->set_rate_limit_hooks(
            [this](int seconds) { _wait_with_checkpoints(std::chrono::seconds(seconds)); },
            [this](const QString& message) { log(message); });
    }
    return result;
}

// The deadline is fixed at the start, so paused time counts towards it. In a 30 s wait, a pause
// from 10 s to 25 s leaves 5 s to go; one lifted at 40 s lets the wait return at once.
void Job::_wait_with_checkpoints(std::chrono::milliseconds total) {
    // A pause holds the wait at its checkpoint; a stop ends it.
    const auto end = std::chrono::steady_clock::now() + total;
    for (;;) {
        checkpoint();
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return;
        }
        // The cast cuts fractions off, so with 0.4 ms left it would wait 0 ms and spin; the extra
        // millisecond prevents that. The result is ignored because the loop tests flags and time
        // again.
        _flags->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                         std::chrono::milliseconds(1));
    }
}

// Progress stops at 95, leaving 100 to run_job: step 6 of 12 shows 47, cut from 47.5. With zero
// steps the loop is skipped, so nothing is divided by zero. The sleeper isn't woken by the flags;
// a stop during a step is noticed at the next step's checkpoint.
QString Job::demo(const QString& label, int steps) {
    _demonstrated.store(true);
    for (int i = 1; i <= steps; ++i) {
        checkpoint();
        _setup.sleep(DEMO_STEP);
        const double fraction = static_cast<double>(i) / static_cast<double>(steps);
        ui_status(QStringLiteral("%1 %2/%3").arg(label).arg(i).arg(steps),
                  static_cast<int>(fraction * 95.0));
    }
    return DEMO_RESULT;
}

QString Job::_move_completed_input(const QString& source, const QString& completed) {
    if (!QDir().mkpath(completed)) {
        throw OperationFailed(
            QStringLiteral("无法创建文件夹：%1").arg(QDir::toNativeSeparators(completed)));
    }
    const QFileInfo info(source);
    QString target = QDir(completed).filePath(info.fileName());
    // exists() follows links and is false for a dangling one, so links are tested separately;
    // otherwise the name would look free.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink()) {
        const QString name = info.fileName();
        target = QDir(completed).filePath(fitted_name(
            file_stem(name), QLatin1Char('_') + microsecond_stamp() + file_suffix(name)));
    }
    move_file(source, target);
    // The caller needs the path returned, since a name already taken changes the target.
    return target;
}

void Job::run_job(const FieldValues& vals, const ToolFunction& tool) {
    // Reporting itself can fail (a database locked for too long); the thread
    // must end quietly all the same.
    auto guarded = [](auto&& fn) {
        try {
            fn();
        } catch (...) {
        }
    };
    {
        // Set before anything can fail, because _summarise derives the output folder from these
        // values for every ending.
        std::lock_guard lock(_summary_mutex);
        _vals = vals;
    }
    _started = _setup.clock();
    _progress.start();
    const auto failed = [&](const QString& message) {
        guarded([&] {
            ui_status(QStringLiteral("执行失败。"), 0);
            log(QStringLiteral("执行失败：%1").arg(message));
        });
        // The arguments are evaluated before the call, so the summary is stored and `ended` has
        // run by the time the box is posted.
        _show_box(QStringLiteral("error"), QStringLiteral("执行失败"),
                  _summarise(JobSummary::Ending::Failed, QStringLiteral("执行失败"), message));
    };
    try {
        ui_status(QStringLiteral("正在处理..."), 5);
        // Not guarded, unlike the later reports: if this line can't be stored, the job fails
        // before the tool runs.
        log(QStringLiteral("开始执行：%1，中转：%2").arg(_setup.module, _setup.relay_name));
        const QString result = _run_tool(tool, vals);
        bool some_failed = false;
        {
            std::lock_guard lock(_summary_mutex);
            some_failed = !_failed_items.isEmpty();
        }
        if (some_failed) {
            // Caught by the ItemsFailed handler of this same try, so items reported through
            // item_failed() and an ItemsFailed thrown by the tool end the same way.
            throw ItemsFailed(result);
        }
        ui_status(QStringLiteral("任务完成。"), 100);
        // Guarded so that a log line that can't be stored doesn't turn finished work into a
        // failure.
        guarded([&] { log(result); });
        if (_demonstrated.load()) {
            _show_box(QStringLiteral("information"), DEMO_TITLE,
                      _summarise(JobSummary::Ending::Demonstration, DEMO_TITLE, result));
        } else {
            _show_box(QStringLiteral("information"), QStringLiteral("完成"),
                      _summarise(JobSummary::Ending::Done, QStringLiteral("完成"), result));
        }
    } catch (const JobInterrupted& e) {
        _summarise(JobSummary::Ending::Stopped, QString(), e.message());
        guarded([&] {
            // Passing the current value back leaves the bar where the stop found it.
            ui_status(e.message(), _activity->progress_value());
            log(e.message());
        });
    } catch (const ItemsFailed& e) {
        // The items that worked are kept; the failed ones wait for a retry.
        const QString message = e.message();
        guarded([&] {
            ui_status(PARTLY_FAILED_TITLE + QStringLiteral("。"), 100);
            log(QStringLiteral("%1：%2").arg(PARTLY_FAILED_TITLE, message));
        });
        _show_box(
            QStringLiteral("warning"), PARTLY_FAILED_TITLE,
            _summarise(JobSummary::Ending::PartlyFailed, PARTLY_FAILED_TITLE, message, e.names()));
    } catch (const std::exception& e) {
        failed(QString::fromUtf8(e.what()));
    } catch (...) {
        failed(QStringLiteral("未知错误"));
    }
    {
        // Cleared under the mutex so that a thread in wait_until_finished() can't test the flag,
        // miss the notification and sleep until its limit.
        std::lock_guard lock(_finished_mutex);
        _running.store(false);
    }
    _finished.notify_all();
}

// Also returns true at once for a job that was never launched, since _running starts out false.
bool Job::wait_until_finished(std::chrono::milliseconds limit) {
    std::unique_lock lock(_finished_mutex);
    return _finished.wait_for(lock, limit, [this] { return !_running.load(); });
}

void Job::launch(const std::shared_ptr<Job>& job, FieldValues vals, ToolFunction tool) {
    // Set before the task is queued, so a caller that asks running() or waits right after launch
    // doesn't take the job for finished. The task holds its own shared pointer, which keeps the
    // job alive until run_job has returned.
    job->_running.store(true);
    run_in_background(
        [job, vals = std::move(vals), tool = std::move(tool)] { job->run_job(vals, tool); },
        Urgency::Now);
}

}  // namespace pavro
