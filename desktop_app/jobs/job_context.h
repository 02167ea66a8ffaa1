// What a tool may use while it runs: reporting, the stop and pause check, the
// relay client of the job, the demonstration run and the move of a processed
// input. The window's job engine implements it; tests use their own.
#pragma once

#include "backend/api_client.h"
#include "backend/relay_catalog.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <utility>

namespace pavro {

struct JobApi {
    std::unique_ptr<APIClient> client;  // none for a demonstration (no key, or a demo relay)
    RelayRecord relay;                  // the job's copy of the relay
};

// How many of a job's items (prompt requests, images, addresses) ended
// which way; the closing summary shows them.
struct ItemCounts {
    qsizetype done = 0;
    qsizetype failed = 0;
    qsizetype skipped = 0;
};

class JobContext;

// One item of a job under way, from item_started until the mark goes out of
// scope (the item's work returned or threw): the job counts it done then.
class [[nodiscard]] JobItem {
  public:
    explicit JobItem(JobContext* job) : _job(job) {}
    JobItem(JobItem&& other) noexcept : _job(std::exchange(other._job, nullptr)) {}
    JobItem(const JobItem&) = delete;
    JobItem& operator=(const JobItem&) = delete;
    JobItem& operator=(JobItem&&) = delete;
    ~JobItem();

  private:
    JobContext* _job;
};

class JobContext {
  public:
    virtual ~JobContext() = default;

    // Safe from any thread.
    virtual void log(const QString& message) = 0;
    virtual void ui_status(const QString& text, int value) = 0;
    // Returns, waits while paused, or throws JobInterrupted("任务已停止") after a stop.
    virtual void checkpoint() = 0;
    // True once the user asked the job to stop.
    virtual bool stop_requested() const = 0;

    // The relay client of the job (a new one per call); none when the job runs as a demonstration.
    virtual JobApi api() = 0;
    // A short demonstration run; returns its result text.
    virtual QString demo(const QString& label, int steps = 12) = 0;
    // Moves a processed input into `completed` (created when missing) and returns the new path.
    virtual QString _move_completed_input(const QString& source, const QString& completed) = 0;
    // Tells the window that the job has just written the image at `path`
    // (whole and in place), so it can show it among the results. Safe from
    // any thread; a context that shows nothing ignores it.
    virtual void image_written(const QString& path) { (void)path; }

    // The tool's tally of its items, reported once it knows it (a context
    // that shows no summary ignores it).
    virtual void count_items(const ItemCounts& counts) { (void)counts; }
    // Names an item that failed, in the form the tool reads back from
    // retry_items: a retry of the job runs exactly the items named here.
    virtual void item_failed(const QString& item) { (void)item; }
    // How many items the job is about to work on; with it the status line
    // can tell the time left.
    virtual void plan_items(qsizetype total) { (void)total; }
    // The job works on `item` now (a file name, an address, a prompt line):
    // the status line names it. Safe from any thread; keep the mark for as
    // long as the item's work runs.
    JobItem item_started(const QString& item) {
        _item_begun(item);
        return JobItem(this);
    }

    // For a retry, the failed items of the earlier run (repeated when
    // several of its requests failed); empty for an ordinary job, which runs
    // everything its form names.
    virtual QStringList retry_items() const { return {}; }

    // The module the job was started for (not the one shown now).
    virtual QString job_module() const = 0;
    // The program's default output folder.
    virtual QString output_dir() const = 0;
    // The program's config folder (the keyword library lives there); empty
    // for a context that has none.
    virtual QString config_dir() const { return {}; }

  protected:
    // What item_started and the end of its JobItem tell the job; never throw.
    virtual void _item_begun(const QString& item) noexcept { (void)item; }
    virtual void _item_ended() noexcept {}

  private:
    friend class JobItem;
};

inline JobItem::~JobItem() {
    if (_job != nullptr) {
        _job->_item_ended();
    }
}

}  // namespace pavro
