/*
 * Runs a piece of work on its own named pthread with a chosen stack size and waits for it, uses
 * that to build the application context off the main thread, and works out user folders from the
 * XDG variables and HOME. run_on_thread_with_stack passes thread_entry a ThreadWork that points
 * into its own frame, and joins before returning, so those pointers stay valid. folder_from is
 * shared by user_folders and app_data_folder: an absolute XDG value wins, else HOME plus a
 * fallback, else an empty string that callers treat as no folder.
 */
#include "clients/desktop-app/startup/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmara::desktop {
namespace {

// Borrowed pointers only; they are valid because the creating call joins the thread before its
// frame ends.
struct ThreadWork {
    const std::function<void()>* work;
    const char* name;
};

// A null name skips naming and the thread keeps the name the system gives it.
void* thread_entry(void* argument) {
    const auto& thread = *static_cast<ThreadWork*>(argument);
    // Named from inside, before any work: the parent naming it after the start would race the
    // work's first log records and anything else that reads the name.
    if (thread.name) pthread_setname_np(pthread_self(), thread.name);
    (*thread.work)();
    return nullptr;
}

// An empty or relative XDG value fails the '/' test and falls through, e.g. (nullptr, "/home/u/",
// ".cache") gives "/home/u/.cache" without a doubled slash; base.back() is safe because home
// starts with '/'.
std::string folder_from(const char* xdg_value, const char* home, std::string_view fallback) {
    if (xdg_value && xdg_value[0] == '/') return xdg_value;
    if (home && home[0] == '/') {
        std::string base = home;
        if (base.back() != '/') base += '/';
        return base + std::string(fallback);
    }
    return {};
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const char* name, const std::function<void()>& work) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // A stack size the system refuses, such as 1 byte, leaves error set, so no thread is created
    // and that error's text is returned.
    int error = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread{};
    ThreadWork argument{&work, name};
    if (error == 0) error = pthread_create(&thread, &attributes, thread_entry, &argument);
    // Destroyed on both paths, since the attributes are no longer needed once creation has
    // succeeded or failed.
    pthread_attr_destroy(&attributes);
    if (error != 0) return CoreError::actor(std::strerror(error));
    pthread_join(thread, nullptr);
    return ok_status();
}

// built stays empty if the work never ran; the lambda captures it by reference, which works only
// because the thread is joined before it is read.
AppContext build_app_context_on_own_thread() {
    std::optional<Result<AppContext>> built;
    auto started = run_on_thread_with_stack(context_thread_stack_bytes, "velmara-context",
                                            [&built] { built.emplace(build_app_context()); });
    if (!started.ok()) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().detail.c_str());
        std::exit(1);
    }
    if (!built || !built->ok()) {
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     built ? built->error().to_string().c_str() : "no result");
        std::exit(context_failure_exit_code);
    }
    return std::move(*built).value();
}

// Unset variables give a null getenv and are left alone; an empty value has '\0' first, so it is
// removed like "./cache".
void ignore_relative_xdg_folders() {
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const char* value = std::getenv(name);
        if (value && value[0] != '/') ::unsetenv(name);
    }
}

std::optional<UserFolders> user_folders(const char* xdg_data_home, const char* xdg_cache_home, const char* home,
                                        std::string_view app_folder) {
    const auto data = folder_from(xdg_data_home, home, ".local/share");
    const auto cache = folder_from(xdg_cache_home, home, ".cache");
    // Both folders are required, so a missing HOME with only one absolute XDG value still gives
    // nothing.
    if (data.empty() || cache.empty()) return std::nullopt;
    // Example: data "/data", app_folder "X" gives "/data/X/QtWebEngine/webview".
    const std::string leaf = "/" + std::string(app_folder) + "/QtWebEngine/webview";
    return UserFolders{data + leaf, cache + leaf};
}

std::optional<std::string> app_data_folder(const char* xdg_data_home, const char* home, std::string_view identifier) {
    const auto data = folder_from(xdg_data_home, home, ".local/share");
    if (data.empty()) return std::nullopt;
    return data + "/" + std::string(identifier);
}

}  // namespace velmara::desktop
