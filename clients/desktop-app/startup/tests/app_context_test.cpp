/*
 * Checks the fixed application context that build_app_context returns, how engine switches are
 * filtered and merged, the context thread's stack and name, and where user and webview folders are
 * placed. Folder and switch helpers are tested as pure functions of their arguments, while the XDG
 * test changes the real environment and puts it back afterwards. The context-thread tests call
 * run_on_thread_with_stack directly, then read the running thread's own attributes from inside the
 * work.
 */
#include "clients/desktop-app/startup/app_context.hpp"
#include "clients/desktop-app/startup/startup.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace velmara::desktop {
namespace {

TEST(AppContext, CarriesTheIdentityAndTheMainWindow) {
    auto built = build_app_context();
    ASSERT_TRUE(built.ok());
    const auto& c = *built;
    EXPECT_EQ(c.product_name, "Velmara");
    EXPECT_EQ(c.version, "0.34.0");
    // The trailing two empty strings are the version's extra parts; 0.34.0 has none.
    EXPECT_EQ(c.semantic_version, (SemanticVersion{0, 34, 0, "", ""}));
    EXPECT_EQ(c.identifier, "com.velmara.desktop");
    EXPECT_EQ(c.package_name, "desktop-app");
    const auto& w = c.main_window;
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.title, "Velmara");
    // Comparing pairs reports width and height together in one failure message.
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1400, 1000));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(720, 560));
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.visible && w.focused && w.decorations);
    EXPECT_FALSE(w.fullscreen || w.maximized || w.centered || w.always_on_top || w.skip_taskbar || w.incognito);
    EXPECT_TRUE(w.file_drop);
    EXPECT_FALSE(w.zoom_shortcuts);
    EXPECT_FALSE(w.background_throttling);
    EXPECT_EQ(c.app_origin, "velmara-app://localhost");
    EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"velmara"});
    // Only the part from "/storage/" on is pinned, so the host can vary; if "/storage/" is absent,
    // substr gets npos and throws std::out_of_range, which fails the test.
    EXPECT_EQ(c.update_endpoint.substr(c.update_endpoint.find("/storage/")),
              "/storage/v1/object/public/desktop-updates/stable/latest.json?current_version=0.34.0");
#ifndef VELMARA_DESKTOP_DEV_SERVER
    // Which branch is compiled depends on whether the build defines a development server address.
    EXPECT_EQ(c.start_url, "velmara-app://localhost/index.html");
    EXPECT_EQ(c.trusted_origins, std::vector<std::string>{"velmara-app://localhost"});
#else
    // Development builds load the development server and trust it besides the embedded origin.
    EXPECT_EQ(c.start_url, VELMARA_DESKTOP_DEV_SERVER);
    EXPECT_EQ(c.trusted_origins, (std::vector<std::string>{"velmara-app://localhost", webview::origin_of(VELMARA_DESKTOP_DEV_SERVER)}));
#endif
}

TEST(AppContext, WebviewArgumentsAreTheFixedString) {
    // Only the length of the fixed argument string is pinned here; the second check ties the
    // context's copy to the same constant.
    EXPECT_EQ(webview_arguments.size(), 296u);
    EXPECT_EQ(build_app_context()->webview_arguments, webview_arguments);
}

// The expected list shows the parsed switches in order, with the filtered-out features removed
// from the disable-features list.
TEST(AppContext, ChromiumGetsTheSwitchesWithoutEdgeOnlyFeatures) {
    EXPECT_EQ(chromium_arguments(webview_arguments),
              (std::vector<std::string>{"--disable-features=CalculateNativeWinOcclusion,IntensiveWakeUpThrottling,AudioServiceOutOfProcess",
                                        "--autoplay-policy=no-user-gesture-required",
                                        "--disable-background-timer-throttling", "--disable-renderer-backgrounding",
                                        "--disable-backgrounding-occluded-windows"}));
    // A disable-features switch whose every feature is removed disappears entirely rather than
    // being left empty.
    EXPECT_EQ(chromium_arguments("--disable-features=msWebOOUI,msPdfOOUI --x"), std::vector<std::string>{"--x"});
    // Runs of blanks, including leading and trailing ones, only separate switches.
    EXPECT_EQ(chromium_arguments("  --a   --b "), (std::vector<std::string>{"--a", "--b"}));
}

TEST(AppContext, EngineSwitchesFromTheEnvironmentJoinTheProgramsWhichWin) {
    const std::vector<std::string> ours{"--disable-features=CalculateNativeWinOcclusion,IntensiveWakeUpThrottling",
                                        "--no-unsandboxed-zygote", "--js-flags=--optimize-for-size"};
    struct Row {
        std::string_view flags;
        std::vector<std::string> switches;
    };
    // Each row pairs the environment's flag text with the full expected switch list, ours always
    // placed after theirs.
    const Row rows[] = {
        {"", ours},
        {"   ", ours},
        // Theirs first, ours after (Chromium takes the last of a switch given twice).
        {"--enable-logging=stderr --v=1",
         {"--enable-logging=stderr", "--v=1", ours[0], ours[1], ours[2]}},
        // A switch of ours is never replaced, whatever its value there.
        {"--js-flags=--expose-gc --no-unsandboxed-zygote=0 --remote-debugging-port=9222",
         {"--remote-debugging-port=9222", ours[0], ours[1], ours[2]}},
        // Their disabled features join ours; a feature we disable cannot be enabled.
        {"--disable-features=Vulkan,IntensiveWakeUpThrottling --enable-features=CalculateNativeWinOcclusion,Foo",
         {"--enable-features=Foo",
          "--disable-features=CalculateNativeWinOcclusion,IntensiveWakeUpThrottling,Vulkan", ours[1], ours[2]}},
        {"--enable-features=Foo,Bar --disable-features=Bar", {"--enable-features=Foo",
          "--disable-features=CalculateNativeWinOcclusion,IntensiveWakeUpThrottling,Bar", ours[1], ours[2]}},
        // Quotes hold a blank, as Qt WebEngine reads the variable; what is not a switch goes.
        {"\"--user-agent=A B\" stray - --x", {"--user-agent=A B", "--x", ours[0], ours[1], ours[2]}},
    };
    // The flag text is printed with a failure so the failing row can be identified.
    for (const Row& row : rows) EXPECT_EQ(merge_engine_switches(row.flags, ours), row.switches) << row.flags;
    // When ours has no disable-features switch, theirs is placed after our switches instead of
    // being merged into one.
    EXPECT_EQ(merge_engine_switches("--disable-features=A", {"--x"}),
              (std::vector<std::string>{"--x", "--disable-features=A"}));
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    // pthread_getattr_np reads the attributes of the thread that is running, so this measures the
    // stack actually given, not the one requested.
    auto status = run_on_thread_with_stack(context_thread_stack_bytes, "velmara-context", [&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(status.ok());
    // A lower bound, because the system may round the requested size up.
    EXPECT_GE(stack, 8u * 1024 * 1024);
    // Also runs the full wrapper, which exits the process on failure instead of returning.
    EXPECT_EQ(build_app_context_on_own_thread().version, "0.34.0");
}

TEST(ContextThread, CarriesItsNameFromItsFirstInstruction) {
    // The work reads the name at once, racing whoever names the thread; repeated, a name given
    // from outside after the start is missed at least once.
    for (int run = 0; run < 200; ++run) {
        // Linux thread names hold at most 15 characters plus the terminator, and "velmara-context"
        // is exactly 15.
        char name[16] = {};
        auto status = run_on_thread_with_stack(context_thread_stack_bytes, "velmara-context",
                                               [&] { pthread_getname_np(pthread_self(), name, sizeof name); });
        ASSERT_TRUE(status.ok());
        ASSERT_STREQ(name, "velmara-context") << "run " << run;
    }
}

TEST(ContextThread, AThreadThatCannotBeMadeIsAnError) {
    // A null name is also allowed here; the thread would skip naming, but setting the stack size
    // fails first.
    auto status = run_on_thread_with_stack(1, nullptr, [] {});  // below the minimum stack
    ASSERT_FALSE(status.ok());
    EXPECT_FALSE(status.error().detail.empty());
}

TEST(UserFoldersPlace, KeepsTheWebviewStorageWhereTheToolkitPutsANamedProfile) {
    auto f = user_folders("/data", "/cache", "/home/u", "Velmara");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->webview_data, "/data/Velmara/QtWebEngine/webview");
    EXPECT_EQ(f->webview_cache, "/cache/Velmara/QtWebEngine/webview");
    // An empty data value and a relative cache value both fall back to HOME.
    f = user_folders("", "relative", "/home/u", "Velmara");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->webview_data, "/home/u/.local/share/Velmara/QtWebEngine/webview");
    EXPECT_EQ(f->webview_cache, "/home/u/.cache/Velmara/QtWebEngine/webview");
    // With no HOME and no XDG values there is no folder at all.
    EXPECT_FALSE(user_folders(nullptr, nullptr, nullptr, "Velmara"));
}

TEST(UserFoldersPlace, TheApplicationsDataFolderIsNamedForItsIdentifier) {
    EXPECT_EQ(app_data_folder("/data", "/home/u", "com.velmara.desktop"), "/data/com.velmara.desktop");
    EXPECT_EQ(app_data_folder("relative", "/home/u", "com.velmara.desktop"),
              "/home/u/.local/share/com.velmara.desktop");
    // A trailing slash on HOME is not doubled.
    EXPECT_EQ(app_data_folder("", "/home/u/", "com.velmara.desktop"), "/home/u/.local/share/com.velmara.desktop");
    // A relative HOME is refused just as a missing one is.
    EXPECT_FALSE(app_data_folder(nullptr, "relative", "com.velmara.desktop"));
}

TEST(UserFoldersPlace, RelativeXdgFoldersAreRemovedFromTheEnvironment) {
    struct Case {
        const char* name;
        const char* value;
        bool kept;
    };
    // Empty, dot-relative and tilde values all count as relative, because only a leading '/' keeps
    // a value.
    const Case cases[] = {
        {"XDG_DATA_HOME", "data", false},        {"XDG_CACHE_HOME", "./cache", false},
        {"XDG_STATE_HOME", "", false},           {"XDG_CONFIG_HOME", "~/config", false},
        {"XDG_DATA_HOME", "/abs/data", true},    {"XDG_CACHE_HOME", "/abs/cache", true},
    };
    // The test changes the real process environment, so the four variables are saved first and put
    // back at the end.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const auto& c : cases) {
        ::setenv(c.name, c.value, 1);
        ignore_relative_xdg_folders();
        const char* after = std::getenv(c.name);
        if (c.kept) {
            ASSERT_NE(after, nullptr) << c.name << "=" << c.value;
            EXPECT_STREQ(after, c.value);
        } else {
            EXPECT_EQ(after, nullptr) << c.name << "=" << c.value;
        }
    }
    // A variable that was unset before is removed again rather than left set to an empty value.
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

}  // namespace
}  // namespace velmara::desktop
