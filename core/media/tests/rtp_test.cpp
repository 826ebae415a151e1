/*
 * Checks the RTP fixed-header codec and the telephone-event payload. Every parse case goes through
 * both RtpPacket::parse, which copies the payload, and RtpView::parse, whose payload points into
 * the given bytes. The two must agree on the fields and on the exact error text, and
 * RtpPacket::from_view connects them. Writing is checked byte for byte, by parsing its own output
 * again, and through write_into on fixed buffers. The last tests cover the four-byte event layout
 * and which typed characters have an event code.
 */
#include "core/media/rtp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace velmara::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A valid 12-byte header (marker off, payload type 0, sequence 0x0102, timestamp 0x03040506,
// SSRC 0x0708090A) followed by `payload`, with byte 0 replaced by `first`.
Bytes datagram(std::uint8_t first, const Bytes& payload = {}) {
    // Byte 1 of 0x00 clears the marker and gives payload type 0. Bytes 2-3 are the sequence, 4-7
    // the timestamp and 8-11 the SSRC. With first = 0x80 the top two bits read version 2, and
    // padding, extension and source count are zero.
    const std::uint8_t header[] = {first, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    // The vector is sized up front so both copies write into existing elements. sizeof header is
    // 12 because the elements are single bytes.
    Bytes bytes(sizeof header + payload.size());
    std::copy(std::begin(header), std::end(header), bytes.begin());
    std::copy(payload.begin(), payload.end(), bytes.begin() + sizeof header);
    return bytes;
}

// The first byte decodes as version in bits 7-6, padding 0x20, extension 0x10 and source count in
// the low four bits. So 0x90 is version 2 with an extension, and 0x3F is version 0 with every
// other bit set. The one-source case carries four bytes that could hold a source id, yet it is
// still a shape error.
TEST(RtpParse, RejectsMalformedDatagramsWithTheFirstFailingCheck) {
    const std::string shape = "unsupported RTP header shape; expected 12-byte RTP/AVP packet";
    struct Case {
        const char* what;
        Bytes bytes;
        std::string error;
    } cases[] = {
        {"empty", {}, "RTP packet too short: 0 bytes"},
        {"one byte", {0x80}, "RTP packet too short: 1 bytes"},
        {"eleven bytes", Bytes(11, 0x00), "RTP packet too short: 11 bytes"},
        // Length is checked before the version and the shape.
        {"short with bad version", {0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "RTP packet too short: 11 bytes"},
        {"short with extension", {0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "RTP packet too short: 11 bytes"},
        {"version 0", datagram(0x00), "unsupported RTP version 0"},
        {"version 1", datagram(0x40), "unsupported RTP version 1"},
        {"version 3", datagram(0xC0), "unsupported RTP version 3"},
        // The version is checked before the shape bits.
        {"version 0 with every shape bit", datagram(0x3F), "unsupported RTP version 0"},
        {"version 1 with padding", datagram(0x60), "unsupported RTP version 1"},
        {"version 3 with every shape bit", datagram(0xFF, {1, 2, 3}), "unsupported RTP version 3"},
        {"extension", datagram(0x90), shape},
        {"padding", datagram(0xA0), shape},
        {"one contributing source", datagram(0x81, {0, 0, 0, 0}), shape},
        {"fifteen contributing sources", datagram(0x8F), shape},
        {"padding, extension and sources", datagram(0xBF), shape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto packet = RtpPacket::parse(c.bytes);
        ASSERT_FALSE(packet.ok());
        EXPECT_EQ(packet.error(), CoreError::actor(c.error));
        auto view = RtpView::parse(c.bytes);
        ASSERT_FALSE(view.ok());
        EXPECT_EQ(view.error(), CoreError::actor(c.error));
    }
}

// Expected packets list payload, timestamp, SSRC, sequence, marker and payload type. In the second
// case byte 1 is 0xE0: the top bit sets the marker and 0x60 gives type 96. In the third case 0x7F
// alone gives type 127 with no marker.
TEST(RtpParse, ReadsEveryHeaderFieldBigEndian) {
    struct Case {
        const char* what;
        Bytes bytes;
        RtpPacket expected;
    } cases[] = {
        {"header only gives an empty payload", datagram(0x80), {{}, 0x03040506, 0x0708090A, 0x0102, false, 0}},
        {"marker and payload type 96",
         {0x80, 0xE0, 0xFF, 0xFE, 0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x00, 0x00, 0x01},
         {{}, 0xDEADBEEF, 1, 0xFFFE, true, 96}},
        {"payload type 127 without marker",
         {0x80, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         {{}, 0, 0xFFFFFFFF, 0, false, 127}},
        {"marker with payload type 0",
         {0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         {{}, 0, 0, 0, true, 0}},
        {"payload is copied unchanged", datagram(0x80, {0xFF, 0x00, 0x7F}),
         {{0xFF, 0x00, 0x7F}, 0x03040506, 0x0708090A, 0x0102, false, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto packet = RtpPacket::parse(c.bytes);
        ASSERT_TRUE(packet.ok()) << packet.error().to_string();
        EXPECT_EQ(*packet, c.expected);

        auto view = RtpView::parse(c.bytes);
        ASSERT_TRUE(view.ok());
        EXPECT_EQ(RtpPacket::from_view(*view), c.expected);
        // The view's payload points into the datagram, not into a copy.
        EXPECT_EQ(view->payload.data(), c.bytes.data() + kRtpHeaderSize);
    }
}

TEST(RtpParse, LeavesPayloadTypeSsrcAndLengthToTheCaller) {
    // The 0x55 filler also fills the sequence, timestamp and SSRC, which are not checked here.
    // Only the payload length matters: 2012 - 12 = 2000.
    Bytes big(12 + 2000, 0x55);
    big[0] = 0x80;
    big[1] = 0x22;  // a payload type this system never negotiates
    auto packet = RtpPacket::parse(big);
    ASSERT_TRUE(packet.ok());
    EXPECT_EQ(packet->payload_type, 0x22);
    EXPECT_EQ(packet->payload.size(), 2000u);
}

TEST(RtpWrite, PutsTheFixedHeaderBeforeThePayload) {
    // Fields are in aggregate order. Byte 1 becomes 0x89, which is the marker bit 0x80 plus type
    // 9.
    RtpPacket packet{{0xAA, 0xBB}, 0x11223344, 0x55667788, 0x99AA, true, 9};
    const Bytes expected = {0x80, 0x89, 0x99, 0xAA, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAA, 0xBB};
    EXPECT_EQ(packet.write(), expected);

    packet.marker = false;
    packet.payload_type = 200;  // only the low 7 bits go on the wire: 72
    auto bytes = packet.write();
    // 200 is 0xC8, so its high bit would land on the marker position if it were not dropped.
    EXPECT_EQ(bytes[1], 72);

    packet.payload_type = 0;
    packet.payload.clear();
    EXPECT_EQ(packet.write(), Bytes({0x80, 0x00, 0x99, 0xAA, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
}

TEST(RtpWrite, AFrameOfEitherCodecMakesA172BytePacket) {
    // 160 bytes is 20 ms of PCMU at 8000 one-byte samples, and also 20 ms of G.722 at 64 kbit/s.
    // The header adds 12.
    RtpPacket packet;
    packet.payload.assign(160, 0xFF);
    EXPECT_EQ(packet.write().size(), 172u);
}

TEST(RtpWrite, WritingThenParsingGivesEveryFieldBack) {
    for (int pt : {0, 9, 96, 101, 127}) {
        for (bool marker : {false, true}) {
            // Values sit near the top of each field so that a lost high byte would show: the
            // timestamp near 0xFFFFFFFF, the SSRC with its top bit set and the sequence near
            // 65535.
            RtpPacket packet{{1, 2, 3, 4, 5}, 0xFFFFFFFFu - static_cast<std::uint32_t>(pt), 0x80000000u + pt,
                             static_cast<std::uint16_t>(65535 - pt), marker, static_cast<std::uint8_t>(pt)};
            auto parsed = RtpPacket::parse(packet.write());
            ASSERT_TRUE(parsed.ok());
            EXPECT_EQ(*parsed, packet);
        }
    }
}

TEST(RtpWrite, WriteIntoMatchesWriteAndRefusesShortBuffers) {
    RtpPacket packet{Bytes(160, 0x7E), 160, 42, 7, false, 0};
    // The buffer is larger than the 172 bytes needed, so the returned 172 is the written length,
    // not the buffer size.
    std::uint8_t buffer[200];
    ASSERT_EQ(packet.write_into(buffer), 172u);
    EXPECT_EQ(Bytes(buffer, buffer + 172), packet.write());

    // The buffer is one byte short, so write_into returns 0 instead of writing part of the packet.
    std::uint8_t small[171] = {};
    EXPECT_EQ(packet.write_into(small), 0u);
    EXPECT_EQ(small[0], 0);  // nothing written

    // A view over a caller's frame buffer writes the same bytes.
    const Bytes frame(160, 0x7E);
    RtpView view{frame, 160, 42, 7, false, 0};
    std::uint8_t from_view[172];
    ASSERT_EQ(view.write_into(from_view), 172u);
    EXPECT_EQ(Bytes(from_view, from_view + 172), packet.write());
}

// Fields are event, end, volume and duration. Byte 0 is the event, byte 1 holds the end flag in
// bit 7 above a six-bit volume, and bytes 2-3 hold the duration big-endian. For # ended: 0x80 | 10
// = 0x8A and 800 = 0x0320.
TEST(TelephoneEventPayload, WritesTheFourBytesOfTheEvent) {
    struct Case {
        const char* what;
        TelephoneEvent event;
        Bytes bytes;
    } cases[] = {
        {"digit 5 under way", {5, false, 10, 480}, {0x05, 0x0A, 0x01, 0xE0}},
        {"# ended", {11, true, 10, 800}, {0x0B, 0x8A, 0x03, 0x20}},
        {"D at the loudest, first packet", {15, false, 0, 0}, {0x0F, 0x00, 0x00, 0x00}},
        {"longest duration, quietest", {0, true, 63, 0xFFFF}, {0x00, 0xBF, 0xFF, 0xFF}},
        // Only six bits of volume exist: the reserved bit stays clear.
        {"volume cut to its field", {1, false, 0xFF, 160}, {0x01, 0x3F, 0x00, 0xA0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The written bytes are copied into Bytes so they compare with the expected vector.
        const auto written = c.event.write();
        EXPECT_EQ(Bytes(written.begin(), written.end()), c.bytes);
        Result<TelephoneEvent> parsed = TelephoneEvent::parse(c.bytes);
        ASSERT_TRUE(parsed.ok());
        TelephoneEvent expected = c.event;
        // Parse sees only the six volume bits, so 0xFF comes back as 0x3F.
        expected.volume &= 0x3F;
        EXPECT_EQ(parsed.value(), expected);
    }
}

TEST(TelephoneEventPayload, RefusesAShortPayload) {
    // Four bytes are required; three bytes fail with the length in the message, and an empty
    // payload also fails.
    EXPECT_EQ(TelephoneEvent::parse(Bytes{0x05, 0x0A, 0x01}).error(),
              CoreError::actor("telephone-event payload too short: 3 bytes"));
    EXPECT_FALSE(TelephoneEvent::parse(Bytes{}).ok());
}

TEST(TelephoneEventPayload, EveryKeypadDigitHasItsEventCode) {
    // Upper- and lower-case A-D share codes 12-15; * is 10 and # is 11.
    const std::u32string digits = U"0123456789*#ABCDabcd";
    const std::uint8_t codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 12, 13, 14, 15};
    for (std::size_t i = 0; i < digits.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(digits[i]));
        EXPECT_EQ(dtmf_event_code(digits[i]), codes[i]);
    }
    // 'E' lies past the keypad letters, '/' and ':' sit just before '0' and just after '9', and
    // U+0661 is a digit outside ASCII. None of them has a code.
    for (const char32_t other : {U'E', U'e', U'/', U':', U' ', U'\0', U'\u0661'}) {
        EXPECT_EQ(dtmf_event_code(other), std::nullopt) << static_cast<int>(other);
    }
}

}  // namespace
}  // namespace velmara::media
