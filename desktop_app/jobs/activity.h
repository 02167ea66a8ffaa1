// The activity log and the status line as seen from any thread.
//
// Job threads and worker pools may outlive the window, so this state is
// co-owned (shared_ptr) by the window and by every thread that reports.
// Widget changes are posted to the UI thread through the attached target;
// once the window detaches, log lines and status updates are dropped.
//
// Reports are gathered rather than posted one by one: whatever arrives
// before the UI thread gets round to it travels in one posted event, so a
// flood of reports from a pool costs the UI thread one event per turn of its
// loop, not one per report. Order is kept: a report made before any other
// post runs before it.
#pragma once

#include "desktop_app/store/store.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace pavro {

class Activity {
  public:
    // `sequence` numbers the lines this process stored, in storing order, so a
    // view that re-read the table can skip the lines it already shows.
    using LineSink = std::function<void(std::uint64_t sequence, const QString& line)>;
    using StatusSink = std::function<void(const QString& text, int value)>;
    // Images a job has written, oldest first.
    using ImageSink = std::function<void(const QStringList& paths)>;

    explicit Activity(std::shared_ptr<Store> store);

    // Connects the UI: sinks run on `target`'s thread, in posting order.
    void attach(QObject* target, LineSink on_line, StatusSink on_status);
    // Where written images go on the target's thread (none: they are dropped).
    void set_image_sink(ImageSink on_images);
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

    // Reports an image the job has just written whole; safe from any thread.
    void image_written(const QString& path);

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
    struct PendingStatus {
        QString text;
        int value = 0;
        std::uint64_t serial = 0;
    };
    // Each drain runs on the UI thread and takes everything gathered so far.
    void _drain_lines();
    void _drain_status();
    void _drain_images();

    std::shared_ptr<Store> _store;
    mutable std::mutex _target_mutex;
    QObject* _target = nullptr;
    LineSink _on_line;
    StatusSink _on_status;
    ImageSink _on_images;
    std::atomic<std::uint64_t> _status_serial{0};
    std::atomic<int> _progress_value{0};
    std::atomic<std::uint64_t> _stored_sequence{0};
    mutable std::mutex _history_mutex;

    // What waits for the UI thread; a drain is posted when the first report
    // arrives after the previous drain took its batch.
    std::mutex _pending_mutex;
    std::vector<std::pair<std::uint64_t, QString>> _pending_lines;
    bool _lines_posted = false;
    std::optional<PendingStatus> _pending_status;
    bool _status_posted = false;
    QStringList _pending_images;
    bool _images_posted = false;
};

}  // namespace pavro
