// The registration scheduler: attempt, publish, then refresh or back off, for as long as it runs.

#include <chrono>
#include <limits>

#include <fmt/core.h>

#include "core/runtime/select.hpp"
#include "core/transport/net/registration.hpp"

namespace velmara::sip {

namespace asio = boost::asio;
using asio::awaitable;

runtime::Duration refresh_delay(std::uint32_t expires) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(expires) * 600'000'000LL);
}

runtime::TimePoint next_retry_at(RetryPolicy& policy) {
    const std::uint32_t before = policy.failures;
    if (policy.failures != std::numeric_limits<std::uint32_t>::max()) ++policy.failures;

    const unsigned shift = std::min<std::uint32_t>(before, 30);
    using Rep = runtime::Duration::rep;
    const Rep base = policy.backoff_base.count();
    runtime::Duration delay = base > (std::numeric_limits<Rep>::max() >> shift)
                                  ? runtime::Duration::max()
                                  : runtime::Duration(base << shift);
    delay = std::min(delay, policy.backoff_max);
    return policy.clock->now() + delay;
}

awaitable<void> wait_until(runtime::Clock& clock, std::optional<runtime::TimePoint> at) {
    if (!at) co_return;
    co_await clock.sleep_until(*at);
}

namespace {

// The registrar's answer to one attempt, within the attempt limit.
awaitable<Result<RegistrationState>> attempt_registration(const RegistrationClient& client, const RetryPolicy& policy) {
    RegistrationState registering = Registering{};
    co_await client.set_state(std::move(registering));
    std::optional<Result<RegistrationState>> outcome =
        co_await runtime::with_timeout(*policy.clock, policy.attempt_timeout, client.register_());
    Result<RegistrationState> result =
        outcome ? std::move(*outcome)
                : Result<RegistrationState>(CoreError::actor(fmt::format(
                      "SIP REGISTER timed out after {}ms",
                      std::chrono::duration_cast<std::chrono::milliseconds>(policy.attempt_timeout).count())));
    RegistrationState next = result.ok() ? result.value() : RegistrationState(Failed{result.error().to_string()});
    co_await client.set_state(std::move(next));
    co_return result;
}

// Completes once a registration connection opens: the registrar can be reached again. The open
// connection stays in the slot for the attempt that follows.
awaitable<void> until_reachable(const RegistrationClient& client, const RetryPolicy& policy) {
    for (;;) {
        co_await policy.clock->sleep_for(policy.reconnect_probe);
        const std::optional<bool> opened = co_await runtime::with_timeout(*policy.clock, policy.probe_timeout, client.reconnect());
        if (opened.value_or(false)) co_return;
    }
}

}  // namespace

// After a success the task waits out the refresh delay, or less when the registration connection
// closes first: then the slot is emptied and the next attempt opens a new connection at once.
awaitable<void> registration_scheduler(RegistrationClient client, runtime::QueueSender<RegistrationState> updates) {
    RetryPolicy policy;
    policy.clock = &client.clock();
    policy.reconnect_probe = client.options_.reconnect_probe;
    runtime::Clock& clock = *policy.clock;

    for (;;) {
        // The number of the connection in the slot (live or not; 0 for none) before and after.
        std::uint64_t connection_before = 0;
        {
            auto slot = co_await client.connection_->lock();
            if (slot->has_value()) connection_before = (*slot)->conn_id;
        }
        Result<RegistrationState> result = co_await attempt_registration(client, policy);
        if (!result.ok()) {
            (void)updates.send(Failed{result.error().to_string()});  // a reader that has gone is fine
            const runtime::TimePoint retry_at = next_retry_at(policy);
            // No connection could be opened (or the one used went down): besides the back-off, the
            // registrar is tried again as soon as a connection opens. A registrar that was reached
            // and refused, or that drops every new connection, waits out the back-off alone.
            bool unreachable = false;
            {
                auto slot = co_await client.connection_->lock();
                const std::uint64_t now_in_slot = slot->has_value() ? (*slot)->conn_id : 0;
                unreachable = (!slot->has_value() || (*slot)->is_closed()) && now_in_slot == connection_before;
            }
            if (unreachable && policy.reconnect_probe > runtime::Duration::zero() &&
                retry_at - clock.now() > policy.reconnect_probe) {
                co_await runtime::wait_any(clock.sleep_until(retry_at), until_reachable(client, policy));
            } else {
                co_await wait_until(clock, retry_at);
            }
            continue;
        }
        (void)updates.send(result.value());
        const runtime::Duration delay = refresh_delay(std::get<Registered>(result.value()).expires);

        std::optional<runtime::WatchReceiver<bool>> closed;
        std::uint64_t conn_id = 0;
        {
            auto slot = co_await client.connection_->lock();
            if (slot->has_value()) {
                closed = (*slot)->closed;
                conn_id = (*slot)->conn_id;
            }
        }
        if (!closed) {
            co_await clock.sleep_for(delay);
            continue;
        }
        const std::size_t first = co_await runtime::wait_any(clock.sleep_for(delay), closed->changed());
        if (first == 0 || !closed->current()) continue;

        std::optional<SipConnection> gone;
        {
            auto slot = co_await client.connection_->lock();
            if (slot->has_value() && (*slot)->conn_id == conn_id) gone = std::exchange(*slot, std::nullopt);
        }
        if (gone) co_await gone->close();  // its tasks have ended or are ending: let them finish
    }
}

}  // namespace velmara::sip
