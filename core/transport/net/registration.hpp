#pragma once
// Registration of the one SIP line: the client that performs one REGISTER or un-REGISTER exchange
// and owns the registration connection, and the scheduler task that keeps the line registered.
//
// The scheduler registers at once, bounds each attempt by 30 s, publishes every outcome
// (Registered or Failed, never Registering), refreshes after 0.6 times the granted expiry,
// registers again at once on a new connection when the registration connection closes, and after
// a failure waits 1 s doubling up to 30 s. While it waits after failing to reach the registrar at
// all, it tries to connect every 2 s and registers at once when a connection opens (the network
// or the registrar is back). It runs until its RegistrationUpdates is dropped.

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/net/sip_connection.hpp"
#include "core/transport/sip_config.hpp"
#include "core/transport/sip_writers.hpp"

namespace velmara::sip {

struct Unregistered {
    bool operator==(const Unregistered&) const = default;
};
struct Registering {
    bool operator==(const Registering&) const = default;
};
struct Registered {
    std::uint32_t expires = 0;           // seconds granted by the registrar
    std::optional<std::string> contact;  // the first Contact value of the 200, as received
    bool operator==(const Registered&) const = default;
};
struct Failed {
    std::string text;  // the display text of the error: "core actor error: ..."
    bool operator==(const Failed&) const = default;
};

using RegistrationState = std::variant<Unregistered, Registering, Registered, Failed>;

// "Unregistered", "Registering", `Registered { expires: 300, contact: Some("<sip:...>") }`,
// `Failed("core actor error: ...")`.
std::string to_debug_string(const RegistrationState& state);
std::ostream& operator<<(std::ostream& out, const RegistrationState& state);

// The lifetime a 200 to our REGISTER granted: the expires parameter of the Contact whose URI is
// `own_contact_uri`, else the Expires header; none when neither gives an unsigned 32-bit number.
std::optional<std::uint32_t> granted_expires(const SipResponse& response, std::string_view own_contact_uri);

// The Call-ID and CSeq counter shared by every request of one client.
struct RegistrationSequence {
    std::string call_id;          // "velmara-{random_hex16}@{domain}"
    std::uint32_t next_cseq = 1;  // taken by each request built
    // Raised by a 423 Interval Too Brief to the registrar's Min-Expires; later REGISTERs ask for
    // at least this much.
    std::uint32_t min_expires = 0;
};

struct RegistrationOptions {
    // How the registration connection is made and timed.
    ConnectionOptions connection;
    // The scheduler's clock: attempt limit, refresh delay, back-off. Null: the real clock.
    runtime::Clock* clock = nullptr;
    // How often a registrar that could not be reached is tried during a longer back-off; zero:
    // only the back-off.
    runtime::Duration reconnect_probe = std::chrono::seconds(2);
};

class RegistrationClient;

// What spawn_scheduler hands back. Dropping it aborts the scheduler task.
struct RegistrationUpdates {
    runtime::QueueReceiver<RegistrationState> receiver;
    runtime::TaskHandle task;

    RegistrationUpdates(runtime::QueueReceiver<RegistrationState> r, runtime::TaskHandle t)
        : receiver(std::move(r)), task(std::move(t)) {}
    RegistrationUpdates(RegistrationUpdates&&) noexcept = default;
    RegistrationUpdates& operator=(RegistrationUpdates&& other) noexcept {
        if (this != &other) {
            task.abort();
            receiver = std::move(other.receiver);
            task = std::move(other.task);
        }
        return *this;
    }
    ~RegistrationUpdates() { task.abort(); }
};

// A cheap handle: copies keep their own configuration and share the state, the connection slot
// and the sequence.
class RegistrationClient {
public:
    explicit RegistrationClient(SipConfig config, RegistrationOptions options = {});

    const SipConfig& config() const { return config_; }

    // A copy of the current state; Unregistered at first.
    boost::asio::awaitable<RegistrationState> state() const;
    boost::asio::awaitable<void> set_state(RegistrationState state) const;

    // One REGISTER exchange on the live registration connection (opened first when the slot is
    // empty or holds a closed one). A 401 or 407 is answered once; a 423 is retried once with
    // the registrar's Min-Expires. Success is always Registered; `state` is left alone. Errors:
    // the open's or the transaction's, the challenge's, "SIP REGISTER failed with {status}
    // {reason}", "SIP REGISTER granted an expiry of 0".
    boost::asio::awaitable<Result<RegistrationState>> register_() const;

    // One un-REGISTER exchange (expiry 0) on `connection`; a 401 or 407 is answered once. Leaves
    // the state and the slot alone and does not close the connection. Error on a final status
    // other than 200: "SIP un-REGISTER failed with {status} {reason}".
    boost::asio::awaitable<Status> unregister(SipConnection connection) const;

    // The registration connection when there is one and it is not closed.
    boost::asio::awaitable<std::optional<SipConnection>> live_connection() const;

    // Opens the registration connection unless a live one is in the slot; false when it cannot be
    // opened.
    boost::asio::awaitable<bool> reconnect() const;

    // Empties the connection slot and closes the connection it held (unregister, reconfiguration).
    boost::asio::awaitable<void> close_connection() const;

    // Request records for the next REGISTER / un-REGISTER; each takes the next CSeq number.
    boost::asio::awaitable<RegisterParams> next_register_params(std::optional<AuthorizationHeader> authorization) const;
    boost::asio::awaitable<RegisterParams> next_unregister_params(
        std::optional<AuthorizationHeader> authorization) const;

    // Starts the scheduler on the runtime behind `executor` (inside a task:
    // co_await boost::asio::this_coro::executor). The registration connection's own tasks run
    // there too, since the scheduler opens it.
    RegistrationUpdates spawn_scheduler(const runtime::Executor& executor) const;

    // The shared sequence, for tests and diagnostics.
    boost::asio::awaitable<RegistrationSequence> sequence() const;

    // The scheduler's clock.
    runtime::Clock& clock() const;

private:
    friend boost::asio::awaitable<void> registration_scheduler(RegistrationClient client,
                                                               runtime::QueueSender<RegistrationState> updates);

    SipConfig config_;
    RegistrationOptions options_;
    std::shared_ptr<runtime::AsyncLocked<RegistrationState>> state_;
    std::shared_ptr<runtime::AsyncLocked<std::optional<SipConnection>>> connection_;
    std::shared_ptr<runtime::AsyncLocked<RegistrationSequence>> sequence_;
};

// The scheduler's retry rules, made by the task when it starts.
struct RetryPolicy {
    runtime::Duration backoff_base = std::chrono::seconds(1);
    runtime::Duration backoff_max = std::chrono::seconds(30);
    runtime::Duration attempt_timeout = std::chrono::seconds(30);
    // See RegistrationOptions::reconnect_probe; each probe's connect is bounded by the second.
    runtime::Duration reconnect_probe = std::chrono::seconds(2);
    runtime::Duration probe_timeout = std::chrono::seconds(10);
    runtime::Clock* clock = nullptr;  // never null once made by the scheduler
    // Failed attempts so far; saturates; never reset, not even by a success.
    std::uint32_t failures = 0;
};

// Counts one more failure and gives the time of the next attempt: now + min(base × 2^n, max),
// n being the failures before this one (1, 2, 4, 8, 16, 30, 30... s).
runtime::TimePoint next_retry_at(RetryPolicy& policy);

// Completes at `at` on `clock`, or at once without a time.
boost::asio::awaitable<void> wait_until(runtime::Clock& clock, std::optional<runtime::TimePoint> at);

// The refresh delay after a grant of `expires` seconds: 0.6 × expires, to the nanosecond.
runtime::Duration refresh_delay(std::uint32_t expires);

// The scheduler task's body.
boost::asio::awaitable<void> registration_scheduler(RegistrationClient client,
                                                    runtime::QueueSender<RegistrationState> updates);

}  // namespace velmara::sip
