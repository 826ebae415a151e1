// The names the page uses are the ones the program registers: every command and operation of the
// program's command table, as the host builds it, is in commands/page_names.hpp and the other way round.

#include "clients/desktop-app/bridge/tests/bridge_test_support.hpp"
#include "clients/desktop-app/commands/page_names.hpp"
#include "clients/desktop-app/page/host_operations.hpp"
#include "clients/desktop-app/shell/alerts.hpp"
#include "clients/desktop-app/shell/commands.hpp"
#include "clients/desktop-app/shell/deep_links.hpp"
#include "clients/desktop-app/shell/menu.hpp"
#include "clients/desktop-app/shell/shell.hpp"
#include "clients/desktop-app/updates/updater.hpp"

#include <algorithm>
#include <set>

namespace velmara::bridge::testing {
namespace {

using PageNames = BridgeTest;

// An update HTTP client whose fetch and download ignore their arguments and never call back, so
// the updater can be built without any network.
class NoHttp final : public updates::UpdateHttp {
public:
    void fetch(updates::HttpRequest, std::size_t, std::function<void(TextResult<std::string>)>) override {}
    void download(updates::HttpRequest, DownloadHandlers) override {}
};

// A menu item whose setters report success and change nothing, so the application menu can be
// built without a native menu.
class NoMenuItem final : public shell::MenuItem {
public:
    Status set_enabled(bool) override { return ok_status(); }
    Status set_accelerator(const std::optional<shell::Accelerator>&) override { return ok_status(); }
};

// Collects a name array into a set, so the comparisons below ignore order, and a name listed twice
// in the array would go unnoticed.
template <std::size_t N>
std::set<std::string> set_of(const std::array<std::string_view, N>& names) {
    return {names.begin(), names.end()};
}

// Builds the command table in the host's order: host operations, the bridge's commands, the
// shell's commands with a built menu, then the updater's operations. The updater must come last
// because it only fills slots the host has already named.
TEST_F(PageNames, TheProgramRegistersExactlyThePagesCommandsAndOperations) {
    desktop::CommandTable table;
    desktop::register_host_operations(table, {});
    register_commands(table, app_);
    shell::Shell shell({}, {});
    // The factory returns one do-nothing item for each entry of kind item, across every submenu in
    // order, and skips entries of any other kind.
    auto menu = shell::AppMenu::build(
        shell::shortcut_snapshot(), {"Velmara", "0.34.0"},
        [](const shell::MenuSpec& spec, std::function<void(std::string_view)>)
            -> Result<std::vector<std::shared_ptr<shell::MenuItem>>> {
            std::vector<std::shared_ptr<shell::MenuItem>> items;
            for (const auto& submenu : spec.submenus)
                for (const auto& entry : submenu.entries)
                    if (entry.kind == shell::MenuEntry::Kind::item) items.push_back(std::make_shared<NoMenuItem>());
            return items;
        },
        {});
    ASSERT_TRUE(menu.ok());
    shell::register_commands(table, shell, *menu.value());
    NoHttp http;
    // Both job hooks drop the work handed to them, so nothing the updater schedules runs during
    // the test.
    updates::Updater updater({}, http, nullptr,
                             updates::pooled_blocking_jobs([](std::function<void()>) {}, [](std::function<void()>) {}));
    // Names are snapshotted before the updater registers, so the equality check below shows it
    // added no name of its own.
    const auto before_updates = table.names();
    updates::register_operations(table, updater);
    EXPECT_EQ(table.names(), before_updates) << "the update facility only replaces the host's placeholders";

    std::set<std::string> own, operations;
    // A name without ':' counts as one of the program's own commands, and any name containing ':'
    // counts as a host operation. Both sets must match the page's lists exactly.
    for (const auto& name : table.names()) (name.find(':') == std::string::npos ? own : operations).insert(name);
    EXPECT_EQ(own, set_of(desktop::names::own_commands));
    EXPECT_EQ(operations, set_of(desktop::names::host_operations));
}

// Two events appear by their literal names and the rest through the shell's and updater's
// constants. Together they must equal the page's event list, with nothing extra on either side.
TEST(PageNamesEvents, TheProgramsEventsAreThePagesNames) {
    const std::set<std::string> raised = {
        "core-event",
        "registration-state",
        std::string(shell::reload_refused_event),
        std::string(shell::incoming_call_action_event),
        std::string(shell::quit_requested_event),
        std::string(shell::new_url_event),
        std::string(updates::download_progress_event),
    };
    EXPECT_EQ(raised, set_of(desktop::names::events));
}

}  // namespace
}  // namespace velmara::bridge::testing
