#pragma once
// Says in code which thread an object lives on. The first use records the calling thread; in debug
// builds, assert_here() stops the program when a later use comes from another thread. Costs one
// atomic load per check, and nothing at all in release builds.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace velmara {

class SequenceChecker {
public:
    SequenceChecker() = default;
    SequenceChecker(const SequenceChecker&) = delete;
    SequenceChecker& operator=(const SequenceChecker&) = delete;

    // True on the recorded thread; the first call records the calling thread and is true.
    bool here() const {
        const auto self = std::this_thread::get_id();
        std::thread::id owner{};
        if (owner_.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) return true;
        return owner == self;
    }

    void assert_here() const {
#ifndef NDEBUG
        if (!here()) used_off_its_thread();
#endif
    }

    // Forgets the recorded thread: the next use records its own (an object handed over whole).
    void detach() { owner_.store(std::thread::id{}, std::memory_order_release); }

private:
    [[noreturn]] static void used_off_its_thread() {
        std::fputs("an object was used off the thread it lives on\n", stderr);
        std::abort();
    }

    mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace velmara
