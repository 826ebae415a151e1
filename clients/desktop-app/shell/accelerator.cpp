/*
 * Parses accelerator text such as "CmdOrCtrl+Shift+R" into an Accelerator. It splits the text on
 * '+', trims each part, and tries the part first as a modifier name and then as a key name,
 * matching both without regard to ASCII case. Modifiers set their flags, and the one key is stored
 * in its canonical spelling, so "r" becomes "R", "f5" becomes "F5" and "pageup" becomes "PageUp".
 * An empty part, an unknown name, any part after the key, or no key at all gives a contract error.
 */
#include "clients/desktop-app/shell/accelerator.hpp"

#include <optional>

namespace velmara::shell {
namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// Sets the modifier `part` names; false when it names none.
bool take_modifier(std::string_view part, Accelerator& out) {
    // Each branch returns the assigned true. A repeated modifier only sets its flag again, so
    // "Ctrl+Control+A" is accepted.
    for (std::string_view name : {"CmdOrCtrl", "CommandOrControl", "Ctrl", "Control"})
        if (same_ignoring_case(part, name)) return out.ctrl = true;
    for (std::string_view name : {"Alt", "Option"})
        if (same_ignoring_case(part, name)) return out.alt = true;
    if (same_ignoring_case(part, "Shift")) return out.shift = true;
    for (std::string_view name : {"Super", "Meta"})
        if (same_ignoring_case(part, name)) return out.meta = true;
    return false;
}

std::optional<std::string> canonical_key(std::string_view part) {
    // A single character may be a letter, which is upper-cased, or a digit. So "F" alone is the
    // letter key, not a function key.
    if (part.size() == 1) {
        const char c = part[0];
        if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c - 'a' + 'A'));
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(1, c);
        return std::nullopt;
    }
    // Parts of two or three characters that start with F are read as function keys. A leading zero
    // is refused, so "F05" and "F0" fail, and only 1 to 24 pass: "f24" gives "F24" and "F25"
    // fails.
    if ((part[0] == 'F' || part[0] == 'f') && part.size() <= 3) {
        int number = 0;
        for (char c : part.substr(1)) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + (c - '0');
        }
        if (part[1] != '0' && number >= 1 && number <= 24) return "F" + std::to_string(number);
        return std::nullopt;
    }
    // A match returns the list's own spelling, not the caller's.
    for (std::string_view name : named_keys())
        if (same_ignoring_case(part, name)) return std::string(name);
    return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& named_keys() {
    static const std::vector<std::string_view> names = {
        "Space",     "Enter",       "Escape",       "Tab",       "Backspace", "Delete",    "Home",
        "End",       "PageUp",      "PageDown",     "ArrowUp",   "ArrowDown", "ArrowLeft", "ArrowRight",
        "Comma",     "Period",      "Slash",        "Semicolon", "Quote",     "BracketLeft",
        "BracketRight", "Backslash", "Backquote",   "Minus",     "Equal",     "Plus",
    };
    return names;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator out;
    bool have_key = false;
    std::size_t start = 0;
    for (;;) {
        const auto plus = text.find('+', start);
        // With no further '+', substr takes the rest of the text. A trailing or doubled '+' leaves
        // an empty part and fails, so the plus key must be written "Plus".
        const auto part = trimmed(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        if (part.empty()) return CoreError::contract("an empty part");
        // A modifier is taken only before the key: in "A+Shift" the Shift part fails because the
        // key is already set.
        if (take_modifier(part, out)) {
            if (have_key) return CoreError::contract("modifiers must come first and exactly one key last");
        } else {
            if (have_key) return CoreError::contract("modifiers must come first and exactly one key last");
            auto key = canonical_key(part);
            if (!key) return CoreError::contract("unknown key name \"" + std::string(part) + "\"");
            out.key = std::move(*key);
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Reached for text made only of modifiers, such as "Ctrl+Shift".
    if (!have_key) return CoreError::contract("modifiers must come first and exactly one key last");
    return out;
}

}  // namespace velmara::shell
