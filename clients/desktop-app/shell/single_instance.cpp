/*
 * Provides the launching side of the one-instance-per-user guard. It builds the runtime-folder
 * paths, makes the folder private, and tries a non-blocking exclusive flock on the lock file. When
 * the lock is taken elsewhere, it delivers the encoded launch over a Unix stream socket and waits
 * for the fixed answer. claim_single_instance repeats a lock attempt followed by a send attempt
 * until its deadline, so a holder that is starting or stopping is waited out. Fd and InstanceLock
 * close their descriptors when they go out of scope, so no return path leaves one open.
 */
#include "clients/desktop-app/shell/single_instance.hpp"

#include "clients/desktop-app/shell/deep_links.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace velmara::shell {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(std::string_view what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Owns a descriptor and closes it on destruction, so every early return in send_once closes the
// socket.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Returns the milliseconds left before the deadline, clamped at 0, as the int that poll takes;
// with 0, poll returns at once and the caller treats that as a timeout.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// One attempt: connect, send, read the answer; a refused or missing socket is worth retrying.
enum class Attempt { done, retry, failed };
// Returns done only after the whole frame is sent and the answer read back matches
// second_launch_answer; `error` is set on every other outcome.
Attempt send_once(const std::string& socket_path, const std::string& frame, Clock::time_point deadline,
                  std::string& error) {
    Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.fd < 0) {
        error = system_error("socket", errno);
        return Attempt::failed;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // instance_paths has kept the path shorter than sun_path, and the zeroed address supplies the
    // terminating NUL.
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
    if (::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = system_error("connect to " + socket_path, errno);
        // ENOENT means there is no socket file yet; ECONNREFUSED means a socket file with no
        // listener behind it, as with an instance that holds the lock but is not yet listening, or
        // one that has stopped. Both are retried, and any other error is final.
        return errno == ECONNREFUSED || errno == ENOENT ? Attempt::retry : Attempt::failed;
    }
    for (std::size_t sent = 0; sent < frame.size();) {
        pollfd ready{socket.fd, POLLOUT, 0};
        if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) {
            error = "the running instance did not take the launch in time";
            return Attempt::failed;
        }
        // The send is non-blocking and follows a poll for writability; MSG_NOSIGNAL makes a closed
        // peer an EPIPE error instead of a SIGPIPE signal.
        const auto n = ::send(socket.fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            // A send that would block or was interrupted loops back to poll, which keeps the
            // deadline in force.
            if (errno == EAGAIN || errno == EINTR) continue;
            error = system_error("send", errno);
            return Attempt::failed;
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    // Reads until at least as many bytes as the expected answer have arrived; any extra bytes are
    // ignored by the prefix comparison below.
    while (answer.size() < second_launch_answer.size()) {
        pollfd ready{socket.fd, POLLIN, 0};
        if (::poll(&ready, 1, remaining_ms(deadline)) <= 0) {
            error = "the running instance did not answer in time";
            return Attempt::failed;
        }
        char buffer[16];
        const auto n = ::recv(socket.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // n == 0 is the peer's orderly close before the full answer arrived.
        if (n <= 0) {
            error = "the running instance closed the connection without taking the launch";
            return Attempt::failed;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    if (answer.substr(0, second_launch_answer.size()) != second_launch_answer) {
        error = "the running instance answered something else";
        return Attempt::failed;
    }
    return Attempt::done;
}

}  // namespace

std::optional<InstancePaths> instance_paths(const char* xdg_runtime_dir, std::string_view identifier) {
    if (!xdg_runtime_dir || xdg_runtime_dir[0] != '/') return std::nullopt;
    // Trailing slashes are trimmed but a lone "/" is kept; for example, "/run/user/1000//" with
    // identifier "app.id" gives the folder "/run/user/1000/app.id".
    std::string base = xdg_runtime_dir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    InstancePaths paths;
    paths.folder = base + "/" + std::string(identifier);
    paths.lock_file = paths.folder + "/instance.lock";
    paths.socket = paths.folder + "/instance.sock";
    // The socket's path must fit into sockaddr_un.
    if (paths.socket.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
    return paths;
}

Status make_private_folder(const std::string& path) {
    // EEXIST is accepted here, and the checks below then decide whether the existing entry will
    // do.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return CoreError::actor(system_error("mkdir " + path, errno));
    struct stat info {};
    // lstat rather than stat, so a symlink at the path fails the folder check instead of being
    // followed.
    if (::lstat(path.c_str(), &info) != 0) return CoreError::actor(system_error("lstat " + path, errno));
    if (!S_ISDIR(info.st_mode)) return CoreError::actor(path + " is not a folder");
    if (info.st_uid != ::geteuid()) return CoreError::actor(path + " belongs to another user");
    // Only group or other permission bits trigger the chmod; owner bits are never widened.
    if ((info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        return CoreError::actor(system_error("chmod " + path, errno));
    return ok_status();
}

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::string& path) {
    // O_NOFOLLOW refuses a symlink as the lock file, and O_CLOEXEC keeps the descriptor, and with
    // it the lock, out of child processes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return CoreError::actor(system_error("open " + path, errno));
    // LOCK_NB makes a lock held elsewhere fail at once with EWOULDBLOCK instead of waiting;
    // claim_single_instance does the waiting.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        // The lock is held elsewhere: this is success without a lock, which the claim loop reads
        // as another instance running.
        if (error == EWOULDBLOCK) return std::optional<InstanceLock>();
        return CoreError::actor(system_error("lock " + path, error));
    }
    return std::optional<InstanceLock>(InstanceLock(fd));
}

// The moved-from lock is left at -1, so its destructor closes nothing.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // Any lock this object already holds is dropped before it takes the other's.
        release();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() { release(); }

void InstanceLock::release() {
    if (fd_ < 0) return;
    // Closing the only descriptor lets go of the lock (descriptors are never inherited).
    ::close(fd_);
    fd_ = -1;
}

InstanceClaim claim_single_instance(const char* xdg_runtime_dir, std::string_view identifier, const SecondLaunch& launch,
                                    std::string_view scheme, std::chrono::milliseconds patience) {
    auto paths = instance_paths(xdg_runtime_dir, identifier);
    if (!paths) return NoSingleInstance{"XDG_RUNTIME_DIR is not set to an absolute folder"};
    if (auto made = make_private_folder(paths->folder); !made.ok()) return NoSingleInstance{made.error().detail};
    // A launch too large to send whole is sent as its links alone.
    auto frame = encode_second_launch(launch);
    if (!frame.ok()) frame = encode_second_launch({app_links(launch.arguments, scheme), {}});
    // If even the links-only launch cannot be encoded, the hand-over fails without any attempt on
    // the socket.
    if (!frame.ok()) return HandOverFailed{frame.error().detail};
    // One deadline covers every retry, every send and every wait for an answer.
    const auto deadline = Clock::now() + patience;
    std::string error;
    while (true) {
        // A running instance that is on its way out lets go of the lock: this launch then runs.
        auto lock = InstanceLock::try_acquire(paths->lock_file);
        if (!lock.ok()) return NoSingleInstance{lock.error().detail};
        // The lock was obtained, so this launch becomes the first instance and carries the lock
        // with its paths.
        if (lock->has_value()) return FirstInstance{std::move(*paths), std::move(**lock)};
        // Only a launch that never reached a listener is tried again: one that did is not sent twice.
        switch (send_once(paths->socket, *frame, deadline, error)) {
            case Attempt::done: return HandedOver{};
            case Attempt::failed: return HandOverFailed{error};
            case Attempt::retry: break;
        }
        // Time ran out after a retryable attempt, so the last connect error is the one reported.
        if (remaining_ms(deadline) == 0) return HandOverFailed{error};
        // A short pause before the next lock and connect attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace velmara::shell
