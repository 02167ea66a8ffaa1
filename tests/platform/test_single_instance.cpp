// The per-user single-instance guard on POSIX systems: who may hold it, and
// that the operating system gives it up with the holder.
#include "desktop_app/platform/platform_error.h"
#include "desktop_app/platform/single_instance.h"
#include "tests/platform/scoped_env.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Tests the guard, the choice of its folder and the activation channel with real rivals: other
// guards in this process, forked helpers and a spawned program. try_instance_lock takes a folder
// and a name and returns a guard whose state is acquired, held elsewhere or unguarded.
// ActivationListener and request_activation talk over a Unix socket in the same folder.
// acquire_single_instance joins the two: a refused start asks a listening copy to come forward,
// and shows the notice when nobody listens. The last test keeps its guard until the process ends,
// so its place in the order matters.
extern char** environ;

namespace pavro {
namespace {

class SingleInstanceTest : public ::testing::Test {
  protected:
    testing::TempFolder temp;
    const std::string dir = temp.path();
    const std::string name = "Test.SingleInstance";
};

// A child process that takes the guard, reports, and waits to be told to end.
struct Holder {
    pid_t pid = -1;
    int release_fd = -1;

    // Returns only after the child has reported, so a caller can rely on the guard being held. Two
    // pipes link them: one byte comes back through `ready`, while `release` never carries data and
    // is only closed.
    static Holder start(const std::string& dir, const std::string& name) {
        int ready[2];
        int release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // The guard is taken after the fork, so it belongs to the child alone and the parent
            // has no share in it.
            InstanceGuard guard = try_instance_lock(dir, name);
            const char state = guard.acquired() ? 'A' : 'X';
            (void)!::write(ready[1], &state, 1);
            char ignored;
            (void)!::read(release[0], &ignored, 1);  // returns when the parent closes its end
            guard.keep_for_process_life();           // the exit alone must release it
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Stays 0 when the child dies without reporting, so the comparison with 'A' fails too.
        char state = 0;
        EXPECT_EQ(::read(ready[0], &state, 1), 1);
        EXPECT_EQ(state, 'A') << "the helper process could not take the guard";
        ::close(ready[0]);
        // The write end passes to the caller, who must close it, through end() or directly. Until
        // then the child keeps waiting.
        return Holder{pid, release[1]};
    }

    // Closing the last write end makes the child's read return. Waiting for its exit matters,
    // because the guard is certain to be free only after that.
    void end() {
        ::close(release_fd);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
};

TEST_F(SingleInstanceTest, OneHolderPerNameWithinAProcess) {
    InstanceGuard first = try_instance_lock(dir, name);
    EXPECT_EQ(first.state(), InstanceState::Acquired);
    // fcntl record locks do not conflict within one process, so this refusal demands a lock that
    // is tied to the guard and not merely to the process.
    InstanceGuard second = try_instance_lock(dir, name);
    EXPECT_EQ(second.state(), InstanceState::HeldElsewhere);
    InstanceGuard other_name = try_instance_lock(dir, name + ".other");
    EXPECT_EQ(other_name.state(), InstanceState::Acquired);

    // `first` stays in scope, so this shows that release() itself frees the name, without waiting
    // for the destructor.
    first.release();
    InstanceGuard after_release = try_instance_lock(dir, name);
    EXPECT_EQ(after_release.state(), InstanceState::Acquired);
}

TEST_F(SingleInstanceTest, AnotherProcessIsRefusedUntilTheHolderEnds) {
    Holder holder = Holder::start(dir, name);
    EXPECT_EQ(try_instance_lock(dir, name).state(), InstanceState::HeldElsewhere);
    // The second try shows that a refused attempt, whose guard is destroyed at once, does not
    // disturb the holder's lock.
    EXPECT_EQ(try_instance_lock(dir, name).state(), InstanceState::HeldElsewhere);
    holder.end();
    EXPECT_EQ(try_instance_lock(dir, name).state(), InstanceState::Acquired);
}

TEST_F(SingleInstanceTest, AKilledHolderReleasesTheGuard) {
    Holder holder = Holder::start(dir, name);
    // SIGKILL cannot be caught, so no code of the child gets to clean up and only the system can
    // free the lock.
    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    int status = 0;
    // The child has to be gone before the next try, since kill() returns without waiting for the
    // process to end.
    ASSERT_EQ(::waitpid(holder.pid, &status, 0), holder.pid);
    ::close(holder.release_fd);
    EXPECT_EQ(try_instance_lock(dir, name).state(), InstanceState::Acquired);
}

TEST_F(SingleInstanceTest, ProgramsStartedByTheHolderDoNotKeepTheGuard) {
    InstanceGuard guard = try_instance_lock(dir, name);
    ASSERT_TRUE(guard.acquired());
    pid_t child = -1;
    // argv takes pointers to non-const characters, so these are arrays and not string literals.
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    // A spawned program inherits every descriptor not marked close-on-exec. One leaked lock
    // descriptor would keep the guard held for the 30 seconds the child sleeps, well past the
    // check below.
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);

    guard.release();  // the holder gives up; the child must not hold it on
    EXPECT_EQ(try_instance_lock(dir, name).state(), InstanceState::Acquired);

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST_F(SingleInstanceTest, AFolderWithoutAccessLeavesTheProgramUnguarded) {
    // The folder is never created. The outcome is a third state, distinct from a rival holding the
    // guard, and its detail has to name the folder.
    InstanceGuard guard = try_instance_lock(dir + "/missing", name);
    EXPECT_EQ(guard.state(), InstanceState::Unguarded);
    EXPECT_NE(guard.detail().find("missing"), std::string::npos) << guard.detail();
}

TEST_F(SingleInstanceTest, LockFolderIsTheUsersRuntimeFolderOnlyWhenPrivate) {
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir);
    EXPECT_EQ(instance_lock_dir(), dir);

    const std::string shared = dir + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    // The mode given to mkdir is narrowed by the umask, so chmod sets the open permissions for
    // certain.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string link = dir + "/link";
    // The link leads to the folder that was accepted just above, so being a link is the only
    // ground for passing it over.
    ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
    // One folder others can write to, one symbolic link, one path that is not absolute: each must
    // lead to a different folder being chosen.
    for (const std::string& unsafe : {shared, link, std::string("relative/run")}) {
        runtime.set(unsafe);
        const std::string chosen = instance_lock_dir();
        EXPECT_NE(chosen, unsafe);
        // The folder chosen instead has to meet the same demands: a real folder, since lstat does
        // not follow links, with no rights for group or others, and owned by the effective user.
        struct stat info {};
        ASSERT_EQ(::lstat(chosen.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 077, 0U) << chosen;
        EXPECT_EQ(info.st_uid, ::geteuid());
    }
    struct stat info {};
    ASSERT_EQ(::stat(shared.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0777U) << "the user's own folder is not changed";
}

TEST_F(SingleInstanceTest, ALaterStartReachesTheListeningCopyOnlyWhileItListens) {
    EXPECT_FALSE(request_activation(dir, name)) << "nobody listens yet";
    std::atomic<int> requests{0};
    {
        // The handler runs while this thread waits inside request_activation, which is why the
        // counter is atomic.
        ActivationListener listener(dir, name, [&requests] { ++requests; });
        // The answer comes once the handler has run.
        EXPECT_TRUE(request_activation(dir, name));
        EXPECT_EQ(requests.load(), 1);
        EXPECT_FALSE(request_activation(dir, name + ".other"));

        // A later start is another process.
        const pid_t child = ::fork();
        // The child reports its result through its exit code. The count of 2 checked below comes
        // from the parent's own listener, since memory is not shared after the fork.
        if (child == 0) {
            ::_exit(request_activation(dir, name) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(requests.load(), 2);
    }
    EXPECT_FALSE(request_activation(dir, name)) << "a copy that stopped listening is not told";
    EXPECT_EQ(requests.load(), 2);
}

TEST_F(SingleInstanceTest, AListenerTakesOverTheSocketACrashedCopyLeftBehind) {
    std::atomic<int> requests{0};
    // A copy killed outright leaves its socket file; the next holder of the
    // guard listens there all the same.
    const pid_t child = ::fork();
    if (child == 0) {
        ActivationListener crashed(dir, name + ".crashed", [] {});
        ::_exit(0);  // no destructor: the socket file stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Without the left-over file the rest would only test an ordinary first listener.
    ASSERT_TRUE(std::filesystem::exists(dir + "/" + name + ".crashed.sock"));
    // The file exists but nobody listens behind it, so its mere presence must not be taken for a
    // running copy.
    EXPECT_FALSE(request_activation(dir, name + ".crashed"));
    // Binding a Unix socket to an existing path fails, so the listener has to clear the old file
    // away first.
    ActivationListener next(dir, name + ".crashed", [&requests] { ++requests; });
    EXPECT_TRUE(request_activation(dir, name + ".crashed"));
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(SingleInstanceTest, APeerWithoutTheRequestIsHungUpOn) {
    std::atomic<int> requests{0};
    ActivationListener listener(dir, name, [&requests] { ++requests; });
    // A raw socket is used because request_activation can only send the proper request.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/" + name + ".sock";
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    const char wrong[] = "hide\n";
    // The size without the terminating NUL, so exactly the five bytes of "hide\n" are sent.
    ASSERT_EQ(::write(fd, wrong, sizeof(wrong) - 1), static_cast<ssize_t>(sizeof(wrong) - 1));
    char answer[8];
    // A result of 0 is end of file, which means the other side closed without writing anything.
    EXPECT_EQ(::read(fd, answer, sizeof(answer)), 0) << "the listener hangs up without an answer";
    ::close(fd);
    EXPECT_EQ(requests.load(), 0);
    EXPECT_TRUE(request_activation(dir, name)) << "the listener goes on listening";
    EXPECT_EQ(requests.load(), 1);
}

// Runs last in this file on purpose: it keeps the real guard for the rest of
// the process, as the program does.
TEST_F(SingleInstanceTest, SecondAcquisitionShowsTheRunningNoticeAndRefuses) {
    // The real guard name is used below, so its folder is moved to keep the test apart from a copy
    // of the program already running for this user.
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir);
    std::vector<std::pair<std::string, std::string>> shown;
    const AlreadyRunningNotice record = [&](const std::string& title, const std::string& text) {
        shown.emplace_back(title, text);
    };

    EXPECT_TRUE(acquire_single_instance(record));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(try_instance_lock(dir, INSTANCE_MUTEX_NAME).state(), InstanceState::HeldElsewhere)
        << "the guard is kept after acquire_single_instance returns";

    // Nobody listens yet, so the refused start falls back to showing the notice.
    EXPECT_FALSE(acquire_single_instance(record));
    ASSERT_EQ(shown.size(), 1U);
    EXPECT_EQ(shown[0].first, "Pavro AI");
    EXPECT_EQ(shown[0].second, "Pavro AI已经在运行，请使用已有窗口。");

    // A second process is refused too, and is told so.
    const pid_t child = ::fork();
    if (child == 0) {
        // The child exits with 0 only if it was both refused and told; either one missing gives 1.
        bool told = false;
        const bool went_on =
            acquire_single_instance([&](const std::string&, const std::string&) { told = true; });
        ::_exit(!went_on && told ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Once the running copy listens, a later start brings it forward
    // instead of showing the notice.
    std::atomic<int> requests{0};
    // The pointer has to stay in scope, because the copy can be reached only while the listener
    // lives.
    const std::unique_ptr<ActivationListener> listener =
        listen_for_activation([&requests] { ++requests; });
    ASSERT_NE(listener, nullptr);
    // Drops the earlier notice, so the emptiness check below speaks only of the next call.
    shown.clear();
    EXPECT_FALSE(acquire_single_instance(record));
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(requests.load(), 1);
}

}  // namespace
}  // namespace pavro
