#pragma once
// The two media tasks a started session runs (private to the media session and its tests): the
// live-call task, which carries the call's audio as RTP over the session's UDP socket, and the
// loopback task, which sends local audio through the codec straight back to the local sink.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/media/audio/audio_device.hpp"
#include "core/media/sdp.hpp"
#include "core/media/session/media_session.hpp"
#include "core/runtime/channels.hpp"

namespace velmara::media {

// The counters, shared by a session and its task. The lock is held only for one update or one
// report, never while waiting for anything.
struct SharedRtpState {
    mutable std::mutex mutex;
    RtpSessionState counters;
};

// Where a live call sends and whether it may: set by the session, read by its task at each tick.
struct StreamTarget {
    mutable std::mutex mutex;
    SocketAddress remote;
    bool sending = true;
    std::uint64_t version = 0;  // rises with every change
};

// Keys waiting to go as telephone events, handed by the session to its live task. Closed when the
// task ends: a key queued after that is refused at once.
struct EventQueue {
    struct Key {
        std::uint8_t event = 0;
        std::uint8_t payload_type = 0;
        runtime::OneShotSender<Status> sent;
    };
    std::mutex mutex;
    std::deque<Key> waiting;
    bool closed = false;
};

struct LiveCallParams {
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    std::shared_ptr<AudioSource> source;
    std::shared_ptr<AudioSink> sink;
    std::shared_ptr<SharedRtpState> state;
    std::shared_ptr<std::atomic<bool>> muted;
    std::shared_ptr<StreamTarget> target;  // from the remote description
    RtpMediaProfile profile;
    runtime::WatchReceiver<bool> stop;  // true or closed ends the task
    std::shared_ptr<ActivityHook> activity;
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
};

struct LoopbackParams {
    std::shared_ptr<AudioSource> source;
    std::shared_ptr<AudioSink> sink;
    std::shared_ptr<SharedRtpState> state;
    RtpMediaProfile profile;
    runtime::WatchReceiver<bool> stop;
};

// Task bodies for runtime::spawn. Each ends, with no result, when its stop signal is true or closed.
boost::asio::awaitable<void> live_call_task(LiveCallParams params);
boost::asio::awaitable<void> loopback_task(LoopbackParams params);

// The UDP endpoint of an address (the inverse of to_socket_address).
boost::asio::ip::udp::endpoint to_endpoint(const SocketAddress& address);
SocketAddress to_socket_address(const boost::asio::ip::udp::endpoint& endpoint);

// The io_context behind a task's executor (its strand), where sockets are made so that their
// completions hop only onto the strand of whoever waits on them.
boost::asio::io_context::executor_type io_executor_of(const boost::asio::any_io_executor& executor);

// Where the media path keeps its socket and timers: an io_context run by one thread of its own,
// started on first use and never stopped (as the core runtime). On it a media tick or a datagram
// wakes one thread, which does the work itself; on the runtime's pool each one woke several.
// Without a thread to be had, the io_context behind `fallback` (a task's executor).
boost::asio::io_context::executor_type media_io_executor(const boost::asio::any_io_executor& fallback);

// Where the media path makes its UDP sockets: an io_context that no thread ever runs, so that the
// descriptor sits in an epoll set nobody waits on and an arriving datagram wakes no thread. The
// sockets are used without waiting (non-blocking sends and receives); the live call takes the
// datagrams at its media ticks, once per 20 ms, instead of waking for each one.
boost::asio::io_context::executor_type media_socket_executor();

}  // namespace velmara::media
