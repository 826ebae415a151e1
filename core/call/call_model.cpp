/*
 * Gives the call types readable forms: debug_text builds the texts for logs (commands refused,
 * transport failures, the events a transition emits), label gives lower-case names, and rejection
 * builds the CommandRejected event the actor emits when a transition refuses a command. Both
 * CallState and EndReason are turned into text by looking up arrays by position, so each array
 * must follow the order of its variant's alternatives or its enumerators. Optional and quoted
 * fields go through the detail append helpers.
 */
#include "core/call/call_model.hpp"

#include <array>

#include "core/call/debug_format.hpp"

namespace velmara::call {

namespace {

// Joins several lambdas into one visitor, so std::visit in debug_text can pick the overload that
// matches each event alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// Deduction guide: lets Overloaded{...} be built from the lambdas without naming their types.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string debug_text(EndReason reason) {
    // The enumerator's numeric value indexes this array, so the names must stay in EndReason's
    // declared order.
    static constexpr std::array<std::string_view, 4> names = {"Local", "Remote", "Rejected", "Failed"};
    return std::string(names[static_cast<std::size_t>(reason)]);
}

std::string debug_text(CallDirection direction) {
    return direction == CallDirection::Inbound ? "Inbound" : "Outbound";
}

std::string debug_text(const CallState& state) {
    // state.index() picks the name, so the order here must match CallState's alternatives; a
    // missing name would not fail to compile, it would print an empty text.
    static constexpr std::array<std::string_view, std::variant_size_v<CallState>> names = {
        "Idle", "Dialing", "Ringing", "Connected", "Held", "Ended"};
    std::string out(names[state.index()]);
    // Only Ended carries data worth showing, e.g. "Ended { reason: Failed }".
    if (const auto* ended = std::get_if<state::Ended>(&state)) out += " { reason: " + debug_text(ended->reason) + " }";
    return out;
}

std::string debug_text(const CoreEvent& event) {
    return std::visit(
        Overloaded{
            [](const event::Dialing& e) {
                std::string out = "Dialing { call_id: ";
                detail::append_quoted(out, e.call_id);
                out += ", remote: ";
                detail::append_quoted(out, e.remote);
                return out + " }";
            },
            [](const event::Ringing& e) {
                std::string out = "Ringing { remote: ";
                detail::append_optional(out, e.remote);
                out += ", display_name: ";
                detail::append_optional(out, e.display_name);
                return out + " }";
            },
            [](const event::Connected&) { return std::string("Connected"); },
            [](const event::Held&) { return std::string("Held"); },
            [](const event::Resumed&) { return std::string("Resumed"); },
            [](const event::Ended& e) {
                // The status shows only when there is one, so every other end keeps its one text.
                std::string out = "Ended { reason: " + debug_text(e.reason);
                // An end with status 486 gives "Ended { reason: Failed, sip_status: Some(486) }";
                // remote_reason and cause follow the same rule.
                if (e.sip_status) out += ", sip_status: Some(" + std::to_string(*e.sip_status) + ")";
                if (e.remote_reason) {
                    out += ", remote_reason: ";
                    detail::append_optional(out, e.remote_reason);
                }
                if (e.cause) {
                    out += ", cause: ";
                    detail::append_optional(out, e.cause);
                }
                return out + " }";
            },
            [](const event::RemoteAudio& e) {
                return std::string(e.flowing ? "RemoteAudio { flowing: true }" : "RemoteAudio { flowing: false }");
            },
            [](const event::DtmfFailed& e) {
                std::string out = "DtmfFailed { digit: ";
                detail::append_quoted_char(out, e.digit);
                return out + " }";
            },
            [](const event::MissedCall& e) {
                std::string out = "MissedCall { call_id: ";
                detail::append_quoted(out, e.call_id);
                out += ", remote: ";
                detail::append_quoted(out, e.remote);
                out += ", display_name: ";
                detail::append_optional(out, e.display_name);
                return out + ", at_unix_ms: " + std::to_string(e.at_unix_ms) + " }";
            },
            [](const event::CommandRejected& e) {
                std::string out = "CommandRejected { command: ";
                detail::append_quoted(out, e.command);
                out += ", state: ";
                detail::append_quoted(out, e.state);
                out += ", reason: ";
                detail::append_optional(out, e.reason);
                return out + " }";
            },
        },
        event);
}

std::string debug_text(const std::vector<CoreEvent>& events) {
    // Comma-separated inside brackets, e.g. "[Connected, Held]"; an empty list gives "[]".
    std::string out = "[";
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_text(events[i]);
    }
    return out + "]";
}

std::string debug_text(const CoreError& error) {
    std::string out;
    // Both helpers append to out and print error.detail quoted, one as "Kind { field: ... }", the
    // other as "Kind(...)".
    const auto braces = [&](std::string_view kind, std::string_view field) {
        out += kind;
        out += " { ";
        out += field;
        out += ": ";
        detail::append_quoted(out, error.detail);
        out += " }";
    };
    const auto parentheses = [&](std::string_view kind) {
        out += kind;
        out += '(';
        detail::append_quoted(out, error.detail);
        out += ')';
    };
    // No default branch: a kind not listed here leaves out empty.
    switch (error.kind) {
        case CoreError::Kind::IllegalTransition:
            // Assigns rather than appends, which is safe because out is still empty here; it is
            // the only kind that also shows from.
            out = "IllegalTransition { from: ";
            detail::append_quoted(out, error.from);
            out += ", command: ";
            detail::append_quoted(out, error.detail);
            out += " }";
            break;
        case CoreError::Kind::Contract: parentheses("Contract"); break;
        case CoreError::Kind::Actor: parentheses("Actor"); break;
        case CoreError::Kind::ChannelFull: braces("ChannelFull", "kind"); break;
        case CoreError::Kind::ChannelClosed: braces("ChannelClosed", "kind"); break;
    }
    return out;
}

std::string_view label(const CallState& state) {
    // Same positional rule as debug_text, but in lower case for the page-facing texts.
    static constexpr std::array<std::string_view, std::variant_size_v<CallState>> labels = {
        "idle", "dialing", "ringing", "connected", "held", "ended"};
    return labels[state.index()];
}

std::string_view label(EndReason reason) {
    static constexpr std::array<std::string_view, 4> labels = {"local", "remote", "rejected", "failed"};
    return labels[static_cast<std::size_t>(reason)];
}

event::CommandRejected rejection(const Command& command, const CallState& state) {
    // The reason is set only when the state is Ended, e.g. a command refused in Ended{Failed}
    // gives state "ended" and reason "failed"; in any other state it stays empty.
    event::CommandRejected out{std::string(kind_name(command)), std::string(label(state)), std::nullopt};
    if (const auto* ended = std::get_if<state::Ended>(&state)) out.reason = std::string(label(ended->reason));
    return out;
}

}  // namespace velmara::call
