/*
 * Registers the host's own operations in a command table, each under Family::host_operation, with
 * a handler that captures only the member of HostOperations it needs. The JSON argument readers
 * turn a value into a string or a whole number, or into a fault text that the table reports back.
 * Listening, unlistening, current links and restart call the functions passed in. resources:close
 * and the four updater names answer with errors of their own.
 */
#include "clients/desktop-app/page/host_operations.hpp"

#include "clients/desktop-app/commands/page_names.hpp"
#include "core/common/log.hpp"

#include <nlohmann/json.hpp>

namespace velmara::desktop {
namespace {

// The desktop program's own log target.
constexpr std::string_view log_target = "desktop_app_lib";

// Accepts only a non-empty string. Any other value yields the fault text and leaves out unchanged.
json::Fault read_event(const json::Value& value, std::string& out) {
    const auto* text = value.as_string();
    if (!text || text->empty()) return "event must be a non-empty string";
    out = *text;
    return std::nullopt;
}

constexpr std::string_view unlisten_fault = "event must be a string and id a listener id";

// Unlike read_event, an empty string passes here. A non-string shares one fault text with a bad
// id, so either failure reads the same.
json::Fault read_unlisten_event(const json::Value& value, std::string& out) {
    const auto* text = value.as_string();
    if (!text) return std::string(unlisten_fault);
    out = *text;
    return std::nullopt;
}

// A value that whole_number cannot read is refused; the tests show the string "1" refused as an
// id.
json::Fault read_listener_id(const json::Value& value, std::uint64_t& out) {
    auto id = whole_number(value);
    if (!id) return std::string(unlisten_fault);
    out = *id;
    return std::nullopt;
}

json::Fault read_rid(const json::Value& value, std::uint64_t& out) {
    auto rid = whole_number(value);
    if (!rid) return "rid must be a resource id";
    out = *rid;
    return std::nullopt;
}

}  // namespace

void register_host_operations(CommandTable& table, HostOperations operations) {
    using enum Family;
    // The version and name are copied into the handlers at registration, so later changes to the
    // caller's struct do not reach these replies.
    table.add("app:version", host_operation, [version = operations.version] { return CommandOutcome{CommandReply::text(version)}; });
    table.add("app:name", host_operation,
              [name = operations.product_name] { return CommandOutcome{CommandReply::text(name)}; });
    table.add(
        "event:listen", host_operation,
        [listen = operations.listen](const std::string& event) {
            // The id goes back as a bare JSON number: id 2 becomes the text 2.
            return CommandOutcome{CommandReply::json(std::to_string(listen(event)))};
        },
        Arg<std::string>{"event", read_event});
    table.add(
        "event:unlisten", host_operation,
        [unlisten = operations.unlisten](const std::string& event, std::uint64_t id) {
            unlisten(event, id);
            return CommandOutcome{CommandReply::null()};
        },
        Arg<std::string>{"event", read_unlisten_event}, Arg<std::uint64_t>{"id", read_listener_id});
    table.add("deep-link:get-current", host_operation, [links = operations.current_links] {
        // A missing current_links function counts as no links. No links answers null rather than
        // an empty array.
        const auto current = links ? links() : std::vector<std::string>{};
        if (current.empty()) return CommandOutcome{CommandReply::null()};
        // dump(-1, ...) writes compact JSON. The replace handler substitutes invalid UTF-8 in a
        // link instead of throwing.
        return CommandOutcome{CommandReply::json(
            nlohmann::json(current).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))};
    });
    // No operation of this build hands out resources until the update facility does, so no id is open.
    table.add(
        "resources:close", host_operation,
        [](std::uint64_t rid) { return CommandOutcome{CommandError{"resource id " + std::to_string(rid) + " is not open"}}; },
        Arg<std::uint64_t>{"rid", read_rid});
    table.add("process:restart", host_operation, [restart = operations.restart] {
        // Logs before calling restart, which ends the process. Without a restart function the
        // operation still answers null.
        log::info(log_target, "restarting Velmara at the page's request");
        if (restart) restart();
        return CommandOutcome{CommandReply::null()};
    });
    // add_raw skips argument parsing, so these answer updates_unavailable whatever they carry. A
    // facility that registers the same names later takes them over, as the bridge tests show.
    for (std::string_view name : {"updater:check", "updater:download", "updater:install", "updater:download-and-install"})
        table.add_raw(name, [](CommandRequest, ReplyFn reply) { reply(CommandError{std::string(updates_unavailable)}); });
}

}  // namespace velmara::desktop
