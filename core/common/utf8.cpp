/*
 * Encodes code points as UTF-8 and decodes them with next_utf8, which checks each byte against its
 * allowed range as it reads. is_valid_utf8 and utf8_lossy both loop over next_utf8 and differ only
 * in how they treat a failure. Decoding stops at the first out-of-range byte, so one failure
 * covers exactly one maximal subpart.
 */
#include "core/common/utf8.hpp"

namespace velmara {

// For example, 0xE9 is below 0x800, so 0xC0 | 0x03 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}


std::optional<char32_t> next_utf8(std::string_view text, std::size_t& at) {
    // `at` must be below text.size(). It moves past the lead first, so a bad lead consumes exactly
    // one byte.
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    int continuation = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    char32_t c = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        c = lead & 0x0F;
        // Only the second byte has a narrowed range. E0 80 80 therefore fails at its second byte,
        // and each of its three bytes becomes a separate failure.
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return std::nullopt;
    }
    for (int k = 0; k < continuation; ++k) {
        if (at >= text.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(text[at]);
        // A rejected byte is not consumed and starts the next decode.
        if (byte < (k == 0 ? low : 0x80) || byte > (k == 0 ? high : 0xBF)) return std::nullopt;
        c = (c << 6) | (byte & 0x3F);
        ++at;
    }
    return c;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (!next_utf8(text, at)) return false;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        // Accepted characters are copied from the input rather than re-encoded.
        if (next_utf8(text, at))
            out.append(text.substr(start, at - start));
        else
            out += "\xEF\xBF\xBD";
    }
    return out;
}

}  // namespace velmara
