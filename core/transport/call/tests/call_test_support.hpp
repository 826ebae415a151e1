#pragma once
// The call-transport tests' far end: the net tests' in-memory SIP streams and network (the test
// plays the peer: it reads what the transport wrote and delivers what the peer says), a fake media
// factory that records what signalling asks of media, the peer's SIP texts, and a fixture with a
// private runtime and a manual clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/common/log.hpp"
#include "core/media/sdp.hpp"
#include "core/media/session/media_session.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/tests/task_wait.hpp"
#include "core/transport/call/sip_call_transport.hpp"
#include "core/transport/net/sip_connection.hpp"
#include "core/transport/net/sip_transport.hpp"
#include "core/transport/net/tests/fake_transport.hpp"
#include "core/transport/sip_config.hpp"
#include "core/transport/sip_message.hpp"

namespace velmara::sip::calltest {

using boost::asio::awaitable;
using namespace std::chrono_literals;

// The tests read records through log::Capture; keep the console to errors.
inline const bool quiet_console = [] {
    spdlog::set_level(spdlog::level::err);
    return true;
}();

using fake::eventually;
using fake::FakeNetwork;
using fake::FakeWire;

// ---------------------------------------------------------------------------------------------
// Media: what signalling asked of it.

struct SessionRecord {
    std::uint16_t port = 0;
    std::optional<media::SocketAddress> started_to;
    std::optional<std::uint8_t> payload_type;
    std::vector<bool> mutes;  // every set_muted, in order
    int stops = 0;
    bool dropped = false;
    int starts = 0;
    // Every redirect, in order: where to and whether the stream may send.
    std::vector<std::pair<media::SocketAddress, bool>> redirects;
    // Whether the stream may send now (the latest redirect; true before any).
    bool sending() const { return redirects.empty() || redirects.back().second; }
    // Every key handed to the stream, in order: its event code and payload number.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> events;
};

class FakeMedia final : public media::MediaFactory {
public:
    struct State {
        std::mutex mutex;
        std::vector<SessionRecord> sessions;
        std::optional<std::string> open_error;
        std::optional<std::string> start_error;
        std::optional<std::string> stop_error;
        // What every session's counters() reports; unset: a far end that keeps sending (each look
        // finds new RTP).
        std::optional<media::RtpSessionState> counts;
        std::uint64_t live_heard = 0;
        std::optional<std::string> event_error;  // the outcome of every key handed to a stream
        // While set, dropping a session waits (audio devices that take long to close).
        bool hold_drops = false;
        std::condition_variable drops_released;
    };

    class Session final : public media::MediaSession {
    public:
        Session(std::shared_ptr<State> state, std::size_t index, std::uint16_t port)
            : state_(std::move(state)), index_(index), port_(port) {}
        ~Session() override {
            std::unique_lock lock(state_->mutex);
            // Bounded, so a test that fails before releasing them still lets the call end.
            if (!state_->drops_released.wait_for(lock, velmara::testing::kTaskLimit, [this] { return !state_->hold_drops; }))
                ADD_FAILURE() << "a media session's drop was held for " << velmara::testing::kTaskLimit.count()
                              << " ms and never released: letting it go";
            state_->sessions[index_].dropped = true;
        }
        std::uint16_t local_port() const override { return port_; }
        awaitable<Status> start(media::SocketAddress remote, std::uint8_t payload_type) override {
            std::lock_guard lock(state_->mutex);
            if (state_->start_error) co_return CoreError::actor(*state_->start_error);
            state_->sessions[index_].started_to = remote;
            state_->sessions[index_].payload_type = payload_type;
            ++state_->sessions[index_].starts;
            co_return ok_status();
        }
        awaitable<Status> stop() override {
            std::lock_guard lock(state_->mutex);
            ++state_->sessions[index_].stops;
            if (state_->stop_error) co_return CoreError::actor(*state_->stop_error);
            co_return ok_status();
        }
        void set_muted(bool muted) override {
            std::lock_guard lock(state_->mutex);
            state_->sessions[index_].mutes.push_back(muted);
        }
        void redirect(media::SocketAddress remote, bool sending) override {
            std::lock_guard lock(state_->mutex);
            state_->sessions[index_].redirects.emplace_back(remote, sending);
        }
        media::RtpSessionState counters() const override {
            std::lock_guard lock(state_->mutex);
            if (state_->counts) return *state_->counts;
            media::RtpSessionState live;
            live.rtp_heard = ++state_->live_heard;
            return live;
        }
        runtime::OneShotReceiver<Status> send_event(std::uint8_t event, std::uint8_t payload_type) override {
            auto [sender, receiver] = runtime::one_shot<Status>();
            std::lock_guard lock(state_->mutex);
            state_->sessions[index_].events.emplace_back(event, payload_type);
            if (state_->event_error) {
                sender.send(CoreError::actor(*state_->event_error));
            } else {
                sender.send(ok_status());
            }
            return std::move(receiver);
        }

    private:
        std::shared_ptr<State> state_;
        std::size_t index_;
        std::uint16_t port_;
    };

    FakeMedia() : state_(std::make_shared<State>()) {}

    awaitable<Result<std::unique_ptr<media::MediaSession>>> open_session() override {
        std::lock_guard lock(state_->mutex);
        if (state_->open_error) co_return CoreError::actor(*state_->open_error);
        const std::size_t index = state_->sessions.size();
        const auto port = static_cast<std::uint16_t>(40000 + 2 * index);
        state_->sessions.push_back(SessionRecord{port, {}, {}, {}, 0, false, 0, {}, {}});
        co_return std::unique_ptr<media::MediaSession>(std::make_unique<Session>(state_, index, port));
    }

    std::vector<SessionRecord> sessions() const {
        std::lock_guard lock(state_->mutex);
        return state_->sessions;
    }
    SessionRecord session(std::size_t index) const {
        std::lock_guard lock(state_->mutex);
        return index < state_->sessions.size() ? state_->sessions[index] : SessionRecord{};
    }
    void fail_open(std::optional<std::string> error) {
        std::lock_guard lock(state_->mutex);
        state_->open_error = std::move(error);
    }
    void fail_start(std::optional<std::string> error) {
        std::lock_guard lock(state_->mutex);
        state_->start_error = std::move(error);
    }
    void fail_events(std::optional<std::string> error) {
        std::lock_guard lock(state_->mutex);
        state_->event_error = std::move(error);
    }
    void fail_stop(std::optional<std::string> error) {
        std::lock_guard lock(state_->mutex);
        state_->stop_error = std::move(error);
    }
    // From now on the far end's stream shows these counts (RTP heard, port-unreachable reports).
    void set_remote_counts(std::uint64_t rtp_heard, std::uint64_t port_unreachable = 0) {
        std::lock_guard lock(state_->mutex);
        media::RtpSessionState counts;
        counts.rtp_heard = rtp_heard;
        counts.port_unreachable = port_unreachable;
        state_->counts = counts;
    }
    void hold_drops() {
        std::lock_guard lock(state_->mutex);
        state_->hold_drops = true;
    }
    void release_drops() {
        {
            std::lock_guard lock(state_->mutex);
            state_->hold_drops = false;
        }
        state_->drops_released.notify_all();
    }

private:
    std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------------
// SIP texts the peer sends.

inline SipConfig line(std::vector<std::string> codecs = {"G722", "PCMU"}, std::uint32_t auth_attempts = 1) {
    SipConfig config = fake::test_config();
    config.codecs = std::move(codecs);
    config.invite_auth_max_attempts = auth_attempts;
    return config;
}

inline const std::string kLocalAddress = "192.0.2.10";
inline const std::string kOurContact = "sip:alice@c0ffee.invalid;transport=ws";

// An SDP body from the peer at 198.51.100.7:30000 with the given payload types.
inline std::string peer_sdp(const std::string& payload_types = "9 0 101", const std::string& direction = "sendrecv") {
    std::string sdp = "v=0\r\no=peer 1 1 IN IP4 198.51.100.7\r\ns=-\r\nc=IN IP4 198.51.100.7\r\nt=0 0\r\n"
                      "m=audio 30000 RTP/AVP " + payload_types + "\r\n";
    if (payload_types.find('9') != std::string::npos) sdp += "a=rtpmap:9 G722/8000\r\n";
    if (payload_types.find('0') != std::string::npos) sdp += "a=rtpmap:0 PCMU/8000\r\n";
    if (payload_types.find('8') != std::string::npos) sdp += "a=rtpmap:8 PCMA/8000\r\n";
    if (payload_types.find("101") != std::string::npos) sdp += "a=rtpmap:101 telephone-event/8000\r\n";
    sdp += "a=" + direction + "\r\n";
    return sdp;
}

inline media::SocketAddress peer_rtp() {
    media::SocketAddress address;
    address.bytes[0] = 198;
    address.bytes[1] = 51;
    address.bytes[2] = 100;
    address.bytes[3] = 7;
    address.port = 30000;
    return address;
}

// A response to `request` (fake::respond), with the peer's To tag.
inline std::string respond(const SipRequest& request, int status, std::string_view reason,
                           const std::vector<std::string>& extra = {}, const std::string& sdp = {},
                           const std::string& to_tag = "peer-tag") {
    return fake::respond(request, status, reason, extra, sdp, to_tag);
}

inline const std::string kProxyChallenge =
    "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n0nce\", qop=\"auth\", algorithm=MD5";
inline const std::string kWwwChallenge = "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n0nce2\", algorithm=MD5";
inline const std::string kPeerContact = "Contact: <sip:bob@198.51.100.7:5070;transport=ws>";

// A dial's follow-ups or its error, the SIP status of a refusal left aside.
inline awaitable<Result<std::vector<call::Command>>> dial_result(awaitable<call::DialOutcome> dialling) {
    call::DialOutcome outcome = co_await std::move(dialling);
    co_return std::move(outcome.follow_ups);
}

// A request the peer sends, with the given method, Call-ID (none when empty), CSeq number, headers
// and body.
struct PeerRequest {
    std::string method = "INVITE";
    std::string uri = "sip:alice@c0ffee.invalid;transport=ws";
    std::string call_id = "in-call-1";
    std::uint32_t cseq = 1;
    std::string from = "\"Bob\" <sip:bob@example.com>;tag=bob-tag";
    std::string to = "<sip:alice@example.com>";
    std::string branch = "z9hG4bKpeer1";
    std::vector<std::string> extra{kPeerContact};
    std::string content_type = "application/sdp";
    std::string body;

    std::string text() const {
        std::string out = method + " " + uri + " SIP/2.0\r\n";
        out += "Via: SIP/2.0/WSS proxy.example.com;branch=" + branch + "\r\n";
        out += "Max-Forwards: 69\r\n";
        out += "From: " + from + "\r\n";
        out += "To: " + to + "\r\n";
        if (!call_id.empty()) out += "Call-ID: " + call_id + "\r\n";
        out += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
        for (const std::string& line : extra) out += line + "\r\n";
        if (!body.empty()) out += "Content-Type: " + content_type + "\r\n";
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return out;
    }
};

inline PeerRequest peer_invite(std::string call_id = "in-call-1", std::string sdp = peer_sdp()) {
    PeerRequest request;
    request.call_id = std::move(call_id);
    request.body = std::move(sdp);
    return request;
}

// ---------------------------------------------------------------------------------------------
// The fixture.

class CallTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime::RuntimeOptions options;
        options.worker_threads = 4;
        options.thread_name = "velmara-calltest";
        auto built = runtime::Runtime::create(options);
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        runtime_ = std::move(built).value();
        clock_ = std::make_unique<runtime::ManualClock>();
        network_ = std::make_shared<FakeNetwork>();
        media_ = std::make_shared<FakeMedia>();
    }

    void TearDown() override {
        for (auto& task : started_) {
            task.abort();
            velmara::testing::join_within(task, "a started task, aborted at the end of the test");
        }
        started_.clear();
        transports_.clear();
        // End every stream so the read loops, keep-alives and ACK waits finish before the runtime goes.
        for (const auto& wire : network_->all_wires()) wire->end();
        for (const auto& wire : network_->all_wires())
            EXPECT_TRUE(eventually([&] { return !wire->reader_alive(); })) << "a read loop outlived the test";
        std::this_thread::sleep_for(20ms);  // the keep-alive loops wake on the close and end
        runtime_.reset();
    }

    runtime::Runtime& rt() { return *runtime_; }
    runtime::ManualClock& clock() { return *clock_; }
    FakeNetwork& network() { return *network_; }
    FakeMedia& media() { return *media_; }

    SipCallOptions options() {
        SipCallOptions out;
        out.connection.clock = clock_.get();
        out.connection.connector = network_->connector();
        out.local_address = [] { return kLocalAddress; };
        out.on_remote_hold = [told = remote_holds_](bool held) {
            std::lock_guard lock(told->mutex);
            told->values.push_back(held);
        };
        out.on_dialog_record = on_dialog_record_;
        return out;
    }

    // What the transports made next are told of their dialogs' records (nothing when empty).
    std::function<void(const DialogRecord&, DialogRecordChange)> on_dialog_record_;

    // Every hold and resume of the far end the transports told, in order.
    std::vector<bool> remote_holds() const {
        std::lock_guard lock(remote_holds_->mutex);
        return remote_holds_->values;
    }

    // A transport with its own connection; kept until the end of the test.
    SipCallTransport& transport(SipConfig config = line()) {
        transports_.push_back(std::make_shared<SipCallTransport>(std::move(config), media_, options()));
        return *transports_.back();
    }

    // A connection the test opens over a new wire of its own, like the registration connection.
    std::pair<SipConnection, std::shared_ptr<FakeWire>> registration_connection(const SipConfig& config = line()) {
        std::shared_ptr<FakeWire> wire = network_->add_external_wire();
        ConnectionOptions connection_options;
        connection_options.clock = clock_.get();
        connection_options.connector = [wire](const SipConfig&) -> std::unique_ptr<SipConnector> {
            return std::make_unique<fake::WireConnector>(wire);
        };
        Result<SipConnection> opened = run(SipConnection::open(config, connection_options));
        EXPECT_TRUE(opened.ok());
        return {opened.value(), wire};
    }

    // Transports the test releases itself: with a connection of its own, or on `connection`.
    std::unique_ptr<SipCallTransport> releasable_transport() {
        return std::make_unique<SipCallTransport>(line(), media_, options());
    }
    std::unique_ptr<SipCallTransport> releasable_shared_transport(SipConnection connection) {
        return SipCallTransport::on_shared_connection(std::move(connection), line(), media_, options());
    }

    SipCallTransport& shared_transport(SipConnection connection, SipConfig config = line()) {
        std::unique_ptr<SipCallTransport> made =
            SipCallTransport::on_shared_connection(std::move(connection), std::move(config), media_, options());
        transports_.push_back(std::shared_ptr<SipCallTransport>(std::move(made)));
        return *transports_.back();
    }

    template <class T>
    T run(awaitable<T> body) {
        auto out = std::make_shared<std::optional<T>>();
        runtime::TaskHandle task = rt().spawn(store(std::move(body), out));
        return velmara::testing::value_within(task, *out, "the task run by the test");
    }

    // A task started now; get() waits for its value; abort() abandons it.
    template <class T>
    struct Started {
        runtime::TaskHandle* handle;
        std::shared_ptr<std::optional<T>> out;
        bool done() const { return handle->is_finished(); }
        T get() { return velmara::testing::value_within(*handle, *out, "the started task's value"); }
        // Aborts the task and waits for its end; true when it was cancelled rather than finished.
        bool abort() {
            handle->abort();
            return velmara::testing::join_within(*handle, "the started task, aborted").cancelled();
        }
    };

    template <class T>
    Started<T> start(awaitable<T> body) {
        auto out = std::make_shared<std::optional<T>>();
        started_.push_back(rt().spawn(store(std::move(body), out)));
        return {&started_.back(), out};
    }

    // A call `transport` dialled and the far end answered at once with SDP and Contact: the wire it
    // runs on (the network's next one unless given).
    std::shared_ptr<FakeWire> answered_call(SipCallTransport& transport, std::shared_ptr<FakeWire> wire = nullptr,
                                            std::string call_id = "call-1", std::string answer = peer_sdp()) {
        auto dial = start(dial_result(transport.dial(call_id, "2002", {})));
        if (!wire) wire = network().next_wire();
        if (!wire) {
            ADD_FAILURE() << "no connection was opened";
            return nullptr;
        }
        std::optional<SipRequest> invite = wire->next_request();
        if (!invite) return wire;
        wire->deliver(respond(*invite, 200, "OK", {kPeerContact}, answer));
        std::optional<SipRequest> ack = wire->next_request();
        EXPECT_TRUE(ack && ack->method == "ACK");
        Result<std::vector<call::Command>> dialled = dial.get();
        EXPECT_TRUE(dialled.ok()) << (dialled.ok() ? "" : dialled.error().to_string());
        return wire;
    }

    // An inbound call that rang on `wire` (a registration connection of `transport`).
    call::Command ringing_call(SipCallTransport& transport, FakeWire& wire, const PeerRequest& invite = peer_invite()) {
        auto waited = start(transport.wait_for_inbound_invite());
        wire.deliver(invite.text());
        std::optional<SipResponse> ringing = wire.next_response();
        EXPECT_TRUE(ringing && ringing->status == 180);
        Result<call::Command> command = waited.get();
        EXPECT_TRUE(command.ok()) << (command.ok() ? "" : command.error().to_string());
        return command.ok() ? command.value() : call::Command(call::cmd::Hangup{});
    }

private:
    template <class T>
    static awaitable<void> store(awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
        out->emplace(co_await std::move(body));
    }

    std::unique_ptr<runtime::Runtime> runtime_;
    std::unique_ptr<runtime::ManualClock> clock_;
    std::shared_ptr<FakeNetwork> network_;
    std::shared_ptr<FakeMedia> media_;
    std::vector<std::shared_ptr<SipCallTransport>> transports_;
    std::deque<runtime::TaskHandle> started_;
    struct Told {
        std::mutex mutex;
        std::vector<bool> values;
    };
    std::shared_ptr<Told> remote_holds_ = std::make_shared<Told>();
};

}  // namespace velmara::sip::calltest

