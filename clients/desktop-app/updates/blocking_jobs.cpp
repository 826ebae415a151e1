/*
 * Runs blocking work away from the owning thread, one job at a time, and posts each outcome back
 * through the owner callback. PooledJobs hands each job to a supplied pool and starts the next
 * only after the previous job's then has run on the owner. OwnThreadJobs drains a locked queue on
 * its own thread in arrival order.
 */
#include "clients/desktop-app/updates/blocking_jobs.hpp"

#include "core/common/sequence_checker.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velmara::updates {
namespace {

struct Job {
    BlockingJobs::Work work;
    BlockingJobs::Then then;
};

// The queue lives on the owning thread: a job starts when the one before it has handed back its
// outcome, so the pool never runs two of them at once.
class PooledJobs final : public BlockingJobs {
public:
    PooledJobs(RunBlocking pool, PostToOwner owner) : queue_(std::make_shared<Queue>()) {
        queue_->pool = std::move(pool);
        queue_->owner = std::move(owner);
    }
    // Waiting jobs are dropped, and closed stops the chain. A job already on the pool still posts
    // back: its then runs, and start_next then finds the queue closed. That works because the
    // callbacks share queue_, which outlives this object.
    ~PooledJobs() override {
        queue_->checker.assert_here();
        queue_->closed = true;
        queue_->waiting.clear();
    }

    void run(Work work, Then then) override {
        queue_->checker.assert_here();
        queue_->waiting.push_back({std::move(work), std::move(then)});
        // While a job is in flight, the new job only waits; start_next picks it up after the
        // current then.
        if (!queue_->running) start_next(queue_);
    }

private:
    struct Queue {
        RunBlocking pool;
        PostToOwner owner;
        SequenceChecker checker;
        std::deque<Job> waiting;
        bool running = false;
        bool closed = false;
    };

    static void start_next(const std::shared_ptr<Queue>& queue) {
        if (queue->closed || queue->waiting.empty()) {
            queue->running = false;
            return;
        }
        queue->running = true;
        auto job = std::make_shared<Job>(std::move(queue->waiting.front()));
        queue->waiting.pop_front();
        queue->pool([queue, job] {
            auto status = job->work();
            // Releases the work and its captures on the pool thread, before the outcome is posted.
            job->work = nullptr;
            queue->owner([queue, job, status = std::move(status)]() mutable {
                queue->checker.assert_here();
                auto then = std::move(job->then);
                // then runs before start_next, so a then that calls run for a follow-up job only
                // queues it, and it becomes the next job.
                then(std::move(status));
                start_next(queue);
            });
        });
    }

    std::shared_ptr<Queue> queue_;
};

class OwnThreadJobs final : public BlockingJobs {
public:
    explicit OwnThreadJobs(PostToOwner owner) : owner_(std::move(owner)), thread_([this] { work(); }) {}
    // stopping_ is set under the lock before the notify. The worker therefore sees it either at
    // its wait or after its current job, and join waits for that job to finish and post.
    ~OwnThreadJobs() override {
        {
            std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    void run(Work work, Then then) override {
        {
            std::lock_guard guard(lock_);
            jobs_.push_back({std::move(work), std::move(then)});
        }
        wake_.notify_one();
    }

private:
    void work() {
        while (true) {
            Job job;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [this] { return stopping_ || !jobs_.empty(); });
                if (stopping_) return;  // jobs not started are dropped with the program
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            auto status = job.work();
            job.work = nullptr;
            owner_([then = std::move(job.then), status = std::move(status)]() mutable { then(std::move(status)); });
        }
    }

    PostToOwner owner_;
    std::mutex lock_;  // guards what follows
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is made
};

}  // namespace

std::unique_ptr<BlockingJobs> pooled_blocking_jobs(RunBlocking pool, PostToOwner owner) {
    return std::make_unique<PooledJobs>(std::move(pool), std::move(owner));
}

std::unique_ptr<BlockingJobs> own_thread_blocking_jobs(PostToOwner owner) {
    return std::make_unique<OwnThreadJobs>(std::move(owner));
}

}  // namespace velmara::updates
