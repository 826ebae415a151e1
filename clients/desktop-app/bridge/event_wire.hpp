#pragma once
// The JSON the front-end receives: call-core events as the indented EventWire text inside the
// "core-event" payload, and the compact four-member registration-state payload.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/call/call_model.hpp"
#include "core/common/error.hpp"

namespace velmara::bridge {

// The indented EventWire text of one event: {"type", "payload"?}; Contract error if the writer
// fails. Text that is not valid UTF-8 is repaired with U+FFFD, never refused.
Result<std::string> event_wire_json(const call::CoreEvent& event);

// The indented text of the media's notice that a call opened no audio device and carries a tone
// and discards what it receives: {"type": "audioFallback", "payload": {"error": "<why>"}}.
std::string audio_fallback_wire_json(const CoreError& error);

// The indented text of the notice that the far end put the call on hold or took it off:
// {"type": "remoteHold", "payload": {"held": true|false}}.
std::string remote_hold_wire_json(bool held);

// {"json":"<EventWire text>"}, the "core-event" payload.
std::string core_event_payload(const std::string& event_wire);

namespace registration {
struct Unregistered {
    bool operator==(const Unregistered&) const = default;
};
struct Registering {
    bool operator==(const Registering&) const = default;
};
struct Registered {
    std::uint32_t expires = 0;
    std::optional<std::string> contact;
    bool operator==(const Registered&) const = default;
};
struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
};
}  // namespace registration

// The line's registration as the bridge reports it.
using RegistrationStatus =
    std::variant<registration::Unregistered, registration::Registering, registration::Registered, registration::Failed>;

// "Unregistered", "Registering", Registered { expires: 300, contact: Some("<sip:...>") }, Failed("...").
std::string debug_text(const RegistrationStatus& status);

// {"contact":…,"expires":…,"message":…,"status":"…"}, compact, all four members in this order.
std::string registration_payload(const RegistrationStatus& status);

}  // namespace velmara::bridge
