// The shared SQLite connection; see sqlite_connection.h.
#include "desktop_app/store/sqlite_connection.h"

#include "backend/file_io.h"
#include "desktop_app/store/store_error.h"

#include <sqlite3.h>

#include <QDir>

#ifndef _WIN32
#include <QFile>

#include <fcntl.h>
#include <unistd.h>
#endif

namespace pavro {

namespace {

// A Chinese word for the failures a user can do something about.
QString reason_hint(int code) {
    switch (code & 0xFF) {
        case SQLITE_NOTADB:
            return QStringLiteral("该文件不是数据库");
        case SQLITE_CORRUPT:
            return QStringLiteral("数据库文件已损坏");
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return QStringLiteral("数据库正被其他程序占用");
        case SQLITE_FULL:
            return QStringLiteral("磁盘空间不足");
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return QStringLiteral("没有写入权限");
        case SQLITE_CANTOPEN:
            return QStringLiteral("无法打开数据库文件");
        case SQLITE_IOERR:
            return QStringLiteral("读写磁盘出错");
        default:
            return {};
    }
}

// `system_error` is the system's code behind a failed file operation of SQLite
// (0 when none): errno, or on Windows GetLastError's code. A file the
// database cannot open or write is told with the system's reason in Chinese,
// not SQLite's English text.
QString compose(const QString& failure, int code, const char* detail, int system_error) {
    const int primary = code & 0xFF;
    if (system_error != 0 &&
        (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL)) {
#ifdef _WIN32
        const QString reason = windows_error_reason(static_cast<unsigned long>(system_error));
#else
        const QString reason = system_error_reason(system_error);
#endif
        return QStringLiteral("%1：%2").arg(failure, reason);
    }
    const QString hint = reason_hint(code);
    const QString text = QString::fromUtf8(detail);
    return hint.isEmpty() ? QStringLiteral("%1：%2").arg(failure, text)
                          : QStringLiteral("%1：%2（%3）").arg(failure, hint, text);
}

}  // namespace

bool SqlRow::is_text(int column) const {
    return sqlite3_column_type(_statement, column) == SQLITE_TEXT;
}

bool SqlRow::is_null(int column) const {
    return sqlite3_column_type(_statement, column) == SQLITE_NULL;
}

qint64 SqlRow::integer(int column) const {
    return sqlite3_column_int64(_statement, column);
}

QString SqlRow::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(_statement, column));
    if (data == nullptr) {
        return {};
    }
    return QString::fromUtf8(data, sqlite3_column_bytes(_statement, column));
}

SqliteConnection::SqliteConnection(const QString& path) {
    const QString failure =
        QStringLiteral("无法打开本地数据库 %1").arg(QDir::toNativeSeparators(path));
#ifndef _WIN32
    // The database holds saved keys, settings and the log: a new file is this
    // user's alone from its first byte (SQLite gives its journal files the
    // database's mode). An existing file, or a failure here, is SQLite's to judge.
    const int created = ::open(QFile::encodeName(path).constData(),
                               O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created >= 0) {
        ::close(created);
    }
#endif
    const int code = sqlite3_open_v2(
        path.toUtf8().constData(), &_db,
        SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (code != SQLITE_OK) {
        const QString message =
            compose(failure, code, _db != nullptr ? sqlite3_errmsg(_db) : sqlite3_errstr(code),
                    _db != nullptr ? sqlite3_system_errno(_db) : 0);
        sqlite3_close_v2(_db);
        _db = nullptr;
        _closed = true;
        throw StoreError(message);
    }
    sqlite3_busy_timeout(_db, 10000);
}

SqliteConnection::~SqliteConnection() {
    close();
}

void SqliteConnection::ensure_open(const QString& failure) const {
    if (_closed.load()) {
        throw StoreError(QStringLiteral("%1：本地数据库已关闭").arg(failure));
    }
}

void SqliteConnection::_fail(int code, const QString& failure) const {
    // Called with _mutex held, before anything else can run on the connection,
    // so the message is this statement's own.
    throw StoreError(compose(failure, code, sqlite3_errmsg(_db), sqlite3_system_errno(_db)));
}

sqlite3_stmt* SqliteConnection::_statement(const char* sql, const QString& failure) {
    const auto found = _cache.find(sql);
    if (found != _cache.end()) {
        return found->second;
    }
    sqlite3_stmt* statement = nullptr;
    const int code =
        sqlite3_prepare_v3(_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (code != SQLITE_OK) {
        sqlite3_finalize(statement);
        _fail(code, failure);
    }
    _cache.emplace(sql, statement);
    return statement;
}

void SqliteConnection::run(const char* sql, std::initializer_list<SqlValue> params,
                           const RowFunction& on_row, const QString& failure) {
    const std::lock_guard lock(_mutex);
    ensure_open(failure);
    sqlite3_stmt* statement = _statement(sql, failure);
    // Leaves the statement reset and unbound whatever happens below, so that a
    // cached statement never holds a read open or a stale parameter.
    struct Reset {
        sqlite3_stmt* statement;
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};

    int index = 1;
    for (const SqlValue& value : params) {
        int code = SQLITE_OK;
        if (const auto* number = std::get_if<qint64>(&value)) {
            code = sqlite3_bind_int64(statement, index, *number);
        } else if (const auto* text = std::get_if<QString>(&value)) {
            const QByteArray utf8 = text->toUtf8();
            code = sqlite3_bind_text64(statement, index, utf8.constData(),
                                       static_cast<sqlite3_uint64>(utf8.size()), SQLITE_TRANSIENT,
                                       SQLITE_UTF8);
        } else {
            code = sqlite3_bind_null(statement, index);
        }
        if (code != SQLITE_OK) {
            _fail(code, failure);
        }
        ++index;
    }
    for (;;) {
        const int code = sqlite3_step(statement);
        if (code == SQLITE_DONE) {
            return;
        }
        if (code != SQLITE_ROW) {
            _fail(code, failure);
        }
        if (on_row) {
            on_row(SqlRow(statement));
        }
    }
}

void SqliteConnection::transaction(const std::function<void()>& body, const QString& failure) {
    const std::lock_guard lock(_mutex);
    run("BEGIN IMMEDIATE", {}, failure);
    try {
        body();
        run("COMMIT", {}, failure);
    } catch (...) {
        if (_db != nullptr && !sqlite3_get_autocommit(_db)) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        throw;
    }
}

void SqliteConnection::close() {
    const std::lock_guard lock(_mutex);
    if (_db == nullptr) {
        _closed = true;
        return;
    }
    _closed = true;
    for (auto& [sql, statement] : _cache) {
        sqlite3_finalize(statement);
    }
    _cache.clear();
    sqlite3_close_v2(_db);
    _db = nullptr;
}

}  // namespace pavro
