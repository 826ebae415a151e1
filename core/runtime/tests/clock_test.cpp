/*
 * Exercises ManualClock, Interval, with_timeout and wait_any by spawning coroutines that sleep on
 * a manual clock, then moving time forward from the test thread and checking what woke and when.
 * Sleeping tasks record into a shared, mutex-guarded Wakes list the time that passed on the clock
 * since they first read it, so checks compare clock seconds rather than wall time. Tests call
 * wait_for_sleepers or wait_for_sleeper_due before advance, because a task spawned onto a worker
 * may not have armed its timer yet when spawn returns. A few tests use the real clock or an
 * io_context the test polls itself.
 */
#include "core/runtime/clock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/runtime/channels.hpp"
#include "core/runtime/select.hpp"
#include "core/runtime/tests/runtime_fixture.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::runtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::RuntimeTest;
using namespace std::chrono_literals;

// Wake-ups as (label, seconds since the clock's start).
struct Wakes {
    // Guards entries, since tasks on several worker threads add to the same Wakes at once.
    std::mutex mutex;
    std::vector<std::pair<std::string, double>> entries;
    void add(std::string label, Duration since_start) {
        std::lock_guard lock(mutex);
        // Converts to fractional seconds so the tests can compare against plain literals such as
        // 15.0.
        entries.emplace_back(std::move(label), std::chrono::duration<double>(since_start).count());
    }
    // Returns a copy taken under the lock, so the caller compares a stable list while tasks may
    // still add.
    std::vector<std::pair<std::string, double>> get() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

asio::awaitable<void> sleep_and_note(std::shared_ptr<ManualClock> clock, Duration d, std::string label,
                                     std::shared_ptr<Wakes> wakes) {
    // Read before the sleep is armed, so the recorded span starts at the instant the sleep counts
    // from.
    const TimePoint start = clock->now();
    co_await clock->sleep_for(d);
    wakes->add(label, clock->now() - start);
}

TEST_F(RuntimeTest, ManualClockWakesSleepersInDeadlineOrder) {
    auto clock = std::make_shared<ManualClock>();
    auto wakes = std::make_shared<Wakes>();
    const std::vector<std::pair<std::string, Duration>> sleeps = {
        {"transaction 30 s", 30s}, {"back-off 1 s", 1s}, {"keep-alive 15 s", 15s}, {"second 15 s", 15s}};
    std::vector<TaskHandle> tasks;
    for (const auto& [label, d] : sleeps) {
        tasks.push_back(rt().spawn(sleep_and_note(clock, d, label, wakes)));
        // Waiting for each sleeper to register before spawning the next fixes the order in which
        // the two equal 15 s sleepers arm their timers.
        ASSERT_TRUE(clock->wait_for_sleepers(tasks.size()));
    }
    clock->advance(60s);
    for (auto& t : tasks) EXPECT_TRUE(velmara::testing::join_within(t, "the task `t`").completed());
    // Sorted by deadline, not spawn order. Each value is the sleeper's own deadline even though
    // the one advance went to 60 s, so the clock stood at each deadline when its sleeper ran. The
    // equal 15 s deadlines keep the order they were armed in.
    const std::vector<std::pair<std::string, double>> expected = {
        {"back-off 1 s", 1.0}, {"keep-alive 15 s", 15.0}, {"second 15 s", 15.0}, {"transaction 30 s", 30.0}};
    EXPECT_EQ(wakes->get(), expected);
}

TEST_F(RuntimeTest, ManualClockWakesNothingBeforeTheDeadline) {
    auto clock = std::make_shared<ManualClock>();
    const TimePoint start = clock->now();
    auto wakes = std::make_shared<Wakes>();
    auto task = rt().spawn(sleep_and_note(clock, 10s, "sleeper", wakes));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The single sleeper's deadline is start + 10 s as soon as it is armed.
    EXPECT_EQ(clock->next_deadline(), std::optional<TimePoint>(start + 10s));
    // Stops 1 s short: the clock moves, but the sleeper stays registered and the task stays
    // parked.
    clock->advance(9s);
    EXPECT_EQ(clock->now(), start + 9s);
    EXPECT_EQ(clock->sleepers(), 1u);
    EXPECT_FALSE(task.is_finished());
    // Reaching the deadline exactly is enough to wake it.
    clock->advance(1s);
    EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").completed());
    EXPECT_EQ(clock->sleepers(), 0u);
    // With no sleepers left there is no next deadline.
    EXPECT_EQ(clock->next_deadline(), std::nullopt);
}

// A task that reads the clock only after some other wait arms its timer late: a test waits for
// the timer of the instant it means before moving time, and a task's end is waited for within a
// limit.
asio::awaitable<void> sleep_after(std::shared_ptr<ManualClock> clock, OneShotReceiver<bool> go, Duration d) {
    co_await go.wait();
    co_await clock->sleep_for(d);
}

TEST_F(RuntimeTest, ManualClockTellsWhenTheTimerOfAnInstantIsArmed) {
    auto clock = std::make_shared<ManualClock>();
    const TimePoint start = clock->now();
    auto [go, gone] = one_shot<bool>();
    auto task = rt().spawn(sleep_after(clock, std::move(gone), 30s));
    // The 50 ms limit bounds the check. It is false here because the task is parked on the
    // one-shot and has not yet asked for its 30 s sleep.
    EXPECT_FALSE(clock->wait_for_sleeper_due(start + 30s, 50ms)) << "nothing is armed before the task reads the clock";
    // An empty optional from wait_blocking_for means the limit passed with the task still running.
    EXPECT_FALSE(task.wait_blocking_for(10ms).has_value()) << "a task still parked has not ended";
    go.send(true);
    // With no limit argument the wait uses its default bound. Once go is sent, the task runs on to
    // sleep_for and arms a timer due at start + 30 s.
    ASSERT_TRUE(clock->wait_for_sleeper_due(start + 30s));
    EXPECT_FALSE(clock->wait_for_sleeper_due(start + 29s, 10ms)) << "only a sleeper due at that very instant counts";
    clock->advance(30s);
    // A 10 s real-time bound on the end, so a task the advance failed to wake fails the test
    // instead of hanging it.
    const std::optional<JoinResult> ended = task.wait_blocking_for(10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_TRUE(ended->completed());
}

// The keep-alive loop's shape: the first tick is consumed at once, then one action per period.
asio::awaitable<void> keep_alive_loop(std::shared_ptr<ManualClock> clock, std::shared_ptr<Wakes> wakes) {
    const TimePoint start = clock->now();
    // Burst mode with no start argument: the first tick is due at once, and later ones every 15 s
    // on a grid from start.
    Interval tick(*clock, 15s, MissedTicks::Burst);
    // Consumes the immediate tick, so each recorded tick marks a full period.
    co_await tick.tick();
    for (;;) {
        co_await tick.tick();
        wakes->add("keep-alive", clock->now() - start);
    }
}

TEST_F(RuntimeTest, ATaskThatSleepsAgainIsWokenAgainWithinOneAdvance) {
    auto clock = std::make_shared<ManualClock>();
    auto wakes = std::make_shared<Wakes>();
    auto task = rt().spawn(keep_alive_loop(clock, wakes));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // Each tick re-arms a sleep for the next grid point. All four fall within this one advance,
    // including the one due exactly at 60 s.
    clock->advance(60s);
    // Read straight after advance returns with no join in between, so all four entries are
    // expected to be in place by then.
    const std::vector<std::pair<std::string, double>> expected = {
        {"keep-alive", 15.0}, {"keep-alive", 30.0}, {"keep-alive", 45.0}, {"keep-alive", 60.0}};
    EXPECT_EQ(wakes->get(), expected);
    // The loop never ends on its own, so it is aborted and must report cancelled.
    task.abort();
    EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").cancelled());
}

// A back-off of 1 s doubling up to 30 s, as the registration retry uses it.
asio::awaitable<void> back_off_loop(std::shared_ptr<ManualClock> clock, std::shared_ptr<Wakes> wakes) {
    const TimePoint start = clock->now();
    for (int failures = 0; failures < 7; ++failures) {
        // Doubles from 1 s and caps at 30 s. Failures 0 to 6 give 1, 2, 4, 8 and 16, then min(30,
        // 32) = 30 and min(30, 64) = 30.
        const auto delay = std::min<Duration>(30s, std::chrono::seconds(1LL << failures));
        co_await clock->sleep_for(delay);
        wakes->add("retry", clock->now() - start);
    }
}

TEST_F(RuntimeTest, ManualClockRunsABackOffScheduleInOneAdvance) {
    auto clock = std::make_shared<ManualClock>();
    auto wakes = std::make_shared<Wakes>();
    auto task = rt().spawn(back_off_loop(clock, wakes));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // Ten minutes is far past the last retry at 91 s. Every sleep, each armed only after the
    // previous wake, falls within this one advance.
    clock->advance(10min);
    EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").completed());
    std::vector<double> at;
    for (const auto& [label, s] : wakes->get()) at.push_back(s);
    // Running sums of the delays: 1, 1+2 = 3, 7, 15, 31, 31+30 = 61, 61+30 = 91.
    EXPECT_EQ(at, (std::vector<double>{1, 3, 7, 15, 31, 61, 91}));
}

TEST(ManualClock, WorksWithASingleThreadedLoopDrivenByTheTest) {
    asio::io_context io;
    auto clock = std::make_shared<ManualClock>();
    auto wakes = std::make_shared<Wakes>();
    // No thread runs this io_context. The test drives it with poll, which runs ready handlers and
    // returns without blocking.
    auto task = spawn(io.get_executor(), keep_alive_loop(clock, wakes));
    // Runs the task until it parks on its first 15 s tick, leaving one sleeper.
    io.poll();
    EXPECT_EQ(clock->sleepers(), 1u);
    // The callback polls the loop while time moves. Woken continuations, which only this thread
    // can run, then resume, and the task re-arms its next tick. This gives three ticks, at 15, 30
    // and 45 s.
    clock->advance(45s, [&] {
        // An io_context that ran out of work counts as stopped, and poll does nothing until
        // restart is called.
        io.restart();
        io.poll();
    });
    EXPECT_EQ(wakes->get().size(), 3u);
    task.abort();
    // The abort's cancellation is also only run by polling the loop, after which the task is
    // finished.
    io.restart();
    io.poll();
    EXPECT_TRUE(task.is_finished());
    EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").cancelled());
}

TEST(Interval, BurstKeepsTheGridAndCatchesUpMissedTicks) {
    ManualClock clock;
    const TimePoint t0 = clock.now();
    // Polled directly, with no task: is_due and take read the manual clock synchronously.
    Interval tick(clock, 20ms, MissedTicks::Burst);
    EXPECT_TRUE(tick.is_due());  // the first tick is due at once
    EXPECT_EQ(tick.take(), t0);
    EXPECT_FALSE(tick.is_due());
    // At 105 ms past t0 the grid points 20, 40, 60, 80 and 100 ms are all due, but 120 is not.
    clock.advance(105ms);  // held up: five ticks missed
    std::vector<TimePoint> due;
    while (tick.is_due()) due.push_back(tick.take());
    // Burst hands out every missed tick, each stamped with its grid time rather than the time it
    // was taken.
    EXPECT_EQ(due, (std::vector<TimePoint>{t0 + 20ms, t0 + 40ms, t0 + 60ms, t0 + 80ms, t0 + 100ms}));
    // After catching up, the next tick stays on the grid at 120 ms rather than a period after now
    // (125 ms).
    EXPECT_EQ(tick.next_due(), t0 + 120ms);
}

TEST(Interval, DelayMovesTheNextTickAfterALateOne) {
    struct Case {
        Duration handled_after_due;
        Duration next_after_due;
    };
    // Each case takes the first tick late by handled_after_due. Delay counts the next period from
    // the take, so 12 s late gives 12 + 5 = 17 s.
    for (const Case& c : {Case{0s, 5s}, Case{1s, 6s}, Case{12s, 17s}}) {
        ManualClock clock;
        const TimePoint t0 = clock.now();
        Interval tick(clock, 5s, MissedTicks::Delay);
        clock.advance(c.handled_after_due);
        // take still returns the tick's due time t0, however late it is taken.
        EXPECT_EQ(tick.take(), t0);
        EXPECT_EQ(tick.next_due(), t0 + c.next_after_due);
    }
}

TEST_F(RuntimeTest, WithTimeoutGivesTheValueOrNothingAfterTheLimit) {
    for (const bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered at 10 s" : "never answered");
        auto clock = std::make_shared<ManualClock>();
        auto [tx, rx] = one_shot<int>();
        auto result = std::make_shared<std::optional<std::optional<int>>>();  // outer: within the limit
        // The coroutine takes its inputs as parameters rather than captures, so they live in its
        // frame for as long as it runs. An empty outer optional means the limit passed; the inner
        // one is what receive gave.
        auto task = rt().spawn([](std::shared_ptr<ManualClock> c, OneShotReceiver<int> r,
                                  std::shared_ptr<std::optional<std::optional<int>>> out) -> asio::awaitable<void> {
            *out = co_await with_timeout(*c, 30s, r.receive());
        }(clock, std::move(rx), result));
        // Makes sure the limit's 30 s sleep is armed before time moves, so it counts from the
        // clock's start.
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        clock->advance(10s);
        // Answered at 10 s, well inside the 30 s limit.
        if (answer) tx.send(200);
        if (answer) {
            EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").completed());
            ASSERT_TRUE(result->has_value());
            EXPECT_EQ(**result, std::optional<int>(200));
            EXPECT_EQ(clock->sleepers(), 0u);  // the limit's sleep was cancelled
            continue;
        }
        // The total is now 29 s, one short of the limit, so the unanswered task is still waiting.
        clock->advance(19s);
        EXPECT_FALSE(task.is_finished());
        // At exactly 30 s the limit's sleep wakes, and with_timeout gives up on the receive.
        clock->advance(1s);
        EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").completed());
        EXPECT_FALSE(result->has_value());
    }
}

TEST_F(RuntimeTest, WithTimeoutOnTheRealClock) {
    const auto started = std::chrono::steady_clock::now();
    auto [tx, rx] = one_shot<int>();
    const bool completed = run([](OneShotReceiver<int> r) -> asio::awaitable<bool> {
        // tx is kept by the test and never sends, so only the real 30 ms limit can end the wait,
        // and with_timeout then gives false.
        co_return co_await with_timeout(real_clock(), 30ms, r.wait());
    }(std::move(rx)));
    EXPECT_FALSE(completed);
    // The steady-clock span shows the limit really waited its full 30 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 30ms);
}

TEST_F(RuntimeTest, WaitAnyGivesTheFirstReadyWait) {
    auto clock = std::make_shared<ManualClock>();
    auto [tx, rx0] = unbounded_queue<int>();
    auto rx = std::make_shared<QueueReceiver<int>>(std::move(rx0));
    {
        auto which = std::make_shared<std::size_t>(99);
        auto task = rt().spawn([](std::shared_ptr<ManualClock> c, std::shared_ptr<QueueReceiver<int>> r,
                                  std::shared_ptr<std::size_t> out) -> asio::awaitable<void> {
            // The fourth argument puts the first tick 20 ms from now, so unlike the default it is
            // not due at once and wait_any has to wait on it.
            Interval tick(*c, 20ms, MissedTicks::Burst, c->now() + 20ms);
            *out = co_await wait_any(r->wait(), tick.wait_due());
        }(clock, rx, which));
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        tx.send(5);
        EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").completed());
        // Index 0 is the queue wait, the first argument to wait_any. The result starts at 99, so
        // an unset result cannot pass.
        EXPECT_EQ(*which, 0u);
        // The queue wait only reports readiness; the value 5 is still queued for try_receive.
        EXPECT_EQ(rx->try_receive(), std::optional<int>(5));  // the wait took nothing
        // The losing tick's sleep was withdrawn when the queue won.
        EXPECT_EQ(clock->sleepers(), 0u);
    }
    {
        // Same shape with the same receiver, now empty, so only the tick can end the wait.
        auto which = std::make_shared<std::size_t>(99);
        auto task = rt().spawn([](std::shared_ptr<ManualClock> c, std::shared_ptr<QueueReceiver<int>> r,
                                  std::shared_ptr<std::size_t> out) -> asio::awaitable<void> {
            Interval tick(*c, 20ms, MissedTicks::Burst, c->now() + 20ms);
            *out = co_await wait_any(r->wait(), tick.wait_due());
        }(clock, rx, which));
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        // Reaching the tick's first due time makes index 1 the winner.
        clock->advance(20ms);
        EXPECT_TRUE(velmara::testing::join_within(task, "the task `task`").completed());
        EXPECT_EQ(*which, 1u);
    }
}

TEST_F(RuntimeTest, RealClockSleepLastsAtLeastItsDuration) {
    const TimePoint before = real_clock().now();
    // run blocks the test thread until the sleeping task completes.
    run(real_clock().sleep_for(20ms));
    EXPECT_GE(real_clock().now() - before, 20ms);
}

}  // namespace
}  // namespace velmara::runtime
