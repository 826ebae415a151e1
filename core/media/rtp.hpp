#pragma once
// RTP packets with the plain 12-byte header (RFC 3550, version 2): no padding, no header
// extension, no contributing sources, in either direction.

#include "core/common/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmara::media {

inline constexpr std::size_t kRtpHeaderSize = 12;

// A packet whose payload lives elsewhere (in the received datagram, or in a caller's frame
// buffer). The live-call loop uses it to parse and write without touching the heap.
struct RtpView {
    std::span<const std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    bool marker = false;
    std::uint8_t payload_type = 0;

    // Same checks and error texts as RtpPacket::parse; the payload points into `datagram`.
    static Result<RtpView> parse(std::span<const std::uint8_t> datagram);

    std::size_t wire_size() const { return kRtpHeaderSize + payload.size(); }

    // Writes the packet into `out` and returns its length, or 0 (writing nothing) when `out`
    // is shorter than wire_size().
    std::size_t write_into(std::span<std::uint8_t> out) const;
};

struct RtpPacket {
    std::vector<std::uint8_t> payload;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint16_t sequence = 0;
    bool marker = false;
    // Only the low 7 bits go on the wire.
    std::uint8_t payload_type = 0;

    std::vector<std::uint8_t> write() const;
    std::size_t write_into(std::span<std::uint8_t> out) const { return view().write_into(out); }

    // Errors: "RTP packet too short: {} bytes", "unsupported RTP version {}",
    // "unsupported RTP header shape; expected 12-byte RTP/AVP packet" (checked in that order).
    static Result<RtpPacket> parse(std::span<const std::uint8_t> datagram);

    RtpView view() const { return {payload, timestamp, ssrc, sequence, marker, payload_type}; }
    static RtpPacket from_view(const RtpView& view);

    bool operator==(const RtpPacket&) const = default;
};

// ----- named telephone events (RFC 4733 §2.3)

inline constexpr std::size_t kTelephoneEventSize = 4;

// The payload of one telephone-event packet: which event, whether it has ended, its volume and how
// long it has lasted so far.
struct TelephoneEvent {
    std::uint8_t event = 0;      // DTMF: 0-9, 10 for *, 11 for #, 12-15 for A-D
    bool end = false;
    std::uint8_t volume = 0;     // power level in -dBm0, 0 to 63 (only the low 6 bits go on the wire)
    std::uint16_t duration = 0;  // in RTP timestamp units, since the event's start

    std::array<std::uint8_t, kTelephoneEventSize> write() const;
    // Error: "telephone-event payload too short: {} bytes". Bytes past the first four (RFC 4733
    // allows several events in one packet) are not read.
    static Result<TelephoneEvent> parse(std::span<const std::uint8_t> payload);

    bool operator==(const TelephoneEvent&) const = default;
};

// The event code of a keypad digit ("0"-"9", "*", "#", "A"-"D" or "a"-"d"); nothing for any other.
std::optional<std::uint8_t> dtmf_event_code(char32_t digit);

}  // namespace velmara::media
