/*
 * Holds the media tasks' pure arithmetic. Transmit-gain text is trimmed of Unicode white space,
 * checked against a strict decimal grammar and only then parsed, so doubtful input falls back to 0
 * dB. OutboundStream keeps one stream's sequence, timestamp and pending marker. EventTrain takes
 * its headers from that same stream through next_packet, so key packets and audio share one
 * sequence and one timestamp line, and a tick whose on_sent_tick returns nothing carries audio.
 */
#include "core/media/session/media_loop.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace velmara::media {
namespace {

// Length of the Unicode white-space character that `s` starts with (UTF-8), or 0.
std::size_t leading_space(std::string_view s) {
    // Matches ASCII space and tab through carriage return, two-byte NEL and NO-BREAK SPACE, and
    // the three-byte spaces below; each multi-byte check first makes sure enough bytes remain.
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;  // NEL, NO-BREAK SPACE
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                // U+1680
        if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
            return 3;                                                           // U+2000..200A, 2028, 2029, 202F
        }
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                // U+3000
    }
    return 0;
}

// Length of the Unicode white-space character that `s` ends with (UTF-8), or 0.
std::size_t trailing_space(std::string_view s) {
    // Tries suffixes of 1, 2 and 3 bytes and takes one only when leading_space uses it exactly:
    // for "6" followed by C2 A0, the 1-byte suffix gives 0 and the 2-byte suffix gives 2.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        if (leading_space(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (std::size_t n = leading_space(s)) s.remove_prefix(n);
    while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal float text: sign? (digits [. digits?] | . digits) ([eE] sign? digits)?
bool is_decimal_number(std::string_view s) {
    // Accepts "1.", ".5" and "-2e+3"; rejects ".", "1e", "e5", "inf" and any trailing byte, so
    // from_chars only ever sees a complete number.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

float gain_db_from_text(std::optional<std::string_view> text) {
    if (!text) return 0.0f;
    std::string_view s = trim_unicode(*text);
    if (s.empty() || !is_decimal_number(s)) return 0.0f;
    if (s.front() == '+') s.remove_prefix(1);  // from_chars takes no plus sign
    float db = 0.0f;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), db, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Overflow is infinite and underflow is a vanishing gain: both mean no change.
        return 0.0f;
    }
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(db)) return 0.0f;
    return db;
}

}  // namespace

// Turns decibels into an amplitude ratio: 6 dB gives 10^0.3, about 1.995; -20 dB gives 0.1; 0 dB
// gives exactly 1.
float tx_gain_from_text(std::optional<std::string_view> text) {
    const float db = gain_db_from_text(text);
    return std::pow(10.0f, db / 20.0f);
}

void apply_gain(std::span<std::int16_t> samples, float factor) {
    // The early return near unity keeps the samples bit-identical when no gain is set, instead of
    // passing them through float rounding.
    if (!std::isfinite(factor) || std::fabs(factor - 1.0f) <= std::numeric_limits<float>::epsilon()) return;
    for (auto& s : samples) {
        // std::round rounds halves away from zero: 20000 at factor 2 is 40000, clamped to 32000,
        // and -3 at 0.5 is -1.5, which becomes -2.
        const float scaled = std::round(static_cast<float>(s) * factor);
        s = static_cast<std::int16_t>(std::clamp(scaled, -32000.0f, 32000.0f));
    }
}

std::size_t fit_frame(std::span<const std::int16_t> from, std::span<std::int16_t> to) {
    // 100 samples into a 160-sample frame copies 100 and zeroes 60; 400 samples into 160 copies
    // the first 160.
    const std::size_t n = std::min(from.size(), to.size());
    std::copy_n(from.begin(), n, to.begin());
    std::fill(to.begin() + static_cast<std::ptrdiff_t>(n), to.end(), std::int16_t{0});
    return to.size();
}

RtpHeaderFields OutboundStream::next_packet() {
    RtpHeaderFields fields{sequence_, timestamp_, pending_marker_};
    pending_marker_ = false;
    // The cast wraps 65535 to 0, and the timestamp wraps modulo 2^32 through unsigned arithmetic.
    sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
    timestamp_ += step_;
    return fields;
}

void OutboundStream::skip_frame() {
    // Only the timestamp moves, so the sequence stays gapless while the receiver sees the media
    // time jump.
    timestamp_ += step_;
    pending_marker_ = true;
}

void EventTrain::begin(std::uint8_t event) {
    // A key begun while another runs or the gap lasts is dropped here, not queued.
    if (!ready()) return;
    event_ = event;
    packets_ = 0;
}

std::optional<EventPacket> EventTrain::on_sent_tick(OutboundStream& stream) {
    if (!event_) {
        // The gap counts down only on ticks that reach this call.
        if (gap_ > 0) --gap_;
        return std::nullopt;
    }
    // Taking the stream's header advances its sequence and timestamp as an audio frame would; the
    // stream's pending marker is cleared, and the event packet uses `first` instead.
    RtpHeaderFields header = stream.next_packet();
    const bool first = packets_ == 0;
    if (first) start_timestamp_ = header.timestamp;
    ++packets_;
    // With step 160, packets 1 to 5 carry durations 160 to 800, and packets 6 and 7 repeat 800.
    const std::uint32_t lasted = std::min(packets_, kEventTicks) * step_;
    EventPacket packet;
    packet.header = {header.sequence, start_timestamp_, first};
    packet.payload = {*event_, packets_ >= kEventTicks, kEventVolume,
                      static_cast<std::uint16_t>(std::min<std::uint32_t>(lasted, 0xFFFF))};
    // The end bit first goes on packet 5, and 5 + 3 - 1 = 7, so packets 5, 6 and 7 are the three
    // end packets.
    packet.last = packets_ == kEventTicks + kEventEndRepeats - 1;
    if (packet.last) {
        event_.reset();
        gap_ = kEventGapTicks;
    }
    return packet;
}

void EventTrain::abandon() {
    // gap_ is left unchanged, and it is zero while a key runs, so a new key may begin at once.
    event_.reset();
    packets_ = 0;
}

bool accepts_rtp_source(const SocketAddress& signalled_remote, const SocketAddress& source) {
    // The family and all 16 bytes must match, but not the port.
    return signalled_remote.is_v6 == source.is_v6 && signalled_remote.bytes == source.bytes;
}

HealthDeltas health_deltas(std::uint64_t sent, std::uint64_t received, std::uint64_t last_sent,
                           std::uint64_t last_received) {
    // Sent 120 after 100 gives 20; sent 5 after 100, following a reset, gives 0 instead of
    // wrapping.
    return {sent > last_sent ? sent - last_sent : 0, received > last_received ? received - last_received : 0};
}

}  // namespace velmara::media
