// The line's life: configuration, registration with its consumer, the call core moved onto the
// registration connection, and the orderly way out. All of it runs on the bridge's sequence, which
// owns DesktopCore: a section between two awaits is never interleaved with another.

#include <boost/asio/this_coro.hpp>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/bridge/event_wire.hpp"
#include "clients/desktop-app/bridge/secret_ref.hpp"
#include "core/common/log.hpp"
#include "core/runtime/select.hpp"
#include "core/transport/resolved_line.hpp"

namespace velmara::bridge {
namespace {

using boost::asio::awaitable;

bool core_has_active_call(const std::shared_ptr<call::CoreHandle>& core) {
    return core && call_active(core->snapshot().state);
}

void pause_at(Bridge& app, std::string_view point) {
    if (app.options().pause_point) app.options().pause_point(point);
}

void emit_registration(Bridge& app, const RegistrationStatus& status) {
    // A failed emit is ignored: the registration goes on whether or not a window listens.
    (void)app.events().emit("registration-state", registration_payload(status));
}

// What a line reset takes out of DesktopCore; a core taken out is released off the sequence.
struct Released {
    std::shared_ptr<call::CoreHandle> core;
    std::shared_ptr<RegistrationLine> client;
};

// The reset shared by configure_line and unregister, in one section that does not await: no command
// or consumer step comes in between, and a call that starts after the test is never cut.
TextStatus take_line_out(Bridge& app, Released& released, std::string_view active_text) {
    DesktopCore& state = app.state();
    {
        auto core = state.core.lock();
        if (!core.ok()) return fail(core.error());
        if (core_has_active_call(*core.value())) return fail(std::string(active_text));
        released.core = *core.value();
        store_core(state, *core.value(), nullptr);
    }
    {
        auto task = state.registration_task.lock();
        if (!task.ok()) return fail(task.error());
        if (*task.value()) (*task.value())->abort();
        task.value()->reset();
    }
    {
        auto registration = state.registration.lock();
        if (!registration.ok()) return fail(registration.error());
        released.client = std::move(*registration.value());
        registration.value()->reset();
    }
    auto mode = state.connection_mode.lock();
    if (!mode.ok()) return fail(mode.error());
    *mode.value() = Dedicated{};
    return done();
}

enum class InstallStep { unchanged, postponed, installed };

// The decision and the swap, in one section.
TextResult<InstallStep> install_core(Bridge& app, const SharedConnection& connection, sip::SipConfig config,
                                     std::shared_ptr<call::CoreHandle>& previous) {
    DesktopCore& state = app.state();
    auto core = state.core.lock();
    if (!core.ok()) return fail(core.error());
    auto mode = state.connection_mode.lock();
    if (!mode.ok()) return fail(mode.error());
    auto& slot = *core.value();
    if (slot && *mode.value() == ConnectionMode{Shared{connection.id}}) return InstallStep::unchanged;
    if (core_has_active_call(slot)) {
        log::warn(log_target, "deferring shared SIP call core rebind while a call is active");
        pause_at(app, "rebind: call seen active");
        {
            auto pending = state.pending_rebind.lock();
            if (!pending.ok()) return fail(pending.error());
            *pending.value() = true;
        }
        // The call may have ended since the test above; its ended event looks at the flag only
        // after this section, so the move is made now rather than on that event.
        if (core_has_active_call(slot)) return InstallStep::postponed;
    }
    // With its listener from the start: the registration connection may already hold an INVITE.
    auto spawned = app.services().spawn_shared_core(connection, std::move(config), app.core_event_sink(),
                                                    app.call_notice_sinks());
    if (!spawned.ok()) return fail(core_error_text(spawned.error()));
    previous = slot;
    store_core(state, slot, shared_core(std::move(spawned).value()));
    *mode.value() = Shared{connection.id};
    return InstallStep::installed;
}

awaitable<void> deferred_rebind_task(std::shared_ptr<Bridge> app, std::shared_ptr<RegistrationLine> client) {
    auto installed = co_await install_shared_call_core(std::move(app), std::move(client));
    if (!installed.ok()) {
        log::error(log_target, "failed deferred shared SIP call core rebind", {{"error", installed.error()}});
    }
}

// The line is registered: the far end of every call that ended without its BYE (the program was
// killed, or the connection was gone) hears it now, and an outbound call that still rang when the
// program was killed is cancelled. One that is not answered stays for the next registration.
awaitable<void> end_owed_dialogs(std::shared_ptr<OpenDialogBook> book, std::shared_ptr<RegistrationLine> client) {
    for (const OpenDialog& owed : book->owed()) {
        Status sent = co_await client->end_recorded_dialog(owed.record);
        if (!sent.ok()) {
            log::warn(log_target, "BYE for a call that ended without one not answered yet",
                      {{"call_id", owed.record.call_id}, {"error", core_error_text(sent.error())}});
            continue;
        }
        log::info(log_target,
                  owed.record.ringing ? "sent the CANCEL of a call that rang when its run ended"
                                      : "sent the BYE of a call that ended without one",
                  {{"call_id", owed.record.call_id}});
        book->settled(owed.record);
    }
    book->end_round();
}

// Runs on the bridge's sequence; the scheduler it starts runs beside it, on `scheduler_executor`.
awaitable<void> registration_consumer_task(std::weak_ptr<Bridge> weak_app, std::shared_ptr<RegistrationLine> client,
                                           runtime::Executor scheduler_executor) {
    log::info(log_target, "registration consumer task started");
    // Owned by this frame: aborting the consumer drops the feed, and the feed aborts the scheduler.
    RegistrationFeed feed = client->spawn_scheduler(scheduler_executor);
    log::info(log_target, "registration scheduler spawned; awaiting first update");
    for (;;) {
        std::optional<RegistrationStatus> update = co_await feed.receiver.receive();
        if (!update) {
            log::warn(log_target, "registration consumer task ended (scheduler stream closed)");
            co_return;
        }
        log::info(log_target, "registration update received", {{"state", debug_text(*update)}});
        auto app = weak_app.lock();
        if (!app) co_return;
        emit_registration(*app, *update);
        if (std::holds_alternative<registration::Registered>(*update)) {
            auto installed = co_await install_shared_call_core(app, client);
            if (!installed.ok()) {
                log::error(log_target, "failed to install shared SIP call core", {{"error", installed.error()}});
            }
            // Beside the consumer: a BYE may wait up to a transaction's 30 s for its answer.
            if (const auto& book = app->options().open_dialogs; book && book->begin_round())
                app->runtime().spawn(end_owed_dialogs(book, client));
        }
    }
}

// A call has ended: the rebind it held back, if any, goes ahead.
void rebind_after_call(const std::shared_ptr<Bridge>& app) {
    {
        auto pending = app->state().pending_rebind.lock();
        if (!pending.ok()) {
            log::error(log_target, "pending-rebind lock poisoned; skipping deferred rebind", {{"error", pending.error()}});
            return;
        }
        if (!*pending.value()) return;
    }
    std::shared_ptr<RegistrationLine> client;
    {
        auto registration = app->state().registration.lock();
        if (!registration.ok()) {
            log::error(log_target, "registration lock poisoned; skipping deferred rebind",
                       {{"error", registration.error()}});
            return;
        }
        client = *registration.value();
    }
    if (!client) {
        log::warn(log_target, "deferred SIP call core rebind pending but registration client is gone");
        return;
    }
    app->sequence().spawn(deferred_rebind_task(app, std::move(client)));
}

}  // namespace

void forward_core_event(const std::weak_ptr<Bridge>& weak_app, call::CoreEvent event) {
    auto json = event_wire_json(event);
    if (!json.ok()) {
        log::error(log_target, "failed to serialize core event for front-end emit");
        return;
    }
    log::debug(log_target, "emitting core-event to front-end", {{"json", json.value()}});
    auto app = weak_app.lock();
    if (!app) return;
    if (auto emitted = app->events().emit("core-event", core_event_payload(json.value())); !emitted.ok()) {
        log::error(log_target, "failed to emit core-event to front-end", {{"error", emitted.error()}});
    }
    if (!std::holds_alternative<call::event::Ended>(event)) return;
    // The page has heard the event; a rebind the call held back is DesktopCore's, on its sequence.
    app->sequence().post([weak_app] {
        if (auto app = weak_app.lock()) rebind_after_call(app);
    });
}

namespace {

void emit_core_event_json(const std::weak_ptr<Bridge>& weak_app, const std::string& json) {
    log::debug(log_target, "emitting core-event to front-end", {{"json", json}});
    auto app = weak_app.lock();
    if (!app) return;
    if (auto emitted = app->events().emit("core-event", core_event_payload(json)); !emitted.ok()) {
        log::error(log_target, "failed to emit core-event to front-end", {{"error", emitted.error()}});
    }
}

}  // namespace

void forward_audio_fallback(const std::weak_ptr<Bridge>& weak_app, const CoreError& error) {
    emit_core_event_json(weak_app, audio_fallback_wire_json(error));
}

void forward_remote_hold(const std::weak_ptr<Bridge>& weak_app, bool held) {
    emit_core_event_json(weak_app, remote_hold_wire_json(held));
}

awaitable<TextStatus> install_shared_call_core(std::shared_ptr<Bridge> app, std::shared_ptr<RegistrationLine> client) {
    std::optional<SharedConnection> connection = co_await client->live_connection();
    if (!connection) co_return fail("registration has no live SIP connection to share");
    auto config = current_line_config(*app);
    if (!config.ok()) co_return fail(config.error());

    std::shared_ptr<call::CoreHandle> previous;  // released off the sequence as it goes
    auto step = install_core(*app, *connection, std::move(config).value(), previous);
    if (!step.ok()) co_return fail(step.error());
    if (step.value() != InstallStep::installed) co_return done();

    {
        auto pending = app->state().pending_rebind.lock();
        if (!pending.ok()) co_return fail(pending.error());
        *pending.value() = false;
    }
    log::info(log_target, "installed SIP call core on the registration connection",
              {{"conn_id", std::to_string(connection->id)}});
    co_return done();
}

// --- configure_line ---------------------------------------------------------------------------

TextResult<std::shared_ptr<RegistrationLine>> apply_line_config(Bridge& app, sip::SipConfig config) {
    Released released;
    if (auto taken = take_line_out(app, released, "cannot configure a line while a call is active"); !taken.ok()) {
        return fail(taken.error());
    }
    {
        auto stored = app.state().config.lock();
        if (!stored.ok()) return fail(stored.error());
        *stored.value() = std::move(config);
    }
    return std::move(released.client);
}

awaitable<TextStatus> configure_line(std::shared_ptr<Bridge> app, sip::ResolvedLine line) {
    auto password = resolve_secret_ref(line.registration.secret_ref, app->options().repo_search_from);
    if (!password.ok()) co_return fail(password.error());
    auto config = sip::SipConfig::from_resolved_line(line, std::move(password).value());
    if (!config.ok()) co_return fail(core_error_text(config.error()));
    auto released = apply_line_config(*app, std::move(config).value());
    if (!released.ok()) co_return fail(released.error());
    // The old line's connection would otherwise go on receiving its requests with no core behind it.
    if (released.value()) co_await released.value()->close_connection();
    co_return done();
}

// --- register, registration_state ------------------------------------------------------------

TextStatus ensure_registration_task(Bridge& app, std::shared_ptr<RegistrationLine> client) {
    auto task = app.state().registration_task.lock();
    if (!task.ok()) return fail(task.error());
    if (task.value()->has_value()) return done();
    task.value()->emplace(app.sequence().spawn(
        registration_consumer_task(app.weak_from_this(), std::move(client), app.runtime().executor())));
    return done();
}

awaitable<CommandResult> register_line(std::shared_ptr<Bridge> app) {
    log::info(log_target, "register command invoked; the front-end's call reached the native side");
    std::shared_ptr<RegistrationLine> client;
    {
        // The client and its consumer in one section, so a line reset cannot come in between.
        auto fetched = registration_client(*app);
        if (!fetched.ok()) co_return fail(fetched.error());
        client = std::move(fetched).value();
        log::info(log_target, "registration client obtained");
        pause_at(*app, "register: client obtained");
        emit_registration(*app, registration::Registering{});
        if (auto started = ensure_registration_task(*app, client); !started.ok()) co_return fail(started.error());
    }
    log::info(log_target, "ensure_registration_task returned ok");
    co_return registration_payload(co_await client->state());
}

awaitable<CommandResult> registration_state(std::shared_ptr<Bridge> app) {
    auto client = registration_client(*app);
    if (!client.ok()) co_return fail(client.error());
    co_return registration_payload(co_await client.value()->state());
}

// --- unregister --------------------------------------------------------------------------------

awaitable<TextStatus> unregister_line(std::shared_ptr<Bridge> app, std::chrono::milliseconds limit) {
    std::shared_ptr<RegistrationLine> client;
    {
        Released released;
        if (auto taken = take_line_out(*app, released, "cannot unregister while a call is active"); !taken.ok()) {
            co_return fail(taken.error());
        }
        client = std::move(released.client);
        {
            auto pending = app->state().pending_rebind.lock();
            if (!pending.ok()) co_return fail(pending.error());
            *pending.value() = false;
        }
        auto stored = app->state().config.lock();
        if (!stored.ok()) co_return fail(stored.error());
        stored.value()->reset();
    }
    if (client) {
        std::optional<CoreError> failure;
        if (auto connection = co_await client->live_connection()) {
            runtime::Clock& clock = app->options().clock ? *app->options().clock : runtime::real_clock();
            auto outcome = co_await runtime::with_timeout(clock, limit, client->unregister(*connection));
            if (!outcome) {
                failure = CoreError::actor("SIP un-REGISTER timed out after " + std::to_string(limit.count()) + "ms");
            } else if (!outcome->ok()) {
                failure = outcome->error();
            }
        }
        co_await client->close_connection();
        co_await client->set_state(registration::Unregistered{});
        if (failure) {
            log::warn(log_target, "SIP de-registration failed; local line torn down", {{"error", failure->to_string()}});
        }
    }
    emit_registration(*app, registration::Unregistered{});
    co_return done();
}

std::shared_ptr<std::atomic<bool>> unregister_for_quit(const std::shared_ptr<Bridge>& app,
                                                       std::chrono::milliseconds limit) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    app->sequence().spawn([](std::shared_ptr<Bridge> app, std::chrono::milliseconds limit,
                             std::shared_ptr<std::atomic<bool>> done) -> awaitable<void> {
        auto outcome = co_await unregister_line(app, limit);
        if (!outcome.ok())
            log::warn(log_target, "the line was not taken down before the exit", {{"error", outcome.error()}});
        *done = true;
    }(app, limit, done));
    return done;
}

}  // namespace velmara::bridge
