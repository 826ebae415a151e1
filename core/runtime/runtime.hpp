#pragma once
// The call core's asynchronous runtime (`core_runtime`) and its tasks.
//
// A Runtime is an Asio io_context run by a pool of worker threads, plus a pool of threads for
// blocking jobs. Tasks are C++20 coroutines (boost::asio::awaitable<void>); each task runs on a
// strand of its own, so one task never runs on two threads at once, while different tasks run in
// parallel. A task is stopped only through its TaskHandle::abort(); dropping the handle detaches
// the task, which then runs to its end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"

namespace velmara::runtime {

using Executor = boost::asio::any_io_executor;

// Why a task did not complete.
struct JoinError {
    enum class Kind {
        Cancelled,  // aborted before it completed
        Failed,     // an exception escaped the task
    };
    Kind kind = Kind::Cancelled;
    std::uint64_t task_id = 0;
    std::string message;  // Failed: the exception's text

    // "task 7 was cancelled" or "task 7 failed: <message>".
    std::string to_string() const;
    bool operator==(const JoinError&) const = default;
};

// How a task ended: completed (no error) or a JoinError.
struct JoinResult {
    std::optional<JoinError> error;

    bool completed() const { return !error.has_value(); }
    bool cancelled() const { return error && error->kind == JoinError::Kind::Cancelled; }
    bool failed() const { return error && error->kind == JoinError::Kind::Failed; }
};

namespace detail {
struct TaskState;
}

// The handle of one task. Move-only. Dropping it (or calling detach()) leaves the task running.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<detail::TaskState> state);
    TaskHandle(TaskHandle&&) noexcept = default;
    TaskHandle& operator=(TaskHandle&&) noexcept = default;
    TaskHandle(const TaskHandle&) = delete;
    TaskHandle& operator=(const TaskHandle&) = delete;
    ~TaskHandle();

    bool valid() const { return state_ != nullptr; }
    std::uint64_t id() const;

    // Asks the task to stop at its next await point (timer, channel, lock or socket wait); the
    // wait it is parked in is cancelled and the co_await throws operation_aborted. A task that has
    // not started yet never runs its body. Safe from any thread; no effect once the task ended. A
    // blocking job is stopped only if it has not started.
    void abort() const;

    bool is_finished() const;

    // Waits for the end of the task without blocking a thread. May be awaited any number of times,
    // from any task.
    boost::asio::awaitable<JoinResult> join() const;

    // Blocks the calling thread until the task ends. Not for runtime worker threads.
    JoinResult wait_blocking() const;

    // As wait_blocking, for at most `limit`: nothing when the task is still running then (tests
    // give every wait a deadline).
    std::optional<JoinResult> wait_blocking_for(std::chrono::milliseconds limit) const;

    // Lets the task run on without a handle (the same as dropping the handle, said out loud).
    void detach() && { state_.reset(); }

private:
    std::shared_ptr<detail::TaskState> state_;
};

struct RuntimeOptions {
    unsigned worker_threads = 0;           // 0: max(2, hardware threads)
    std::string thread_name = "velmara-rt";  // at most 15 characters are kept
    unsigned max_blocking_threads = 64;
};

class Runtime {
public:
    // Builds a runtime owned by the caller (tests). Its destructor stops and joins its threads:
    // abort and join its tasks first, a task still parked then is never resumed.
    static Result<std::unique_ptr<Runtime>> create(RuntimeOptions options = {});

    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The io_context's executor, for sockets and timers made outside a task.
    Executor executor() const;
    unsigned worker_count() const;

    // Starts `body` as a new task on a strand of its own.
    TaskHandle spawn(boost::asio::awaitable<void> body);

    // Runs `job` on a thread of the blocking pool, never on a worker thread.
    TaskHandle spawn_blocking(std::function<void()> job);

    // True on a worker thread of this runtime.
    bool on_worker_thread() const;

    struct Impl;

private:
    explicit Runtime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts `body` as a new task on the runtime behind `executor` (inside a task, pass
// `co_await boost::asio::this_coro::executor` to start a sibling on the same runtime). The new task
// gets its own strand, so it runs in parallel with its starter.
TaskHandle spawn(const Executor& executor, boost::asio::awaitable<void> body);

// Builds a runtime at most once. Concurrent first callers wait for the one build; a failure is
// kept with its text and never retried. The runtime lives as long as the cell.
class RuntimeCell {
public:
    using Builder = std::function<Result<std::unique_ptr<Runtime>>()>;
    explicit RuntimeCell(Builder builder);
    ~RuntimeCell();
    RuntimeCell(const RuntimeCell&) = delete;
    RuntimeCell& operator=(const RuntimeCell&) = delete;

    // The runtime, or CoreError::Actor with the build failure's text.
    Result<Runtime*> get();

    // How many times the builder ran (0 or 1).
    int build_attempts() const { return attempts_.load(); }

private:
    Builder builder_;
    std::once_flag once_;
    std::atomic<int> attempts_{0};
    std::unique_ptr<Runtime> runtime_;
    std::string failure_;
};

// The call core's runtime: one per process, built on first use and never shut down, because
// detached tasks (connection read loops, keep-alives, media tasks, ACK waits) may run until the
// process exits. A failed build is final: CoreError::Actor with the failure text, for every caller.
Result<Runtime*> core_runtime();

}  // namespace velmara::runtime
