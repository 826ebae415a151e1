// A far end that falls silent or vanishes during a call: the remote-hangup wait tells the core when
// no audio comes and when it comes again, and ends the call as lost with a BYE when the far end
// stays silent or its RTP port is closed.

#include <gtest/gtest.h>

#include "core/transport/call/tests/call_test_support.hpp"

namespace velmara::sip::calltest {
namespace {

class FarEndSilenceTest : public CallTransportTest {
protected:
    // An established outbound call: the transport and the wire. Time then moves a quarter second,
    // so that the wait's looks, a second apart, never fall due together with the timers of this
    // connection or of the (at most three) calls a test made before.
    std::pair<SipCallTransport*, std::shared_ptr<FakeWire>> established() {
        SipCallTransport& calls = transport();
        std::shared_ptr<FakeWire> wire = answered_call(calls);
        clock().advance(250ms);
        return {&calls, wire};
    }

    // Moves time a second at a time, each once the wait has armed its next look, until the wait
    // ends: the seconds that took; nothing once `limit` seconds have passed. `each_second` runs
    // before every second.
    template <class Waited>
    std::optional<int> seconds_until_done(Waited& waited, int limit, const std::function<void()>& each_second = {}) {
        for (int second = 0;; ++second) {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            bool armed = false;
            while (!waited.done() && !(armed = clock().wait_for_sleeper_due(clock().now() + 1s, 5ms))) {
                if (std::chrono::steady_clock::now() >= give_up) {
                    ADD_FAILURE() << "the wait neither ended nor armed its next look";
                    return -1;
                }
            }
            if (!armed) return second;
            if (second == limit) return std::nullopt;
            if (each_second) each_second();
            clock().advance(1s);
        }
    }
};

const call::Command kNoAudio = call::cmd::RemoteAudio{false};
const call::Command kAudioAgain = call::cmd::RemoteAudio{true};
const call::Command kLost = call::cmd::RemoteHangup{std::nullopt, "lost"};

// The first look starts the watch, so the warning comes ten seconds after it, not before.
TEST_F(FarEndSilenceTest, NoAudioForTenSecondsIsToldAndRtpThatComesAgainClearsIt) {
    auto [calls, wire] = established();
    ASSERT_TRUE(wire);
    media().set_remote_counts(5);
    auto silent = start(calls->wait_for_remote_hangup());
    EXPECT_EQ(seconds_until_done(silent, 30), 11);
    Result<call::Command> told = silent.get();
    ASSERT_TRUE(told.ok());
    EXPECT_EQ(told.value(), kNoAudio);
    EXPECT_TRUE(run(calls->dialog_info()).has_value()) << "the call goes on";

    // Told once: the next wait says nothing more while the silence lasts.
    auto again = start(calls->wait_for_remote_hangup());
    EXPECT_EQ(seconds_until_done(again, 5), std::nullopt);
    media().set_remote_counts(6);  // a packet, comfort noise or audio
    EXPECT_EQ(seconds_until_done(again, 2), 1);
    Result<call::Command> back = again.get();
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value(), kAudioAgain);
    EXPECT_TRUE(wire->silent()) << "nothing was sent";
}

// Silence for a minute, or a port that answers ICMP port unreachable for ten seconds, ends the call
// as lost: a BYE goes, the media stops, the dialog is gone. RTP that keeps coming beside the
// reports (a far end that sends but listens elsewhere) is no lost call.
TEST_F(FarEndSilenceTest, AMinuteOfSilenceOrTenSecondsOfUnreachablePortEndsTheCallWithABye) {
    struct Case {
        const char* name;
        bool rtp_comes;
        bool unreachable;
        int lost_after;  // seconds after the wait began; 0: the call goes on for 70 s
        bool warned;     // "no audio" told before
    };
    const Case cases[] = {
        {"silence", false, false, 61, true},
        {"unreachable port", false, true, 12, true},
        {"unreachable port but RTP comes", true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [calls, wire] = established();
        ASSERT_TRUE(wire);
        const std::size_t session = media().sessions().size() - 1;
        std::uint64_t heard = 5;
        std::uint64_t reports = 1;
        media().set_remote_counts(heard, reports);
        bool warned = false;
        std::optional<call::Command> ended;
        int second = 0;
        const auto tick = [&] {
            if (c.rtp_comes) ++heard;
            if (c.unreachable) ++reports;
            media().set_remote_counts(heard, reports);
        };
        while (!ended && second < 70) {
            auto waited = start(calls->wait_for_remote_hangup());
            const std::optional<int> took = seconds_until_done(waited, 70 - second, tick);
            ASSERT_NE(took, -1);
            if (!took) {
                EXPECT_TRUE(waited.abort());
                break;
            }
            second += *took;
            Result<call::Command> told = waited.get();
            ASSERT_TRUE(told.ok());
            if (told.value() == kNoAudio) {
                warned = true;
            } else {
                ended = told.value();
            }
        }
        EXPECT_EQ(warned, c.warned);
        if (c.lost_after == 0) {
            EXPECT_FALSE(ended);
            EXPECT_TRUE(run(calls->dialog_info()).has_value());
            EXPECT_TRUE(wire->silent());
            continue;
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(*ended, kLost);
        EXPECT_EQ(second, c.lost_after);
        std::optional<SipRequest> bye = wire->next_request();
        ASSERT_TRUE(bye);
        EXPECT_EQ(bye->method, "BYE");
        EXPECT_FALSE(run(calls->dialog_info()).has_value());
        EXPECT_EQ(media().session(session).stops, 1);
    }
}

// A far end that should not send is not watched: our hold, its hold, or a stream it made inactive.
// A warning that stood is taken back when the hold begins.
TEST_F(FarEndSilenceTest, AHeldCallIsNeverToldSilentNorLost) {
    const auto hold_by_us = [this](SipCallTransport& calls, FakeWire& wire) {
        auto held = start(calls.hold());
        std::optional<SipRequest> reinvite = wire.next_request();
        ASSERT_TRUE(reinvite);
        wire.deliver(respond(*reinvite, 200, "OK", {kPeerContact}, peer_sdp("9 0 101", "inactive")));
        ASSERT_TRUE(wire.next_request());  // the ACK
        ASSERT_TRUE(held.get().ok());
    };
    const auto offer_from_far_end = [this](std::string direction) {
        return [this, direction](SipCallTransport& calls, FakeWire& wire) {
            PeerRequest request;
            request.method = "INVITE";
            request.call_id = "call-1";
            request.cseq = 20;
            request.from = "<sip:2002@example.com>;tag=peer-tag";
            request.to = "<sip:alice@example.com>;tag=" + run(calls.dialog_info())->local_tag;
            request.body = peer_sdp("9 0 101", direction);
            wire.deliver(request.text());
            std::optional<SipResponse> answer = wire.next_response();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->status, 200);
        };
    };
    struct Case {
        const char* name;
        std::function<void(SipCallTransport&, FakeWire&)> hold;
    };
    const Case cases[] = {{"our hold", hold_by_us},
                          {"the far end's hold", offer_from_far_end("sendonly")},
                          {"an inactive stream", offer_from_far_end("inactive")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [calls, wire] = established();
        ASSERT_TRUE(wire);
        media().set_remote_counts(5);
        auto silent = start(calls->wait_for_remote_hangup());
        ASSERT_EQ(seconds_until_done(silent, 11), 11);
        ASSERT_EQ(silent.get().value(), kNoAudio);

        auto waited = start(calls->wait_for_remote_hangup());
        c.hold(*calls, *wire);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(seconds_until_done(waited, 2), 1) << "the warning is taken back";
        EXPECT_EQ(waited.get().value(), kAudioAgain);

        auto held = start(calls->wait_for_remote_hangup());
        EXPECT_EQ(seconds_until_done(held, 70), std::nullopt);
        EXPECT_TRUE(run(calls->dialog_info()).has_value());
        EXPECT_TRUE(held.abort());
    }
}

}  // namespace
}  // namespace velmara::sip::calltest
