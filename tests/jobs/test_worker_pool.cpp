// WorkerPool: start order, completion order, cancellation, errors, shutdown.
#include "desktop_app/jobs/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

using namespace pavro;
using namespace std::chrono_literals;

// Checks how WorkerPool takes tasks in, runs them and hands results back. submit numbers tasks
// from 0; next_completed waits for a finished one, gives its index with a value, an error or the
// cancelled mark, and comes back empty once all have been handed out. Promises and counters hold
// tasks at known points, so that the checks depend little on thread speed.
TEST(WorkerPool, TasksStartInSubmissionOrderAndCompleteInCompletionOrder) {
    std::promise<void> release_first;
    std::shared_future<void> first_released = release_first.get_future().share();
    std::vector<std::size_t> started;
    std::mutex started_mutex;
    {
        WorkerPool<int> pool("pavro-test", 1);
        pool.submit([&] {
            std::lock_guard l(started_mutex);
            started.push_back(0);
            return 0;
        });
        pool.submit([&] {
            std::lock_guard l(started_mutex);
            started.push_back(1);
            return 1;
        });
        for (int i = 0; i < 2; ++i) {
            auto c = pool.next_completed();
            ASSERT_TRUE(c.has_value());
            EXPECT_EQ(c->index, static_cast<std::size_t>(i));
            EXPECT_EQ(*c->value, i);
        }
        EXPECT_FALSE(pool.next_completed().has_value());
    }
    // Read without the mutex, since the pool is gone and no task can still be writing.
    EXPECT_EQ(started, (std::vector<std::size_t>{0, 1}));

    // With two threads, a quick task submitted second completes first.
    WorkerPool<int> pool("pavro-test", 2);
    pool.submit([first_released] {
        first_released.wait();
        return 10;
    });
    pool.submit([] { return 20; });
    auto first = pool.next_completed();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->index, 1u);
    // Set only after the second task has come back; earlier, either one could finish first.
    release_first.set_value();
    auto second = pool.next_completed();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->index, 0u);
    EXPECT_EQ(*second->value, 10);
}

TEST(WorkerPool, ErrorsArriveWithTheirTaskAndDoNotStopThePool) {
    WorkerPool<int> pool("pavro-test", 2);
    // The return type is spelled out because a body that only throws would be deduced as void.
    pool.submit([]() -> int { throw std::runtime_error("item failed"); });
    pool.submit([] { return 7; });
    int errors = 0, values = 0;
    while (auto c = pool.next_completed()) {
        if (c->error) {
            ++errors;
            // The two tasks may come back in either order, so the index tells which one failed.
            EXPECT_EQ(c->index, 0u);
            EXPECT_THROW(std::rethrow_exception(c->error), std::runtime_error);
        } else {
            ++values;
            EXPECT_EQ(*c->value, 7);
        }
    }
    EXPECT_EQ(errors, 1);
    EXPECT_EQ(values, 1);
}

TEST(WorkerPool, CancelledTasksNeverRunAndAreReportedOnce) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    WorkerPool<int> pool("pavro-test", 1);
    std::promise<void> blocker_started;
    pool.submit([&] {
        blocker_started.set_value();
        released.wait();
        ++ran;
        return 0;
    });
    // Waits until the only thread is inside the blocker. A blocker still in the queue would be
    // cancelled too, making six.
    blocker_started.get_future().wait();
    for (int i = 0; i < 5; ++i) {
        pool.submit([&] {
            ++ran;
            return 1;
        });
    }
    EXPECT_EQ(pool.cancel_pending(), 5u);
    // Released only after the cancel; sooner, the thread could go on to run queued tasks.
    release.set_value();
    int cancelled = 0, completed = 0;
    while (auto c = pool.next_completed()) {
        c->cancelled ? ++cancelled : ++completed;
    }
    EXPECT_EQ(cancelled, 5);
    EXPECT_EQ(completed, 1);
    EXPECT_EQ(ran.load(), 1);
}

TEST(WorkerPool, DestructionWaitsForRunningTasksAndDropsTheRest) {
    std::atomic<int> finished{0};
    std::atomic<int> started{0};
    {
        WorkerPool<int> pool("pavro-test", 2);
        for (int i = 0; i < 10; ++i) {
            pool.submit([&] {
                ++started;
                std::this_thread::sleep_for(50ms);
                ++finished;
                return 0;
            });
        }
        // Both threads must have begun a task before the pool is destroyed. With nothing started,
        // the checks below would pass emptily: 0 equals 0 and is below 10.
        while (started.load() < 2) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(finished.load(), started.load());  // nothing left running
    EXPECT_LT(started.load(), 10);
}

namespace {

// The name the system keeps for the calling thread.
std::string current_thread_name() {
#ifdef _WIN32
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up at run time because older Windows versions lack this function, and a direct import
    // would keep the program from starting there.
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) {
        return "<this Windows names no threads>";
    }
    PWSTR wide = nullptr;
    if (FAILED(get_description(GetCurrentThread(), &wide))) {
        return "<GetThreadDescription failed>";
    }
    std::string name;
    for (const wchar_t* c = wide; *c != L'\0'; ++c) {
        name.push_back(static_cast<char>(*c));  // the pools' names are ASCII
    }
    // GetThreadDescription allocates the string and leaves it to the caller to free, here once it
    // is copied.
    LocalFree(wide);
    return name;
#else
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
#endif
}

}  // namespace

TEST(WorkerPool, ThreadsCarryThePoolName) {
    WorkerPool<std::string> pool("pavro-collect", 3);
    EXPECT_EQ(pool.thread_count(), 3u);
    // Run as a task so that the name is read on a pool thread, not on the test's own.
    pool.submit([] { return current_thread_name(); });
    auto c = pool.next_completed();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c->value, "pavro-collect");
}
