// Local files the program depends on but the user can damage: the per-user
// key file behind saved API keys, and the relay catalog. A damaged key file
// must not keep the program from starting, nor let a sealed envelope reach a
// relay as a key; a catalog nested too deeply must be refused, not crash.
#include "relay_panel_fixture.h"

#include "desktop_app/store/store.h"
#include "tests/support/fake_http_server.h"

#include <QImage>
#include <QPlainTextEdit>

#include <filesystem>
#include <fstream>
#include <iterator>

using namespace pavro;
using namespace pavro::testing;
using pavro::test_support::FakeReply;

namespace {

// Saved by the earlier run and looked for again in the window, where the name must still show even
// though its key cannot be used.
const QString KEY_NAME = QStringLiteral("主Key");
// Tells the line about a saved key from the refusal to save a new one, which opens with the same
// words but ends differently.
const QString UNUSABLE_SUFFIX = QStringLiteral("；已保存的 Key 暂时无法使用");

// The bytes of a regular file (through links); empty for anything else.
std::string read_bytes(const std::string& path) {
    // The check follows links, so a linked key file gives the bytes of its target. A folder or a
    // missing path gives an empty string, which lets the snapshots below read any state of the
    // path.
    if (!std::filesystem::is_regular_file(path)) {
        return {};
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test saves a key with a working key file, damages or removes that file, then starts the
// window and watches the log, the boxes and the fake relay. The order matters: saving needs a
// usable key file, and the window must meet the damage at start-up.
class UnusableKeyFile : public FakeRelayTest {
  protected:
    void SetUp() override {
#ifdef _WIN32
        // Skipping returns from SetUp() at once, so neither the fixture's set-up below nor the
        // test body runs.
        GTEST_SKIP() << "spoils the user's key file, which only the libsodium half has; Windows "
                        "protects keys with DPAPI, which keeps no file";
#endif
        FakeRelayTest::SetUp();
        // With these answers a job that does get a usable key can finish, so a failed job in these
        // tests points to the key and not to the relay.
        server.on("POST", "/v1/chat/completions",
                  FakeReply::json(R"({"choices": [{"message": {"content": "方案正文"}}]})"));
        server.on("GET", "/v1/models", FakeReply::json(R"({"data": [{"id": "m1"}]})"));
        // The relay's id is 1, the same id the key is saved under.
        use_fake_relays({{1, "真实中转"}});
    }

    // A key saved earlier, while the key file was fine, by an earlier run.
    void save_key_in_an_earlier_run() {
        // No window has run yet, so the folder for the database may not exist.
        QDir().mkpath(paths.data_dir);
        Store earlier(paths.db_path, paths.relay_config_path);
        earlier.save_key(1, KEY_NAME, QStringLiteral("sk-live-123"));
        earlier.close();
        // Saving the key must have created the key file at the path the tests go on to damage;
        // otherwise they would damage nothing.
        ASSERT_TRUE(std::filesystem::exists(key_path()));
    }

    // Lies inside the test's temporary folder, so the real key file of whoever runs the tests is
    // not touched.
    std::string key_dir() const {
        return dir.path().toStdString() + "/data-home/PavroAI";
    }
    std::string key_path() const {
        return key_dir() + "/secret.key";
    }

    // The lines that say a saved key is unusable, among those logged after
    // the first `from`.
    QStringList unusable_lines(qsizetype from = 0) const {
        QStringList found;
        for (const QString& line : messages_since(from)) {
            // Both ends are compared, leaving the middle free for the path and the reason, which
            // differ from case to case.
            if (line.startsWith(QStringLiteral("本机密钥文件不可用：")) &&
                line.endsWith(UNUSABLE_SUFFIX)) {
                found << line;
            }
        }
        return found;
    }

    // Runs `module` on `input` to its end; returns the closing box.
    ShownBox run_job(const QString& module, const QString& input) {
        window->render_module(module);
        set_field(QStringLiteral("input"), input);
        set_field(QStringLiteral("output"), dir.filePath(QStringLiteral("out")));
        // Counted before the start, so that a box left by an earlier job is not taken for this
        // one's.
        const std::size_t boxes_before = boxes.shown.size();
        window->start();
        EXPECT_TRUE(window->job_running()) << module.toStdString();
        EXPECT_TRUE(wait_until([this] { return !window->job_running(); }, 15000));
        // The job can stop running before its closing box is shown, hence a second wait.
        EXPECT_TRUE(wait_until([&] { return boxes.shown.size() > boxes_before; }));
        // If the wait ran out there may be no box at all, and back() on an empty list is
        // undefined; an empty box makes the caller's comparison fail instead.
        return boxes.shown.size() > boxes_before ? boxes.shown.back() : ShownBox{};
    }

    // The job does not need a playable clip: with a working key it finishes on these bytes.
    QString video_input() {
        const QString path = dir.filePath(QStringLiteral("clip.mp4"));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not really a video");
        return path;
    }

    // Unlike the clip, this has to be a real image, because the conversion job decodes it.
    QString image_folder() {
        const QString folder = dir.filePath(QStringLiteral("images"));
        QDir().mkpath(folder);
        QImage image(4, 4, QImage::Format_RGB32);
        image.fill(Qt::red);
        EXPECT_TRUE(image.save(QDir(folder).filePath(QStringLiteral("a.png"))));
        return folder;
    }

    // Looks for `text` anywhere in a header's value, so it is found behind a prefix such as
    // "Bearer ". Bodies and addresses are not searched.
    bool any_request_carried(const std::string& text) const {
        for (const auto& request : server.requests()) {
            for (const auto& [name, value] : request.headers) {
                if (value.find(text) != std::string::npos) {
                    return true;
                }
            }
        }
        return false;
    }
};

TEST_F(UnusableKeyFile, TheProgramStartsLogsOnceAndLeavesTheFileAsItIs) {
    // `damage` receives the key folder and the key file; `reason` is the part of the logged line
    // that must name this kind of damage.
    struct Case {
        const char* what;
        std::function<void(const std::string& dir, const std::string& file)> damage;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"wrong size",
         [](const std::string&, const std::string& f) {
             // The temporary stream is closed at the end of the statement, so all 5 bytes are on
             // disk before the window starts.
             std::ofstream(f, std::ios::binary | std::ios::trunc) << "short";
         },
         "大小为 5 字节，应为 32 字节"},
        {"empty",
         [](const std::string&, const std::string& f) {
             std::ofstream(f, std::ios::binary | std::ios::trunc);
         },
         "大小为 0 字节"},
        {"a symbolic link",
         [](const std::string&, const std::string& f) {
             // The link leads to the intact key, so the link itself is the only ground for
             // refusing it.
             std::filesystem::rename(f, f + ".moved");
             std::filesystem::create_symlink(f + ".moved", f);
         },
         "是符号链接"},
        {"a folder",
         [](const std::string&, const std::string& f) {
             // The file has to go first, as a folder cannot be created over it.
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         "不是普通文件"},
        {"a linked key folder",
         [](const std::string& d, const std::string&) {
             // The key file is still a regular file of the right size when reached through the
             // link; only its folder is wrong.
             std::filesystem::rename(d, d + ".real");
             std::filesystem::create_directory_symlink(d + ".real", d);
         },
         "密钥文件夹是符号链接"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, such as links and renamed copies, so that each case
        // begins with an intact key file. Links are removed without following them.
        std::filesystem::remove_all(dir.path().toStdString() + "/data-home");
        save_key_in_an_earlier_run();
        c.damage(key_dir(), key_path());
        // Joins the types of folder and file with the key's bytes. symlink_status() does not
        // follow links, so a link replaced by a copy of its target would show up even with equal
        // bytes. The ".real" folder exists in the last case only and adds nothing in the others.
        const auto snapshot = [this] {
            const std::string link_dir = key_dir() + ".real/secret.key";
            return std::to_string(
                       static_cast<int>(std::filesystem::symlink_status(key_dir()).type())) +
                   std::to_string(
                       static_cast<int>(std::filesystem::symlink_status(key_path()).type())) +
                   read_bytes(key_path()) + read_bytes(link_dir);
        };
        const std::string before = snapshot();

        boxes.shown.clear();
        // On the first case there is no window yet, so none is asked for its messages; later cases
        // restart the one that is there. Lines of earlier cases are skipped by this count.
        const qsizetype earlier_lines = window ? messages().size() : 0;
        ASSERT_NE(window ? restart() : start_window(), nullptr) << "start-up was refused";
        process_events();
        // The trouble is only logged; a box would hold up every start.
        EXPECT_TRUE(boxes.shown.empty());

        const QStringList told = unusable_lines(earlier_lines);
        ASSERT_EQ(told.size(), 1) << messages().join('\n').toStdString();
        EXPECT_TRUE(told[0].contains(QString::fromUtf8(c.reason))) << told[0].toStdString();
        EXPECT_TRUE(api_entry()->text().isEmpty()) << "no key, and never the envelope, is in use";
        // The saved entry is still listed under its name; only its secret is out of reach.
        EXPECT_EQ(name_entry()->text(), KEY_NAME);

        // Choosing the relay or the key again does not say it again.
        choose(relay_combo(), QStringLiteral("真实中转"));
        choose(saved_combo(), KEY_NAME);
        EXPECT_EQ(unusable_lines(earlier_lines).size(), 1);

        // A new key is refused for the same reason; nothing is replaced.
        api_entry()->setText(QStringLiteral("sk-typed"));
        // The stored form of the key, compared after the refusal to show that the failed save did
        // not overwrite it.
        const QString secret_before = window->store().keys(1).value(0).secret;
        click(QStringLiteral("保存KEY"));
        ASSERT_FALSE(boxes.shown.empty());
        const QString refusal = boxes.shown.back().text;
        EXPECT_TRUE(refusal.startsWith(QStringLiteral("本机密钥文件不可用：")) &&
                    refusal.contains(QString::fromUtf8(c.reason)) &&
                    refusal.endsWith(QStringLiteral("；无法保存新的 Key")))
            << refusal.toStdString();
        EXPECT_EQ(window->store().keys(1).size(), 1);
        EXPECT_EQ(window->store().keys(1).value(0).secret, secret_before);

        // Covers the start, the choices and the refused save together: none of them may repair,
        // replace or delete anything.
        EXPECT_EQ(snapshot(), before) << "the key file and folder are left as they are";
        EXPECT_EQ(server.request_count(), 0u);
    }
}

TEST_F(UnusableKeyFile, JobsWithoutAKeyRunAndAJobNeedingTheSavedKeyFailsBeforeAnyRequest) {
    save_key_in_an_earlier_run();
    // One byte short of the 32 a key file must have, so a check that merely asks for a non-empty
    // file would let it through.
    std::ofstream(key_path(), std::ios::binary | std::ios::trunc) << std::string(31, 'k');
    ASSERT_NE(start_window(), nullptr);
    process_events();
    const QStringList told = unusable_lines();
    ASSERT_EQ(told.size(), 1);

    // Converting images needs no key, so the damaged file must not stand in its way.
    const ShownBox converted = run_job(QStringLiteral("格式转换"), image_folder());
    EXPECT_EQ(converted.title, QStringLiteral("完成")) << converted.text.toStdString();

    const ShownBox failed = run_job(QStringLiteral("AI补视频"), video_input());
    EXPECT_EQ(failed.title, QStringLiteral("执行失败"));
    // The job fails with the very line logged at start-up, so the user meets one wording for one
    // cause.
    EXPECT_EQ(failed.text, told[0]);
    EXPECT_EQ(messages().last(), QStringLiteral("执行失败：") + told[0]);
    EXPECT_EQ(server.request_count(), 0u) << "nothing reached the relay";
    // Still 31 bytes: neither job rewrote the file.
    EXPECT_EQ(std::filesystem::file_size(key_path()), 31u);
}

TEST_F(UnusableKeyFile, ADeletedKeyFileNeverSendsTheEnvelopeAndSavingMakesANewOne) {
    save_key_in_an_earlier_run();
    ASSERT_TRUE(std::filesystem::remove(key_path()));
    ASSERT_NE(start_window(), nullptr);
    process_events();

    const QString expected = QStringLiteral("本机密钥文件不可用：%1（文件或文件夹不存在）")
                                 .arg(QString::fromStdString(key_path())) +
                             UNUSABLE_SUFFIX;
    // Comparing the whole list checks the text, the path in it and that it was logged just once.
    EXPECT_EQ(unusable_lines(), QStringList{expected});
    EXPECT_TRUE(api_entry()->text().isEmpty());

    const ShownBox failed = run_job(QStringLiteral("AI补视频"), video_input());
    EXPECT_EQ(failed.title, QStringLiteral("执行失败"));
    EXPECT_EQ(failed.text, expected);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(key_path())) << "neither start nor job makes a key";

    // Saving the key again is a first use: a new key file is made and the
    // key works from then on.
    api_entry()->setText(QStringLiteral("sk-renewed"));
    // A missing key file may be created here, whereas a damaged one makes the same button refuse,
    // as the first test shows.
    click(QStringLiteral("保存KEY"));
    EXPECT_TRUE(std::filesystem::exists(key_path()));
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-renewed"));
    // The same job and input as the failed run above, so the renewed key is what makes the
    // difference.
    const ShownBox done = run_job(QStringLiteral("AI补视频"), video_input());
    EXPECT_EQ(done.title, QStringLiteral("完成")) << done.text.toStdString();
    const auto chats = server.requests_to("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    // The relay receives the key as it was typed, not the form in which it is stored.
    EXPECT_EQ(chats[0].header("Authorization"), "Bearer sk-renewed");
    // Checks every request the server received, not just the chat.
    EXPECT_FALSE(any_request_carried("sodium:"));
}

// Both tests use the same catalog: one has it in place before the start, the other writes it while
// the window is running.
class DeepCatalog : public RelayPanelTest {
  protected:
    // A catalog whose one record holds 100,000 arrays inside each other
    // (about 200 KB), which would overflow the stack of a recursive reader.
    static std::string deep_catalog() {
        const std::size_t depth = 100000;
        // The brackets are balanced and the record is otherwise plain, so the text is valid JSON
        // and its depth is the only reason to refuse it.
        return R"({"version": 1, "relays": [{"id": 1, "name": "深", "x": )" +
               std::string(depth, '[') + std::string(depth, ']') + "}]}";
    }
};

TEST_F(DeepCatalog, IsRefusedAtStartUpWithTheReadersMessage) {
    write_catalog(deep_catalog());
    // Started directly, because a refused start leaves no window to ask: the result carries the
    // exit code, and the box holds the message.
    const StartResult result = start_app(paths, boxes, [] { return true; });
    EXPECT_EQ(result.app, nullptr);
    EXPECT_EQ(result.exit_code, 1);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("中转配置读取失败：JSON 嵌套过深"));
}

TEST_F(DeepCatalog, WrittenIntoARunningProgramIsLoggedByTheWatcher) {
    ASSERT_NE(start_window(), nullptr);
    write_catalog(deep_catalog(), 3);
    // Polled by hand, so the test does not wait for the watcher's own turn.
    window->poll_relay_config();
    // The reader's message is the same as at start-up; the watcher only puts its own words in
    // front.
    EXPECT_EQ(messages().last(),
              QStringLiteral("中转配置自动读取失败：中转配置读取失败：JSON 嵌套过深"));
    // The relays loaded at start-up stay in the list, so a bad catalog does not empty it, and the
    // user is not interrupted by a box.
    EXPECT_EQ(items_of(relay_combo()), shipped_relay_entries());
    EXPECT_TRUE(boxes.shown.empty());
}

}  // namespace
