// Thread-safe log and status reporting; see activity.h.
#include "desktop_app/jobs/activity.h"

#include "desktop_app/store/store.h"

#include <QDateTime>
#include <QMetaObject>

#include <utility>

namespace pavro {

Activity::Activity(std::shared_ptr<Store> store) : _store(std::move(store)) {}

void Activity::attach(QObject* target, LineSink on_line, StatusSink on_status) {
    std::lock_guard lock(_target_mutex);
    _target = target;
    _on_line = std::move(on_line);
    _on_status = std::move(on_status);
}

void Activity::set_image_sink(ImageSink on_images) {
    std::lock_guard lock(_target_mutex);
    _on_images = std::move(on_images);
}

void Activity::detach() {
    std::lock_guard lock(_target_mutex);
    _target = nullptr;
}

bool Activity::attached() const {
    std::lock_guard lock(_target_mutex);
    return _target != nullptr;
}

QString Activity::now_stamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString Activity::format_line(const QString& created_at, const QString& message) {
    return QStringLiteral("[%1] >>>%2").arg(created_at, message);
}

namespace {

// Qt carries a queued call to the UI thread through its event queue, whose
// locks are futexes that ThreadSanitizer cannot see. The call's captures
// cross under this lock instead: the poster holds it while it queues the
// call, the UI thread takes it before it touches them.
std::mutex& handoff_mutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

void Activity::post(std::function<void()> fn) {
    // The lock keeps the target alive while the event is queued: detach()
    // takes the same lock before the window is destroyed.
    std::lock_guard lock(_target_mutex);
    if (_target == nullptr) {
        return;
    }
    std::lock_guard handoff(handoff_mutex());
    QMetaObject::invokeMethod(
        _target,
        [fn = std::move(fn)]() mutable {
            std::function<void()> call;
            {
                std::lock_guard taken(handoff_mutex());
                call = std::move(fn);
            }
            call();
        },
        Qt::QueuedConnection);
}

void Activity::log(const QString& message) {
    if (!attached()) {
        return;
    }
    const QString stamp = now_stamp();
    std::uint64_t sequence = 0;
    try {
        // Storing and numbering go together, so a history read in between
        // (stored_history) never sees a line without its number.
        std::lock_guard lock(_history_mutex);
        _store->add_log(message);
        sequence = ++_stored_sequence;
    } catch (...) {
        if (!attached() || _store->is_closed()) {
            return;  // the window closed while this line was on its way
        }
        throw;
    }
    bool post_drain = false;
    {
        std::lock_guard lock(_pending_mutex);
        _pending_lines.emplace_back(sequence, format_line(stamp, message));
        post_drain = !std::exchange(_lines_posted, true);
    }
    if (post_drain) {
        post([this] { _drain_lines(); });
    }
}

void Activity::_drain_lines() {
    std::vector<std::pair<std::uint64_t, QString>> lines;
    {
        std::lock_guard lock(_pending_mutex);
        lines.swap(_pending_lines);
        _lines_posted = false;
    }
    // Queued before the window detached, run after: the window is closing.
    if (_on_line && attached()) {
        for (const auto& [sequence, line] : lines) {
            _on_line(sequence, line);
        }
    }
}

Activity::History Activity::stored_history() const {
    std::lock_guard lock(_history_mutex);
    History history;
    history.sequence = _stored_sequence.load();
    history.rows = _store->logs();
    return history;
}

std::uint64_t Activity::raise_status_serial() {
    return ++_status_serial;
}

void Activity::ui_status(const QString& text, int value) {
    _progress_value.store(value);
    bool post_drain = false;
    {
        // Numbered under the lock, so the update kept is always the newest.
        std::lock_guard lock(_pending_mutex);
        const std::uint64_t serial = raise_status_serial();
        _pending_status = PendingStatus{text, value, serial};
        post_drain = !std::exchange(_status_posted, true);
    }
    if (post_drain) {
        post([this] { _drain_status(); });
    }
}

void Activity::_drain_status() {
    std::optional<PendingStatus> pending;
    {
        std::lock_guard lock(_pending_mutex);
        pending.swap(_pending_status);
        _status_posted = false;
    }
    // A launch or a stop raised the serial after it: it is stale.
    if (!pending || _status_serial.load() != pending->serial || !attached()) {
        return;
    }
    if (_on_status) {
        _on_status(pending->text, pending->value);
    }
}

void Activity::image_written(const QString& path) {
    if (!attached()) {
        return;
    }
    bool post_drain = false;
    {
        std::lock_guard lock(_pending_mutex);
        _pending_images.append(path);
        post_drain = !std::exchange(_images_posted, true);
    }
    if (post_drain) {
        post([this] { _drain_images(); });
    }
}

void Activity::_drain_images() {
    QStringList paths;
    {
        std::lock_guard lock(_pending_mutex);
        paths.swap(_pending_images);
        _images_posted = false;
    }
    if (_on_images && !paths.isEmpty() && attached()) {
        _on_images(paths);
    }
}

}  // namespace pavro
