// Line services over the SIP layer. The registration's states are the SIP layer's, carried over
// one for one; the scheduler's updates are forwarded by a task that owns the scheduler, so that
// aborting the feed stops the scheduler too.

#include "clients/desktop-app/bridge/sip/sip_line_services.hpp"

#include <utility>

#include "core/media/session/media_session.hpp"
#include "core/transport/call/recorded_invite.hpp"
#include "core/transport/call/sip_call_transport.hpp"
#include "core/transport/net/client_transaction.hpp"
#include "core/transport/net/registration.hpp"

namespace velmara::bridge {
namespace {

using boost::asio::awaitable;

// Each alternative of the SIP layer's registration state maps to the bridge's alternative of the
// same name, with Registered's expiry and contact and Failed's text copied across; a state with no
// matching overload in Convert does not compile.
RegistrationStatus to_status(const sip::RegistrationState& state) {
    struct Convert {
        RegistrationStatus operator()(const sip::Unregistered&) const { return registration::Unregistered{}; }
        RegistrationStatus operator()(const sip::Registering&) const { return registration::Registering{}; }
        RegistrationStatus operator()(const sip::Registered& r) const {
            return registration::Registered{r.expires, r.contact};
        }
        RegistrationStatus operator()(const sip::Failed& f) const { return registration::Failed{f.text}; }
    };
    return std::visit(Convert{}, state);
}

// The inverse of to_status, used when the bridge writes a status back into the client, so a round
// trip keeps Registered's expiry and contact and Failed's text unchanged.
sip::RegistrationState to_state(const RegistrationStatus& status) {
    struct Convert {
        sip::RegistrationState operator()(const registration::Unregistered&) const { return sip::Unregistered{}; }
        sip::RegistrationState operator()(const registration::Registering&) const { return sip::Registering{}; }
        sip::RegistrationState operator()(const registration::Registered& r) const {
            return sip::Registered{r.expires, r.contact};
        }
        sip::RegistrationState operator()(const registration::Failed& f) const { return sip::Failed{f.text}; }
    };
    return std::visit(Convert{}, status);
}

// The connection becomes shared so that call cores and unregister can all refer to it;
// spawn_shared_core and unregister cast the pointer back to sip::SipConnection, so only pointers
// made here fit those casts.
SharedConnection share(sip::SipConnection connection) {
    // The id is read into a local before the connection is moved into its shared copy.
    const std::uint64_t id = connection.conn_id;
    return SharedConnection{id, std::make_shared<sip::SipConnection>(std::move(connection))};
}

// Forwards the scheduler's updates until either side ends; owning `updates`, its end (or abort)
// ends the scheduler.
awaitable<void> forward_updates(sip::RegistrationUpdates updates, runtime::QueueSender<RegistrationStatus> out) {
    for (;;) {
        // An empty optional means the scheduler has closed its stream.
        std::optional<sip::RegistrationState> next = co_await updates.receiver.receive();
        if (!next) co_return;
        // A failed send means nothing reads the feed any more; returning then also destroys
        // `updates`.
        if (!out.send(to_status(*next))) co_return;
    }
}

// Each call waits on the underlying sip::RegistrationClient and translates states in both
// directions through to_status and to_state.
class SipRegistrationLine final : public RegistrationLine {
public:
    explicit SipRegistrationLine(sip::SipConfig config) : client_(std::move(config)) {}

    awaitable<RegistrationStatus> state() override { co_return to_status(co_await client_.state()); }
    awaitable<void> set_state(RegistrationStatus status) override { co_await client_.set_state(to_state(status)); }

    awaitable<std::optional<SharedConnection>> live_connection() override {
        // With no live connection this yields nullopt; otherwise the connection is moved into a
        // fresh shared copy carrying its id.
        std::optional<sip::SipConnection> live = co_await client_.live_connection();
        if (!live) co_return std::nullopt;
        co_return share(std::move(*live));
    }

    awaitable<Status> unregister(const SharedConnection& connection) override {
        const auto* sip_connection = static_cast<const sip::SipConnection*>(connection.connection.get());
        // A SharedConnection without a pointer is refused with an actor error rather than
        // dereferenced.
        if (!sip_connection) co_return CoreError::actor("no registration connection to unregister on");
        co_return co_await client_.unregister(*sip_connection);
    }

    awaitable<void> close_connection() override { co_await client_.close_connection(); }

    // The dialog is ended over the registration's current connection: a dialog still ringing is
    // cancelled, while an answered one gets a BYE. If no connection is live, this fails before
    // anything is sent.
    awaitable<Status> end_recorded_dialog(const sip::DialogRecord& record) override {
        std::optional<sip::SipConnection> live = co_await client_.live_connection();
        if (!live) co_return CoreError::actor("no registration connection for the BYE");
        if (record.ringing) co_return co_await sip::cancel_recorded_invite(*live, record, client_.config());
        // 200, 481 (the far end forgot it) or any other final answer: the dialog is over.
        Result<sip::SipResponse> answered =
            co_await sip::send_request_and_wait(*live, sip::write_recorded_bye(record, client_.config()));
        // Only a failure to send or to get a final answer comes back as an error.
        if (!answered.ok()) co_return answered.take_error();
        co_return ok_status();
    }

    // The client's scheduler is started on `executor`, and its update stream goes to a
    // forward_updates task. The feed holds the receiving queue and that task's handle, so aborting
    // the task drops the scheduler's stream with it.
    RegistrationFeed spawn_scheduler(const runtime::Executor& executor) override {
        auto [sender, receiver] = runtime::unbounded_queue<RegistrationStatus>();
        runtime::TaskHandle task =
            runtime::spawn(executor, forward_updates(client_.spawn_scheduler(executor), std::move(sender)));
        return RegistrationFeed(std::move(receiver), std::move(task));
    }

private:
    sip::RegistrationClient client_;
};

// The media factory keeps no state of its own: one per transport.
std::shared_ptr<media::MediaFactory> media_factory(AudioFallbackCallback on_audio_fallback) {
    // The audio library starts up now, beside the line, rather than inside the first call's device
    // open and its time limit.
    if (!media::env_flag("VELMARA_AUDIO_TONE")) media::prepare_portaudio_host();
    // Only the fallback callback is set; every other option keeps its default.
    media::RtpMediaFactory::Options options;
    options.on_audio_fallback = std::move(on_audio_fallback);
    return std::make_shared<media::RtpMediaFactory>(std::move(options));
}

// Every call core gets its own media factory, plus call options built from its notices;
// open_dialogs_ is shared into each core's dialog callback.
class SipLineServices final : public LineServices {
public:
    explicit SipLineServices(std::shared_ptr<OpenDialogBook> open_dialogs) : open_dialogs_(std::move(open_dialogs)) {}

    Result<call::CoreHandle> spawn_dedicated_core(sip::SipConfig config, call::EventCallback listener,
                                                  CallNotices notices) override {
        // A dedicated core's transport is built from `config` alone, without the registration
        // connection.
        auto transport = std::make_unique<sip::SipCallTransport>(
            std::move(config), media_factory(std::move(notices.on_audio_fallback)),
            call_options(std::move(notices.on_remote_hold)));
        return call::CoreHandle::spawn(std::move(transport), std::move(listener));
    }

    Result<call::CoreHandle> spawn_shared_core(const SharedConnection& connection, sip::SipConfig config,
                                               call::EventCallback listener,
                                               CallNotices notices) override {
        // A shared core runs on the registration's connection; a null pointer is refused before
        // any transport is made.
        const auto* sip_connection = static_cast<const sip::SipConnection*>(connection.connection.get());
        if (!sip_connection) return CoreError::actor("no registration connection for the call core");
        auto transport = sip::SipCallTransport::on_shared_connection(*sip_connection, std::move(config),
                                                                     media_factory(std::move(notices.on_audio_fallback)),
                                                                     call_options(std::move(notices.on_remote_hold)));
        return call::CoreHandle::spawn(std::move(transport), std::move(listener));
    }

    std::shared_ptr<RegistrationLine> new_registration(sip::SipConfig config) override {
        return std::make_shared<SipRegistrationLine>(std::move(config));
    }

private:
    // With no book given, on_dialog_record stays unset, so cores report their dialogs nowhere.
    sip::SipCallOptions call_options(std::function<void(bool)> on_remote_hold) const {
        sip::SipCallOptions options;
        options.on_remote_hold = std::move(on_remote_hold);
        if (open_dialogs_) {
            // The lambda holds its own share of the book, so a core can still record after the
            // services object is gone.
            options.on_dialog_record = [book = open_dialogs_](const sip::DialogRecord& record, sip::DialogRecordChange change) {
                book->change(record, change);
            };
        }
        return options;
    }

    std::shared_ptr<OpenDialogBook> open_dialogs_;
};

}  // namespace

// `open_dialogs` may be null; call_options then leaves on_dialog_record unset.
std::shared_ptr<LineServices> sip_line_services(std::shared_ptr<OpenDialogBook> open_dialogs) {
    return std::make_shared<SipLineServices>(std::move(open_dialogs));
}

}  // namespace velmara::bridge
