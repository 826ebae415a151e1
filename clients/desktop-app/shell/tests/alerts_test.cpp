/*
 * Drives Shell::report_softphone_state with JSON argument strings and checks how the shell's
 * alerts respond, through fakes for the window, notifier, tray, guarded menu item and page
 * emitter. Each test gets a fresh Shell from SetUp: the tray is captured when the shell builds it,
 * and one reload item is registered as guarded before the menu is attached. A report either
 * returns an error text or returns nullopt after updating the menu guard, the tray status and the
 * native window and notification alerts. The window and notifier fakes record their calls as
 * strings, and the tests compare these as exact sequences.
 */
#include "clients/desktop-app/shell/alerts.hpp"

#include "clients/desktop-app/shell/fake_platform.hpp"
#include "clients/desktop-app/shell/menu.hpp"
#include "clients/desktop-app/shell/shell.hpp"
#include "core/common/log.hpp"

#include <gtest/gtest.h>

namespace velmara::shell {
namespace {

// A test can make set_enabled fail, which makes the guard step of a report fail. set_accelerator
// always succeeds and records nothing.
class FakeMenuItem final : public MenuItem {
public:
    bool enabled = true;
    bool fails = false;
    Status set_enabled(bool value) override {
        if (fails) return CoreError::actor("the menu item no longer exists");
        enabled = value;
        return ok_status();
    }
    Status set_accelerator(const std::optional<Accelerator>&) override { return ok_status(); }
};

// Builds report arguments in object form. incoming_json is pasted in raw, so callers pass "null"
// or an object already encoded as JSON. For example, report(true, "null", "offline") gives
// {"state": {"callActive": true, "incoming": null, "line": "offline"}}.
std::string report(bool call_active, const std::string& incoming_json = "null", const std::string& line = "ready") {
    return R"({"state": {"callActive": )" + std::string(call_active ? "true" : "false") + R"(, "incoming": )" +
           incoming_json + R"(, "line": ")" + line + R"("}})";
}

// call_id and caller are spliced in without escaping, so tests write JSON escapes themselves. A
// "\\n" in the C++ source reaches the parser as the JSON escape \n.
std::string ringing(const std::string& call_id, const std::string& caller) {
    return report(false, R"({"callId": ")" + call_id + R"(", "caller": ")" + caller + R"("})");
}

// The window calls recorded when the shell brings the main window forward: attention cleared, then
// shown, unminimised and focused.
const std::vector<std::string> show_sequence = {"attention none", "show", "unminimise", "focus"};

struct AlertsFixture : ::testing::Test {
    FakeWindow window;
    FakeNotifier notifier;
    // Non-owning. build_tray sets it during setup, and the Shell owns the tray it points to.
    FakeTray* tray = nullptr;
    std::shared_ptr<FakeMenuItem> reload_item = std::make_shared<FakeMenuItem>();
    ShortcutMenuState menu;
    std::vector<std::pair<std::string, std::string>> page_events;
    // Returned by every emit to the page, so a test can change it to make later emits fail.
    Status emit_result = ok_status();
    std::unique_ptr<DeepLinks> deep_links;
    std::unique_ptr<Shell> shell;
    log::Capture capture;

    void SetUp() override {
        ShellSettings settings;
        settings.product_name = "Velmara";
        settings.desktop_entry = "com.velmara.desktop";
        ShellPlatform platform;
        platform.window = &window;
        platform.notifier = &notifier;
        platform.build_tray = [this](const TrayIconSpec& spec, TrayHandlers handlers) -> Result<std::unique_ptr<TrayIcon>> {
            auto built = std::make_unique<FakeTray>();
            built->spec = spec;
            built->handlers = std::move(handlers);
            tray = built.get();
            return std::unique_ptr<TrayIcon>(std::move(built));
        };
        platform.emit_to_page = [this](const std::string& event, const std::string& payload) {
            page_events.emplace_back(event, payload);
            return emit_result;
        };
        shell = std::make_unique<Shell>(std::move(settings), std::move(platform));
        // Built with no arguments, so it starts with no current links.
        deep_links = std::make_unique<DeepLinks>("velmara", std::vector<std::string>{});
        shell->setup(*deep_links);
        // Set before attach_menu, so the reload item is the one the shell disables while a call is
        // live.
        menu.guarded_items = {reload_item};
        shell->attach_menu(menu);
    }

    // Uses the comma operator to leave the window hidden, not minimised and unfocused. This is the
    // state in which ringing reopens it.
    void hidden_window() { window.visible = false, window.minimised = false, window.focused = false; }
    // Returns nullopt when the report is taken, and otherwise the error text.
    std::optional<std::string> send(const std::string& arguments) { return shell->report_softphone_state(arguments); }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) out.push_back(r.message);
        return out;
    }
};

TEST_F(AlertsFixture, AReportThatDoesNotReadChangesNothing) {
    // Errors in the state value share this prefix. JSON that does not parse gets a different text
    // without the field name, as the last row shows.
    const std::string prefix = "invalid args `state` for command `report_softphone_state`: ";
    struct Case {
        std::string arguments;
        std::string error;
    };
    // Rows cover a wrong enum case, missing and duplicate fields, wrong types, arrays of the wrong
    // length, a state that is neither object nor array, and a missing state key. In array form the
    // order is callActive, incoming, line, and incoming is callId, caller.
    const Case cases[] = {
        {R"({"state": {"callActive": true, "line": "Ready"}})",
         prefix + "unknown variant `Ready`, expected one of `ready`, `connecting`, `offline`"},
        {R"({"state": {"incoming": null, "line": "ready"}})", prefix + "missing field `callActive`"},
        {R"({"state": {"callActive": true}})", prefix + "missing field `line`"},
        {R"({"state": {"callActive": "true", "line": "ready"}})",
         prefix + "invalid type: string \"true\", expected a boolean"},
        {R"({"state": {"callActive": true, "callActive": false, "line": "ready"}})",
         prefix + "duplicate field `callActive`"},
        {R"({"state": {"callActive": true, "line": 1}})", prefix + "invalid type: integer `1`, expected enum LineStatus"},
        {R"({"state": {"callActive": true, "incoming": {"callId": "c"}, "line": "ready"}})",
         prefix + "missing field `caller`"},
        {R"({"state": {"callActive": true, "incoming": {"callId": "c", "caller": "x", "callId": "d"}, "line": "ready"}})",
         prefix + "duplicate field `callId`"},
        {R"({"state": {"callActive": true, "incoming": ["c"], "line": "ready"}})",
         prefix + "invalid length 1, expected struct IncomingCall with 2 elements"},
        {R"({"state": [true, null]})", prefix + "invalid length 2, expected struct SoftphoneState with 3 elements"},
        {R"({"state": [true, null, "ready", 4]})", prefix + "invalid length 4, expected fewer elements in array"},
        {R"({"state": "ringing"})", prefix + "invalid type: string \"ringing\", expected struct SoftphoneState"},
        {R"({})", prefix + "command report_softphone_state missing required key state"},
        {R"({"state": )", "invalid args for command `report_softphone_state`: EOF while parsing a value at line 1 column 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(send(c.arguments), c.error) << c.arguments;
    // After all the refused reports nothing has moved: the guard is off, reload is enabled, there
    // is no tray status, the softphone state is the default, and there are no window calls.
    EXPECT_FALSE(menu.webview_call_active);
    EXPECT_TRUE(reload_item->enabled);
    EXPECT_EQ(tray->item_texts.count("tray.status"), 0u);
    EXPECT_EQ(shell->alerts().softphone, SoftphoneState{});
    EXPECT_TRUE(window.calls.empty());
}

TEST_F(AlertsFixture, ReportsReadBothFormsAndSkipUnknownKeys) {
    // The array form and unknown keys at both levels are accepted.
    EXPECT_EQ(send(R"({"state": [false, ["c-1", "Ada"], "connecting"], "other": 1})"), std::nullopt);
    EXPECT_EQ(shell->alerts().softphone, (SoftphoneState{false, IncomingCall{"c-1", "Ada"}, LineStatus::connecting}));
    EXPECT_EQ(send(R"({"state": {"line": "offline", "callActive": false, "extra": [1, 2]}})"), std::nullopt);
    EXPECT_EQ(shell->alerts().softphone, SoftphoneState{});  // incoming left out is none
}

// A live call with no incoming call shows the on-a-call text whatever the line is. It shows no
// notification and makes no window call.
TEST_F(AlertsFixture, ALiveCallSetsTheGuardDisablesReloadAndShowsOnACall) {
    EXPECT_EQ(send(report(true, "null", "offline")), std::nullopt);
    EXPECT_TRUE(menu.webview_call_active);
    EXPECT_FALSE(reload_item->enabled);
    EXPECT_EQ(tray->item_texts["tray.status"], "On a call");
    EXPECT_EQ(tray->tooltip, "Velmara: On a call");
    EXPECT_TRUE(notifier.shown.empty());
    EXPECT_TRUE(window.calls.empty());

    // report(false) defaults the line to ready, so the status becomes the ready text and the guard
    // is released.
    EXPECT_EQ(send(report(false)), std::nullopt);
    EXPECT_FALSE(menu.webview_call_active);
    EXPECT_TRUE(reload_item->enabled);
    EXPECT_EQ(tray->item_texts["tray.status"], "Ready for calls");
}

TEST_F(AlertsFixture, AGuardedItemThatCannotChangeFailsTheReportBeforeTheTrayAndAlerts) {
    hidden_window();
    reload_item->fails = true;
    // The guard flag is already set when the item fails. The stored softphone state stays at its
    // default, and nothing reaches the tray, notifier or window.
    EXPECT_EQ(send(report(true, R"({"callId": "c-2", "caller": "Bo"})")), "the menu item no longer exists");
    EXPECT_TRUE(menu.webview_call_active);
    EXPECT_TRUE(tray->item_texts.empty());
    EXPECT_EQ(shell->alerts().softphone, SoftphoneState{});
    EXPECT_TRUE(notifier.shown.empty());
    EXPECT_TRUE(window.calls.empty());
}

TEST_F(AlertsFixture, RingingWhileHiddenBringsTheWindowBackMinimisedWithAttentionAndANotification) {
    hidden_window();
    // The caller text carries JSON escapes for quotes, a newline and a direction override. The
    // body keeps the quotes and loses the newline and the override.
    EXPECT_EQ(send(ringing("call-A", "Ada <Lovelace> & \\\"Co\\\" 'x'\\n\\u202e")), std::nullopt);
    // The hidden window is minimised, shown and then asked for critical attention. reopened_for
    // records the call, so the stop can hide the window again.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"minimise", "show", "attention critical"}));
    EXPECT_EQ(shell->alerts().reopened_for, "call-A");
    ASSERT_EQ(notifier.shown.size(), 1u);
    const auto& n = notifier.shown[0].notification;
    EXPECT_EQ(n.key, (NotificationKey{"calls", "call-A"}));
    EXPECT_EQ(n.summary, "Incoming call");
    EXPECT_EQ(n.body, "Ada <Lovelace> & \"Co\" 'x'");  // the notifier escapes it for markup servers
    EXPECT_EQ(n.actions, (std::vector<NotificationAction>{{"default", "Open"}, {"accept", "Accept"}, {"decline", "Decline"}}));
    EXPECT_EQ(n.urgency, 2);
    EXPECT_EQ(n.expire_timeout_ms, 0);
    EXPECT_TRUE(n.suppress_sound);
    EXPECT_EQ(n.desktop_entry, "com.velmara.desktop");
    EXPECT_EQ(shell->alerts().active_toast, (ActiveCallAlert{"call-A", {"calls", "call-A"}}));
    // The tray menu item doubles the ampersand, while the notification body and tooltip keep it
    // single.
    EXPECT_EQ(tray->item_texts["tray.status"], "Incoming call: Ada <Lovelace> && \"Co\" 'x'");
    const auto records = capture.find("incoming call ringing; raising native alert");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "desktop_app_lib::alerts");
    EXPECT_EQ(records[0].field("call_id"), "call-A");
}

TEST_F(AlertsFixture, ALongCallerTextReachesTheNotificationAndTheTrayCutTo128Characters) {
    hidden_window();
    std::string caller;
    for (int i = 0; i < 1000; ++i) caller += "&\\u2028x";  // a separator between every two characters
    EXPECT_EQ(send(ringing("call-A", caller)), std::nullopt);
    std::string shown, in_menu;
    // Even i gives "&" and odd i gives "x". The menu copy doubles each ampersand after the cut, so
    // the 128 limit counts the unescaped text.
    for (int i = 0; i < 127; ++i) {
        shown += i % 2 ? "x" : "&";
        in_menu += i % 2 ? "x" : "&&";
    }
    shown += "\xE2\x80\xA6";
    in_menu += "\xE2\x80\xA6";
    ASSERT_EQ(notifier.shown.size(), 1u);
    EXPECT_EQ(notifier.shown[0].notification.body, shown);
    EXPECT_EQ(tray->tooltip, "Velmara: Incoming call: " + shown);
    EXPECT_EQ(tray->item_texts["tray.status"], "Incoming call: " + in_menu);
}

TEST_F(AlertsFixture, TheSameCallReportedAgainRaisesNothingNewButTheNotificationAndTrayFollowTheCaller) {
    hidden_window();
    send(ringing("call-A", "(415) 555-0142"));
    window.calls.clear();
    // The same id and caller again change nothing: there is no new notification and no window
    // call.
    EXPECT_EQ(send(ringing("call-A", "(415) 555-0142")), std::nullopt);
    EXPECT_EQ(notifier.shown.size(), 1u);
    // Named anew: the notification on screen is shown again under its key, which replaces it in place.
    EXPECT_EQ(send(ringing("call-A", "Priya Patel \u00b7 Northwind Traders")), std::nullopt);
    ASSERT_EQ(notifier.shown.size(), 2u);
    EXPECT_EQ(notifier.shown[1].notification.key, (NotificationKey{"calls", "call-A"}));
    EXPECT_EQ(notifier.shown[1].notification.body, "Priya Patel \xC2\xB7 Northwind Traders");
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(notifier.closed.empty());
    EXPECT_EQ(shell->alerts().active_toast, (ActiveCallAlert{"call-A", {"calls", "call-A"}}));
    EXPECT_EQ(tray->item_texts["tray.status"], "Incoming call: Priya Patel \xC2\xB7 Northwind Traders");
    // The ringing log line appears once for the whole call, however often it is renamed.
    EXPECT_EQ(capture.find("incoming call ringing; raising native alert").size(), 1u);
    // Its actions still answer that call.
    notifier.shown[1].callbacks.action("accept");
    ASSERT_FALSE(page_events.empty());
    EXPECT_EQ(page_events.back().second, R"({"action":"accept","callId":"call-A"})");
}

TEST_F(AlertsFixture, ACallerNamedAnewWhileTheUserLooksRaisesNoNotification) {
    send(ringing("call-A", "(415) 555-0142"));
    // With the fake window in its default state, which these tests treat as the user looking at
    // it, a renamed caller only updates the tray text.
    EXPECT_EQ(send(ringing("call-A", "Priya Patel")), std::nullopt);
    EXPECT_TRUE(notifier.shown.empty());
    EXPECT_EQ(tray->item_texts["tray.status"], "Incoming call: Priya Patel");
}

TEST_F(AlertsFixture, ACallReplacedByAnotherClosesTheFirstBeforeTheSecondRings) {
    hidden_window();
    send(ringing("call-A", "Ada"));
    EXPECT_EQ(send(ringing("call-B", "Bo")), std::nullopt);
    // The first call's notification is closed before the second is shown, under its own key.
    EXPECT_EQ(notifier.calls, (std::vector<std::string>{"show calls/call-A", "close calls/call-A", "show calls/call-B"}));
    // The window A's alert reopened goes, and B's alert brings it back.
    EXPECT_EQ(messages(), (std::vector<std::string>{"incoming call ringing; raising native alert",
                                                    "incoming call stopped ringing; clearing native alert",
                                                    "hiding the window the incoming call alert reopened",
                                                    "incoming call ringing; raising native alert"}));
    EXPECT_EQ(shell->alerts().reopened_for, "call-B");
    EXPECT_EQ(shell->alerts().active_toast, (ActiveCallAlert{"call-B", {"calls", "call-B"}}));
}

TEST_F(AlertsFixture, RingingStoppedHidesTheWindowTheAlertReopenedWhenTheUserLeftItAlone) {
    hidden_window();
    send(ringing("call-A", "Ada"));
    window.calls.clear();
    EXPECT_EQ(send(report(false)), std::nullopt);
    // The user left the reopened window untouched, so the stop clears attention and hides the
    // window. It also closes the notification and clears both records.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"attention none", "hide"}));
    EXPECT_EQ(messages().back(), "hiding the window the incoming call alert reopened");
    EXPECT_EQ(capture.records().back().target, "desktop_app_lib::alerts");
    EXPECT_EQ(notifier.closed, (std::vector<NotificationKey>{{"calls", "call-A"}}));
    EXPECT_FALSE(shell->alerts().reopened_for);
    EXPECT_FALSE(shell->alerts().active_toast);
}

TEST_F(AlertsFixture, RingingStoppedLeavesAWindowTheUserTookUp) {
    struct Case {
        const char* what;
        std::function<void(AlertsFixture&)> user;
    };
    const Case cases[] = {
        {"restored", [](AlertsFixture& f) { f.window.minimised = false; }},
        {"focused", [](AlertsFixture& f) { f.window.focused = true; }},
        {"brought forward", [](AlertsFixture& f) { f.shell->show_main_window(); }},
    };
    for (const auto& c : cases) {
        // Each round resets the window to hidden, so one case cannot leave the window in a state
        // the next case relies on.
        hidden_window();
        send(ringing("call-A", "Ada"));
        c.user(*this);
        window.calls.clear();
        send(report(false));
        // Unminimising, focusing, or show_main_window each keep the stop from hiding the window.
        // Only the attention request is withdrawn.
        EXPECT_EQ(window.calls, std::vector<std::string>{"attention none"}) << c.what;
        EXPECT_TRUE(window.visible) << c.what;
    }
}

TEST_F(AlertsFixture, RingingWhileTheUserLooksAtTheWindowOnlyLogs) {
    EXPECT_EQ(send(ringing("call-A", "Ada")), std::nullopt);
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(notifier.shown.empty());
    EXPECT_FALSE(shell->alerts().reopened_for);
    EXPECT_EQ(messages(), std::vector<std::string>{"incoming call ringing; raising native alert"});
    // The stop still withdraws attention and anything shown under the call.
    send(report(false));
    EXPECT_EQ(window.calls, std::vector<std::string>{"attention none"});
    EXPECT_EQ(notifier.closed, (std::vector<NotificationKey>{{"calls", "call-A"}}));
}

TEST_F(AlertsFixture, AVisibleButUnfocusedOrMinimisedWindowAsksForAttentionWithoutBeingReopened) {
    window.focused = false;
    send(ringing("call-A", "Ada"));
    // A visible window without focus is not reopened, but it asks for critical attention and a
    // notification is shown.
    EXPECT_EQ(window.calls, std::vector<std::string>{"attention critical"});
    EXPECT_FALSE(shell->alerts().reopened_for);
    EXPECT_EQ(notifier.shown.size(), 1u);
}

TEST_F(AlertsFixture, WindowQueriesThatFailCountAsNo) {
    // When every window query fails, the window is not reopened, but attention is still requested
    // and a notification shown.
    window.queries_fail = true;
    send(ringing("call-A", "Ada"));
    EXPECT_EQ(window.calls, std::vector<std::string>{"attention critical"});
    EXPECT_EQ(notifier.shown.size(), 1u);
}

TEST_F(AlertsFixture, NotificationActionsGoToThePage) {
    hidden_window();
    send(ringing("call-A", "Ada"));
    // Copied out, so it can be called again after the state changes.
    auto action = notifier.shown[0].callbacks.action;

    window.calls.clear();
    // Accept brings the window forward, sends the action with the call id to the page as JSON, and
    // clears reopened_for.
    action("accept");
    EXPECT_EQ(window.calls, show_sequence);
    EXPECT_EQ(page_events, (std::vector<std::pair<std::string, std::string>>{
                               {"incoming-call-action", R"({"action":"accept","callId":"call-A"})"}}));
    EXPECT_FALSE(shell->alerts().reopened_for);

    window.calls.clear();
    page_events.clear();
    // Decline goes to the page and leaves the window alone. Default only brings the window forward
    // and sends nothing.
    action("decline");
    EXPECT_TRUE(window.calls.empty());
    EXPECT_EQ(page_events, (std::vector<std::pair<std::string, std::string>>{
                               {"incoming-call-action", R"({"action":"decline","callId":"call-A"})"}}));

    page_events.clear();
    action("default");
    EXPECT_EQ(window.calls, show_sequence);
    EXPECT_TRUE(page_events.empty());
}

TEST_F(AlertsFixture, TheActionCarriesTheWholeCallIdAsJson) {
    hidden_window();
    const std::string long_id(100, 'x');
    // The id carries a JSON-escaped quote. The notification key holds the decoded quote and the
    // payload encodes it again, with all 100 leading characters kept.
    send(ringing(long_id + "\\\"q", "Ada"));
    EXPECT_EQ(notifier.shown[0].notification.key.tag, long_id + "\"q");
    notifier.shown[0].callbacks.action("decline");
    EXPECT_EQ(page_events.back().second, R"({"action":"decline","callId":")" + long_id + R"(\"q"})");
}

TEST_F(AlertsFixture, AnActionThatCannotReachThePageIsLogged) {
    hidden_window();
    send(ringing("call-A", "Ada"));
    // Set after ringing, so only the action's emit fails. The failure is logged at error level,
    // with the error text as a field.
    emit_result = CoreError::actor("the page has gone");
    notifier.shown[0].callbacks.action("decline");
    const auto record = capture.records().back();
    EXPECT_EQ(record.level, log::Level::error);
    EXPECT_EQ(record.target, "desktop_app_lib::alerts");
    EXPECT_EQ(record.message, "failed to deliver notification action to the web app");
    EXPECT_EQ(record.field("error"), "the page has gone");
}

TEST_F(AlertsFixture, ANotificationThatCannotBeShownIsLoggedAndTheWindowChangesStay) {
    hidden_window();
    send(ringing("call-A", "Ada"));
    // Calls the notifier's failure callback. active_toast is cleared, while the window changes and
    // reopened_for stay.
    notifier.shown[0].callbacks.failed("org.freedesktop.DBus.Error.ServiceUnknown: no server");
    const auto record = capture.records().back();
    EXPECT_EQ(record.level, log::Level::error);
    EXPECT_EQ(record.target, "desktop_app_lib::alerts::windows_toast");
    EXPECT_EQ(record.message, "failed to show the incoming-call notification");
    EXPECT_EQ(record.field("error"), "org.freedesktop.DBus.Error.ServiceUnknown: no server");
    EXPECT_FALSE(shell->alerts().active_toast);
    EXPECT_EQ(shell->alerts().reopened_for, "call-A");
    EXPECT_TRUE(window.visible);
}

TEST_F(AlertsFixture, ClearingWithdrawsTheCallNotificationAttentionAndTheIcon) {
    hidden_window();
    send(ringing("call-A", "Ada"));
    window.calls.clear();
    shell->clear_native_alerts();  // prepare_for_update_exit, quit, signals, the exit
    // Clearing withdraws attention, closes the call's notification, hides the tray icon and clears
    // both records.
    EXPECT_EQ(window.calls, std::vector<std::string>{"attention none"});
    EXPECT_EQ(notifier.closed, (std::vector<NotificationKey>{{"calls", "call-A"}}));
    EXPECT_FALSE(tray->visible);
    EXPECT_FALSE(shell->alerts().reopened_for);
    EXPECT_FALSE(shell->alerts().active_toast);
}

TEST_F(AlertsFixture, ACallRingingAgainAfterItStoppedRingsAgain) {
    hidden_window();
    send(ringing("call-A", "Ada"));
    send(report(false));
    send(ringing("call-A", "Ada"));
    // After a stop, the same call id counts as a new ring, so its notification is shown again.
    EXPECT_EQ(notifier.calls,
              (std::vector<std::string>{"show calls/call-A", "close calls/call-A", "show calls/call-A"}));
}

}  // namespace
}  // namespace velmara::shell
