/*
 * Checks the host side of the bridge. First, the commands from register_commands share one
 * desktop::CommandTable with the program's own commands and answer through it. Second, HostEvents
 * passes events on to a host EventEmitter and refuses when there is none.
 */
#include "clients/desktop-app/bridge/host_adapter.hpp"
#include "clients/desktop-app/bridge/tests/bridge_test_support.hpp"

namespace velmara::bridge::testing {
namespace {

using HostAdapter = BridgeTest;

// Keeps every emitted event name and payload, in order, under a mutex.
class RecordingEmitter final : public desktop::EventEmitter {
public:
    void emit(std::string event, std::string payload_json) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::move(event), std::move(payload_json));
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

TEST_F(HostAdapter, BridgeCommandsAnswerThroughTheProgramsCommandTable) {
    desktop::CommandTable commands;
    register_commands(commands, app_);
    commands.add("report_softphone_state", desktop::Family::own_command,
                 [] { return desktop::CommandOutcome{desktop::CommandReply::null()}; });

    std::vector<desktop::CommandOutcome> outcomes;
    auto record = [&](desktop::CommandOutcome outcome) { outcomes.push_back(std::move(outcome)); };
    // dispatch returns true for a registered name and calls the callback before returning. An
    // unknown name returns false without a call, so three outcomes are recorded from four
    // dispatches.
    EXPECT_TRUE(commands.dispatch({"core_version", "{}", nullptr}, record));
    EXPECT_TRUE(commands.dispatch({"place_call", R"({"number":""})", nullptr}, record));
    EXPECT_TRUE(commands.dispatch({"report_softphone_state", "{}", nullptr}, record));
    EXPECT_FALSE(commands.dispatch({"Answer", "{}", nullptr}, record));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(std::get<desktop::CommandReply>(outcomes[0]).to_json(), "\"0.0.0\"");
    EXPECT_EQ(std::get<desktop::CommandError>(outcomes[1]).text, "phone number is required");
    EXPECT_EQ(std::get<desktop::CommandReply>(outcomes[2]).to_json(), "null");
}

TEST(HostEventsTest, PassesEventsToTheHostEmitter) {
    auto emitter = std::make_shared<RecordingEmitter>();
    HostEvents events(emitter);
    EXPECT_TRUE(events.emit("registration-state", "{}").ok());
    ASSERT_EQ(emitter->events.size(), 1u);
    EXPECT_EQ(emitter->events[0].first, "registration-state");
    // A HostEvents with no emitter returns this error instead of dropping the event without a
    // word.
    EXPECT_EQ(HostEvents(nullptr).emit("core-event", "{}").error(), "no window to emit to");
}

}  // namespace
}  // namespace velmara::bridge::testing
