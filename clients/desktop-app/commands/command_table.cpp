#include "clients/desktop-app/commands/command_table.hpp"

#include <nlohmann/json.hpp>

namespace velmara::desktop {

std::string json_string(std::string_view text) {
    // Invalid UTF-8 is repaired rather than refused: a reply must always reach the page.
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string CommandReply::to_json() const {
    switch (kind_) {
        case Kind::null: return "null";
        case Kind::text: return json_string(value_);
        case Kind::json: return value_;
    }
    return "null";
}

void CommandTable::add_sync(std::string name, SyncHandler handler) {
    commands_.insert_or_assign(std::move(name), std::move(handler));
}

void CommandTable::add_async(std::string name, AsyncHandler handler) {
    commands_.insert_or_assign(std::move(name), std::move(handler));
}

bool CommandTable::dispatch(CommandRequest request, ReplyFn reply) {
    auto found = commands_.find(request.name);
    if (found == commands_.end()) return false;
    if (auto* sync = std::get_if<SyncHandler>(&found->second)) {
        reply((*sync)(request));
    } else {
        std::get<AsyncHandler>(found->second)(std::move(request), std::move(reply));
    }
    return true;
}

void emit_event(EventEmitter& emitter, std::string event, std::string payload_json) {
    emitter.emit(std::move(event), std::move(payload_json));
}

}  // namespace velmara::desktop
