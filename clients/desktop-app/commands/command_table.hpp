#pragma once
// The program's own commands, as the page invokes them through the desktop host: a name, the
// page's JSON argument object as text (or a raw body), and one reply or one error text. Free of any
// UI toolkit: the host hands invocations over and carries the answers back to the page.

#include "core/common/json_record.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace velmara::desktop {

struct CommandRequest {
    std::string name;
    std::string args_json = "{}";         // always a JSON object
    // For a command that takes a raw body: the body as the page's bridge carries it, Base64 text.
    // Shared, so that handing a request of tens of megabytes on never copies it; the command that
    // takes it may decode it in place.
    std::shared_ptr<std::string> raw_body_base64;
    // Or the raw body's bytes themselves, when the page handed it over as a file.
    std::shared_ptr<const std::string_view> raw_body_bytes = nullptr;
};

// A successful answer: JSON null, a text, or any JSON value given as its text.
class CommandReply {
public:
    static CommandReply null() { return CommandReply(Kind::null, {}); }
    static CommandReply text(std::string text) { return CommandReply(Kind::text, std::move(text)); }
    static CommandReply json(std::string json_text) { return CommandReply(Kind::json, std::move(json_text)); }

    // The reply as the page receives it: JSON text.
    std::string to_json() const;

    bool operator==(const CommandReply&) const = default;

private:
    enum class Kind { null, text, json };
    CommandReply(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
    Kind kind_;
    std::string value_;
};

struct CommandError {
    std::string text;  // a sentence or a code, never an object

    bool operator==(const CommandError&) const = default;
};

using CommandOutcome = std::variant<CommandReply, CommandError>;

// Called exactly once per handled invocation; asynchronous commands call it from any thread.
using ReplyFn = std::function<void(CommandOutcome)>;

// Who a command belongs to decides how its argument errors read. The program's own commands say
// "invalid args `key` for command `name`: …"; the host's operations ("app:version", "updater:check",
// …) say "invalid args for name: …" and are allowed by the permission table first.
enum class Family { own_command, host_operation };

// One argument: the member `key` of the page's argument object, read by `read` (the record
// reader's functions, or a small reader of the command's own). A required argument that is missing
// is refused; an optional one keeps T's empty value. An operation's reader also judges a missing
// required argument (it is handed null), so that each operation keeps its one text for it. The
// arguments are parsed as `members` asks (the first argument's choice counts).
template <class T>
struct Arg {
    std::string_view key;
    json::Fault (*read)(const json::Value&, T&);
    bool required = true;
    json::Members members = json::Members::as_written;
};

// A whole number of at least 0 as the page's numbers carry it (1 or 1.0, at most 2^53), or nothing.
std::optional<std::uint64_t> whole_number(const json::Value& value);

// Every command the page can invoke, by exact name: each synchronous (runs inline on the caller's
// thread and never waits on the network) or asynchronous (hands the work on and replies later,
// from any thread). Registering a name again replaces its command.
class CommandTable {
public:
    // `run(T...)` answers at once with a CommandOutcome.
    template <class F, class... T>
    void add(std::string_view name, Family family, F run, Arg<T>... args) {
        put(name, [name = std::string(name), family, run = std::move(run), args...](CommandRequest request, ReplyFn reply) {
            std::tuple<T...> values;
            if (auto refused = read_args<0>(name, family, request.args_json, values, args...)) return reply(*refused);
            reply(std::apply(run, std::move(values)));
        });
    }

    // `run(T..., ReplyFn)` replies exactly once, later, from any thread.
    template <class F, class... T>
    void add_async(std::string_view name, Family family, F run, Arg<T>... args) {
        put(name, [name = std::string(name), family, run = std::move(run), args...](CommandRequest request, ReplyFn reply) {
            std::tuple<T...> values;
            if (auto refused = read_args<0>(name, family, request.args_json, values, args...)) return reply(*refused);
            std::apply([&](auto&&... v) { run(std::move(v)..., std::move(reply)); }, std::move(values));
        });
    }

    // A command that takes the request as the page sent it (a raw body, or arguments it reads
    // itself), and replies exactly once, from any thread.
    void add_raw(std::string_view name, std::function<void(CommandRequest, ReplyFn)> run);

    // False when `request.name` is none of the commands: nothing ran and `reply` is dropped.
    bool dispatch(CommandRequest request, ReplyFn reply) const;
    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

    static CommandError not_an_object(std::string_view name, Family family);
    static CommandError missing(std::string_view name, std::string_view key);
    static CommandError refused(std::string_view name, Family family, std::string_view key, std::string_view why);

private:
    using Handler = std::function<void(CommandRequest, ReplyFn)>;
    void put(std::string_view name, Handler handler);

    template <std::size_t I, class Values, class... A>
    static std::optional<CommandError> read_args(const std::string& name, Family family, const std::string& args_json,
                                                 Values& values, const A&... args) {
        if constexpr (sizeof...(A) == 0) {
            // A command without arguments never looks at them (a host operation still wants an object).
            if (family == Family::own_command) return std::nullopt;
            auto parsed = json::parse(args_json);
            if (!parsed.ok() || !parsed->as_object()) return not_an_object(name, family);
            return std::nullopt;
        } else {
            const auto members = std::get<0>(std::forward_as_tuple(args...)).members;
            auto parsed = json::parse(args_json, members);
            if (!parsed.ok() || !parsed->as_object()) return not_an_object(name, family);
            return read_each<0>(name, family, *parsed, values, args...);
        }
    }

    template <std::size_t I, class Values, class T, class... Rest>
    static std::optional<CommandError> read_each(const std::string& name, Family family, const json::Value& object,
                                                 Values& values, const Arg<T>& arg, const Rest&... rest) {
        static const json::Value null_value{};
        const json::Value* value = object.find(arg.key);
        if (!value && arg.required) {
            if (family == Family::own_command) return missing(name, arg.key);
            value = &null_value;
        }
        if (value) {
            if (auto fault = arg.read(*value, std::get<I>(values))) return refused(name, family, arg.key, *fault);
        }
        if constexpr (sizeof...(Rest) == 0) {
            return std::nullopt;
        } else {
            return read_each<I + 1>(name, family, object, values, rest...);
        }
    }

    std::map<std::string, Handler, std::less<>> commands_;
};

// How the update operations answer in a build without updates.
inline constexpr std::string_view updates_unavailable = "updates are not available in this build";

// Events from native code to the page, by name with a JSON payload text. Callable from any thread.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    virtual void emit(std::string event, std::string payload_json) = 0;
};

// Raises an event through `emitter`; for code that includes a toolkit where `emit` is a keyword.
void emit_event(EventEmitter& emitter, std::string event, std::string payload_json);

// The JSON text of a string value (quotes and escapes), for replies and payloads.
std::string json_string(std::string_view text);

}  // namespace velmara::desktop
