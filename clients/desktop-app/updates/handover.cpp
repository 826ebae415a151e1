/*
 * Reads the previous process's id from the restart variable and waits for that process to end, up
 * to a limit. It then reports whether the wait ended because the process ended, timed out, or
 * never applied. Waiting prefers a process descriptor that wakes the loop when the process exits,
 * and falls back to sleeping between checks. Each round, `has_ended` reads the process's state
 * from /proc to decide whether the wait is over.
 */
#include "clients/desktop-app/updates/handover.hpp"

#include "core/common/log.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

namespace velmara::updates {
namespace {

constexpr std::string_view log_target = "desktop_app_lib::updates";

// Gone, or a zombie waiting for its parent: either way it holds no lock or socket any more.
bool has_ended(pid_t pid) {
    // If the stat file cannot be opened or read, the process counts as ended, so a pid that no
    // longer exists ends the wait at once.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    // The command name sits in parentheses and may itself hold ')', so the last ')' is searched.
    // For "123 (a) b) Z 1" that gives the ')' before " Z", and the state letter is two characters
    // after it.
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

}  // namespace

std::optional<pid_t> parse_process_id(const char* text) {
    if (!text) return std::nullopt;
    const std::string_view view(text);
    // The length and leading-digit checks come before parsing: "0" and "007" are refused, and so
    // is anything longer than 10 characters.
    if (view.empty() || view.size() > 10 || view[0] == '0') return std::nullopt;
    long value = 0;
    auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // A sign gets past the first check but is refused here: "-5" parses to -5 and fails `value <=
    // 0`. "12a" stops before its end and fails the `end` check.
    if (error != std::errc{} || end != view.data() + view.size() || value <= 0 || value > 0x3fffffff) return std::nullopt;
    return static_cast<pid_t>(value);
}

Handover wait_for_previous_instance(std::chrono::milliseconds limit) {
    const char* text = std::getenv(restart_after_variable);
    if (!text) return Handover::none;
    // The text is parsed before the variable is removed, and only the parsed number is used
    // afterwards.
    const auto pid = parse_process_id(text);
    ::unsetenv(restart_after_variable);  // never handed on to what this process starts
    // Waiting on its own pid would never see an end, so that case counts as no handover.
    if (!pid || *pid == ::getpid()) return Handover::none;

    log::info(log_target, "waiting for the previous Velmara to exit", {{"pid", std::to_string(*pid)}});
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A process descriptor tells of the exit at once; without one, look every 20 ms.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    while (!has_ended(*pid)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0) ::close(pidfd);
            log::warn(log_target, "the previous Velmara has not exited; starting anyway", {{"pid", std::to_string(*pid)}});
            return Handover::gave_up;
        }
        if (pidfd >= 0) {
            pollfd wait{pidfd, POLLIN, 0};
            ::poll(&wait, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
    if (pidfd >= 0) ::close(pidfd);
    log::info(log_target, "the previous Velmara has exited", {{"pid", std::to_string(*pid)}});
    return Handover::previous_ended;
}

}  // namespace velmara::updates
