// A job clock that stands still until the test moves it, so that elapsed
// times and estimates are checked without waiting.
#pragma once

#include "desktop_app/jobs/job_progress.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace pavro::testing {

struct HandClock {
    std::shared_ptr<std::atomic<long long>> ms = std::make_shared<std::atomic<long long>>(0);
    JobClock clock() const {
        return [ms = ms] {
            return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
        };
    }
    void advance(std::chrono::milliseconds by) const { ms->fetch_add(by.count()); }
};

}  // namespace pavro::testing
