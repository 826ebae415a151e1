#pragma once
// The incoming-call alert's records and texts: the page's report as the command reads it, the
// notification shown for a ringing call, and the action the page hears when the user answers it
// there. The behaviour lives with the rest of the shell (Shell::report_softphone_state).

#include "clients/desktop-app/shell/platform.hpp"
#include "clients/desktop-app/shell/softphone_state.hpp"
#include "core/common/error.hpp"
#include "core/common/json_record.hpp"

#include <string>
#include <string_view>

namespace velmara::shell {

inline constexpr std::string_view notification_log_target = "desktop_app_lib::alerts::windows_toast";
inline constexpr std::string_view incoming_call_action_event = "incoming-call-action";
inline constexpr std::string_view call_notification_group = "calls";

// Reads the "state" argument of `report_softphone_state` from the command's argument object; the
// error's detail is the command's error text ("invalid args `state` for command
// `report_softphone_state`: missing field `callActive`").
Result<SoftphoneState> decode_softphone_state(std::string_view arguments_json);
// The "state" argument itself, from arguments parsed with their members as written.
json::Fault read_softphone_state(const json::Value& value, SoftphoneState& out);

// The notification of a ringing call: "Incoming call" with the caller (made safe to show) as its
// body, Open (a click on it), Accept and Decline, critical, silent (the page rings), kept until it
// is closed. Known by the whole call id in the group "calls".
Notification incoming_call_notification(const std::string& call_id, const std::string& caller,
                                        const std::string& desktop_entry);

// The payload of "incoming-call-action": {"action":"accept","callId":"..."}.
std::string incoming_call_action_payload(std::string_view action, std::string_view call_id);

}  // namespace velmara::shell
