// The relay and key panel at the top of the right pane: which relay every AI
// request uses, the API key in use for it and the keys saved per relay, with
// the relay facilities reached from it (the management dialog, the
// connection test, the watcher of the catalog file).
//
// What the rest of the window needs to know goes out as signals: the relay
// record now selected, the key now in the entry, and the moments when the
// model lists should be fetched again.
#pragma once

#include "backend/relay_catalog.h"
#include "desktop_app/shell/relay_dialog.h"

#include <QGroupBox>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace pavro {

class Activity;
class Store;
class WindowDialogs;
struct AppPaths;
struct KeyRow;

class RelayPanel : public QGroupBox {
    Q_OBJECT

  public:
    RelayPanel(std::shared_ptr<Store> store, std::shared_ptr<Activity> activity,
               WindowDialogs& dialogs, const AppPaths& paths, QWidget* parent = nullptr);
    ~RelayPanel() override;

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
    // The name of the relay selected in the drop-down (its entry may show
    // the name with the placeholder mark).
    QString relay_var() const;
    // The note beside the key entry when a saved key cannot be opened.
    QString key_note() const;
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
    // What the management dialog may use of the window.
    RelayDialog::Services relay_dialog_services();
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
    // RELAY_WATCH_INTERVAL_MS once started.
    void poll_relay_config();
    void start_relay_watcher();
    static constexpr int RELAY_WATCH_INTERVAL_MS = 1200;

  signals:
    // The selected relay's record (null when none is selected any more).
    void relayChanged(const RelayRecord& relay);
    // The key in the API key entry, trimmed; also while the user types.
    void keyChanged(const QString& key);
    // A relay or a saved key was taken into use: the model lists are stale.
    void modelRefreshRequested();

  private:
    void _build();
    std::optional<KeyRow> _saved_key(const QString& name) const;
    void info(const QString& message, QWidget* parent = nullptr);
    void log(const QString& message);
    // Runs a panel action from a widget: a failure is shown, never thrown
    // into the event loop.
    void _run_panel_action(const std::function<void()>& action);

    std::shared_ptr<Store> _store;
    std::shared_ptr<Activity> _activity;
    WindowDialogs& _dialogs;
    QString _output_dir;
    QString _relay_config_path;

    std::map<QString, qint64> _relay_map;
    QStringList _relay_names;  // drop-down order; _relay_map holds their ids
    std::vector<KeyRow> _key_map;
    QPointer<QComboBox> _relay_combo;
    QPointer<QLineEdit> _api_key_entry;
    QPointer<QLineEdit> _key_name_entry;
    QPointer<QComboBox> _saved_key_combo;
    QLabel* _key_note = nullptr;  // why a saved key could not be opened
    QTimer* _relay_watch_timer = nullptr;
    QString _relay_watch_failure;  // the failure last logged by the watcher, with its file time
    RelayDialogRunner _relay_dialog_runner;
    FileOpener _config_file_opener;
    QPointer<RelayDialog> _relay_dialog;  // the management dialog while it is open
};

}  // namespace pavro
