// The local data store: saved API keys, settings and the activity log in the
// SQLite database "system.db", shared by the UI thread, the job thread and the
// tools' worker threads through one connection.
//
// Every write is committed at once. After close() every operation throws
// StoreError and touches nothing.
#pragma once

#include "desktop_app/store/store_error.h"

#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>
#include <mutex>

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
    // Opens (creating when missing) the database at `db_path`: WAL journal,
    // busy time-out 3 s, the tables, and the repair of legacy log text.
    // Throws StoreError when the file cannot be opened or is not a database.
    explicit Store(const QString& db_path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Keys of relay `rid`, in saving order (ascending id).
    QList<KeyRow> keys(qint64 rid) const;
    // Saves `secret` protected; an existing (rid, name) keeps its id and place.
    // Stores nothing when the key cannot be protected.
    void save_key(qint64 rid, const QString& name, const QString& secret);
    // The key of `row` in the clear (see unprotect_secret()).
    QString decode(const KeyRow& row) const;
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

    void close();
    bool is_closed() const;
    const QString& db_path() const { return _db_path; }

    static constexpr int SHOWN_LOG_LINES = 200;

  private:
    void _open_database();
    void _create_tables();
    void _repair_legacy_logs();

    QString _db_path;
    std::unique_ptr<SqliteConnection> _db;
    // The store lock: serialises the writes of settings, log lines and key
    // deletions. Re-entrant, so a writer may call another writer.
    mutable std::recursive_mutex _db_lock;
};

}  // namespace pavro
