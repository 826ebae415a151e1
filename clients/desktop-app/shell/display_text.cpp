#include "clients/desktop-app/shell/display_text.hpp"

#include "clients/desktop-app/shell/utf8_scan.hpp"

namespace velmara::shell {
namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Format characters (general category Cf, which holds the direction controls and every zero-width
// character) and the characters that show as nothing at all: the default-ignorable code points
// (combining grapheme joiner, Hangul fillers, variation selectors, tags) and the Braille blank.
constexpr Range invisible[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x2800, 0x2800},
    {0x3164, 0x3164},   {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF},
};

bool hidden_from_display(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // controls
    if (c == 0x2028 || c == 0x2029) return true;             // line and paragraph separators
    for (const auto& range : invisible)
        if (c >= range.first && c <= range.last) return true;
    return false;
}

}  // namespace

std::string display_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t characters = 0;
    std::size_t fits = 0;  // the length of `out` while one character is left for the ellipsis
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next_scalar(text, at).value_or(U'\uFFFD');
        if (hidden_from_display(c)) continue;
        if (characters == max_display_characters) {
            out.resize(fits);
            out += "\xE2\x80\xA6";
            return out;
        }
        append_utf8(out, c);
        if (++characters == max_display_characters - 1) fits = out.size();
    }
    return out;
}

std::string tray_status_text(const SoftphoneState& state) {
    if (state.incoming) return "Incoming call: " + display_safe_text(state.incoming->caller);
    if (state.call_active) return "On a call";
    switch (state.line) {
        case LineStatus::ready: return "Ready for calls";
        case LineStatus::connecting: return "Connecting\xE2\x80\xA6";
        case LineStatus::offline: break;
    }
    return "Offline: not receiving calls";
}

std::string tray_tooltip(std::string_view product_name, std::string_view status_text) {
    std::string out(product_name);
    out += ": ";
    out += status_text;
    return out;
}

std::string escape_menu_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string close_to_tray_hint_summary(std::string_view product_name) {
    return std::string(product_name) + " is still running";
}

std::string close_to_tray_hint_body(std::string_view product_name) {
    // U+203A between File and Quit, as the menu path is written.
    return "You'll keep getting calls. Open " + std::string(product_name) + " from the notification area; quit it from " +
           "there or with File \xE2\x80\xBA Quit.";
}

}  // namespace velmara::shell
