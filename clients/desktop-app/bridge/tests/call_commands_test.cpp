/*
 * Drives the bridge's call commands through the BridgeTest fixture's run helper, then checks three
 * things: the replies, the operations recorded by the scripted transport, and the core events that
 * reach the recording sink. Most tests first set an environment line with set_env_line, because
 * without one every call command fails with not_found_text. Core events and transport operations
 * arrive after the command has replied, so their counts are polled with eventually instead of
 * being read at once. Gating Dial or Hangup holds that scripted operation open, so a test can look
 * at the states in between before it replies. The last two tests lock Poisonable and SequenceBound
 * values directly.
 */
#include "clients/desktop-app/bridge/tests/bridge_test_support.hpp"

namespace velmara::bridge::testing {
namespace {

using CallCommands = BridgeTest;

TEST_F(CallCommands, PlaceCallTrimsTheNumberAndQueuesDialWithATimedCallId) {
    set_env_line(test_line("alice"));
    // Taken before the command, so the millisecond number built into the call id can be checked to
    // be no earlier than this moment.
    auto before = std::stoull(call::unix_millis_text());
    // The number is padded on both sides with a plain space and two non-ASCII whitespace escapes.
    // The dial entry later shows exactly "+1 555", so trimming removes all three at the ends but
    // keeps the inner space.
    auto reply = run("place_call", R"({"number":" \u00a0+1 555\u3000"})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The reply is JSON null as soon as the dial is queued. The dial itself happens later on the
    // core, which is why the count below is polled.
    EXPECT_EQ(reply.value(), "null");
    auto script = services_->last_script();
    ASSERT_TRUE(script);
    ASSERT_TRUE(eventually([&] { return script->count(Op::Dial) == 1; }));
    auto timeline = script->timeline();
    std::string dial;
    // Keeps the last "transport dial " entry of the timeline.
    for (const auto& entry : timeline) {
        if (entry.starts_with("transport dial ")) dial = entry;
    }
    const std::string prefix = "transport dial desktop-out-";
    ASSERT_TRUE(dial.starts_with(prefix)) << dial;
    // The entry reads "transport dial desktop-out-<millis> <number>". For
    // "desktop-out-1700000000000 +1 555", the text up to the next space gives 1700000000000, and
    // everything after that space is "+1 555".
    auto space = dial.find(' ', prefix.size());
    auto millis = std::stoull(dial.substr(prefix.size(), space - prefix.size()));
    EXPECT_GE(millis, before);
    EXPECT_EQ(dial.substr(space + 1), "+1 555");
    // Exactly one dedicated core was made, and it was made for the environment line's user.
    EXPECT_EQ(services_->dedicated_users(), std::vector<std::string>{"alice"});
}

TEST_F(CallCommands, PlaceCallWhileACallExistsIsRefusedAtOnceAndDialsNothing) {
    set_env_line(test_line("alice"));
    // current_state builds the core first, so last_script exists and Dial can be gated before any
    // call goes out.
    ASSERT_TRUE(run("current_state").ok());
    auto script = services_->last_script();
    ASSERT_TRUE(script);
    // With Dial gated, the first call stays in dialling until the test answers through the handle
    // taken below.
    script->gate(Op::Dial);
    ASSERT_TRUE(run("place_call", R"({"number":"100"})").ok());
    auto dial = script->next(Op::Dial);
    // A second place_call must fail at once with this text and queue no dial. It is checked in
    // each of the three live states.
    auto refused = [&] {
        auto reply = run("place_call", R"({"number":"200"})");
        return !reply.ok() && reply.error() == "a call is already in progress";
    };
    EXPECT_TRUE(refused()) << "while dialling";
    dial->ringing();
    // Two core events so far: dialing, then ringing.
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 2; }));
    EXPECT_TRUE(refused()) << "while ringing";
    dial->reply(call::testing::Reply::ok({call::cmd::RemoteAnswered{}}));
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 3; }));
    EXPECT_TRUE(refused()) << "while connected";
    // Only the first call ever reached the transport, in spite of three refused attempts.
    EXPECT_EQ(script->count(Op::Dial), 1u);
    EXPECT_EQ(sink_->core_types(), (std::vector<std::string>{"dialing", "ringing", "connected"}));
    // Once it has ended, the next call goes out.
    ASSERT_TRUE(run("hangup").ok());
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 4; }));
    // The next dial is answered automatically with ringing and answered, so it does not wait on
    // the gate still set on Dial.
    script->automatic(Op::Dial, call::testing::Reply::ok({call::cmd::RemoteRinging{}, call::cmd::RemoteAnswered{}}));
    EXPECT_TRUE(run("place_call", R"({"number":"200"})").ok());
    ASSERT_TRUE(eventually([&] { return script->count(Op::Dial) == 2; }));
}

TEST_F(CallCommands, EmptyNumberIsRefusedBeforeAnyLineIsLoaded) {
    // A number that is only whitespace counts as empty after trimming.
    for (std::string args : {R"({"number":""})", R"({"number":"  \t "})"}) {
        auto reply = run("place_call", args);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error(), "phone number is required");
    }
    // No line was set, yet the error is about the number, so the empty check comes before the line
    // lookup and no core is built.
    EXPECT_TRUE(services_->dedicated_users().empty());
}

TEST_F(CallCommands, DtmfNeedsExactlyOneCharacter) {
    set_env_line(test_line("alice"));
    // Empty, two characters, and a digit with a leading or trailing space all fail, so DTMF input
    // is not trimmed.
    for (std::string digit : {"", "12", " 1", "1 "}) {
        auto reply = run("send_dtmf", nlohmann::json{{"digit", digit}}.dump());
        ASSERT_FALSE(reply.ok()) << digit;
        EXPECT_EQ(reply.error(), "digit must be exactly one character");
    }
    // Refused digits never build a core.
    EXPECT_TRUE(services_->dedicated_users().empty());
    // The last digit is one character encoded in two bytes and is accepted, so the length rule
    // counts characters, not bytes.
    for (std::string digit : {"#", "5", "\xc3\xa9"}) {
        auto reply = run("send_dtmf", nlohmann::json{{"digit", digit}}.dump());
        EXPECT_TRUE(reply.ok()) << digit;
    }
}

TEST_F(CallCommands, CallFlowReachesThePageAsCoreEventsInOrder) {
    set_env_line(test_line("alice"));
    ASSERT_TRUE(run("place_call", R"({"number":"100"})").ok());
    // With no reply from the test, the default script carries the call through dialing, ringing
    // and connected.
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 3; }));
    ASSERT_TRUE(run("set_held", R"({"held":true})").ok());
    // Held is told once the far end has taken the hold.
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 4; }));
    // Mute changes add no core event. They only reach the transport, where they are counted below
    // as two SetMuted operations.
    ASSERT_TRUE(run("set_muted", R"({"muted":true})").ok());
    ASSERT_TRUE(run("set_muted", R"({"muted":false})").ok());
    ASSERT_TRUE(run("set_held", R"({"held":false})").ok());
    ASSERT_TRUE(run("send_dtmf", R"({"digit":"5"})").ok());
    ASSERT_TRUE(run("hangup").ok());
    // resumed and ended make six events. Mute and DTMF added none.
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 6; }));
    EXPECT_EQ(sink_->core_types(),
              (std::vector<std::string>{"dialing", "ringing", "connected", "held", "resumed", "ended"}));
    auto script = services_->last_script();
    EXPECT_EQ(script->count(Op::SetMuted), 2u);
    // DTMF goes on its own task beside the core's actor, so it may come after the hang-up's event.
    EXPECT_TRUE(eventually([&] { return script->count(Op::SendDtmf) == 1u; }));
    // current_state replies with the state as quoted debug text, which here includes the local end
    // reason.
    EXPECT_EQ(run("current_state").value(), "\"Ended { reason: Local }\"");
    // One core served every command.
    EXPECT_EQ(services_->dedicated_users().size(), 1u);
}

TEST_F(CallCommands, AQuitHangsUpALiveCallAndSettlesOnlyOnceTheHangUpHasGoneOut) {
    EXPECT_TRUE(native_core_settled(*app_));  // no core yet
    // Ending with no core has nothing to hang up; the core then stays settled.
    end_native_call(*app_);
    set_env_line(test_line("alice"));
    ASSERT_TRUE(run("place_call", R"({"number":"100"})").ok());
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 3; }));
    EXPECT_TRUE(native_call_live(*app_));
    EXPECT_FALSE(native_core_settled(*app_));

    auto script = services_->last_script();
    // Gating Hangup opens a gap between the call being ended locally and the hang-up reaching the
    // transport, which the steps below inspect.
    script->gate(Op::Hangup);
    end_native_call(*app_);
    auto hangup = script->next(Op::Hangup);
    // The call stops being live as soon as end_native_call returns, before the gated hang-up has
    // been answered.
    EXPECT_FALSE(native_call_live(*app_));
    // Ended already, but the hang-up has not gone out.
    std::this_thread::sleep_for(50ms);
    // Settled stays false for as long as the hang-up is held, even after the 50ms wait.
    EXPECT_FALSE(native_core_settled(*app_));
    hangup->reply(call::testing::Reply::ok());
    EXPECT_TRUE(eventually([&] { return native_core_settled(*app_); }));
    EXPECT_EQ(sink_->core_types().back(), "ended");

    // Nothing live: no second hang-up.
    end_native_call(*app_);
    EXPECT_TRUE(eventually([&] { return native_core_settled(*app_); }));
    EXPECT_EQ(script->count(Op::Hangup), 1u);
    // Still four events: dialing, ringing, connected and ended. The second quit added neither an
    // event nor a hang-up.
    EXPECT_EQ(sink_->core_types().size(), 4u);
}

TEST_F(CallCommands, AMediaWithoutAudioDevicesReachesThePageAsACoreEvent) {
    set_env_line(test_line("alice"));
    ASSERT_TRUE(run("place_call", R"({"number":"100"})").ok());
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 3; }));
    // services_ hands back the callback the bridge registered for audio fallback. Calling it with
    // a CoreError delivers the media error as the bridge receives it.
    auto told = services_->audio_fallback();
    ASSERT_TRUE(told);
    told(CoreError::actor("no default input audio device"));
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 4; }));
    EXPECT_EQ(sink_->core_types().back(), "audioFallback");
}

TEST_F(CallCommands, TheFarEndsHoldAndResumeReachThePageAsCoreEvents) {
    set_env_line(test_line("alice"));
    ASSERT_TRUE(run("place_call", R"({"number":"100"})").ok());
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 3; }));
    auto told = services_->remote_hold();
    ASSERT_TRUE(told);
    // Hold and then resume each give their own remoteHold event. Both events have the same type;
    // whether the far end holds is carried only in the payload.
    told(true);
    told(false);
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 5; }));
    EXPECT_EQ(sink_->core_types()[3], "remoteHold");
    EXPECT_EQ(sink_->core_types()[4], "remoteHold");
}

TEST_F(CallCommands, RefusedCommandIsAnEventNotAnError) {
    set_env_line(test_line("alice"));
    // With no incoming call, answer is refused by the core, but the command still replies ok with
    // null. The refusal shows up only as a commandRejected event.
    auto reply = run("answer");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), "null");
    ASSERT_TRUE(eventually([&] { return sink_->core_types().size() == 1; }));
    EXPECT_EQ(sink_->core_types()[0], "commandRejected");
}

TEST_F(CallCommands, CurrentStateCreatesTheDedicatedCoreAndSaysIdle) {
    set_env_line(test_line("alice"));
    auto reply = run("current_state");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), "\"Idle\"");
    EXPECT_EQ(services_->dedicated_users().size(), 1u);
    // A core built by a call command runs in Dedicated mode, not on a registration connection.
    EXPECT_EQ(on_core([](DesktopCore& s) { return *s.connection_mode.lock().value(); }), ConnectionMode{Dedicated{}});
}

TEST_F(CallCommands, WithoutAnyLineEveryCallCommandFailsAndNothingIsStored) {
    // Each of the eight call commands, with valid arguments.
    for (auto [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"answer", "{}"}, {"hangup", "{}"}, {"reject", "{}"}, {"set_held", R"({"held":true})"},
             {"set_muted", R"({"muted":false})"}, {"send_dtmf", R"({"digit":"1"})"}, {"place_call", R"({"number":"1"})"},
             {"current_state", "{}"}}) {
        auto reply = run(name, args);
        ASSERT_FALSE(reply.ok()) << name;
        EXPECT_EQ(reply.error(), not_found_text) << name;
    }
    // A failed line lookup stores neither a config nor a core, so the miss is not remembered.
    EXPECT_FALSE(on_core([](DesktopCore& s) { return s.config.lock().value()->has_value(); }));
    EXPECT_FALSE(on_core([](DesktopCore& s) { return *s.core.lock().value() != nullptr; }));
    // A line appearing later is picked up by the next command.
    set_env_line(test_line("bob"));
    EXPECT_TRUE(run("current_state").ok());
    EXPECT_EQ(services_->dedicated_users(), std::vector<std::string>{"bob"});
}

TEST_F(CallCommands, CoreVersionIsFixed) {
    // core_version replies with a constant string and needs no line.
    EXPECT_EQ(run("core_version").value(), "\"0.0.0\"");
}

TEST_F(CallCommands, LastAliveDuringCallIsTheLatestMarkAnEarlierRunLeft) {
    EXPECT_EQ(run("last_alive_during_call").value(), "null");  // no book of open dialogs
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / ("last-alive-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    const std::string path = open_dialogs_path(folder.string());
    const auto record = [](std::string call_id) {
        return sip::DialogRecord{std::move(call_id), "sip:1001@example.com", "sip:2002@example.com",
                                 "sip:2002@198.51.100.7", "a", "b", {}, 2, std::nullopt};
    };
    // Builds a fresh bridge whose OpenDialogBook is at path, with "this-run" as its own run id, so
    // each start reads the file anew.
    const auto with_book = [&] {
        BridgeOptions options;
        options.runtime = runtime_.get();
        options.events = sink_;
        options.services = services_;
        options.open_dialogs = std::make_shared<OpenDialogBook>(path, "this-run");
        return Bridge::create(std::move(options));
    };
    // The folder was just removed, so the book has no marks and the reply is null.
    EXPECT_EQ(reply_of(start_on(with_book(), "last_alive_during_call")).value(), "null");  // nothing was left
    // Three records, each with a run id, a flag and a millisecond mark. The reply 4000 is the
    // largest of 1000, 4000 and 0.
    ASSERT_TRUE(write_open_dialogs(path, {{record("c1"), "run-a", false, 1000}, {record("c2"), "run-b", true, 4000},
                                          {record("c3"), "run-c", false, 0}}));
    EXPECT_EQ(reply_of(start_on(with_book(), "last_alive_during_call")).value(), "4000");
    std::filesystem::remove_all(folder);
}

// Names that differ in case, are cut short, are extended, or belong to other command families are
// not claimed. dispatch returns false and never calls the reply callback.
TEST_F(CallCommands, OnlyExactNamesAreHandled) {
    for (std::string name : {"Answer", "ANSWER", "answe", "hold", "x", "registration_state_now_please",
                             "report_softphone_state_", "Google_sign_in", "save_call_diagnostic"}) {
        desktop::CommandTable table;
        register_commands(table, app_);
        EXPECT_FALSE(table.dispatch({name, "{}", nullptr}, [](desktop::CommandOutcome) { FAIL() << "replied"; })) << name;
    }
}

TEST_F(CallCommands, ArgumentsThatCannotBeTakenAreRefusedAndQueueNothing) {
    set_env_line(test_line("alice"));
    struct Case {
        std::string name, args, error;
    };
    // Each error text names the argument, the command and the reason the value could not be
    // decoded. A top-level array has no argument to name.
    std::vector<Case> cases = {
        {"place_call", "{}", "invalid args `number` for command `place_call`: command place_call missing required key number"},
        {"set_held", R"({"held":"true"})", "invalid args `held` for command `set_held`: invalid type: string \"true\", expected a boolean"},
        {"set_muted", R"({"muted":1})", "invalid args `muted` for command `set_muted`: invalid type: integer `1`, expected a boolean"},
        {"send_dtmf", R"({"digit":5})", "invalid args `digit` for command `send_dtmf`: invalid type: integer `5`, expected a string"},
        {"send_dtmf", "[1]", "invalid args for command `send_dtmf`: the arguments must be a JSON object"},
    };
    for (const auto& c : cases) {
        auto reply = run(c.name, c.args);
        ASSERT_FALSE(reply.ok()) << c.name;
        EXPECT_EQ(reply.error(), c.error);
    }
    // Badly typed arguments are refused before the line is loaded, so no core is built.
    EXPECT_TRUE(services_->dedicated_users().empty());
}

TEST_F(CallCommands, PoisonedLocksFailWithTheirTexts) {
    set_env_line(test_line("alice"));
    // A poisoned config lock makes the next command fail with that lock's own text.
    app_->state().config.poison();
    EXPECT_EQ(run("hangup").error(), "Velmara desktop config lock poisoned");

    // A fresh bridge for each lock, so earlier poison cannot hide the next text.
    app_ = make_bridge();
    app_->state().core.poison();
    EXPECT_EQ(run("place_call", R"({"number":"1"})").error(), "Velmara desktop core lock poisoned");
    EXPECT_EQ(run("current_state").error(), "Velmara desktop core lock poisoned");

    // The new core stays stored; the next command finds it and posts normally.
    app_ = make_bridge();
    app_->state().connection_mode.poison();
    EXPECT_EQ(run("answer").error(), "Velmara desktop core connection-mode lock poisoned");
    // The second answer succeeds and no second core is made, so the core built by the failed first
    // attempt was kept.
    EXPECT_TRUE(run("answer").ok());
    EXPECT_EQ(services_->dedicated_users().size(), 1u);
}

TEST_F(CallCommands, AThrowingHolderPoisonsTheLockForGood) {
    Poisonable<int> value("Velmara desktop test lock poisoned", 0);
    try {
        auto guard = value.lock();
        throw std::runtime_error("fault under the lock");
    } catch (const std::runtime_error&) {
    }
    // The guard unwound by the exception leaves the value poisoned. Both later locks fail, so
    // reporting the poison once does not clear it.
    EXPECT_EQ(value.lock().error(), "Velmara desktop test lock poisoned");
    EXPECT_EQ(value.lock().error(), "Velmara desktop test lock poisoned");
}

TEST_F(CallCommands, AThrowingHolderPoisonsASequenceBoundValueForGood) {
    // The value is bound to the bridge's sequence, so it is locked inside on_core.
    SequenceBound<int> value(app_->sequence(), "Velmara desktop test lock poisoned", 0);
    on_core([&](DesktopCore&) {
        try {
            auto guard = value.lock();
            throw std::runtime_error("fault while holding the value");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(value.poisoned());
        EXPECT_EQ(value.lock().error(), "Velmara desktop test lock poisoned");
        // lock_anyway ignores the poison and still returns the unchanged 0.
        EXPECT_EQ(*value.lock_anyway(), 0);
    });
}

}  // namespace
}  // namespace velmara::bridge::testing
