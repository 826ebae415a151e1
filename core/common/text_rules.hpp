#pragma once
// Text rules of the SIP layer, the desktop shell and Google sign-in: Unicode white-space trimming
// and splitting, ASCII and full Unicode case mapping, and the strict unsigned decimal reader whose
// failure texts appear in SIP and configuration errors.
//
// Texts are UTF-8. Bytes that do not form valid UTF-8 are never white space and pass through
// case mapping unchanged, so no input makes these functions fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmara {

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_whitespace(char32_t c);

// Removes leading and/or trailing Unicode white space. The result views the argument.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// The non-empty pieces between runs of Unicode white space, in order. Views into the argument.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Takes the next white-space separated token off the front of `rest`. False when none is left.
bool next_token(std::string_view& rest, std::string_view& token);

// ASCII letters A-Z / a-z mapped; every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);

// Full Unicode lower-case mapping (one character may become several, e.g. U+0130), with the
// final-sigma rule for U+03A3.
std::string unicode_lower(std::string_view text);

// True when the text holds a control character: C0 (U+0000..U+001F), DEL, or C1 (U+0080..U+009F).
bool has_control_character(std::string_view text);

// True when the text holds a C0 control character other than tab, or DEL: what must never reach a
// message we write from a value the peer sent. The lenient parser keeps a bare CR or LF inside a
// header value, and repeated in our own message it would start lines of its own.
bool has_line_breaking_control(std::string_view text);

// The text without those characters.
std::string without_line_breaking_controls(std::string_view text);

// Reads an unsigned decimal number: one optional leading '+', then ASCII digits only, at most
// `max`. On failure `error` is one of "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type" (the first fault from the left
// decides, as a digit-by-digit reader meets it).
struct UnsignedParse {
    std::uint64_t value = 0;
    std::string_view error;  // empty on success
    bool ok() const { return error.empty(); }
};
UnsignedParse parse_unsigned(std::string_view text, std::uint64_t max);

inline constexpr std::uint64_t kMaxU16 = 0xFFFF;
inline constexpr std::uint64_t kMaxU32 = 0xFFFFFFFF;
inline constexpr std::uint64_t kMaxU64 = 0xFFFFFFFFFFFFFFFF;

}  // namespace velmara
