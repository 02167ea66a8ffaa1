/*
 * Keeps the recent values of path fields and the last chooser folder as settings in the Store, and
 * offers the recent values in a drop-down under a field. Saved lists are JSON arrays of text,
 * which path_history reads and remember_path rewrites whole. The widget half never touches the
 * Store: a caller hands its list to offer_path_history once and to set_offered_paths afterwards.
 * Paths are put through clean before they are compared, and get the platform's separators when
 * they are saved.
 */
#include "desktop_app/shell/path_history.h"

#include "desktop_app/store/store.h"

#include <QAction>
#include <QCompleter>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QKeyEvent>
#include <QLineEdit>
#include <QStringListModel>
#include <QStyle>

namespace pavro {
namespace {

// Windows' file names ignore case; elsewhere "A.png" and "a.png" are two files.
#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity PATH_CASE = Qt::CaseSensitive;
#endif

const QString DROP_ACTION_NAME = QStringLiteral("path_history_drop");

// One spelling per path: "/", no "." or ".." steps, no trailing separator.
QString clean(const QString& path) {
    return QDir::cleanPath(QDir::fromNativeSeparators(path.trimmed()));
}

// The folder itself when `path` names one that exists, else the nearest
// existing folder above it; empty when there is none or the path is not
// absolute (relative text would be taken from the program's working folder,
// which the user never sees).
QString nearest_folder(const QString& path) {
    const QString cleaned = clean(path);
    if (cleaned.isEmpty() || !QDir::isAbsolutePath(cleaned)) {
        return {};
    }
    QFileInfo info(cleaned);
    if (info.isFile()) {
        return info.absolutePath();
    }
    QString folder = cleaned;
    // Climbs one step at a time: when only "/a" exists, "/a/b/c.png" goes to "/a/b" and then to
    // "/a".
    while (!QFileInfo(folder).isDir()) {
        const QString parent = QFileInfo(folder).path();
        // A root is its own parent, so without this test a root that does not exist, such as an
        // absent drive, would keep the loop going for ever.
        if (parent == folder) {
            return {};
        }
        folder = parent;
    }
    return folder;
}

void show_whole_list(QCompleter* completer) {
    if (completer->model()->rowCount() == 0) {
        return;
    }
    // An empty prefix matches every entry, so the text already in the field does not narrow the
    // list.
    completer->setCompletionPrefix(QString());
    completer->complete();
}

// Alt+Down and F4 drop the list down, as they do on a drop-down box.
class DropDownKeys : public QObject {
  public:
    explicit DropDownKeys(QLineEdit* entry) : QObject(entry), _entry(entry) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != _entry || event->type() != QEvent::KeyPress) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        // The modifiers must match exactly, so Ctrl+Alt+Down still reaches the field.
        const bool alt_down = key->key() == Qt::Key_Down && key->modifiers() == Qt::AltModifier;
        const bool f4 = key->key() == Qt::Key_F4 && key->modifiers() == Qt::NoModifier;
        if ((!alt_down && !f4) || _entry->completer() == nullptr) {
            return false;
        }
        show_whole_list(_entry->completer());
        return true;
    }

  private:
    QLineEdit* _entry;
};

QStringListModel* model_of(const QLineEdit* entry) {
    // Null when the field has no completer or its model is of another kind; callers test for it.
    // model() is the list given to the completer, not its filtered view.
    QCompleter* completer = entry->completer();
    return completer != nullptr ? qobject_cast<QStringListModel*>(completer->model()) : nullptr;
}

}  // namespace

QString path_history_setting(const QString& module, const QString& key) {
    return module + QLatin1Char('.') + key + QStringLiteral(".history");
}

QStringList path_history(const Store& store, const QString& module, const QString& key) {
    // Text that does not parse gives a null document, whose array is empty, so the result is an
    // empty list and no error.
    const QJsonDocument saved =
        QJsonDocument::fromJson(store.setting(path_history_setting(module, key)).toUtf8());
    QStringList paths;
    for (const QJsonValue& value : saved.array()) {
        if (value.isString() && !value.toString().isEmpty()) {
            paths.append(value.toString());
        }
    }
    return paths;
}

QStringList remember_path(Store& store, const QString& module, const QString& key,
                          const QString& path) {
    const QString cleaned = clean(path);
    QStringList paths = path_history(store, module, key);
    if (cleaned.isEmpty()) {
        return paths;
    }
    // Saved entries carry native separators, so they are cleaned again to be compared in the same
    // spelling as the new path.
    paths.removeIf([&cleaned](const QString& known) {
        return QString::compare(clean(known), cleaned, PATH_CASE) == 0;
    });
    // The old copy is gone by now, so a known path moves to the front and the length stays the
    // same. With ten saved, a new path makes eleven and the cut below drops the oldest.
    paths.prepend(QDir::toNativeSeparators(cleaned));
    if (paths.size() > PATH_HISTORY_SIZE) {
        paths.resize(PATH_HISTORY_SIZE);
    }
    store.set_setting(
        path_history_setting(module, key),
        QString::fromUtf8(
            QJsonDocument(QJsonArray::fromStringList(paths)).toJson(QJsonDocument::Compact)));
    return paths;
}

QString last_chooser_folder(const Store& store) {
    return store.setting(CHOOSER_FOLDER_SETTING);
}

void remember_chosen_path(Store& store, const QString& path, bool is_folder) {
    const QString cleaned = clean(path);
    if (cleaned.isEmpty()) {
        return;
    }
    store.set_setting(CHOOSER_FOLDER_SETTING,
                      QDir::toNativeSeparators(is_folder ? cleaned : QFileInfo(cleaned).path()));
}

QString chooser_start_folder(const QString& text, const QString& last_folder,
                             const QString& fallback) {
    QString folder = nearest_folder(text);
    if (folder.isEmpty()) {
        folder = nearest_folder(last_folder);
    }
    // The fallback is used as given, with no test that it exists.
    return folder.isEmpty() ? clean(fallback) : folder;
}

// Each call adds a button and a key filter, so a field is set up once and later lists go through
// set_offered_paths.
void offer_path_history(QLineEdit* entry, const QStringList& paths) {
    auto* completer = new QCompleter(new QStringListModel(entry), entry);
    completer->setCaseSensitivity(PATH_CASE);
    completer->setFilterMode(Qt::MatchContains);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    completer->setMaxVisibleItems(PATH_HISTORY_SIZE);
    entry->setCompleter(completer);

    QAction* drop = entry->addAction(entry->style()->standardIcon(QStyle::SP_ArrowDown),
                                     QLineEdit::TrailingPosition);
    drop->setObjectName(DROP_ACTION_NAME);
    drop->setText(QStringLiteral("最近使用的路径"));
    drop->setToolTip(QStringLiteral("最近使用的路径（Alt+↓）"));
    // The completer is looked up at the click, and `entry` as the context ends the connection when
    // the field goes.
    QObject::connect(drop, &QAction::triggered, entry,
                     [entry] { show_whole_list(entry->completer()); });
    entry->installEventFilter(new DropDownKeys(entry));
    // Comes last: it finds the model and the button through the field, so both must be in place.
    set_offered_paths(entry, paths);
}

void set_offered_paths(QLineEdit* entry, const QStringList& paths) {
    if (QStringListModel* model = model_of(entry)) {
        model->setStringList(paths);
    }
    if (auto* drop = entry->findChild<QAction*>(DROP_ACTION_NAME, Qt::FindDirectChildrenOnly)) {
        drop->setVisible(!paths.isEmpty());
    }
}

QStringList offered_paths(const QLineEdit* entry) {
    const QStringListModel* model = model_of(entry);
    return model != nullptr ? model->stringList() : QStringList();
}

}  // namespace pavro
