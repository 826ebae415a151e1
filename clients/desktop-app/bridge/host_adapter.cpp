#include "clients/desktop-app/bridge/host_adapter.hpp"

namespace velmara::bridge {

bool BridgeCommands::dispatch(desktop::CommandRequest request, desktop::ReplyFn reply) {
    if (!app_) return false;
    return app_->dispatch(
        request.name, std::move(request.args_json),
        [reply = std::move(reply)](CommandResult result) {
            if (result.ok()) {
                reply(desktop::CommandReply::json(std::move(result).value()));
            } else {
                reply(desktop::CommandError{result.error()});
            }
        },
        std::move(request.raw_body_base64));
}

bool DispatcherChain::dispatch(desktop::CommandRequest request, desktop::ReplyFn reply) {
    // A dispatcher that does not take the name leaves the reply untouched, so it can be handed on;
    // copies keep the request and reply for the second try.
    if (first_.dispatch(request, reply)) return true;
    return second_.dispatch(std::move(request), std::move(reply));
}

TextStatus HostEvents::emit(std::string_view event, std::string payload_json) {
    if (!emitter_) return fail("no window to emit to");
    emitter_->emit(std::string(event), std::move(payload_json));
    return done();
}

}  // namespace velmara::bridge
