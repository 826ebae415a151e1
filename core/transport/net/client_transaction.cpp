// Client transactions over the connection's table of pending transactions.

#include "core/transport/net/client_transaction.hpp"

#include <atomic>
#include <optional>

#include "core/runtime/select.hpp"

namespace velmara::sip {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

std::atomic<std::uint64_t> next_waiter{1};

}  // namespace

struct ClientTransaction::State {
    State(std::shared_ptr<PendingTransactions> t, TransactionKey k, std::uint64_t w,
          runtime::OneShotReceiver<Result<SipResponse>> r, runtime::QueueReceiver<SipResponse> p)
        : table(std::move(t)), key(std::move(k)), waiter(w), response(std::move(r)), provisional(std::move(p)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Removes the waiter's own entry when the read loop has not taken it: a time-out, a failed send,
    // a caller done with it, or one that abandons the wait at any await point.
    ~State() {
        std::optional<PendingTransaction> left = table->remove_own(key, waiter);
        (void)left;  // dropped here, outside the table's lock
    }

    std::shared_ptr<PendingTransactions> table;
    TransactionKey key;
    std::uint64_t waiter;
    runtime::OneShotReceiver<Result<SipResponse>> response;
    runtime::QueueReceiver<SipResponse> provisional;
    // The final response (or failure), taken off its channel but not yet handed over.
    std::optional<Result<SipResponse>> final_response;
    bool finished = false;
};

ClientTransaction::ClientTransaction(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClientTransaction::ClientTransaction(ClientTransaction&&) noexcept = default;
ClientTransaction& ClientTransaction::operator=(ClientTransaction&&) noexcept = default;
ClientTransaction::~ClientTransaction() = default;

namespace {

// Installs a waiter for `key` in the connection's table; the duplicate key's error when one is there.
Result<std::unique_ptr<ClientTransaction::State>> register_waiter(const SipConnection& connection,
                                                                   const TransactionKey& key) {
    auto [response_tx, response_rx] = runtime::one_shot<Result<SipResponse>>();
    auto [provisional_tx, provisional_rx] = runtime::unbounded_queue<SipResponse>();
    PendingTransaction entry;
    entry.response = std::move(response_tx);
    entry.provisional = std::move(provisional_tx);
    entry.waiter = next_waiter.fetch_add(1);

    auto state = std::make_unique<ClientTransaction::State>(connection.pending_transactions, key, entry.waiter,
                                                            std::move(response_rx), std::move(provisional_rx));
    if (std::optional<PendingTransaction> replaced = state->table->insert(key, std::move(entry))) {
        replaced.reset();  // its waiter ends with "SIP response waiter dropped"
        return CoreError::actor("duplicate pending SIP transaction: " + key.to_string());
    }
    return state;
}

}  // namespace

awaitable<Result<ClientTransaction>> ClientTransaction::start(SipConnection connection, std::string request) {
    Result<SipRequest> parsed = SipRequest::parse(request);
    if (!parsed.ok()) co_return parsed.take_error();
    Result<TransactionKey> key = TransactionKey::from_request(*parsed);
    if (!key.ok()) co_return key.take_error();
    Result<std::unique_ptr<State>> registered = register_waiter(connection, *key);
    if (!registered.ok()) co_return registered.take_error();
    std::unique_ptr<State> state = std::move(registered).value();

    std::shared_ptr<SipSender> sender = connection.sender;
    Status sent = co_await sender->send(std::move(request));
    if (!sent.ok()) {
        // A peer that answers and drops the stream at once can make a send that went out report a
        // failure (the WebSocket fails a write that completes after its read side saw the end).
        // What the read loop already handed over (the answer, or its closing failure) says more.
        std::optional<Result<SipResponse>> answered = state->response.try_receive();
        if (!answered) co_return sent.take_error();
        state->final_response = std::move(answered);
    }
    co_return ClientTransaction(std::move(state));
}

Result<ClientTransaction> ClientTransaction::expect(const SipConnection& connection, const TransactionKey& key) {
    Result<std::unique_ptr<State>> registered = register_waiter(connection, key);
    if (!registered.ok()) return registered.take_error();
    return ClientTransaction(std::move(registered).value());
}

awaitable<void> ClientTransaction::wait() {
    State* state = state_.get();
    if (state->finished || state->final_response) co_return;
    co_await runtime::wait_any(state->provisional.wait(), state->response.wait());
}

std::optional<Result<SipResponse>> ClientTransaction::take() {
    State& state = *state_;
    if (state.finished) return std::nullopt;
    // The final response first, then the provisional queue: the read loop queues every provisional
    // response before it completes the waiter, so none that came before the final one is skipped.
    if (!state.final_response) {
        if (std::optional<Result<SipResponse>> answered = state.response.try_receive()) {
            state.final_response = std::move(answered);
        } else if (state.response.is_closed()) {
            state.final_response = Result<SipResponse>(CoreError::actor("SIP response waiter dropped"));
        }
    }
    if (std::optional<SipResponse> provisional = state.provisional.try_receive())
        return Result<SipResponse>(std::move(*provisional));
    if (!state.final_response) return std::nullopt;
    state.finished = true;
    std::optional<Result<SipResponse>> out = std::move(state.final_response);
    state.final_response.reset();
    return out;
}

namespace {

awaitable<Result<ResponsesWithProvisional>> run_transaction(SipConnection connection, std::string request,
                                                            bool collect_provisional) {
    runtime::Clock& clock = connection.clock();
    Result<ClientTransaction> transaction = co_await ClientTransaction::start(std::move(connection), std::move(request));
    if (!transaction.ok()) co_return transaction.take_error();
    // The limit runs from the end of the send to the final response, ringing included.
    const runtime::TimePoint deadline = clock.now() + kTransactionLimit;
    std::vector<SipResponse> provisional;
    for (;;) {
        while (std::optional<Result<SipResponse>> next = transaction->take()) {
            if (!next->ok()) co_return next->take_error();
            if (next->value().status < 200) {
                if (collect_provisional) provisional.push_back(std::move(*next).value());
                continue;
            }
            co_return ResponsesWithProvisional{std::move(provisional), std::move(*next).value()};
        }
        if (!co_await runtime::with_timeout(clock, deadline - clock.now(), transaction->wait()))
            co_return CoreError::actor("SIP request timed out");
    }
}

}  // namespace

awaitable<Result<SipResponse>> send_request_and_wait(SipConnection connection, std::string request) {
    Result<ResponsesWithProvisional> done = co_await run_transaction(std::move(connection), std::move(request), false);
    if (!done.ok()) co_return done.take_error();
    co_return std::move(done.value().final_response);
}

awaitable<Result<ResponsesWithProvisional>> send_request_and_wait_with_provisional(SipConnection connection,
                                                                                   std::string request) {
    co_return co_await run_transaction(std::move(connection), std::move(request), true);
}

}  // namespace velmara::sip
