// One SQLite connection shared by every thread of the program.
//
// SQLite runs in its serialized (full-mutex) mode, and on top of that each
// statement runs as one unit under the connection's own lock: prepare, bind,
// every step, reset and the error text. Without that unit another thread's
// statement could slip in between a failed step and sqlite3_errmsg() and
// replace the message, and close() could free the handle under a running
// statement. With a single connection, threads never contend for SQLite's file
// locks, so they cannot see "database is locked" because of one another.
#pragma once

#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

struct sqlite3;
struct sqlite3_stmt;

namespace pavro {

using SqlValue = std::variant<std::nullptr_t, qint64, QString>;

// One result row, valid only inside the row callback.
class SqlRow {
  public:
    explicit SqlRow(sqlite3_stmt* statement) : _statement(statement) {}
    bool is_text(int column) const;
    bool is_null(int column) const;
    qint64 integer(int column) const;
    // Text of the column (UTF-8 in the database); a null QString for NULL.
    QString text(int column) const;

  private:
    sqlite3_stmt* _statement;
};

class SqliteConnection {
  public:
    using RowFunction = std::function<void(const SqlRow&)>;

    // Opens (creating when missing) the database file read-write, for use from
    // any thread, with a busy time-out of 10 s. Throws StoreError.
    explicit SqliteConnection(const QString& path);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    // Runs one statement with its parameters bound (never spliced into the SQL)
    // and hands each result row to `on_row`. On failure throws StoreError
    // "{failure}：{reason}". After close() throws StoreError without touching anything.
    void run(const char* sql, std::initializer_list<SqlValue> params, const RowFunction& on_row,
             const QString& failure);
    void run(const char* sql, std::initializer_list<SqlValue> params, const QString& failure) {
        run(sql, params, {}, failure);
    }

    // Runs `body` (which calls run()) as one transaction on this thread; other
    // threads' statements wait until it has committed or rolled back.
    void transaction(const std::function<void()>& body, const QString& failure);

    // Throws the closed-database error when close() has been called.
    void ensure_open(const QString& failure) const;

    void close();
    bool is_closed() const { return _closed.load(); }

  private:
    sqlite3_stmt* _statement(const char* sql, const QString& failure);
    [[noreturn]] void _fail(int code, const QString& failure) const;

    mutable std::recursive_mutex _mutex;  // guards _db, the cache and every statement run
    sqlite3* _db = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> _cache;  // prepared once, reused
    std::atomic<bool> _closed{false};
};

}  // namespace pavro
