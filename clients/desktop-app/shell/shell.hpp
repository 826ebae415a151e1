#pragma once
// The desktop shell's behaviour, free of any toolkit: what setup adds, what a close of the main
// window does (hide to the tray with a one-time hint, minimise when the tray cannot be reached,
// quit when there is no tray), which exits go ahead, quitting, bringing the window back, the tray's
// status, menu and clicks, second launches and deep links, the page's phone reports with the
// incoming-call alerts (alerts.cpp), ending a call before a quit (quit.cpp), and clearing everything
// the shell shows.
// Runs on the event-loop thread (D-Bus actions, the signal relay and the instance server deliver
// there too), which debug builds check in every public method; shell/qt/ wires it to Qt and D-Bus.

#include "clients/desktop-app/shell/alert_state.hpp"
#include "clients/desktop-app/shell/deep_links.hpp"
#include "clients/desktop-app/shell/platform.hpp"
#include "clients/desktop-app/shell/second_launch.hpp"
#include "clients/desktop-app/shell/softphone_state.hpp"
#include "core/common/sequence_checker.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velmara::shell {

inline constexpr std::string_view shell_log_target = "desktop_app_lib";
inline constexpr std::string_view alerts_log_target = "desktop_app_lib::alerts";
inline constexpr std::string_view hint_marker_name = "close-to-tray-hint-shown";
inline const NotificationKey close_to_tray_hint_key{"hints", "close-to-tray"};
// Asks the page to end its call as the person's hang-up does and to send the call's report; the
// page answers with the command `ready_to_quit`.
inline constexpr std::string_view quit_requested_event = "quit-requested";

// How long a quit waits for a call to end. The page has the first part; then the calling core's own
// hang-up goes out for whatever the page left live. A dead network never holds the exit longer.
struct QuitTimings {
    std::chrono::milliseconds page{1500};
    std::chrono::milliseconds total{2000};
    std::chrono::milliseconds core_poll{20};
    // Once no call is left: the line's un-REGISTER and its answer, so that the registrar stops
    // sending calls to a program that is gone (still within `total` when a call was ended).
    std::chrono::milliseconds unregister{1000};
};

// The native calling core as a quit sees it; an empty function: there is no core.
struct NativeCalls {
    // A call is dialling, ringing, connected or held.
    std::function<bool()> live;
    // Hangs up a live call as the person's hang-up does (BYE, CANCEL, or 486 for a call ringing in).
    std::function<void()> end;
    // No live call, and everything asked of the core so far has gone out.
    std::function<bool()> settled;
    // Takes the line down at the registrar (the un-REGISTER); `line_down` tells when that is done,
    // answered or given up.
    std::function<void()> unregister;
    std::function<bool()> line_down;
};

struct ShellSettings {
    std::string product_name;
    std::string main_window_label = "main";
    std::string desktop_entry;  // the application identifier, e.g. "com.velmara.desktop"
    // The application's data folder, where the hint's marker file lives; none when it cannot be
    // resolved (the hint is then never shown).
    std::optional<std::string> data_folder;
};

struct ShellPlatform {
    MainWindow* window = nullptr;  // none: there is no main window
    Notifier* notifier = nullptr;
    TrayBuilder build_tray;
    // Asks the event loop to end with this exit code (an exit request that carries a code).
    std::function<void(int code)> exit;
    // Raises an event to the page's listeners; an error when the page does not listen to it (none:
    // the page cannot be reached).
    std::function<Status(const std::string& event, const std::string& payload_json)> emit_to_page;
    // Runs `task` on the event loop once `delay` has passed (none: a quit does not wait for a call).
    std::function<void(std::chrono::milliseconds delay, std::function<void()> task)> after;
    NativeCalls native_calls;
    QuitTimings quit_timings;
};

struct ShortcutMenuState;

class Shell {
public:
    Shell(ShellSettings settings, ShellPlatform platform);
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // The shell's part of setup, in order: the alert state starts from its initial values, the tray
    // icon is built (or its absence logged), and new deep links bring the window forward.
    void setup(DeepLinks& deep_links);

    // A close request of a window. True: the close is refused (the shell hid or minimised the
    // window, or, without a tray, quits); false: it goes ahead.
    bool on_close_requested(std::string_view window_label);
    // An exit request; `code` is present when the program itself asked to exit. True: refused (kept
    // running for the tray, or turned into a quit that ends the call first).
    bool on_exit_requested(std::optional<int> code);
    // The event loop is ending.
    void on_exit();

    // The one way the application ends itself; `via` names the path ("tray", "menu", "signal",
    // "window", "session", "restart"). A call is ended first (bounded by QuitTimings), then the
    // event loop is asked to exit with code 0.
    void quit_app(std::string_view via);
    // The page's answer to "quit-requested": its call has ended and its report has gone out, or it
    // gave up on them.
    void on_page_ready_to_quit();
    // Every path that brings the application back goes through here.
    void show_main_window();
    void on_second_instance(const SecondLaunch& launch);
    void on_deep_link_url(const std::string& payload_json);
    // Withdraws what the shell shows: attention, notifications, the tray icon.
    void clear_native_alerts();

    // The application menu's shared state: the page's reports set its reload guard and enable or
    // disable its guarded items. Set once, before the page can report.
    void attach_menu(ShortcutMenuState& menu);
    void set_page_emitter(std::function<Status(const std::string& event, const std::string& payload_json)> emitter) {
        sequence_.assert_here();
        platform_.emit_to_page = std::move(emitter);
    }
    void set_native_calls(NativeCalls calls) {
        sequence_.assert_here();
        platform_.native_calls = std::move(calls);
    }

    // The command `report_softphone_state` with the page's argument object; its error text, or none.
    std::optional<std::string> report_softphone_state(std::string_view arguments_json);
    // A decoded report: the reload guard, the tray's status, then the ringing call's alert.
    Status report_softphone_state(const SoftphoneState& state);
    // The user chose an action of a ringing call's notification ("default" is a click on it).
    void on_call_notification_action(const std::string& call_id, const std::string& action_key);
    // Hands the user's choice to the page as "incoming-call-action"; the page answers or ends the call.
    void deliver_incoming_call_action(std::string_view action, const std::string& call_id);

    void update_tray_status(const SoftphoneState& state);
    void on_tray_menu_event(std::string_view item_id);
    void on_tray_icon_event(TrayIconEvent event);

    // After an update attempt hid the icon (clear_native_alerts) and then failed: the icon comes back,
    // so the running program can be reached again.
    void restore_tray_after_failed_update();

    AlertState& alerts() {
        sequence_.assert_here();
        return alerts_;
    }
    bool tray_present() const {
        sequence_.assert_here();
        return tray_present_;
    }
    bool quit_requested() const {
        sequence_.assert_here();
        return quit_requested_;
    }
    bool tray_usable() const;

private:
    void show_close_to_tray_hint();
    void ringing_started(const IncomingCall& call);
    void ringing_stopped(const std::string& call_id);
    // The ringing call's caller is named anew (the page found its contact): its notification, if
    // on screen, shows the new name in place.
    void caller_renamed(const IncomingCall& call);
    void show_call_notification(const IncomingCall& call);

    // The quit's steps while a call exists (quit.cpp).
    enum class QuitStage { running, waiting_for_page, waiting_for_core, unregistering, exiting };
    void end_calls_then_exit();
    void end_native_calls();
    void exit_once_core_settled();
    void unregister_then_exit();
    void exit_once_line_down();
    void exit_now();

    ShellSettings settings_;
    ShellPlatform platform_;
    AlertState alerts_;
    DeepLinks* deep_links_ = nullptr;
    ShortcutMenuState* menu_ = nullptr;
    std::unique_ptr<TrayIcon> tray_;
    bool tray_present_ = false;
    bool quit_requested_ = false;
    bool hint_in_flight_ = false;
    QuitStage quit_stage_ = QuitStage::running;
    // Callbacks of notifications may come after the shell is gone (the notifier outlives it).
    std::shared_ptr<Shell*> self_;
    SequenceChecker sequence_;
};

}  // namespace velmara::shell
