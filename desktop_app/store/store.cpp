// The local data store: the database side and the relay catalog; see store.h.
#include "desktop_app/store/store.h"

#include "backend/backend.h"

#include "desktop_app/store/repair_legacy_text.h"
#include "desktop_app/store/secret_envelope.h"
#include "desktop_app/store/sqlite_connection.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace pavro {

Store::Store(const QString& db_path, const QString& relay_config_path)
    : _db_path(db_path), _catalog(backend().relay_catalog(relay_config_path)) {
    // The catalog comes first: a catalog that cannot be read ends start-up
    // before a database file is created.
    if (!_catalog) {
        throw OperationFailed(QStringLiteral("中转配置读取失败：后端没有提供中转目录"));
    }
    _open_database();
}

// Defined here because the header only forward-declares SqliteConnection, and the unique_ptr needs
// the complete type to delete it.
Store::~Store() = default;

void Store::_open_database() {
    _db = std::make_unique<SqliteConnection>(_db_path);
    const QString failure =
        QStringLiteral("无法打开本地数据库 %1").arg(QDir::toNativeSeparators(_db_path));
    // From here on a locked database is waited for 3 s, not the 10 s of the open.
    _db->run("PRAGMA busy_timeout = 3000", {}, failure);
    // Reads the file header: a file that is not a database fails here, in the
    // constructor, and not at the first write.
    _db->run("PRAGMA journal_mode = WAL", {}, failure);
    // The baseline that reload_relays_if_changed() compares with.
    _relay_config_mtime = _config_mtime();
    _create_tables();
    _repair_legacy_logs();
}

// Runs at every start. IF NOT EXISTS leaves a table that is already there exactly as it is, so a
// column added to these statements does not reach existing databases.
void Store::_create_tables() {
    const QString failure =
        QStringLiteral("无法建立本地数据库的数据表 %1").arg(QDir::toNativeSeparators(_db_path));
    _db->run(
        "CREATE TABLE IF NOT EXISTS relays ("
        "id INTEGER PRIMARY KEY, name TEXT NOT NULL, base_url TEXT NOT NULL, "
        "chat_model TEXT, image_model TEXT, created_at TEXT)",
        {}, failure);
    // The UNIQUE pair is the conflict target of save_key() and must stay with it. No foreign key
    // ties relay_id to a relay, since relays live in the catalog file; delete_relay() removes the
    // keys itself.
    _db->run(
        "CREATE TABLE IF NOT EXISTS api_keys ("
        "id INTEGER PRIMARY KEY, relay_id INTEGER NOT NULL, name TEXT NOT NULL, "
        "secret TEXT NOT NULL, UNIQUE(relay_id, name))",
        {}, failure);
    _db->run("CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT)", {}, failure);
    // Ids grow with each insert, so they give the order of the lines even when the system clock is
    // set back; logs() sorts by them, not by created_at.
    _db->run(
        "CREATE TABLE IF NOT EXISTS logs (id INTEGER PRIMARY KEY, created_at TEXT, message TEXT)",
        {}, failure);
}

// Runs at every start in two passes: the SELECT only collects the rows whose text the repair
// changes, and the updates follow once it has finished, so the table is not modified while it is
// being read.
void Store::_repair_legacy_logs() {
    const QString failure =
        QStringLiteral("无法修复本地数据库中的旧日志 %1").arg(QDir::toNativeSeparators(_db_path));
    std::vector<std::pair<qint64, QString>> repaired;
    _db->run(
        "SELECT id, message FROM logs", {},
        [&](const SqlRow& row) {
            if (!row.is_text(1)) {
                return;  // NULL or non-text messages are left as they are
            }
            const QString message = row.text(1);
            QString fixed = repair_legacy_text(message);
            if (fixed != message) {
                repaired.emplace_back(row.integer(0), std::move(fixed));
            }
        },
        failure);
    // With nothing to repair, no write transaction is started.
    if (repaired.empty()) {
        return;
    }
    // One transaction makes the repair all or nothing, and costs one commit instead of one per
    // line.
    _db->transaction(
        [&] {
            for (const auto& [id, message] : repaired) {
                _db->run("UPDATE logs SET message = ? WHERE id = ?", {message, id}, failure);
            }
        },
        failure);
}

// The secrets come back still sealed; decode() opens them one at a time, so one unreadable key
// does not stop the others from being listed.
QList<KeyRow> Store::keys(qint64 rid) const {
    QList<KeyRow> rows;
    _db->run(
        "SELECT id, relay_id, name, secret FROM api_keys WHERE relay_id = ? ORDER BY id", {rid},
        [&](const SqlRow& row) {
            rows.append(KeyRow{row.integer(0), row.integer(1), row.text(2), row.text(3)});
        },
        QStringLiteral("无法读取已保存的密钥"));
    return rows;
}

void Store::save_key(qint64 rid, const QString& name, const QString& secret) {
    const QString failure = QStringLiteral("无法保存密钥");
    // Checked before the secret is sealed, so that a closed store fails without doing any of that
    // work.
    _db->ensure_open(failure);
    const QString envelope = protect_secret(secret);
    // The conflict branch changes only the secret. Saving "a", "b" and then "a" again leaves "a"
    // first in keys(), whereas INSERT OR REPLACE would give it a new id and move it behind "b".
    _db->run(
        "INSERT INTO api_keys (relay_id, name, secret) VALUES (?, ?, ?) "
        "ON CONFLICT (relay_id, name) DO UPDATE SET secret = excluded.secret",
        {rid, name, envelope}, failure);
}

// Needs no query, but checks the connection so that a closed store refuses this call like the
// others.
QString Store::decode(const KeyRow& row) const {
    _db->ensure_open(QStringLiteral("无法读取已保存的密钥"));
    return unprotect_secret(row.secret);
}

// Failures are told apart by their full text. The set has its own lock, so a caller does not wait
// for a database write.
bool Store::first_report_of_key_failure(const QString& failure) {
    const std::lock_guard lock(_reported_lock);
    // Lookup and insertion happen under one lock; of two threads offering the same failure, just
    // one gets true.
    if (_reported_key_failures.contains(failure)) {
        return false;
    }
    _reported_key_failures.insert(failure);
    return true;
}

void Store::delete_key(qint64 kid) {
    const std::lock_guard lock(_db_lock);
    _db->run("DELETE FROM api_keys WHERE id = ?", {kid}, QStringLiteral("无法删除密钥"));
}

QString Store::setting(const QString& key, const QString& def) const {
    // Tells a missing row from a stored empty or NULL value: only the missing row yields the
    // default.
    bool found = false;
    QString value;
    _db->run(
        "SELECT value FROM settings WHERE key = ?", {key},
        [&](const SqlRow& row) {
            found = true;
            value = row.text(0);
        },
        QStringLiteral("无法读取设置"));
    return found ? value : def;
}

void Store::set_setting(const QString& key, const QString& value) {
    const std::lock_guard lock(_db_lock);
    _db->run(
        "INSERT INTO settings (key, value) VALUES (?, ?) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
        {key, value}, QStringLiteral("无法保存设置"));
}

void Store::add_log(const QString& message) {
    const std::lock_guard lock(_db_lock);
    // Stamped after the lock is taken, so a thread that had to wait gets the later time along with
    // the later id.
    const QString created_at =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    _db->run("INSERT INTO logs (created_at, message) VALUES (?, ?)", {created_at, message},
             QStringLiteral("无法写入日志"));
}

QList<LogRow> Store::logs() const {
    QList<LogRow> rows;
    // The inner query picks the newest lines, the outer one puts them back in ascending order.
    // With ids 1 to 250 and a limit of 200, the inner yields 250 down to 51 and the outer returns
    // 51 to 250.
    _db->run(
        "SELECT id, created_at, message FROM "
        "(SELECT id, created_at, message FROM logs ORDER BY id DESC LIMIT ?) ORDER BY id",
        {qint64{SHOWN_LOG_LINES}},
        [&](const SqlRow& row) {
            rows.append(LogRow{row.integer(0), row.text(1), row.text(2)});
        },
        QStringLiteral("无法读取日志"));
    return rows;
}

void Store::clear_logs() {
    _db->run("DELETE FROM logs", {}, QStringLiteral("无法清空日志"));
}

std::vector<RelayRecord> Store::relays() const {
    _db->ensure_open(QStringLiteral("无法读取中转配置"));
    return _catalog->list();
}

std::optional<RelayRecord> Store::relay(std::optional<RelayId> rid) const {
    _db->ensure_open(QStringLiteral("无法读取中转配置"));
    return _catalog->get(rid);
}

void Store::save_relay(std::optional<RelayId> rid, const QString& name, const QString& url,
                       const QString& chat, const QString& image,
                       const nlohmann::ordered_json& timeout,
                       const std::optional<nlohmann::ordered_json>& headers,
                       const std::optional<nlohmann::ordered_json>& paths) {
    // The catalog knows nothing of close(), so this check is what keeps a closed store from
    // writing the catalog file.
    _db->ensure_open(QStringLiteral("无法保存中转配置"));
    _catalog->save(rid, name, url, chat, image, timeout, headers, paths);
}

// The keys go first: if the catalog then fails, a relay without keys remains, not keys without a
// relay. If deleting the keys throws, the catalog is left alone. The inner block releases the
// store lock before the catalog is written.
void Store::delete_relay(RelayId rid) {
    {
        const std::lock_guard lock(_db_lock);
        _db->run("DELETE FROM api_keys WHERE relay_id = ?", {qint64{rid}},
                 QStringLiteral("无法删除中转的密钥"));
    }
    _catalog->remove(rid);
}

qint64 Store::_config_mtime() const {
    std::error_code error;
    const auto stamp =
        std::filesystem::last_write_time(QFileInfo(_catalog->path()).filesystemFilePath(), error);
    if (error) {
        return 0;
    }
    // The epoch of file_clock differs between platforms; to_sys() converts the stamp to the Unix
    // epoch.
    const auto since_epoch = std::chrono::file_clock::to_sys(stamp).time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

bool Store::reload_relays_if_changed() {
    _db->ensure_open(QStringLiteral("无法读取中转配置"));
    // Taken before the reload. If the file changes while it is being read, the next call sees a
    // different time and reads again; a stamp taken afterwards would hide that change.
    const qint64 now = _config_mtime();
    // Any difference counts, an older time too, so putting back an earlier copy of the file is
    // noticed.
    if (now == _relay_config_mtime) {
        return false;
    }
    _catalog->reload();
    _relay_config_mtime = now;
    return true;
}

// The connection object stays in place after closing, so later calls reach it and get its
// StoreError instead of a null pointer.
void Store::close() {
    _db->close();
}

bool Store::is_closed() const {
    return _db->is_closed();
}

}  // namespace pavro
