// Calls end to end against real peers in the call test rig (infra/netns): kamailio as registrar and
// proxy (INVITEs over WebSocket challenged with 407, record_route), baresip as the far end with its
// tone and recordings, sipp for crafted answers and calls. RTP crosses the rig's veth pair.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/media/rtp.hpp"
#include "core/media/session/media_session.hpp"
#include "core/runtime/runtime.hpp"
#include "core/testing/audio_check.hpp"
#include "core/testing/call_rig.hpp"
#include "core/runtime/tests/task_wait.hpp"
#include "core/transport/call/sip_call_transport.hpp"
#include "core/transport/dialog.hpp"
#include "core/transport/net/registration.hpp"
#include "core/common/random_token.hpp"
#include "core/transport/sip_writers.hpp"

namespace velmara::sip {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using rig::Baresip;
using rig::PacketCapture;
using rig::Sipp;

// Calls against real peers run on real time (a transaction limit is 30 s): a task of the test may
// take that long, not longer.
constexpr std::chrono::seconds kRigTaskLimit{90};

// Keeps every frame the far end sent us, at the rate the frames come in (one per 20 ms).
class RecordingSink final : public media::AudioSink {
public:
    // Called once per received frame; the size of the last frame is what sample_rate works from.
    void push_frame(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(mutex_);
        frame_size_ = samples.size();
        samples_.insert(samples_.end(), samples.begin(), samples.end());
    }
    // A copy taken under the lock while the session may still be pushing frames.
    std::vector<std::int16_t> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    // Frames come 50 a second (20 ms each), so the rate is the frame size times 50: 160 samples
    // give 8000 Hz, 320 give 16000 Hz. Before any frame it is 0, which expect_tone rejects.
    double sample_rate() const {
        std::lock_guard lock(mutex_);
        return static_cast<double>(frame_size_) * 50.0;
    }

private:
    mutable std::mutex mutex_;
    std::size_t frame_size_ = 0;
    std::vector<std::int16_t> samples_;
};

// A sine wave of `hz` in 20 ms frames at `rate`, continuing across frames.
class SineSource final : public media::AudioSource {
public:
    SineSource(double rate, double hz) : rate_(rate), hz_(hz) {}
    // A frame holds rate/50 samples, 320 at 16000 Hz. n_ counts samples across frames, so the
    // phase runs on and frames join without a jump; the amplitude is 8000 of the int16 range.
    std::vector<std::int16_t> next_frame() override {
        std::lock_guard lock(mutex_);
        std::vector<std::int16_t> frame(static_cast<std::size_t>(rate_ / 50));
        for (std::int16_t& sample : frame)
            sample = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz_ * static_cast<double>(n_++) / rate_));
        return frame;
    }

private:
    std::mutex mutex_;
    double rate_;
    double hz_;
    // Samples produced so far, over all frames.
    std::uint64_t n_ = 0;
};

// Real RTP sessions that send a tone (the product's tone source unless told otherwise) and record
// what they receive.
class RigMedia final : public media::MediaFactory {
public:
    // The product's tone is 444 Hz in 160-sample frames, right for PCMU only; G.722 (320-sample
    // frames at 16 kHz) gets a sine of its own.
    void use_sine(double rate, double hz) {
        // Only sessions opened after this get the sine, so the test sets it before dialling.
        std::lock_guard lock(mutex_);
        sine_ = {rate, hz};
    }

    // Each session gets a fresh RecordingSink appended in opening order, so sink(0) holds the
    // first call's audio.
    awaitable<Result<std::unique_ptr<media::MediaSession>>> open_session() override {
        auto sink = std::make_shared<RecordingSink>();
        std::shared_ptr<media::AudioSource> source;
        {
            std::lock_guard lock(mutex_);
            sinks_.push_back(sink);
            // The sine is made from settings read under the lock; with none set, the product's
            // tone is used.
            if (sine_) source = std::make_shared<SineSource>(sine_->first, sine_->second);
        }
        if (!source) source = std::make_shared<media::ToneSource>();
        media::AudioEndpoints audio{source, sink, nullptr};
        Result<std::unique_ptr<media::RtpMediaSession>> opened = co_await media::RtpMediaSession::open(audio);
        if (!opened.ok()) co_return opened.take_error();
        co_return std::unique_ptr<media::MediaSession>(std::move(opened).value());
    }
    // Null when no session with that index has opened yet.
    std::shared_ptr<RecordingSink> sink(std::size_t index) const {
        std::lock_guard lock(mutex_);
        return index < sinks_.size() ? sinks_[index] : nullptr;
    }

private:
    mutable std::mutex mutex_;
    // Sample rate first, then pitch.
    std::optional<std::pair<double, double>> sine_;
    std::vector<std::shared_ptr<RecordingSink>> sinks_;
};

// A dial's follow-ups or its error, the SIP status of a refusal left aside.
awaitable<Result<std::vector<call::Command>>> dial_result(awaitable<call::DialOutcome> dialling) {
    // Awaits the dial and passes on only its follow_ups; the rest of the outcome is dropped.
    call::DialOutcome outcome = co_await std::move(dialling);
    co_return std::move(outcome.follow_ups);
}

template <class T>
awaitable<void> store(awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(body));
}

// A task on the core runtime; get() waits for its value.
template <class T>
struct Started {
    // A task running on the runtime while the test thread goes on, e.g. to make a peer dial; get
    // blocks for its value for at most kRigTaskLimit, done checks without waiting.
    runtime::TaskHandle handle;
    std::shared_ptr<std::optional<T>> out;
    T get() {
        return velmara::testing::value_within(handle, *out, "the started task's value", kRigTaskLimit);
    }
    bool done() const { return handle.is_finished(); }
};

class SipCallRigTest : public rig::CallRigTest {
protected:
    void SetUp() override {
        rig::CallRigTest::SetUp();
        if (IsSkipped()) return;
        Result<runtime::Runtime*> built = runtime::core_runtime();
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        runtime_ = built.value();
    }

    // The rig's settings for the given transport ("ws" or "tls" in these tests), with the codec
    // list replaced.
    SipConfig line(const std::string& codecs = "G722,PCMU", const std::string& transport = "ws") {
        SettingMap settings;
        for (auto& [key, value] : rig().line_env(transport)) settings[key] = value;
        settings["VELMARA_SIP_CODECS"] = codecs;
        Result<SipConfig> config = SipConfig::from_map(settings, "rig");
        EXPECT_TRUE(config.ok()) << config.error().to_string();
        return config.value();
    }

    template <class T>
    T run(awaitable<T> body) {
        return start(std::move(body)).get();
    }
    void run(awaitable<void> body) {
        EXPECT_TRUE(velmara::testing::join_within(runtime_->spawn(std::move(body)), "the task run by the test",
                                                  kRigTaskLimit)
                        .completed());
    }
    // Spawns without waiting: the value lands in `out` and is read through Started.
    template <class T>
    Started<T> start(awaitable<T> body) {
        auto out = std::make_shared<std::optional<T>>();
        return {runtime_->spawn(store(std::move(body), out)), out};
    }

    // A transport with no shared connection: its dial sets up a connection of its own.
    std::unique_ptr<SipCallTransport> own_transport(SipConfig config) {
        return std::make_unique<SipCallTransport>(std::move(config), media_);
    }

    // Registers the line and gives a transport on its registration connection.
    std::unique_ptr<SipCallTransport> registered_transport(SipConfig config, RegistrationClient& client,
                                                           SipCallOptions options = {}) {
        // Registers first so the line can receive calls, then gives the transport the
        // registration's live connection.
        Result<RegistrationState> registered = run(client.register_());
        EXPECT_TRUE(registered.ok()) << (registered.ok() ? "" : registered.error().to_string());
        std::optional<SipConnection> connection = run(client.live_connection());
        EXPECT_TRUE(connection.has_value());
        return SipCallTransport::on_shared_connection(*connection, std::move(config), media_, std::move(options));
    }

    std::shared_ptr<RigMedia> media_ = std::make_shared<RigMedia>();
    runtime::Runtime* runtime_ = nullptr;
};

// A capture that cannot be parsed fails one expectation and yields no messages, so the finds below
// come up null and their ASSERTs stop the test.
std::vector<rig::SipPacket> sip_of(const std::filesystem::path& pcap) {
    Result<std::vector<rig::SipPacket>> messages = rig::sip_messages(pcap);
    EXPECT_TRUE(messages.ok()) << (messages.ok() ? "" : messages.error().detail);
    return messages.ok() ? messages.value() : std::vector<rig::SipPacket>{};
}

// The first match in capture order, or null; the pointer points into `messages` and is valid as
// long as that vector lives.
const rig::SipPacket* find_sip(const std::vector<rig::SipPacket>& messages, const std::function<bool(const rig::SipPacket&)>& wanted) {
    for (const rig::SipPacket& message : messages)
        if (wanted(message)) return &message;
    return nullptr;
}

// From "m=audio " to the end of its line; with no CRLF after it, the rest of the body. Empty when
// there is no audio line.
std::string sdp_media_line(const std::string& body) {
    const std::size_t at = body.find("m=audio ");
    if (at == std::string::npos) return {};
    return body.substr(at, body.find("\r\n", at) - at);
}

// The payload types of the SDP's audio line, after the port and profile.
std::string payload_types(const std::string& body) {
    // Example: "m=audio 40000 RTP/AVP 9 101" gives "9 101"; a line of another profile gives an
    // empty string.
    const std::string line = sdp_media_line(body);
    const std::size_t profile = line.find("RTP/AVP ");
    return profile == std::string::npos ? std::string() : line.substr(profile + 8);
}

// The payload number of "telephone-event/8000" in an SDP body, if any.
std::optional<int> telephone_event_number(const std::string& body) {
    // Finds the rtpmap line naming telephone-event and reads its number with atoi just after the
    // nine characters of "a=rtpmap:": "a=rtpmap:101 telephone-event/8000" gives 101. Only the
    // first such line counts.
    const std::string marker = " telephone-event/8000";
    const std::size_t at = body.find(marker);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t start = body.rfind("a=rtpmap:", at);
    if (start == std::string::npos) return std::nullopt;
    return std::atoi(body.c_str() + start + 9);
}

// The keys one side's stream carried as telephone events: each key's packets (one timestamp) in
// the order they came, with the payload read.
struct KeyInStream {
    // One key's packets, in capture order.
    std::vector<rig::RtpPacketInfo> packets;
    // The parsed payload of each packet, index for index with `packets`.
    std::vector<media::TelephoneEvent> events;
};

std::vector<KeyInStream> keys_in_stream(const std::vector<rig::RtpPacketInfo>& packets, const std::string& from_ip,
                                        int payload_type) {
    std::vector<KeyInStream> keys;
    for (const rig::RtpPacketInfo& packet : packets) {
        // Only the given sender and payload number; audio and everything else are passed over.
        if (packet.src_ip != from_ip || packet.payload_type != payload_type) continue;
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(packet.payload.data()),
                                                  packet.payload.size());
        Result<media::TelephoneEvent> event = media::TelephoneEvent::parse(bytes);
        EXPECT_TRUE(event.ok()) << "an event packet of " << packet.payload.size() << " bytes";
        // A packet that does not parse fails an expectation and is left out of every key.
        if (!event.ok()) continue;
        // A new key starts whenever the timestamp differs from the first packet of the key being
        // collected: timestamps 8000, 8000, 8000, 9600 make two keys, of three packets and of one.
        if (keys.empty() || keys.back().packets.front().timestamp != packet.timestamp) keys.emplace_back();
        keys.back().packets.push_back(packet);
        keys.back().events.push_back(event.value());
    }
    return keys;
}

// One key as a receiver needs it: `code` throughout, in the stream of our audio (one SSRC, one
// sequence), its start timestamp throughout, the marker on its first packet only, a duration that
// grows to 100 ms, and three packets that end it with that duration.
void expect_key(const KeyInStream& key, std::uint8_t code, const std::vector<rig::RtpPacketInfo>& all,
                const std::string& from_ip) {
    // At least four packets: one or more carrying the key as it grows, plus the three that end it.
    ASSERT_GE(key.packets.size(), 4u);
    std::optional<std::uint32_t> audio_ssrc;
    // The audio stream's SSRC is that of the last packet from the sender with payload type 0 or 9,
    // the static numbers of PCMU and G.722.
    for (const rig::RtpPacketInfo& packet : all)
        if (packet.src_ip == from_ip && (packet.payload_type == 0 || packet.payload_type == 9)) audio_ssrc = packet.ssrc;
    ASSERT_TRUE(audio_ssrc) << "our audio went out";
    for (std::size_t i = 0; i < key.packets.size(); ++i) {
        SCOPED_TRACE(i);
        const rig::RtpPacketInfo& packet = key.packets[i];
        const media::TelephoneEvent& event = key.events[i];
        // Same SSRC as the audio: the key travels in our audio stream.
        EXPECT_EQ(packet.ssrc, *audio_ssrc);
        EXPECT_EQ(packet.timestamp, key.packets.front().timestamp);
        EXPECT_EQ(packet.marker, i == 0);
        EXPECT_EQ(event.event, code);
        EXPECT_GT(event.volume, 0);
        EXPECT_LE(event.volume, 36);
        if (i > 0) {
            // Sequence numbers rise by one, wrapping at 16 bits: 65535 is followed by 0.
            EXPECT_EQ(packet.seq, static_cast<std::uint16_t>(key.packets[i - 1].seq + 1));
            // Durations never go down.
            EXPECT_GE(event.duration, key.events[i - 1].duration);
        }
    }
    const std::size_t n = key.events.size();
    std::size_t ends = 0;
    for (const media::TelephoneEvent& event : key.events) ends += event.end ? 1 : 0;
    EXPECT_EQ(ends, 3u) << "the end goes three times";
    // With at least four packets, n - 3 is at least 1; the last three packets must be the end
    // ones.
    for (std::size_t i = n - 3; i < n; ++i) {
        EXPECT_TRUE(key.events[i].end);
        EXPECT_EQ(key.events[i].duration, 800) << "100 ms at 8000 Hz";
    }
}

void expect_tone(std::span<const std::int16_t> samples, double rate, double hz, const std::string& what) {
    ASSERT_GT(rate, 0) << what;
    // At least `rate` samples, one second of audio.
    ASSERT_GE(samples.size(), static_cast<std::size_t>(rate)) << what << ": less than a second of audio";
    const rig::ToneCheck tone = rig::check_tone(samples, rate, hz);
    // The share of 20 ms frames that carry the tone, for the log: gaps show there, not in the whole.
    const std::size_t frame = static_cast<std::size_t>(rate / 50);
    std::size_t frames = 0, toned = 0;
    // Whole frames only; a tail shorter than a frame is left out.
    for (std::size_t at = 0; at + frame <= samples.size(); at += frame, ++frames) {
        const rig::ToneCheck one = rig::check_tone(samples.subspan(at, frame), rate, hz, 15, 0);
        // The same thresholds as the whole-signal checks below: rms above 300 and purity above
        // 0.6.
        if (one.rms > 300 && one.purity > 0.6) ++toned;
    }
    std::printf("%s: %.1f s at %.0f Hz, pitch %.0f Hz, rms %.0f, purity %.2f, %zu of %zu frames with the tone\n",
                what.c_str(), static_cast<double>(samples.size()) / rate, rate, tone.dominant_hz, tone.rms,
                tone.purity, toned, frames);
    // The dominant pitch within 5 Hz of the expected one.
    EXPECT_NEAR(tone.dominant_hz, hz, 5) << what;
    EXPECT_GT(tone.purity, 0.6) << what;
    EXPECT_GT(tone.rms, 300) << what;
}

// ---------------------------------------------------------------------------------------------
// baresip as the far end

struct ToneCase {
    const char* name;
    std::string codecs;
    std::optional<double> sine_hz;  // G.722: a 16 kHz sine of this pitch; PCMU: the product's tone
    std::string payload;           // tshark's name for it
    // The pitch baresip's recording of us must have: the sine's for G.722, 444 Hz (the product's
    // tone) for PCMU.
    double our_hz;
};

void PrintTo(const ToneCase& c, std::ostream* out) { *out << c.name; }

class OutboundToBaresipTest : public SipCallRigTest, public ::testing::WithParamInterface<ToneCase> {};

TEST_P(OutboundToBaresipTest, CarriesBothTonesAndEndsWithOurBye) {
    const ToneCase& c = GetParam();
    // Set before dialling, so the call's session sends the 16 kHz sine.
    if (c.sine_hz) media_->use_sine(16000, *c.sine_hz);
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "outbound-baresip");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    // Our SDP must carry this address, the one our RTP crosses the veth from.
    EXPECT_EQ(local_ipv4(), rig().our_ip);

    std::unique_ptr<SipCallTransport> calls = own_transport(line(c.codecs));
    Result<std::vector<call::Command>> dialled = run(dial_result(calls->dial("rig-out-1", rig().baresip_uri, {})));
    ASSERT_TRUE(dialled.ok()) << dialled.error().to_string();
    // Both follow-ups come back from the dial itself: the far end rang, then answered.
    EXPECT_EQ(*dialled, (std::vector<call::Command>{call::cmd::RemoteRinging{}, call::cmd::RemoteAnswered{}}));
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", 5s).has_value());

    // Three seconds of media: at 50 packets a second, well over the 100 checked each way.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(run(calls->hangup()).ok());
    EXPECT_TRUE(baresip.value().wait_event("CALL_CLOSED", 5s).has_value());
    // Lets the last packets reach the capture before it stops.
    std::this_thread::sleep_for(500ms);
    const std::filesystem::path pcap = capture.value().stop();

    // 407 answered, then the call set up with our real address in the SDP.
    const std::vector<rig::SipPacket> sip = sip_of(pcap);
    // The proxy's challenge, then our INVITE answering it with Proxy-Authorization and our address
    // in the SDP's c= line.
    const rig::SipPacket* challenge = find_sip(sip, [](const rig::SipPacket& m) { return m.status() == 407; });
    ASSERT_NE(challenge, nullptr);
    const rig::SipPacket* authorised = find_sip(sip, [](const rig::SipPacket& m) {
        return m.is_request("INVITE") && m.header("Proxy-Authorization").has_value();
    });
    ASSERT_NE(authorised, nullptr);
    EXPECT_NE(authorised->body().find("c=IN IP4 " + rig().our_ip), std::string::npos);
    const rig::SipPacket* bye = find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("BYE"); });
    ASSERT_NE(bye, nullptr);

    // RTP both ways over the veth in the negotiated codec; ours stops with the BYE.
    Result<std::vector<rig::RtpStream>> streams = rig::rtp_streams(pcap);
    ASSERT_TRUE(streams.ok()) << streams.error().detail;
    int ours = 0, theirs = 0;
    for (const rig::RtpStream& stream : streams.value()) {
        // Every stream, both ways, uses the negotiated codec under tshark's name.
        EXPECT_EQ(stream.payload, c.payload);
        if (stream.src_ip == rig().our_ip) ours += stream.packets;
        if (stream.dst_ip == rig().our_ip) theirs += stream.packets;
    }
    EXPECT_GE(ours, 100);
    EXPECT_GE(theirs, 100);
    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok());
    for (const rig::RtpPacketInfo& packet : packets.value()) {
        if (packet.src_ip == rig().our_ip) {
            // Up to 0.2 s of our RTP is allowed after the BYE left.
            EXPECT_LE(packet.time_s, bye->time_s + 0.2) << "media went on after the BYE";
        }
    }

    // baresip heard our tone; we heard baresip's.
    const std::vector<std::filesystem::path> recordings = Baresip::recordings(true);
    ASSERT_FALSE(recordings.empty());
    // The newest of baresip's recordings is this call's.
    Result<rig::WavAudio> heard = rig::read_wav(recordings.back());
    ASSERT_TRUE(heard.ok()) << heard.error().detail;
    expect_tone(heard.value().mono(), heard.value().sample_rate, c.our_hz, "baresip's recording of our tone");
    std::shared_ptr<RecordingSink> sink = media_->sink(0);
    ASSERT_TRUE(sink);
    expect_tone(sink->samples(), sink->sample_rate(), rig().baresip_tone_hz, "what we received from baresip");
}

// G.722 sends a 600 Hz sine at 16 kHz and must arrive at 600 Hz; PCMU sends the product's 444 Hz
// tone.
INSTANTIATE_TEST_SUITE_P(Codecs, OutboundToBaresipTest,
                         ::testing::Values(ToneCase{"G722", "G722,PCMU", 600.0, "g722", 600},
                                           ToneCase{"PCMU", "PCMU", std::nullopt, "g711U", 444}),
                         [](const ::testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

TEST_F(SipCallRigTest, BaresipAcceptsHoldAndResumeAndHearsAKeyInTheStream) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "hold-dtmf");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    const SipConfig config = line();
    std::unique_ptr<SipCallTransport> calls = own_transport(config);
    ASSERT_TRUE(run(dial_result(calls->dial("rig-hold-1", rig().baresip_uri, {}))).ok());
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", 5s).has_value());
    std::this_thread::sleep_for(500ms);

    // hold, and resume after it, each complete only with the answer to their re-INVITE.
    Status held = run(calls->hold());
    ASSERT_TRUE(held.ok()) << held.error().to_string();
    std::this_thread::sleep_for(500ms);
    Status resumed = run(calls->resume());
    ASSERT_TRUE(resumed.ok()) << resumed.error().to_string();

    // baresip's answer took telephone events: the key goes in the stream, and baresip hears it.
    Status keyed = run(calls->send_dtmf(U'5'));
    ASSERT_TRUE(keyed.ok()) << keyed.error().to_string();
    std::optional<nlohmann::json> heard = baresip.value().wait_event("CALL_DTMF_START", 5s);
    ASSERT_TRUE(heard.has_value()) << "baresip heard no key";
    EXPECT_EQ(heard->value("param", ""), "5") << heard->dump();
    // The call goes on a while, for media both ways after the resume.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(run(calls->hangup()).ok());
    std::this_thread::sleep_for(300ms);
    const std::filesystem::path pcap = capture.value().stop();
    const std::vector<rig::SipPacket> sip = sip_of(pcap);

    // A re-INVITE carries a To tag, which the first INVITE lacks; the hold's offers a=inactive,
    // the resume's a=sendrecv.
    std::vector<const rig::SipPacket*> reinvites;
    for (const rig::SipPacket& m : sip)
        if (m.is_request("INVITE") && m.header("To").value_or("").find("tag=") != std::string::npos) reinvites.push_back(&m);
    ASSERT_EQ(reinvites.size(), 2u);
    EXPECT_NE(reinvites[0]->body().find("a=inactive"), std::string::npos);
    EXPECT_NE(reinvites[1]->body().find("a=sendrecv"), std::string::npos);
    int accepted = 0;
    for (const rig::SipPacket& m : sip)
        if (m.status() == 200 && m.header("CSeq").value_or("").find("INVITE") != std::string::npos) ++accepted;
    EXPECT_EQ(accepted, 3) << "the call and both re-INVITEs were accepted";

    // Media both ways again after the resume.
    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok()) << packets.error().detail;
    const double resumed_at = reinvites[1]->time_s;
    int ours_after = 0, theirs_after = 0;
    for (const rig::RtpPacketInfo& packet : packets.value()) {
        // The first half second after the resume is skipped while streams restart; the 1.5 s wait
        // later gives well over 40 packets a side at 50 a second.
        if (packet.time_s < resumed_at + 0.5) continue;
        (packet.src_ip == rig().our_ip ? ours_after : theirs_after) += 1;
    }
    EXPECT_GE(ours_after, 40);
    EXPECT_GE(theirs_after, 40) << "baresip sent no RTP after the resume";

    EXPECT_EQ(find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("INFO"); }), nullptr);
    // baresip's 200 to our INVITE holds the telephone-event number our key must travel under.
    const rig::SipPacket* answer = find_sip(sip, [&](const rig::SipPacket& m) {
        return m.status() == 200 && m.header("CSeq").value_or("").find("INVITE") != std::string::npos &&
               m.src_ip != rig().our_ip;
    });
    ASSERT_NE(answer, nullptr);
    const std::optional<int> event_number = telephone_event_number(answer->body());
    ASSERT_TRUE(event_number) << answer->body();
    const std::vector<KeyInStream> keys = keys_in_stream(packets.value(), rig().our_ip, *event_number);
    // One key, '5', whose event code is 5.
    ASSERT_EQ(keys.size(), 1u);
    expect_key(keys[0], 5, packets.value(), rig().our_ip);
}

TEST_F(SipCallRigTest, BaresipsByeEndsTheCallAndStopsMedia) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    // Only UDP is captured: the RTP, not our SIP over WebSocket.
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "remote-bye", "udp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    std::unique_ptr<SipCallTransport> calls = own_transport(line());
    ASSERT_TRUE(run(dial_result(calls->dial("rig-bye-1", rig().baresip_uri, {}))).ok());
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", 5s).has_value());
    // Started before baresip hangs up, so it is already waiting when the BYE comes.
    auto waited = start(calls->wait_for_remote_hangup());
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(baresip.value().hangup().ok());
    const auto bye_at = std::chrono::steady_clock::now();
    Result<call::Command> ended = waited.get();
    ASSERT_TRUE(ended.ok()) << ended.error().to_string();
    // No dialog remains once the BYE ended the call.
    EXPECT_FALSE(run(calls->dialog_info()).has_value());
    std::this_thread::sleep_for(1s);
    const std::filesystem::path pcap = capture.value().stop();
    (void)bye_at;

    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok());
    double last_ours = 0, last_theirs = 0;
    for (const rig::RtpPacketInfo& packet : packets.value()) {
        if (packet.src_ip == rig().our_ip) last_ours = std::max(last_ours, packet.time_s);
        else last_theirs = std::max(last_theirs, packet.time_s);
    }
    EXPECT_GT(last_ours, 0.5);
    // Ours stopped no later than half a second after theirs.
    EXPECT_LE(last_ours, last_theirs + 0.5) << "our media stopped with the far end's BYE";
}

// ---------------------------------------------------------------------------------------------
// Inbound calls from baresip on the registration connection

TEST_F(SipCallRigTest, AnInboundCallFromBaresipRingsAndIsAnsweredWithOneCodec) {
    struct Case {
        std::string codecs;
        std::string payload_types;
    };
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    // Each codec list gives our answer one codec plus telephone-event at 101: "G722,PCMU" answers
    // "9 101", "PCMU" answers "0 101".
    for (const Case& c : {Case{"G722,PCMU", "9 101"}, Case{"PCMU", "0 101"}}) {
        SCOPED_TRACE(c.codecs);
        // Named by the first payload digit: "inbound-9" or "inbound-0".
        auto capture = PacketCapture::start(PacketCapture::Side::Ours, "inbound-" + c.payload_types.substr(0, 1));
        ASSERT_TRUE(capture.ok()) << capture.error().detail;
        // A fresh registration per case, closed at the end of the loop body so the next case
        // registers again.
        RegistrationClient client(line(c.codecs));
        std::unique_ptr<SipCallTransport> calls = registered_transport(line(c.codecs), client);

        auto waited = start(calls->wait_for_inbound_invite());
        ASSERT_TRUE(baresip.value().dial(rig().uri_of(rig().user)).ok());
        Result<call::Command> ringing = waited.get();
        ASSERT_TRUE(ringing.ok()) << ringing.error().to_string();
        // std::get throws if the command is not InboundRinging, which fails the test.
        const auto& command = std::get<call::cmd::InboundRinging>(*ringing);
        EXPECT_EQ(command.remote, rig().baresip_user);
        EXPECT_TRUE(baresip.value().wait_event("CALL_RINGING", 5s).has_value());

        Result<std::vector<call::Command>> answered = run(calls->answer_with_follow_ups());
        ASSERT_TRUE(answered.ok()) << answered.error().to_string();
        EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", 5s).has_value());
        std::this_thread::sleep_for(1s);
        // baresip offered telephone events and our answer took them: a key goes in the stream.
        Status keyed = run(calls->send_dtmf(U'#'));
        ASSERT_TRUE(keyed.ok()) << keyed.error().to_string();
        std::optional<nlohmann::json> heard = baresip.value().wait_event("CALL_DTMF_START", 5s);
        ASSERT_TRUE(heard.has_value()) << "baresip heard no key";
        EXPECT_EQ(heard->value("param", ""), "#") << heard->dump();
        std::this_thread::sleep_for(1s);
        ASSERT_TRUE(run(calls->hangup()).ok());
        EXPECT_TRUE(baresip.value().wait_event("CALL_CLOSED", 5s).has_value());
        std::this_thread::sleep_for(300ms);

        const std::filesystem::path pcap = capture.value().stop();
        const std::vector<rig::SipPacket> sip = sip_of(pcap);
        // Our 200 to the INVITE, which carries our SDP answer.
        const rig::SipPacket* ok = find_sip(sip, [](const rig::SipPacket& m) {
            return m.status() == 200 && m.header("CSeq").value_or("").find("INVITE") != std::string::npos &&
                   m.src_ip == rig::rig_environment()->our_ip;
        });
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(payload_types(ok->body()), c.payload_types);
        EXPECT_EQ(find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("INFO"); }), nullptr);
        Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
        ASSERT_TRUE(packets.ok());
        // 101, the number our answer gives telephone-event.
        const std::vector<KeyInStream> keys = keys_in_stream(packets.value(), rig().our_ip, 101);
        ASSERT_EQ(keys.size(), 1u);
        expect_key(keys[0], 11, packets.value(), rig().our_ip);
        EXPECT_NE(ok->body().find("c=IN IP4 " + rig().our_ip), std::string::npos);
        // We rang (180) before answering.
        EXPECT_NE(find_sip(sip, [](const rig::SipPacket& m) { return m.status() == 180; }), nullptr);
        run(client.close_connection());
    }
}

TEST_F(SipCallRigTest, AnInboundCallFromBaresipIsRejectedWithBusyHere) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "reject");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    RegistrationClient client(line());
    std::unique_ptr<SipCallTransport> calls = registered_transport(line(), client);
    auto waited = start(calls->wait_for_inbound_invite());
    ASSERT_TRUE(baresip.value().dial(rig().uri_of(rig().user)).ok());
    ASSERT_TRUE(waited.get().ok());
    ASSERT_TRUE(run(calls->reject()).ok());
    EXPECT_TRUE(baresip.value().wait_event("CALL_CLOSED", 5s).has_value());
    std::this_thread::sleep_for(300ms);
    const std::vector<rig::SipPacket> sip = sip_of(capture.value().stop());
    const rig::SipPacket* busy = find_sip(sip, [](const rig::SipPacket& m) { return m.status() == 486; });
    ASSERT_NE(busy, nullptr);
    // The status line must carry the standard reason phrase.
    EXPECT_EQ(busy->start_line(), "SIP/2.0 486 Busy Here");
    run(client.close_connection());
}

TEST_F(SipCallRigTest, BaresipCancellingWhileRingingGetsOkThenRequestTerminated) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "cancel");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    RegistrationClient client(line());
    std::unique_ptr<SipCallTransport> calls = registered_transport(line(), client);
    auto waited = start(calls->wait_for_inbound_invite());
    ASSERT_TRUE(baresip.value().dial(rig().uri_of(rig().user)).ok());
    ASSERT_TRUE(waited.get().ok());
    // Started before baresip hangs up, so the CANCEL finds it waiting.
    auto cancelled = start(calls->wait_for_inbound_cancel());
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(baresip.value().hangup().ok());
    Result<bool> outcome = cancelled.get();
    ASSERT_TRUE(outcome.ok()) << outcome.error().to_string();
    // true: ringing ended by the caller's CANCEL.
    EXPECT_TRUE(*outcome);
    std::this_thread::sleep_for(300ms);
    const std::vector<rig::SipPacket> sip = sip_of(capture.value().stop());
    std::vector<int> ours;
    for (const rig::SipPacket& m : sip)
        if (m.src_ip == rig().our_ip && m.status() != 0) ours.push_back(m.status());
    // Our responses in order: 180, 200 to the CANCEL, 487 to the INVITE.
    EXPECT_EQ(ours, (std::vector<int>{180, 200, 487}));
    run(client.close_connection());
}

TEST_F(SipCallRigTest, AfterTheRegistrationConnectionClosesTheNextDialOpensItsOwn) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    RegistrationClient client(line());
    std::unique_ptr<SipCallTransport> calls = registered_transport(line(), client);
    // The id of the shared registration connection, taken before it closes.
    const std::optional<std::uint64_t> registration_id = run(calls->connection_id());
    ASSERT_TRUE(registration_id);
    run(client.close_connection());
    // The shared connection is gone, so the dial opens one of its own, with another id.
    Result<std::vector<call::Command>> dialled = run(dial_result(calls->dial("rig-own-1", rig().baresip_uri, {})));
    ASSERT_TRUE(dialled.ok()) << dialled.error().to_string();
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", 5s).has_value());
    const std::optional<std::uint64_t> own_id = run(calls->connection_id());
    ASSERT_TRUE(own_id);
    EXPECT_NE(*own_id, *registration_id);
    ASSERT_TRUE(run(calls->hangup()).ok());
    EXPECT_TRUE(baresip.value().wait_event("CALL_CLOSED", 5s).has_value());
    // The call's own connection stays after the hang-up.
    EXPECT_EQ(run(calls->connection_id()), own_id) << "the new connection stays";
}

// ---------------------------------------------------------------------------------------------
// Linphone's daemon as the far end: calls both ways, held and resumed by Linphone

// The far end's holds and resumes as the transport reported them.
class RemoteHolds {
public:
    // The callback captures `this`, so this object must outlive the transport's reports; each
    // report appends true for a hold and false for a resume.
    SipCallOptions options() {
        SipCallOptions options;
        options.on_remote_hold = [this](bool held) {
            std::lock_guard lock(mutex_);
            seen_.push_back(held);
        };
        return options;
    }
    std::vector<bool> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Polls for up to five seconds until `count` reports are in.
    bool wait_for(std::size_t count) const {
        return rig::wait_until([&] { return seen().size() >= count; }, 5s);
    }

private:
    mutable std::mutex mutex_;
    std::vector<bool> seen_;
};

struct LinphoneCase {
    const char* name;
    bool we_dial;  // else Linphone calls our registered line
    const char* transport;  // our line's
};

void PrintTo(const LinphoneCase& c, std::ostream* out) { *out << c.name; }

class LinphoneCallTest : public SipCallRigTest, public ::testing::WithParamInterface<LinphoneCase> {
protected:
    // Sets up the case's call: we dial Linphone and it answers, or it calls our registered line and
    // we answer. Gives Linphone's id of the call; calls_ and client_ carry our side.
    std::optional<int> connect(rig::Linphone& linphone, SipCallOptions options = {}) {
        // Failures go through ADD_FAILURE and give nullopt, so the caller's ASSERT on the result
        // stops the test.
        const LinphoneCase& c = GetParam();
        // Made in both directions, so hang_up can close it either way.
        client_ = std::make_unique<RegistrationClient>(line("PCMU", c.transport));
        if (c.we_dial) {
            calls_ = std::make_unique<SipCallTransport>(line("PCMU", c.transport), media_, std::move(options));
            // Started as a task: the dial completes only after Linphone answers, which happens
            // below.
            auto dialled = start(dial_result(calls_->dial("rig-linphone-1", rig().uri_of(linphone.user()), {})));
            const std::optional<int> incoming = linphone.wait_call_event("LinphoneCallIncomingReceived", 10s);
            if (!incoming) {
                ADD_FAILURE() << "Linphone saw no call: " << linphone.log();
                return std::nullopt;
            }
            if (Status answered = linphone.answer(*incoming); !answered.ok()) {
                ADD_FAILURE() << answered.error().detail;
                return std::nullopt;
            }
            Result<std::vector<call::Command>> dialled_out = dialled.get();
            if (!dialled_out.ok()) {
                ADD_FAILURE() << dialled_out.error().to_string();
                return std::nullopt;
            }
            // Linphone's id of the incoming call.
            return incoming;
        }
        // Registers our line, then waits for Linphone's INVITE on the shared connection.
        calls_ = registered_transport(line("PCMU", c.transport), *client_, std::move(options));
        auto waited = start(calls_->wait_for_inbound_invite());
        Result<int> placed = linphone.call(rig().uri_of(rig().user));
        if (!placed.ok()) {
            ADD_FAILURE() << placed.error().detail;
            return std::nullopt;
        }
        if (!waited.get().ok()) {
            ADD_FAILURE() << "our line saw no INVITE";
            return std::nullopt;
        }
        Result<std::vector<call::Command>> answered = run(calls_->answer_with_follow_ups());
        if (!answered.ok()) {
            ADD_FAILURE() << answered.error().to_string();
            return std::nullopt;
        }
        // Linphone's id of the call it placed.
        return placed.value();
    }

    // Ends the case's call from the side that placed it and waits until Linphone has let it go.
    void hang_up(rig::Linphone& linphone, int id, Started<Result<call::Command>>& ended) {
        // When we dialled, our BYE ends the call and no far-end BYE comes, so the task waiting for
        // one is aborted; when Linphone placed the call, its BYE completes that task.
        if (GetParam().we_dial) {
            ASSERT_TRUE(run(calls_->hangup()).ok());
            ended.handle.abort();
        } else {
            ASSERT_TRUE(linphone.terminate(id).ok());
            Result<call::Command> hung_up = ended.get();
            ASSERT_TRUE(hung_up.ok()) << hung_up.error().to_string();
        }
        EXPECT_TRUE(linphone.wait_call_event("LinphoneCallEnd", 10s).has_value()) << "Linphone saw the call end";
        // Linphone must no longer know the call's id.
        EXPECT_FALSE(linphone.state(id).has_value()) << "Linphone still holds the call";
        run(client_->close_connection());
    }

    std::unique_ptr<RegistrationClient> client_;
    std::unique_ptr<SipCallTransport> calls_;
};

TEST_P(LinphoneCallTest, LinphonesHoldAndResumeAreFollowedWithRtpBothWays) {
    const LinphoneCase& c = GetParam();
    Result<rig::Linphone> started = rig::Linphone::start();
    ASSERT_TRUE(started.ok()) << started.error().detail;
    rig::Linphone& linphone = started.value();
    // Captured in the peer namespace: Linphone's SIP with kamailio is plain UDP there whatever our
    // line's transport, and our RTP with Linphone crosses it too.
    auto capture = PacketCapture::start(PacketCapture::Side::Peer, std::string("linphone-") + c.name, "udp or tcp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    RemoteHolds holds;
    const std::optional<int> connected = connect(linphone, holds.options());
    ASSERT_TRUE(connected.has_value());
    const int id = *connected;
    SipCallTransport* calls = calls_.get();
    // Started now to catch Linphone's BYE when it placed the call; hang_up aborts it otherwise.
    auto ended = start(calls->wait_for_remote_hangup());
    ASSERT_TRUE(linphone.wait_state(id, "LinphoneCallStreamsRunning", 10s)) << linphone.log();
    // Linphone's tone starts once its streams run, and again after the resume.
    ASSERT_TRUE(linphone.play_tone(id).ok());
    std::this_thread::sleep_for(2s);

    ASSERT_TRUE(linphone.pause(id).ok());
    ASSERT_TRUE(linphone.wait_state(id, "LinphoneCallPaused", 10s)) << linphone.log();
    // The transport's hold report: true first, then false on the resume.
    ASSERT_TRUE(holds.wait_for(1)) << "no hold reported";
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(linphone.resume(id).ok());
    ASSERT_TRUE(linphone.wait_state(id, "LinphoneCallStreamsRunning", 10s)) << linphone.log();
    ASSERT_TRUE(linphone.play_tone(id).ok());
    ASSERT_TRUE(holds.wait_for(2)) << "no resume reported";
    EXPECT_EQ(holds.seen(), (std::vector<bool>{true, false}));
    std::this_thread::sleep_for(2s);

    hang_up(linphone, id, ended);
    const std::filesystem::path pcap = capture.value().stop();

    // Linphone's hold and resume as they left it, and our answers to them as they reached it.
    const std::vector<rig::SipPacket> sip = sip_of(pcap);
    std::vector<const rig::SipPacket*> reinvites;
    // Linphone's re-INVITEs: sent from its SIP port, with a To tag.
    for (const rig::SipPacket& m : sip)
        if (m.is_request("INVITE") && m.src_port == rig::Linphone::kSipPort &&
            m.header("To").value_or("").find("tag=") != std::string::npos)
            reinvites.push_back(&m);
    ASSERT_EQ(reinvites.size(), 2u);
    // Linphone holds with a=sendonly; our 200 of the same CSeq must answer a=recvonly.
    EXPECT_NE(reinvites[0]->body().find("a=sendonly"), std::string::npos) << reinvites[0]->text;
    const rig::SipPacket* hold_answer = find_sip(sip, [&](const rig::SipPacket& m) {
        return m.status() == 200 && m.dst_port == rig::Linphone::kSipPort &&
               m.header("CSeq") == reinvites[0]->header("CSeq");
    });
    ASSERT_NE(hold_answer, nullptr);
    EXPECT_NE(hold_answer->body().find("a=recvonly"), std::string::npos) << hold_answer->text;
    // Every request of ours reached Linphone: it retransmits its 200 until our ACK comes, and
    // answers the BYE (ours, or its own answered by us).
    int linphone_invite_oks = 0;
    // 200s to INVITE from Linphone. When we dialled, the only expected one is its answer to our
    // INVITE (the re-INVITEs' 200s are ours), so more means it retransmitted; when Linphone
    // dialled, the count is not checked.
    for (const rig::SipPacket& m : sip)
        if (m.status() == 200 && m.src_port == rig::Linphone::kSipPort && m.header("CSeq").value_or("").ends_with(" INVITE"))
            ++linphone_invite_oks;
    if (c.we_dial) {
        EXPECT_EQ(linphone_invite_oks, 1) << "Linphone repeated its 200: our ACK did not reach it";
    }
    EXPECT_NE(find_sip(sip, [](const rig::SipPacket& m) {
                  return m.status() == 200 && m.header("CSeq").value_or("").ends_with(" BYE");
              }),
              nullptr)
        << "the BYE was not answered";

    // RTP both ways before the hold and after the resume; none of ours while held.
    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok()) << packets.error().detail;
    const double hold_at = reinvites[0]->time_s;
    const double resume_at = reinvites[1]->time_s;
    int ours_before = 0, ours_held = 0, ours_after = 0, theirs_before = 0, theirs_after = 0;
    double last_ours_before = 0;
    std::optional<double> first_ours_after;
    // Our packets fall in three bins: before the hold, after the resume, and held, from half a
    // second after the hold up to the resume, which must stay empty. Linphone's are counted before
    // and after only.
    for (const rig::RtpPacketInfo& packet : packets.value()) {
        const bool ours = packet.src_ip == rig().our_ip;
        if (packet.time_s < hold_at) {
            (ours ? ours_before : theirs_before) += 1;
            if (ours) last_ours_before = packet.time_s;
        } else if (packet.time_s > resume_at) {
            (ours ? ours_after : theirs_after) += 1;
            if (ours && !first_ours_after) first_ours_after = packet.time_s;
        } else if (ours && packet.time_s > hold_at + 0.5) {
            ++ours_held;
        }
    }
    std::printf("Linphone's hold -> our RTP stopped: %.0f ms; resume -> our RTP again: %.0f ms\n",
                (last_ours_before - hold_at) * 1000, first_ours_after.value_or(resume_at) * 1000 - resume_at * 1000);
    EXPECT_GE(ours_before, 50);
    EXPECT_GE(theirs_before, 50);
    EXPECT_EQ(ours_held, 0) << "our RTP went on while Linphone held the call";
    EXPECT_GE(ours_after, 50);
    EXPECT_GE(theirs_after, 50);
    ASSERT_TRUE(first_ours_after.has_value());
    // Our RTP back within a second of the resume.
    EXPECT_LT(*first_ours_after - resume_at, 1.0);

    // Each side heard the other's tone. Linphone's speaker opened for the call, for a tone of its
    // own while it held the call, and for the call again after the resume: the first and the last
    // hold what it received from us (the product's tone: 444 Hz).
    Result<std::vector<rig::WavAudio>> heard = linphone.heard();
    ASSERT_TRUE(heard.ok()) << heard.error().detail;
    // At least two recordings; the first and the last carry our tone.
    ASSERT_GE(heard.value().size(), 2u) << "Linphone's speaker opened once";
    const rig::WavAudio& before = heard.value().front();
    const rig::WavAudio& after = heard.value().back();
    expect_tone(before.mono(), before.sample_rate, 444, "what Linphone received from us before its hold");
    expect_tone(after.mono(), after.sample_rate, 444, "what Linphone received from us after its resume");
    std::shared_ptr<RecordingSink> sink = media_->sink(0);
    ASSERT_TRUE(sink);
    expect_tone(sink->samples(), sink->sample_rate(), rig::Linphone::kToneHz, "what we received from Linphone");
}

// Keys both ways. Ours go as telephone events at Linphone's payload number, and Linphone reports
// each one once. Linphone's go as telephone events at the number of our SDP, by INFO never; the
// core takes no part in them beyond keeping the call and its audio going (it reports no keys it
// receives).
class LinphoneKeysTest : public LinphoneCallTest {};

TEST_P(LinphoneKeysTest, KeysGoBothWaysInTheStream) {
    const LinphoneCase& c = GetParam();
    Result<rig::Linphone> started = rig::Linphone::start();
    ASSERT_TRUE(started.ok()) << started.error().detail;
    rig::Linphone& linphone = started.value();
    // UDP only: Linphone's SIP and the RTP both ways.
    auto capture = PacketCapture::start(PacketCapture::Side::Peer, std::string("linphone-keys-") + c.name, "udp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    const std::optional<int> connected = connect(linphone);
    ASSERT_TRUE(connected.has_value());
    const int id = *connected;
    auto ended = start(calls_->wait_for_remote_hangup());
    ASSERT_TRUE(linphone.wait_state(id, "LinphoneCallStreamsRunning", 10s)) << linphone.log();
    ASSERT_TRUE(linphone.play_tone(id).ok());
    std::this_thread::sleep_for(1s);

    // Digits, '*', '#' and a letter, each sent and awaited in turn.
    const std::u32string ours = U"1*90#D";
    for (const char32_t key : ours) {
        Status sent = run(calls_->send_dtmf(key));
        ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    }
    // Linphone reports each key once, in order.
    EXPECT_EQ(linphone.wait_keys(ours.size(), 10s), "1*90#D") << "the keys Linphone reported";

    const std::string theirs = "3#7*";
    for (const char key : theirs) {
        Status sent = linphone.send_key(key);
        ASSERT_TRUE(sent.ok()) << sent.error().detail;
    }
    // The call goes on a while, for audio both ways after the keys.
    std::this_thread::sleep_for(1s);
    hang_up(linphone, id, ended);
    const std::filesystem::path pcap = capture.value().stop();

    // The numbers each side gave telephone-event: Linphone's SIP is plain UDP in the peer namespace.
    const std::vector<rig::SipPacket> sip = sip_of(pcap);
    // The initial INVITE (no To tag) and the first 200 to an INVITE, each with SDP. Whose each is
    // depends on who dialled: when we did, the offer is ours and the answer Linphone's.
    const rig::SipPacket* offer = find_sip(sip, [](const rig::SipPacket& m) {
        return m.is_request("INVITE") && m.header("To").value_or("").find("tag=") == std::string::npos &&
               !m.body().empty();
    });
    const rig::SipPacket* answer = find_sip(sip, [](const rig::SipPacket& m) {
        return m.status() == 200 && m.header("CSeq").value_or("").ends_with(" INVITE") && !m.body().empty();
    });
    ASSERT_NE(offer, nullptr);
    ASSERT_NE(answer, nullptr);
    const std::optional<int> linphones_number = telephone_event_number((c.we_dial ? answer : offer)->body());
    const std::optional<int> our_number = telephone_event_number((c.we_dial ? offer : answer)->body());
    ASSERT_TRUE(linphones_number && our_number);
    std::printf("telephone-event: Linphone's %d, ours %d\n", *linphones_number, *our_number);
    EXPECT_EQ(find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("INFO"); }), nullptr)
        << "keys went by INFO";

    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok()) << packets.error().detail;
    // Our keys travel under Linphone's number, one key per key sent.
    const std::vector<KeyInStream> sent = keys_in_stream(packets.value(), rig().our_ip, *linphones_number);
    ASSERT_EQ(sent.size(), ours.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        expect_key(sent[i], *media::dtmf_event_code(ours[i]), packets.value(), rig().our_ip);
    }
    // Linphone's keys come from the peer address under the number our SDP gave.
    const std::vector<KeyInStream> received = keys_in_stream(packets.value(), rig().peer_ip, *our_number);
    ASSERT_EQ(received.size(), theirs.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<media::TelephoneEvent>& events = received[i].events;
        for (const media::TelephoneEvent& event : events)
            EXPECT_EQ(event.event, *media::dtmf_event_code(static_cast<char32_t>(theirs[i])));
        // Every packet carries the key's code; the last must be an end.
        EXPECT_TRUE(events.back().end) << "Linphone ended its key";
        EXPECT_EQ(received[i].packets.front().dst_ip, rig().our_ip);
    }

    // Linphone plays the keys it sends into its own speaker, so its recording is checked in the
    // calls without keys; Linphone's tone reached us around its keys.
    std::shared_ptr<RecordingSink> sink = media_->sink(0);
    ASSERT_TRUE(sink);
    expect_tone(sink->samples(), sink->sample_rate(), rig::Linphone::kToneHz, "what we received from Linphone");
}

// The keys run in two of the four directions the call test covers.
INSTANTIATE_TEST_SUITE_P(Directions, LinphoneKeysTest,
                         ::testing::Values(LinphoneCase{"WeCallLinphoneOverWs", true, "ws"},
                                           LinphoneCase{"LinphoneCallsUsOverTls", false, "tls"}),
                         [](const ::testing::TestParamInfo<LinphoneCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Directions, LinphoneCallTest,
                         ::testing::Values(LinphoneCase{"WeCallLinphoneOverWs", true, "ws"},
                                           LinphoneCase{"LinphoneCallsUsOverWs", false, "ws"},
                                           LinphoneCase{"WeCallLinphoneOverTls", true, "tls"},
                                           LinphoneCase{"LinphoneCallsUsOverTls", false, "tls"}),
                         [](const ::testing::TestParamInfo<LinphoneCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// sipp holding and moving a call we answered

TEST_F(SipCallRigTest, TheCallersHoldResumeAndMediaMoveAreFollowed) {
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "peer-hold-move", "udp or tcp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    RegistrationClient client(line("PCMU"));
    std::unique_ptr<SipCallTransport> calls = registered_transport(line("PCMU"), client);
    auto waited = start(calls->wait_for_inbound_invite());
    Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uac, "uac_peer_hold_move", rig().user);
    ASSERT_TRUE(sipp.ok()) << sipp.error().detail;
    ASSERT_TRUE(waited.get().ok());
    // Started before answering, to catch the caller's BYE at the end of its scenario.
    auto ended = start(calls->wait_for_remote_hangup());
    ASSERT_TRUE(run(calls->answer_with_follow_ups()).ok());
    ASSERT_TRUE(ended.get().ok()) << "the caller's BYE ended the call";
    const std::optional<int> status = sipp.value().wait_for(20s);
    EXPECT_EQ(status, 0) << sipp.value().errors() << sipp.value().screen() << sipp.value().messages();
    run(client.close_connection());
    const std::filesystem::path pcap = capture.value().stop();

    // The three re-INVITEs as they reached us, and our answers' directions.
    const std::vector<rig::SipPacket> sip = sip_of(pcap);
    std::vector<const rig::SipPacket*> reinvites;
    std::vector<std::string> answered;
    for (const rig::SipPacket& m : sip) {
        const bool invite_cseq = m.header("CSeq").value_or("").find("INVITE") != std::string::npos;
        // Re-INVITEs to us: any CSeq not starting with "1 ", the first INVITE's number.
        if (m.is_request("INVITE") && m.dst_ip == rig().our_ip && m.header("CSeq").value_or("").rfind("1 ", 0) != 0)
            reinvites.push_back(&m);
        if (m.status() == 200 && invite_cseq && m.src_ip == rig().our_ip) {
            const std::string body = m.body();
            // The direction attribute of each 200 to INVITE we sent, in order.
            for (const char* direction : {"a=sendrecv", "a=recvonly", "a=sendonly", "a=inactive"})
                if (body.find(direction) != std::string::npos) answered.push_back(direction);
        }
    }
    ASSERT_EQ(reinvites.size(), 3u);
    // The first INVITE sendrecv, the hold recvonly, the resume and the media move sendrecv.
    EXPECT_EQ(answered, (std::vector<std::string>{"a=sendrecv", "a=recvonly", "a=sendrecv", "a=sendrecv"}));

    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok()) << packets.error().detail;
    const double hold_at = reinvites[0]->time_s;
    const double resume_at = reinvites[1]->time_s;
    const double move_at = reinvites[2]->time_s;
    double last_before_resume = 0;
    std::optional<double> first_after_resume;
    std::optional<double> first_at_new_port;
    for (const rig::RtpPacketInfo& packet : packets.value()) {
        // Only our RTP.
        if (packet.src_ip != rig().our_ip) continue;
        if (packet.time_s < resume_at) last_before_resume = std::max(last_before_resume, packet.time_s);
        if (packet.time_s > resume_at && packet.time_s < move_at && !first_after_resume) first_after_resume = packet.time_s;
        // The first packet of ours to port 36990, the port the checks below call the new one.
        if (packet.dst_port == 36990 && !first_at_new_port) first_at_new_port = packet.time_s;
    }
    std::printf("peer hold -> our RTP stopped: %.0f ms\n", (last_before_resume - hold_at) * 1000);
    ASSERT_TRUE(first_at_new_port.has_value()) << "no RTP reached the new port";
    std::printf("media move -> RTP at the new port: %.0f ms\n", (*first_at_new_port - move_at) * 1000);
    // Our RTP stopped within half a second of the hold.
    EXPECT_LT(last_before_resume - hold_at, 0.5) << "our RTP stopped with the far end's hold";
    ASSERT_TRUE(first_after_resume.has_value()) << "RTP again after the resume";
    EXPECT_LT(*first_after_resume - resume_at, 1.0);
    EXPECT_LT(*first_at_new_port - move_at, 1.0) << "RTP at the new port within 1 s";
}

// The far end's hold and resume in each form: re-INVITE with a=inactive, the older c=0.0.0.0, and
// UPDATE. Our answer's direction follows, our RTP stops while held and comes back on the resume.
struct PeerHoldCase {
    const char* name;
    const char* scenario;
    const char* hold_ip;  // nothing: the far end's own address
    const char* direction;
    const char* our_answer;
};

void PrintTo(const PeerHoldCase& c, std::ostream* out) { *out << c.name; }

class SippHoldsTest : public SipCallRigTest, public ::testing::WithParamInterface<PeerHoldCase> {};

TEST_P(SippHoldsTest, OurAnswerAndRtpFollowTheHoldAndResume) {
    const PeerHoldCase& c = GetParam();
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, std::string("peer-hold-") + c.name, "udp or tcp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    RemoteHolds holds;
    RegistrationClient client(line("PCMU"));
    std::unique_ptr<SipCallTransport> calls = registered_transport(line("PCMU"), client, holds.options());
    auto waited = start(calls->wait_for_inbound_invite());
    // A null hold_ip means the peer's own address.
    const std::string hold_ip = c.hold_ip != nullptr ? c.hold_ip : rig().peer_ip;
    // The hold's address and direction reach sipp as keys of its scenario.
    Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uac, c.scenario, rig().user, 0,
                                    {"-key", "hold_ip", hold_ip, "-key", "hold_direction", c.direction});
    ASSERT_TRUE(sipp.ok()) << sipp.error().detail;
    ASSERT_TRUE(waited.get().ok());
    auto ended = start(calls->wait_for_remote_hangup());
    ASSERT_TRUE(run(calls->answer_with_follow_ups()).ok());
    ASSERT_TRUE(ended.get().ok()) << "the caller's BYE ended the call";
    const std::optional<int> status = sipp.value().wait_for(20s);
    EXPECT_EQ(status, 0) << sipp.value().errors() << sipp.value().screen() << sipp.value().messages();
    EXPECT_EQ(holds.seen(), (std::vector<bool>{true, false}));
    run(client.close_connection());
    const std::filesystem::path pcap = capture.value().stop();

    const std::vector<rig::SipPacket> sip = sip_of(pcap);
    // A request (status 0) to us with exactly this CSeq, e.g. "2 INVITE".
    const auto request = [&](const std::string& cseq) {
        return find_sip(sip, [&](const rig::SipPacket& m) {
            return m.status() == 0 && m.dst_ip == rig::rig_environment()->our_ip && m.header("CSeq") == cseq;
        });
    };
    // Our 200 with exactly that CSeq.
    const auto our_ok = [&](const std::string& cseq) {
        return find_sip(sip, [&](const rig::SipPacket& m) {
            return m.status() == 200 && m.src_ip == rig::rig_environment()->our_ip && m.header("CSeq") == cseq;
        });
    };
    // Scenarios with "update" in their name hold by UPDATE, the rest by re-INVITE; CSeq 2 is the
    // hold, 3 the resume.
    const std::string method = std::string(c.scenario).find("update") != std::string::npos ? "UPDATE" : "INVITE";
    const rig::SipPacket* hold = request("2 " + method);
    const rig::SipPacket* resume = request("3 " + method);
    ASSERT_NE(hold, nullptr);
    ASSERT_NE(resume, nullptr);
    const rig::SipPacket* hold_ok = our_ok("2 " + method);
    const rig::SipPacket* resume_ok = our_ok("3 " + method);
    ASSERT_NE(hold_ok, nullptr);
    ASSERT_NE(resume_ok, nullptr);
    // Per case: a=inactive to an inactive hold, a=recvonly to a sendonly one and to the zero
    // address offered sendrecv.
    EXPECT_NE(hold_ok->body().find(c.our_answer), std::string::npos) << hold_ok->text;
    EXPECT_NE(resume_ok->body().find("a=sendrecv"), std::string::npos) << resume_ok->text;

    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok()) << packets.error().detail;
    double last_before_resume = 0;
    int before_hold = 0;
    std::optional<double> first_after_resume;
    for (const rig::RtpPacketInfo& packet : packets.value()) {
        if (packet.src_ip != rig().our_ip) continue;
        // At least 50 packets before the hold show our stream ran.
        if (packet.time_s < hold->time_s) ++before_hold;
        if (packet.time_s < resume->time_s) last_before_resume = std::max(last_before_resume, packet.time_s);
        if (packet.time_s > resume->time_s && !first_after_resume) first_after_resume = packet.time_s;
    }
    std::printf("%s: hold -> our RTP stopped: %.0f ms\n", c.name, (last_before_resume - hold->time_s) * 1000);
    EXPECT_GE(before_hold, 50);
    EXPECT_LT(last_before_resume - hold->time_s, 0.5) << "our RTP stopped with the far end's hold";
    ASSERT_TRUE(first_after_resume.has_value()) << "RTP again after the resume";
    EXPECT_LT(*first_after_resume - resume->time_s, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, SippHoldsTest,
    ::testing::Values(PeerHoldCase{"ReinviteInactive", "uac_peer_hold", nullptr, "inactive", "a=inactive"},
                      PeerHoldCase{"ReinviteZeroAddress", "uac_peer_hold", "0.0.0.0", "sendrecv", "a=recvonly"},
                      PeerHoldCase{"UpdateSendonly", "uac_peer_update_hold", nullptr, "sendonly", "a=recvonly"},
                      PeerHoldCase{"UpdateInactive", "uac_peer_update_hold", nullptr, "inactive", "a=inactive"}),
    [](const ::testing::TestParamInfo<PeerHoldCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// sipp as the far end of our calls

struct UasCase {
    const char* scenario;
    // A prefix of the dial's error text; "" accepts any error.
    std::optional<std::string> dial_error;  // nothing: the call connects and we hang up
    bool wait_for_remote_bye = false;
    // Sent one by one once the call connects.
    std::string digits{};
    // A 200 without Contact leaves the ACK and BYE to the dialled URI, which this proxy does not
    // route back to sipp: sipp then ends its call as failed, and our capture tells the outcome.
    bool without_contact = false;
    // Our hold's re-INVITE gets no answer, then we hang up.
    bool hold_left_unanswered = false;
    // What send_dtmf gives for each digit: nothing for success, else the error's text.
    std::optional<std::string> dtmf_error{};
    // The payload number the digits must arrive under as telephone events in our stream.
    std::optional<int> keys_in_stream{};
};

void PrintTo(const UasCase& c, std::ostream* out) { *out << c.scenario; }

class SippAnswersTest : public SipCallRigTest, public ::testing::WithParamInterface<UasCase> {};

TEST_P(SippAnswersTest, OurCallFollowsTheScenario) {
    const UasCase& c = GetParam();
    const std::string user = std::string("sipp-") + c.scenario;
    Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uas, c.scenario, user);
    ASSERT_TRUE(sipp.ok()) << sipp.error().detail;
    // UDP is captured only when keys in the stream are checked; otherwise only our SIP over TCP.
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, c.scenario, c.keys_in_stream ? "tcp or udp" : "tcp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    std::unique_ptr<SipCallTransport> calls = own_transport(line());
    Result<std::vector<call::Command>> dialled = run(dial_result(calls->dial(std::string("rig-") + c.scenario, user, {})));
    if (c.dial_error) {
        ASSERT_FALSE(dialled.ok());
        // rfind(prefix, 0) == 0: the detail starts with the expected text.
        EXPECT_EQ(dialled.error().detail.rfind(*c.dial_error, 0), 0u) << dialled.error().to_string();
    } else {
        ASSERT_TRUE(dialled.ok()) << dialled.error().to_string();
        for (const char digit : c.digits) {
            SCOPED_TRACE(digit);
            Status keyed = run(calls->send_dtmf(static_cast<char32_t>(digit)));
            if (c.dtmf_error) {
                ASSERT_FALSE(keyed.ok());
                EXPECT_EQ(keyed.error().detail, *c.dtmf_error);
            } else {
                ASSERT_TRUE(keyed.ok()) << keyed.error().to_string();
            }
            // Keys sent by INFO get 100 ms between them; keys in the stream follow each other
            // directly.
            if (!c.keys_in_stream) std::this_thread::sleep_for(100ms);
        }
        if (c.dtmf_error) {
            EXPECT_TRUE(run(calls->dialog_info()).has_value()) << "a refused key leaves the call up";
        }
        if (c.hold_left_unanswered) {
            std::this_thread::sleep_for(500ms);
            // Started as a task: its re-INVITE gets no answer, so it would not return by itself.
            auto holding = start(calls->hold());
            // sipp's trace holds the first INVITE and then, once it came, the hold's.
            ASSERT_TRUE(rig::wait_until(
                [&] {
                    const std::string trace = sipp.value().messages();
                    std::size_t invites = 0;
                    // Counts INVITE request lines in sipp's trace; two means the hold's re-INVITE
                    // reached sipp.
                    for (std::size_t at = trace.find("\nINVITE "); at != std::string::npos; at = trace.find("\nINVITE ", at + 1))
                        ++invites;
                    return invites >= 2;
                },
                5s))
                << sipp.value().messages();
            const auto hangup_at = std::chrono::steady_clock::now();
            ASSERT_TRUE(run(calls->hangup()).ok());
            // The hang-up must return in under a second although the re-INVITE is pending.
            EXPECT_LT(std::chrono::steady_clock::now() - hangup_at, 1s) << "the hang-up waited for the re-INVITE";
            EXPECT_FALSE(run(calls->dialog_info()).has_value()) << "the call ended";
            // The hold task ends within a second of the hang-up, with an error.
            EXPECT_TRUE(rig::wait_until([&] { return holding.done(); }, 1s)) << "the hold was dropped with the call";
            EXPECT_FALSE(holding.get().ok()) << "the hold did not happen";
        } else if (c.wait_for_remote_bye) {
            Result<call::Command> ended = run(calls->wait_for_remote_hangup());
            ASSERT_TRUE(ended.ok()) << ended.error().to_string();
        } else {
            std::this_thread::sleep_for(500ms);
            ASSERT_TRUE(run(calls->hangup()).ok());
        }
    }
    const std::optional<int> status = sipp.value().wait_for(20s);
    const std::filesystem::path pcap = capture.value().stop();
    const std::vector<rig::SipPacket> sip = sip_of(pcap);
    // Without Contact, our ACK and BYE go to the dialled URI; sipp's status is not checked here,
    // the capture is.
    if (c.without_contact) {
        const rig::SipPacket* ack = find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("ACK"); });
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(ack->start_line(), "ACK " + rig().uri_of(user) + " SIP/2.0");
        const rig::SipPacket* bye = find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("BYE"); });
        ASSERT_NE(bye, nullptr);
        EXPECT_EQ(bye->start_line(), "BYE " + rig().uri_of(user) + " SIP/2.0");
        return;
    }
    EXPECT_EQ(status, 0) << sipp.value().errors() << sipp.value().screen() << sipp.value().messages();
    if (c.hold_left_unanswered) {
        // The BYE left at once, and nothing of ours followed it.
        std::vector<const rig::SipPacket*> reinvites;
        const rig::SipPacket* bye = nullptr;
        for (const rig::SipPacket& m : sip) {
            // Our requests only.
            if (m.src_ip != rig().our_ip || m.status() != 0) continue;
            if (m.is_request("INVITE") && m.header("To").value_or("").find("tag=") != std::string::npos)
                reinvites.push_back(&m);
            if (m.is_request("BYE")) bye = &m;
        }
        ASSERT_EQ(reinvites.size(), 1u) << "one re-INVITE: the hold, never a resume";
        ASSERT_NE(bye, nullptr);
        std::printf("hold unanswered -> BYE %.0f ms after the re-INVITE\n", (bye->time_s - reinvites[0]->time_s) * 1000);
        // The BYE left within a second of the hold's re-INVITE.
        EXPECT_LT(bye->time_s - reinvites[0]->time_s, 1.0);
        for (const rig::SipPacket& m : sip)
            if (m.src_ip == rig().our_ip && m.status() == 0 && m.time_s > bye->time_s)
                ADD_FAILURE() << "sent after the BYE: " << m.start_line();
    }
    if (!c.digits.empty()) {
        std::size_t infos = 0;
        for (const rig::SipPacket& m : sip) infos += m.is_request("INFO") ? 1 : 0;
        // One INFO per digit, or none when keys go in the stream.
        EXPECT_EQ(infos, c.keys_in_stream ? 0u : c.digits.size());
    }
    if (c.keys_in_stream) {
        Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
        ASSERT_TRUE(packets.ok());
        const std::vector<KeyInStream> keys = keys_in_stream(packets.value(), rig().our_ip, *c.keys_in_stream);
        ASSERT_EQ(keys.size(), c.digits.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            SCOPED_TRACE(c.digits[i]);
            expect_key(keys[i], media::dtmf_event_code(static_cast<char32_t>(c.digits[i])).value_or(99), packets.value(),
                       rig().our_ip);
        }
    }
    // Only the PCMA-only answer: it is acknowledged, then the call is ended with BYE.
    if (c.dial_error && std::string(c.scenario) == "uas_answer_pcma_only") {
        // The unusable answer was acknowledged, then the call ended.
        EXPECT_NE(find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("ACK"); }), nullptr);
        EXPECT_NE(find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("BYE"); }), nullptr);
    }
}

// The first case's dial error is the far end's 486; the PCMA-only case accepts any dial error;
// uas_info_501 expects each of its keys refused with the far end's 501.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SippAnswersTest,
    ::testing::Values(UasCase{"uas_486_after_180", "SIP INVITE failed with 486 Busy Here"},
                      UasCase{"uas_200_no_contact", std::nullopt, false, "", true},
                      UasCase{"uas_200_no_sdp", std::nullopt},
                      UasCase{"uas_answer_pcma_only", ""},
                      UasCase{"uas_record_route", std::nullopt},
                      UasCase{"uas_bye_other_call_id", std::nullopt, true},
                      UasCase{"uas_info", std::nullopt, false, "0123456789*#ABCD"},
                      UasCase{"uas_hold_unanswered", std::nullopt, false, "", false, true},
                      UasCase{"uas_info_501", std::nullopt, false, "17", false, false,
                              "the far end refused the DTMF digit: 501 Not Implemented"},
                      UasCase{"uas_keys_in_stream", std::nullopt, false, "0123456789*#ABCD", false, false, std::nullopt,
                              100}),
    [](const ::testing::TestParamInfo<UasCase>& info) { return std::string(info.param.scenario); });

// ---------------------------------------------------------------------------------------------
// sipp calling our registered line

struct UacCase {
    const char* scenario;
    // RefusedAtOnce: the INVITE never rings (refused before any 180) and the line keeps listening.
    // AnswerAfterForgedCancel: a CANCEL that is not the caller's comes while ringing; once refused,
    // the still ringing call is answered.
    enum class Then { Answer, Reject, AwaitCancel, RefusedAtOnce, AnswerAfterForgedCancel } then;
    bool wait_for_remote_bye = false;
    // sipp's header check reads only the first Record-Route line, while our 200 repeats the set one
    // line per entry as it came: the set is checked from our capture instead of sipp's status.
    bool record_route_from_capture = false;
    // A response our line must have sent (seen in our capture).
    std::optional<int> our_status{};
    // Lines our 200 to the INVITE must hold.
    std::vector<std::string> our_200_has{};
    // What RTP crossed once answered: both ways, or only the caller's (it offered a=sendonly).
    enum class Rtp { Unchecked, BothWays, TheirsOnly } rtp = Rtp::Unchecked;
};

void PrintTo(const UacCase& c, std::ostream* out) { *out << c.scenario; }

class SippCallsTest : public SipCallRigTest, public ::testing::WithParamInterface<UacCase> {};

TEST_P(SippCallsTest, OurLineAnswersAsTheScenarioExpects) {
    const UacCase& c = GetParam();
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, c.scenario, "udp or tcp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    RegistrationClient client(line("PCMU"));
    std::unique_ptr<SipCallTransport> calls = registered_transport(line("PCMU"), client);
    auto waited = start(calls->wait_for_inbound_invite());
    Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uac, c.scenario, rig().user);
    ASSERT_TRUE(sipp.ok()) << sipp.error().detail;
    if (c.then == UacCase::Then::RefusedAtOnce) {
        const std::optional<int> status = sipp.value().wait_for(20s);
        // The INVITE never rang, so the wait for one is still open and is aborted.
        EXPECT_FALSE(waited.done()) << "nothing rang";
        waited.handle.abort();
        run(client.close_connection());
        const std::vector<rig::SipPacket> sip = sip_of(capture.value().stop());
        EXPECT_EQ(status, 0) << sipp.value().errors() << sipp.value().screen() << sipp.value().messages();
        // No 180, and our refusal from our address: 488 to the PCMA-only and GSM-only offers, 420
        // in uac_require_timer.
        EXPECT_EQ(find_sip(sip, [](const rig::SipPacket& m) { return m.status() == 180; }), nullptr) << "no ringing";
        EXPECT_NE(find_sip(sip, [&](const rig::SipPacket& m) {
                      return m.status() == c.our_status && m.src_ip == rig::rig_environment()->our_ip;
                  }),
                  nullptr)
            << "no " << *c.our_status << " from our line";
        return;
    }
    Result<call::Command> ringing = waited.get();
    ASSERT_TRUE(ringing.ok()) << ringing.error().to_string();
    if (c.then == UacCase::Then::AnswerAfterForgedCancel) {
        // Waits for a CANCEL while sipp sends its forged one; the 481 in sipp's trace shows the
        // CANCEL was refused.
        auto cancel_wait = start(calls->wait_for_inbound_cancel());
        ASSERT_TRUE(rig::wait_until(
            [&] { return sipp.value().messages().find("\nSIP/2.0 481 ") != std::string::npos || cancel_wait.done(); },
            10s))
            << sipp.value().messages();
        // The forged CANCEL must not end the ringing; the wait is aborted and the call answered
        // below.
        EXPECT_FALSE(cancel_wait.done()) << "the forged CANCEL ended the ringing";
        cancel_wait.handle.abort();
    }
    switch (c.then) {
        case UacCase::Then::AnswerAfterForgedCancel:
        case UacCase::Then::Answer: {
            // Started before answering, to catch the caller's BYE.
            auto ended = start(calls->wait_for_remote_hangup());
            Result<std::vector<call::Command>> answered = run(calls->answer_with_follow_ups());
            ASSERT_TRUE(answered.ok()) << answered.error().to_string();
            if (c.wait_for_remote_bye) {
                ASSERT_TRUE(ended.get().ok());
            } else {
                std::this_thread::sleep_for(1s);
                ASSERT_TRUE(run(calls->hangup()).ok());
                // Our own hang-up brings no far-end BYE, so the wait is aborted.
                ended.handle.abort();
            }
            break;
        }
        case UacCase::Then::Reject:
            ASSERT_TRUE(run(calls->reject()).ok());
            break;
        case UacCase::Then::AwaitCancel: {
            Result<bool> cancelled = run(calls->wait_for_inbound_cancel());
            ASSERT_TRUE(cancelled.ok());
            // true: the caller cancelled.
            EXPECT_TRUE(*cancelled);
            break;
        }
        case UacCase::Then::RefusedAtOnce:
            break;  // ended above
    }
    const std::optional<int> status = sipp.value().wait_for(20s);
    run(client.close_connection());
    const std::vector<rig::SipPacket> sip = sip_of(capture.value().stop());
    if (c.record_route_from_capture) {
        const rig::SipPacket* ok = find_sip(sip, [](const rig::SipPacket& m) {
            return m.status() == 200 && m.header("CSeq").value_or("").find("INVITE") != std::string::npos;
        });
        ASSERT_NE(ok, nullptr);
        const std::vector<std::string> routes = ok->headers("Record-Route");
        // At least two Record-Route lines, the last naming near-proxy.
        ASSERT_GE(routes.size(), 2u);
        EXPECT_NE(routes.back().find("sip:near-proxy@"), std::string::npos) << ok->text;
        const rig::SipPacket* bye = find_sip(sip, [](const rig::SipPacket& m) { return m.is_request("BYE"); });
        ASSERT_NE(bye, nullptr);
        // Our BYE follows the route set.
        EXPECT_FALSE(bye->headers("Route").empty());
        EXPECT_NE(find_sip(sip, [](const rig::SipPacket& m) {
                      return m.status() == 200 && m.header("CSeq").value_or("").find("BYE") != std::string::npos;
                  }),
                  nullptr)
            << "the BYE along the route set reached sipp and was answered";
        return;
    }
    EXPECT_EQ(status, 0) << sipp.value().errors() << sipp.value().screen() << sipp.value().messages();
    if (!c.our_200_has.empty()) {
        const rig::SipPacket* ok = find_sip(sip, [](const rig::SipPacket& m) {
            return m.status() == 200 && m.header("CSeq").value_or("").find("INVITE") != std::string::npos &&
                   m.src_ip == rig::rig_environment()->our_ip;
        });
        ASSERT_NE(ok, nullptr);
        for (const std::string& wanted : c.our_200_has)
            EXPECT_NE(ok->body().find("\r\n" + wanted), std::string::npos) << wanted << " in\n" << ok->text;
    }
    if (c.rtp != UacCase::Rtp::Unchecked) {
        // The stopped capture's file, read again for streams.
        Result<std::vector<rig::RtpStream>> streams = rig::rtp_streams(capture.value().path());
        ASSERT_TRUE(streams.ok()) << streams.error().detail;
        int ours = 0, theirs = 0;
        for (const rig::RtpStream& stream : streams.value()) {
            if (stream.src_ip == rig().our_ip) ours += stream.packets;
            if (stream.dst_ip == rig().our_ip) theirs += stream.packets;
        }
        // BothWays wants at least 50 packets of ours; TheirsOnly wants none.
        if (c.rtp == UacCase::Rtp::BothWays) EXPECT_GE(ours, 50);
        else EXPECT_EQ(ours, 0) << "we sent to a caller that takes no audio";
        EXPECT_GE(theirs, 50);
    }
    if (c.our_status) {
        EXPECT_NE(find_sip(sip, [&](const rig::SipPacket& m) {
                      return m.status() == *c.our_status && m.src_ip == rig::rig_environment()->our_ip;
                  }),
                  nullptr)
            << "no " << *c.our_status << " from our line";
    }
}

// Fields by position: then, wait_for_remote_bye, record_route_from_capture, our_status,
// our_200_has, rtp.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, SippCallsTest,
    ::testing::Values(UacCase{"uac_no_call_id", UacCase::Then::Answer, true, false, 400},
                      UacCase{"uac_cancel_while_ringing", UacCase::Then::AwaitCancel, false, false, 487},
                      UacCase{"uac_expect_486", UacCase::Then::Reject, false, false, 486},
                      UacCase{"uac_offer_pcma_only", UacCase::Then::RefusedAtOnce, false, false, 488},
                      UacCase{"uac_offer_gsm_only", UacCase::Then::RefusedAtOnce, false, false, 488},
                      UacCase{"uac_require_timer", UacCase::Then::RefusedAtOnce, false, false, 420},
                      UacCase{"uac_record_route", UacCase::Then::Answer, false, true},
                      UacCase{"uac_bye_other_call_id", UacCase::Then::Answer, true},
                      UacCase{"uac_late_offer", UacCase::Then::Answer, true, false, std::nullopt,
                              {"m=audio"}, UacCase::Rtp::BothWays},
                      UacCase{"uac_offer_audio_video", UacCase::Then::Answer, true, false, std::nullopt,
                              {"m=audio", "m=video 0 RTP/AVP 96"}, UacCase::Rtp::BothWays},
                      UacCase{"uac_offer_sendonly", UacCase::Then::Answer, true, false, std::nullopt,
                              {"a=recvonly"}, UacCase::Rtp::TheirsOnly},
                      UacCase{"uac_forged_cancel", UacCase::Then::AnswerAfterForgedCancel, true, false, 481}),
    [](const ::testing::TestParamInfo<UacCase>& info) { return std::string(info.param.scenario); });

// ---------------------------------------------------------------------------------------------
// A far end that vanishes

// sipp killed mid-call: its RTP stops and its port answers ICMP port unreachable. With shortened
// limits, the core is told that no audio comes, then ends the call as lost with a BYE well before
// the silence limit, and sends no RTP after it.
TEST_F(SipCallRigTest, AFarEndKilledMidCallIsToldSilentThenEndedAsLostWithABye) {
    const std::string user = "sipp-vanishing";
    Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uas, "uas_answer", user);
    ASSERT_TRUE(sipp.ok()) << sipp.error().detail;
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "far_end_killed", "udp or tcp");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    // Limits shortened: no audio told after 2 s, the call ended after 3 s against an unreachable
    // port or after 30 s of silence, checked every 250 ms.
    SipCallOptions options;
    options.remote_silence.no_audio = 2s;
    options.remote_silence.unreachable = 3s;
    options.remote_silence.lost = 30s;
    options.remote_silence.check_every = 250ms;
    auto calls = std::make_unique<SipCallTransport>(line("PCMU"), media_, options);
    Result<std::vector<call::Command>> dialled = run(dial_result(calls->dial("rig-far-end-killed", user, {})));
    ASSERT_TRUE(dialled.ok()) << dialled.error().to_string();
    auto first = start(calls->wait_for_remote_hangup());
    // 1.5 s, under the 2 s limit: sipp's tone keeps the call from being told silent.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(first.done()) << "sipp's tone counts as audio";

    ASSERT_TRUE(sipp.value().kill_now());
    const auto killed_at = std::chrono::steady_clock::now();
    const auto since_kill = [&] { return std::chrono::steady_clock::now() - killed_at; };
    Result<call::Command> silent = first.get();
    const auto told_after = since_kill();
    ASSERT_TRUE(silent.ok()) << silent.error().to_string();
    EXPECT_EQ(silent.value(), call::Command(call::cmd::RemoteAudio{false}));
    // The 2 s no-audio limit less one 250 ms check interval gives the lower bound of 1750 ms.
    EXPECT_GE(told_after, 1750ms);
    EXPECT_LT(told_after, 4s);

    Result<call::Command> ended = run(calls->wait_for_remote_hangup());
    const auto ended_after = since_kill();
    ASSERT_TRUE(ended.ok()) << ended.error().to_string();
    EXPECT_EQ(ended.value(), call::Command(call::cmd::RemoteHangup{std::nullopt, "lost"}));
    // The 3 s unreachable limit less one check gives 2750 ms; well under 30 s shows the silence
    // limit did not end it.
    EXPECT_GE(ended_after, 2750ms) << "ended by the unreachable port's limit";
    EXPECT_LT(ended_after, 10s) << "ended by the unreachable port, long before the silence limit";
    // No dialog remains after the lost call.
    EXPECT_FALSE(run(calls->dialog_info()).has_value());
    std::this_thread::sleep_for(500ms);
    (void)sipp.value().wait_for(5s);
    const std::filesystem::path pcap = capture.value().stop();

    const std::vector<rig::SipPacket> sip = sip_of(pcap);
    const std::string ours = rig::rig_environment()->our_ip;
    const rig::SipPacket* bye =
        find_sip(sip, [&](const rig::SipPacket& m) { return m.is_request("BYE") && m.src_ip == ours; });
    ASSERT_NE(bye, nullptr) << "our BYE";
    Result<std::vector<rig::RtpPacketInfo>> packets = rig::rtp_packets(pcap);
    ASSERT_TRUE(packets.ok());
    std::size_t sent = 0;
    for (const rig::RtpPacketInfo& packet : packets.value()) {
        if (packet.src_ip != ours) continue;
        ++sent;
        // None of our RTP more than 0.1 s after our BYE.
        EXPECT_LT(packet.time_s, bye->time_s + 0.1) << "RTP of ours after the BYE";
    }
    EXPECT_GT(sent, 50u) << "our stream ran before";
}

}  // namespace
}  // namespace velmara::sip
