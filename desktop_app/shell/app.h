// The main window: frame, activity log and status line, and shutdown.
// Panels that fill the frame (sidebar, forms, relay panel) are built into
// the regions created here.
#pragma once

#include "desktop_app/store/app_paths.h"
#include "backend/relay_catalog.h"
#include "desktop_app/jobs/field_values.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>
#include <memory>

class QFrame;
class QScrollArea;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QComboBox;
class QLineEdit;
class QCloseEvent;

namespace pavro {

class Activity;
class Dialogs;
class Store;
struct KeyRow;

class App : public QMainWindow {
    Q_OBJECT

public:
    // Opens the store and builds the window; throws when the store cannot be
    // opened (start-up reports that and ends).
    App(const AppPaths& paths, Dialogs& dialogs);
    ~App() override;

    const AppPaths& paths() const { return _paths; }
    Store& store() { return *_store; }
    Dialogs& dialogs() { return _dialogs; }
    const std::shared_ptr<Activity>& activity() const { return _activity; }

    // Activity log and status line; log and ui_status are safe from any thread.
    void log(const QString& message);
    void ui_status(const QString& text, int value);
    void render_logs();
    void clear_logs();
    void info(const QString& message, QWidget* parent = nullptr);

    QString status_text() const;
    QString footer_text() const;
    int progress_bar_value() const;
    QString log_box_text() const;
    QString current_module() const { return _current_module; }

    // Sidebar navigation.
    struct NavGroup {
        bool expanded = false;
        std::vector<QPushButton*> buttons;
        QString title;
        QFrame* frame = nullptr;
        QFrame* items_frame = nullptr;
        QPushButton* header = nullptr;
    };
    void toggle_sidebar();
    void toggle_group(const QString& key);
    void expand_for_module(const QString& name);
    void _scroll_sidebar(int wheel_delta);
    void _refresh_sidebar_layout();
    bool sidebar_hidden() const { return _sidebar_hidden; }
    const std::map<QString, QPushButton*>& nav() const { return _nav; }
    const std::map<QString, NavGroup>& nav_groups() const { return _nav_groups; }
    QScrollArea* sidebar_canvas() const { return _canvas; }
    QPushButton* sidebar_toggle_button() const { return _toggle_button; }

    // Module forms (app_forms.cpp).
    void render_module(const QString& name);
    QLineEdit* add_field(QWidget* parent, int row, const QString& label, const QString& key,
                         const QString& default_value = QString(), bool folder = false,
                         bool file = false, bool save = false);
    QPlainTextEdit* add_text(QWidget* parent, int row, const QString& label,
                             const QString& default_value = QString());
    FieldValues values() const;
    // Without values (or with an empty map) saves the form on screen.
    void persist_values(const FieldValues& vals = FieldValues());
    void save_config();
    void open_current_output();
    // The form on screen: its frame, its field keys in creation order and the
    // value holder of a key (nullptr when the form has no such field).
    QGroupBox* module_form() const;
    QStringList field_keys() const;
    QWidget* field(const QString& key) const;
    // Opens a folder in the system's file browser; throws OperationFailed
    // with the reason when that fails.
    using FolderOpener = std::function<void(const QString& path)>;
    void set_folder_opener(FolderOpener opener) { _folder_opener = std::move(opener); }

    // Model pickers (app_model_pickers.cpp).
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
    // Where the pickers read the selected relay and the key in use.
    void set_model_context_providers(std::function<RelayRecord()> relay_provider,
                                     std::function<QString()> key_provider);

    // Relay and key panel (app_relay_panel.cpp).

    // Regions that the panels fill.
    QFrame* header_bar() const { return _header_bar; }
    QFrame* sidebar_shell() const { return _sidebar_shell; }
    QGroupBox* relay_panel_frame() const { return _relay_frame; }
    QFrame* module_host() const { return _module_host; }
    QSplitter* main_pane() const { return _main_pane; }

    std::shared_ptr<std::atomic<bool>> stop_event;
    std::shared_ptr<std::atomic<bool>> pause_event;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void configure_style();
    void build();
    void build_bottom_area(QFrame* bottom, QLabel* footer);
    void build_header(QFrame* header);
    void build_sidebar(QFrame* shell);
    void navigate_to(const QString& name);
    bool eventFilter(QObject* watched, QEvent* event) override;
    void append_log_line(std::uint64_t sequence, const QString& line);
    void apply_status(const QString& text, int value);

    AppPaths _paths;
    Dialogs& _dialogs;
    std::shared_ptr<Store> _store;
    std::shared_ptr<Activity> _activity;

    bool _sidebar_hidden = false;
    QString _current_module;
    std::map<QString, qint64> _relay_map;
    std::map<QString, int> _model_refresh_generation;

    QFrame* _header_bar = nullptr;
    QSplitter* _main_pane = nullptr;
    QFrame* _sidebar_shell = nullptr;
    QGroupBox* _relay_frame = nullptr;
    QFrame* _module_host = nullptr;
    QProgressBar* _progress = nullptr;
    QLabel* _status = nullptr;
    QLabel* _footer = nullptr;
    QPushButton* _clear_logs_button = nullptr;
    QPlainTextEdit* _log_text = nullptr;
    std::uint64_t _rendered_up_to = 0;  // lines stored up to this sequence are in the box already

    QPushButton* _toggle_button = nullptr;
    QScrollArea* _canvas = nullptr;
    QWidget* _sidebar_content = nullptr;
    std::map<QString, QPushButton*> _nav;
    std::map<QString, NavGroup> _nav_groups;
    std::map<QString, QString> _nav_group_of;

    // Module forms state.
    QString _saved_field(const QString& key, const QString& default_value) const;
    void _register_field(const QString& key, QWidget* holder);
    void _build_form(QWidget* form, const QString& name);
    void _add_action_row(QWidget* form);
    void _pick_path(QLineEdit* entry, const QString& label, bool folder, bool file, bool save);
    void _refresh_model_kind(const QString& kind);
    QComboBox* _model_combo(QWidget* parent, const QString& label, const QString& key,
                            const QString& default_value);

    QPointer<QGroupBox> _form;
    std::vector<std::pair<QString, QPointer<QWidget>>> _fields;
    QPointer<QComboBox> _image_model_box;
    QPointer<QComboBox> _chat_model_box;
    QPointer<QPushButton> _start_button;
    QPointer<QPushButton> _pause_button;
    QPointer<QPushButton> _stop_button;
    FolderOpener _folder_opener;
    // Set by the relay and key panel; until then no relay and no key.
    std::function<RelayRecord()> _current_relay_provider = [] { return RelayRecord(); };
    std::function<QString()> _api_key_provider = [] { return QString(); };

    // Relay and key panel state.
};

}  // namespace pavro
