// The activity log and the status line as seen from any thread.
//
// Job threads and worker pools may outlive the window, so this state is
// co-owned (shared_ptr) by the window and by every thread that reports.
// Widget changes are posted to the UI thread through the attached target;
// once the window detaches, log lines and status updates are dropped.
#pragma once

#include "desktop_app/store/store.h"

#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace pavro {

class Activity {
  public:
    // `sequence` numbers the lines this process stored, in storing order, so a
    // view that re-read the table can skip the lines it already shows.
    using LineSink = std::function<void(std::uint64_t sequence, const QString& line)>;
    using StatusSink = std::function<void(const QString& text, int value)>;

    explicit Activity(std::shared_ptr<Store> store);

    // Connects the UI: sinks run on `target`'s thread, in posting order.
    void attach(QObject* target, LineSink on_line, StatusSink on_status);
    // Called by the window before it goes away: nothing is posted or stored afterwards.
    void detach();
    bool attached() const;

    // Stores the line on the calling thread, then posts it to the log box.
    // Throws the store's error when the line cannot be stored (unless the
    // window has closed meanwhile, in which case the line is dropped).
    void log(const QString& message);

    // Records the progress value at once and posts an update that is applied
    // only while no newer update, launch or stop has raised the serial.
    void ui_status(const QString& text, int value);

    // Raises the status serial: queued status updates become stale.
    std::uint64_t raise_status_serial();
    std::uint64_t status_serial() const { return _status_serial.load(); }
    int progress_value() const { return _progress_value.load(); }
    // The sequence number of the newest line stored so far (0 before any).
    std::uint64_t stored_sequence() const { return _stored_sequence.load(); }

    // The last stored lines (oldest first) and the sequence number of the
    // newest line among them: every line numbered up to it is in `rows`.
    struct History {
        std::uint64_t sequence = 0;
        QList<LogRow> rows;
    };
    History stored_history() const;
    void set_progress_value(int value) { _progress_value.store(value); }

    // Runs `fn` on the UI thread after everything posted before it; dropped after detach.
    void post(std::function<void()> fn);

    static QString format_line(const QString& created_at, const QString& message);
    static QString now_stamp();

  private:
    std::shared_ptr<Store> _store;
    mutable std::mutex _target_mutex;
    QObject* _target = nullptr;
    LineSink _on_line;
    StatusSink _on_status;
    std::atomic<std::uint64_t> _status_serial{0};
    std::atomic<int> _progress_value{0};
    std::atomic<std::uint64_t> _stored_sequence{0};
    mutable std::mutex _history_mutex;
};

}  // namespace pavro
