/*
 * Turns call-core events, media notices and registration status into the JSON text the front-end
 * reads. Each event becomes an ordered object with "type" and, for most kinds, "payload";
 * event_wire_json and the two notice writers indent it by two spaces, and core_event_payload then
 * carries that text as a string inside a compact object. Every writer goes through dump, so text
 * that is not valid UTF-8 is replaced rather than thrown on. Registration status has a compact
 * four-member payload for the page and a separate debug text for logs.
 */
#include "clients/desktop-app/bridge/event_wire.hpp"

#include <nlohmann/json.hpp>

#include "core/common/utf8.hpp"

namespace velmara::bridge {
namespace {

using Ordered = nlohmann::ordered_json;

// Merges the lambdas into one visitor, so std::visit calls the handler whose parameter matches the
// alternative held.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// An absent text still writes its member, as JSON null, so the page sees the same keys either way.
Ordered optional_text(const std::optional<std::string>& text) { return text ? Ordered(*text) : Ordered(nullptr); }

Ordered to_event_wire(const call::CoreEvent& event) {
    // ordered_json keeps insertion order, so "type" is always written before "payload"; Connected,
    // Held and Resumed get no "payload" member at all.
    Ordered wire;
    std::visit(Overload{
                   [&](const call::event::Dialing& e) {
                       wire["type"] = "dialing";
                       wire["payload"] = Ordered{{"callId", e.call_id}, {"remote", e.remote}};
                   },
                   [&](const call::event::Ringing& e) {
                       wire["type"] = "ringing";
                       Ordered payload = Ordered::object();
                       payload["remote"] = optional_text(e.remote);
                       payload["displayName"] = optional_text(e.display_name);
                       wire["payload"] = std::move(payload);
                   },
                   [&](const call::event::Connected&) { wire["type"] = "connected"; },
                   [&](const call::event::Held&) { wire["type"] = "held"; },
                   [&](const call::event::Resumed&) { wire["type"] = "resumed"; },
                   [&](const call::event::Ended& e) {
                       wire["type"] = "ended";
                       // The reason is written first, so the optional members below follow it,
                       // e.g. {"reason": ..., "sipStatus": 486}.
                       wire["payload"] = Ordered{{"reason", std::string(call::label(e.reason))}};
                       // Added only when a final SIP response refused the call, so every other ended
                       // event keeps its one member.
                       if (e.sip_status) wire["payload"]["sipStatus"] = *e.sip_status;
                       // The far end's BYE Reason, and the cause of a call that broke ("lost"), likewise.
                       if (e.remote_reason) wire["payload"]["remoteReason"] = *e.remote_reason;
                       if (e.cause) wire["payload"]["cause"] = *e.cause;
                   },
                   [&](const call::event::RemoteAudio& e) {
                       wire["type"] = "remoteAudio";
                       wire["payload"] = Ordered{{"flowing", e.flowing}};
                   },
                   [&](const call::event::DtmfFailed& e) {
                       wire["type"] = "dtmfFailed";
                       std::string digit;
                       // The digit is held as a character, and append_utf8 writes it as UTF-8 text
                       // so the payload carries a one-character string.
                       append_utf8(digit, e.digit);
                       wire["payload"] = Ordered{{"digit", digit}};
                   },
                   [&](const call::event::MissedCall& e) {
                       wire["type"] = "missedCall";
                       Ordered payload = Ordered::object();
                       payload["callId"] = e.call_id;
                       payload["remote"] = e.remote;
                       payload["displayName"] = optional_text(e.display_name);
                       // Milliseconds since the Unix epoch, written as a JSON number.
                       payload["at"] = e.at_unix_ms;
                       wire["payload"] = std::move(payload);
                   },
                   [&](const call::event::CommandRejected& e) {
                       wire["type"] = "commandRejected";
                       Ordered payload = Ordered::object();
                       payload["command"] = e.command;
                       payload["state"] = e.state;
                       payload["reason"] = optional_text(e.reason);
                       wire["payload"] = std::move(payload);
                   },
               },
               event);
    return wire;
}

// Network text may carry broken UTF-8; repairing it keeps the event rather than losing it.
std::string dump(const Ordered& value, int indent) {
    std::string out;
    out.reserve(128);
    // An indent of -1 gives the compact form and 2 the indented one; the replace handler writes
    // U+FFFD for bad bytes instead of throwing.
    out = value.dump(indent, ' ', false, Ordered::error_handler_t::replace);
    return out;
}

}  // namespace

Result<std::string> event_wire_json(const call::CoreEvent& event) {
    // Anything thrown while building or writing the event becomes a contract error rather than
    // escaping to the caller.
    try {
        return dump(to_event_wire(event), 2);
    } catch (const std::exception& error) {
        return CoreError::contract(error.what());
    }
}

std::string audio_fallback_wire_json(const CoreError& error) {
    Ordered wire;
    wire["type"] = "audioFallback";
    // The media's texts already name their kind ("core actor error: …").
    wire["payload"] = Ordered{{"error", error.detail}};
    return dump(wire, 2);
}

std::string remote_hold_wire_json(bool held) {
    Ordered wire;
    wire["type"] = "remoteHold";
    wire["payload"] = Ordered{{"held", held}};
    return dump(wire, 2);
}

std::string core_event_payload(const std::string& event_wire) {
    Ordered payload = Ordered::object();
    // The event text is stored as a JSON string, so it is escaped: a held event gives {"json":"{\n
    // \"type\": \"held\"\n}"}.
    payload["json"] = event_wire;
    return dump(payload, -1);
}

std::string debug_text(const RegistrationStatus& status) {
    return std::visit(Overload{
                          [](const registration::Unregistered&) { return std::string("Unregistered"); },
                          [](const registration::Registering&) { return std::string("Registering"); },
                          [](const registration::Registered& r) {
                              // The contact goes through dump so it appears quoted and escaped, as
                              // in Some("<sip:...>"); expires is printed as a plain number.
                              std::string contact = r.contact ? "Some(" + dump(Ordered(*r.contact), -1) + ")" : "None";
                              return "Registered { expires: " + std::to_string(r.expires) + ", contact: " + contact +
                                     " }";
                          },
                          [](const registration::Failed& f) { return "Failed(" + dump(Ordered(f.text), -1) + ")"; },
                      },
                      status);
}

std::string registration_payload(const RegistrationStatus& status) {
    Ordered payload = Ordered::object();
    // The three nulls are written first to fix the member order; the branches below overwrite them
    // in place, and "status" is added last. Registering gives
    // {"contact":null,"expires":null,"message":null,"status":"registering"}.
    payload["contact"] = nullptr;
    payload["expires"] = nullptr;
    payload["message"] = nullptr;
    std::visit(Overload{
                   [&](const registration::Unregistered&) { payload["status"] = "unregistered"; },
                   [&](const registration::Registering&) { payload["status"] = "registering"; },
                   [&](const registration::Registered& r) {
                       payload["contact"] = optional_text(r.contact);
                       payload["expires"] = r.expires;
                       payload["status"] = "registered";
                   },
                   [&](const registration::Failed& f) {
                       payload["message"] = f.text;
                       payload["status"] = "failed";
                   },
               },
               status);
    return dump(payload, -1);
}

}  // namespace velmara::bridge
