// When a job rewrites a whole file that completions change (the prompt
// document's marks, the image-to-text table): a change after a quiet spell
// is written at once, and the changes that follow within one interval of a
// write wait for the next, so that a burst costs one rewrite and a large
// file is not rewritten once per completion. With a write that takes less
// than the rest of a second, the file is never more than a second behind.
#pragma once

#include <chrono>
#include <optional>

namespace pavro {

inline constexpr std::chrono::milliseconds REWRITE_INTERVAL{500};

class RewritePacer {
  public:
    using Clock = std::chrono::steady_clock;

    // A change the file does not hold yet.
    void changed() { _pending = true; }
    bool pending() const { return _pending; }

    // When the pending change is to be written; nothing when there is none.
    std::optional<Clock::time_point> due() const {
        if (!_pending) {
            return std::nullopt;
        }
        if (!_last) {
            return Clock::time_point::min();
        }
        return *_last + REWRITE_INTERVAL;
    }
    bool ready(Clock::time_point now) const {
        const std::optional<Clock::time_point> at = due();
        return at && now >= *at;
    }

    // A write began at `now` with every change so far; whether it succeeded
    // or not, the next waits its interval.
    void wrote(Clock::time_point now) {
        _pending = false;
        _last = now;
    }

  private:
    bool _pending = false;
    std::optional<Clock::time_point> _last;
};

}  // namespace pavro
