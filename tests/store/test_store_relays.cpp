// The relay side of the store: the catalog read before the database is
// opened, noticing edits of the catalog file, and deleting a relay together
// with its saved keys.
#include "backend/errors.h"
#include "desktop_app/store/store.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pavro {
namespace {

using namespace std::chrono_literals;

// Writes catalog files directly to the configured path and checks what a store makes of them.
// Tests that need a noticed edit write the file, give it a distinct time, then call
// reload_relays_if_changed(), which reads the file when its time differs from the recorded one.
// Others go through the store's own save and delete calls and check both the records in memory and
// what a second store reads back. The helpers build small catalogs and reduce relay records to
// their names for comparison.
class StoreRelays : public testing::StoreTest {
  protected:
    void write_catalog(const std::string& bytes) {
        // A test may write the catalog before any store has been opened, so the folder may not
        // exist yet.
        QDir().mkpath(QFileInfo(relay_config_path()).absolutePath());
        QFile file(relay_config_path());
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    // File times are coarse (a few milliseconds): a test that needs "the file
    // changed" moves its time explicitly instead of waiting.
    void set_catalog_time(std::filesystem::file_time_type when) {
        std::filesystem::last_write_time(relay_config_path().toStdString(), when);
    }
    void age_catalog(std::chrono::hours by) {
        set_catalog_time(std::filesystem::file_time_type::clock::now() - by);
    }
    // Writes the file and dates it `hours_ago`, so every rewrite has a time of its own.
    void write_catalog_dated(const std::string& bytes, std::chrono::hours hours_ago) {
        write_catalog(bytes);
        age_catalog(hours_ago);
    }

    // Keeps the catalog's order, so comparisons check order as well as content. A record without a
    // name throws.
    static std::vector<std::string> names_of(const std::vector<RelayRecord>& relays) {
        std::vector<std::string> names;
        for (const RelayRecord& relay : relays) {
            names.push_back(relay.at("name").get<std::string>());
        }
        return names;
    }

    // Numbers the relays from 1 in the order given: {"甲", "乙"} get ids 1 and 2. Names are pasted
    // in without JSON escaping, so they must not contain quotes or backslashes.
    static std::string catalog_with(const std::vector<std::string>& names) {
        std::string body = R"({"version": 1, "relays": [)";
        for (std::size_t i = 0; i < names.size(); ++i) {
            body += (i ? ", " : "") + std::string(R"({"id": )") + std::to_string(i + 1) +
                    R"(, "name": ")" + names[i] + R"(", "base_url": "https://relay.test/v1"})";
        }
        return body + "]}";
    }
};

TEST_F(StoreRelays, ABrokenCatalogStopsTheStoreBeforeTheDatabaseIsCreated) {
    // The JSON ends after a comma inside the list, so parsing fails before any record can be used.
    write_catalog(R"({"relays": [ {"id": 1, "name": "a"}, )");
    try {
        open();
        ADD_FAILURE() << "opened with a broken catalog";
    } catch (const OperationFailed& e) {
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("中转配置读取失败："))) << e.what();
    }
    // The catalog is read first, so a failure there must not leave a new database file behind.
    EXPECT_FALSE(QFileInfo::exists(db_path()));
}

TEST_F(StoreRelays, AMissingCatalogIsCreatedWithTheDefaultsAndItsTimeRecorded) {
    auto store = open();
    EXPECT_TRUE(QFileInfo::exists(relay_config_path()));
    EXPECT_EQ(names_of(store->relays()),
              (std::vector<std::string>{"Pavro API", "云雾中转", "兼容中转", "测试中转"}));
    ASSERT_TRUE(store->relay(2).has_value());
    EXPECT_EQ(store->relay(2)->at("name"), "云雾中转");
    EXPECT_FALSE(store->relay(std::nullopt).has_value());
    EXPECT_FALSE(store->relay(99).has_value());

    // Zero is the time reported for a missing file, so a recorded zero would make the next check
    // read again.
    EXPECT_NE(store->relay_config_mtime(), 0);
    EXPECT_EQ(store->relay_config_mtime(), store->_config_mtime());
    EXPECT_FALSE(store->reload_relays_if_changed());
}

TEST_F(StoreRelays, AnEditedFileIsReadOnceAndABrokenOneKeepsTheRecordsUntilFixed) {
    auto store = open();
    // The rewrites in this test are dated 3, 2 and 1 hours ago. Each time differs from the one
    // before and from the file made just now by open().
    write_catalog_dated(catalog_with({"甲", "乙"}), 3h);
    EXPECT_TRUE(store->reload_relays_if_changed());
    EXPECT_EQ(names_of(store->relays()), (std::vector<std::string>{"甲", "乙"}));
    EXPECT_FALSE(store->reload_relays_if_changed());

    // This is valid JSON, but the id is not a number, so the failure comes from the record and not
    // from the parser.
    write_catalog_dated(R"({"relays": [{"id": "abc"}]})", 2h);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);  // the time is not recorded, so every check reads again
        try {
            store->reload_relays_if_changed();
            ADD_FAILURE() << "read a broken catalog";
        } catch (const OperationFailed& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("中转配置读取失败："))) << e.what();
        }
        // A failed read must leave the earlier records in place, not an empty or half-filled list.
        EXPECT_EQ(names_of(store->relays()), (std::vector<std::string>{"甲", "乙"}));
    }

    write_catalog_dated(catalog_with({"丙"}), 1h);
    EXPECT_TRUE(store->reload_relays_if_changed());
    EXPECT_EQ(names_of(store->relays()), (std::vector<std::string>{"丙"}));
    EXPECT_EQ(store->relay_config_mtime(), store->_config_mtime());
}

TEST_F(StoreRelays, TheStoresOwnChangesAreReadBackByTheNextCheck) {
    auto store = open();
    // Recording a time one hour back makes sure the save below gives the file a different time,
    // even on a coarse clock.
    age_catalog(1h);
    ASSERT_TRUE(store->reload_relays_if_changed());

    nlohmann::ordered_json paths = {{"models_path", "/v2/models"}, {"chat_path", "/chat"}};
    store->save_relay(std::nullopt, QStringLiteral("新中转"),
                      QStringLiteral("https://relay.test/v1//"), QStringLiteral("chat-x"),
                      QStringLiteral("image-y"), 45, std::nullopt, paths);
    const RelayRecord added = store->relays().back();
    // The four default relays hold ids 1 to 4, so the new one gets 5. Its address loses both
    // trailing slashes.
    EXPECT_EQ(added.at("id"), 5);
    EXPECT_EQ(added.at("base_url"), "https://relay.test/v1");
    EXPECT_EQ(added.at("chat_model"), "chat-x");
    EXPECT_EQ(added.at("image_model"), "image-y");
    EXPECT_EQ(added.at("timeout"), 45);
    EXPECT_EQ(added.at("models_path"), "/v2/models");
    EXPECT_EQ(added.at("chat_path"), "/chat");

    // Saving does not record the file's new time, so the next check reads the file once more and
    // the one after finds nothing new.
    EXPECT_TRUE(store->reload_relays_if_changed());
    EXPECT_EQ(store->relays().size(), 5u);
    EXPECT_EQ(store->relays().back().at("models_path"), "/v2/models");
    EXPECT_FALSE(store->reload_relays_if_changed());
}

TEST_F(StoreRelays, ADeletedFileIsRecreatedAndThenReadOnceMore) {
    auto store = open();
    ASSERT_TRUE(QFile::remove(relay_config_path()));
    EXPECT_EQ(store->_config_mtime(), 0);
    // The missing file's time, 0, differs from the recorded one, so the check loads again, and
    // loading recreates the file with the four defaults.
    EXPECT_TRUE(store->reload_relays_if_changed());
    EXPECT_TRUE(QFileInfo::exists(relay_config_path()));
    EXPECT_EQ(store->relays().size(), 4u);
    EXPECT_TRUE(store->reload_relays_if_changed());  // 0 was recorded, the new file has a time
    EXPECT_FALSE(store->reload_relays_if_changed());
}

TEST_F(StoreRelays, DeletingARelayDeletesItsKeysAndNoOtherRelays) {
    auto store = open();
    store->save_key(1, QStringLiteral("主"), QStringLiteral("sk-1a"));
    store->save_key(1, QStringLiteral("备"), QStringLiteral("sk-1b"));
    // Relay 2 has a key with the same name as one of relay 1, so deleting by name instead of by
    // relay would show here.
    store->save_key(2, QStringLiteral("主"), QStringLiteral("sk-2a"));
    store->save_key(3, QStringLiteral("other"), QStringLiteral("sk-3"));

    store->delete_relay(1);
    EXPECT_TRUE(store->keys(1).isEmpty());
    ASSERT_EQ(store->keys(2).size(), 1);
    // Keys are listed in their stored form; decode() gives back the text that was saved.
    EXPECT_EQ(store->decode(store->keys(2).first()), QStringLiteral("sk-2a"));
    EXPECT_EQ(store->keys(3).size(), 1);
    EXPECT_FALSE(store->relay(1).has_value());
    EXPECT_EQ(names_of(store->relays()),
              (std::vector<std::string>{"云雾中转", "兼容中转", "测试中转"}));

    testing::RawDb raw(db_path());
    EXPECT_EQ(raw.dump("SELECT relay_id, name FROM api_keys ORDER BY id"), "2|主\n3|other");
    // The file says the same.
    auto reopened = std::make_unique<Store>(db_path(), relay_config_path());
    // A second store has only the file to go by, so this shows the deletion was written out and
    // not just made in memory.
    EXPECT_FALSE(reopened->relay(1).has_value());
}

TEST_F(StoreRelays, AfterCloseRelayOperationsFailAndTouchNothing) {
    auto store = open();
    store->save_key(1, QStringLiteral("主"), QStringLiteral("sk-1"));
    store->close();
    EXPECT_THROW(store->relays(), StoreError);
    EXPECT_THROW(store->relay(1), StoreError);
    EXPECT_THROW(store->reload_relays_if_changed(), StoreError);
    EXPECT_THROW(
        store->save_relay(std::nullopt, QStringLiteral("x"), QStringLiteral("https://x.test"),
                          QStringLiteral("c"), QStringLiteral("i")),
        StoreError);
    EXPECT_THROW(store->delete_relay(1), StoreError);
    // The catalog object still answers after the close. Its four relays show that the refused save
    // and delete changed nothing.
    EXPECT_EQ(store->catalog().list().size(), 4u);

    auto reopened = open();
    // The key is still there, so the refused delete_relay(1) did not reach the database either.
    EXPECT_EQ(reopened->keys(1).size(), 1);
    EXPECT_EQ(reopened->relays().size(), 4u);
}

}  // namespace
}  // namespace pavro
