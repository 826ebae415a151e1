#pragma once
// What the sign-in's loopback listener makes of one browser request, and what it answers. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmara::google_auth {

// A request that is not the redirect of this sign-in: the browser gets the failure page and the
// listener waits on.
struct NotForThisSignIn {
    bool operator==(const NotForThisSignIn&) const = default;
};
// This sign-in's redirect with its authorisation code, decoded.
struct Code {
    std::string code;
    bool operator==(const Code&) const = default;
};
// This sign-in's redirect without a usable code: "google_signin_cancelled" or "google_signin_failed".
struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
};
using RedirectOutcome = std::variant<NotForThisSignIn, Code, Failed>;

// Judges one request line (without its line end) against the state token this sign-in sent.
RedirectOutcome parse_loopback_request(std::string_view request_line, std::string_view expected_state);

// How much of a request the listener reads, and how it finds the request line in it.
inline constexpr std::size_t request_read_limit = 8192;
inline constexpr std::size_t request_read_chunk = 512;
// The bytes before the first line feed with every trailing carriage return removed; nothing while
// no line feed has arrived.
std::optional<std::string_view> request_line_of(std::string_view received);

inline constexpr std::string_view success_page = "You can close this tab and return to Velmara.";
inline constexpr std::string_view failure_page =
    "Google sign-in could not be completed. You can close this tab and return to Velmara.";

// The whole HTTP reply carrying `body` as plain text.
std::string loopback_reply(std::string_view body);

}  // namespace velmara::google_auth
