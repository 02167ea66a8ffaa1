// The relay and key panel: the relay drop-down, the API key entry and the
// keys saved per relay, the management dialog, the connection test and the
// watcher that picks up hand edits of the catalog file.
#include "desktop_app/shell/relay_panel.h"

#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/background.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/model_pickers.h"
#include "desktop_app/shell/relay_checks.h"
#include "desktop_app/store/app_paths.h"
#include "desktop_app/store/store.h"
#include "desktop_app/store/store_error.h"

#include "backend/backend.h"

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <exception>

namespace pavro {

namespace {

const QString NO_SAVED_KEY_CHOSEN = QStringLiteral(
    "请先选择已保存的 KEY；如果还没有保存，请先填写 KEY 名称和 API KEY，然后点击保存KEY。");
const QString UNNAMED_KEY = QStringLiteral("未命名密钥");
const QString RELAY_NAME_SETTING = QStringLiteral("relay_name");

// One grid cell with its own padding: the grid itself has no spacing, so the
// gaps between the panel's widgets are exactly these.
void place(QGridLayout* grid, QWidget* widget, int row, int column, int column_span,
           const QMargins& padding, Qt::Alignment alignment = {}) {
    auto* cell = new QHBoxLayout();
    cell->setContentsMargins(padding);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, alignment);
    grid->addLayout(cell, row, column, 1, column_span);
}

QLabel* caption(QWidget* parent, const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return label;
}

std::optional<RelayId> record_id(const RelayRecord& record) {
    if (!record.is_object() || !record.contains("id")) {
        return std::nullopt;
    }
    try {
        return relay_whole_number(record.at("id"), "id");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void open_with_default_application(const QString& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        throw OperationFailed(QStringLiteral("系统没有可以打开该文件的程序：%1").arg(path));
    }
}

}  // namespace

RelayPanel::RelayPanel(std::shared_ptr<Store> store, std::shared_ptr<Activity> activity,
                       WindowDialogs& dialogs, const AppPaths& paths, QWidget* parent)
    : QGroupBox(QStringLiteral("中转与密钥"), parent),
      _store(std::move(store)),
      _activity(std::move(activity)),
      _dialogs(dialogs),
      _output_dir(paths.output_dir),
      _relay_config_path(paths.relay_config_path) {
    _build();
}

RelayPanel::~RelayPanel() = default;

void RelayPanel::_build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    auto* grid = new QGridLayout();
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(3, 1);
    outer->addLayout(grid);

    _relay_combo = new QComboBox(this);
    _relay_combo->setObjectName(QStringLiteral("relay_combo"));
    _relay_combo->setEditable(false);

    _api_key_entry = new QLineEdit(this);
    _api_key_entry->setObjectName(QStringLiteral("api_key_entry"));
    _api_key_entry->setEchoMode(QLineEdit::Password);
    // The mask character is the style's choice otherwise ('*' with some fonts);
    // the application's sheet sets it for this entry by its name.

    // Made in reading order (row 0, then row 1), which is the order Tab follows.
    auto* manage = new QPushButton(QStringLiteral("中转站管理"), this);

    _key_name_entry = new QLineEdit(this);
    _key_name_entry->setObjectName(QStringLiteral("key_name_entry"));

    _saved_key_combo = new QComboBox(this);
    _saved_key_combo->setObjectName(QStringLiteral("saved_key_combo"));
    _saved_key_combo->setEditable(false);

    const Qt::Alignment left = Qt::AlignLeft | Qt::AlignVCenter;
    place(grid, caption(this, QStringLiteral("中转站："), _relay_combo), 0, 0, 1, {}, left);
    place(grid, _relay_combo, 0, 1, 1, {0, 0, 15, 0});
    place(grid, caption(this, QStringLiteral("API KEY："), _api_key_entry), 0, 2, 1, {}, left);
    place(grid, _api_key_entry, 0, 3, 3, {});

    place(grid, manage, 0, 6, 1, {8, 0, 0, 0});

    place(grid, caption(this, QStringLiteral("密钥备注名："), _key_name_entry), 1, 0, 1,
          {0, 7, 0, 0}, left);
    place(grid, _key_name_entry, 1, 1, 1, {0, 7, 15, 0});
    place(grid, caption(this, QStringLiteral("已保存KEY："), _saved_key_combo), 1, 2, 1,
          {0, 7, 0, 0}, left);
    place(grid, _saved_key_combo, 1, 3, 1, {0, 7, 0, 0});

    auto* use = new QPushButton(QStringLiteral("使用此KEY"), this);
    auto* save = new QPushButton(QStringLiteral("保存KEY"), this);
    auto* remove = new QPushButton(QStringLiteral("删除KEY"), this);
    place(grid, use, 1, 4, 1, {8, 7, 0, 0});
    place(grid, save, 1, 5, 1, {4, 7, 0, 0});
    place(grid, remove, 1, 6, 1, {0, 7, 0, 0});

    // Shown only while a saved key of the relay cannot be opened.
    _key_note = new QLabel(this);
    _key_note->setObjectName(QStringLiteral("key_note"));
    _key_note->setWordWrap(true);
    _key_note->setStyleSheet(QStringLiteral("color: #b42318;"));
    _key_note->hide();
    place(grid, _key_note, 2, 2, 5, {0, 4, 0, 0});

    // `activated` fires only for the user's own choice; the panel's own
    // changes of the selection call on_relay/on_key themselves.
    connect(_relay_combo, &QComboBox::activated, this,
            [this] { _run_panel_action([this] { on_relay(); }); });
    connect(_saved_key_combo, &QComboBox::activated, this,
            [this] { _run_panel_action([this] { on_key(); }); });
    connect(use, &QPushButton::clicked, this,
            [this] { _run_panel_action([this] { use_saved_key(); }); });
    connect(save, &QPushButton::clicked, this,
            [this] { _run_panel_action([this] { save_key(); }); });
    connect(remove, &QPushButton::clicked, this,
            [this] { _run_panel_action([this] { delete_key(); }); });
    connect(manage, &QPushButton::clicked, this,
            [this] { _run_panel_action([this] { open_relay_dialog(); }); });
    // Typing counts too: a model list fetched for the old key is then stale.
    connect(_api_key_entry, &QLineEdit::textChanged, this,
            [this](const QString& text) { emit keyChanged(text.trimmed()); });
}

void RelayPanel::info(const QString& message, QWidget* parent) {
    _dialogs.information(parent != nullptr ? parent : window(), QStringLiteral("提示"), message);
}

void RelayPanel::log(const QString& message) {
    _activity->log(message);
}

void RelayPanel::_run_panel_action(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        _dialogs.error(window(), QStringLiteral("操作失败"), QString::fromUtf8(e.what()));
    }
}

QString RelayPanel::api_key() const {
    return _api_key_entry ? _api_key_entry->text().trimmed() : QString();
}

QString RelayPanel::relay_var() const {
    return _relay_combo ? _relay_combo->currentData().toString() : QString();
}

QString RelayPanel::key_note() const {
    return _key_note->isHidden() ? QString() : _key_note->text();
}

std::vector<std::pair<QString, RelayId>> RelayPanel::relay_map() const {
    std::vector<std::pair<QString, RelayId>> result;
    for (const QString& name : _relay_names) {
        result.emplace_back(name, _relay_map.at(name));
    }
    return result;
}

std::optional<KeyRow> RelayPanel::_saved_key(const QString& name) const {
    if (!_saved_key_combo || _saved_key_combo->currentIndex() < 0) {
        return std::nullopt;
    }
    for (const KeyRow& row : _key_map) {
        if (row.name == name) {
            return row;
        }
    }
    return std::nullopt;
}

std::optional<QString> RelayPanel::first_saved_key() const {
    if (_key_map.empty()) {
        return std::nullopt;
    }
    return _store->decode(_key_map.front());
}

void RelayPanel::load_relays(const QString& preferred) {
    const std::vector<RelayRecord> relays = _store->relays();
    if (relays.empty()) {
        return;
    }
    // A name shared by several relays is offered once, at its first place,
    // and stands for the later relay.
    _relay_map.clear();
    _relay_names.clear();
    std::map<QString, QString> shown;  // name to the text of its entry
    for (const RelayRecord& relay : relays) {
        const std::optional<RelayId> rid = record_id(relay);
        if (!rid) {
            continue;
        }
        const QString name = relay_field(relay, "name");
        if (_relay_map.find(name) == _relay_map.end()) {
            _relay_names.append(name);
        }
        _relay_map[name] = *rid;
        shown[name] = relay_display_name(relay);
    }
    if (_relay_names.isEmpty()) {
        return;
    }
    // The entry's text may carry the placeholder mark; its data is the name.
    _relay_combo->clear();
    for (const QString& name : _relay_names) {
        _relay_combo->addItem(shown[name], name);
    }

    const QString wanted =
        preferred.isEmpty() ? _store->setting(RELAY_NAME_SETTING, _relay_names.first()) : preferred;
    const qsizetype index = _relay_names.indexOf(wanted);
    _relay_combo->setCurrentIndex(index >= 0 ? static_cast<int>(index) : 0);
    on_relay();
}

std::optional<RelayRecord> RelayPanel::current_relay() const {
    if (!_relay_combo || _relay_combo->currentIndex() < 0 || _store->is_closed()) {
        return std::nullopt;
    }
    const auto it = _relay_map.find(relay_var());
    if (it == _relay_map.end()) {
        return std::nullopt;
    }
    return _store->relay(it->second);
}

void RelayPanel::on_relay() {
    const std::optional<RelayRecord> relay = current_relay();
    if (!relay) {
        return;
    }
    // Announced before a key is put in use, so that what listens sees the
    // relay and the key together when the model lists are fetched.
    emit relayChanged(*relay);
    const QString name = relay_var();
    _store->set_setting(RELAY_NAME_SETTING, name);

    const QList<KeyRow> rows = _store->keys(_relay_map.at(name));
    _key_map.assign(rows.begin(), rows.end());
    _saved_key_combo->clear();
    for (const KeyRow& row : _key_map) {
        _saved_key_combo->addItem(row.name);
    }
    if (!_key_map.empty()) {
        _saved_key_combo->setCurrentIndex(0);
        on_key();
    } else {
        _saved_key_combo->setCurrentIndex(-1);
        _api_key_entry->clear();
        _key_name_entry->clear();
        _key_note->hide();
    }
    emit modelRefreshRequested();
}

void RelayPanel::on_key() {
    if (_saved_key(_saved_key_combo->currentText())) {
        use_saved_key();
    }
}

void RelayPanel::use_saved_key() {
    const std::optional<KeyRow> row = _saved_key(_saved_key_combo->currentText());
    if (!row) {
        info(NO_SAVED_KEY_CHOSEN);
        return;
    }
    _key_name_entry->setText(row->name);
    _key_note->hide();
    try {
        _api_key_entry->setText(_store->decode(*row));
    } catch (const SavedKeyUnreadable& e) {
        _key_note->setText(
            QStringLiteral("已保存的 KEY「%1」无法解密（程序文件夹可能被复制到了其他账户或电脑）。"
                           "请重新输入 API Key，再点击保存KEY。")
                .arg(row->name));
        _key_note->show();
        // The program goes on without the key (conversion and collection need
        // none; a job that does fails with this message before any request).
        // The entry is emptied, never filled with the envelope, and the reason
        // is told once, not at every change of relay. The name stays, so that
        // saving the key again under it replaces the unreadable one.
        _api_key_entry->clear();
        if (_store->first_report_of_key_failure(e.message())) {
            log(e.message());
        }
        emit modelRefreshRequested();
        return;
    }
    log(QStringLiteral("已启用 KEY：%1，正在获取该 KEY 的模型列表").arg(row->name));
    emit modelRefreshRequested();
}

void RelayPanel::save_key() {
    const QString secret = api_key();
    if (secret.isEmpty()) {
        info(QStringLiteral("请先输入 API Key"));
        return;
    }
    const auto relay = _relay_map.find(relay_var());
    if (!_relay_combo || _relay_combo->currentIndex() < 0 || relay == _relay_map.end()) {
        return;  // no relay to save it for; the catalog is never empty once loaded
    }
    const QString typed = _key_name_entry->text().trimmed();
    _store->save_key(relay->second, typed.isEmpty() ? UNNAMED_KEY : typed, secret);
    on_relay();
    log(QStringLiteral("API Key 已保存到本地数据库"));
}

void RelayPanel::delete_key() {
    const std::optional<KeyRow> row = _saved_key(_saved_key_combo->currentText());
    if (!row) {
        info(QStringLiteral("请选择已保存的 Key"));
        return;
    }
    if (!_dialogs.ask_yes_no(
            window(), QStringLiteral("确认"),
            QStringLiteral("删除已保存的 KEY「%1」？删除后无法恢复。").arg(row->name))) {
        return;
    }
    _store->delete_key(row->id);
    on_relay();
    log(QStringLiteral("API Key 已删除"));
}

RelayDialog::Services RelayPanel::relay_dialog_services() {
    const QPointer<RelayPanel> panel(this);
    return RelayDialog::Services{
        *_store,
        _dialogs,
        [panel] {
            if (panel) {
                panel->load_relays();
            }
        },
        [activity = _activity](const QString& message) { activity->log(message); },
        [panel] {
            if (panel) {
                panel->open_relay_config_file();
            }
        },
        _activity,
        [panel] { return panel ? panel->api_key() : QString(); },
        [panel] { return panel ? panel->current_relay() : std::nullopt; },
        _output_dir,
    };
}

void RelayPanel::open_relay_dialog() {
    RelayDialog dialog(relay_dialog_services(), window());
    _relay_dialog = &dialog;
    // Counted like a box: closing the window while the dialog is open must
    // not delete the window (and the dialog with it) under the dialog's loop.
    _dialogs.run_nested([&] {
        if (_relay_dialog_runner) {
            _relay_dialog_runner(dialog);
        } else {
            dialog.exec();
        }
    });
}

void RelayPanel::open_relay_config_file() {
    const QString path = QDir::toNativeSeparators(_relay_config_path);
    if (_config_file_opener) {
        _config_file_opener(path);
    } else {
        open_with_default_application(path);
    }
}

void RelayPanel::test_relay(const QString& url, QWidget* parent) {
    QWidget* owner = parent != nullptr ? parent : window();
    const std::optional<RelayRecord> selected = current_relay();
    const QString target = url.isEmpty() && selected ? relay_field(*selected, "base_url") : url;
    const QString key = api_key();
    if (key.isEmpty() || target.contains(DEMO_RELAY_DOMAIN)) {
        info(QStringLiteral("这是演示中转；填写真实地址和 API Key 后可进行网络测试"), owner);
        return;
    }

    // The selected relay's headers, time-out and paths, at the address under test.
    RelayRecord relay = selected ? *selected : RelayRecord::object();
    relay["base_url"] = target.toStdString();
    const QString output_dir = _output_dir;
    const std::shared_ptr<Activity> activity = _activity;
    const QPointer<QWidget> box_parent(owner);
    const QPointer<RelayPanel> panel(this);

    const QStringList models = {relay_field(relay, "chat_model"),
                                relay_field(relay, "image_model")};
    run_in_background([activity, relay, key, models, output_dir, box_parent, panel] {
        ConnectionVerdict verdict;
        try {
            verdict = check_connection(relay, key, models, output_dir);
        } catch (const std::exception& e) {
            verdict.text = QString::fromUtf8(e.what());
        }
        // Runs on the UI thread while the window lives; a dialog closed in
        // the meantime is not touched, the box then stands over the window.
        activity->post([verdict, box_parent, panel] {
            if (!panel) {
                return;
            }
            QWidget* over = box_parent ? box_parent.data() : panel->window();
            if (verdict.ok) {
                panel->_dialogs.information(over, QStringLiteral("连接成功"), verdict.text);
            } else {
                panel->_dialogs.error(over, QStringLiteral("连接失败"), verdict.text);
            }
        });
    });
}

void RelayPanel::start_relay_watcher() {
    _relay_watch_timer = new QTimer(this);
    _relay_watch_timer->setInterval(RELAY_WATCH_INTERVAL_MS);
    connect(_relay_watch_timer, &QTimer::timeout, this, [this] { poll_relay_config(); });
    _relay_watch_timer->start();
}

void RelayPanel::poll_relay_config() {
    if (_store->is_closed()) {
        if (_relay_watch_timer != nullptr) {
            _relay_watch_timer->stop();
        }
        return;
    }
    const QString remembered = relay_var();
    try {
        const bool changed = _store->reload_relays_if_changed();
        _relay_watch_failure.clear();
        if (changed) {
            load_relays(remembered);
            if (_relay_dialog) {
                _relay_dialog->fill_table();
            }
            log(QStringLiteral("已自动读取最新中转配置"));
        }
    } catch (const std::exception& e) {
        // A broken file fails every tick until it is fixed: its failure is
        // logged once, and again only when the file or the failure changes.
        const QString message = QString::fromUtf8(e.what());
        const QString failure =
            QString::number(_store->_config_mtime()) + QLatin1Char('\n') + message;
        if (failure == _relay_watch_failure) {
            return;
        }
        _relay_watch_failure = failure;
        try {
            log(QStringLiteral("中转配置自动读取失败：%1").arg(message));
        } catch (const std::exception&) {
            // The log itself is unavailable (database locked or closed); the
            // next tick tries again.
            _relay_watch_failure.clear();
        }
    }
}

}  // namespace pavro
