// The bridge's commands in the program's command table: names, arguments, replies.

#include <functional>
#include <memory>
#include <utility>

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

// A command of the bridge that runs on the application runtime, or on the bridge's sequence when
// it touches DesktopCore.
enum class Where { runtime, sequence };

template <class Start>
void add_async(desktop::CommandTable& table, std::string_view name, std::shared_ptr<Bridge> app, Where where,
               Start start) {
    table.add_async(name, own_command, [app, where, start](desktop::ReplyFn reply) {
        auto task = answer_once(start(app), std::move(reply));
        if (where == Where::sequence) app->sequence().spawn(std::move(task));
        else app->runtime().spawn(std::move(task));
    });
}

// Runs a call command on the bridge's sequence, which owns the call core, and replies from there;
// says it was stopped when the runtime ends before it ran.
void on_sequence(const std::shared_ptr<Bridge>& app, desktop::ReplyFn reply, std::function<CommandOutcome(Bridge&)> run) {
    struct Once {
        desktop::ReplyFn reply;
        ~Once() {
            if (reply) reply(CommandError{"command stopped before it completed"});
        }
    };
    auto once = std::make_shared<Once>();
    once->reply = std::move(reply);
    app->sequence().post([app, run = std::move(run), once] { std::exchange(once->reply, nullptr)(run(*app)); });
}

// A call command without arguments.
void add_call(desktop::CommandTable& table, std::string_view name, std::shared_ptr<Bridge> app,
              std::function<CommandOutcome(Bridge&)> run) {
    table.add_async(name, own_command, [app, run](desktop::ReplyFn reply) { on_sequence(app, std::move(reply), run); });
}

std::function<CommandOutcome(Bridge&)> send_command(call::Command command) {
    return [command = std::move(command)](Bridge& app) { return null_reply(send_core_command(app, command)); };
}

}  // namespace

void register_commands(desktop::CommandTable& table, std::shared_ptr<Bridge> app) {
    table.add("core_version", own_command, [] { return text_reply(core_version()); });
    table.add("last_alive_during_call", own_command, [app] { return CommandReply::json(last_alive_during_call(*app)); });

    // The call commands: the arguments are taken at once (a refusal replies inline); the command
    // runs on the bridge's sequence and never waits on the network.
    add_call(table, "answer", app, send_command(call::cmd::Answer{}));
    add_call(table, "hangup", app, send_command(call::cmd::Hangup{}));
    add_call(table, "reject", app, send_command(call::cmd::Reject{}));
    add_call(table, "current_state", app, [](Bridge& a) { return text_reply(current_state(a)); });
    table.add_async(
        "set_held", own_command,
        [app](bool held, desktop::ReplyFn reply) {
            on_sequence(app, std::move(reply),
                        send_command(held ? call::Command{call::cmd::Hold{}} : call::Command{call::cmd::Resume{}}));
        },
        Arg<bool>{"held", json::read_bool});
    table.add_async(
        "set_muted", own_command,
        [app](bool muted, desktop::ReplyFn reply) {
            on_sequence(app, std::move(reply),
                        send_command(muted ? call::Command{call::cmd::Mute{}} : call::Command{call::cmd::Unmute{}}));
        },
        Arg<bool>{"muted", json::read_bool});
    table.add_async(
        "send_dtmf", own_command,
        [app](const std::string& digit, desktop::ReplyFn reply) {
            auto character = dtmf_character(digit);
            if (!character.ok()) return reply(CommandError{character.error()});
            on_sequence(app, std::move(reply), send_command(call::cmd::Dtmf{character.value()}));
        },
        Arg<std::string>{"digit", json::read_text});
    table.add_async(
        "place_call", own_command,
        [app](const std::string& number, desktop::ReplyFn reply) {
            auto dialled = dialled_number(number);
            if (!dialled.ok()) return reply(CommandError{dialled.error()});
            on_sequence(app, std::move(reply),
                        [number = std::move(dialled).value()](Bridge& a) { return null_reply(place_call(a, number)); });
        },
        Arg<std::string>{"number", json::read_text});

    // The line commands run on the bridge's sequence, the others on the application runtime; each
    // replies from where it ran. The line record reads as a map holds it (the last of repeated
    // keys), as it always has.
    table.add_async(
        "configure_line", own_command,
        [app](sip::ResolvedLine line, desktop::ReplyFn reply) {
            app->sequence().spawn(answer_once(null_result(configure_line(app, std::move(line))), std::move(reply)));
        },
        Arg<sip::ResolvedLine>{"config", sip::read_resolved_line, true, json::Members::by_key});
    add_async(table, "register", app, Where::sequence, [](std::shared_ptr<Bridge> a) { return register_line(std::move(a)); });
    add_async(table, "registration_state", app, Where::sequence,
              [](std::shared_ptr<Bridge> a) { return registration_state(std::move(a)); });
    add_async(table, "unregister", app, Where::sequence,
              [](std::shared_ptr<Bridge> a) { return null_result(unregister_line(std::move(a))); });
    add_async(table, "google_sign_in", app, Where::runtime,
              [](std::shared_ptr<Bridge> a) { return google_sign_in(std::move(a)); });
    add_async(table, "google_sign_in_cancel", app, Where::runtime,
              [](std::shared_ptr<Bridge> a) { return google_sign_in_cancel(std::move(a)); });
    // The body as the page's bridge carries it; null when the page sent JSON arguments instead.
    table.add_raw("save_call_diagnostics", [app](desktop::CommandRequest request, desktop::ReplyFn reply) {
        auto save = save_call_diagnostics(app, std::move(request.raw_body_base64), std::move(request.raw_body_bytes));
        app->runtime().spawn(answer_once(std::move(save), std::move(reply)));
    });
}

}  // namespace velmara::bridge
