/*
 * Exercises Shell against fake window, notifier and tray objects, checking what it logs, which
 * window calls it makes, which notifications it shows or closes and which exit codes it hands the
 * platform. Each test builds the shell through ShellFixture::start. That gives the shell a tray
 * factory that records the built FakeTray or fails on request, and an exit hook that appends to
 * exits. It then runs setup with a DeepLinks whose page events are collected. Tests drive the
 * close, exit, quit, tray, second-launch and deep-link entry points and read back what the fakes
 * recorded.
 */
#include "clients/desktop-app/shell/shell.hpp"

#include "clients/desktop-app/shell/fake_platform.hpp"
#include "core/common/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmara::shell {
namespace {

namespace fs = std::filesystem;

// The window calls expected whenever the shell brings its window forward, in this order; tests
// compare against it or against a doubled copy when the window is shown twice.
const std::vector<std::string> show_sequence = {"attention none", "show", "unminimise", "focus"};

struct ShellFixture : ::testing::Test {
    FakeWindow window;
    FakeNotifier notifier;
    FakeTray* tray = nullptr;  // owned by the shell once built
    // Set before start to make the tray factory return an actor error, so setup runs as if no
    // system tray existed.
    bool tray_fails = false;
    // One entry per call of the platform exit hook, so a test can tell "exited once with 0" from
    // "never exited" or "exited twice".
    std::vector<int> exits;
    // Event name and payload pairs the deep links emit toward the page, in emission order.
    std::vector<std::pair<std::string, std::string>> page_events;
    std::string data_folder;
    std::unique_ptr<DeepLinks> deep_links;
    std::unique_ptr<Shell> shell;
    // Collects log records while the fixture lives; tests read the latest one with
    // records().back().
    log::Capture capture;

    void SetUp() override {
        // mkdtemp replaces the trailing X characters in place and creates only that folder; the
        // data folder two levels below is not created here, so its existence and mode after a hint
        // are the shell's doing.
        char pattern[] = "/tmp/velmara-shell-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        data_folder = std::string(pattern) + "/data/com.velmara.desktop";
    }
    // Going up two parents from the data folder reaches the mkdtemp folder, so everything the
    // shell wrote under it goes too.
    void TearDown() override { fs::remove_all(fs::path(data_folder).parent_path().parent_path()); }

    // The default string stands for the fixture's data folder, so a caller can pass std::nullopt
    // to build a shell with no data folder at all; any other string is passed on unchanged.
    void start(std::optional<std::string> folder = std::string("use fixture")) {
        ShellSettings settings;
        settings.product_name = "Velmara";
        settings.desktop_entry = "com.velmara.desktop";
        settings.data_folder = folder && *folder == "use fixture" ? std::optional(data_folder) : folder;
        ShellPlatform platform;
        platform.window = &window;
        platform.notifier = &notifier;
        // Keeps a raw pointer to the FakeTray before ownership moves into the returned unique_ptr,
        // so tests can read its spec, handlers and visibility; the pointer is only good while
        // shell lives.
        platform.build_tray = [this](const TrayIconSpec& spec,
                                     TrayHandlers handlers) -> Result<std::unique_ptr<TrayIcon>> {
            if (tray_fails) return CoreError::actor("no system tray is available");
            auto built = std::make_unique<FakeTray>();
            built->spec = spec;
            built->handlers = std::move(handlers);
            tray = built.get();
            return std::unique_ptr<TrayIcon>(std::move(built));
        };
        platform.exit = [this](int code) { exits.push_back(code); };
        // The shell is built first, the deep links get their page emitter next, and setup runs
        // last, so the tray exists and link events reach page_events before any test step.
        shell = std::make_unique<Shell>(std::move(settings), std::move(platform));
        deep_links = std::make_unique<DeepLinks>("velmara", std::vector<std::string>{});
        deep_links->set_page_emitter([this](std::string e, std::string p) { page_events.emplace_back(e, p); });
        shell->setup(*deep_links);
    }

    // Path of the file that, while present, stops the close-to-tray hint from being shown again.
    std::string marker() const { return data_folder + "/close-to-tray-hint-shown"; }
    // Only the message texts, in the order they were logged, for tests that do not care about
    // level or fields.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& r : capture.records()) out.push_back(r.message);
        return out;
    }
};

TEST_F(ShellFixture, SetupBuildsTheTrayWithItsMenuTooltipAndInitialStatus) {
    start();
    ASSERT_TRUE(tray);
    EXPECT_TRUE(shell->tray_present());
    EXPECT_EQ(tray->spec.id, "main");
    EXPECT_EQ(tray->spec.tooltip, "Velmara: Offline: not receiving calls");
    EXPECT_FALSE(tray->spec.menu_on_left_click);
    using K = TrayMenuEntry::Kind;
    // The status entry is the only disabled one (last field false); the tooltip is the product
    // name and the same status text joined by ": ".
    EXPECT_EQ(tray->spec.menu, (std::vector<TrayMenuEntry>{{K::item, "tray.status", "Offline: not receiving calls", false},
                                                          {K::separator, "", "", true},
                                                          {K::item, "tray.open", "Open Velmara", true},
                                                          {K::separator, "", "", true},
                                                          {K::item, "tray.quit", "Quit Velmara", true}}));
    // Right after setup the softphone is not on a call, has no incoming call and its line is
    // offline.
    EXPECT_EQ(shell->alerts().softphone, (SoftphoneState{false, std::nullopt, LineStatus::offline}));
}

TEST_F(ShellFixture, WithoutATrayClosingTheWindowQuits) {
    tray_fails = true;
    start();
    EXPECT_FALSE(shell->tray_present());
    // Exactly one record: the missing tray is logged at error level, with the CoreError text,
    // prefixed by its kind, as the error field.
    ASSERT_EQ(capture.records().size(), 1u);
    const auto record = capture.records()[0];
    EXPECT_EQ(record.level, log::Level::error);
    EXPECT_EQ(record.target, "desktop_app_lib");
    EXPECT_EQ(record.message, "no tray icon; closing the window will quit Velmara");
    EXPECT_EQ(record.field("error"), "core actor error: no system tray is available");

    // Refused as a close: the quit closes the window with its exit.
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(capture.records().back().message, "quitting Velmara");
    EXPECT_EQ(capture.records().back().field("via"), "window");
    EXPECT_EQ(exits, std::vector<int>{0});
    // Once the quit has happened, neither a later exit request nor a second close is refused.
    EXPECT_FALSE(shell->on_exit_requested(std::nullopt));
    EXPECT_FALSE(shell->on_close_requested("main"));
    // The window never got a hide or a minimise: with no tray the close quit instead, and no hint
    // was sent.
    EXPECT_EQ(window.calls, std::vector<std::string>{"attention none"});
    EXPECT_TRUE(notifier.shown.empty());
}

TEST_F(ShellFixture, CloseHidesTheWindowAndShowsTheHintOnceUntilTheMarkerGoes) {
    start();
    // true means the shell took over the close; the window is hidden rather than closed.
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
    EXPECT_EQ(messages(), std::vector<std::string>{"main window closed; Velmara keeps running to take calls"});
    ASSERT_EQ(notifier.shown.size(), 1u);
    const auto& hint = notifier.shown[0].notification;
    EXPECT_EQ(hint.key, (NotificationKey{"hints", "close-to-tray"}));
    EXPECT_EQ(hint.summary, "Velmara is still running");
    EXPECT_EQ(hint.body, "You'll keep getting calls. Open Velmara from the notification area; quit it from there or "
                         "with File \xE2\x80\xBA Quit.");
    EXPECT_EQ(hint.actions, (std::vector<NotificationAction>{{"default", "Open"}}));
    EXPECT_EQ(hint.desktop_entry, "com.velmara.desktop");
    EXPECT_FALSE(fs::exists(marker()));  // written once the server took the hint

    // The notification server reporting the hint as shown is what writes the marker with the
    // content "1" and records the hint's key as hint_toast.
    notifier.shown[0].callbacks.shown();
    std::ifstream in(marker(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
    // The data folder the shell created is open to its owner only (rwx for the owner, nothing for
    // group or others).
    EXPECT_EQ(fs::status(data_folder).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(shell->alerts().hint_toast, (NotificationKey{"hints", "close-to-tray"}));

    // With the marker present a later close hides the window again without a second hint.
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(notifier.shown.size(), 1u);

    // Deleting the marker brings the hint back at the next close, so the shell looks at the file
    // rather than a remembered flag.
    fs::remove(marker());
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(notifier.shown.size(), 2u);
}

TEST_F(ShellFixture, AHintThatCannotBeShownIsLoggedAndTriedAtTheNextClose) {
    start();
    shell->on_close_requested("main");
    // A second close while the server has not answered yet sends nothing more.
    shell->on_close_requested("main");
    ASSERT_EQ(notifier.shown.size(), 1u);
    // A failure report from the server is logged as a warning with the server's text, leaves no
    // marker and clears hint_toast, so the following close sends the hint again.
    notifier.shown[0].callbacks.failed("org.freedesktop.DBus.Error.ServiceUnknown: no notification server");
    const auto record = capture.records().back();
    EXPECT_EQ(record.level, log::Level::warn);
    EXPECT_EQ(record.target, "desktop_app_lib::alerts");
    EXPECT_EQ(record.message, "failed to show the close-to-tray hint");
    EXPECT_EQ(record.field("error"), "org.freedesktop.DBus.Error.ServiceUnknown: no notification server");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(shell->alerts().hint_toast);

    shell->on_close_requested("main");
    EXPECT_EQ(notifier.shown.size(), 2u);
}

TEST_F(ShellFixture, WithoutADataFolderTheHintIsNeverShown) {
    // With no data folder there is nowhere to keep the marker, so closing still hides but never
    // notifies.
    start(std::nullopt);
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_TRUE(notifier.shown.empty());
}

TEST_F(ShellFixture, ClickingTheHintBringsTheWindowForward) {
    start();
    shell->on_close_requested("main");
    // reopened_for is set by hand so the test can see the hint's action clear it.
    shell->alerts().reopened_for = std::string("call-1");
    window.calls.clear();
    // The hint's "default" action brings the window forward and forgets the reopened call.
    notifier.shown[0].callbacks.action("default");
    EXPECT_EQ(window.calls, show_sequence);
    EXPECT_FALSE(shell->alerts().reopened_for);
}

TEST_F(ShellFixture, ACloseOfAnotherWindowOrAfterQuitIsLeftToTheToolkit) {
    start();
    // Only the "main" window is the shell's concern; false leaves the close of any other window to
    // the toolkit.
    EXPECT_FALSE(shell->on_close_requested("settings"));
    shell->quit_app("menu");
    // After a quit even the main window's close is left to the toolkit, and no hint goes out.
    EXPECT_FALSE(shell->on_close_requested("main"));
    EXPECT_TRUE(notifier.shown.empty());
}

TEST_F(ShellFixture, AnExitNobodyAskedForIsRefusedWhileTheTrayIsThere) {
    start();
    // An exit with no code is refused (true) while the tray keeps the program reachable.
    EXPECT_TRUE(shell->on_exit_requested(std::nullopt));
    EXPECT_FALSE(shell->on_exit_requested(0));  // a restart or an exit the program asked for
    EXPECT_FALSE(tray->visible);                // ... clears what the shell shows
    // Any explicit code is let through, not only zero.
    EXPECT_FALSE(shell->on_exit_requested(3));
}

TEST_F(ShellFixture, QuitLogsItsPathClearsTheAlertsAndExitsWithZero) {
    start();
    shell->on_close_requested("main");
    // Marking the hint as shown gives quit an open notification to close.
    notifier.shown[0].callbacks.shown();
    window.calls.clear();
    // Choosing the tray's quit entry takes the same path as other quits, logged with via set to
    // "tray".
    tray->handlers.on_menu_item("tray.quit");
    const auto record = capture.records().back();
    EXPECT_EQ(record.message, "quitting Velmara");
    EXPECT_EQ(record.target, "desktop_app_lib");
    EXPECT_EQ(record.field("via"), "tray");
    EXPECT_TRUE(shell->quit_requested());
    EXPECT_EQ(exits, std::vector<int>{0});
    // The hint is closed by its key, exactly once.
    EXPECT_EQ(notifier.closed, (std::vector<NotificationKey>{{"hints", "close-to-tray"}}));
    EXPECT_FALSE(shell->alerts().hint_toast);
    EXPECT_FALSE(tray->visible);
    // Quitting only clears the window's attention request; it neither hides nor shows the window.
    EXPECT_EQ(window.calls, std::vector<std::string>{"attention none"});
    // After the quit the toolkit's own exit is let through, and the final on_exit finds nothing
    // left to close.
    EXPECT_FALSE(shell->on_exit_requested(std::nullopt));
    shell->on_exit();
    EXPECT_EQ(notifier.closed.size(), 1u);  // nothing is closed twice
}

TEST_F(ShellFixture, QuittingWhileTheHintIsOnItsWayClosesItToo) {
    start();
    shell->on_close_requested("main");
    // The hint was sent but never confirmed as shown, yet quit still closes it by key.
    shell->quit_app("signal");
    EXPECT_EQ(notifier.closed, (std::vector<NotificationKey>{{"hints", "close-to-tray"}}));
}

TEST_F(ShellFixture, ClearingClosesTheRingingCallsNotificationAndForgetsTheReopenedCall) {
    start();
    // A ringing-call notification and a reopened call are planted by hand to see
    // clear_native_alerts undo both.
    shell->alerts().active_toast = ActiveCallAlert{"call-9", {"calls", "call-9"}};
    shell->alerts().reopened_for = std::string("call-9");
    shell->clear_native_alerts();
    EXPECT_EQ(notifier.closed, (std::vector<NotificationKey>{{"calls", "call-9"}}));
    EXPECT_FALSE(shell->alerts().active_toast);
    EXPECT_FALSE(shell->alerts().reopened_for);
}

TEST_F(ShellFixture, TheTrayOpensTheWindowOnOpenAndOnALeftClickReleaseOnly) {
    start();
    // "tray.open" runs the full show sequence.
    tray->handlers.on_menu_item("tray.open");
    EXPECT_EQ(window.calls, show_sequence);
    window.calls.clear();
    // The status entry, an unknown id and any icon event other than a released left click neither
    // show the window nor exit.
    tray->handlers.on_menu_item("tray.status");
    tray->handlers.on_menu_item("tray.unknown");
    tray->handlers.on_icon(TrayIconEvent::other);
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(exits.empty());
    tray->handlers.on_icon(TrayIconEvent::left_click_released);
    EXPECT_EQ(window.calls, show_sequence);
}

TEST_F(ShellFixture, TheStatusItemIsEscapedForTheMenuAndTheTooltipIsNot) {
    start();
    // In the menu text the ampersand is doubled and the line feed and everything after it are
    // dropped; the tooltip drops the same tail but keeps a single ampersand.
    shell->update_tray_status({false, IncomingCall{"c1", "Tom & Jerry\n\xE2\x80\xAE"}, LineStatus::ready});
    EXPECT_EQ(tray->item_texts["tray.status"], "Incoming call: Tom && Jerry");
    EXPECT_EQ(tray->tooltip, "Velmara: Incoming call: Tom & Jerry");
    // Being on a call takes the status text over even while the line is offline.
    shell->update_tray_status({true, std::nullopt, LineStatus::offline});
    EXPECT_EQ(tray->item_texts["tray.status"], "On a call");
    EXPECT_EQ(tray->tooltip, "Velmara: On a call");
}

TEST_F(ShellFixture, WhenTheTrayCannotBeReachedCloseMinimisesTheWindowInstead) {
    start();
    // While the tray host is gone, a hidden window could not be reached again, so the close
    // minimises it, sends no hint and logs why.
    tray->host_present = false;  // the panel that showed the icon went away
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(window.calls, std::vector<std::string>{"minimise"});
    EXPECT_TRUE(notifier.shown.empty());
    EXPECT_EQ(messages().back(), "the tray icon cannot be reached; the main window was minimised instead of hidden");
    // With the host back the ordinary hide returns, with no restart of the shell needed.
    tray->host_present = true;
    window.calls.clear();
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(window.calls, std::vector<std::string>{"hide"});
}

TEST_F(ShellFixture, AFailedUpdateBringsTheIconBackAndCloseHidesAgain) {
    start();
    shell->clear_native_alerts();  // the update's preparation hides the icon
    EXPECT_FALSE(tray->visible);
    // With the icon hidden the shell treats the tray as unusable and minimises on close.
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(window.calls.back(), "minimise");
    EXPECT_TRUE(shell->on_exit_requested(std::nullopt));  // still refused: the program runs on
    // Bringing the icon back after a failed update restores hiding on close.
    shell->restore_tray_after_failed_update();
    EXPECT_TRUE(tray->visible);
    EXPECT_TRUE(shell->on_close_requested("main"));
    EXPECT_EQ(window.calls.back(), "hide");
}

TEST_F(ShellFixture, ASecondLaunchHandsItsLinksToThePageAndBringsTheWindowForward) {
    start();
    shell->alerts().reopened_for = std::string("call-1");
    // Only the argument that is a link for the "velmara" scheme is sent to the page, as a JSON
    // array of strings; the flag and the working folder are not.
    shell->on_second_instance({{"--flag", "velmara:dial?to=%2B15551234567"}, "/home/u"});
    EXPECT_EQ(page_events, (std::vector<std::pair<std::string, std::string>>{
                               {"deep-link:new-url", "[\"velmara:dial?to=%2B15551234567\"]"}}));
    // Once for the deep link's event, once for the launch itself.
    std::vector<std::string> twice = show_sequence;
    twice.insert(twice.end(), show_sequence.begin(), show_sequence.end());
    EXPECT_EQ(window.calls, twice);
    // A second launch also forgets the reopened call.
    EXPECT_FALSE(shell->alerts().reopened_for);

    window.calls.clear();
    page_events.clear();
    // A launch with no arguments sends no page event but still brings the window forward once.
    shell->on_second_instance({{}, "/"});
    EXPECT_TRUE(page_events.empty());
    EXPECT_EQ(window.calls, show_sequence);
}

TEST_F(ShellFixture, ADeepLinkEventBringsTheWindowForwardOnlyWhenItIsAListOfUrls) {
    start();
    // A list holding an entry that is not a URL, and an object instead of a list, are both ignored
    // without showing the window.
    shell->on_deep_link_url("[\"velmara:dial?to=1\",\"not a url\"]");
    shell->on_deep_link_url("{\"url\":\"velmara:dial\"}");
    EXPECT_TRUE(window.calls.empty());
    shell->on_deep_link_url("[\"velmara:dial?to=1\"]");
    EXPECT_EQ(window.calls, show_sequence);
}

}  // namespace
}  // namespace velmara::shell
