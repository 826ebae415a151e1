#pragma once
// The shortcut catalogue: every keyboard action the product knows, compiled into the program from
// "shortcuts.defaults.json" and parsed once. The menu builds its View items from it and the
// bindings the page sends are checked against it. The action ids are the contract with the page.

#include "core/common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::shell {

// Default accelerators, per platform or for all (the platform's own wins).
struct ShortcutDefaults {
    std::optional<std::string> all;
    std::optional<std::string> mac;
    std::optional<std::string> windows;
    std::optional<std::string> linux;

    bool operator==(const ShortcutDefaults&) const = default;
};

// An action's place in the application menu.
struct ShortcutMenu {
    std::string submenu;  // "view"
    std::uint32_t order = 0;

    bool operator==(const ShortcutMenu&) const = default;
};

struct ShortcutSnapshotAction {
    std::string id;     // "view.reload"
    std::string label;  // the menu item's text
    std::string owner;  // "shell" or "spa"; not interpreted here
    std::vector<std::string> shells;
    std::optional<ShortcutDefaults> defaults;
    std::optional<std::string> guard;  // "call-settled": not while a call is live
    std::optional<ShortcutMenu> menu;  // none: no menu item

    bool operator==(const ShortcutSnapshotAction&) const = default;
};

struct ShortcutSnapshot {
    std::uint32_t version = 0;
    std::vector<ShortcutSnapshotAction> actions;  // in document order

    bool operator==(const ShortcutSnapshot&) const = default;
};

// The compiled-in text of "shortcuts.defaults.json", byte for byte.
std::string_view shortcut_catalogue_text();

// Reads a catalogue text with the strict record reader; the error's detail is the reader's
// description of the fault ("missing field `shells`", "duplicate field `id`").
Result<ShortcutSnapshot> parse_shortcut_catalogue(std::string_view text);

// The process's one catalogue, parsed on first use and shared read-only from then on. A catalogue
// that does not parse is a defect of the build: the first call ends the program (exit code 101)
// with "shortcuts.defaults.json must parse: " and the reader's description, before any window.
const ShortcutSnapshot& shortcut_snapshot();

// What shortcut_snapshot does with a catalogue text, for tests of the fatal path.
const ShortcutSnapshot& parse_shortcut_catalogue_or_exit(std::string_view text, ShortcutSnapshot& storage);

// The platform this build asks the catalogue for.
inline constexpr std::string_view shortcut_platform = "linux";

// The action's default accelerator on `platform` ("mac", "windows" or "linux"): the platform's own
// entry, else the entry for all; none when neither is a string. The view lives as long as `action`.
std::optional<std::string_view> default_accelerator(const ShortcutSnapshotAction& action, std::string_view platform);

}  // namespace velmara::shell
