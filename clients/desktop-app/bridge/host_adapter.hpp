#pragma once
// The bridge seen through the desktop host's command interface: its commands as a
// CommandDispatcher, and the host's EventEmitter as the bridge's event sink.

#include <memory>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/commands/command_table.hpp"

namespace velmara::bridge {

// The bridge's commands. The host makes it before the bridge exists (the bridge needs the page's
// event emitter, the page needs the commands) and attaches the bridge before the page can send
// anything; until then no name is taken.
class BridgeCommands final : public desktop::CommandDispatcher {
public:
    BridgeCommands() = default;
    explicit BridgeCommands(std::shared_ptr<Bridge> app) : app_(std::move(app)) {}
    void attach(std::shared_ptr<Bridge> app) { app_ = std::move(app); }
    // The attached bridge; none before attach (or when the application runtime failed).
    const std::shared_ptr<Bridge>& bridge() const { return app_; }
    bool dispatch(desktop::CommandRequest request, desktop::ReplyFn reply) override;

private:
    std::shared_ptr<Bridge> app_;
};

// Tries each dispatcher in turn; the first that takes the name answers.
class DispatcherChain final : public desktop::CommandDispatcher {
public:
    DispatcherChain(desktop::CommandDispatcher& first, desktop::CommandDispatcher& second)
        : first_(first), second_(second) {}
    bool dispatch(desktop::CommandRequest request, desktop::ReplyFn reply) override;

private:
    desktop::CommandDispatcher& first_;
    desktop::CommandDispatcher& second_;
};

class HostEvents final : public EventSink {
public:
    explicit HostEvents(std::shared_ptr<desktop::EventEmitter> emitter) : emitter_(std::move(emitter)) {}
    TextStatus emit(std::string_view event, std::string payload_json) override;

private:
    std::shared_ptr<desktop::EventEmitter> emitter_;
};

}  // namespace velmara::bridge
