/*
 * Checks the message a second launch sends to the running instance: a 4-byte big-endian length,
 * then a JSON object with an args list of texts and an optional cwd text. encode_second_launch
 * builds the message. SecondLaunchReader takes its bytes in any chunking and moves from incomplete
 * to complete, or to refused with a refusal text. Both keep to 64 arguments and a body of at most
 * max_second_launch_bytes.
 */
#include "clients/desktop-app/shell/second_launch.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

// Puts the body length in front of it, high byte first: an 11-byte body gets the header 00 00 00
// 0B.
std::string frame(std::string_view body) {
    std::string out(4, '\0');
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xFF);
    return out + std::string(body);
}

TEST(SecondLaunch, AMessageReadsBackWhateverWayItArrives) {
    const SecondLaunch launch{{"velmara:dial?to=%2B15551234567", "--flag", "\xC3\xA9"}, "/home/u"};
    const auto encoded = encode_second_launch(launch);
    ASSERT_TRUE(encoded.ok());
    // Feeding one byte, three bytes or all at once must give the same message, and the reader may
    // be complete only after the last chunk.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, encoded->size()}) {
        SecondLaunchReader reader;
        for (std::size_t at = 0; at < encoded->size(); at += step) {
            ASSERT_EQ(reader.state(), SecondLaunchReader::State::incomplete);
            reader.feed(std::string_view(*encoded).substr(at, step));
        }
        ASSERT_EQ(reader.state(), SecondLaunchReader::State::complete) << reader.refusal();
        EXPECT_EQ(reader.message(), launch);
    }
}

TEST(SecondLaunch, TheReaderRefusesWhatBreaksTheRules) {
    std::string args64 = "{\"args\":[";
    // Builds a list of exactly 64 "a" texts; args65 appends one more before closing it.
    for (int i = 0; i < 64; ++i) args64 += (i ? ",\"a\"" : "\"a\"");
    const std::string args65 = args64 + ",\"a\"]}";
    args64 += "]}";
    struct Case {
        std::string bytes;
        std::string refusal;  // empty: accepted
    };
    // Unknown keys and a missing cwd are accepted. A header over the limit is refused from the
    // header alone. Stray bytes after the body are refused, and 200 levels of nesting are refused
    // as not a JSON object.
    const Case cases[] = {
        {frame(args64), ""},
        {frame(args65), "the message holds 65 arguments, more than 64"},
        {frame("{\"args\":[],\"cwd\":\"/\",\"more\":1}"), ""},
        {frame("{\"args\":[]}"), ""},
        {std::string("\x00\x10\x00\x01", 4), "a message of 1048577 bytes exceeds 65536 bytes"},
        {std::string("\x00\x01\x00\x01", 4), "a message of 65537 bytes exceeds 65536 bytes"},
        {frame("{\"args\":[]}") + "x", "bytes after the message"},
        {frame("[\"velmara:dial\"]"), "the message is not a JSON object"},
        {frame("{\"args\":[1]}"), "an argument is not a text"},
        {frame("{\"args\":\"velmara:dial\"}"), "the message has no argument list"},
        {frame("{\"cwd\":\"/\"}"), "the message has no argument list"},
        {frame("{\"args\":[],\"cwd\":7}"), "the working folder is not a text"},
        {frame("{\"args\":[\"a\""), "the message is not a JSON object"},
        {frame("{\"args\":[],\"x\":" + std::string(200, '[') + std::string(200, ']') + "}"),
         "the message is not a JSON object"},
        {frame("{\"args\":[\"\xC3\"]}"), "the message is not a JSON object"},
    };
    for (const auto& c : cases) {
        SecondLaunchReader reader;
        reader.feed(c.bytes);
        if (c.refusal.empty()) {
            EXPECT_EQ(reader.state(), SecondLaunchReader::State::complete) << c.bytes << ": " << reader.refusal();
        } else {
            EXPECT_EQ(reader.state(), SecondLaunchReader::State::refused) << c.bytes;
            EXPECT_EQ(reader.refusal(), c.refusal);
        }
    }
}

TEST(SecondLaunch, AMessageOfExactly64KiBIsTakenAndOneByteMoreIsNot) {
    const std::string head = "{\"args\":[\"";
    const std::string tail = "\"]}";
    // Pads the single argument so that head, padding and tail add up to exactly the limit.
    const std::string fits = head + std::string(max_second_launch_bytes - head.size() - tail.size(), 'a') + tail;
    ASSERT_EQ(fits.size(), max_second_launch_bytes);
    SecondLaunchReader reader;
    EXPECT_EQ(reader.feed(frame(fits)), SecondLaunchReader::State::complete);

    // One argument as long as the limit overflows once the JSON around it is added, so the encoder
    // refuses it, as it does 65 arguments.
    SecondLaunch too_big{{std::string(max_second_launch_bytes, 'a')}, ""};
    EXPECT_FALSE(encode_second_launch(too_big).ok());
    EXPECT_FALSE(encode_second_launch({std::vector<std::string>(65, "a"), ""}).ok());
    EXPECT_TRUE(encode_second_launch({std::vector<std::string>(64, "a"), ""}).ok());
}

TEST(SecondLaunch, AFrameIsRefusedAtItsLengthBeforeAnyBodyArrives) {
    SecondLaunchReader reader;
    EXPECT_EQ(reader.feed(std::string("\x7F\xFF\xFF\xFF", 4)), SecondLaunchReader::State::refused);
    // Once refused, the reader stays refused whatever bytes follow.
    EXPECT_EQ(reader.feed("{}"), SecondLaunchReader::State::refused);
}

}  // namespace
}  // namespace velmara::shell
