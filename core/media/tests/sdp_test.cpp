/*
 * Tests the SDP side of call setup: picking codecs from configured names, writing offers and
 * answers, and reading the peer's description. Written offers are compared with exact text and
 * also fed to sofia-sip's parser in lenient and strict modes. parse_sdp reads only the first audio
 * section and its connection address into RemoteMedia. negotiate reads every section of an offer
 * or answer, and write_answer uses its result to answer each media line. The error tests fix which
 * problem is reported when several are present.
 */
#include "core/media/sdp.hpp"

#include <gtest/gtest.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <string>
#include <vector>

namespace velmara::media {
namespace {

using Names = std::vector<std::string>;
// PCMU is named before G722 here, yet the tests using this list still expect G722 to be chosen, so
// the order of names does not set the preference.
const Names kG722First{"PCMU", "G722"};

// Builds a description from lines, each ended with CR LF.
std::string sdp_of(std::initializer_list<std::string_view> lines, std::string_view eol = "\r\n") {
    std::string text;
    for (auto line : lines) {
        text += line;
        text += eol;
    }
    return text;
}

// Builds a complete answer with one media line; the connection line can be swapped to test address
// handling.
std::string answer_with(std::string_view media_line, std::string_view connection = "c=IN IP4 192.0.2.5") {
    return sdp_of({"v=0", "o=peer 1 1 IN IP4 192.0.2.5", "s=-", connection, "t=0 0", media_line, "a=sendrecv"});
}

// G722 is recognised in any case, with or without the dot, but leading, trailing or inner spaces
// make the name unknown. Unknown names are skipped. PCMU is always included and always last, so an
// empty list still gives PCMU.
TEST(CodecPreference, OffersG722FirstOnlyWhenNamed) {
    struct Case {
        Names names;
        std::vector<AudioCodec> expected;
    };
    const std::vector<AudioCodec> pcmu{AudioCodec::Pcmu};
    const std::vector<AudioCodec> both{AudioCodec::G722, AudioCodec::Pcmu};
    const Case cases[] = {
        {{"PCMU"}, pcmu},          {{}, pcmu},           {{"opus"}, pcmu},     {{"PCMU", "G.722"}, both},
        {{"g722"}, both},          {{"G722"}, both},     {{"g.722"}, both},    {{" g722"}, pcmu},
        {{"G.722 "}, pcmu},        {{"g7 22"}, pcmu},    {{"opus", "gA22", "G.722"}, both},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codec_preference(c.names), c.expected) << ::testing::PrintToString(c.names);
    }
}

// These are the static payload numbers of the RTP/AVP profile, so no rtpmap is needed to agree on
// them.
TEST(CodecPayloadTypes, AreTheStaticRtpNumbers) {
    EXPECT_EQ(payload_type(AudioCodec::Pcmu), 0);
    EXPECT_EQ(payload_type(AudioCodec::G722), 9);
}

// Codecs appear in the given order, and telephone-event is always added at 101 with events 0-16.
// The origin's version is 0 when none is passed. The G722 rtpmap carries an 8000 clock although
// the codec samples at 16 kHz, which matches the rates the parse tests expect.
TEST(WriteSdp, WritesTheOfferLineByLine) {
    EXPECT_EQ(write_sdp("192.0.2.10", 40000, {AudioCodec::G722, AudioCodec::Pcmu}, "sendrecv"),
              "v=0\r\n"
              "o=velmara 0 0 IN IP4 192.0.2.10\r\n"
              "s=Velmara SIP audio\r\n"
              "c=IN IP4 192.0.2.10\r\n"
              "t=0 0\r\n"
              "m=audio 40000 RTP/AVP 9 0 101\r\n"
              "a=sendrecv\r\n"
              "a=rtpmap:9 G722/8000\r\n"
              "a=rtpmap:0 PCMU/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\n"
              "a=fmtp:101 0-16\r\n"
              "a=ptime:20\r\n");
}

TEST(WriteSdp, PcmuAloneListsPayloadZeroAndOneRtpmap) {
    const auto text = write_sdp("192.0.2.10", 4000, {AudioCodec::Pcmu}, "sendrecv");
    // Searching with a leading CR LF anchors the match at the start of a line.
    EXPECT_NE(text.find("\r\nm=audio 4000 RTP/AVP 0 101\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=rtpmap:0 PCMU/8000\r\n"), std::string::npos);
    EXPECT_EQ(text.find("G722"), std::string::npos);
}

// The hold and resume writers take codec names rather than codecs. Their last argument becomes the
// third field of the o= line. Hold writes a=inactive and resume writes a=sendrecv.
TEST(WriteSdp, HoldAndResumeReofferWithTheGivenOriginVersion) {
    const auto hold = write_hold_offer("192.0.2.10", 40000, {"g722"}, 1);
    EXPECT_EQ(hold, "v=0\r\n"
                    "o=velmara 0 1 IN IP4 192.0.2.10\r\n"
                    "s=Velmara SIP audio\r\n"
                    "c=IN IP4 192.0.2.10\r\n"
                    "t=0 0\r\n"
                    "m=audio 40000 RTP/AVP 9 0 101\r\n"
                    "a=inactive\r\n"
                    "a=rtpmap:9 G722/8000\r\n"
                    "a=rtpmap:0 PCMU/8000\r\n"
                    "a=rtpmap:101 telephone-event/8000\r\n"
                    "a=fmtp:101 0-16\r\n"
                    "a=ptime:20\r\n");
    // With only PCMU named, the resume lists payload 0 and telephone-event. With version 0 and
    // G.722 named, it matches write_sdp's plain offer byte for byte.
    const auto resume = write_resume_offer("192.0.2.10", 40000, {"PCMU"}, 2);
    EXPECT_NE(resume.find("\r\no=velmara 0 2 IN IP4 192.0.2.10\r\n"), std::string::npos);
    EXPECT_NE(resume.find("\r\na=sendrecv\r\n"), std::string::npos);
    EXPECT_NE(resume.find("\r\nm=audio 40000 RTP/AVP 0 101\r\n"), std::string::npos);
    // Apart from the version and the direction, the re-offers repeat the first offer.
    EXPECT_EQ(write_resume_offer("192.0.2.10", 40000, {"G.722"}, 0),
              write_sdp("192.0.2.10", 40000, {AudioCodec::G722, AudioCodec::Pcmu}, "sendrecv"));
}

// ---- an independent parser accepts what we write ---------------------------------------------

struct SofiaParse {
    // The sofia-sip allocation home; sdp_parse builds the parser and its session inside it.
    su_home_t home[1] = {SU_HOME_INIT(home)};
    sdp_parser_t* parser = nullptr;

    explicit SofiaParse(const std::string& text, int flags) {
        su_home_init(home);
        parser = sdp_parse(home, text.data(), static_cast<issize_t>(text.size()), flags);
    }
    // The parser is freed before the home it was allocated from is torn down.
    ~SofiaParse() {
        sdp_parser_free(parser);
        su_home_deinit(home);
    }
};

// The cases cover the lowest and highest ports, a single codec, the inactive direction and a
// non-zero origin version.
TEST(WriteSdp, IsAcceptedByAnIndependentSdpParser) {
    struct Case {
        std::string ip;
        std::uint16_t port;
        std::vector<AudioCodec> codecs;
        std::string direction;
        std::uint64_t version;
    };
    const Case cases[] = {
        {"192.0.2.10", 40000, {AudioCodec::G722, AudioCodec::Pcmu}, "sendrecv", 0},
        {"10.1.2.3", 1, {AudioCodec::Pcmu}, "sendrecv", 0},
        {"198.51.100.255", 65535, {AudioCodec::G722}, "inactive", 1},
        {"203.0.113.7", 5004, {AudioCodec::G722, AudioCodec::Pcmu}, "inactive", 41},
    };
    for (const auto& c : cases) {
        const std::string text = write_sdp(c.ip, c.port, c.codecs, c.direction, c.version);
        // Each text is parsed both without flags and with sdp_f_strict.
        for (int flags : {0, int(sdp_f_strict)}) {
            SofiaParse parsed(text, flags);
            // On failure, the message shows the parser's error, the mode and the whole text.
            ASSERT_EQ(sdp_parsing_error(parsed.parser), nullptr)
                << sdp_parsing_error(parsed.parser) << " flags " << flags << "\n" << text;
            sdp_session_t* session = sdp_session(parsed.parser);
            ASSERT_NE(session, nullptr);
            ASSERT_NE(session->sdp_origin, nullptr);
            EXPECT_EQ(session->sdp_origin->o_version, c.version);
            ASSERT_NE(session->sdp_connection, nullptr);
            EXPECT_EQ(session->sdp_connection->c_addrtype, sdp_addr_ip4);
            EXPECT_STREQ(session->sdp_connection->c_address, c.ip.c_str());

            sdp_media_t* media = session->sdp_media;
            ASSERT_NE(media, nullptr);
            // Exactly one media section is written.
            EXPECT_EQ(media->m_next, nullptr);
            EXPECT_EQ(media->m_type, sdp_media_audio);
            EXPECT_EQ(media->m_proto, sdp_proto_rtp);
            EXPECT_EQ(media->m_port, c.port);
            // sofia reports the direction attribute as m_mode; only sendrecv and inactive are
            // written in these cases.
            EXPECT_EQ(media->m_mode, unsigned(c.direction == "inactive" ? sdp_inactive : sdp_sendrecv));

            // For RTP the parser turns the m= format list into one map per payload type, in list order,
            // named by the matching a=rtpmap line.
            EXPECT_EQ(media->m_format, nullptr);
            std::vector<std::pair<unsigned, std::string>> maps;
            for (sdp_rtpmap_t* m = media->m_rtpmaps; m; m = m->rm_next) maps.emplace_back(unsigned{m->rm_pt}, m->rm_encoding);
            std::vector<std::pair<unsigned, std::string>> expected_maps;
            for (auto codec : c.codecs) {
                // The expected maps are one per codec in the order given, each at its static
                // number, then telephone-event at 101.
                expected_maps.emplace_back(payload_type(codec), codec == AudioCodec::G722 ? "G722" : "PCMU");
            }
            expected_maps.emplace_back(101, "telephone-event");
            EXPECT_EQ(maps, expected_maps);
        }
    }
}

// A round trip: the address, the port and the G722 choice survive writing and then reading.
TEST(ParseSdp, ReadsBackWhatWeWrite) {
    const auto media = parse_sdp("offer", write_sdp("192.0.2.10", 40000, {AudioCodec::G722, AudioCodec::Pcmu}, "sendrecv"),
                                 {"G722"});
    ASSERT_TRUE(media.ok()) << media.error().to_string();
    // to_string prints the address as ip:port.
    EXPECT_EQ(media->rtp_addr.to_string(), "192.0.2.10:40000");
    EXPECT_EQ(media->codec, AudioCodec::G722);
}

// ---- reading remote descriptions ---------------------------------------------------------------

TEST(ParseSdp, PrefersG722WhenBothSidesHaveIt) {
    // The peer lists 0 before 9, but our preference decides. For G722 the RTP clock stays 8000
    // while audio runs at 16000, so a 20 ms frame is 320 samples.
    const auto media = parse_sdp("answer", answer_with("m=audio 5004 RTP/AVP 0 9"), kG722First);
    ASSERT_TRUE(media.ok()) << media.error().to_string();
    RemoteMedia expected;
    expected.rtp_addr.bytes = {192, 0, 2, 5};
    expected.rtp_addr.port = 5004;
    expected.clock_rate = 8000;
    expected.sample_rate = 16000;
    expected.frame_samples = 320;
    expected.codec = AudioCodec::G722;
    expected.payload_type = 9;
    EXPECT_EQ(*media, expected);
    EXPECT_FALSE(media->rtp_addr.is_v6);
    EXPECT_EQ(media->rtp_addr.ip_string(), "192.0.2.5");
}

TEST(ParseSdp, ChoosesPcmuWhenG722IsNotConfigured) {
    // With only PCMU configured, 9 is passed over although it is listed first. A 20 ms PCMU frame
    // is 160 samples at 8000.
    const auto media = parse_sdp("answer", answer_with("m=audio 5004 RTP/AVP 9 0"), {"PCMU"});
    ASSERT_TRUE(media.ok()) << media.error().to_string();
    EXPECT_EQ(media->codec, AudioCodec::Pcmu);
    EXPECT_EQ(media->payload_type, 0);
    EXPECT_EQ(media->sample_rate, 8000u);
    EXPECT_EQ(media->frame_samples, 160u);
    EXPECT_EQ(media->clock_rate, 8000u);
}

// The profile matches in any case, and a leading + is allowed on the port and on payload numbers.
// Entries that are out of range, not numeric or negative (256, x, -9) are skipped, and unknown
// types such as 8 and 101 are ignored. Runs of spaces, tabs or Unicode spaces separate tokens.
TEST(ParseSdp, AcceptsTheUsualVariationsOfTheMediaLine) {
    struct Case {
        std::string media_line;
        std::uint16_t port;
        AudioCodec codec;
    };
    const Case cases[] = {
        {"m=audio 5004 rtp/avp 0", 5004, AudioCodec::Pcmu},
        {"m=audio +5004 RTP/AVP 0", 5004, AudioCodec::Pcmu},
        {"m=audio 65535 RTP/AVP +9", 65535, AudioCodec::G722},
        {"m=audio 5004 RTP/AVP 256 x -9 9", 5004, AudioCodec::G722},
        {"m=audio 5004 RTP/AVP 8 0 101", 5004, AudioCodec::Pcmu},
        {"m=audio 5004   RTP/AVP\t0", 5004, AudioCodec::Pcmu},
        {"m=audio 5004\u2003RTP/AVP\u00a09", 5004, AudioCodec::G722},
    };
    for (const auto& c : cases) {
        const auto media = parse_sdp("answer", answer_with(c.media_line), kG722First);
        ASSERT_TRUE(media.ok()) << c.media_line << ": " << media.error().to_string();
        EXPECT_EQ(media->rtp_addr.port, c.port) << c.media_line;
        EXPECT_EQ(media->codec, c.codec) << c.media_line;
    }
}

TEST(ParseSdp, ReadsCrLfLfAndIndentedLinesAlike) {
    // Only v=, c= and m= lines are given, and that is enough to parse.
    const std::initializer_list<std::string_view> lines{"v=0", "c=IN IP4 192.0.2.5", "m=audio 5004 RTP/AVP 0"};
    // Bare LF, spaces and tabs around lines, Unicode spaces and separators such as U+2028 and
    // U+0085, and a last line with no ending are all read alike.
    const std::string texts[] = {
        sdp_of(lines, "\r\n"),
        sdp_of(lines, "\n"),
        sdp_of({"  v=0 ", "\t c=IN IP4 192.0.2.5  ", "   m=audio 5004 RTP/AVP 0\t"}, "\r\n"),
        sdp_of({"v=0", "\u3000c=IN IP4 192.0.2.5\u00a0", "\u2028m=audio 5004 RTP/AVP 0\u0085"}, "\n"),
        "v=0\r\nc=IN IP4 192.0.2.5\r\nm=audio 5004 RTP/AVP 0",
    };
    for (const auto& text : texts) {
        // No names are configured, so PCMU is the only codec and payload 0 matches.
        const auto media = parse_sdp("answer", text, {});
        ASSERT_TRUE(media.ok()) << media.error().to_string();
        EXPECT_EQ(media->rtp_addr.to_string(), "192.0.2.5:5004");
    }
}

// A c= line before any m= is session-level, and a later one replaces an earlier one. A c= line
// inside the chosen audio section overrides it; those of other sections never apply. Only c=IN IP4
// lines with an address count, with network and address types in any case and extra tokens
// allowed. An upper-case M= starts no section.
TEST(ParseSdp, TakesTheConnectionThatAppliesToTheAudioSection) {
    struct Case {
        std::string name;
        std::string sdp;
        std::string rtp_addr;
    };
    const Case cases[] = {
        {"media level overrides session level",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0", "c=IN IP4 192.0.2.2"}), "192.0.2.2:5004"},
        {"the later of two session-level lines wins",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "c=IN IP4 192.0.2.3", "m=audio 5004 RTP/AVP 0"}), "192.0.2.3:5004"},
        {"audio without its own line uses the session's",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0"}), "192.0.2.1:5004"},
        {"a video section's line before the audio does not apply",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=video 6000 RTP/AVP 96", "c=IN IP4 192.0.2.9",
                 "m=audio 5004 RTP/AVP 0"}),
         "192.0.2.1:5004"},
        {"a video section's line after the audio does not apply",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0", "m=video 6000 RTP/AVP 96",
                 "c=IN IP4 192.0.2.9"}),
         "192.0.2.1:5004"},
        {"each media section has its own line",
         sdp_of({"v=0", "m=video 6000 RTP/AVP 96", "c=IN IP4 192.0.2.9", "m=audio 5004 RTP/AVP 0",
                 "c=IN IP4 192.0.2.2", "m=video 6002 RTP/AVP 96", "c=IN IP4 192.0.2.8"}),
         "192.0.2.2:5004"},
        {"only the first audio section is used",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0", "m=audio 7000 RTP/AVP 9",
                 "c=IN IP4 192.0.2.7"}),
         "192.0.2.1:5004"},
        {"a later audio section is not read at all",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0", "m=audio 0 RTP/SAVP x"}), "192.0.2.1:5004"},
        {"an IP6 line is ignored",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0", "c=IN IP6 2001:db8::1"}), "192.0.2.1:5004"},
        {"lines of other shapes are ignored",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0", "c=IN IP4", "c=ATM NSAP 47.0091",
                 "C=IN IP4 192.0.2.4", " c = IN IP4 bad"}),
         "192.0.2.1:5004"},
        {"network and address types in any case",
         sdp_of({"v=0", "c=in ip4 192.0.2.6 extra", "m=audio 5004 RTP/AVP 0"}), "192.0.2.6:5004"},
        {"an upper-case media line is not an audio line",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "M=audio 1 RTP/AVP 0", "m=audio 5004 RTP/AVP 0"}), "192.0.2.1:5004"},
    };
    for (const auto& c : cases) {
        const auto media = parse_sdp("answer", c.sdp, {});
        ASSERT_TRUE(media.ok()) << c.name << ": " << media.error().to_string();
        EXPECT_EQ(media->rtp_addr.to_string(), c.rtp_addr) << c.name;
    }
}

// Errors follow the order the text is read. An m=audio line with fewer than four tokens is
// incomplete before its port is read. The port is checked before the profile, and the profile
// before port 0. c= lines, including a video section's, are checked where they stand. The codec is
// checked before a missing address. The port is read left to right: 99999x overflows at its fifth
// digit before x is reached, while 9x99999 stops at x.
TEST(ParseSdp, FailsWithTheFirstProblemItMeets) {
    struct Case {
        std::string name;
        std::string label;
        std::string sdp;
        Names names;
        std::string error;
    };
    const Case cases[] = {
        {"no common codec", "answer", answer_with("m=audio 5004 RTP/AVP 8 18 101"), kG722First,
         "SDP answer does not contain a mutually supported G722/PCMU payload"},
        {"G722 offered but not configured", "offer", answer_with("m=audio 5004 RTP/AVP 9"), {"PCMU"},
         "SDP offer does not contain a mutually supported G722/PCMU payload"},
        {"secure profile", "answer", answer_with("m=audio 5004 RTP/SAVP 0"), kG722First,
         "unsupported SDP audio profile 'RTP/SAVP'"},
        {"port with a port count", "answer", answer_with("m=audio 5004/2 RTP/AVP 0"), kG722First,
         "invalid SDP audio port '5004/2': invalid digit found in string"},
        {"port too large", "answer", answer_with("m=audio 70000 RTP/AVP 0"), kG722First,
         "invalid SDP audio port '70000': number too large to fit in target type"},
        {"overflow read before a bad character", "answer", answer_with("m=audio 99999x RTP/AVP 0"), kG722First,
         "invalid SDP audio port '99999x': number too large to fit in target type"},
        {"bad character read before an overflow", "answer", answer_with("m=audio 9x99999 RTP/AVP 0"), kG722First,
         "invalid SDP audio port '9x99999': invalid digit found in string"},
        {"negative port", "answer", answer_with("m=audio -5004 RTP/AVP 0"), kG722First,
         "invalid SDP audio port '-5004': invalid digit found in string"},
        {"lone plus", "answer", answer_with("m=audio + RTP/AVP 0"), kG722First,
         "invalid SDP audio port '+': invalid digit found in string"},
        {"port and profile only", "answer", answer_with("m=audio 5004 RTP/AVP"), kG722First,
         "SDP audio m-line is incomplete"},
        {"incomplete is found before a bad port", "answer", answer_with("m=audio x RTP/AVP"), kG722First,
         "SDP audio m-line is incomplete"},
        {"bad port is found before a bad profile", "answer", answer_with("m=audio x RTP/SAVP 0"), kG722First,
         "invalid SDP audio port 'x': invalid digit found in string"},
        {"rejected audio stream", "answer", answer_with("m=audio 0 RTP/AVP 0"), kG722First,
         "SDP answer audio stream rejected (port 0)"},
        {"disabled audio stream in an offer", "offer", answer_with("m=audio +0 RTP/AVP 9 0"), kG722First,
         "SDP offer audio stream rejected (port 0)"},
        {"bad profile is found before port 0", "answer", answer_with("m=audio 0 RTP/SAVP 0"), kG722First,
         "unsupported SDP audio profile 'RTP/SAVP'"},
        {"port 0 is found before a later bad connection line", "answer",
         sdp_of({"v=0", "m=audio 0 RTP/AVP 0", "c=IN IP4 host"}), kG722First,
         "SDP answer audio stream rejected (port 0)"},
        {"host name as connection address", "answer", answer_with("m=audio 5004 RTP/AVP 0", "c=IN IP4 pbx.example.com"),
         kG722First, "invalid SDP connection IP 'pbx.example.com': invalid IP address syntax"},
        {"IPv4 with a leading zero", "answer", answer_with("m=audio 5004 RTP/AVP 0", "c=IN IP4 192.0.2.010"),
         kG722First, "invalid SDP connection IP '192.0.2.010': invalid IP address syntax"},
        {"IPv6 address in an IP4 line", "answer", answer_with("m=audio 5004 RTP/AVP 0", "c=IN IP4 2001:db8::1"),
         kG722First, "invalid SDP connection IP '2001:db8::1': IPv6 address in an IP4 connection line"},
        {"bad connection line of a video section", "answer",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio 5004 RTP/AVP 0", "m=video 6000 RTP/AVP 96", "c=IN IP4 x"}),
         kG722First, "invalid SDP connection IP 'x': invalid IP address syntax"},
        {"bad connection line before a bad media line", "answer",
         sdp_of({"v=0", "c=IN IP4 ::ffff:192.0.2.1", "m=audio 5004 RTP/SAVP 0"}), kG722First,
         "invalid SDP connection IP '::ffff:192.0.2.1': IPv6 address in an IP4 connection line"},
        {"bad media line before a bad connection line", "answer",
         sdp_of({"v=0", "m=audio 5004 RTP/SAVP 0", "c=IN IP4 x"}), kG722First,
         "unsupported SDP audio profile 'RTP/SAVP'"},
        {"no connection address", "offer", sdp_of({"v=0", "m=audio 5004 RTP/AVP 0"}), kG722First,
         "SDP offer missing connection address"},
        {"only an IP6 connection line", "offer", answer_with("m=audio 5004 RTP/AVP 0", "c=IN IP6 2001:db8::1"),
         kG722First, "SDP offer missing connection address"},
        {"only a video section has an address", "answer",
         sdp_of({"v=0", "m=audio 5004 RTP/AVP 0", "m=video 6000 RTP/AVP 96", "c=IN IP4 192.0.2.9"}), kG722First,
         "SDP answer missing connection address"},
        {"no common codec is found before a missing address", "answer", sdp_of({"v=0", "m=audio 5004 RTP/AVP 8"}),
         kG722First, "SDP answer does not contain a mutually supported G722/PCMU payload"},
        {"no audio line at all", "answer", sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=video 6000 RTP/AVP 0"}),
         kG722First, "SDP answer does not contain a mutually supported G722/PCMU payload"},
        {"audio line with a tab after the type is not read", "answer",
         sdp_of({"v=0", "c=IN IP4 192.0.2.1", "m=audio\t5004 RTP/AVP 0"}), kG722First,
         "SDP answer does not contain a mutually supported G722/PCMU payload"},
        {"empty description", "offer", "", kG722First,
         "SDP offer does not contain a mutually supported G722/PCMU payload"},
    };
    for (const auto& c : cases) {
        // The label, offer or answer, is only placed into the messages that name the description.
        const auto media = parse_sdp(c.label, c.sdp, c.names);
        ASSERT_FALSE(media.ok()) << c.name;
        EXPECT_EQ(media.error(), CoreError::actor(c.error)) << c.name;
        // to_string puts "core actor error: " in front of the message.
        EXPECT_EQ(media.error().to_string(), "core actor error: " + c.error) << c.name;
        // The reader of whole descriptions fails the same way, except that a bad section other
        // than the audio one spoils only itself: it is answered with port 0.
        if (std::string_view(c.name) == "bad connection line of a video section") {
            EXPECT_TRUE(negotiate(c.label, c.sdp, c.names).ok());
            continue;
        }
        // For every other case, negotiate must report the same message as parse_sdp.
        const auto negotiated = negotiate(c.label, c.sdp, c.names);
        ASSERT_FALSE(negotiated.ok()) << c.name;
        EXPECT_EQ(negotiated.error(), CoreError::actor(c.error)) << c.name;
    }
}

// ---- offer and answer ---------------------------------------------------------------------

std::string offer_of(std::initializer_list<std::string_view> media_part,
                     std::string_view connection = "c=IN IP4 192.0.2.5") {
    // Builds the session part with a numeric origin and the given connection, then appends each
    // media line ended with CR LF.
    std::string text = sdp_of({"v=0", "o=peer 7 8 IN IP4 192.0.2.5", "s=-", connection, "t=0 0"});
    for (auto line : media_part) {
        text += line;
        text += "\r\n";
    }
    return text;
}

// The answer's lines, without the session part (the first five).
std::vector<std::string> media_part_of(const std::string& answer) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < answer.size()) {
        // Assumes every line, the last one included, ends in CR LF, as the answers checked here
        // do.
        const std::size_t end = answer.find("\r\n", pos);
        lines.push_back(answer.substr(pos, end - pos));
        pos = end + 2;
    }
    // min stops an answer of five lines or fewer from slicing past its end; the result is then
    // empty.
    return std::vector<std::string>(lines.begin() + std::min<std::size_t>(5, lines.size()), lines.end());
}

TEST(AnswerOffer, MirrorsTheDirectionAndTreatsTheNullAddressAsHold) {
    struct Case {
        const char* name;
        std::string offer;
        Direction remote;
        const char* answered;
        bool we_send;
        bool we_receive;
    };
    const Case cases[] = {
        {"plain", offer_of({"m=audio 5004 RTP/AVP 0", "a=sendrecv"}), Direction::SendRecv, "a=sendrecv", true, true},
        {"no direction is sendrecv", offer_of({"m=audio 5004 RTP/AVP 0"}), Direction::SendRecv, "a=sendrecv", true,
         true},
        {"hold by sendonly", offer_of({"m=audio 5004 RTP/AVP 0", "a=sendonly"}), Direction::SendOnly, "a=recvonly",
         false, true},
        {"hold by inactive", offer_of({"m=audio 5004 RTP/AVP 0", "a=inactive"}), Direction::Inactive, "a=inactive",
         false, false},
        {"recvonly", offer_of({"m=audio 5004 RTP/AVP 0", "a=recvonly"}), Direction::RecvOnly, "a=sendonly", true,
         false},
        {"hold by the null address", offer_of({"m=audio 5004 RTP/AVP 0", "a=sendrecv"}, "c=IN IP4 0.0.0.0"),
         Direction::SendOnly, "a=recvonly", false, true},
        {"null address and inactive", offer_of({"m=audio 5004 RTP/AVP 0", "a=inactive"}, "c=IN IP4 0.0.0.0"),
         Direction::Inactive, "a=inactive", false, false},
        {"session-level direction", sdp_of({"v=0", "c=IN IP4 192.0.2.5", "a=sendonly", "m=audio 5004 RTP/AVP 0"}),
         Direction::SendOnly, "a=recvonly", false, true},
        {"media level wins over session level",
         sdp_of({"v=0", "c=IN IP4 192.0.2.5", "a=sendonly", "m=audio 5004 RTP/AVP 0", "a=sendrecv"}),
         Direction::SendRecv, "a=sendrecv", true, true},
    };
    for (const auto& c : cases) {
        const auto offer = negotiate("offer", c.offer, {"PCMU"});
        ASSERT_TRUE(offer.ok()) << c.name << ": " << offer.error().to_string();
        EXPECT_EQ(offer->direction, c.remote) << c.name;
        EXPECT_EQ(offer->we_may_send(), c.we_send) << c.name;
        EXPECT_EQ(offer->we_may_receive(), c.we_receive) << c.name;
        // lines[0] is the m= line, so lines[1] is the direction attribute.
        const auto lines = media_part_of(write_answer(*offer, "192.0.2.10", 40000, false, 1));
        ASSERT_GE(lines.size(), 2u) << c.name;
        EXPECT_EQ(lines[1], c.answered) << c.name;
        // Held by us, every answer is inactive.
        EXPECT_EQ(media_part_of(write_answer(*offer, "192.0.2.10", 40000, true, 1))[1], "a=inactive") << c.name;
    }
}

// Every offered m= line is answered in order. Every line except the chosen audio keeps its format
// list, gets port 0 and has no attributes. The chosen line carries G722 only, plus telephone-event
// at the offer's number 100.
TEST(AnswerOffer, AnswersEveryMediaLineAndRefusesAllButOurAudio) {
    const auto offer = negotiate("offer",
                                 offer_of({"m=audio 5004 RTP/AVP 9 0 100", "a=rtpmap:100 telephone-event/8000",
                                           "m=video 5006 RTP/AVP 96 97", "a=rtpmap:96 H264/90000",
                                           "m=audio 5008 RTP/AVP 0", "m=application 5010 UDP/BFCP *"}),
                                 {"G722", "PCMU"});
    ASSERT_TRUE(offer.ok()) << offer.error().to_string();
    // audio_index counts every m= section, starting at 0.
    EXPECT_EQ(offer->audio_index, 0u);
    EXPECT_EQ(media_part_of(write_answer(*offer, "192.0.2.10", 40000, false, 0)),
              (std::vector<std::string>{"m=audio 40000 RTP/AVP 9 100", "a=sendrecv", "a=rtpmap:9 G722/8000",
                                        "a=rtpmap:100 telephone-event/8000", "a=fmtp:100 0-16", "a=ptime:20",
                                        "m=video 0 RTP/AVP 96 97", "m=audio 0 RTP/AVP 0",
                                        "m=application 0 UDP/BFCP *"}));
}

// Audio lines that are disabled, secure or share no codec are passed over for the next one.
// audio_index counts the video line too, and the passed-over line is answered with port 0.
TEST(AnswerOffer, TakesTheFirstUsableAudioLine) {
    struct Case {
        const char* name;
        std::string offer;
        std::size_t index;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"video first", offer_of({"m=video 6000 RTP/AVP 96", "m=audio 5004 RTP/AVP 0"}), 1, 5004},
        {"disabled audio first", offer_of({"m=audio 0 RTP/AVP 0", "m=audio 5006 RTP/AVP 0"}), 1, 5006},
        {"secure audio first", offer_of({"m=audio 5004 RTP/SAVP 0", "m=audio 5006 RTP/AVP 0"}), 1, 5006},
        {"no common codec first", offer_of({"m=audio 5004 RTP/AVP 8", "m=audio 5006 RTP/AVP 0"}), 1, 5006},
    };
    for (const auto& c : cases) {
        const auto offer = negotiate("offer", c.offer, {"PCMU"});
        ASSERT_TRUE(offer.ok()) << c.name << ": " << offer.error().to_string();
        EXPECT_EQ(offer->audio_index, c.index) << c.name;
        EXPECT_EQ(offer->remote.rtp_addr.port, c.port) << c.name;
        const auto lines = media_part_of(write_answer(*offer, "192.0.2.10", 40000, false, 0));
        EXPECT_EQ(lines.front().rfind("m=", 0), 0u) << c.name;
        EXPECT_NE(lines.front().find(" 0 "), std::string::npos) << c.name << ": the first line is refused";
    }
}

// The answer reuses the offer's number for telephone-event only when the offer lists it on its m=
// line and maps it at 8000, with the name matched in any case. Otherwise the answer carries no
// event payload.
TEST(AnswerOffer, ReusesTheOffersPayloadNumbers) {
    struct Case {
        const char* name;
        std::string offer;
        std::vector<std::string> names;
        std::uint8_t codec;
        std::optional<std::uint8_t> event;
        const char* media_line;
    };
    const Case cases[] = {
        {"telephone-event at 100", offer_of({"m=audio 5004 RTP/AVP 0 100", "a=rtpmap:100 telephone-event/8000"}),
         {"PCMU"}, 0, 100, "m=audio 40000 RTP/AVP 0 100"},
        {"telephone-event at 101, G.722", offer_of({"m=audio 5004 RTP/AVP 0 9 101", "a=rtpmap:101 TELEPHONE-EVENT/8000"}),
         {"G722"}, 9, 101, "m=audio 40000 RTP/AVP 9 101"},
        {"no telephone-event offered", offer_of({"m=audio 5004 RTP/AVP 0 8"}), {"PCMU"}, 0, std::nullopt,
         "m=audio 40000 RTP/AVP 0"},
        {"telephone-event mapped but not offered", offer_of({"m=audio 5004 RTP/AVP 0", "a=rtpmap:101 telephone-event/8000"}),
         {"PCMU"}, 0, std::nullopt, "m=audio 40000 RTP/AVP 0"},
        {"telephone-event at another rate", offer_of({"m=audio 5004 RTP/AVP 0 96", "a=rtpmap:96 telephone-event/48000"}),
         {"PCMU"}, 0, std::nullopt, "m=audio 40000 RTP/AVP 0"},
    };
    for (const auto& c : cases) {
        const auto offer = negotiate("offer", c.offer, c.names);
        ASSERT_TRUE(offer.ok()) << c.name << ": " << offer.error().to_string();
        // remote.payload_type is the number the offer used for the chosen codec.
        EXPECT_EQ(offer->remote.payload_type, c.codec) << c.name;
        EXPECT_EQ(offer->telephone_event, c.event) << c.name;
        EXPECT_EQ(media_part_of(write_answer(*offer, "192.0.2.10", 40000, false, 0)).front(), c.media_line) << c.name;
    }
}

// GSM alone, PCMA with telephone-event, and GSM next to a video line listing 0 all leave no audio
// codec in common. The video line's 0 does not count for audio.
TEST(AnswerOffer, AnOfferWithoutACodecInCommonIsRefused) {
    const std::string offers[] = {
        offer_of({"m=audio 5004 RTP/AVP 3", "a=rtpmap:3 GSM/8000"}),
        offer_of({"m=audio 5004 RTP/AVP 8 101", "a=rtpmap:101 telephone-event/8000"}),
        offer_of({"m=audio 5004 RTP/AVP 3", "m=video 5006 RTP/AVP 0"}),
    };
    for (const auto& offer : offers) {
        const auto negotiated = negotiate("offer", offer, {"G722", "PCMU"});
        ASSERT_FALSE(negotiated.ok()) << offer;
        EXPECT_EQ(negotiated.error(),
                  CoreError::actor("SDP offer does not contain a mutually supported G722/PCMU payload"));
    }
}

TEST(AnswerOffer, APlainOfferIsAnsweredAsBefore) {
    // The answer to an ordinary offer is the one-codec description the inbound call always wrote.
    const auto offer = negotiate("offer", offer_of({"m=audio 5004 RTP/AVP 9 0 101", "a=rtpmap:101 telephone-event/8000"}),
                                 {"G722"});
    ASSERT_TRUE(offer.ok());
    EXPECT_EQ(write_answer(*offer, "192.0.2.10", 40000, false, 0),
              write_sdp("192.0.2.10", 40000, {AudioCodec::G722}, "sendrecv"));
}

TEST(AnswerOffer, AnAnswerToOurOfferReadsTheSameWay) {
    // An answer to our own offer is read with the same rules, and its telephone-event number is
    // taken from the rtpmap.
    const auto answer = negotiate("answer", answer_with("m=audio 5004 RTP/AVP 0 101") + "a=rtpmap:101 telephone-event/8000\r\n",
                                  {"PCMU"});
    ASSERT_TRUE(answer.ok());
    // remote equals what parse_sdp gives for the same audio line without the rtpmap.
    EXPECT_EQ(answer->remote, parse_sdp("answer", answer_with("m=audio 5004 RTP/AVP 0 101"), {"PCMU"}).value());
    EXPECT_EQ(answer->telephone_event, 101);
}

}  // namespace
}  // namespace velmara::media
