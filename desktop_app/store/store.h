// The local data store: saved API keys, settings and the activity log in the
// SQLite database "system.db", shared by the UI thread, the job thread and the
// tools' worker threads through one connection; and the relay catalog
// (config/relays.json), which only the UI thread uses.
//
// Every write is committed at once. After close() every operation throws
// StoreError and touches nothing.
#pragma once

#include "backend/relay_catalog.h"
#include "desktop_app/store/store_error.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pavro {

class SqliteConnection;

// A saved key; `secret` is the stored envelope (see decode()).
struct KeyRow {
    qint64 id = 0;
    qint64 relay_id = 0;
    QString name;
    QString secret;
};

struct LogRow {
    qint64 id = 0;
    QString created_at;  // local time, "yyyy-MM-dd HH:mm:ss"
    QString message;
};

class Store {
  public:
    // Reads the relay catalog at `relay_config_path` (through the bound
    // backend, creating the file when missing) and then opens (creating when
    // missing) the database at `db_path`: WAL journal, busy time-out 3 s, the
    // tables, and the repair of legacy log text. A catalog that cannot be read
    // throws OperationFailed "中转配置读取失败：{e}" before the database is
    // touched; a database that cannot be opened throws StoreError.
    Store(const QString& db_path, const QString& relay_config_path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Keys of relay `rid`, in saving order (ascending id).
    QList<KeyRow> keys(qint64 rid) const;
    // Saves `secret` protected; an existing (rid, name) keeps its id and place.
    // Stores nothing when the key cannot be protected.
    void save_key(qint64 rid, const QString& name, const QString& secret);
    // The key of `row` in the clear (see unprotect_secret()); throws
    // SavedKeyUnreadable when it cannot be read on this machine now.
    QString decode(const KeyRow& row) const;
    // True the first time `failure` (why a saved key cannot be read) is
    // offered in this run, false after: such a failure is told once, not at
    // every change of relay. Safe from any thread.
    bool first_report_of_key_failure(const QString& failure);
    // Deleting an id that does not exist is not an error.
    void delete_key(qint64 kid);

    // The stored value (an empty one included), or `def` when `key` was never set.
    QString setting(const QString& key, const QString& def = {}) const;
    void set_setting(const QString& key, const QString& value);

    // Stores one log line stamped with the current local time.
    void add_log(const QString& message);
    // The last 200 log lines, oldest first.
    QList<LogRow> logs() const;
    void clear_logs();

    // Relay side, UI thread only. Records are copies: changing one changes
    // nothing in the catalog.
    RelayCatalog& catalog() { return *_catalog; }
    std::vector<RelayRecord> relays() const;
    std::optional<RelayRecord> relay(std::optional<RelayId> rid) const;
    // Adds (no `rid`, or 0) or changes a relay and writes the catalog file;
    // see RelayCatalog::save.
    void save_relay(std::optional<RelayId> rid, const QString& name, const QString& url,
                    const QString& chat, const QString& image,
                    const nlohmann::ordered_json& timeout = 120,
                    const std::optional<nlohmann::ordered_json>& headers = std::nullopt,
                    const std::optional<nlohmann::ordered_json>& paths = std::nullopt);
    // Deletes the relay's saved keys (committed first), then the relay.
    void delete_relay(RelayId rid);
    // Reads the catalog again when its file's modification time differs from
    // the one recorded; returns whether it did. A failed read propagates and
    // keeps the recorded time, so the next call reads again. The store's own
    // save_relay/delete_relay do not record the time: the next call reads
    // back what they wrote.
    bool reload_relays_if_changed();
    // The catalog file's modification time in nanoseconds since the epoch;
    // 0 when the file cannot be examined (missing, no access).
    qint64 _config_mtime() const;
    qint64 relay_config_mtime() const { return _relay_config_mtime; }

    void close();
    bool is_closed() const;
    const QString& db_path() const { return _db_path; }

    static constexpr int SHOWN_LOG_LINES = 200;

  private:
    void _open_database();
    void _create_tables();
    void _repair_legacy_logs();

    QString _db_path;
    std::unique_ptr<RelayCatalog> _catalog;
    qint64 _relay_config_mtime = 0;
    std::unique_ptr<SqliteConnection> _db;
    // The store lock: serialises the writes of settings, log lines and key
    // deletions. Re-entrant, so a writer may call another writer.
    mutable std::recursive_mutex _db_lock;
    std::mutex _reported_lock;
    QSet<QString> _reported_key_failures;
};

}  // namespace pavro
