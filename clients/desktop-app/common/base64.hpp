#pragma once
// Standard Base64 (RFC 4648, section 4) as the page's bridge carries raw bodies.

#include <optional>
#include <string>
#include <string_view>

namespace velmara::desktop {

// Decodes Base64 with padding (the length a multiple of 4); nothing when the text is not that.
std::optional<std::string> decode_base64(std::string_view text);

// The same, into the text's own buffer: the bytes take the text's place, so a large body needs no
// second buffer. False when the text is not Base64; it is then left spoiled.
bool decode_base64_in_place(std::string& text);

// The decoded length of a Base64 text of `encoded_length` characters, at most.
constexpr std::size_t base64_decoded_bound(std::size_t encoded_length) { return encoded_length / 4 * 3; }
// The length of the Base64 text of `decoded_length` bytes.
constexpr std::size_t base64_encoded_length(std::size_t decoded_length) { return (decoded_length + 2) / 3 * 4; }

}  // namespace velmara::desktop
