// The background pool: detached threads taking tasks from one queue.
#include "desktop_app/jobs/background.h"
#include "desktop_app/jobs/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace pavro {

namespace {

class BackgroundPool {
  public:
    void start(std::function<void()> work, Urgency urgency) {
        std::unique_lock lock(_mutex);
        // An urgent task goes first, so no queued task is served before it.
        if (urgency == Urgency::Now) {
            _queue.push_front(std::move(work));
        } else {
            _queue.push_back(std::move(work));
        }
        // Each waiting or starting thread takes one task: are there enough?
        if (_queue.size() <= _idle + _starting) {
            _ready.notify_one();
            return;
        }
        if (_threads >= BACKGROUND_THREADS && urgency != Urgency::Now) {
            return;
        }
        ++_threads;
        ++_starting;
        lock.unlock();
        std::thread([this] { _serve(); }).detach();
    }

    std::size_t threads() {
        std::lock_guard lock(_mutex);
        return _threads;
    }

  private:
    void _serve() {
        set_current_thread_name("pavro-task");
        std::unique_lock lock(_mutex);
        --_starting;
        for (;;) {
            if (_queue.empty()) {
                // A thread started beyond the pool's size for an urgent task
                // leaves once nothing waits, so the pool shrinks back.
                if (_threads > BACKGROUND_THREADS) {
                    --_threads;
                    return;
                }
                ++_idle;
                _ready.wait(lock, [this] { return !_queue.empty(); });
                --_idle;
            }
            std::function<void()> work = std::move(_queue.front());
            _queue.pop_front();
            lock.unlock();
            try {
                work();
            } catch (...) {
            }
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex _mutex;
    std::condition_variable _ready;
    std::deque<std::function<void()>> _queue;
    std::size_t _threads = 0;   // started and not left
    std::size_t _idle = 0;      // waiting for a task
    std::size_t _starting = 0;  // started, not yet serving
};

// Never destroyed: its threads may still run while the process ends.
BackgroundPool& pool() {
    static auto* instance = new BackgroundPool;
    return *instance;
}

}  // namespace

void run_in_background(std::function<void()> work, Urgency urgency) {
    pool().start(std::move(work), urgency);
}

std::size_t background_thread_count() {
    return pool().threads();
}

}  // namespace pavro
