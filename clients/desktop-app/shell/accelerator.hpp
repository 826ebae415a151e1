#pragma once
// Menu accelerators in their text form, "CmdOrCtrl+Shift+R": modifiers first, then exactly one
// key, joined by "+". The catalogue's defaults and the page's bindings are written this way; the
// platform layer turns a parsed accelerator into its own key sequence.

#include "core/common/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velmara::shell {

struct Accelerator {
    bool ctrl = false;   // "CmdOrCtrl", "CommandOrControl", "Ctrl", "Control"
    bool alt = false;    // "Alt", "Option"
    bool shift = false;  // "Shift"
    bool meta = false;   // "Super", "Meta"
    // The key's canonical name: "A"-"Z", "0"-"9", "F1"-"F24", or one of named_keys().
    std::string key;

    bool operator==(const Accelerator&) const = default;
};

// Parses an accelerator text. Parts are trimmed and compared ignoring case. On failure the error's
// detail describes the fault: an empty part, an unknown key name, or a malformed accelerator.
Result<Accelerator> parse_accelerator(std::string_view text);

// The key names beyond letters, digits and function keys, as the page's keymap names them.
const std::vector<std::string_view>& named_keys();

}  // namespace velmara::shell
