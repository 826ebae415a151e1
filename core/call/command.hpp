#pragma once
// What the call core is asked to do. The variant's order is the kind index the state machine's
// tables use; the SIP layer produces InboundRinging, RemoteRinging and RemoteAnswered.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmara::call {

namespace cmd {
struct Dial {
    std::string call_id;
    std::string remote;
    bool operator==(const Dial&) const = default;
};
struct InboundRinging {
    std::string call_id;
    std::string remote;
    std::optional<std::string> display_name;
    bool operator==(const InboundRinging&) const = default;
};
#define VELMARA_EMPTY_COMMAND(Name) \
    struct Name {                   \
        bool operator==(const Name&) const = default; \
    }
VELMARA_EMPTY_COMMAND(RemoteRinging);
VELMARA_EMPTY_COMMAND(RemoteAnswered);
VELMARA_EMPTY_COMMAND(Answer);
VELMARA_EMPTY_COMMAND(Reject);
VELMARA_EMPTY_COMMAND(Hold);
VELMARA_EMPTY_COMMAND(Resume);
VELMARA_EMPTY_COMMAND(Mute);
VELMARA_EMPTY_COMMAND(Unmute);
VELMARA_EMPTY_COMMAND(Hangup);
#undef VELMARA_EMPTY_COMMAND
// The far end ended the call, or the call broke under it.
struct RemoteHangup {
    // The value of the far end's BYE Reason header, as it came, when it sent one.
    std::optional<std::string> remote_reason;
    // Set when the call broke rather than ended: "lost" (the far end fell silent, or it no longer
    // knows the call). Such a call ends as failed.
    std::optional<std::string> cause;
    bool operator==(const RemoteHangup&) const = default;
};
struct Dtmf {
    char32_t digit = 0;  // one Unicode character; the core does not judge it
    bool operator==(const Dtmf&) const = default;
};
// Whether audio comes from the far end of the connected call: false once it has fallen silent for
// a while, true when it comes again.
struct RemoteAudio {
    bool flowing = true;
    bool operator==(const RemoteAudio&) const = default;
};
// A digit of ours the far end did not take (it refused the INFO that carried it).
struct DtmfFailed {
    char32_t digit = 0;
    bool operator==(const DtmfFailed&) const = default;
};
}  // namespace cmd

using Command = std::variant<cmd::Dial, cmd::InboundRinging, cmd::RemoteRinging, cmd::RemoteAnswered, cmd::Answer,
                             cmd::Reject, cmd::Hold, cmd::Resume, cmd::Mute, cmd::Unmute, cmd::Dtmf, cmd::Hangup,
                             cmd::RemoteHangup, cmd::RemoteAudio, cmd::DtmfFailed>;

// "Dial" … "RemoteHangup", "RemoteAudio", "DtmfFailed".
std::string_view kind_name(const Command& command);

// The structural debug text, as it appears in logs: Hangup, Dial { call_id: "c1", remote: "100" },
// Dtmf { digit: '5' }, InboundRinging { call_id: "x", remote: "y", display_name: None }.
std::string debug_text(const Command& command);

}  // namespace velmara::call
