// Malformed and unusual messages: every one gives the outcome the lenient parser defines (a
// message or one of its start-line errors), every lookup on the result answers without failing,
// and the cost stays linear in the size of the text.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/transport/sip_message.hpp"

namespace velmara::sip {
namespace {

// Runs every lookup on a parsed message; none may fail or crash whatever the text held.
void exercise_lookups(const SipMessage& message) {
    // The header list is fetched once and reused both for the all-values lookup and for the walk
    // over every parsed header below.
    const auto& headers = message.headers();
    // The list mixes common names with a one-letter name and the empty name, so lookups must also
    // answer for names that match nothing or that match headers parsed from odd text.
    for (const char* name : {"Via", "To", "From", "Call-ID", "CSeq", "Contact", "Content-Type", "Expires",
                             "P-Asserted-Identity", "Record-Route", "v", ""}) {
        // Both the single-value and the all-values lookup run for each name, but parameter and URI
        // extraction only run when the single lookup found a value, so they only ever see text
        // that came out of the parser.
        std::optional<std::string> value = message.header(name);
        (void)header_values(headers, name);
        if (value) {
            (void)header_param(*value, "branch");
            (void)header_param(*value, "tag");
            (void)header_param(*value, "expires");
            (void)name_addr_uri(*value);
        }
    }
    // Every parsed header is also fed to the parameter parser with its own name as the key, so
    // arbitrary bytes reach that parser as both the value and the key.
    for (const SipHeader& header : headers) {
        (void)header_name_matches(header.name, "Via");
        (void)header_param(header.value, header.name);
        (void)name_addr_uri(header.value);
    }
    (void)sdp_body(message);
    // request() and response() are tried independently; the corpus test relies on exactly one of
    // them being non-null for each successful parse.
    if (const SipRequest* request = message.request()) {
        (void)remote_identity(*request);
        (void)TransactionKey::from_request(*request);
        (void)dial_target_uri(request->uri, "example.com");
        (void)check_dial_target(request->uri);
    }
    if (const SipResponse* response = message.response()) {
        (void)registered_expires(*response);
        // The key may fail on odd text, so to_string only runs when it was derived.
        auto key = TransactionKey::from_response(*response);
        if (key) (void)key->to_string();
    }
}

// An empty error means the parse must succeed, and the fields after it then describe the expected
// message; when error is set those fields are ignored.
struct TortureCase {
    const char* name;
    std::string text;
    // Outcome: an error text, or the start line, the header count and the body.
    std::string error;
    // A response's status is compared as decimal text, so one string field serves both start-line
    // kinds.
    std::string first = {};   // method, or the status as decimal text
    std::string second = {};  // URI, or reason
    std::size_t header_count = 0;
    std::string body = {};
    // Extra case-specific checks, run after the common ones; nullptr means there are none.
    std::function<void(const SipMessage&)> check = nullptr;
};

// N counts the array's terminating NUL, so only that one byte is dropped; for example,
// bytes("a\0b") has size 3, whereas building from a plain const char* would stop at the first NUL
// and give size 1.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);  // keeps embedded NULs
}

// Reserves the full size once, so the loop appends without reallocating; repeat(";p=1", 3) gives
// ";p=1;p=1;p=1", 12 characters.
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// The corpus is rebuilt on every call; long_value is captured by copy into its case's check so the
// lambda does not outlive a local.
std::vector<TortureCase> torture_corpus() {
    const std::string long_value(100000, 'a');
    return {
        {"long header value", "MESSAGE sip:a@b SIP/2.0\r\nSubject: " + long_value + "\r\n\r\n", "", "MESSAGE",
         "sip:a@b", 1, "",
         [long_value](const SipMessage& m) { EXPECT_EQ(m.header("Subject"), long_value); }},
        {"long header name", "MESSAGE sip:a@b SIP/2.0\r\n" + std::string(70000, 'X') + ": v\r\n\r\n", "", "MESSAGE",
         "sip:a@b", 1, "",
         [](const SipMessage& m) { EXPECT_EQ(m.headers()[0].name.size(), 70000u); }},
        {"long request URI", "INVITE sip:" + std::string(50000, '1') + "@b SIP/2.0\r\n\r\n", "", "INVITE",
         "sip:" + std::string(50000, '1') + "@b", 0, ""},
        {"missing method", "\r\n\r\n", "missing SIP request method"},
        {"start line of spaces and tabs", " \t \t\r\nVia: x\r\n\r\n", "missing SIP request method"},
        {"missing URI", "INVITE\r\nVia: x\r\n\r\n", "missing SIP request URI"},
        {"missing version", "INVITE sip:a@b\r\nVia: x\r\n\r\n", "missing SIP request version"},
        {"unknown version", "INVITE sip:a@b SIP/7.0\r\n\r\n", "invalid SIP request version: SIP/7.0"},
        {"version in lower case", "INVITE sip:a@b sip/2.0\r\n\r\n", "invalid SIP request version: sip/2.0"},
        {"response prefix in lower case", "sip/2.0 200 OK\r\n\r\n", "invalid SIP request version: OK"},
        {"response with leading space", " SIP/2.0 200 OK\r\n\r\n", "invalid SIP request version: OK"},
        {"status glued to reason", "SIP/2.0 200OK\r\n\r\n", "invalid SIP status code: invalid digit found in string"},
        {"huge status", "SIP/2.0 4294967296 Big\r\n\r\n",
         "invalid SIP status code: number too large to fit in target type"},
        {"very long status", "SIP/2.0 " + std::string(100000, '9') + " X\r\n\r\n",
         "invalid SIP status code: number too large to fit in target type"},
        {"negative status", "SIP/2.0 -200 X\r\n\r\n", "invalid SIP status code: invalid digit found in string"},
        {"huge CSeq number", "SIP/2.0 200 OK\r\nVia: SIP/2.0/WSS h;branch=z9hG4bK1\r\nCSeq: 99999999999999999999 INVITE\r\n\r\n",
         "", "200", "OK", 2, "",
         [](const SipMessage& m) {
             // The parse itself succeeds with the oversized CSeq number; the failure only appears
             // when the transaction key is derived.
             auto key = TransactionKey::from_response(*m.response());
             ASSERT_FALSE(key.ok());
             EXPECT_EQ(key.error().detail, "invalid SIP CSeq number: number too large to fit in target type");
         }},
        {"huge Content-Length", "MESSAGE sip:a@b SIP/2.0\r\nContent-Length: 99999999999999999999999\r\n\r\nhi", "",
         "MESSAGE", "sip:a@b", 1, "hi"},
        {"negative Content-Length", "MESSAGE sip:a@b SIP/2.0\r\nl: -5\r\n\r\nhi", "", "MESSAGE", "sip:a@b", 1, "hi"},
        {"huge Expires", "SIP/2.0 200 OK\r\nContact: <sip:a@b>;expires=18446744073709551616\r\nExpires: 4294967296\r\n\r\n",
         "", "200", "OK", 2, "",
         [](const SipMessage& m) { EXPECT_EQ(registered_expires(*m.response()), std::nullopt); }},
        {"folded header lines",
         "INVITE sip:a@b SIP/2.0\r\nSubject: I know you're there,\r\n         pick up the phone\r\n"
         "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\n  ;received=192.0.2.1:5060\r\n\r\n",
         "", "INVITE", "sip:a@b", 3, "",
         [](const SipMessage& m) {
             // The indented continuation line is not joined to Subject: the expected header count
             // of 3 shows that it becomes a header of its own.
             EXPECT_EQ(m.header("Subject"), "I know you're there,");
             // The continuation line is split at its colon, and its leading white space does not
             // end up in the name.
             EXPECT_EQ(m.headers()[2], (SipHeader{";received=192.0.2.1", "5060"}));
         }},
        {"bare LF inside the head",
         "INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/WSS h;branch=z9hG4bK1\nCSeq: 1 INVITE\r\n\r\n", "", "INVITE",
         "sip:a@b", 1, "",
         [](const SipMessage& m) {
             // A bare LF does not end a header line inside the head, so the CSeq text stays inside
             // the Via value and only one header is counted.
             EXPECT_EQ(m.header("Via"), "SIP/2.0/WSS h;branch=z9hG4bK1\nCSeq: 1 INVITE");
             EXPECT_EQ(m.header("CSeq"), std::nullopt);
         }},
        {"LF-only request", "REGISTER sip:b SIP/2.0\nVia: x\nCSeq: 1 REGISTER\n\nbody", "", "REGISTER", "sip:b", 0,
         ""},
        {"LF-only response", "SIP/2.0 401 Unauthorized\nVia: x\n\n", "", "401", "Unauthorized\nVia: x\n\n", 0, ""},
        {"CR-only line endings", "SIP/2.0 200 OK\rVia: x\r\r", "", "200", "OK\rVia: x\r\r", 0, ""},
        // The only CR LF is the one inside "\n\r\n\r": everything before it is the start line.
        {"LF CR line endings", "BYE sip:a@b SIP/2.0\n\rVia: x\n\r\n\r", "", "BYE", "sip:a@b", 0, ""},
        {"non-UTF-8 bytes everywhere",
         bytes("\xFF\xFE sip:\xC0\xAF@b SIP/2.0\r\nX-\x80: \xED\xA0\x80\r\nFrom: \"\xF8\" <sip:\xC3@b>\r\n\r\n\xFF\x00\xFE"),
         "", "\xFF\xFE", "sip:\xC0\xAF@b", 2, std::string("\xFF\x00\xFE", 3),
         [](const SipMessage& m) {
             // Bytes that are not valid UTF-8 are kept unchanged in both the name and the value.
             EXPECT_EQ(m.headers()[0], (SipHeader{"X-\x80", "\xED\xA0\x80"}));
             // The first field comes from the user part of the From URI and the second from the
             // quoted display name without its quotes.
             EXPECT_EQ(remote_identity(*m.request()), (RemoteIdentity{"\xC3", "\xF8"}));
         }},
        {"NUL bytes", bytes("OPTIONS sip:a@b SIP/2.0\r\nX: a\0b\r\n\0: z\r\n\r\n\0"), "", "OPTIONS",
         "sip:a@b", 2, std::string("\0", 1)},
        {"empty values",
         "SIP/2.0 200 OK\r\nVia:\r\nTo:\r\nFrom: \r\nContact:\r\nContent-Type:\r\nCSeq:\r\nExpires:\r\n\r\n", "", "200",
         "OK", 7, "",
         [](const SipMessage& m) {
             // The reported error concerns the Via branch, even though CSeq is empty as well.
             auto key = TransactionKey::from_response(*m.response());
             ASSERT_FALSE(key.ok());
             EXPECT_EQ(key.error().detail, "SIP Via missing branch");
             EXPECT_EQ(registered_expires(*m.response()), std::nullopt);
             // An empty To value gives an empty URI rather than nullopt, unlike the Contact with
             // stray brackets in a later case.
             EXPECT_EQ(name_addr_uri(*m.header("To")), "");
         }},
        {"empty CSeq", "INVITE sip:a@b SIP/2.0\r\nVia: x;branch=b\r\nCSeq:\r\n\r\n", "", "INVITE", "sip:a@b", 2, "",
         [](const SipMessage& m) {
             // Here the Via has a branch, so the failure comes from the empty CSeq.
             EXPECT_EQ(TransactionKey::from_request(*m.request()).error().detail, "SIP CSeq missing number");
         }},
        {"empty name", "INFO sip:a@b SIP/2.0\r\n:\r\n: v\r\n\r\n", "", "INFO", "sip:a@b", 2, ""},
        {"name with inner space", "INFO sip:a@b SIP/2.0\r\nMax Forwards: 70\r\n\r\n", "", "INFO", "sip:a@b", 1, "",
         [](const SipMessage& m) { EXPECT_EQ(m.headers()[0].name, "Max Forwards"); }},
        {"body without blank line", "INVITE sip:a@b SIP/2.0\r\nContent-Type: application/sdp\r\nv=0\r\na=rtpmap:0 PCMU/8000",
         "", "INVITE", "sip:a@b", 2, "",
         [](const SipMessage& m) {
             // Without a blank line the SDP lines are read as headers; the colon-less "v=0" yields
             // no header, and a=rtpmap is split at its first colon.
             EXPECT_EQ(m.headers()[1], (SipHeader{"a=rtpmap", "0 PCMU/8000"}));
             // With an empty body there is no SDP to return, even though Content-Type names it.
             EXPECT_EQ(sdp_body(m), std::nullopt);
         }},
        {"many blank lines", "ACK sip:a@b SIP/2.0\r\n\r\n\r\n\r\n\r\n", "", "ACK", "sip:a@b", 0, "\r\n\r\n\r\n"},
        {"blank line first then a request", "\r\nINVITE sip:a@b SIP/2.0\r\n", "missing SIP request method"},
        {"only a status prefix", "SIP/2.0 ", "invalid SIP status code: cannot parse integer from empty string"},
        {"escaped URI kept", "INVITE sip:%61lice@b;maddr=x?h=%20 SIP/2.0\r\n\r\n", "", "INVITE",
         "sip:%61lice@b;maddr=x?h=%20", 0, ""},
        {"unquoted angle brackets", "SIP/2.0 200 OK\r\nContact: >>><<<sip:a@b;expires=5\r\nFrom: \"<\" <<sip:x@y>>\r\n\r\n", "",
         "200", "OK", 2, "",
         [](const SipMessage& m) {
             // The stray brackets leave no URI, yet the expires parameter is still found below.
             EXPECT_EQ(name_addr_uri(*m.header("Contact")), std::nullopt);
             EXPECT_EQ(registered_expires(*m.response()), 5u);
             EXPECT_EQ(name_addr_uri(*m.header("From")), "<sip:x@y");  // the quoted '<' is the name's
         }},
        {"many parameters", "SIP/2.0 200 OK\r\nVia: x" + repeat(";p=1", 50000) + ";branch=b\r\nCSeq: 1 X\r\n\r\n", "", "200",
         "OK", 2, "",
         [](const SipMessage& m) {
             // Fifty thousand parameters come before the branch, and the key still finds it.
             auto key = TransactionKey::from_response(*m.response());
             ASSERT_TRUE(key.ok());
             EXPECT_EQ(key->branch, "b");
         }},
    };
}

TEST(SipTorture, CorpusGivesDefinedOutcomes) {
    for (const TortureCase& c : torture_corpus()) {
        // Names the failing case in any assertion message, since every case runs in one test.
        SCOPED_TRACE(c.name);
        auto parsed = SipMessage::parse(c.text);
        if (!c.error.empty()) {
            ASSERT_FALSE(parsed.ok());
            // The whole error is compared, so both its kind and its text must match.
            EXPECT_EQ(parsed.error(), CoreError::actor(c.error));
            continue;
        }
        // If a successful parse was expected, the parser's error text is printed on failure.
        ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
        if (const SipRequest* request = parsed->request()) {
            EXPECT_EQ(request->method, c.first);
            EXPECT_EQ(request->uri, c.second);
        } else {
            // A request is ruled out above, so response() is expected to be non-null here.
            EXPECT_EQ(std::to_string(parsed->response()->status), c.first);
            EXPECT_EQ(parsed->response()->reason, c.second);
        }
        EXPECT_EQ(parsed->headers().size(), c.header_count);
        EXPECT_EQ(parsed->body(), c.body);
        if (c.check) c.check(*parsed);
        // Every successful case also runs all the lookups, beyond its own checks.
        exercise_lookups(*parsed);
    }
}

// Truncation at every length covers cuts inside the start line, inside a header, before the blank
// line and inside the body.
TEST(SipTorture, EveryPrefixOfAMessageParsesOrFailsCleanly) {
    const std::string message =
        "SIP/2.0 200 OK\r\nVia: SIP/2.0/WSS h;branch=z9hG4bK1\r\nFrom: \"A\" <sip:1@b>;tag=x\r\n"
        "CSeq: 1 REGISTER\r\nContact: <sip:a@b>;expires=60\r\n\r\nbody";
    // Includes length 0 (empty text) and the full message.
    for (std::size_t length = 0; length <= message.size(); ++length) {
        auto parsed = SipMessage::parse(std::string_view(message).substr(0, length));
        // A failed parse is allowed; only a successful one must also answer every lookup.
        if (parsed) exercise_lookups(*parsed);
        const std::string_view request = "INVITE sip:a@b SIP/2.0\r\nVia: x;branch=y\r\nCSeq: 1 INVITE\r\n\r\nv=0";
        // Once length passes the request's size, the prefix stops growing and the whole request is
        // parsed again.
        auto parsed_request = SipMessage::parse(request.substr(0, std::min(length, request.size())));
        if (parsed_request) exercise_lookups(*parsed_request);
    }
}

// Generous bounds: the point is to catch quadratic work (which would take minutes here), not to
// measure speed; sanitizer builds are several times slower.
constexpr auto kBound = std::chrono::seconds(3);

// steady_clock is monotonic, so wall-clock adjustments during the run cannot shrink or stretch the
// measurement.
template <class F>
std::chrono::steady_clock::duration time_of(F&& f) {
    auto start = std::chrono::steady_clock::now();
    // Only the work inside f is timed, so building the inputs does not count against the bound.
    f();
    return std::chrono::steady_clock::now() - start;
}

TEST(SipTorture, CostStaysLinearInTheSizeOfTheText) {
    std::string many_headers = "INVITE sip:a@b SIP/2.0\r\n";
    // Ten thousand distinct names and values, so a lookup by name has to pass over many headers
    // that do not match.
    for (int i = 0; i < 10000; ++i) many_headers += "X-Header-" + std::to_string(i) + ": value " + std::to_string(i) + "\r\n";
    many_headers += "\r\n";

    // Each input repeats one shape about a megabyte long, such as separators, colons, white space
    // or parameters, so that scanning the same bytes again for each line or parameter would show
    // up as quadratic time.
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"10,000 headers", many_headers},
        {"1 MB line", "INVITE sip:a@b SIP/2.0\r\nSubject: " + std::string(1 << 20, 'x') + "\r\n\r\n"},
        {"1 MB start line", "INVITE " + std::string(1 << 20, 'u') + " SIP/2.0"},
        {"1 MB of white space", "INVITE sip:a@b SIP/2.0\r\nX:" + repeat("\xE3\x80\x80 \t", 1 << 18) + "\r\n\r\n"},
        {"1 MB of lone CRs", "INVITE sip:a@b SIP/2.0\r\nX: " + std::string(1 << 20, '\r')},
        {"1 MB of CR LF pairs", "INVITE sip:a@b SIP/2.0" + repeat("\r\nX", 1 << 19)},
        {"1 MB of blank-line starts", "INVITE sip:a@b SIP/2.0\r\n" + repeat("\r\n\r", 1 << 18)},
        {"1 MB of colons", "INVITE sip:a@b SIP/2.0\r\n" + std::string(1 << 20, ':')},
        {"1 MB of parameters", "SIP/2.0 200 OK\r\nVia: x" + repeat(";a=b", 1 << 18) + "\r\nContact: " +
                                   repeat("<;", 1 << 18) + "\r\nCSeq: 1 X\r\n\r\n"},
        {"1 MB body", "MESSAGE sip:a@b SIP/2.0\r\nContent-Type: application/sdp\r\n\r\n" + std::string(1 << 20, ' ')},
        {"1 MB of invalid bytes", "INVITE sip:a@b SIP/2.0\r\nX: " + std::string(1 << 20, '\xE3') + "\r\n\r\n"},
    };
    for (const auto& [name, text] : inputs) {
        SCOPED_TRACE(name);
        // Structured-binding names cannot be captured directly by a lambda before C++20, so text
        // is bound through an init-capture by reference.
        auto elapsed = time_of([&text = text] {
            auto parsed = SipMessage::parse(text);
            if (parsed) exercise_lookups(*parsed);
        });
        // EXPECT rather than ASSERT, so every input is still timed after one fails.
        EXPECT_LT(elapsed, kBound);
    }

    // The parse is repeated outside the timing to check its content: all headers are kept and the
    // last one can still be found by name.
    auto parsed = SipMessage::parse(many_headers);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->headers().size(), 10000u);
    EXPECT_EQ(parsed->header("X-Header-9999"), "value 9999");
}

}  // namespace
}  // namespace velmara::sip
