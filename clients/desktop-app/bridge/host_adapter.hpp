#pragma once
// The host's EventEmitter as the bridge's event sink.

#include <memory>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/commands/command_table.hpp"

namespace velmara::bridge {

class HostEvents final : public EventSink {
public:
    explicit HostEvents(std::shared_ptr<desktop::EventEmitter> emitter) : emitter_(std::move(emitter)) {}
    TextStatus emit(std::string_view event, std::string payload_json) override;

private:
    std::shared_ptr<desktop::EventEmitter> emitter_;
};

}  // namespace velmara::bridge
