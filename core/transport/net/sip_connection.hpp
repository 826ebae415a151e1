#pragma once
// One live SIP connection of the line (the registration connection or a call connection) and the
// client transactions that run on it.
//
// Opening a connection starts two tasks on the opener's runtime: the read loop, the only reader
// of the stream, which answers OPTIONS itself, hands an awaited ACK (or CANCEL) to its claimant,
// queues every other request, and routes every response to its waiting transaction; and the
// keep-alive loop, which writes CR LF CR LF every 15 s. A message over the size limit, or one whose
// Content-Length passes its body, is dropped alone (a request among them answered 513 or 400) and
// the connection goes on. When the peer ends the stream, a read fails, or the owner calls close(),
// the connection is closed for good: `closed` turns true, every waiting transaction fails with
// "SIP WebSocket closed before response" and a pending ACK claim is dropped.
//
// A SipConnection is a cheap handle: copies share one connection. Dropping every handle does not
// end the connection; only the peer or close() does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/clock.hpp"
#include "core/transport/net/sip_transport.hpp"
#include "core/transport/sip_config.hpp"
#include "core/transport/sip_message.hpp"

namespace velmara::sip {

// Set by the party that waits for the ACK of an inbound call's 200 OK; the read loop hands it the
// first ACK or CANCEL whose Call-ID equals `call_id` byte for byte.
struct AckClaim {
    std::string call_id;
    runtime::OneShotSender<SipRequest> ack;
};

// A client transaction waiting for its final response.
struct PendingTransaction {
    // Completed by the read loop with the final response, or with the failure that ended the
    // connection. Dropped without a value: the waiter sees "SIP response waiter dropped".
    runtime::OneShotSender<Result<SipResponse>> response;
    // Present only for a transaction that collects provisional responses.
    std::optional<runtime::QueueSender<SipResponse>> provisional;
    // Which waiter installed the entry, so a waiter that gives up removes its own entry only.
    std::uint64_t waiter = 0;
};

// The connection's table of pending client transactions. Its lock is held only to insert, look
// up or remove, never across a send or a wait; entries taken out are dropped outside it.
class PendingTransactions {
public:
    // Stores `entry` under `key`; gives back the entry it replaced, if any.
    std::optional<PendingTransaction> insert(const TransactionKey& key, PendingTransaction entry);
    std::optional<PendingTransaction> remove(const TransactionKey& key);
    // Removes the entry under `key` only when `waiter` installed it.
    std::optional<PendingTransaction> remove_own(const TransactionKey& key, std::uint64_t waiter);

    enum class Provisional { Queued, Discarded, NoEntry };
    // Pushes a provisional response onto the entry's queue, when it has one.
    Provisional offer_provisional(const TransactionKey& key, const SipResponse& response);

    std::vector<PendingTransaction> take_all();
    std::size_t size() const;
    bool contains(const TransactionKey& key) const;

private:
    mutable std::mutex mutex_;
    std::unordered_map<TransactionKey, PendingTransaction> entries_;
};

// Requests the peer sent, in arrival order. Consumers hold the lock while they wait.
using InboundRequests = runtime::AsyncLocked<runtime::QueueReceiver<SipRequest>>;
using AckClaimSlot = runtime::AsyncLocked<std::optional<AckClaim>>;

// How connections are made and timed. The defaults serve the product; tests inject a clock and
// an in-memory connector.
struct ConnectionOptions {
    // Keep-alive ticks and the transaction limit. Null: the runtime's real clock.
    runtime::Clock* clock = nullptr;
    // Makes the connector for the line. Empty: connector_for(config).
    std::function<std::unique_ptr<SipConnector>(const SipConfig&)> connector;
};

namespace detail {
struct ConnectionControl;
}

struct SipConnection {
    std::shared_ptr<SipSender> sender;
    std::shared_ptr<PendingTransactions> pending_transactions;
    std::shared_ptr<InboundRequests> inbound_requests;
    std::shared_ptr<AckClaimSlot> ack_claim;
    // False at open; true once the read loop has ended.
    runtime::WatchReceiver<bool> closed;
    // The connection's number in the logs; never reused within the process.
    std::uint64_t conn_id = 0;

    // Connects and starts the read loop and the keep-alive loop on the calling task's runtime. A
    // connect failure is returned unchanged and takes no identifier.
    static boost::asio::awaitable<Result<SipConnection>> open(SipConfig config, ConnectionOptions options = {});

    // True once the read loop has ended (and for a default-made handle, which has no connection).
    bool is_closed() const;

    // Ends the connection from this side: says goodbye to the peer (a WebSocket Close, or the TLS
    // close notification) and waits up to 2 s for the stream to end, then stops reading and the
    // keep-alives either way. As at any end, `closed` turns true, every pending transaction fails
    // with "SIP WebSocket closed before response" and an ACK claim is dropped. Completes once
    // both tasks have ended; at once when they already have. Safe from any task, any number of
    // times.
    boost::asio::awaitable<void> close() const;

    // The clock of the keep-alives and of the transaction limit.
    runtime::Clock& clock() const;

    std::shared_ptr<detail::ConnectionControl> control;
};

// Requests from the peer wait here until consumed; beyond this many, new ones are dropped, with one
// warning a second that counts them.
inline constexpr std::size_t kInboundRequestCapacity = 256;
inline constexpr std::chrono::seconds kKeepAlivePeriod{15};
inline constexpr std::chrono::seconds kTransactionLimit{30};

}  // namespace velmara::sip
