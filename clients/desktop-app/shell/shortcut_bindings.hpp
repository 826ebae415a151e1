#pragma once
// The page's shortcut bindings: which accelerator each shell-owned menu action is to carry. The
// whole request is checked against the catalogue and the accelerator syntax before anything
// changes; then the View items' accelerators are set or removed in order.

#include "clients/desktop-app/shell/menu.hpp"
#include "clients/desktop-app/shell/shortcuts.hpp"
#include "core/common/error.hpp"
#include "core/common/json_record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmara::shell {

struct BindingRequest {
    std::string id;                          // a catalogue action id
    std::optional<std::string> accelerator;  // none: the item has no accelerator

    bool operator==(const BindingRequest&) const = default;
};

// Reads the "bindings" argument of `apply_shortcut_bindings`; the error's detail is the command's
// error text ("invalid args `bindings` for command `apply_shortcut_bindings`: missing field `id`").
Result<std::vector<BindingRequest>> decode_binding_requests(std::string_view arguments_json);
// The "bindings" argument itself, from arguments parsed with their members as written.
json::Fault read_binding_requests(const json::Value& value, std::vector<BindingRequest>& out);

// Checks every request, then applies them in order. The error texts: "unknown shortcut id 'x'",
// "invalid accelerator for 'x': TEXT (why)", or the platform's own when an item cannot be changed
// (the requests before it stay applied). An id without a menu item is accepted with no effect.
std::optional<std::string> apply_shortcut_bindings(const ShortcutSnapshot& catalogue, ShortcutMenuState& menu,
                                                   const std::vector<BindingRequest>& bindings);

}  // namespace velmara::shell
