/*
 * Tests a permission table built for window pattern main and the application's origin. It checks
 * which operations the table grants and the exact refusal texts for other operations, windows and
 * origins. It also checks that a second origin widens the grants, how operation names are told
 * from program commands, and how window patterns match globs.
 */
#include "clients/desktop-app/page/framework_permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace velmara::desktop {
namespace {

const std::string app_origin = "velmara-app://localhost";

// Dereferences without checking; the last test shows build gives an empty result for an empty
// pattern.
PermissionTable table() { return *PermissionTable::build("main", {app_origin}); }

// Checks both directions. Each allowance names an expected operation with window main and this
// origin, and each expected operation passes check, which returns no refusal text.
TEST(FrameworkPermissions, GrantsExactlyTheOperationsTheFrontEndUses) {
    const std::set<std::string> expected = {
        "event:listen",     "event:unlisten",   "deep-link:get-current", "resources:close",
        "updater:check",    "updater:download", "updater:install",       "updater:download-and-install",
        "process:restart",  "app:version",      "app:name",
    };
    std::set<std::string> granted;
    const auto granted_table = table();
    for (const auto& a : granted_table.allowances()) {
        granted.insert(a.operation);
        EXPECT_EQ(a.window.text(), "main");
        EXPECT_EQ(a.origin, app_origin);
    }
    EXPECT_EQ(granted, expected);
    // A fresh table is built for each operation, so no check depends on an earlier one.
    for (const auto& op : expected) EXPECT_FALSE(table().check(op, {"main", app_origin})) << op;
}

TEST(FrameworkPermissions, RefusesEveryOtherOperationNamingIt) {
    struct Case {
        const char* operation;
        const char* error;
    } cases[] = {
        {"app:set-theme", "app:set-theme is not allowed"},
        {"app:hide", "app:hide is not allowed"},
        {"deep-link:register", "deep-link:register is not allowed"},
        {"deep-link:unregister", "deep-link:unregister is not allowed"},
        {"window:set-title", "window:set-title is not allowed"},
        {"window:close", "window:close is not allowed"},
        {"opener:open-url", "opener:open-url is not allowed"},
        {"process:exit", "process:exit is not allowed"},
        {"App:version", "App:version is not allowed"},
        {"app:version ", "app:version  is not allowed"},
    };
    // Names match exactly: a capital letter or a trailing space is refused. The refusal repeats
    // the name as given, hence the double space in the last case.
    for (const auto& c : cases) {
        auto refused = table().check(c.operation, {"main", app_origin});
        ASSERT_TRUE(refused) << c.operation;
        EXPECT_EQ(*refused, c.error);
    }
}

// Label and origin must both match. A label that only starts with main, an empty label, another
// scheme, another host, or the text null as origin all get the same refusal.
TEST(FrameworkPermissions, GrantsOnlyTheMainWindowShowingTheApplicationsOrigin) {
    struct Case {
        const char* label;
        const char* origin;
    } cases[] = {
        {"second", "velmara-app://localhost"},
        {"main2", "velmara-app://localhost"},
        {"", "velmara-app://localhost"},
        {"main", "https://example.com"},
        {"main", "http://127.0.0.1:5173"},
        {"main", "velmara-app://other"},
        {"main", "null"},
    };
    for (const auto& c : cases) {
        auto refused = table().check("app:version", {c.label, c.origin});
        ASSERT_TRUE(refused) << c.label << " " << c.origin;
        EXPECT_EQ(*refused, "app:version is not allowed for this window or page");
    }
}

// Each listed origin is granted on its own, so adding the development server keeps the
// application's origin granted.
TEST(FrameworkPermissions, DevelopmentBuildsAlsoGrantTheDevelopmentServer) {
    auto dev = PermissionTable::build("main", {app_origin, "http://127.0.0.1:5173"});
    ASSERT_TRUE(dev);
    EXPECT_FALSE(dev->check("app:name", {"main", "http://127.0.0.1:5173"}));
    EXPECT_FALSE(dev->check("app:name", {"main", app_origin}));
}

// Both app:version and its plugin-prefixed form count as framework operations, while the program's
// underscore names do not.
TEST(FrameworkPermissions, TellsOperationsFromProgramCommands) {
    EXPECT_TRUE(is_framework_operation("app:version"));
    EXPECT_TRUE(is_framework_operation("plugin:app|version"));
    EXPECT_FALSE(is_framework_operation("place_call"));
    EXPECT_FALSE(is_framework_operation("report_softphone_state"));
}

// * matches any run of characters including none, ? matches exactly one, and the whole label must
// match with case kept. So a*b*c fails on a label with no final c.
TEST(WindowPattern, MatchesGlobs) {
    struct Case {
        const char* pattern;
        const char* label;
        bool matches;
    } cases[] = {
        {"main", "main", true},  {"main", "Main", false}, {"main", "mainx", false}, {"main", "xmain", false},
        {"ma*", "main", true},   {"*", "", true},         {"m?in", "main", true},   {"*n", "main", true},
        {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
    };
    for (const auto& c : cases) {
        auto pattern = WindowPattern::compile(c.pattern);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " " << c.label;
    }
    // An empty pattern does not compile, and a table built on one fails too.
    EXPECT_FALSE(WindowPattern::compile(""));
    EXPECT_FALSE(PermissionTable::build("", {app_origin}));
}

}  // namespace
}  // namespace velmara::desktop
