/*
 * Drives a PageBridge attached to a FakeWebview with page messages and checks the answers and
 * events the fake records. The fixture builds the permission table, command table and bridge. Each
 * send() delivers one message and then runs whatever the bridge posted, as the UI thread would.
 * The tests cover origin and permission refusals, and program commands with object, base64 and
 * byte bodies. They also cover replies from other threads, document resets, listeners and events,
 * argument checks, the default and replaced updater operations, and a bridge destroyed or detached
 * before late work. Base64 decoding and the JSON text of replies are tested at the end.
 */
#include "clients/desktop-app/page/page_bridge.hpp"

#include "clients/desktop-app/webview/fake_webview.hpp"
#include "core/common/log.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmara::desktop {
namespace {

using webview::FakeWebview;
using webview::PageMessage;
using Answer = FakeWebview::Answer;

const std::string app_origin = "velmara-app://localhost";

// Members are built in declaration order, so permissions and commands exist before the bridge that
// refers to them. The bridge is destroyed before the webview it is attached to.
struct BridgeFixture : ::testing::Test {
    PermissionTable permissions = *PermissionTable::build("main", {app_origin});
    CommandTable commands;
    FakeWebview page;
    int restarts = 0;
    std::unique_ptr<PageBridge> bridge;

    void SetUp() override {
        BridgeSettings settings;
        settings.product_name = "Velmara";
        settings.version = "0.34.0";
        settings.trusted_origins = {app_origin};
        // current_links returns one fixed link so deep-link:get-current has something to send
        // back.
        settings.current_links = [] { return std::vector<std::string>{"velmara:dial?to=%2B15551234567"}; };
        // restart only counts calls, so process:restart can run without ending the test process.
        settings.restart = [this] { ++restarts; };
        bridge = std::make_unique<PageBridge>(settings, permissions, commands);
        bridge->attach(page);
    }

    // A command that answers at once from the request as the page sent it.
    void add_sync(std::string name, std::function<CommandOutcome(const CommandRequest&)> run) {
        // The reply is called inside dispatch, yet it is only posted; the answer appears after
        // run_posted.
        commands.add_raw(name, [run](CommandRequest request, ReplyFn reply) { reply(run(request)); });
    }

    void send(std::uint64_t id, std::string name, std::string args = "{}", std::string origin = app_origin,
              std::string label = "main") {
        PageMessage m;
        m.call_id = id;
        m.name = std::move(name);
        m.args_json = std::move(args);
        m.origin = std::move(origin);
        m.window_label = std::move(label);
        bridge->on_page_message(std::move(m));
        // Replies are posted, not sent, so nothing is answered until this runs the posted tasks.
        page.run_posted();
    }
};

// Strings come back as quoted JSON strings, and the links as a compact JSON array.
TEST_F(BridgeFixture, AnswersTheApplicationFacilitysQueries) {
    send(1, "app:version");
    send(2, "app:name");
    send(3, "deep-link:get-current");
    EXPECT_EQ(page.answers, (std::vector<Answer>{{1, true, "\"0.34.0\""},
                                                 {2, true, "\"Velmara\""},
                                                 {3, true, "[\"velmara:dial?to=%2B15551234567\"]"}}));
}

// A host operation, a program command and an event:listen, each from an unlisted origin.
TEST_F(BridgeFixture, RefusesEveryMessageFromAPageOfAnotherOrigin) {
    log::Capture capture;
    int ran = 0;
    add_sync("report_softphone_state", [&](const CommandRequest&) {
        ++ran;
        return CommandReply::null();
    });
    send(1, "app:version", "{}", "http://127.0.0.1:8123");
    send(2, "report_softphone_state", "{}", "https://example.com");
    send(3, "event:listen", R"({"event":"core-event"})", "null");
    // All three are refused on origin before any handler or permission check runs, even with
    // window label main.
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(page.answers,
              (std::vector<Answer>{
                  {1, false, "app:version refused: the page http://127.0.0.1:8123 is not the application's"},
                  {2, false, "report_softphone_state refused: the page https://example.com is not the application's"},
                  {3, false, "event:listen refused: the page null is not the application's"}}));
    // One log entry per refused message, each carrying the command and origin fields.
    auto logged = capture.find("refused a command from a page that is not the application's");
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[0].field("origin"), "http://127.0.0.1:8123");
}

// An operation outside the grants is refused by name. A granted one from another window is refused
// for its window or page. An unknown program command is reported as not found.
TEST_F(BridgeFixture, RefusesOperationsOutsideTheGrantsAndUnknownCommands) {
    send(1, "app:set-theme", R"({"theme":"dark"})");
    send(2, "window:close");
    send(3, "app:version", "{}", app_origin, "second");
    send(4, "place_call", R"({"number":"1"})");
    EXPECT_EQ(page.answers, (std::vector<Answer>{{1, false, "app:set-theme is not allowed"},
                                                 {2, false, "window:close is not allowed"},
                                                 {3, false, "app:version is not allowed for this window or page"},
                                                 {4, false, "command place_call not found"}}));
}

TEST_F(BridgeFixture, HandsProgramCommandsToTheDispatcher) {
    add_sync("core_version", [](const CommandRequest&) { return CommandReply::text("0.0.0"); });
    add_sync("place_call", [](const CommandRequest& r) -> CommandOutcome {
        return r.args_json == R"({"number":""})" ? CommandOutcome{CommandError{"phone number is required"}}
                                                : CommandOutcome{CommandReply::null()};
    });
    std::string body;
    add_sync("save_call_diagnostics", [&](const CommandRequest& r) {
        // Records which body form reached the command: base64 text, raw bytes, or neither.
        body = r.raw_body_base64 ? *r.raw_body_base64 : r.raw_body_bytes ? "bytes: " + std::string(*r.raw_body_bytes) : "none";
        return CommandReply::json(R"({"saved":true})");
    });
    send(1, "core_version");
    send(2, "place_call", R"({"number":""})");
    send(3, "place_call", R"({"number":"100"})");
    PageMessage raw;
    raw.call_id = 4;
    raw.name = "save_call_diagnostics";
    // With a base64 body the empty args_json is never checked, so the message is dispatched.
    raw.body_base64 = "AAECAw==";
    raw.origin = app_origin;
    raw.window_label = "main";
    bridge->on_page_message(raw);
    page.run_posted();
    // [1] parses as JSON but is not an object, so it is refused before dispatch.
    send(5, "place_call", "[1]");
    EXPECT_EQ(body, "AAECAw==");  // handed on as carried: the command bounds and decodes it
    // A body that came as a file is handed on as its bytes, not taken for arguments.
    auto bytes = std::make_shared<const std::string_view>("\x01\x02");
    PageMessage file = raw;
    file.call_id = 6;
    // Only the byte body is left, and it reaches the command in place of arguments.
    file.body_base64.reset();
    file.body_bytes = bytes;
    bridge->on_page_message(file);
    page.run_posted();
    EXPECT_EQ(body, "bytes: \x01\x02");
    EXPECT_EQ(page.answers, (std::vector<Answer>{{1, true, "\"0.0.0\""},
                                                 {2, false, "phone number is required"},
                                                 {3, true, "null"},
                                                 {4, true, R"({"saved":true})"},
                                                 {5, false, "invalid args for place_call: not a JSON object"},
                                                 {6, true, R"({"saved":true})"}}));
}

// The reply is called on another thread and joined, yet the page sees nothing until run_posted
// runs on this one.
TEST_F(BridgeFixture, AsyncRepliesArriveFromAnotherThreadOnTheUiThread) {
    ReplyFn pending;
    commands.add_raw("register", [&](CommandRequest, ReplyFn reply) { pending = std::move(reply); });
    send(7, "register");
    EXPECT_TRUE(page.answers.empty());
    std::thread([&] { pending(CommandReply::json(R"({"status":"registering"})")); }).join();
    EXPECT_TRUE(page.answers.empty());  // not yet on the UI thread
    page.run_posted();
    EXPECT_EQ(page.answers, (std::vector<Answer>{{7, true, R"({"status":"registering"})"}}));
}

TEST_F(BridgeFixture, ALateReplyForAReplacedDocumentIsDropped) {
    ReplyFn late;
    commands.add_raw("register", [&](CommandRequest, ReplyFn reply) { late = std::move(reply); });
    send(1, "register");
    // The reply was made in generation 0; after the reset it compares against 1 and is dropped.
    bridge->on_document_reset();  // the page reloaded; its call ids start again
    late(CommandReply::null());
    page.run_posted();
    EXPECT_TRUE(page.answers.empty());
}

// Each listen takes the next id from the shared counter, 1 then 2, even for the same event.
TEST_F(BridgeFixture, EventsReachOnlyListenedNamesAndOnlyTheApplicationsPage) {
    send(1, "event:listen", R"({"event":"core-event"})");
    send(2, "event:listen", R"({"event":"core-event"})");
    ASSERT_EQ(page.answers.size(), 2u);
    EXPECT_EQ(page.answers[0], (Answer{1, true, "1"}));
    EXPECT_EQ(page.answers[1], (Answer{2, true, "2"}));

    // One event comes from another thread and one is for a name nobody listens to. Only the first
    // is delivered.
    std::thread([&] { bridge->events()->emit("core-event", R"({"json":"{}"})"); }).join();
    bridge->events()->emit("registration-state", R"({"status":"registered"})");
    page.run_posted();
    EXPECT_EQ(page.events, (std::vector<FakeWebview::Event>{{"core-event", R"({"json":"{}"})"}}));

    // The origin is checked when the posted event runs, so this event is not sent.
    page.origin = "https://example.com";
    bridge->events()->emit("core-event", "{}");
    page.run_posted();
    EXPECT_EQ(page.events.size(), 1u);
    page.origin = app_origin;

    // Removing id 1 leaves id 2 and the event still arrives. Removing 2 empties the set and stops
    // delivery.
    send(3, "event:unlisten", R"({"event":"core-event","id":1})");
    bridge->events()->emit("core-event", "1");
    page.run_posted();
    EXPECT_EQ(page.events.size(), 2u);  // listener 2 remains
    send(4, "event:unlisten", R"({"event":"core-event","id":2})");
    bridge->events()->emit("core-event", "2");
    page.run_posted();
    EXPECT_EQ(page.events.size(), 2u);

    send(5, "event:listen", R"({"event":"x"})");
    // The reset clears listener x, so the event emitted after it is dropped.
    bridge->on_document_reset();
    bridge->events()->emit("x", "{}");
    page.run_posted();
    EXPECT_EQ(page.events.size(), 2u);  // a new document has no listeners
}

// Reader faults come back prefixed with invalid args and the command name. A valid rid reaches the
// default handler, which answers that it is not open. An id sent as the string "1" is refused.
TEST_F(BridgeFixture, ChecksTheArgumentsOfOperations) {
    send(1, "event:listen", R"({"event":""})");
    send(2, "event:unlisten", R"({"event":"x","id":"1"})");
    send(3, "resources:close", R"({"rid":4})");
    send(4, "resources:close", R"({})");
    send(5, "app:version", "not json");
    EXPECT_EQ(page.answers,
              (std::vector<Answer>{{1, false, "invalid args for event:listen: event must be a non-empty string"},
                                   {2, false, "invalid args for event:unlisten: event must be a string and id a listener id"},
                                   {3, false, "resource id 4 is not open"},
                                   {4, false, "invalid args for resources:close: rid must be a resource id"},
                                   {5, false, "invalid args for app:version: not a JSON object"}}));
}

TEST_F(BridgeFixture, RestartAndUpdaterOperations) {
    send(1, "process:restart");
    // The default updater handlers ignore their arguments, so these headers and timeout change
    // nothing.
    send(2, "updater:check", R"({"headers":[["Cache-Control","no-cache"]],"timeout":30000})");
    // A build without updates registers operations that say so.
    commands.add("updater:download-and-install", Family::host_operation,
                 [] { return CommandOutcome{CommandError{std::string(updates_unavailable)}}; });
    send(3, "updater:download-and-install", R"({"rid":1})");
    // The restart function ran once, and process:restart still answered null.
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(page.answers, (std::vector<Answer>{{1, true, "null"},
                                                 {2, false, "updates are not available in this build"},
                                                 {3, false, "updates are not available in this build"}}));
}

// Used below for both timeout and rid; it accepts any whole number.
json::Fault read_limit(const json::Value& value, std::uint64_t& out) {
    auto ms = whole_number(value);
    if (!ms) return "timeout must be a number of milliseconds";
    out = *ms;
    return std::nullopt;
}

// The update facility's operations as it registers them, recorded.
struct RecordingUpdates {
    std::vector<std::string> runs;
    ReplyFn pending;

    // add_async hands the ReplyFn to the handler to answer later. The false on the timeout Arg
    // lets the field be absent, and an absent timeout arrives as 0 in the next test.
    void register_in(CommandTable& table) {
        table.add_async(
            "updater:check", Family::host_operation,
            [this](std::uint64_t limit, ReplyFn reply) {
                runs.push_back("updater:check " + std::to_string(limit));
                pending = std::move(reply);
            },
            Arg<std::uint64_t>{"timeout", read_limit, false});
        table.add(
            "resources:close", Family::host_operation,
            [this](std::uint64_t rid) {
                runs.push_back("resources:close " + std::to_string(rid));
                return CommandOutcome{CommandReply::null()};
            },
            Arg<std::uint64_t>{"rid", read_limit});
    }
};

TEST_F(BridgeFixture, UpdateOperationsGoToTheRegisteredFacility) {
    RecordingUpdates facility;
    facility.register_in(commands);
    send(1, "updater:check", R"({"timeout":30000})");
    // [] is refused before dispatch, so only the first call runs. Its reply, sent later, is
    // recorded after that refusal.
    send(2, "updater:check", "[]");
    ASSERT_EQ(facility.runs, (std::vector<std::string>{"updater:check 30000"}));
    std::thread([&] { facility.pending(CommandReply::json("null")); }).join();
    page.run_posted();
    EXPECT_EQ(page.answers, (std::vector<Answer>{{2, false, "invalid args for updater:check: not a JSON object"},
                                                 {1, true, "null"}}));
}

TEST_F(BridgeFixture, TheUpdateFacilityClosesItsResourcesAndAnswersOnlyItsPage) {
    RecordingUpdates facility;
    facility.register_in(commands);
    send(1, "resources:close", R"({"rid":1})");
    // The call from another origin never runs. The third runs with timeout 0, but its reply is
    // dropped because the document is reset before it lands.
    send(2, "updater:check", R"({})", "https://example.com");
    send(3, "updater:check", R"({})");
    // A reply for a page that has since reloaded is dropped.
    bridge->on_document_reset();
    facility.pending(CommandReply::json(R"({"rid":1})"));
    page.run_posted();
    EXPECT_EQ(facility.runs, (std::vector<std::string>{"resources:close 1", "updater:check 0"}));
    EXPECT_EQ(page.answers,
              (std::vector<Answer>{{1, true, "null"},
                                   {2, false, "updater:check refused: the page https://example.com is not the application's"}}));
}

TEST_F(BridgeFixture, RepliesAndEventsAfterTheBridgeIsGoneAreDropped) {
    ReplyFn late;
    commands.add_raw("register", [&](CommandRequest, ReplyFn reply) { late = std::move(reply); });
    send(1, "register");
    send(2, "event:listen", R"({"event":"core-event"})");
    auto events = bridge->events();
    // Destroying the bridge clears the Link. The saved ReplyFn and emitter still hold the Link, so
    // calling them posts nothing instead of reaching a dead bridge.
    bridge.reset();
    late(CommandReply::null());
    events->emit("core-event", "{}");
    page.run_posted();
    EXPECT_EQ(page.answers.size(), 1u);  // only the listen reply, from before
    EXPECT_TRUE(page.events.empty());
}

TEST_F(BridgeFixture, NothingReachesADetachedWebview) {
    send(1, "event:listen", R"({"event":"core-event"})");
    // detach clears the Link's webview, so emit posts no task at all, as run_posted's count of
    // zero shows.
    bridge->detach();
    bridge->events()->emit("core-event", "{}");
    EXPECT_EQ(page.run_posted(), 0);
    EXPECT_TRUE(page.events.empty());
}

// Only standard padded text is accepted. Each of these yields nothing: a length that is not a
// multiple of four, too much padding, padding followed by more data, padding in the middle, or the
// URL-safe characters.
TEST(Base64, DecodesStandardPaddedText) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    } cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"Zm9", std::nullopt},
        {"Z===", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zm9v-_==", std::nullopt},
        {"Zm=v", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

// Text replies are JSON-escaped, and a byte that is not valid UTF-8 becomes the replacement
// character. json replies pass through unchanged.
TEST(CommandReplyText, RepliesAreJsonText) {
    EXPECT_EQ(CommandReply::null().to_json(), "null");
    EXPECT_EQ(CommandReply::text("say \"hi\"\n").to_json(), R"("say \"hi\"\n")");
    EXPECT_EQ(CommandReply::text("\xff").to_json(), "\"\xEF\xBF\xBD\"");
    EXPECT_EQ(CommandReply::json(R"({"a":1})").to_json(), R"({"a":1})");
}

}  // namespace
}  // namespace velmara::desktop
