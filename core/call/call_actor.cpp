// The call actor: the one task behind a CoreHandle. It applies one mailbox message at a time,
// including the transport operation and every follow-up command, before it reads the next. A dial
// is the exception: it runs on a task of its own whose results come back through the mailbox,
// because it may wait for minutes while the far end rings and a hang-up must not wait behind it.

#include <chrono>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core/call/call_actor.hpp"
#include "core/call/state_machine.hpp"
#include "core/common/log.hpp"

namespace velmara::call::detail {

namespace asio = boost::asio;

namespace {

bool starts_call(const Command& command) {
    return std::holds_alternative<cmd::Dial>(command) || std::holds_alternative<cmd::InboundRinging>(command);
}

// Present with any value, the empty one included.
bool auto_answer_requested() { return std::getenv("VELMARA_AUTO_ANSWER") != nullptr; }

using FollowUps = Result<std::vector<Command>>;

asio::awaitable<FollowUps> follow_nothing(asio::awaitable<Status> operation) {
    Status status = co_await std::move(operation);
    if (!status.ok()) co_return status.take_error();
    co_return std::vector<Command>{};
}

// The one transport operation that belongs to `command`, awaited by the actor; commands that only
// report what the network already did call nothing, and a dial runs on a task of its own.
asio::awaitable<FollowUps> dispatch_to_transport(CallTransport& transport, Command command) {
    if (std::holds_alternative<cmd::Answer>(command)) co_return co_await transport.answer_with_follow_ups();
    if (std::holds_alternative<cmd::Reject>(command)) co_return co_await follow_nothing(transport.reject());
    if (std::holds_alternative<cmd::Hangup>(command)) co_return co_await follow_nothing(transport.hangup());
    if (std::holds_alternative<cmd::Mute>(command)) co_return co_await follow_nothing(transport.set_muted(true));
    if (std::holds_alternative<cmd::Unmute>(command)) co_return co_await follow_nothing(transport.set_muted(false));
    co_return std::vector<Command>{};
}

// The requests that wait for the far end inside a call, run beside the actor.
bool in_dialog_request(const Command& command) {
    return std::holds_alternative<cmd::Hold>(command) || std::holds_alternative<cmd::Resume>(command) ||
           std::holds_alternative<cmd::Dtmf>(command);
}

class CallActor {
public:
    CallActor(ActorStart& start, runtime::Executor executor)
        : executor_(executor),
          mailbox_(start.watcher_sender),
          shared_snapshot_(std::move(start.shared_snapshot)),
          transport_(std::move(start.transport)),
          listener_(std::move(start.listener)),
          in_dialog_(executor, transport_, start.watcher_sender),
          watchers_(std::move(executor), transport_, std::move(start.watcher_sender)) {}

    std::uint64_t epoch() const { return epoch_; }

    void refresh_watchers() { watchers_.refresh(call_snapshot_, epoch_); }
    void abort_watchers() { watchers_.abort_all(); }
    void set_listener(EventListener listener) { listener_ = std::move(listener); }

    asio::awaitable<void> apply_pending_commands(Command first) {
        std::deque<Command> pending;
        pending.push_back(std::move(first));
        co_await apply_all(std::move(pending));
    }

    // How the dial of the current call ended: its follow-ups go through the state machine, a
    // failure ends the call with the SIP status that refused it.
    asio::awaitable<void> apply_dial_outcome(message::FromDial ended) {
        if (ended.outcome.follow_ups.ok()) {
            std::vector<Command>& follow_ups = ended.outcome.follow_ups.value();
            co_await apply_all(std::deque<Command>(std::make_move_iterator(follow_ups.begin()),
                                                   std::make_move_iterator(follow_ups.end())));
            co_return;
        }
        log::warn(log_target, "call transport command failed",
                  {{"error", debug_text(ended.outcome.follow_ups.error())}, {"command", debug_text(Command{ended.dial})}});
        fail_call(ended.outcome.sip_status);
        refresh_watchers();
    }

    // How a request inside the call ended. A refused hold or resume leaves the call as it was, so the
    // state goes back (with the event that says so); a digit that did not go is reported.
    asio::awaitable<void> apply_in_dialog_outcome(message::FromInDialog ended) {
        const bool hold = std::holds_alternative<cmd::Hold>(ended.command);
        if (hold && holds_in_flight_ > 0) --holds_in_flight_;
        // A later hold of ours still waits: this answer decides nothing the page sees.
        if (hold && holds_in_flight_ > 0) co_return;
        // Held is told once the far end took the hold; a hold it refused was never told.
        const bool hold_told = !hold || !std::exchange(hold_untold_, false);
        if (ended.outcome.ok()) {
            if (!hold_told && std::holds_alternative<state::Held>(call_snapshot_.state)) emit_events({event::Held{}});
            co_return;
        }
        log::warn(log_target, "call transport command failed",
                  {{"error", debug_text(ended.outcome.error())}, {"command", debug_text(ended.command)}});
        if (const auto* dtmf = std::get_if<cmd::Dtmf>(&ended.command)) {
            co_await apply_pending_commands(cmd::DtmfFailed{dtmf->digit});
        } else if (hold && std::holds_alternative<state::Held>(call_snapshot_.state)) {
            revert(cmd::Resume{}, hold_told);
        } else if (std::holds_alternative<cmd::Resume>(ended.command) &&
                   std::holds_alternative<state::Connected>(call_snapshot_.state)) {
            revert(cmd::Hold{});
        }
    }

    // A caller refused while this call was under way: the person learns of it as a missed call,
    // whatever state the call is in.
    void tell_missed(const BusyRefusal& refusal) {
        const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(refusal.at.time_since_epoch());
        log::info(log_target, "actor: a caller was refused as busy", {{"call_id", refusal.call_id}, {"remote", refusal.remote}});
        emit_events({event::MissedCall{refusal.call_id, refusal.remote, refusal.display_name, at.count()}});
    }

    // Waits for the dials still running (a cancelled one ends once its INVITE transaction has).
    asio::awaitable<void> finish_dials() {
        for (runtime::TaskHandle& dial : dials_) co_await dial.join();
        dials_.clear();
    }

private:
    asio::awaitable<void> apply_all(std::deque<Command> pending) {
        while (!pending.empty()) {
            Command command = std::move(pending.front());
            pending.pop_front();
            co_await apply_one(std::move(command), pending);
        }
    }

    // The order is fixed: transition, log, epoch (start), snapshot, epoch (end), publish,
    // watchers, listener, transport, follow-ups; so the listener and snapshot readers see the new
    // state before its network work starts.
    asio::awaitable<void> apply_one(Command command, std::deque<Command>& pending) {
        Result<Transition> allowed = transition(call_snapshot_.state, command);
        if (!allowed.ok()) {
            log::warn(log_target, "actor: transition rejected command",
                      {{"command", debug_text(command)}, {"state", debug_text(call_snapshot_.state)}});
            emit_events({rejection(command, call_snapshot_.state)});
            co_return;
        }
        Transition next = std::move(allowed).value();
        log::debug(log_target, "actor: applying command",
                   {{"command", debug_text(command)},
                    {"to", debug_text(next.state)},
                    {"events", debug_text(next.events)}});
        if (starts_call(command)) ++epoch_;
        apply_to_snapshot(command, next.state);
        if (std::holds_alternative<state::Ended>(next.state)) ++epoch_;
        publish_snapshot();
        refresh_watchers();
        // Our hold is told when the far end has taken it (its 2xx); until then the call is held
        // only on our side. Any other move leaves nothing of it to tell.
        if (starts_call(command)) holds_in_flight_ = 0;
        if (std::holds_alternative<cmd::Hold>(command)) {
            hold_untold_ = true;
            ++holds_in_flight_;
            std::erase_if(next.events, [](const CoreEvent& e) { return std::holds_alternative<event::Held>(e); });
        } else if (!std::holds_alternative<state::Held>(next.state)) {
            hold_untold_ = false;
        }
        emit_events(std::move(next.events));

        if (const auto* dial = std::get_if<cmd::Dial>(&command)) {
            // The dial's results come back as messages, so a hang-up meanwhile is applied at once.
            std::erase_if(dials_, [](const runtime::TaskHandle& task) { return task.is_finished(); });
            dials_.push_back(start_dial(executor_, transport_, mailbox_, epoch_, *dial));
            co_return;
        }
        if (in_dialog_request(command)) {
            in_dialog_.start(std::move(command), epoch_);
            co_return;
        }
        FollowUps outcome = co_await dispatch_to_transport(*transport_, command);
        if (outcome.ok()) {
            if (std::holds_alternative<cmd::InboundRinging>(command) && auto_answer_requested()) {
                log::info(log_target, "VELMARA_AUTO_ANSWER set \u2014 auto-answering inbound call");
                pending.push_back(cmd::Answer{});
            }
            for (Command& follow_up : outcome.value()) pending.push_back(std::move(follow_up));
            co_return;
        }

        log::warn(log_target, "call transport command failed",
                  {{"error", debug_text(outcome.error())}, {"command", debug_text(command)}});
        if (!std::holds_alternative<cmd::Answer>(command)) co_return;  // the new state stands
        fail_call(std::nullopt);
        Status cleanup = co_await transport_->hangup();
        if (!cleanup.ok())
            log::warn(log_target, "hangup cleanup after answer failure failed",
                      {{"cleanup_error", debug_text(cleanup.error())}});
        refresh_watchers();
    }

    void apply_to_snapshot(const Command& command, const CallState& state) {
        if (const auto* dial = std::get_if<cmd::Dial>(&command)) {
            begin_call(dial->call_id, dial->remote, CallDirection::Outbound);
        } else if (const auto* inbound = std::get_if<cmd::InboundRinging>(&command)) {
            begin_call(inbound->call_id, inbound->remote, CallDirection::Inbound);
        }
        call_snapshot_.state = state;
    }

    void begin_call(const std::string& call_id, const std::string& remote, CallDirection direction) {
        call_snapshot_.call_id = call_id;
        call_snapshot_.remote = remote;
        call_snapshot_.started_at = unix_millis_text();
        call_snapshot_.direction = direction;
    }

    void publish_snapshot() {
        std::unique_lock lock(shared_snapshot_->mutex);
        shared_snapshot_->value = call_snapshot_;
    }

    // Takes the state back as `opposite` would move it, with its events when the change they undo
    // was told, and sends nothing.
    void revert(const Command& opposite, bool told = true) {
        Result<Transition> back = transition(call_snapshot_.state, opposite);
        if (!back.ok()) return;
        log::info(log_target, "actor: the far end refused the change; the call stays as it was",
                  {{"to", debug_text(back->state)}});
        call_snapshot_.state = back->state;
        publish_snapshot();
        refresh_watchers();
        if (told) emit_events(std::move(back->events));
    }

    void fail_call(std::optional<std::uint16_t> sip_status) {
        call_snapshot_.state = state::Ended{EndReason::Failed};
        ++epoch_;
        publish_snapshot();
        abort_watchers();
        emit_events({event::Ended{EndReason::Failed, sip_status}});
    }

    void emit_events(std::vector<CoreEvent> events) {
        if (!listener_) return;  // never queued for a later listener
        for (CoreEvent& event : events) (*listener_)(std::move(event));
    }

    runtime::Executor executor_;
    WeakMailboxSender mailbox_;
    CallSessionSnapshot call_snapshot_;
    std::shared_ptr<SnapshotCell> shared_snapshot_;
    std::shared_ptr<CallTransport> transport_;
    EventListener listener_;
    InDialogRequests in_dialog_;  // destroyed (aborting its task) after the watchers
    Watchers watchers_;  // destroyed (aborting its tasks) before the references above
    std::vector<runtime::TaskHandle> dials_;  // never aborted: a dial ends its INVITE transaction itself
    std::uint64_t epoch_ = 0;
    bool hold_untold_ = false;        // the call is held by our last hold, whose Held waits for the far end
    std::size_t holds_in_flight_ = 0;  // our holds of this call whose answer has not come back
};

void drop_stale(const Command& command, std::uint64_t stale, std::uint64_t current) {
    log::debug(log_target, "actor: dropping stale watcher event from a previous call",
               {{"command", debug_text(command)},
                {"stale_epoch", std::to_string(stale)},
                {"current_epoch", std::to_string(current)}});
}

}  // namespace

asio::awaitable<void> run_actor(ActorStart start) {
    MailboxReceiver receiver = std::move(start.receiver);
    {
        CallActor actor(start, co_await asio::this_coro::executor);
        // The initial listener is already in place, so nothing the first watcher posts goes unheard.
        actor.refresh_watchers();
        for (;;) {
            std::optional<ActorMessage> message = co_await receiver.receive();
            if (!message) break;  // every strong sender is gone and the mailbox is drained
            if (auto* command = std::get_if<message::FromApplication>(&*message)) {
                co_await actor.apply_pending_commands(std::move(command->command));
            } else if (auto* watched = std::get_if<message::FromWatcher>(&*message)) {
                if (watched->epoch == actor.epoch()) {
                    co_await actor.apply_pending_commands(std::move(watched->command));
                } else {
                    drop_stale(watched->command, watched->epoch, actor.epoch());
                }
            } else if (auto* requested = std::get_if<message::FromInDialog>(&*message)) {
                if (requested->epoch == actor.epoch()) {
                    co_await actor.apply_in_dialog_outcome(std::move(*requested));
                } else {
                    drop_stale(requested->command, requested->epoch, actor.epoch());
                }
            } else if (auto* dialled = std::get_if<message::FromDial>(&*message)) {
                if (dialled->epoch == actor.epoch()) {
                    co_await actor.apply_dial_outcome(std::move(*dialled));
                } else {
                    drop_stale(dialled->dial, dialled->epoch, actor.epoch());
                }
            } else if (auto* refused = std::get_if<message::BusyRefused>(&*message)) {
                actor.tell_missed(refused->refusal);
            } else {
                actor.set_listener(std::move(std::get<message::SetListener>(*message).listener));
            }
        }
        actor.abort_watchers();
        co_await actor.finish_dials();
    }  // the transport, the shared snapshot, the listener and the weak sender go here
    receiver.close();
}

}  // namespace velmara::call::detail
