/*
 * Parses the compiled-in shortcut catalogue into a ShortcutSnapshot, keeps one copy for the whole
 * process, and picks an action's default accelerator for a platform. Each record type has a table
 * of its keys, whether each is required, and a reader. parse_shortcut_catalogue runs the top table
 * over the document, and its actions run the nested tables in turn. shortcut_snapshot parses on
 * its first call and ends the process if the text is bad, so every later caller gets the same
 * parsed catalogue.
 */
#include "clients/desktop-app/shell/shortcuts.hpp"

#include "core/common/log.hpp"
#include "core/common/json_record.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace velmara::shell {
namespace {

using json::Field;
using json::Value;

// Every catalogue record refuses repeated keys, and by default a record in array form must have
// exactly as many entries as its table has fields.
constexpr json::RecordRules rules(std::string_view expected, bool exact_array_length = true) {
    return {expected, /*refuse_repeated_keys=*/true, exact_array_length};
}

// The four entries are optional; its array form may leave trailing ones off.
const std::array<Field<ShortcutDefaults>, 4> defaults_fields{{
    {"all", false, [](const Value& v, ShortcutDefaults& r) { return json::read_optional_text(v, r.all); }},
    {"mac", false, [](const Value& v, ShortcutDefaults& r) { return json::read_optional_text(v, r.mac); }},
    {"windows", false, [](const Value& v, ShortcutDefaults& r) { return json::read_optional_text(v, r.windows); }},
    {"linux", false, [](const Value& v, ShortcutDefaults& r) { return json::read_optional_text(v, r.linux); }},
}};

const std::array<Field<ShortcutMenu>, 2> menu_fields{{
    {"submenu", true, [](const Value& v, ShortcutMenu& r) { return json::read_text(v, r.submenu); }},
    {"order", true, [](const Value& v, ShortcutMenu& r) { return json::read_unsigned(v, r.order, "u32"); }},
}};

const std::array<Field<ShortcutSnapshotAction>, 7> action_fields{{
    {"id", true, [](const Value& v, ShortcutSnapshotAction& r) { return json::read_text(v, r.id); }},
    {"label", true, [](const Value& v, ShortcutSnapshotAction& r) { return json::read_text(v, r.label); }},
    {"owner", true, [](const Value& v, ShortcutSnapshotAction& r) { return json::read_text(v, r.owner); }},
    {"shells", true, [](const Value& v, ShortcutSnapshotAction& r) { return json::read_text_list(v, r.shells); }},
    {"defaults", false,
     [](const Value& v, ShortcutSnapshotAction& r) {
         return json::read_optional_record(v, r.defaults, rules("struct ShortcutDefaults", false), defaults_fields);
     }},
    {"guard", false, [](const Value& v, ShortcutSnapshotAction& r) { return json::read_optional_text(v, r.guard); }},
    {"menu", false,
     [](const Value& v, ShortcutSnapshotAction& r) {
         return json::read_optional_record(v, r.menu, rules("struct ShortcutMenu"), menu_fields);
     }},
}};

json::Fault read_action(const Value& value, ShortcutSnapshotAction& out) {
    return json::read_record(value, out, rules("struct ShortcutSnapshotAction"), action_fields);
}

const std::array<Field<ShortcutSnapshot>, 2> snapshot_fields{{
    {"version", true, [](const Value& v, ShortcutSnapshot& r) { return json::read_unsigned(v, r.version, "u32"); }},
    {"actions", true, [](const Value& v, ShortcutSnapshot& r) { return json::read_list(v, r.actions, read_action); }},
}};

}  // namespace

Result<ShortcutSnapshot> parse_shortcut_catalogue(std::string_view text) {
    auto document = json::parse(text, json::Members::as_written);
    // A syntax error comes back as the parser's own error, unchanged.
    if (!document.ok()) return document.error();
    ShortcutSnapshot snapshot;
    // A structural fault, such as a missing or repeated field, is wrapped as an actor error whose
    // detail is the reader's description.
    if (auto fault = json::read_record(*document, snapshot, rules("struct ShortcutSnapshot"), snapshot_fields))
        return CoreError::actor(*fault);
    return snapshot;
}

const ShortcutSnapshot& parse_shortcut_catalogue_or_exit(std::string_view text, ShortcutSnapshot& storage) {
    auto parsed = parse_shortcut_catalogue(text);
    if (!parsed.ok()) {
        const std::string message = "shortcuts.defaults.json must parse: " + parsed.error().detail;
        log::error("desktop_app_lib::shortcuts", message);
        // The message goes to stderr as well as the log and is flushed, because std::_Exit does
        // not flush stdio buffers.
        std::fprintf(stderr, "%s\n", message.c_str());
        std::fflush(nullptr);
        // Other threads may run already: leave without static destructors beneath them.
        std::_Exit(101);
    }
    // `storage` owns the catalogue, and the returned reference points into it, so it must outlive
    // every caller that holds the reference.
    storage = std::move(parsed).value();
    return storage;
}

const ShortcutSnapshot& shortcut_snapshot() {
    // A function-local static: callers arriving during the parse wait for it; it never runs twice.
    static const ShortcutSnapshot& snapshot = []() -> const ShortcutSnapshot& {
        // The inner static gives the catalogue storage for the rest of the program, so the outer
        // reference never dangles.
        static ShortcutSnapshot storage;
        return parse_shortcut_catalogue_or_exit(shortcut_catalogue_text(), storage);
    }();
    return snapshot;
}

std::optional<std::string_view> default_accelerator(const ShortcutSnapshotAction& action,
                                                     std::string_view platform) {
    if (!action.defaults) return std::nullopt;
    const auto& defaults = *action.defaults;
    // `own` stays null for any other platform name, which then falls straight to `all`. For
    // example, defaults {all: "Ctrl+R", mac: "Cmd+R"} give "Cmd+R" for "mac" and "Ctrl+R" for
    // "linux", because linux's entry is empty.
    const std::optional<std::string>* own = nullptr;
    if (platform == "mac")
        own = &defaults.mac;
    else if (platform == "windows")
        own = &defaults.windows;
    else if (platform == "linux")
        own = &defaults.linux;
    if (own && *own) return std::string_view(**own);
    if (defaults.all) return std::string_view(*defaults.all);
    return std::nullopt;
}

}  // namespace velmara::shell
