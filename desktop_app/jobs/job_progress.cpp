// Progress figures of a running job; see job_progress.h.
#include "desktop_app/jobs/job_progress.h"

#include <QStringList>

#include <algorithm>
#include <utility>

namespace pavro {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}

// _clock is declared before _started, so it is already set when _started calls it. The clock
// parameter has been moved from by then, and an empty clock would throw here.
JobProgress::JobProgress(JobClock clock, PausedTime paused)
    : _clock(std::move(clock)), _paused_time(std::move(paused)), _started(_clock()) {}

// Without a pause source the paused time counts as zero, since calling an empty std::function
// would throw.
milliseconds JobProgress::_paused() const {
    return _paused_time ? _paused_time() : milliseconds(0);
}

// _paused_at_first_item needs no reset: snapshot reads it only once _first_item is set, and
// item_begun sets both together.
void JobProgress::start() {
    std::lock_guard lock(_mutex);
    _started = _clock();
    _first_item.reset();
    _done = 0;
    _total = 0;
    _failed = 0;
    _current.clear();
    _ended = false;
}

void JobProgress::plan(qsizetype total) {
    std::lock_guard lock(_mutex);
    _total = total;
}

void JobProgress::item_begun(const QString& item) {
    std::lock_guard lock(_mutex);
    if (!_first_item) {
        // The paused total is taken at the same moment, so pauses before the first item cancel out
        // of the pace.
        _first_item = _clock();
        _paused_at_first_item = _paused();
    }
    _current = item;
}

void JobProgress::item_ended() {
    std::lock_guard lock(_mutex);
    ++_done;
}

void JobProgress::item_failed() {
    std::lock_guard lock(_mutex);
    ++_failed;
}

void JobProgress::end() {
    std::lock_guard lock(_mutex);
    _ended = true;
}

// The clock and pause callables run with _mutex held, so neither may call back into this object.
ProgressSnapshot JobProgress::snapshot() const {
    std::lock_guard lock(_mutex);
    const auto now = _clock();
    ProgressSnapshot shot;
    shot.elapsed = duration_cast<milliseconds>(now - _started);
    shot.done = _done;
    shot.total = _total;
    shot.failed = _failed;
    shot.current_item = _current;
    shot.ended = _ended;
    // A finished item is needed to divide by, and a total of 0 (not told) or one already reached
    // leaves no estimate.
    if (_first_item && _done > 0 && _total > _done) {
        const milliseconds working =
            duration_cast<milliseconds>(now - *_first_item) - (_paused() - _paused_at_first_item);
        const bool enough_items = _done >= MIN_ITEMS_FOR_ESTIMATE;
        // This matters for totals up to 20, as a tenth of more takes three items anyway. With 1 of
        // 10 done, 10 >= 10 holds, and 6 s of work passes the 5 s minimum.
        const bool enough_share = _done * 10 >= _total && working >= MIN_TIME_FOR_ESTIMATE;
        if (enough_items || enough_share) {
            // Items run side by side in a pool: the pace of the whole job,
            // not of one item, decides the time left.
            const double per_item =
                static_cast<double>(working.count()) / static_cast<double>(_done);
            // With 1 of 10 done after 6000 ms of work, 9 items remain and the estimate is 54000
            // ms.
            shot.remaining = milliseconds(
                static_cast<long long>(per_item * static_cast<double>(_total - _done)));
        }
    }
    return shot;
}

QString clock_text(milliseconds duration) {
    // Part seconds are dropped and a negative duration shows as 0:00.
    const long long seconds = std::max<long long>(0, duration.count() / 1000);
    const long long minutes = seconds / 60;
    if (minutes < 60) {
        return QStringLiteral("%1:%2").arg(minutes).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    }
    // 3723000 ms is 3723 s or 62 minutes, which gives 1:02:03.
    return QStringLiteral("%1:%2:%3")
        .arg(minutes / 60)
        .arg(minutes % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString progress_figures(const ProgressSnapshot& snapshot) {
    if (snapshot.ended) {
        return {};
    }
    QStringList parts{QStringLiteral("用时 %1").arg(clock_text(snapshot.elapsed))};
    if (snapshot.remaining) {
        parts.append(QStringLiteral("剩余约 %1").arg(clock_text(*snapshot.remaining)));
    }
    if (snapshot.failed > 0) {
        parts.append(QStringLiteral("失败 %1").arg(snapshot.failed));
    }
    return parts.join(QStringLiteral(" · "));
}

}  // namespace pavro
