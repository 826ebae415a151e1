#pragma once
// The shell's alert state, living as long as the application: the front-end's last report, the
// call for which an alert brought the hidden window back, and the notifications on screen. Each
// field has its own lock, held only while its value is read, taken or replaced.

#include "clients/desktop-app/shell/platform.hpp"
#include "clients/desktop-app/shell/softphone_state.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velmara::shell {

template <class T>
class Locked {
public:
    explicit Locked(T value = {}) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard guard(lock_);
        return value_;
    }
    // Replaces the value and returns the one it held.
    T exchange(T value) {
        std::lock_guard guard(lock_);
        return std::exchange(value_, std::move(value));
    }
    // Runs `f` on the value under the lock.
    template <class F>
    auto with(F&& f) {
        std::lock_guard guard(lock_);
        return f(value_);
    }

private:
    mutable std::mutex lock_;
    T value_;
};

struct ActiveCallAlert {
    std::string call_id;
    NotificationKey notification;

    bool operator==(const ActiveCallAlert&) const = default;
};

struct AlertState {
    Locked<SoftphoneState> softphone{SoftphoneState{false, std::nullopt, LineStatus::offline}};
    Locked<std::optional<std::string>> reopened_for;
    Locked<std::optional<NotificationKey>> hint_toast;
    Locked<std::optional<ActiveCallAlert>> active_toast;
};

// Forgets the call for which an alert reopened the window, so that the end of its ringing no
// longer hides a window the user brought back.
inline void take_reopened_marker(AlertState& alerts) { alerts.reopened_for.exchange(std::nullopt); }

}  // namespace velmara::shell
