#pragma once
// What the front-end reports about its phone: whether a call is live, the call that rings now,
// and the line. The tray's status line and the incoming-call alerts follow it.

#include <optional>
#include <string>

namespace velmara::shell {

enum class LineStatus { ready, connecting, offline };

struct IncomingCall {
    std::string call_id;
    std::string caller;  // display text of the caller, as the page reported it

    bool operator==(const IncomingCall&) const = default;
};

struct SoftphoneState {
    bool call_active = false;
    std::optional<IncomingCall> incoming;
    LineStatus line = LineStatus::offline;

    bool operator==(const SoftphoneState&) const = default;
};

}  // namespace velmara::shell
