#pragma once
// The desktop program's update facility: the updater on Qt's HTTPS, set up from the application
// context; and the restart into the program on disk.

#include "clients/desktop-app/commands/command_table.hpp"  // before Qt, where `emit` is a keyword
#include "clients/desktop-app/startup/app_context.hpp"
#include "clients/desktop-app/updates/qt/qt_update_http.hpp"
#include "clients/desktop-app/updates/updater.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace velmara::updates {

class DesktopUpdates final {
public:
    // On the UI thread, once the application object exists. `executable` is the running program as
    // it was found at start (before any install replaced it); `install_failed` runs on the UI thread.
    // Packages are verified and installed on `blocking_pool` (none: on a thread of the updater's own).
    DesktopUpdates(const desktop::AppContext& context, std::filesystem::path executable,
                   std::function<void()> install_failed, std::shared_ptr<desktop::EventEmitter> events,
                   RunBlocking blocking_pool);

    // Registers the page's update operations and resources:close in `table`; this object outlives
    // the page's use of them.
    void register_operations(desktop::CommandTable& table);

private:
    QtUpdateHttp http_;  // before the updater, which uses it until it is gone
    std::unique_ptr<Updater> updater_;
};

// The running program's path, read before anything can replace it.
std::filesystem::path running_executable();

// Starts the program at `program` (after an install, the new one at the same path) with no
// arguments, told to wait for this process to end; false when it could not be started.
bool start_new_instance(const std::filesystem::path& program);

}  // namespace velmara::updates
