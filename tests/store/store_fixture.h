// A store on a fresh database in a temporary folder, with the user's key kept
// in that folder too (XDG_DATA_HOME), plus raw SQLite access to check what the
// file really holds.
#pragma once

#include "desktop_app/store/store.h"
#include "tests/platform/scoped_env.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>
#include <string>

#include <ostream>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace pavro::testing {

// A second, plain connection to the same file.
class RawDb {
  public:
    explicit RawDb(const QString& path) {
        if (sqlite3_open(path.toUtf8().constData(), &_db) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path.toStdString();
        }
        sqlite3_busy_timeout(_db, 5000);
    }
    ~RawDb() { sqlite3_close(_db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << (error ? error : "");
        }
        sqlite3_free(error);
    }

    // Every row of `sql` as text columns joined by '|', rows joined by '\n'.
    std::string dump(const std::string& sql) {
        std::string out;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(_db);
            return out;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            if (!out.empty()) {
                out += '\n';
            }
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                if (i > 0) {
                    out += '|';
                }
                const auto* text = sqlite3_column_text(statement, i);
                out += text ? reinterpret_cast<const char*>(text) : "<null>";
            }
        }
        sqlite3_finalize(statement);
        return out;
    }

    sqlite3* handle() { return _db; }

  private:
    sqlite3* _db = nullptr;
};

class StoreTest : public ::testing::Test {
  protected:
    QString db_path() const { return QString::fromStdString(temp / "system.db"); }
    QString relay_config_path() const {
        return QString::fromStdString(temp / "config/relays.json");
    }
    std::unique_ptr<Store> open() {
        return std::make_unique<Store>(db_path(), relay_config_path());
    }

    static QByteArray file_bytes(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    TempFolder temp;
    ScopedEnv data_home{"XDG_DATA_HOME", temp / "data-home"};
};

}  // namespace pavro::testing
