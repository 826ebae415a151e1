/*
 * Tests the SIP text layer, starting with parsing raw text into a request or response that owns
 * its start line, its ordered headers and its body. The parsed headers then feed lookup helpers
 * for names, parameters, addresses, caller identity, SDP bodies and registration lifetimes.
 * TransactionKey, built from Via and CSeq, must compare and hash equally for a request and its
 * response. Errors are checked by exact detail text through error_text, which also requires the
 * Actor kind. The last tests cover building and checking dial targets and the random hex token
 * source, including a scoped override and concurrent draws.
 */
#include "core/transport/sip_message.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <unordered_map>

#include "core/common/random_token.hpp"

namespace velmara::sip {
namespace {

// Returns the error's detail for exact comparison and records a non-fatal failure if the kind is
// not Actor, so every caller also checks that parse, key, content-length and dial-target failures
// share that kind.
std::string error_text(const CoreError& error) {
    EXPECT_EQ(error.kind, CoreError::Kind::Actor);
    return error.detail;
}

// A request with seven headers and no Content-Length whose body contains a blank line, so tests
// can show the body runs to the end of the text instead of stopping at the next empty line. It is
// reused for the two-entry-point comparison and the ownership test.
const char kInvite[] =
    "INVITE sip:1002@pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/WSS abc.invalid;branch=z9hG4bKa1b2c3\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Alice\" <sip:1001@pbx.example.com>;tag=velmara-1\r\n"
    "To: <sip:1002@pbx.example.com>\r\n"
    "Call-ID: 0123456789abcdef\r\n"
    "CSeq: 1 INVITE\r\n"
    "Content-Type: application/sdp\r\n"
    "\r\n"
    "v=0\r\n"
    "o=- 1 1 IN IP4 192.0.2.1\r\n"
    "\r\n"
    "trailing\r\n";

// Indices 0, 2 and 6 pin the original header order. The last two checks show SipMessage forwarding
// body() and headers() to the held request, and headers() returns a reference to the request's own
// vector, since the addresses are equal.
TEST(SipParse, RequestKeepsStartLineHeadersInOrderAndWholeBody) {
    auto parsed = SipMessage::parse(kInvite);
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    const SipRequest* request = parsed->request();
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->method, "INVITE");
    EXPECT_EQ(request->uri, "sip:1002@pbx.example.com");
    // Seven lines sit between the start line and the first empty line: Via, Max-Forwards, From,
    // To, Call-ID, CSeq and Content-Type.
    ASSERT_EQ(request->headers.size(), 7u);
    EXPECT_EQ(request->headers[0], (SipHeader{"Via", "SIP/2.0/WSS abc.invalid;branch=z9hG4bKa1b2c3"}));
    EXPECT_EQ(request->headers[2], (SipHeader{"From", "\"Alice\" <sip:1001@pbx.example.com>;tag=velmara-1"}));
    EXPECT_EQ(request->headers[6], (SipHeader{"Content-Type", "application/sdp"}));
    // No Content-Length: the body is everything after the first empty line, blank lines included.
    EXPECT_EQ(request->body, "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\n\r\ntrailing\r\n");
    EXPECT_EQ(parsed->body(), request->body);
    EXPECT_EQ(&parsed->headers(), &request->headers);
}

// Both entry points must yield equal requests, so SipRequest::parse gives the same result where
// the caller already expects a request.
TEST(SipParse, SipRequestParseMatchesMessageParse) {
    auto direct = SipRequest::parse(kInvite);
    auto via_message = SipMessage::parse(kInvite);
    ASSERT_TRUE(direct.ok());
    ASSERT_TRUE(via_message.ok());
    EXPECT_EQ(*direct, *via_message->request());
}

// SipRequest::parse does not recognise responses: 'SIP/2.0' becomes the method, '200' the URI and
// 'OK' the version, so the version check names OK.
TEST(SipParse, RequestParseTreatsStatusLineAsRequest) {
    auto parsed = SipRequest::parse("SIP/2.0 200 OK\r\n\r\n");
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(error_text(parsed.error()), "invalid SIP request version: OK");
}

// Neither Content-Length nor its compact form l limits the body at parse time. Both 2 and 900 are
// ignored and all eleven bytes of 'hello world' remain; comparing the declared length with the
// body is left to content_length_fault.
TEST(SipParse, WrongContentLengthIsIgnored) {
    auto parsed = SipMessage::parse("MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 2\r\nl: 900\r\n\r\nhello world");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->body(), "hello world");
}

// One status-line input paired with the status and reason the parser must produce.
struct ResponseCase {
    const char* text;
    std::uint16_t status;
    const char* reason;
};

// The status is read as an unsigned 16-bit number. A single leading '+' and leading zeros are
// allowed, so 00200 gives 200, and nothing limits it to three digits: 0, 999 and 65535 all parse.
TEST(SipParse, StatusLines) {
    // The reason is everything after the one space that follows the status, untrimmed. So '200  OK
    // ' keeps ' OK ', '200 ' gives an empty reason, and a tab inside the reason stays.
    const ResponseCase cases[] = {
        {"SIP/2.0 200 OK\r\n\r\n", 200, "OK"},
        {"SIP/2.0 200 OK", 200, "OK"},
        {"SIP/2.0 180\r\nVia: x\r\n\r\n", 180, ""},
        {"SIP/2.0 200", 200, ""},
        {"SIP/2.0 183 Session Progress\r\n\r\n", 183, "Session Progress"},
        {"SIP/2.0 200  OK \r\n", 200, " OK "},
        {"SIP/2.0 +200 OK\r\n", 200, "OK"},
        {"SIP/2.0 0 Zero\r\n", 0, "Zero"},
        {"SIP/2.0 999 Odd\r\n", 999, "Odd"},
        {"SIP/2.0 65535 Max\r\n", 65535, "Max"},
        {"SIP/2.0 00200 OK\r\n", 200, "OK"},
        {"SIP/2.0 200 \r\n", 200, ""},
        {"SIP/2.0 200 OK\tthen tab\r\n", 200, "OK\tthen tab"},
        // LF-only line endings: one start line, the reason takes everything after the status.
        {"SIP/2.0 200 OK\nVia: x\n\nbody", 200, "OK\nVia: x\n\nbody"},
    };
    // SCOPED_TRACE labels each failure with its input. An ASSERT failure returns from the whole
    // test, so it also skips the remaining cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = SipMessage::parse(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
        const SipResponse* response = parsed->response();
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, c.status);
        EXPECT_EQ(response->reason, c.reason);
    }
}

// The compact name v is stored as written, but header_values still matches it against Via, so the
// result holds both values in header order.
TEST(SipParse, ResponseHeadersAndBody) {
    auto parsed = SipMessage::parse(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/TLS h;branch=z9hG4bK1\r\nv: second\r\nCSeq: 2 REGISTER\r\n\r\nbody\r\n");
    ASSERT_TRUE(parsed.ok());
    const SipResponse* response = parsed->response();
    ASSERT_NE(response, nullptr);
    ASSERT_EQ(response->headers.size(), 3u);
    EXPECT_EQ(response->headers[1], (SipHeader{"v", "second"}));
    EXPECT_EQ(response->body, "body\r\n");
    EXPECT_EQ(header_values(response->headers, "Via"),
              (std::vector<std::string>{"SIP/2.0/TLS h;branch=z9hG4bK1", "second"}));
}

// An input that must fail to parse, paired with the exact detail text of the error.
struct ErrorCase {
    const char* text;
    const char* error;
};

// Only a first token exactly equal to 'SIP/2.0' followed by a space takes the response path.
// Anything else, including 'SIP/2.0' alone or followed by a tab, takes the request path, which
// reports the first missing or bad part in the order method, URI, version. A leading CRLF leaves
// an empty start line and so no method.
TEST(SipParse, ErrorTextsAndPrecedence) {
    // Status digits are scanned left to right. In 99999x the value passes 65535 at the fifth
    // digit, so overflow is reported before the x is reached. In 6553x9 the x arrives while the
    // value is still in range. A doubled space leaves an empty status token, and '200\tOK' fails
    // because the tab is not a separator.
    const ErrorCase cases[] = {
        {"", "missing SIP request method"},
        {"   \t ", "missing SIP request method"},
        {"\r\nSIP/2.0 200 OK\r\n\r\n", "missing SIP request method"},
        {"\r\nINVITE sip:a@b SIP/2.0\r\n\r\n", "missing SIP request method"},
        {"INVITE", "missing SIP request URI"},
        {"INVITE \r\nsip:a@b SIP/2.0\r\n", "missing SIP request URI"},
        {"INVITE sip:a@b", "missing SIP request version"},
        {"INVITE sip:a@b SIP/3.0\r\n\r\n", "invalid SIP request version: SIP/3.0"},
        {"INVITE sip:a@b sip/2.0\r\n\r\n", "invalid SIP request version: sip/2.0"},
        {"INVITE sip:a@b SIP/2.0x\r\n\r\n", "invalid SIP request version: SIP/2.0x"},
        // "SIP/2.0" then a tab is not a response; it fails as a request.
        {"SIP/2.0\t200 Ringing now\r\n\r\n", "invalid SIP request version: Ringing"},
        {"SIP/2.0\t200\r\n", "missing SIP request version"},
        {"SIP/2.0", "missing SIP request URI"},
        {"SIP/2.0 ", "invalid SIP status code: cannot parse integer from empty string"},
        {"SIP/2.0  200 OK\r\n\r\n", "invalid SIP status code: cannot parse integer from empty string"},
        {"SIP/2.0 \r\n\r\n", "invalid SIP status code: cannot parse integer from empty string"},
        {"SIP/2.0 2x0 OK\r\n", "invalid SIP status code: invalid digit found in string"},
        {"SIP/2.0 -1 OK\r\n", "invalid SIP status code: invalid digit found in string"},
        {"SIP/2.0 + OK\r\n", "invalid SIP status code: invalid digit found in string"},
        {"SIP/2.0 - OK\r\n", "invalid SIP status code: invalid digit found in string"},
        {"SIP/2.0 ++1 OK\r\n", "invalid SIP status code: invalid digit found in string"},
        {"SIP/2.0 200\tOK\r\n", "invalid SIP status code: invalid digit found in string"},
        {"SIP/2.0 65536 X\r\n", "invalid SIP status code: number too large to fit in target type"},
        {"SIP/2.0 99999999999999999999999 X\r\n", "invalid SIP status code: number too large to fit in target type"},
        // The first fault from the left decides.
        {"SIP/2.0 99999x OK\r\n", "invalid SIP status code: number too large to fit in target type"},
        {"SIP/2.0 6553x9 OK\r\n", "invalid SIP status code: invalid digit found in string"},
    };
    // Every case must fail at the start line, before any header is examined.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = SipMessage::parse(c.text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(error_text(parsed.error()), c.error);
    }
}

// The method's case is kept as sent, and tokens after the version are ignored. Tokens are split on
// runs of white space, including the multi-byte separators in the fourth case. A start line with
// no line ending is accepted.
TEST(SipParse, RequestStartLineVariants) {
    struct Case {
        const char* text;
        const char* method;
        const char* uri;
    };
    const Case cases[] = {
        {"invite sip:a@b SIP/2.0\r\n\r\n", "invite", "sip:a@b"},
        {"FOO sip:a@b SIP/2.0 extra tokens\r\n\r\n", "FOO", "sip:a@b"},
        {"  OPTIONS \t sip:a@b   SIP/2.0  \r\n\r\n", "OPTIONS", "sip:a@b"},
        {"INFO\xC2\xA0sip:a@b\xE3\x80\x80SIP/2.0\r\n\r\n", "INFO", "sip:a@b"},
        {"INVITE sip:a@b SIP/2.0", "INVITE", "sip:a@b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = SipMessage::parse(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
        ASSERT_TRUE(parsed->is_request());
        EXPECT_EQ(parsed->request()->method, c.method);
        EXPECT_EQ(parsed->request()->uri, c.uri);
    }
}

// Lines end only at CRLF, so with bare LF the whole text is one start line, giving no headers and
// an empty body. The version still checks out as SIP/2.0 because the LF separates tokens.
TEST(SipParse, LfOnlyRequestIsOneStartLine) {
    auto parsed = SipMessage::parse("INVITE sip:a@b SIP/2.0\nVia: SIP/2.0/WSS h;branch=z9hG4bK1\nCSeq: 1 INVITE\n\nv=0\n");
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->request()->method, "INVITE");
    EXPECT_TRUE(parsed->headers().empty());
    EXPECT_EQ(parsed->body(), "");
}

// Each CRLF-terminated line before the first empty line is split at its first colon, and both name
// and value are trimmed of white space. Lines without a colon are dropped. Leading white space
// does not mark a continuation. A lone CR or LF inside a line stays in the value.
TEST(SipParse, HeaderLines) {
    auto parsed = SipMessage::parse(
        "OPTIONS sip:a@b SIP/2.0\r\n"
        "  Subject :  \xC2\xA0hello world\xE3\x80\x80 \r\n"  // Unicode white space trimmed
        "no colon here\r\n"                                  // skipped
        "\r"                                                  // lone CR: no colon, skipped
        "\r\n"
        ": empty name\r\n"
        " folded: continuation\r\n"                           // no folding: a header of its own
        "\tjust folded text\r\n"                              // no colon: skipped
        "Route: <sip:p1;lr>, <sip:p2;lr>\r\n"
        "Route: <sip:p3;lr>\r\n"
        "X-Empty:\r\n"
        "X-Colons: a:b:c\r\n"
        "X-Cr: a\rb\r\n"
        "X-Lf: a\nb\r\n"
        "X-Bytes: \xFF\xFE\x80\r\n"
        "\r\n");
    ASSERT_TRUE(parsed.ok());
    // Ten entries survive, in text order. The line holding only a CR is not empty, so it does not
    // end the header block, and like the other colon-free lines it leaves no entry. An empty name
    // and duplicate Route lines are kept.
    const std::vector<SipHeader> expected = {
        {"Subject", "hello world"},
        {"", "empty name"},
        {"folded", "continuation"},
        {"Route", "<sip:p1;lr>, <sip:p2;lr>"},
        {"Route", "<sip:p3;lr>"},
        {"X-Empty", ""},
        {"X-Colons", "a:b:c"},
        {"X-Cr", "a\rb"},
        {"X-Lf", "a\nb"},
        {"X-Bytes", "\xFF\xFE\x80"},
    };
    EXPECT_EQ(parsed->headers(), expected);
    // header_values matches names regardless of case and returns one entry per header line; the
    // comma inside the first Route value is not split.
    EXPECT_EQ(header_values(parsed->headers(), "route"), (std::vector<std::string>{"<sip:p1;lr>, <sip:p2;lr>", "<sip:p3;lr>"}));
}

// The caller's string is overwritten, cleared and shrunk before the fields are read, so the checks
// pass only if the parsed URI and headers do not refer into it.
TEST(SipParse, ParsedMessageOwnsItsText) {
    std::string text = kInvite;
    auto parsed = SipMessage::parse(text);
    ASSERT_TRUE(parsed.ok());
    std::fill(text.begin(), text.end(), 'x');
    text.clear();
    text.shrink_to_fit();
    EXPECT_EQ(parsed->request()->uri, "sip:1002@pbx.example.com");
    EXPECT_EQ(parsed->header("Call-ID"), "0123456789abcdef");
}

// Names compare regardless of ASCII case. A one-letter compact name in the message matches its
// full wanted name, but not the reverse, so 'Via' does not match a wanted 'v'. The letters o, u
// and r are not paired with Event, Allow-Events or Refer-To, and names are not trimmed, so 'Via '
// fails.
TEST(HeaderLookup, NameMatching) {
    struct Case {
        const char* name;
        const char* wanted;
        bool matches;
    };
    const Case cases[] = {
        {"Via", "Via", true},          {"VIA", "Via", true},         {"via", "VIA", true},
        {"v", "Via", true},            {"V", "Via", true},           {"v", "via", true},
        {"Via", "v", false},           {"v", "v", true},             {"t", "To", true},
        {"k", "Supported", true},      {"s", "Subject", true},       {"f", "From", true},
        {"c", "Content-Type", true},   {"l", "Content-Length", true}, {"e", "Content-Encoding", true},
        {"m", "Contact", true},        {"i", "Call-ID", true},       {"I", "call-id", true},
        {"CALL-ID", "Call-ID", true},  {"x", "Via", false},          {"f", "To", false},
        {"o", "Event", false},         {"u", "Allow-Events", false}, {"r", "Refer-To", false},
        {"Vi", "Via", false},          {"", "Via", false},           {"", "", true},
        {"Via ", "Via", false},        {"Contact", "m", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.wanted);
        EXPECT_EQ(header_name_matches(c.name, c.wanted), c.matches);
    }
}

// Lookup returns the first matching header in message order. The compact i line comes first, so
// Call-ID, call-id and i all give compact-id, while header_values collects all three. find_header
// yields a pointer that dereferences to the value, or null when nothing matches.
TEST(HeaderLookup, FirstMatchWinsWithCompactForms) {
    auto parsed = SipMessage::parse(
        "BYE sip:a@b SIP/2.0\r\n"
        "i: compact-id\r\n"
        "Call-ID: full-id\r\n"
        "CALL-ID: upper-id\r\n"
        "Via: full-via\r\n"
        "\r\n");
    ASSERT_TRUE(parsed.ok());
    const SipRequest& request = *parsed->request();
    EXPECT_EQ(request.header("Call-ID"), "compact-id");
    EXPECT_EQ(request.header("call-id"), "compact-id");
    EXPECT_EQ(request.header("i"), "compact-id");
    EXPECT_EQ(request.header("v"), std::nullopt);  // one-directional
    EXPECT_EQ(request.header("Via"), "full-via");
    EXPECT_EQ(request.header("To"), std::nullopt);
    EXPECT_EQ(parsed->header("CALL-ID"), "compact-id");
    EXPECT_EQ(header_values(request.headers, "Call-ID"),
              (std::vector<std::string>{"compact-id", "full-id", "upper-id"}));
    EXPECT_TRUE(header_values(request.headers, "Contact").empty());
    ASSERT_NE(find_header(request.headers, "VIA"), nullptr);
    EXPECT_EQ(*find_header(request.headers, "VIA"), "full-via");
    EXPECT_EQ(find_header(request.headers, "Max-Forwards"), nullptr);

    // Responses use the same case-insensitive matching as requests.
    auto upper = SipMessage::parse("SIP/2.0 200 OK\r\nCALL-ID: abc\r\n\r\n");
    ASSERT_TRUE(upper.ok());
    EXPECT_EQ(upper->response()->header("Call-ID"), "abc");
}

// header_param ignores text before the first ';'. When the value has an angle-bracketed address,
// only text after the '>' is searched, so neither a quoted display name nor a URI parameter can
// supply the match. Otherwise every ';' splits, even inside quotes. Empty segments are skipped,
// names compare with ASCII case folding only, and non-ASCII white space around a parameter is
// trimmed.
TEST(HeaderLookup, HeaderParam) {
    struct Case {
        const char* value;
        const char* name;
        std::optional<std::string> expected;
    };
    // The first '=' ends the name, so 'x;tag==a' gives '=a'. 'x;tag=' gives an empty value rather
    // than none, and 'rport' without '=' is never a candidate. After white-space trimming,
    // surrounding double quotes are stripped, both doubled ones in the quoted case, while spaces
    // inside quotes are kept.
    const Case cases[] = {
        {"SIP/2.0/WSS h.invalid;branch=z9hG4bK1;rport", "branch", "z9hG4bK1"},
        {"SIP/2.0/WSS h.invalid;BRANCH=z9hG4bK1", "branch", "z9hG4bK1"},
        {"SIP/2.0/WSS h.invalid;branch=z9hG4bK1", "BRANCH", "z9hG4bK1"},
        {"SIP/2.0/WSS h.invalid;rport;branch=b", "rport", std::nullopt},  // no '=': skipped
        {"SIP/2.0/WSS h.invalid;branch =z9hG4bK1", "branch", std::nullopt},  // space before '='
        {"SIP/2.0/WSS h.invalid; branch= z9hG4bK1 ", "branch", "z9hG4bK1"},
        {"sip:a@b;expires=60", "expires", "60"},
        {"<sip:a@b>;expires=60", "expires", "60"},
        {"<sip:a@b;expires=60>", "expires", std::nullopt},  // the URI's parameter is not the header's
        {"<sip:a@b;expires=60>;expires=30", "expires", "30"},
        {"\"a;tag=evil\" <sip:x@y>;tag=real", "tag", "real"},  // a quoted display name holds any character
        {"\"b\\\";tag=evil\" <sip:x@y;tag=u>;tag=t", "tag", "t"},
        {"Bob <sip:x@y>;tag=t", "tag", "t"},
        {"Digest realm=\"x\";nonce=\"a;b\"", "nonce", "a"},  // a quoted ';' still splits
        {"x;tag=\"\"quoted\"\"", "tag", "quoted"},
        {"x;tag=\" spaced \"", "tag", " spaced "},
        {"x;tag=", "tag", ""},
        {"x;tag==a", "tag", "=a"},
        {"x;=v", "", "v"},
        {"no params", "tag", std::nullopt},
        {"tag=1", "tag", std::nullopt},  // before the first ';' is not a parameter
        {"", "tag", std::nullopt},
        {";tag=1", "tag", "1"},
        {"x;;;tag=2;", "tag", "2"},
        {"x;t\xC3\xA4g=3", "t\xC3\x84g", std::nullopt},  // only ASCII case folds
        {"x;\xC2\xA0tag=4\xE3\x80\x80", "tag", "4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " / " + c.name);
        EXPECT_EQ(header_param(c.value, c.name), c.expected);
    }
}

// name_addr_uri returns the text between the first '<' outside a quoted display name and the next
// '>', untrimmed. A '>' before that '<' is ignored, and backslash pairs inside the quotes do not
// end them. With no '<' the value is cut at its first ';' and trimmed. An unclosed '<', an
// unclosed quote, or a quoted name without a bracketed address gives nullopt.
TEST(HeaderLookup, NameAddrUri) {
    struct Case {
        const char* value;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"\"Alice\" <sip:1001@example.com>;tag=1", "sip:1001@example.com"},
        {"<sip:1001@example.com;transport=ws>", "sip:1001@example.com;transport=ws"},
        {"< sip:spaced@example.com >", " sip:spaced@example.com "},  // not trimmed
        {"<sip:open@example.com", std::nullopt},
        {"a>b<sip:x@y>", "sip:x@y"},
        {"<>", ""},
        {"sip:1001@example.com;tag=1", "sip:1001@example.com"},
        {"  sip:1001@example.com  ", "sip:1001@example.com"},
        {"sip:1001@example.com", "sip:1001@example.com"},
        {";tag=1", ""},
        {"", ""},
        {"sip:x@y>", "sip:x@y>"},
        {"\"Bob <b>bold</b>\" <sip:+15550100100@x>;tag=1", "sip:+15550100100@x"},
        {"\"x\\\"<y>\" <sip:q@x>", "sip:q@x"},  // a quoted pair: \" does not close the name
        {"\"a\\\\\" <sip:r@x>", "sip:r@x"},     // \\ is a backslash; the next quote closes it
        {"\"open <sip:z@x>", std::nullopt},
        {"\"no brackets\" sip:z@x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(name_addr_uri(c.value), c.expected);
    }
}

// Builds an INVITE to sip:x@y around the given headers and body, so helpers that take a request
// can be tested without parsing text.
SipRequest request_with(std::vector<SipHeader> headers, std::string body = {}) {
    SipRequest request;
    request.method = "INVITE";
    request.uri = "sip:x@y";
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

// P-Asserted-Identity, when present, is used instead of From and never contributes a display name;
// otherwise From or its compact f is read, and Contact is never consulted. The user is the URI
// from name_addr_uri with one lower-case sip:, sips: or tel: prefix removed, cut at the first '@'
// or ';' and trimmed. An empty result or a missing URI gives 'unknown'.
TEST(HeaderLookup, RemoteIdentity) {
    struct Case {
        std::vector<SipHeader> headers;
        RemoteIdentity expected;
    };
    // The display name may be quoted or bare text before '<'. Quoted pairs are resolved and the
    // result trimmed, so '" Ann \"Q\" "' gives 'Ann "Q"' and a blank name gives nullopt. An
    // unclosed quote loses both name and URI, while a URI with no user still keeps the name, as
    // Carol shows.
    const Case cases[] = {
        {{{"From", "\"Alice Smith\" <sip:1001@pbx.example.com>;tag=a"}}, {"1001", "Alice Smith"}},
        {{{"f", "Bob <sips:1002@pbx.example.com>;tag=a"}}, {"1002", "Bob"}},
        {{{"From", "<sip:1003@pbx.example.com>;tag=a"}}, {"1003", std::nullopt}},
        {{{"From", "sip:1004@pbx.example.com;tag=a"}}, {"1004", std::nullopt}},
        {{{"From", "\"Alice\" <sip:1001@x>"}, {"P-Asserted-Identity", "<tel:+15551234;phone-context=x>"}},
         {"+15551234", std::nullopt}},
        {{{"P-Asserted-Identity", "tel:+15551234;verstat=ok"}}, {"+15551234", std::nullopt}},
        {{{"From", "\"\" <sip:1005@x>"}}, {"1005", std::nullopt}},
        {{{"From", "\"  \" <sip:1005@x>"}}, {"1005", std::nullopt}},
        {{{"From", "\" Ann \\\"Q\\\" \" <sip:1006@x>"}}, {"1006", "Ann \"Q\""}},  // quoted pairs resolved
        {{{"From", "\"Bob <b>bold</b>\" <sip:+15550100100@pbx.example.com>;tag=a"}}, {"+15550100100", "Bob <b>bold</b>"}},
        {{{"From", "\"<sip:999@evil>\" <sip:1012@x>"}}, {"1012", "<sip:999@evil>"}},
        {{{"From", "\"back\\\\slash\\\\\" <sip:1013@x>"}}, {"1013", "back\\slash\\"}},
        {{{"From", "\"Dave <sip:1014@x>"}}, {"unknown", std::nullopt}},  // the quote never closes
        {{{"From", "\"Carol\" <sip:@pbx.example.com>"}}, {"unknown", "Carol"}},
        {{{"From", "\"Carol\" <sip:pbx.example.com"}}, {"unknown", "Carol"}},  // no '>': no URI
        {{{"From", "<SIP:1007@x>"}}, {"SIP:1007", std::nullopt}},  // prefixes match in lower case only
        {{{"From", "<sip:user;param@x>"}}, {"user", std::nullopt}},
        {{{"From", "<sip: 1008 @x>"}}, {"1008", std::nullopt}},
        {{{"From", "<mailto:who@x>"}}, {"mailto:who", std::nullopt}},
        {{{"From", "<sips:sip:1009@x>"}}, {"sip:1009", std::nullopt}},  // only one prefix removed
        // A P-Asserted-Identity that yields "unknown" does not fall back to From.
        {{{"P-Asserted-Identity", "<sip:@x>"}, {"From", "\"Dan\" <sip:1010@x>"}}, {"unknown", std::nullopt}},
        {{{"Contact", "<sip:1011@x>"}}, {"unknown", std::nullopt}},
        {{}, {"unknown", std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers[0].value);
        EXPECT_EQ(remote_identity(request_with(c.headers)), c.expected);
    }
}

// sdp_body looks only at the first Content-Type or c header. Its media type, trimmed and cut at
// ';', must equal application/sdp regardless of case, so a later matching header does not count.
// An empty or all-white-space body gives nullopt. Requests, responses and either one wrapped in
// SipMessage must give the same answer.
TEST(HeaderLookup, SdpBody) {
    // The leading CRLF and trailing spaces show that a non-blank body is returned whole,
    // untrimmed.
    const std::string sdp = "\r\nv=0\r\n  ";
    struct Case {
        std::vector<SipHeader> headers;
        std::string body;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{{"Content-Type", "application/sdp"}}, sdp, sdp},  // whole body, not trimmed
        {{{"c", "Application/SDP; charset=utf-8"}}, "v=0", "v=0"},
        {{{"Content-Type", " application/sdp ;x"}}, "v=0", "v=0"},
        {{{"Content-Type", "text/plain"}, {"Content-Type", "application/sdp"}}, "v=0", std::nullopt},
        {{{"Content-Type", "application/sdp"}}, " \r\n\t\xC2\xA0", std::nullopt},
        {{{"Content-Type", "application/sdp"}}, "", std::nullopt},
        {{{"Content-Type", "application/sdpx"}}, "v=0", std::nullopt},
        {{}, "v=0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers[0].value);
        SipRequest request = request_with(c.headers, c.body);
        EXPECT_EQ(sdp_body(request), c.expected);
        SipResponse response{200, "OK", c.headers, c.body};
        EXPECT_EQ(sdp_body(response), c.expected);
        EXPECT_EQ(sdp_body(SipMessage{response}), c.expected);
        EXPECT_EQ(sdp_body(SipMessage{request}), c.expected);
    }
}

// The expires parameter of the first Contact or m header wins if it parses as an unsigned 32-bit
// number. Otherwise the first Expires header is tried, and nullopt results when neither parses.
// Values pass through header_param first, so quoted "25" and padded 45 arrive as plain digits. A
// leading '+' is accepted, while -1 or 4294967296 falls back to Expires.
TEST(HeaderLookup, RegisteredExpires) {
    struct Case {
        std::vector<SipHeader> headers;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {{{"Contact", "<sip:a@b>;expires=300"}, {"Expires", "60"}}, 300},
        {{{"m", "<sip:a@b>;expires=+30"}}, 30},
        {{{"Contact", "<sip:a@b>;expires = 30"}, {"Expires", "60"}}, 60},  // space before '=': no param
        {{{"Contact", "<sip:a@b>;expires=  45  "}}, 45},
        {{{"Contact", "<sip:a@b;expires=120>"}, {"Expires", "90"}}, 90},  // '>' attached: fall back
        {{{"Contact", "<sip:a@b;expires=120>"}}, std::nullopt},
        {{{"Contact", "<sip:a@b>;expires=-1"}, {"Expires", "7"}}, 7},
        {{{"Contact", "<sip:a@b>;expires=4294967295"}}, 4294967295u},
        {{{"Contact", "<sip:a@b>;expires=4294967296"}, {"Expires", "5"}}, 5},
        {{{"Contact", "<sip:a@b>"}, {"Contact", "<sip:c@d>;expires=10"}, {"Expires", "3"}}, 3},  // first only
        {{{"Expires", "3600"}}, 3600},
        {{{"Expires", "+0"}}, 0},
        {{{"Expires", "1 hour"}}, std::nullopt},
        {{{"Expires", ""}}, std::nullopt},
        {{{"Expires", "3600"}, {"Expires", "10"}}, 3600},
        {{{"Contact", "<sip:a@b>;expires=\"25\""}}, 25},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headers.empty() ? std::string("(none)") : c.headers[0].value);
        // Every case uses a 200 response, so only the header handling varies.
        SipResponse response{200, "OK", c.headers, {}};
        EXPECT_EQ(registered_expires(response), c.expected);
    }
}

// Checks run in a fixed order: Via present, branch present, CSeq present, number, method, then a
// match against expected_method. The first failing step names the error. CSeq is trimmed and split
// on white space, the number may carry a '+', and tokens after the method are ignored. The method
// is compared regardless of case and stored in upper case, so '1 invite' gives INVITE.
TEST(TransactionKeys, FromParts) {
    struct Case {
        std::optional<std::string_view> via;
        std::optional<std::string_view> cseq;
        // When absent, no method comparison is made.
        std::optional<std::string_view> expected_method;
        std::string error;  // empty when the key is built
        TransactionKey key;
    };
    const std::string_view via = "SIP/2.0/WSS h.invalid;branch=z9hG4bKabc";
    const Case cases[] = {
        {via, "1 INVITE", "INVITE", "", {"z9hG4bKabc", 1, "INVITE"}},
        {via, "1 invite", "INVITE", "", {"z9hG4bKabc", 1, "INVITE"}},
        {via, "  +7\tRegister extra tokens", std::nullopt, "", {"z9hG4bKabc", 7, "REGISTER"}},
        {via, "4294967295 BYE", "bye", "", {"z9hG4bKabc", 4294967295u, "BYE"}},
        {"SIP/2.0/WSS h;branch=\"z9hG4bKq\"", "2 ACK", std::nullopt, "", {"z9hG4bKq", 2, "ACK"}},
        {std::nullopt, std::nullopt, std::nullopt, "SIP message missing Via", {}},
        {std::nullopt, "1 INVITE", "INVITE", "SIP message missing Via", {}},
        {"SIP/2.0/WSS h.invalid", std::nullopt, std::nullopt, "SIP Via missing branch", {}},
        {"SIP/2.0/WSS h.invalid;branch", "1 INVITE", std::nullopt, "SIP Via missing branch", {}},
        {via, std::nullopt, "INVITE", "SIP message missing CSeq", {}},
        {via, "", "INVITE", "SIP CSeq missing number", {}},
        {via, " \t ", "INVITE", "SIP CSeq missing number", {}},
        {via, "x INVITE", "INVITE", "invalid SIP CSeq number: invalid digit found in string", {}},
        {via, "-1 INVITE", "INVITE", "invalid SIP CSeq number: invalid digit found in string", {}},
        {via, "4294967296 INVITE", "INVITE", "invalid SIP CSeq number: number too large to fit in target type", {}},
        {via, "+ INVITE", "INVITE", "invalid SIP CSeq number: invalid digit found in string", {}},
        {via, "12", "INVITE", "SIP CSeq missing method", {}},
        {via, "x", "INVITE", "invalid SIP CSeq number: invalid digit found in string", {}},
        {via, "1 CANCEL", "INVITE", "SIP CSeq method CANCEL does not match request method INVITE", {}},
        {via, "1 bye", "Invite", "SIP CSeq method bye does not match request method Invite", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.via.value_or("(none)")) + " / " + std::string(c.cseq.value_or("(none)")));
        auto key = TransactionKey::from_parts(c.via, c.cseq, c.expected_method);
        if (c.error.empty()) {
            ASSERT_TRUE(key.ok()) << key.error().to_string();
            EXPECT_EQ(*key, c.key);
        } else {
            ASSERT_FALSE(key.ok());
            EXPECT_EQ(error_text(key.error()), c.error);
        }
    }
}

// from_request reads only the first Via, here the compact v line, and uses the request's own
// method as the expected method. from_response has no method to compare against, so 'invite' in
// its CSeq becomes INVITE and matches the request's key.
TEST(TransactionKeys, FromRequestAndResponsePairUp) {
    auto request = SipRequest::parse(
        "INVITE sip:a@b SIP/2.0\r\nv: SIP/2.0/WSS h;branch=z9hG4bKone\r\nVia: SIP/2.0/WSS p;branch=z9hG4bKtwo\r\n"
        "CSeq: 5 INVITE\r\n\r\n");
    auto response = SipMessage::parse(
        "SIP/2.0 407 Proxy Authentication Required\r\nVia: SIP/2.0/WSS h;branch=z9hG4bKone\r\n"
        "CSeq: 5 invite\r\n\r\n");
    auto cancel_response = SipMessage::parse(
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/WSS h;branch=z9hG4bKone\r\nCSeq: 5 CANCEL\r\n\r\n");
    ASSERT_TRUE(request.ok() && response.ok() && cancel_response.ok());
    auto request_key = TransactionKey::from_request(*request);
    auto response_key = TransactionKey::from_response(*response->response());
    auto cancel_key = TransactionKey::from_response(*cancel_response->response());
    ASSERT_TRUE(request_key.ok() && response_key.ok() && cancel_key.ok());
    // The branch comes from the first Via, so it is z9hG4bKone, not z9hG4bKtwo.
    EXPECT_EQ(*request_key, (TransactionKey{"z9hG4bKone", 5, "INVITE"}));
    EXPECT_EQ(*request_key, *response_key);
    EXPECT_NE(*request_key, *cancel_key);  // same branch, different method

    // Two distinct keys share a branch and CSeq number, so the map holds two entries, and the
    // response's key finds the INVITE entry rather than the CANCEL one.
    std::unordered_map<TransactionKey, int> pending;
    pending[*request_key] = 1;
    pending[*cancel_key] = 2;
    EXPECT_EQ(pending.at(*response_key), 1);
    EXPECT_EQ(pending.size(), 2u);
    // TransactionKeyHash and std::hash give the same value for equal keys, which the unordered_map
    // above relies on.
    EXPECT_EQ(TransactionKeyHash{}(*request_key), std::hash<TransactionKey>{}(*response_key));

    // The request's own method is the expected method.
    auto mismatched = SipRequest::parse("BYE sip:a@b SIP/2.0\r\nVia: x;branch=b\r\nCSeq: 1 INVITE\r\n\r\n");
    ASSERT_TRUE(mismatched.ok());
    auto mismatch = TransactionKey::from_request(*mismatched);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(error_text(mismatch.error()), "SIP CSeq method INVITE does not match request method BYE");

    // A response without Via still parses; the missing header is reported only when its key is
    // built.
    auto no_via = SipMessage::parse("SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n\r\n");
    ASSERT_TRUE(no_via.ok());
    EXPECT_EQ(error_text(TransactionKey::from_response(*no_via->response()).error()), "SIP message missing Via");
}

TEST(TransactionKeys, TextForm) {
    struct Case {
        TransactionKey key;
        const char* text;
    };
    const Case cases[] = {
        {{"z9hG4bK0123456789abcdef", 1, "INVITE"},
         "TransactionKey { branch: \"z9hG4bK0123456789abcdef\", cseq_number: 1, method: \"INVITE\" }"},
        {{"", 4294967295u, ""}, "TransactionKey { branch: \"\", cseq_number: 4294967295, method: \"\" }"},
        {{"a\"b\\c", 0, "M\tN\r\n"},
         "TransactionKey { branch: \"a\\\"b\\\\c\", cseq_number: 0, method: \"M\\tN\\r\\n\" }"},
        {{std::string("x\0y\x1b\x7f", 5), 2, "\xC2\x85\xC3\xA9"},
         "TransactionKey { branch: \"x\\u{0}y\\u{1b}\\u{7f}\", cseq_number: 2, method: \"\\u{85}\xC3\xA9\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.key.to_string(), c.text);
    }
}

// Parsing succeeds in every case; content_length_fault reads the Content-Length or l value
// afterwards. A value above the body's byte count, or one that does not parse as a number, is
// reported, and the error quotes the raw text. A shorter length or a missing header passes. For
// example, 'l: 5' against the four-byte body 'v=0\n' reports 5 exceeds 4 bytes.
TEST(ContentLength, AFramedMessageIsUnusableWhenItsLengthPassesItsBody) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> fault;
    };
    // Builds a request whose third header line is the given text, so a case can swap
    // Content-Length for an unrelated header such as Max-Forwards.
    const auto invite = [](std::string_view length_line, std::string_view body) {
        return "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/WSS p;branch=z9hG4bK1\r\nCSeq: 1 INVITE\r\n" +
               std::string(length_line) + "\r\n\r\n" + std::string(body);
    };
    const std::vector<Case> cases = {
        {"the length of the body", invite("Content-Length: 4", "v=0\n"), std::nullopt},
        {"no Content-Length", invite("Max-Forwards: 70", "v=0\n"), std::nullopt},
        {"zero and no body", invite("Content-Length: 0", ""), std::nullopt},
        {"shorter than the body", invite("Content-Length: 2", "v=0\n"), std::nullopt},
        {"the compact form, too long", invite("l: 5", "v=0\n"), "SIP Content-Length 5 exceeds the body of 4 bytes"},
        {"99,999,999 with a small body", invite("Content-Length: 99999999", "v=0\n"),
         "SIP Content-Length 99999999 exceeds the body of 4 bytes"},
        {"a length past any number", invite("Content-Length: 99999999999999999999", ""),
         "invalid SIP Content-Length '99999999999999999999': number too large to fit in target type"},
        {"no number", invite("Content-Length: ten", ""),
         "invalid SIP Content-Length 'ten': invalid digit found in string"},
        {"a response", "SIP/2.0 200 OK\r\nContent-Length: 10\r\n\r\nshort", "SIP Content-Length 10 exceeds the body of 5 bytes"},
    };
    for (const auto& c : cases) {
        Result<SipMessage> message = SipMessage::parse(c.text);
        ASSERT_TRUE(message.ok()) << c.name;
        EXPECT_EQ(content_length_fault(*message), c.fault) << c.name;
    }
}

// A target starting with lower-case 'sip:' is returned as is, even without a domain. Any other
// text, including 'SIP:' and 'sips:', gets 'sip:' in front and '@' plus the domain appended unless
// it already contains '@'. Nothing is trimmed or rejected here, so an empty target gives
// 'sip:@pbx.example.com'.
TEST(DialTarget, Uri) {
    struct Case {
        const char* target;
        const char* expected;
    };
    const Case cases[] = {
        {"1002", "sip:1002@pbx.example.com"},
        {"alice@other.example.net", "sip:alice@other.example.net"},
        {"sip:1002@elsewhere.example", "sip:1002@elsewhere.example"},
        {"sip:1002", "sip:1002"},
        {"SIP:1002@x", "sip:SIP:1002@x"},
        {"SIP:1002", "sip:SIP:1002@pbx.example.com"},
        {" 1002", "sip: 1002@pbx.example.com"},
        {"", "sip:@pbx.example.com"},
        {"sips:1002@x", "sip:sips:1002@x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(dial_target_uri(c.target, "pbx.example.com"), c.expected);
    }
}

// Digits, '+', '*', '#', '@', ';', '=', ':', non-ASCII text, a lone high byte and the empty target
// all pass. Line breaks, the zero byte, escape, DEL, the multi-byte sequences in the refused list,
// any space or tab, angle brackets and double quotes are refused, all with the same Actor error
// text.
TEST(DialTarget, RefusesCharactersThatCouldAddLinesOrBreakTheUri) {
    const char* allowed[] = {
        "1002", "+15551234567", "alice@example.com", "sip:1002@pbx.example.com", "*97", "#31#",
        "user;param=1@x", "caf\xC3\xA9", "", "\xFF",
    };
    for (const char* target : allowed) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(check_dial_target(target).ok());
    }
    // Building std::string with an explicit length keeps the embedded zero byte that a plain C
    // string would end at. The split literals end each hex escape so the digits after it are not
    // read as part of it.
    const std::string refused[] = {
        "1002\r\nVia: injected", "1002\n", "1002\r", std::string("10\0" "02", 5), "10\x1b" "02", "10\x7f",
        "10\xC2\x85" "02", "1002 ", " 1002", "10 02", "10\t02", "10\xC2\xA0" "02", "10\xE3\x80\x80" "02",
        "<sip:1002@x>", "a>b", "\"1002\"", " ", "\t",
    };
    for (const auto& target : refused) {
        SCOPED_TRACE(target);
        Status status = check_dial_target(target);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(error_text(status.error()), "dial target contains characters that are not allowed");
    }
}

// A thousand draws must each be sixteen lower-case hex digits and all distinct; a repeat would
// mean draws are not independent.
TEST(RandomToken, SixteenLowerCaseHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string token = random_hex16();
        ASSERT_EQ(token.size(), 16u);
        for (char c : token) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

// hex16 pads to sixteen digits, so 42 becomes fourteen zeros followed by 2a.
TEST(RandomToken, SmallNumbersKeepLeadingZeros) {
    struct Case {
        std::uint64_t value;
        const char* text;
    };
    const Case cases[] = {
        {0, "0000000000000000"},
        {42, "000000000000002a"},
        {0xABCDEF, "0000000000abcdef"},
        {0xFFFFFFFFFFFFFFFFull, "ffffffffffffffff"},
        {0x0123456789ABCDEFull, "0123456789abcdef"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex16(c.value), c.text);

    {
        // ScopedRandomSource replaces the source while it lives, and the nested one takes over
        // inside it. After both leave scope the normal source returns, so the last draw is
        // expected to differ from the nested source's fixed output.
        ScopedRandomSource fixed([]() -> std::uint64_t { return 42; });
        EXPECT_EQ(random_hex16(), "000000000000002a");
        ScopedRandomSource nested([]() -> std::uint64_t { return 0; });
        EXPECT_EQ(random_hex16(), "0000000000000000");
    }
    EXPECT_NE(random_hex16(), "0000000000000000");
}

// Eight threads draw 200 tokens each, and all 1600 must differ, which would not hold if threads
// received the same sequence of values.
TEST(RandomToken, DrawsIndependentlyOnManyThreads) {
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> drawn(8);
    for (std::size_t t = 0; t < drawn.size(); ++t) {
        // Each thread captures its own index by value and writes only drawn[t]. The outer vector
        // was sized before any thread started and is never resized, so the threads touch disjoint
        // data.
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < 200; ++i) drawn[t].push_back(random_hex16());
        });
    }
    // Joining every thread before reading makes all their writes visible to the main thread.
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& tokens : drawn) all.insert(tokens.begin(), tokens.end());
    EXPECT_EQ(all.size(), 8u * 200u);
}

}  // namespace
}  // namespace velmara::sip
