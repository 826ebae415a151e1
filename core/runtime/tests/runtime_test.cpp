/*
 * Checks the task runtime. First it covers building: the process-wide runtime and RuntimeCell
 * build once even when first used from many threads at once, and keep a failed build's error. Then
 * it follows spawned tasks through join, abort, detach, failure and blocking jobs. Tasks are
 * parked on each kind of await point the runtime offers, aborted from the test thread, and joined
 * with a time bound through join_within. Most tests use the fixture's private four-worker runtime.
 * Those that need a single worker or a capped blocking pool build their own with Runtime::create.
 */
#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/log.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/tests/runtime_fixture.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::runtime {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::RuntimeTest;
using namespace std::chrono_literals;

// --- the process runtime and the one-time build ------------------------------------------------

TEST(CoreRuntime, IsBuiltOnceWhenManyThreadsAskAtOnce) {
    std::vector<std::thread> threads;
    std::vector<Runtime*> seen(16, nullptr);
    // All threads spin on go so that their first calls to core_runtime land as close together as
    // possible.
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) std::this_thread::yield();
            // Any of the threads may be the first caller, and all of them must get the same
            // runtime.
            auto rt = core_runtime();
            ASSERT_TRUE(rt.ok());
            seen[i] = rt.value();
        });
    }
    go = true;
    for (auto& t : threads) t.join();
    // Every thread saw the same pointer, so only one runtime was built.
    for (Runtime* rt : seen) EXPECT_EQ(rt, seen.front());
    EXPECT_GE(seen.front()->worker_count(), 2u);

    // It runs tasks, and it is the same runtime on every later call.
    std::atomic<bool> ran{false};
    // The flag is passed as an argument rather than captured, so it lives in the coroutine frame
    // for the task's whole run.
    auto handle = seen.front()->spawn([](std::atomic<bool>* flag) -> asio::awaitable<void> {
        *flag = true;
        co_return;
    }(&ran));
    EXPECT_TRUE(velmara::testing::join_within(handle, "the task `handle`").completed());
    EXPECT_TRUE(ran.load());
    // A later call returns the same runtime.
    EXPECT_EQ(core_runtime().value(), seen.front());
}

TEST(RuntimeCell, ConcurrentFirstUsersWaitForOneBuild) {
    std::atomic<int> builds{0};
    // The builder counts its own calls; exactly one is expected.
    RuntimeCell cell([&] {
        ++builds;
        std::this_thread::sleep_for(50ms);  // let the other callers pile up on the build
        RuntimeOptions options;
        options.worker_threads = 2;
        return Runtime::create(options);
    });
    std::vector<std::thread> threads;
    std::vector<Runtime*> seen(12, nullptr);
    // Twelve threads race on the first get. Those arriving during the 50 ms build must wait for it
    // rather than start another.
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = cell.get().value(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    // build_attempts agrees with the builder's own count.
    EXPECT_EQ(cell.build_attempts(), 1);
    for (Runtime* rt : seen) {
        EXPECT_NE(rt, nullptr);
        EXPECT_EQ(rt, seen.front());
    }
}

TEST(RuntimeCell, FailedBuildIsKeptWithItsTextAndNeverRetried) {
    struct Case {
        const char* name;
        RuntimeCell::Builder builder;
        std::string expected;
    };
    // Two ways a build can fail: returning an error, or throwing. Both end up as an actor
    // CoreError whose message is the error text or the exception's what().
    const std::vector<Case> cases = {
        {"error value",
         [] { return Result<std::unique_ptr<Runtime>>(CoreError::actor("no threads left")); },
         "core actor error: no threads left"},
        {"exception", []() -> Result<std::unique_ptr<Runtime>> { throw std::runtime_error("out of memory"); },
         "core actor error: out of memory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeCell cell(c.builder);
        // Three gets in a row all return the stored failure without calling the builder again.
        for (int i = 0; i < 3; ++i) {
            auto got = cell.get();
            ASSERT_FALSE(got.ok());
            // Strips the "core actor error: " prefix to get the bare message, so the error
            // compares equal to CoreError::actor of that message.
            EXPECT_EQ(got.error(), CoreError::actor(c.expected.substr(std::string("core actor error: ").size())));
            EXPECT_EQ(got.error().to_string(), c.expected);
        }
        // One attempt for three gets.
        EXPECT_EQ(cell.build_attempts(), 1);
    }
}

// --- tasks --------------------------------------------------------------------------------------

TEST_F(RuntimeTest, TaskRunsOnAWorkerAndJoinReportsCompletion) {
    std::atomic<bool> on_worker{false};
    // Records from inside the task whether it runs on one of the runtime's workers; the test
    // thread afterwards must not count as one.
    auto handle = rt().spawn([](Runtime* r, std::atomic<bool>* flag) -> asio::awaitable<void> {
        *flag = r->on_worker_thread();
        co_return;
    }(&rt(), &on_worker));
    const JoinResult result = velmara::testing::join_within(handle, "the task `handle`");
    EXPECT_TRUE(result.completed());
    EXPECT_TRUE(handle.is_finished());
    EXPECT_TRUE(on_worker.load());
    EXPECT_FALSE(rt().on_worker_thread());
}

// Each await point a task can be parked in: `parked` is set just before the await.
asio::awaitable<void> park_on_real_sleep(std::atomic<bool>* parked) {
    *parked = true;
    // An hour on the real clock, far longer than the test, so only the abort ends it.
    co_await real_clock().sleep_for(1h);
}

asio::awaitable<void> park_on_manual_sleep(std::shared_ptr<ManualClock> clock, std::atomic<bool>* parked) {
    *parked = true;
    // The manual clock is never advanced here, so this sleep lasts until aborted.
    co_await clock->sleep_for(1s);
}

// Holds a share of the sender for the life of the frame, so the queue has a live sender while the
// task waits.
asio::awaitable<void> park_on_queue(std::shared_ptr<QueueSender<int>> keep_open, QueueReceiver<int> rx,
                                    std::atomic<bool>* parked) {
    *parked = true;
    (void)co_await rx.receive();
    (void)keep_open;
}

// Likewise holds a share of the one-shot sender while parked.
asio::awaitable<void> park_on_one_shot(OneShotReceiver<int> rx, std::shared_ptr<OneShotSender<int>> keep,
                                       std::atomic<bool>* parked) {
    *parked = true;
    (void)co_await rx.receive();
    (void)keep;
}

// changed parks until a new value is sent, which never happens here.
asio::awaitable<void> park_on_watch(WatchReceiver<int> rx, std::shared_ptr<WatchSender<int>> keep,
                                    std::atomic<bool>* parked) {
    *parked = true;
    (void)co_await rx.changed();
    (void)keep;
}

// The test already holds the mutex, so lock queues this task as a waiter.
asio::awaitable<void> park_on_mutex(std::shared_ptr<AsyncMutex> mutex, std::atomic<bool>* parked) {
    *parked = true;
    auto guard = co_await mutex->lock();
}

asio::awaitable<void> park_on_socket(std::atomic<bool>* parked) {
    // Binds to loopback on port 0 so the system picks a free port. Nothing sends to it, so the
    // receive parks.
    asio::ip::udp::socket socket(co_await asio::this_coro::executor,
                                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    char buffer[64];
    asio::ip::udp::endpoint from;
    *parked = true;
    co_await socket.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
}

// Joins a task that never ends, so the join itself parks.
asio::awaitable<void> park_on_join(std::shared_ptr<TaskHandle> other, std::atomic<bool>* parked) {
    *parked = true;
    (void)co_await other->join();
}

// Parked for 24 h on a manual clock that this test never advances.
asio::awaitable<void> park_forever(std::shared_ptr<ManualClock> clock) { co_await clock->sleep_for(24h); }

TEST_F(RuntimeTest, AbortStopsATaskAtEachKindOfAwaitPoint) {
    auto clock = std::make_shared<ManualClock>();
    auto [queue_tx, queue_rx] = unbounded_queue<int>();
    auto queue_keep = std::make_shared<QueueSender<int>>(std::move(queue_tx));
    auto [shot_tx, shot_rx] = one_shot<int>();
    auto shot_keep = std::make_shared<OneShotSender<int>>(std::move(shot_tx));
    auto [watch_tx, watch_rx] = watch<int>(0);
    auto watch_keep = std::make_shared<WatchSender<int>>(std::move(watch_tx));
    auto mutex = std::make_shared<AsyncMutex>();
    // Taken by the test so that the mutex park point really has to wait.
    auto held = mutex->try_lock();
    ASSERT_TRUE(held);
    // The target for the join park point. It also leaves one sleeper on the clock throughout.
    auto endless = std::make_shared<TaskHandle>(rt().spawn(park_forever(clock)));

    // Each entry builds a fresh coroutine for one park point from the flag pointer.
    std::vector<std::pair<std::string, std::function<asio::awaitable<void>(std::atomic<bool>*)>>> points;
    points.emplace_back("real timer", [](std::atomic<bool>* p) { return park_on_real_sleep(p); });
    points.emplace_back("manual clock", [clock](std::atomic<bool>* p) { return park_on_manual_sleep(clock, p); });
    // std::function needs a copyable callable, so the receiver sits behind a shared_ptr capture
    // and is moved out when the body is called, which the loop does once.
    points.emplace_back("queue receive", [&, rx = std::make_shared<QueueReceiver<int>>(std::move(queue_rx))](
                                             std::atomic<bool>* p) { return park_on_queue(queue_keep, std::move(*rx), p); });
    points.emplace_back("one-shot receive", [&, rx = std::make_shared<OneShotReceiver<int>>(std::move(shot_rx))](
                                                std::atomic<bool>* p) { return park_on_one_shot(std::move(*rx), shot_keep, p); });
    points.emplace_back("watch change", [&](std::atomic<bool>* p) { return park_on_watch(watch_rx, watch_keep, p); });
    points.emplace_back("async mutex", [&](std::atomic<bool>* p) { return park_on_mutex(mutex, p); });
    points.emplace_back("udp receive", [](std::atomic<bool>* p) { return park_on_socket(p); });
    points.emplace_back("join of another task", [&](std::atomic<bool>* p) { return park_on_join(endless, p); });

    for (auto& [name, body] : points) {
        SCOPED_TRACE(name);
        std::atomic<bool> parked{false};
        auto handle = rt().spawn(body(&parked));
        // Waits for the flag, bounded by eventually's default of 5 s.
        ASSERT_TRUE(eventually([&] { return parked.load(); }));
        std::this_thread::sleep_for(5ms);  // let it reach the await itself
        EXPECT_FALSE(handle.is_finished());
        handle.abort();
        const JoinResult result = velmara::testing::join_within(handle, "the task `handle`");
        ASSERT_TRUE(result.cancelled());
        // A cancelled outcome carries the text "task <id> was cancelled".
        EXPECT_EQ(result.error->to_string(), "task " + std::to_string(handle.id()) + " was cancelled");
    }
    // Nothing is left parked behind the aborted waits.
    EXPECT_EQ(mutex->waiters(), 0u);
    EXPECT_EQ(clock->sleepers(), 1u);  // the endless task only
    endless->abort();
    EXPECT_TRUE(velmara::testing::join_within(*endless, "the task `endless`").cancelled());
    // Aborting the endless task removes the last sleeper.
    EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(RuntimeTasks, AbortBeforeTheTaskStartsMeansItsBodyNeverRuns) {
    RuntimeOptions options;
    // A single worker, so occupying it keeps any new task from starting.
    options.worker_threads = 1;
    auto rt = std::move(Runtime::create(options)).value();
    std::promise<void> release;
    auto blocker = release.get_future().share();
    std::atomic<bool> worker_busy{false};
    // Posted straight to the executor, this job holds the only worker until release is set.
    asio::post(rt->executor(), [&, blocker] {
        worker_busy = true;
        // Bounded, so a test that fails before its release still lets the runtime shut down.
        velmara::testing::ready_within(blocker, "the test to release the worker");
    });
    // The worker is busy before the spawn, so the task below cannot have started.
    ASSERT_TRUE(eventually([&] { return worker_busy.load(); }));

    std::atomic<bool> body_ran{false};
    auto handle = rt->spawn([](std::atomic<bool>* ran) -> asio::awaitable<void> {
        *ran = true;
        co_return;
    }(&body_ran));
    // The abort lands while the task is still queued behind the blocker.
    handle.abort();
    release.set_value();
    EXPECT_TRUE(velmara::testing::join_within(handle, "the task `handle`").cancelled());
    // The body never ran, yet join still reports cancelled.
    EXPECT_FALSE(body_ran.load());
}

TEST_F(RuntimeTest, DroppingTheHandleLetsTheTaskRunOn) {
    auto [go_tx, go_rx] = one_shot<int>();
    std::promise<int> seen;
    {
        // Destroying this handle at the end of the block must not cancel the task, which keeps
        // waiting on the one-shot.
        auto handle = rt().spawn([](OneShotReceiver<int> rx, std::promise<int>* out) -> asio::awaitable<void> {
            auto value = co_await rx.receive();
            out->set_value(value.value_or(-1));
        }(std::move(go_rx), &seen));
        // handle dropped here
    }
    {
        auto detached = rt().spawn([]() -> asio::awaitable<void> { co_return; }());
        // detach consumes the handle, another way of letting go of a running task.
        std::move(detached).detach();
    }
    // The send is only observed by a task still running after its handle was dropped. The promise
    // then gets 42, or -1 if receive gave nothing.
    ASSERT_TRUE(go_tx.send(42));
    auto future = seen.get_future();
    // A bounded wait, so a task that was stopped fails the test instead of hanging it.
    ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(future.get(), 42);
}

TEST_F(RuntimeTest, AnExceptionEscapingATaskEndsItAsFailed) {
    // Collects the log records emitted while it lives, so the runtime's failure record can be
    // checked.
    log::Capture capture;
    auto handle = rt().spawn([]() -> asio::awaitable<void> {
        // Sleeps first, so the throw happens after the task has been suspended and resumed on a
        // worker.
        co_await real_clock().sleep_for(1ms);
        throw std::runtime_error("boom");
    }());
    const JoinResult result = velmara::testing::join_within(handle, "the task `handle`");
    ASSERT_TRUE(result.failed());
    EXPECT_EQ(result.error->message, "boom");
    // The failed outcome keeps the exception's message, and to_string prefixes it with "task <id>
    // failed: ".
    EXPECT_EQ(result.error->to_string(), "task " + std::to_string(handle.id()) + " failed: boom");
    // Exactly one record, carrying the task id and the same error text that join gave.
    const auto records = capture.find("task failed");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].field("task_id"), std::to_string(handle.id()));
    EXPECT_EQ(records[0].field("error"), result.error->to_string());
}

TEST_F(RuntimeTest, AbortAfterTheEndLeavesTheOutcomeAlone) {
    auto handle = rt().spawn([]() -> asio::awaitable<void> { co_return; }());
    EXPECT_TRUE(velmara::testing::join_within(handle, "the task `handle`").completed());
    // Aborting an ended task leaves its completed outcome in place, both for a second join_within
    // and for a join awaited from another task.
    handle.abort();
    EXPECT_TRUE(velmara::testing::join_within(handle, "the task `handle`").completed());
    EXPECT_TRUE(run(handle.join()).completed());
}

TEST_F(RuntimeTest, SeveralTasksCanJoinTheSameTask) {
    auto [go_tx, go_rx] = one_shot<int>();
    // The target stays parked on the one-shot until the test sends.
    auto target = std::make_shared<TaskHandle>(rt().spawn([](OneShotReceiver<int> rx) -> asio::awaitable<void> {
        (void)co_await rx.receive();
    }(std::move(go_rx))));
    std::vector<TaskHandle> joiners;
    std::atomic<int> joined{0};
    for (int i = 0; i < 5; ++i) {
        // Each of five joiners awaits the same handle and counts a completed outcome.
        joiners.push_back(rt().spawn([](std::shared_ptr<TaskHandle> t, std::atomic<int>* count) -> asio::awaitable<void> {
            const JoinResult r = co_await t->join();
            if (r.completed()) ++*count;
        }(target, &joined)));
    }
    // Gives the joiners time to park; none may finish while the target still waits.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(joined.load(), 0);
    // One send ends the target and must release all five joins.
    go_tx.send(1);
    for (auto& j : joiners) EXPECT_TRUE(velmara::testing::join_within(j, "the task `j`").completed());
    EXPECT_EQ(joined.load(), 5);
}

TEST_F(RuntimeTest, ATaskStartedFromATaskRunsInParallelWithIt) {
    std::atomic<bool> child_ran{false};
    auto parent = rt().spawn([](std::atomic<bool>* flag) -> asio::awaitable<void> {
        // Spawns the child on the executor the parent is running on.
        auto child = spawn(co_await asio::this_coro::executor, [](std::atomic<bool>* f) -> asio::awaitable<void> {
            *f = true;
            co_return;
        }(flag));
        // Block this strand: the child can only run if it has a strand of its own.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!flag->load() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
        (void)co_await child.join();
    }(&child_ran));
    // The parent completes either once the child set the flag or after the 5 s bound; the flag
    // check tells the two apart.
    EXPECT_TRUE(velmara::testing::join_within(parent, "the task `parent`").completed());
    EXPECT_TRUE(child_ran.load());
}

TEST_F(RuntimeTest, TasksRunConcurrentlyOnSeveralWorkers) {
    // Four tasks that each wait for all four to have started: only possible on four threads.
    std::atomic<int> started{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 4; ++i) {
        // Each task bumps the count, then busy-waits, blocking its thread, until four have started
        // or 5 s pass. The fixture's runtime has four workers.
        tasks.push_back(rt().spawn([](std::atomic<int>* count) -> asio::awaitable<void> {
            ++*count;
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (count->load() < 4 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
            co_return;
        }(&started)));
    }
    for (auto& t : tasks) EXPECT_TRUE(velmara::testing::join_within(t, "the task `t`").completed());
    EXPECT_EQ(started.load(), 4);
}

TEST_F(RuntimeTest, BlockingJobsRunOffTheWorkerThreads) {
    std::atomic<bool> on_worker{true};
    // From inside a blocking job, on_worker_thread must be false.
    auto job = rt().spawn_blocking([&] { on_worker = rt().on_worker_thread(); });
    EXPECT_TRUE(velmara::testing::join_within(job, "the task `job`").completed());
    EXPECT_FALSE(on_worker.load());

    // A task awaits a blocking job without holding up its worker.
    const bool joined = run([](Runtime* r) -> asio::awaitable<bool> {
        // The blocking job sleeps 20 ms on its own thread while this task awaits its join.
        auto handle = r->spawn_blocking([] { std::this_thread::sleep_for(20ms); });
        co_return (co_await handle.join()).completed();
    }(&rt()));
    EXPECT_TRUE(joined);

    // An exception from a blocking job ends it as failed, with the same "task <id> failed: " text
    // as a coroutine task.
    auto failing = rt().spawn_blocking([] { throw std::runtime_error("disk full"); });
    const JoinResult failed = velmara::testing::join_within(failing, "the task `failing`");
    ASSERT_TRUE(failed.failed());
    EXPECT_EQ(failed.error->to_string(), "task " + std::to_string(failing.id()) + " failed: disk full");
}

TEST(RuntimeTasks, ABlockingJobAbortedBeforeItStartsNeverRuns) {
    RuntimeOptions options;
    options.worker_threads = 1;
    // With one blocking thread, a second job has to queue until the first ends.
    options.max_blocking_threads = 1;
    auto rt = std::move(Runtime::create(options)).value();
    std::promise<void> release;
    auto blocker_future = release.get_future().share();
    // Holds the only blocking thread until the test releases it, bounded by ready_within.
    auto blocker = rt->spawn_blocking(
        [blocker_future] { velmara::testing::ready_within(blocker_future, "the test to release the blocking thread"); });
    std::atomic<bool> ran{false};
    auto queued = rt->spawn_blocking([&] { ran = true; });
    // Aborted while still queued, so the job is dropped without running.
    queued.abort();
    release.set_value();
    EXPECT_TRUE(velmara::testing::join_within(blocker, "the task `blocker`").completed());
    EXPECT_TRUE(velmara::testing::join_within(queued, "the task `queued`").cancelled());
    EXPECT_FALSE(ran.load());
}

TEST(RuntimeTasks, TaskIdsAreDistinct) {
    // Built with default options.
    auto rt = std::move(Runtime::create()).value();
    std::set<std::uint64_t> ids;
    std::vector<TaskHandle> handles;
    for (int i = 0; i < 50; ++i) handles.push_back(rt->spawn([]() -> asio::awaitable<void> { co_return; }()));
    for (auto& h : handles) {
        ids.insert(h.id());
        velmara::testing::join_within(h, "the task `h`");
    }
    // Fifty handles give fifty different ids.
    EXPECT_EQ(ids.size(), 50u);
}

}  // namespace
}  // namespace velmara::runtime
