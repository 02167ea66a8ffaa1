// The main window: frame, activity log and status line, and shutdown.
// Panels that fill the frame (sidebar, forms, relay panel) are built into
// the regions created here.
#pragma once

#include "backend/relay_catalog.h"
#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/store/app_paths.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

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
class QTimer;

namespace pavro {

class Activity;
class Job;
class JobFlags;
class Store;
struct KeyRow;
class RelayDialog;
class FrameCoalescer;
class LogView;
class ResultsStrip;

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
    // The log box's text with every line reported so far (lines wait up to
    // a frame before they are drawn).
    QString log_box_text() const;
    QString current_module() const { return _current_module; }

    // The results strip: thumbnails of the images the last job wrote.
    // Double-clicking one opens it with `opener` (the system's viewer by
    // default); it throws OperationFailed with the reason when that fails.
    void set_results_opener(std::function<void(const QString& path)> opener);
    // Emptied when a job starts.
    void clear_results();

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
    // A read-only drop-down row offering `choices`, filled from the saved settings.
    QComboBox* add_choice(QWidget* parent, int row, const QString& label, const QString& key,
                          const QString& default_value, const QStringList& choices);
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
    // Fills the relay drop-down from the catalog and selects `preferred`, else
    // the relay chosen last, else the first; then takes it into use.
    void load_relays(const QString& preferred = QString());
    // A copy of the selected relay's record; nothing while none is selected.
    std::optional<RelayRecord> current_relay() const;
    void on_relay();
    void on_key();
    void use_saved_key();
    void save_key();
    void delete_key();
    // The key in use: the API key entry, trimmed.
    QString api_key() const;
    // The name shown in the relay drop-down.
    QString relay_var() const;
    // Relay name to id, in drop-down order (a name shared by several relays
    // stands once, for the later one).
    std::vector<std::pair<QString, RelayId>> relay_map() const;
    // The selected relay's saved keys, in the order they were first saved.
    const std::vector<KeyRow>& key_map() const { return _key_map; }
    // The selected relay's first saved key in the clear; nothing when it has
    // none. Throws when the stored envelope cannot be read.
    std::optional<QString> first_saved_key() const;
    // The relay management dialog ("中转站管理"). The runner shows it; by
    // default it runs the dialog modally. Tests drive it without blocking.
    using RelayDialogRunner = std::function<void(RelayDialog& dialog)>;
    void open_relay_dialog();
    void set_relay_dialog_runner(RelayDialogRunner runner) {
        _relay_dialog_runner = std::move(runner);
    }
    // Opens the catalog file with the system's default application; throws
    // OperationFailed with the reason when that fails.
    using FileOpener = std::function<void(const QString& path)>;
    void open_relay_config_file();
    void set_config_file_opener(FileOpener opener) { _config_file_opener = std::move(opener); }
    // Asks the relay at `url` (empty: the selected relay's base URL) for its
    // model list with the key in use, off the UI thread; the answer comes as
    // a box over `parent` (the window when none, or when `parent` has gone).
    void test_relay(const QString& url = QString(), QWidget* parent = nullptr);
    // Re-reads the catalog file when it changed on disk; runs every
    // RELAY_WATCH_INTERVAL_MS from start-up.
    void poll_relay_config();
    static constexpr int RELAY_WATCH_INTERVAL_MS = 1200;

    // Regions that the panels fill.
    QFrame* header_bar() const { return _header_bar; }
    QFrame* sidebar_shell() const { return _sidebar_shell; }
    QGroupBox* relay_panel_frame() const { return _relay_frame; }
    QFrame* module_host() const { return _module_host; }
    QSplitter* main_pane() const { return _main_pane; }

    // Job control (app_jobs.cpp).
    void start();
    void toggle_pause();
    void stop();
    // True while the job thread of the latest launch has not ended.
    bool job_running() const;
    const JobFlags& job_flags() const { return *_job_flags; }
    // How the jobs started from now on wait between demonstration steps
    // (tests make it take no time).
    void set_job_sleeper(Sleeper sleeper) { _job_sleeper = std::move(sleeper); }
    // The latest launch's job (nullptr before the first).
    std::shared_ptr<Job> worker() const { return _worker; }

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
    // A job's status update on the UI thread; held back while paused.
    void apply_status(const QString& text, int value);
    void _show_status(const QString& text, int value);
    // Shows the update that a pause held back, if any.
    void _release_held_status();
    // The pause button says "继续" while the pause flag is set.
    void _show_pause_state();
    // Tab runs through the window as it is read: header, sidebar, relay
    // panel, the module form with its parameters, the action row, the log.
    void _arrange_tab_order();

    // Shows a job's closing box on the UI thread: kind "error" or "information".
    void show_job_box(const QString& kind, const QString& title, const QString& text);
    // Runs a button's action; a failure is shown in an error box.
    void run_action(const char* name, const std::function<void()>& action);

    AppPaths _paths;
    WindowDialogs _dialogs;
    std::shared_ptr<JobFlags> _job_flags;
    Sleeper _job_sleeper = real_sleep;  // how a job's demonstration waits  // stop_event and
                                        // pause_event, shared with the job
    std::shared_ptr<Job> _worker;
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
    QPlainTextEdit* _log_text = nullptr;  // the log view
    LogView* _log_view = nullptr;
    ResultsStrip* _results_strip = nullptr;
    // Status updates are applied at most once a frame; the newest waits here.
    struct PendingStatus {
        QString text;
        int value = 0;
        std::uint64_t serial = 0;
    };
    std::optional<PendingStatus> _pending_status;
    FrameCoalescer* _status_frame = nullptr;
    void _apply_pending_status();
    struct HeldStatus {
        QString text;
        int value = 0;
    };
    std::optional<HeldStatus> _held_status;  // the newest update that came in while paused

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
    void build_relay_panel(QGroupBox* frame);
    void start_relay_watcher();
    std::optional<KeyRow> _saved_key(const QString& name) const;
    // Runs a panel action from a widget: a failure is shown, never thrown
    // into the event loop.
    void _run_panel_action(const std::function<void()>& action);

    QStringList _relay_names;  // drop-down order; _relay_map holds their ids
    std::vector<KeyRow> _key_map;
    QPointer<QComboBox> _relay_combo;
    QPointer<QLineEdit> _api_key_entry;
    QPointer<QLineEdit> _key_name_entry;
    QPointer<QComboBox> _saved_key_combo;
    QTimer* _relay_watch_timer = nullptr;
    QString _relay_watch_failure;  // the failure last logged by the watcher, with its file time
    RelayDialogRunner _relay_dialog_runner;
    FileOpener _config_file_opener;
    QPointer<RelayDialog> _relay_dialog;  // the management dialog while it is open
};

}  // namespace pavro
