/*
 * Connects the shell's rules to Qt. The constructor builds the D-Bus notifier and the window
 * adapter, hands them to Shell along with the tray, exit and timer hooks, and filters the window's
 * close and the application's quit. setup(), listen_for_second_launches() and finish() add the
 * signal relay, the instance server and shutdown around that Shell.
 */
#include "clients/desktop-app/shell/qt/qt_shell.hpp"

#include "clients/desktop-app/shell/qt/dbus_notifier.hpp"
#include "clients/desktop-app/shell/qt/instance_server.hpp"
#include "clients/desktop-app/shell/qt/qt_main_window.hpp"
#include "clients/desktop-app/shell/qt/qt_tray.hpp"
#include "clients/desktop-app/shell/qt/signal_relay.hpp"
#include "core/common/log.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QTimer>
#include <QWidget>

namespace velmara::shell {

QtShell::QtShell(ShellSettings settings, QWidget& main_window, QIcon tray_icon)
    : main_window_(main_window), main_window_label_(settings.main_window_label), tray_icon_(std::move(tray_icon)) {
    // The notifier and the window adapter are built before Shell, which gets raw pointers to them;
    // being declared earlier, they are also destroyed after it.
    notifier_ = std::make_unique<DbusNotifier>(QDBusConnection::sessionBus(),
                                               QString::fromStdString(settings.product_name),
                                               QString::fromStdString(settings.desktop_entry));
    window_ = std::make_unique<QtMainWindow>(main_window_);
    ShellPlatform platform;
    platform.window = window_.get();
    platform.notifier = notifier_.get();
    platform.build_tray = [this](const TrayIconSpec& spec, TrayHandlers handlers) {
        return build_qt_tray(spec, std::move(handlers), tray_icon_);
    };
    platform.exit = [this](int code) { exit(code); };
    // The timer uses this as context, so a task still pending when QtShell is destroyed never
    // runs.
    platform.after = [this](std::chrono::milliseconds delay, std::function<void()> task) {
        QTimer::singleShot(delay, this, std::move(task));
    };
    shell_ = std::make_unique<Shell>(std::move(settings), std::move(platform));
    main_window_.installEventFilter(this);
    // The application filter sees events for every object; eventFilter picks out the Quit sent to
    // the application itself.
    QCoreApplication::instance()->installEventFilter(this);
}

QtShell::~QtShell() {
    QCoreApplication::instance()->removeEventFilter(this);
    main_window_.removeEventFilter(this);
}

void QtShell::setup(DeepLinks& deep_links) {
    shell_->setup(deep_links);
    // A repeated signal while a quit is already under way does nothing further.
    auto relay = SignalRelay::install([this](int) {
        if (!shell_->quit_requested()) shell_->quit_app("signal");
    });
    if (relay.ok())
        signals_ = std::move(relay).value();
    else
        log::warn(shell_log_target, "signals will end Velmara without a quit", {{"error", relay.error().to_string()}});
}

void QtShell::listen_for_second_launches(FirstInstance& claim) {
    auto server = InstanceServer::listen(claim, [this](const SecondLaunch& launch) {
        shell_->on_second_instance(launch);
    });
    if (server.ok())
        instance_server_ = std::move(server).value();
    else
        log::warn(shell_log_target, "second launches cannot reach this instance",
                  {{"error", server.error().to_string()}});
}

void QtShell::release_single_instance() {
    if (instance_server_) instance_server_->release();
}

void QtShell::exit(int code) {
    // The event loop ends here only when the shell does not take the exit on itself.
    if (!shell_->on_exit_requested(code)) QCoreApplication::exit(code);
}

void QtShell::finish() {
    // Launches stop first, so none is handled while the shell runs its exit steps; settle then
    // waits up to 2 s for the notification calls those steps sent.
    if (instance_server_) instance_server_->stop_listening();
    shell_->on_exit();
    notifier_->settle(std::chrono::milliseconds(2000));
}

bool QtShell::eventFilter(QObject* watched, QEvent* event) {
    // When the shell keeps the window, the close is ignored and swallowed; otherwise it passes on
    // and the window closes.
    if (event->type() == QEvent::Close && watched == &main_window_) {
        if (shell_->on_close_requested(main_window_label_)) {
            event->ignore();
            return true;
        }
        return false;
    }
    // The toolkit's own quit (the last window closed, the session asked): an exit without a code.
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) {
        if (shell_->on_exit_requested(std::nullopt)) {
            event->ignore();
            return true;
        }
    }
    return false;
}

}  // namespace velmara::shell
