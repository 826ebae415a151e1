// The SIP connection: open, the read loop, the keep-alive loop and the close from this side.

#include "core/transport/net/sip_connection.hpp"

#include <atomic>
#include <chrono>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "core/common/log.hpp"
#include "core/common/random_token.hpp"
#include "core/common/repeat_throttle.hpp"
#include "core/common/text_rules.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/transport/sip_writers.hpp"

namespace velmara::sip {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

constexpr const char* log_target = "velmara_core::transport";
constexpr std::string_view closed_text = "SIP WebSocket closed before response";
constexpr std::string_view keep_alive_text = "\r\n\r\n";
// The goodbye after a close from this side waits for the peer at most this long.
constexpr std::chrono::seconds goodbye_limit{2};
// A flood of requests into a full queue writes one warning a period, with the count it stands for.
constexpr std::chrono::seconds queue_full_warning_period{1};

std::atomic<std::uint64_t> next_conn_id{0};

}  // namespace

namespace detail {

// What the handles and the read loop share besides the connection's parts: the close request,
// the clock, and a watch whose sender the two tasks hold until they end. The read loop holds the
// control too, so the close request never goes away while it runs.
struct ConnectionControl {
    ConnectionControl(runtime::Clock& c, std::shared_ptr<SipSender> s, runtime::WatchReceiver<bool> closed_flag,
                      runtime::WatchSender<bool> stop, runtime::WatchReceiver<bool> running)
        : clock(&c),
          sender(std::move(s)),
          closed(std::move(closed_flag)),
          stop_request(std::move(stop)),
          tasks_running(std::move(running)) {}

    runtime::Clock* clock;
    std::shared_ptr<SipSender> sender;
    runtime::WatchReceiver<bool> closed;
    std::atomic<bool> closing{false};  // the owner has begun to close: the end is no failure
    runtime::WatchSender<bool> stop_request;
    runtime::WatchReceiver<bool> tasks_running;  // its sender goes with the last of the two tasks
};

// Held by both tasks; dropped with the last of them.
using TasksAlive = std::shared_ptr<runtime::WatchSender<bool>>;

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Pending transactions

std::optional<PendingTransaction> PendingTransactions::insert(const TransactionKey& key, PendingTransaction entry) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(key, std::move(entry));
    if (inserted) return std::nullopt;
    // try_emplace leaves `entry` as it was when the key is taken: the two change places.
    std::swap(it->second, entry);
    return entry;
}

std::optional<PendingTransaction> PendingTransactions::remove(const TransactionKey& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    std::optional<PendingTransaction> out(std::move(it->second));
    entries_.erase(it);
    return out;
}

std::optional<PendingTransaction> PendingTransactions::remove_own(const TransactionKey& key, std::uint64_t waiter) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.waiter != waiter) return std::nullopt;
    std::optional<PendingTransaction> out(std::move(it->second));
    entries_.erase(it);
    return out;
}

PendingTransactions::Provisional PendingTransactions::offer_provisional(const TransactionKey& key,
                                                                        const SipResponse& response) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return Provisional::NoEntry;
    if (!it->second.provisional) return Provisional::Discarded;
    it->second.provisional->send(response);  // a queue whose waiter is gone drops it
    return Provisional::Queued;
}

std::vector<PendingTransaction> PendingTransactions::take_all() {
    std::lock_guard lock(mutex_);
    std::vector<PendingTransaction> out;
    out.reserve(entries_.size());
    for (auto& [key, entry] : entries_) out.push_back(std::move(entry));
    entries_.clear();
    return out;
}

std::size_t PendingTransactions::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

bool PendingTransactions::contains(const TransactionKey& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

// ---------------------------------------------------------------------------------------------
// The two tasks

namespace {

// Everything the read loop keeps alive while it runs, independently of the handles.
struct ReadLoop {
    std::unique_ptr<SipReceiver> receiver;
    std::shared_ptr<SipSender> sender;
    std::shared_ptr<PendingTransactions> pending;
    std::shared_ptr<AckClaimSlot> ack_claim;
    runtime::QueueSender<SipRequest> inbound;
    runtime::WatchSender<bool> closed;
    std::string local_contact;
    std::uint64_t conn_id = 0;
    std::shared_ptr<detail::ConnectionControl> control;
    runtime::WatchReceiver<bool> stop_request;
    detail::TasksAlive alive;
    log::RepeatThrottle queue_full_warnings{queue_full_warning_period};
    std::string last_dropped_method{};  // for the closing record of a flood
};

std::string id_text(std::uint64_t conn_id) { return std::to_string(conn_id); }

awaitable<void> store_received(awaitable<Result<Received>> receive, std::optional<Result<Received>>* out) {
    out->emplace(co_await std::move(receive));
}

// The next item from the stream, or nothing when the owner asked to close first.
awaitable<std::optional<Result<Received>>> next_item(ReadLoop& loop) {
    std::optional<Result<Received>> received;
    if (loop.stop_request.has_changed()) co_return std::nullopt;
    const std::size_t first =
        co_await runtime::wait_any(store_received(loop.receiver->recv(), &received), loop.stop_request.changed());
    if (first == 1) co_return std::nullopt;
    co_return received;
}

awaitable<void> store_status(awaitable<Status> operation, std::optional<Status>* out) {
    out->emplace(co_await std::move(operation));
}

// A send that gives up when `stop` changes first (a stalled peer must not hold up a close).
awaitable<std::optional<Status>> send_unless(SipSender& sender, std::string text, runtime::WatchReceiver<bool>& stop) {
    std::optional<Status> sent;
    if (stop.has_changed()) co_return std::nullopt;
    const std::size_t first = co_await runtime::wait_any(store_status(sender.send(std::move(text)), &sent), stop.changed());
    if (first == 1) co_return std::nullopt;
    co_return sent;
}

awaitable<void> answer_options(ReadLoop& loop, const SipRequest& request) {
    std::string answer = write_response(200, "OK", request, "velmara-options", loop.local_contact, std::nullopt);
    std::optional<Status> sent = co_await send_unless(*loop.sender, std::move(answer), loop.stop_request);
    if (sent && !sent->ok())
        log::warn(log_target, "failed to answer SIP OPTIONS keepalive",
                  {{"error", sent->error().detail}, {"conn_id", id_text(loop.conn_id)}});
}

// True when the request went to the party waiting for it.
awaitable<bool> hand_to_claimant(ReadLoop& loop, SipRequest& request) {
    auto claim = co_await loop.ack_claim->lock();
    if (!claim->has_value()) co_return false;
    const std::optional<std::string> call_id = request.header("Call-ID");
    if (!call_id || *call_id != (*claim)->call_id) co_return false;
    AckClaim taken = std::move(**claim);
    claim->reset();
    taken.ack.send(std::move(request));  // a claimant that has gone lets it drop
    co_return true;
}

void warn_queue_full(const ReadLoop& loop, const std::string& method, std::uint64_t dropped) {
    log::warn(log_target, "dropping inbound SIP request: queue full",
              {{"method", method}, {"conn_id", id_text(loop.conn_id)}, {"dropped", std::to_string(dropped)}});
}

void queue_request(ReadLoop& loop, SipRequest request) {
    const std::string method = request.method;
    switch (loop.inbound.try_send(std::move(request))) {
        case runtime::TrySend::Sent:
            // The flood is over: the drops not yet told are told now.
            if (const std::uint64_t held = loop.queue_full_warnings.take_held(); held > 0)
                warn_queue_full(loop, loop.last_dropped_method, held);
            break;
        case runtime::TrySend::Closed:
            log::debug(log_target, "dropping inbound SIP request with no receiver",
                       {{"method", method}, {"conn_id", id_text(loop.conn_id)}});
            break;
        case runtime::TrySend::Full:
            loop.last_dropped_method = method;
            if (const auto dropped = loop.queue_full_warnings.occurred(loop.control->clock->now()))
                warn_queue_full(loop, method, *dropped);
            break;
    }
}

// Answers a request this connection cannot use (an ACK has no answer). A send failure is only
// logged: the loop goes on.
awaitable<void> refuse_request(ReadLoop& loop, const SipRequest& request, std::uint16_t status, std::string_view reason) {
    if (equals_ignore_ascii_case(request.method, "ACK")) co_return;
    std::string answer =
        write_response(status, reason, request, "velmara-" + random_hex16(), loop.local_contact, std::nullopt);
    std::optional<Status> sent = co_await send_unless(*loop.sender, std::move(answer), loop.stop_request);
    if (sent && !sent->ok())
        log::warn(log_target, "failed to refuse an inbound SIP request",
                  {{"error", sent->error().detail}, {"status", std::to_string(status)}, {"conn_id", id_text(loop.conn_id)}});
}

// A message over the size limit: dropped; a request among them is answered 513 when its head came.
awaitable<void> refuse_oversized(ReadLoop& loop, const OversizedMessage& message) {
    Result<SipMessage> head = CoreError::contract("no head");
    if (!message.head.empty()) head = SipMessage::parse(message.head);
    const SipRequest* request = head.ok() ? head->request() : nullptr;
    log::warn(log_target, "dropping SIP message over the size limit",
              {{"size", std::to_string(message.size)},
               {"method", request ? request->method : std::string()},
               {"conn_id", id_text(loop.conn_id)}});
    if (request) co_await refuse_request(loop, *request, 513, "Message Too Large");
}

void route_response(ReadLoop& loop, SipResponse response) {
    const std::string status = std::to_string(response.status);
    Result<TransactionKey> key = TransactionKey::from_response(response);
    if (!key.ok()) {
        log::warn(log_target, "dropping SIP response with no transaction key",
                  {{"error", key.error().detail}, {"status", status}, {"conn_id", id_text(loop.conn_id)}});
        return;
    }
    if (response.status < 200) {
        if (loop.pending->offer_provisional(*key, response) == PendingTransactions::Provisional::NoEntry)
            log::warn(log_target, "dropping provisional SIP response with no pending transaction",
                      {{"key", key->to_string()}, {"status", status}, {"conn_id", id_text(loop.conn_id)}});
        return;
    }
    std::optional<PendingTransaction> entry = loop.pending->remove(*key);
    if (!entry) {
        log::warn(log_target, "dropping final SIP response with no pending transaction",
                  {{"key", key->to_string()}, {"status", status}, {"conn_id", id_text(loop.conn_id)}});
        return;
    }
    entry->response.send(Result<SipResponse>(std::move(response)));  // a waiter that has gone is ignored
}

awaitable<void> handle_message(ReadLoop& loop, const std::string& text) {
    Result<SipMessage> parsed = SipMessage::parse(text);
    if (!parsed.ok()) {
        log::warn(log_target, "failed to parse inbound SIP frame",
                  {{"error", parsed.error().detail}, {"conn_id", id_text(loop.conn_id)}});
        co_return;
    }
    if (const std::optional<std::string> fault = content_length_fault(*parsed)) {
        const SipRequest* request = parsed->request();
        log::warn(log_target, "dropping SIP message whose Content-Length does not fit its body",
                  {{"error", *fault}, {"method", request ? request->method : std::string()}, {"conn_id", id_text(loop.conn_id)}});
        if (request) co_await refuse_request(loop, *request, 400, "Bad Request");
        co_return;
    }
    if (SipResponse* response = parsed->response()) {
        route_response(loop, std::move(*response));
        co_return;
    }
    SipRequest& request = *parsed->request();
    if (equals_ignore_ascii_case(request.method, "OPTIONS")) {
        co_await answer_options(loop, request);
        co_return;
    }
    if (equals_ignore_ascii_case(request.method, "ACK") || equals_ignore_ascii_case(request.method, "CANCEL")) {
        if (co_await hand_to_claimant(loop, request)) co_return;
    }
    queue_request(loop, std::move(request));
}

awaitable<void> read_loop(ReadLoop loop) {
    bool close_requested = false;
    for (;;) {
        std::optional<Result<Received>> item = co_await next_item(loop);
        if (!item) {
            close_requested = true;
            break;
        }
        if (!item->ok()) {
            // After our own goodbye the peer's answer ends the stream: that is no failure.
            const bool closing = loop.control->closing.load();
            log::write(closing ? log::Level::debug : log::Level::warn, log_target, "SIP receive failed; closing read loop",
                       {{"error", item->error().detail}, {"conn_id", id_text(loop.conn_id)}});
            break;
        }
        if (std::holds_alternative<EndOfStream>(item->value())) break;
        if (const auto* refused = std::get_if<OversizedMessage>(&item->value())) {
            co_await refuse_oversized(loop, *refused);
            continue;
        }
        co_await handle_message(loop, std::get<std::string>(item->value()));
    }
    if (const std::uint64_t held = loop.queue_full_warnings.take_held(); held > 0)
        warn_queue_full(loop, loop.last_dropped_method, held);

    // The end steps: closed for good, the claim dropped, every waiter failed.
    loop.closed.send(true);
    {
        auto claim = co_await loop.ack_claim->lock();
        claim->reset();
    }
    for (PendingTransaction& entry : loop.pending->take_all())
        entry.response.send(Result<SipResponse>(CoreError::actor(std::string(closed_text))));
    log::debug(log_target, "SIP connection read loop ended",
               {{"conn_id", id_text(loop.conn_id)}, {"closed_by", close_requested ? "owner" : "stream end"}});
}

awaitable<void> keep_alive_loop(std::shared_ptr<SipSender> sender, runtime::WatchReceiver<bool> closed,
                                runtime::Clock& clock, detail::TasksAlive alive) {
    (void)alive;  // held until the loop ends
    runtime::Interval tick(clock, kKeepAlivePeriod, runtime::MissedTicks::Delay);
    tick.take();  // due at once: the first keep-alive goes out one period after the open
    for (;;) {
        const std::size_t first = co_await runtime::wait_any(closed.changed(), tick.wait_due());
        if (first == 0) {
            if (!closed.has_changed()) co_return;  // the read loop has gone
            if (closed.mark_seen()) co_return;
            continue;
        }
        tick.take();
        std::string text(keep_alive_text);
        std::optional<Status> sent = co_await send_unless(*sender, std::move(text), closed);
        if (!sent || !sent->ok()) co_return;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The handle

awaitable<Result<SipConnection>> SipConnection::open(SipConfig config, ConnectionOptions options) {
    Result<SipStreams> streams = CoreError::actor("");
    {
        std::unique_ptr<SipConnector> connector = options.connector ? options.connector(config) : connector_for(config);
        streams = co_await connector->connect();
    }
    if (!streams.ok()) co_return streams.take_error();

    runtime::Clock& clock = options.clock ? *options.clock : runtime::real_clock();
    auto [inbound_tx, inbound_rx] = runtime::bounded_queue<SipRequest>(kInboundRequestCapacity);
    auto [closed_tx, closed_rx] = runtime::watch(false);
    auto [stop_tx, stop_rx] = runtime::watch(false);
    auto [alive_tx, alive_rx] = runtime::watch(true);
    auto alive = std::make_shared<runtime::WatchSender<bool>>(std::move(alive_tx));

    SipConnection connection;
    connection.sender = std::move(streams->sender);
    connection.pending_transactions = std::make_shared<PendingTransactions>();
    connection.inbound_requests = std::make_shared<InboundRequests>(std::move(inbound_rx));
    connection.ack_claim = std::make_shared<AckClaimSlot>();
    connection.closed = closed_rx;
    connection.conn_id = next_conn_id.fetch_add(1);
    connection.control = std::make_shared<detail::ConnectionControl>(clock, connection.sender, closed_rx,
                                                                     std::move(stop_tx), std::move(alive_rx));

    ReadLoop loop{std::move(streams->receiver),
                  connection.sender,
                  connection.pending_transactions,
                  connection.ack_claim,
                  std::move(inbound_tx),
                  std::move(closed_tx),
                  line_contact_uri(config),
                  connection.conn_id,
                  connection.control,
                  std::move(stop_rx),
                  alive};

    log::info(log_target, "SIP connection read loop started", {{"conn_id", id_text(connection.conn_id)}});
    const runtime::Executor executor = co_await asio::this_coro::executor;
    // Neither task is joined or kept: they end with the stream, or with close().
    runtime::spawn(executor, read_loop(std::move(loop))).detach();
    runtime::spawn(executor, keep_alive_loop(connection.sender, std::move(closed_rx), clock, std::move(alive))).detach();
    co_return connection;
}

bool SipConnection::is_closed() const { return !control || closed.current(); }  // an empty handle counts as closed

namespace {
awaitable<void> say_goodbye(std::shared_ptr<SipSender> sender) { (void)co_await sender->close(); }
}  // namespace

awaitable<void> SipConnection::close() const {
    if (!control) co_return;
    // The goodbye goes out while the read loop still reads, so the peer's answer (its WebSocket
    // Close, or the end of its TLS stream) ends the loop the ordinary way. It also ends the socket
    // for holders of the sender elsewhere. A peer that does not answer is cut off after the limit.
    if (!control->closed.current() && !control->closing.exchange(true)) {
        std::shared_ptr<SipSender> goodbye_sender = control->sender;
        (void)co_await runtime::with_timeout(runtime::real_clock(), goodbye_limit, say_goodbye(goodbye_sender));
    }
    control->stop_request.send(true);  // refused once the read loop has gone, which is fine
    runtime::WatchReceiver<bool> running = control->tasks_running;
    while (co_await running.changed()) running.mark_seen();
}

runtime::Clock& SipConnection::clock() const { return control ? *control->clock : runtime::real_clock(); }

}  // namespace velmara::sip
