/*
 * Drives the line and registration commands through BridgeTest: configure_line, register,
 * registration_state and unregister. It checks the stored line, the connection mode, the pending
 * rebind flag and the registration events. register starts a single consumer that reads the
 * statuses a FakeRegistration publishes. A Registered status with a live connection installs a
 * shared call core on that connection and moves ConnectionMode from Dedicated to Shared. During a
 * call the install is held back by raising pending_rebind and runs once the call ends. pause_
 * stops the bridge at named points so these steps can be made to overlap.
 */
#include "clients/desktop-app/bridge/tests/bridge_test_support.hpp"

#include "core/common/log.hpp"

namespace velmara::bridge::testing {
namespace {

namespace fs = std::filesystem;

class LineCommands : public BridgeTest {
protected:
    void SetUp() override {
        // One directory per process and test name, so tests running side by side never share
        // files.
        repo_ = fs::path(::testing::TempDir()) / ("bridge-repo-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(repo_);
        fs::create_directories(repo_ / "infra/.dev-keys");
        // The secret file that line_args' default secretRef points to, with key LINE_SECRET.
        std::ofstream(repo_ / "infra/.dev-keys/line.env") << "LINE_SECRET=pa55word\n";
        // repo_root_ is set before the base SetUp runs.
        repo_root_ = repo_;
        BridgeTest::SetUp();
    }
    void TearDown() override {
        BridgeTest::TearDown();
        fs::remove_all(repo_);
    }

    // secretRef is a path relative to the repository root, then a colon, then the key to read from
    // that file.
    static std::string line_args(std::string username, std::string secret_ref = "infra/.dev-keys/line.env:LINE_SECRET") {
        nlohmann::json config = {
            {"seatId", "seat-1"},
            {"registration",
             {{"username", username},
              {"secretRef", secret_ref},
              {"transport", "ws"},
              {"domain", "example.com"},
              {"wsProxyUrl", "wss://127.0.0.1:7443"}}},
        };
        return nlohmann::json{{"config", config}}.dump();
    }

    // Places a call on the current core and waits until it is connected.
    void connect_call() {
        ASSERT_TRUE(run("place_call", R"({"number":"100"})").ok());
        // current_state is polled because the call connects on the core after place_call has
        // replied.
        ASSERT_TRUE(eventually([&] { return run("current_state").value() == "\"Connected\""; }));
    }

    // These helpers read or set DesktopCore fields from inside on_core, where its locks are taken.
    ConnectionMode mode() {
        return on_core([](DesktopCore& s) { return *s.connection_mode.lock().value(); });
    }
    bool pending() {
        return on_core([](DesktopCore& s) { return *s.pending_rebind.lock().value(); });
    }
    void set_pending() {
        on_core([](DesktopCore& s) { *s.pending_rebind.lock().value() = true; });
    }
    bool config_stored() {
        return on_core([](DesktopCore& s) { return s.config.lock().value()->has_value(); });
    }
    bool core_stored() {
        return on_core([](DesktopCore& s) { return *s.core.lock().value() != nullptr; });
    }

    fs::path repo_;
};

TEST_F(LineCommands, ConfigureLineStoresTheLineAndTheNextCallUsesIt) {
    set_env_line(test_line("from-env"));
    ASSERT_TRUE(run("current_state").ok());
    // Configured while a dedicated core for the environment line already exists.
    auto reply = run("configure_line", line_args("from-page"));
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), "null");
    on_core([](DesktopCore& s) {
        auto stored = s.config.lock();
        ASSERT_TRUE(stored.value()->has_value());
        EXPECT_EQ((*stored.value())->username, "from-page");
        // The stored password is the value read from the secret file, not the reference to it.
        EXPECT_EQ((*stored.value())->password, "pa55word");
    });
    // Configuring drops the existing core, so the next call builds a new one for the page's line.
    // That gives two dedicated users, in order.
    EXPECT_FALSE(core_stored());
    ASSERT_TRUE(run("place_call", R"({"number":"1"})").ok());
    EXPECT_EQ(services_->dedicated_users(), (std::vector<std::string>{"from-env", "from-page"}));
    // No registration event from a configuration.
    EXPECT_TRUE(sink_->registration_statuses().empty());
}

TEST_F(LineCommands, BadLinesChangeNothing) {
    set_env_line(test_line("from-env"));
    struct Case {
        std::string args, error;
    };
    // An unknown scheme, an absolute path, and a path leading out of the root are each refused
    // before anything is stored.
    std::vector<Case> cases = {
        {line_args("u", "op://vault/line"), "unsupported secret scheme (deferred): op://"},
        {line_args("u", "/etc/passwd:root"), "secret_ref path must stay inside the repository root"},
        {line_args("u", "../x.env:K"), "secret_ref path must stay inside the repository root"},
        {R"({})", "invalid args `config` for command `configure_line`: command configure_line missing required key config"},
    };
    for (const auto& c : cases) {
        auto reply = run("configure_line", c.args);
        ASSERT_FALSE(reply.ok()) << c.args;
        EXPECT_EQ(reply.error(), c.error);
    }
    EXPECT_FALSE(config_stored());
}

TEST_F(LineCommands, ConfigureAndUnregisterRefuseDuringACall) {
    set_env_line(test_line("from-env"));
    connect_call();
    // A line cannot be replaced or unregistered while a call is connected, and neither attempt
    // disturbs the call.
    EXPECT_EQ(run("configure_line", line_args("other")).error(), "cannot configure a line while a call is active");
    EXPECT_EQ(run("unregister").error(), "cannot unregister while a call is active");
    EXPECT_EQ(run("current_state").value(), "\"Connected\"");
    // The stored line is still the environment one.
    EXPECT_EQ(on_core([](DesktopCore& s) { return (*s.config.lock().value())->username; }), "from-env");
    EXPECT_TRUE(sink_->registration_statuses().empty());
    // Once the call has ended the line can be replaced.
    ASSERT_TRUE(run("hangup").ok());
    ASSERT_TRUE(eventually([&] { return run("current_state").value() == "\"Ended { reason: Local }\""; }));
    EXPECT_TRUE(run("configure_line", line_args("other")).ok());
}

TEST_F(LineCommands, RegistrationStateBeforeRegisterCreatesAClientAndStartsNothing) {
    set_env_line(test_line("alice"));
    auto reply = run("registration_state");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), R"({"contact":null,"expires":null,"message":null,"status":"unregistered"})");
    ASSERT_EQ(services_->registration_count(), 1u);
    // registration_state builds the registration client but starts no scheduler and emits nothing.
    // Only register starts one.
    EXPECT_EQ(services_->registration(0)->schedulers(), 0);
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(LineCommands, RegisterWithoutAnyLineFailsAndEmitsNothing) {
    EXPECT_EQ(run("register").error(), not_found_text);
    EXPECT_EQ(run("registration_state").error(), not_found_text);
    EXPECT_TRUE(sink_->events().empty());
}

TEST_F(LineCommands, RegisterStartsOneConsumerAndForwardsEveryUpdate) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    auto first = run("register");
    ASSERT_TRUE(first.ok()) << first.error();
    // register replies at once with the client's status as it stands, before any update arrives.
    EXPECT_EQ(first.value(), R"({"contact":null,"expires":null,"message":null,"status":"unregistered"})");
    auto line = services_->registration(0);
    ASSERT_TRUE(eventually([&] { return line->schedulers() == 1; }));

    // Failed, then Registered on connection 7. Only the Registered status installs the shared
    // core, on 7.
    line->publish(registration::Failed{"core actor error: SIP REGISTER failed with 403 Forbidden"});
    line->set_connection(7);
    line->publish(registration::Registered{300, "<sip:alice@127.0.0.1>"});
    ASSERT_TRUE(eventually([&] { return services_->shared_on().size() == 1; }));
    auto second = run("register");
    EXPECT_EQ(second.value(), R"({"contact":"<sip:alice@127.0.0.1>","expires":300,"message":null,"status":"registered"})");
    // The second register starts neither a second scheduler nor a second client.
    EXPECT_EQ(line->schedulers(), 1);
    EXPECT_EQ(services_->registration_count(), 1u);

    // A renewal on the same connection changes nothing.
    line->publish(registration::Registered{300, std::nullopt});
    // Five events: registering from each register call, failed and registered from the publishes,
    // and registered from the renewal. The 50ms sleep gives a second install time to show in
    // shared_on, and none does.
    ASSERT_TRUE(eventually([&] { return sink_->registration_statuses().size() == 5; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(services_->shared_on(), std::vector<std::uint64_t>{7});
    EXPECT_EQ(sink_->registration_statuses(),
              (std::vector<std::string>{"registering", "failed", "registered", "registering", "registered"}));
    EXPECT_EQ(mode(), ConnectionMode{Shared{7}});
    auto events = sink_->events();
    EXPECT_EQ(events[1].second,
              R"({"contact":null,"expires":null,"message":"core actor error: SIP REGISTER failed with 403 Forbidden","status":"failed"})");
    EXPECT_EQ(events[4].second, R"({"contact":null,"expires":300,"message":null,"status":"registered"})");

    auto installed = capture.find("installed SIP call core on the registration connection");
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].field("conn_id"), "7");
    EXPECT_EQ(capture.find("registration consumer task started").size(), 1u);
    EXPECT_EQ(capture.find("registration scheduler spawned; awaiting first update").size(), 1u);
    // ensure_registration_task ran for both register calls, yet the consumer and the scheduler
    // each started only once.
    EXPECT_EQ(capture.find("ensure_registration_task returned ok").size(), 2u);
    auto updates = capture.find("registration update received");
    ASSERT_EQ(updates.size(), 3u);
    // The state field logs the status as debug text.
    EXPECT_EQ(updates[1].field("state"), "Registered { expires: 300, contact: Some(\"<sip:alice@127.0.0.1>\") }");

    // Call commands now go to the shared core.
    ASSERT_TRUE(run("place_call", R"({"number":"1"})").ok());
    // In Shared mode, a call builds no dedicated core.
    EXPECT_TRUE(services_->dedicated_users().empty());
}

TEST_F(LineCommands, ACoreMadeWithAnInviteAlreadyWaitingReportsItsRingingEveryTime) {
    // The page must hear "ringing" for an INVITE the core meets the moment it starts, on a
    // dedicated core (the first core command) and on one installed on the registration connection.
    set_env_line(test_line("alice"));
    // Every core made from here on finds an incoming INVITE waiting when it first starts.
    services_->invite_waiting(call::testing::Reply::invite("in-1", "sip:bob@example.test", "Bob"));
    std::size_t registrations = 0;
    // One hundred rounds of both kinds of core, since an event lost at start-up would only show up
    // now and then. Every round must give exactly one ringing event.
    for (int run_index = 0; run_index < 100; ++run_index) {
        for (bool shared : {false, true}) {
            app_.reset();
            sink_ = std::make_shared<RecordingSink>();
            // A fresh sink and bridge for each round, so events and cores never carry over.
            app_ = make_bridge();
            if (shared) {
                ASSERT_TRUE(run("register").ok());
                // Each shared round's register makes a new registration client, taken by its index
                // in creation order.
                auto line = services_->registration(registrations++);
                ASSERT_TRUE(eventually([&] { return line->schedulers() == 1; }));
                line->set_connection(7);
                line->publish(registration::Registered{300, std::nullopt});
                ASSERT_TRUE(eventually([&] { return mode() == ConnectionMode{Shared{7}}; }));
            } else {
                ASSERT_TRUE(run("current_state").ok());
            }
            ASSERT_TRUE(eventually([&] { return run("current_state").value() == "\"Ringing\""; }));
            ASSERT_TRUE(eventually([&] { return !sink_->core_types().empty(); }, 1000ms))
                << (shared ? "shared" : "dedicated") << " core, run " << run_index << ": no ringing event";
            EXPECT_EQ(sink_->core_types(), std::vector<std::string>{"ringing"});
        }
    }
}

TEST_F(LineCommands, EndedUpdateStreamEndsTheConsumerAndRegisterStartsNoOther) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    ASSERT_TRUE(run("register").ok());
    auto line = services_->registration(0);
    ASSERT_TRUE(eventually([&] { return line->schedulers() == 1; }));
    // Closing the update stream ends the consumer, and the bridge logs that.
    line->end_stream();
    ASSERT_TRUE(eventually(
        [&] { return !capture.find("registration consumer task ended (scheduler stream closed)").empty(); }));
    ASSERT_TRUE(run("register").ok());
    std::this_thread::sleep_for(50ms);
    // A register after the consumer has ended still replies ok and emits registering, but starts
    // no scheduler.
    EXPECT_EQ(line->schedulers(), 1);
    EXPECT_EQ(sink_->registration_statuses(), (std::vector<std::string>{"registering", "registering"}));
}

TEST_F(LineCommands, RegisteredWithoutLiveConnectionIsLoggedAndChangesNothing) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    ASSERT_TRUE(run("register").ok());
    auto line = services_->registration(0);
    ASSERT_TRUE(eventually([&] { return line->schedulers() == 1; }));
    // No connection was set, so this Registered has nothing to share. The install logs the error
    // and the mode stays Dedicated.
    line->publish(registration::Registered{300, std::nullopt});
    ASSERT_TRUE(eventually([&] { return !capture.find("failed to install shared SIP call core").empty(); }));
    EXPECT_EQ(capture.find("failed to install shared SIP call core")[0].field("error"),
              "registration has no live SIP connection to share");
    EXPECT_EQ(mode(), ConnectionMode{Dedicated{}});
}

TEST_F(LineCommands, RegisteredDuringACallIsDeferredUntilTheCallEnds) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    connect_call();
    ASSERT_TRUE(run("register").ok());
    auto line = services_->registration(0);
    ASSERT_TRUE(eventually([&] { return line->schedulers() == 1; }));
    line->set_connection(9);
    line->publish(registration::Registered{300, std::nullopt});
    // Registered during a connected call only raises pending and logs the deferral. The call and
    // the Dedicated mode are untouched.
    ASSERT_TRUE(eventually([&] { return pending(); }));
    EXPECT_EQ(capture.find("deferring shared SIP call core rebind while a call is active").size(), 1u);
    EXPECT_EQ(run("current_state").value(), "\"Connected\"");
    EXPECT_EQ(mode(), ConnectionMode{Dedicated{}});

    ASSERT_TRUE(run("hangup").ok());
    // The hang-up runs the deferred rebind: the mode becomes Shared on 9, pending clears, and the
    // new core reports Idle.
    ASSERT_TRUE(eventually([&] { return mode() == ConnectionMode{Shared{9}}; }));
    ASSERT_TRUE(eventually([&] { return !pending(); }));
    EXPECT_EQ(services_->shared_on(), std::vector<std::uint64_t>{9});
    EXPECT_EQ(run("current_state").value(), "\"Idle\"");
}

TEST_F(LineCommands, ACallThatEndsWhileTheRebindDecidesToWaitGetsTheSharedCoreAtOnce) {
    set_env_line(test_line("alice"));
    connect_call();
    ASSERT_TRUE(run("register").ok());
    auto line = services_->registration(0);
    ASSERT_TRUE(eventually([&] { return line->schedulers() == 1; }));
    line->set_connection(9);
    // Stops the install just after it has seen the call active, before it raises pending.
    pause_->hold("rebind: call seen active");
    line->publish(registration::Registered{300, std::nullopt});
    ASSERT_TRUE(pause_->wait_reached());
    // The far end hangs up between the install's look at the call and its raising of the flag:
    // the forwarder sees no flag yet, so the install itself must notice the call is over.
    services_->last_script()->next(Op::WaitForRemoteHangup)->reply(call::testing::Reply::ok());
    ASSERT_TRUE(eventually([&] { return sink_->core_types().back() == "ended"; }));
    pause_->release();
    // Even though the install saw the call as active, it finishes the rebind once released.
    ASSERT_TRUE(eventually([&] { return mode() == ConnectionMode{Shared{9}}; }));
    EXPECT_TRUE(eventually([&] { return !pending(); }));
    EXPECT_EQ(services_->shared_on(), std::vector<std::uint64_t>{9});
    EXPECT_EQ(run("current_state").value(), "\"Idle\"");
}

TEST_F(LineCommands, ALineResetWhileRegisterHoldsItsClientLeavesNoConsumerBehind) {
    set_env_line(test_line("alice"));
    struct Case {
        std::string reset, args;
        std::vector<std::string> statuses;  // the registration events of both commands, in order
    };
    // unregister emits unregistered after register's registering, while configure_line emits no
    // registration event.
    const std::vector<Case> cases = {
        {"unregister", "{}", {"registering", "unregistered"}},
        {"configure_line", line_args("bob"), {"registering"}},
    };
    std::size_t clients = 0;
    for (const auto& c : cases) {
        app_.reset();
        sink_ = std::make_shared<RecordingSink>();
        app_ = make_bridge();
        // register is stopped after it has obtained its client. The reset starts meanwhile and has
        // 50ms to run or block before register goes on.
        pause_->hold("register: client obtained");
        auto registering = start("register");
        ASSERT_TRUE(pause_->wait_reached()) << c.reset;
        auto resetting = start(c.reset, c.args);
        std::this_thread::sleep_for(50ms);
        pause_->release();
        ASSERT_TRUE(reply_of(std::move(registering)).ok()) << c.reset;
        ASSERT_TRUE(reply_of(std::move(resetting)).ok()) << c.reset;

        // The consumer of the client the reset took out is stopped with its scheduler; the line
        // holds neither, and the events end as the reset left them.
        auto old_line = services_->registration(clients++);
        // The old client's scheduler must stop running.
        ASSERT_TRUE(eventually([&] { return old_line->schedulers_running() == 0; })) << c.reset;
        EXPECT_FALSE(on_core([](DesktopCore& s) { return s.registration_task.lock().value()->has_value(); })) << c.reset;
        EXPECT_EQ(on_core([](DesktopCore& s) { return *s.registration.lock().value(); }), nullptr) << c.reset;
        EXPECT_EQ(sink_->registration_statuses(), c.statuses) << c.reset;

        // The next register starts the new client's consumer.
        ASSERT_TRUE(run("register").ok()) << c.reset;
        auto new_line = services_->registration(clients++);
        ASSERT_TRUE(new_line) << c.reset;
        EXPECT_TRUE(eventually([&] { return new_line->schedulers() == 1; })) << c.reset;
    }
}

TEST_F(LineCommands, EndedWithPendingRebindAndNoClientOnlyWarns) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    connect_call();
    // pending is raised by hand with no registration client. When the call ends the bridge only
    // warns, and pending stays set.
    set_pending();
    ASSERT_TRUE(run("hangup").ok());
    ASSERT_TRUE(eventually(
        [&] { return !capture.find("deferred SIP call core rebind pending but registration client is gone").empty(); }));
    EXPECT_TRUE(pending());
}

TEST_F(LineCommands, FailedEmitStillRunsTheRebindTrigger) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    connect_call();
    set_pending();
    // Emitting the ended event fails, yet the pending-rebind check that follows still runs and
    // warns.
    sink_->set_failing(true);
    ASSERT_TRUE(run("hangup").ok());
    ASSERT_TRUE(eventually(
        [&] { return !capture.find("deferred SIP call core rebind pending but registration client is gone").empty(); }));
    auto failed = capture.find("failed to emit core-event to front-end");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].field("error"), "window is gone");
}

TEST_F(LineCommands, ConfigureLineAfterRegisteringResetsAndClosesTheOldConnection) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    ASSERT_TRUE(run("register").ok());
    auto line = services_->registration(0);
    ASSERT_TRUE(eventually([&] { return line->schedulers_running() == 1; }));
    line->set_connection(3);
    line->publish(registration::Registered{300, std::nullopt});
    ASSERT_TRUE(eventually([&] { return mode() == ConnectionMode{Shared{3}}; }));
    // The install clears the pending flag after switching the mode: let it finish first.
    ASSERT_TRUE(eventually(
        [&] { return !capture.find("installed SIP call core on the registration connection").empty(); }));
    // Raised only after the install has cleared it, so what configure_line does to the flag can be
    // seen.
    set_pending();

    ASSERT_TRUE(run("configure_line", line_args("bob")).ok());
    // configure_line goes back to Dedicated, leaves pending as it was, closes the old connection
    // once and sends no un-REGISTER.
    EXPECT_EQ(mode(), ConnectionMode{Dedicated{}});
    EXPECT_TRUE(pending());
    EXPECT_EQ(line->closes(), 1);
    EXPECT_TRUE(line->unregistered_on().empty());
    // The aborted consumer took its scheduler with it.
    EXPECT_TRUE(eventually([&] { return line->schedulers_running() == 0; }));
    // A second client is built for the new line and reports unregistered.
    EXPECT_EQ(run("registration_state").value(), R"({"contact":null,"expires":null,"message":null,"status":"unregistered"})");
    EXPECT_EQ(services_->registration_count(), 2u);
    EXPECT_EQ(sink_->registration_statuses(), (std::vector<std::string>{"registering", "registered"}));
}

TEST_F(LineCommands, UnregisterWithoutClientResetsEverythingAndEmits) {
    set_env_line(test_line("alice"));
    ASSERT_TRUE(run("current_state").ok());
    set_pending();
    auto reply = run("unregister");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply.value(), "null");
    // With no client, unregister still clears pending, the config and the core, and emits one
    // unregistered event.
    EXPECT_FALSE(pending());
    EXPECT_FALSE(config_stored());
    EXPECT_FALSE(core_stored());
    ASSERT_EQ(sink_->events().size(), 1u);
    EXPECT_EQ(sink_->events()[0].second, R"({"contact":null,"expires":null,"message":null,"status":"unregistered"})");
}

TEST_F(LineCommands, UnregisterDeregistersOnTheLiveConnectionAndTearsDown) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    ASSERT_TRUE(run("register").ok());
    auto line = services_->registration(0);
    ASSERT_TRUE(eventually([&] { return line->schedulers_running() == 1; }));
    line->set_connection(5);
    line->publish(registration::Registered{300, std::nullopt});
    ASSERT_TRUE(eventually([&] { return mode() == ConnectionMode{Shared{5}}; }));

    ASSERT_TRUE(run("unregister").ok());
    // The un-REGISTER goes out on live connection 5, which is then dropped, and the client's
    // status returns to Unregistered.
    EXPECT_EQ(line->unregistered_on(), std::vector<std::uint64_t>{5});
    EXPECT_FALSE(line->has_connection());
    EXPECT_EQ(line->status(), RegistrationStatus{registration::Unregistered{}});
    EXPECT_TRUE(eventually([&] { return line->schedulers_running() == 0; }));
    EXPECT_EQ(sink_->registration_statuses().back(), "unregistered");
    EXPECT_TRUE(capture.find("SIP de-registration failed; local line torn down").empty());
    // The shared core is gone too, so the mode is Dedicated again.
    EXPECT_EQ(mode(), ConnectionMode{Dedicated{}});

    // A later register starts afresh.
    ASSERT_TRUE(run("register").ok());
    // A later register makes a new client instead of reusing the torn-down one.
    EXPECT_EQ(services_->registration_count(), 2u);
}

TEST_F(LineCommands, UnregisterFailureIsLoggedNotReturned) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    ASSERT_TRUE(run("registration_state").ok());
    auto line = services_->registration(0);
    line->set_connection(5);
    // A failing un-REGISTER is only logged with its error text. The command still replies ok and
    // emits unregistered.
    line->set_unregister(FakeRegistration::Unregister::error);
    ASSERT_TRUE(run("unregister").ok());
    auto warned = capture.find("SIP de-registration failed; local line torn down");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "core actor error: SIP un-REGISTER failed with 403 Forbidden");
    EXPECT_EQ(sink_->registration_statuses(), std::vector<std::string>{"unregistered"});
}

TEST_F(LineCommands, UnregisterGivesUpAfterThreeSeconds) {
    set_env_line(test_line("alice"));
    log::Capture capture;
    ASSERT_TRUE(run("registration_state").ok());
    auto line = services_->registration(0);
    line->set_connection(5);
    line->set_unregister(FakeRegistration::Unregister::hang);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run("unregister").ok());
    auto took = std::chrono::steady_clock::now() - start;
    // A hanging un-REGISTER is cut off at 3000ms. The 2900ms to 5000ms window allows for timer
    // slack on either side.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5000ms);
    auto warned = capture.find("SIP de-registration failed; local line torn down");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "core actor error: SIP un-REGISTER timed out after 3000ms");
    EXPECT_EQ(sink_->registration_statuses(), std::vector<std::string>{"unregistered"});
}

TEST_F(LineCommands, PoisonedLocksFailLineCommandsWithTheirTexts) {
    set_env_line(test_line("alice"));
    struct Case {
        std::string lock;
        std::function<void(DesktopCore&)> poison;
    };
    // Each case poisons a single lock that unregister takes, and the error must be that lock's own
    // text.
    std::vector<Case> cases = {
        {"Velmara desktop registration task lock poisoned", [](DesktopCore& s) { s.registration_task.poison(); }},
        {"Velmara desktop registration lock poisoned", [](DesktopCore& s) { s.registration.poison(); }},
        {"Velmara desktop pending-rebind lock poisoned", [](DesktopCore& s) { s.pending_rebind.poison(); }},
        {"Velmara desktop config lock poisoned", [](DesktopCore& s) { s.config.poison(); }},
    };
    for (const auto& c : cases) {
        // A fresh bridge for each case, so only that case's lock is poisoned.
        app_ = make_bridge();
        c.poison(app_->state());
        EXPECT_EQ(run("unregister").error(), c.lock);
    }
    app_ = make_bridge();
    app_->state().registration_task.poison();
    EXPECT_EQ(run("register").error(), "Velmara desktop registration task lock poisoned");
    // configure_line also takes the registration task lock and fails on its poison.
    EXPECT_EQ(run("configure_line", line_args("bob")).error(), "Velmara desktop registration task lock poisoned");
}

}  // namespace
}  // namespace velmara::bridge::testing
