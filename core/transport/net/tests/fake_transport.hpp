#pragma once
// In-memory SIP streams for the connection, transaction, registration and call tests: a wire whose
// far end the test plays, a fake network that hands out wires (or refuses), a scripted registrar,
// and a fixture with a private runtime.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/log.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/event.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/tests/task_wait.hpp"
#include "core/transport/net/sip_connection.hpp"
#include "core/transport/net/sip_transport.hpp"
#include "core/transport/sip_config.hpp"
#include "core/transport/sip_message.hpp"

namespace velmara::sip::fake {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Takes the next item of a queue from a thread outside the runtime.
template <class T>
std::optional<T> take(runtime::QueueReceiver<T>& queue, std::chrono::milliseconds limit = 5000ms) {
    std::optional<T> out;
    eventually([&] { return (out = queue.try_receive()).has_value() || queue.is_closed(); }, limit);
    return out;
}

// Holds the tasks that pass() while it is shut; opening it lets them all go on.
class Gate {
public:
    void shut(bool yes) {
        {
            std::lock_guard lock(mutex_);
            shut_ = yes;
        }
        if (!yes) opened_.notify_all();
    }

    awaitable<void> pass() {
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(mutex_);
                if (!shut_) co_return;
                seen = opened_.generation();
            }
            co_await opened_.wait(seen);
        }
    }

private:
    std::mutex mutex_;
    bool shut_ = false;
    runtime::detail::Event opened_;
};

// The far end of one in-memory stream. The connection side writes into `sent` and reads what the
// test delivers.
class FakeWire {
public:
    FakeWire() {
        auto [sent_tx, sent_rx] = runtime::unbounded_queue<std::string>();
        auto [in_tx, in_rx] = runtime::unbounded_queue<Result<Received>>();
        sent_tx_ = std::move(sent_tx);
        sent = std::move(sent_rx);
        incoming_ = std::move(in_tx);
        incoming_rx_ = std::move(in_rx);
    }

    // What the connection wrote, in order.
    runtime::QueueReceiver<std::string> sent;

    // The peer sends one message / fails the connection's next read / ends the stream.
    void deliver(std::string text) { incoming_.try_send(Result<Received>(Received(std::move(text)))); }
    void deliver(OversizedMessage refused) { incoming_.try_send(Result<Received>(Received(std::move(refused)))); }
    void fail_receive(std::string error) { incoming_.try_send(Result<Received>(CoreError::actor(std::move(error)))); }
    void end() { incoming_.try_send(Result<Received>(Received(EndOfStream{}))); }

    std::optional<std::string> next_sent(std::chrono::milliseconds limit = 5000ms) { return take(sent, limit); }
    // The next text that is not a keep-alive.
    std::optional<std::string> next_message(std::chrono::milliseconds limit = 5000ms) {
        for (;;) {
            std::optional<std::string> text = next_sent(limit);
            if (!text || *text != "\r\n\r\n") return text;
        }
    }
    std::optional<SipMessage> next_parsed(std::chrono::milliseconds limit = 5000ms) {
        std::optional<std::string> text = next_message(limit);
        if (!text) return std::nullopt;
        Result<SipMessage> parsed = SipMessage::parse(*text);
        EXPECT_TRUE(parsed.ok()) << *text;
        if (!parsed.ok()) return std::nullopt;
        return std::move(parsed).value();
    }
    // The next request (response); a failure (and nothing) when the next message is none or a
    // response (request).
    std::optional<SipRequest> next_request(std::chrono::milliseconds limit = 5000ms) {
        return next_of<SipRequest>("request", limit);
    }
    std::optional<SipResponse> next_response(std::chrono::milliseconds limit = 5000ms) {
        return next_of<SipResponse>("response", limit);
    }
    // True when nothing but keep-alives arrived within `quiet`.
    bool silent(std::chrono::milliseconds quiet = 100ms) { return !next_message(quiet).has_value(); }

    // Sends fail with `error` while set.
    void fail_sends(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        send_error_ = std::move(error);
    }
    // Each send takes this long on `clock` before it completes.
    void slow_sends(runtime::Clock* clock, runtime::Duration delay) {
        std::lock_guard lock(mutex_);
        send_clock_ = clock;
        send_delay_ = delay;
    }
    // Each send waits until released while stalled (a stalled peer).
    void stall_sends(bool stalled) { send_gate_.shut(stalled); }
    // Whether the peer answers our close by ending the stream.
    void answer_close(bool yes) { answer_close_ = yes; }
    int closes() const { return closes_.load(); }
    int sends() const { return sends_.load(); }
    // Sends begun, stalled ones included.
    int sends_started() const { return sends_started_.load(); }

    // False once the connection's read loop has let go of its end.
    bool reader_alive() const { return *reader_alive_; }

private:
    friend class FakeSender;
    friend SipStreams make_streams(const std::shared_ptr<FakeWire>& wire);

    template <class T>
    std::optional<T> next_of(const char* kind, std::chrono::milliseconds limit) {
        std::optional<SipMessage> message = next_parsed(limit);
        const T* found = message ? std::get_if<T>(&message->value) : nullptr;
        if (!found) {
            ADD_FAILURE() << "expected a " << kind << " from the transport";
            return std::nullopt;
        }
        return *found;
    }

    std::mutex mutex_;
    std::optional<std::string> send_error_;
    runtime::Clock* send_clock_ = nullptr;
    runtime::Duration send_delay_{};
    std::atomic<bool> answer_close_{true};
    std::atomic<int> closes_{0};
    std::atomic<int> sends_{0};
    std::atomic<int> sends_started_{0};
    Gate send_gate_;
    std::shared_ptr<std::atomic<bool>> reader_alive_ = std::make_shared<std::atomic<bool>>(true);

    runtime::QueueSender<std::string> sent_tx_;
    runtime::QueueSender<Result<Received>> incoming_;
    runtime::QueueReceiver<Result<Received>> incoming_rx_;
};

class FakeSender final : public SipSender {
public:
    explicit FakeSender(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)), out_(wire_->sent_tx_) {}

    awaitable<Status> send(std::string text) override {
        ++wire_->sends_started_;
        co_await wire_->send_gate_.pass();
        runtime::Clock* clock;
        runtime::Duration delay;
        {
            std::lock_guard lock(wire_->mutex_);
            clock = wire_->send_clock_;
            delay = wire_->send_delay_;
        }
        if (clock) co_await clock->sleep_for(delay);
        std::optional<std::string> error;
        {
            std::lock_guard lock(wire_->mutex_);
            error = wire_->send_error_;
        }
        if (error) co_return CoreError::actor(*error);
        // Queued before it is counted, so a test that sees the count finds the text.
        out_.send(std::move(text));
        ++wire_->sends_;
        co_return ok_status();
    }

    awaitable<Status> close() override {
        ++wire_->closes_;
        if (wire_->answer_close_) wire_->end();
        co_return ok_status();
    }

private:
    std::shared_ptr<FakeWire> wire_;
    runtime::QueueSender<std::string> out_;
};

class FakeReceiver final : public SipReceiver {
public:
    FakeReceiver(runtime::QueueReceiver<Result<Received>> in, std::shared_ptr<std::atomic<bool>> alive)
        : in_(std::move(in)), alive_(std::move(alive)) {}
    ~FakeReceiver() override { *alive_ = false; }

    awaitable<Result<Received>> recv() override {
        std::optional<Result<Received>> item = co_await in_.receive();
        if (!item) co_return Received(EndOfStream{});
        co_return std::move(*item);
    }

private:
    runtime::QueueReceiver<Result<Received>> in_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

// The connection's two ends of `wire`; made once per wire.
inline SipStreams make_streams(const std::shared_ptr<FakeWire>& wire) {
    SipStreams streams;
    streams.sender = std::make_shared<FakeSender>(wire);
    streams.receiver = std::make_unique<FakeReceiver>(std::move(wire->incoming_rx_), wire->reader_alive_);
    return streams;
}

// A connector for one wire.
class WireConnector final : public SipConnector {
public:
    explicit WireConnector(std::shared_ptr<FakeWire> wire) : wire_(std::move(wire)) {}
    awaitable<Result<SipStreams>> connect() override { co_return make_streams(wire_); }

private:
    std::shared_ptr<FakeWire> wire_;
};

// Hands out a new wire for every connect, or refuses. Shared by the connector factory and the test.
class FakeNetwork : public std::enable_shared_from_this<FakeNetwork> {
public:
    // Timestamps of the connects come from `clock` when given.
    explicit FakeNetwork(runtime::Clock* clock = nullptr) : clock_(clock) {}

    std::function<std::unique_ptr<SipConnector>(const SipConfig&)> connector() {
        return [self = shared_from_this()](const SipConfig&) -> std::unique_ptr<SipConnector> {
            return std::make_unique<Connector>(self);
        };
    }

    // Every connect fails with `error` while set.
    void refuse(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(error);
    }
    // The next `count` connects fail with `error`; later ones succeed.
    void refuse_next(int count, std::string error) {
        std::lock_guard lock(mutex_);
        refuse_count_ = count;
        refusal_ = std::move(error);
    }

    // Runs for each new wire, before the connection uses it (a registrar starts serving here).
    void on_connect(std::function<void(const std::shared_ptr<FakeWire>&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    // The wire of the next connect, in order.
    std::shared_ptr<FakeWire> next_wire(std::chrono::milliseconds limit = 5000ms) {
        std::shared_ptr<FakeWire> out;
        eventually(
            [&] {
                std::lock_guard lock(mutex_);
                if (handed_ < wires_.size()) out = wires_[handed_++];
                return out != nullptr;
            },
            limit);
        return out;
    }

    std::vector<runtime::TimePoint> connect_times() const {
        std::lock_guard lock(mutex_);
        return connect_times_;
    }
    int connects() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(connect_times_.size());
    }
    std::vector<std::shared_ptr<FakeWire>> wires() const {
        std::lock_guard lock(mutex_);
        return wires_;
    }

    // Connects wait until released while stalled.
    void stall_connects(bool stalled) { connect_gate_.shut(stalled); }
    // Connects begun, stalled ones included.
    int connects_started() const { return connects_started_.load(); }

    // A wire the test connects itself (through a WireConnector), kept with the network's own.
    std::shared_ptr<FakeWire> add_external_wire() {
        auto wire = std::make_shared<FakeWire>();
        std::lock_guard lock(mutex_);
        external_.push_back(wire);
        return wire;
    }
    std::vector<std::shared_ptr<FakeWire>> all_wires() const {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<FakeWire>> all = wires_;
        all.insert(all.end(), external_.begin(), external_.end());
        return all;
    }

private:
    class Connector final : public SipConnector {
    public:
        explicit Connector(std::shared_ptr<FakeNetwork> network) : network_(std::move(network)) {}
        awaitable<Result<SipStreams>> connect() override {
            ++network_->connects_started_;
            co_await network_->connect_gate_.pass();
            co_return network_->connect();
        }

    private:
        std::shared_ptr<FakeNetwork> network_;
    };

    Result<SipStreams> connect() {
        std::shared_ptr<FakeWire> wire;
        std::function<void(const std::shared_ptr<FakeWire>&)> hook;
        {
            std::lock_guard lock(mutex_);
            connect_times_.push_back(clock_ ? clock_->now() : runtime::TimePoint{});
            if (refusal_) {
                std::string error = *refusal_;
                if (refuse_count_ > 0 && --refuse_count_ == 0) refusal_.reset();
                return CoreError::actor(error);
            }
            wire = std::make_shared<FakeWire>();
            wires_.push_back(wire);
            hook = hook_;
        }
        if (hook) hook(wire);
        return make_streams(wire);
    }

    runtime::Clock* clock_;
    mutable std::mutex mutex_;
    std::optional<std::string> refusal_;
    int refuse_count_ = 0;
    std::function<void(const std::shared_ptr<FakeWire>&)> hook_;
    std::vector<std::shared_ptr<FakeWire>> wires_;
    std::vector<std::shared_ptr<FakeWire>> external_;
    std::size_t handed_ = 0;
    std::vector<runtime::TimePoint> connect_times_;
    std::atomic<int> connects_started_{0};
    Gate connect_gate_;
};

// The line every fake test uses.
inline SipConfig test_config() {
    SipConfig config;
    config.username = "alice";
    config.password = "secret";
    config.domain = "example.com";
    config.transport = TransportKind::Ws;
    config.ws_proxy_url = "ws://127.0.0.1:9/";
    config.registrar_host = "example.com";
    config.expires = 300;
    config.contact_host = "c0ffee.invalid";
    config.via_host = "0123456789abcdef.invalid";
    config.user_agent = "Velmara-Test/1";
    config.codecs = {"PCMU"};
    return config;
}

inline std::string own_contact() { return "sip:alice@c0ffee.invalid;transport=ws"; }

// A response to `request`: its Via headers, To (tagged `to_tag` when it has no tag and `to_tag` is
// not empty), From, Call-ID and CSeq, then the `extra` header lines and an SDP body when given.
inline std::string respond(const SipRequest& request, int status, std::string_view reason,
                           const std::vector<std::string>& extra = {}, const std::string& sdp = {},
                           const std::string& to_tag = "registrar") {
    std::string out = "SIP/2.0 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const SipHeader& header : request.headers)
        if (header_name_matches(header.name, "Via")) out += "Via: " + header.value + "\r\n";
    const std::string to = request.header("To").value_or("<sip:unknown@invalid>");
    out += "To: " + to + (header_param(to, "tag") || to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\n";
    out += "From: " + request.header("From").value_or("") + "\r\n";
    out += "Call-ID: " + request.header("Call-ID").value_or("") + "\r\n";
    out += "CSeq: " + request.header("CSeq").value_or("") + "\r\n";
    for (const std::string& line : extra) out += line + "\r\n";
    if (!sdp.empty()) out += "Content-Type: application/sdp\r\n";
    return out + "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

inline const std::string kChallenge =
    "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n0nce\", qop=\"auth\", algorithm=MD5";

struct SeenRequest {
    SipRequest request;
    runtime::TimePoint at;
    std::size_t wire = 0;  // which connection, in connect order
};

// Answers every request that reaches it over the fake network with whatever `answer` says (no
// texts: no answer). Keeps every request with the time it arrived.
class FakeRegistrar : public std::enable_shared_from_this<FakeRegistrar> {
public:
    // `index` counts the requests before this one, over all connections.
    using Answer = std::function<std::vector<std::string>(const SipRequest& request, std::size_t index)>;

    FakeRegistrar(runtime::Runtime& rt, runtime::Clock* clock, Answer answer)
        : rt_(&rt), clock_(clock), answer_(std::move(answer)) {}

    void attach(FakeNetwork& network) {
        network.on_connect([self = shared_from_this()](const std::shared_ptr<FakeWire>& wire) { self->serve(wire); });
    }

    void set_answer(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }

    std::vector<SeenRequest> requests() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 5000ms) const {
        return eventually([&] { return count() >= n; }, limit);
    }

    // Stops serving; call before the runtime goes.
    void stop() {
        std::vector<runtime::TaskHandle> tasks;
        {
            std::lock_guard lock(mutex_);
            tasks.swap(tasks_);
        }
        for (auto& task : tasks) task.abort();
        for (auto& task : tasks) velmara::testing::join_within(task, "a wire's serving task, aborted");
    }

private:
    void serve(const std::shared_ptr<FakeWire>& wire) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(rt_->spawn(serve_wire(shared_from_this(), wire, wires_++)));
    }

    static awaitable<void> serve_wire(std::shared_ptr<FakeRegistrar> self, std::shared_ptr<FakeWire> wire,
                                      std::size_t number) {
        for (;;) {
            std::optional<std::string> text = co_await wire->sent.receive();
            if (!text) co_return;
            if (*text == "\r\n\r\n") continue;
            Result<SipRequest> request = SipRequest::parse(*text);
            if (!request.ok()) continue;
            Answer answer;
            std::size_t index;
            {
                std::lock_guard lock(self->mutex_);
                index = self->seen_.size();
                self->seen_.push_back({*request, self->clock_ ? self->clock_->now() : runtime::TimePoint{}, number});
                answer = self->answer_;
            }
            for (std::string& response : answer(*request, index)) wire->deliver(std::move(response));
        }
    }

    runtime::Runtime* rt_;
    runtime::Clock* clock_;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<SeenRequest> seen_;
    std::vector<runtime::TaskHandle> tasks_;
    std::size_t wires_ = 0;
};

// A private runtime per test; connections and registrars registered here are closed and stopped
// before it goes, so no task is left parked.
class FakeNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::RuntimeOptions options;
        options.worker_threads = 4;
        options.thread_name = "velmara-fake";
        auto built = runtime::Runtime::create(options);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        runtime_ = std::move(built).value();
    }

    void TearDown() override {
        for (auto it = cleanups_.rbegin(); it != cleanups_.rend(); ++it) (*it)();
        cleanups_.clear();
        runtime_.reset();
    }

    runtime::Runtime& rt() { return *runtime_; }

    void at_teardown(std::function<void()> cleanup) { cleanups_.push_back(std::move(cleanup)); }

    template <class T>
    T run(awaitable<T> body) {
        std::optional<T> out;
        auto handle = rt().spawn(store(std::move(body), &out));
        return velmara::testing::value_within(handle, out, "the task run by the test");
    }

    void run(awaitable<void> body) {
        const runtime::JoinResult result =
            velmara::testing::join_within(rt().spawn(std::move(body)), "the task run by the test");
        EXPECT_TRUE(result.completed()) << (result.error ? result.error->to_string() : "");
    }

    // A task started now; get() waits for its value.
    template <class T>
    struct Started {
        runtime::TaskHandle handle;
        std::shared_ptr<std::optional<T>> out;
        bool done() const { return handle.is_finished(); }
        T get() { return velmara::testing::value_within(handle, *out, "the started task's value"); }
    };

    template <class T>
    Started<T> start(awaitable<T> body) {
        auto out = std::make_shared<std::optional<T>>();
        auto handle = rt().spawn(store_shared(std::move(body), out));
        return {std::move(handle), out};
    }

    // Opens a connection over `wire`, timed by `clock`; closed at teardown.
    SipConnection open_on(const std::shared_ptr<FakeWire>& wire, runtime::Clock* clock,
                          const SipConfig& config = test_config()) {
        ConnectionOptions options;
        options.clock = clock;
        options.connector = [wire](const SipConfig&) { return std::make_unique<WireConnector>(wire); };
        Result<SipConnection> opened = run(SipConnection::open(config, options));
        EXPECT_TRUE(opened.ok());
        SipConnection connection = opened.value();
        close_at_teardown(connection);
        return connection;
    }

    // Keeps only what close() needs, so the test may drop every other handle.
    void close_at_teardown(const SipConnection& connection) {
        SipConnection closer;
        closer.control = connection.control;
        at_teardown([this, closer] { run(closer.close()); });
    }

    std::shared_ptr<FakeRegistrar> registrar(FakeNetwork& network, runtime::Clock* clock, FakeRegistrar::Answer answer) {
        auto registrar = std::make_shared<FakeRegistrar>(rt(), clock, std::move(answer));
        registrar->attach(network);
        at_teardown([registrar] { registrar->stop(); });
        return registrar;
    }

private:
    template <class T>
    static awaitable<void> store(awaitable<T> body, std::optional<T>* out) {
        out->emplace(co_await std::move(body));
    }

    template <class T>
    static awaitable<void> store_shared(awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
        out->emplace(co_await std::move(body));
    }

    std::unique_ptr<runtime::Runtime> runtime_;
    std::vector<std::function<void()>> cleanups_;
};

}  // namespace velmara::sip::fake
