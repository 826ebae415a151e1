// The registration scheduler in virtual time: the back-off schedule, refreshes, time-outs, a
// closed registration connection, the registrar tried again as soon as it can be reached, and
// stopping by dropping the updates.

#include <gtest/gtest.h>

#include "core/transport/net/registration.hpp"
#include "core/transport/net/tests/fake_transport.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::sip {
namespace {

using namespace fake;
using runtime::ManualClock;

// The connect error the fake network is told to give; the published Failed state carries it after
// a "core actor error: " prefix.
constexpr const char* refused = "SIP WebSocket connect failed: Connection refused";

// Seconds between neighbouring time points: n points give n - 1 gaps, fewer than two give none; {0
// s, 1 s, 3 s} gives {1, 2}.
std::vector<double> gaps(const std::vector<runtime::TimePoint>& times) {
    std::vector<double> out;
    for (std::size_t i = 1; i < times.size(); ++i) out.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    return out;
}

// A registrar answer that challenges any REGISTER without Authorization with 401 and grants one
// that has it, echoing the contact with `expires`; each registration therefore takes two requests.
FakeRegistrar::Answer grant(std::uint32_t expires) {
    return [expires](const SipRequest& request, std::size_t) -> std::vector<std::string> {
        if (!request.header("Authorization")) return {respond(request, 401, "Unauthorized", {kChallenge})};
        return {respond(request, 200, "OK", {"Contact: <" + own_contact() + ">;expires=" + std::to_string(expires)})};
    };
}

// Scheduler tests on virtual time: the fake network is built on the scheduler's clock, so connect
// times and request stamps are in the time the test advances.
class RegistrationSchedulerTest : public FakeNetTest {
protected:
    ManualClock clock;            // the scheduler's
    ManualClock connection_clock;  // keep-alives and transaction limits, never advanced
    std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>(&clock);
    std::optional<RegistrationClient> client;
    std::optional<RegistrationUpdates> updates;

    void TearDown() override {
        if (updates) {
            updates->task.abort();
            velmara::testing::join_within(updates->task, "the task `updates->task`");
            updates.reset();  // nothing that belongs to the runtime may outlive it
        }
        FakeNetTest::TearDown();
    }

    // The back-off alone unless `reconnect_probe` is given (it has tests of its own below).
    RegistrationUpdates& spawn(runtime::Duration reconnect_probe = runtime::Duration::zero()) {
        RegistrationOptions options;
        options.clock = &clock;
        options.reconnect_probe = reconnect_probe;
        options.connection.clock = &connection_clock;
        options.connection.connector = network->connector();
        client.emplace(test_config(), options);
        at_teardown([this] { run(client->close_connection()); });
        updates.emplace(client->spawn_scheduler(rt().executor()));
        return *updates;
    }

    // Waits for the next published state; on a time-out it records a failure and returns
    // Unregistered, so the caller's comparisons fail instead of reading an empty optional.
    RegistrationState next_update() {
        std::optional<RegistrationState> update = take(updates->receiver);
        EXPECT_TRUE(update) << "no update";
        return update.value_or(Unregistered{});
    }

    // Lets the scheduler's one sleeper (a refresh or a back-off) run out; gives its length.
    runtime::Duration run_out_the_wait() {
        EXPECT_TRUE(clock.wait_for_sleepers(1));
        // The length is read before the clock moves, so callers can check it against an expected
        // refresh or back-off.
        const runtime::Duration length = *clock.next_deadline() - clock.now();
        clock.advance(length);
        return length;
    }
};

TEST_F(RegistrationSchedulerTest, FailuresBackOff1To30SecondsDoubling) {
    // Every connect is refused: seven failures with their back-offs and then an eighth give eight
    // connects, whose gaps double from 1 s to the 30 s cap.
    network->refuse(std::string(refused));
    spawn();
    const RegistrationState failed = Failed{std::string("core actor error: ") + refused};
    for (int failure = 1; failure <= 7; ++failure) {
        EXPECT_EQ(next_update(), failed) << failure;
        EXPECT_EQ(run(client->state()), failed);
        run_out_the_wait();
    }
    EXPECT_EQ(next_update(), failed);
    EXPECT_EQ(gaps(network->connect_times()), (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
}

TEST_F(RegistrationSchedulerTest, ASuccessDoesNotRestartTheBackOff) {
    // The first six connects are refused; the seventh gets through, the registrar grants 60 s via
    // an Expires header and refuses every later request with 403.
    network->refuse_next(6, refused);
    auto registrar = this->registrar(*network, &clock, [](const SipRequest& request, std::size_t index) -> std::vector<std::string> {
        if (index == 0) return {respond(request, 200, "OK", {"Expires: 60"})};
        return {respond(request, 403, "Forbidden")};
    });
    spawn();
    for (int failure = 1; failure <= 6; ++failure) {
        EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
        run_out_the_wait();
    }
    EXPECT_EQ(next_update(), RegistrationState(Registered{60, std::nullopt}));
    // 0.6 × 60 = 36 s until the refresh, which is the one refused.
    EXPECT_EQ(run_out_the_wait(), 36s);
    EXPECT_EQ(next_update(), RegistrationState(Failed{"core actor error: SIP REGISTER failed with 403 Forbidden"}));
    EXPECT_EQ(run_out_the_wait(), 30s);  // the seventh failure: still 30 s
    // Three requests: the grant, the refused refresh 36 s later and the retry after the 30 s
    // back-off.
    ASSERT_TRUE(registrar->wait_for(3));
    const auto seen = registrar->requests();
    EXPECT_EQ(gaps({seen[0].at, seen[1].at, seen[2].at}), (std::vector<double>{36, 30}));
}

TEST_F(RegistrationSchedulerTest, RefreshesAt60PercentOfTheGrantOnTheSameConnection) {
    auto registrar = this->registrar(*network, &clock, grant(60));
    spawn();
    // Three granted rounds, each followed by the 36 s refresh wait, then a fourth grant: four
    // registrations at two requests each make eight.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(next_update(), RegistrationState(Registered{60, "<" + own_contact() + ">;expires=60"})) << round;
        EXPECT_EQ(run(client->state()), RegistrationState(Registered{60, "<" + own_contact() + ">;expires=60"}));
        EXPECT_EQ(run_out_the_wait(), 36s);
    }
    EXPECT_TRUE(std::holds_alternative<Registered>(next_update()));
    const auto seen = registrar->requests();
    ASSERT_EQ(seen.size(), 8u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].request.header("Call-ID"), seen[0].request.header("Call-ID"));
        // CSeq runs 1 to 8 under one Call-ID, and every request comes over the first wire.
        EXPECT_EQ(seen[i].request.header("CSeq"), std::to_string(i + 1) + " REGISTER");
        EXPECT_EQ(seen[i].wire, 0u);
    }
    // The authenticated requests, at the odd indexes, are 36 s apart.
    EXPECT_EQ(gaps({seen[1].at, seen[3].at, seen[5].at, seen[7].at}), (std::vector<double>{36, 36, 36}));
    EXPECT_EQ(network->connects(), 1);
}

TEST_F(RegistrationSchedulerTest, ARegistrarThatNeverAnswersTimesOutAfter30Seconds) {
    // Answering with no messages leaves every request pending.
    auto registrar = this->registrar(*network, &clock, [](const SipRequest&, std::size_t) { return std::vector<std::string>{}; });
    spawn();
    ASSERT_TRUE(registrar->wait_for(1));
    // While the transaction is pending the state reads Registering, though that state is never
    // published.
    EXPECT_EQ(run(client->state()), RegistrationState(Registering{}));
    EXPECT_EQ(run_out_the_wait(), 30s);
    EXPECT_EQ(next_update(), RegistrationState(Failed{"core actor error: SIP REGISTER timed out after 30000ms"}));
    // The abandoned transaction left nothing behind on the connection.
    EXPECT_EQ(run(client->live_connection())->pending_transactions->size(), 0u);
    EXPECT_EQ(run_out_the_wait(), 1s);
    ASSERT_TRUE(registrar->wait_for(2));
    // The 30 s time-out plus the 1 s back-off put the second request 31 s after the first.
    EXPECT_EQ(gaps({registrar->requests()[0].at, registrar->requests()[1].at}), (std::vector<double>{31}));
}

TEST_F(RegistrationSchedulerTest, AClosedRegistrationConnectionIsReplacedAtOnce) {
    auto registrar = this->registrar(*network, &clock, grant(300));
    spawn();
    ASSERT_TRUE(std::holds_alternative<Registered>(next_update()));
    const std::uint64_t first = run(client->live_connection())->conn_id;
    // Waiting for the refresh sleeper makes sure the registration has settled before the wire is
    // cut.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    const runtime::TimePoint closed_at = clock.now();

    // Ends the first wire from the network's side.
    network->wires()[0]->end();
    ASSERT_TRUE(std::holds_alternative<Registered>(next_update()));
    // The new registration arrived with the clock still at the close time, so no back-off or
    // refresh wait was run.
    EXPECT_EQ(clock.now(), closed_at);  // no wait at all
    EXPECT_EQ(network->connects(), 2);
    std::optional<SipConnection> second = run(client->live_connection());
    ASSERT_TRUE(second);
    EXPECT_NE(second->conn_id, first);
    // The last request came over the second wire, index 1.
    EXPECT_EQ(registrar->requests().back().wire, 1u);
    // 0.6 × 300 = 180 s to the next refresh on the new connection.
    EXPECT_EQ(run_out_the_wait(), 180s);
}

TEST_F(RegistrationSchedulerTest, AGrantOfZeroBacksOffInsteadOfLooping) {
    auto registrar = this->registrar(*network, &clock, grant(0));
    spawn();
    // A grant of 0 would make the refresh due at once; it is published as a failure instead.
    EXPECT_EQ(next_update(), RegistrationState(Failed{"core actor error: SIP REGISTER granted an expiry of 0"}));
    // Real time for a looping scheduler to show itself in the registrar's count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(registrar->count(), 2u);  // the REGISTER and its authenticated retry, nothing more
    EXPECT_EQ(run_out_the_wait(), 1s);
    EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
}

TEST_F(RegistrationSchedulerTest, AnUnreachableRegistrarIsRegisteredWithAsSoonAsAConnectionOpensAgain) {
    network->refuse(std::string(refused));
    // Probes every 2 s, on a network that refuses every connect.
    spawn(2s);
    EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
    EXPECT_EQ(run_out_the_wait(), 1s);  // waits no longer than a probe's interval are not probed
    EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
    EXPECT_EQ(run_out_the_wait(), 2s);
    EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
    const runtime::TimePoint third_failure = clock.now();
    // A 4 s back-off, with a probe every 2 s: the first probe finds the registrar still away.
    ASSERT_TRUE(clock.wait_for_sleepers(2));
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return network->connects() == 4; }));
    ASSERT_TRUE(clock.wait_for_sleepers(2));

    // The registrar is back: the next probe's connection carries the REGISTER at once.
    network->refuse(std::nullopt);
    auto registrar = this->registrar(*network, &clock, grant(300));
    // The second probe falls due together with the back-off, 4 s after the third failure; its
    // connection carries the challenged and authenticated REGISTER, the fifth connect.
    clock.advance(2s);
    EXPECT_TRUE(std::holds_alternative<Registered>(next_update()));
    EXPECT_EQ(clock.now() - third_failure, 4s);
    ASSERT_TRUE(registrar->wait_for(2));
    EXPECT_EQ(network->connects(), 5);
    EXPECT_EQ(registrar->requests().back().at - third_failure, 4s);
}

TEST_F(RegistrationSchedulerTest, ARegistrarThatRefusesTheRegistrationWaitsOutTheBackOffUnprobed) {
    // Every REGISTER is refused with 403, so the connection itself works and there is nothing to
    // probe for.
    auto registrar = this->registrar(*network, &clock, [](const SipRequest& request, std::size_t) {
        return std::vector<std::string>{respond(request, 403, "Forbidden")};
    });
    spawn(2s);
    // The 4 s and 8 s waits are longer than the 2 s probe, yet they run out as single sleepers and
    // no second connect is made.
    for (const auto wait : {1s, 2s, 4s, 8s}) {
        EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
        EXPECT_EQ(run_out_the_wait(), wait);
    }
    EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
    EXPECT_EQ(network->connects(), 1);
}

TEST_F(RegistrationSchedulerTest, DroppingTheUpdatesStopsTheScheduler) {
    network->refuse(std::string(refused));
    spawn();
    EXPECT_TRUE(std::holds_alternative<Failed>(next_update()));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Dropping the updates ends the scheduler and its back-off sleeper with it, so even ten
    // virtual minutes bring no second connect.
    updates.reset();
    ASSERT_TRUE(eventually([&] { return clock.sleepers() == 0; }));  // the back-off was cut short
    clock.advance(10min);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(network->connects(), 1);
}

TEST_F(RegistrationSchedulerTest, RegisteringIsNeverPublished) {
    auto registrar = this->registrar(*network, &clock, grant(60));
    spawn();
    EXPECT_TRUE(std::holds_alternative<Registered>(next_update()));
    run_out_the_wait();
    EXPECT_TRUE(std::holds_alternative<Registered>(next_update()));
    // Only the two Registered states were published; the Registering between them never reached
    // the receiver.
    EXPECT_FALSE(updates->receiver.try_receive().has_value());
}

// refresh_delay gives 0.6 of the grant exactly: 7 s gives 4.2 s and 1 s gives 600 ms; for the
// largest uint32 grant, 4294967295 × 600,000,000 ns is about 2.58 × 10^18 ns, which still fits
// std::chrono::nanoseconds.
TEST(RefreshDelay, IsSixTenthsOfTheGrantToTheNanosecond) {
    EXPECT_EQ(refresh_delay(300), 180s);
    EXPECT_EQ(refresh_delay(3600), 2160s);
    EXPECT_EQ(refresh_delay(7), 4200ms);
    EXPECT_EQ(refresh_delay(60), 36s);
    EXPECT_EQ(refresh_delay(1), 600ms);
    EXPECT_EQ(refresh_delay(4294967295u), std::chrono::nanoseconds(4294967295LL * 600'000'000LL));
}

// With the default policy each call counts one failure and gives the base doubled once per earlier
// failure, capped at the maximum: 1, 2, 4, 8, 16, then 30 from the sixth call on.
TEST(NextRetryAt, DoublesFromTheBaseUpToTheMaximumAndCountsFailures) {
    ManualClock clock;
    RetryPolicy policy;
    policy.clock = &clock;
    std::vector<double> delays;
    for (int i = 0; i < 8; ++i) delays.push_back(std::chrono::duration<double>(next_retry_at(policy) - clock.now()).count());
    EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 30, 30, 30}));
    EXPECT_EQ(policy.failures, 8u);

    // At the uint32 maximum the count stays put instead of wrapping, and the delay is the 30 s
    // cap.
    policy.failures = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(next_retry_at(policy) - clock.now(), 30s);
    EXPECT_EQ(policy.failures, std::numeric_limits<std::uint32_t>::max());

    RetryPolicy huge;  // a product beyond the duration's range counts as the largest duration
    huge.clock = &clock;
    huge.backoff_base = std::chrono::hours(24 * 365 * 100);
    huge.backoff_max = runtime::Duration::max() / 2;
    // 100 years doubled 40 times is past the duration's range, so the delay comes out as
    // backoff_max.
    huge.failures = 40;
    EXPECT_EQ(next_retry_at(huge) - clock.now(), runtime::Duration::max() / 2);
}

}  // namespace
}  // namespace velmara::sip
