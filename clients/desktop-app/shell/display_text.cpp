#include "clients/desktop-app/shell/display_text.hpp"

#include "clients/desktop-app/shell/utf8_scan.hpp"

namespace velmara::shell {
namespace {

bool hidden_from_display(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;                 // controls
    if (c == 0x2028 || c == 0x2029) return true;                            // line and paragraph separators
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) return true;  // embeddings, overrides, isolates
    if (c == 0x200E || c == 0x200F || c == 0x061C) return true;             // direction marks
    if (c == 0x200B || c == 0xFEFF) return true;                            // zero-width space, byte order mark
    if ((c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F)) return true;  // word joiner, invisible operators
    return c >= 0xFFF9 && c <= 0xFFFB;                                      // interlinear annotation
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
