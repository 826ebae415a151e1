#pragma once
// UTF-8 encoding and decoding of single characters, shared by the text readers and writers of the
// core.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmara {

// Appends `c` as UTF-8. `c` must be a Unicode scalar value (at most U+10FFFF, not a surrogate);
// callers that cannot promise it map such values to U+FFFD first.
void append_utf8(std::string& out, char32_t c);

// Decodes the character that starts at `at` and moves `at` past it. On an ill-formed sequence it
// moves `at` past the sequence's maximal subpart (at least one byte) and returns nothing, so that
// replacing each failure with U+FFFD follows the Unicode and WHATWG practice.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& at);

bool is_valid_utf8(std::string_view text);

// The text with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace velmara
