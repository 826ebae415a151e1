#pragma once
// The shell's commands in the program's command table: report_softphone_state,
// apply_shortcut_bindings, ready_to_quit and prepare_for_update_exit. UI thread, as the page's
// messages arrive.

#include "clients/desktop-app/commands/command_table.hpp"
#include "clients/desktop-app/shell/menu.hpp"
#include "clients/desktop-app/shell/shell.hpp"

namespace velmara::shell {

// `shell` and `menu` outlive the table's use of them.
void register_commands(desktop::CommandTable& table, Shell& shell, AppMenu& menu);

}  // namespace velmara::shell
