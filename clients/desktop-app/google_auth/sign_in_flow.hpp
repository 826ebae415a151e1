#pragma once
// The `google_sign_in` and `google_sign_in_cancel` commands: the request, the loopback listener on
// 127.0.0.1, the system browser, the wait for the redirect under the sign-in's limit, and the
// reply with the code. The listener serves from the moment the browser is asked to open (an opener
// such as xdg-open may run as long as the browser it started), and only connections of this
// user's own sockets. Runs as a task of the application's runtime; nothing is logged.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "clients/desktop-app/common/text_result.hpp"
#include "clients/desktop-app/google_auth/sign_in_state.hpp"
#include "clients/desktop-app/google_auth/url_opener.hpp"
#include "core/runtime/clock.hpp"

namespace velmara::google_auth {

struct GoogleSignInResult {
    std::string code;
    std::string code_verifier;
    std::string redirect_uri;
    std::string nonce;
};

// Compact JSON {"code","codeVerifier","redirectUri","nonce"}, in that order.
std::string to_json(const GoogleSignInResult& result);

// The listener serves this many connections side by side; one more closes the oldest.
inline constexpr std::size_t max_loopback_connections = 16;

struct SignInTimings {
    // From the moment the browser was asked to open.
    runtime::Duration limit = std::chrono::seconds(90);
    // A connection that sends no request line within this is closed. Connections are served side
    // by side, so a silent one (an idle preconnect, another local process) never holds up the
    // redirect; this only frees its place.
    runtime::Duration request_limit = std::chrono::seconds(5);
    // After a reply the sending side is shut down and what the browser still sends is read and
    // dropped for this long (at most `linger_bytes`), so the browser is not reset before it has
    // read the page.
    runtime::Duration linger_limit = std::chrono::seconds(1);
    std::size_t linger_bytes = 64 * 1024;
    runtime::Clock* clock = nullptr;  // null: the real clock
};

// The whole sign-in. Its reply, or one of the codes "google_signin_unconfigured",
// "google_signin_in_progress", "google_signin_failed", "google_signin_cancelled",
// "google_signin_timeout".
boost::asio::awaitable<TextResult<GoogleSignInResult>> google_sign_in(std::shared_ptr<GoogleSignInState> state,
                                                                             std::shared_ptr<UrlOpener> opener,
                                                                             SignInTimings timings = {});

}  // namespace velmara::google_auth
