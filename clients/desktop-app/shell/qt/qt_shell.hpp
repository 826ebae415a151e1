#pragma once
// The shell on Qt: the main window's close and the application's quit requests go through the
// shell's rules, notifications through D-Bus, the tray through QSystemTrayIcon, second launches
// through the instance server, and SIGTERM, SIGINT and SIGHUP through a quit. Everything here runs on
// the event-loop thread.

#include "clients/desktop-app/shell/shell.hpp"
#include "clients/desktop-app/shell/single_instance.hpp"

#include <QIcon>
#include <QObject>

#include <memory>

class QWidget;

namespace velmara::shell {

class DbusNotifier;
class InstanceServer;
class QtMainWindow;
class SignalRelay;

class QtShell final : public QObject {
public:
    QtShell(ShellSettings settings, QWidget& main_window, QIcon tray_icon);
    ~QtShell() override;

    Shell& shell() { return *shell_; }

    // The shell's part of setup, then the signal handlers (the webview, which resets them, has
    // started by now).
    void setup(DeepLinks& deep_links);
    // The running instance takes second launches from now on. `claim` (its lock held until the
    // process ends) must outlive this object.
    void listen_for_second_launches(FirstInstance& claim);
    // Lets go of the single-instance socket and lock, before a restart starts the next program.
    void release_single_instance();

    // Ends the event loop with `code`: an exit the program asked for, never refused.
    void exit(int code);
    // After the event loop ended: second launches are no longer taken, the exit event, then a short
    // wait for the last notification calls.
    void finish();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& main_window_;
    std::string main_window_label_;
    QIcon tray_icon_;
    std::unique_ptr<DbusNotifier> notifier_;
    std::unique_ptr<QtMainWindow> window_;
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<SignalRelay> signals_;
    std::unique_ptr<InstanceServer> instance_server_;
};

}  // namespace velmara::shell
