/*
 * Implements the text rules over UTF-8 held in string_view, decoding one code point at a time from
 * either end. Any ill-formed sequence decodes as a one-byte kInvalid step. Trimming and splitting
 * check ASCII bytes directly and decode only bytes at or above 0x80; an invalid step is never
 * white space, so ill-formed bytes stay in the text. Lower-casing looks code points up in the
 * sorted kLowerMappings table, and capital sigma consults its neighbours through the kCased and
 * kCaseIgnorable range tables. Results of trim and split view the caller's buffer, which must
 * outlive them.
 */
#include "core/common/text_rules.hpp"

#include <algorithm>

namespace velmara {
namespace {

// Sorted by code for the binary search in lower_mapping; lower may hold several characters.
struct LowerMapping {
    char32_t code;
    const char* lower;  // UTF-8
};

// An inclusive range; in_ranges needs the table sorted by first, with no overlaps.
struct CodeRange {
    char32_t first;
    char32_t last;
};

#include "core/common/unicode_tables.inc"

// Above U+10FFFF, so no decoded code point can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes one code point at the front of `text` (not empty). Invalid UTF-8 (stray, truncated or
// overlong sequences, surrogates) gives kInvalid with a length of one byte.
std::size_t decode(std::string_view text, char32_t& code) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        code = b0;
        return 1;
    }
    code = kInvalid;
    // Leads 0xC0 and 0xC1 are left out because they can only encode values below 0x80.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (n < 2 || !is_continuation(p[1])) return 1;
        code = (char32_t{b0} & 0x1F) << 6 | (p[1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (n < 3 || !is_continuation(p[1]) || !is_continuation(p[2])) return 1;
        char32_t c = (char32_t{b0} & 0x0F) << 12 | char32_t{p[1] & 0x3Fu} << 6 | (p[2] & 0x3F);
        // Overlong and surrogate values are caught after assembly: E0 80 80 assembles to 0, which
        // is below 0x800, so it fails with length one.
        if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return 1;
        code = c;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (n < 4 || !is_continuation(p[1]) || !is_continuation(p[2]) || !is_continuation(p[3])) return 1;
        char32_t c = (char32_t{b0} & 0x07) << 18 | char32_t{p[1] & 0x3Fu} << 12 | char32_t{p[2] & 0x3Fu} << 6 |
                     (p[3] & 0x3F);
        // F4 90 80 80 assembles to 0x110000 and fails here, while F4 80 80 80 gives 0x100000 and
        // passes.
        if (c < 0x10000 || c > 0x10FFFF) return 1;
        code = c;
        return 4;
    }
    // Stray continuation bytes and leads 0xF5 to 0xFF.
    return 1;
}

// Decodes the code point that ends `text` (not empty); invalid gives kInvalid with length one.
std::size_t decode_back(std::string_view text, char32_t& code) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t n = text.size();
    if (p[n - 1] < 0x80) {
        code = p[n - 1];
        return 1;
    }
    // Walks back over at most three continuation bytes to a candidate lead, then decodes forward
    // from it.
    std::size_t start = n - 1;
    while (start > 0 && n - start < 4 && is_continuation(p[start])) --start;
    std::size_t len = decode(text.substr(start), code);
    // The forward decode must end exactly at the text's end. In "a \xE3\x80" the walk back stops
    // at E3, the decode there fails, and the last byte is reported invalid, so trim_end stops.
    if (code == kInvalid || start + len != n) {
        code = kInvalid;
        return 1;
    }
    return len;
}

// Tab, LF, VT, FF, CR and space.
bool is_ascii_whitespace(unsigned char byte) { return byte == ' ' || (byte >= 0x09 && byte <= 0x0D); }

// Length of the white-space character at the front of `text`, or 0.
std::size_t whitespace_at(std::string_view text) {
    const auto byte = static_cast<unsigned char>(text[0]);
    if (byte < 0x80) return is_ascii_whitespace(byte) ? 1 : 0;
    char32_t code;
    std::size_t len = decode(text, code);
    // The whole sequence length is returned so a multi-byte space is skipped in one step.
    return code != kInvalid && is_unicode_whitespace(code) ? len : 0;
}

bool in_ranges(const CodeRange* begin, const CodeRange* end, char32_t code) {
    // upper_bound finds the first range starting after code, so only the range before it can hold
    // code. When it == begin, code lies below every range.
    const CodeRange* it = std::upper_bound(begin, end, code, [](char32_t c, const CodeRange& r) { return c < r.first; });
    return it != begin && code <= (it - 1)->last;
}

bool is_cased(char32_t code) { return in_ranges(std::begin(kCased), std::end(kCased), code); }
bool is_case_ignorable(char32_t code) {
    return in_ranges(std::begin(kCaseIgnorable), std::end(kCaseIgnorable), code);
}

// Skips case-ignorable characters (forwards, or backwards from the end) and tells whether the
// next one is cased. Invalid bytes are neither.
bool case_ignorable_then_cased_forward(std::string_view text) {
    while (!text.empty()) {
        char32_t code;
        std::size_t len = decode(text, code);
        if (code == kInvalid) return false;
        if (!is_case_ignorable(code)) return is_cased(code);
        text.remove_prefix(len);
    }
    return false;
}

// The same scan from the right end, decoding with decode_back.
bool case_ignorable_then_cased_backward(std::string_view text) {
    while (!text.empty()) {
        char32_t code;
        std::size_t len = decode_back(text, code);
        if (code == kInvalid) return false;
        if (!is_case_ignorable(code)) return is_cased(code);
        text.remove_suffix(len);
    }
    return false;
}

const char* lower_mapping(char32_t code) {
    const LowerMapping* begin = std::begin(kLowerMappings);
    const LowerMapping* end = std::end(kLowerMappings);
    const LowerMapping* it =
        std::lower_bound(begin, end, code, [](const LowerMapping& m, char32_t c) { return m.code < c; });
    // nullptr means there is no mapping, and the caller copies the character unchanged.
    return it != end && it->code == code ? it->lower : nullptr;
}

// Bytes outside A-Z, including those of multi-byte sequences, are returned as they are.
char lower_ascii_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper_ascii_byte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

// Raw bytes 0x85 and 0xA0 are not UTF-8 on their own, so whitespace_at decodes them as invalid and
// they never reach this check.
bool is_unicode_whitespace(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty()) {
        std::size_t len = whitespace_at(text);
        if (len == 0) break;
        text.remove_prefix(len);
    }
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        // ASCII bytes are checked directly; a byte at or above 0x80 needs decode_back to find its
        // whole sequence.
        if (last < 0x80) {
            if (!is_ascii_whitespace(last)) break;
            text.remove_suffix(1);
            continue;
        }
        char32_t code;
        std::size_t len = decode_back(text, code);
        // An invalid tail ends trimming, leaving ill-formed bytes in place.
        if (code == kInvalid || !is_unicode_whitespace(code)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool next_token(std::string_view& rest, std::string_view& token) {
    // Returning false when only white space is left keeps split_whitespace from yielding an empty
    // token.
    rest = trim_start(rest);
    if (rest.empty()) return false;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        std::size_t len = whitespace_at(rest.substr(pos));
        if (len != 0) break;
        // Step over a whole character so a multi-byte sequence is never split.
        char32_t code;
        // An invalid lead decodes with length one, so ill-formed bytes join the token byte by
        // byte; code itself is not used.
        pos += static_cast<unsigned char>(rest[pos]) < 0x80 ? 1 : decode(rest.substr(pos), code);
    }
    token = rest.substr(0, pos);
    rest.remove_prefix(pos);
    return true;
}

// For "a  b", next_token gives "a" leaving "  b", then "b" leaving "", then returns false.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::string_view token;
    while (next_token(text, token)) tokens.push_back(token);
    return tokens;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii_byte(c);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = upper_ascii_byte(c);
    return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    // Checked first because ASCII mapping keeps every byte count, so strings of different length
    // can never match.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii_byte(a[i]) != lower_ascii_byte(b[i])) return false;
    }
    return true;
}

std::string unicode_lower(std::string_view text) {
    std::string out;
    // Only an estimate: a mapping can yield more bytes than it replaces, and the string then
    // grows.
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char byte = text[pos];
        if (static_cast<unsigned char>(byte) < 0x80) {
            out.push_back(lower_ascii_byte(byte));
            ++pos;
            continue;
        }
        char32_t code;
        std::size_t len = decode(text.substr(pos), code);
        // Sigma is decided before the table lookup because its form depends on its neighbours. In
        // "A\xCE\xA3B" a cased B follows, so it lowers to the non-final form.
        if (code == 0x3A3) {
            // Capital sigma becomes the final form at the end of a word.
            bool final = case_ignorable_then_cased_backward(text.substr(0, pos)) &&
                         !case_ignorable_then_cased_forward(text.substr(pos + len));
            out += final ? "\xCF\x82" : "\xCF\x83";
        } else if (const char* lower = code == kInvalid ? nullptr : lower_mapping(code)) {
            out += lower;
        } else {
            // Unmapped characters keep their own bytes, and an invalid byte is copied alone, since
            // decode gave it length one.
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}

// Works on bytes: a C1 control in UTF-8 is 0xC2 followed by 0x80 to 0x9F. A lone 0xC2 at the end,
// or a bare byte from 0x80 to 0x9F, does not count.
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

namespace {
// Unlike has_control_character, tab and the C1 range are not included.
bool breaks_lines(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }
}  // namespace

bool has_line_breaking_control(std::string_view text) {
    // No decoding is needed, because these bytes are all below 0x80 and never occur inside a
    // multi-byte UTF-8 sequence. Removing them therefore never cuts a sequence either.
    return std::any_of(text.begin(), text.end(), [](char c) { return breaks_lines(static_cast<unsigned char>(c)); });
}

std::string without_line_breaking_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!breaks_lines(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

UnsignedParse parse_unsigned(std::string_view text, std::uint64_t max) {
    // Tested before the '+' is stripped, so "" and "+" give different errors.
    if (text.empty()) return {0, "cannot parse integer from empty string"};
    // Only one '+' is removed: in "++1" the second one meets the digit check. '-' is never
    // accepted.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return {0, "invalid digit found in string"};
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return {0, "invalid digit found in string"};
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Overflow is ruled out before multiplying. With max 65535, value 6553 takes digit 5
        // because (65535 - 5) / 10 = 6553, but digit 6 gives 6552 and fails.
        if (value > (max - digit) / 10) return {0, "number too large to fit in target type"};
        value = value * 10 + digit;
    }
    // A default error is empty, which makes ok() true.
    return {value, {}};
}

}  // namespace velmara
