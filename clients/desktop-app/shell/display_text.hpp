#pragma once
// Texts the shell shows: the tray's status line, tooltip and menu labels, and the XML escaping of
// texts put into notification markup. Pure functions, no toolkit.

#include "clients/desktop-app/shell/softphone_state.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace velmara::shell {

inline constexpr std::string_view tray_status_item_id = "tray.status";
inline constexpr std::string_view tray_open_item_id = "tray.open";
inline constexpr std::string_view tray_quit_item_id = "tray.quit";

// The most characters of outside text shown on one line of the tray or a notification.
inline constexpr std::size_t max_display_characters = 128;

// Text from outside (a caller's name) made safe to show on one line: control characters (C0, C1,
// DEL), line and paragraph separators, every format character (general category Cf: the
// bidirectional controls, the zero-width characters, soft hyphen, tags) and the characters that
// show as nothing (combining grapheme joiner, variation selectors, the Hangul fillers, the Braille
// blank) are removed, so a caller can neither break a line nor reorder, pad or hide what the user
// reads; bytes that are not UTF-8 become U+FFFD. Longer than
// `max_display_characters`, it is cut to fit with "…" as its last character.
std::string display_safe_text(std::string_view text);

// The tray's status line for a report, by the first rule that applies: the incoming call ("Incoming
// call: " and the caller, made safe), a live call, then the line.
std::string tray_status_text(const SoftphoneState& state);

// The tooltip: product name, ": ", the status text; no escaping.
std::string tray_tooltip(std::string_view product_name, std::string_view status_text);

// A menu label with every "&" doubled, so the menu shows an ampersand instead of an access key.
std::string escape_menu_label(std::string_view text);

// The five XML special characters as entities; every other character unchanged.
std::string xml_escape(std::string_view text);

// The close-to-tray hint: summary and body, the product name given as is (escaped by the caller when
// the notification body is markup).
std::string close_to_tray_hint_summary(std::string_view product_name);
std::string close_to_tray_hint_body(std::string_view product_name);

}  // namespace velmara::shell
