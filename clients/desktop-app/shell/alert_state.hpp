#pragma once
// The shell's alert state, living as long as the application: the front-end's last report, the
// call for which an alert brought the hidden window back, and the notifications on screen. Like the
// shell, it is used on the event-loop thread only, so it needs no lock.

#include "clients/desktop-app/shell/platform.hpp"
#include "clients/desktop-app/shell/softphone_state.hpp"

#include <optional>
#include <string>

namespace velmara::shell {

struct ActiveCallAlert {
    std::string call_id;
    NotificationKey notification;

    bool operator==(const ActiveCallAlert&) const = default;
};

struct AlertState {
    SoftphoneState softphone{false, std::nullopt, LineStatus::offline};
    std::optional<std::string> reopened_for;
    std::optional<NotificationKey> hint_toast;
    std::optional<ActiveCallAlert> active_toast;
};

// Forgets the call for which an alert reopened the window, so that the end of its ringing no
// longer hides a window the user brought back.
inline void take_reopened_marker(AlertState& alerts) { alerts.reopened_for.reset(); }

}  // namespace velmara::shell
