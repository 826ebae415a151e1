#include "clients/desktop-app/shell/display_text.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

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
    const Case cases[] = {
        {"Ada\nLovelace", "AdaLovelace"},
        {"Ada\r\n\t\x1b[31mred", "Ada[31mred"},
        {std::string("nul\0inside", 10), "nulinside"},
        {"del\x7F", "del"},
        {"c1\xC2\x80\xC2\x9F.", "c1."},                    // U+0080, U+009F
        {"\xE2\x80\xAE" "evil.exe", "evil.exe"},          // right-to-left override U+202E
        {"a\xE2\x80\xAA" "b\xE2\x80\xAC" "c", "abc"},     // U+202A, U+202C
        {"\xE2\x81\xA6" "x\xE2\x81\xA9", "x"},            // isolates U+2066, U+2069
        {"\xE2\x80\x8F" "mark", "\xE2\x80\x8F" "mark"},   // a plain direction mark stays
        {"Zo\xC3\xAB \xE6\x9D\x8E", "Zo\xC3\xAB \xE6\x9D\x8E"},
        {"bad\xFFutf8", "bad\xEF\xBF\xBDutf8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_status_text(state(false, c.caller, LineStatus::ready)), "Incoming call: " + c.shown)
            << testing::PrintToString(c.caller);
    }
}

TEST(TrayStatus, TooltipJoinsTheProductAndTheStatusWithoutEscaping) {
    EXPECT_EQ(tray_tooltip("Velmara", "Offline: not receiving calls"), "Velmara: Offline: not receiving calls");
    EXPECT_EQ(tray_tooltip("V & Co", "Incoming call: A & B"), "V & Co: Incoming call: A & B");
}

TEST(MenuLabel, DoublesEveryAmpersandAndNothingElse) {
    EXPECT_EQ(escape_menu_label("Open Velmara"), "Open Velmara");
    EXPECT_EQ(escape_menu_label("Incoming call: Tom & Jerry"), "Incoming call: Tom && Jerry");
    EXPECT_EQ(escape_menu_label("&&&"), "&&&&&&");
    EXPECT_EQ(escape_menu_label("_<b>"), "_<b>");
}

TEST(XmlEscape, WritesTheFiveSpecialCharactersAsEntities) {
    EXPECT_EQ(xml_escape("\"&'<>"), "&quot;&amp;&apos;&lt;&gt;");
    EXPECT_EQ(xml_escape("O'Brien <ceo> & \"co\""), "O&apos;Brien &lt;ceo&gt; &amp; &quot;co&quot;");
    EXPECT_EQ(xml_escape("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(CloseToTrayHint, NamesTheProductInBothTexts) {
    EXPECT_EQ(close_to_tray_hint_summary("Velmara"), "Velmara is still running");
    EXPECT_EQ(close_to_tray_hint_body("Velmara"),
              "You'll keep getting calls. Open Velmara from the notification area; quit it from there or with "
              "File \xE2\x80\xBA Quit.");
}

}  // namespace
}  // namespace velmara::shell
