// What the window remembers of the paths a user gives: each path field's
// recent values, offered in a drop-down under the field, and the folder of
// the last file or folder chosen in any dialog; and where a field's dialog
// starts from those.
//
// Both live in the settings, so they outlive the program. A field's list is
// kept per module and field, like the field's saved value.
#pragma once

#include <QString>
#include <QStringList>

class QLineEdit;

namespace pavro {

class Store;

inline constexpr int PATH_HISTORY_SIZE = 10;

// The setting that holds the recent values of field `key` of `module`. A
// field key has no full stop, so this key is never a field's own.
QString path_history_setting(const QString& module, const QString& key);

// The recent values of the field, most recent first; none when nothing was
// remembered or the setting cannot be read as a list.
QStringList path_history(const Store& store, const QString& module, const QString& key);

// Puts `path` first in the field's list, drops an earlier copy of it (the
// same path written with other separators or a trailing separator counts as
// a copy) and keeps the newest PATH_HISTORY_SIZE. Empty text is no path and
// changes nothing. Returns the list as saved.
QStringList remember_path(Store& store, const QString& module, const QString& key,
                          const QString& path);

// The folder of the last path chosen in a file or folder dialog: the folder
// itself, or the folder that holds the chosen file.
inline const QString CHOOSER_FOLDER_SETTING = QStringLiteral("chooser_folder");
QString last_chooser_folder(const Store& store);
void remember_chosen_path(Store& store, const QString& path, bool is_folder);

// Where a dialog for a field holding `text` starts: the folder it names, the
// folder of the file it names, or, when that does not exist, the nearest
// folder above it that does. A field that names no absolute path (empty, or
// relative text) starts in `last_folder` (or the nearest folder above it
// that exists), and when that is empty or gone, in `fallback`.
QString chooser_start_folder(const QString& text, const QString& last_folder,
                             const QString& fallback);

// Offers `paths` under `entry`: the button at the field's right end, or
// Alt+Down, drops the whole list down; typing narrows it to the entries that
// contain the text. Picking an entry makes it the field's text.
void offer_path_history(QLineEdit* entry, const QStringList& paths);
// Replaces the entries offered under `entry`; the button shows only while
// there are entries.
void set_offered_paths(QLineEdit* entry, const QStringList& paths);
// The entries offered under `entry`, in order.
QStringList offered_paths(const QLineEdit* entry);

}  // namespace pavro
