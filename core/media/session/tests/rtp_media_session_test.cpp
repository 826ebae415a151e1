// The media session and its live-call task against a plain UDP peer on loopback.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/log.hpp"
#include "core/media/audio/fake_audio_host.hpp"
#include "core/media/g711.hpp"
#include "core/media/g722.hpp"
#include "core/media/session/media_loop.hpp"
#include "core/media/session/media_session.hpp"
#include "core/media/session/tests/session_test_support.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>

namespace velmara::media {
namespace {

using namespace std::chrono_literals;
using namespace velmara::media::testing;

// The tone source's frames as the formula gives them (±1200, sign flipping every 9 samples).
std::vector<std::int16_t> tone_frame(std::uint64_t call) {
    std::vector<std::int16_t> frame(160);
    // The sample index counts across calls, so the sign pattern runs on from one frame into the
    // next. For call 0, samples 0..8 are 1200 and samples 9..17 are -1200. Call 1 starts at index
    // 160, and 160 / 9 = 17 is odd, so its first sample is -1200.
    for (std::uint64_t i = 0; i < 160; ++i) frame[i] = ((call * 160 + i) / 9) % 2 == 1 ? -1200 : 1200;
    return frame;
}

// Polls the capture every 5 ms until at least `count` records carry this message, and returns
// false once `limit` has passed. The find runs again each round, so records that the media thread
// logs in the meantime are seen.
bool wait_for_log(const log::Capture& capture, std::string_view message, std::size_t count = 1,
                  std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (capture.find(message).size() >= count) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Parses every datagram as RTP in arrival order. Each index matches the datagram it came from,
// which the tests that compare byte sizes and parsed fields side by side rely on.
std::vector<RtpFields> rtp_of(const std::vector<Datagram>& datagrams) {
    std::vector<RtpFields> out;
    for (const auto& d : datagrams) out.push_back(read_rtp(d.bytes));
    return out;
}

// Every packet follows the previous one: one sequence number and one timestamp step further.
void expect_continuous(const std::vector<RtpFields>& packets, std::uint32_t timestamp_step) {
    // Starts at 1 so that each packet is checked against the one before it. The sequence sum is
    // cast back to 16 bits, so 65535 followed by 0 passes as a wrap rather than a gap. Timestamps
    // are uint32 and wrap through plain unsigned arithmetic.
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, static_cast<std::uint16_t>(packets[i - 1].sequence + 1)) << i;
        EXPECT_EQ(packets[i].timestamp, packets[i - 1].timestamp + timestamp_step) << i;
        EXPECT_EQ(packets[i].ssrc, packets[0].ssrc) << i;
    }
}

std::shared_ptr<ScriptedSource> constant_source(std::vector<std::int16_t> frame) {
    // The frame is captured by value, so every pull returns the same samples whatever the call
    // number is.
    return std::make_shared<ScriptedSource>([frame](std::uint64_t) { return frame; });
}

class RtpMediaSessionTest : public ::testing::Test {
protected:
    // The three holders are emplaced with no value, so every test starts with none of the three
    // settings given. A test turns one on by emplacing a value over the same holder, as the gain
    // and loopback tests do.
    void SetUp() override {
        // Each test chooses its own test aids.
        tone_.emplace("VELMARA_AUDIO_TONE", nullptr);
        loopback_.emplace("VELMARA_AUDIO_LOOPBACK", nullptr);
        gain_.emplace("VELMARA_TX_GAIN_DB", nullptr);
    }
    // These are fields so that each setting lasts for the whole test. Emplacing again replaces the
    // earlier holder.
    std::optional<ScopedEnv> tone_, loopback_, gain_;
};

TEST_F(RtpMediaSessionTest, IsBoundToTheUnspecifiedAddressWithOnePortForItsWholeLife) {
    auto session = open_session(tone_and_discard());
    const std::uint16_t port = session->local_port();
    EXPECT_NE(port, 0);
    // The printed address shows that the socket is bound to every interface. The nonzero port
    // checked above shows that the bind took place when the session opened, before any start.
    EXPECT_EQ(session->local_addr().to_string(), fmt::format("0.0.0.0:{}", port));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    // The port stays the same across start and stop, so the session keeps one socket for its life
    // instead of binding a new one per run.
    EXPECT_EQ(session->local_port(), port);
    ASSERT_TRUE(stop(*session).ok());
    EXPECT_EQ(session->local_port(), port);
    // The peer sees the packets coming from that port.
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    auto first = peer.receive(1000ms);
    ASSERT_TRUE(first);
    // The peer checks the source port of a real datagram, not only what the session reports about
    // itself.
    EXPECT_EQ(first->from_port, port);
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, StartLogsTheSessionAndItsProfile) {
    log::Capture capture;
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    // Payload type 9 selects G.722. A 20 ms frame at 16000 Hz is 320 samples, yet the RTP
    // timestamp step is 160, because G.722's RTP clock runs at 8000 Hz.
    ASSERT_TRUE(start(*session, peer.address(), 9).ok());
    const auto started = capture.find("RTP session started");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].level, log::Level::info);
    EXPECT_EQ(started[0].target, "velmara_core::media::session");
    EXPECT_EQ(started[0].field("local_addr"), fmt::format("0.0.0.0:{}", session->local_port()));
    EXPECT_EQ(started[0].field("remote_addr"), fmt::format("127.0.0.1:{}", peer.port()));
    EXPECT_EQ(started[0].field("payload_type"), "9");
    EXPECT_EQ(started[0].field("media_sample_rate"), "16000");
    EXPECT_EQ(started[0].field("frame_samples"), "320");
    EXPECT_EQ(started[0].field("timestamp_step"), "160");
    // The gain record is waited for rather than expected at once, since it may come after start
    // returns. With no gain setting it reads 1.
    ASSERT_TRUE(wait_for_log(capture, "outbound gain"));
    EXPECT_EQ(capture.find("outbound gain")[0].field("tx_gain"), "1");
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, RejectsUnsupportedPayloadTypesAndASecondStart) {
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    // Each refused type is echoed in the error text. A refused start leaves the session unstarted,
    // so the loop can try again.
    for (int pt : {8, 18, 101}) {
        auto refused = start(*session, peer.address(), static_cast<std::uint8_t>(pt));
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), CoreError::actor(fmt::format(
                                       "unsupported RTP payload type {}; expected PCMU (0) or G722 (9)", pt)));
    }
    EXPECT_FALSE(peer.receive(100ms)) << "a refused start sends nothing";
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    // The started check comes first, whatever the payload type.
    for (int pt : {0, 9, 8}) {
        auto again = start(*session, peer.address(), static_cast<std::uint8_t>(pt));
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), CoreError::actor("RTP session already started"));
    }
    EXPECT_EQ(CoreError::actor("RTP session already started").to_string(),
              "core actor error: RTP session already started");
    // The first task runs on, untouched.
    peer.drain();
    const auto packets = rtp_of(peer.collect(300ms));
    ASSERT_GE(packets.size(), 5u);
    EXPECT_EQ(packets[0].payload_type, 0);
    expect_continuous(packets, 160);
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, StopWithoutStartLogsZeroCountsAndASecondStopRepeatsTheLastCounts) {
    log::Capture capture;
    auto session = open_session(tone_and_discard());
    // A stop on a session that never started succeeds and still logs a record with zero counts.
    ASSERT_TRUE(stop(*session).ok());
    auto stopped = capture.find("RTP session stopped");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].field("frames_sent"), "0");
    EXPECT_EQ(stopped[0].field("frames_received"), "0");

    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    ASSERT_TRUE(peer.receive(1000ms));
    // One inbound PCMU frame makes frames_received equal 1. The 100 ms sleep gives a media tick
    // time to take it before the stop.
    peer.send_to(session->local_port(), make_rtp(0, 1, std::vector<std::uint8_t>(160, 0xFF)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(stop(*session).ok());
    // Stopping an already stopped session succeeds again and logs again. That makes three records
    // in all: one from the stop before start, and one from each of these two stops.
    ASSERT_TRUE(stop(*session).ok());
    stopped = capture.find("RTP session stopped");
    ASSERT_EQ(stopped.size(), 3u);
    const RtpSessionState counts = session->counters();
    EXPECT_GE(counts.frames_sent, 1u);
    EXPECT_EQ(counts.frames_received, 1u);
    // Both later records carry the counts of the one run, so the second stop repeats them rather
    // than resetting them to zero.
    for (std::size_t i : {1, 2}) {
        EXPECT_EQ(stopped[i].field("frames_sent"), std::to_string(counts.frames_sent));
        EXPECT_EQ(stopped[i].field("frames_received"), "1");
    }
}

TEST_F(RtpMediaSessionTest, SendsOnePcmuPacketOfTheToneEveryTwentyMilliseconds) {
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    // About 1000 ms at one packet per 20 ms gives around 50 packets.
    auto datagrams = peer.collect(1000ms);
    ASSERT_TRUE(stop(*session).ok());
    // Packets that were in flight when stop returned are gathered as well, so the total can be
    // compared with the sent counter.
    for (auto& late : peer.collect(100ms)) datagrams.push_back(std::move(late));

    // The window of 40 to 57 around the nominal 50 allows for scheduler jitter and for the extra
    // 100 ms of collection.
    ASSERT_GE(datagrams.size(), 40u);
    ASSERT_LE(datagrams.size(), 57u);
    const auto packets = rtp_of(datagrams);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // 172 bytes is the 12-byte RTP header plus 160 μ-law bytes, one per sample of 20 ms at
        // 8000 Hz.
        EXPECT_EQ(datagrams[i].bytes.size(), 172u);
        // 0x80 is RTP version 2 with no padding, no extension and no CSRCs.
        EXPECT_EQ(packets[i].first_byte, 0x80);
        EXPECT_EQ(packets[i].payload_type, 0);
        EXPECT_EQ(packets[i].marker, i == 0) << "only the first packet of the stream is marked";
        // The i-th payload must equal the encoding of the i-th tone frame, so no frame was skipped
        // or repeated.
        EXPECT_EQ(packets[i].payload, mulaw_encode(tone_frame(i))) << "frame " << i;
    }
    expect_continuous(packets, 160);
    EXPECT_EQ(session->counters().frames_sent, datagrams.size() + 0u) << "every packet sent was counted";
}

TEST_F(RtpMediaSessionTest, SendsG722FramesOfToneThenSilenceWithTimestampStep160) {
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 9).ok());
    const auto datagrams = peer.collect(500ms);
    ASSERT_TRUE(stop(*session).ok());

    // 500 ms should give about 25 packets; 15 leaves room for a slow start.
    ASSERT_GE(datagrams.size(), 15u);
    const auto packets = rtp_of(datagrams);
    // G.722 is adaptive, so one reference encoder fed the frames in packet order must reproduce
    // every payload. A lost or reordered packet would throw off every later comparison.
    G722State reference;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        std::vector<std::int16_t> frame = tone_frame(i);
        // The tone source gives 160 samples, so the 320-sample G.722 frame is half tone and half
        // silence.
        frame.resize(320, 0);  // 160 tone samples, then 160 zeros
        // Still 172 bytes: 320 samples at G.722's 64 kbit/s come to 160 payload bytes.
        EXPECT_EQ(datagrams[i].bytes.size(), 172u);
        EXPECT_EQ(packets[i].payload_type, 9);
        EXPECT_EQ(packets[i].payload, reference.encode(frame)) << "frame " << i;
    }
    expect_continuous(packets, 160);
}

TEST_F(RtpMediaSessionTest, EachStartRunsAFreshTaskWithCountersFromZeroAndANewStream) {
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    const auto first_run = rtp_of(peer.collect(300ms));
    ASSERT_TRUE(stop(*session).ok());
    // Read after the stop, so this holds the first run's final count; 300 ms of sending should
    // exceed 10.
    const std::uint64_t first_count = session->counters().frames_sent;
    EXPECT_GE(first_count, 10u);
    peer.drain();

    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    // Read right after the second start, before the new run could reach the first run's total, so
    // a smaller value shows the counters restarted.
    EXPECT_LT(session->counters().frames_sent, first_count) << "counters restart at 0";
    const auto second_run = rtp_of(peer.collect(300ms));
    ASSERT_TRUE(stop(*session).ok());
    ASSERT_FALSE(first_run.empty());
    ASSERT_FALSE(second_run.empty());
    // A different SSRC shows the second run is a new stream, not a continuation of the first.
    EXPECT_NE(first_run[0].ssrc, second_run[0].ssrc);
    // A new task starts a new stream, marked, with a new codec state, and takes the source where it was.
    EXPECT_TRUE(second_run[0].marker);
}

TEST_F(RtpMediaSessionTest, MutedFramesAreSentAsEncodedSilenceAndKeepFlowing) {
    auto session = open_session(tone_and_discard());
    // Muting before start means the first packet must already be silent.
    session->set_muted(true);  // before start: the very first frame is silence
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    const auto muted = rtp_of(peer.collect(500ms));
    ASSERT_GE(muted.size(), 15u);
    // 0xFF is how the test writes a μ-law byte of silence, here 160 of them.
    for (const auto& p : muted) EXPECT_EQ(p.payload, std::vector<std::uint8_t>(160, 0xFF));
    // Frames keep being counted while muted, because silence is still sent.
    const std::uint64_t sent_while_muted = session->counters().frames_sent;
    EXPECT_GE(sent_while_muted, 15u);

    session->set_muted(false);
    // The unmute reaches the media thread at one of its next ticks; from the first sounding packet
    // on, every packet sounds.
    const std::vector<std::uint8_t> silence(160, 0xFF);
    bool sounding = false;
    // Listens in 20 ms slices for up to 2 s until some packet differs from silence. The tone's
    // ±1200 samples never encode to silence.
    for (const auto limit = std::chrono::steady_clock::now() + 2s; !sounding && std::chrono::steady_clock::now() < limit;)
        for (const auto& p : rtp_of(peer.collect(20ms))) sounding = sounding || p.payload != silence;
    ASSERT_TRUE(sounding) << "the stream sounds again within 2 s of the unmute";
    // After the first sounding packet, the next 200 ms must contain no silent frame at all, so the
    // unmute holds from then on.
    const auto unmuted = rtp_of(peer.collect(200ms));
    ASSERT_FALSE(unmuted.empty());
    for (const auto& p : unmuted) EXPECT_NE(p.payload, silence);
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, ARedirectedStreamStopsSendingResumesMarkedAndMovesToTheNewAddress) {
    auto session = open_session(tone_and_discard());
    UdpPeer first;
    UdpPeer second;
    ASSERT_TRUE(start(*session, first.address(), 0).ok());
    ASSERT_TRUE(first.receive(1000ms)) << "the stream runs";

    // Redirecting to the same address with false pauses sending without moving the stream.
    session->redirect(first.address(), false);
    // The pause reaches the media thread at one of its next ticks; from then on nothing is sent.
    for (const auto limit = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < limit;) {
        first.drain();
        if (!first.receive(100ms)) break;
    }
    EXPECT_FALSE(first.receive(300ms)) << "nothing is sent while the stream may not send";

    // The true flag lets the stream send again, now to the second peer.
    session->redirect(second.address(), true);
    const auto moved = rtp_of(second.collect(300ms));
    ASSERT_GE(moved.size(), 5u) << "the stream went on at the new address";
    EXPECT_TRUE(moved.front().marker) << "the first packet after the pause is marked";
    // Only the first packet at the new address is marked. The sequence runs on without a gap,
    // because nothing was sent during the pause.
    for (std::size_t i = 1; i < moved.size(); ++i) {
        EXPECT_FALSE(moved[i].marker) << i;
        EXPECT_EQ(moved[i].sequence, static_cast<std::uint16_t>(moved[i - 1].sequence + 1)) << i;
    }
    // Anything that reached the old peer before this point is dropped, so the check below sees
    // only later traffic.
    first.drain();
    EXPECT_FALSE(first.receive(100ms)) << "nothing goes to the old address";
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, AMovedStreamIsNotDrawnBackByTheFarEndsOldStream) {
    auto session = open_session(tone_and_discard());
    UdpPeer first;
    UdpPeer second;
    ASSERT_TRUE(start(*session, first.address(), 0).ok());
    ASSERT_TRUE(first.receive(1000ms));
    // The stream is moved by redirect, not by inbound traffic.
    session->redirect(second.address(), true);
    ASSERT_TRUE(second.receive(1000ms)) << "the stream moved";
    // The far end's old stream still arrives from the old port for a while.
    for (std::uint16_t i = 0; i < 10; ++i) {
        // Valid PCMU from the old peer on the same host, one every 20 ms. In the symmetric-RTP
        // test below, this kind of traffic moves the stream, but here it comes from the address
        // the stream was redirected away from.
        first.send_to(session->local_port(), make_rtp(0, i, std::vector<std::uint8_t>(160, 0xFF)));
        std::this_thread::sleep_for(20ms);
    }
    first.drain();
    EXPECT_FALSE(first.receive(200ms)) << "our stream stays at the new address";
    EXPECT_TRUE(second.receive(200ms));
    ASSERT_TRUE(stop(*session).ok());
}

// The outcome of a key handed to the session ("sent", the error's text, or "no outcome"), waited
// for on the runtime within the test's limit.
std::string key_outcome(runtime::OneShotReceiver<Status> sent) {
    // The coroutine owns the receiver. An empty optional means no status was ever delivered and
    // becomes "no outcome", so a sender that was dropped is told apart from one that reported an
    // error.
    auto wait = [](runtime::OneShotReceiver<Status> receiver) -> boost::asio::awaitable<std::string> {
        const std::optional<Status> outcome = co_await receiver.receive();
        if (!outcome) co_return "no outcome";
        co_return outcome->ok() ? "sent" : outcome->error().detail;
    };
    // run_task blocks the test thread until the coroutine yields its string.
    return run_task(wait(std::move(sent)));
}

TEST_F(RtpMediaSessionTest, KeysGoAsTelephoneEventsInPlaceOfTheAudioOfTheSameStream) {
    // Both codecs are covered: keys must fit into the stream's tick grid whatever the audio
    // payload type is.
    for (const std::uint8_t payload_type : {std::uint8_t{0}, std::uint8_t{9}}) {
        SCOPED_TRACE(int{payload_type});
        auto session = open_session(tone_and_discard());
        UdpPeer peer;
        ASSERT_TRUE(start(*session, peer.address(), payload_type).ok());
        ASSERT_TRUE(peer.receive(1000ms)) << "the stream runs";
        // Event 5 goes on payload type 101 and event 11 on type 96. The differing types let the
        // two keys be told apart on the wire and show that each key's own type is used.
        runtime::OneShotReceiver<Status> five = session->send_event(5, 101);
        runtime::OneShotReceiver<Status> hash = session->send_event(11, 96);
        // Both outcomes are awaited as "sent" before collecting, so all key packets have gone out.
        // The socket buffers them until collect reads them.
        ASSERT_EQ(key_outcome(std::move(five)), "sent");
        ASSERT_EQ(key_outcome(std::move(hash)), "sent");
        auto datagrams = peer.collect(100ms);
        ASSERT_TRUE(stop(*session).ok());
        for (auto& late : peer.collect(50ms)) datagrams.push_back(std::move(late));

        const std::vector<RtpFields> packets = rtp_of(datagrams);
        ASSERT_FALSE(packets.empty());
        struct Key {
            std::uint8_t payload_type;
            std::uint32_t timestamp;
            std::vector<std::size_t> at;  // indexes into packets
        };
        std::vector<Key> keys;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            const RtpFields& p = packets[i];
            // One stream: the same SSRC, no gap in the sequence, audio timestamps on the tick grid.
            EXPECT_EQ(p.ssrc, packets[0].ssrc) << i;
            // The timestamp an audio packet would carry at this sequence number. The sequence
            // difference is cast to 16 bits so that a wrap still counts forward: from 65535 to 1
            // is 2 ticks, or 320 units.
            const std::uint32_t tick_timestamp = packets[0].timestamp + 160u * static_cast<std::uint16_t>(p.sequence - packets[0].sequence);
            if (p.payload_type == payload_type) {
                EXPECT_EQ(p.timestamp, tick_timestamp) << i;
                EXPECT_FALSE(p.marker) << i;
                continue;
            }
            // Every packet that is not audio must be a telephone-event payload. Packets are
            // grouped into keys by timestamp, since all packets of one key share the timestamp of
            // its first tick.
            ASSERT_EQ(p.payload.size(), kTelephoneEventSize) << i;
            if (keys.empty() || keys.back().timestamp != p.timestamp) {
                keys.push_back({p.payload_type, p.timestamp, {}});
                EXPECT_EQ(p.timestamp, tick_timestamp) << "a key starts at its first packet's tick";
            }
            EXPECT_EQ(p.payload_type, keys.back().payload_type) << i;
            keys.back().at.push_back(i);
        }
        for (std::size_t i = 1; i < packets.size(); ++i)
            EXPECT_EQ(packets[i].sequence, static_cast<std::uint16_t>(packets[i - 1].sequence + 1)) << i;

        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].payload_type, 101);
        EXPECT_EQ(keys[1].payload_type, 96);
        const std::uint8_t codes[] = {5, 11};
        for (std::size_t k = 0; k < keys.size(); ++k) {
            SCOPED_TRACE(k);
            // Each key spans 7 consecutive packets, taking 7 ticks of the stream.
            ASSERT_EQ(keys[k].at.size(), 7u) << "four updates, then the end three times";
            for (std::size_t n = 0; n < keys[k].at.size(); ++n) {
                const RtpFields& p = packets[keys[k].at[n]];
                Result<TelephoneEvent> event = TelephoneEvent::parse(p.payload);
                ASSERT_TRUE(event.ok());
                EXPECT_EQ(p.marker, n == 0);
                EXPECT_EQ(event->event, codes[k]);
                EXPECT_EQ(event->volume, 10);
                EXPECT_EQ(event->end, n >= 4);
                // The duration grows by one tick per update: 160, 320, 480, 640. It then holds at
                // 800 for the three end packets, since for n = 4..6, min(n + 1, 5) = 5.
                EXPECT_EQ(event->duration, 160 * std::min<std::size_t>(n + 1, 5));
                if (n > 0) {
                    EXPECT_EQ(keys[k].at[n], keys[k].at[n - 1] + 1) << "a key's packets follow each other";
                }
            }
        }
        // An index difference of 3 means exactly two audio packets lie between the end of the
        // first key and the start of the second.
        EXPECT_EQ(keys[1].at.front() - keys[0].at.back(), 3u) << "two ticks of audio between the keys";
    }
}

TEST_F(RtpMediaSessionTest, AKeyThatCannotGoFailsWithTheReason) {
    const std::string stopped = "the key was not sent: the call's media stopped";
    auto session = open_session(tone_and_discard());
    // With no run there is no stream to carry a key, and the outcome says so at once.
    EXPECT_EQ(key_outcome(session->send_event(1, 101)), "no RTP stream to carry the key") << "before start";

    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    session->redirect(peer.address(), false);
    // A paused stream refuses the key with its own reason rather than holding it until the stream
    // can send.
    EXPECT_EQ(key_outcome(session->send_event(2, 101)), "the key was not sent: the stream may not send");
    session->redirect(peer.address(), true);
    EXPECT_EQ(key_outcome(session->send_event(3, 101)), "sent") << "sending again";

    // Five keys take most of a second: the stop comes before the last has gone.
    std::vector<runtime::OneShotReceiver<Status>> queued;
    // At 7 packets of 20 ms, each key takes 140 ms and the five take about 700 ms. Stopping right
    // away therefore always leaves the last key unsent.
    for (std::uint8_t key = 4; key < 9; ++key) queued.push_back(session->send_event(key, 101));
    ASSERT_TRUE(stop(*session).ok());
    for (std::size_t i = 0; i < queued.size(); ++i) {
        const std::string outcome = key_outcome(std::move(queued[i]));
        // Only the last key is certain to be cut off; the earlier ones may have gone out before
        // the stop.
        if (i + 1 == queued.size()) {
            EXPECT_EQ(outcome, stopped);
        } else {
            EXPECT_TRUE(outcome == "sent" || outcome == stopped) << i << ": " << outcome;
        }
    }
    EXPECT_EQ(key_outcome(session->send_event(1, 101)), "no RTP stream to carry the key") << "after stop";

    // Loopback has no stream to carry a key.
    ScopedEnv loop("VELMARA_AUDIO_LOOPBACK", "1");
    // The local holder turns loopback on for the rest of this test, so this run has no RTP stream,
    // and a key is refused with the same reason as with no run at all.
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    EXPECT_EQ(key_outcome(session->send_event(1, 101)), "no RTP stream to carry the key");
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, MutingDoesNotAffectG722Pacing) {
    auto session = open_session(tone_and_discard());
    session->set_muted(true);
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 9).ok());
    // About 1 s at 20 ms per packet, so at least 40 packets, the same pacing as unmuted audio.
    const auto datagrams = peer.collect(1000ms);
    ASSERT_TRUE(stop(*session).ok());
    EXPECT_GE(datagrams.size(), 40u);
    G722State reference;
    const auto packets = rtp_of(datagrams);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        // Silence is still run through the adaptive encoder, so each payload is checked against a
        // reference state that advances frame by frame.
        EXPECT_EQ(packets[i].payload, reference.encode(std::vector<std::int16_t>(320, 0))) << i;
    }
    expect_continuous(packets, 160);
}

TEST_F(RtpMediaSessionTest, TransmitGainScalesAndClampsTheSentSamples) {
    // At +6 dB the gain is 10^(6/20) ≈ 1.9952624. That makes 20000 about 39905, which is past the
    // int16 range and clamped; the expected value is compared only after μ-law encoding, so only
    // its code byte must match. At -6 dB the gain is ≈ 0.5011872, and 3000 × 0.5011872 ≈ 1503.6,
    // expected as 1504. "abc" keeps a gain of 1, and "800" is logged as inf while the sample
    // passes unchanged.
    struct Case {
        const char* db;
        std::int16_t in;
        std::int16_t expected;
        const char* logged;
    };
    const Case cases[] = {
        {" 6 ", 20000, 32000, "1.9952624"},
        {" 6 ", -20000, -32000, "1.9952624"},
        {"-6", 3000, 1504, "0.5011872"},
        {"abc", 20000, 20000, "1"},
        {"800", 20000, 20000, "inf"},
    };
    for (const Case& c : cases) {
        // The gain is set before the session opens. Exactly one gain record per case shows it is
        // logged once for each session's run.
        gain_.emplace("VELMARA_TX_GAIN_DB", c.db);
        log::Capture capture;
        // A constant source makes the first packet's payload predictable without knowing which
        // call produced it.
        auto session = open_session(endpoints(constant_source(std::vector<std::int16_t>(160, c.in)),
                                              std::make_shared<DiscardSink>()));
        UdpPeer peer;
        ASSERT_TRUE(start(*session, peer.address(), 0).ok());
        auto packet = peer.receive(1000ms);
        ASSERT_TRUE(stop(*session).ok());
        ASSERT_TRUE(packet);
        EXPECT_EQ(read_rtp(packet->bytes).payload, mulaw_encode(std::vector<std::int16_t>(160, c.expected)))
            << c.db << " " << c.in;
        const auto gain = capture.find("outbound gain");
        ASSERT_EQ(gain.size(), 1u);
        EXPECT_EQ(gain[0].field("tx_gain"), c.logged) << c.db;
    }
}

TEST_F(RtpMediaSessionTest, InboundFramesArePlayedCutOrPaddedToTheFrame) {
    log::Capture capture;
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(std::make_shared<ToneSource>(), sink));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());

    // 240 bytes with distinct values, so the expected result can show that the first 160 are kept
    // in order.
    std::vector<std::uint8_t> long_payload(240);
    for (std::size_t i = 0; i < long_payload.size(); ++i) long_payload[i] = static_cast<std::uint8_t>(i);
    const std::vector<std::uint8_t> short_payload(80, 0x10);
    peer.send_to(session->local_port(), make_rtp(0, 1, long_payload));
    peer.send_to(session->local_port(), make_rtp(0, 2, short_payload));
    peer.send_to(session->local_port(), make_rtp(0, 3, {}));
    ASSERT_TRUE(sink->wait_for(3, 2000ms));
    ASSERT_TRUE(stop(*session).ok());

    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), 3u);
    std::vector<std::int16_t> expected_long = mulaw_decode(long_payload);
    // A payload longer than a frame is cut to its first 160 samples.
    expected_long.resize(160);
    std::vector<std::int16_t> expected_short = mulaw_decode(short_payload);
    // A payload shorter than a frame is padded with zero samples up to 160.
    expected_short.resize(160, 0);
    EXPECT_EQ(frames[0], expected_long);
    EXPECT_EQ(frames[1], expected_short);
    EXPECT_EQ(frames[2], std::vector<std::int16_t>(160, 0)) << "an empty payload plays one frame of silence";
    EXPECT_EQ(session->counters().frames_received, 3u);

    // The "first inbound" record is logged once, even though three packets arrived.
    const auto first = capture.find("first inbound RTP received");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field("remote_addr"), fmt::format("127.0.0.1:{}", peer.port()));
}

// Datagrams are taken at the media ticks, at most kMaxDatagramsPerTick at a time: a burst of more
// than that is played whole, in order, over the next few ticks.
TEST_F(RtpMediaSessionTest, ABurstOfDatagramsIsPlayedWholeInOrderOverTheNextTicks) {
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(std::make_shared<ToneSource>(), sink));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    // At kMaxDatagramsPerTick per tick, 3k + 5 datagrams take at least four ticks to drain, so the
    // test spans several ticks.
    constexpr std::size_t burst = 3 * kMaxDatagramsPerTick + 5;
    for (std::size_t i = 0; i < burst; ++i)
        peer.send_to(session->local_port(), make_rtp(0, static_cast<std::uint16_t>(i),
                                                     std::vector<std::uint8_t>(160, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(sink->wait_for(burst, 2000ms));
    ASSERT_TRUE(stop(*session).ok());
    const auto frames = sink->frames();
    ASSERT_EQ(frames.size(), burst);
    // Each frame was filled with its own index byte, so any loss or reordering shows up at the
    // first mismatching index.
    for (std::size_t i = 0; i < burst; ++i)
        EXPECT_EQ(frames[i], mulaw_decode(std::vector<std::uint8_t>(160, static_cast<std::uint8_t>(i)))) << i;
    EXPECT_EQ(session->counters().frames_received, burst);
}

TEST_F(RtpMediaSessionTest, G722InboundIsDecodedWithTheTasksDecoder) {
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(std::make_shared<ToneSource>(), sink));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 9).ok());
    G722State encoder;
    G722State decoder;
    std::vector<std::vector<std::int16_t>> expected;
    for (std::uint16_t i = 0; i < 3; ++i) {
        std::vector<std::int16_t> frame(320);
        // Samples range from -2000 to 1999 and differ per frame through the i * 13 term.
        for (std::size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<std::int16_t>((k * 97 + i * 13) % 4000 - 2000);
        const auto payload = encoder.encode(frame);
        // A second test decoder mirrors the one inside the task, so the expected frames depend on
        // decoding all three payloads in order with one state.
        expected.push_back(decoder.decode(payload));
        peer.send_to(session->local_port(), make_rtp(9, i, payload));
        // Waiting for each frame before sending the next keeps the inbound order fixed.
        ASSERT_TRUE(sink->wait_for(i + 1u, 2000ms));
    }
    ASSERT_TRUE(stop(*session).ok());
    EXPECT_EQ(sink->frames(), expected);
}

TEST_F(RtpMediaSessionTest, PacketsOfAnotherPayloadTypeOrUnparsableAreIgnoredAndDoNotRedirect) {
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(std::make_shared<ToneSource>(), sink));
    UdpPeer signalled;
    UdpPeer other;  // same host, another port
    ASSERT_TRUE(start(*session, signalled.address(), 0).ok());
    // These four datagrams cover a different payload type, another codec, a datagram too short to
    // be RTP, and a packet whose version bits are set to 1 by the assignment below.
    other.send_to(session->local_port(), make_rtp(101, 1, {0x05, 0x0A, 0x00, 0xA0}));  // telephone event
    other.send_to(session->local_port(), make_rtp(9, 2, std::vector<std::uint8_t>(160, 0x55)));  // other codec
    other.send_to(session->local_port(), std::vector<std::uint8_t>{0x80, 0x00, 0x00});           // too short
    std::vector<std::uint8_t> version1 = make_rtp(0, 3, std::vector<std::uint8_t>(160, 0xFF));
    version1[0] = 0x40;
    other.send_to(session->local_port(), version1);
    // Gives the media ticks time to take and reject all four.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(session->counters().frames_received, 0u);
    signalled.drain();
    // None of the four moves the outbound stream to the other port, unlike valid PCMU from the
    // same host in the next test.
    EXPECT_FALSE(other.receive(100ms)) << "the outbound stream did not move";
    EXPECT_TRUE(signalled.receive(200ms));
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, OutboundFollowsTheLatestSourceOnTheSignalledHost) {
    auto session = open_session(tone_and_discard());
    UdpPeer a;
    UdpPeer b;  // same host as the signalled address, another port
    ASSERT_TRUE(start(*session, a.address(), 0).ok());
    ASSERT_TRUE(a.receive(1000ms));

    // A valid PCMU packet from another port on the signalled host moves the outbound stream to
    // that port, which is symmetric RTP.
    b.send_to(session->local_port(), make_rtp(0, 1, std::vector<std::uint8_t>(160, 0xFF)));
    ASSERT_TRUE(b.receive(1000ms)) << "symmetric RTP: the stream moved to b's port";
    // Waits out packets to a that were already in flight, so that the drain and the empty receive
    // below mean sending has really stopped.
    std::this_thread::sleep_for(60ms);
    a.drain();
    EXPECT_FALSE(a.receive(100ms));

    a.send_to(session->local_port(), make_rtp(0, 2, std::vector<std::uint8_t>(160, 0xFF)));
    ASSERT_TRUE(a.receive(1000ms)) << "and back to a";
    std::this_thread::sleep_for(60ms);
    b.drain();
    EXPECT_FALSE(b.receive(100ms));
    // Both latching packets were played, so they count as received.
    EXPECT_EQ(session->counters().frames_received, 2u);
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, PacketsFromAnotherHostAreIgnoredAndNeverRedirect) {
    log::Capture capture;
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(std::make_shared<ToneSource>(), sink));
    UdpPeer signalled;
    UdpPeer intruder(2);  // 127.0.0.2: another host as far as the session can tell
    ASSERT_TRUE(start(*session, signalled.address(), 0).ok());
    for (std::uint16_t i = 0; i < 10; ++i) {
        intruder.send_to(session->local_port(), make_rtp(0, i, std::vector<std::uint8_t>(160, 0x00)));
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink->count(), 0u);
    EXPECT_EQ(session->counters().frames_received, 0u);
    // No "first inbound" record shows that the intruder's packets never counted as media.
    EXPECT_TRUE(capture.find("first inbound RTP received").empty());
    EXPECT_FALSE(intruder.receive(100ms)) << "nothing was sent to the intruder";
    signalled.drain();
    EXPECT_TRUE(signalled.receive(200ms));

    // The signalled host is still heard.
    signalled.send_to(session->local_port(), make_rtp(0, 1, std::vector<std::uint8_t>(160, 0xFF)));
    ASSERT_TRUE(sink->wait_for(1, 1000ms));
    ASSERT_TRUE(stop(*session).ok());
    EXPECT_EQ(session->counters().frames_received, 1u);
}

TEST_F(RtpMediaSessionTest, HealthReportWarnsAtOnceWithoutInboundThenReportsInbound) {
    log::Capture capture;
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    const char* warning = "rtp health: no inbound RTP this interval (one-way?)";
    // The first health record comes within 1 s of start and warns that nothing has arrived yet.
    ASSERT_TRUE(wait_for_log(capture, warning, 1, 1000ms));
    const auto first = capture.find(warning)[0];
    EXPECT_EQ(first.level, log::Level::warn);
    EXPECT_EQ(first.target, "velmara_core::media::session");
    EXPECT_EQ(first.field("rx_delta"), "0");
    EXPECT_EQ(first.field("rx_total"), "0");
    // The warning comes almost at once, so at most one frame has been sent by then.
    EXPECT_LE(std::stoul(first.field("tx_delta")), 1u);

    // Inbound media for the next interval.
    const auto until = std::chrono::steady_clock::now() + 5200ms;
    std::uint16_t seq = 0;
    // Sends PCMU every 20 ms until the next health record appears or 5.2 s pass, so that record
    // covers an interval with inbound media.
    while (std::chrono::steady_clock::now() < until && capture.find("rtp health").empty()) {
        peer.send_to(session->local_port(), make_rtp(0, seq++, std::vector<std::uint8_t>(160, 0xFF)));
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(wait_for_log(capture, "rtp health", 1, 1000ms));
    const auto report = capture.find("rtp health")[0];
    EXPECT_EQ(report.level, log::Level::info);
    // At 50 frames per second, an interval of several seconds passes 200 sent and 150 received.
    EXPECT_GE(std::stoul(report.field("tx_delta")), 200u);
    EXPECT_GE(std::stoul(report.field("rx_delta")), 150u);
    // No inbound arrived before this interval, so the running total equals the interval's count.
    EXPECT_EQ(report.field("rx_total"), report.field("rx_delta"));
    // The warning is not repeated once inbound media flows.
    EXPECT_EQ(capture.find(warning).size(), 1u);
    ASSERT_TRUE(stop(*session).ok());
}

TEST_F(RtpMediaSessionTest, FramesMoreThan400MillisecondsLateAreDroppedAndMarked) {
    // The 10th pull holds the task up for one second.
    auto source = std::make_shared<ScriptedSource>([](std::uint64_t call) {
        // The pull for frame 10 stalls the task for 1 s, about 50 ticks.
        if (call == 10) std::this_thread::sleep_for(1000ms);
        return tone_frame(call);
    });
    auto session = open_session(endpoints(source, std::make_shared<DiscardSink>()));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    const auto datagrams = peer.collect(1800ms);
    ASSERT_TRUE(stop(*session).ok());

    const auto packets = rtp_of(datagrams);
    ASSERT_GE(packets.size(), 40u);
    EXPECT_TRUE(packets[0].marker) << "the first packet of the stream";
    std::size_t marked = 0;
    std::size_t marker_index = 0;
    for (std::size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].sequence, static_cast<std::uint16_t>(packets[i - 1].sequence + 1)) << "no gap";
        if (packets[i].marker) {
            ++marked;
            marker_index = i;
        } else {
            EXPECT_EQ(packets[i].timestamp, packets[i - 1].timestamp + 160) << i;
        }
    }
    ASSERT_EQ(marked, 1u);
    // Packets 0..10 went out normally, the last of them after the stall. Packet 11 is the first
    // after the drop and carries the marker.
    EXPECT_EQ(marker_index, 11u) << "frames 0..10 went out, then the drop";
    const std::uint32_t jump = packets[marker_index].timestamp - packets[marker_index - 1].timestamp;
    // The timestamp jump counts ticks: for example, a jump of 4800 is 30 ticks, so 29 frames were
    // dropped.
    const std::uint32_t dropped = jump / 160 - 1;
    EXPECT_EQ(jump % 160, 0u);
    // Of the roughly 50 stalled ticks, those more than 400 ms late, about 20 short of 50, are
    // dropped; 25 to 31 allows for timing.
    EXPECT_GE(dropped, 25u);
    EXPECT_LE(dropped, 31u);
    // The ticks still within 400 ms go out back to back.
    std::size_t burst = 0;
    for (std::size_t i = marker_index; i < datagrams.size(); ++i) {
        // Ticks that were still under 400 ms late go out back to back, so a dozen or more packets
        // arrive within 60 ms of the marked one.
        if (datagrams[i].at - datagrams[marker_index].at < 60ms) ++burst;
    }
    EXPECT_GE(burst, 12u);
    // Dropped frames were pulled from the source too.
    EXPECT_GE(source->calls(), packets.size() + dropped);
}

TEST_F(RtpMediaSessionTest, StopEndsTheTaskAndDroppingTheSessionEndsItToo) {
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    ASSERT_TRUE(peer.receive(1000ms));
    ASSERT_TRUE(stop(*session).ok());
    peer.drain();
    EXPECT_FALSE(peer.receive(150ms)) << "nothing is sent after stop returns";

    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    ASSERT_TRUE(peer.receive(1000ms));
    session.reset();  // no stop: the closed stop signal ends the task
    // Gives the task time to notice that the session is gone before checking for silence.
    std::this_thread::sleep_for(100ms);
    peer.drain();
    EXPECT_FALSE(peer.receive(150ms));
}

TEST_F(RtpMediaSessionTest, ATaskThatFailsIsReportedByStopWithTheRuntimesText) {
    log::Capture capture;
    auto source = std::make_shared<ScriptedSource>([](std::uint64_t call) -> std::vector<std::int16_t> {
        // The fourth pull, call 3, throws, so only frames 0..2 are sent.
        if (call == 3) throw std::runtime_error("microphone exploded");
        return tone_frame(call);
    });
    auto session = open_session(endpoints(source, std::make_shared<DiscardSink>()));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(peer.collect(100ms).size(), 3u) << "the task ended at its fourth frame";
    auto stopped = stop(*session);
    ASSERT_FALSE(stopped.ok());
    const std::string text = stopped.error().detail;
    // rfind at position 0 returning 0 is a prefix check on the error text.
    EXPECT_EQ(text.rfind("RTP session task failed: task ", 0), 0u) << text;
    EXPECT_NE(text.find("failed: microphone exploded"), std::string::npos) << text;
    // A failed run logs no "stopped" record with counts, only the error returned by stop.
    EXPECT_TRUE(capture.find("RTP session stopped").empty()) << "no counts after a failed task";
    // The session can start again.
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    EXPECT_TRUE(peer.receive(1000ms));
}

TEST_F(RtpMediaSessionTest, LoopbackPlaysTheSourceThroughTheCodecWithoutTheNetwork) {
    loopback_.emplace("VELMARA_AUDIO_LOOPBACK", "1");
    std::vector<std::int16_t> frame(160);
    // A ramp from -16000 to 15800, so every sample differs and the round trip is compared sample
    // by sample.
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::int16_t>(i * 200 - 16000);
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(constant_source(frame), sink));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    std::this_thread::sleep_for(1000ms);
    const RtpSessionState counts = session->counters();
    ASSERT_TRUE(stop(*session).ok());
    EXPECT_FALSE(peer.receive(100ms)) << "loopback touches no network";
    EXPECT_GE(counts.frames_sent, 40u);
    EXPECT_LE(counts.frames_sent, 56u);
    // In loopback every encoded frame comes straight back as received, so the two counters stay
    // equal.
    EXPECT_EQ(counts.frames_sent, counts.frames_received);
    const auto frames = sink->frames();
    ASSERT_FALSE(frames.empty());
    // Each played frame is exactly one μ-law encode and decode of the source frame.
    for (const auto& played : frames) EXPECT_EQ(played, mulaw_decode(mulaw_encode(frame)));
}

TEST_F(RtpMediaSessionTest, LoopbackWithG722PlaysDecodedFramesOfTheMediaLength) {
    // "yes" is accepted for loopback as well as "1".
    loopback_.emplace("VELMARA_AUDIO_LOOPBACK", "yes");
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(std::make_shared<ToneSource>(), sink));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 9).ok());
    ASSERT_TRUE(sink->wait_for(5, 2000ms));
    ASSERT_TRUE(stop(*session).ok());
    G722State encoder;
    G722State decoder;
    const auto frames = sink->frames();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::vector<std::int16_t> frame = tone_frame(i);
        // The tone fills half of the 320-sample frame, as in the RTP G.722 test, and the played
        // frames keep the full 320-sample media length.
        frame.resize(320, 0);
        EXPECT_EQ(frames[i], decoder.decode(encoder.encode(frame))) << i;
    }
}

// ----- factory

TEST_F(RtpMediaSessionTest, ToneFlagOpensNoDeviceOnlyForItsExactSpellings) {
    struct Case {
        const char* value;
        bool device_opened;
    };
    // Only the exact values "1" and "yes" pick the tone. A leading space, different case or "on"
    // all fall through to opening the device.
    const Case cases[] = {{"1", false}, {"yes", false}, {" 1", true}, {"True", true}, {"on", true}};
    for (const Case& c : cases) {
        tone_.emplace("VELMARA_AUDIO_TONE", c.value);
        auto host = FakeAudioHost::create();
        // The tone asked for, or a device that opened: nothing to warn about.
        int told = 0;
        // The third argument counts fallback reports. It stays at 0 both when the tone was asked
        // for and when the device opened.
        RtpMediaFactory factory({host->factory(), 3000ms, [&told](const CoreError&) { ++told; }});
        auto opened = run_task(factory.open_session());
        ASSERT_TRUE(opened.ok()) << c.value;
        EXPECT_EQ(told, 0) << c.value;
        EXPECT_NE(opened.value()->local_port(), 0);
        const auto events = host->events();
        // "build input" among the fake host's events is how the test tells that a device was
        // opened.
        const bool opened_device = std::find(events.begin(), events.end(), "build input") != events.end();
        EXPECT_EQ(opened_device, c.device_opened) << c.value;
    }
}

TEST_F(RtpMediaSessionTest, ADeviceThatCannotOpenFallsBackToToneAndDiscardAndSaysSo) {
    log::Capture capture;
    FakeAudioHost::Options broken;
    // With no input device, opening fails and the factory falls back rather than returning an
    // error.
    broken.input.reset();  // no default input device
    auto host = FakeAudioHost::create(broken);
    std::vector<std::string> told;
    RtpMediaFactory factory({host->factory(), 3000ms, [&told](const CoreError& error) { told.push_back(error.detail); }});
    auto opened = run_task(factory.open_rtp_session());
    ASSERT_TRUE(opened.ok());
    // The callback gets the error text exactly once.
    EXPECT_EQ(told, std::vector<std::string>{"core actor error: no default input audio device"});
    const auto warned = capture.find("audio device open failed; falling back to tone and discard audio");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_NE(warned[0].field("error").find("no default input audio device"), std::string::npos);

    // The peer hears the tone.
    auto& session = *opened.value();
    UdpPeer peer;
    ASSERT_TRUE(start(session, peer.address(), 0).ok());
    auto packet = peer.receive(1000ms);
    ASSERT_TRUE(stop(session).ok());
    ASSERT_TRUE(packet);
    // The fallback sends the tone from its first frame.
    EXPECT_EQ(read_rtp(packet->bytes).payload, mulaw_encode(tone_frame(0)));
}

TEST_F(RtpMediaSessionTest, ADeviceOpenThatHangsTimesOutToToneWithoutHoldingTheRuntime) {
    auto host = FakeAudioHost::create();
    // Opening devices now hangs until released, so only the factory's 300 ms limit can end the
    // open.
    host->hold_devices();
    RtpMediaFactory factory({host->factory(), 300ms});
    const auto begin = std::chrono::steady_clock::now();
    auto opened = run_task(factory.open_rtp_session());
    const auto took = std::chrono::steady_clock::now() - begin;
    host->release_devices();
    ASSERT_TRUE(opened.ok());
    // Between 250 and 3000 ms: the open waited about the time limit and did not hang until
    // release.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3000ms);
    UdpPeer peer;
    ASSERT_TRUE(start(*opened.value(), peer.address(), 0).ok());
    auto packet = peer.receive(1000ms);
    ASSERT_TRUE(stop(*opened.value()).ok());
    ASSERT_TRUE(packet);
    EXPECT_EQ(read_rtp(packet->bytes).payload, mulaw_encode(tone_frame(0)));
}

TEST_F(RtpMediaSessionTest, AnOpenedDeviceIsToldTheMediaFormatAtStart) {
    auto host = FakeAudioHost::create();  // 48000 Hz mono 16-bit microphone
    RtpMediaFactory factory({host->factory(), 3000ms});
    auto opened = run_task(factory.open_rtp_session());
    ASSERT_TRUE(opened.ok());
    RtpMediaSession& session = *opened.value();
    UdpPeer peer;
    ASSERT_TRUE(start(session, peer.address(), 9).ok());

    // The microphone plays a 1 kHz sine in 10 ms buffers while the peer listens.
    std::atomic<bool> capturing{true};
    // 480 samples every 10 ms is 48000 Hz, the rate the fake microphone declares. sleep_until on a
    // running deadline keeps the cadence from drifting.
    std::thread microphone([&] {
        std::vector<std::int16_t> buffer(480);
        std::uint64_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (capturing) {
            // A 1 kHz sine with amplitude 8000 has an RMS of about 5657, far above the threshold
            // used below.
            for (auto& s : buffer) s = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * double(n++) / 48000.0));
            host->capture(buffer.data(), buffer.size());
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    });
    const auto datagrams = peer.collect(800ms);
    capturing = false;
    microphone.join();
    ASSERT_TRUE(stop(session).ok());

    // At 16000 Hz a frame is 320 samples of sound; at the 8000 Hz default only its first half would be.
    ASSERT_GE(datagrams.size(), 30u);
    G722State decoder;
    std::size_t loud_second_halves = 0;
    for (const auto& d : datagrams) {
        const auto samples = decoder.decode(read_rtp(d.bytes).payload);
        ASSERT_EQ(samples.size(), 320u);
        double energy = 0;
        // Only samples 160..319 are measured. At 8000 Hz the device would fill just the first 160
        // samples of a 320-sample frame, as the tone does, leaving this half silent.
        for (std::size_t i = 160; i < 320; ++i) energy += double(samples[i]) * samples[i];
        if (std::sqrt(energy / 160) > 1000) ++loud_second_halves;
    }
    // At least half of the packets must have a loud second half, which allows for the start-up
    // frames before the microphone's data arrives.
    EXPECT_GE(loud_second_halves, datagrams.size() / 2);
}

// Closing the devices may take the audio system seconds: dropping the session at a hang-up does not
// wait for that, and the devices still close.
TEST_F(RtpMediaSessionTest, DroppingASessionLeavesClosingItsDevicesToAThreadOfTheirOwn) {
    auto host = FakeAudioHost::create();
    RtpMediaFactory factory({host->factory(), 3000ms});
    auto opened = run_task(factory.open_rtp_session());
    ASSERT_TRUE(opened.ok());
    std::unique_ptr<RtpMediaSession> session = std::move(opened.value());

    // Dropping the device streams now blocks inside the fake host until released.
    host->hold_stream_drops();
    // The drop runs on its own thread, so a drop that blocks shows up as a timeout instead of
    // hanging the test.
    auto dropping = std::async(std::launch::async, [&session] { session.reset(); });
    const bool returned = dropping.wait_for(5s) == std::future_status::ready;
    host->release_stream_drops();
    // The held drops are released first, then the future must complete, so it never blocks in its
    // destructor.
    velmara::testing::ready_or_abort(dropping, "the session's drop, once the devices were let go");
    EXPECT_TRUE(returned) << "dropping the session waited for the audio system";

    const auto closed = [&] {
        const auto events = host->events();
        return std::count(events.begin(), events.end(), "drop input") == 1 &&
               std::count(events.begin(), events.end(), "drop output") == 1;
    };
    // Polls for up to about 5 s for each device to be dropped exactly once.
    for (int i = 0; i < 500 && !closed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed());
}

// A kernel that refuses getrandom (ENOSYS on an old kernel, EPERM under a seccomp policy) must
// neither make the media task spin nor hang the session's stop: the session sends, or its task
// fails with a clear error. The refusal is installed in a child run of this program, before its
// runtime starts, by the disabled test below.
TEST(MediaRandom, ASessionNeitherSpinsNorHangsWhenTheKernelRefusesGetrandom) {
#if !defined(__x86_64__)
    GTEST_SKIP() << "the refusal filter is written for x86-64";
#endif
    // Reruns this same binary with only the disabled child test selected.
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=MediaRandom.DISABLED_*",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The marker variable comes first, followed by a copy of the current environment.
    std::vector<std::string> env_text = {"VELMARA_TEST_REFUSE_GETRANDOM=1"};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Polls every 20 ms for up to 30 s. On timeout the child is killed and reaped before the test
    // fails, so no zombie is left.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the session hangs when getrandom is refused";
        }
        std::this_thread::sleep_for(20ms);
    }
    // The child must exit normally with status 0, meaning all of its gtest assertions passed.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child run failed: status " << status;
}

TEST(MediaRandom, DISABLED_UnderARefusedGetrandom) {
    // Without the marker from the parent, this test does nothing.
    if (!std::getenv("VELMARA_TEST_REFUSE_GETRANDOM")) GTEST_SKIP() << "runs only as the child of the test above";
#if defined(__x86_64__)
    // getrandom fails with EPERM for every thread of the process, as under a container's policy.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Without CAP_SYS_ADMIN, a process may install a seccomp filter only after setting
    // no_new_privs.
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    // TSYNC applies the filter to every thread of the process, including any already running.
    ASSERT_EQ(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program), 0);
    char byte = 0;
    // Checks that the refusal is in force before the session is started.
    ASSERT_EQ(::getrandom(&byte, 1, 0), -1);
    ASSERT_EQ(errno, EPERM);

    log::Capture logs;
    auto session = open_session(tone_and_discard());
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 9).ok());
    const auto datagrams = peer.collect(300ms);
    const Status stopped = stop(*session);
    // Either outcome is accepted: packets flow, or stop reports the failure to draw a random
    // number and it is logged once.
    if (stopped.ok()) {
        EXPECT_GE(datagrams.size(), 5u);
    } else {
        EXPECT_NE(stopped.error().detail.find("RTP media could not draw a random number"), std::string::npos)
            << stopped.error().detail;
        EXPECT_EQ(logs.find("RTP media could not draw a random number: OpenSSL's generator failed").size(), 1u);
    }
#endif
}

// Until `done` holds, within `limit`.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    // Polls `done` every 5 ms. It returns true as soon as `done` holds, or false once `limit` has
    // passed without it.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Any RTP from the far end shows it is there (comfort noise and events too), though only the
// negotiated codec is played; a packet that is no RTP shows nothing.
TEST_F(RtpMediaSessionTest, EveryRtpPacketOfTheFarEndIsHeardButOnlyItsCodecIsPlayed) {
    auto sink = std::make_shared<RecordingSink>();
    auto session = open_session(endpoints(std::make_shared<ToneSource>(), sink));
    UdpPeer peer;
    ASSERT_TRUE(start(*session, peer.address(), 0).ok());
    // Comfort noise, a telephone event, a datagram too short to be RTP, and one PCMU frame are
    // sent in that order.
    peer.send_to(session->local_port(), make_rtp(13, 1, {0x40}));                    // comfort noise
    peer.send_to(session->local_port(), make_rtp(101, 2, {0x05, 0x0A, 0x00, 0xA0}));  // telephone event
    peer.send_to(session->local_port(), std::vector<std::uint8_t>{0x80, 0x00, 0x00});  // too short
    peer.send_to(session->local_port(), make_rtp(0, 3, std::vector<std::uint8_t>(160, 0xFF)));
    // Three of the four count as RTP heard; the 3-byte datagram is not counted.
    EXPECT_TRUE(within(2000ms, [&] { return session->counters().rtp_heard == 3; })) << session->counters().rtp_heard;
    EXPECT_TRUE(sink->wait_for(1, 1000ms));
    // Only the PCMU frame, the negotiated codec, is played.
    EXPECT_EQ(session->counters().frames_received, 1u);
    ASSERT_TRUE(stop(*session).ok());
}

// Packets sent to a port where nothing listens come back as ICMP port unreachable, which the
// session counts; a far end that listens gives none.
TEST_F(RtpMediaSessionTest, APortWhereNothingListensIsCountedAsUnreachable) {
    auto session = open_session(tone_and_discard());
    SocketAddress closed;
    {
        UdpPeer gone;
        // The peer is destroyed at the end of the block, so the port it held has nothing listening
        // on it.
        closed = gone.address();
    }
    ASSERT_TRUE(start(*session, closed, 0).ok());
    // Sending every 20 ms brings back unreachable reports; three within 3 s shows they are counted
    // repeatedly.
    EXPECT_TRUE(within(3000ms, [&] { return session->counters().port_unreachable >= 3; }))
        << session->counters().port_unreachable;
    ASSERT_TRUE(stop(*session).ok());

    auto heard = open_session(tone_and_discard());
    UdpPeer listening;
    ASSERT_TRUE(start(*heard, listening.address(), 0).ok());
    ASSERT_TRUE(listening.receive(1000ms));
    // 200 ms of sending to a listening peer, roughly ten packets, must bring back no reports.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(heard->counters().port_unreachable, 0u);
    ASSERT_TRUE(stop(*heard).ok());
}

}  // namespace
}  // namespace velmara::media
