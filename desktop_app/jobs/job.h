// One background job: the state fixed at launch (module, relay copy, key),
// the stop and pause flags shared with the window, and the job thread's body.
// The job co-owns everything it touches, so it may outlive the window.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"
#include "desktop_app/jobs/job_progress.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace pavro {

class Activity;
struct JobSummary;

// A tool: runs on the job thread and returns its one-line result.
using ToolFunction = std::function<QString(JobContext& job, const FieldValues& vals)>;

// Shows a message box on the UI thread: kind is "information" or "error".
using BoxPoster =
    std::function<void(const QString& kind, const QString& title, const QString& text)>;

// The stop and pause flags shared by the window and the job. Waits wake as
// soon as either changes, instead of polling.
class JobFlags {
  public:
    explicit JobFlags(JobClock clock = steady_now) : _clock(std::move(clock)) {}
    // The clock of the jobs the flags serve (set before a job starts).
    void set_clock(JobClock clock);

    bool stopped() const { return _stop.load(); }
    bool paused() const { return _pause.load(); }
    void set_stop(bool on);
    void set_pause(bool on);
    // How long the flags have stood paused in all, a pause under way
    // included: what a job's pace leaves out.
    std::chrono::milliseconds paused_time() const;

    // Returns once the pause is lifted or a stop is requested.
    void wait_while_paused();
    // Waits `duration`, or less when a stop or a pause comes first; returns
    // whether it waited the whole time.
    bool wait_for(std::chrono::milliseconds duration);

  private:
    void _changed();

    JobClock _clock;  // under _mutex
    std::atomic<bool> _stop{false};
    std::atomic<bool> _pause{false};
    mutable std::mutex _mutex;
    std::condition_variable _wake;
    std::chrono::steady_clock::time_point _paused_since;  // under _mutex
    std::chrono::milliseconds _paused_before{0};          // ended pauses, under _mutex
};

// How the job engine waits for time to pass; tests put one in that does not
// spend real time.
using Sleeper = std::function<void(std::chrono::milliseconds)>;
void real_sleep(std::chrono::milliseconds duration);

struct JobSetup {
    QString module;      // job_module
    QString relay_name;  // job_relay_name
    RelayRecord relay;   // the job's copy of the relay
    QString api_key;     // may be empty: the job then runs as a demonstration
    QString output_dir;  // OUTPUT_DIR
    // Why the saved key the job was to use cannot be read (empty when there
    // is none). A job that needs the key fails with it before any request;
    // one that needs no key runs.
    QString key_failure = {};
    Sleeper sleep = real_sleep;  // the demonstration's steps
    // A retry: the failed items of the earlier run (see JobContext::retry_items).
    QStringList retry_items = {};
    QString config_dir = {};      // CONFIG_DIR
    JobClock clock = steady_now;  // the job's elapsed time and estimates
    // Called on the job thread as soon as the job knows how it ended, before
    // its closing box is posted (none for a stop); not called on a job that
    // the window has already left.
    std::function<void(const JobSummary& summary)> ended = {};
};

// How a job ended, as the window shows it and keeps it for a retry.
struct JobSummary {
    enum class Ending { Done, PartlyFailed, Failed, Demonstration, Stopped };
    Ending ending = Ending::Done;
    QString title;  // of the closing box; empty for a stop, which shows none
    QString text;   // the closing box's few lines; the full result is in the log
    std::optional<ItemCounts> counts;
    std::chrono::milliseconds elapsed{0};
    QString output_folder;      // where the job wrote (native separators)
    QStringList failed_items;   // what a retry runs again
    ProgressSnapshot progress;  // the items done and failed when it ended
};

inline const QString PARTLY_FAILED_TITLE = QStringLiteral("完成（部分失败）");

// The documentation domain that RFC 2606 reserves under .com: a relay whose
// base URL holds it (case-sensitive) is a demo relay and is never contacted.
inline const QString DEMO_RELAY_DOMAIN = QStringLiteral("example.com");
bool is_demo_relay(const RelayRecord& relay);

class Job : public JobContext {
  public:
    Job(JobSetup setup, std::shared_ptr<Activity> activity, std::shared_ptr<JobFlags> flags,
        BoxPoster show_box);

    void log(const QString& message) override;
    void ui_status(const QString& text, int value) override;
    void checkpoint() override;
    bool stop_requested() const override;
    JobApi api() override;
    QString demo(const QString& label, int steps = 12) override;
    QString _move_completed_input(const QString& source, const QString& completed) override;
    // Passes the image on to the window's results; dropped once the window has gone.
    void image_written(const QString& path) override;
    void count_items(const ItemCounts& counts) override;
    void item_failed(const QString& item) override;
    void plan_items(qsizetype total) override;
    QStringList retry_items() const override { return _setup.retry_items; }
    QString job_module() const override { return _setup.module; }
    QString output_dir() const override { return _setup.output_dir; }
    QString config_dir() const override { return _setup.config_dir; }

    const JobSetup& setup() const { return _setup; }
    // Where the job stands now (for the status line); safe from any thread.
    ProgressSnapshot progress() const { return _progress.snapshot(); }
    // The form the job was started with (empty before run_job).
    FieldValues values() const;
    // How the job ended; meaningful once running() is false, and on the UI
    // thread when the closing box the job posted is shown.
    JobSummary summary() const;

    // The job thread's body: runs the tool and reports how it ended. Never throws.
    void run_job(const FieldValues& vals, const ToolFunction& tool);

    // True while the job thread has not finished run_job.
    bool running() const { return _running.load(); }

    // Blocks until run_job has returned (the tool has unwound and told how it
    // ended) or `limit` has passed; returns whether the job has ended. Any
    // thread may wait; the job does not need the waiting thread to end.
    bool wait_until_finished(std::chrono::milliseconds limit);

    // Starts the job thread (detached: it never keeps the process alive).
    static void launch(const std::shared_ptr<Job>& job, FieldValues vals, ToolFunction tool);

    static inline const QString DEMO_RESULT =
        QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。");
    static inline const QString DEMO_TITLE = QStringLiteral("演示结束，未生成任何文件");

  protected:
    void _item_begun(const QString& item) noexcept override;
    void _item_ended() noexcept override;

  private:
    // Runs the tool; the progress figures end when it returns or throws.
    QString _run_tool(const ToolFunction& tool, const FieldValues& vals);
    // Sleeps `total`, passing checkpoint every PAUSE_POLL: a stop ends the
    // wait at once, a pause holds it.
    void _wait_with_checkpoints(std::chrono::milliseconds total);
    // Fills the summary of an ending and returns the box text.
    QString _summarise(JobSummary::Ending ending, const QString& title, const QString& detail,
                       const QStringList& failed_names = {});
    // Why the job ran as a demonstration and what makes it real.
    QString _demonstration_text() const;

    JobSetup _setup;
    std::chrono::steady_clock::time_point _started;
    JobProgress _progress;
    std::atomic<bool> _demonstrated{false};
    mutable std::mutex _summary_mutex;
    FieldValues _vals;
    std::optional<ItemCounts> _counts;
    QStringList _failed_items;
    JobSummary _summary;
    std::shared_ptr<Activity> _activity;
    std::shared_ptr<JobFlags> _flags;
    BoxPoster _show_box;
    std::atomic<bool> _running{false};
    std::mutex _finished_mutex;
    std::condition_variable _finished;
};

}  // namespace pavro
