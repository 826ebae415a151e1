#pragma once
// One log record a period for an event that can happen many times a second (a flood of requests
// dropped from a full queue): the first occurrence is written at once, those within the period
// after a record are only counted, and the next record carries how many occurrences it stands for.
// Pure: the caller gives the time. One owner at a time (not thread-safe).

#include <chrono>
#include <cstdint>
#include <optional>

namespace velmara::log {

class RepeatThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit RepeatThrottle(Clock::duration period) : period_(period) {}

    // An occurrence at `now`: the count to write with it (it and those held back since the last
    // record), or nothing while the period since the last record runs.
    std::optional<std::uint64_t> occurred(Clock::time_point now);

    // The occurrences held back since the last record, counted as written (for a closing record
    // when the event stops); 0 when there are none.
    std::uint64_t take_held();

private:
    Clock::duration period_;
    std::optional<Clock::time_point> last_record_;
    std::uint64_t held_ = 0;
};

}  // namespace velmara::log
