#include "clients/desktop-app/host/run.hpp"

#include "clients/desktop-app/assets/asset_server.hpp"
#include "clients/desktop-app/assets/asset_table.hpp"
#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/bridge/host_adapter.hpp"
#include "clients/desktop-app/bridge/sip/sip_line_services.hpp"
#include "clients/desktop-app/call_diagnostics/diagnostics_bundle.hpp"
#include "clients/desktop-app/commands/command_table.hpp"
#include "clients/desktop-app/host/qt_url_opener.hpp"
#include "clients/desktop-app/page/page_bridge.hpp"
#include "clients/desktop-app/shell/commands.hpp"
#include "clients/desktop-app/shell/deep_links.hpp"
#include "clients/desktop-app/shell/menu.hpp"
#include "clients/desktop-app/shell/qt/qt_menu.hpp"
#include "clients/desktop-app/shell/qt/qt_shell.hpp"
#include "clients/desktop-app/shell/shortcuts.hpp"
#include "clients/desktop-app/shell/single_instance.hpp"
#include "clients/desktop-app/startup/app_context.hpp"
#include "clients/desktop-app/startup/desktop_log.hpp"
#include "clients/desktop-app/startup/startup.hpp"
#include "clients/desktop-app/updates/handover.hpp"
#include "clients/desktop-app/updates/qt/desktop_updates.hpp"
#include "clients/desktop-app/webview/qt/qt_webview.hpp"
#include "core/common/log.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QIcon>
#include <QMainWindow>
#include <QUrl>
#include <QWebEnginePage>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <variant>

namespace velmara::desktop {
namespace {

// How long a second launch waits for the running instance to take it (it may still be starting).
constexpr std::chrono::seconds hand_over_patience{10};

// Qt's own messages go into the same log, under the target "qt".
void route_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    log::Level level = log::Level::debug;
    switch (type) {
        case QtDebugMsg: level = log::Level::debug; break;
        case QtInfoMsg: level = log::Level::info; break;
        case QtWarningMsg: level = log::Level::warn; break;
        case QtCriticalMsg:
        case QtFatalMsg: level = log::Level::error; break;
    }
    if (!log_enabled("qt", level)) return;
    log::write(level, "qt", message.toStdString(), {{"category", context.category ? context.category : "default"}});
}

const char* home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid())) return entry->pw_dir;
    return nullptr;
}

std::optional<webview::SchemeResponse> serve_embedded(std::string_view encoded_path) {
    auto served = assets::serve_asset(assets::embedded_asset_table(), encoded_path);
    if (!served.ok()) {
        log::debug(log_target, "no embedded asset for the request", {{"error", served.error().to_string()}});
        return std::nullopt;
    }
    return webview::SchemeResponse{std::move(served->mime_type), std::move(served->body)};
}

// The Edit menu's items act on the page, as its own keyboard commands do.
void edit_page(QWebEnginePage& page, shell::StandardItem item) {
    switch (item) {
        case shell::StandardItem::undo: page.triggerAction(QWebEnginePage::Undo); break;
        case shell::StandardItem::redo: page.triggerAction(QWebEnginePage::Redo); break;
        case shell::StandardItem::cut: page.triggerAction(QWebEnginePage::Cut); break;
        case shell::StandardItem::copy: page.triggerAction(QWebEnginePage::Copy); break;
        case shell::StandardItem::paste: page.triggerAction(QWebEnginePage::Paste); break;
        case shell::StandardItem::select_all: page.triggerAction(QWebEnginePage::SelectAll); break;
        default: break;
    }
}

std::string working_folder() {
    std::error_code error;
    auto folder = std::filesystem::current_path(error);
    return error ? std::string() : folder.string();
}

}  // namespace

int run(int argc, char** argv, const HostHooks* hooks) {
    // 1. Logging, before anything else (relative XDG folders are invalid: gone before anyone reads them).
    ignore_relative_xdg_folders();
    start_logging(LogEnvironment::from_process());
    // The program as installed, before an update can replace what the path holds.
    const auto executable = updates::running_executable();
    // Started by an update's restart: the previous process goes first (single instance, storage).
    updates::wait_for_previous_instance();

    // 2. The application context, on a thread of its own with an 8 MiB stack.
    AppContext context = build_app_context_on_own_thread();
    if (hooks && hooks->adjust_context) hooks->adjust_context(context);

    // 3. The desktop file name stands for the application identity towards the desktop
    //    (notifications, task bar grouping).
    QGuiApplication::setDesktopFileName(QString::fromStdString(context.identifier));
    QCoreApplication::setApplicationName(QString::fromStdString(context.product_name));
    QCoreApplication::setApplicationVersion(QString::fromStdString(context.version));

    // 4.1 Single instance, before any window or webview: a later launch hands its arguments to the
    //     running instance and ends here.
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::optional<shell::FirstInstance> first_instance;
    auto claim = shell::claim_single_instance(std::getenv("XDG_RUNTIME_DIR"), context.identifier,
                                              {arguments, working_folder()}, deep_link_scheme, hand_over_patience);
    if (std::holds_alternative<shell::HandedOver>(claim)) {
        log::info(log_target, "Velmara is already running; this launch was handed to it");
        return 0;
    }
    if (auto* failed = std::get_if<shell::HandOverFailed>(&claim)) {
        log::error(log_target, "Velmara is already running but did not take this launch", {{"error", failed->why}});
        std::fprintf(stderr, "Velmara is already running but did not take this launch: %s\n", failed->why.c_str());
        return 1;
    }
    if (auto* none = std::get_if<shell::NoSingleInstance>(&claim))
        log::warn(log_target, "no single instance; this launch runs on its own", {{"error", none->why}});
    else
        first_instance = std::move(std::get<shell::FirstInstance>(claim));

    // The scheme and Chromium's switches must be in place before the application object exists.
    const bool software_rendering = !webview::gpu_device_present();
    webview::prepare_qt_webview(app_scheme, software_rendering);
    auto switches = chromium_arguments(context.webview_arguments);
    if (software_rendering) {
        switches.push_back("--disable-gpu");
        // Qt's X11 GL integration would still load Mesa's software rasteriser into this process,
        // for nothing: the window and the page are drawn without GL. A setting of the user's stays.
        ::setenv("QT_XCB_GL_INTEGRATION", "none", 0);
        log::info(log_target, "no GPU device: the window is drawn in software");
    }
    // Chromium keeps a second zygote, without the renderers' sandbox, for helpers that set up a
    // sandbox of their own after the fork. None of this program's helpers does (the audio service
    // runs in this process, see webview_arguments), so it would sit idle for the whole run,
    // about 13 MiB. The renderers keep their zygote and its sandbox; any such helper would start
    // directly instead.
    switches.push_back("--no-unsandboxed-zygote");
    // The page's JavaScript is an interface that mostly waits: V8's settings for a small heap (a
    // small young generation, a slower-growing old one) keep about 10 MiB less of it resident
    // once the screens have been visited, at no cost a person notices.
    switches.push_back("--js-flags=--optimize-for-size");
    if (hooks) switches.insert(switches.end(), hooks->extra_chromium_switches.begin(), hooks->extra_chromium_switches.end());
    // Qt WebEngine would take the variable's switches in place of all of the above: they are added
    // to ours instead, and the variable goes so that nothing reads it again.
    if (const char* flags = std::getenv(engine_flags_variable)) {
        switches = merge_engine_switches(flags, switches);
        log::info(log_target, "engine switches added from the environment", {{"variable", engine_flags_variable}});
        ::unsetenv(engine_flags_variable);
    }
    webview::QtProcessArguments qt_arguments(argc, argv, switches);
    qInstallMessageHandler(route_qt_message);
    QApplication application(qt_arguments.argc(), qt_arguments.argv());
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/velmara/icons/velmara.svg")));

    // 4. Assembly, in order.
    //    Deep-link facility: the links the program was started with, later those of second launches.
    shell::DeepLinks deep_links(std::string(deep_link_scheme), arguments);
    //    URL opener: links to the outside go to the desktop's handler for their scheme.
    auto open_external = [](const std::string& url) {
        if (!QDesktopServices::openUrl(QUrl(QString::fromStdString(url))))
            log::warn(log_target, "could not open a link outside Velmara");
    };
    //    Process facility: restart starts the program on disk (the new one after an update) without
    //    arguments, lets go of single instance and quits (a call ends first); the new process waits
    //    for this one to be gone. If it cannot be started, this one stays.
    shell::QtShell* desktop_shell = nullptr;  // set once the window exists, before the event loop
    auto restart = [executable, &desktop_shell] {
        if (!updates::start_new_instance(executable)) return;
        if (desktop_shell) {
            desktop_shell->release_single_instance();
            desktop_shell->shell().quit_app("restart");
        } else {
            QCoreApplication::exit(0);
        }
    };
    //    Every command the page may invoke: the host's operations (the page bridge registers them),
    //    the calling core's, the shell's and, once it is set up, the update facility's.
    CommandTable commands;
    std::shared_ptr<bridge::Bridge> core_bridge;

    BridgeSettings bridge_settings;
    bridge_settings.product_name = context.product_name;
    bridge_settings.version = context.version;
    bridge_settings.trusted_origins = context.trusted_origins;
    bridge_settings.current_links = [&deep_links] { return deep_links.current(); };
    bridge_settings.restart = restart;
    PageBridge bridge(std::move(bridge_settings), context.permissions, commands);

    //    The desktop bridge to the calling core, on the application runtime, with events to the
    //    page. Without a runtime the window still opens; the core's commands then stay unknown.
    auto app_runtime = runtime::Runtime::create({.worker_threads = 2, .thread_name = "velmara-app"});
    if (app_runtime.ok()) {
        bridge::BridgeOptions core_options;
        core_options.runtime = app_runtime.value().get();
        core_options.events = std::make_shared<bridge::HostEvents>(bridge.events());
        // The established calls whose BYE may be owed after a crash or a lost connection.
        if (auto data = core_options.app_data_folder())
            core_options.open_dialogs = std::make_shared<bridge::OpenDialogBook>(bridge::open_dialogs_path(*data));
        core_options.services = bridge::sip_line_services(core_options.open_dialogs);
        core_options.url_opener = qt_url_opener();
        if (hooks && hooks->adjust_bridge) hooks->adjust_bridge(core_options);
        core_bridge = bridge::Bridge::create(std::move(core_options));
        core_bridge->manage(std::make_shared<google_auth::GoogleSignInState>());
        bridge::register_commands(commands, core_bridge);
    } else {
        log::error(log_target, "the application runtime could not start; calls are unavailable",
                   {{"error", app_runtime.error().to_string()}});
    }

    // 5. The main window from its settings.
    webview::WebviewConfig config;
    config.window = context.main_window;
    config.scheme = std::string(app_scheme);
    config.host = std::string(app_host);
    config.start_url = context.start_url;
    config.trusted_origins = context.trusted_origins;
    config.bridge_global = std::string(bridge_global);
    config.serve = serve_embedded;
    config.open_external = open_external;
    config.console = [](webview::ConsoleLevel level, const std::string& message, const std::string& source, int line) {
        // Page errors and warnings help diagnose policy refusals; plain console output stays out.
        if (level == webview::ConsoleLevel::info) return;
        log::debug("desktop_app_lib::page", message, {{"source", source}, {"line", std::to_string(line)}});
    };
    if (auto folders = user_folders(std::getenv("XDG_DATA_HOME"), std::getenv("XDG_CACHE_HOME"), home_folder(),
                                    context.product_name)) {
        config.profile_folder = folders->webview_data;
        config.cache_folder = folders->webview_cache;
    } else {
        log::error(log_target, "no home folder for the webview's storage; it is kept in memory only");
    }
    // Beside the call-diagnostics folder, on the same disk, never inside it.
    if (core_bridge && core_bridge->options().app_data_folder)
        if (auto data = core_bridge->options().app_data_folder()) config.raw_body_folder = *data + "/incoming-bodies";
    config.raw_body_max_lengths = {{"save_call_diagnostics", call_diagnostics::max_body_bytes}};
    if (hooks && hooks->adjust_webview) hooks->adjust_webview(config);

    webview::QtWebview main_window(std::move(config), bridge);
    bridge.attach(main_window);

    //    The application menu and its event handler. The shortcut catalogue is parsed here: one that
    //    does not parse ends the program before its window maps.
    shell::MenuHooks menu_hooks;
    menu_hooks.quit = [&desktop_shell] {
        if (desktop_shell) desktop_shell->shell().quit_app("menu");
    };
    menu_hooks.reload = [&main_window]() -> Status {
        main_window.page().triggerAction(QWebEnginePage::Reload);
        return ok_status();
    };
    menu_hooks.native_call_live = [core = core_bridge.get()] { return core && bridge::native_call_live(*core); };
    menu_hooks.reload_refused = [events = bridge.events()](std::string_view reason) {
        emit_event(*events, std::string(shell::reload_refused_event), shell::reload_refused_payload(reason));
    };
    auto app_menu = shell::AppMenu::build(
        shell::shortcut_snapshot(), {context.product_name, context.version},
        [&main_window](const shell::MenuSpec& spec, std::function<void(std::string_view)> on_item) {
            return shell::build_qt_menu(main_window.window(), spec, std::move(on_item),
                                        [&main_window](shell::StandardItem item) { edit_page(main_window.page(), item); });
        },
        std::move(menu_hooks));
    if (!app_menu.ok()) {
        std::fprintf(stderr, "error while building Velmara desktop shell: %s\n", app_menu.error().detail.c_str());
        return 101;
    }

    //    Window-event handler and setup: DesktopCore (with GoogleSignInState) is registered with the
    //    dispatcher above; the shell adds the alert state, the tray, the deep-link subscription and
    //    the signal handlers; then the update facility.
    shell::ShellSettings shell_settings;
    shell_settings.product_name = context.product_name;
    shell_settings.main_window_label = context.main_window.label;
    shell_settings.desktop_entry = context.identifier;
    shell_settings.data_folder = app_data_folder(std::getenv("XDG_DATA_HOME"), home_folder(), context.identifier);
    shell::QtShell shell_on_qt(std::move(shell_settings), main_window.window(), QApplication::windowIcon());
    desktop_shell = &shell_on_qt;
    deep_links.set_page_emitter([events = bridge.events()](std::string event, std::string payload) {
        emit_event(*events, std::move(event), std::move(payload));
    });
    shell_on_qt.shell().attach_menu(app_menu.value()->state());
    shell_on_qt.shell().set_page_emitter(
        [&bridge, events = bridge.events()](const std::string& event, const std::string& payload) -> Status {
            if (!bridge.listens(event)) return CoreError::actor("the page does not listen to " + event);
            emit_event(*events, event, payload);
            return ok_status();
        });
    shell::register_commands(commands, shell_on_qt.shell(), *app_menu.value());
    //    A quit ends a call first: the page ends its own and answers; the calling core's hang-up
    //    follows for whatever is still live.
    //    Then the line goes down at the registrar.
    if (auto* core = core_bridge.get()) {
        auto line_down = std::make_shared<std::shared_ptr<std::atomic<bool>>>();
        const auto unregister_limit = shell::QuitTimings{}.unregister;
        shell_on_qt.shell().set_native_calls({
            .live = [core] { return bridge::native_call_live(*core); },
            .end = [core] { bridge::end_native_call(*core); },
            .settled = [core] { return bridge::native_core_settled(*core); },
            .unregister = [core_bridge, line_down,
                           unregister_limit] { *line_down = bridge::unregister_for_quit(core_bridge, unregister_limit); },
            .line_down = [line_down] { return !*line_down || (*line_down)->load(); },
        });
    }
    shell_on_qt.setup(deep_links);
    //    The update facility (setup's last step). An update attempt hides the tray icon first
    //    (prepare_for_update_exit); an install that then fails brings it back.
    updates::RunBlocking update_jobs;  // none without the application runtime: the updater's own thread
    if (app_runtime.ok())
        update_jobs = [runtime = app_runtime.value().get()](std::function<void()> job) {
            runtime->spawn_blocking(std::move(job)).detach();
        };
    updates::DesktopUpdates desktop_updates(
        context, executable, [&shell_on_qt] { shell_on_qt.shell().restore_tray_after_failed_update(); },
        bridge.events(), std::move(update_jobs));
    desktop_updates.register_operations(commands);
    if (first_instance) shell_on_qt.listen_for_second_launches(*first_instance);
    if (hooks && hooks->on_shell_ready) hooks->on_shell_ready(shell_on_qt);

    if (hooks && hooks->on_window_created) hooks->on_window_created(main_window);
    main_window.load(context.start_url);
    main_window.show();

    // 6. The event loop, until the application exits; then the exit event.
    const int code = QApplication::exec();
    shell_on_qt.finish();
    desktop_shell = nullptr;
    bridge.detach();  // the window goes first; nothing may reach it afterwards
    // The application runtime is never torn down under its tasks (the registration, replies in
    // flight): the caller ends the process without joining it.
    if (app_runtime.ok()) (void)app_runtime.value().release();
    return code;
}

}  // namespace velmara::desktop
