// The one way work leaves the UI thread: a small pool of background threads
// shared by the job, the model-list refreshes and the connection tests.
//
// Its threads are detached and never joined: the process ends without
// waiting for them (main ends with _Exit), so a request hanging on a slow
// relay never holds up closing the window. At most BACKGROUND_THREADS
// threads serve ordinary tasks; further tasks wait their turn instead of
// each starting a thread of its own. A task started with `Urgency::Now` (the
// job) never waits behind them: it gets a thread of its own when none is idle.
#pragma once

#include "desktop_app/jobs/activity.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace pavro {

inline constexpr std::size_t BACKGROUND_THREADS = 4;

enum class Urgency { Queued, Now };

// Runs `work` on a background thread. An exception escaping `work` is
// swallowed: a task reports its own failures.
void run_in_background(std::function<void()> work, Urgency urgency = Urgency::Queued);

// Runs `work` in the background, then `then(result)` on the UI thread through
// `activity`'s post: dropped when the window has gone in the meantime.
// `work` must catch what it can report; an escaping exception drops `then`.
template <class Result>
void run_then_post(std::shared_ptr<Activity> activity, std::function<Result()> work,
                   std::function<void(Result)> then) {
    run_in_background(
        [activity = std::move(activity), work = std::move(work), then = std::move(then)]() mutable {
            Result result = work();
            activity->post([then = std::move(then), result = std::move(result)]() mutable {
                then(std::move(result));
            });
        });
}

// How many threads the pool has started so far (idle or busy).
std::size_t background_thread_count();

}  // namespace pavro
