// Registration against real peers on loopback: a private kamailio (ws, wss, tls; digest with qop
// auth), sipp reaching the line through it, and a scripted registrar for the answers kamailio
// cannot give.

#include <gtest/gtest.h>

#include "core/transport/net/registration.hpp"
#include "core/transport/net/tests/fake_transport.hpp"
#include "core/transport/net/tests/registrar_harness.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::sip {
namespace {

using namespace harness;
using fake::eventually;
using fake::take;
using runtime::ManualClock;

std::string own_contact_uri() { return "sip:alice@c0ffee.invalid;transport="; }

// Shared fixture for the tests against real peers: it prepares the test PKI, builds clients whose
// every connect is timestamped, and stops a spawned scheduler before the base fixture takes the
// runtime down.
class RegistrarTest : public fake::FakeNetTest {
protected:
    void SetUp() override {
        TestPki::get();  // before any runtime thread: it sets the trust store variables
        FakeNetTest::SetUp();
    }

    void TearDown() override {
        // Only tests that spawned a scheduler set `updates`; its task is aborted and joined here,
        // before FakeNetTest::TearDown, because the base tears down the runtime that task runs on.
        if (updates) {
            updates->task.abort();
            velmara::testing::join_within(updates->task, "the task `updates->task`");
            updates.reset();  // nothing that belongs to the runtime may outlive it
        }
        FakeNetTest::TearDown();
    }

    // A client whose scheduler runs on `clock` (the real one when null) and whose connects are
    // timed on it.
    RegistrationClient make_client(SipConfig config, runtime::Clock* clock = nullptr,
                                   runtime::Duration reconnect_probe = RegistrationOptions{}.reconnect_probe) {
        RegistrationOptions options;
        options.clock = clock;
        options.reconnect_probe = reconnect_probe;
        // The record is taken under `connects_mutex` because the connector is called from the
        // client's side while the test may be reading the list; the connection itself still comes
        // from the harness's connector_for.
        options.connection.connector = [this, clock](const SipConfig& line) {
            {
                std::lock_guard lock(connects_mutex);
                // With no clock every entry is the default TimePoint, so tests on the real clock
                // can use only the number of connects, never their spacing.
                connect_times.push_back(clock ? clock->now() : runtime::TimePoint{});
            }
            return connector_for(line);
        };
        RegistrationClient made(std::move(config), options);
        // Closing is queued for teardown instead of left to the test body, so a test that stops at
        // a failed assertion still runs close_connection.
        at_teardown([this, made] { run(made.close_connection()); });
        return made;
    }

    // Waits up to `limit` for the scheduler's next published state; on a time-out it records a
    // failure and returns Unregistered, so the caller's checks fail instead of reading an empty
    // optional. `updates` must already be set.
    RegistrationState next_update(std::chrono::milliseconds limit = 10s) {
        std::optional<RegistrationState> update = take(updates->receiver, limit);
        EXPECT_TRUE(update) << "no update";
        return update.value_or(Unregistered{});
    }

    // Returns a copy taken under the lock, since the connector may still append to the list from
    // another thread.
    std::vector<runtime::TimePoint> connects() {
        std::lock_guard lock(connects_mutex);
        return connect_times;
    }

    ManualClock clock;  // for the tests that run the scheduler in virtual time; outlives it
    // Set only by tests that call spawn_scheduler; TearDown uses its presence to know there is a
    // task to stop.
    std::optional<RegistrationUpdates> updates;
    std::mutex connects_mutex;
    std::vector<runtime::TimePoint> connect_times;
};

// Runs the same registration test once for each wire: ws, wss and tls.
class RegisterOverEachWire : public RegistrarTest, public ::testing::WithParamInterface<Wire> {};

TEST_P(RegisterOverEachWire, RegistersAndUnregistersWithTheBindingVisibleAndThenGone) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    const SipConfig line = line_to(kamailio, GetParam());
    RegistrationClient client = make_client(line);

    Result<RegistrationState> registered = run(client.register_());
    ASSERT_TRUE(registered.ok()) << registered.error().detail;
    // Only a Tls transport kind yields "tls"; both the Ws and the Wss wire are expected to
    // register with transport=ws.
    const std::string transport = line.transport == TransportKind::Tls ? "tls" : "ws";
    const std::string contact = own_contact_uri() + transport;
    // The registrar adds where it saw us from.
    ASSERT_TRUE(std::holds_alternative<Registered>(registered.value()));
    EXPECT_EQ(std::get<Registered>(registered.value()).expires, 300u);
    // Only a prefix is compared because the received= part depends on the address kamailio saw the
    // request come from.
    EXPECT_TRUE(std::get<Registered>(registered.value()).contact.value_or("").starts_with("<" + contact + ">;expires=300;received="))
        << registered.value();

    std::optional<Binding> binding = kamailio.binding("alice");
    ASSERT_TRUE(binding) << kamailio.kamcmd({"ul.dump"});
    EXPECT_EQ(binding->address, contact);
    // The binding carries the Call-ID the client keeps in its sequence, which is what lets later
    // refreshes update the same binding.
    EXPECT_EQ(binding->call_id, run(client.sequence()).call_id);
    EXPECT_EQ(binding->cseq, 2u);  // after the digest challenge

    std::optional<SipConnection> live = run(client.live_connection());
    ASSERT_TRUE(live);
    // The un-REGISTER goes out on the connection that carried the registration; afterwards
    // kamailio holds no binding for alice, yet that connection stays open.
    Status unregistered = run(client.unregister(*live));
    ASSERT_TRUE(unregistered.ok()) << unregistered.error().detail;
    EXPECT_FALSE(kamailio.binding("alice")) << kamailio.kamcmd({"ul.dump"});
    EXPECT_FALSE(live->is_closed());
}

INSTANTIATE_TEST_SUITE_P(Wires, RegisterOverEachWire, ::testing::Values(Wire::Ws, Wire::Wss, Wire::Tls),
                         [](const auto& info) { return std::string(wire_name(info.param)); });

TEST_F(RegistrarTest, AWrongPasswordIsRefusedWithTheRegistrarsStatus) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    // A wrong password over TLS: kamailio challenges, the client answers with the wrong digest,
    // and the second 401 ends the attempt with its status text and no binding.
    SipConfig line = line_to(kamailio, Wire::Tls);
    line.password = "not-the-secret";
    Result<RegistrationState> outcome = run(make_client(line).register_());
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), CoreError::actor("SIP REGISTER failed with 401 Unauthorized"));
    EXPECT_FALSE(kamailio.binding("alice"));
}

TEST_F(RegistrarTest, RefreshesAtSixTenthsOfAGrantedMinuteWithTheSameCallId) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    SipConfig line = line_to(kamailio, Wire::Ws);
    line.expires = 60;
    // The scheduler runs on the fixture's ManualClock, so refreshes happen only when the test
    // advances it, while kamailio keeps real time.
    RegistrationClient client = make_client(line, &clock);
    updates.emplace(client.spawn_scheduler(rt().executor()));

    auto granted_60 = [](const RegistrationState& state) {
        const auto* registered = std::get_if<Registered>(&state);
        return registered && registered->expires == 60 &&
               registered->contact.value_or("").starts_with("<" + own_contact_uri() + "ws>;expires=60");
    };
    RegistrationState state = next_update();
    EXPECT_TRUE(granted_60(state)) << state;
    const Binding first = kamailio.binding("alice").value();
    // Two refreshes: each waits for the scheduler's one sleeper, checks it lies 0.6 × 60 = 36 s
    // ahead and moves the clock onto it.
    for (std::uint32_t refresh = 1; refresh <= 2; ++refresh) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        EXPECT_EQ(*clock.next_deadline() - clock.now(), 36s);
        clock.advance(36s);
        state = next_update();
        EXPECT_TRUE(granted_60(state)) << state;
        const Binding now = kamailio.binding("alice").value();
        EXPECT_EQ(now.call_id, first.call_id);
        // Each registration costs two REGISTERs, the challenged one and the authenticated retry,
        // so after the second refresh the CSeq is 4 above the first binding's.
        EXPECT_EQ(now.cseq, first.cseq + 2 * refresh);  // each refresh is challenged afresh
    }
    // Both refreshes reuse the one connection opened for the first registration.
    EXPECT_EQ(connects().size(), 1u);
}

TEST_F(RegistrarTest, RefreshesInRealTimeAfterSixTenthsOfTheGrant) {
    // Real time: kamailio is started with MIN_EXPIRES=5, below the 10 s requested, and the refresh
    // falls due 0.6 × 10 = 6 s after the first grant.
    Kamailio kamailio({"MIN_EXPIRES=5"});
    ASSERT_TRUE(kamailio.running());
    SipConfig line = line_to(kamailio, Wire::Tls);
    line.expires = 10;
    RegistrationClient client = make_client(line);
    updates.emplace(client.spawn_scheduler(rt().executor()));

    ASSERT_TRUE(std::holds_alternative<Registered>(next_update()));
    const auto first_at = std::chrono::steady_clock::now();
    const Binding first = kamailio.binding("alice").value();
    // The registrar reports the seconds left, which a second boundary may already have cut to 9.
    EXPECT_GE(first.expires, 9u);
    EXPECT_LE(first.expires, 10u);
    const RegistrationState refreshed_state = next_update();
    ASSERT_TRUE(std::holds_alternative<Registered>(refreshed_state)) << refreshed_state;
    EXPECT_EQ(std::get<Registered>(refreshed_state).expires, 10u);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_at).count();
    // The lower bound sits just under 6 s because first_at is taken only after the first update
    // arrives; the upper bound leaves room for the refresh's challenge round trip and scheduling
    // delay.
    EXPECT_GT(waited, 5.8);
    EXPECT_LT(waited, 7.5);
    const Binding refreshed = kamailio.binding("alice").value();
    EXPECT_EQ(refreshed.call_id, first.call_id);
    EXPECT_GT(refreshed.cseq, first.cseq);
}

TEST_F(RegistrarTest, AWebSocketClosedByTheRegistrarGivesANewConnectionAndAnImmediateRegister) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    RegistrationClient client = make_client(line_to(kamailio, Wire::Wss));
    updates.emplace(client.spawn_scheduler(rt().executor()));
    ASSERT_TRUE(std::holds_alternative<Registered>(next_update()));
    const std::uint64_t first_conn = run(client.live_connection())->conn_id;
    const std::vector<std::string> before = kamailio.websocket_ids();
    ASSERT_EQ(before.size(), 1u) << kamailio.kamcmd({"ws.dump"});

    const auto closed_at = std::chrono::steady_clock::now();
    // ws.close makes kamailio end the WebSocket from its side; the scheduler has to notice the
    // close, connect again and register without waiting out the 180 s refresh or a back-off.
    kamailio.kamcmd({"ws.close", before[0]});
    ASSERT_TRUE(std::holds_alternative<Registered>(next_update(5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 3s);  // at once, not after a refresh or back-off
    std::optional<SipConnection> second = run(client.live_connection());
    ASSERT_TRUE(second);
    EXPECT_NE(second->conn_id, first_conn);
    const std::vector<std::string> after = kamailio.websocket_ids();
    ASSERT_EQ(after.size(), 1u) << kamailio.kamcmd({"ws.dump"});
    // Exactly one WebSocket on kamailio's side before and after, with a different id, shows the
    // old one was replaced rather than joined by a second.
    EXPECT_NE(after[0], before[0]);
    EXPECT_TRUE(kamailio.binding("alice"));
    // One connect for the first registration and one for its replacement.
    EXPECT_EQ(connects().size(), 2u);
}

TEST_F(RegistrarTest, AStoppedRegistrarGivesAttemptsOneTwoFourEightSixteenThirtyThirtySecondsApart) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    // The back-off alone: the probes between its attempts have tests of their own.
    RegistrationClient client = make_client(line_to(kamailio, Wire::Ws), &clock, runtime::Duration::zero());
    // With the virtual clock every connect is stamped in scheduler time, so the back-off gaps can
    // be compared exactly.
    updates.emplace(client.spawn_scheduler(rt().executor()));
    ASSERT_TRUE(std::holds_alternative<Registered>(next_update()));

    kamailio.stop();  // the connection ends; the next attempt comes at once and is refused
    const RegistrationState refused = Failed{"core actor error: SIP WebSocket connect failed: Connection refused"};
    // The first attempt can reach kamailio while it is still closing its listening socket.
    const RegistrationState reset = Failed{"core actor error: SIP WebSocket connect failed: Connection reset by peer"};
    // Seven failures pass through the loop, each followed by moving the clock onto the back-off
    // sleeper's deadline; the eighth is read after the loop.
    for (int failure = 1; failure <= 7; ++failure) {
        const RegistrationState update = next_update();
        // Only the first failure may carry the reset text; every other one must be the refused
        // connect.
        if (failure != 1 || update != reset) {
            ASSERT_EQ(update, refused) << failure;
        }
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(*clock.next_deadline() - clock.now());
    }
    ASSERT_EQ(next_update(), refused);
    const std::vector<runtime::TimePoint> times = connects();
    // Nine connects: the first registration, the attempt right after the close, and one after each
    // of the seven back-offs; the gaps from the second attempt on are 1, 2, 4, 8, 16, 30, 30.
    ASSERT_EQ(times.size(), 9u);
    std::vector<double> gaps;
    for (std::size_t i = 2; i < times.size(); ++i) gaps.push_back(std::chrono::duration<double>(times[i] - times[i - 1]).count());
    EXPECT_EQ(gaps, (std::vector<double>{1, 2, 4, 8, 16, 30, 30}));
    EXPECT_EQ(times[1], times[0]);  // the first new attempt followed the close without a wait
}

TEST_F(RegistrarTest, AnOptionsRelayedByTheRegistrarIsAnsweredByTheLine) {
    Kamailio kamailio;
    ASSERT_TRUE(kamailio.running());
    // Registers alice over TLS and bob over WSS, then has sipp run options_probe.xml once for that
    // user against kamailio's UDP port from a free local port; -timeout_error makes the 10 s limit
    // count as a failure, so an exit status of 0 means the scenario completed through kamailio to
    // the line.
    for (const auto& [wire, user] : {std::pair{Wire::Tls, "alice"}, std::pair{Wire::Wss, "bob"}}) {
        RegistrationClient client = make_client(line_to(kamailio, wire, user));
        ASSERT_TRUE(run(client.register_()).ok()) << wire_name(wire);
        const int status = run_program({"/usr/bin/sipp", "-sf", testing::peers_dir + "/options_probe.xml", "-s", user,
                                        "-m", "1", "-i", "127.0.0.1", "-p", std::to_string(free_port(SOCK_DGRAM)),
                                        "-timeout", "10", "-timeout_error", "-nostdin", "-nd",
                                        "127.0.0.1:" + std::to_string(kamailio.udp_port)},
                                       {}, Output::Discarded);
        EXPECT_EQ(status, 0) << wire_name(wire);
    }
}

// Answers kamailio cannot give, from the scripted registrar.
struct Scripted {
    std::string name;
    Wire wire;
    json actions;
    std::string error;  // empty: registered
    std::size_t requests;
    // Also right: a WebSocket fails a write whose completion comes after its read side saw the
    // peer's drop, so a drop right after the request can overtake our own send.
    std::string overtaken_send = {};
};

// Prints a case as its name, so gtest's messages show which case failed.
void PrintTo(const Scripted& scripted, std::ostream* out) { *out << scripted.name; }

class ScriptedRegistrarTest : public RegistrarTest, public ::testing::WithParamInterface<Scripted> {};

TEST_P(ScriptedRegistrarTest, GivesItsExactOutcome) {
    const Scripted& c = GetParam();
    ScriptedRegistrar peer(c.wire, c.actions);
    RegistrationClient client = make_client(line_to(c.wire, peer.port));
    Result<RegistrationState> outcome = run(client.register_());
    if (c.error.empty()) {
        ASSERT_TRUE(outcome.ok()) << outcome.error().detail;
    } else {
        ASSERT_FALSE(outcome.ok());
        // An error equal to overtaken_send is accepted as it is; any other error must match
        // `error` exactly.
        if (c.overtaken_send.empty() || outcome.error() != CoreError::actor(c.overtaken_send)) {
            EXPECT_EQ(outcome.error(), CoreError::actor(c.error)) << outcome.error().detail;
        }
    }
    // The peer must have seen exactly the expected number of requests, and nothing carrying a
    // "method" may follow within 200 ms.
    EXPECT_EQ(peer.requests(c.requests, 2s).size(), c.requests);
    EXPECT_FALSE(peer.next_event(200ms).value_or(json::object()).contains("method"));  // nothing more
}

// The digest challenge the scripted 401s carry, with qop="auth" as kamailio sends it.
const std::string challenge = R"(WWW-Authenticate: Digest realm="127.0.0.1", nonce="abc", qop="auth")";

INSTANTIATE_TEST_SUITE_P(
    Answers, ScriptedRegistrarTest,
    ::testing::Values(
        Scripted{"accepted_202", Wire::Ws, json::parse(R"([{"reply": [202, "Accepted"]}])"),
                 "SIP REGISTER failed with 202 Accepted", 1},
        Scripted{"unauthorized_twice", Wire::Tls,
                 json::array({{{"reply", {401, "Unauthorized"}}, {"headers", {challenge}}},
                              {{"reply", {401, "Unauthorized"}}, {"headers", {challenge}}}}),
                 "SIP REGISTER failed with 401 Unauthorized", 2},
        Scripted{"dropped_mid_transaction_tls", Wire::Tls, json::parse(R"([{"drop": true}])"),
                 "SIP WebSocket closed before response", 1},
        Scripted{"dropped_mid_transaction_ws", Wire::Ws, json::parse(R"([{"drop": true}])"),
                 "SIP WebSocket closed before response", 1, "SIP WebSocket send failed: Operation canceled"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RegistrarTest, IntervalTooBriefIsRetriedWithMinExpires) {
    // The 423's Min-Expires of 600 replaces the requested 300 in the retry, which takes the next
    // CSeq and carries 600 both as its expires and in its Contact.
    ScriptedRegistrar peer(Wire::Tls, json::parse(R"([{"reply": [423, "Interval Too Brief"], "headers": ["Min-Expires: 600"]},
        {"reply": [200, "OK"], "headers": ["Contact: <sip:alice@c0ffee.invalid;transport=tls>;expires=600"]}])"));
    Result<RegistrationState> outcome = run(make_client(line_to(Wire::Tls, peer.port)).register_());
    ASSERT_TRUE(outcome.ok()) << outcome.error().detail;
    EXPECT_EQ(std::get<Registered>(outcome.value()).expires, 600u);
    const std::vector<json> seen = peer.requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["expires"], "300");
    EXPECT_EQ(seen[1]["expires"], "600");
    EXPECT_EQ(seen[1]["cseq"], "2 REGISTER");
    EXPECT_EQ(seen[1]["contact"], "<sip:alice@c0ffee.invalid;transport=tls>;expires=600");
}

TEST_F(RegistrarTest, ARefusedUnregisterGivesItsExactText) {
    // The registration is accepted; the un-REGISTER, sent with an expires of 0, is refused with
    // 403, and that status comes back as the error.
    ScriptedRegistrar peer(Wire::Wss, json::parse(R"([{"reply": [200, "OK"]}, {"reply": [403, "Forbidden"]}])"));
    RegistrationClient client = make_client(line_to(Wire::Wss, peer.port));
    ASSERT_TRUE(run(client.register_()).ok());
    Status outcome = run(client.unregister(*run(client.live_connection())));
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), CoreError::actor("SIP un-REGISTER failed with 403 Forbidden"));
    const std::vector<json> seen = peer.requests(2);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["expires"], "0");
}

TEST_F(RegistrarTest, ARegistrarThatNeverAnswersFailsTheAttemptAfter30Seconds) {
    // The first REGISTER gets no answer at all; the second, after the back-off, gets a 200 OK with
    // no headers.
    ScriptedRegistrar peer(Wire::Ws, json::parse(R"([{"silent": true}, {"reply": [200, "OK"]}])"));
    RegistrationClient client = make_client(line_to(Wire::Ws, peer.port), &clock);
    updates.emplace(client.spawn_scheduler(rt().executor()));
    ASSERT_EQ(peer.requests(1).size(), 1u);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // While the unanswered request is pending, its 30 s limit is the one sleeper on the
    // scheduler's clock.
    EXPECT_EQ(*clock.next_deadline() - clock.now(), 30s);
    clock.advance(30s);
    EXPECT_EQ(next_update(), RegistrationState(Failed{"core actor error: SIP REGISTER timed out after 30000ms"}));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The time-out counts as the first failure, so the back-off is 1 s.
    EXPECT_EQ(*clock.next_deadline() - clock.now(), 1s);
    clock.advance(1s);
    // A 200 OK with neither Contact nor Expires comes out as the requested 300 s and no contact.
    EXPECT_EQ(next_update(), RegistrationState(Registered{300, std::nullopt}));
    EXPECT_EQ(peer.requests(2).size(), 2u);  // on the same connection
    // The time-out left the connection open; the retry reuses it.
    EXPECT_EQ(connects().size(), 1u);
}

}  // namespace
}  // namespace velmara::sip
