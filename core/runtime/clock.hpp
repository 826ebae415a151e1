#pragma once
// Time for tasks: a Clock to read the monotonic time and sleep on it, the real one over Asio's
// steady timers, and a manual one for tests whose time moves only when the test says so. Code
// that waits (transaction limits, keep-alives, back-off, refreshes) takes a Clock& so that its
// tests run in virtual time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace velmara::runtime {

using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;

    virtual TimePoint now() const = 0;

    // Completes once the clock has reached `deadline` (at once for a deadline already passed).
    // Aborting the task cancels the sleep.
    virtual boost::asio::awaitable<void> sleep_until(TimePoint deadline) = 0;

    // The deadline is taken when this is called, not when it is awaited.
    boost::asio::awaitable<void> sleep_for(Duration duration) { return sleep_until(now() + duration); }
};

// The real monotonic clock (std::chrono::steady_clock); sleeps are Asio steady timers on the
// awaiting task's executor. Process-wide, stateless.
Clock& real_clock();

// A clock for tests. Time starts at `start` and moves only through advance()/advance_to().
class ManualClock final : public Clock {
public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));
    ~ManualClock() override;
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    TimePoint now() const override;
    boost::asio::awaitable<void> sleep_until(TimePoint deadline) override;

    // Called after each group of sleepers woken by advance().
    using Settle = std::function<void()>;

    // Moves time forward to now() + `duration`, one deadline at a time: the sleepers due at the
    // earliest deadline are woken (in the order they went to sleep), then `settle` runs, and only
    // then does time move on to the next deadline, so a woken task that sleeps again within the
    // span is woken again. Without `settle`, advance waits until each woken task has run up to its
    // next await point (at most `settle_limit`), so call it from a thread that is not running the
    // tasks (with a single-threaded io_context driven by the test, pass a settle that polls it).
    void advance(Duration duration, const Settle& settle = {});
    void advance_to(TimePoint target, const Settle& settle = {});

    // Sleepers parked now.
    std::size_t sleepers() const;
    std::optional<TimePoint> next_deadline() const;

    // Blocks the calling thread until at least `count` sleepers are parked; false on time-out.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Blocks the calling thread until a sleeper due at `deadline` is parked, that is until the
    // timer the test means to run out is armed; false on time-out. Advancing before then would
    // move time under a task that has not read it yet, whose timer then lies beyond the advance.
    bool wait_for_sleeper_due(TimePoint deadline, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    static constexpr std::chrono::milliseconds settle_limit{10000};

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// What a periodic tick does after it was handled late.
enum class MissedTicks {
    Burst,  // the deadlines stay on the grid; missed ticks fire back to back until caught up
    Delay,  // the next tick is due one period after the late handling
};

// A periodic tick on a Clock. Owned by one task; not thread-safe.
class Interval {
public:
    // The first tick is due at `first_due` (now, unless given).
    Interval(Clock& clock, Duration period, MissedTicks missed, std::optional<TimePoint> first_due = std::nullopt);

    // Waits until the next tick is due; takes nothing, so it is safe inside a select.
    boost::asio::awaitable<void> wait_due();

    bool is_due() const;

    // Consumes the due tick (call it once it is due): returns the instant it was due and
    // schedules the next one.
    TimePoint take();

    // wait_due() then take().
    boost::asio::awaitable<TimePoint> tick();

    TimePoint next_due() const { return next_; }
    Duration period() const { return period_; }

private:
    Clock* clock_;
    Duration period_;
    MissedTicks missed_;
    TimePoint next_;
};

}  // namespace velmara::runtime
