// The RTP media session and its factory: socket, audio ends, and the one media task while started.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#ifdef __linux__
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/common/log.hpp"
#include "core/media/session/media_session.hpp"
#include "core/media/session/media_tasks.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/runtime.hpp"

namespace velmara::media {

namespace asio = boost::asio;
using udp = asio::ip::udp;

struct RtpMediaSession::Impl {
    SocketAddress local_addr;
    std::shared_ptr<udp::socket> socket;
    std::shared_ptr<AudioSource> source;
    std::shared_ptr<AudioSink> sink;
    std::shared_ptr<AudioDevice> device;  // told the media format at start
    std::shared_ptr<SharedRtpState> state = std::make_shared<SharedRtpState>();
    std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<StreamTarget> target = std::make_shared<StreamTarget>();

    struct Running {
        runtime::WatchSender<bool> stop;
        runtime::TaskHandle task;
    };
    // Serialises start and stop; taken before the state's lock, never held across a wait.
    std::mutex task_mutex;
    std::optional<Running> running;
    // The keys' way to the live task of the current run; none while no live task runs.
    std::shared_ptr<EventQueue> events;
};

RtpMediaSession::RtpMediaSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping the stop sender closes the stop signal: a task still running ends on its own and
// releases its shares of the socket and the audio ends. Closing the audio devices waits for the
// audio system, seconds on a loaded machine: the session's shares of them go on a thread of their
// own, so no runtime worker (and no SIP message behind it) waits for the close.
RtpMediaSession::~RtpMediaSession() {
    if (!impl_->device) return;
    std::shared_ptr<AudioDevice> device = std::move(impl_->device);
    std::shared_ptr<AudioSource> source = std::move(impl_->source);
    std::shared_ptr<AudioSink> sink = std::move(impl_->sink);
    try {
        std::thread([device = std::move(device), source = std::move(source), sink = std::move(sink)]() mutable {
            source.reset();
            sink.reset();
            device.reset();
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: the shares go here, waiting for the close.
    }
}

asio::awaitable<Result<std::unique_ptr<RtpMediaSession>>> RtpMediaSession::open(AudioEndpoints audio) {
    auto socket = std::make_shared<udp::socket>(media_socket_executor());
    boost::system::error_code ec;
    socket->open(udp::v4(), ec);
    if (!ec) socket->bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return CoreError::actor(fmt::format("failed to bind RTP socket: {}", ec.message()));
    const udp::endpoint local = socket->local_endpoint(ec);
    if (ec) co_return CoreError::actor(fmt::format("failed to read RTP local addr: {}", ec.message()));
    // Sends then never hold a runtime thread; a full socket buffer is awaited instead.
    socket->non_blocking(true, ec);
#ifdef __linux__
    // An unconnected UDP socket hears of ICMP errors only through its error queue: a far end
    // whose port has closed is told by them (the live call counts and empties the queue).
    const int on = 1;
    if (::setsockopt(socket->native_handle(), SOL_IP, IP_RECVERR, &on, sizeof on) != 0)
        log::warn(kMediaSessionLogTarget, "RTP socket will not report unreachable ports");
#endif

    auto impl = std::make_unique<Impl>();
    impl->local_addr = to_socket_address(local);
    impl->socket = std::move(socket);
    impl->source = std::move(audio.source);
    impl->sink = std::move(audio.sink);
    impl->device = std::move(audio.device);
    co_return std::unique_ptr<RtpMediaSession>(new RtpMediaSession(std::move(impl)));
}

std::uint16_t RtpMediaSession::local_port() const { return impl_->local_addr.port; }

SocketAddress RtpMediaSession::local_addr() const { return impl_->local_addr; }

RtpSessionState RtpMediaSession::counters() const {
    std::lock_guard lock(impl_->state->mutex);
    return impl_->state->counters;
}

void RtpMediaSession::set_muted(bool muted) { impl_->muted->store(muted, std::memory_order_relaxed); }

void RtpMediaSession::redirect(SocketAddress remote, bool sending) {
    StreamTarget& target = *impl_->target;
    std::lock_guard lock(target.mutex);
    if (target.remote == remote && target.sending == sending) return;
    target.remote = remote;
    target.sending = sending;
    ++target.version;
    log::info(kMediaSessionLogTarget, "RTP stream redirected",
              {{"remote_addr", remote.to_string()}, {"sending", sending ? "true" : "false"}});
}

runtime::OneShotReceiver<Status> RtpMediaSession::send_event(std::uint8_t event, std::uint8_t payload_type) {
    std::shared_ptr<EventQueue> events;
    {
        std::lock_guard task_lock(impl_->task_mutex);
        events = impl_->events;
    }
    if (!events) return MediaSession::send_event(event, payload_type);
    auto [sender, receiver] = runtime::one_shot<Status>();
    std::lock_guard lock(events->mutex);
    if (events->closed) {
        sender.send(CoreError::actor("the key was not sent: the call's media stopped"));
    } else {
        events->waiting.push_back({event, payload_type, std::move(sender)});
    }
    return std::move(receiver);
}

asio::awaitable<Status> RtpMediaSession::start(SocketAddress remote, std::uint8_t payload_type) {
    const auto executor = co_await asio::this_coro::executor;
    Impl& s = *impl_;
    std::lock_guard task_lock(s.task_mutex);
    if (s.running) co_return CoreError::actor("RTP session already started");
    const std::optional<RtpMediaProfile> profile = rtp_media_profile(payload_type);
    if (!profile) {
        co_return CoreError::actor(fmt::format("unsupported RTP payload type {}; expected PCMU ({}) or G722 ({})",
                                               payload_type, 0, 9));
    }
    if (s.device) s.device->set_media_format(profile->media_sample_rate, profile->frame_samples);
    {
        std::lock_guard state_lock(s.state->mutex);
        s.state->counters = {};
    }
    auto [stop_sender, stop_receiver] = runtime::watch(false);
    runtime::TaskHandle task;
    if (env_flag("VELMARA_AUDIO_LOOPBACK")) {
        task = runtime::spawn(executor, loopback_task({s.source, s.sink, s.state, *profile, std::move(stop_receiver)}));
    } else {
        {
            std::lock_guard target_lock(s.target->mutex);
            s.target->remote = remote;
            ++s.target->version;
        }
        s.events = std::make_shared<EventQueue>();
        task = runtime::spawn(executor, live_call_task({s.socket, s.source, s.sink, s.state, s.muted, s.target, *profile,
                                                        std::move(stop_receiver),
                                                        std::make_shared<NoopActivityHook>(), s.events}));
    }
    s.running.emplace(Impl::Running{std::move(stop_sender), std::move(task)});
    log::info(kMediaSessionLogTarget, "RTP session started",
              {{"local_addr", s.local_addr.to_string()},
               {"remote_addr", remote.to_string()},
               {"payload_type", std::to_string(profile->payload_type)},
               {"media_sample_rate", std::to_string(profile->media_sample_rate)},
               {"frame_samples", std::to_string(profile->frame_samples)},
               {"timestamp_step", std::to_string(profile->timestamp_step)}});
    co_return ok_status();
}

asio::awaitable<Status> RtpMediaSession::stop() {
    std::optional<Impl::Running> running;
    {
        std::lock_guard task_lock(impl_->task_mutex);
        running.swap(impl_->running);
        impl_->events.reset();
    }
    if (running) {
        running->stop.send(true);  // refused when the task has already ended and dropped its receiver
        const runtime::JoinResult ended = co_await running->task.join();
        if (!ended.completed()) {
            co_return CoreError::actor(fmt::format("RTP session task failed: {}", ended.error->to_string()));
        }
    }
    running.reset();
    const RtpSessionState counts = counters();
    log::info(kMediaSessionLogTarget, "RTP session stopped",
              {{"frames_sent", std::to_string(counts.frames_sent)},
               {"frames_received", std::to_string(counts.frames_received)}});
    co_return ok_status();
}

// ---------------------------------------------------------------------------------------------

namespace {

// The device open waits up to its time limit for the audio system: run it on a thread of its own
// so that no runtime worker is held meanwhile.
asio::awaitable<AudioEndpoints> open_audio_off_runtime(const RtpMediaFactory::Options& options) {
    auto [sender, receiver] = runtime::one_shot<AudioEndpoints>();
    try {
        std::thread([sender = std::move(sender), host = options.audio_host,
                     limit = options.audio_open_limit]() mutable {
            sender.send(open_audio_or_fallback(host, limit));
        }).detach();
    } catch (const std::exception&) {
        // No thread to be had: open here rather than not at all.
        co_return open_audio_or_fallback(options.audio_host, options.audio_open_limit);
    }
    std::optional<AudioEndpoints> audio = co_await receiver.receive();
    if (!audio) co_return tone_and_discard();
    co_return std::move(*audio);
}

}  // namespace

RtpMediaFactory::RtpMediaFactory() = default;
RtpMediaFactory::RtpMediaFactory(Options options) : options_(std::move(options)) {}

asio::awaitable<Result<std::unique_ptr<RtpMediaSession>>> RtpMediaFactory::open_rtp_session() {
    // Plain statements around the co_await: GCC 12 mis-destroys temporaries of a conditional
    // expression that contains one.
    AudioEndpoints audio;
    if (env_flag("VELMARA_AUDIO_TONE")) {
        audio = tone_and_discard();
    } else {
        audio = co_await open_audio_off_runtime(options_);
    }
    if (audio.open_error && options_.on_audio_fallback) options_.on_audio_fallback(*audio.open_error);
    auto opened = co_await RtpMediaSession::open(std::move(audio));
    co_return opened;
}

asio::awaitable<Result<std::unique_ptr<MediaSession>>> RtpMediaFactory::open_session() {
    auto opened = co_await open_rtp_session();
    if (!opened) co_return opened.take_error();
    co_return std::unique_ptr<MediaSession>(std::move(opened.value()));
}

}  // namespace velmara::media
