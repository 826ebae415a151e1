/*
 * Builds the pieces of a PKCE authorisation request: the client identifier from the environment or
 * the build, random tokens, the S256 challenge and the URL the browser opens. Both the random
 * tokens and the challenge are written with base64url. authorization_url_on first checks and
 * lower-cases the host with endpoint_authority, then form-encodes each of the nine name and value
 * pairs in turn. Apart from the environment and OpenSSL's generator, nothing outside the arguments
 * is read, and a failing generator aborts the process.
 */
#include "clients/desktop-app/google_auth/sign_in_request.hpp"

#include <array>
#include <cstdlib>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "clients/desktop-app/assets/policy_hosts.hpp"
#include "core/common/text_rules.hpp"
#include "core/common/utf8.hpp"

#ifndef VELMARA_GOOGLE_OAUTH_CLIENT_ID
// Without a build setting the built-in identifier is empty, which trims to nothing, so only the
// environment variable can supply one.
#define VELMARA_GOOGLE_OAUTH_CLIENT_ID ""
#endif

namespace velmara::google_auth {

std::optional<std::string> oauth_client_id_from(const char* env_value, std::string_view built_in) {
    // A variable that is set but is not valid UTF-8, or is blank once trimmed, falls through to
    // the built-in value instead of failing.
    if (env_value && is_valid_utf8(env_value)) {
        const auto trimmed = velmara::trim(env_value);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    const auto trimmed = velmara::trim(built_in);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> oauth_client_id() {
    // client_id_variable is a string_view, so it is copied into a std::string to give getenv a
    // null-terminated name.
    return oauth_client_id_from(std::getenv(std::string(client_id_variable).c_str()), VELMARA_GOOGLE_OAUTH_CLIENT_ID);
}

std::string base64url(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Four characters per three bytes, rounded up: 32 bytes reserve (128 + 2) / 3 = 43, exactly
    // the unpadded length.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes make 24 bits, read out as four 6-bit indices from the top; bytes FF FF FF
        // give "____".
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
        out += alphabet[group & 63];
    }
    // One leftover byte writes two characters and two leftover bytes write three, the low bits
    // being zero, with no '=' padding. For 32 bytes this is 10 full groups plus 2, giving 40 + 3 =
    // 43 characters.
    if (bytes.size() - i == 1) {
        const std::uint32_t group = bytes[i] << 16;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += alphabet[(group >> 6) & 63];
    }
    return out;
}

std::string random_url_token() {
    std::array<std::uint8_t, 32> bytes{};
    // OpenSSL's generator draws from the kernel and reseeds itself; a failure here means the
    // process cannot have any secure randomness at all.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
    return base64url(bytes);
}

std::string pkce_challenge(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // The digest is 32 bytes, so the challenge is also 43 characters.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url(digest);
}

std::string loopback_redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string form_urlencode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        // Only ASCII letters, digits and * - . _ pass unchanged, and a space becomes '+'. Every
        // other byte, including each byte of a multi-byte character, becomes %XX in upper-case
        // hex: ':' becomes "%3A".
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (kept) {
            out += ch;
        } else if (byte == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 15];
        }
    }
    return out;
}

namespace {

// The endpoint host must form an https URL by itself: a domain or IPv4 address of letters, digits,
// hyphens and dots, with an optional port. Lower-cased as a URL parser would.
std::optional<std::string> endpoint_authority(std::string_view host) {
    std::string out;
    const auto colon = host.find(':');
    const auto name = host.substr(0, colon);
    // An empty name, a leading dot or two dots in a row is refused. Everything after the first
    // colon is the port, so a second colon fails the digit check below.
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos) return std::nullopt;
    for (const char ch : name) {
        const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                             ch == '-' || ch == '.';
        if (!allowed) return std::nullopt;
        out += (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    if (colon != std::string_view::npos) {
        const auto port = host.substr(colon + 1);
        // At most five digits keeps value far below overflow before the 65535 check. An empty
        // port, as in "host:", passes with value 0 and adds nothing.
        if (port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (const char ch : port) {
            if (ch < '0' || ch > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(ch - '0');
        }
        if (value > 65535) return std::nullopt;
        if (!port.empty() && value != 443) out += ":" + std::to_string(value);  // the default port is dropped
    }
    return out;
}

}  // namespace

TextResult<std::string> authorization_url_on(std::string_view host, std::string_view client_id,
                                             std::string_view redirect_uri, std::string_view code_challenge,
                                             std::string_view state, std::string_view nonce) {
    const auto authority = endpoint_authority(host);
    if (!authority) return fail("google_signin_failed");
    // The pairs are written in this order. Form-encoding turns the redirect URI's ':' and '/' into
    // %3A and %2F, and the scope's spaces into '+'.
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"response_type", "code"},
        {"client_id", client_id},
        {"redirect_uri", redirect_uri},
        {"scope", "openid email profile"},
        {"code_challenge", code_challenge},
        {"code_challenge_method", "S256"},
        {"state", state},
        {"nonce", nonce},
        {"prompt", "select_account"},
    };
    std::string url = "https://" + *authority + "/o/oauth2/v2/auth?";
    bool first = true;
    for (const auto& [name, value] : pairs) {
        if (!first) url += '&';
        first = false;
        url += form_urlencode(name);
        url += '=';
        url += form_urlencode(value);
    }
    return url;
}

TextResult<std::string> authorization_url(std::string_view client_id, std::string_view redirect_uri,
                                          std::string_view code_challenge, std::string_view state,
                                          std::string_view nonce) {
    // Uses the build's policy host; all checking and encoding happens in authorization_url_on.
    return authorization_url_on(assets::policy_hosts::google_auth_host, client_id, redirect_uri, code_challenge, state,
                                nonce);
}

}  // namespace velmara::google_auth
