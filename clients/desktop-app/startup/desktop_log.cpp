#include "clients/desktop-app/startup/desktop_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace velmara::desktop {
namespace {

struct Sink {
    int fd = -1;
    bool owns_fd = false;
    bool colour = false;
    LogFilter filter;
    // The log file, when the sink is one, and what its rotation needs.
    std::string path;
    std::uint64_t size = 0;
    LogRotation rotation;
    // Lines the file refused (a full disk), since when, and why: the next line that goes in tells.
    std::uint64_t dropped = 0;
    std::chrono::system_clock::time_point dropped_since;
    int dropped_error = 0;
    bool line_cut = false;  // a refused write left part of a line

    ~Sink() {
        if (owns_fd && fd >= 0) ::close(fd);
    }
};

std::mutex sink_lock;  // guards active_sink and serialises writes, so lines never interleave
std::shared_ptr<Sink> active_sink;

bool is_absolute(const char* path) { return path && path[0] == '/'; }

// Creates `path` and its missing parents; the folders it creates are private to the user.
bool make_private_folders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
    }
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

const char* level_text(log::Level level) {
    switch (level) {
        case log::Level::error: return "ERROR";
        case log::Level::warn: return " WARN";
        case log::Level::info: return " INFO";
        case log::Level::debug: return "DEBUG";
    }
    return " INFO";
}

const char* level_colour(log::Level level) {
    switch (level) {
        case log::Level::error: return "\x1b[31m";
        case log::Level::warn: return "\x1b[33m";
        case log::Level::info: return "\x1b[32m";
        case log::Level::debug: return "\x1b[34m";
    }
    return "";
}

void append_escaped(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        } else {
            out += c;
        }
    }
}

// How much of `text` went in; `error` is the system's reason when not all of it did.
std::size_t write_all(int fd, std::string_view text, int& error) {
    std::size_t done = 0;
    while (done < text.size()) {
        const auto written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    return done;
}

// The log file opened for appending, private to the user; -1 when it cannot be.
int open_log_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The log may name numbers and hosts: keep an older, wider file private too.
    if (fd >= 0) ::fchmod(fd, 0600);
    return fd;
}

// desktop.log.N ... desktop.log.1, desktop.log each move one place on; the oldest is gone. The
// new file takes the old one's place. When it cannot be opened the old file is written on.
void rotate(Sink& sink) {
    const auto numbered = [&](int n) { return sink.path + "." + std::to_string(n); };
    ::unlink(numbered(sink.rotation.kept_files).c_str());
    for (int n = sink.rotation.kept_files - 1; n >= 1; --n) ::rename(numbered(n).c_str(), numbered(n + 1).c_str());
    if (sink.rotation.kept_files < 1 || ::rename(sink.path.c_str(), numbered(1).c_str()) != 0) {
        // Nothing to move it to: the file starts again rather than grow without bound.
        if (::ftruncate(sink.fd, 0) == 0) sink.size = 0;
        return;
    }
    const int fd = open_log_file(sink.path);
    if (fd < 0) return;
    ::close(sink.fd);
    sink.fd = fd;
    sink.size = 0;
}

void deliver(const log::Record& record) {
    std::lock_guard lock(sink_lock);
    if (!active_sink || !active_sink->filter.enabled(record.target, record.level)) return;
    auto line = format_log_line(record, std::chrono::system_clock::now(), active_sink->colour);
    line += '\n';
    Sink& sink = *active_sink;
    const auto now = std::chrono::system_clock::now();
    if (sink.dropped > 0) {
        // The gap goes in first, with the line that ends it.
        std::string mark = sink.line_cut ? "\n" : "";
        mark += format_log_line({log::Level::warn, std::string(log_target),
                                 log_gap_text(sink.dropped, sink.dropped_error, sink.dropped_since, now), {}},
                                now, sink.colour);
        mark += '\n';
        line = mark + line;
    }
    if (!sink.path.empty() && sink.size > 0 && sink.size + line.size() > sink.rotation.max_file_bytes) rotate(sink);
    int error = 0;
    const std::size_t written = write_all(sink.fd, line, error);
    sink.size += written;
    if (written == line.size()) {
        sink.dropped = 0;
        sink.line_cut = false;
        return;
    }
    if (sink.dropped == 0) {
        sink.dropped_since = now;
        sink.dropped_error = error;
    }
    ++sink.dropped;
    sink.line_cut = sink.line_cut || written > 0;
}

}  // namespace

std::string log_gap_text(std::uint64_t dropped, int error, std::chrono::system_clock::time_point from,
                         std::chrono::system_clock::time_point to) {
    const auto stamp = [](std::chrono::system_clock::time_point when) {
        const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
        std::tm utc{};
        ::gmtime_r(&seconds, &utc);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
        return std::string(text);
    };
    const bool full = error == ENOSPC || error == EDQUOT;
    return "log lines dropped: " + std::to_string(dropped) + (full ? ", disk full from " : ", not written from ") +
           stamp(from) + " to " + stamp(to);
}

LogEnvironment LogEnvironment::from_process() {
    return {std::getenv("XDG_STATE_HOME"), std::getenv("HOME"), std::getenv("VELMARA_LOG")};
}

std::optional<std::string> log_folder(const LogEnvironment& env) {
    std::string state_home;
    if (is_absolute(env.xdg_state_home)) {
        state_home = env.xdg_state_home;
    } else if (is_absolute(env.home)) {
        state_home = env.home;
        if (state_home.back() != '/') state_home += '/';
        state_home += ".local/state";
    } else {
        return std::nullopt;
    }
    while (state_home.size() > 1 && state_home.back() == '/') state_home.pop_back();
    if (state_home == "/") state_home.clear();
    return state_home + "/Velmara/logs";
}

std::string format_log_line(const log::Record& record, std::chrono::system_clock::time_point when, bool colour) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros % 1'000'000));

    std::string line = stamp;
    line += fraction;
    line += ' ';
    if (colour) line += level_colour(record.level);
    line += level_text(record.level);
    if (colour) line += "\x1b[0m";
    line += ' ';
    append_escaped(line, record.target);
    line += ": ";
    append_escaped(line, record.message);
    for (const auto& field : record.fields) {
        line += ' ';
        append_escaped(line, field.name);
        line += '=';
        append_escaped(line, field.value);
    }
    return line;
}

LoggingStarted start_logging(const LogEnvironment& env, const LogRotation& rotation) {
    auto sink = std::make_shared<Sink>();
    sink->filter = choose_log_filter(env.filter);
    sink->rotation = rotation;
    LoggingStarted started;

    if (auto folder = log_folder(env); folder && make_private_folders(*folder)) {
        // Folders of ours that an older version or a wide umask left open are closed again.
        ::chmod(folder->substr(0, folder->rfind('/')).c_str(), 0700);
        ::chmod(folder->c_str(), 0700);
        const std::string path = *folder + "/" + std::string(log_file_name);
        if (const int fd = open_log_file(path); fd >= 0) {
            struct stat info {};
            sink->fd = fd;
            sink->owns_fd = true;
            sink->path = path;
            sink->size = ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
            started.sink = LogSinkKind::file;
            started.file_path = path;
        }
    }
    if (started.sink == LogSinkKind::standard_error) {
        sink->fd = STDERR_FILENO;
        sink->colour = ::isatty(STDERR_FILENO) == 1;
    }
    {
        std::lock_guard lock(sink_lock);
        active_sink = std::move(sink);
    }
    log::set_sink(deliver);
    log::info(log_target, started.sink == LogSinkKind::file ? start_line_file : start_line_stderr);
    return started;
}

void stop_logging() {
    log::set_sink({});
    std::lock_guard lock(sink_lock);
    active_sink.reset();
}

bool log_enabled(std::string_view target, log::Level level) {
    std::lock_guard lock(sink_lock);
    return active_sink && active_sink->filter.enabled(target, level);
}

void write_log_record(const log::Record& record) { deliver(record); }

}  // namespace velmara::desktop
