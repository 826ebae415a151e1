/*
 * Checks that accelerator strings parse into Qt key sequences. A table pairs accelerators with
 * their PortableText keys. A sweep then adds CmdOrCtrl to every letter, every digit, F1 to F24 and
 * each named key, and requires one known key that carries only the Control modifier.
 */
#include "clients/desktop-app/shell/qt/qt_menu.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

// Returns the refusal detail in place of keys, so a parse failure shows in the EXPECT_EQ message
// and the test goes on.
std::string shortcut_text(std::string_view accelerator) {
    auto parsed = parse_accelerator(accelerator);
    if (!parsed.ok()) return "refused: " + parsed.error().detail;
    return key_sequence(parsed.value()).toString(QKeySequence::PortableText).toStdString();
}

TEST(QtKeySequence, EveryAcceleratorThePageCanSendBecomesItsKeys) {
    struct Case {
        std::string accelerator;
        std::string keys;
    };
    // Per these rows, CmdOrCtrl and CommandOrControl both become Ctrl, Super becomes Meta and
    // Option becomes Alt.
    const Case cases[] = {
        {"CmdOrCtrl+R", "Ctrl+R"},
        {"CmdOrCtrl+Shift+R", "Ctrl+Shift+R"},
        {"CommandOrControl+Alt+Shift+K", "Ctrl+Alt+Shift+K"},
        {"Super+Option+1", "Meta+Alt+1"},
        {"F24", "F24"},
        {"CmdOrCtrl+Slash", "Ctrl+/"},
        {"CmdOrCtrl+Enter", "Ctrl+Return"},
        {"Alt+ArrowLeft", "Alt+Left"},
        {"CmdOrCtrl+Quote", "Ctrl+'"},
        {"CmdOrCtrl+Backquote", "Ctrl+`"},
        {"CmdOrCtrl+Plus", "Ctrl++"},
        {"CmdOrCtrl+Equal", "Ctrl+="},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcut_text(c.accelerator), c.keys) << c.accelerator;

    std::vector<std::string> keys;
    for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
    for (int n = 1; n <= 24; ++n) keys.push_back("F" + std::to_string(n));
    for (auto name : named_keys()) keys.emplace_back(name);
    for (const auto& key : keys) {
        // The sweep takes the parse of every listed key as successful.
        const auto sequence = key_sequence(*parse_accelerator("CmdOrCtrl+" + key));
        ASSERT_EQ(sequence.count(), 1) << key;
        EXPECT_NE(sequence[0].key(), Qt::Key_unknown) << key;
        EXPECT_EQ(sequence[0].keyboardModifiers(), Qt::ControlModifier) << key;
    }
}

}  // namespace
}  // namespace velmara::shell
