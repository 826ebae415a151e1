#pragma once
// SDP of the one audio stream a call carries: writing the local description (offer, answer, hold
// and resume re-offers) and reading the remote one, which picks the codec and the RTP address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"

namespace velmara::media {

enum class AudioCodec { Pcmu, G722 };

// The static RTP payload type of a codec: 0 for PCMU, 9 for G.722.
std::uint8_t payload_type(AudioCodec codec);

// An IPv4 or IPv6 address with a port, kept free of any network library so that every layer can
// use it; the media session turns it into its socket library's endpoint.
struct SocketAddress {
    bool is_v6 = false;
    // Network byte order; an IPv4 address uses the first four bytes, the rest stay zero.
    std::array<std::uint8_t, 16> bytes{};
    std::uint16_t port = 0;

    // "192.0.2.10" or "2001:db8::1" (the canonical text forms).
    std::string ip_string() const;
    // "192.0.2.10:5004" or "[2001:db8::1]:5004".
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

// What the remote description says about the audio stream.
struct RemoteMedia {
    SocketAddress rtp_addr;
    std::uint32_t clock_rate = 8000;     // RTP clock rate, 8000 for both codecs
    std::uint32_t sample_rate = 8000;    // 16000 for G.722, 8000 for PCMU
    std::uint32_t frame_samples = 160;   // per 20 ms: 320 for G.722, 160 for PCMU
    AudioCodec codec = AudioCodec::Pcmu;
    std::uint8_t payload_type = 0;       // 9 for G.722, 0 for PCMU

    bool operator==(const RemoteMedia&) const = default;
};

// Codecs to offer, most preferred first: [G722, Pcmu] when any name is "g722" or "g.722" (ASCII
// case-insensitive, untrimmed), else [Pcmu]. PCMU is always there.
std::vector<AudioCodec> codec_preference(const std::vector<std::string>& names);

// The local description. `direction` is "sendrecv" or "inactive". `session_version` is the o= line's
// version: 0 for the first description of a session, higher for every later offer of it.
std::string write_sdp(std::string_view local_ip, std::uint16_t rtp_port, const std::vector<AudioCodec>& codecs,
                      std::string_view direction, std::uint64_t session_version = 0);

// Re-offers inside a dialog. The dialog keeps the o= version and passes a higher one for each new
// offer, so that peers which check the version do not ignore the change.
std::string write_hold_offer(std::string_view local_ip, std::uint16_t rtp_port,
                             const std::vector<std::string>& codec_names, std::uint64_t session_version);
std::string write_resume_offer(std::string_view local_ip, std::uint16_t rtp_port,
                               const std::vector<std::string>& codec_names, std::uint64_t session_version);

// Reads a remote description. `label` is "answer" or "offer" and goes into the error texts.
// Every failure is CoreError::Actor.
Result<RemoteMedia> parse_sdp(std::string_view label, std::string_view sdp,
                              const std::vector<std::string>& codec_names);

// ---- offer and answer inside a call -------------------------------------------------------

// Which way media flows on a stream, as the side that wrote the description sees it.
enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

// "sendrecv", "sendonly", "recvonly", "inactive".
std::string_view direction_text(Direction direction);

// The direction an answer gives a stream offered with `offered` (RFC 3264 §6.1).
Direction mirrored(Direction offered);

// One media line of a remote description, as an answer has to repeat it.
struct MediaLine {
    std::string media;                 // "audio", "video", ...
    std::uint16_t port = 0;
    std::string proto;                 // "RTP/AVP", ...
    std::vector<std::string> formats;  // as written

    bool operator==(const MediaLine&) const = default;
};

// What a remote description, offer or answer, settles for the call's one audio stream.
struct NegotiatedAudio {
    RemoteMedia remote;
    // As the remote side wrote it; a connection address of 0.0.0.0 (the older form of hold,
    // RFC 3264 §8.4) counts as a side that receives nothing.
    Direction direction = Direction::SendRecv;
    // The remote side's payload number for telephone-event/8000, when it has one.
    std::optional<std::uint8_t> telephone_event;
    // Every media line in order, and which one is our stream.
    std::vector<MediaLine> lines;
    std::size_t audio_index = 0;

    // We may send while the remote side receives, and receive while it sends.
    bool we_may_send() const { return direction == Direction::SendRecv || direction == Direction::RecvOnly; }
    bool we_may_receive() const { return direction == Direction::SendRecv || direction == Direction::SendOnly; }

    bool operator==(const NegotiatedAudio&) const = default;
};

// Reads a remote description and picks our stream: the first audio line on RTP/AVP with a port
// and a codec in common. Errors as parse_sdp's; a description where no such line exists fails
// with the first audio line's problem.
Result<NegotiatedAudio> negotiate(std::string_view label, std::string_view sdp,
                                  const std::vector<std::string>& codec_names);

// Our answer to a negotiated offer (RFC 3264 §6): as many media lines as offered, every one but
// our stream refused with port 0; our stream at `rtp_port` with the negotiated codec and the
// offer's telephone-event number, in the mirrored direction, or inactive while `held` by us.
std::string write_answer(const NegotiatedAudio& offer, std::string_view local_ip, std::uint16_t rtp_port,
                         bool held, std::uint64_t session_version);

}  // namespace velmara::media
