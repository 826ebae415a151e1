/*
 * Tests the texts the shell shows. The tray status is picked from a SoftphoneState, with the
 * caller text stripped of control, format and blank filler characters and cut to 128 characters.
 * The tooltip, menu-label escaping, XML escaping and close-to-tray hint are tested too. The status
 * text itself is not escaped; each destination applies its own escaping, so the same text can end
 * up with ampersands doubled in a menu and turned into entities in XML.
 */
#include "clients/desktop-app/shell/display_text.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

// Every incoming call gets the fixed id "call-1"; only the caller text matters to these functions.
SoftphoneState state(bool call_active, std::optional<std::string> caller, LineStatus line) {
    SoftphoneState s;
    s.call_active = call_active;
    if (caller) s.incoming = IncomingCall{"call-1", *caller};
    s.line = line;
    return s;
}

TEST(TrayStatus, TakesTheFirstRuleThatApplies) {
    struct Case {
        SoftphoneState state;
        std::string text;
    };
    // An incoming call wins even over a live call, then a live call, then the line status. An
    // empty caller still gets the incoming prefix.
    const Case cases[] = {
        {state(false, std::nullopt, LineStatus::offline), "Offline: not receiving calls"},
        {state(false, std::nullopt, LineStatus::ready), "Ready for calls"},
        {state(false, std::nullopt, LineStatus::connecting), "Connecting\xE2\x80\xA6"},
        {state(true, std::nullopt, LineStatus::offline), "On a call"},
        {state(true, std::nullopt, LineStatus::ready), "On a call"},
        {state(true, "Ada Lovelace", LineStatus::ready), "Incoming call: Ada Lovelace"},
        {state(false, "", LineStatus::offline), "Incoming call: "},
        {state(false, "Tom & Jerry", LineStatus::ready), "Incoming call: Tom & Jerry"},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_status_text(c.state), c.text);
}

TEST(TrayStatus, TheCallersTextLosesControlAndDirectionCharactersBeforeItIsShown) {
    struct Case {
        std::string caller;
        std::string shown;
    };
    // Characters are removed whole, not byte by byte. An invalid byte becomes the replacement
    // character rather than being dropped, as the last row shows.
    const Case cases[] = {
        {"Ada\nLovelace", "AdaLovelace"},
        {"Ada\r\n\t\x1b[31mred", "Ada[31mred"},
        {std::string("nul\0inside", 10), "nulinside"},
        {"del\x7F", "del"},
        {"c1\xC2\x80\xC2\x9F.", "c1."},                    // U+0080, U+009F
        {"\xE2\x80\xAE" "evil.exe", "evil.exe"},          // right-to-left override U+202E
        {"a\xE2\x80\xAA" "b\xE2\x80\xAC" "c", "abc"},     // U+202A, U+202C
        {"\xE2\x81\xA6" "x\xE2\x81\xA9", "x"},            // isolates U+2066, U+2069
        {"Ada\xE2\x80\xA8Lovelace\xE2\x80\xA9.", "AdaLovelace."},  // line and paragraph separators
        {"\xE2\x80\x8F" "mark\xE2\x80\x8E", "mark"},        // direction marks U+200F, U+200E
        {"\xD8\x9C" "arabic mark", "arabic mark"},          // U+061C
        {"\xEF\xBB\xBF" "B\xE2\x80\x8Bo\xE2\x81\xA0ss", "Boss"},  // U+FEFF, zero-width space, word joiner
        {"a\xE2\x81\xA4" "b\xE2\x81\xAA" "c\xEF\xBF\xB9" "d", "abcd"},  // U+2064, U+206A, U+FFF9
        {"Zo\xC3\xAB \xE6\x9D\x8E", "Zo\xC3\xAB \xE6\x9D\x8E"},
        // Every format character goes, the joiners too: the Persian word still reads, its letters joined.
        {"\xD9\x85\xD8\xAD\xE2\x80\x8C\xD9\x85\xD8\xAF", "\xD9\x85\xD8\xAD\xD9\x85\xD8\xAF"},
        {"soft\xC2\xADhyphen", "softhyphen"},                     // U+00AD
        {"a\xE2\x80\x8D" "b", "ab"},                                // zero-width joiner U+200D
        {"a\xE1\xA0\x8E" "b", "ab"},                                // Mongolian vowel separator U+180E
        {"a\xD8\x80" "b\xDB\x9D" "c", "abc"},                      // Arabic number sign U+0600, U+06DD
        {"Bob\xF3\xA0\x80\x81\xF3\xA0\x81\x81\xF3\xA0\x81\xBF", "Bob"},   // tags U+E0001, U+E0041, U+E007F
        {"a\xF0\x9D\x85\xB3" "b\xF0\x9B\xB2\xA0" "c", "abc"},    // U+1D173, U+1BCA0
        {"a\xCD\x8F" "b", "ab"},                                     // combining grapheme joiner U+034F
        {"a\xEF\xB8\x8F" "b\xF3\xA0\x84\x80" "c\xE1\xA0\x8B" "d", "abcd"},  // variation selectors U+FE0F, U+E0100, U+180B
        // The blank fillers: Hangul U+3164, U+115F, U+1160, U+FFA0; Braille blank U+2800.
        {"\xE3\x85\xA4\xE1\x85\x9F\xE1\x85\xA0\xEF\xBE\xA0\xE2\xA0\x80", ""},
        {"Ann\xE3\x85\xA4\xE3\x85\xA4Lee", "AnnLee"},
        // Visible neighbours stay: a Braille dot, a Hangul letter, an emoji.
        {"\xE2\xA0\x81\xE3\x85\x8F\xF0\x9F\x93\x9E", "\xE2\xA0\x81\xE3\x85\x8F\xF0\x9F\x93\x9E"},
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
    };
    // The line is ready in every row, so only the caller text varies.
    for (const auto& c : cases) {
        EXPECT_EQ(tray_status_text(state(false, c.caller, LineStatus::ready)), "Incoming call: " + c.shown)
            << testing::PrintToString(c.caller);
    }
}

TEST(TrayStatus, TheCallersTextIsBoundedTo128CharactersEndingWithAnEllipsis) {
    const std::string ellipsis = "\xE2\x80\xA6";
    const std::string e_acute = "\xC3\xA9";
    // Repeats piece count times, so a row's length in characters is easy to read off.
    auto times = [](const std::string& piece, std::size_t count) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string caller;
        std::string shown;
    };
    const Case cases[] = {
        {times("a", 128), times("a", 128)},
        {times("a", 129), times("a", 127) + ellipsis},
        {times("a", 2000), times("a", 127) + ellipsis},
        {times(e_acute, 200), times(e_acute, 127) + ellipsis},               // characters, not bytes
        {times("a\n", 128), times("a", 128)},                                // removed characters do not count
        {times("\xE3\x85\xA4" "a\xE2\x80\x8D", 200), times("a", 127) + ellipsis},  // nor do the invisible ones
        {times("\xFF", 130), times("\xEF\xBF\xBD", 127) + ellipsis},        // each replacement counts as one
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray_status_text(state(false, c.caller, LineStatus::ready)), "Incoming call: " + c.shown)
            << c.caller.size() << " bytes";
    // display_safe_text applies the same cut on its own, without the status prefix.
    EXPECT_EQ(display_safe_text(times("b", 300)), times("b", 127) + ellipsis);
}

TEST(TrayStatus, TooltipJoinsTheProductAndTheStatusWithoutEscaping) {
    EXPECT_EQ(tray_tooltip("Velmara", "Offline: not receiving calls"), "Velmara: Offline: not receiving calls");
    // The two parts are joined with ": ", and ampersands are left as they are.
    EXPECT_EQ(tray_tooltip("V & Co", "Incoming call: A & B"), "V & Co: Incoming call: A & B");
}

TEST(MenuLabel, DoublesEveryAmpersandAndNothingElse) {
    EXPECT_EQ(escape_menu_label("Open Velmara"), "Open Velmara");
    EXPECT_EQ(escape_menu_label("Incoming call: Tom & Jerry"), "Incoming call: Tom && Jerry");
    EXPECT_EQ(escape_menu_label("&&&"), "&&&&&&");
    // Only & is doubled; underscores and angle brackets pass through.
    EXPECT_EQ(escape_menu_label("_<b>"), "_<b>");
}

TEST(XmlEscape, WritesTheFiveSpecialCharactersAsEntities) {
    EXPECT_EQ(xml_escape("\"&'<>"), "&quot;&amp;&apos;&lt;&gt;");
    EXPECT_EQ(xml_escape("O'Brien <ceo> & \"co\""), "O&apos;Brien &lt;ceo&gt; &amp; &quot;co&quot;");
    // Non-ASCII text passes through unchanged.
    EXPECT_EQ(xml_escape("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(CloseToTrayHint, NamesTheProductInBothTexts) {
    EXPECT_EQ(close_to_tray_hint_summary("Velmara"), "Velmara is still running");
    // The product name is passed in and appears in both the summary and the body.
    EXPECT_EQ(close_to_tray_hint_body("Velmara"),
              "You'll keep getting calls. Open Velmara from the notification area; quit it from there or with "
              "File \xE2\x80\xBA Quit.");
}

}  // namespace
}  // namespace velmara::shell
