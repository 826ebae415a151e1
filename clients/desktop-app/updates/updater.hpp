#pragma once
// The update facility behind the page's update operations, free of any UI toolkit:
//
//   updater:check                 {"headers": [[name, value], ...], "timeout": ms}
//                                 → null, or {"rid", "currentVersion", "version", "date", "body", "rawJson"}
//   updater:download              {"rid", "headers"?, "timeout"?} → the downloaded package's resource id
//   updater:install               {"rid", "bytesRid"} → null
//   updater:download-and-install  {"rid", "headers"?, "timeout"?} → null
//   resources:close               {"rid"} → null (an update or a downloaded package)
//
// Downloads report on the event "updater:download-progress": {"rid", "event": "Started", "data":
// {"contentLength"}}, then {"rid", "event": "Progress", "data": {"chunkLength"}} as bytes arrive (at
// most one report per 50 ms, carrying the bytes since the last), then {"rid", "event": "Finished"}. A package is trusted only when its minisign signature verifies
// against the compiled-in key and its trusted comment vouches for the offered version, which must
// be newer than the running one.

#include "clients/desktop-app/commands/command_table.hpp"
#include "clients/desktop-app/common/semantic_version.hpp"
#include "clients/desktop-app/updates/blocking_jobs.hpp"
#include "clients/desktop-app/updates/install_folder.hpp"
#include "clients/desktop-app/updates/package_file.hpp"
#include "clients/desktop-app/updates/update_http.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velmara::updates {

inline constexpr std::string_view download_progress_event = "updater:download-progress";

struct UpdaterSettings {
    std::string endpoint;  // the release document's URL, running version in place
    desktop::SemanticVersion running_version;
    std::string public_key;  // Base64 of the minisign public-key file; empty: updates are off
    std::filesystem::path executable;       // the running program, whose install is replaced
    std::filesystem::path download_folder;  // where the private package files are made
    std::uint64_t max_package_bytes = updates::max_package_bytes;
    std::size_t max_document_bytes = 1024 * 1024;
    std::chrono::milliseconds check_limit{30000};           // when the page gives none
    std::chrono::milliseconds download_stall_limit{60000};  // when the page gives none
    // Progress reports are at least this far apart, each with the bytes since the last one: a
    // fast download must not flood the page with one event per network read.
    std::chrono::milliseconds progress_interval{50};
    std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
    // After an install that failed, on the updater's thread (the shell shows its tray icon again).
    std::function<void()> install_failed;
    InstallOptions install_options;  // tests
};

class Updater;

// Registers the update operations and resources:close in `table` (replacing the host's "not
// available" ones). Called on the thread that owns the updater's `http`; the updater outlives the
// table's use.
void register_operations(desktop::CommandTable& table, Updater& updater);

class Updater final {
public:
    // On the thread that owns `http`, where it then lives: every call and every reply comes there.
    // `http` must outlive the updater; `events` may be null (no progress events then); `jobs` verify
    // and install packages off that thread.
    Updater(UpdaterSettings settings, UpdateHttp& http, std::shared_ptr<desktop::EventEmitter> events,
            std::unique_ptr<BlockingJobs> jobs);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // True once an update was installed: the program on disk is then the new one.
    bool installed() const;

private:
    friend void register_operations(desktop::CommandTable& table, Updater& updater);
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmara::updates
