#pragma once
// A private PulseAudio server for tests that cross into a real sound server (started and stopped
// by scripts/pulse-test-env.sh), with a real-time microphone feeder and a speaker recorder (parec
// on the null sink's monitor). Setting it up points this process's ALSA and PulseAudio clients at
// the server (XDG_RUNTIME_DIR, HOME with its .asoundrc, PULSE_SERVER).
//
//   auto env = velmara::testing::PulseTestEnv::start();   // fails the test loudly when it cannot
//   velmara::testing::MicFeeder mic(*env);                 // silence until set_signal()
//   velmara::testing::SpeakerRecorder speaker(*env);       // start before playing; let it settle

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

#if defined(__SANITIZE_THREAD__)
// libpulse (reached through ALSA's pulse plugin) synchronises its threads with its own atomics,
// which ThreadSanitizer cannot see in an uninstrumented library. Only reports with a libpulse frame
// are dropped; the device's callbacks never run on libpulse's threads. Weak, so every test file of a
// program may include this header.
extern "C" __attribute__((weak)) const char* __tsan_default_suppressions() {
    return "race:libpulse.so\n"
           "race:libpulsecommon\n";
}
#endif

namespace velmara::testing {

class PulseTestEnv {
public:
    // Null (with a test failure) when the server cannot be started.
    static std::unique_ptr<PulseTestEnv> start() {
        char pattern[] = "/tmp/velmara-pulse-XXXXXX";
        if (!mkdtemp(pattern)) {
            ADD_FAILURE() << "cannot make a temporary folder";
            return nullptr;
        }
        auto env = std::unique_ptr<PulseTestEnv>(new PulseTestEnv(pattern));
        const std::string command = script() + " start " + env->dir_ + " " + std::to_string(getpid()) + " 2>&1";
        FILE* out = popen(command.c_str(), "r");
        if (!out) {
            ADD_FAILURE() << "cannot run " << command;
            return nullptr;
        }
        std::string text;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, out)) text += buffer;
        const int status = pclose(out);
        if (status != 0) {
            ADD_FAILURE() << "the private PulseAudio server did not start:\n" << text;
            return nullptr;
        }
        std::size_t at = 0;
        while (at < text.size()) {
            const std::size_t end = text.find('\n', at);
            const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
            at = end == std::string::npos ? text.size() : end + 1;
            const std::size_t eq = line.find('=');
            if (eq != std::string::npos) env->values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
        for (const char* key : {"XDG_RUNTIME_DIR", "HOME", "PULSE_SERVER"}) setenv(key, env->value(key).c_str(), 1);
        env->started_ = true;
        return env;
    }

    ~PulseTestEnv() {
        if (std::getenv("VELMARA_PULSE_KEEP")) return;  // leave the server and its log for a look
        if (started_) {
            const std::string command = script() + " stop " + dir_;
            if (std::system(command.c_str()) != 0) ADD_FAILURE() << "stopping the PulseAudio server failed";
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    std::string value(const std::string& key) const {
        auto it = values_.find(key);
        return it == values_.end() ? std::string() : it->second;
    }
    std::string mic_fifo() const { return value("VELMARA_PULSE_MIC_FIFO"); }
    int mic_rate() const { return std::atoi(value("VELMARA_PULSE_MIC_RATE").c_str()); }
    std::string speaker_monitor() const { return value("VELMARA_PULSE_SPEAKER_MONITOR"); }
    int speaker_rate() const { return std::atoi(value("VELMARA_PULSE_SPEAKER_RATE").c_str()); }
    const std::string& dir() const { return dir_; }

private:
    explicit PulseTestEnv(std::string dir) : dir_(std::move(dir)) {}
    static std::string script() { return std::string(VELMARA_SOURCE_DIR) + "/scripts/pulse-test-env.sh"; }

    std::string dir_;
    std::map<std::string, std::string> values_;
    bool started_ = false;
};

// Writes the microphone's signal into the pipe source in real time (10 ms a write), like a sound
// card would: silence until set_signal(). The signal gets the running sample index.
class MicFeeder {
public:
    using Signal = std::function<std::int16_t(std::uint64_t)>;

    explicit MicFeeder(const PulseTestEnv& env) : rate_(env.mic_rate()) {
        // Non-blocking: while nobody records, the pipe source reads nothing and, like a sound card's
        // microphone, the audio of that time is lost instead of arriving late in one burst.
        fd_ = ::open(env.mic_fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) {
            ADD_FAILURE() << "cannot open the microphone FIFO " << env.mic_fifo();
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~MicFeeder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    void set_signal(Signal signal) {
        std::lock_guard lock(mutex_);
        signal_ = std::move(signal);
    }

private:
    void run() {
        using clock = std::chrono::steady_clock;
        const auto start = clock::now();
        std::uint64_t written = 0;
        // Writes of at most PIPE_BUF bytes are all or nothing, so samples never split.
        constexpr std::size_t kChunk = 2048;
        std::vector<std::int16_t> chunk(kChunk);
        while (!stop_) {
            const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(clock::now() - start);
            // Keep 20 ms ahead of the clock so the source never starves.
            const std::uint64_t due = (elapsed.count() + 20000) * static_cast<std::uint64_t>(rate_) / 1000000;
            while (written < due) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(due - written, kChunk));
                {
                    std::lock_guard lock(mutex_);
                    for (std::size_t i = 0; i < n; ++i) chunk[i] = signal_ ? signal_(written + i) : 0;
                }
                const ssize_t put = ::write(fd_, chunk.data(), n * sizeof(std::int16_t));
                if (put < 0 && errno != EAGAIN) return;
                written += n;  // written or lost, time moves on
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int rate_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    Signal signal_;
    std::thread thread_;
};

// Records the speaker (the null sink's monitor) as mono 16-bit samples at the speaker rate. An idle
// null sink runs far ahead of real time and holds back what is played into it, so the recorder
// waits until audio flows, and while recording a second player keeps the sink busy with silence
// (mixing it in changes nothing).
class SpeakerRecorder {
public:
    explicit SpeakerRecorder(const PulseTestEnv& env)
        : rate_(env.speaker_rate()), file_(env.dir() + "/speaker-" + std::to_string(counter()++) + ".raw") {
        recorder_ = spawn({"parec", "--device=" + env.speaker_monitor(), "--raw", "--format=s16le",
                           "--rate=" + std::to_string(rate_), "--channels=1", "--latency-msec=20"},
                          "", file_);
        silence_ = spawn({"pacat", "--raw", "--format=s16le", "--rate=" + std::to_string(rate_), "--channels=1",
                          "--latency-msec=20"},
                         "/dev/zero", "");
        // A fresh or idle null sink can take a second or two before its monitor delivers anything.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::error_code error;
        while (std::filesystem::file_size(file_, error) < static_cast<std::uintmax_t>(rate_) / 5 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (std::filesystem::file_size(file_, error) < static_cast<std::uintmax_t>(rate_) / 5)
            ADD_FAILURE() << "the speaker's monitor delivers nothing";
    }
    ~SpeakerRecorder() { stop(); }

    // Stops recording and returns everything recorded.
    std::vector<std::int16_t> stop() {
        for (pid_t* pid : {&silence_, &recorder_}) {
            if (*pid <= 0) continue;
            ::kill(*pid, SIGINT);
            // A recorder that does not stop on its interrupt within 5 s is killed and named.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(*pid, nullptr, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ADD_FAILURE() << "the speaker's recorder (pid " << *pid << ") did not stop within 5 s: killing it";
                    ::kill(*pid, SIGKILL);
                    ::waitpid(*pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            *pid = -1;
        }
        std::ifstream in(file_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::int16_t> samples(bytes.size() / 2);
        std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
        return samples;
    }

    int rate() const { return rate_; }

private:
    // Runs a pulseaudio-utils program with stdin or stdout redirected to files when given.
    static pid_t spawn(std::vector<std::string> args, const std::string& in, const std::string& out) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
        if (!out.empty()) posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            ADD_FAILURE() << "cannot start " << args[0] << " (pulseaudio-utils)";
            return -1;
        }
        return pid;
    }

    static int& counter() {
        static int n = 0;
        return n;
    }

    int rate_;
    std::string file_;
    pid_t recorder_ = -1;
    pid_t silence_ = -1;
};

}  // namespace velmara::testing
