#pragma once
// The desktop bridge: the one shared state through which the desktop reaches the native calling
// stack (DesktopCore), the commands the front-end invokes (in the program's command table), and
// the events it sends back ("core-event", "registration-state"). Free of any UI toolkit: the host
// hands invocations over and carries replies and events to the page.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "clients/desktop-app/bridge/line_services.hpp"
#include "clients/desktop-app/bridge/open_dialogs.hpp"
#include "clients/desktop-app/bridge/sequence_bound.hpp"
#include "clients/desktop-app/commands/command_table.hpp"
#include "clients/desktop-app/common/text_result.hpp"
#include "clients/desktop-app/google_auth/sign_in_flow.hpp"
#include "clients/desktop-app/google_auth/sign_in_state.hpp"
#include "clients/desktop-app/google_auth/url_opener.hpp"
#include "core/call/core_handle.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/sequence.hpp"
#include "core/transport/resolved_line_reader.hpp"
#include "core/transport/sip_config.hpp"

namespace velmara::bridge {

inline constexpr std::string_view log_target = "desktop_app_lib";

struct Dedicated {
    bool operator==(const Dedicated&) const = default;
};
struct Shared {
    std::uint64_t connection_id = 0;
    bool operator==(const Shared&) const = default;
};
// How the call core in `core` reaches the provider.
using ConnectionMode = std::variant<Dedicated, Shared>;

// The bridge's core state. Every field belongs to the bridge's sequence (Bridge::sequence()): the
// commands, the registration consumer and the rebinds that touch it all run there, one piece at a
// time, so no field needs a lock and a section that does not await is never interleaved. Each field
// keeps its own poisoning text.
struct DesktopCore {
    explicit DesktopCore(const runtime::Sequence& sequence);

    SequenceBound<std::optional<sip::SipConfig>> config;
    // The core held here is also published in `published_core`, for readers on other threads.
    SequenceBound<std::shared_ptr<call::CoreHandle>> core;
    SequenceBound<ConnectionMode> connection_mode;
    SequenceBound<std::shared_ptr<RegistrationLine>> registration;
    SequenceBound<std::optional<runtime::TaskHandle>> registration_task;
    SequenceBound<bool> pending_rebind;

    // The core in `core` as last stored by the sequence, for the menu and the quit on the UI thread:
    // they read the handle's own snapshot and post to its mailbox, both safe from any thread.
    std::atomic<std::shared_ptr<call::CoreHandle>> published_core;
};

// Stores `handle` in the core slot and publishes it; the slot must be the held `state.core`.
void store_core(DesktopCore& state, std::shared_ptr<call::CoreHandle>& slot, std::shared_ptr<call::CoreHandle> handle);
// Shares a call core; the last owner to let go releases it off its own thread (CoreHandle::drop).
std::shared_ptr<call::CoreHandle> shared_core(call::CoreHandle handle);

// Where events for the page go. Callable from any thread; a failure is the emit's error text.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual TextStatus emit(std::string_view event, std::string payload_json) = 0;
};

struct BridgeOptions {
    runtime::Runtime* runtime = nullptr;  // the application's runtime; outlives the bridge
    std::shared_ptr<EventSink> events;
    std::shared_ptr<LineServices> services;
    // How a line is found when none was configured: the environment, else the developer key file.
    std::function<Result<sip::SipConfig>()> load_line = [] { return sip::SipConfig::load(); };
    // Where credential references look for the repository root; empty: the working folder, then
    // the executable's folder.
    std::optional<std::filesystem::path> repo_search_from;
    // Measures the un-REGISTER's limit. Null: the real clock.
    runtime::Clock* clock = nullptr;
    // Tests only: called at named points inside the commands, where a test may hold the command
    // to force an interleaving with another.
    std::function<void(std::string_view point)> pause_point;
    // Hands the Google sign-in's authorisation URL to the desktop's default browser. Null: every
    // sign-in fails as if the browser could not be opened.
    std::shared_ptr<google_auth::UrlOpener> url_opener;
    google_auth::SignInTimings sign_in_timings;
    // The application's data folder, under which "call-diagnostics" holds the saved bundles;
    // nothing when it cannot be resolved. Default: from XDG_DATA_HOME and HOME.
    std::function<std::optional<std::string>()> app_data_folder = default_app_data_folder;
    // The established calls whose BYE may still be owed (the call cores record theirs there); the
    // registration consumer ends the owed ones once the line is registered. Null: none kept.
    std::shared_ptr<OpenDialogBook> open_dialogs;

    static std::optional<std::string> default_app_data_folder();
};

// What a command of the bridge comes to: a successful reply as JSON text ("null", a string, an
// object), or the error text.
using CommandResult = TextResult<std::string>;

class Bridge : public std::enable_shared_from_this<Bridge> {
public:
    static std::shared_ptr<Bridge> create(BridgeOptions options);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Registers the state of the Google sign-in commands (setup does, once); until then they fail
    // with the extraction error of an unregistered state.
    void manage(std::shared_ptr<google_auth::GoogleSignInState> sign_in);
    std::shared_ptr<google_auth::GoogleSignInState> sign_in_state() const;

    // Where DesktopCore lives: every command and task that touches it runs here.
    const runtime::Sequence& sequence() const { return sequence_; }
    DesktopCore& state() { return state_; }
    LineServices& services() { return *options_.services; }
    EventSink& events() { return *options_.events; }
    runtime::Runtime& runtime() { return *options_.runtime; }
    const BridgeOptions& options() const { return options_; }

    // The listener every call core of the bridge gets: forwards events to the page.
    call::EventCallback core_event_sink();
    // What every call core's transport and media tell beside its events (no audio device, the far
    // end's hold): forwarded to the page.
    CallNotices call_notice_sinks();

private:
    explicit Bridge(BridgeOptions options);
    BridgeOptions options_;
    runtime::Sequence sequence_;
    DesktopCore state_;
    mutable std::mutex managed_lock_;  // guards sign_in_
    std::shared_ptr<google_auth::GoogleSignInState> sign_in_;
    std::optional<runtime::TaskHandle> alive_marks_;  // while there is an open-dialogs book
};

// Registers the bridge's commands in the program's command table. core_version and a refused
// argument reply inline; the call and line commands run on the bridge's sequence and reply from
// there, the sign-in and diagnostics commands from the application runtime.
void register_commands(desktop::CommandTable& table, std::shared_ptr<Bridge> app);

// --- Accessors shared by the commands -------------------------------------------------------

TextResult<sip::SipConfig> current_line_config(Bridge& app);
TextResult<std::shared_ptr<RegistrationLine>> registration_client(Bridge& app);
// Makes a dedicated call core in the held core `slot` when it is empty.
TextStatus ensure_core(std::shared_ptr<call::CoreHandle>& slot, Bridge& app, sip::SipConfig config);
TextStatus send_core_command(Bridge& app, call::Command command);
std::string core_error_text(const CoreError& error);
bool call_active(const call::CallState& state);
// Whether the call core exists and its call is live (dialling, ringing, connected, held), read from
// the published core's snapshot, poisoned or not. Any thread: the menu's reload guard asks this.
bool native_call_live(Bridge& app);
// For a quit: hangs up the core's live call as the person's hang-up does (BYE, CANCEL, or 486 for a
// call ringing in), then marks the mailbox so that native_core_settled can tell when that hang-up,
// and any command the page queued before it, has gone out. Any thread, on the published core.
void end_native_call(Bridge& app);
// No core, or no live call and nothing left in its mailbox. Any thread, on the published core.
bool native_core_settled(Bridge& app);

// --- Commands --------------------------------------------------------------------------------

// The number as dialled (trimmed), or why it cannot be; place_call checks it too.
TextResult<std::string> dialled_number(std::string_view number);
// The one character a DTMF digit must be, or why it is not; send_dtmf checks it too.
TextResult<char32_t> dtmf_character(std::string_view digit);
TextStatus place_call(Bridge& app, std::string_view number);
TextStatus send_dtmf(Bridge& app, std::string_view digit);
TextResult<std::string> current_state(Bridge& app);
std::string core_version();
// The last moment (Unix milliseconds, as JSON) an earlier run of the program was known alive during
// a call it left open (a crash): the end of that call. "null" when none was left.
std::string last_alive_during_call(Bridge& app);

boost::asio::awaitable<TextStatus> configure_line(std::shared_ptr<Bridge> app, sip::ResolvedLine line);
TextResult<std::shared_ptr<RegistrationLine>> apply_line_config(Bridge& app, sip::SipConfig config);
boost::asio::awaitable<CommandResult> register_line(std::shared_ptr<Bridge> app);
boost::asio::awaitable<CommandResult> registration_state(std::shared_ptr<Bridge> app);
TextStatus ensure_registration_task(Bridge& app, std::shared_ptr<RegistrationLine> client);
// The un-REGISTER is allowed `limit`; the command allows 3 s.
boost::asio::awaitable<TextStatus> unregister_line(std::shared_ptr<Bridge> app,
                                                   std::chrono::milliseconds limit = std::chrono::milliseconds(3000));
// For a quit, once no call is left: takes the line down as `unregister` does, on the bridge's
// sequence; the flag turns true when that is done. Any thread.
std::shared_ptr<std::atomic<bool>> unregister_for_quit(const std::shared_ptr<Bridge>& app,
                                                       std::chrono::milliseconds limit);

boost::asio::awaitable<CommandResult> google_sign_in(std::shared_ptr<Bridge> app);
boost::asio::awaitable<CommandResult> google_sign_in_cancel(std::shared_ptr<Bridge> app);
// `body_base64`: the raw body as carried, Base64 text; or `bytes`, the body itself when the page
// handed it over as a file; both null when the page sent JSON arguments instead.
boost::asio::awaitable<CommandResult> save_call_diagnostics(std::shared_ptr<Bridge> app,
                                                            std::shared_ptr<std::string> body_base64,
                                                            std::shared_ptr<const std::string_view> bytes = nullptr);

// --- Events and the shared call core ---------------------------------------------------------

void forward_core_event(const std::weak_ptr<Bridge>& app, call::CoreEvent event);
// The page hears it as a "core-event" of the type "audioFallback", beside the call's own events.
void forward_audio_fallback(const std::weak_ptr<Bridge>& app, const CoreError& error);
// The page hears it as a "core-event" of the type "remoteHold": {"held": true} when the far end put
// the call on hold, false when it took it off.
void forward_remote_hold(const std::weak_ptr<Bridge>& app, bool held);
boost::asio::awaitable<TextStatus> install_shared_call_core(std::shared_ptr<Bridge> app,
                                                            std::shared_ptr<RegistrationLine> client);

}  // namespace velmara::bridge
