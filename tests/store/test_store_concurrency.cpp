// The store shared by many threads: no log line lost, no lock failure, and a
// close in the middle of it all fails the late callers cleanly.
#include "desktop_app/store/store.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace pavro {
namespace {

using testing::RawDb;
using StoreThreads = testing::StoreTest;

// Drives one store from many threads, then reads the database file through a separate RawDb, so
// the checks do not rest on the store's own answers. The first test mixes log lines with settings
// and reads, and expects no exception and no lost line. The second closes the store while eight
// threads add lines, and expects each call either to store its line or to throw StoreError. Both
// join their threads before checking the totals and the file.
TEST_F(StoreThreads, ThirtyThreadsLoggingAtOnceLoseNoLine) {
    constexpr int THREADS = 30;
    constexpr int LINES = 100;
    auto store = open();
    std::atomic<int> failures{0};
    std::string first_failure;
    std::mutex failure_mutex;
    // Holds the threads back until all thirty exist; otherwise the early ones could finish before
    // the last had started.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < LINES; ++i) {
                try {
                    store->add_log(QString("线程 %1 行 %2").arg(t).arg(i));
                    if (i % 10 == 0) {  // readers and other writers in between
                        store->set_setting(QString("thread.%1").arg(t), QString::number(i));
                        store->logs();
                        store->setting("thread.0");
                    }
                } catch (const std::exception& e) {
                    ++failures;
                    // The counter is atomic but the string is not, so writing it needs the lock.
                    // The read after the joins needs none.
                    const std::lock_guard lock(failure_mutex);
                    first_failure = e.what();
                }
            }
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0) << first_failure;

    RawDb raw(db_path());
    // 30 threads with 100 lines each give "3000|3000". Equal counts also show that no line was
    // stored twice.
    EXPECT_EQ(raw.dump("SELECT count(*), count(DISTINCT message) FROM logs"),
              std::to_string(THREADS * LINES) + "|" + std::to_string(THREADS * LINES));
    // Each thread's lines are in its own order.
    for (int t = 0; t < THREADS; t += 7) {
        // The space after the number keeps threads apart: the pattern for thread 0, 7, 14, 21 or
        // 28 matches that thread's lines alone.
        const std::string ids = raw.dump(
            "SELECT group_concat(message, ',') FROM (SELECT message FROM logs "
            "WHERE message LIKE '线程 " +
            std::to_string(t) + " 行 %' ORDER BY id)");
        std::string expected;
        for (int i = 0; i < LINES; ++i) {
            expected += (i ? "," : "") + std::string("线程 ") + std::to_string(t) + " 行 " +
                        std::to_string(i);
        }
        EXPECT_EQ(ids, expected);
    }
}

TEST_F(StoreThreads, CloseWhileOthersWriteFailsLateCallsCleanly) {
    auto store = open();
    std::atomic<int> stored{0};
    std::atomic<int> refused{0};
    std::atomic<int> other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                try {
                    store->add_log(QString("t%1 i%2").arg(t).arg(i));
                    ++stored;
                } catch (const StoreError& e) {
                    (e.message().contains("本地数据库已关闭") ? refused : other)++;
                }
            }
        });
    }
    // Waiting for 50 stored lines puts the close after real writes, with most of the 1600 calls
    // still to come.
    while (stored.load() < 50) {
        std::this_thread::yield();
    }
    store->close();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(stored.load() + refused.load(), 8 * 200);
    EXPECT_EQ(RawDb(db_path()).dump("SELECT count(*) FROM logs"), std::to_string(stored.load()))
        << "every call that returned stored its line";
}

}  // namespace
}  // namespace pavro
