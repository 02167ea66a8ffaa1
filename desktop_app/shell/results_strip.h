// The results strip: a thumbnail of each image the running job writes, as it
// is written, beside the log.
//
// A collection can write hundreds of images in a minute. Thumbnails are
// decoded at thumbnail size on a background thread, a batch at a time,
// and only the newest MAX_THUMBNAILS are kept, so a large job neither holds
// up the window nor grows its memory without bound.
#pragma once

#include <QImage>
#include <QListWidget>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

namespace pavro {

class FrameCoalescer;

class ResultsStrip : public QListWidget {
  public:
    static constexpr int MAX_THUMBNAILS = 300;
    static constexpr int THUMBNAIL_SIZE = 88;
    // Images decoded by one background task, and the least time between two
    // tasks: a flood of images costs a share of one core, not the whole machine,
    // and the strip still moves on ten times a second.
    static constexpr std::size_t DECODE_BATCH = 12;
    static constexpr int DECODE_INTERVAL_MS = 100;

    // Runs `fn` on the UI thread later; drops it once the window has gone.
    using Poster = std::function<void(std::function<void()> fn)>;
    // Opens an image with the system's viewer; throws with the reason when it cannot.
    using Opener = std::function<void(const QString& path)>;

    ResultsStrip(QWidget* parent, Poster post);

    // Images the job has just written, oldest first.
    void add_images(const QStringList& paths);
    // Forgets every result, shown or still being decoded (a new job starts).
    void clear_results();
    void set_opener(Opener opener) { _opener = std::move(opener); }
    // Where a failure to open an image is reported.
    void set_failure_reporter(std::function<void(const QString& message)> report) {
        _report_failure = std::move(report);
    }

    // True while images wait to be decoded or shown.
    bool busy() const { return _decoding || !_waiting.empty(); }
    // The paths shown, oldest first.
    QStringList shown_paths() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    struct Thumbnail {
        QString path;
        QImage image;  // null when the file could not be read as an image
    };
    void _decode_next();
    void _show(std::uint64_t generation, const std::vector<Thumbnail>& thumbnails);
    void _open(QListWidgetItem* item);

    Poster _post;
    Opener _opener;
    std::function<void(const QString&)> _report_failure;
    FrameCoalescer* _frame = nullptr;
    std::deque<QString> _waiting;
    bool _decoding = false;
    std::uint64_t _generation = 0;  // raised by clear_results: late batches are dropped
};

}  // namespace pavro
