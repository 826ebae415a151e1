// The call core driving the SIP transport: commands in, SIP on the wire, events out, with the
// core's own watchers running the waits.

#include <gtest/gtest.h>

#include "core/call/call_model.hpp"
#include "core/call/core_handle.hpp"
#include "core/transport/call/tests/call_test_support.hpp"

namespace velmara::sip::calltest {
namespace {

using namespace velmara::call;

// Empty string when the header is absent, so comparisons fail readably.
std::string header(const SipResponse& response, std::string_view name) { return response.header(name).value_or(""); }

// Forwards to the SIP transport and says when the core has let it go.
class Tracked final : public CallTransport {
public:
    Tracked(std::unique_ptr<SipCallTransport> inner, std::shared_ptr<std::atomic<bool>> gone)
        : inner_(std::move(inner)), gone_(std::move(gone)) {}
    // inner_ is reset before the flag is set, so gone_ turns true only after the SIP transport
    // itself has been destroyed.
    ~Tracked() override {
        inner_.reset();
        *gone_ = true;
    }
    // Every override forwards to inner_ unchanged; the destructor is the only addition.
    void on_busy_refused(BusyRefused refused) override { inner_->on_busy_refused(std::move(refused)); }
    Async<DialOutcome> dial(std::string call_id, std::string remote, DialRinging ringing) override {
        return inner_->dial(std::move(call_id), std::move(remote), std::move(ringing));
    }
    Async<Status> answer() override { return inner_->answer(); }
    Async<Result<std::vector<Command>>> answer_with_follow_ups() override { return inner_->answer_with_follow_ups(); }
    Async<Status> reject() override { return inner_->reject(); }
    Async<Status> hangup() override { return inner_->hangup(); }
    Async<Status> hold() override { return inner_->hold(); }
    Async<Status> resume() override { return inner_->resume(); }
    Async<Status> set_muted(bool muted) override { return inner_->set_muted(muted); }
    Async<Status> send_dtmf(char32_t digit) override { return inner_->send_dtmf(digit); }
    Async<Result<Command>> wait_for_remote_hangup() override { return inner_->wait_for_remote_hangup(); }
    Async<Result<Command>> wait_for_inbound_invite() override { return inner_->wait_for_inbound_invite(); }
    Async<Result<bool>> wait_for_inbound_cancel() override { return inner_->wait_for_inbound_cancel(); }

private:
    std::unique_ptr<SipCallTransport> inner_;
    // Shared with the fixture, which reads it after this object is gone.
    std::shared_ptr<std::atomic<bool>> gone_;
};

class CallCoreOnSipTest : public CallTransportTest {
protected:
    // The core is released and awaited before the base TearDown, which ends the wires and destroys
    // the runtime the core's actor runs on.
    void TearDown() override {
        if (core_) {
            core_.reset();
            EXPECT_TRUE(eventually([&] { return gone_->load(); })) << "the core did not stop";
        }
        CallTransportTest::TearDown();
    }

    // The event callback runs on the core's threads, so it appends under mutex_, which events()
    // also takes.
    void spawn(std::unique_ptr<SipCallTransport> transport) {
        auto tracked = std::make_unique<Tracked>(std::move(transport), gone_);
        Result<CoreHandle> handle = CoreHandle::spawn_on(&rt(), std::move(tracked), [this](CoreEvent event) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        });
        ASSERT_TRUE(handle.ok());
        core_.emplace(std::move(handle).value());
    }

    CoreHandle& core() { return *core_; }

    // Returns a copy taken under the lock, so callers iterate without holding it while the core
    // appends.
    std::vector<CoreEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Polls until an event equal to `event` has been recorded; false if eventually gives up.
    bool saw(const CoreEvent& event) {
        return eventually([&] {
            for (const CoreEvent& seen : events())
                if (seen == event) return true;
            return false;
        });
    }

    // The first missed call the core told, once it has.
    std::optional<event::MissedCall> missed_call() {
        // Each poll rescans every event, and the last MissedCall in the scan is the one kept.
        std::optional<event::MissedCall> found;
        eventually([&] {
            for (const CoreEvent& seen : events())
                if (const auto* missed = std::get_if<event::MissedCall>(&seen)) found = *missed;
            return found.has_value();
        });
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<CoreEvent> events_;
    std::optional<CoreHandle> core_;
    // Starts false; only Tracked's destructor sets it.
    std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(CallCoreOnSipTest, AnOutboundCallConnectsAndEndsOnTheFarEndsBye) {
    // The shared_ptr's deleter does nothing because the fixture owns the fake media. A transport
    // of its own opens its connection only for the dial, hence network().next_wire().
    spawn(std::make_unique<SipCallTransport>(line(), std::shared_ptr<media::MediaFactory>(&media(), [](auto*) {}),
                                             options()));
    ASSERT_TRUE(core().send(cmd::Dial{"desktop-out-1", "2002"}).ok());
    std::shared_ptr<FakeWire> wire = network().next_wire();
    ASSERT_TRUE(wire);
    std::optional<SipRequest> invite = wire->next_request();
    ASSERT_TRUE(invite);
    wire->deliver(respond(*invite, 180, "Ringing"));
    // An answer without telephone-event: keys go by INFO.
    wire->deliver(respond(*invite, 200, "OK", {kPeerContact}, peer_sdp("9 0")));
    // 200 to an INVITE is acknowledged; Connected is expected only after the ACK.
    ASSERT_TRUE(wire->next_request());  // the ACK
    ASSERT_TRUE(saw(event::Connected{}));
    // The exact list shows that the 200 produced no event but Connected.
    EXPECT_EQ(events(), (std::vector<CoreEvent>{event::Dialing{"desktop-out-1", "2002"}, event::Ringing{},
                                                event::Connected{}}));

    ASSERT_TRUE(core().send(cmd::Dtmf{U'7'}).ok());
    std::optional<SipRequest> info = wire->next_request();
    ASSERT_TRUE(info);
    // The digit and a duration of 100 go in the INFO body as plain text.
    EXPECT_EQ(info->body, "Signal=7\r\nDuration=100\r\n");
    wire->deliver(respond(*info, 200, "OK"));

    PeerRequest bye;
    bye.method = "BYE";
    bye.call_id = "desktop-out-1";
    bye.from = "<sip:2002@example.com>;tag=peer-tag";
    // On an outbound call our tag is in From, so the BYE's To takes it from the INFO's From
    // header; the Call-ID matches the dial.
    bye.to = "<sip:alice@example.com>;tag=" + header_param(info->header("From").value_or(""), "tag").value_or("");
    wire->deliver(bye.text());
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    ASSERT_TRUE(saw(event::Ended{EndReason::Remote}));
    // Polled, because media may stop after the 200 goes out.
    EXPECT_TRUE(eventually([&] { return media().session(0).stops == 1; }));
}

// The dial runs beside the core: the far end's ringing shows at once, and while it rings a second
// call is refused without a word on the wire, a call from elsewhere gets 486 at once and is told as
// missed, and the hang-up cancels the INVITE at once.
TEST_F(CallCoreOnSipTest, AnOutboundCallRingsRefusesWhatComesMeanwhileAndIsCancelledByTheHangup) {
    auto [connection, wire] = registration_connection();
    // Built on the registration connection, so the INVITE goes out on `wire` with no connect.
    spawn(SipCallTransport::on_shared_connection(connection, line(),
                                                 std::shared_ptr<media::MediaFactory>(&media(), [](auto*) {}), options()));
    ASSERT_TRUE(core().send(cmd::Dial{"desktop-out-1", "2002"}).ok());
    std::optional<SipRequest> invite = wire->next_request();
    ASSERT_TRUE(invite);
    // The 100 produces no event; the final list holds a single Ringing.
    wire->deliver(respond(*invite, 100, "Trying"));
    wire->deliver(respond(*invite, 180, "Ringing"));
    ASSERT_TRUE(saw(event::Ringing{}));
    EXPECT_EQ(core().state_text(), "Ringing");

    ASSERT_TRUE(core().send(cmd::Dial{"desktop-out-2", "2003"}).ok());
    // The core refuses the second Dial itself, in state "ringing", so it never reaches the
    // transport.
    ASSERT_TRUE(saw(event::CommandRejected{"Dial", "ringing", std::nullopt}));
    wire->deliver(peer_invite("in-call-9").text());
    std::optional<SipResponse> busy = wire->next_response();
    // next_response() must find the 486: no INVITE for the second call went out.
    ASSERT_TRUE(busy) << "nothing else goes out: the second call was not dialled";
    EXPECT_EQ(busy->status, 486);
    EXPECT_EQ(header(*busy, "Call-ID"), "in-call-9");
    const std::optional<event::MissedCall> missed = missed_call();
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->call_id, "in-call-9");
    EXPECT_EQ(missed->remote, "bob");
    EXPECT_EQ(missed->display_name, "Bob");
    EXPECT_GT(missed->at_unix_ms, 0);
    EXPECT_EQ(core().state_text(), "Ringing") << "the call being dialled goes on";

    ASSERT_TRUE(core().send(cmd::Hangup{}).ok());
    ASSERT_TRUE(saw(event::Ended{EndReason::Local}));
    // The hang-up of a call still ringing goes out as a CANCEL rather than a BYE.
    std::optional<SipRequest> cancel = wire->next_request();
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->method, "CANCEL");
    // The media goes with the ended call, beside the CANCEL rather than strictly before it.
    EXPECT_TRUE(eventually([&] { return media().session(0).dropped; }));
    wire->deliver(respond(*cancel, 200, "OK"));
    wire->deliver(respond(*invite, 487, "Request Terminated"));
    // The 487 ends the INVITE transaction, and the transport acknowledges it.
    std::optional<SipRequest> ack = wire->next_request();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->method, "ACK");
    EXPECT_TRUE(wire->silent());
    // The missed call sits between the refusal and the end, in the order things happened.
    EXPECT_EQ(events(), (std::vector<CoreEvent>{event::Dialing{"desktop-out-1", "2002"}, event::Ringing{},
                                                event::CommandRejected{"Dial", "ringing", std::nullopt}, *missed,
                                                event::Ended{EndReason::Local}}));
}

TEST_F(CallCoreOnSipTest, ANumberNobodyHasEndsFailedWithItsStatusAfterTheChallenge) {
    spawn(std::make_unique<SipCallTransport>(line(), std::shared_ptr<media::MediaFactory>(&media(), [](auto*) {}),
                                             options()));
    // line() allows one authenticated retry, so the 407 yields exactly one more INVITE.
    ASSERT_TRUE(core().send(cmd::Dial{"desktop-out-1", "2999"}).ok());
    std::shared_ptr<FakeWire> wire = network().next_wire();
    ASSERT_TRUE(wire);
    std::optional<SipRequest> invite = wire->next_request();
    ASSERT_TRUE(invite);
    wire->deliver(respond(*invite, 407, "Proxy Authentication Required", {kProxyChallenge}));
    // A 407 is a final response, acknowledged before the retry goes out.
    ASSERT_TRUE(wire->next_request());  // its ACK
    std::optional<SipRequest> second = wire->next_request();
    ASSERT_TRUE(second);
    wire->deliver(respond(*second, 100, "Trying"));
    wire->deliver(respond(*second, 404, "Not Found"));
    // The 404's status travels with the Failed reason; the 100 produced no Ringing.
    ASSERT_TRUE(saw(event::Ended{EndReason::Failed, 404}));
    EXPECT_EQ(core().state_text(), "Ended { reason: Failed }");
    EXPECT_EQ(events(), (std::vector<CoreEvent>{event::Dialing{"desktop-out-1", "2999"},
                                                event::Ended{EndReason::Failed, 404}}));
}

TEST_F(CallCoreOnSipTest, AnInboundCallRingsIsAnsweredAndHungUp) {
    auto [connection, wire] = registration_connection();
    spawn(SipCallTransport::on_shared_connection(connection, line(),
                                                 std::shared_ptr<media::MediaFactory>(&media(), [](auto*) {}), options()));
    // The transport answers the INVITE with 180 by itself; Ringing carries the caller's user and
    // display name from From.
    wire->deliver(peer_invite().text());
    std::optional<SipResponse> ringing = wire->next_response();
    ASSERT_TRUE(ringing);
    EXPECT_EQ(ringing->status, 180);
    ASSERT_TRUE(saw(event::Ringing{"bob", "Bob"}));

    ASSERT_TRUE(core().send(cmd::Answer{}).ok());
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    ASSERT_TRUE(saw(event::Connected{}));

    ASSERT_TRUE(core().send(cmd::Hold{}).ok());
    std::optional<SipRequest> reinvite = wire->next_request();
    ASSERT_TRUE(reinvite);
    // An answer with direction "inactive", acknowledged before Held is told.
    wire->deliver(respond(*reinvite, 200, "OK", {kPeerContact}, peer_sdp("9", "inactive")));
    ASSERT_TRUE(wire->next_request());  // its ACK
    ASSERT_TRUE(saw(event::Held{}));

    ASSERT_TRUE(core().send(cmd::Hangup{}).ok());
    std::optional<SipRequest> bye = wire->next_request();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->method, "BYE");
    ASSERT_TRUE(saw(event::Ended{EndReason::Local}));
}

TEST_F(CallCoreOnSipTest, AnInboundCallCancelledByTheCallerEndsAsRemote) {
    auto [connection, wire] = registration_connection();
    spawn(SipCallTransport::on_shared_connection(connection, line(),
                                                 std::shared_ptr<media::MediaFactory>(&media(), [](auto*) {}), options()));
    wire->deliver(peer_invite().text());
    ASSERT_TRUE(wire->next_response());
    ASSERT_TRUE(saw(event::Ringing{"bob", "Bob"}));
    // Every other field keeps PeerRequest's defaults: Call-ID in-call-1, CSeq 1 and the INVITE's
    // branch. With no body, it matches the ringing INVITE.
    PeerRequest cancel;
    cancel.method = "CANCEL";
    wire->deliver(cancel.text());
    std::optional<SipResponse> ok = wire->next_response();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    std::optional<SipResponse> terminated = wire->next_response();
    ASSERT_TRUE(terminated);
    EXPECT_EQ(terminated->status, 487);
    // Cancelled by the caller, the call ends as Remote.
    ASSERT_TRUE(saw(event::Ended{EndReason::Remote}));

    // The line listens again: the next call rings.
    wire->deliver(peer_invite("in-call-2").text());
    // A 180 for a new Call-ID shows the core started a new inbound-invite watcher after the call
    // ended.
    std::optional<SipResponse> again = wire->next_response();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 180);
    EXPECT_EQ(header(*again, "Call-ID"), "in-call-2");
}

TEST_F(CallCoreOnSipTest, AnInboundCallIsRejectedWithBusyHere) {
    auto [connection, wire] = registration_connection();
    spawn(SipCallTransport::on_shared_connection(connection, line(),
                                                 std::shared_ptr<media::MediaFactory>(&media(), [](auto*) {}), options()));
    wire->deliver(peer_invite().text());
    ASSERT_TRUE(wire->next_response());
    ASSERT_TRUE(saw(event::Ringing{"bob", "Bob"}));
    // Reject answers the ringing INVITE with 486 Busy Here and ends as Rejected.
    ASSERT_TRUE(core().send(cmd::Reject{}).ok());
    std::optional<SipResponse> busy = wire->next_response();
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->status, 486);
    ASSERT_TRUE(saw(event::Ended{EndReason::Rejected}));
}

TEST_F(CallCoreOnSipTest, SpawnSipBuildsACoreOnATransportOfItsOwnWithoutTouchingTheNetwork) {
    log::Capture logs;
    // No connector or fake media is given here; the core builds its SIP transport from the config
    // alone.
    Result<CoreHandle> handle = CoreHandle::spawn_sip_on(&rt(), line());
    ASSERT_TRUE(handle.ok()) << handle.error().to_string();
    EXPECT_EQ(handle->state_text(), "Idle");
    // Its inbound-invite watcher finds no connection: a transport of its own opens one only for a call.
    EXPECT_TRUE(eventually([&] {
        for (const log::Record& record : logs.find("inbound invite watcher failed"))
            if (record.field("error") == "Actor(\"no active SIP call connection\")") return true;
        return false;
    }));
    // No read loop started, so no connection was opened.
    EXPECT_TRUE(logs.find("SIP connection read loop started").empty());
    // Overwriting handle destroys the CoreHandle it held, which releases the core. No core_ is set
    // in this test, so TearDown does not wait on gone_.
    handle = CoreError::actor("released");
    std::this_thread::sleep_for(100ms);  // the actor drains its mailbox, aborts its watcher and ends
}

}  // namespace
}  // namespace velmara::sip::calltest
