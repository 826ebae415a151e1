#pragma once
// What the bridge needs of the SIP layer, behind small interfaces so that the bridge can be
// tested without a network: call cores for a line (dedicated or on the registration connection)
// and the line's registration client with its scheduler.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "clients/desktop-app/bridge/event_wire.hpp"
#include "core/call/core_handle.hpp"
#include "core/common/error.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/dialog.hpp"
#include "core/transport/sip_config.hpp"

namespace velmara::bridge {

// The registration client's live connection, as far as the bridge sees it: its identifier and an
// owner reference the SIP layer understands.
struct SharedConnection {
    std::uint64_t id = 0;
    std::shared_ptr<void> connection;
};

// The scheduler's update stream. Dropping it aborts the scheduler, so a consumer that is aborted
// leaves no line that keeps registering itself.
struct RegistrationFeed {
    runtime::QueueReceiver<RegistrationStatus> receiver;
    runtime::TaskHandle task;

    RegistrationFeed(runtime::QueueReceiver<RegistrationStatus> r, runtime::TaskHandle t)
        : receiver(std::move(r)), task(std::move(t)) {}
    RegistrationFeed(RegistrationFeed&&) noexcept = default;
    RegistrationFeed& operator=(RegistrationFeed&&) = delete;
    ~RegistrationFeed() { task.abort(); }
};

// One line's registration client. The bridge shares it by shared_ptr: every holder drives the same
// registration, connection and state.
class RegistrationLine {
public:
    virtual ~RegistrationLine() = default;
    virtual boost::asio::awaitable<RegistrationStatus> state() = 0;
    virtual boost::asio::awaitable<void> set_state(RegistrationStatus status) = 0;
    // The live registration connection, when there is one that is not closed.
    virtual boost::asio::awaitable<std::optional<SharedConnection>> live_connection() = 0;
    // One un-REGISTER exchange (expiry 0) on `connection`.
    virtual boost::asio::awaitable<Status> unregister(const SharedConnection& connection) = 0;
    // Empties the connection slot and closes the connection it held.
    virtual boost::asio::awaitable<void> close_connection() = 0;
    // Starts the scheduler on the runtime behind `executor`.
    virtual RegistrationFeed spawn_scheduler(const runtime::Executor& executor) = 0;
    // Ends a recorded dialog on the live connection: the BYE of an established one, done once the
    // far end (or a proxy) answered it with any final response; the CANCEL of a ringing INVITE,
    // done once it went out (see cancel_recorded_invite).
    virtual boost::asio::awaitable<Status> end_recorded_dialog(const sip::DialogRecord&) {
        co_return CoreError::actor("this line sends no BYE");
    }
};

// Told when a call's media opened on the tone and discard substitutes because no audio device could
// be opened: the far end hears a tone, and nothing is played. Called on the media's opening task.
using AudioFallbackCallback = std::function<void(const CoreError& error)>;

// What a call core's transport and media tell the page beside the core's own events.
struct CallNotices {
    AudioFallbackCallback on_audio_fallback;
    // Told when the far end puts the call on hold (true) and when it takes it off (false).
    std::function<void(bool held)> on_remote_hold;
};

class LineServices {
public:
    virtual ~LineServices() = default;
    // A call core that opens its own SIP connection when first needed. `listener` hears every
    // event from the core's start, so an INVITE already waiting then is never reported to nobody.
    virtual Result<call::CoreHandle> spawn_dedicated_core(sip::SipConfig config, call::EventCallback listener,
                                                          CallNotices notices) = 0;
    // A call core on the registration connection, with `listener` from its start.
    virtual Result<call::CoreHandle> spawn_shared_core(const SharedConnection& connection, sip::SipConfig config,
                                                       call::EventCallback listener, CallNotices notices) = 0;
    // A new registration client for the line; sends nothing.
    virtual std::shared_ptr<RegistrationLine> new_registration(sip::SipConfig config) = 0;
};

}  // namespace velmara::bridge
