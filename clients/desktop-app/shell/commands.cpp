/*
 * Registers the shell's four page commands in the command table. Each is a lambda holding the
 * shell or menu by reference, and each replies null on success. The commands that take an argument
 * name it and give its reader, so the table decodes "state" or "bindings" before the lambda runs.
 * A refusal from the shell or menu becomes the command's error with the refusal's detail text.
 */
#include "clients/desktop-app/shell/commands.hpp"

#include "clients/desktop-app/shell/alerts.hpp"
#include "clients/desktop-app/shell/shortcut_bindings.hpp"

namespace velmara::shell {

void register_commands(desktop::CommandTable& table, Shell& shell, AppMenu& menu) {
    using desktop::Arg;
    using desktop::CommandError;
    using desktop::CommandOutcome;
    using desktop::CommandReply;
    using enum desktop::Family;
    table.add(
        "report_softphone_state", own_command,
        [&shell](const SoftphoneState& state) {
            auto applied = shell.report_softphone_state(state);
            // The shell's error detail becomes the command's error text unchanged.
            if (!applied.ok()) return CommandOutcome{CommandError{applied.error().detail}};
            return CommandOutcome{CommandReply::null()};
        },
        Arg<SoftphoneState>{"state", read_softphone_state});
    table.add(
        "apply_shortcut_bindings", own_command,
        [&menu](const std::vector<BindingRequest>& bindings) {
            // The menu returns a refusal text only when it rejects the bindings; nothing means
            // they were applied.
            if (auto refused = menu.apply_shortcut_bindings(bindings)) return CommandOutcome{CommandError{*refused}};
            return CommandOutcome{CommandReply::null()};
        },
        Arg<std::vector<BindingRequest>>{"bindings", read_binding_requests});
    table.add("ready_to_quit", own_command, [&shell] {
        shell.on_page_ready_to_quit();
        return CommandOutcome{CommandReply::null()};
    });
    // An update attempt hides the tray icon first; an install that then fails brings it back.
    table.add("prepare_for_update_exit", own_command, [&shell] {
        shell.clear_native_alerts();
        return CommandOutcome{CommandReply::null()};
    });
}

}  // namespace velmara::shell
