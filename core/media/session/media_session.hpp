#pragma once
// The media session: the one object through which SIP signalling uses media. A session owns the
// call's RTP socket, its audio source and sink, and while started one media task on the runtime:
// the live-call task (RTP over UDP every 20 ms) or, for tests, the loopback task.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/media/audio/audio_device.hpp"
#include "core/media/sdp.hpp"
#include "core/runtime/channels.hpp"

namespace velmara::media {

// Log target of the media session and its tasks.
inline constexpr const char* kMediaSessionLogTarget = "velmara_core::media::session";

// True only when the variable is set to exactly "1", "true", "TRUE", "yes" or "YES" (read at the
// moment of the call, nothing trimmed).
bool env_flag(const char* name);

// The transmit gain from `VELMARA_TX_GAIN_DB`, as a linear factor (1 when unset or unusable).
float read_tx_gain();

// Counters of the current or last run of a session's media task.
struct RtpSessionState {
    std::uint64_t frames_sent = 0;      // packets handed to the socket without error (loopback: frames looped)
    std::uint64_t frames_received = 0;  // inbound packets accepted and played (loopback: frames looped)
    // RTP packets from the far end of any payload type (comfort noise and events included), and the
    // ICMP reports that a packet of ours found no port open there: the signs that the far end is
    // still there, or gone.
    std::uint64_t rtp_heard = 0;
    std::uint64_t port_unreachable = 0;

    bool operator==(const RtpSessionState&) const = default;
};

// What a negotiated payload type means for the media task. The RTP clock of both codecs runs at
// 8000 Hz, so G.722 advances the timestamp by 160 per 20 ms frame although it carries 320 samples.
struct RtpMediaProfile {
    std::uint32_t media_sample_rate = 8000;
    std::uint32_t frame_samples = 160;
    std::uint32_t timestamp_step = 160;
    std::uint8_t payload_type = 0;
    AudioCodec codec = AudioCodec::Pcmu;

    bool operator==(const RtpMediaProfile&) const = default;
};

// PCMU (0) and G.722 (9); nothing for any other payload type.
std::optional<RtpMediaProfile> rtp_media_profile(std::uint8_t payload_type);

// Held for the duration of an activity; releasing it ends the activity.
class ActivityGuard {
public:
    virtual ~ActivityGuard() = default;
};

// Told when a live call's media begins (the guard it returns is kept until the media task ends).
class ActivityHook {
public:
    virtual ~ActivityHook() = default;
    virtual std::unique_ptr<ActivityGuard> begin(std::string_view label) = 0;
};

class NoopActivityHook final : public ActivityHook {
public:
    std::unique_ptr<ActivityGuard> begin(std::string_view label) override;
};

class MediaSession {
public:
    virtual ~MediaSession() = default;

    // The port the RTP socket is bound to; the same for the whole life of the session.
    virtual std::uint16_t local_port() const = 0;

    // Starts the media task towards `remote` (the RTP address of the remote description) with the
    // negotiated payload type. Errors: "RTP session already started",
    // "unsupported RTP payload type {}; expected PCMU (0) or G722 (9)".
    virtual boost::asio::awaitable<Status> start(SocketAddress remote, std::uint8_t payload_type) = 0;

    // Stops the media task and waits for its end; a session never started only logs its counts.
    // Error: "RTP session task failed: {}" when the task ended abnormally.
    virtual boost::asio::awaitable<Status> stop() = 0;

    // A muted live call keeps sending packets, of encoded silence, from the next frame on.
    virtual void set_muted(bool muted) = 0;

    // Where the stream goes and whether it may send, from the next frame on: what the latest offer
    // and answer of the call allow. A stream that may not send sends nothing (its timestamps go on,
    // and the first packet after carries the marker). Before start it sets what start begins with
    // (start's own address then wins).
    virtual void redirect(SocketAddress remote, bool sending) = 0;

    // The counters of the current or last run of the media task.
    virtual RtpSessionState counters() const = 0;

    // Sends a keypad key as telephone events (RFC 4733) on the live stream, with `payload_type`,
    // in place of the audio of the ticks it lasts; keys queue behind one another. `event` is the
    // key's code (dtmf_event_code). The receiver gets the outcome once the key's last packet has
    // gone: success, or "the key was not sent: the call's media stopped" / "the key was not sent:
    // the stream may not send" when that came first. A session carrying no live stream says
    // "no RTP stream to carry the key" at once.
    virtual runtime::OneShotReceiver<Status> send_event(std::uint8_t event, std::uint8_t payload_type);
};

class MediaFactory {
public:
    virtual ~MediaFactory() = default;
    // Errors: "failed to bind RTP socket: {}", "failed to read RTP local addr: {}".
    virtual boost::asio::awaitable<Result<std::unique_ptr<MediaSession>>> open_session() = 0;
};

class RtpMediaSession;

// Opens sessions on the default audio devices (falling back to a tone and a discarding sink when
// they cannot be opened in time, or when `VELMARA_AUDIO_TONE` asks for the tone).
class RtpMediaFactory final : public MediaFactory {
public:
    struct Options {
        AudioHostFactory audio_host = open_portaudio_host;
        std::chrono::milliseconds audio_open_limit = AudioDevice::kOpenTimeLimit;
        // Told, before the session is handed out, that it opened on the tone and discard
        // substitutes because the devices could not be opened (never for VELMARA_AUDIO_TONE).
        std::function<void(const CoreError& error)> on_audio_fallback = {};
    };

    RtpMediaFactory();
    explicit RtpMediaFactory(Options options);

    boost::asio::awaitable<Result<std::unique_ptr<MediaSession>>> open_session() override;
    // The same, with the session's own type (its counters are readable).
    boost::asio::awaitable<Result<std::unique_ptr<RtpMediaSession>>> open_rtp_session();

private:
    Options options_;
};

class RtpMediaSession final : public MediaSession {
public:
    // Binds a new RTP socket on 0.0.0.0 with a system-chosen port, on the runtime behind the
    // awaiting task, and plays from and to `audio`.
    static boost::asio::awaitable<Result<std::unique_ptr<RtpMediaSession>>> open(AudioEndpoints audio);

    ~RtpMediaSession() override;
    RtpMediaSession(const RtpMediaSession&) = delete;
    RtpMediaSession& operator=(const RtpMediaSession&) = delete;

    std::uint16_t local_port() const override;
    boost::asio::awaitable<Status> start(SocketAddress remote, std::uint8_t payload_type) override;
    boost::asio::awaitable<Status> stop() override;
    void set_muted(bool muted) override;
    void redirect(SocketAddress remote, bool sending) override;
    runtime::OneShotReceiver<Status> send_event(std::uint8_t event, std::uint8_t payload_type) override;

    RtpSessionState counters() const override;
    // "0.0.0.0:<port>".
    SocketAddress local_addr() const;

    struct Impl;

private:
    explicit RtpMediaSession(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmara::media
