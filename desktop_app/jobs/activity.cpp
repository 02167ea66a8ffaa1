// Thread-safe log and status reporting; see activity.h.
#include "desktop_app/jobs/activity.h"

#include "desktop_app/store/store.h"

#include <QDateTime>
#include <QMetaObject>

namespace pavro {

Activity::Activity(std::shared_ptr<Store> store) : _store(std::move(store)) {}

void Activity::attach(QObject* target, LineSink on_line, StatusSink on_status) {
    std::lock_guard lock(_target_mutex);
    _target = target;
    _on_line = std::move(on_line);
    _on_status = std::move(on_status);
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

void Activity::post(std::function<void()> fn) {
    // The lock keeps the target alive while the event is queued: detach()
    // takes the same lock before the window is destroyed.
    std::lock_guard lock(_target_mutex);
    if (_target == nullptr) {
        return;
    }
    QMetaObject::invokeMethod(_target, std::move(fn), Qt::QueuedConnection);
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
    const QString line = format_line(stamp, message);
    post([this, sequence, line] {
        if (_on_line) {
            _on_line(sequence, line);
        }
    });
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
    const std::uint64_t serial = raise_status_serial();
    post([this, serial, text, value] {
        if (_status_serial.load() != serial) {
            return;
        }
        if (_on_status) {
            _on_status(text, value);
        }
    });
}

}  // namespace pavro
