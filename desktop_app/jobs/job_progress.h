// Where a running job stands for the status line: how long it has run, how
// many of its items are done or failed, which item it works on, and an
// estimate of the time left once enough items are done to trust one.
// Fed from the job thread and its pools, read on the UI thread.
#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace pavro {

// How the job engine tells the time; tests put in a clock they move by hand.
using JobClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steady_now();

struct ProgressSnapshot {
    std::chrono::milliseconds elapsed{0};
    // Shown only after the first few items: before that one slow or quick
    // item would make it swing wildly.
    std::optional<std::chrono::milliseconds> remaining;
    qsizetype done = 0;    // items whose work has ended, failed ones included
    qsizetype total = 0;   // items the job plans to work on (0: not told)
    qsizetype failed = 0;  // items that failed so far
    QString current_item;  // the item begun last (empty before any)
    bool ended = false;    // the tool has returned or thrown
};

// How long the job has stood paused so far (JobFlags::paused_time).
using PausedTime = std::function<std::chrono::milliseconds()>;

class JobProgress {
  public:
    // Time spent paused is left out of the pace, so that a pause does not
    // stretch the estimate.
    explicit JobProgress(JobClock clock, PausedTime paused = {});

    // The job begins now (its elapsed time counts from here).
    void start();
    void plan(qsizetype total);
    void item_begun(const QString& item);
    void item_ended();
    void item_failed();
    // The tool is done: the status line shows its ending without figures.
    void end();

    ProgressSnapshot snapshot() const;

    // The estimate appears once MIN_ITEMS_FOR_ESTIMATE items are done, or
    // once a tenth of a short job is done and it has run MIN_TIME_FOR_ESTIMATE.
    static constexpr qsizetype MIN_ITEMS_FOR_ESTIMATE = 3;
    static constexpr std::chrono::seconds MIN_TIME_FOR_ESTIMATE{5};

  private:
    std::chrono::milliseconds _paused() const;

    JobClock _clock;
    PausedTime _paused_time;
    mutable std::mutex _mutex;
    std::chrono::steady_clock::time_point _started;
    // The pace is measured from the first item on: what a tool does before
    // (reading a page, a document) is not part of any item's time.
    std::optional<std::chrono::steady_clock::time_point> _first_item;
    std::chrono::milliseconds _paused_at_first_item{0};
    qsizetype _done = 0;
    qsizetype _total = 0;
    qsizetype _failed = 0;
    QString _current;
    bool _ended = false;
};

// "1:05", "12:00", "1:02:03".
QString clock_text(std::chrono::milliseconds duration);

// The figures the status line adds to a job's own text:
// "用时 1:05 · 剩余约 2:10 · 失败 1" (failures only when there are some, the
// estimate only when the snapshot has one). Empty for an ended job.
QString progress_figures(const ProgressSnapshot& snapshot);

}  // namespace pavro
