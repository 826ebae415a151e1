#pragma once
// Shared by the runtime tests: a private runtime per test and small blocking helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/runtime.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::runtime::testing {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        RuntimeOptions options;
        options.worker_threads = 4;
        options.thread_name = "velmara-test";
        auto built = Runtime::create(options);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        runtime_ = std::move(built).value();
    }

    Runtime& rt() { return *runtime_; }

    // Runs `body` as a task and blocks until it completes, giving its value.
    template <class T>
    T run(awaitable<T> body) {
        std::optional<T> out;
        auto handle = rt().spawn(store(std::move(body), &out));
        return velmara::testing::value_within(handle, out, "the task run by the test");
    }

    void run(awaitable<void> body) {
        const JoinResult result = velmara::testing::join_within(rt().spawn(std::move(body)), "the task run by the test");
        EXPECT_TRUE(result.completed()) << (result.error ? result.error->to_string() : "");
    }

private:
    template <class T>
    static awaitable<void> store(awaitable<T> body, std::optional<T>* out) {
        out->emplace(co_await std::move(body));
    }

    std::unique_ptr<Runtime> runtime_;
};

}  // namespace velmara::runtime::testing
