#pragma once
// SIP messages as text: the in-memory form of a request or response, the lenient parser, the
// read-only lookups the SIP layer performs on a parsed message, the key that pairs a response
// with its client transaction, and the dial-target rule.
//
// Every text a parse or lookup returns is an owned copy: a parsed message never refers back into
// the received text. Only the parsers and TransactionKey::from_parts fail; lookups give nothing
// instead of failing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/common/error.hpp"

namespace velmara::sip {

struct SipHeader {
    std::string name;   // trimmed, case as received (a compact name stays compact)
    std::string value;  // trimmed; comma-separated values stay one header

    bool operator==(const SipHeader&) const = default;
};

struct SipRequest {
    std::string method;  // case as received
    std::string uri;     // the Request-URI, not parsed further
    std::vector<SipHeader> headers;
    std::string body;

    // Fails with "missing SIP request method", "missing SIP request URI",
    // "missing SIP request version" or "invalid SIP request version: {}".
    static Result<SipRequest> parse(std::string_view text);

    // The value of the first header whose name matches `name` (compact forms included).
    std::optional<std::string> header(std::string_view name) const;

    bool operator==(const SipRequest&) const = default;
};

struct SipResponse {
    std::uint16_t status = 0;
    std::string reason;  // the rest of the status line, kept exactly
    std::vector<SipHeader> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;

    bool operator==(const SipResponse&) const = default;
};

struct SipMessage {
    std::variant<SipRequest, SipResponse> value;

    // A text of at least 8 bytes that begins with "SIP/2.0 " is a response; anything else a
    // request. A bad status code fails with "invalid SIP status code: {}".
    static Result<SipMessage> parse(std::string_view text);

    bool is_request() const { return value.index() == 0; }
    bool is_response() const { return value.index() == 1; }
    // The alternative held, or nullptr.
    const SipRequest* request() const { return std::get_if<SipRequest>(&value); }
    const SipResponse* response() const { return std::get_if<SipResponse>(&value); }
    SipRequest* request() { return std::get_if<SipRequest>(&value); }
    SipResponse* response() { return std::get_if<SipResponse>(&value); }

    const std::vector<SipHeader>& headers() const;
    const std::string& body() const;
    std::optional<std::string> header(std::string_view name) const;

    bool operator==(const SipMessage&) const = default;
};

// True when a header named `name` (as found in a message) answers a lookup of `wanted` (a full
// name): equal ignoring ASCII case, or `name` is the one-letter compact form of `wanted`
// (v Via, t To, k Supported, s Subject, f From, c Content-Type, l Content-Length,
// e Content-Encoding, m Contact, i Call-ID). One-directional: "v" does not find "Via".
bool header_name_matches(std::string_view name, std::string_view wanted);

// Values of every header matching `wanted`, in message order.
std::vector<std::string> header_values(const std::vector<SipHeader>& headers, std::string_view wanted);

// The value of the first header matching `wanted`, as a view into `headers`, or nullptr.
const std::string* find_header(const std::vector<SipHeader>& headers, std::string_view wanted);

// The value of a ';' parameter of a header value (name compared ignoring ASCII case, value
// trimmed and stripped of surrounding double quotes). None when the value has no ';'. A name-addr's
// parameters are those after its '>' (its URI's own are not the header's).
std::optional<std::string> header_param(std::string_view value, std::string_view name);

// The URI inside a name-addr ("<...>" after the display name, whose quoted-string may hold any
// character, '<' included) or addr-spec (the trimmed text before the first ';').
std::optional<std::string> name_addr_uri(std::string_view value);

// Who is calling, from P-Asserted-Identity or else From. `user` is "unknown" when none is found.
struct RemoteIdentity {
    std::string user;
    std::optional<std::string> display_name;

    bool operator==(const RemoteIdentity&) const = default;
};
RemoteIdentity remote_identity(const SipRequest& request);

// The body, unchanged, when the first Content-Type is application/sdp and the body is not blank.
std::optional<std::string> sdp_body(const std::vector<SipHeader>& headers, std::string_view body);
std::optional<std::string> sdp_body(const SipRequest& request);
std::optional<std::string> sdp_body(const SipResponse& response);
std::optional<std::string> sdp_body(const SipMessage& message);

// For a message its transport delimits (one WebSocket message), RFC 3261 §18.3: a Content-Length
// larger than the body that came with it, or one that is no number, makes the message unusable.
// The fault ("SIP Content-Length 99999999 exceeds the body of 129 bytes", "invalid SIP
// Content-Length 'ten': invalid digit found in string"), or nothing when the first Content-Length
// fits the body or there is none. A shorter one passes: the parser keeps the whole body.
std::optional<std::string> content_length_fault(const SipMessage& message);

// The registration lifetime a registrar granted: the first Contact's expires parameter, else the
// Expires header.
std::optional<std::uint32_t> registered_expires(const SipResponse& response);

// The key under which a client transaction waits for its response.
struct TransactionKey {
    std::string branch;          // branch parameter of the topmost Via
    std::uint32_t cseq_number = 0;
    std::string method;          // CSeq method, ASCII upper case

    // Fails, in this order of checks, with "SIP message missing Via", "SIP Via missing branch",
    // "SIP message missing CSeq", "SIP CSeq missing number", "invalid SIP CSeq number: {}",
    // "SIP CSeq missing method", "SIP CSeq method {} does not match request method {}".
    static Result<TransactionKey> from_parts(std::optional<std::string_view> via,
                                             std::optional<std::string_view> cseq,
                                             std::optional<std::string_view> expected_method);
    static Result<TransactionKey> from_request(const SipRequest& request);
    static Result<TransactionKey> from_response(const SipResponse& response);

    // TransactionKey { branch: "z9hG4bK1", cseq_number: 1, method: "INVITE" }
    std::string to_string() const;

    bool operator==(const TransactionKey&) const = default;
};

struct TransactionKeyHash {
    std::size_t operator()(const TransactionKey& key) const noexcept;
};

// The Request-URI and To URI for a dialled target: unchanged when it begins "sip:", "sip:" in
// front when it holds '@', else "sip:{target}@{domain}". Nothing is trimmed or validated here;
// check_dial_target is the gate before anything is sent.
std::string dial_target_uri(std::string_view target, std::string_view domain);

// Refuses a dial target that could break out of the Request-URI or a header: a control
// character, white space, '<', '>' or '"'. The error is CoreError::Actor
// "dial target contains characters that are not allowed".
Status check_dial_target(std::string_view target);

}  // namespace velmara::sip

template <>
struct std::hash<velmara::sip::TransactionKey> {
    std::size_t operator()(const velmara::sip::TransactionKey& key) const noexcept {
        return velmara::sip::TransactionKeyHash{}(key);
    }
};
