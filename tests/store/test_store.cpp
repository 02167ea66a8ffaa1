// The store's operations on keys, settings and the log, and how it opens,
// fails and closes.
#include "desktop_app/platform/secret_protection.h"
#include "desktop_app/store/store.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

namespace pavro {
namespace {

using testing::RawDb;
using StoreOps = testing::StoreTest;

// The prefix of envelopes made on this platform, built from pointer and length so that no
// terminating NUL is needed.
QString user_prefix() {
    return QString::fromLatin1(USER_SECRET_PREFIX.data(),
                               static_cast<qsizetype>(USER_SECRET_PREFIX.size()));
}

// Keeps the order of the rows, so a comparison with its result checks the order of the keys too.
QStringList names_of(const QList<KeyRow>& rows) {
    QStringList names;
    for (const KeyRow& row : rows) {
        names << row.name;
    }
    return names;
}

// A key is identified by its relay and name together. Saving that pair again must update the row
// in place: a delete followed by an insert could change the id or the position of the key.
TEST_F(StoreOps, SavingAnExistingKeyNameReplacesOnlyItsSecret) {
    auto store = open();
    store->save_key(1, "主账号", "sk-one");
    store->save_key(1, "backup", "sk-two");
    store->save_key(1, "third", "sk-three");
    const QList<KeyRow> before = store->keys(1);

    store->save_key(1, "主账号", "sk-one-new");
    const QList<KeyRow> after = store->keys(1);
    // Asserted, not just expected, since the loop below indexes three rows.
    ASSERT_EQ(after.size(), 3);
    EXPECT_EQ(names_of(after), (QStringList{"主账号", "backup", "third"}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(after[i].id, before[i].id);
        EXPECT_EQ(after[i].relay_id, 1);
    }
    // The stored envelope must change as well as what it decodes to, while the neighbouring key
    // still decodes to its own secret.
    EXPECT_NE(after[0].secret, before[0].secret);
    EXPECT_EQ(store->decode(after[0]), "sk-one-new");
    EXPECT_EQ(store->decode(after[1]), "sk-two");
}

// The name alone is not unique. If it were, the second save would overwrite or reject the first,
// and one relay would be left without its key.
TEST_F(StoreOps, SameKeyNameUnderTwoRelaysIsTwoKeys) {
    auto store = open();
    store->save_key(1, "main", "sk-relay-1");
    store->save_key(2, "main", "sk-relay-2");
    const QList<KeyRow> one = store->keys(1);
    const QList<KeyRow> two = store->keys(2);
    ASSERT_EQ(one.size(), 1);
    ASSERT_EQ(two.size(), 1);
    EXPECT_NE(one[0].id, two[0].id);
    EXPECT_EQ(store->decode(one[0]), "sk-relay-1");
    EXPECT_EQ(store->decode(two[0]), "sk-relay-2");
    // A relay with no keys gives an empty list, not an error.
    EXPECT_TRUE(store->keys(3).isEmpty());
}

TEST_F(StoreOps, DeletingRemovesOnlyThatKeyAndAMissingIdIsNoError) {
    auto store = open();
    store->save_key(1, "a", "sk-a");
    store->save_key(1, "b", "sk-b");
    const QList<KeyRow> rows = store->keys(1);

    // An id that no row has. The call must neither throw nor remove one of the two keys.
    EXPECT_NO_THROW(store->delete_key(rows.last().id + 100));
    EXPECT_EQ(store->keys(1).size(), 2);

    store->delete_key(rows[0].id);
    EXPECT_EQ(names_of(store->keys(1)), QStringList{"b"});
}

// Checks the row as the store returns it and then the raw bytes of the files, because an envelope
// in the row alone would not show that the plain secret was never written.
TEST_F(StoreOps, KeysAreStoredOnlyProtected) {
    // Long and distinctive, so that finding it in the file's bytes cannot be chance.
    const QString secret = "sk-PLAINTEXT-must-not-be-on-disk-0123456789";
    {
        auto store = open();
        store->save_key(7, "k", secret);
        const KeyRow row = store->keys(7).first();
        EXPECT_TRUE(row.secret.startsWith(user_prefix())) << row.secret.toStdString();
        EXPECT_FALSE(row.secret.startsWith("b64:"));
        EXPECT_EQ(store->decode(row), secret);

        // Look while the write-ahead log still holds the page, then after close.
        for (const QString& file : {db_path(), db_path() + "-wal"}) {
            const QByteArray bytes = file_bytes(file);
            // A -wal file that cannot be opened reads as empty bytes and passes, so this loop does
            // not prove that there was a log; the checks after close cover the database file
            // itself.
            EXPECT_FALSE(bytes.contains(secret.toUtf8())) << file.toStdString();
            EXPECT_FALSE(bytes.contains(secret.toUtf8().toBase64())) << file.toStdString();
        }
        store->close();
    }
    const QByteArray bytes = file_bytes(db_path());
    // file_bytes gives an empty array when the file cannot be opened, and the two searches below
    // would then pass without having looked at anything.
    EXPECT_FALSE(bytes.isEmpty());
    EXPECT_FALSE(bytes.contains(secret.toUtf8()));
    EXPECT_FALSE(bytes.contains(secret.toUtf8().toBase64()));
}

TEST_F(StoreOps, SaveKeyStoresNothingWhenTheKeyCannotBeProtected) {
#ifdef _WIN32
    GTEST_SKIP() << "spoils the user's key file, which only the libsodium half has; Windows "
                    "protects keys with DPAPI, which keeps no file";
#endif
    // A folder where the user's key file should be: the key is unusable.
    std::filesystem::create_directories(temp / "data-home/PavroAI/secret.key");
    // Opening the store must work even though the key is unusable; only saving a key fails.
    auto store = open();
    try {
        store->save_key(1, "k", "sk-x");
        ADD_FAILURE() << "saved without protection";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.message(), QStringLiteral("本机密钥文件不可用：%1/data-home/PavroAI/secret.key"
                                              "（不是普通文件）；无法保存新的 Key")
                                   .arg(QString::fromStdString(temp.path())));
    }
    // The secret has to be protected before a row is written, otherwise a failed save could leave
    // a row without a usable secret.
    EXPECT_TRUE(store->keys(1).isEmpty());
    EXPECT_TRUE(std::filesystem::is_directory(temp / "data-home/PavroAI/secret.key"));
}

// The second value saved for relay_name replaces the first. The key full of quotes and SQL must
// come back as plain data, which works only if it never becomes part of the statement's text.
TEST_F(StoreOps, SettingsReadBackExactlyOrTheDefault) {
    auto store = open();
    store->set_setting("Pinterest.count", "");
    store->set_setting("relay_name", "默认中转");
    store->set_setting("relay_name", "第二个中转");
    store->set_setting("quote's \"odd\"; DROP TABLE settings; --", "v");

    struct Case {
        QString key;
        QString def;
        QString expected;
    };
    const Case cases[] = {
        {"Pinterest.count", "50", ""},  // stored empty text is not the default
        {"never.saved", "50", "50"},       {"never.saved", {}, ""},
        {"relay_name", "x", "第二个中转"}, {"quote's \"odd\"; DROP TABLE settings; --", {}, "v"},
    };
    // QString treats null and empty as equal here, so an expected "" does not tell which of the
    // two the store returned.
    for (const Case& c : cases) {
        EXPECT_EQ(store->setting(c.key, c.def), c.expected) << c.key.toStdString();
    }
    EXPECT_TRUE(store->setting("never.saved").isEmpty());
}

// With 250 rows numbered from 1 on a fresh database, the last 200 start at 250 - 200 + 1 = 51.
// They are chosen from the newest end but handed out oldest first.
TEST_F(StoreOps, LogsReturnTheLast200OldestFirst) {
    auto store = open();
    for (int i = 1; i <= 250; ++i) {
        store->add_log(QString("第 %1 行").arg(i));
    }
    const QList<LogRow> rows = store->logs();
    ASSERT_EQ(rows.size(), 200);
    EXPECT_EQ(rows.first().id, 51);
    EXPECT_EQ(rows.first().message, "第 51 行");
    EXPECT_EQ(rows.last().id, 250);
    // Consecutive ids prove both the ascending order and that no row is left out in between.
    for (int i = 1; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, rows[i - 1].id + 1);
    }
    // Checks only the shape of the time stamp, as the time itself changes from run to run.
    const QRegularExpression stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)");
    EXPECT_TRUE(stamp.match(rows.last().created_at).hasMatch())
        << rows.last().created_at.toStdString();

    store->clear_logs();
    EXPECT_TRUE(store->logs().isEmpty());
}

TEST_F(StoreOps, FewerThan200LogsAreAllReturned) {
    auto store = open();
    EXPECT_TRUE(store->logs().isEmpty());
    store->add_log("one");
    store->add_log("two");
    const QList<LogRow> rows = store->logs();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].message, "one");
    EXPECT_EQ(rows[1].message, "two");
}

// Opening creates tables and repairs old log text, so it could alter a file that is already in
// order. Schema and rows are compared before and after two more openings.
TEST_F(StoreOps, ReopeningChangesNothing) {
    {
        auto store = open();
        store->save_key(1, "k", "sk-1");
        store->set_setting("relay_name", "r");
        store->add_log("日志");
        store->add_log("ÈÕ 未修复的样子");  // holds a CJK character: left alone
    }
    // Gathers the schema and the three tables into one text, with a label in the first column so
    // that a difference shows where it arose.
    const std::string dump_sql =
        "SELECT 'schema', name, sql FROM sqlite_master UNION ALL "
        "SELECT 'key', id, relay_id || name || secret FROM api_keys UNION ALL "
        "SELECT 'setting', key, value FROM settings UNION ALL "
        "SELECT 'log', id, created_at || message FROM logs";
    // The raw connection is a temporary and closes at the end of this statement, so it is not open
    // while the store reopens the file.
    const std::string before = RawDb(db_path()).dump(dump_sql);
    // Builds a store and destroys it at once, which is a full open and close.
    open().reset();
    open().reset();
    EXPECT_EQ(RawDb(db_path()).dump(dump_sql), before);
    // The write-ahead mode is recorded in the database file itself, so a plain connection that
    // never asked for it reports it too.
    EXPECT_EQ(RawDb(db_path()).dump("PRAGMA journal_mode"), "wal");
}

// The table exists before the store does and has one column more than the store writes. It must be
// neither rebuilt nor refused, and the store's insert must name its columns for the extra one to
// stay NULL.
TEST_F(StoreOps, ExistingTablesAreLeftAsFound) {
    {
        RawDb raw(db_path());
        raw.exec(
            "CREATE TABLE logs (id INTEGER PRIMARY KEY, created_at TEXT, message TEXT, level "
            "TEXT)");
        raw.exec(
            "INSERT INTO logs (created_at, message, level) VALUES ('2020-01-01 00:00:00', 'old', "
            "'x')");
    }
    auto store = open();
    store->add_log("new");
    EXPECT_EQ(store->logs().size(), 2);
    EXPECT_EQ(RawDb(db_path()).dump("SELECT message, level FROM logs ORDER BY id"),
              "old|x\nnew|<null>");
}

// The file gets 1 + 300 + 4 = 305 rows, so logs() returns ids 106 to 305. The four special rows
// are the last ones, 302 to 305, and are found by counting back from the end.
TEST_F(StoreOps, LegacyLogTextIsRepairedOnceAtOpenAcrossAllRows) {
    {
        RawDb raw(db_path());
        raw.exec("CREATE TABLE logs (id INTEGER PRIMARY KEY, created_at TEXT, message TEXT)");
        // Row 1 lies outside the last 200 rows: it is repaired all the same.
        raw.exec("INSERT INTO logs (message) VALUES ('ÈÕÖ¾')");
        for (int i = 0; i < 300; ++i) {
            raw.exec("INSERT INTO logs (message) VALUES ('filler')");
        }
        raw.exec("INSERT INTO logs (message) VALUES ('[OK] Íê³É')");
        raw.exec("INSERT INTO logs (message) VALUES ('日志')");
        raw.exec("INSERT INTO logs (message) VALUES (NULL)");
        raw.exec("INSERT INTO logs (message) VALUES (x'C8D5')");  // not text: left alone
    }
    auto store = open();
    const QList<LogRow> rows = store->logs();
    ASSERT_EQ(rows.size(), 200);
    EXPECT_EQ(rows[rows.size() - 4].message, "[OK] 完成");
    EXPECT_EQ(rows[rows.size() - 3].message, "日志");
    EXPECT_TRUE(rows[rows.size() - 2].message.isNull());
    RawDb raw(db_path());
    // Read through the raw connection, since row 1 is outside what logs() returns. It also shows
    // that the repair was written to the file and not just applied on reading.
    EXPECT_EQ(raw.dump("SELECT message FROM logs WHERE id = 1"), "日志");
    // The NULL and the blob keep their storage types; turning either into text would change data
    // that the repair does not understand.
    EXPECT_EQ(raw.dump("SELECT typeof(message) FROM logs WHERE id IN (304, 305) ORDER BY id"),
              "null\nblob");
}

TEST_F(StoreOps, AFileThatIsNotADatabaseFailsTheConstructor) {
    // The first file is longer than SQLite's 100-byte header and the second shorter, so a wrong
    // header and one that is cut off are both tried.
    const std::pair<const char*, QByteArray> files[] = {
        {"text", QByteArray("这不是数据库 — just some notes\n").repeated(40)},
        {"short", QByteArray("hello")},
    };
    for (const auto& [what, bytes] : files) {
        SCOPED_TRACE(what);
        QFile file(db_path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        try {
            open();
            ADD_FAILURE() << "opened a file that is not a database";
        } catch (const StoreError& e) {
            EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(db_path()))) << e.what();
            EXPECT_TRUE(e.message().contains("不是数据库")) << e.what();
            // The message carries SQLite's own English reason beside the Chinese one, which helps
            // when a user passes it on.
            EXPECT_TRUE(e.message().contains("file is not a database")) << e.what();
        }
        // The user may have pointed at some other document, so a failed open must not write to it.
        EXPECT_EQ(file_bytes(db_path()), bytes) << "the file is left as it was";
    }
}

TEST_F(StoreOps, AFileThatCannotBeCreatedFailsTheConstructor) {
    // SQLite creates a missing file but not a missing folder, so this path cannot be opened.
    const QString path = QString::fromStdString(temp / "no-such-folder/system.db");
    try {
        Store store(path, relay_config_path());
        ADD_FAILURE() << "opened " << path.toStdString();
    } catch (const StoreError& e) {
        // The system's reason, in Chinese.
        EXPECT_EQ(e.message(),
                  "无法打开本地数据库 " + QDir::toNativeSeparators(path) + "：文件或文件夹不存在");
    }
}

TEST_F(StoreOps, ALockHeldByAnotherConnectionFailsWithTheLockError) {
    // The store is opened before the lock is taken, so its own setup is not blocked and the
    // settings table exists for the other connection's insert.
    auto store = open();
    RawDb other(db_path());
    // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write.
    other.exec("BEGIN IMMEDIATE");
    other.exec("INSERT INTO settings VALUES ('held', 'by other')");
    try {
        store->add_log("blocked");  // waits for the 3 s busy time-out, then fails
        ADD_FAILURE() << "wrote through another connection's lock";
    } catch (const StoreError& e) {
        EXPECT_TRUE(e.message().startsWith("无法写入日志：")) << e.what();
        EXPECT_TRUE(e.message().contains("database is locked")) << e.what();
    }
    other.exec("ROLLBACK");
    store->add_log("after");
    // One row: the blocked message was not written later, and the store still works after the
    // failure.
    EXPECT_EQ(store->logs().size(), 1);
}

TEST_F(StoreOps, AfterCloseEveryOperationFailsAndTouchesNothing) {
    auto store = open();
    store->save_key(1, "k", "sk-1");
    store->add_log("before close");
    // Read while the store is open, so that decode and delete_key below get a real row and fail
    // only because of the close.
    const KeyRow row = store->keys(1).first();
    store->close();
    EXPECT_TRUE(store->is_closed());
    EXPECT_NO_THROW(store->close());

    // Every entry must throw, the reading ones included: an empty list or a default value would
    // look like lost data. The lambdas refer to store and row, which therefore have to stay in
    // place while the loop runs.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"keys", [&] { store->keys(1); }},
        {"save_key", [&] { store->save_key(1, "k2", "sk-2"); }},
        {"decode", [&] { store->decode(row); }},
        {"delete_key", [&] { store->delete_key(row.id); }},
        {"setting", [&] { store->setting("relay_name", "d"); }},
        {"set_setting", [&] { store->set_setting("relay_name", "x"); }},
        {"add_log", [&] { store->add_log("after close"); }},
        {"logs", [&] { store->logs(); }},
        {"clear_logs", [&] { store->clear_logs(); }},
    };
    for (const auto& [name, operation] : operations) {
        try {
            operation();
            ADD_FAILURE() << name << " did not fail after close";
        } catch (const StoreError& e) {
            EXPECT_TRUE(e.message().contains("本地数据库已关闭")) << name << ": " << e.what();
        }
    }
    // Destroying a store that was already closed must work as well. The checks that follow read
    // the file through a new store, to show that the refused calls left no trace in it.
    store.reset();
    auto reopened = open();
    EXPECT_EQ(reopened->keys(1).size(), 1);
    ASSERT_EQ(reopened->logs().size(), 1);
    // The old message is still the only one, so neither add_log nor clear_logs got through.
    EXPECT_EQ(reopened->logs()[0].message, "before close");
    EXPECT_TRUE(reopened->setting("relay_name").isEmpty());
}

}  // namespace
}  // namespace pavro
