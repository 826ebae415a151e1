/*
 * Gives tests blocking, test-thread access to a coroutine-based media session and to the network
 * around it. run_task is the bridge: open_session, start and stop each wrap one session coroutine
 * in it and return only once the coroutine has finished on the core runtime. UdpPeer plays the
 * remote side with raw sockets, sending packets built by make_rtp and decoding what arrives with
 * read_rtp. RecordingSink and ScriptedSource are packed by endpoints into the AudioEndpoints
 * passed to open_session, so a test can script outgoing audio and wait for incoming frames.
 */
#pragma once
// Test support for the media session: running coroutines on the core runtime from a test thread,
// a plain UDP peer on loopback, RTP bytes, and audio ends that record or script what they do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/media/audio/audio_device.hpp"
#include "core/media/sdp.hpp"
#include "core/media/session/media_session.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::media::testing {

// Runs `body` as a task on the core runtime and blocks the test thread until it ends.
template <class T>
T run_task(boost::asio::awaitable<T> body) {
    auto rt = runtime::core_runtime();
    EXPECT_TRUE(rt.ok());
    std::optional<T> out;
    // The lambda captures nothing, so its coroutine depends only on its two arguments. The body is
    // moved in and `out` is reached through the pointer, which stays valid because `out` lives in
    // this frame until value_within returns.
    auto wrapper = [](boost::asio::awaitable<T> inner, std::optional<T>* result) -> boost::asio::awaitable<void> {
        result->emplace(co_await std::move(inner));
    };
    runtime::TaskHandle task = rt.value()->spawn(wrapper(std::move(body), &out));
    return velmara::testing::value_within(task, out, "the task run by the test");
}

// Sets or removes one environment variable for a scope and puts back its earlier state on
// destruction; a null value removes it. Copying is deleted so the restore runs only once.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string before setenv/unsetenv run, since those calls may
        // overwrite the buffer that getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

inline SocketAddress loopback_address(std::uint16_t port, std::uint8_t last_octet = 1) {
    SocketAddress out;
    out.bytes = {127, 0, 0, last_octet};
    out.port = port;
    return out;
}

struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::uint16_t from_port = 0;
    std::chrono::steady_clock::time_point at;
};

// A UDP socket on a loopback address (127.0.0.x), driven by plain system calls so that the peer
// shares nothing with the code under test.
class UdpPeer {
public:
    // Binding to port 0 lets the kernel choose a free port, and getsockname then reads that port
    // back into address_.
    explicit UdpPeer(std::uint8_t last_octet = 1) : address_(loopback_address(0, last_octet)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // OR-ing the last octet into 0x7F000000 forms 127.0.0.x; last_octet 3 gives 127.0.0.3.
        local.sin_addr.s_addr = htonl(0x7F000000u | last_octet);
        local.sin_port = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) ADD_FAILURE() << "bind failed";
        socklen_t len = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
        address_.port = ntohs(local.sin_port);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return address_.port; }
    SocketAddress address() const { return address_; }
    int fd() const { return fd_; }

    void send_to(std::uint16_t port, std::span<const std::uint8_t> bytes) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(0x7F000001u);
        to.sin_port = htons(port);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    // Returns nullopt on timeout or on a poll or recvfrom error. Only the sender's port is kept,
    // and `at` is stamped when the datagram is read, not when it arrived.
    std::optional<Datagram> receive(std::chrono::milliseconds limit) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        // Under UDP semantics, any part of a datagram beyond 2048 bytes is discarded by recvfrom.
        std::vector<std::uint8_t> buffer(2048);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return Datagram{std::move(buffer), ntohs(from.sin_port), std::chrono::steady_clock::now()};
    }

    // Everything that arrives within `span`.
    std::vector<Datagram> collect(std::chrono::milliseconds span) const {
        std::vector<Datagram> out;
        const auto end = std::chrono::steady_clock::now() + span;
        for (;;) {
            // The remaining time is recomputed on each pass, so the loop always runs for the whole
            // span even after traffic stops; a span of 0 collects nothing.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (auto d = receive(left)) out.push_back(std::move(*d));
        }
        return out;
    }

    // Empties the receive queue.
    void drain() const {
        // A zero timeout makes poll return at once, so the loop ends at the first empty check.
        while (receive(std::chrono::milliseconds(0))) {
        }
    }

private:
    SocketAddress address_;
    int fd_ = -1;
};

struct RtpFields {
    std::uint8_t first_byte = 0;
    bool marker = false;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::vector<std::uint8_t> payload;
};

// Reads the fixed header by hand (independently of the code under test).
inline RtpFields read_rtp(const std::vector<std::uint8_t>& b) {
    RtpFields f;
    // Input shorter than the 12-byte fixed header yields all-zero fields and an empty payload.
    if (b.size() < 12) return f;
    f.first_byte = b[0];
    // Byte 1 splits into the marker (top bit) and the payload type (low 7 bits); 0xE0 gives marker
    // true and type 96.
    f.marker = (b[1] & 0x80) != 0;
    f.payload_type = b[1] & 0x7F;
    // Big-endian: bytes 0x01 0x02 give sequence 258.
    f.sequence = static_cast<std::uint16_t>(b[2] << 8 | b[3]);
    f.timestamp = static_cast<std::uint32_t>(b[4]) << 24 | static_cast<std::uint32_t>(b[5]) << 16 |
                  static_cast<std::uint32_t>(b[6]) << 8 | b[7];
    f.ssrc = static_cast<std::uint32_t>(b[8]) << 24 | static_cast<std::uint32_t>(b[9]) << 16 |
             static_cast<std::uint32_t>(b[10]) << 8 | b[11];
    // Everything after byte 12 counts as payload, including any CSRC list or extension announced
    // in first_byte.
    f.payload.assign(b.begin() + 12, b.end());
    return f;
}

// The vector is zero-filled, so the timestamp bytes 4 to 7 stay 0. 0x80 marks version 2 with no
// padding, extension or CSRCs. The marker bit is set only if payload_type itself has its high bit
// set.
inline std::vector<std::uint8_t> make_rtp(std::uint8_t payload_type, std::uint16_t sequence,
                                          const std::vector<std::uint8_t>& payload, std::uint32_t ssrc = 0x01020304) {
    std::vector<std::uint8_t> b(12 + payload.size());
    b[0] = 0x80;
    b[1] = payload_type;
    b[2] = static_cast<std::uint8_t>(sequence >> 8);
    b[3] = static_cast<std::uint8_t>(sequence);
    b[8] = static_cast<std::uint8_t>(ssrc >> 24);
    b[9] = static_cast<std::uint8_t>(ssrc >> 16);
    b[10] = static_cast<std::uint8_t>(ssrc >> 8);
    b[11] = static_cast<std::uint8_t>(ssrc);
    std::copy(payload.begin(), payload.end(), b.begin() + 12);
    return b;
}

// A sink that keeps every frame pushed to it.
class RecordingSink final : public AudioSink {
public:
    void push_frame(std::span<const std::int16_t> samples) override {
        std::lock_guard lock(mutex_);
        // The span does not own its samples, so they are copied into a new frame.
        frames_.emplace_back(samples.begin(), samples.end());
        // The notification follows the append while the lock is held, so wait_for sees the new
        // size when it wakes.
        changed_.notify_all();
    }
    std::vector<std::vector<std::int16_t>> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    // Returns true once at least `count` frames exist. The predicate also covers frames that
    // arrived before the call and spurious wakeups.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::vector<std::int16_t>> frames_;
};

// A source whose frames come from a function of the call number (0, 1, ...).
class ScriptedSource final : public AudioSource {
public:
    using Script = std::function<std::vector<std::int16_t>(std::uint64_t call)>;
    explicit ScriptedSource(Script script) : script_(std::move(script)) {}
    std::vector<std::int16_t> next_frame() override {
        std::uint64_t call;
        {
            std::lock_guard lock(mutex_);
            // The call number is taken under the lock, but the script runs outside it, so a slow
            // script does not block calls(). Concurrent callers get distinct numbers but may
            // return in either order.
            call = calls_++;
        }
        return script_(call);
    }
    std::uint64_t calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Script script_;
    mutable std::mutex mutex_;
    std::uint64_t calls_ = 0;
};

inline AudioEndpoints endpoints(std::shared_ptr<AudioSource> source, std::shared_ptr<AudioSink> sink) {
    // The third member is left null.
    return {std::move(source), std::move(sink), nullptr};
}

inline std::unique_ptr<RtpMediaSession> open_session(AudioEndpoints audio) {
    auto opened = run_task(RtpMediaSession::open(std::move(audio)));
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().to_string());
    return std::move(opened.value());
}

// Runs start to completion on the runtime and returns its Status to the test thread; stop below
// works the same way.
inline Status start(RtpMediaSession& session, SocketAddress remote, std::uint8_t payload_type) {
    return run_task(session.start(remote, payload_type));
}

inline Status stop(RtpMediaSession& session) { return run_task(session.stop()); }

}  // namespace velmara::media::testing
