// The results strip; see results_strip.h.
#include "desktop_app/shell/results_strip.h"

#include "desktop_app/jobs/background.h"
#include "desktop_app/shell/log_view.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QScrollBar>

#include <exception>
#include <memory>

namespace pavro {

namespace {

// Reads the image at thumbnail size: JPEG decodes scaled down directly,
// other formats are scaled once read, so no full-size copy is kept.
QImage read_thumbnail(const QString& path, int edge) {
    // Setting the reader up decodes nothing yet; the scaled size below must be set before read()
    // to have any effect.
    QImageReader reader(path);
    reader.setAutoTransform(true);
    // The size comes without the auto transform applied, but the target box is square, so an image
    // turned a quarter still fits it. The size is invalid when the format cannot tell it in
    // advance.
    const QSize size = reader.size();
    if (size.isValid() && (size.width() > edge || size.height() > edge)) {
        // With edge 88, a 4000x3000 image is decoded to 88x66. Images already inside the box keep
        // their size and are not enlarged.
        reader.setScaledSize(size.scaled(edge, edge, Qt::KeepAspectRatio));
    }
    QImage image = reader.read();
    // Catches images whose size was not known before reading. A null image, from a file that could
    // not be read, passes through as it is.
    if (!image.isNull() && (image.width() > edge || image.height() > edge)) {
        image = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

}  // namespace

ResultsStrip::ResultsStrip(QWidget* parent, Poster post)
    : QListWidget(parent), _post(std::move(post)) {
    setObjectName(QStringLiteral("results_strip"));
    setAccessibleName(QStringLiteral("结果预览"));
    setAccessibleDescription(QStringLiteral("本次任务写出的图片，双击用系统查看器打开"));
    setViewMode(QListView::IconMode);
    setFlow(QListView::LeftToRight);
    setWrapping(false);
    setMovement(QListView::Static);
    setResizeMode(QListView::Adjust);
    setUniformItemSizes(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setIconSize(QSize(THUMBNAIL_SIZE, THUMBNAIL_SIZE));
    setGridSize(QSize(THUMBNAIL_SIZE + 12, THUMBNAIL_SIZE + 22));
    setTextElideMode(Qt::ElideMiddle);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setTabKeyNavigation(false);
    // The log beside it sets the height of the row.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    _frame = new FrameCoalescer(
        this, [this] { _decode_next(); }, DECODE_INTERVAL_MS);
    // Double click, or Enter on the selected thumbnail.
    connect(this, &QListWidget::itemActivated, this,
            [this](QListWidgetItem* item) { _open(item); });
}

// Runs on the UI thread, like everything that touches _waiting, so the queue needs no lock. If 500
// paths arrive on an empty queue, the first 200 are dropped and the last 300 stay.
void ResultsStrip::add_images(const QStringList& paths) {
    for (const QString& path : paths) {
        _waiting.push_back(path);
    }
    // Only the newest MAX_THUMBNAILS can stay on show: older ones waiting
    // behind a flood are never decoded at all.
    while (_waiting.size() > static_cast<std::size_t>(MAX_THUMBNAILS)) {
        _waiting.pop_front();
    }
    // While a batch is out, nothing is scheduled here: _show schedules the next one when it finds
    // paths still waiting.
    if (!_decoding) {
        _frame->schedule();
    }
}

// Raising the generation makes _show discard a batch still being decoded. That early return leaves
// _decoding alone, so the flag has to be reset here, or no later batch would ever start.
void ResultsStrip::clear_results() {
    ++_generation;
    _waiting.clear();
    _decoding = false;
    clear();
}

QStringList ResultsStrip::shown_paths() const {
    QStringList paths;
    for (int i = 0; i < count(); ++i) {
        paths << item(i)->data(Qt::UserRole).toString();
    }
    return paths;
}

// Takes up to DECODE_BATCH paths off the queue and hands them to a background task. With 30
// waiting, successive calls take 12, 12 and 6. A scheduled call may also find the queue emptied by
// clear_results, hence the first check.
void ResultsStrip::_decode_next() {
    if (_decoding || _waiting.empty()) {
        return;
    }
    std::vector<QString> batch;
    while (!_waiting.empty() && batch.size() < DECODE_BATCH) {
        batch.push_back(_waiting.front());
        _waiting.pop_front();
    }
    _decoding = true;
    const std::uint64_t generation = _generation;
    // Created here, read back here: the strip may be gone by the time the
    // batch is done, even while the window lives.
    QPointer<ResultsStrip> self(this);
    // The worker uses only its own copies: the paths, the generation and the poster. It passes
    // `self` along untested, because the strip lives on the UI thread and may be looked at only
    // there.
    run_in_background([batch = std::move(batch), generation, self, post = _post] {
        auto thumbnails = std::make_shared<std::vector<Thumbnail>>();
        for (const QString& path : batch) {
            thumbnails->push_back({path, read_thumbnail(path, THUMBNAIL_SIZE)});
        }
        // The shared pointer lets the posted function be copied without copying the images.
        post([self, generation, thumbnails] {
            if (self) {
                self->_show(generation, *thumbnails);
            }
        });
    });
}

// Back on the UI thread: turns a decoded batch into entries, trims the oldest and keeps the chain
// of batches going.
void ResultsStrip::_show(std::uint64_t generation, const std::vector<Thumbnail>& thumbnails) {
    if (generation != _generation) {
        return;  // decoded for a job whose results were cleared meanwhile
    }
    _decoding = false;
    // Painting is held back so that the whole batch appears in one repaint.
    setUpdatesEnabled(false);
    for (const Thumbnail& thumbnail : thumbnails) {
        const QFileInfo info(thumbnail.path);
        auto* entry = new QListWidgetItem(info.fileName());
        // A file that could not be decoded still gets an entry, with its name but no picture, and
        // can be opened like the others.
        if (!thumbnail.image.isNull()) {
            entry->setIcon(QIcon(QPixmap::fromImage(thumbnail.image)));
        }
        // The path stored here is what _open and shown_paths read back.
        entry->setData(Qt::UserRole, thumbnail.path);
        entry->setToolTip(QDir::toNativeSeparators(thumbnail.path));
        entry->setData(Qt::AccessibleTextRole, info.fileName());
        entry->setData(Qt::AccessibleDescriptionRole, QDir::toNativeSeparators(thumbnail.path));
        entry->setSizeHint(gridSize());
        addItem(entry);
    }
    // takeItem gives up ownership, so the entry must be deleted here. With 295 shown and 12 added,
    // the 7 oldest go.
    while (count() > MAX_THUMBNAILS) {
        delete takeItem(0);
    }
    setUpdatesEnabled(true);
    if (count() > 0) {
        scrollToItem(item(count() - 1));
    }
    if (!_waiting.empty()) {
        _frame->schedule();
    }
}

// An exception from the opener must not escape into Qt's event loop, so it is caught here and
// passed to the failure reporter when one is set.
void ResultsStrip::_open(QListWidgetItem* item) {
    if (item == nullptr || !_opener) {
        return;
    }
    const QString path = item->data(Qt::UserRole).toString();
    try {
        _opener(path);
    } catch (const std::exception& e) {
        if (_report_failure) {
            _report_failure(QString::fromUtf8(e.what()));
        }
    }
}

void ResultsStrip::paintEvent(QPaintEvent* event) {
    QListWidget::paintEvent(event);
    // The hint stays away while images are waiting or being decoded, so it does not show just
    // before the first thumbnails arrive.
    if (count() > 0 || busy()) {
        return;
    }
    QPainter painter(viewport());
    painter.setPen(QColor(QStringLiteral("#667085")));
    painter.drawText(viewport()->rect().adjusted(8, 8, -8, -8), Qt::AlignCenter | Qt::TextWordWrap,
                     QStringLiteral("任务写出的图片将在这里预览"));
}

}  // namespace pavro
