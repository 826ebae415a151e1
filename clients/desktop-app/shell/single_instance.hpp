#pragma once
// One running instance per user: the first launch holds a lock file and listens on a local socket,
// both in a folder of its own under $XDG_RUNTIME_DIR that only the user can enter; a later launch
// finds the lock taken, hands its arguments to the first over the socket and ends. This part needs
// no toolkit: it runs before the application object exists, so a second launch ends at once. The
// listening side is shell/qt/instance_server.

#include "clients/desktop-app/shell/second_launch.hpp"
#include "core/common/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmara::shell {

struct InstancePaths {
    std::string folder;  // $XDG_RUNTIME_DIR/<identifier>
    std::string lock_file;
    std::string socket;
};

// The paths for the identifier; nothing when XDG_RUNTIME_DIR is unset, empty or not absolute.
std::optional<InstancePaths> instance_paths(const char* xdg_runtime_dir, std::string_view identifier);

// Makes `path` (its parent must exist) a folder with mode 0700, and checks that it is a real folder
// owned by this user that nobody else can enter (an existing one is closed down to 0700).
Status make_private_folder(const std::string& path);

// An exclusive lock on a file, held while the object lives; never inherited by child processes.
class InstanceLock {
public:
    // Takes the lock; nothing when another process holds it.
    static Result<std::optional<InstanceLock>> try_acquire(const std::string& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    bool held() const { return fd_ >= 0; }
    void release();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// What start-up does about other instances.
struct FirstInstance {
    InstancePaths paths;
    InstanceLock lock;
};
struct HandedOver {};
struct NoSingleInstance {
    std::string why;  // the program runs on, unguarded
};
struct HandOverFailed {
    std::string why;  // another instance holds the lock but did not take the launch
};
using InstanceClaim = std::variant<FirstInstance, HandedOver, NoSingleInstance, HandOverFailed>;

// Takes the lock, or sends `launch` to the instance that holds it and waits for its answer. The
// running instance may not listen yet (it takes the lock first) or may be on its way out (then the
// lock comes free): both are tried again until `patience` has passed. A launch too large to send
// whole is sent as its links of `scheme` alone.

InstanceClaim claim_single_instance(const char* xdg_runtime_dir, std::string_view identifier, const SecondLaunch& launch,
                                    std::string_view scheme, std::chrono::milliseconds patience);

}  // namespace velmara::shell
