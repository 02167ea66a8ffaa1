// Tests of the relay catalog: reading the hand-editable file, normalising its
// records, and the changes that write it back.
#include "backend/relay_catalog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "backend/errors.h"
#include "backend/file_io.h"
#include "backend/json_text.h"

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

// The keys each normalised record has, in the order in which missing ones are added. Tests build
// expected key orders from this list, so its order matters as much as its content. "auth_header"
// is left out because normalising doesn't add it.
const std::vector<std::string> NORMALISED_KEYS = {
    "id",           "name",           "base_url",    "chat_model",    "image_model",
    "timeout",      "models_path",    "chat_path",   "image_path",    "image_edit_path",
    "vision_model", "vision_adapter", "vision_path", "image_adapter", "headers"};

// Expected files are written below with '\n'; this gives them the line ends the catalog writes, so
// that whole files can be compared byte for byte.
std::string with_platform_line_ends(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += PLATFORM_LINE_END;
        } else {
            out += c;
        }
    }
    return out;
}

// An ordered_json object iterates in insertion order, so comparing this list checks the order of
// the keys as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// Keeps the catalog's order and any duplicates. Each record must already hold a numeric id,
// because get throws on another type.
std::vector<RelayId> ids_of(const std::vector<RelayRecord>& records) {
    std::vector<RelayId> ids;
    for (const RelayRecord& record : records) {
        ids.push_back(record["id"].get<RelayId>());
    }
    return ids;
}

// Each test gets a fresh temporary folder, removed with the fixture. It starts without a catalog
// file, and since the RelayCatalog constructor already reads the file, a test that needs certain
// content has to call write_file before making the catalog.
class RelayCatalogTest : public ::testing::Test {
  protected:
    // The "config" folder isn't there at first: write_file makes it, or the catalog does when it
    // creates its default file.
    QString path() const { return dir.filePath("config/relays.json"); }

    // Writes the bytes untouched, without text mode, so that tests can store byte-order marks and
    // broken UTF-8. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
    void write_file(const std::string& bytes) const {
        QDir().mkpath(dir.filePath("config"));
        QFile file(path());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }

    // Also reads without text mode, so line ends are compared as stored. The marker text sets a
    // file that can't be opened apart from an empty one in a failed comparison.
    std::string read_file() const {
        QFile file(path());
        if (!file.open(QIODevice::ReadOnly)) {
            return "<missing>";
        }
        return file.readAll().toStdString();
    }

    QTemporaryDir dir;
};

// The exact file a first start leaves behind, before its line ends are converted. Only the first
// relay lists path keys, and none lists the vision keys or "image_adapter": the defaults are
// written as they are, without the normalising that records read from a file go through.
const char* const DEFAULT_FILE = R"({
  "version": 1,
  "relays": [
    {
      "id": 1,
      "name": "Pavro API",
      "base_url": "https://pavro-api.example.com/v1",
      "chat_model": "gpt-4o-mini",
      "image_model": "gpt-image-1",
      "timeout": 120,
      "models_path": "/models",
      "chat_path": "/chat/completions",
      "image_path": "/images/generations",
      "image_edit_path": "/images/edits",
      "headers": {}
    },
    {
      "id": 2,
      "name": "云雾中转",
      "base_url": "https://yunwu-relay.example.com/v1",
      "chat_model": "gpt-4o-mini",
      "image_model": "gpt-image-1",
      "timeout": 120,
      "headers": {}
    },
    {
      "id": 3,
      "name": "兼容中转",
      "base_url": "https://compat-relay.example.com/v1",
      "chat_model": "gpt-4o-mini",
      "image_model": "gpt-image-1",
      "timeout": 120,
      "headers": {}
    },
    {
      "id": 4,
      "name": "测试中转",
      "base_url": "https://test-relay.example.com/v1",
      "chat_model": "gpt-4o-mini",
      "image_model": "gpt-image-1",
      "timeout": 120,
      "headers": {}
    }
  ]
})";

TEST_F(RelayCatalogTest, MissingFileIsCreatedWithTheDefaultRelaysAndTheirOwnKeysOnly) {
    RelayCatalog catalog(path());  // the "config" folder does not exist yet either
    EXPECT_EQ(read_file(), with_platform_line_ends(DEFAULT_FILE));

    const auto relays = catalog.list();
    ASSERT_EQ(relays.size(), 4u);
    EXPECT_EQ(ids_of(relays), (std::vector<RelayId>{1, 2, 3, 4}));
    // The second relay shows that nothing is filled in: a normalised record would also have the
    // path, vision and adapter keys.
    EXPECT_EQ(keys_of(relays[1]), (std::vector<std::string>{"id", "name", "base_url", "chat_model",
                                                            "image_model", "timeout", "headers"}));
    EXPECT_FALSE(relays[0].contains("vision_model"));
    EXPECT_TRUE(relays[0].contains("models_path"));
}

TEST(DefaultRelays, PointAtDistinctPlaceholderHostsSoTheyRunAsDemos) {
    // The set drops repeated addresses, so its size of 4 at the end proves that the defaults
    // differ from one another.
    std::set<std::string> urls;
    for (const RelayRecord& relay : DEFAULT_RELAYS) {
        const std::string url = relay["base_url"].get<std::string>();
        EXPECT_TRUE(url.starts_with("https://")) << url;
        EXPECT_TRUE(url.ends_with(".example.com/v1")) << url;
        EXPECT_NE(url.find("example.com"), std::string::npos) << url;
        urls.insert(url);
    }
    EXPECT_EQ(urls.size(), 4u);
}

// A relay counts as a placeholder when its address matches a shipped one, not merely because it
// lies under example.com. Surrounding blanks and a trailing slash make no difference, and a record
// without an address, or a value that isn't an object, gives false rather than an error.
TEST(DefaultRelays, OnlyTheShippedAddressesArePlaceholders) {
    for (const RelayRecord& relay : DEFAULT_RELAYS) {
        EXPECT_TRUE(is_placeholder_relay(relay)) << relay.dump();
    }
    // Taken from the defaults themselves, so the variants below stay right if the shipped address
    // changes.
    const std::string shipped = DEFAULT_RELAYS[1]["base_url"].get<std::string>();
    struct Case {
        const char* what;
        Json record;
        bool placeholder;
    };
    const std::vector<Case> cases = {
        {"a shipped address with a trailing slash", Json{{"base_url", shipped + "/"}}, true},
        {"a shipped address with blanks", Json{{"base_url", "  " + shipped + " "}}, true},
        {"another host under the documentation domain",
         Json{{"base_url", "https://relay.example.com/v1"}}, false},
        {"a real relay", Json{{"base_url", "https://api.relay.test/v1"}}, false},
        {"no address", Json::object(), false},
        {"not a record", Json("text"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(is_placeholder_relay(c.record), c.placeholder);
    }
}

// The relays may come in an object or as a bare array, with or without one byte-order mark. Valid
// JSON that yields no relay records isn't an error: the four defaults are used in memory. In the
// bare array, the second record has no id and gets 2, its position counted from one.
TEST_F(RelayCatalogTest, AcceptedFileForms) {
    const std::string one = R"({"id": 5, "name": "A"})";
    const struct {
        const char* label;
        std::string bytes;
        std::vector<RelayId> ids;  // {1,2,3,4}: the defaults, in memory only
    } cases[] = {
        {"object form", R"({"version": 1, "relays": [)" + one + "]}", {5}},
        {"version not examined", R"({"version": "x", "relays": [)" + one + "]}", {5}},
        {"bare array", "[" + one + R"(, {"name": "B"}])", {5, 2}},
        {"byte-order mark", "\xEF\xBB\xBF[" + one + "]", {5}},
        {"empty relays array", R"({"version": 1, "relays": []})", {1, 2, 3, 4}},
        {"object without relays", R"({"name": "lonely"})", {1, 2, 3, 4}},
        {"relays is an object", R"({"relays": {"id": 5}})", {1, 2, 3, 4}},
        {"bare number", "42", {1, 2, 3, 4}},
        {"bare text", R"("relays")", {1, 2, 3, 4}},
        {"null", "null", {1, 2, 3, 4}},
        {"empty array", "[]", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(c.bytes);
        // A new catalog for each case makes the constructor do the reading, so no records from the
        // case before can be left in the result.
        RelayCatalog catalog(path());
        EXPECT_EQ(ids_of(catalog.list()), c.ids);
        // A read never writes the file, not even when it falls back to the defaults.
        EXPECT_EQ(read_file(), c.bytes);
    }
}

TEST_F(RelayCatalogTest, DefaultsInMemoryCarryOnlyTheirOwnKeys) {
    write_file(R"({"version": 1, "relays": []})");
    RelayCatalog catalog(path());
    // Compares whole records, not just ids: defaults that had been normalised on this path would
    // carry extra keys and fail here.
    EXPECT_EQ(catalog.list(), DEFAULT_RELAYS);
}

TEST_F(RelayCatalogTest, BareArrayWithMarkIsWrittenBackAsObjectWithoutMark) {
    write_file("\xEF\xBB\xBF[{\"id\": 1, \"name\": \"x\"}]");
    RelayCatalog catalog(path());
    // No record has id 999, but remove writes the file all the same, which makes it a simple way
    // to force a rewrite without changing a record.
    catalog.remove(999);
    const std::string text = read_file();
    // Starting with the brace proves that the mark is gone, since its three bytes would come
    // first. Either line end is accepted, so the check doesn't depend on the platform.
    EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"relays\": [") ||
                text.starts_with("{\r\n  \"version\": 1,\r\n  \"relays\": ["))
        << text;
}

// Each case breaks one rule of reading: the text must be UTF-8 and valid JSON, each element an
// object, each id and timeout convertible to a 64-bit signed integer. Elements are counted from
// one in messages, so the 3 in [{"id": 1}, 3] is reported as the second relay.
// 18446744073709551615 is refused because the largest signed value is 9223372036854775807.
TEST_F(RelayCatalogTest, UnreadableFilesFailAndKeepThePreviousRecords) {
    const std::string good = R"([{"id": 7, "name": "kept"}])";
    const struct {
        const char* label;
        std::string bytes;
        const char* detail;  // expected somewhere in the message
    } cases[] = {
        {"not JSON", "{\"relays\": [", "JSON"},
        {"plain text", "hello", "JSON"},
        {"not UTF-8", "[{\"name\": \"\xC4\xE3\xBA\xC3\"}]", "UTF-8"},
        {"text element", R"(["relay"])", "第 1 个中转"},
        {"number element", R"([{"id": 1}, 3])", "第 2 个中转"},
        {"null element", R"([null])", "第 1 个中转"},
        {"id of letters", R"([{"id": "abc"}])", "id 不是整数：\"abc\""},
        {"id with a fraction in text", R"([{"id": "1.5"}])", "id 不是整数"},
        {"id null", R"([{"id": null}])", "id 不是整数：null"},
        {"id array", R"([{"id": [1]}])", "id 不是整数"},
        {"timeout object", R"([{"timeout": {}}])", "timeout 不是整数"},
        {"timeout too large", R"([{"timeout": 1e30}])", "timeout 不是整数"},
        {"id beyond 64 bits", R"([{"id": 18446744073709551615}])", "id 不是整数"},
        // One mark is what the file may carry; the JSON reader must not be
        // left to skip a second one.
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + good, "字节顺序标记"},
    };
    // The catalog is made once from a good file and then meets every bad one, so id 7 has to
    // survive the whole series of failed reloads.
    write_file(good);
    RelayCatalog catalog(path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(c.bytes);
        try {
            // reload must throw; the line after it turns a silent success into a test failure.
            catalog.reload();
            ADD_FAILURE() << "reload accepted the file";
        } catch (const OperationFailed& error) {
            const std::string message = error.what();
            EXPECT_TRUE(message.starts_with("中转配置读取失败：")) << message;
            EXPECT_NE(message.find(c.detail), std::string::npos) << message;
        }
        EXPECT_EQ(ids_of(catalog.list()), std::vector<RelayId>{7});
        // A refused file is left untouched, so the user can still correct it by hand.
        EXPECT_EQ(read_file(), c.bytes);
    }
}

// A record holding `depth` arrays inside each other.
std::string deeply_nested_catalog(std::size_t depth) {
    // The root object, the "relays" array and the record add three levels of their own, so the
    // text nests depth + 3 containers.
    return R"({"version": 1, "relays": [{"id": 1, "name": "deep", "x": )" +
           std::string(depth, '[') + std::string(depth, ']') + "}]}";
}

// Nesting is bounded both when the constructor reads and when reload does. In the first case no
// catalog comes into being; in the second the old records stay. The message is compared whole, to
// show that the depth check refused the text and not some other step.
TEST_F(RelayCatalogTest, DeeplyNestedFileIsRefusedAtLoadAndAtReload) {
    const std::string deep = deeply_nested_catalog(100000);
    const std::string expected = "中转配置读取失败：JSON 嵌套过深";

    write_file(deep);
    try {
        RelayCatalog catalog(path());
        ADD_FAILURE() << "a 100000-deep catalog was loaded";
    } catch (const OperationFailed& error) {
        EXPECT_EQ(std::string(error.what()), expected);
    }

    write_file(R"([{"id": 7, "name": "kept"}])");
    RelayCatalog catalog(path());
    write_file(deep);
    try {
        catalog.reload();
        ADD_FAILURE() << "a 100000-deep catalog was reloaded";
    } catch (const OperationFailed& error) {
        EXPECT_EQ(std::string(error.what()), expected);
    }
    EXPECT_EQ(ids_of(catalog.list()), std::vector<RelayId>{7});
    EXPECT_EQ(read_file(), deep) << "the file is left as it is";

    // Nesting up to the bound is still an ordinary catalog.
    write_file(deeply_nested_catalog(MAX_JSON_DEPTH - 3));
    // MAX_JSON_DEPTH - 3 arrays plus the three enclosing containers come to exactly the bound,
    // which is still accepted; one more array would exceed it.
    EXPECT_EQ(ids_of(catalog.reload()), std::vector<RelayId>{1});
}

// Covers entries that exist at the catalog's path but aren't regular files. Each must be refused
// with the same message, and promptly, since an ordinary open of a FIFO could hang the program.
TEST_F(RelayCatalogTest, SomethingOtherThanAFileIsRefusedWithoutBlocking) {
    const QString native = QDir::toNativeSeparators(path());
    const struct {
        const char* label;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*make)(const std::string& path);
    } cases[] = {
        // Opening a FIFO for reading waits for a writer that never comes.
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        // A device is never a catalog, whatever reading it yields.
        {"link to a device",
         [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); }},
    };
    // Each round ends with both unlink and rmdir: the first removes a FIFO or link, the second a
    // folder, and the one that doesn't fit simply fails. The path is then free for the next
    // write_file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(R"([{"id": 7, "name": "kept"}])");
        // Made while the file is still good, because the constructor would refuse the special
        // entry; the swap happens afterwards and only reload meets it.
        RelayCatalog catalog(path());
        ASSERT_TRUE(QFile::remove(path()));
        c.make(path().toStdString());

        // reload runs on a thread of its own so that the test can notice a hang. The outcome comes
        // back as text, the error message or "<accepted>", and is compared on the main thread.
        auto read = std::async(std::launch::async, [&catalog]() -> std::string {
            try {
                catalog.reload();
                return "<accepted>";
            } catch (const OperationFailed& error) {
                return error.what();
            }
        });
        // Ten seconds is far more than a refusal takes; running out of time means the reader is
        // stuck in open.
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "reading blocked";
            // Let the blocked open go on so that the test can end.
            const int writer = ::open(path().toStdString().c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK, opening a FIFO for writing succeeds only if a reader is there,
            // which also releases that reader; without one it fails at once instead of blocking
            // the test as well.
            if (writer >= 0) {
                ::close(writer);
            }
        }
        // get waits for the thread to finish, so the catalog is no longer shared when its records
        // are read next.
        EXPECT_EQ(read.get(), QStringLiteral("中转配置读取失败：无法读取文件 %1：不是普通文件")
                                  .arg(native)
                                  .toStdString());
        EXPECT_EQ(ids_of(catalog.list()), std::vector<RelayId>{7});
        QFileInfo after(path());
        // isFile follows links, so the link is examined separately. The check fails only if a
        // regular file, such as a new default catalog, has taken the entry's place.
        EXPECT_FALSE(after.isFile() && !after.isSymLink()) << "the entry is left as it is";
        ::unlink(path().toStdString().c_str());
        ::rmdir(path().toStdString().c_str());
    }
}

// A link at the catalog's place is the user's, whatever it leads to: one
// that leads nowhere is refused with its reason, at start and on a re-read,
// and is never replaced by a file of default relays.
TEST_F(RelayCatalogTest, ALinkThatLeadsNowhereIsRefusedAndKept) {
    // No write_file call comes before the first link, so the folder has to be made here.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    const QString native = QDir::toNativeSeparators(path());
    const QString elsewhere = QFileInfo(path()).absolutePath() + QStringLiteral("/elsewhere.json");
    const QString loop_other = QFileInfo(path()).absolutePath() + QStringLiteral("/loop.json");
    // Two kinds of broken link with different reasons: a target that doesn't exist, and a chain
    // that comes back to itself, either directly or through a second link.
    const struct {
        const char* label;
        QString target;  // what the link points at
        QString reason;
    } cases[] = {
        {"dangling link", elsewhere,
         QStringLiteral("这是一个符号链接，它指向的 %1 不存在")
             .arg(QDir::toNativeSeparators(elsewhere))},
        {"link to itself", path(), QStringLiteral("这是一个指向自身或形成循环的符号链接")},
        {"loop of two links", loop_other, QStringLiteral("这是一个指向自身或形成循环的符号链接")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const QString expected =
            QStringLiteral("中转配置读取失败：无法读取文件 %1：%2").arg(native, c.reason);
        // The last case needs two links: path() leads to loop.json, and loop.json leads back to
        // path(). The other cases make just one.
        const auto make_link = [&] {
            ASSERT_EQ(::symlink(c.target.toStdString().c_str(), path().toStdString().c_str()), 0);
            if (c.target == loop_other) {
                ASSERT_EQ(::symlink(path().toStdString().c_str(), loop_other.toStdString().c_str()),
                          0);
            }
        };
        // Three things must hold after a refusal: the entry is still a link, it still points to
        // the same place, and its target hasn't been created. The last matters because writing
        // through a dangling link would make the missing file.
        const auto expect_kept = [&] {
            const QFileInfo after(path());
            EXPECT_TRUE(after.isSymLink()) << "the link was replaced";
            EXPECT_EQ(after.symLinkTarget(), QFileInfo(c.target).absoluteFilePath());
            EXPECT_FALSE(QFileInfo::exists(elsewhere)) << "the link's target was written";
        };

        // At start: the catalog cannot be made.
        make_link();
        // An existence test that follows links reports a dangling link as missing, which would
        // lead to the defaults being written. The constructor has to throw instead.
        try {
            RelayCatalog refused(path());
            ADD_FAILURE() << "the catalog was made over the link";
        } catch (const OperationFailed& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), expected);
        }
        expect_kept();

        // On a re-read: the records held before stay.
        ::unlink(path().toStdString().c_str());
        ::unlink(loop_other.toStdString().c_str());
        // The links are removed first, since opening path() for writing would otherwise follow
        // them: it would create the dangling link's target, or fail on a loop.
        write_file(R"([{"id": 7, "name": "kept"}])");
        RelayCatalog catalog(path());
        ASSERT_TRUE(QFile::remove(path()));
        // The same link again, this time under a catalog that already holds id 7, so the reload
        // path is tried separately from construction.
        make_link();
        try {
            catalog.reload();
            ADD_FAILURE() << "the link was taken for a missing file";
        } catch (const OperationFailed& error) {
            EXPECT_EQ(QString::fromUtf8(error.what()), expected);
        }
        EXPECT_EQ(ids_of(catalog.list()), std::vector<RelayId>{7});
        expect_kept();
        ::unlink(path().toStdString().c_str());
        ::unlink(loop_other.toStdString().c_str());
    }
}

// A link to a catalog file elsewhere is read through as before.
TEST_F(RelayCatalogTest, ALinkToACatalogFileIsReadThrough) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path()).absolutePath()));
    // The file lies beside the link under another name, so the records can only be reached by
    // following the link.
    const QString real = QFileInfo(path()).absolutePath() + QStringLiteral("/real.json");
    {
        // The inner block closes the file before the catalog reads it, so its content has been
        // flushed.
        QFile file(real);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"([{"id": 9, "name": "linked"}])");
    }
    ASSERT_EQ(::symlink(real.toStdString().c_str(), path().toStdString().c_str()), 0);
    RelayCatalog catalog(path());
    EXPECT_EQ(ids_of(catalog.list()), std::vector<RelayId>{9});
    EXPECT_EQ(ids_of(catalog.reload()), std::vector<RelayId>{9});
    // Neither the constructor nor reload swaps the link for a file of its own.
    EXPECT_TRUE(QFileInfo(path()).isSymLink());
}

TEST_F(RelayCatalogTest, ReadErrorsAreGivenInChinese) {
    write_file(R"([{"id": 7, "name": "kept"}])");
    RelayCatalog catalog(path());
    // Takes away all permissions after the catalog has been made, so that only the reload fails.
    ASSERT_EQ(::chmod(path().toStdString().c_str(), 0), 0);
    // The superuser can read a file whatever its mode, so no error would occur; the test is then
    // skipped rather than failed.
    if (::access(path().toStdString().c_str(), R_OK) == 0) {
        GTEST_SKIP() << "running with rights that ignore file permissions";
    }
    try {
        catalog.reload();
        ADD_FAILURE() << "an unreadable file was read";
    } catch (const OperationFailed& error) {
        EXPECT_EQ(std::string(error.what()),
                  QStringLiteral("中转配置读取失败：无法读取文件 %1：没有权限")
                      .arg(QDir::toNativeSeparators(path()))
                      .toStdString());
    }
}

// The constructor has no earlier records to fall back on, so a bad id makes it throw instead of
// starting with the defaults.
TEST_F(RelayCatalogTest, ReadFailureAtConstructionPropagates) {
    write_file(R"([{"id": "one"}])");
    EXPECT_THROW(RelayCatalog catalog(path()), OperationFailed);
}

// Each row normalises one record with fallback id 3 and looks at one key. Numbers are truncated
// toward zero, so 2.9 gives 2 and -2.9 gives -2; integer text may have blanks and a sign; true
// counts as 1. Other values in text fields become their JSON text, except null, which becomes
// empty. Headers that aren't an object turn into an empty one, and an image_adapter that isn't
// recognised falls back to "openai_images".
TEST(NormalizeRelay, ConvertsEveryKnownField) {
    const struct {
        const char* label;
        const char* item;
        const char* key;
        Json expected;
    } cases[] = {
        {"absent id takes the fallback", R"({})", "id", 3},
        {"id as digit text", R"({"id": "12"})", "id", 12},
        {"id text with sign and blanks", R"({"id": "  -4 "})", "id", -4},
        {"id text with plus sign", R"({"id": "+8"})", "id", 8},
        {"id float truncated", R"({"id": 2.9})", "id", 2},
        {"negative float truncated toward zero", R"({"timeout": -2.9})", "timeout", -2},
        {"boolean id", R"({"id": true})", "id", 1},
        {"timeout as text", R"({"timeout": "45"})", "timeout", 45},
        {"absent timeout", R"({})", "timeout", 120},
        {"absent name", R"({})", "name", "未命名中转"},
        {"name number", R"({"name": 12})", "name", "12"},
        {"name float", R"({"name": 1.5})", "name", "1.5"},
        {"name null", R"({"name": null})", "name", ""},
        {"name false", R"({"name": false})", "name", "false"},
        {"name array", R"({"name": [1, "a"]})", "name", R"([1, "a"])"},
        {"name object", R"({"name": {"a": 1}})", "name", R"({"a": 1})"},
        {"several trailing slashes", R"({"base_url": "https://r.test/v1///"})", "base_url",
         "https://r.test/v1"},
        {"only slashes", R"({"base_url": "///"})", "base_url", ""},
        {"absent base_url", R"({})", "base_url", ""},
        {"inner slashes kept", R"({"base_url": "https://r.test//v1"})", "base_url",
         "https://r.test//v1"},
        {"headers text", R"({"headers": "X-A: 1"})", "headers", Json::object()},
        {"headers array", R"({"headers": ["X-A"]})", "headers", Json::object()},
        {"headers null", R"({"headers": null})", "headers", Json::object()},
        {"headers object kept", R"({"headers": {"X-A": 1}})", "headers", Json{{"X-A", 1}}},
        {"vision_model from converted chat_model", R"({"chat_model": 4})", "vision_model", "4"},
        {"vision_model without chat_model", R"({})", "vision_model", "gpt-4o-mini"},
        {"vision_model kept", R"({"chat_model": "a", "vision_model": "b"})", "vision_model", "b"},
        {"path number", R"({"chat_path": 7})", "chat_path", "7"},
        {"absent image_edit_path", R"({})", "image_edit_path", "/images/edits"},
        {"absent vision_adapter", R"({})", "vision_adapter", "openai_chat"},
        {"absent vision_path", R"({})", "vision_path", "/chat/completions"},
        {"auth_header untouched", R"({"auth_header": 5})", "auth_header", 5},
        {"absent image_adapter", R"({})", "image_adapter", "openai_images"},
        {"image_adapter chat", R"({"image_adapter": "openai_chat"})", "image_adapter",
         "openai_chat"},
        {"image_adapter gemini with blanks and capitals", R"({"image_adapter": " Gemini "})",
         "image_adapter", "gemini"},
        {"unknown image_adapter", R"({"image_adapter": "midjourney"})", "image_adapter",
         "openai_images"},
        {"image_adapter number", R"({"image_adapter": 3})", "image_adapter", "openai_images"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const RelayRecord record = normalize_relay(Json::parse(c.item), 3);
        // Must come before the lookup: operator[] on a const JSON object has undefined behaviour
        // when the key is missing.
        ASSERT_TRUE(record.contains(c.key));
        EXPECT_EQ(record[c.key], c.expected);
    }
}

// Keys found in the file keep their places, unknown ones included, and missing ones follow in the
// order of NORMALISED_KEYS. Rewriting a hand-edited file therefore doesn't shuffle its keys.
TEST(NormalizeRelay, KeepsKeysAsReadThenAddsMissingOnesInTableOrder) {
    const RelayRecord record =
        normalize_relay(Json::parse(R"({"zeta": 1, "headers": {}, "name": "n", "id": 3})"), 9);
    std::vector<std::string> expected = {"zeta", "headers", "name", "id"};
    for (const std::string& key : NORMALISED_KEYS) {
        // These three are in the input already and keep their places there, so they mustn't be
        // expected a second time.
        if (key != "headers" && key != "name" && key != "id") {
            expected.push_back(key);
        }
    }
    EXPECT_EQ(keys_of(record), expected);
    EXPECT_FALSE(record.contains("auth_header"));
}

TEST_F(RelayCatalogTest, WritesTheFileByteForByteKeepingUnknownKeys) {
    write_file(
        R"([{"note": "手工备注", "id": "2", "name": "中转 \"甲\"", "base_url": "https://a.test/",
        "auth_header": "X-Key", "headers": {"X-Org": "组织"}, "extra": {"list": [], "map": {}, "f": 0.5}}])");
    RelayCatalog catalog(path());
    catalog.remove(999);  // writes even though nothing matched
    // Shows what a hand-written record looks like after a rewrite: the id "2" has become a number,
    // the address has lost its trailing slash, "note" and "extra" are kept where they stood, and
    // the missing keys follow after them.
    const std::string expected = R"({
  "version": 1,
  "relays": [
    {
      "note": "手工备注",
      "id": 2,
      "name": "中转 \"甲\"",
      "base_url": "https://a.test",
      "auth_header": "X-Key",
      "headers": {
        "X-Org": "组织"
      },
      "extra": {
        "list": [],
        "map": {},
        "f": 0.5
      },
      "chat_model": "gpt-4o-mini",
      "image_model": "gpt-image-1",
      "timeout": 120,
      "models_path": "/models",
      "chat_path": "/chat/completions",
      "image_path": "/images/generations",
      "image_edit_path": "/images/edits",
      "vision_model": "gpt-4o-mini",
      "vision_adapter": "openai_chat",
      "vision_path": "/chat/completions",
      "image_adapter": "openai_images"
    }
  ]
})";
    EXPECT_EQ(read_file(), with_platform_line_ends(expected));
}

// A new record goes to the end with the largest id plus one: ids 1, 9 and 2 give 10, not 3 or 4.
// Using the count or the last id could produce an id that is already taken.
TEST_F(RelayCatalogTest, SaveWithoutIdAddsANormalisedRecordAfterTheLargestId) {
    write_file(R"([{"id": 1}, {"id": 9}, {"id": 2}])");
    RelayCatalog catalog(path());
    const Json paths = {{"image_path", "/v2/images"}, {"models_path", "/v2/models"}};
    // The values go through the same conversions as those read from a file: "  60 " becomes 60 and
    // both trailing slashes are dropped. With no headers given, the new record gets an empty map.
    catalog.save(std::nullopt, "新中转", "https://new.test/v1//", "chat-x", "img-x", "  60 ",
                 std::nullopt, paths);

    const auto relays = catalog.list();
    ASSERT_EQ(ids_of(relays), (std::vector<RelayId>{1, 9, 2, 10}));
    const RelayRecord& added = relays.back();
    // The given paths follow "headers" in the order in which the caller passed them, image_path
    // before models_path; only then are the missing keys filled in.
    EXPECT_EQ(keys_of(added),
              (std::vector<std::string>{"id", "name", "base_url", "chat_model", "image_model",
                                        "timeout", "headers", "image_path", "models_path",
                                        "chat_path", "image_edit_path", "vision_model",
                                        "vision_adapter", "vision_path", "image_adapter"}));
    EXPECT_EQ(added["name"], "新中转");
    EXPECT_EQ(added["base_url"], "https://new.test/v1");
    EXPECT_EQ(added["timeout"], 60);
    EXPECT_EQ(added["headers"], Json::object());
    EXPECT_EQ(added["image_path"], "/v2/images");
    EXPECT_EQ(added["vision_model"], "chat-x");

    // A second catalog made from the same path sees only what is on disk, so equal lists prove
    // that the save was written completely and reads back unchanged.
    RelayCatalog reread(path());
    EXPECT_EQ(reread.list(), relays);
}

// Id 0 means the same as no id: a record is added. Once the last record is removed there is no
// largest id, so numbering begins again at 1 and doesn't continue from the removed 4.
TEST_F(RelayCatalogTest, SaveWithIdZeroAddsAndAnEmptyCatalogStartsAtOne) {
    write_file(R"([{"id": 4}])");
    RelayCatalog catalog(path());
    catalog.remove(4);
    catalog.save(0, "a", "https://a.test", "c", "i");
    EXPECT_EQ(ids_of(catalog.list()), std::vector<RelayId>{1});
    // The timeout argument was left out, so 120 is used.
    EXPECT_EQ(catalog.get(1).value()["timeout"], 120);
}

// Changing a record replaces the fields passed to save and leaves the others, such as "custom", as
// they were. The record keeps its id, and its neighbour isn't touched.
TEST_F(RelayCatalogTest, SaveWithIdChangesTheRecordInPlace) {
    write_file(R"([{"id": 1, "name": "old", "custom": true, "headers": {"X-A": "1"}},
                   {"id": 2, "name": "other"}])");
    RelayCatalog catalog(path());
    // std::nullopt stands for headers not given, unlike an empty map. The paths hold one known
    // key, changed in place, and one new key, which is added.
    catalog.save(1, "new", "https://x.test/v1/", "c2", "i2", 30, std::nullopt,
                 Json{{"vision_path", "/v1beta/{model}"}, {"extra_path", "/x"}});

    const RelayRecord changed = catalog.get(1).value();
    // Normalising at load has already put the missing keys after the four from the file, so
    // "extra_path" comes last of all.
    std::vector<std::string> expected_keys = {"id", "name", "custom", "headers"};
    for (const std::string& key : NORMALISED_KEYS) {
        if (key != "id" && key != "name" && key != "headers") {
            expected_keys.push_back(key);
        }
    }
    expected_keys.push_back("extra_path");
    EXPECT_EQ(keys_of(changed), expected_keys);
    EXPECT_EQ(changed["name"], "new");
    EXPECT_EQ(changed["base_url"], "https://x.test/v1");
    EXPECT_EQ(changed["chat_model"], "c2");
    EXPECT_EQ(changed["timeout"], 30);
    EXPECT_EQ(changed["custom"], true);
    EXPECT_EQ(changed["headers"], (Json{{"X-A", "1"}}));  // headers absent: kept
    EXPECT_EQ(changed["vision_path"], "/v1beta/{model}");
    EXPECT_EQ(catalog.get(2).value()["name"], "other");

    // The other half of the headers rule: an empty object is a given value and replaces the stored
    // headers, whereas std::nullopt keeps them.
    catalog.save(1, "new", "https://x.test/v1", "c2", "i2", 30, Json::object());
    EXPECT_EQ(catalog.get(1).value()["headers"], Json::object());  // empty map clears

    RelayCatalog reread(path());
    EXPECT_EQ(reread.list(), catalog.list());
}

// A hand-edited file may repeat an id. get returns the first match, while save puts the same
// record in the place of each copy. The list keeps its length and order, with id 1 still in the
// middle, and the content named "second" is gone.
TEST_F(RelayCatalogTest, SaveOnADuplicatedIdReplacesEveryCopyWithTheFirst) {
    write_file(R"([{"id": 3, "name": "first"}, {"id": 1}, {"id": 3, "name": "second"}])");
    RelayCatalog catalog(path());
    EXPECT_EQ(catalog.get(3).value()["name"], "first");
    catalog.save(3, "changed", "https://d.test", "c", "i");
    const auto relays = catalog.list();
    ASSERT_EQ(relays.size(), 3u);
    EXPECT_EQ(relays[0], relays[2]);
    EXPECT_EQ(relays[2]["name"], "changed");
}

// The refused calls are, in turn, an id that no record has, a timeout that isn't a number, an
// array as timeout for a new record, and an array as headers. They have to be refused before
// anything is changed, either in memory or on disk.
TEST_F(RelayCatalogTest, RefusedSavesChangeNothing) {
    write_file(R"([{"id": 1, "name": "only"}])");
    RelayCatalog catalog(path());
    // The file is still in its hand-written form, so even a rewrite with the same records would
    // alter its layout and be noticed.
    const std::string file_before = read_file();
    const auto before = catalog.list();

    EXPECT_THROW(catalog.save(5, "x", "https://x.test", "c", "i"), OperationFailed);
    EXPECT_THROW(catalog.save(1, "x", "https://x.test", "c", "i", "soon"), OperationFailed);
    EXPECT_THROW(catalog.save(std::nullopt, "x", "https://x.test", "c", "i", Json::array()),
                 OperationFailed);
    EXPECT_THROW(catalog.save(1, "x", "https://x.test", "c", "i", 120, Json::array()),
                 OperationFailed);
    EXPECT_EQ(catalog.list(), before);
    EXPECT_EQ(read_file(), file_before);
}

TEST_F(RelayCatalogTest, DeleteRemovesEveryRecordWithTheIdAndAnEmptyCatalogReadsAsDefaults) {
    write_file(R"([{"id": 2}, {"id": 1}, {"id": 2}])");
    RelayCatalog catalog(path());
    catalog.remove(2);
    EXPECT_EQ(ids_of(catalog.list()), std::vector<RelayId>{1});
    // The temporary catalog reads the file afresh, confirming that both copies of id 2 are gone
    // from disk as well.
    EXPECT_EQ(ids_of(RelayCatalog(path()).list()), std::vector<RelayId>{1});

    catalog.remove(1);
    // Removing the last record leaves the list empty in memory; the defaults don't step in until
    // the file is read again.
    EXPECT_TRUE(catalog.list().empty());
    const std::string empty_file =
        with_platform_line_ends("{\n  \"version\": 1,\n  \"relays\": []\n}");
    EXPECT_EQ(read_file(), empty_file);

    // An empty "relays" array reads as the defaults, so the four relays come back on a reload. The
    // file isn't rewritten and stays empty.
    EXPECT_EQ(catalog.reload(), DEFAULT_RELAYS);
    EXPECT_EQ(read_file(), empty_file);
}

// The id "5" was turned into a number at load, so a lookup by 5 finds it. An id that no record
// has, or no id at all, gives an empty optional rather than an error.
TEST_F(RelayCatalogTest, GetFindsTheFirstMatchAndNothingOtherwise) {
    write_file(R"([{"id": "5", "name": "five"}, {"id": 6}])");
    RelayCatalog catalog(path());
    EXPECT_EQ(catalog.get(5).value()["name"], "five");
    EXPECT_FALSE(catalog.get(7).has_value());
    EXPECT_FALSE(catalog.get(std::nullopt).has_value());
}

// Changes a top-level field, a nested header and a record from get. The nested change matters
// because a shallow copy would still share the headers with the catalog.
TEST_F(RelayCatalogTest, HandedOutRecordsAreIndependentCopies) {
    RelayCatalog catalog(path());
    auto relays = catalog.list();
    relays[0]["name"] = "changed";
    relays[0]["headers"]["X-A"] = "1";
    RelayRecord one = catalog.get(1).value();
    one["base_url"] = "https://real.test";
    EXPECT_EQ(catalog.list(), DEFAULT_RELAYS);
}

TEST_F(RelayCatalogTest, MissingFileIsCreatedAgainOnTheNextRead) {
    RelayCatalog catalog(path());
    catalog.save(std::nullopt, "mine", "https://m.test", "c", "i");
    // The file is removed behind the catalog's back, while the added relay is still held in
    // memory.
    ASSERT_TRUE(QFile::remove(path()));
    // The file decides, not the memory: with it gone, reload drops "mine", returns the defaults
    // and writes them out again.
    EXPECT_EQ(catalog.reload(), DEFAULT_RELAYS);
    EXPECT_EQ(read_file(), with_platform_line_ends(DEFAULT_FILE));
}

// Hidden and system entries are included so that a leftover temporary file with a dot name, or a
// broken link, would show up too.
QStringList folder_entries(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

// Lets one step of the write fail at a time, from opening through writing and flushing to the
// rename. Whichever step it is, the old file must stay whole, and the message must give the path
// and the reason belonging to the error code.
TEST_F(RelayCatalogTest, FailedWriteNamesTheReasonAndKeepsTheOldFileWhole) {
    const struct {
        const char* label;
        FileFault fault;
        const char* reason;
    } cases[] = {
        {"disk full while writing", {FileStep::Write, 40, ENOSPC, "relays.json"}, "磁盘空间不足"},
        {"disk full at the start", {FileStep::Open, 0, ENOSPC, "relays.json"}, "磁盘空间不足"},
        {"flush fails", {FileStep::Flush, 0, EIO, "relays.json"}, "磁盘读写错误"},
        {"replacing refused", {FileStep::Rename, 0, EACCES, "relays.json"}, "没有权限"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(R"([{"id": 7, "name": "kept"}])");
        // A fresh catalog for each case, because a failed save keeps its new record in memory and
        // would carry it into the next round.
        RelayCatalog catalog(path());
        catalog.remove(999);  // the file in the program's own layout
        const std::string before = read_file();
        {
            // The fault lasts only for this block, so the checks after it read the file and the
            // folder without interference.
            ScopedFileFault fault(c.fault);
            try {
                catalog.save(std::nullopt, "new", "https://n.test", "c", "i");
                ADD_FAILURE() << "the save succeeded";
            } catch (const OperationFailed& error) {
                EXPECT_EQ(std::string(error.what()),
                          QStringLiteral("无法写入文件 %1：%2")
                              .arg(QDir::toNativeSeparators(path()), QString::fromUtf8(c.reason))
                              .toStdString());
            }
            // Without this check, a save that failed for some other reason could pass for the
            // intended fault.
            EXPECT_TRUE(fault.fired());
        }
        EXPECT_EQ(read_file(), before) << "the old catalog is whole";
        // relays.json has to be the only entry, so whatever was prepared for the replacement must
        // be cleaned up on each failing step.
        EXPECT_EQ(folder_entries(dir.filePath("config")), QStringList{"relays.json"})
            << "no temporary file is left";
    }
}

TEST_F(RelayCatalogTest, FailedWriteReportsTheErrorAndKeepsTheChangeInMemory) {
    RelayCatalog catalog(path());
    // A folder where the file should be makes every write fail.
    ASSERT_TRUE(QFile::remove(path()));
    // mkpath creates a folder at the catalog file's own path, so a new file can't take its place.
    ASSERT_TRUE(QDir().mkpath(path()));
    EXPECT_THROW(catalog.save(std::nullopt, "mine", "https://m.test", "c", "i"), OperationFailed);
    // The four defaults plus the new relay make 5, although save threw. Unlike a refused save, one
    // that fails only while writing keeps its change, so the user's input isn't lost.
    EXPECT_EQ(catalog.list().size(), 5u);
    EXPECT_THROW(catalog.reload(), OperationFailed);
    // The folder can't be read as a catalog either, and the failed reload leaves the unsaved fifth
    // record in place.
    EXPECT_EQ(catalog.list().size(), 5u);
}

}  // namespace
}  // namespace pavro
