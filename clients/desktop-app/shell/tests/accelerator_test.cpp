/*
 * Tests parse_accelerator against three tables: the modifier spellings it must accept, every key
 * name it must accept, and malformed texts with the exact error detail each must produce. Each row
 * is checked in a loop, and the input text is streamed into the failure message so a broken row
 * names itself. The key test also pins named_keys() to an exact ordered list, so adding or
 * reordering a name there fails here until the list is updated.
 */
#include "clients/desktop-app/shell/accelerator.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

// Builds the expected Accelerator in its aggregate field order (ctrl, alt, shift, meta, key). The
// defaults let each row set only the modifiers it turns on, so with("R", false, true) is Alt+R.
Accelerator with(std::string key, bool ctrl = false, bool alt = false, bool shift = false, bool meta = false) {
    return Accelerator{ctrl, alt, shift, meta, std::move(key)};
}

TEST(AcceleratorParser, ReadsEveryModifierInAnyCase) {
    struct Case {
        std::string text;
        Accelerator expected;
    };
    // Modifier words match in any case and the key comes back in canonical case, so "cmdorctrl+r"
    // yields key "R". Spaces around each part are trimmed.
    const Case cases[] = {
        {"CmdOrCtrl+R", with("R", true)},
        {"CommandOrControl+R", with("R", true)},
        {"Ctrl+R", with("R", true)},
        {"Control+R", with("R", true)},
        {"cmdorctrl+r", with("R", true)},
        {"COMMANDORCONTROL+R", with("R", true)},
        {"Alt+R", with("R", false, true)},
        {"Option+R", with("R", false, true)},
        {"Shift+R", with("R", false, false, true)},
        {"Super+R", with("R", false, false, false, true)},
        {"Meta+R", with("R", false, false, false, true)},
        {"meta+r", with("R", false, false, false, true)},
        {"CmdOrCtrl+Alt+Shift+Super+K", with("K", true, true, true, true)},
        {"Shift+CmdOrCtrl+R", with("R", true, false, true)},  // modifiers in any order
        {" CmdOrCtrl + Shift + R ", with("R", true, false, true)},
        {"R", with("R")},  // a key alone is an accelerator too
        {"F5", with("F5")},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        // ASSERT rather than EXPECT, so a failed parse stops the test before value() is read from
        // an error result.
        ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().detail;
        EXPECT_EQ(parsed.value(), c.expected) << c.text;
    }
}

TEST(AcceleratorParser, ReadsEveryKeyThePageCanSend) {
    std::vector<std::string> keys;
    for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
    for (int n = 1; n <= 24; ++n) keys.push_back("F" + std::to_string(n));
    const std::vector<std::string> names = {"Space",     "Enter",      "Escape",      "Tab",          "Backspace",
                                            "Delete",    "Home",       "End",         "PageUp",       "PageDown",
                                            "ArrowUp",   "ArrowDown",  "ArrowLeft",   "ArrowRight",   "Comma",
                                            "Period",    "Slash",      "Semicolon",   "Quote",        "BracketLeft",
                                            "BracketRight", "Backslash", "Backquote", "Minus",        "Equal",
                                            "Plus"};
    keys.insert(keys.end(), names.begin(), names.end());
    EXPECT_EQ(std::vector<std::string>(named_keys().begin(), named_keys().end()), names);
    for (const auto& key : keys) {
        // Each key is tried bare and behind three modifiers, which checks that what comes before a
        // key does not change how it is recognised.
        for (const auto& spelled : {key, std::string("CmdOrCtrl+Alt+Shift+") + key}) {
            auto parsed = parse_accelerator(spelled);
            ASSERT_TRUE(parsed.ok()) << spelled << ": " << parsed.error().detail;
            EXPECT_EQ(parsed->key, key);
        }
        std::string lower = key;
        // The cast to unsigned char keeps tolower defined for every byte. The parser must map the
        // lowercase spelling back to the canonical name, so "CmdOrCtrl+pageup" must give key
        // "PageUp".
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto parsed = parse_accelerator("CmdOrCtrl+" + lower);
        ASSERT_TRUE(parsed.ok()) << lower;
        EXPECT_EQ(parsed->key, key) << lower;
    }
}

TEST(AcceleratorParser, RefusesMalformedTextsSayingWhy) {
    struct Case {
        std::string text;
        std::string description;
    };
    // One detail covers every order error: a modifier with no key, a key before a modifier, and
    // two keys.
    const std::string malformed = "modifiers must come first and exactly one key last";
    // "CmdOrCtrl+R+Foo" reports the order error, not the unknown name, so the shape is checked
    // before the names. Unknown names are quoted as written. This covers function keys outside F1
    // to F24 or with a leading zero, a punctuation character instead of its name, an abbreviation,
    // and non-ASCII text.
    const Case cases[] = {
        {"", "an empty part"},
        {"+", "an empty part"},
        {"CmdOrCtrl+", "an empty part"},
        {"CmdOrCtrl++R", "an empty part"},
        {"CmdOrCtrl+ +R", "an empty part"},
        {"CmdOrCtrl", malformed},
        {"CmdOrCtrl+Shift", malformed},
        {"R+CmdOrCtrl", malformed},
        {"CmdOrCtrl+R+K", malformed},
        {"CmdOrCtrl+R+Foo", malformed},
        {"CmdOrCtrl+Foo", "unknown key name \"Foo\""},
        {"Hyper+R", "unknown key name \"Hyper\""},
        {"CmdOrCtrl+F0", "unknown key name \"F0\""},
        {"CmdOrCtrl+F25", "unknown key name \"F25\""},
        {"CmdOrCtrl+F01", "unknown key name \"F01\""},
        {"CmdOrCtrl+/", "unknown key name \"/\""},
        {"CmdOrCtrl+Esc", "unknown key name \"Esc\""},
        {"CmdOrCtrl+\xC3\xA9", "unknown key name \"\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_accelerator(c.text);
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error().detail, c.description) << c.text;
    }
}

}  // namespace
}  // namespace velmara::shell
