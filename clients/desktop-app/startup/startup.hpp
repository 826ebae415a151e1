#pragma once
// Start-up pieces that need no UI toolkit: the context-creation thread and the user's folders.

#include "clients/desktop-app/startup/app_context.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmara::desktop {

inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;
inline constexpr int context_failure_exit_code = 101;

// Runs `work` on a new thread with a stack of `stack_bytes` and joins it at once. Fails with the
// system's error text when the thread cannot be made.
Status run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& work);

// The application context, built on its own thread with an 8 MiB stack. Ends the process: with
// "unable to create thread with 8MiB stack" and the system's error when the thread cannot be made
// (exit code 1), or with exit code 101 when building the context fails.
AppContext build_app_context_on_own_thread();

// Removes the XDG base-folder variables ($XDG_DATA_HOME, $XDG_CONFIG_HOME, $XDG_STATE_HOME,
// $XDG_CACHE_HOME) whose value is not an absolute path: such values are invalid and to be ignored,
// and once they are gone every library in the process (the toolkit's standard paths included)
// ignores them as the program's own folder rules do. Call before any other thread starts.
void ignore_relative_xdg_folders();

// Where the program keeps the webview's storage and cache, private to the user, laid out as the
// toolkit lays out a named web profile of the application `app_folder`:
// $XDG_DATA_HOME/<app_folder>/QtWebEngine/webview and $XDG_CACHE_HOME/<app_folder>/QtWebEngine/webview
// (unset, empty or relative values fall back to ~/.local/share and ~/.cache).
struct UserFolders {
    std::string webview_data;
    std::string webview_cache;
};
std::optional<UserFolders> user_folders(const char* xdg_data_home, const char* xdg_cache_home, const char* home,
                                        std::string_view app_folder);

// The application's data folder: $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>
// (an unset, empty or relative XDG_DATA_HOME is ignored); nothing without an absolute HOME.
std::optional<std::string> app_data_folder(const char* xdg_data_home, const char* home, std::string_view identifier);

}  // namespace velmara::desktop
