// The call core aborts its watchers whenever the call state moves on. Each wait, abandoned at each
// of its await points, must leave the transport consistent: no message cut off, no request taken
// off the queue and lost, no opening of a connection lost.

#include <gtest/gtest.h>

#include "core/transport/call/tests/call_test_support.hpp"

namespace velmara::sip::calltest {
namespace {

using call::Command;

// Returns the header's value, or an empty string when it is absent, so a missing header fails the
// comparison instead of dereferencing an empty optional.
std::string header(const SipResponse& response, std::string_view name) { return response.header(name).value_or(""); }

// Leaves every other field at PeerRequest's defaults: URI, an untagged To, CSeq 1 and branch
// z9hG4bKpeer1. A CANCEL built here for "in-call-1" therefore shares its Call-ID with the INVITE
// from peer_invite().
PeerRequest request(std::string method, std::string call_id) {
    PeerRequest out;
    out.method = std::move(method);
    out.call_id = std::move(call_id);
    out.from = "<sip:2002@example.com>;tag=peer-tag";
    return out;
}

class AbandonedWaitTest : public CallTransportTest {
protected:
    // A request of the far end in the established call "call-1": our tag in To.
    PeerRequest in_call(SipCallTransport& calls, std::string method) {
        // Dereferences dialog_info()'s result, so this may only be called once the transport holds
        // a dialog; run() blocks the test thread until that task ends.
        PeerRequest out = request(std::move(method), "call-1");
        out.to = "<sip:alice@example.com>;tag=" + run(calls.dialog_info())->local_tag;
        return out;
    }

    // The transport sits on a connection the test opened, like a registration connection. It is
    // stored in the fixture's transports_, so the pointer stays valid until TearDown.
    std::pair<SipCallTransport*, std::shared_ptr<FakeWire>> on_registration() {
        auto [connection, wire] = registration_connection();
        return {&shared_transport(connection), wire};
    }
};

// The waits are aborted in reverse order, the queued one first. Then neither may have taken the
// INVITE off the queue: nothing answers it until a third wait arrives, and that wait gets it.
TEST_F(AbandonedWaitTest, InviteWaitAbandonedWhileParkedLeavesTheNextInviteQueued) {
    auto [calls, wire] = on_registration();
    auto first = start(calls->wait_for_inbound_invite());
    auto second = start(calls->wait_for_inbound_invite());  // waits for the queue's lock
    // Gives the second wait time to reach its await on the lock; aborted earlier, it would never
    // have parked and the test would prove nothing.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(second.abort());
    EXPECT_TRUE(first.abort());

    wire->deliver(peer_invite().text());
    EXPECT_TRUE(wire->silent()) << "nobody waits, so the INVITE stays queued";
    auto third = start(calls->wait_for_inbound_invite());
    std::optional<SipResponse> ringing = wire->next_response();
    ASSERT_TRUE(ringing);
    EXPECT_EQ(ringing->status, 180);
    ASSERT_TRUE(third.get().ok());
}

// With sends stalled, sends_started() == 1 shows the wait is inside the send of the 180 when it is
// aborted. The send must still finish, and the call must be stored as a pending INVITE.
TEST_F(AbandonedWaitTest, InviteWaitAbandonedWhileSendingRingingStillRingsAndStoresTheCall) {
    auto [calls, wire] = on_registration();
    auto waited = start(calls->wait_for_inbound_invite());
    wire->stall_sends(true);
    wire->deliver(peer_invite().text());
    ASSERT_TRUE(eventually([&] { return wire->sends_started() == 1; }));
    EXPECT_TRUE(waited.abort());
    wire->stall_sends(false);
    std::optional<SipResponse> ringing = wire->next_response();
    ASSERT_TRUE(ringing);
    EXPECT_EQ(ringing->status, 180);
    // Polled, because the dialog may be stored only after the stalled send completes.
    ASSERT_TRUE(eventually([&] { return run(calls->dialog_info()).has_value(); }));
    EXPECT_TRUE(run(calls->dialog_info())->pending_invite);

    // The dialog can be answered or refused as usual: the caller is never left without an answer.
    ASSERT_TRUE(run(calls->reject()).ok());
    // reject() answers the pending INVITE with 486.
    std::optional<SipResponse> busy = wire->next_response();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 486);
}

// peer_invite("") leaves call_id empty, so text() writes no Call-ID header. The transport refuses
// such an INVITE with 400, and the abort during that send must not lose the refusal.
TEST_F(AbandonedWaitTest, InviteWaitAbandonedWhileRefusingABrokenInviteStillRefusesIt) {
    auto [calls, wire] = on_registration();
    auto waited = start(calls->wait_for_inbound_invite());
    wire->stall_sends(true);
    wire->deliver(peer_invite("").text());
    ASSERT_TRUE(eventually([&] { return wire->sends_started() == 1; }));
    EXPECT_TRUE(waited.abort());
    wire->stall_sends(false);
    std::optional<SipResponse> refused = wire->next_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
}

TEST_F(AbandonedWaitTest, ByeWaitAbandonedWhileParkedLeavesTheByeForTheNextWait) {
    SipCallTransport& calls = transport();
    // Dials "call-1" on the network's next wire and has the peer answer at once; nullptr when no
    // connection was opened.
    std::shared_ptr<FakeWire> wire = answered_call(calls);
    ASSERT_TRUE(wire);
    auto first = start(calls.wait_for_remote_hangup());
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(first.abort());
    wire->deliver(in_call(calls, "BYE").text());
    // With no wait running, the BYE is neither answered nor applied: the dialog still exists, and
    // media stops only once the second wait runs.
    EXPECT_TRUE(wire->silent());
    EXPECT_TRUE(run(calls.dialog_info()).has_value());

    auto second = start(calls.wait_for_remote_hangup());
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    ASSERT_TRUE(second.get().ok());
    EXPECT_EQ(media().session(0).stops, 1);
}

TEST_F(AbandonedWaitTest, ByeWaitAbandonedWhileAnsweringTheByeStillEndsTheCall) {
    SipCallTransport& calls = transport();
    std::shared_ptr<FakeWire> wire = answered_call(calls);
    ASSERT_TRUE(wire);
    auto waited = start(calls.wait_for_remote_hangup());
    // Counted before the stall because answered_call already sent the INVITE and the ACK; sends +
    // 1 is then the 200 to the BYE.
    const int sends = wire->sends_started();
    wire->stall_sends(true);
    wire->deliver(in_call(calls, "BYE").text());
    ASSERT_TRUE(eventually([&] { return wire->sends_started() == sends + 1; }));
    EXPECT_TRUE(waited.abort());
    // The call is not torn down before its 200 goes out: media is still running when the wait is
    // abandoned mid-send.
    EXPECT_EQ(media().session(0).stops, 0);
    wire->stall_sends(false);
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // "1" is PeerRequest's default CSeq number, so this 200 answers the delivered BYE.
    EXPECT_EQ(header(*ok, "CSeq"), "1 BYE");
    ASSERT_TRUE(eventually([&] { return media().session(0).stops == 1; }));
    EXPECT_FALSE(run(calls.dialog_info()).has_value());
}

TEST_F(AbandonedWaitTest, ByeWaitAbandonedWhileAnsweringAReinviteStillAnswersIt) {
    SipCallTransport& calls = transport();
    std::shared_ptr<FakeWire> wire = answered_call(calls);
    ASSERT_TRUE(wire);
    auto waited = start(calls.wait_for_remote_hangup());
    const int sends = wire->sends_started();
    wire->stall_sends(true);
    // An in-call INVITE carrying the peer's SDP; the 200 must carry our SDP answer even though its
    // wait was abandoned mid-send.
    PeerRequest reinvite = in_call(calls, "INVITE");
    reinvite.body = peer_sdp();
    wire->deliver(reinvite.text());
    ASSERT_TRUE(eventually([&] { return wire->sends_started() == sends + 1; }));
    EXPECT_TRUE(waited.abort());
    wire->stall_sends(false);
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_FALSE(ok->body.empty());
}

TEST_F(AbandonedWaitTest, ByeWaitAbandonedWhileOpeningAConnectionKeepsTheOpenedConnection) {
    auto [calls, wire] = on_registration();
    // Ends the registration connection, so the hang-up wait has to open a connection of its own
    // through the network, which is stalled next.
    wire->end();
    ASSERT_TRUE(eventually([&] { return !wire->reader_alive(); }));
    // Kept so that a change of connection id shows the new connection has been installed.
    const std::optional<std::uint64_t> registration_id = run(calls->connection_id());
    network().stall_connects(true);
    auto waited = start(calls->wait_for_remote_hangup());
    ASSERT_TRUE(eventually([&] { return network().connects_started() == 1; }));
    auto queued = start(calls->wait_for_remote_hangup());  // waits for the opening through the slot's lock
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(waited.abort());
    network().stall_connects(false);
    std::shared_ptr<FakeWire> opened = network().next_wire();
    ASSERT_TRUE(opened);
    // The abandoned opening still completes and replaces the dead connection.
    ASSERT_TRUE(eventually([&] { return run(calls->connection_id()) != registration_id; }));
    std::this_thread::sleep_for(20ms);
    // A single connect shows the queued wait took over the opening rather than starting another.
    EXPECT_EQ(network().connects(), 1) << "the abandoned opening is the connection the next wait uses";
    // No BYE ever arrives, so the queued wait is still waiting and has to be aborted.
    EXPECT_FALSE(queued.done());
    EXPECT_TRUE(queued.abort());
}

TEST_F(AbandonedWaitTest, CancelWaitAbandonedWhileParkedLeavesTheCancelForTheNextWait) {
    auto [calls, wire] = on_registration();
    // Brings "in-call-1" to ringing on this wire, so a CANCEL has an INVITE to match.
    ringing_call(*calls, *wire);
    auto first = start(calls->wait_for_inbound_cancel());
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(first.abort());
    wire->deliver(request("CANCEL", "in-call-1").text());
    EXPECT_TRUE(wire->silent());
    // This wait consumes the queued CANCEL: 200 to the CANCEL, then 487 to the INVITE, and it
    // reports true.
    auto second = start(calls->wait_for_inbound_cancel());
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok && ok->status == 200);
    std::optional<SipResponse> terminated = wire->next_response();
    ASSERT_TRUE(terminated && terminated->status == 487);
    Result<bool> cancelled = second.get();
    ASSERT_TRUE(cancelled.ok());
    EXPECT_TRUE(*cancelled);
}

TEST_F(AbandonedWaitTest, CancelWaitAbandonedWhileAnsweringStillSendsBothResponsesInOrder) {
    auto [calls, wire] = on_registration();
    ringing_call(*calls, *wire);
    auto waited = start(calls->wait_for_inbound_cancel());
    // Sends made while ringing are counted, so sends + 1 is the 200 to the CANCEL, stalled while
    // the wait is aborted.
    const int sends = wire->sends_started();
    wire->stall_sends(true);
    wire->deliver(request("CANCEL", "in-call-1").text());
    ASSERT_TRUE(eventually([&] { return wire->sends_started() == sends + 1; }));
    EXPECT_TRUE(waited.abort());
    wire->stall_sends(false);
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(header(*ok, "CSeq"), "1 CANCEL");
    std::optional<SipResponse> terminated = wire->next_response();
    ASSERT_TRUE(terminated);
    EXPECT_EQ(terminated->status, 487);
    // The cancelled call is gone even though nobody waited for the end of the answering.
    EXPECT_FALSE(run(calls->dialog_info()).has_value());
}

}  // namespace
}  // namespace velmara::sip::calltest
