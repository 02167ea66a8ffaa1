// The background pool: bounded for ordinary tasks, never making the job wait,
// and results handed back on the UI thread only while the window is there.
#include "desktop_app/jobs/background.h"
#include "tests/jobs/activity_fixture.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

using namespace pavro;
using namespace std::chrono_literals;

namespace {

// Holds every task that waits on it until released. Tasks share it: a
// released task may still be leaving wait() when the test ends.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(_mutex);
        ++_waiting;
        _changed.notify_all();
        _changed.wait(lock, [this] { return _open; });
    }
    bool wait_for_waiting(int count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 5s, [&] { return _waiting >= count; });
    }
    int waiting() {
        std::lock_guard lock(_mutex);
        return _waiting;
    }
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }

  private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _waiting = 0;
    bool _open = false;
};

TEST(Background, OrdinaryTasksShareABoundedPoolAndTheJobNeverWaitsBehindThem) {
    const auto shared_gate = std::make_shared<Gate>();
    Gate& gate = *shared_gate;
    for (int i = 0; i < 10; ++i) {
        run_in_background([shared_gate] { shared_gate->wait(); });
    }
    ASSERT_TRUE(gate.wait_for_waiting(static_cast<int>(BACKGROUND_THREADS)));
    std::this_thread::sleep_for(50ms);  // room for a (wrong) fifth thread to start
    EXPECT_EQ(gate.waiting(), static_cast<int>(BACKGROUND_THREADS));
    EXPECT_EQ(background_thread_count(), BACKGROUND_THREADS);

    // Shared with the task, which may still be inside set_value when the
    // test has seen the result and ends.
    const auto job_ran = std::make_shared<std::promise<void>>();
    run_in_background([job_ran] { job_ran->set_value(); }, Urgency::Now);
    EXPECT_EQ(job_ran->get_future().wait_for(5s), std::future_status::ready);

    gate.open();
    ASSERT_TRUE(gate.wait_for_waiting(10));
    // The extra thread of the job leaves once the queue is empty.
    for (int i = 0; i < 100 && background_thread_count() > BACKGROUND_THREADS; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(background_thread_count(), BACKGROUND_THREADS);
}

TEST(Background, ATaskThatThrowsDoesNotTakeItsThreadDown) {
    for (std::size_t i = 0; i < 2 * BACKGROUND_THREADS; ++i) {
        run_in_background([] { throw std::runtime_error("lost"); });
    }
    const auto after = std::make_shared<std::promise<void>>();
    run_in_background([after] { after->set_value(); });
    EXPECT_EQ(after->get_future().wait_for(5s), std::future_status::ready);
}

class BackgroundPost : public pavro::testing::ActivityTest {
  protected:
    void SetUp() override {
        activity->attach(
            &target, [](std::uint64_t, const QString&) {}, [](const QString&, int) {});
    }
};

TEST_F(BackgroundPost, TheResultArrivesOnTheUiThread) {
    std::thread::id worked_on, delivered_on;
    int delivered = 0;
    run_then_post<int>(
        activity,
        [&worked_on] {
            worked_on = std::this_thread::get_id();
            return 42;
        },
        [&](int value) {
            delivered_on = std::this_thread::get_id();
            delivered = value;
        });
    for (int i = 0; i < 500 && delivered == 0; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(delivered, 42);
    EXPECT_EQ(delivered_on, std::this_thread::get_id());
    EXPECT_NE(worked_on, std::this_thread::get_id());
}

TEST_F(BackgroundPost, AResultIsDroppedOnceTheWindowHasGone) {
    std::promise<void> worked;
    std::promise<void> release;
    bool delivered = false;
    run_then_post<int>(
        activity,
        [&] {
            worked.set_value();
            release.get_future().wait();
            return 1;
        },
        [&delivered](int) { delivered = true; });
    worked.get_future().wait();
    activity->detach();
    release.set_value();
    for (int i = 0; i < 50; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_FALSE(delivered);
}

}  // namespace
