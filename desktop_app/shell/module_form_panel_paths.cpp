// The path fields of a form: their "选择" dialogs, which start where the
// field points (or where the user last chose something) and offer the
// field's kinds of file, files and folders dropped onto them, and the
// drop-down of their recent values.
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/module_form_panel.h"
#include "desktop_app/shell/path_drops.h"
#include "desktop_app/shell/path_history.h"
#include "desktop_app/store/store.h"

#include <QDir>
#include <QGridLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <utility>

namespace pavro {

void ModuleFormPanel::_add_path_picker(QWidget* parent, int row, QLineEdit* entry,
                                       PathPicker picker) {
    accept_path_drops(entry);
    offer_path_history(entry, path_history(*_store, _module, picker.key));
    _path_keys.append(picker.key);

    auto* pick = new QPushButton(QStringLiteral("选择"), parent);
    pick->setAccessibleDescription(picker.label);
    const QPointer<QLineEdit> target(entry);
    connect(pick, &QPushButton::clicked, this, [this, target, picker = std::move(picker)] {
        if (target) {
            _run_action("pick_path", [&] { _pick_path(target, picker); });
        }
    });
    qobject_cast<QGridLayout*>(parent->layout())->addWidget(pick, row, 2);
}

void ModuleFormPanel::_pick_path(QLineEdit* entry, const PathPicker& picker) {
    // An output row with nothing usable starts in the program's output
    // folder, where its results go by default; an input row in the user's
    // home folder, where their own files are.
    const QString start = QDir::toNativeSeparators(chooser_start_folder(
        entry->text(), last_chooser_folder(*_store),
        picker.key == QStringLiteral("output") ? _output_dir : QDir::homePath()));
    const QString filter = (picker.file_kinds + QStringList{QStringLiteral("所有文件 (*)")})
                               .join(QStringLiteral(";;"));

    // The form may be rebuilt while a dialog is open.
    const QPointer<QLineEdit> target(entry);
    QString path;
    bool is_folder = false;
    if (picker.save) {
        path = _dialogs.save_file(window(), picker.label, start, QStringLiteral("txt"), filter);
    } else if (picker.file) {
        path = _dialogs.open_file(window(), picker.label, start, filter);
        if (path.isEmpty() && picker.folder) {
            path = _dialogs.choose_folder(window(), picker.label, start);
            is_folder = true;
        }
    } else {
        path = _dialogs.choose_folder(window(), picker.label, start);
        is_folder = true;
    }
    if (path.isEmpty() || !target) {
        return;
    }
    target->setText(QDir::toNativeSeparators(QDir::cleanPath(path)));
    remember_chosen_path(*_store, path, is_folder);
    set_offered_paths(entry, remember_path(*_store, _module, picker.key, path));
}

void ModuleFormPanel::remember_paths(const FieldValues& vals) {
    for (const QString& key : _path_keys) {
        const QString value = vals.value(key);
        if (value.isEmpty()) {
            continue;
        }
        const QStringList paths = remember_path(*_store, _module, key, value);
        if (auto* entry = qobject_cast<QLineEdit*>(field(key))) {
            set_offered_paths(entry, paths);
        }
    }
}

}  // namespace pavro
