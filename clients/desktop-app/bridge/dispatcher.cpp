// The command dispatcher: names to commands, arguments out of the page's JSON object, replies.

#include <array>

#include <nlohmann/json.hpp>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/bridge/event_wire.hpp"

namespace velmara::bridge {
namespace {

using Json = nlohmann::json;

constexpr std::array sync_commands = {"answer",    "hangup",     "reject",        "set_held",    "set_muted",
                                      "send_dtmf", "place_call", "current_state", "core_version"};
constexpr std::array async_commands = {"configure_line", "register",       "registration_state",   "unregister",
                                       "google_sign_in", "google_sign_in_cancel", "save_call_diagnostics"};

template <std::size_t N>
bool listed(const std::array<const char*, N>& names, std::string_view name) {
    for (std::string_view listed_name : names) {
        if (listed_name == name) return true;
    }
    return false;
}

std::string args_error(std::string_view command, std::string_view key, std::string_view why) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(why);
}

TextResult<Json> parse_args(std::string_view command, const std::string& args_json) {
    Json args = Json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
        return fail("invalid args for command `" + std::string(command) + "`: the arguments must be a JSON object");
    }
    return args;
}

TextResult<bool> bool_arg(std::string_view command, const Json& args, const char* key) {
    auto found = args.find(key);
    if (found == args.end()) {
        return fail(args_error(command, key, "command " + std::string(command) + " missing required key " + key));
    }
    if (!found->is_boolean()) return fail(args_error(command, key, "invalid type: expected a boolean"));
    return found->get<bool>();
}

TextResult<std::string> string_arg(std::string_view command, const Json& args, const char* key) {
    auto found = args.find(key);
    if (found == args.end()) {
        return fail(args_error(command, key, "command " + std::string(command) + " missing required key " + key));
    }
    if (!found->is_string()) return fail(args_error(command, key, "invalid type: expected a string"));
    return found->get<std::string>();
}

CommandResult null_reply(const TextStatus& status) {
    if (!status.ok()) return fail(status.error());
    return std::string("null");
}

CommandResult text_reply(const TextResult<std::string>& text) {
    if (!text.ok()) return fail(text.error());
    return Json(text.value()).dump(-1, ' ', false, Json::error_handler_t::replace);
}

CommandResult run_sync(Bridge& app, std::string_view name, const std::string& args_json) {
    if (name == "core_version") return text_reply(core_version());
    if (name == "answer") return null_reply(send_core_command(app, call::cmd::Answer{}));
    if (name == "hangup") return null_reply(send_core_command(app, call::cmd::Hangup{}));
    if (name == "reject") return null_reply(send_core_command(app, call::cmd::Reject{}));
    if (name == "current_state") return text_reply(current_state(app));
    auto args = parse_args(name, args_json);
    if (!args.ok()) return fail(args.error());
    if (name == "set_held" || name == "set_muted") {
        bool held = name == "set_held";
        auto flag = bool_arg(name, args.value(), held ? "held" : "muted");
        if (!flag.ok()) return fail(flag.error());
        if (held) return null_reply(send_core_command(app, flag.value() ? call::Command{call::cmd::Hold{}}
                                                                        : call::Command{call::cmd::Resume{}}));
        return null_reply(send_core_command(app, flag.value() ? call::Command{call::cmd::Mute{}}
                                                              : call::Command{call::cmd::Unmute{}}));
    }
    if (name == "send_dtmf") {
        auto digit = string_arg(name, args.value(), "digit");
        if (!digit.ok()) return fail(digit.error());
        return null_reply(send_dtmf(app, digit.value()));
    }
    auto number = string_arg(name, args.value(), "number");  // place_call
    if (!number.ok()) return fail(number.error());
    return null_reply(place_call(app, number.value()));
}

boost::asio::awaitable<CommandResult> run_async(std::shared_ptr<Bridge> app, std::string name, std::string args_json,
                                               std::shared_ptr<std::string> raw_body_base64) {
    if (name == "google_sign_in") co_return co_await google_sign_in(std::move(app));
    if (name == "google_sign_in_cancel") co_return co_await google_sign_in_cancel(std::move(app));
    if (name == "save_call_diagnostics") co_return co_await save_call_diagnostics(std::move(app), std::move(raw_body_base64));
    if (name == "configure_line") co_return null_reply(co_await configure_line(std::move(app), std::move(args_json)));
    if (name == "register") co_return co_await register_line(std::move(app));
    if (name == "registration_state") co_return co_await registration_state(std::move(app));
    co_return null_reply(co_await unregister_line(std::move(app)));
}

// Owns the invocation: answers once, also when the runtime stops the task before it completes.
boost::asio::awaitable<void> async_command(std::shared_ptr<Bridge> app, std::string name, std::string args_json,
                                           std::shared_ptr<std::string> raw_body_base64, ReplyFn reply) {
    struct Answer {
        ReplyFn reply;
        bool sent = false;
        ~Answer() {
            if (!sent && reply) reply(fail("command stopped before it completed"));
        }
    } answer{std::move(reply)};
    CommandResult result =
        co_await run_async(std::move(app), std::move(name), std::move(args_json), std::move(raw_body_base64));
    answer.sent = true;
    answer.reply(std::move(result));
}

}  // namespace

bool Bridge::dispatch(std::string_view name, std::string args_json, ReplyFn reply,
                      std::shared_ptr<std::string> raw_body_base64) {
    if (name.size() < 6 || name.size() > 23) return false;
    if (listed(sync_commands, name)) {
        reply(run_sync(*this, name, args_json));
        return true;
    }
    if (!listed(async_commands, name)) return false;
    runtime().spawn(async_command(shared_from_this(), std::string(name), std::move(args_json),
                                  std::move(raw_body_base64), std::move(reply)));
    return true;
}

}  // namespace velmara::bridge
