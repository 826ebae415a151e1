/*
 * Tests the log filter: the default chosen when the variable is absent, the longest matching
 * target winning, the accepted and refused directive forms, and replacement of the default by the
 * variable only when the variable parses. Every test goes through parse, choose_log_filter,
 * enabled, level_for or directives, without touching the logger itself.
 */
#include "clients/desktop-app/startup/log_filter.hpp"

#include <gtest/gtest.h>

namespace velmara::desktop {
namespace {

using log::Level;

// The default "info,velmara_core=debug,desktop_app_lib=debug" gives debug to both libraries and
// their child modules, and info to everything else.
TEST(LogFilter, DefaultFilterLetsInfoThroughAndDebugOnlyForOurLibraries) {
    const auto filter = choose_log_filter(nullptr);
    struct Case {
        const char* target;
        Level level;
        bool enabled;
    } cases[] = {
        {"desktop_app_lib", Level::debug, true},
        {"desktop_app_lib::alerts::windows_toast", Level::debug, true},
        {"velmara_core", Level::debug, true},
        {"velmara_core::transport", Level::debug, true},
        {"velmara_core::media::session", Level::info, true},
        {"qt", Level::info, true},
        {"qt", Level::debug, false},
        {"velmara_core_extra", Level::debug, false},  // a name that only starts like ours
        {"desktop_app", Level::debug, false},
        {"other", Level::error, true},
        {"other", Level::warn, true},
    };
    for (const auto& c : cases) EXPECT_EQ(filter.enabled(c.target, c.level), c.enabled) << c.target;
}

TEST(LogFilter, LongestMatchingTargetWins) {
    // Four nested directives; each query should land on the deepest one that covers it.
    auto filter = LogFilter::parse("warn,velmara_core=info,velmara_core::transport=debug,velmara_core::transport::net=error");
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->level_for("velmara_core::transport::net::ws"), LevelFilter::error);
    EXPECT_EQ(filter->level_for("velmara_core::transport"), LevelFilter::debug);
    EXPECT_EQ(filter->level_for("velmara_core::media"), LevelFilter::info);
    EXPECT_EQ(filter->level_for("desktop_app_lib"), LevelFilter::warn);
}

TEST(LogFilter, ParsesTheDirectiveForms) {
    struct Case {
        const char* text;
        std::vector<LogDirective> directives;
    } cases[] = {
        {"warn", {{"", LevelFilter::warn}}},
        {"WARN", {{"", LevelFilter::warn}}},
        {" info , velmara_core = debug ", {{"", LevelFilter::info}, {"velmara_core", LevelFilter::debug}}},
        {"info,,", {{"", LevelFilter::info}}},
        {"off", {{"", LevelFilter::off}}},
        {"desktop_app_lib", {{"desktop_app_lib", LevelFilter::trace}}},  // a bare target means every level
        {"info,debug", {{"", LevelFilter::debug}}},                     // the later directive replaces
        {"a-b::c_d=trace", {{"a-b::c_d", LevelFilter::trace}}},
    };
    for (const auto& c : cases) {
        auto filter = LogFilter::parse(c.text);
        ASSERT_TRUE(filter) << c.text;
        EXPECT_EQ(filter->directives(), c.directives) << c.text;
    }
}

TEST(LogFilter, RefusesTextThatIsNotAFilter) {
    // Refused text includes empty lists, unknown levels, missing sides of '=', blanks inside a
    // target, bad "::" placement, span brackets and a second '='.
    for (const char* text : {"", " ", ",", "verbose2=", "velmara_core=loud", "=debug", "a b=info", "a:::b=info",
                             "a::=info", "::a=info", "target[span]=debug", "info=", "velmara_core=debug=info"}) {
        EXPECT_FALSE(LogFilter::parse(text)) << "'" << text << "'";
    }
}

TEST(LogFilter, VariableReplacesTheDefaultOnlyWhenValid) {
    // With "warn", desktop_app_lib loses its default debug, because the variable replaces the
    // default entirely.
    EXPECT_FALSE(choose_log_filter("warn").enabled("desktop_app_lib", Level::info));
    EXPECT_TRUE(choose_log_filter("warn").enabled("desktop_app_lib", Level::warn));
    // No merging with the default: velmara_core is at the variable's level alone.
    EXPECT_FALSE(choose_log_filter("info").enabled("velmara_core", Level::debug));
    // Unparsable text: the default applies.
    EXPECT_TRUE(choose_log_filter("velmara_core=loud").enabled("desktop_app_lib", Level::debug));
    EXPECT_FALSE(choose_log_filter("velmara_core=loud").enabled("other", Level::debug));
}

TEST(LogFilter, OffAndUnmatchedTargetsLetNothingThrough) {
    auto only_core = LogFilter::parse("velmara_core=debug");
    ASSERT_TRUE(only_core);
    // Without a bare level, unmatched targets are off, so even error is dropped.
    EXPECT_FALSE(only_core->enabled("desktop_app_lib", Level::error));
    // An explicit off silences every target except the one directive that overrides it.
    auto off = LogFilter::parse("off,desktop_app_lib=error");
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->enabled("velmara_core", Level::error));
    EXPECT_TRUE(off->enabled("desktop_app_lib", Level::error));
    EXPECT_FALSE(off->enabled("desktop_app_lib", Level::warn));
}

}  // namespace
}  // namespace velmara::desktop
