/*
 * Checks the shortcut catalogue compiled into the program and the reader that turns its JSON text
 * into ShortcutSnapshot records. The tests compare the compiled-in text with a copy kept here and
 * with the file in the source tree. They check that shortcut_snapshot parses once and hands back
 * one shared object, and walk default_accelerator's choice of platform entry. They pin the
 * reader's exact error texts for missing, duplicate, mistyped, out-of-range and trailing input, in
 * both object and positional-array form. parse_shortcut_catalogue_or_exit ends the process when
 * the text does not parse.
 */
#include "clients/desktop-app/shell/shortcuts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace velmara::shell {
namespace {

// The catalogue as the program carries it: two-space indentation, keys in table order, every
// optional key written, shell lists on one line, a final line feed.
const std::string shipped_catalogue = R"({
  "version": 1,
  "actions": [
    {
      "id": "view.reload",
      "label": "Reload",
      "owner": "shell",
      "shells": ["desktop"],
      "defaults": {
        "all": "CmdOrCtrl+R"
      },
      "guard": "call-settled",
      "menu": {
        "submenu": "view",
        "order": 0
      }
    },
    {
      "id": "view.force-reload",
      "label": "Force Reload",
      "owner": "shell",
      "shells": ["desktop"],
      "defaults": {
        "all": "CmdOrCtrl+Shift+R"
      },
      "guard": null,
      "menu": {
        "submenu": "view",
        "order": 1
      }
    },
    {
      "id": "settings.shortcuts",
      "label": "Open keyboard shortcuts",
      "owner": "spa",
      "shells": ["desktop", "browser"],
      "defaults": {
        "all": "CmdOrCtrl+Slash"
      },
      "guard": null,
      "menu": null
    },
    {
      "id": "app.omnibar",
      "label": "Open search",
      "owner": "spa",
      "shells": ["desktop"],
      "defaults": {
        "all": "CmdOrCtrl+K"
      },
      "guard": null,
      "menu": null
    }
  ]
}
)";

// Folds a parse into one comparable string: "parsed" on success, otherwise the error's detail
// text, so case tables can list good and bad outcomes side by side.
std::string parse_error(const std::string& text) {
    auto parsed = parse_shortcut_catalogue(text);
    return parsed.ok() ? "parsed" : parsed.error().detail;
}

// A catalogue of one action written as `action` (an object or array text).
std::string one_action(const std::string& action) { return R"({"version": 1, "actions": [)" + action + "]}"; }

// The smallest action the reader accepts: the four required keys, with shells empty and every
// optional key left out.
const std::string minimal_action = R"({"id": "a.b", "label": "L", "owner": "shell", "shells": []})";

TEST(ShortcutCatalogue, TheCompiledInTextIsTheShippedDocumentByteForByte) {
    // The length is checked first so a mismatch reports a simple size difference before the long
    // text comparison.
    EXPECT_EQ(shortcut_catalogue_text().size(), 1072u);
    EXPECT_EQ(shortcut_catalogue_text(), shipped_catalogue);
    // VELMARA_SOURCE_DIR must be defined at compile time; the file is read in binary so line feeds
    // are compared byte for byte with the compiled-in text.
    std::ifstream file(VELMARA_SOURCE_DIR "/clients/desktop-app/shell/shortcuts.defaults.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), shortcut_catalogue_text());
}

TEST(ShortcutCatalogue, ParsesTheShippedActionsOnceAndSharesThem) {
    const auto& catalogue = shortcut_snapshot();
    // Two calls give the same address, so the snapshot is built once and shared rather than parsed
    // per call.
    EXPECT_EQ(&catalogue, &shortcut_snapshot());
    EXPECT_EQ(catalogue.version, 1u);
    // Builds defaults with only the first slot, the one for all platforms, set.
    const auto defaults = [](const char* all) { return ShortcutDefaults{all, std::nullopt, std::nullopt, std::nullopt}; };
    const std::vector<ShortcutSnapshotAction> expected = {
        {"view.reload", "Reload", "shell", {"desktop"}, defaults("CmdOrCtrl+R"), "call-settled", ShortcutMenu{"view", 0}},
        {"view.force-reload", "Force Reload", "shell", {"desktop"}, defaults("CmdOrCtrl+Shift+R"), std::nullopt,
         ShortcutMenu{"view", 1}},
        {"settings.shortcuts", "Open keyboard shortcuts", "spa", {"desktop", "browser"}, defaults("CmdOrCtrl+Slash"),
         std::nullopt, std::nullopt},
        {"app.omnibar", "Open search", "spa", {"desktop"}, defaults("CmdOrCtrl+K"), std::nullopt, std::nullopt},
    };
    // A null guard or menu in the text becomes std::nullopt, and actions keep the order they have
    // in the text.
    EXPECT_EQ(catalogue.actions, expected);
}

TEST(ShortcutCatalogue, DefaultAcceleratorTakesThePlatformsOwnEntryThenTheOneForAll) {
    struct Case {
        std::optional<ShortcutDefaults> defaults;
        std::string platform;
        std::optional<std::string> expected;
    };
    // Going by these cases the four ShortcutDefaults slots are all, mac, windows, linux. The named
    // platform's own slot wins, else the all slot, else nothing. For example {A, -, -, D} gives D
    // for "linux" but A for "Linux", because an unknown or differently cased name falls back to
    // all. An empty string is a set value, not a missing one.
    const Case cases[] = {
        {ShortcutDefaults{"A", "B", std::nullopt, std::nullopt}, "mac", "B"},
        {ShortcutDefaults{"A", "B", std::nullopt, std::nullopt}, "windows", "A"},
        {ShortcutDefaults{"A", "B", std::nullopt, std::nullopt}, "linux", "A"},
        {ShortcutDefaults{std::nullopt, std::nullopt, "C", std::nullopt}, "windows", "C"},
        {ShortcutDefaults{std::nullopt, std::nullopt, "C", std::nullopt}, "mac", std::nullopt},
        {ShortcutDefaults{"A", std::nullopt, std::nullopt, "D"}, "linux", "D"},
        {ShortcutDefaults{"A", std::nullopt, std::nullopt, "D"}, "Linux", "A"},  // unknown platform: all
        {ShortcutDefaults{"A", "B", "C", "D"}, "ios", "A"},
        {ShortcutDefaults{"", std::nullopt, std::nullopt, std::nullopt}, "linux", ""},  // empty is a string
        {ShortcutDefaults{}, "linux", std::nullopt},
        {std::nullopt, "windows", std::nullopt},
    };
    // Each case starts from a default-constructed action with only defaults set; got is
    // dereferenced only when it holds a value, so both sides compare as optional strings.
    for (const auto& c : cases) {
        ShortcutSnapshotAction action;
        action.defaults = c.defaults;
        const auto got = default_accelerator(action, c.platform);
        EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.expected) << c.platform;
    }
    // The shipped reload action has only an all entry, so every platform gets the same
    // accelerator.
    const auto& reload = shortcut_snapshot().actions[0];
    for (const char* platform : {"windows", "linux", "mac"}) EXPECT_EQ(default_accelerator(reload, platform), "CmdOrCtrl+R");
}

TEST(ShortcutCatalogue, ReaderRules) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // A top-level array is read as the snapshot's positional form, so "[]" fails on its length
    // rather than its type. The trailing-text case points at the x: the value ends at column 29, a
    // space follows, and x sits at column 31.
    const Case cases[] = {
        // Keys the records do not have are skipped, absent optional ones are null.
        {one_action(R"({"id": "a", "label": "L", "owner": "spa", "shells": [], "description": "d", "group": {"x": 1}})"),
         "parsed"},
        {one_action(minimal_action), "parsed"},
        {one_action(R"({"id": "a", "label": "L", "owner": "spa"})"), "missing field `shells`"},
        {one_action(R"({"id": "a", "id": "b", "label": "L", "owner": "spa", "shells": []})"), "duplicate field `id`"},
        {R"({"version": 1, "version": 1, "actions": []})", "duplicate field `version`"},
        {R"({"version": 1})", "missing field `actions`"},
        {one_action(R"({"id": 5, "label": "L", "owner": "spa", "shells": []})"),
         "invalid type: integer `5`, expected a string"},
        {one_action(R"({"id": null, "label": "L", "owner": "spa", "shells": []})"), "invalid type: null, expected a string"},
        {one_action(R"({"id": "a", "label": "L", "owner": "spa", "shells": "desktop"})"),
         "invalid type: string \"desktop\", expected a sequence"},
        {one_action(R"({"id": "a", "label": "L", "owner": "spa", "shells": [], "guard": 1})"),
         "invalid type: integer `1`, expected a string"},
        {one_action(R"({"id": "a", "label": "L", "owner": "spa", "shells": [], "menu": {"submenu": "view"}})"),
         "missing field `order`"},
        {one_action(R"({"id": "a", "label": "L", "owner": "spa", "shells": [], "defaults": {"all": 1}})"),
         "invalid type: integer `1`, expected a string"},
        {one_action(R"({"id": "a", "label": "L", "owner": "spa", "shells": [], "defaults": "CmdOrCtrl+R"})"),
         "invalid type: string \"CmdOrCtrl+R\", expected struct ShortcutDefaults"},
        {R"({"version": 1, "actions": {}})", "invalid type: map, expected a sequence"},
        {"[]", "invalid length 0, expected struct ShortcutSnapshot with 2 elements"},
        {"5", "invalid type: integer `5`, expected struct ShortcutSnapshot"},
        // Anything but white space after the value.
        {R"({"version": 1, "actions": []} x)", "trailing characters at line 1 column 31"},
        {" \t\r\n{\"version\": 1, \"actions\": []}\n\r\t ", "parsed"},
        // Two actions with one id are not a parse error.
        {R"({"version": 1, "actions": [)" + minimal_action + ", " + minimal_action + "]}", "parsed"},
    };
    // The text is streamed with a failure so the failing case can be told apart in the output.
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.outcome) << c.text;
}

TEST(ShortcutCatalogue, RecordsMayBeWrittenAsArraysOfTheirValues) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // A snapshot is [version, actions] and an action has seven slots: id, label, owner, shells,
    // defaults, guard, menu. Only defaults may be shorter than its four slots, with the rest left
    // empty, as in [] or [null, "B", ...]. Every record rejects extra elements with "expected
    // fewer elements in array", and actions and menus also reject missing ones.
    const Case cases[] = {
        {R"([1, []])", "parsed"},
        {R"([1])", "invalid length 1, expected struct ShortcutSnapshot with 2 elements"},
        {R"([1, [], 3])", "invalid length 3, expected fewer elements in array"},
        {one_action(R"(["a", "L", "shell", ["desktop"], ["CmdOrCtrl+R"], "call-settled", ["view", 0]])"), "parsed"},
        {one_action(R"(["a", "L", "shell", ["desktop"], null, null])"),
         "invalid length 6, expected struct ShortcutSnapshotAction with 7 elements"},
        {one_action(R"(["a", "L", "shell", ["desktop"], null, null, null, null])"),
         "invalid length 8, expected fewer elements in array"},
        {one_action(R"(["a", "L", "shell", ["desktop"], [], null, null])"), "parsed"},
        {one_action(R"(["a", "L", "shell", ["desktop"], [null, "B", "C", "D"], null, null])"), "parsed"},
        {one_action(R"(["a", "L", "shell", ["desktop"], ["A", "B", "C", "D", "E"], null, null])"),
         "invalid length 5, expected fewer elements in array"},
        {one_action(R"(["a", "L", "shell", ["desktop"], null, null, ["view"]])"),
         "invalid length 1, expected struct ShortcutMenu with 2 elements"},
        {one_action(R"(["a", "L", "shell", ["desktop"], null, null, ["view", 0, 1]])"),
         "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.outcome) << c.text;

    // Checks that positional values land in the right fields, including a defaults array with only
    // its first two slots.
    auto parsed = parse_shortcut_catalogue(
        one_action(R"(["a", "L", "shell", ["desktop"], [null, "B"], "call-settled", ["view", 7]])"));
    ASSERT_TRUE(parsed.ok());
    const auto& action = parsed->actions[0];
    EXPECT_EQ(action.defaults, (ShortcutDefaults{std::nullopt, "B", std::nullopt, std::nullopt}));
    EXPECT_EQ(action.guard, "call-settled");
    EXPECT_EQ(action.menu, (ShortcutMenu{"view", 7}));
}

TEST(ShortcutCatalogue, OrderAndVersionAreWholeNumbersThatFit32Bits) {
    struct Case {
        std::string order;
        std::string outcome;
    };
    // 4294967295 is the largest u32, so one more, or any negative number, is an out-of-range
    // value. 1.0 and 1e0 are floats and are both reported as `1.0`. A number too large for a
    // 64-bit integer is read as a float and shown rounded. Strings and null are type errors.
    const Case cases[] = {
        {"0", "parsed"},
        {"4294967295", "parsed"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"1.0", "invalid type: floating point `1.0`, expected u32"},
        {"1e0", "invalid type: floating point `1.0`, expected u32"},
        {"18446744073709551616", "invalid type: floating point `18446744073709552000.0`, expected u32"},
        {"\"1\"", "invalid type: string \"1\", expected u32"},
        {"null", "invalid type: null, expected u32"},
    };
    // Each text is fed both as a menu order and as the catalogue version, so both u32 fields
    // follow the same rules.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(one_action(R"({"id": "a", "label": "L", "owner": "shell", "shells": [], "menu": {"submenu": "view", "order": )" +
                                         c.order + "}}")),
                  c.outcome)
            << c.order;
        EXPECT_EQ(parse_error(R"({"version": )" + c.order + R"(, "actions": []})"), c.outcome) << c.order;
    }
    auto parsed = parse_shortcut_catalogue(
        one_action(R"({"id": "a", "label": "L", "owner": "shell", "shells": [], "menu": {"submenu": "view", "order": 4294967295}})"));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->actions[0].menu->order, 4294967295u);
}

TEST(ShortcutCatalogueDeathTest, ACatalogueThatDoesNotParseEndsTheProgramWithItsFault) {
    // The "threadsafe" style re-runs the test binary in the child process instead of only forking
    // the current one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ShortcutSnapshot storage;
    // The child must exit with code 101 and print the file name followed by the reader's detail
    // text.
    EXPECT_EXIT(parse_shortcut_catalogue_or_exit(one_action(R"({"id": "a", "label": "L", "owner": "spa"})"), storage),
                ::testing::ExitedWithCode(101), "shortcuts.defaults.json must parse: missing field `shells`");
    EXPECT_EXIT(parse_shortcut_catalogue_or_exit(
                    one_action(R"({"id": "a", "id": "a", "label": "L", "owner": "spa", "shells": []})"), storage),
                ::testing::ExitedWithCode(101), "shortcuts.defaults.json must parse: duplicate field `id`");
}

}  // namespace
}  // namespace velmara::shell
