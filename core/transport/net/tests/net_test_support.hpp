#pragma once
// Shared by the transport tests: a runtime per test, the test certificates (trusted through
// SSL_CERT_FILE), scripted peers run by Debian's Python, and a private kamailio. Everything
// listens on 127.0.0.1 only.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.hpp"
#include "core/runtime/tests/task_wait.hpp"
#include "core/transport/net/sip_transport.hpp"

extern char** environ;

namespace velmara::sip::testing {

using boost::asio::awaitable;
using nlohmann::json;
using namespace std::chrono_literals;

inline const std::string peers_dir = std::string(VELMARA_SOURCE_DIR) + "/core/transport/net/tests/peers";
inline const char* python = "/usr/bin/python3";  // Debian's, which has ssl and websockets
inline const std::string kamailio_dir = std::string(VELMARA_SOURCE_DIR) + "/infra/kamailio";

enum class Output { Shown, Discarded };

// Runs a program with arguments, `extra_env` added to the environment; gives its exit status (-1
// when it could not start, or when it had not ended within `limit`: then the test fails naming it,
// and it is killed).
inline int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                       Output output = Output::Shown, std::chrono::milliseconds limit = 60s) {
    std::vector<std::string> env_text(extra_env);
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    posix_spawn_file_actions_t file_actions;
    posix_spawn_file_actions_init(&file_actions);
    if (output == Output::Discarded) {
        posix_spawn_file_actions_addopen(&file_actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&file_actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &file_actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&file_actions);
    if (spawned != 0) return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string command;
            for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
            ADD_FAILURE() << "waited " << limit.count() << " ms for `" << command << "` to end, which has not: killing it";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The standard output of a command (and its standard error).
inline std::string output_of(const std::vector<std::string>& argv) {
    std::string command;
    for (const auto& arg : argv) command += "'" + arg + "' ";
    command += "2>&1";
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// The test certificates, made once per process, with the test CA as the only trust anchor of the
// process (SSL_CERT_FILE, and an empty SSL_CERT_DIR). Call it before any runtime thread starts.
class TestPki {
public:
    static const TestPki& get() {
        static TestPki pki;
        return pki;
    }

    std::string crt(const std::string& name) const { return (dir_ / (name + ".crt")).string(); }
    std::string key(const std::string& name) const { return (dir_ / (name + ".key")).string(); }
    const std::filesystem::path& dir() const { return dir_; }

    ~TestPki() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

private:
    TestPki() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmara-net-pki-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        if (run_program({"/bin/bash", peers_dir + "/make_certs.sh", dir_.string()}) != 0)
            throw std::runtime_error("make_certs.sh failed");
        std::filesystem::create_directory(dir_ / "no-certs");
        setenv("SSL_CERT_FILE", crt("ca").c_str(), 1);
        setenv("SSL_CERT_DIR", (dir_ / "no-certs").c_str(), 1);
    }

    std::filesystem::path dir_;
};

// A peer script (peers/<script>) run by Python with its standard output read back: it reports
// events as JSON lines, the first with the port it listens on. Killed by its pid when dropped.
class PeerProcess {
public:
    // `what` names the peer in the errors thrown when it does not start.
    PeerProcess(const std::string& script, const std::vector<std::string>& flags, const std::string& what) {
        std::vector<std::string> argv{python, peers_dir + "/" + script};
        argv.insert(argv.end(), flags.begin(), flags.end());
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t file_actions;
        posix_spawn_file_actions_init(&file_actions);
        posix_spawn_file_actions_adddup2(&file_actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&file_actions, pipe_fds[0]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, python, &file_actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&file_actions);
        close(pipe_fds[1]);
        out_ = pipe_fds[0];
        if (spawned != 0) throw std::runtime_error("cannot start the " + what);
        auto first = next_line(10s);
        if (!first || !first->contains("port")) throw std::runtime_error(what + " did not report its port");
        port_ = (*first)["port"].get<std::uint16_t>();
    }

    ~PeerProcess() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
    }

    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    std::uint16_t port() const { return port_; }

    // The next reported event, or nothing when none came within `limit`.
    std::optional<json> next_line(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto newline = pending_.find('\n'); newline != std::string::npos) {
                json event = json::parse(pending_.substr(0, newline));
                pending_.erase(0, newline + 1);
                return event;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd fd{out_, POLLIN, 0};
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::uint16_t port_ = 0;
    std::string pending_;
};

// A temporary file holding `actions`, removed when dropped.
class ActionsFile {
public:
    explicit ActionsFile(const json& actions) {
        std::string path = (std::filesystem::temp_directory_path() / "velmara-net-peer-XXXXXX").string();
        const int fd = mkstemp(path.data());
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = path;
        std::ofstream(path_) << actions.dump();
    }
    ~ActionsFile() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    ActionsFile(const ActionsFile&) = delete;
    ActionsFile& operator=(const ActionsFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One scripted peer (peers/sip_peer.py): listens on 127.0.0.1, serves one connection, reports
// events as JSON lines. Killed by its pid when dropped.
class ScriptedPeer {
public:
    // `flags` before the actions, e.g. {"--cert", c, "--key", k, "--ws"}. The actions go in a file:
    // a list may be longer than one argument can be.
    ScriptedPeer(std::vector<std::string> flags, const json& actions)
        : actions_(actions), process_("sip_peer.py", with_actions(std::move(flags), actions_), "scripted peer") {}

    std::uint16_t port() const { return process_.port(); }

    // The SNI of the TLS client, "(none)" when it sent none; empty until the handshake was seen.
    const std::string& server_name() const { return server_name_; }

    // The next reported event, or nothing when none came within `limit`. The server name that a
    // TLS client sent is taken aside (server_name()), never returned here.
    std::optional<json> next_event(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            std::optional<json> event = process_.next_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!event || event->value("event", "") != "sni") return event;
            server_name_ = (*event)["name"].is_null() ? "(none)" : (*event)["name"].get<std::string>();
        }
    }

    // Events up to and including the final {"done"} or {"error"} one.
    std::vector<json> events_until_end(std::chrono::milliseconds limit = 10s) {
        std::vector<json> events;
        while (auto event = next_event(limit)) {
            events.push_back(*event);
            if (event->contains("done") || event->contains("error")) break;
        }
        return events;
    }

private:
    static std::vector<std::string> with_actions(std::vector<std::string> flags, const ActionsFile& actions) {
        flags.push_back("@" + actions.path());
        return flags;
    }

    // The file outlives the process: it is removed only once the peer is killed.
    ActionsFile actions_;
    PeerProcess process_;
    std::string server_name_;
};

inline std::string to_hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A TCP port on 127.0.0.1 that was free a moment ago (the system picks it).
inline std::uint16_t free_port(int type = SOCK_STREAM) {
    const int fd = socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// A private kamailio (infra/kamailio) on free loopback ports, trusting and serving the test
// certificates; `extra_env` adds to (or overrides) its settings.
class Kamailio {
public:
    explicit Kamailio(std::vector<std::string> extra_env = {}) {
        const TestPki& pki = TestPki::get();
        std::string pattern = (std::filesystem::temp_directory_path() / "velmara-net-kamailio-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        run_dir_ = pattern;
        std::filesystem::copy_file(pki.crt("server"), run_dir_ / "server.crt");
        std::filesystem::copy_file(pki.key("server"), run_dir_ / "server.key");
        std::filesystem::copy_file(pki.crt("ca"), run_dir_ / "ca.crt");
        // Another process may take a probed port before kamailio binds it: try a few times.
        for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
            udp_port = free_port(SOCK_DGRAM);
            ws_port = free_port();
            wss_port = free_port();
            tls_port = free_port();
            std::vector<std::string> env{"HOST=127.0.0.1", "UDP_PORT=" + std::to_string(udp_port),
                                         "WS_PORT=" + std::to_string(ws_port), "WSS_PORT=" + std::to_string(wss_port),
                                         "TLS_PORT=" + std::to_string(tls_port)};
            env.insert(env.end(), extra_env.begin(), extra_env.end());
            running_ = run_program({"/bin/bash", kamailio_dir + "/start.sh", run_dir_.string()}, env) == 0;
        }
    }

    ~Kamailio() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(run_dir_, ignored);
    }

    Kamailio(const Kamailio&) = delete;
    Kamailio& operator=(const Kamailio&) = delete;

    bool running() const { return running_; }

    // Stops it before the end of the test; it stays stopped.
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        running_ = false;
        run_program({"/bin/bash", kamailio_dir + "/stop.sh", run_dir_.string()});
    }

    // The output of kamcmd with `args`, on this kamailio's control socket.
    std::string kamcmd(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{"/usr/sbin/kamcmd", "-s", "unix:" + (run_dir_ / "kamailio_ctl").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return output_of(argv);
    }

    std::uint16_t udp_port = 0, ws_port = 0, wss_port = 0, tls_port = 0;

private:
    std::filesystem::path run_dir_;
    bool running_ = false;
    bool stopped_ = false;
};

// A runtime of its own for each test, and a way to run a coroutine on it from the test thread.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestPki::get();  // before the runtime's threads start: it sets the trust store variables
        runtime::RuntimeOptions options;
        options.worker_threads = 4;
        options.thread_name = "velmara-nettest";
        auto built = runtime::Runtime::create(options);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        runtime_ = std::move(built).value();
    }

    void TearDown() override { runtime_.reset(); }

    runtime::Runtime& rt() { return *runtime_; }

    template <class T>
    T run(awaitable<T> body) {
        std::optional<T> out;
        auto handle = rt().spawn(store(std::move(body), &out));
        return velmara::testing::value_within(handle, out, "the task run by the test");
    }

    Result<SipStreams> connect(std::unique_ptr<SipConnector> connector) {
        return run(connect_with(std::move(connector)));
    }

    Result<Received> recv(SipReceiver& receiver) { return run(receiver.recv()); }
    Status send(SipSender& sender, std::string text) { return run(sender.send(std::move(text))); }

private:
    static awaitable<Result<SipStreams>> connect_with(std::unique_ptr<SipConnector> connector) {
        co_return co_await connector->connect();
    }

    template <class T>
    static awaitable<void> store(awaitable<T> body, std::optional<T>* out) {
        out->emplace(co_await std::move(body));
    }

    std::unique_ptr<runtime::Runtime> runtime_;
};

// The text of a receive, "end of stream", "over-size message of <n> bytes: <head>" or "error: <text>".
inline std::string describe(const Result<Received>& received) {
    if (!received.ok()) return "error: " + received.error().detail;
    if (std::holds_alternative<EndOfStream>(received.value())) return "end of stream";
    if (const auto* refused = std::get_if<OversizedMessage>(&received.value()))
        return "over-size message of " + std::to_string(refused->size) + " bytes: " + refused->head;
    return std::get<std::string>(received.value());
}

inline std::string sip_message(std::string_view call_id, std::string_view body = "") {
    return "OPTIONS sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS a.invalid;branch=z9hG4bK" + std::string(call_id) +
           "\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

}  // namespace velmara::sip::testing
