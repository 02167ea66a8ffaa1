/*
 * Lets a line edit take a dragged file or folder as its whole text. accept_path_drops hangs a
 * PathDropFilter on the field, and the filter sees the field's drag and drop events before the
 * field does. For each of them it asks dropped_path for a local path: with one it handles the
 * event itself, without one it lets the event go on to the field.
 */
#include "desktop_app/shell/path_drops.h"

#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

namespace pavro {
namespace {

// The local path of the first dropped item, or empty when the drop carries
// no local file or folder (text, a web address): those fall through to the
// line edit's own handling.
QString dropped_path(const QMimeData* data) {
    if (data == nullptr || !data->hasUrls()) {
        return {};
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            // cleanPath works on "/", so the separators are turned last: on Windows "C:/a/../b"
            // ends as "C:\b".
            return QDir::toNativeSeparators(QDir::cleanPath(url.toLocalFile()));
        }
    }
    return {};
}

class PathDropFilter : public QObject {
  public:
    // The field is also the QObject parent, so the filter is deleted along with it and needs no
    // other owner.
    explicit PathDropFilter(QLineEdit* entry) : QObject(entry), _entry(entry) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != _entry) {
            return false;
        }
        switch (event->type()) {
            case QEvent::DragEnter:
            case QEvent::DragMove: {
                // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
                auto* drag = static_cast<QDragMoveEvent*>(event);
                if (dropped_path(drag->mimeData()).isEmpty()) {
                    return false;
                }
                drag->acceptProposedAction();
                return true;
            }
            case QEvent::Drop: {
                auto* drop = static_cast<QDropEvent*>(event);
                const QString path = dropped_path(drop->mimeData());
                if (path.isEmpty()) {
                    return false;
                }
                _entry->setText(path);
                _entry->setFocus(Qt::OtherFocusReason);
                drop->acceptProposedAction();
                return true;
            }
            default:
                return false;
        }
    }

  private:
    QLineEdit* _entry;
};

}  // namespace

void accept_path_drops(QLineEdit* entry) {
    entry->setAcceptDrops(true);
    entry->installEventFilter(new PathDropFilter(entry));
}

}  // namespace pavro
