#pragma once
// The pieces of a Google sign-in request (OAuth 2.0 authorisation code with PKCE): the client
// identifier, the random tokens, the S256 code challenge and the authorisation URL the system
// browser opens. Pure apart from the random source and the environment; no state, no log.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "clients/desktop-app/common/text_result.hpp"

namespace velmara::google_auth {

inline constexpr std::string_view client_id_variable = "GOOGLE_OAUTH_DESKTOP_CLIENT_ID";

// The client identifier: the environment variable trimmed of Unicode white space, else the
// identifier built in (the CMake setting VELMARA_GOOGLE_OAUTH_CLIENT_ID, empty in this
// repository); nothing when both are blank.
std::optional<std::string> oauth_client_id();
// The same rule on given values (`env_value` null when the variable is unset).
std::optional<std::string> oauth_client_id_from(const char* env_value, std::string_view built_in);

// Unpadded Base64url (RFC 4648, section 5).
std::string base64url(std::span<const std::uint8_t> bytes);

// 43 characters of Base64url from 32 fresh bytes of OpenSSL's random generator.
std::string random_url_token();

// The S256 code challenge of a verifier: Base64url of its SHA-256 digest.
std::string pkce_challenge(std::string_view verifier);

// "http://127.0.0.1:<port>".
std::string loopback_redirect_uri(std::uint16_t port);

// The application/x-www-form-urlencoded serialisation of one name or value (WHATWG URL Standard).
std::string form_urlencode(std::string_view text);

// The authorisation URL with its nine query pairs in order, or "google_signin_failed" when the
// endpoint host does not form a URL. `host` defaults to the build's authorisation host.
TextResult<std::string> authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                          std::string_view code_challenge, std::string_view state,
                                          std::string_view nonce);
TextResult<std::string> authorization_url_on(std::string_view host, std::string_view client_id,
                                             std::string_view redirect_uri, std::string_view code_challenge,
                                             std::string_view state, std::string_view nonce);

}  // namespace velmara::google_auth
