// The main window: frame, activity log and status line, jobs and shutdown.
// It is composed of three panels (sidebar, module forms, relay and key
// panel) that talk through signals; the operations of the panels are also
// offered here, as thin forwards, under the names the rest of the program
// knows them by.
#pragma once

#include "backend/relay_catalog.h"
#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/platform/single_instance.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/job_notifier.h"
#include "desktop_app/shell/module_form_panel.h"
#include "desktop_app/shell/relay_panel.h"
#include "desktop_app/shell/sidebar_panel.h"
#include "desktop_app/store/app_paths.h"

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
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
class QEvent;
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
class CloseRequestFilter;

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

    // Sidebar navigation (SidebarPanel).
    using NavGroup = SidebarPanel::NavGroup;
    void toggle_sidebar();
    void toggle_group(const QString& key) { _sidebar->toggle_group(key); }
    void expand_for_module(const QString& name) { _sidebar->expand_for_module(name); }
    void _scroll_sidebar(int wheel_delta) { _sidebar->_scroll_sidebar(wheel_delta); }
    void _refresh_sidebar_layout() { _sidebar->_refresh_sidebar_layout(); }
    bool sidebar_hidden() const { return _sidebar_hidden; }
    const std::map<QString, QPushButton*>& nav() const { return _sidebar->nav(); }
    const std::map<QString, NavGroup>& nav_groups() const { return _sidebar->nav_groups(); }
    QScrollArea* sidebar_canvas() const { return _sidebar->canvas(); }
    QPushButton* sidebar_toggle_button() const { return _toggle_button; }

    // Module forms (ModuleFormPanel).
    void render_module(const QString& name);
    QLineEdit* add_field(QWidget* parent, int row, const QString& label, const QString& key,
                         const QString& default_value = QString(), bool folder = false,
                         bool file = false, bool save = false) {
        return _forms->add_field(parent, row, label, key, default_value, folder, file, save);
    }
    QComboBox* add_choice(QWidget* parent, int row, const QString& label, const QString& key,
                          const QString& default_value, const QStringList& choices) {
        return _forms->add_choice(parent, row, label, key, default_value, choices);
    }
    QPlainTextEdit* add_text(QWidget* parent, int row, const QString& label,
                             const QString& default_value = QString()) {
        return _forms->add_text(parent, row, label, default_value);
    }
    FieldValues values() const { return _forms->values(); }
    // Without values (or with an empty map) saves the form on screen.
    void persist_values(const FieldValues& vals = FieldValues()) { _forms->persist_values(vals); }
    void save_config() { _forms->save_config(); }
    void open_current_output() { _forms->open_current_output(); }
    QGroupBox* module_form() const { return _forms->module_form(); }
    QStringList field_keys() const { return _forms->field_keys(); }
    QWidget* field(const QString& key) const { return _forms->field(key); }
    using FolderOpener = ModuleFormPanel::FolderOpener;
    void set_folder_opener(FolderOpener opener) { _forms->set_folder_opener(std::move(opener)); }

    // Model pickers (ModuleFormPanel).
    using ModelRequestContext = ModuleFormPanel::ModelRequestContext;
    void image_settings(QWidget* parent, int row) { _forms->image_settings(parent, row); }
    void chat_model_settings(QWidget* parent, int row) { _forms->chat_model_settings(parent, row); }
    void refresh_model_choices() { _forms->refresh_model_choices(); }
    void refresh_chat_model_choices() { _forms->refresh_chat_model_choices(); }
    ModelRequestContext _model_request_context(const QString& kind) {
        return _forms->_model_request_context(kind);
    }
    void _apply_model_choices(const QString& kind, const ModelRequestContext& context,
                              const QStringList& model_ids) {
        _forms->_apply_model_choices(kind, context, model_ids);
    }
    QComboBox* model_picker(const QString& kind) const { return _forms->model_picker(kind); }
    int model_refresh_generation(const QString& kind) const {
        return _forms->model_refresh_generation(kind);
    }

    // Relay and key panel (RelayPanel).
    void load_relays(const QString& preferred = QString()) { _relay_panel->load_relays(preferred); }
    std::optional<RelayRecord> current_relay() const { return _relay_panel->current_relay(); }
    void on_relay() { _relay_panel->on_relay(); }
    void on_key() { _relay_panel->on_key(); }
    void use_saved_key() { _relay_panel->use_saved_key(); }
    void save_key() { _relay_panel->save_key(); }
    void delete_key() { _relay_panel->delete_key(); }
    QString api_key() const { return _relay_panel->api_key(); }
    QString relay_var() const { return _relay_panel->relay_var(); }
    std::vector<std::pair<QString, RelayId>> relay_map() const { return _relay_panel->relay_map(); }
    const std::vector<KeyRow>& key_map() const { return _relay_panel->key_map(); }
    std::optional<QString> first_saved_key() const { return _relay_panel->first_saved_key(); }
    using RelayDialogRunner = RelayPanel::RelayDialogRunner;
    void open_relay_dialog() { _relay_panel->open_relay_dialog(); }
    void set_relay_dialog_runner(RelayDialogRunner runner) {
        _relay_panel->set_relay_dialog_runner(std::move(runner));
    }
    using FileOpener = RelayPanel::FileOpener;
    void open_relay_config_file() { _relay_panel->open_relay_config_file(); }
    void set_config_file_opener(FileOpener opener) {
        _relay_panel->set_config_file_opener(std::move(opener));
    }
    void test_relay(const QString& url = QString(), QWidget* parent = nullptr) {
        _relay_panel->test_relay(url, parent);
    }
    void poll_relay_config() { _relay_panel->poll_relay_config(); }
    static constexpr int RELAY_WATCH_INTERVAL_MS = RelayPanel::RELAY_WATCH_INTERVAL_MS;

    // The panels themselves.
    SidebarPanel* sidebar() const { return _sidebar; }
    ModuleFormPanel* module_forms() const { return _forms; }
    RelayPanel* relay_panel() const { return _relay_panel; }

    // Regions that the panels fill.
    QFrame* header_bar() const { return _header_bar; }
    QFrame* sidebar_shell() const { return _sidebar; }
    QGroupBox* relay_panel_frame() const { return _relay_panel; }
    QFrame* module_host() const { return _forms; }
    QSplitter* main_pane() const { return _main_pane; }

    // Job control (app_jobs.cpp).
    void start();
    // Starts a job of `module` over exactly the items that failed in its
    // last job, with that job's form; tells the user when there is none.
    void retry_failed(const QString& module);
    // The module's last job that ran (nullptr when none has).
    std::shared_ptr<Job> last_job(const QString& module) const;
    void toggle_pause();
    void stop();
    // True while the job thread of the latest launch has not ended.
    bool job_running() const;
    const JobFlags& job_flags() const { return *_job_flags; }
    // How the jobs started from now on wait between demonstration steps
    // (tests make it take no time).
    void set_job_sleeper(Sleeper sleeper) { _job_sleeper = std::move(sleeper); }
    // How the jobs started from now on tell the time (their elapsed time,
    // the estimate of the time left, whether they count as long).
    void set_job_clock(JobClock clock);
    // Who calls the user back when a long job ends while the window is not
    // active (the desktop's attention call and tray notice by default).
    void set_notifier(std::unique_ptr<JobNotifier> notifier) { _notifier = std::move(notifier); }
    // Shows the window restored and in front, with the focus (a second
    // launch of the program asks for this).
    void bring_to_front();
    // From now on a later start of the program brings this window to the
    // front: `listen` sets up the listener (listen_for_activation for the
    // program) with the handler it is given; the window keeps the listener
    // and stops it before it goes. Without a listener nothing changes.
    using ActivationListen =
        std::function<std::unique_ptr<ActivationListener>(ActivationListener::Handler on_request)>;
    void listen_for_later_starts(const ActivationListen& listen);
    // The latest launch's job (nullptr before the first).
    std::shared_ptr<Job> worker() const { return _worker; }
    // Which tool a module's job runs (the module table's by default; tests
    // put in tools of their own).
    using ToolLookup = std::function<ToolFunction(const QString& module)>;
    void set_tool_lookup(ToolLookup lookup) { _tool_lookup = std::move(lookup); }

    // How long closing the window waits, with the window already hidden, for
    // a running job to end by its stop path, so that a tool publishes what it
    // finished (its report rows, records, marks) before the process ends.
    // Every wait of a job wakes at once on stop, so a job normally ends well
    // within it; one that does not is abandoned as before.
    static constexpr std::chrono::milliseconds CLOSE_JOB_GRACE{4000};

    // The size the window opens at when the screen has room for it, and the
    // smallest it can be made: small enough for a 1280×720 work area (a
    // 1920×1080 screen at 150 %) with its frame and a task bar; below the
    // form's full height the form scrolls and the action row stays.
    static constexpr QSize DEFAULT_SIZE{1180, 790};
    static constexpr QSize MINIMUM_SIZE{960, 600};
    // Where the window's place and the module shown are kept between sessions.
    static inline const QString GEOMETRY_SETTING = QStringLiteral("window_geometry");
    static inline const QString LAST_MODULE_SETTING = QStringLiteral("window_module");

  protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void configure_style();
    // Restores the last session's place and size, then keeps the window
    // (with room for its frame) inside the screen's available area.
    void _place_window();
    void _remember_window();
    static constexpr int FRAME_ALLOWANCE = 40;
    static constexpr int STATUS_TICK_MS = 1000;
    // The status line keeps at least this much room for its text, however
    // narrow the window.
    static constexpr int STATUS_MIN_ROOM = 240;
    void build();
    void build_bottom_area(QFrame* bottom, QLabel* footer);
    void build_header(QFrame* header);
    // Wires the panels to each other and to the window.
    void connect_panels();
    // Ctrl+Enter starts, Esc asks to stop, F5 refreshes the model lists,
    // Ctrl+L clears the log; the buttons name their key in their tooltips.
    void _add_shortcuts();
    void append_log_line(std::uint64_t sequence, const QString& line);
    // A job's status update on the UI thread; held back while paused.
    void apply_status(const QString& text, int value);
    void _show_status(const QString& text, int value);
    // The status line: the job's own text, and while it runs its elapsed
    // time, the time left, its failures so far and its current item, the
    // item shortened so that the line fits beside the log's title.
    void _render_status();
    // Sets a text of the window's own (paused, stopping) in the status line.
    void _show_status_note(const QString& text);
    // On the UI thread once a job has ended: a long one calls the user back
    // when the window is not active.
    void _job_ended(const QString& module, const JobSummary& summary);
    // Shows the update that a pause held back, if any.
    void _release_held_status();
    // The pause button says "继续" while the pause flag is set.
    void _show_pause_state();
    // Tab runs through the window as it is read: header, sidebar, relay
    // panel, the module form with its parameters, the action row, the log.
    void _arrange_tab_order();

    // Shows a job's closing box on the UI thread: kind "error", "warning" or
    // "information"; a job that wrote something offers its output folder and,
    // when items failed, their retry.
    void show_job_box(const std::shared_ptr<Job>& job, const QString& kind, const QString& title,
                      const QString& text);
    // Validates `vals` for `module` and launches its job; `retry_items` as in JobSetup.
    void _launch(const QString& module, FieldValues vals, const QStringList& retry_items);
    // Runs a button's action; a failure is shown in an error box.
    void run_action(const char* name, const std::function<void()>& action);

    AppPaths _paths;
    WindowDialogs _dialogs;
    std::shared_ptr<JobFlags> _job_flags;
    Sleeper _job_sleeper = real_sleep;  // how a job's demonstration waits
    JobClock _job_clock = steady_now;
    std::unique_ptr<JobNotifier> _notifier;
    ToolLookup _tool_lookup;
    std::shared_ptr<Job> _worker;
    std::map<QString, std::shared_ptr<Job>> _last_jobs;  // by module
    std::shared_ptr<Store> _store;
    std::shared_ptr<Activity> _activity;

    bool _sidebar_hidden = false;
    QString _current_module;

    QFrame* _header_bar = nullptr;
    QSplitter* _main_pane = nullptr;
    SidebarPanel* _sidebar = nullptr;
    RelayPanel* _relay_panel = nullptr;
    ModuleFormPanel* _forms = nullptr;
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
    // The text of the job's newest update on screen; empty while the status
    // line shows a note of the window's own.
    std::optional<QString> _job_status;
    // Moves the elapsed time on while a job runs between its own updates.
    QTimer* _status_ticker = nullptr;
    QLabel* _log_title = nullptr;

    QPushButton* _toggle_button = nullptr;
    std::unique_ptr<CloseRequestFilter> _close_requests;
    std::unique_ptr<ActivationListener> _activation;
};

}  // namespace pavro
