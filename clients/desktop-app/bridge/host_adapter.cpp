/*
 * Forwards bridge events to the host's window emitter, failing when none was given.
 */
#include "clients/desktop-app/bridge/host_adapter.hpp"

namespace velmara::bridge {

TextStatus HostEvents::emit(std::string_view event, std::string payload_json) {
    if (!emitter_) return fail("no window to emit to");
    emitter_->emit(std::string(event), std::move(payload_json));
    return done();
}

}  // namespace velmara::bridge
