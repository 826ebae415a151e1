/*
 * Wires the updater into the Qt program. The constructor builds UpdaterSettings from the
 * application context, picks where blocking work runs and how its results reach the UI thread, and
 * creates the Updater over the http_ member. running_executable resolves /proc/self/exe.
 * start_new_instance launches the program detached, passing this process's id in its environment.
 */
#include "clients/desktop-app/updates/qt/desktop_updates.hpp"

#include "clients/desktop-app/updates/handover.hpp"
#include "core/common/log.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>

#include <unistd.h>

namespace velmara::updates {
namespace {

constexpr std::string_view log_target = "desktop_app_lib::updates";

}  // namespace

std::filesystem::path running_executable() {
    std::error_code error;
    // On error an empty path is returned, and start_new_instance refuses an empty program.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

DesktopUpdates::DesktopUpdates(const desktop::AppContext& context, std::filesystem::path executable,
                               std::function<void()> install_failed, std::shared_ptr<desktop::EventEmitter> events,
                               RunBlocking blocking_pool) {
    UpdaterSettings settings;
    settings.endpoint = context.update_endpoint;
    settings.running_version = context.semantic_version;
    settings.public_key = context.update_public_key;
    settings.executable = std::move(executable);
    // The package download is stored in a file under Qt's temporary folder.
    settings.download_folder = QDir::tempPath().toStdString();
    settings.install_failed = std::move(install_failed);
    // Verifying and installing run off the UI thread; their outcomes come back to it. If the event
    // loop has ended by then, they are dropped with the program.
    QPointer<QCoreApplication> application(QCoreApplication::instance());
    // The QPointer turns a task posted after the application object is destroyed into a no-op
    // instead of a call on a dangling object. QueuedConnection runs the task later on the
    // application object's thread.
    PostToOwner to_ui = [application](std::function<void()> task) {
        if (application) QMetaObject::invokeMethod(application, std::move(task), Qt::QueuedConnection);
    };
    // Both variants deliver outcomes through to_ui; only where the blocking work runs differs.
    auto jobs = blocking_pool ? pooled_blocking_jobs(std::move(blocking_pool), std::move(to_ui))
                              : own_thread_blocking_jobs(std::move(to_ui));
    updater_ = std::make_unique<Updater>(std::move(settings), http_, std::move(events), std::move(jobs));
}

void DesktopUpdates::register_operations(desktop::CommandTable& table) { updates::register_operations(table, *updater_); }

bool start_new_instance(const std::filesystem::path& program) {
    QProcess process;
    process.setProgram(QString::fromStdString(program.string()));
    auto environment = QProcessEnvironment::systemEnvironment();
    // The inherited environment is kept unchanged except for restart_after_variable, which is set
    // to this process's id.
    environment.insert(QString::fromLatin1(restart_after_variable), QString::number(::getpid()));
    process.setProcessEnvironment(environment);
    // No arguments: a link the program was started with has been handled; it must not dial again.
    qint64 pid = 0;
    // An empty program, as from a failed running_executable, is refused before any start attempt.
    // startDetached leaves the child running after this process exits.
    if (program.empty() || !process.startDetached(&pid)) {
        log::error(log_target, "could not start Velmara again",
                   {{"program", program.string()}, {"error", process.errorString().toStdString()}});
        return false;
    }
    log::info(log_target, "started Velmara again", {{"pid", std::to_string(pid)}});
    return true;
}

}  // namespace velmara::updates
