/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on the Qt event loop: the handler writes the signal
 * number as one byte into a pipe, and a QSocketNotifier on the read end calls the stored handler
 * for each byte. The write end is a file-scope variable because a signal handler can reach no
 * object, so install refuses a second relay while one is live. The destructor restores the default
 * handlers before closing both ends and resetting that variable.
 */
#include "clients/desktop-app/shell/qt/signal_relay.hpp"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmara::shell {
namespace {

constexpr int relayed_signals[] = {SIGTERM, SIGINT, SIGHUP};
int write_fd = -1;  // written by the handler only

void on_signal(int number) {
    // The write can change errno; saving and restoring it means the code the signal interrupted
    // sees its own errno.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    (void)!::write(write_fd, &byte, 1);
    errno = saved;
}

}  // namespace

Result<std::unique_ptr<SignalRelay>> SignalRelay::install(std::function<void(int)> handler) {
    if (write_fd >= 0) return CoreError::contract("signal relay already installed");
    int fds[2];
    // Non-blocking, so when the pipe is full a byte is dropped instead of the handler stalling.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return CoreError::actor(std::string("pipe: ") + std::strerror(errno));
    // Set before sigaction runs, so a signal that arrives at once already finds the pipe.
    write_fd = fds[1];
    std::unique_ptr<SignalRelay> relay(new SignalRelay(fds[0], std::move(handler)));
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : relayed_signals) ::sigaction(number, &action, nullptr);
    return relay;
}

SignalRelay::SignalRelay(int read_fd, std::function<void(int)> handler)
    : read_fd_(read_fd), handler_(std::move(handler)) {
    notifier_ = new QSocketNotifier(read_fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
        unsigned char numbers[16];
        // At most 16 numbers are taken per activation; the rest stay in the pipe and fire the
        // notifier again.
        const auto n = ::read(read_fd_, numbers, sizeof numbers);
        for (ssize_t i = 0; i < n; ++i)
            if (handler_) handler_(numbers[i]);
    });
}

SignalRelay::~SignalRelay() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int number : relayed_signals) ::sigaction(number, &action, nullptr);
    delete notifier_;
    ::close(read_fd_);
    ::close(write_fd);
    write_fd = -1;
}

}  // namespace velmara::shell
