// DesktopCore's accessors and the call commands that post to the call core. Everything here that
// holds a DesktopCore field runs on the bridge's sequence.

#include <algorithm>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/bridge/secret_ref.hpp"
#include "core/common/log.hpp"

namespace velmara::bridge {

DesktopCore::DesktopCore(const runtime::Sequence& sequence)
    : config(sequence, "Velmara desktop config lock poisoned", std::nullopt),
      core(sequence, "Velmara desktop core lock poisoned", nullptr),
      connection_mode(sequence, "Velmara desktop core connection-mode lock poisoned", Dedicated{}),
      registration(sequence, "Velmara desktop registration lock poisoned", nullptr),
      registration_task(sequence, "Velmara desktop registration task lock poisoned", std::nullopt),
      pending_rebind(sequence, "Velmara desktop pending-rebind lock poisoned", false) {}

void store_core(DesktopCore& state, std::shared_ptr<call::CoreHandle>& slot, std::shared_ptr<call::CoreHandle> handle) {
    slot = std::move(handle);
    state.published_core.store(slot);
}

std::shared_ptr<call::CoreHandle> shared_core(call::CoreHandle handle) {
    return std::shared_ptr<call::CoreHandle>(new call::CoreHandle(std::move(handle)), [](call::CoreHandle* core) {
        call::CoreHandle::drop(std::move(*core));
        delete core;
    });
}

namespace {

// A call's record carries the last moment its program was known alive: after a crash, the call
// ended then.
boost::asio::awaitable<void> mark_alive(std::shared_ptr<OpenDialogBook> book, runtime::Clock& clock) {
    for (;;) {
        co_await clock.sleep_for(open_dialogs_alive_every);
        book->alive();
    }
}

}  // namespace

Bridge::Bridge(BridgeOptions options)
    : options_(std::move(options)), sequence_(*options_.runtime), state_(sequence_) {
    if (options_.open_dialogs)
        alive_marks_ = options_.runtime->spawn(
            mark_alive(options_.open_dialogs, options_.clock ? *options_.clock : runtime::real_clock()));
}

std::shared_ptr<Bridge> Bridge::create(BridgeOptions options) {
    return std::shared_ptr<Bridge>(new Bridge(std::move(options)));
}

Bridge::~Bridge() {
    // Nothing else reaches the state now. The consumer holds no strong reference to the bridge;
    // stop it so it ends with its scheduler.
    if (auto& task = state_.registration_task.at_teardown()) task->abort();
    state_.published_core.store(nullptr);
    state_.core.at_teardown().reset();
    if (alive_marks_) alive_marks_->abort();
}

call::EventCallback Bridge::core_event_sink() {
    return [app = weak_from_this()](call::CoreEvent event) { forward_core_event(app, std::move(event)); };
}

CallNotices Bridge::call_notice_sinks() {
    return {[app = weak_from_this()](const CoreError& error) { forward_audio_fallback(app, error); },
            [app = weak_from_this()](bool held) { forward_remote_hold(app, held); }};
}

std::string core_error_text(const CoreError& error) { return error.to_string(); }

bool call_active(const call::CallState& state) {
    return std::holds_alternative<call::state::Dialing>(state) || std::holds_alternative<call::state::Ringing>(state) ||
           std::holds_alternative<call::state::Connected>(state) || std::holds_alternative<call::state::Held>(state);
}

bool native_call_live(Bridge& app) {
    auto core = app.state().published_core.load();
    return core && call_active(core->snapshot().state);
}

void end_native_call(Bridge& app) {
    auto core = app.state().published_core.load();
    if (!core) return;
    if (call_active(core->snapshot().state)) {
        log::info(log_target, "hanging up the call in the calling core");
        if (auto sent = core->send(call::cmd::Hangup{}); !sent.ok())
            log::warn(log_target, "could not hang up the call", {{"error", core_error_text(sent.error())}});
    }
    // The actor takes a message only once it has applied the one before: when this marker has
    // left the mailbox, everything queued before it has gone out.
    (void)core->set_listener(app.core_event_sink());
}

std::string last_alive_during_call(Bridge& app) {
    std::uint64_t last = 0;
    if (const auto& book = app.options().open_dialogs)
        for (const OpenDialog& dialog : book->at_start()) last = std::max(last, dialog.alive_at);
    return last ? std::to_string(last) : "null";
}

bool native_core_settled(Bridge& app) {
    auto core = app.state().published_core.load();
    if (!core) return true;
    return !call_active(core->snapshot().state) && core->mailbox_depth() == 0;
}

TextResult<sip::SipConfig> current_line_config(Bridge& app) {
    auto config = app.state().config.lock();
    if (!config.ok()) return fail(config.error());
    auto& slot = *config.value();
    if (slot) return slot->clone();
    auto loaded = app.options().load_line();
    if (!loaded.ok()) return fail(core_error_text(loaded.error()));
    slot = loaded.value().clone();
    return std::move(loaded).value();
}

TextResult<std::shared_ptr<RegistrationLine>> registration_client(Bridge& app) {
    auto config = current_line_config(app);
    if (!config.ok()) return fail(config.error());
    auto registration = app.state().registration.lock();
    if (!registration.ok()) return fail(registration.error());
    auto& slot = *registration.value();
    if (!slot) slot = app.services().new_registration(std::move(config).value());
    return slot;
}

TextStatus ensure_core(std::shared_ptr<call::CoreHandle>& slot, Bridge& app, sip::SipConfig config) {
    if (slot) return done();
    // The listener goes in with the spawn: posted afterwards, it could arrive behind the ringing of
    // an INVITE the new core meets at once, and the page would never hear that call.
    auto spawned =
        app.services().spawn_dedicated_core(std::move(config), app.core_event_sink(), app.call_notice_sinks());
    if (!spawned.ok()) return fail(core_error_text(spawned.error()));
    store_core(app.state(), slot, shared_core(std::move(spawned).value()));
    auto mode = app.state().connection_mode.lock();
    if (!mode.ok()) return fail(mode.error());
    *mode.value() = Dedicated{};
    return done();
}

namespace {

// Steps shared by the call commands and current_state: the line, the core lock, the core.
template <class F>
auto with_core(Bridge& app, F&& use) -> decltype(use(std::declval<call::CoreHandle&>())) {
    auto config = current_line_config(app);
    if (!config.ok()) return fail(config.error());
    auto core = app.state().core.lock();
    if (!core.ok()) return fail(core.error());
    auto& slot = *core.value();
    if (auto ensured = ensure_core(slot, app, std::move(config).value()); !ensured.ok()) return fail(ensured.error());
    return use(*slot);
}

// Exactly one Unicode scalar value of well-formed UTF-8.
std::optional<char32_t> single_character(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || text.size() != length) return std::nullopt;
    char32_t c = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) return std::nullopt;
        c = (c << 6) | (next & 0x3f);
    }
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
    return c;
}

}  // namespace

TextStatus send_core_command(Bridge& app, call::Command command) {
    return with_core(app, [&](call::CoreHandle& core) -> TextStatus {
        auto sent = core.send(std::move(command));
        if (!sent.ok()) return fail(core_error_text(sent.error()));
        return done();
    });
}

TextResult<std::string> dialled_number(std::string_view number) {
    std::string_view trimmed = trim_unicode(number);
    if (trimmed.empty()) return fail("phone number is required");
    return std::string(trimmed);
}

TextResult<char32_t> dtmf_character(std::string_view digit) {
    auto character = single_character(digit);
    if (!character) return fail("digit must be exactly one character");
    return *character;
}

TextStatus place_call(Bridge& app, std::string_view number) {
    auto dialled = dialled_number(number);
    if (!dialled.ok()) return fail(dialled.error());
    std::string trimmed = std::move(dialled).value();
    std::string call_id = "desktop-out-" + call::unix_millis_text();
    return with_core(app, [&](call::CoreHandle& core) -> TextStatus {
        // Refused here, where the page hears it, rather than queued as a Dial the core then refuses.
        if (call_active(core.snapshot().state)) return fail("a call is already in progress");
        auto sent = core.send(call::cmd::Dial{std::move(call_id), std::move(trimmed)});
        if (!sent.ok()) return fail(core_error_text(sent.error()));
        return done();
    });
}

TextStatus send_dtmf(Bridge& app, std::string_view digit) {
    auto character = dtmf_character(digit);
    if (!character.ok()) return fail(character.error());
    return send_core_command(app, call::cmd::Dtmf{character.value()});
}

TextResult<std::string> current_state(Bridge& app) {
    return with_core(app, [](call::CoreHandle& core) -> TextResult<std::string> { return core.state_text(); });
}

std::string core_version() { return "0.0.0"; }

}  // namespace velmara::bridge
