// A fixed set of named worker threads for one tool run: tasks start in
// submission order, results are taken in completion order, tasks not yet
// started can be cancelled, and destruction cancels what has not started
// and waits for what is running.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pavro {

// Gives the calling thread a name that debuggers and `top -H` show.
void set_current_thread_name(const std::string& name);

template <typename Result>
class WorkerPool {
  public:
    struct Completed {
        std::size_t index = 0;        // position in submission order
        std::optional<Result> value;  // set when the task returned
        std::exception_ptr error;     // set when the task threw
        bool cancelled = false;       // set when the task never started
    };

    WorkerPool(std::string name, std::size_t threads) : _name(std::move(name)) {
        if (threads == 0) {
            threads = 1;
        }
        _threads.reserve(threads);
        for (std::size_t i = 0; i < threads; ++i) {
            _threads.emplace_back([this] { run(); });
        }
    }

    ~WorkerPool() {
        cancel_pending();
        {
            std::lock_guard lock(_mutex);
            _closing = true;
        }
        _work_ready.notify_all();
        for (std::thread& t : _threads) {
            t.join();
        }
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t thread_count() const { return _threads.size(); }

    std::size_t submit(std::function<Result()> task) {
        std::size_t index;
        {
            std::lock_guard lock(_mutex);
            index = _submitted++;
            _pending.push_back({index, std::move(task)});
            ++_outstanding;
        }
        _work_ready.notify_one();
        return index;
    }

    // Blocks until a task completes (or is cancelled); nothing when no task is outstanding.
    std::optional<Completed> next_completed() {
        std::unique_lock lock(_mutex);
        _done_ready.wait(lock, [this] { return !_done.empty() || _outstanding == 0; });
        return _take_done();
    }

    // As next_completed, but gives up at `deadline`; then nothing, though
    // tasks may still be outstanding (idle() tells).
    std::optional<Completed> next_completed_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(_mutex);
        _done_ready.wait_until(lock, deadline,
                               [this] { return !_done.empty() || _outstanding == 0; });
        return _take_done();
    }

    // True when every task submitted has been taken as completed.
    bool idle() {
        std::lock_guard lock(_mutex);
        return _outstanding == 0;
    }

    // A completed (or cancelled) task if one is waiting; never blocks.
    std::optional<Completed> try_next_completed() {
        std::lock_guard lock(_mutex);
        return _take_done();
    }

    // Drops the tasks not yet started; each is reported once as cancelled.
    std::size_t cancel_pending() {
        std::size_t count;
        {
            std::lock_guard lock(_mutex);
            count = _pending.size();
            for (auto& p : _pending) {
                Completed c;
                c.index = p.index;
                c.cancelled = true;
                _done.push_back(std::move(c));
            }
            _pending.clear();
        }
        _done_ready.notify_all();
        return count;
    }

  private:
    struct Pending {
        std::size_t index;
        std::function<Result()> task;
    };

    // The oldest completion, counted as taken; the caller holds _mutex.
    std::optional<Completed> _take_done() {
        if (_done.empty()) {
            return std::nullopt;
        }
        std::optional<Completed> completed(std::in_place, std::move(_done.front()));
        _done.pop_front();
        --_outstanding;
        return completed;
    }

    void run() {
        set_current_thread_name(_name);
        for (;;) {
            Pending job;
            {
                std::unique_lock lock(_mutex);
                _work_ready.wait(lock, [this] { return _closing || !_pending.empty(); });
                if (_pending.empty()) {
                    return;
                }
                job = std::move(_pending.front());
                _pending.pop_front();
            }
            Completed c;
            c.index = job.index;
            try {
                c.value.emplace(job.task());
            } catch (...) {
                c.error = std::current_exception();
            }
            {
                std::lock_guard lock(_mutex);
                _done.push_back(std::move(c));
            }
            _done_ready.notify_all();
        }
    }

    std::string _name;
    std::mutex _mutex;
    std::condition_variable _work_ready;
    std::condition_variable _done_ready;
    std::deque<Pending> _pending;
    std::deque<Completed> _done;
    std::size_t _submitted = 0;
    std::size_t _outstanding = 0;
    bool _closing = false;
    std::vector<std::thread> _threads;
};

// The completion loop the pooled tools share: runs task(0) .. task(count - 1)
// on a pool of at most `threads` threads named `name` (never more threads
// than tasks), submitted in index order, and hands the completions to
// `handle` on the calling thread in the order in which they finish, each
// time all of those that have finished by then (at least one), so that work
// a handler can do once for several (rewriting a file) is done once. The
// handler may cancel the tasks not yet started through the pool; their
// cancellations arrive in a later batch. An exception from the handler ends
// the loop: the pool then drops the tasks not yet started, waits for those
// under way and the exception goes on to the caller.
template <typename Result>
using CompletedBatch = std::vector<typename WorkerPool<Result>::Completed>;

// The same loop for a handler that puts off work to do it once for the
// completions of a while (a file rewritten at most so often): before each
// wait the loop asks `due()` by when that work must be done, and when that
// time passes before a completion arrives it calls the handler with an empty
// batch.
template <typename Result, typename Task, typename Handle, typename Due>
void run_paced_completion_loop(std::string name, std::size_t threads, std::size_t count,
                               Task&& task, Handle&& handle, Due&& due) {
    if (count == 0) {
        return;
    }
    WorkerPool<Result> pool(std::move(name), std::min(threads, count));
    for (std::size_t i = 0; i < count; ++i) {
        pool.submit([&task, i]() -> Result { return task(i); });
    }
    CompletedBatch<Result> batch;
    for (;;) {
        const std::optional<std::chrono::steady_clock::time_point> deadline = due();
        std::optional<typename WorkerPool<Result>::Completed> first =
            deadline ? pool.next_completed_until(*deadline) : pool.next_completed();
        batch.clear();
        if (first) {
            batch.push_back(std::move(*first));
            while (std::optional<typename WorkerPool<Result>::Completed> more =
                       pool.try_next_completed()) {
                batch.push_back(std::move(*more));
            }
        } else if (!deadline || pool.idle()) {
            return;
        }
        handle(batch, pool);
    }
}

template <typename Result, typename Task, typename Handle>
void run_completion_loop(std::string name, std::size_t threads, std::size_t count, Task&& task,
                         Handle&& handle) {
    run_paced_completion_loop<Result>(
        std::move(name), threads, count, std::forward<Task>(task), std::forward<Handle>(handle),
        [] { return std::optional<std::chrono::steady_clock::time_point>(); });
}

}  // namespace pavro
