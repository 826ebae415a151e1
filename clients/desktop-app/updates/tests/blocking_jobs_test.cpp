/*
 * Checks that both blocking job runners, the pooled one and the one with its own thread, run each
 * job away from the test thread and never two at once. Each outcome must come back through
 * PostToOwner in the order the jobs were given. Owner stands in for the owning thread: posted
 * tasks queue up until run drains them on the test thread.
 */
#include "clients/desktop-app/updates/blocking_jobs.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmara::updates {
namespace {


// The owning thread as the test plays it: handed-back outcomes wait until the test runs them.
struct Owner {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::function<void()>> tasks;

    // Waits up to 20 seconds for each of count tasks; on a timeout ASSERT_TRUE returns from run
    // early. A task runs only after the lock is released, because posting from inside a task takes
    // the same lock.
    void run(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            std::function<void()> task;
            {
                std::unique_lock guard(lock);
                ASSERT_TRUE(posted.wait_for(guard, std::chrono::seconds(20), [&] { return !tasks.empty(); }));
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
};

TEST(BlockingJobs, RunOneAtATimeOffTheOwnerAndHandBackInOrder) {
    for (bool pooled : {true, false}) {
        auto owner = std::make_shared<Owner>();
        PostToOwner to_owner = [owner](std::function<void()> task) {
            {
                std::lock_guard guard(owner->lock);
                owner->tasks.push_back(std::move(task));
            }
            owner->posted.notify_all();
        };
        std::vector<std::thread> pool_threads;
        {
            // The runner is destroyed at the end of this scope, before the pool threads it started
            // are joined below.
            auto jobs = pooled ? pooled_blocking_jobs(
                                     [&](std::function<void()> job) { pool_threads.emplace_back(std::move(job)); },
                                     to_owner)
                               : own_thread_blocking_jobs(to_owner);
            int running = 0;  // only jobs touch it: one at a time, or ThreadSanitizer objects
            int overlaps = 0;
            std::vector<std::string> heard;
            const auto test_thread = std::this_thread::get_id();
            for (int i = 0; i < 4; ++i) {
                // Once this iteration ends, only the work holds held; the outcome's weak_ptr shows
                // that the work was destroyed before its outcome ran.
                auto held = std::make_shared<int>(i);
                jobs->run(
                    [&, i, held]() -> TextStatus {
                        if (running++ != 0) ++overlaps;
                        EXPECT_NE(std::this_thread::get_id(), test_thread);
                        --running;
                        // Job 2's error reaches its own outcome and does not stop job 3 from
                        // running.
                        if (i == 2) return ErrorText{"job 2 failed"};
                        return Done{};
                    },
                    [&, i, weak = std::weak_ptr<int>(held)](TextStatus status) {
                        EXPECT_EQ(std::this_thread::get_id(), test_thread);
                        EXPECT_TRUE(weak.expired()) << "the work still held what it took";
                        heard.push_back(std::to_string(i) + (status ? " done" : " " + status.error()));
                    });
            }
            owner->run(4);
            EXPECT_EQ(overlaps, 0) << pooled;
            EXPECT_EQ(heard, (std::vector<std::string>{"0 done", "1 done", "2 job 2 failed", "3 done"})) << pooled;
        }
        for (auto& t : pool_threads) t.join();
    }
}

}  // namespace
}  // namespace velmara::updates
