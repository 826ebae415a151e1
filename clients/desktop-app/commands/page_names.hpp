#pragma once
// The names the page and the program share: the program's own commands, the host's operations and
// the events the program raises. One name a line: the page's own list is checked against this file.

#include <array>
#include <string_view>

namespace velmara::desktop::names {

inline constexpr std::array<std::string_view, 21> own_commands = {
    "answer",
    "hangup",
    "reject",
    "set_held",
    "set_muted",
    "send_dtmf",
    "place_call",
    "current_state",
    "core_version",
    "last_alive_during_call",
    "report_softphone_state",
    "apply_shortcut_bindings",
    "prepare_for_update_exit",
    "ready_to_quit",
    "configure_line",
    "register",
    "registration_state",
    "unregister",
    "google_sign_in",
    "google_sign_in_cancel",
    "save_call_diagnostics",
};

inline constexpr std::array<std::string_view, 11> host_operations = {
    "app:version",
    "app:name",
    "event:listen",
    "event:unlisten",
    "deep-link:get-current",
    "resources:close",
    "process:restart",
    "updater:check",
    "updater:download",
    "updater:install",
    "updater:download-and-install",
};

inline constexpr std::array<std::string_view, 7> events = {
    "core-event",
    "registration-state",
    "reload-refused",
    "incoming-call-action",
    "quit-requested",
    "deep-link:new-url",
    "updater:download-progress",
};

}  // namespace velmara::desktop::names
