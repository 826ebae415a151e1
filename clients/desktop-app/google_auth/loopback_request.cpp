#include "clients/desktop-app/google_auth/loopback_request.hpp"

#include <arpa/inet.h>

#include <openssl/crypto.h>

#include <cstdint>
#include <vector>

#include "core/common/text_rules.hpp"
#include "core/common/utf8.hpp"

namespace velmara::google_auth {
namespace {

int hex_value(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Percent-decoding as the URL Standard does it: an escape that is not two hex digits stays as is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        // Needs two characters after '%': a trailing "%4" or lone '%' is copied through, as is
        // "%zz".
        if (ch == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Two hex digits give one byte, e.g. "%2F" becomes '/'.
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        // Only query pairs map '+' to a space; hosts keep '+'.
        out += (plus_is_space && ch == '+') ? ' ' : ch;
    }
    return out;
}

// A number part of an IPv4 host as the URL Standard reads it (decimal, 0x hex, leading-zero octal).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // "0x1F" reads as hex 31 and "017" as octal 15; a bare "0x" leaves an empty part, so the loop
    // never runs and the value is 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const char ch : part) {
        const int digit = hex_value(ch);
        if (digit < 0 || digit >= radix) return std::nullopt;
        // Any part past 2^40 already exceeds every IPv4 limit, so stopping here keeps the next
        // multiplication from overflowing.
        if (value > (UINT64_C(1) << 40)) return std::nullopt;  // far out of range already
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
    }
    return value;
}

// Empty parts are kept: "a..b" gives "a", "", "b", and empty text gives one empty part, so callers
// can always take back().
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Whether a host in the URL Standard's "ends in a number" form is a valid IPv4 address.
bool valid_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = ipv4_number(part);
        if (!number) return false;
        numbers.push_back(*number);
    }
    // Every part but the last must fit one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    // The last part fills the bytes left: with two parts, as in "127.1", it must be below 2^24; a
    // single part must be below 2^32, so "4294967295" passes and "4294967296" fails.
    return numbers.back() < (UINT64_C(1) << (8 * (5 - numbers.size())));
}

bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const auto last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    // A host whose last part is all decimal digits, or "0x" with hex digits (even bare "0x"), is
    // read as IPv4; "example.com" is not and stays a domain.
    return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

bool forbidden_domain_byte(unsigned char byte) {
    if (byte <= 0x20 || byte == 0x7F) return true;
    switch (byte) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?':
        case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Whether "http://" + `authority` starts a URL the URL Standard accepts, as far as the authority
// decides it (the path, query and fragment after it never make an http URL fail).
bool valid_authority(std::string_view authority) {
    // Userinfo is everything up to the last '@', and it is dropped.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed literal is judged by inet_pton as IPv6, and after ']' only ":port" or nothing
    // may follow.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        const std::string literal(authority.substr(1, close - 1));
        in6_addr address{};
        if (inet_pton(AF_INET6, literal.c_str(), &address) != 1) return false;
        const auto rest = authority.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
        host = {};
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (!port.empty()) {
        if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        std::uint64_t value = 0;
        for (const char ch : port) {
            value = value * 10 + static_cast<unsigned>(ch - '0');
            if (value > 65535) return false;
        }
    }
    if (authority.front() == '[') return true;
    if (host.empty()) return false;
    // The host is percent-decoded without the '+' rule, must be valid UTF-8 and may hold no
    // forbidden byte.
    const std::string decoded = percent_decode(host, false);
    if (!is_valid_utf8(decoded)) return false;
    for (const char ch : decoded)
        if (forbidden_domain_byte(static_cast<unsigned char>(ch))) return false;
    // Lowering lets "0X1F" count as hex in ends_in_number.
    std::string lowered = velmara::ascii_lower(decoded);
    if (ends_in_number(lowered)) return valid_ipv4(lowered);
    return true;
}

struct Pairs {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// The query's pairs as application/x-www-form-urlencoded; for a repeated name the last value wins.
Pairs read_query(std::string_view query) {
    Pairs pairs;
    for (const auto sequence : split(query, '&')) {
        if (sequence.empty()) continue;
        const auto equals = sequence.find('=');
        const auto name = utf8_lossy(percent_decode(sequence.substr(0, equals), true));
        // A pair with no '=' gets an empty value, so a bare "code" reaches parse_loopback_request
        // as an empty code and ends as Failed.
        std::string value = equals == std::string_view::npos
                                ? std::string()
                                : utf8_lossy(percent_decode(sequence.substr(equals + 1), true));
        if (name == "code") pairs.code = std::move(value);
        else if (name == "state") pairs.state = std::move(value);
        else if (name == "error") pairs.error = std::move(value);
    }
    return pairs;
}

}  // namespace

RedirectOutcome parse_loopback_request(std::string_view request_line, std::string_view expected_state) {
    const auto parts = velmara::split_whitespace(request_line);
    // The method must be exactly "GET", so "get" or a line with extra fields is not this
    // sign-in's.
    if (parts.size() != 3 || parts[0] != "GET") return NotForThisSignIn{};
    std::string_view target = parts[1];
    // A URL parser drops C0 controls at the end of its input.
    while (!target.empty() && static_cast<unsigned char>(target.back()) < 0x20) target.remove_suffix(1);

    // The target continues "http://127.0.0.1": what comes before its first '/', '\', '?' or '#'
    // still belongs to the authority.
    const auto authority_end = target.find_first_of("/\\?#");
    // Only validity is checked, not the host: ":99999/" fails for its port, so the line is not
    // this sign-in's.
    if (!valid_authority("127.0.0.1" + std::string(target.substr(0, authority_end)))) return NotForThisSignIn{};

    std::string_view query;
    if (const auto question = target.find('?'); question != std::string_view::npos) {
        const auto hash = target.find('#');
        // A query counts only when '?' comes before any '#': "/#x?code=1" has none.
        if (hash == std::string_view::npos || hash > question) {
            query = target.substr(question + 1);
            query = query.substr(0, query.find('#'));
        }
    }
    const auto pairs = read_query(query);
    // The length is checked first because CRYPTO_memcmp compares a fixed count, and its time does
    // not depend on where the first differing byte lies.
    if (!pairs.state || pairs.state->size() != expected_state.size() ||
        CRYPTO_memcmp(pairs.state->data(), expected_state.data(), expected_state.size()) != 0)
        return NotForThisSignIn{};
    // With the right state an error outranks any code: "access_denied" means cancelled and every
    // other error means failed.
    if (pairs.error) return Failed{*pairs.error == "access_denied" ? "google_signin_cancelled" : "google_signin_failed"};
    if (pairs.code && !pairs.code->empty()) return Code{*pairs.code};
    // A matching state with a missing or empty code is also a failure.
    return Failed{"google_signin_failed"};
}

// Nothing is returned until a '\n' has arrived; trailing '\r's are trimmed, so "GET /
// HTTP/1.1\r\n" yields "GET / HTTP/1.1".
std::optional<std::string_view> request_line_of(std::string_view received) {
    const auto feed = received.find('\n');
    if (feed == std::string_view::npos) return std::nullopt;
    auto line = received.substr(0, feed);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Content-Length is the body's byte count, and "Connection: close" tells the browser no further
// request follows on this connection.
std::string loopback_reply(std::string_view body) {
    std::string reply = "HTTP/1.1 200 OK\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) +
                        "\r\n"
                        "Connection: close\r\n"
                        "\r\n";
    reply += body;
    return reply;
}

}  // namespace velmara::google_auth
