#pragma once
// A value owned by one runtime::Sequence: only code running on that sequence touches it, so it
// needs no lock. It keeps the poisoning of a lock all the same: when a holder leaves its section
// by an exception, the cell is marked for the life of the process and every later access fails
// with the cell's text. Debug builds check that every access runs on the sequence.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "clients/desktop-app/common/text_result.hpp"
#include "core/runtime/sequence.hpp"

namespace velmara::bridge {

template <class T>
class SequenceBound {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
        }
        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }

    private:
        friend class SequenceBound;
        explicit Guard(SequenceBound& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
        SequenceBound* owner_;
        int exceptions_;
    };

    SequenceBound(const runtime::Sequence& sequence, std::string poisoned_text, T initial)
        : sequence_(sequence), text_(std::move(poisoned_text)), value_(std::move(initial)) {}
    SequenceBound(const SequenceBound&) = delete;
    SequenceBound& operator=(const SequenceBound&) = delete;

    // The value, or the cell's text when it is poisoned.
    TextResult<Guard> lock() {
        assert_on_sequence();
        if (poisoned_.load()) return fail(text_);
        return Guard(*this);
    }

    // The value even when the cell is poisoned, for a reader that looks at it all the same.
    Guard lock_anyway() {
        assert_on_sequence();
        return Guard(*this);
    }

    // The value for the owner's destructor, when nothing else can reach it any more.
    T& at_teardown() { return value_; }

    const std::string& poisoned_text() const { return text_; }
    bool poisoned() const { return poisoned_.load(); }
    // Marks the cell as a failed holder would (tests).
    void poison() { poisoned_.store(true); }

private:
    void assert_on_sequence() const {
#ifndef NDEBUG
        if (!sequence_.running_here()) {
            std::fputs("a sequence-bound value was used off its sequence\n", stderr);
            std::abort();
        }
#endif
    }

    const runtime::Sequence& sequence_;
    std::string text_;
    std::atomic<bool> poisoned_{false};
    T value_;
};

}  // namespace velmara::bridge
