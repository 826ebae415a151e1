// The bridge's commands in the program's command table: names, arguments, replies.

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/bridge/event_wire.hpp"

namespace velmara::bridge {
namespace {

using desktop::Arg;
using desktop::CommandError;
using desktop::CommandOutcome;
using desktop::CommandReply;
using enum desktop::Family;

CommandOutcome outcome_of(CommandResult result) {
    if (!result.ok()) return CommandError{result.error()};
    return CommandReply::json(std::move(result).value());
}

CommandOutcome null_reply(const TextStatus& status) {
    if (!status.ok()) return CommandError{status.error()};
    return CommandReply::null();
}

CommandOutcome text_reply(const TextResult<std::string>& text) {
    if (!text.ok()) return CommandError{text.error()};
    return CommandReply::text(text.value());
}

// Owns the invocation: answers once, also when the runtime stops the task before it completes.
boost::asio::awaitable<void> answer_once(boost::asio::awaitable<CommandResult> command, desktop::ReplyFn reply) {
    struct Answer {
        desktop::ReplyFn reply;
        bool sent = false;
        ~Answer() {
            if (!sent && reply) reply(CommandError{"command stopped before it completed"});
        }
    } answer{std::move(reply)};
    CommandResult result = co_await std::move(command);
    answer.sent = true;
    answer.reply(outcome_of(std::move(result)));
}

boost::asio::awaitable<CommandResult> null_result(boost::asio::awaitable<TextStatus> command) {
    auto status = co_await std::move(command);
    if (!status.ok()) co_return fail(status.error());
    co_return std::string("null");
}

// A command of the bridge that runs on the application runtime.
template <class Start>
void add_async(desktop::CommandTable& table, std::string_view name, std::shared_ptr<Bridge> app, Start start) {
    table.add_async(name, own_command, [app, start](desktop::ReplyFn reply) {
        app->runtime().spawn(answer_once(start(app), std::move(reply)));
    });
}

}  // namespace

void register_commands(desktop::CommandTable& table, std::shared_ptr<Bridge> app) {
    // Synchronous: each runs inline and never waits on the network.
    table.add("core_version", own_command, [] { return text_reply(core_version()); });
    table.add("answer", own_command, [app] { return null_reply(send_core_command(*app, call::cmd::Answer{})); });
    table.add("hangup", own_command, [app] { return null_reply(send_core_command(*app, call::cmd::Hangup{})); });
    table.add("reject", own_command, [app] { return null_reply(send_core_command(*app, call::cmd::Reject{})); });
    table.add("current_state", own_command, [app] { return text_reply(current_state(*app)); });
    table.add(
        "set_held", own_command,
        [app](bool held) {
            return null_reply(send_core_command(*app, held ? call::Command{call::cmd::Hold{}} : call::Command{call::cmd::Resume{}}));
        },
        Arg<bool>{"held", json::read_bool});
    table.add(
        "set_muted", own_command,
        [app](bool muted) {
            return null_reply(send_core_command(*app, muted ? call::Command{call::cmd::Mute{}} : call::Command{call::cmd::Unmute{}}));
        },
        Arg<bool>{"muted", json::read_bool});
    table.add(
        "send_dtmf", own_command, [app](const std::string& digit) { return null_reply(send_dtmf(*app, digit)); },
        Arg<std::string>{"digit", json::read_text});
    table.add(
        "place_call", own_command, [app](const std::string& number) { return null_reply(place_call(*app, number)); },
        Arg<std::string>{"number", json::read_text});

    // Asynchronous: each runs on the application runtime and replies from there.
    // The line record reads as a map holds it (the last of repeated keys), as it always has.
    table.add_async(
        "configure_line", own_command,
        [app](sip::ResolvedLine line, desktop::ReplyFn reply) {
            app->runtime().spawn(answer_once(null_result(configure_line(app, std::move(line))), std::move(reply)));
        },
        Arg<sip::ResolvedLine>{"config", sip::read_resolved_line, true, json::Members::by_key});
    add_async(table, "register", app, [](std::shared_ptr<Bridge> a) { return register_line(std::move(a)); });
    add_async(table, "registration_state", app, [](std::shared_ptr<Bridge> a) { return registration_state(std::move(a)); });
    add_async(table, "unregister", app, [](std::shared_ptr<Bridge> a) { return null_result(unregister_line(std::move(a))); });
    add_async(table, "google_sign_in", app, [](std::shared_ptr<Bridge> a) { return google_sign_in(std::move(a)); });
    add_async(table, "google_sign_in_cancel", app,
              [](std::shared_ptr<Bridge> a) { return google_sign_in_cancel(std::move(a)); });
    // The body as the page's bridge carries it; null when the page sent JSON arguments instead.
    table.add_raw("save_call_diagnostics", [app](desktop::CommandRequest request, desktop::ReplyFn reply) {
        app->runtime().spawn(answer_once(save_call_diagnostics(app, std::move(request.raw_body_base64)), std::move(reply)));
    });
}

}  // namespace velmara::bridge
