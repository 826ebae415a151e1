/*
 * Drives the shell's quit sequence on a fake clock. A quit hides the window and asks the page to
 * end its call with a quit-requested event. It asks the native core to hang up when the page
 * answers, stays silent until 1.5 s, or cannot be reached, may wait for the line's un-REGISTER,
 * and then calls exit(0) once. The fixture wires a fake window, tray, page channel and native call
 * core into ShellPlatform and schedules the page's answer. Each case runs the clock to 5000 ms,
 * then checks the page's events, when the core was asked, the exit time and the warnings.
 */
#include "clients/desktop-app/shell/shell.hpp"

#include "clients/desktop-app/shell/fake_platform.hpp"
#include "core/common/log.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

namespace velmara::shell {
namespace {

using std::chrono::milliseconds;

// The event loop's timers on a clock the test moves.
struct FakeTimers {
    // Milliseconds since start; platform.after adds its delays to this value.
    long now = 0;
    // A multimap keeps tasks with the same due time in the order they were added.
    std::multimap<long, std::function<void()>> due;

    void after(long delay, std::function<void()> task) { due.emplace(now + delay, std::move(task)); }
    void run_until(long until) {
        // Tasks run in due order, and a task scheduled by a running task also runs here if it
        // falls due by until; now moves to each task's time first, so the task sees that time.
        while (!due.empty() && due.begin()->first <= until) {
            auto next = due.begin();
            now = next->first;
            auto task = std::move(next->second);
            due.erase(next);
            task();
        }
        // The clock ends at until even when nothing was due then.
        now = until;
    }
};

// One quit scenario: the first four flags decide which calls exist and whether the page listens,
// the next two times say when page and core respond, and the last three are what the test expects.
struct QuitCase {
    const char* name;
    bool page_call;
    bool incoming;
    bool native_live;
    bool page_listens;
    long page_answers_at;    // -1: never
    long core_settle_after;  // after its hang-up; -1: never
    // Whether the page should receive quit-requested.
    bool page_asked;
    long core_asked_at;  // -1: never
    // Clock time in ms of the single expected exit.
    long exit_at;
};

// Traced: in the hang-up case the page answers at 100, the core is asked then and settles 60 ms
// later, so the exit is at 160. A silent page is waited for until 1500, and even with no native
// call the core is asked once the page answers or its time runs out.
const QuitCase quit_cases[] = {
    {"no call exits at once and asks nobody", false, false, false, true, -1, 0, false, -1, 0},
    {"the page's call: the exit follows its answer", true, false, false, true, 300, 0, true, 300, 300},
    {"a call ringing in counts as a call", false, true, false, true, 120, 0, true, 120, 120},
    {"a silent page: the core hangs up at 1.5 s", true, false, true, true, -1, 0, true, 1500, 1500},
    {"an answer after the page's time changes nothing", true, false, false, true, 1700, 0, true, 1500, 1500},
    {"a page that does not listen: the core hangs up at once", false, false, true, false, -1, 40, false, 0, 40},
    {"the core's hang-up goes out before the exit", true, false, true, true, 100, 60, true, 100, 160},
    {"a core that never settles: the exit at 2 s", true, false, true, true, 100, -1, true, 100, 2000},
};

struct QuitFixture : ::testing::Test {
    FakeWindow window;
    FakeTimers timers;
    std::vector<std::pair<std::string, std::string>> page_events;
    std::vector<long> exits;
    long core_asked_at = -1;
    std::unique_ptr<DeepLinks> deep_links;
    std::unique_ptr<Shell> shell;
    log::Capture capture;

    void start(const QuitCase& c, bool tray = true) {
        ShellSettings settings;
        settings.product_name = "Velmara";
        ShellPlatform platform;
        platform.window = &window;
        // Without a tray, closing the window and a session exit both become quits, as the last two
        // fixed tests check.
        platform.build_tray = [tray](const TrayIconSpec&, TrayHandlers) -> Result<std::unique_ptr<TrayIcon>> {
            if (!tray) return CoreError::actor("no system tray is available");
            return std::unique_ptr<TrayIcon>(std::make_unique<FakeTray>());
        };
        // Records the clock time of each exit; any code other than 0 fails the test.
        platform.exit = [this](int code) {
            EXPECT_EQ(code, 0);
            exits.push_back(timers.now);
        };
        // A page that does not listen fails the event, which sends the shell straight to the core,
        // as the case with core_asked_at 0 shows.
        platform.emit_to_page = [this, c](const std::string& event, const std::string& payload) -> Status {
            if (!c.page_listens) return CoreError::actor("the page does not listen to " + event);
            page_events.emplace_back(event, payload);
            return ok_status();
        };
        platform.after = [this](milliseconds delay, std::function<void()> task) {
            timers.after(delay.count(), std::move(task));
        };
        platform.native_calls.live = [c] { return c.native_live; };
        platform.native_calls.end = [this] { core_asked_at = timers.now; };
        // Settled once core_settle_after ms have passed since end() was called; a value of -1, or
        // a core never asked, never settles.
        platform.native_calls.settled = [this, c] {
            return c.core_settle_after >= 0 && core_asked_at >= 0 && timers.now >= core_asked_at + c.core_settle_after;
        };
        shell = std::make_unique<Shell>(std::move(settings), std::move(platform));
        deep_links = std::make_unique<DeepLinks>("velmara", std::vector<std::string>{});
        shell->setup(*deep_links);
        if (c.page_call || c.incoming) {
            // An incoming call also sets the first flag, so a ringing call counts as a call.
            SoftphoneState state{c.page_call || c.incoming, std::nullopt, LineStatus::ready};
            if (c.incoming) state.incoming = IncomingCall{"call-1", "Priya Patel"};
            ASSERT_TRUE(shell->report_softphone_state(state).ok());
        }
        // The answer is due at an absolute time, since the clock is still at 0.
        if (c.page_answers_at >= 0)
            timers.after(c.page_answers_at, [this] { shell->on_page_ready_to_quit(); });
        // Calls made during setup are cleared, so only the quit's window calls are compared.
        window.calls.clear();
    }

    // The path the quit took, as its log record names it.
    std::string quit_via() const {
        // The first quit record wins; an empty text means no quit was logged.
        for (const auto& record : capture.records())
            if (record.message == "quitting Velmara") return record.field("via");
        return "";
    }

    int logged(const std::string& message) const {
        int count = 0;
        for (const auto& record : capture.records()) count += record.message == message;
        return count;
    }
};

struct QuitCases : QuitFixture, ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitCases, EndsTheCallFirstThenExitsWithZeroWithinTheBound) {
    const QuitCase& c = GetParam();
    start(c);
    shell->quit_app("tray");
    EXPECT_TRUE(shell->quit_requested());
    // 5000 ms is past every bound the cases use, so all pending timers fire.
    timers.run_until(5000);

    using Events = std::vector<std::pair<std::string, std::string>>;
    const Events asked = c.page_asked ? Events{{"quit-requested", "{}"}} : Events{};
    EXPECT_EQ(page_events, asked);
    EXPECT_EQ(core_asked_at, c.core_asked_at);
    EXPECT_EQ(exits, std::vector<long>{c.exit_at});
    EXPECT_EQ(logged("quitting Velmara"), 1);
    // A quit waits when any call exists: the page's, a ringing one or the native core's.
    const bool waited = c.page_call || c.incoming || c.native_live;
    // The window goes at once when the quit waits for a call.
    const std::vector<std::string> shown = {"attention none", "hide"};
    EXPECT_EQ(window.calls, waited ? shown : std::vector<std::string>{"attention none"});
    // The warning appears only when the exit came at the 2000 ms bound.
    EXPECT_EQ(logged("the call did not finish ending in time; quitting all the same"), c.exit_at == 2000 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Table, QuitCases, ::testing::ValuesIn(quit_cases),
                         [](const ::testing::TestParamInfo<QuitCase>& info) {
                             std::string name;
                             // Test names allow only letters, digits and underscores, so every
                             // other character becomes '_'.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(QuitFixture, ASecondQuitWhileTheCallEndsChangesNothing) {
    const QuitCase c{"", true, false, false, true, -1, 0, true, 1500, 1500};
    start(c);
    shell->quit_app("menu");
    timers.run_until(200);
    // This second quit comes at 200, while the first still waits for the silent page.
    shell->quit_app("signal");
    EXPECT_TRUE(shell->on_exit_requested(std::nullopt));  // nor does the toolkit's own quit cut it short
    timers.run_until(5000);
    EXPECT_EQ(logged("quitting Velmara"), 1);
    EXPECT_EQ(page_events.size(), 1u);
    EXPECT_EQ(exits, std::vector<long>{1500});
}

TEST_F(QuitFixture, WithoutATrayClosingTheWindowIsAQuitThatEndsTheCallFirst) {
    const QuitCase c{"", true, false, false, true, 250, 0, true, 250, 250};
    start(c, false);
    EXPECT_TRUE(shell->on_close_requested("main"));  // closed by the exit, after the call
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(quit_via(), "window");
    timers.run_until(5000);
    EXPECT_EQ(exits, std::vector<long>{250});
    // Once the exit has run, a close is no longer held back.
    EXPECT_FALSE(shell->on_close_requested("main"));
}

TEST_F(QuitFixture, WithoutATrayAnExitTheSessionAsksForIsAQuit) {
    const QuitCase c{"", false, false, true, false, -1, 20, false, 0, 20};
    start(c, false);
    // The session's exit is held back (true) and logged as a quit via session; the exit comes when
    // the core settles at 20.
    EXPECT_TRUE(shell->on_exit_requested(std::nullopt));
    EXPECT_EQ(quit_via(), "session");
    timers.run_until(5000);
    EXPECT_EQ(exits, std::vector<long>{20});
}

// Once no call is left, the line's un-REGISTER: the exit waits for its answer up to 1 s, and a
// call's end and the un-REGISTER together stay within the 2 s bound.
struct UnregisterCase {
    const char* name;
    QuitCase call;
    long down_after;  // after it was asked; -1: never
    long asked_at;    // -1: never
    long exit_at;
    const char* warning;
};

// Traced: after the page's call, the answer at 300 ends the call, the un-REGISTER goes out at 300
// and the line is down 200 ms later, so the exit is at 500. With a call ending at 1500, only 500
// ms of the 2 s remain, so an unanswered un-REGISTER ends at 2000 instead of 2500.
const UnregisterCase unregister_cases[] = {
    {"no call: the exit follows the answer", {"", false, false, false, true, -1, 0, false, -1, 0}, 140, 0, 140, nullptr},
    {"no call and no answer: the exit at 1 s",
     {"", false, false, false, true, -1, 0, false, -1, 0}, -1, 0, 1000,
     "the registrar did not answer the un-REGISTER in time; exiting all the same"},
    {"after the page's call", {"", true, false, false, true, 300, 0, true, 300, 300}, 200, 300, 500, nullptr},
    {"after the core's hang-up", {"", false, false, true, false, -1, 40, false, 0, 40}, 100, 40, 140, nullptr},
    {"a late call end leaves only the rest of the 2 s",
     {"", true, false, true, true, -1, 0, true, 1500, 1500}, -1, 1500, 2000,
     "the call did not finish ending in time; quitting all the same"},
    {"a core that never settles: no un-REGISTER", {"", true, false, true, true, 100, -1, true, 100, 2000}, 0, -1, 2000,
     "the call did not finish ending in time; quitting all the same"},
};

struct UnregisterCases : QuitFixture, ::testing::WithParamInterface<UnregisterCase> {};

TEST_P(UnregisterCases, TheLineIsTakenDownBeforeTheExit) {
    const UnregisterCase& c = GetParam();
    start(c.call);
    long asked_at = -1;
    // Replaces the native calls given at start with a set that can also take the line down;
    // asked_at records when the un-REGISTER was sent.
    shell->set_native_calls({
        .live = [&c] { return c.call.native_live; },
        .end = [this] { core_asked_at = timers.now; },
        .settled =
            [this, &c] {
                return c.call.core_settle_after >= 0 && core_asked_at >= 0 &&
                       timers.now >= core_asked_at + c.call.core_settle_after;
            },
        .unregister = [&] { asked_at = timers.now; },
        .line_down = [&] { return c.down_after >= 0 && asked_at >= 0 && timers.now >= asked_at + c.down_after; },
    });
    shell->quit_app("signal");
    timers.run_until(5000);
    EXPECT_EQ(asked_at, c.asked_at);
    EXPECT_EQ(exits, std::vector<long>{c.exit_at});
    // The window goes at once, whatever the quit waits for.
    EXPECT_EQ(window.calls, (std::vector<std::string>{"attention none", "hide"}));
    // Each warning must show up exactly once when it is the case's warning, and never otherwise.
    for (const std::string warning : {"the registrar did not answer the un-REGISTER in time; exiting all the same",
                                      "the call did not finish ending in time; quitting all the same"})
        EXPECT_EQ(logged(warning), c.warning && warning == c.warning ? 1 : 0) << warning;
}

INSTANTIATE_TEST_SUITE_P(Table, UnregisterCases, ::testing::ValuesIn(unregister_cases),
                         [](const ::testing::TestParamInfo<UnregisterCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
}  // namespace velmara::shell
