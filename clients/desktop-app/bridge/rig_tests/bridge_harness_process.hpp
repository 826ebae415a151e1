#pragma once
// velmara-bridge-harness as a child process: commands written one JSON line at a time to its
// standard input; its standard output read by a thread of its own, so each line carries the moment
// it was written (timing checks stay true while the test waits elsewhere); its log (standard
// error) kept in a file for diagnosis.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmara::rig {

class BridgeHarness {
public:
    using Json = nlohmann::ordered_json;
    using Clock = std::chrono::steady_clock;

    struct Options {
        // VELMARA_SIP_* of the line; every other VELMARA_SIP_* of this process is left out.
        std::vector<std::pair<std::string, std::string>> env;
        std::filesystem::path working_dir;  // the harness's working folder
        std::filesystem::path log;          // its standard error
    };

    // One line the harness wrote, with the moment it was read.
    struct Line {
        std::string text;
        Json json;
        Clock::time_point at;
    };

    static std::unique_ptr<BridgeHarness> start(const Options& options, std::string* error);
    ~BridgeHarness();
    BridgeHarness(const BridgeHarness&) = delete;
    BridgeHarness& operator=(const BridgeHarness&) = delete;

    // Writes {"id":<n>,"cmd":...,"args":...}; gives the id.
    int send(const std::string& cmd, const Json& args = Json::object());
    // The reply line to `id` ({"id":..,"ok":..} or {"id":..,"error":..}); events read meanwhile
    // stay queued for next_event.
    std::optional<Line> reply(int id, std::chrono::milliseconds limit);
    // send, then reply.
    std::optional<Line> call(const std::string& cmd, const Json& args = Json::object(),
                             std::chrono::milliseconds limit = std::chrono::seconds(10));

    // The next event line, in the order written.
    std::optional<Line> next_event(std::chrono::milliseconds limit);
    // Events are taken until one named `name` for which `match` holds; the others are dropped
    // into `skipped` when given.
    std::optional<Line> wait_event(const std::string& name, const std::function<bool(const Json& payload)>& match,
                                   std::chrono::milliseconds limit, std::vector<Line>* skipped = nullptr);
    // Events read so far and not yet taken.
    std::vector<Line> pending_events() const {
        std::lock_guard lock(mutex_);
        return {events_.begin(), events_.end()};
    }
    // Lets `limit` pass so that what the harness writes meanwhile is queued.
    void drain(std::chrono::milliseconds limit) { std::this_thread::sleep_for(limit); }

    // Ends the input; gives the exit status once the harness ended within `limit`.
    std::optional<int> finish(std::chrono::milliseconds limit);
    // SIGKILL, as a crash or the system ends a program: nothing of it runs any more.
    void kill();

    // Every line written so far, and the log.
    std::string transcript() const;
    std::string log() const;
    const std::filesystem::path& log_path() const { return log_; }

private:
    BridgeHarness() = default;
    void read_output();
    void close_input();
    // Waits until `ready` holds under the lock or the deadline passes; false at the deadline or
    // once the output has ended with `ready` still false.
    bool wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, const std::function<bool()>& ready);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    std::optional<int> status_;
    int next_id_ = 1;
    std::filesystem::path log_;
    std::thread reader_;

    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable arrived_;
    bool eof_ = false;
    std::deque<Line> replies_;
    std::deque<Line> events_;
    std::vector<std::string> all_;
};

// "{"event":"core-event","payload":{"json":<text>}}" exactly as the harness writes it.
inline std::string core_event_line(const std::string& event_wire_text) {
    using Json = nlohmann::ordered_json;
    return Json{{"event", "core-event"}, {"payload", Json{{"json", event_wire_text}}}}.dump();
}

// ---- implementation (test support: header only, as the rig program is globbed from *_test.cpp) ----

inline std::unique_ptr<BridgeHarness> BridgeHarness::start(const Options& options, std::string* error) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // The line comes from the options alone, and calls are never answered on their own.
        if (text.starts_with("VELMARA_SIP_") || text.starts_with("VELMARA_AUTO_ANSWER=")) continue;
        const bool given = std::any_of(options.env.begin(), options.env.end(), [&](const auto& pair) {
            return text.starts_with(pair.first + "=");
        });
        if (!given) env.emplace_back(text);
    }
    for (const auto& [key, value] : options.env) env.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VELMARA_BRIDGE_HARNESS;
    std::vector<char*> argv{program.data(), nullptr};
    const std::string dir = options.working_dir.string();

    int in_pipe[2];
    int out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return nullptr;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        return nullptr;
    }
    const int log_fd = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) {
        if (error) *error = "cannot write " + options.log.string();
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
        return nullptr;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        ::dup2(in_pipe[0], STDIN_FILENO);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(log_fd, STDERR_FILENO);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(log_fd);
    if (pid < 0) {
        if (error) *error = std::string("fork: ") + std::strerror(errno);
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return nullptr;
    }
    std::unique_ptr<BridgeHarness> harness(new BridgeHarness());
    harness->pid_ = pid;
    harness->in_fd_ = in_pipe[1];
    harness->out_fd_ = out_pipe[0];
    harness->log_ = options.log;
    harness->reader_ = std::thread([raw = harness.get()] { raw->read_output(); });
    return harness;
}

inline BridgeHarness::~BridgeHarness() {
    close_input();
    if (pid_ > 0 && !status_) {
        // Given a moment to leave on its own after the end of its input, then ended by its pid.
        const auto deadline = Clock::now() + std::chrono::seconds(3);
        while (Clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    // The harness has ended: its output reaches its end and the reader returns.
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
}

inline void BridgeHarness::close_input() {
    if (in_fd_ >= 0) {
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

inline int BridgeHarness::send(const std::string& cmd, const Json& args) {
    const int id = next_id_++;
    std::string text = Json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    std::size_t written = 0;
    while (in_fd_ >= 0 && written < text.size()) {
        ssize_t n = ::write(in_fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    return id;
}

inline void BridgeHarness::read_output() {
    std::string buffer;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto now = Clock::now();
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::lock_guard lock(mutex_);
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            Line line{buffer.substr(0, end), Json(), now};
            buffer.erase(0, end + 1);
            all_.push_back(line.text);
            line.json = Json::parse(line.text, nullptr, false);
            if (line.json.is_object() && line.json.contains("event")) {
                events_.push_back(std::move(line));
            } else {
                replies_.push_back(std::move(line));
            }
        }
        arrived_.notify_all();
    }
    std::lock_guard lock(mutex_);
    eof_ = true;
    arrived_.notify_all();
}

inline bool BridgeHarness::wait(std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                                const std::function<bool()>& ready) {
    arrived_.wait_until(lock, deadline, [&] { return ready() || eof_; });
    return ready();
}

inline std::optional<BridgeHarness::Line> BridgeHarness::reply(int id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto found = replies_.end();
    const bool ready = wait(lock, Clock::now() + limit, [&] {
        found = std::find_if(replies_.begin(), replies_.end(),
                             [&](const Line& line) { return line.json.is_object() && line.json.value("id", Json()) == Json(id); });
        return found != replies_.end();
    });
    if (!ready) return std::nullopt;
    Line line = std::move(*found);
    replies_.erase(found);
    return line;
}

inline std::optional<BridgeHarness::Line> BridgeHarness::call(const std::string& cmd, const Json& args,
                                                              std::chrono::milliseconds limit) {
    return reply(send(cmd, args), limit);
}

inline std::optional<BridgeHarness::Line> BridgeHarness::next_event(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!wait(lock, Clock::now() + limit, [&] { return !events_.empty(); })) return std::nullopt;
    Line line = std::move(events_.front());
    events_.pop_front();
    return line;
}

inline std::optional<BridgeHarness::Line> BridgeHarness::wait_event(
    const std::string& name, const std::function<bool(const Json& payload)>& match, std::chrono::milliseconds limit,
    std::vector<Line>* skipped) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        std::optional<Line> line = next_event(std::max(left, std::chrono::milliseconds(0)));
        if (!line) return std::nullopt;
        if (line->json.value("event", "") == name && (!match || match(line->json["payload"]))) return line;
        if (skipped) skipped->push_back(std::move(*line));
    }
}

inline std::optional<int> BridgeHarness::finish(std::chrono::milliseconds limit) {
    close_input();
    const auto deadline = Clock::now() + limit;
    {
        std::unique_lock lock(mutex_);
        wait(lock, deadline, [&] { return eof_; });
    }
    while (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            break;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
}

inline void BridgeHarness::kill() {
    close_input();
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) status_ = status;
}

inline std::string BridgeHarness::transcript() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : all_) out += line + "\n";
    return out;
}

inline std::string BridgeHarness::log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace velmara::rig
