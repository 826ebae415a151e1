/*
 * Tests that the SIP writers produce byte-exact REGISTER, INVITE, ACK, CANCEL, in-dialog request
 * and response texts, with headers in a fixed order. Most tests build the whole expected text with
 * message and compare it to the writer's output, so any change to header order or spacing fails
 * them. CountingTokens makes the random branch and tag tokens predictable, which means the
 * expected strings also depend on the order in which a writer draws its tokens. The ws_line and
 * tls_line configs and the outbound_dialog fixture supply values that reappear verbatim in the
 * expected Via, Contact, From and User-Agent lines.
 */
#include "core/transport/sip_writers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/common/log.hpp"
#include "core/media/sdp.hpp"
#include "core/transport/dialog.hpp"
#include "core/common/random_token.hpp"

namespace velmara::sip {
namespace {

// Counter shared by every CountingTokens instance; pre-increment in counting_source makes the
// first drawn token 1, not 0.
std::atomic<std::uint64_t> next_token{0};
std::uint64_t counting_source() { return ++next_token; }

// Random tokens become 0000000000000001, 0000000000000002, ... in the order they are drawn.
class CountingTokens {
public:
    // The counter is reset to 0 in the body, so each test that creates CountingTokens starts
    // drawing at 1 whatever earlier tests consumed. For example, write_register below draws 1 for
    // its branch and 2 for its From tag.
    CountingTokens() : guard_(counting_source) { next_token = 0; }

private:
    ScopedRandomSource guard_;
};

// Baseline WebSocket line: via_host shows up in Via, contact_host and the "ws" transport in
// Contact, and expires 300 in both the Contact parameter and the Expires header of the expected
// messages.
SipConfig ws_line() {
    SipConfig config;
    config.username = "1001";
    config.password = "secret";
    config.domain = "example.com";
    config.transport = TransportKind::Ws;
    config.ws_proxy_url = "wss://proxy.example.com/ws";
    config.registrar_host = "example.com";
    config.contact_host = "client.invalid";
    config.via_host = "abcdef0123456789.invalid";
    config.user_agent = "Velmara-Core/0.0.0";
    config.codecs = {"PCMU"};
    config.expires = 300;
    return config;
}

// Same line over TLS with no proxy URL; in the expected output this changes only the Via transport
// ("TLS") and the Contact "transport=tls".
SipConfig tls_line() {
    SipConfig config = ws_line();
    config.transport = TransportKind::Tls;
    config.ws_proxy_url.reset();
    return config;
}

// The head lines joined by CR LF, the empty line, then the body.
std::string message(const std::vector<std::string>& head, const std::string& body = "") {
    std::string text;
    // Each head line gets its own CR LF, and the extra CR LF below forms the empty line. The body
    // follows with nothing after it, so message({"A"}) is "A\r\n\r\n".
    for (const auto& l : head) text += l + "\r\n";
    return text + "\r\n" + body;
}

// The head lines of a written message (without the empty line).
std::vector<std::string> head_lines(const std::string& text) {
    std::vector<std::string> lines;
    // If the text has no empty line, end is npos and substr keeps the whole text as head.
    std::size_t end = text.find("\r\n\r\n");
    std::string head = text.substr(0, end);
    std::size_t start = 0;
    while (true) {
        std::size_t cr = head.find("\r\n", start);
        // On the last line cr is npos; substr clamps the oversized count to the end of head, so
        // "A\r\nB" yields "A" then "B".
        lines.push_back(head.substr(start, cr - start));
        if (cr == std::string::npos) break;
        start = cr + 2;
    }
    return lines;
}

std::string line_starting(const std::string& text, const std::string& prefix) {
    for (const auto& l : head_lines(text)) {
        // rfind with position 0 is a starts-with test; only the head is searched and the first
        // matching line wins.
        if (l.rfind(prefix, 0) == 0) return l;
    }
    // Sentinel that lets tests assert a header is absent, as with Route further down.
    return "(none)";
}

// A confirmed outbound dialog with a remote tag. local_cseq 2 makes next_local_cseq return 3 in
// the hold test. invite_branch and invite_cseq are what CANCEL repeats.
SipDialog outbound_dialog() {
    SipDialog dialog;
    dialog.call_id = "call-1";
    dialog.local_uri = "sip:1001@example.com";
    dialog.remote_uri = "sip:2002@example.com";
    dialog.remote_target = "sip:2002@198.51.100.7:5060;transport=ws";
    dialog.local_tag = "velmara-aaaaaaaaaaaaaaaa";
    dialog.invite_uri = "sip:2002@example.com";
    dialog.invite_branch = "z9hG4bKbbbbbbbbbbbbbbbb";
    dialog.remote_tag = "peer-tag";
    dialog.local_cseq = 2;
    dialog.invite_cseq = 2;
    dialog.confirmed = true;
    return dialog;
}

// Expected Content-Length values are computed from kOffer.size(), so editing this offer needs no
// other change.
const std::string kOffer =
    "v=0\r\no=velmara 0 0 IN IP4 192.0.2.10\r\ns=Velmara SIP audio\r\nc=IN IP4 192.0.2.10\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 101\r\na=sendrecv\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=ptime:20\r\n";

// Content-Length is appended after the given headers even without a body, and the headers keep the
// order they were passed in; an empty header list still yields the request line plus
// Content-Length.
TEST(WriteRequest, EndsTheHeadWithContentLengthAndAnEmptyLine) {
    EXPECT_EQ(write_request("BYE", "sip:2002@example.com", {"Max-Forwards: 70", "Call-ID: x"}, std::nullopt),
              message({"BYE sip:2002@example.com SIP/2.0", "Max-Forwards: 70", "Call-ID: x", "Content-Length: 0"}));
    EXPECT_EQ(write_request("OPTIONS", "sip:a", {}, std::nullopt),
              message({"OPTIONS sip:a SIP/2.0", "Content-Length: 0"}));
}

TEST(WriteRequest, CountsTheBodyInBytesAndPutsNothingAfterIt) {
    // Content-Length must count bytes of the string, so the two-byte UTF-8 letters make 5, not 3.
    const std::string body = "\xc3\xa9t\xc3\xa9";  // "été": 3 characters, 5 bytes
    EXPECT_EQ(write_request("INFO", "sip:b", {"X: y"}, MessageBody{"text/plain", body}),
              message({"INFO sip:b SIP/2.0", "X: y", "Content-Type: text/plain", "Content-Length: 5"}, body));
    // A body with a type but no content still writes Content-Type, with length 0.
    EXPECT_EQ(write_request("INFO", "sip:b", {}, MessageBody{"application/dtmf-relay", ""}),
              message({"INFO sip:b SIP/2.0", "Content-Type: application/dtmf-relay", "Content-Length: 0"}));
}

// Token order is pinned here: the branch takes 1 and the From tag takes 2. To carries no tag, and
// the expiry is written both as a Contact parameter and as an Expires header.
TEST(WriteRegister, WritesEveryLineInOrder) {
    CountingTokens tokens;
    auto params = RegisterParams::from_config(ws_line(), "reg-call", 1, std::nullopt);
    EXPECT_EQ(write_register(params),
              message({
                  "REGISTER sip:example.com SIP/2.0",
                  "Via: SIP/2.0/WS abcdef0123456789.invalid;branch=z9hG4bK0000000000000001;rport",
                  "Max-Forwards: 70",
                  "To: <sip:1001@example.com>",
                  "From: <sip:1001@example.com>;tag=velmara-0000000000000002",
                  "Call-ID: reg-call",
                  "CSeq: 1 REGISTER",
                  "Contact: <sip:1001@client.invalid;transport=ws>;expires=300",
                  "Expires: 300",
                  "User-Agent: Velmara-Core/0.0.0",
                  "Content-Length: 0",
              }));
}

// expires is changed after from_config, and both Contact and Expires show 0, so write_register
// reads params.expires rather than the config. The Authorization line sits between CSeq and
// Contact.
TEST(WriteRegister, PutsTheAuthorizationBetweenCSeqAndContactAndHonoursAChangedExpiry) {
    CountingTokens tokens;
    auto params = RegisterParams::from_config(tls_line(), "reg-call", 2,
                                              AuthorizationHeader{"Authorization", "Digest username=\"1001\""});
    params.expires = 0;
    EXPECT_EQ(write_register(params),
              message({
                  "REGISTER sip:example.com SIP/2.0",
                  "Via: SIP/2.0/TLS abcdef0123456789.invalid;branch=z9hG4bK0000000000000001;rport",
                  "Max-Forwards: 70",
                  "To: <sip:1001@example.com>",
                  "From: <sip:1001@example.com>;tag=velmara-0000000000000002",
                  "Call-ID: reg-call",
                  "CSeq: 2 REGISTER",
                  "Authorization: Digest username=\"1001\"",
                  "Contact: <sip:1001@client.invalid;transport=tls>;expires=0",
                  "Expires: 0",
                  "User-Agent: Velmara-Core/0.0.0",
                  "Content-Length: 0",
              }));
}

// With a push config, from_config adds six Contact parameters that are written after expires. The
// two platforms differ only in the pn-tok prefix ("I-" or "A-") and the pn41-type value shown in
// the expected lines.
TEST(WriteRegister, AppendsTheSixPushParametersInOrder) {
    struct Case {
        PushPlatform platform;
        std::string contact;
    };
    const std::vector<Case> cases = {
        {PushPlatform::Ios,
         "Contact: <sip:1001@client.invalid;transport=ws>;expires=300;reg-id=1;app-id=com.velmara.app"
         ";pn-tok=I-tok123;pn-type=firebase;pn41-tok=tok123;pn41-type=apple"},
        {PushPlatform::Android,
         "Contact: <sip:1001@client.invalid;transport=ws>;expires=300;reg-id=1;app-id=com.velmara.app"
         ";pn-tok=A-tok123;pn-type=firebase;pn41-tok=tok123;pn41-type=firebase"},
    };
    for (const auto& c : cases) {
        SipConfig config = ws_line();
        config.push = PushConfig{"com.velmara.app", "tok123", c.platform, "firebase"};
        auto params = RegisterParams::from_config(config, "reg-call", 1, std::nullopt);
        EXPECT_EQ(params.contact_params.size(), 6u);
        EXPECT_EQ(line_starting(write_register(params), "Contact:"), c.contact);
    }
}

// No CountingTokens here, so the real source is used; two calls must draw different branch and
// From tag values while the Call-ID passes through unchanged. The branch is the 7-character
// "z9hG4bK" prefix plus 16 characters, and the tag is "velmara-" plus 16.
TEST(RegisterParams, DrawsANewBranchAndFromTagButKeepsTheCallId) {
    auto a = RegisterParams::from_config(ws_line(), "reg-call", 1, std::nullopt);
    auto b = RegisterParams::from_config(ws_line(), "reg-call", 1, std::nullopt);
    EXPECT_NE(a.branch, b.branch);
    EXPECT_NE(a.from_tag, b.from_tag);
    EXPECT_EQ(a.call_id, b.call_id);
    EXPECT_EQ(a.branch.rfind("z9hG4bK", 0), 0u);
    EXPECT_EQ(a.branch.size(), 7u + 16u);
    EXPECT_EQ(a.from_tag.rfind("velmara-", 0), 0u);
    EXPECT_EQ(a.from_tag.size(), 8u + 16u);
    EXPECT_EQ(a.transport_label, "WS");
    EXPECT_EQ(a.contact_uri, "sip:1001@client.invalid;transport=ws");
    EXPECT_TRUE(a.contact_params.empty());
}

// An empty list gives an empty string, and an empty value still keeps its "=", so {"b", ""}
// becomes ";b=".
TEST(ContactParamsText, ConcatenatesEachPairAfterASemicolon) {
    EXPECT_EQ(contact_params_text({}), "");
    EXPECT_EQ(contact_params_text({{"a", "1"}, {"b", ""}}), ";a=1;b=");
}

// The From tag comes from params, so only the branch is drawn (token 1). A non-empty Allow list
// and an empty Supported header come before User-Agent.
TEST(WriteInvite, WritesEveryLineInOrderWithTheSdpOffer) {
    CountingTokens tokens;
    SipConfig config = ws_line();
    InviteParams params{"call-1", "sip:1001@example.com", "sip:2002@example.com", "velmara-aaaaaaaaaaaaaaaa",
                        kOffer, config};
    EXPECT_EQ(write_invite(params, 1, std::nullopt),
              message(
                  {
                      "INVITE sip:2002@example.com SIP/2.0",
                      "Via: SIP/2.0/WS abcdef0123456789.invalid;branch=z9hG4bK0000000000000001;rport",
                      "Max-Forwards: 70",
                      "To: <sip:2002@example.com>",
                      "From: <sip:1001@example.com>;tag=velmara-aaaaaaaaaaaaaaaa",
                      "Call-ID: call-1",
                      "CSeq: 1 INVITE",
                      "Contact: <sip:1001@client.invalid;transport=ws>",
                      "Allow: INVITE, ACK, CANCEL, BYE, UPDATE, INFO, OPTIONS, NOTIFY",
                      "Supported:",
                      "User-Agent: Velmara-Core/0.0.0",
                      "Content-Type: application/sdp",
                      "Content-Length: " + std::to_string(kOffer.size()),
                  },
                  kOffer));
}

// The first write_invite draws 1 and the second draws 2, so each call gets a fresh branch. The
// authorization header name ("Proxy-Authorization") is written exactly as given, after CSeq.
TEST(WriteInvite, PutsTheAuthorizationAfterCSeqAndDrawsAFreshBranch) {
    CountingTokens tokens;
    SipConfig config = tls_line();
    InviteParams params{"call-1", "sip:1001@example.com", "sip:2002@example.com", "velmara-a", kOffer, config};
    auto first = write_invite(params, 1, std::nullopt);
    auto second = write_invite(params, 2, AuthorizationHeader{"Proxy-Authorization", "Digest x"});
    auto lines = head_lines(second);
    ASSERT_GE(lines.size(), 9u);
    EXPECT_EQ(lines[1], "Via: SIP/2.0/TLS abcdef0123456789.invalid;branch=z9hG4bK0000000000000002;rport");
    EXPECT_EQ(lines[6], "CSeq: 2 INVITE");
    EXPECT_EQ(lines[7], "Proxy-Authorization: Digest x");
    EXPECT_EQ(lines[8], "Contact: <sip:1001@client.invalid;transport=tls>");
    EXPECT_NE(line_starting(first, "Via:"), line_starting(second, "Via:"));
    // Parsing the written INVITE back checks that the branch can be read from the Via parameters,
    // not just seen in the text.
    auto parsed = SipRequest::parse(second);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(header_param(*parsed->header("Via"), "branch"), "z9hG4bK0000000000000002");
}

// No tokens are drawn because the branch is passed in, so no CountingTokens is needed. The compact
// "t" header in the response is read as To and its tag is copied. The ACK has no Contact line.
TEST(WriteNon2xxAck, CopiesTheResponseToTagAndReusesTheInviteBranch) {
    SipConfig config = ws_line();
    InviteParams params{"call-1", "sip:1001@example.com", "sip:2002@example.com", "velmara-a", kOffer, config};
    SipResponse challenge;
    challenge.status = 407;
    challenge.reason = "Proxy Authentication Required";
    challenge.headers = {{"t", "<sip:2002@example.com>;tag=proxy-tag"}};
    EXPECT_EQ(write_non2xx_ack(challenge, params, 1, "z9hG4bKcafe"),
              message({
                  "ACK sip:2002@example.com SIP/2.0",
                  "Via: SIP/2.0/WS abcdef0123456789.invalid;branch=z9hG4bKcafe;rport",
                  "Max-Forwards: 70",
                  "To: <sip:2002@example.com>;tag=proxy-tag",
                  "From: <sip:1001@example.com>;tag=velmara-a",
                  "Call-ID: call-1",
                  "CSeq: 1 ACK",
                  "User-Agent: Velmara-Core/0.0.0",
                  "Content-Length: 0",
              }));
    // A To without a tag is copied as received.
    challenge.headers = {{"To", "<sip:2002@example.com>"}};
    EXPECT_EQ(line_starting(write_non2xx_ack(challenge, params, 1, "z9hG4bKcafe"), "To:"),
              "To: <sip:2002@example.com>");
    // With no To in the response, the line falls back to the remote URI from params.
    challenge.headers.clear();
    EXPECT_EQ(line_starting(write_non2xx_ack(challenge, params, 1, "z9hG4bKcafe"), "To:"),
              "To: <sip:2002@example.com>");
}

// CANCEL repeats the INVITE's Request-URI (with its ";user=phone"), branch and CSeq 3, ignoring
// local_cseq 5. The expected text also shows that the route set is not written.
TEST(WriteCancel, RepeatsTheInviteRequestUriBranchAndCSeq) {
    SipDialog dialog = outbound_dialog();
    dialog.invite_uri = "sip:2002@example.com;user=phone";
    dialog.invite_cseq = 3;
    dialog.local_cseq = 5;
    dialog.route_set = {"<sip:proxy.example.com;lr>"};
    EXPECT_EQ(write_cancel(dialog, ws_line()),
              message({
                  "CANCEL sip:2002@example.com;user=phone SIP/2.0",
                  "Via: SIP/2.0/WS abcdef0123456789.invalid;branch=z9hG4bKbbbbbbbbbbbbbbbb;rport",
                  "Max-Forwards: 70",
                  "To: <sip:2002@example.com>;tag=peer-tag",
                  "From: <sip:1001@example.com>;tag=velmara-aaaaaaaaaaaaaaaa",
                  "Call-ID: call-1",
                  "CSeq: 3 CANCEL",
                  "User-Agent: Velmara-Core/0.0.0",
                  "Content-Length: 0",
              }));
    // Without a remote tag, the To line carries no tag parameter.
    dialog.remote_tag.reset();
    EXPECT_EQ(line_starting(write_cancel(dialog, ws_line()), "To:"), "To: <sip:2002@example.com>");
}

// The Request-URI is the dialog's remote target, not the remote URI. The three routes keep their
// order and sit between Contact and User-Agent.
TEST(WriteInDialogRequest, WritesEveryLineInOrderWithRoutesBetweenContactAndUserAgent) {
    CountingTokens tokens;
    SipDialog dialog = outbound_dialog();
    dialog.route_set = {"<sip:p1.example.com;lr>", "<sip:p2.example.com;lr>", "<sip:p3.example.com;lr>"};
    EXPECT_EQ(write_in_dialog_request("BYE", dialog.remote_target, dialog, 3, std::nullopt, ws_line()),
              message({
                  "BYE sip:2002@198.51.100.7:5060;transport=ws SIP/2.0",
                  "Via: SIP/2.0/WS abcdef0123456789.invalid;branch=z9hG4bK0000000000000001;rport",
                  "Max-Forwards: 70",
                  "To: <sip:2002@example.com>;tag=peer-tag",
                  "From: <sip:1001@example.com>;tag=velmara-aaaaaaaaaaaaaaaa",
                  "Call-ID: call-1",
                  "CSeq: 3 BYE",
                  "Contact: <sip:1001@client.invalid;transport=ws>",
                  "Route: <sip:p1.example.com;lr>",
                  "Route: <sip:p2.example.com;lr>",
                  "Route: <sip:p3.example.com;lr>",
                  "User-Agent: Velmara-Core/0.0.0",
                  "Content-Length: 0",
              }));
}

// Without routes, User-Agent moves up to index 8, directly after Contact. Content-Type and
// Content-Length follow it, and the body comes right after the empty line.
TEST(WriteInDialogRequest, WritesNoRouteForAnEmptyRouteSetAndANewBranchEveryTime) {
    SipDialog dialog = outbound_dialog();
    dialog.remote_tag.reset();
    const std::string body = "Signal=5\r\nDuration=160\r\n";
    auto info = write_in_dialog_request("INFO", dialog.remote_target, dialog, 3,
                                        MessageBody{"application/dtmf-relay", body}, tls_line());
    auto lines = head_lines(info);
    EXPECT_EQ(lines[3], "To: <sip:2002@example.com>");
    EXPECT_EQ(lines[6], "CSeq: 3 INFO");
    EXPECT_EQ(lines[7], "Contact: <sip:1001@client.invalid;transport=tls>");
    EXPECT_EQ(lines[8], "User-Agent: Velmara-Core/0.0.0");
    EXPECT_EQ(lines[9], "Content-Type: application/dtmf-relay");
    EXPECT_EQ(lines[10], "Content-Length: " + std::to_string(body.size()));
    EXPECT_EQ(info.substr(info.size() - body.size() - 4), "\r\n\r\n" + body);
    EXPECT_EQ(line_starting(info, "Route:"), "(none)");
    // Both calls use the real source, so differing Via lines show that each in-dialog request
    // draws a new branch.
    auto again = write_in_dialog_request("INFO", dialog.remote_target, dialog, 4, std::nullopt, tls_line());
    EXPECT_NE(line_starting(info, "Via:"), line_starting(again, "Via:"));
}

// next_sdp_version yields 1 then 2, which the offers write into the o= line. next_local_cseq rises
// from 2 to 3, and the request ends exactly with the SDP.
TEST(WriteInDialogRequest, CarriesAHoldReOfferWithARisingSdpVersion) {
    SipDialog dialog = outbound_dialog();
    const std::vector<std::string> codecs = {"PCMU"};
    auto first = media::write_hold_offer("192.0.2.10", 40000, codecs, dialog.next_sdp_version());
    auto second = media::write_resume_offer("192.0.2.10", 40000, codecs, dialog.next_sdp_version());
    EXPECT_NE(first.find("o=velmara 0 1 IN IP4 192.0.2.10\r\n"), std::string::npos);
    EXPECT_NE(second.find("o=velmara 0 2 IN IP4 192.0.2.10\r\n"), std::string::npos);
    auto reinvite = write_in_dialog_request("INVITE", dialog.remote_target, dialog, dialog.next_local_cseq(),
                                            MessageBody{"application/sdp", first}, ws_line());
    EXPECT_EQ(line_starting(reinvite, "CSeq:"), "CSeq: 3 INVITE");
    EXPECT_EQ(reinvite.substr(reinvite.size() - first.size()), first);
}

// Builds an INVITE as if received, with the headers in exactly the given order and spelling, so
// response tests can use compact and lower-case names.
SipRequest inbound_invite(std::vector<SipHeader> headers) {
    SipRequest request;
    request.method = "INVITE";
    request.uri = "sip:1001@client.invalid;transport=ws";
    request.headers = std::move(headers);
    return request;
}

// The compact "v", "f", "t" and "i" names and the lower-case "record-route" come out under full
// names. Via and Record-Route keep their received order, Record-Route lines follow Contact, and no
// Max-Forwards is written.
TEST(WriteResponse, CopiesEveryViaAndRecordRouteInOrderUnderTheirFullNames) {
    auto request = inbound_invite({
        {"v", "SIP/2.0/WSS proxy.example.com;branch=z9hG4bKtop"},
        {"Via", "SIP/2.0/WSS caller.example.com;branch=z9hG4bKlow;rport=5060"},
        {"record-route", "<sip:rr1.example.com;lr>"},
        {"f", "\"Alice\" <sip:2002@example.com>;tag=from-tag"},
        {"t", "<sip:1001@example.com>"},
        {"i", "inbound-call"},
        {"CSeq", "7 INVITE"},
        {"Record-Route", "<sip:rr2.example.com;lr>"},
    });
    EXPECT_EQ(write_response(180, "Ringing", request, "velmara-local", "sip:1001@client.invalid;transport=ws",
                             std::nullopt),
              message({
                  "SIP/2.0 180 Ringing",
                  "Via: SIP/2.0/WSS proxy.example.com;branch=z9hG4bKtop",
                  "Via: SIP/2.0/WSS caller.example.com;branch=z9hG4bKlow;rport=5060",
                  "To: <sip:1001@example.com>;tag=velmara-local",
                  "From: \"Alice\" <sip:2002@example.com>;tag=from-tag",
                  "Call-ID: inbound-call",
                  "CSeq: 7 INVITE",
                  "Contact: <sip:1001@client.invalid;transport=ws>",
                  "Record-Route: <sip:rr1.example.com;lr>",
                  "Record-Route: <sip:rr2.example.com;lr>",
                  "Content-Length: 0",
              }));
}

// Each missing header gets a fixed fallback, the CSeq falls back to 1 with the request's method,
// and an empty to_tag adds no tag.
TEST(WriteResponse, WritesTheFallbacksForARequestWithoutHeaders) {
    EXPECT_EQ(write_response(486, "Busy Here", inbound_invite({}), "", "sip:1001@client.invalid;transport=ws",
                             std::nullopt),
              message({
                  "SIP/2.0 486 Busy Here",
                  "Via: SIP/2.0/WS unknown",
                  "To: <sip:unknown@invalid>",
                  "From: <sip:unknown@invalid>",
                  "Call-ID: missing-call-id",
                  "CSeq: 1 INVITE",
                  "Contact: <sip:1001@client.invalid;transport=ws>",
                  "Content-Length: 0",
              }));
}

// An existing tag is detected case-insensitively ("TAG=" is kept), and an empty to_tag leaves To
// untouched.
TEST(WriteResponse, AddsTheToTagOnlyWhenGivenAndTheToHasNone) {
    struct Case {
        const char* name;
        std::string to;
        std::string to_tag;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"empty tag copies as received", "<sip:1001@example.com>", "", "To: <sip:1001@example.com>"},
        {"tag added", "<sip:1001@example.com>", "mine", "To: <sip:1001@example.com>;tag=mine"},
        {"received tag kept", "<sip:1001@example.com>;tag=theirs", "mine", "To: <sip:1001@example.com>;tag=theirs"},
        {"TAG in capitals kept", "<sip:1001@example.com>;TAG=theirs", "mine", "To: <sip:1001@example.com>;TAG=theirs"},
    };
    for (const auto& c : cases) {
        auto text = write_response(200, "OK", inbound_invite({{"To", c.to}}), c.to_tag, "sip:c", std::nullopt);
        EXPECT_EQ(line_starting(text, "To:"), c.line) << c.name;
    }
}

// Unlike requests, a response body is followed by CR LF that Content-Length excludes. This 200
// also adds Allow and Supported, which the 180 and 486 above lack.
TEST(WriteResponse, EndsABodyWithCrLfThatContentLengthDoesNotCount) {
    auto request = inbound_invite({{"Via", "SIP/2.0/WSS a;branch=z9hG4bK1"}, {"To", "<sip:1001@example.com>"},
                                   {"From", "<sip:2002@example.com>;tag=f"}, {"Call-ID", "c"}, {"CSeq", "1 INVITE"}});
    auto text = write_response(200, "OK", request, "t", "sip:1001@client.invalid;transport=ws",
                               MessageBody{"application/sdp", kOffer});
    EXPECT_EQ(text, message(
                        {
                            "SIP/2.0 200 OK",
                            "Via: SIP/2.0/WSS a;branch=z9hG4bK1",
                            "To: <sip:1001@example.com>;tag=t",
                            "From: <sip:2002@example.com>;tag=f",
                            "Call-ID: c",
                            "CSeq: 1 INVITE",
                            "Contact: <sip:1001@client.invalid;transport=ws>",
                            // A 2xx says what we take in the dialog.
                            "Allow: INVITE, ACK, CANCEL, BYE, UPDATE, INFO, OPTIONS, NOTIFY",
                            "Supported:",
                            "Content-Type: application/sdp",
                            "Content-Length: " + std::to_string(kOffer.size()),
                        },
                        kOffer + "\r\n"));
}

// The Capture must record nothing across REGISTER, INVITE and BYE writing, so the digest response
// value appears only in the returned texts.
TEST(Writers, LogNothingSoAnAuthorizationValueOnlyReachesItsMessage) {
    log::Capture capture;
    auto auth = AuthorizationHeader{"Authorization", "Digest response=\"0123\""};
    SipConfig config = ws_line();
    write_register(RegisterParams::from_config(config, "c", 1, auth));
    InviteParams params{"call-1", "sip:1001@example.com", "sip:2002@example.com", "velmara-a", kOffer, config};
    write_invite(params, 2, auth);
    write_in_dialog_request("BYE", "sip:x", outbound_dialog(), 3, std::nullopt, config);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace velmara::sip
