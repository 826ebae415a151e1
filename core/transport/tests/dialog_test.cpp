/*
 * Tests building a SipDialog from an inbound INVITE and the writers that use it. inbound_dialog is
 * checked value by value against a full header set, then against missing, malformed and
 * compact-form headers. Further tests cover route-set order, the CSeq and SDP counters, the checks
 * that name values carrying line-breaking controls, and the records later used to send a BYE or
 * CANCEL. CountingTokens makes drawn tokens predictable, so tags and branches can be compared as
 * exact strings, while line() and invite() supply a fixed line and request.
 */
#include "core/transport/dialog.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/common/random_token.hpp"
#include "core/transport/sip_config.hpp"
#include "core/transport/sip_writers.hpp"

namespace velmara::sip {
namespace {

std::atomic<std::uint64_t> next_token{0};
// Each draw returns the next counter value, so the first draw after a reset is 1.
std::uint64_t counting_source() { return ++next_token; }

class CountingTokens {
public:
    // The counter is reset after the guard is in place. Inside each test the first token is
    // therefore 1 (local tag velmara-0000000000000001) and the second is 2.
    CountingTokens() : guard_(counting_source) { next_token = 0; }

private:
    // For as long as this object lives, the tests expect tokens to come from counting_source.
    ScopedRandomSource guard_;
};

// The test line is user 1001 at example.com with no push settings; the transport is left at its
// default.
SipConfig line() {
    SipConfig config;
    config.username = "1001";
    config.password = "secret";
    config.domain = "example.com";
    config.contact_host = "client.invalid";
    config.via_host = "abcdef0123456789.invalid";
    config.user_agent = "Velmara-Core/0.0.0";
    config.codecs = {"PCMU"};
    return config;
}

// The Request-URI and one-line SDP body are fixed, so each test varies only the headers.
SipRequest invite(std::vector<SipHeader> headers) {
    SipRequest request;
    request.method = "INVITE";
    request.uri = "sip:1001@client.invalid;transport=ws";
    request.headers = std::move(headers);
    request.body = "v=0\r\n";
    return request;
}

// Two Via and two Record-Route headers let tests check that only the first Via is used and that
// routes keep their order. P-Asserted-Identity carries its own tag, to show that it is not taken
// as From.
std::vector<SipHeader> full_headers() {
    return {
        {"Via", "SIP/2.0/WSS proxy.example.com;branch=z9hG4bKproxy"},
        {"Via", "SIP/2.0/WSS caller.example.com;branch=z9hG4bKcaller"},
        {"Record-Route", "<sip:a.example.com;lr>"},
        {"Record-Route", "<sip:b.example.com;lr>"},
        {"P-Asserted-Identity", "\"Desk\" <sip:3003@example.com>;tag=pai-tag"},
        {"From", "\"Alice\" <sip:2002@example.com>;tag=alice-tag"},
        {"To", "<sip:1001@example.com>"},
        {"Call-ID", "inbound-call"},
        {"CSeq", "42 INVITE"},
        {"Contact", "<sip:2002@198.51.100.7:5062;transport=ws>;expires=60"},
    };
}

// The local tag is the first drawn token and invite_branch is the top Via's branch. local_uri and
// remote_uri are the bare URIs of To and From. Both CSeq counters start at the INVITE's 42, and
// the whole request is kept as pending_invite.
TEST(InboundDialog, TakesEveryValueFromTheInvite) {
    CountingTokens tokens;
    auto request = invite(full_headers());
    SipDialog dialog = inbound_dialog(request, "inbound-call", line());
    EXPECT_EQ(dialog.call_id, "inbound-call");
    EXPECT_EQ(dialog.local_uri, "sip:1001@example.com");
    EXPECT_EQ(dialog.remote_uri, "sip:2002@example.com");
    EXPECT_EQ(dialog.remote_target, "sip:2002@198.51.100.7:5062;transport=ws");
    EXPECT_EQ(dialog.local_tag, "velmara-0000000000000001");
    EXPECT_EQ(dialog.invite_uri, "sip:1001@client.invalid;transport=ws");
    EXPECT_EQ(dialog.invite_branch, "z9hG4bKproxy");
    EXPECT_EQ(dialog.route_set, (std::vector<std::string>{"<sip:a.example.com;lr>", "<sip:b.example.com;lr>"}));
    EXPECT_EQ(dialog.remote_tag, "alice-tag");
    EXPECT_EQ(dialog.remote_sdp, std::nullopt);
    ASSERT_TRUE(dialog.pending_invite.has_value());
    EXPECT_EQ(*dialog.pending_invite, request);
    EXPECT_EQ(dialog.local_cseq, 42u);
    EXPECT_EQ(dialog.invite_cseq, 42u);
    EXPECT_FALSE(dialog.confirmed);
    EXPECT_EQ(dialog.sdp_version, 0u);
}

TEST(InboundDialog, ReadsTheCSeqNumberOrFallsBackToOne) {
    struct Case {
        std::optional<std::string> cseq;
        std::uint32_t number;
    };
    // Leading white space (including a tab) and a plus sign are accepted. Empty, non-numeric and
    // negative values fall back to 1. 4294967295 is the largest accepted value, and one more falls
    // back to 1.
    const std::vector<Case> cases = {
        {std::nullopt, 1},           {"7 INVITE", 7},          {"  +8\tINVITE", 8},
        {"", 1},                     {"abc INVITE", 1},        {"-3 INVITE", 1},
        {"4294967295 INVITE", 4294967295u}, {"4294967296 INVITE", 1}, {"12", 12},
        {"\xe3\x80\x80" "9 INVITE", 9},  // an ideographic space before the number is white space
    };
    for (const auto& c : cases) {
        std::vector<SipHeader> headers = {{"Call-ID", "c"}};
        if (c.cseq) headers.push_back({"CSeq", *c.cseq});
        SipDialog dialog = inbound_dialog(invite(headers), "c", line());
        EXPECT_EQ(dialog.local_cseq, c.number) << c.cseq.value_or("(none)");
        EXPECT_EQ(dialog.invite_cseq, c.number) << c.cseq.value_or("(none)");
    }
}

// With no CSeq both counters start at 1. next_local_cseq therefore gives 2 to the first BYE and
// leaves invite_cseq at 1.
TEST(InboundDialog, WithoutCSeqTheFirstByeCarriesCSeqTwo) {
    SipDialog dialog = inbound_dialog(invite({{"Call-ID", "c"}, {"From", "<sip:2002@example.com>;tag=f"}}), "c",
                                      line());
    auto bye = write_in_dialog_request("BYE", dialog.remote_target, dialog, dialog.next_local_cseq(),
                                       std::nullopt, line());
    EXPECT_NE(bye.find("\r\nCSeq: 2 BYE\r\n"), std::string::npos);
    EXPECT_EQ(dialog.local_cseq, 2u);
    EXPECT_EQ(dialog.invite_cseq, 1u);
}

TEST(InboundDialog, DrawsAFreshBranchWhenTheFirstViaHasNone) {
    struct Case {
        const char* name;
        std::vector<SipHeader> headers;
    };
    // In both cases the local tag takes token 1 and the newly drawn branch takes token 2. A branch
    // on a later Via is not used.
    const std::vector<Case> cases = {
        {"no Via", {}},
        {"first Via without branch",
         {{"Via", "SIP/2.0/WSS proxy.example.com;rport"}, {"Via", "SIP/2.0/WSS c;branch=z9hG4bKsecond"}}},
    };
    for (const auto& c : cases) {
        CountingTokens tokens;
        SipDialog dialog = inbound_dialog(invite(c.headers), "c", line());
        EXPECT_EQ(dialog.local_tag, "velmara-0000000000000001") << c.name;
        EXPECT_EQ(dialog.invite_branch, "z9hG4bK0000000000000002") << c.name;
    }
    // The compact header name v counts as Via.
    SipDialog compact = inbound_dialog(invite({{"v", "SIP/2.0/WSS p;branch=z9hG4bKcompact"}}), "c", line());
    EXPECT_EQ(compact.invite_branch, "z9hG4bKcompact");
}

TEST(InboundDialog, FallsBackForMissingFromAndContact) {
    struct Case {
        const char* name;
        std::vector<SipHeader> headers;
        std::string remote_uri;
        std::string remote_target;
        std::optional<std::string> remote_tag;
    };
    // A From without a closing > yields no URI, but its tag is still read. The compact names f and
    // m count as From and Contact. Without a Contact, the target falls back to the From URI.
    // P-Asserted-Identity never stands in for From.
    const std::vector<Case> cases = {
        {"no From, no Contact", {}, "unknown", "unknown", std::nullopt},
        {"From without '>'", {{"From", "<sip:2002@example.com;tag=x"}}, "unknown", "unknown", "x"},
        {"From without tag, no Contact", {{"f", "sip:2002@example.com"}}, "sip:2002@example.com",
         "sip:2002@example.com", std::nullopt},
        {"compact Contact", {{"From", "<sip:2002@example.com>;tag=t"}, {"m", "<sip:2002@10.0.0.9>"}},
         "sip:2002@example.com", "sip:2002@10.0.0.9", "t"},
        {"only P-Asserted-Identity", {{"P-Asserted-Identity", "<sip:3003@example.com>;tag=p"}}, "unknown",
         "unknown", std::nullopt},
    };
    for (const auto& c : cases) {
        SipDialog dialog = inbound_dialog(invite(c.headers), "c", line());
        EXPECT_EQ(dialog.remote_uri, c.remote_uri) << c.name;
        EXPECT_EQ(dialog.remote_target, c.remote_target) << c.name;
        EXPECT_EQ(dialog.remote_tag, c.remote_tag) << c.name;
    }
}

TEST(RouteSet, OutboundReversesTheRecordRoutesAndInboundKeepsMessageOrder) {
    SipResponse ok;
    ok.status = 200;
    ok.reason = "OK";
    ok.headers = {{"Record-Route", "<sip:a.example.com;lr>"}, {"Via", "SIP/2.0/WS x;branch=z9hG4bK1"},
                  {"record-route", "<sip:b.example.com;lr>"}};
    // For an outbound call, the response's Record-Route values are reversed, whatever the case of
    // the header name, and the Via between them is skipped.
    EXPECT_EQ(outbound_route_set(ok), (std::vector<std::string>{"<sip:b.example.com;lr>", "<sip:a.example.com;lr>"}));
    ok.headers.clear();
    EXPECT_TRUE(outbound_route_set(ok).empty());

    SipDialog inbound = inbound_dialog(
        invite({{"Record-Route", "<sip:a.example.com;lr>"}, {"record-route", "<sip:b.example.com;lr>"}}), "c",
        line());
    // An inbound dialog keeps the INVITE's Record-Route order, with the same mixed-case names.
    EXPECT_EQ(inbound.route_set, (std::vector<std::string>{"<sip:a.example.com;lr>", "<sip:b.example.com;lr>"}));
}

// Both counters are incremented before they are returned, and next_local_cseq leaves invite_cseq
// unchanged.
TEST(SipDialogCounters, StoreTheNextCSeqAndSdpVersionBeforeUse) {
    SipDialog dialog;
    dialog.local_cseq = 5;
    dialog.invite_cseq = 5;
    EXPECT_EQ(dialog.next_local_cseq(), 6u);
    EXPECT_EQ(dialog.local_cseq, 6u);
    EXPECT_EQ(dialog.invite_cseq, 5u);
    EXPECT_EQ(dialog.sdp_version, 0u);
    EXPECT_EQ(dialog.next_sdp_version(), 1u);
    EXPECT_EQ(dialog.next_sdp_version(), 2u);
    EXPECT_EQ(dialog.sdp_version, 2u);
}

// A bare LF, a CR, NUL or DEL in a value the call keeps names that value; a tab, or a control
// character in a value the call never repeats, does not.
TEST(UnsafeValues, NameTheFirstKeptValueThatWouldBreakOurLines) {
    struct Case {
        std::string header;  // the header whose first value gets `bad`, or "Request-URI"
        std::string bad;
        std::optional<std::string> named;
    };
    const std::vector<Case> cases = {
        {"From", "\"Alice\" <sip:2002@example.com>;tag=alice\nX-Injected: 1", "From"},
        {"From", "\"Al\tice\" <sip:2002@example.com>;tag=alice-tag", std::nullopt},
        {"To", "<sip:1001@example.com>\r", "To"},
        {"Call-ID", "inbound\ncall", "Call-ID"},
        {"CSeq", "42 INVITE\x7f", "CSeq"},
        {"Via", "SIP/2.0/WSS proxy.example.com;branch=z9hG4bK\x01", "Via"},
        {"Contact", "<sip:2002@198.51.100.7:5062\n;transport=ws>", "Contact"},
        // Only the Contact URI is kept.
        {"Contact", "\"\x01\" <sip:2002@198.51.100.7:5062>", std::nullopt},
        {"Record-Route", "<sip:a.example.com;lr>\nRoute: <sip:evil>", "Record-Route"},
        // Nobody repeats it.
        {"P-Asserted-Identity", "\"Desk\n\" <sip:3003@example.com>", std::nullopt},
        {"Request-URI", "sip:1001@client.invalid\x1b", "Request-URI"},
    };
    for (const Case& c : cases) {
        SipRequest request = invite(full_headers());
        // The Request-URI is set directly. Otherwise only the first header of that name is
        // replaced, so a spoiled second Via or Record-Route is tested separately below.
        if (c.header == "Request-URI") {
            request.uri = c.bad;
        } else {
            for (SipHeader& header : request.headers)
                if (header.name == c.header) {
                    header.value = c.bad;
                    break;
                }
        }
        EXPECT_EQ(unsafe_inbound_invite_value(request), c.named) << c.header << ": " << c.bad;
    }
    EXPECT_EQ(unsafe_inbound_invite_value(invite(full_headers())), std::nullopt);
    // A second Via or Record-Route counts too.
    std::vector<SipHeader> second = full_headers();
    // In full_headers, index 1 is the second Via and index 3 is the second Record-Route.
    second[1].value += "\n";
    EXPECT_EQ(unsafe_inbound_invite_value(invite(second)), "Via");
    second = full_headers();
    second[3].value += "\n";
    EXPECT_EQ(unsafe_inbound_invite_value(invite(second)), "Record-Route");

    // For a response to our INVITE, the To, Contact and Record-Route values are checked. A tab
    // passes, and a header such as Server is not checked.
    const std::vector<std::pair<SipHeader, std::optional<std::string>>> response_cases = {
        {{"To", "<sip:2002@example.com>;tag=peer\ntag"}, "To"},
        {{"Contact", "<sip:bob@198.51.100.7\r\n>"}, "Contact"},
        {{"Record-Route", "<sip:a.example.com;lr>\n"}, "Record-Route"},
        {{"Record-Route", "<sip:a.example.com;lr>\t"}, std::nullopt},
        {{"Server", "x\ny"}, std::nullopt},
    };
    for (const auto& [bad, named] : response_cases) {
        SipResponse response;
        response.status = 200;
        response.reason = "OK";
        response.headers = {{"To", "<sip:2002@example.com>;tag=peer"}, {"Contact", "<sip:bob@198.51.100.7>"}};
        bool replaced = false;
        for (SipHeader& header : response.headers)
            if (header.name == bad.name) header.value = bad.value, replaced = true;
        // A header the response does not already have is appended rather than replaced.
        if (!replaced) response.headers.push_back(bad);
        EXPECT_EQ(unsafe_invite_response_value(response), named) << bad.name << ": " << bad.value;
    }
}

TEST(UnsafeValues, AResponseRepeatsNoControlCharacterOfTheRequest) {
    std::vector<SipHeader> headers = full_headers();
    // Via, Record-Route and From each get a control character followed by an injected header line,
    // and Call-ID gets a DEL.
    headers[0].value += "\nX-Via-Injected: 1";
    headers[2].value += "\r\nX-Route-Injected: 1";
    headers[5].value += "\nX-From-Injected: 1";
    headers[7].value += "\x7f";
    const std::string text = write_response(400, "Bad Request", invite(headers), "local", "sip:1001@client.invalid", std::nullopt);
    Result<SipMessage> message = SipMessage::parse(text);
    ASSERT_TRUE(message.ok() && message->is_response());
    const SipResponse* parsed = message->response();
    // Every LF in the written text must follow a CR.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
        ASSERT_EQ(text[at - 1], '\r') << "a bare LF in " << text;
    EXPECT_EQ(text.find("\r\nX-"), std::string::npos) << text;
    // Stripping drops the LF but keeps the rest of the value, so the injected text ends up joined
    // to the From tag.
    EXPECT_EQ(parsed->header("From"), "\"Alice\" <sip:2002@example.com>;tag=alice-tagX-From-Injected: 1");
    // The DEL appended to Call-ID is dropped.
    EXPECT_EQ(parsed->header("Call-ID"), "inbound-call");
}

// The record of an established inbound call ends it with a BYE as the dialog itself would: the
// far end's tag and target, the route set in order, the next CSeq number.
TEST(DialogRecord, KeepsWhatTheByeOfAnEstablishedDialogNeeds) {
    CountingTokens tokens;
    SipDialog dialog = inbound_dialog(invite(full_headers()), "inbound-call", line());
    // dialog_record returns nothing until answered is set.
    EXPECT_EQ(dialog_record(dialog), std::nullopt);  // not established yet
    dialog.answered = true;
    dialog.next_local_cseq();  // an INFO went out meanwhile
    const std::optional<DialogRecord> record = dialog_record(dialog);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->remote_tag, "alice-tag");
    EXPECT_EQ(record->route_set, dialog.route_set);
    EXPECT_EQ(record->local_cseq, dialog.local_cseq);

    // The recorded BYE is compared with the BYE the live dialog would write with the next CSeq.
    // The comparison is header by header after parsing, since each written Via carries a
    // separately drawn branch.
    const std::uint32_t next = dialog.local_cseq + 1;
    const std::string expected = write_in_dialog_request("BYE", dialog.remote_target, dialog, next, std::nullopt, line());
    const std::string bye = write_recorded_bye(*record, line());
    Result<SipRequest> parsed = SipRequest::parse(bye);
    ASSERT_TRUE(parsed.ok()) << bye;
    Result<SipRequest> wanted = SipRequest::parse(expected);
    ASSERT_TRUE(wanted.ok());
    EXPECT_EQ(parsed->uri, "sip:2002@198.51.100.7:5062;transport=ws");
    for (const char* name : {"From", "To", "Call-ID", "CSeq"}) EXPECT_EQ(parsed->header(name), wanted->header(name)) << name;
    EXPECT_EQ(header_values(parsed->headers, "Route"), header_values(wanted->headers, "Route"));
}

// Another run's ringing INVITE: its CANCEL goes out on the INVITE's top Via (that run's sent-by and
// the INVITE's branch), with its Request-URI, From, To, Call-ID, CSeq number and Route lines.
TEST(RecordedInvite, ItsCancelRepeatsTheInviteWhateverTheLineSendsWithNow) {
    DialogRecord record{"call-9", "sip:1001@example.com", "sip:2002@example.com", "", "velmara-a", "",
                        {"<sip:edge.example.com;lr>"}, 4, std::nullopt};
    record.ringing = RingingInvite{"sip:2002@example.com;user=phone", "fedcba9876543210.invalid",
                                   "z9hG4bKfeedfeedfeedfeed", 4};
    // The Via uses the recorded sent-by host instead of line().via_host, the Route line comes
    // before To, the CSeq number is the INVITE's 4, and the To carries no tag.
    EXPECT_EQ(write_recorded_cancel(record, line()),
              "CANCEL sip:2002@example.com;user=phone SIP/2.0\r\n"
              "Via: SIP/2.0/WS fedcba9876543210.invalid;branch=z9hG4bKfeedfeedfeedfeed;rport\r\n"
              "Max-Forwards: 70\r\n"
              "Route: <sip:edge.example.com;lr>\r\n"
              "To: <sip:2002@example.com>\r\n"
              "From: <sip:1001@example.com>;tag=velmara-a\r\n"
              "Call-ID: call-9\r\n"
              "CSeq: 4 CANCEL\r\n"
              "User-Agent: " + line().user_agent + "\r\n"
              "Content-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace velmara::sip
