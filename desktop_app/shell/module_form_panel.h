// The module host: the form of the chosen module, built from the module
// table, its fields filled from the saved settings, read back as
// FieldValues and saved; the model pickers of the image and chat modules;
// and the action row, whose job buttons are announced as signals.
//
// The relay and the key that the model pickers use come in through
// set_relay and set_key (the relay panel's signals), so the form never
// reaches into another panel.
#pragma once

#include "backend/relay_catalog.h"
#include "desktop_app/jobs/field_values.h"

#include <QFrame>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace pavro {

class Activity;
class Store;
class WindowDialogs;

class ModuleFormPanel : public QFrame {
    Q_OBJECT

  public:
    ModuleFormPanel(std::shared_ptr<Store> store, std::shared_ptr<Activity> activity,
                    WindowDialogs& dialogs, QString output_dir, QWidget* parent = nullptr);

    // Replaces the form on screen with the form of module `name`.
    void render_module(const QString& name);
    QString current_module() const { return _module; }
    // A row with a picker ("选择") is a path field: its dialogs offer
    // `file_kinds` (and every file), and it offers its recent values.
    QLineEdit* add_field(QWidget* parent, int row, const QString& label, const QString& key,
                         const QString& default_value = QString(), bool folder = false,
                         bool file = false, bool save = false,
                         const QStringList& file_kinds = QStringList());
    // A read-only drop-down row offering `choices`, filled from the saved settings.
    QComboBox* add_choice(QWidget* parent, int row, const QString& label, const QString& key,
                          const QString& default_value, const QStringList& choices);
    QPlainTextEdit* add_text(QWidget* parent, int row, const QString& label,
                             const QString& default_value = QString());
    FieldValues values() const;
    // Without values (or with an empty map) saves the form on screen.
    void persist_values(const FieldValues& vals = FieldValues());
    void save_config();
    // A job starts with `vals` on the form on screen: each path field's
    // value joins the front of that field's recent values.
    void remember_paths(const FieldValues& vals);
    void open_current_output();
    // Opens `folder` (created when missing) in the file browser and logs it;
    // a failure is shown in a box.
    void open_folder(const QString& folder);
    // The form on screen: its frame, its field keys in creation order and the
    // value holder of a key (nullptr when the form has no such field).
    QGroupBox* module_form() const;
    QStringList field_keys() const;
    QWidget* field(const QString& key) const;
    // Opens a folder in the system's file browser; throws OperationFailed
    // with the reason when that fails.
    using FolderOpener = std::function<void(const QString& path)>;
    void set_folder_opener(FolderOpener opener) { _folder_opener = std::move(opener); }
    // The program's config folder, where the files that rows' open buttons
    // name live. The folder opener opens those files too.
    void set_config_dir(const QString& config_dir) { _config_dir = config_dir; }
    // The pause button says "继续" while a job is paused.
    void set_paused(bool paused);

    // Model pickers (module_form_pickers.cpp).
    struct ModelRequestContext {
        RelayRecord relay;  // null when no relay is selected
        QString key;        // the API key in use, trimmed
        int generation = 0;
    };
    void image_settings(QWidget* parent, int row);
    void chat_model_settings(QWidget* parent, int row);
    void refresh_model_choices();
    void refresh_chat_model_choices();
    ModelRequestContext _model_request_context(const QString& kind);
    // The UI-thread half of a model-list fetch started with `context`:
    // applies `model_ids` unless the form, relay, key or generation moved on.
    void _apply_model_choices(const QString& kind, const ModelRequestContext& context,
                              const QStringList& model_ids);
    // The model drop-down of `kind` while its form is on screen, else nullptr.
    QComboBox* model_picker(const QString& kind) const;
    int model_refresh_generation(const QString& kind) const;
    // The selected relay (null: none) and the key in use, as the relay panel
    // announces them.
    void set_relay(const RelayRecord& relay) { _relay = relay; }
    void set_key(const QString& key) { _key = key.trimmed(); }

  signals:
    void startRequested();
    void pauseRequested();
    void stopRequested();
    // A form was built for module `name` (its widgets exist now).
    void formRendered(const QString& name);
    // A refresh of `kind` took `generation`, whether or not it fetches.
    void modelRefreshStarted(const QString& kind, int generation);
    // A fetched model list came back for `kind`: applied, or discarded as stale.
    void modelRefreshAnswered(const QString& kind, bool applied);

  private:
    void log(const QString& message);
    void info(const QString& message);
    void _run_action(const char* name, const std::function<void()>& action);
    QString _saved_field(const QString& key, const QString& default_value) const;
    void _register_field(const QString& key, QWidget* holder);
    void _build_form(QWidget* form, const QString& name);
    void _add_action_row(QWidget* form);
    void _open_config_file(const QString& button,
                           const std::function<QString(const QString&)>& open_file);
    // The threads row: a spin box from 1 to `maximum`.
    void _add_threads(QWidget* parent, int row, const QString& label, const QString& default_value,
                      int maximum);
    static constexpr int MAX_THREADS = 30;
    static constexpr int MAX_VISION_THREADS = 5;
    // The dialogs of a path field's "选择" (module_form_panel_paths.cpp).
    struct PathPicker {
        QString key;
        QString label;
        bool folder = false;
        bool file = false;
        bool save = false;
        QStringList file_kinds;
    };
    void _pick_path(QLineEdit* entry, const PathPicker& picker);
    void _add_path_picker(QWidget* parent, int row, QLineEdit* entry, PathPicker picker);
    void _refresh_model_kind(const QString& kind);
    QComboBox* _model_combo(QWidget* parent, const QString& label, const QString& key,
                            const QString& default_value);

    std::shared_ptr<Store> _store;
    std::shared_ptr<Activity> _activity;
    WindowDialogs& _dialogs;
    QString _output_dir;

    QString _module;
    QPointer<QGroupBox> _form;
    std::vector<std::pair<QString, QPointer<QWidget>>> _fields;
    QStringList _path_keys;  // the path fields of the form on screen
    QPointer<QComboBox> _image_model_box;
    QPointer<QComboBox> _chat_model_box;
    QPointer<QPushButton> _pause_button;
    bool _paused = false;
    FolderOpener _folder_opener;
    QString _config_dir;

    RelayRecord _relay;  // null until the relay panel names one
    QString _key;
    std::map<QString, int> _model_refresh_generation;
};

}  // namespace pavro
