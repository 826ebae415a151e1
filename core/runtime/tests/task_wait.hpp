#pragma once
// Waiting for a test's task with a deadline. A task that has not ended within its limit fails the
// test, naming what it waited for, and is aborted, so a lost wake-up costs seconds instead of
// CTest's whole time limit. Header-only: every test program on the runtime can use it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime/runtime.hpp"

namespace velmara::testing {

// Long enough for any unit test's task on a loaded 2-core machine under the sanitizers, far below
// the test's own CTest limit.
inline constexpr std::chrono::milliseconds kTaskLimit{30000};

// Blocks until `task` ends, at most `limit`; past it the test fails with `what` and the task is
// aborted (and waited for, so nothing it writes outlives the caller's frame).
inline runtime::JoinResult join_within(const runtime::TaskHandle& task, std::string_view what,
                                       std::chrono::milliseconds limit = kTaskLimit) {
    if (std::optional<runtime::JoinResult> ended = task.wait_blocking_for(limit)) return *ended;
    ADD_FAILURE() << "waited " << limit.count() << " ms for " << what << ", which has not ended: aborting it";
    task.abort();
    if (std::optional<runtime::JoinResult> ended = task.wait_blocking_for(limit)) return *ended;
    // A task that ignores its abort would go on writing into the waiter's frame: end the program
    // at once, saying why, rather than hang.
    std::fprintf(stderr, "%.*s did not stop within %lld ms of its abort\n", static_cast<int>(what.size()),
                 what.data(), static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
}

// The value `task` stores in `out` as it completes, waited for as by join_within; a task that did
// not complete with a value fails the test with `what` (by an exception: there is no value to give).
template <class T>
T value_within(const runtime::TaskHandle& task, std::optional<T>& out, std::string_view what,
               std::chrono::milliseconds limit = kTaskLimit) {
    const runtime::JoinResult ended = join_within(task, what, limit);
    EXPECT_TRUE(ended.completed()) << what << ": " << (ended.error ? ended.error->to_string() : "");
    if (!out.has_value()) throw std::runtime_error(std::string(what) + " ended without a value");
    return std::move(*out);
}

// Blocks until `future` is ready, at most `limit`; past it the test fails naming `what` and this
// gives false. For a value the test's own threads or posted jobs hand over through a promise.
template <class Future>
bool ready_within(const Future& future, std::string_view what, std::chrono::milliseconds limit = kTaskLimit) {
    if (future.wait_for(limit) == std::future_status::ready) return true;
    ADD_FAILURE() << "waited " << limit.count() << " ms for " << what << ", which has not come";
    return false;
}

// The value of `future`, waited for as by ready_within; one that does not come fails the test by an
// exception (there is no value to give).
template <class T>
T future_within(std::future<T>& future, std::string_view what, std::chrono::milliseconds limit = kTaskLimit) {
    if (!ready_within(future, what, limit)) throw std::runtime_error(std::string(what) + " did not come");
    return future.get();
}

// For a wait the test cannot walk away from (a future whose destructor blocks, a thread still
// writing into the test's frame): past `limit` the program ends at once, saying what it waited for.
template <class Future>
void ready_or_abort(const Future& future, std::string_view what, std::chrono::milliseconds limit = kTaskLimit) {
    if (future.wait_for(limit) == std::future_status::ready) return;
    std::fprintf(stderr, "waited %lld ms for %.*s, which has not come: ending the test program\n",
                 static_cast<long long>(limit.count()), static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace velmara::testing
