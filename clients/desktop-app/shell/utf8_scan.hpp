#pragma once
// Reading UTF-8 one character at a time, for the shell's text rules.

#include "core/common/utf8.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace velmara::shell {

// The character at `at`, moving `at` past it; nothing for an ill-formed sequence (overlong,
// surrogate, above U+10FFFF, cut short), then `at` moves past its longest possibly-valid prefix.
inline std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range, narrowed against overlong forms
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        ++at;
        return std::nullopt;
    }
    std::size_t i = at + 1;
    for (std::size_t n = 1; n < length; ++n, ++i) {
        const unsigned char lo = n == 1 ? low : 0x80, hi = n == 1 ? high : 0xBF;
        if (i >= text.size() || byte(i) < lo || byte(i) > hi) {
            at = i;
            return std::nullopt;
        }
        value = (value << 6) | (byte(i) & 0x3F);
    }
    at = i;
    return value;
}

inline bool well_formed_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();)
        if (!next_scalar(text, at)) return false;
    return true;
}

}  // namespace velmara::shell
