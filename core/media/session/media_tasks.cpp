// The live-call and loopback media tasks.
//
// A task is a coroutine that starts a media loop and waits for its end. The loop's event sources
// (stop signal, 20 ms media tick, datagram receive, 5 s health tick) stay armed; each completion
// marks its source ready and the loop handles the ready events one pass at a time, the search
// starting at a random source so that none is starved. Completions run on whichever runtime
// thread the system delivers them to, serialised by the loop's one lock rather than a strand: a
// strand's hand-over allocates now and then, and the media path allocates nothing per packet.
// Buffers are made once per task, and every source owns the memory of its one outstanding
// operation.

#include "core/media/session/media_tasks.hpp"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#ifdef __linux__
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/common/log.hpp"
#include "core/media/g711.hpp"
#include "core/media/g722.hpp"
#include "core/media/rtp.hpp"
#include "core/media/session/media_loop.hpp"

namespace velmara::media {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

udp::endpoint to_endpoint(const SocketAddress& address) {
    if (address.is_v6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), address.bytes.data(), bytes.size());
        return {asio::ip::address_v6(bytes), address.port};
    }
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), address.bytes.data(), bytes.size());
    return {asio::ip::address_v4(bytes), address.port};
}

SocketAddress to_socket_address(const udp::endpoint& endpoint) {
    SocketAddress out;
    out.port = endpoint.port();
    const auto address = endpoint.address();
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        if (v6.is_v4_mapped()) {
            const auto bytes = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes();
            std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
            return out;
        }
        out.is_v6 = true;
        const auto bytes = v6.to_bytes();
        std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
        return out;
    }
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(out.bytes.data(), bytes.data(), bytes.size());
    return out;
}

asio::io_context::executor_type io_executor_of(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
        return strand->get_inner_executor();
    }
    if (const auto* io = executor.target<asio::io_context::executor_type>()) return *io;
    throw std::logic_error("media needs an io_context executor");
}

namespace {

// The media thread's io_context. Its thread is never joined: the process leaves without static
// destructors (exit_process), as with the core runtime.
struct MediaIoThread {
    asio::io_context context{1};  // one thread: no hand-offs between threads
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
    bool running = false;

    MediaIoThread() {
        try {
            std::thread([this] {
                // Named from inside, before it runs anything.
                pthread_setname_np(pthread_self(), "velmara-media");
                // It feeds the speaker's queue of a few frames: late by more, the call goes silent.
                (void)raise_to_audio_priority("media");
                context.run();
            }).detach();
            running = true;
        } catch (const std::system_error& e) {
            log::error(kMediaSessionLogTarget, "no media thread; media runs on the core runtime",
                       {{"error", e.what()}});
        }
    }
};

}  // namespace

asio::io_context::executor_type media_io_executor(const asio::any_io_executor& fallback) {
    static MediaIoThread* const media = new MediaIoThread();  // never destroyed
    return media->running ? media->context.get_executor() : io_executor_of(fallback);
}

asio::io_context::executor_type media_socket_executor() {
    static asio::io_context* const unwatched = new asio::io_context(1);  // never run, never destroyed
    return unwatched->get_executor();
}

namespace {

constexpr std::size_t kReceiveBufferBytes = 1500;

// The unpredictable numbers a media task starts with (the stream's SSRC, first sequence number and
// timestamp, and which event kind its loop serves first), from OpenSSL's generator as the SIP
// layer's tokens are. A generator that cannot give one fails the task with a clear error: asked
// again and again (the kernel's getrandom under a policy that refuses it), a runtime thread would spin.
std::uint32_t random_u32() {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
        const std::string text = "RTP media could not draw a random number: OpenSSL's generator failed";
        log::error(kMediaSessionLogTarget, text);
        throw std::runtime_error(text);
    }
    return value;
}

// Memory for the one operation a source has outstanding. Allocation and release alternate,
// possibly on different threads, never at the same time.
class HandlerMemory {
public:
    HandlerMemory() = default;
    HandlerMemory(const HandlerMemory&) = delete;
    HandlerMemory& operator=(const HandlerMemory&) = delete;

    void* allocate(std::size_t size) {
        if (size <= sizeof storage_ && !in_use_.exchange(true, std::memory_order_acquire)) return storage_;
        return ::operator new(size);
    }
    void deallocate(void* pointer) {
        if (pointer == storage_) {
            in_use_.store(false, std::memory_order_release);
        } else {
            ::operator delete(pointer);
        }
    }

private:
    alignas(std::max_align_t) unsigned char storage_[512];
    std::atomic<bool> in_use_{false};
};

template <class T>
class HandlerAllocator {
public:
    using value_type = T;
    explicit HandlerAllocator(HandlerMemory* memory) : memory_(memory) {}
    template <class U>
    HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

    T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(n * sizeof(T))); }
    void deallocate(T* pointer, std::size_t) { memory_->deallocate(pointer); }

    template <class U>
    bool operator==(const HandlerAllocator<U>& other) const noexcept {
        return memory_ == other.memory_;
    }

private:
    template <class>
    friend class HandlerAllocator;
    HandlerMemory* memory_;
};

// The fair choice among ready events needs no cryptographic strength: xorshift, seeded per task.
class FairStart {
public:
    explicit FairStart(std::uint32_t seed) : state_(seed == 0 ? 0x9E3779B9u : seed) {}
    std::size_t next(std::size_t n) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_ % n;
    }

private:
    std::uint32_t state_;
};

// Datagrams are no event of their own: the live call takes them off the socket at each tick.
enum class MediaEvent : std::size_t { Stop = 0, Tick = 1, Health = 2 };
constexpr std::size_t kEventKinds = 3;

// The event sources of one media task and the passes that handle them, under the loop's lock.
// Completion handlers hold a share of the loop, so it outlives the task body until every
// cancelled operation has come back.
class MediaLoop : public std::enable_shared_from_this<MediaLoop> {
public:
    MediaLoop(const asio::any_io_executor& task_executor, std::shared_ptr<udp::socket> socket,
              runtime::WatchReceiver<bool> stop, bool with_health)
        : socket_(std::move(socket)),
          task_executor_(task_executor),
          stop_(std::move(stop)),
          with_health_(with_health),
          tick_timer_(media_io_executor(task_executor)),
          health_timer_(tick_timer_.get_executor()),
          fair_(random_u32()) {
        auto [sender, receiver] = runtime::one_shot<bool>();
        done_sender_ = std::move(sender);
        done_receiver_ = std::move(receiver);
    }
    virtual ~MediaLoop() = default;
    MediaLoop(const MediaLoop&) = delete;
    MediaLoop& operator=(const MediaLoop&) = delete;

    // Starts the loop and waits for its end: its stop signal, or the task being aborted.
    static asio::awaitable<void> run(std::shared_ptr<MediaLoop> loop) {
        {
            std::lock_guard lock(loop->mutex_);
            loop->start(MediaClock::now());
        }
        try {
            co_await loop->done_receiver_.wait();
        } catch (...) {
            std::lock_guard lock(loop->mutex_);
            loop->finish();
            throw;
        }
        std::exception_ptr failure;
        {
            std::lock_guard lock(loop->mutex_);
            // Taken out, so that the loop (released later, by whichever handler holds it last, on
            // any thread) never shares the exception the task's joiner is reading.
            failure = std::exchange(loop->failure_, nullptr);
        }
        if (failure) std::rethrow_exception(failure);
    }

protected:
    virtual void on_tick(MediaClock::time_point due) = 0;
    virtual void on_health() {}
    virtual void on_finish() {}

    // Gives a completion handler the source's own memory.
    template <class F>
    static auto with_memory(HandlerMemory& memory, F&& f) {
        return asio::bind_allocator(HandlerAllocator<void>(&memory), std::forward<F>(f));
    }

    // Where the loop's timers run: the media thread.
    asio::any_io_executor timer_executor() { return tick_timer_.get_executor(); }

    template <class Derived>
    std::shared_ptr<Derived> self() {
        return std::static_pointer_cast<Derived>(shared_from_this());
    }

    // Handles the ready events, one pass each, unless a pass is still waiting (a send). Lock held.
    void process_ready() {
        while (!busy_ && !closed_) {
            const std::optional<MediaEvent> event = take_ready();
            if (!event) return;
            switch (*event) {
                case MediaEvent::Stop:
                    if (stop_closed_ || stop_value_) {
                        finish();
                        return;
                    }
                    arm_stop();
                    break;
                case MediaEvent::Tick: {
                    const auto due = tick_due_;
                    tick_due_ = next_media_deadline(due);
                    arm_tick();
                    on_tick(due);
                    break;
                }
                case MediaEvent::Health:
                    health_due_ = next_health_deadline(health_due_, MediaClock::now());
                    arm_health();
                    on_health();
                    break;
            }
        }
    }

    // process_ready(), ending the task with whatever a pass threw (an audio end, say), as a
    // coroutine body that threw would end: the session's stop reports it.
    void process_ready_or_fail() {
        try {
            process_ready();
        } catch (...) {
            failure_ = std::current_exception();
            finish();
        }
    }

    std::mutex mutex_;  // everything below, and the derived loops' state
    std::shared_ptr<udp::socket> socket_;
    bool busy_ = false;  // a pass is waiting for the socket; other events wait for it
    bool closed_ = false;

private:
    // Arms every source; the first media tick and the first health report are due at once.
    void start(MediaClock::time_point now) {
        tick_due_ = now;
        health_due_ = now;
        arm_stop();
        arm_tick();
        if (with_health_) arm_health();
    }

    // Ends the loop: every source is cancelled and the task body wakes up.
    void finish() {
        if (closed_) return;
        closed_ = true;
        tick_timer_.cancel();
        health_timer_.cancel();
        if (watching_stop_) stop_cancel_.emit(asio::cancellation_type::terminal);
        on_finish();
        done_sender_.send(true);
    }

    std::optional<MediaEvent> take_ready() {
        const std::size_t first = fair_.next(kEventKinds);
        for (std::size_t i = 0; i < kEventKinds; ++i) {
            const std::size_t k = (first + i) % kEventKinds;
            if (ready_[k]) {
                ready_[k] = false;
                return static_cast<MediaEvent>(k);
            }
        }
        return std::nullopt;
    }

    void mark_ready(MediaEvent event) {
        if (closed_) return;
        ready_[static_cast<std::size_t>(event)] = true;
        process_ready_or_fail();
    }

    // The stop watch is awaited by a small coroutine of its own on the task's executor. Its
    // completion names that executor too, so that a cancellation emitted from any thread reaches
    // the coroutine on its own executor.
    void arm_stop() {
        watching_stop_ = true;
        asio::co_spawn(task_executor_, watch_stop(shared_from_this()),
                       asio::bind_cancellation_slot(stop_cancel_.slot(),
                                                    asio::bind_executor(task_executor_, asio::detached)));
    }

    static asio::awaitable<void> watch_stop(std::shared_ptr<MediaLoop> self) {
        const bool alive = co_await self->stop_.changed();
        std::lock_guard lock(self->mutex_);
        self->watching_stop_ = false;
        if (alive) {
            self->stop_value_ = self->stop_.mark_seen();
        } else {
            self->stop_closed_ = true;
        }
        self->mark_ready(MediaEvent::Stop);
    }

    void arm_tick() {
        tick_timer_.expires_at(tick_due_);
        tick_timer_.async_wait(with_memory(tick_memory_, [self = shared_from_this()](error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->mutex_);
            self->mark_ready(MediaEvent::Tick);
        }));
    }

    void arm_health() {
        health_timer_.expires_at(health_due_);
        health_timer_.async_wait(with_memory(health_memory_, [self = shared_from_this()](error_code ec) {
            if (ec) return;
            std::lock_guard lock(self->mutex_);
            self->mark_ready(MediaEvent::Health);
        }));
    }

    asio::any_io_executor task_executor_;
    runtime::WatchReceiver<bool> stop_;
    const bool with_health_;
    runtime::OneShotSender<bool> done_sender_;
    runtime::OneShotReceiver<bool> done_receiver_;

    asio::steady_timer tick_timer_;
    asio::steady_timer health_timer_;
    asio::cancellation_signal stop_cancel_;
    HandlerMemory tick_memory_;
    HandlerMemory health_memory_;

    MediaClock::time_point tick_due_{};
    MediaClock::time_point health_due_{};
    bool watching_stop_ = false;
    bool stop_closed_ = false;
    bool stop_value_ = false;

    std::array<bool, kEventKinds> ready_{};
    FairStart fair_;
    std::exception_ptr failure_;
};

// Pulls one frame from the source into `frame` (cut or zero-padded to its size). A source that can
// fill the caller's buffer (next_frame_into) is asked to, so that no frame is allocated; otherwise
// the frame it returns is copied.
template <class Source>
void pull_frame(Source& source, std::span<std::int16_t> frame) {
    if constexpr (requires(Source& s, std::span<std::int16_t> out) {
                      { s.next_frame_into(out) } -> std::convertible_to<std::size_t>;
                  }) {
        const std::size_t n = std::min(source.next_frame_into(frame), frame.size());
        std::fill(frame.begin() + static_cast<std::ptrdiff_t>(n), frame.end(), std::int16_t{0});
    } else {
        const std::vector<std::int16_t> pulled = source.next_frame();
        fit_frame(pulled, frame);
    }
}

// Encodes one frame; both codecs give 160 bytes for a full 20 ms frame.
std::size_t encode_frame(AudioCodec codec, G722State& encoder, std::span<const std::int16_t> frame,
                         std::span<std::uint8_t> out) {
    if (codec == AudioCodec::Pcmu) return mulaw_encode_into(frame, out);
    return encoder.encode_into(frame, out);
}

// Decodes a whole payload (the decoder state must see every byte) into `out`; returns the samples.
std::size_t decode_payload(AudioCodec codec, G722State& decoder, std::span<const std::uint8_t> payload,
                           std::span<std::int16_t> out) {
    if (codec == AudioCodec::Pcmu) return mulaw_decode_into(payload, out);
    return decoder.decode_into(payload, out);
}

// A new stream's SSRC, then its first sequence number (the low 16 bits of a draw), then its first
// timestamp, drawn in that order.
OutboundStream draw_outbound_stream(std::uint32_t timestamp_step) {
    const std::uint32_t ssrc = random_u32();
    const auto sequence = static_cast<std::uint16_t>(random_u32() & 0xFFFF);
    const std::uint32_t timestamp = random_u32();
    return OutboundStream(ssrc, sequence, timestamp, timestamp_step);
}

float read_and_log_tx_gain() {
    const float gain = read_tx_gain();
    log::info(kMediaSessionLogTarget, "outbound gain", {{"tx_gain", fmt::format("{}", gain)}});
    return gain;
}

// The live call: one RTP packet per media tick to the remote, every accepted datagram played.
class LiveCallLoop final : public MediaLoop {
public:
    LiveCallLoop(const asio::any_io_executor& task_executor, LiveCallParams&& p)
        : MediaLoop(task_executor, p.socket, std::move(p.stop), /*with_health=*/true),
          source_(std::move(p.source)),
          sink_(std::move(p.sink)),
          state_(std::move(p.state)),
          muted_(std::move(p.muted)),
          target_(std::move(p.target)),
          profile_(p.profile),
          stream_(draw_outbound_stream(profile_.timestamp_step)),
          frame_(profile_.frame_samples),
          played_(profile_.frame_samples),
          decoded_(G722State::decoded_size(kReceiveBufferBytes)),
          payload_(profile_.frame_samples),  // 160 bytes for either codec
          packet_(kRtpHeaderSize + payload_.size()),
          gain_(read_and_log_tx_gain()),
          write_retry_(timer_executor()),
          events_(p.events ? std::move(p.events) : std::make_shared<EventQueue>()),
          train_(profile_.timestamp_step) {
        // The loop never waits inside a send or a receive: it runs on the one media thread.
        error_code ignored;
        socket_->non_blocking(true, ignored);
        follow_target();
    }

private:
    // Takes a new address or sending permission the session was given since the last tick. The
    // address the packets go to follows the far end's source (symmetric RTP) until the signalled
    // address itself changes.
    void follow_target() {
        std::lock_guard lock(target_->mutex);
        if (target_version_ == target_->version) return;
        const bool first = !target_version_;
        target_version_ = target_->version;
        sending_ = target_->sending;
        if (first || !(target_->remote == signalled_remote_)) {
            // The far end's old stream may still arrive for a while: it no longer decides where
            // ours goes.
            if (!first) moved_from_ = remote_;
            signalled_remote_ = target_->remote;
            remote_ = to_endpoint(signalled_remote_);
        }
    }

    void on_tick(MediaClock::time_point due) override {
        follow_target();
        take_datagrams();
        if (!sending_) give_up_keys("the key was not sent: the stream may not send");
        if (!sending_ || frame_too_late(due, MediaClock::now())) {
            pull_frame(*source_, frame_);  // taken and discarded, so capture stays current
            stream_.skip_frame();
            return;
        }
        pull_frame(*source_, frame_);
        if (const std::optional<EventPacket> event = next_event_packet()) {
            // The key goes in place of this tick's audio, on the same stream.
            const std::array<std::uint8_t, kTelephoneEventSize> payload = event->payload.write();
            const RtpView view{payload, event->header.timestamp, stream_.ssrc(), event->header.sequence,
                               event->header.marker, key_->payload_type};
            packet_size_ = view.write_into(packet_);
            if (event->last) {
                key_->sent.send(ok_status());
                key_.reset();
            }
            send_packet();
            return;
        }
        if (muted_ && muted_->load(std::memory_order_relaxed)) std::fill(frame_.begin(), frame_.end(), 0);
        apply_gain(frame_, gain_);
        const std::size_t payload_size = encode_frame(profile_.codec, encoder_, frame_, payload_);
        const RtpHeaderFields header = stream_.next_packet();
        const RtpView view{std::span<const std::uint8_t>(payload_.data(), payload_size),
                           header.timestamp,
                           stream_.ssrc(),
                           header.sequence,
                           header.marker,
                           profile_.payload_type};
        packet_size_ = view.write_into(packet_);
        send_packet();
    }

    // A full socket buffer is waited out, and the pass with it: no other event is handled meanwhile.
    // The socket is watched by no reactor (media_socket_executor), so the wait is a retry every
    // millisecond; a UDP send buffer is full only for moments, if ever.
    void send_packet() {
        error_code ec;
        socket_->send_to(asio::buffer(packet_.data(), packet_size_), remote_, 0, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            busy_ = true;
            write_retry_.expires_after(std::chrono::milliseconds(1));
            write_retry_.async_wait(with_memory(write_memory_, [self = self<LiveCallLoop>()](error_code wait_error) {
                std::lock_guard lock(self->mutex_);
                self->busy_ = false;
                if (self->closed_ || wait_error) return;
                self->send_packet();
                if (!self->busy_) self->process_ready_or_fail();
            }));
            return;
        }
        if (!ec) count_sent();  // a failed send is neither counted nor logged
    }

    // The next packet of the key under way, or of the next waiting key when the train is ready.
    std::optional<EventPacket> next_event_packet() {
        if (!key_ && train_.ready()) {
            std::lock_guard lock(events_->mutex);
            if (!events_->waiting.empty()) {
                key_.emplace(std::move(events_->waiting.front()));
                events_->waiting.pop_front();
                train_.begin(key_->event);
            }
        }
        return train_.on_sent_tick(stream_);
    }

    // Every key under way or waiting fails with `reason`; `close` refuses the keys queued later.
    void give_up_keys(const char* reason, bool close = false) {
        if (key_) {
            key_->sent.send(CoreError::actor(reason));
            key_.reset();
            train_.abandon();
        }
        std::lock_guard lock(events_->mutex);
        if (close) events_->closed = true;
        while (!events_->waiting.empty()) {
            events_->waiting.front().sent.send(CoreError::actor(reason));
            events_->waiting.pop_front();
        }
    }

    void count_sent() {
        std::lock_guard lock(state_->mutex);
        ++state_->counters.frames_sent;
    }

    // The datagrams that arrived since the last tick, taken here rather than each as it arrives: the
    // loop then wakes once per 20 ms instead of twice (a wake-up costs more than all of a packet's
    // work), and a datagram waits at most one tick, well within the three frames the playback
    // queue holds. At most kMaxDatagramsPerTick are taken, so that neither a flood nor a socket
    // that keeps failing holds the loop; the rest wait for the next tick.
    void take_datagrams() {
        take_error_reports();
        for (std::size_t taken = 0; taken < kMaxDatagramsPerTick; ++taken) {
            error_code ec;
            const std::size_t size = socket_->receive_from(asio::buffer(buffer_), from_, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return;
            if (ec) continue;  // receive errors are ignored (a port-unreachable report, say)
            on_datagram(from_, std::span<const std::uint8_t>(buffer_.data(), size));
        }
    }

    // The ICMP reports queued on the socket (the session turns its error queue on): each
    // port-unreachable is counted, and the queue is emptied so that it never eats into the receive
    // buffer the audio needs.
    void take_error_reports() {
#ifdef __linux__
        const int fd = socket_->native_handle();
        for (std::size_t taken = 0; taken < kMaxDatagramsPerTick; ++taken) {
            std::array<char, 256> control{};
            std::array<std::uint8_t, 64> ignored{};
            iovec part{ignored.data(), ignored.size()};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            if (::recvmsg(fd, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
            std::uint64_t unreachable = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
                if (c->cmsg_level != SOL_IP || c->cmsg_type != IP_RECVERR) continue;
                sock_extended_err report{};
                std::memcpy(&report, CMSG_DATA(c), sizeof report);
                if (report.ee_origin == SO_EE_ORIGIN_ICMP && report.ee_type == 3 && report.ee_code == 3) ++unreachable;
            }
            if (unreachable == 0) continue;
            std::lock_guard lock(state_->mutex);
            state_->counters.port_unreachable += unreachable;
        }
#endif
    }

    void on_datagram(const udp::endpoint& from, std::span<const std::uint8_t> bytes) {
        const SocketAddress source = to_socket_address(from);
        if (!accepts_rtp_source(signalled_remote_, source)) return;
        const Result<RtpView> packet = RtpView::parse(bytes);
        if (!packet.ok()) return;
        {
            std::lock_guard lock(state_->mutex);
            ++state_->counters.rtp_heard;
        }
        if (packet->payload_type != profile_.payload_type) return;
        const std::size_t samples = decode_payload(profile_.codec, decoder_, packet->payload, decoded_);
        fit_frame(std::span<const std::int16_t>(decoded_.data(), samples), played_);
        sink_->push_frame(played_);
        bool first = false;
        {
            std::lock_guard lock(state_->mutex);
            first = state_->counters.frames_received == 0;
            ++state_->counters.frames_received;
        }
        if (!moved_from_ || from != *moved_from_) remote_ = from;
        if (first) log::info(kMediaSessionLogTarget, "first inbound RTP received", {{"remote_addr", source.to_string()}});
    }

    void on_health() override {
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        {
            std::lock_guard lock(state_->mutex);
            sent = state_->counters.frames_sent;
            received = state_->counters.frames_received;
        }
        const HealthDeltas deltas = health_deltas(sent, received, last_sent_, last_received_);
        last_sent_ = sent;
        last_received_ = received;
        const std::initializer_list<log::Field> fields = {{"tx_delta", std::to_string(deltas.tx_delta)},
                                                          {"rx_delta", std::to_string(deltas.rx_delta)},
                                                          {"rx_total", std::to_string(received)}};
        if (deltas.rx_delta == 0) {
            log::warn(kMediaSessionLogTarget, "rtp health: no inbound RTP this interval (one-way?)", fields);
        } else {
            log::info(kMediaSessionLogTarget, "rtp health", fields);
        }
    }

    void on_finish() override {
        write_retry_.cancel();
        give_up_keys("the key was not sent: the call's media stopped", /*close=*/true);
        // The audio ends go with the task, not with the last late completion.
        source_.reset();
        sink_.reset();
    }

    std::shared_ptr<AudioSource> source_;
    std::shared_ptr<AudioSink> sink_;
    std::shared_ptr<SharedRtpState> state_;
    std::shared_ptr<std::atomic<bool>> muted_;
    std::shared_ptr<StreamTarget> target_;
    std::optional<std::uint64_t> target_version_;
    bool sending_ = true;
    SocketAddress signalled_remote_;
    udp::endpoint remote_;  // follows the source of the latest accepted packet
    std::optional<udp::endpoint> moved_from_;  // where the far end's media was before it moved
    const RtpMediaProfile profile_;
    OutboundStream stream_;
    G722State encoder_;
    G722State decoder_;
    std::vector<std::int16_t> frame_;
    std::vector<std::int16_t> played_;
    std::vector<std::int16_t> decoded_;
    std::vector<std::uint8_t> payload_;
    std::vector<std::uint8_t> packet_;
    std::size_t packet_size_ = 0;
    const float gain_;
    std::uint64_t last_sent_ = 0;
    std::uint64_t last_received_ = 0;
    asio::steady_timer write_retry_;
    HandlerMemory write_memory_;
    std::shared_ptr<EventQueue> events_;
    EventTrain train_;
    std::optional<EventQueue::Key> key_;  // the key the train carries
    std::array<std::uint8_t, kReceiveBufferBytes> buffer_{};  // one datagram at a time
    udp::endpoint from_;
};

// The loopback aid: every tick sends a frame of local audio through the codec to the local sink.
class LoopbackLoop final : public MediaLoop {
public:
    LoopbackLoop(const asio::any_io_executor& task_executor, LoopbackParams&& p)
        : MediaLoop(task_executor, nullptr, std::move(p.stop), /*with_health=*/false),
          source_(std::move(p.source)),
          sink_(std::move(p.sink)),
          state_(std::move(p.state)),
          profile_(p.profile),
          gain_(read_and_log_tx_gain()),
          frame_(profile_.frame_samples),
          played_(profile_.frame_samples),
          decoded_(2 * static_cast<std::size_t>(profile_.frame_samples)),
          payload_(profile_.frame_samples) {}

private:
    void on_tick(MediaClock::time_point) override {  // every tick makes a frame, however late
        pull_frame(*source_, frame_);
        apply_gain(frame_, gain_);
        const std::size_t size = encode_frame(profile_.codec, encoder_, frame_, payload_);
        const std::size_t samples =
            decode_payload(profile_.codec, decoder_, std::span<const std::uint8_t>(payload_.data(), size), decoded_);
        fit_frame(std::span<const std::int16_t>(decoded_.data(), samples), played_);
        sink_->push_frame(played_);
        std::lock_guard lock(state_->mutex);
        ++state_->counters.frames_sent;
        ++state_->counters.frames_received;
    }

    void on_finish() override {
        source_.reset();
        sink_.reset();
    }

    std::shared_ptr<AudioSource> source_;
    std::shared_ptr<AudioSink> sink_;
    std::shared_ptr<SharedRtpState> state_;
    const RtpMediaProfile profile_;
    const float gain_;
    G722State encoder_;
    G722State decoder_;
    std::vector<std::int16_t> frame_;
    std::vector<std::int16_t> played_;
    std::vector<std::int16_t> decoded_;
    std::vector<std::uint8_t> payload_;
};

}  // namespace

asio::awaitable<void> live_call_task(LiveCallParams params) {
    const std::unique_ptr<ActivityGuard> activity =
        params.activity ? params.activity->begin("Velmara live call") : nullptr;
    const auto executor = co_await asio::this_coro::executor;
    co_await MediaLoop::run(std::make_shared<LiveCallLoop>(executor, std::move(params)));
}

asio::awaitable<void> loopback_task(LoopbackParams params) {
    const auto executor = co_await asio::this_coro::executor;
    co_await MediaLoop::run(std::make_shared<LoopbackLoop>(executor, std::move(params)));
}

}  // namespace velmara::media
