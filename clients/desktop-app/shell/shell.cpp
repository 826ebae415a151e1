/*
 * Runs the shell's window and tray behaviour on one sequence. setup builds the tray with a status
 * line, Open and Quit, and subscribes to deep links. Closing the main window hides it to the tray,
 * minimises it when the tray cannot be reached, or quits when there is no tray. The first hide
 * shows a hint once; a marker file in the data folder stops it from showing again. Callbacks
 * handed to the platform hold a weak pointer to self_, so any that arrive after the Shell is gone
 * do nothing.
 */
#include "clients/desktop-app/shell/shell.hpp"

#include "clients/desktop-app/shell/display_text.hpp"
#include "core/common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace velmara::shell {
namespace {

std::string marker_path(const std::string& folder) { return folder + "/" + std::string(hint_marker_name); }

// lstat, so a marker that is a symlink counts as present even when its target is missing.
bool file_present(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Creates the folder and its missing parents (private to the user) and writes "1" into the marker;
// failures only mean the hint shows again at the next close.
void write_marker(const std::string& folder) {
    // Creates each prefix that ends before a '/' after the first character, then the whole path.
    // For /a/b/c it makes /a, then /a/b, then /a/b/c once find returns npos. mkdir errors, such as
    // a folder that already exists, are ignored.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        ::mkdir(folder.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) break;
    }
    // O_NOFOLLOW refuses a symlink at the marker path; O_TRUNC leaves the single byte whatever was
    // there before.
    const int fd = ::open(marker_path(folder).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    (void)!::write(fd, "1", 1);
    ::close(fd);
}

}  // namespace

// self_ points at this Shell, and callbacks observe it through weak_ptr copies, so they see it
// expire with the Shell.
Shell::Shell(ShellSettings settings, ShellPlatform platform)
    : settings_(std::move(settings)), platform_(std::move(platform)), self_(std::make_shared<Shell*>(this)) {}

void Shell::setup(DeepLinks& deep_links) {
    sequence_.assert_here();
    // The alert state starts as constructed: offline, nothing ringing, nothing shown.
    const SoftphoneState initial;
    const auto status = tray_status_text(initial);
    TrayIconSpec spec;
    spec.id = "main";
    spec.tooltip = tray_tooltip(settings_.product_name, status);
    spec.menu = {
        {TrayMenuEntry::Kind::item, std::string(tray_status_item_id), escape_menu_label(status), false},
        {TrayMenuEntry::Kind::separator, {}, {}, true},
        {TrayMenuEntry::Kind::item, std::string(tray_open_item_id), escape_menu_label("Open " + settings_.product_name),
         true},
        {TrayMenuEntry::Kind::separator, {}, {}, true},
        {TrayMenuEntry::Kind::item, std::string(tray_quit_item_id), escape_menu_label("Quit " + settings_.product_name),
         true},
    };
    // A left click is not taken by the menu; on_tray_icon_event shows the main window on its
    // release.
    spec.menu_on_left_click = false;
    std::weak_ptr<Shell*> weak = self_;
    TrayHandlers handlers;
    handlers.on_menu_item = [weak](std::string_view id) {
        if (auto self = weak.lock()) (*self)->on_tray_menu_event(id);
    };
    handlers.on_icon = [weak](TrayIconEvent event) {
        if (auto self = weak.lock()) (*self)->on_tray_icon_event(event);
    };
    // With no build_tray facility, the result is an actor error and is handled like a failed
    // build.
    auto built = platform_.build_tray ? platform_.build_tray(spec, std::move(handlers))
                                      : Result<std::unique_ptr<TrayIcon>>(CoreError::actor("no tray facility"));
    if (built.ok()) {
        tray_ = std::move(built).value();
        tray_present_ = true;
    } else {
        log::error(shell_log_target, "no tray icon; closing the window will quit Velmara",
                   {{"error", built.error().to_string()}});
    }

    // Kept as a raw pointer, so the DeepLinks given here must outlive its use in
    // on_second_instance.
    deep_links_ = &deep_links;
    deep_links.subscribe([weak](const std::string& payload) {
        if (auto self = weak.lock()) (*self)->on_deep_link_url(payload);
    });
}

bool Shell::tray_usable() const {
    sequence_.assert_here();
    // Being present is not enough: the icon itself reports whether it can still be reached.
    return tray_ && tray_->usable();
}

bool Shell::on_close_requested(std::string_view window_label) {
    sequence_.assert_here();
    // Returning false lets the close go ahead, both for other windows and for the main one once a
    // quit is under way.
    if (window_label != settings_.main_window_label || quit_requested_) return false;
    if (!tray_present_) {
        // Closing is quitting here; the quit ends a call first and then closes the window.
        quit_app("window");
        return true;
    }
    // With no window facility there is nothing to hide or minimise, so the close proceeds.
    if (!platform_.window) return false;
    if (!tray_usable()) {
        // Hidden, the window could not be brought back: keep it within reach on the task bar.
        (void)platform_.window->minimise();
        log::info(shell_log_target, "the tray icon cannot be reached; the main window was minimised instead of hidden");
        return true;
    }
    (void)platform_.window->hide();
    log::info(shell_log_target, "main window closed; Velmara keeps running to take calls");
    show_close_to_tray_hint();
    return true;
}

void Shell::show_close_to_tray_hint() {
    // Skipped when there is nowhere to keep the marker, no notifier, or a hint still waiting on
    // the server, so repeated closes never stack hints.
    if (!settings_.data_folder || !platform_.notifier || hint_in_flight_) return;
    const auto folder = *settings_.data_folder;
    if (file_present(marker_path(folder))) return;

    Notification hint;
    hint.key = close_to_tray_hint_key;
    hint.summary = close_to_tray_hint_summary(settings_.product_name);
    hint.body = close_to_tray_hint_body(settings_.product_name);
    hint.actions = {{"default", "Open"}};
    hint.desktop_entry = settings_.desktop_entry;

    std::weak_ptr<Shell*> weak = self_;
    NotificationCallbacks callbacks;
    // The marker is written only after the server has shown the hint; on failure it stays absent
    // and the next close tries again.
    callbacks.shown = [weak, folder] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->sequence_.assert_here();
        (*self)->hint_in_flight_ = false;
        (*self)->alerts_.hint_toast = close_to_tray_hint_key;
        write_marker(folder);
    };
    callbacks.failed = [weak](const std::string& error) {
        auto self = weak.lock();
        if (!self) return;
        (*self)->sequence_.assert_here();
        (*self)->hint_in_flight_ = false;
        log::warn(alerts_log_target, "failed to show the close-to-tray hint", {{"error", error}});
    };
    callbacks.action = [weak](const std::string&) {
        if (auto self = weak.lock()) (*self)->show_main_window();
    };
    // Set before show because the callbacks come later; clear_native_alerts uses it to close a
    // hint still in flight.
    hint_in_flight_ = true;
    platform_.notifier->show(std::move(hint), std::move(callbacks));
}

bool Shell::on_exit_requested(std::optional<int> code) {
    sequence_.assert_here();
    // An exit with a code comes from inside the program: alerts are cleared and the exit goes
    // ahead.
    if (code) {
        clear_native_alerts();
        return false;
    }
    // While a quit ends a call, its own exit follows within its bound.
    if (quit_requested_) return quit_stage_ != QuitStage::exiting;
    // Without a tray, an exit nobody in the program asked for (the session's) is a quit.
    if (!tray_present_) quit_app("session");
    // With a tray, the exit is held off and the program stays in the tray.
    return true;
}

void Shell::on_exit() {
    sequence_.assert_here();
    clear_native_alerts();
}

void Shell::show_main_window() {
    sequence_.assert_here();
    auto* window = platform_.window;
    if (!window) return;
    take_reopened_marker(alerts_);
    (void)window->request_attention(Attention::none);
    (void)window->show();
    (void)window->unminimise();
    (void)window->set_focus();
}

void Shell::on_second_instance(const SecondLaunch& launch) {
    sequence_.assert_here();
    // Arguments go to deep-link handling before the window is raised.
    if (deep_links_) deep_links_->handle_arguments(launch.arguments);
    show_main_window();
}

void Shell::on_deep_link_url(const std::string& payload_json) {
    sequence_.assert_here();
    // Only a payload that parses as a URL list raises the window.
    if (!parse_url_list(payload_json)) return;
    show_main_window();
}

void Shell::clear_native_alerts() {
    sequence_.assert_here();
    if (platform_.window) (void)platform_.window->request_attention(Attention::none);
    take_reopened_marker(alerts_);
    // std::exchange empties both fields before they are closed, so a second clear finds nothing to
    // close.
    const auto call = std::exchange(alerts_.active_toast, std::nullopt);
    const auto hint = std::exchange(alerts_.hint_toast, std::nullopt);
    if (platform_.notifier) {
        if (call) platform_.notifier->close(call->notification);
        // A hint still on its way to the server is closed as soon as the server takes it.
        if (hint || hint_in_flight_) platform_.notifier->close(hint.value_or(close_to_tray_hint_key));
    }
    // Hidden here; restore_tray_after_failed_update shows it again unless a quit has been
    // requested.
    if (tray_) tray_->set_visible(false);
}

void Shell::update_tray_status(const SoftphoneState& state) {
    sequence_.assert_here();
    if (!tray_) return;
    // The same status text feeds both the menu's status item and the tooltip.
    const auto status = tray_status_text(state);
    (void)tray_->set_item_text(tray_status_item_id, escape_menu_label(status));
    (void)tray_->set_tooltip(tray_tooltip(settings_.product_name, status));
}

void Shell::on_tray_menu_event(std::string_view item_id) {
    sequence_.assert_here();
    if (item_id == tray_open_item_id)
        show_main_window();
    else if (item_id == tray_quit_item_id)
        quit_app("tray");
}

void Shell::on_tray_icon_event(TrayIconEvent event) {
    sequence_.assert_here();
    // Only the release of a left click opens the window; other icon events are ignored.
    if (event == TrayIconEvent::left_click_released) show_main_window();
}

void Shell::restore_tray_after_failed_update() {
    sequence_.assert_here();
    if (tray_ && !quit_requested_) tray_->set_visible(true);
}

}  // namespace velmara::shell
