// User-bound secret protection without DPAPI: the envelope, the per-user key
// file and its rules (made once, never replaced), and what must be refused.
#include "desktop_app/platform/base64.h"
#include "desktop_app/platform/platform_error.h"
#include "desktop_app/platform/secret_protection.h"
#include "desktop_app/platform/user_key_file.h"
#include "tests/platform/scoped_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pavro {
namespace {

// Exercises sealing and opening of user secrets against real key files under a temporary data
// folder. The fixture points XDG_DATA_HOME there, so a test starts without a key and its first
// protect_user_secret call makes one. Later steps damage envelopes, switch to another data folder,
// delete the key, or put something unusable in its place. Two outcomes are kept apart: an envelope
// the present key cannot open gives an empty optional, while a missing or unusable key file throws
// UserKeyUnavailable with the path concerned. The last test races threads and then processes for
// the first use.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// lstat looks at the path itself, so a symbolic link would show its own mode and not its target's.
// The mask drops the file type bits, which leaves a value that compares directly with 0700 or
// 0600.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// Runs `call` on its own thread and returns its outcome, or fails the test
// when it has not returned within a generous bound (a read that blocks).
// A call blocked on a FIFO in the key file's place is then released.
std::string bounded(std::function<std::string()> call) {
    // launch::async forces a real thread. A deferred call would not start until get(), and
    // wait_for would then never report it as ready.
    auto outcome = std::async(std::launch::async, std::move(call));
    if (outcome.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the call blocked";
        // With O_NONBLOCK this open fails at once when nobody is reading, instead of blocking in
        // turn. If the call is stuck opening the FIFO, a writer lets it through, and the close
        // then gives it end of file.
        const int writer = ::open(user_key_path().c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) {
            ::close(writer);
        }
    }
    // get() waits for the call to finish, which is why a blocked reader has to be released first.
    // An exception thrown by the call comes out here.
    return outcome.get();
}

class SecretProtectionTest : public ::testing::Test {
  protected:
    // Declared first because the members below build their paths from it; it is also destroyed
    // last, after data_home.
    testing::TempFolder temp;
    testing::ScopedEnv data_home{"XDG_DATA_HOME", temp / "data-home"};
    // Both paths are fixed when the fixture is built. A later data_home.set() does not move them,
    // so tests that switch folders must not use them for the new place.
    const std::string key_dir = temp / "data-home/PavroAI";
    const std::string key_path = key_dir + "/secret.key";
};

TEST_F(SecretProtectionTest, RoundTripsAnyBytes) {
    // The explicit length 4 keeps the bytes after the embedded NUL, which a plain literal would
    // cut to "a".
    const std::string secrets[] = {
        "sk-test-1234567890", "", "中文密钥", std::string("a\0b\xff", 4), std::string(10000, 'k'),
    };
    for (const std::string& secret : secrets) {
        const std::string envelope = protect_user_secret(secret);
        const auto back = unprotect_user_secret(envelope);
        // The empty secret must come back as a present but empty string, since an empty optional
        // means refusal.
        ASSERT_TRUE(back.has_value()) << envelope;
        EXPECT_EQ(*back, secret);
    }
}

TEST_F(SecretProtectionTest, EnvelopeIsPrefixAndStrictBase64WithoutTheSecret) {
    const std::string secret = "sk-live-abcdef0123456789";
    const std::string envelope = protect_user_secret(secret);
    ASSERT_EQ(envelope.rfind("sodium:", 0), 0U) << envelope;
    // 7 is the length of "sodium:".
    const auto blob = base64_decode(envelope.substr(7));
    ASSERT_TRUE(blob.has_value());
    // The secret has 24 bytes here, so the blob has 24 + 16 + 24 = 64: encryption adds no padding
    // that depends on the length.
    EXPECT_EQ(blob->size(), 24 + 16 + secret.size()) << "nonce, MAC and ciphertext";
    EXPECT_EQ(blob->find(secret), std::string::npos);
    // This catches a secret that was Base64-encoded on its own; the search above catches one lying
    // raw inside the blob.
    EXPECT_EQ(envelope.find(base64_encode(secret)), std::string::npos);
    EXPECT_NE(protect_user_secret(secret), envelope) << "each envelope has a fresh nonce";
}

// The key file problem that opening `envelope` reports; empty when none is.
std::optional<UserKeyUnavailable> key_problem_of(const std::string& envelope) {
    try {
        // The result is dropped on purpose: an envelope refused with an empty optional also counts
        // as "no key problem", so callers check refusal separately.
        unprotect_user_secret(envelope);
    } catch (const UserKeyUnavailable& e) {
        return e;
    }
    return std::nullopt;
}

TEST_F(SecretProtectionTest, KeyIsMadeOnceInThePrivateDataFolder) {
    EXPECT_EQ(user_key_path(), key_path);
    // Without a key nothing sealed can be opened, and that is said, not hidden.
    const auto missing = key_problem_of("sodium:" + base64_encode(std::string(60, 'x')));
    // The 60 bytes exceed the 40 of nonce and MAC, so the envelope is not refused for its length
    // and the missing key is what gets reported.
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->path(), key_path);
    EXPECT_EQ(missing->system_error(), ENOENT);
    EXPECT_FALSE(std::filesystem::exists(key_path)) << "reading never makes a key";

    const std::string first = protect_user_secret("one");
    const std::string key = read_file(key_path);
    EXPECT_EQ(key.size(), 32U);
    EXPECT_EQ(mode_of(key_dir), 0700U);
    EXPECT_EQ(mode_of(key_path), 0600U);

    // This save has to find and use the existing key. Replacing it would leave `first` impossible
    // to open, which the check of its text below would show.
    protect_user_secret("two");
    EXPECT_EQ(read_file(key_path), key) << "an existing key is kept";
    EXPECT_EQ(*unprotect_user_secret(first), "one");

    std::vector<std::string> left_over;
    // The whole folder is listed, so the comparison shows both that the key is there and that
    // nothing lies beside it.
    for (const auto& entry : std::filesystem::directory_iterator(key_dir)) {
        left_over.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left_over, std::vector<std::string>{"secret.key"}) << "no temporary file is left";
}

TEST_F(SecretProtectionTest, DataFolderDefaultsToTheHomeFolder) {
    data_home.set(std::nullopt);
    // HOME is redirected before the save below, so the key lands in the temporary folder and not
    // in the home of whoever runs the tests.
    testing::ScopedEnv home("HOME", temp / "home");
    EXPECT_EQ(user_key_dir(), temp / "home/.local/share/PavroAI");
    data_home.set("relative/data");  // not absolute: ignored, as the standard says
    EXPECT_EQ(user_key_dir(), temp / "home/.local/share/PavroAI");
    // Nothing in this test creates the folders under HOME, so saving has to make the whole chain
    // of parents itself.
    protect_user_secret("x");
    EXPECT_TRUE(std::filesystem::exists(temp / "home/.local/share/PavroAI/secret.key"));
}

TEST_F(SecretProtectionTest, WhatTheUsersKeyCannotOpenIsRefusedNotThrown) {
    const std::string envelope = protect_user_secret("sk-mine");
    const std::string blob = *base64_decode(envelope.substr(7));

    // "sk-mine" has 7 bytes, so the blob has 24 + 16 + 7 = 47. The 39-byte piece is one short of
    // nonce and MAC; the truncated one has 46 and lacks only its last byte.
    std::vector<std::string> refused = {
        "sodium:",                                                   // empty
        "sodium:not base64!",                                        // not Base64
        "sodium:" + base64_encode(blob.substr(0, 39)),               // shorter than nonce and MAC
        "sodium:" + base64_encode(blob.substr(0, blob.size() - 1)),  // truncated
        "dpapi:" + envelope.substr(7),                               // another platform's envelope
        envelope.substr(7),                                          // no prefix
    };
    // The steps hit offsets 0, 9 and 18 in the nonce, 27 and 36 in the MAC, and 45 in the
    // ciphertext. A shorter secret could leave the ciphertext untouched.
    for (std::size_t i = 0; i < blob.size(); i += 9) {  // damage anywhere: nonce, MAC, ciphertext
        std::string damaged = blob;
        // One flipped bit is the smallest possible damage, and it keeps the length valid, so only
        // authentication can notice it.
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        refused.push_back("sodium:" + base64_encode(damaged));
    }
    // The key exists since the first line of the test, so an exception here would be wrong as well
    // and would fail the test.
    for (const std::string& text : refused) {
        EXPECT_FALSE(unprotect_user_secret(text).has_value()) << text;
    }
}

TEST_F(SecretProtectionTest, AnotherUsersEnvelopeIsRefused) {
    const std::string theirs = protect_user_secret("sk-theirs");
    // Another data folder stands in for another user: same process, but a different key file.
    data_home.set(temp / "other-user");
    EXPECT_TRUE(key_problem_of(theirs).has_value()) << "no key here yet";
    protect_user_secret("sk-mine");  // this user's own key now exists
    EXPECT_FALSE(unprotect_user_secret(theirs).has_value());
}

TEST_F(SecretProtectionTest, ADeletedKeyFileIsReportedAndMadeAfreshOnlyBySaving) {
    const std::string sealed = protect_user_secret("sk-before");
    ASSERT_TRUE(std::filesystem::remove(key_path));
    const auto gone = key_problem_of(sealed);
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->system_error(), ENOENT);
    // A key made by the failed read would turn the clear report into a mere refusal at the next
    // attempt.
    EXPECT_FALSE(std::filesystem::exists(key_path));

    // Saving again is a first use: a new key is made, which cannot open what
    // the lost one sealed.
    const std::string fresh = protect_user_secret("sk-after");
    EXPECT_EQ(*unprotect_user_secret(fresh), "sk-after");
    EXPECT_FALSE(unprotect_user_secret(sealed).has_value());
}

TEST_F(SecretProtectionTest, AnUnusableKeyFileIsNeverReplaced) {
    // `make` runs in an empty key folder and puts the unusable thing at the key path; `reason` is
    // a part of the text that problem() must contain. The lambdas capture nothing, so they convert
    // to plain function pointers.
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
        const char* reason;
    };
    // A usable key has exactly 32 bytes. The 33-byte case shows that a longer file is refused and
    // not cut to size.
    const Case cases[] = {
        {"a folder in its place", [](const std::string& p) { ::mkdir(p.c_str(), 0700); },
         "不是普通文件"},
        {"too short", [](const std::string& p) { write_file(p, std::string(10, 'k')); },
         "大小为 10 字节"},
        {"empty", [](const std::string& p) { write_file(p, ""); }, "大小为 0 字节"},
        {"too long", [](const std::string& p) { write_file(p, std::string(33, 'k')); },
         "大小为 33 字节"},
        {"a symbolic link", [](const std::string& p) { (void)!::symlink("/dev/null", p.c_str()); },
         "符号链接"},
        {"a link to a real key",
         [](const std::string& p) {
             // The target is a well-formed 32-byte key, so the link itself is the only possible
             // reason for refusal.
             write_file(p + ".real", std::string(32, 'k'));
             (void)!::symlink((p + ".real").c_str(), p.c_str());
         },
         "符号链接"},
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "不是普通文件"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh folder. remove_all deletes a symbolic link itself and
        // never its target, so /dev/null is not touched.
        std::filesystem::remove_all(key_dir);
        ASSERT_TRUE(std::filesystem::create_directories(key_dir));
        ::chmod(key_dir.c_str(), 0700);
        c.make(key_path);
        // The type is checked first because reading the FIFO here would block the test outside
        // bounded().
        const std::string before =
            std::filesystem::is_regular_file(key_path) ? read_file(key_path) : "";
        // symlink_status does not follow links, so replacing a link by a regular file would show
        // as a changed type.
        const auto status_before = std::filesystem::symlink_status(key_path).type();

        // Attempt 0 saves and attempt 1 opens. Both must report the problem, and the second also
        // shows that the first did not repair the file.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const std::string outcome = bounded([attempt]() -> std::string {
                try {
                    if (attempt == 0) {
                        protect_user_secret("sk-new");
                    } else {
                        unprotect_user_secret("sodium:" + base64_encode(std::string(60, 'x')));
                    }
                    // This text cannot begin with the key path and "|", so a call that wrongly
                    // succeeds fails the expectations below.
                    return "<no error>";
                } catch (const UserKeyUnavailable& e) {
                    return e.path() + "|" + e.problem();
                }
            });
            EXPECT_EQ(outcome.rfind(key_path + "|", 0), 0U) << "attempt " << attempt;
            EXPECT_NE(outcome.find(c.reason), std::string::npos) << outcome;
        }
        EXPECT_EQ(std::filesystem::symlink_status(key_path).type(), status_before);
        if (status_before == std::filesystem::file_type::regular) {
            EXPECT_EQ(read_file(key_path), before);
        }
    }
}

TEST_F(SecretProtectionTest, KeyFolderMustBeTheUsersOwn) {
    std::filesystem::create_directories(temp / "real");
    std::filesystem::create_directories(temp / "data-home");
    // Only the last folder is a link, and it leads to a valid 32-byte key, so nothing but the link
    // can cause the refusal. Its parent has to exist before the link can be made.
    std::filesystem::create_directory_symlink(temp / "real", key_dir);
    write_file(temp / "real/secret.key", std::string(32, 'k'));
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            if (attempt == 0) {
                protect_user_secret("x");
            } else {
                unprotect_user_secret("sodium:" + base64_encode(std::string(60, 'x')));
            }
            ADD_FAILURE() << "a linked key folder was used, attempt " << attempt;
        } catch (const UserKeyUnavailable& e) {
            // The reported path is the folder, not the key file inside it, because the folder is
            // what the user has to put right.
            EXPECT_EQ(e.path(), key_dir);
            EXPECT_NE(e.problem().find("符号链接"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(read_file(temp / "real/secret.key"), std::string(32, 'k'));
    EXPECT_TRUE(std::filesystem::is_symlink(key_dir));
}

TEST_F(SecretProtectionTest, ConcurrentFirstUseEndsWithOneKey) {
    // Threads of one process...
    std::vector<std::string> envelopes(8);
    {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < envelopes.size(); ++i) {
            // The vector has its full size before the threads start and each thread writes only
            // its own element, so no lock is needed.
            threads.emplace_back(
                [&envelopes, i] { envelopes[i] = protect_user_secret("t" + std::to_string(i)); });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    // Each envelope has to open with the one key now on disk. A thread that sealed with its own
    // key and then lost the race would have produced something nobody can open.
    for (std::size_t i = 0; i < envelopes.size(); ++i) {
        const auto back = unprotect_user_secret(envelopes[i]);
        ASSERT_TRUE(back.has_value()) << "thread " << i << " used a key that lost";
        EXPECT_EQ(*back, "t" + std::to_string(i));
    }

    // ...and separate processes racing for a fresh folder.
    data_home.set(temp / "race");
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < 6; ++i) {
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t pid = ::fork();
        // The child ends through _exit, so it never runs the fixture's destructors or the rest of
        // the test, which belong to the parent.
        if (pid == 0) {
            ::close(out[0]);
            std::string envelope;
            try {
                // A failure leaves the envelope empty. The parent then reads nothing, and the
                // empty text, which has no prefix, fails its check.
                envelope = protect_user_secret("p" + std::to_string(i));
            } catch (...) {
            }
            (void)!::write(out[1], envelope.data(), envelope.size());
            ::_exit(0);
        }
        ::close(out[1]);
        // The parent has closed its write end by now. Had it kept it open, the read loop below
        // would never see end of file.
        children.emplace_back(pid, out[0]);
    }
    // Reading starts only after all six have been forked, so the children can overlap in making
    // the key.
    for (std::size_t i = 0; i < children.size(); ++i) {
        std::string envelope;
        char buffer[512];
        ssize_t got = 0;
        // A pipe may deliver data in pieces, so reading goes on until end of file. A two-byte
        // secret gives a 42-byte blob, 56 Base64 characters and 63 with the prefix.
        while ((got = ::read(children[i].second, buffer, sizeof buffer)) > 0) {
            envelope.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(children[i].second);
        ::waitpid(children[i].first, nullptr, 0);
        const auto back = unprotect_user_secret(envelope);
        ASSERT_TRUE(back.has_value()) << "process " << i << ": " << envelope;
        EXPECT_EQ(*back, "p" + std::to_string(i));
    }
}

}  // namespace
}  // namespace pavro
