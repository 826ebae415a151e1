#include "clients/desktop-app/common/base64.hpp"

#include <array>
#include <cstdint>

namespace velmara::desktop {
namespace {

constexpr std::uint8_t invalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decoding_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = invalid;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}

constexpr auto table = decoding_table();

// Decodes `length` characters at `in` (a multiple of 4, checked by the caller) into `out`, which
// may be `in` itself: each group is read whole before its bytes are written, and the write
// position never passes the read position. The decoded length, or nothing.
std::optional<std::size_t> decode_groups(const unsigned char* in, std::size_t length, unsigned char* out) {
    std::size_t padding = 0;
    if (length > 0 && in[length - 1] == '=') padding = in[length - 2] == '=' ? 2 : 1;
    const std::size_t full_groups = length / 4 - (padding ? 1 : 0);
    unsigned char* write = out;
    for (std::size_t g = 0; g < full_groups; ++g, in += 4, write += 3) {
        const std::uint8_t a = table[in[0]], b = table[in[1]], c = table[in[2]], d = table[in[3]];
        if ((a | b | c | d) & 0x80) return std::nullopt;
        const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        write[0] = static_cast<unsigned char>(group >> 16);
        write[1] = static_cast<unsigned char>(group >> 8);
        write[2] = static_cast<unsigned char>(group);
    }
    // Padding only at the very end, in the last one or two places.
    if (padding) {
        const std::uint8_t a = table[in[0]], b = table[in[1]];
        const std::uint8_t c = padding == 1 ? table[in[2]] : 0;
        if ((a | b | c) & 0x80) return std::nullopt;
        const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6);
        *write++ = static_cast<unsigned char>(group >> 16);
        if (padding == 1) *write++ = static_cast<unsigned char>(group >> 8);
    }
    return static_cast<std::size_t>(write - out);
}

}  // namespace

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(base64_decoded_bound(text.size()), '\0');
    const auto decoded = decode_groups(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                       reinterpret_cast<unsigned char*>(out.data()));
    if (!decoded) return std::nullopt;
    out.resize(*decoded);
    return out;
}

bool decode_base64_in_place(std::string& text) {
    if (text.size() % 4 != 0) return false;
    auto* bytes = reinterpret_cast<unsigned char*>(text.data());
    const auto decoded = decode_groups(bytes, text.size(), bytes);
    if (!decoded) return false;
    text.resize(*decoded);
    return true;
}

}  // namespace velmara::desktop
