// One background job: the state fixed at launch (module, relay copy, key),
// the stop and pause flags shared with the window, and the job thread's body.
// The job co-owns everything it touches, so it may outlive the window.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"

#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace pavro {

class Activity;

// A tool: runs on the job thread and returns its one-line result.
using ToolFunction = std::function<QString(JobContext& job, const FieldValues& vals)>;

// Shows a message box on the UI thread: kind is "information" or "error".
using BoxPoster = std::function<void(const QString& kind, const QString& title, const QString& text)>;

struct JobFlags {
    std::atomic<bool> stop{false};
    std::atomic<bool> pause{false};
};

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
};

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
    QString job_module() const override { return _setup.module; }
    QString output_dir() const override { return _setup.output_dir; }

    const JobSetup& setup() const { return _setup; }

    // The job thread's body: runs the tool and reports how it ended. Never throws.
    void run_job(const FieldValues& vals, const ToolFunction& tool);

    // True while the job thread has not finished run_job.
    bool running() const { return _running.load(); }

    // Starts the job thread (detached: it never keeps the process alive).
    static void launch(const std::shared_ptr<Job>& job, FieldValues vals, ToolFunction tool);

    static inline const QString DEMO_RESULT =
        QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。");

private:
    JobSetup _setup;
    std::shared_ptr<Activity> _activity;
    std::shared_ptr<JobFlags> _flags;
    BoxPoster _show_box;
    std::atomic<bool> _running{false};
};

}  // namespace pavro
