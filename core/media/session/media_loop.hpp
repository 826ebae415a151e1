#pragma once
// The arithmetic of the media tasks, kept free of sockets and timers so that it can be tested with
// tables: transmit gain, frame fitting, the outbound RTP header sequence, tick pacing, the
// lateness drop, source latching, the datagrams a tick takes and the health report deltas.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/media/rtp.hpp"
#include "core/media/sdp.hpp"

namespace velmara::media {

// ----- transmit gain

// The linear factor for a `VELMARA_TX_GAIN_DB` value: absent, blank, unparsable or non-finite text
// is 0 dB (factor exactly 1). The number is a decimal with optional sign, fraction and exponent.
float tx_gain_from_text(std::optional<std::string_view> text);

// Scales every sample by `factor`, rounding half away from zero and clamping to -32000..32000.
// A factor that is not finite or within one float epsilon of 1 leaves the samples untouched.
void apply_gain(std::span<std::int16_t> samples, float factor);

// Copies `from` into `to` (cut when longer, the rest of `to` zero-filled when shorter); returns
// `to.size()`. The media tasks use it to give every frame exactly the profile's sample count.
std::size_t fit_frame(std::span<const std::int16_t> from, std::span<std::int16_t> to);

// ----- outbound RTP stream

struct RtpHeaderFields {
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    bool marker = false;

    bool operator==(const RtpHeaderFields&) const = default;
};

// Sequence number, timestamp and pending marker of one outbound stream. The first packet carries
// the marker (RFC 3551: the start of a talkspurt); a frame that is not sent (dropped for lateness,
// or while the call may not send) skips its timestamp and marks the next packet; the sequence
// never has a gap.
class OutboundStream {
public:
    OutboundStream(std::uint32_t ssrc, std::uint16_t first_sequence, std::uint32_t first_timestamp,
                   std::uint32_t timestamp_step)
        : ssrc_(ssrc), sequence_(first_sequence), timestamp_(first_timestamp), step_(timestamp_step) {}

    // The header of the next packet; advances sequence and timestamp and clears the marker.
    RtpHeaderFields next_packet();
    // A frame that is not sent: its timestamp is skipped and the next packet carries the marker.
    void skip_frame();

    std::uint32_t ssrc() const { return ssrc_; }

private:
    std::uint32_t ssrc_;
    std::uint16_t sequence_;
    std::uint32_t timestamp_;
    std::uint32_t step_;
    bool pending_marker_ = true;
};

// ----- keypad digits as telephone events (RFC 4733)

// A key sounds for 100 ms, updated at every media tick; its final packet goes three times, and
// at least 40 ms of audio separate two keys, so that a receiver that turns them into tones hears
// two. The volume is -10 dBm0, a typical keypad's.
inline constexpr std::uint32_t kEventTicks = 5;
inline constexpr std::uint32_t kEventEndRepeats = 3;
inline constexpr std::uint32_t kEventGapTicks = 2;
inline constexpr std::uint8_t kEventVolume = 10;

// One packet of a key, sent in place of a tick's audio on the same stream.
struct EventPacket {
    // The stream's sequence number; the key's start timestamp; the marker on its first packet.
    RtpHeaderFields header;
    TelephoneEvent payload;
    bool last = false;  // the key's final packet has gone out
};

// The key (if any) an outbound stream carries instead of its audio, one at a time: its timestamp
// is the stream's at the key's first packet and stays so, its duration grows by one tick per
// packet, and the ticks of the key advance the stream's timestamps as audio would, so the audio
// after it goes on where it would have been.
class EventTrain {
public:
    explicit EventTrain(std::uint32_t timestamp_step) : step_(timestamp_step) {}

    // No key under way and the gap after the last one has passed: a new one may begin.
    bool ready() const { return !event_ && gap_ == 0; }
    bool busy() const { return event_.has_value(); }
    // Starts `event` at the next sent tick; ignored unless ready().
    void begin(std::uint8_t event);
    // A tick the stream sends: the key's next packet, taking the stream's next header, or nothing
    // (the tick carries audio).
    std::optional<EventPacket> on_sent_tick(OutboundStream& stream);
    // The stream may no longer send: the key under way is given up.
    void abandon();

private:
    std::uint32_t step_;
    std::optional<std::uint8_t> event_;
    std::uint32_t start_timestamp_ = 0;
    std::uint32_t packets_ = 0;
    std::uint32_t gap_ = 0;
};

// ----- pacing

using MediaClock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kMediaTick{20};
inline constexpr std::chrono::milliseconds kLateFrameLimit{400};
inline constexpr std::chrono::seconds kHealthPeriod{5};

// Media ticks stay on the grid: the next deadline is the previous one plus 20 ms, whenever the
// tick was handled, so missed ticks fire back to back until the grid is caught up.
inline MediaClock::time_point next_media_deadline(MediaClock::time_point due) { return due + kMediaTick; }

// A frame handled more than 400 ms after its deadline is dropped instead of sent.
inline bool frame_too_late(MediaClock::time_point due, MediaClock::time_point now) {
    return now - due > kLateFrameLimit;
}

// The health report is not caught up: a late report moves the next one to 5 s after it.
inline MediaClock::time_point next_health_deadline(MediaClock::time_point due, MediaClock::time_point handled) {
    return (handled > due ? handled : due) + kHealthPeriod;
}

// ----- inbound packets

// Inbound media is taken only from the host that the remote description named; its port may
// move (symmetric RTP), so the port is not compared.
bool accepts_rtp_source(const SocketAddress& signalled_remote, const SocketAddress& source);

// The live call takes the datagrams that arrived off its socket once per media tick, at most this
// many: a flood, or a socket that fails at once every time, cannot hold the task; what is left
// waits for the next tick.
inline constexpr std::size_t kMaxDatagramsPerTick = 32;

// ----- health report

struct HealthDeltas {
    std::uint64_t tx_delta = 0;
    std::uint64_t rx_delta = 0;
};

// Counts since the previous report; each saturates at 0 should the counters have been reset.
HealthDeltas health_deltas(std::uint64_t sent, std::uint64_t received, std::uint64_t last_sent,
                           std::uint64_t last_received);

}  // namespace velmara::media
