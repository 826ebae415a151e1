/*
 * Implements the command table's non-template members: registration and exact-name dispatch over a
 * sorted map, and the two families' error wordings. It also serialises replies and reads page
 * numbers through whole_number. The handlers stored here are the closures built by the templates
 * in the header.
 */
#include "clients/desktop-app/commands/command_table.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velmara::desktop {

std::string json_string(std::string_view text) {
    // Invalid UTF-8 is repaired rather than refused: a reply must always reach the page.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CommandReply::to_json() const {
    switch (kind_) {
        case Kind::null: return "null";
        case Kind::text: return json_string(value_);
        // A json reply is passed on unchecked, so its text must already be valid JSON.
        case Kind::json: return value_;
    }
    return "null";
}

std::optional<std::uint64_t> whole_number(const json::Value& value) {
    // An integer already held as uint64 is taken whole, so 18446744073709551615 survives.
    if (const auto* n = std::get_if<std::uint64_t>(&value.data)) return *n;
    // The range test comes before the cast, so an out-of-range double is never converted. -0.0
    // passes the >= 0 test but signbit refuses it. 0.5 casts to 0, which differs from 0.5, so it
    // is refused too.
    if (const auto* d = std::get_if<double>(&value.data)) {
        // Past 2^53 a double is no longer every whole number: no id the program gives is that large.
        if (*d >= 0 && !std::signbit(*d) && *d < 9007199254740992.0 &&
            *d == static_cast<double>(static_cast<std::uint64_t>(*d)))
            return static_cast<std::uint64_t>(*d);
    }
    return std::nullopt;
}

void CommandTable::put(std::string_view name, Handler handler) {
    // insert_or_assign makes a second registration under the same name replace the first.
    commands_.insert_or_assign(std::string(name), std::move(handler));
}

void CommandTable::add_raw(std::string_view name, std::function<void(CommandRequest, ReplyFn)> run) {
    put(name, std::move(run));
}

bool CommandTable::dispatch(CommandRequest request, ReplyFn reply) const {
    // The lookup matches exact, case-sensitive names only. When none matches, reply is dropped
    // without being called.
    auto found = commands_.find(request.name);
    if (found == commands_.end()) return false;
    found->second(std::move(request), std::move(reply));
    return true;
}

// The std::less<> comparator lets the string_view be looked up without building a string.
bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

// The map is ordered, so the names come out sorted.
std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(commands_.size());
    for (const auto& entry : commands_) out.push_back(entry.first);
    return out;
}

CommandError CommandTable::not_an_object(std::string_view name, Family family) {
    if (family == Family::host_operation) return {"invalid args for " + std::string(name) + ": not a JSON object"};
    return {"invalid args for command `" + std::string(name) + "`: the arguments must be a JSON object"};
}

// read_each calls this only for own commands, because a host operation's missing argument is
// handed to its reader as null instead.
CommandError CommandTable::missing(std::string_view name, std::string_view key) {
    return refused(name, Family::own_command, key,
                   "command " + std::string(name) + " missing required key " + std::string(key));
}

CommandError CommandTable::refused(std::string_view name, Family family, std::string_view key, std::string_view why) {
    if (family == Family::host_operation) return {"invalid args for " + std::string(name) + ": " + std::string(why)};
    return {"invalid args `" + std::string(key) + "` for command `" + std::string(name) + "`: " + std::string(why)};
}

void emit_event(EventEmitter& emitter, std::string event, std::string payload_json) {
    emitter.emit(std::move(event), std::move(payload_json));
}

}  // namespace velmara::desktop
