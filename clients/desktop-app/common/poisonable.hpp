#pragma once
// A value behind its own lock that records poisoning: when a holder leaves its section by an
// exception, the lock is marked for the life of the process and every later access fails with
// the lock's text. The bridge's code throws nothing, so the mark is a guard against faults in
// what runs under a lock (a callee that throws), not a path taken in normal operation.

#include <atomic>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "clients/desktop-app/common/text_result.hpp"

namespace velmara {

template <class T>
class Poisonable {
public:
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class Poisonable;
        explicit Guard(Poisonable& owner)
            : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
        Poisonable* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Poisonable(std::string poisoned_text, T initial) : text_(std::move(poisoned_text)), value_(std::move(initial)) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // The held lock, or the lock's text (the lock is released again) when it is poisoned.
    TextResult<Guard> lock() {
        Guard guard(*this);
        if (poisoned_.load()) return fail(text_);
        return guard;
    }

    // The held lock even when it is poisoned, for a reader that looks at the value all the same.
    Guard lock_anyway() { return Guard(*this); }

    const std::string& poisoned_text() const { return text_; }
    bool poisoned() const { return poisoned_.load(); }
    // Marks the lock as a failed holder would (tests).
    void poison() { poisoned_.store(true); }

private:
    std::string text_;
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace velmara
