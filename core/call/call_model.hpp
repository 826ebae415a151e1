#pragma once
// The values the call core speaks in besides its commands: call states, end reasons, call
// directions and the events reported to the listener, with their text forms. The debug text of a
// CallState is what `current_state` replies; the lower-case labels travel in CommandRejected.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/call/command.hpp"
#include "core/common/error.hpp"

namespace velmara::call {

enum class EndReason { Local, Remote, Rejected, Failed };

namespace state {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Dialing {
    bool operator==(const Dialing&) const = default;
};
struct Ringing {
    bool operator==(const Ringing&) const = default;
};
struct Connected {
    bool operator==(const Connected&) const = default;
};
struct Held {
    bool operator==(const Held&) const = default;
};
struct Ended {
    EndReason reason = EndReason::Local;
    bool operator==(const Ended&) const = default;
};
}  // namespace state

// The state of the one call a core handles at a time. After the first call it is never Idle again.
using CallState = std::variant<state::Idle, state::Dialing, state::Ringing, state::Connected, state::Held, state::Ended>;

enum class CallDirection { Inbound, Outbound };

namespace event {
struct Dialing {
    std::string call_id;
    std::string remote;
    bool operator==(const Dialing&) const = default;
};
// From InboundRinging: remote present, display_name as the command had it. From RemoteRinging:
// both absent.
struct Ringing {
    std::optional<std::string> remote;
    std::optional<std::string> display_name;
    bool operator==(const Ringing&) const = default;
};
struct Connected {
    bool operator==(const Connected&) const = default;
};
struct Held {
    bool operator==(const Held&) const = default;
};
struct Resumed {
    bool operator==(const Resumed&) const = default;
};
// A failed dial that a final SIP response refused carries that response's status (486, 404...).
// A call the far end ended with a Reason header carries its value; a call that broke carries its
// cause ("lost").
struct Ended {
    EndReason reason = EndReason::Local;
    std::optional<std::uint16_t> sip_status = std::nullopt;
    std::optional<std::string> remote_reason = std::nullopt;
    std::optional<std::string> cause = std::nullopt;
    bool operator==(const Ended&) const = default;
};
// Audio from the far end stopped coming (flowing false) or came again (true).
struct RemoteAudio {
    bool flowing = true;
    bool operator==(const RemoteAudio&) const = default;
};
// A DTMF digit the far end refused: it was not sent.
struct DtmfFailed {
    char32_t digit = 0;
    bool operator==(const DtmfFailed&) const = default;
};
// A caller refused as busy while another call was being set up or in progress (it never rang):
// when, as whole milliseconds since 1970, and who.
struct MissedCall {
    std::string call_id;
    std::string remote;
    std::optional<std::string> display_name;
    std::int64_t at_unix_ms = 0;
    bool operator==(const MissedCall&) const = default;
};
// A command the state machine refused: its kind name, the lower-case label of the state, and
// the end reason's label when that state is Ended. Never an error text.
struct CommandRejected {
    std::string command;
    std::string state;
    std::optional<std::string> reason;
    bool operator==(const CommandRejected&) const = default;
};
}  // namespace event

using CoreEvent = std::variant<event::Dialing, event::Ringing, event::Connected, event::Held, event::Resumed,
                               event::Ended, event::CommandRejected, event::RemoteAudio, event::DtmfFailed,
                               event::MissedCall>;

// Structural debug texts: Idle, Ended { reason: Local }, Local, Inbound,
// Ringing { remote: None, display_name: None }, [Connected, Held],
// IllegalTransition { from: "Dialing", command: "Hangup" }, Actor("text").
std::string debug_text(const CallState& state);
std::string debug_text(EndReason reason);
std::string debug_text(CallDirection direction);
std::string debug_text(const CoreEvent& event);
std::string debug_text(const std::vector<CoreEvent>& events);
std::string debug_text(const CoreError& error);

// "idle", "dialing", "ringing", "connected", "held", "ended" (without the reason).
std::string_view label(const CallState& state);
// "local", "remote", "rejected", "failed".
std::string_view label(EndReason reason);

// The CommandRejected event for `command` refused in `state`.
event::CommandRejected rejection(const Command& command, const CallState& state);

}  // namespace velmara::call
