#pragma once
// Private to core/call: the actor's mailbox and its messages, the shared snapshot cell, the actor
// task and its watchers. Only core_handle.cpp, call_actor.cpp and call_watchers.cpp include it.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/call/call_transport.hpp"
#include "core/call/core_handle.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/runtime.hpp"

namespace velmara::call::detail {

inline constexpr std::string_view log_target = "velmara_core::core";

namespace message {
struct FromApplication {  // "Command"
    Command command;
};
struct FromWatcher {  // "Watcher": tagged with the epoch in which the watcher started
    Command command;
    std::uint64_t epoch = 0;
};
struct SetListener {  // "SetListener"
    EventListener listener;
};
struct FromDial {  // "Dial": how the dial of the call in `epoch` ended
    cmd::Dial dial;
    DialOutcome outcome;
    std::uint64_t epoch = 0;
};
struct FromInDialog {  // "InDialog": how a request inside the call of `epoch` (hold, resume, DTMF) ended
    Command command;
    Status outcome;
    std::uint64_t epoch = 0;
};
struct BusyRefused {  // "BusyRefused": a caller the transport refused while a call was under way
    BusyRefusal refusal;
};
}  // namespace message

using ActorMessage = std::variant<message::FromApplication, message::FromWatcher, message::SetListener,
                                  message::FromDial, message::FromInDialog, message::BusyRefused>;

using MailboxSender = runtime::QueueSender<ActorMessage>;
using WeakMailboxSender = runtime::WeakQueueSender<ActorMessage>;
using MailboxReceiver = runtime::QueueReceiver<ActorMessage>;

// "Command", "SetListener", "Watcher", "Dial", "InDialog", "BusyRefused".
std::string_view message_label(const ActorMessage& message);

struct SnapshotCell {
    mutable std::shared_mutex mutex;
    CallSessionSnapshot value;
};

// Raises the process-wide drop counter, then warns "actor channel full, dropping message" with
// the label, the counter, the mailbox's depth and its capacity.
void warn_mailbox_full(std::string_view label, const MailboxSender& mailbox);

// How a task of the core (a watcher, a dial) posts into the mailbox without waiting: through a
// weak sender, so it never keeps the actor alive; a refused post is logged with `task` and `epoch`.
void post_from_task(const WeakMailboxSender& weak, ActorMessage message, std::uint64_t epoch, std::string_view task);

// Starts the dial of `dial` on a task of its own. transport.dial() is called here, before this
// returns, so a hang-up the actor applies next finds the call being dialled. The far end's ringing
// comes back as a RemoteRinging watcher message and the end as FromDial, both tagged with `epoch`.
runtime::TaskHandle start_dial(const runtime::Executor& executor, const std::shared_ptr<CallTransport>& transport,
                               const WeakMailboxSender& sender, std::uint64_t epoch, const cmd::Dial& dial);

// The requests inside a call that wait for the far end (hold, resume, DTMF) run one after another on
// one task of their own, so the actor goes on meanwhile: a hang-up never waits behind them. Each
// result comes back as a FromInDialog message.
class InDialogRequests {
public:
    InDialogRequests(const runtime::Executor& executor, std::shared_ptr<CallTransport> transport, WeakMailboxSender sender);
    ~InDialogRequests();  // aborts the task
    InDialogRequests(const InDialogRequests&) = delete;
    InDialogRequests& operator=(const InDialogRequests&) = delete;

    void start(Command command, std::uint64_t epoch);

    struct Work {
        Command command;
        std::uint64_t epoch = 0;
    };

private:
    runtime::QueueSender<Work> work_;
    runtime::TaskHandle task_;
};

// The three watcher tasks of one core: which run is decided by the call state alone. Touched only
// on the actor's task. Each watcher waits on one transport wait and posts its result into the
// mailbox tagged with the epoch it started in.
class Watchers {
public:
    Watchers(runtime::Executor executor, std::shared_ptr<CallTransport> transport, WeakMailboxSender sender);
    ~Watchers();  // aborts all three
    Watchers(const Watchers&) = delete;
    Watchers& operator=(const Watchers&) = delete;

    // Inbound invite while Idle or Ended; inbound cancel while Ringing an inbound call; remote
    // hang-up while Connected or Held, and while an outbound call is Dialing or Ringing (so a new
    // INVITE meanwhile is refused at once). A running watcher is kept (with its epoch); a finished
    // one is replaced with `epoch`; one the state does not call for is aborted.
    void refresh(const CallSessionSnapshot& snapshot, std::uint64_t epoch);

    // Aborts the remote hang-up, inbound invite and inbound cancel watchers, in that order.
    void abort_all();

private:
    runtime::Executor executor_;
    std::shared_ptr<CallTransport> transport_;
    WeakMailboxSender sender_;
    runtime::TaskHandle remote_hangup_;
    runtime::TaskHandle inbound_invite_;
    runtime::TaskHandle inbound_cancel_;
};

struct ActorStart {
    MailboxReceiver receiver;
    WeakMailboxSender watcher_sender;
    std::shared_ptr<SnapshotCell> shared_snapshot;
    std::shared_ptr<CallTransport> transport;
    EventListener listener;  // may be empty
};

// The actor task: applies one mailbox message at a time until the mailbox closes.
boost::asio::awaitable<void> run_actor(ActorStart start);

}  // namespace velmara::call::detail
