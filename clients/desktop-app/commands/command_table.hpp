#pragma once
// The program's own commands, as the page invokes them through the desktop host: a name, the
// page's JSON argument object as text (or a raw body), and one reply or one error text. Free of any
// UI toolkit: the host hands invocations over and carries the answers back to the page.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmara::desktop {

struct CommandRequest {
    std::string name;
    std::string args_json = "{}";         // always a JSON object
    // For a command that takes a raw body: the body as the page's bridge carries it, Base64 text.
    // Shared, so that handing a request of tens of megabytes on never copies it; the command that
    // takes it may decode it in place.
    std::shared_ptr<std::string> raw_body_base64;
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

class CommandDispatcher {
public:
    virtual ~CommandDispatcher() = default;

    // False when `request.name` is none of its commands: nothing ran and `reply` is dropped.
    // Otherwise the invocation is taken: a synchronous command has replied when this returns, an
    // asynchronous one replies later from its own thread.
    virtual bool dispatch(CommandRequest request, ReplyFn reply) = 0;
};

// Named commands, each synchronous (runs inline on the caller's thread and must never wait on the
// network) or asynchronous (hands the work to a runtime of its own and replies from there).
class CommandTable final : public CommandDispatcher {
public:
    using SyncHandler = std::function<CommandOutcome(const CommandRequest&)>;
    using AsyncHandler = std::function<void(CommandRequest, ReplyFn)>;

    void add_sync(std::string name, SyncHandler handler);
    void add_async(std::string name, AsyncHandler handler);

    bool dispatch(CommandRequest request, ReplyFn reply) override;

private:
    std::map<std::string, std::variant<SyncHandler, AsyncHandler>, std::less<>> commands_;
};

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
