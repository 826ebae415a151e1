/*
 * Runs table-driven checks of the text rules: trimming at either end, splitting into tokens, ASCII
 * and full Unicode lower-casing, control-character detection and the strict unsigned decimal
 * reader. Each table row runs under SCOPED_TRACE with its input, so a failure names the row it
 * came from. The rows fix how ill-formed UTF-8 is treated: it is never white space, never splits a
 * token and passes through case mapping unchanged.
 */
#include "core/common/text_rules.hpp"

#include <gtest/gtest.h>

namespace velmara {
namespace {

// Each row gives the expected results of trim, trim_start and trim_end for one input. The rows
// after the in-table comment hold text that only resembles white space, so all three results equal
// the input.
TEST(TextRules, TrimsUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string trimmed;
        std::string start;
        std::string end;
    };
    // Rows with NUL bytes build std::string with an explicit length, since a plain literal would
    // end the string at its first NUL.
    const Case cases[] = {
        {"  a b  ", "a b", "a b  ", "  a b"},
        {"\t\n\v\f\r a \r\n", "a", "a \r\n", "\t\n\v\f\r a"},
        {"\xC2\x85\xC2\xA0" "a" "\xE1\x9A\x80", "a", "a\xE1\x9A\x80", "\xC2\x85\xC2\xA0" "a"},
        {"\xE2\x80\x80\xE2\x80\x8A" "a" "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "a",
         "a\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", "\xE2\x80\x80\xE2\x80\x8A" "a"},
        // Not white space: zero-width space U+200B, U+180E, NUL, stray continuation bytes.
        {"\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B", "\xE2\x80\x8B" "a" "\xE2\x80\x8B",
         "\xE2\x80\x8B" "a" "\xE2\x80\x8B"},
        {"\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a", "\xE1\xA0\x8E" "a"},
        {std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3), std::string("\0a\0", 3)},
        {"\x85 a \xA0", "\x85 a \xA0", "\x85 a \xA0", "\x85 a \xA0"},
        // A truncated sequence at the end is not white space.
        {"a \xE3\x80", "a \xE3\x80", "a \xE3\x80", "a \xE3\x80"},
        {"", "", "", ""},
        {" \xC2\xA0 ", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(trim(c.text), c.trimmed);
        EXPECT_EQ(trim_start(c.text), c.start);
        EXPECT_EQ(trim_end(c.text), c.end);
    }
}

// Runs of mixed ASCII and multi-byte white space act as one separator. Input made only of white
// space gives no tokens, and bytes that are not valid UTF-8 stay inside a token.
TEST(TextRules, SplitsAtRunsOfWhiteSpace) {
    using Tokens = std::vector<std::string_view>;
    // The two-byte sequence after the URI is white space, as in the trim rows, and the trailing CR
    // LF yields no empty token.
    EXPECT_EQ(split_whitespace("  INVITE \t sip:a@b\xC2\xA0SIP/2.0\r\n"), (Tokens{"INVITE", "sip:a@b", "SIP/2.0"}));
    EXPECT_EQ(split_whitespace(""), Tokens{});
    EXPECT_EQ(split_whitespace(" \xE3\x80\x80 "), Tokens{});
    EXPECT_EQ(split_whitespace("caf\xC3\xA9 \xFF\xFE"), (Tokens{"caf\xC3\xA9", "\xFF\xFE"}));
    // The zero-width space named in the trim rows joins the letters rather than splitting them.
    EXPECT_EQ(split_whitespace("a\xE2\x80\x8B" "b"), (Tokens{"a\xE2\x80\x8B" "b"}));
}

// Only A-Z and a-z change. Multi-byte letters are compared byte for byte, so the two forms of one
// accented letter differ, and strings of different length never match.
TEST(TextRules, AsciiCaseMapping) {
    EXPECT_EQ(ascii_lower("Call-ID \xC3\x89"), "call-id \xC3\x89");
    EXPECT_EQ(ascii_upper("invite \xC3\xA9"), "INVITE \xC3\xA9");
    EXPECT_TRUE(equals_ignore_ascii_case("application/SDP", "Application/sdp"));
    EXPECT_FALSE(equals_ignore_ascii_case("\xC3\xA9", "\xC3\x89"));
    EXPECT_FALSE(equals_ignore_ascii_case("ab", "abc"));
    EXPECT_TRUE(equals_ignore_ascii_case("", ""));
}

// The sigma rows cover the final-form rule. Capital sigma becomes final only when a cased letter
// comes before it, across case-ignorable characters such as '.', and none comes after it.
TEST(TextRules, FullUnicodeLowerCase) {
    struct Case {
        const char* text;
        const char* lower;
    };
    const Case cases[] = {
        {"PBX.Example.COM", "pbx.example.com"},
        {"\xC3\x89" "COLE.FR", "\xC3\xA9" "cole.fr"},                   // É
        {"\xC4\xB0", "i\xCC\x87"},                                      // İ becomes two characters
        {"\xE1\xBA\x9E", "\xC3\x9F"},                                   // ẞ
        {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3", "\xCF\x83"},                                       // Σ alone
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                       // ΣΑ: not final
        {"A\xCE\xA3" "B", "a\xCF\x83" "b"},
        {"A\xCE\xA3.", "a\xCF\x82."},
        {"A.\xCE\xA3", "a.\xCF\x82"},                                   // '.' is case-ignorable
        {"A\xCE\xA3 x", "a\xCF\x82 x"},
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                        // Deseret, four bytes
        {"\xFF" "ABC\xC3", "\xFF" "abc\xC3"},                           // invalid bytes pass through
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(unicode_lower(c.text), c.lower);
    }
}

// Besides C0 bytes, tab and DEL, two-byte sequences with lead 0xC2 and a second byte from 0x80 to
// 0x9F count. The first row shows that a 0xC2 lead with a higher second byte does not.
TEST(TextRules, ControlCharacters) {
    EXPECT_FALSE(has_control_character("sip:1002@example.com caf\xC3\xA9 \xC2\xA0"));
    EXPECT_TRUE(has_control_character(std::string("a\0b", 3)));
    EXPECT_TRUE(has_control_character("a\rb"));
    EXPECT_TRUE(has_control_character("a\nb"));
    EXPECT_TRUE(has_control_character("a\tb"));
    EXPECT_TRUE(has_control_character("a\x1f"));
    EXPECT_TRUE(has_control_character("a\x7f"));
    EXPECT_TRUE(has_control_character("a\xC2\x80"));
    EXPECT_TRUE(has_control_character("a\xC2\x9F"));
    EXPECT_FALSE(has_control_character(""));
}

TEST(TextRules, UnsignedDecimalReader) {
    struct Case {
        const char* text;
        std::uint64_t max;
        std::uint64_t value;
        const char* error;
    };
    const char* empty = "cannot parse integer from empty string";
    const char* digit = "invalid digit found in string";
    const char* large = "number too large to fit in target type";
    // The first fault from the left decides. In "99999x" the value 9999 already exceeds (65535 -
    // 9) / 10 = 6552 when the fifth 9 arrives, so the overflow is met before the x. In "6553x9"
    // the x is met first.
    const Case cases[] = {
        {"0", kMaxU16, 0, ""},
        {"+65535", kMaxU16, 65535, ""},
        {"0000065535", kMaxU16, 65535, ""},
        {"65536", kMaxU16, 0, large},
        {"4294967295", kMaxU32, 4294967295u, ""},
        {"4294967296", kMaxU32, 0, large},
        {"18446744073709551615", kMaxU64, 18446744073709551615ull, ""},
        {"18446744073709551616", kMaxU64, 0, large},
        {"", kMaxU32, 0, empty},
        {"+", kMaxU32, 0, digit},
        {"-", kMaxU32, 0, digit},
        {"-0", kMaxU32, 0, digit},
        {"++1", kMaxU32, 0, digit},
        {" 1", kMaxU32, 0, digit},
        {"1 ", kMaxU32, 0, digit},
        {"1_000", kMaxU32, 0, digit},
        {"\xD9\xA1", kMaxU32, 0, digit},  // Arabic-Indic digit one
        {"99999x", kMaxU16, 0, large},
        {"6553x9", kMaxU16, 0, digit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UnsignedParse parsed = parse_unsigned(c.text, c.max);
        EXPECT_EQ(parsed.error, c.error);
        // ok() holds exactly when the error text is empty. The value is compared only on success,
        // because failures leave it 0.
        EXPECT_EQ(parsed.ok(), std::string_view(c.error).empty());
        if (parsed.ok()) {
            EXPECT_EQ(parsed.value, c.value);
        }
    }
}

}  // namespace
}  // namespace velmara
