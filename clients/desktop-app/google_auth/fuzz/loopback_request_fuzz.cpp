// Any bytes as what a browser, or any local process, sends to the sign-in's loopback listener: the
// request line is found and judged against a state token, as the listener does. Nothing may crash;
// a code is only ever taken with exactly the expected state, never empty, and the end of a sign-in
// is only ever one of its two texts.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "clients/desktop-app/google_auth/loopback_request.hpp"

namespace {

using namespace velmara::google_auth;

// A state token as the sign-in draws them (43 URL-safe characters); the seeds carry it.
constexpr std::string_view expected_state = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), std::min(size, request_read_limit));
    const auto line = request_line_of(received);
    if (!line) return 0;
    if (line->find('\n') != std::string_view::npos || (!line->empty() && line->back() == '\r')) __builtin_trap();

    const auto outcome = parse_loopback_request(*line, expected_state);
    if (const auto* code = std::get_if<Code>(&outcome)) {
        if (code->code.empty()) __builtin_trap();
        // The same line judged against another state is not this sign-in's.
        std::string other(expected_state);
        other.back() = other.back() == 'k' ? 'j' : 'k';
        if (!std::holds_alternative<NotForThisSignIn>(parse_loopback_request(*line, other))) __builtin_trap();
    }
    if (const auto* failed = std::get_if<Failed>(&outcome))
        if (failed->error != "google_signin_cancelled" && failed->error != "google_signin_failed") __builtin_trap();
    if (!(parse_loopback_request(*line, expected_state) == outcome)) __builtin_trap();
    return 0;
}
