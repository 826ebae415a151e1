/*
 * Decodes the page's `apply_shortcut_bindings` argument into binding requests and applies them to
 * the menu's items. The text goes through read_argument, then the list reader, then the per-record
 * reader driven by a field table. Applying checks every request against the catalogue and the
 * accelerator parser before any menu item is touched.
 */
#include "clients/desktop-app/shell/shortcut_bindings.hpp"

#include "core/common/json_record.hpp"

#include <array>

namespace velmara::shell {
namespace {

using json::Field;
using json::Value;

// Field table for one request: `id` must be present and `accelerator` may be left out, and each
// entry's reader fills its own member.
const std::array<Field<BindingRequest>, 2> binding_fields{{
    {"id", true, [](const Value& v, BindingRequest& r) { return json::read_text(v, r.id); }},
    {"accelerator", false, [](const Value& v, BindingRequest& r) { return json::read_optional_text(v, r.accelerator); }},
}};

json::Fault read_binding(const Value& value, BindingRequest& out) {
    // Repeated keys are refused, and a request written in array form must have exactly two
    // entries.
    return json::read_record(value, out, {"struct BindingRequest", true, true}, binding_fields);
}

}  // namespace

json::Fault read_binding_requests(const Value& value, std::vector<BindingRequest>& out) {
    return json::read_list(value, out, read_binding);
}

Result<std::vector<BindingRequest>> decode_binding_requests(std::string_view arguments_json) {
    return json::read_argument<std::vector<BindingRequest>>(arguments_json, "apply_shortcut_bindings", "bindings",
                                                            read_binding_requests);
}

std::optional<std::string> apply_shortcut_bindings(const ShortcutSnapshot& catalogue, ShortcutMenuState& menu,
                                                   const std::vector<BindingRequest>& bindings) {
    // The whole request first: nothing changes when any part of it is wrong.
    std::vector<std::optional<Accelerator>> parsed;
    parsed.reserve(bindings.size());
    for (const auto& binding : bindings) {
        bool known = false;
        // A linear scan of the catalogue in which the id must equal some action's id exactly.
        for (const auto& action : catalogue.actions) known = known || action.id == binding.id;
        if (!known) return "unknown shortcut id '" + binding.id + "'";
        if (!binding.accelerator) {
            parsed.emplace_back();
            continue;
        }
        auto accelerator = parse_accelerator(*binding.accelerator);
        if (!accelerator.ok())
            return "invalid accelerator for '" + binding.id + "': " + *binding.accelerator + " (" +
                   accelerator.error().detail + ")";
        parsed.emplace_back(std::move(accelerator).value());
    }
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        auto item = menu.items.find(bindings[i].id);
        if (item == menu.items.end()) continue;  // an action without a menu item
        // Items are changed one by one, so an error here leaves the earlier items already changed.
        auto changed = item->second->set_accelerator(parsed[i]);
        if (!changed.ok()) return changed.error().detail;
    }
    return std::nullopt;
}

}  // namespace velmara::shell
