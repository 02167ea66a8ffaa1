// Fork, run, SIGKILL, check.
#include "tests/support/kill_trials.h"

#include <gtest/gtest.h>

#include <QFile>

#include <random>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pavro::testing {

// Each trial forks a fresh child, kills it after a random delay, reaps it and only then runs
// `check` in the parent. The ASSERT macros return from this function, so a failed fork or wait
// also ends the remaining trials.
void kill_during(int trials, std::chrono::microseconds longest, const std::function<void()>& work,
                 const std::function<void(int trial)>& check) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long long> delay(0, longest.count());
    for (int trial = 0; trial < trials; ++trial) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << "fork failed";
        if (child == 0) {
            // The child must not return into the test runner; _exit also skips the exit handlers
            // and stdio buffers copied from the parent.
            try {
                for (;;) {
                    work();
                }
            } catch (...) {
                ::_exit(3);
            }
        }
        ::usleep(static_cast<useconds_t>(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with status "
                                         << WEXITSTATUS(status) << " in trial " << trial;
        check(trial);
        // A fatal failure inside `check` returns only from `check`, so it has to be asked for
        // here.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
    }
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

}  // namespace pavro::testing
