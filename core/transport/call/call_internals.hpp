#pragma once
// Private to core/transport/call: the state a SipCallTransport shares with the tasks it starts, and
// the small operations that dial, the in-dialog requests and the inbound call have in common.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/common/error.hpp"
#include "core/media/sdp.hpp"
#include "core/media/session/media_session.hpp"
#include "core/runtime/async_mutex.hpp"
#include "core/runtime/channels.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/call/sip_call_transport.hpp"
#include "core/transport/dialog.hpp"
#include "core/transport/net/client_transaction.hpp"
#include "core/transport/net/sip_connection.hpp"
#include "core/transport/sip_message.hpp"

namespace velmara::sip {

// One outbound call being dialled, from dial() until its INVITE transaction has ended. hangup()
// cancels it; the dial then ends it on the wire as the transaction stands: nothing sent yet, a
// CANCEL once a provisional response has come, an ACK and a BYE for a 200 that still comes.
class OutboundAttempt {
public:
    OutboundAttempt() {
        auto [sender, receiver] = runtime::watch(false);
        cancel_ = std::move(sender);
        cancelled_ = std::move(receiver);
    }
    void cancel() { cancel_.send(true); }
    bool cancelled() const { return cancelled_.current(); }
    // For the dial's waits: turns true once cancelled.
    runtime::WatchReceiver<bool> cancellation() const { return cancelled_; }

private:
    runtime::WatchSender<bool> cancel_;
    runtime::WatchReceiver<bool> cancelled_;
};

// What the far end's stream has shown, for telling a far end that fell silent or vanished.
struct RemoteWatch {
    std::optional<runtime::TimePoint> heard_at;  // RTP last seen coming (or the watch began)
    std::uint64_t heard = 0;                     // the session's RTP count then
    std::uint64_t unreachable = 0;               // the session's port-unreachable count, last seen
    std::optional<runtime::TimePoint> unreachable_since;  // the first report of an unbroken run
    runtime::TimePoint unreachable_at{};                  // the latest new report
    bool silent = false;  // the core was told that no audio comes
};

// The media of the current call, kept beside its dialog: the session, and what the far end's
// latest offer or answer allows. The SIP side hands it negotiated parameters only.
struct CallMedia {
    std::unique_ptr<media::MediaSession> session;
    std::optional<media::NegotiatedAudio> remote;
    bool held = false;         // by us, since our hold's 2xx came
    bool user_muted = false;   // the media is muted while this or `held` is set
    bool remote_hold = false;  // the far end holds the call (last told to the watcher)
    RemoteWatch watch;

    // Our stream may send: neither side holds it.
    bool sending() const { return !held && remote && remote->we_may_send(); }
};

// The payload number keys go with in our stream (RFC 4733), when the far end's latest description
// agreed on telephone-event and the stream is sending; nothing sends them by INFO instead.
inline std::optional<std::uint8_t> stream_key_payload(const CallMedia& media) {
    if (!media.session || !media.remote || !media.remote->telephone_event || !media.sending()) return std::nullopt;
    return media.remote->telephone_event;
}

// The current call: its dialog and its media. Dropping it stops the media.
struct SipCall {
    SipDialog dialog;
    CallMedia media;
};

// Everything an operation of the transport works on. Tasks that must finish even when their
// starter is abandoned hold it by shared pointer.
struct SipCallTransport::Shared {
    Shared(SipConfig c, std::shared_ptr<media::MediaFactory> m, SipCallOptions o)
        : config(std::move(c)), media(std::move(m)), options(std::move(o)) {
        auto [sender, receiver] = runtime::watch<std::uint64_t>(0);
        dialog_over = std::move(sender);
        dialog_over_seen = std::move(receiver);
    }

    SipConfig config;
    std::shared_ptr<media::MediaFactory> media;
    SipCallOptions options;
    // Lock order: call, then connection; nothing takes the call while holding the connection.
    runtime::AsyncLocked<std::optional<SipCall>> call;
    runtime::AsyncLocked<std::optional<SipConnection>> connection;
    // Set, with the runtime it was opened on, when the slot holds a connection this transport
    // opened itself; that one is closed when the transport goes. A connection it was built on
    // (the registration connection) belongs to someone else.
    std::mutex own_connection_mutex;
    std::optional<runtime::Executor> own_connection_executor;
    // The call being dialled. hangup() takes it while holding the dialog lock, and a dial stores its
    // answered dialog under that lock only when not cancelled: a hang-up thus either cancels the
    // dial or finds the dialog it stored, never neither.
    std::mutex outbound_mutex;
    std::shared_ptr<OutboundAttempt> outbound;
    // Moves on whenever a dialog ends on our side or breaks, with the dialog lock held: a request of
    // ours inside it then stops waiting for its answer (a hang-up never waits behind a re-INVITE).
    // The receiver is kept so that every move is stored; waits subscribe by copying it.
    runtime::WatchSender<std::uint64_t> dialog_over;
    runtime::WatchReceiver<std::uint64_t> dialog_over_seen;
    // How the last dialog that broke ended (408 or 481 to a request of ours, a far end gone silent),
    // until the remote-hangup wait reports it; a new call clears it.
    std::mutex broken_mutex;
    std::optional<call::cmd::RemoteHangup> broken;

    // Whom to tell of callers refused as busy, and the Call-IDs told last: a repeat of a refused
    // INVITE is refused again but not told again.
    std::mutex busy_mutex;
    call::BusyRefused busy_refused;
    std::deque<std::string> refused_call_ids;
    static constexpr std::size_t kRefusedRemembered = 32;

    // Tells of a caller refused as busy, unless its Call-ID was told already.
    void tell_busy_refused(call::BusyRefusal refusal) {
        call::BusyRefused tell;
        {
            std::lock_guard lock(busy_mutex);
            if (std::find(refused_call_ids.begin(), refused_call_ids.end(), refusal.call_id) != refused_call_ids.end())
                return;
            refused_call_ids.push_back(refusal.call_id);
            if (refused_call_ids.size() > kRefusedRemembered) refused_call_ids.pop_front();
            tell = busy_refused;
        }
        if (tell) tell(std::move(refusal));
    }

    // Called with the dialog lock held.
    void end_dialog_exchanges() { dialog_over.send(dialog_over.current() + 1); }
    void clear_broken() {
        std::lock_guard lock(broken_mutex);
        broken.reset();
    }

    std::string local_address() const { return options.local_address ? options.local_address() : local_ipv4(); }
};

namespace call_detail {

using boost::asio::awaitable;
using SharedState = std::shared_ptr<SipCallTransport::Shared>;
using CallSlot = runtime::AsyncLocked<std::optional<SipCall>>::Access;

inline constexpr const char* log_target = "velmara_core::transport";

// Runs `body` as a task of its own and waits for its end. An abandoned wait (its task aborted) leaves
// the body running to its end, so a message is never cut off half-written and a request taken off
// the queue is always handled. The body must own everything it uses (no references into the
// caller's frame).
template <class T>
awaitable<Result<T>> shielded(awaitable<Result<T>> body) {
    auto out = std::make_shared<std::optional<Result<T>>>();
    auto run = [](awaitable<Result<T>> inner, std::shared_ptr<std::optional<Result<T>>> slot) -> awaitable<void> {
        slot->emplace(co_await std::move(inner));
    };
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    runtime::TaskHandle task = runtime::spawn(executor, run(std::move(body), out));
    const runtime::JoinResult joined = co_await task.join();
    if (!joined.completed() || !out->has_value()) co_return CoreError::actor(joined.error ? joined.error->to_string() : "task ended without a result");
    co_return std::move(**out);
}

// The connection for the next exchange: the slot's when it is open, else a new one of our own,
// which replaces it (the slot's lock is held across the opening, so concurrent callers share one).
awaitable<Result<SipConnection>> call_connection(SharedState shared);

// The slot's connection, never opening one: "no active SIP call connection" when the slot is
// empty, "shared SIP call connection is closed (stale; awaiting rebind)" when it has closed.
awaitable<Result<SipConnection>> current_call_connection(SharedState shared);

// Hands one whole message to the connection's sender, on a task of its own.
awaitable<Status> send_text(const SipConnection& connection, std::string text);

// The next request of the connection's inbound queue (held locked while waiting); nothing once
// the queue has ended. Abandoning it takes nothing off the queue.
awaitable<std::optional<SipRequest>> next_inbound_request(SipConnection connection);

// Takes the call being dialled out of the transport (hangup() does, holding the dialog lock).
std::shared_ptr<OutboundAttempt> take_outbound(const SharedState& shared);

// "sip:{username}@{contact_host};transport={ws|tls}".
std::string local_contact(const SipConfig& config);

// "velmara-" followed by 16 random hexadecimal digits.
std::string new_local_tag();

// The ASCII-case-insensitive method test.
bool method_is(const SipRequest& request, std::string_view method);

// The value of the request's first Call-ID header.
std::optional<std::string> call_id_of(const SipRequest& request);

// The 486 Busy Here that refuses a pending inbound INVITE (180 sent, no final answer) of `dialog`;
// nothing when the dialog holds no such INVITE.
std::optional<std::string> refusal_of_pending_invite(const SipDialog& dialog, const SipConfig& config);

// Puts `call` in the slot. A pending inbound INVITE of the call it replaces is refused with 486 on
// `connection` first, so no caller is left ringing; the replaced call (with its media) is dropped.
awaitable<void> store_call(CallSlot& slot, SipCall call, const SipConnection& connection, const SipConfig& config);

// Puts the far end's negotiated description into effect on the call's media: the first one starts
// the stream, a new codec restarts it, a new address or direction redirects it. Tells the watcher
// (SipCallOptions::on_remote_hold) when the far end's hold begins or ends.
awaitable<Status> apply_remote(SharedState shared, CallMedia& media, media::NegotiatedAudio remote);

// Tells the watcher when the far end's hold, as `media` now stands, differs from what it was told.
void tell_remote_hold(const SharedState& shared, CallMedia& media);

// What a request of ours inside the dialog came to: its final response, or none when the dialog
// ended on our side meanwhile (`call_over`) or when the transaction limit passed.
struct InDialogAnswer {
    std::optional<SipResponse> response;
    bool call_over = false;
    // No answer in time, or 408 / 481: the far end no longer carries the dialog (RFC 3261 §12.2.1.2).
    bool breaks_dialog() const {
        if (call_over) return false;
        return !response || response->status == 408 || response->status == 481;
    }
};

// A receiver of `dialog_over` that counts its current value as seen; take it under the dialog lock
// together with the request it guards.
runtime::WatchReceiver<std::uint64_t> watch_dialog_over(const SharedState& shared);

// Sends a request inside the dialog as a client transaction and waits for its final response, the
// end of the dialog on our side, or the transaction limit, whichever comes first.
awaitable<Result<InDialogAnswer>> exchange_in_dialog(SipConnection connection, std::string request,
                                                     runtime::WatchReceiver<std::uint64_t> over);

// Sends a request inside the dialog as a client transaction whose answer nobody waits for: a task
// of its own logs it (a BYE: its answer changes nothing).
awaitable<Status> send_unawaited(SipConnection connection, std::string request);

// Ends the dialog with `call_id`, if it is still the current one, as broken: its record closed, its
// media stopped, the remote-hangup wait told "lost". `send_bye`: a BYE goes out too (the far end
// may still think the call up: no answer in time, or 408).
awaitable<void> break_dialog(SharedState shared, std::string call_id, bool send_bye);

// Acknowledges every repeat of the 2xx of the INVITE whose key is `key` with the same ACK, for as
// long as the far end may repeat it (64 × T1), on a task of its own (RFC 3261 §13.2.2.4).
void acknowledge_repeats(const runtime::Executor& executor, SipConnection connection, TransactionKey key,
                         std::string ack);

// True when `request` belongs to `dialog`: its Call-ID, its To tag ours and its From tag the far
// end's (RFC 3261 §12.2.2). A far end that sent no tag at all is matched without one.
bool request_in_dialog(const SipDialog& dialog, const SipRequest& request);

// The Via branch of the request's first Via, if any.
std::optional<std::string> top_branch(const SipRequest& request);

// True when `cancel` cancels the pending INVITE of `dialog`: the same Call-ID, Via branch and CSeq
// number (RFC 3261 §9.2).
bool cancels_pending_invite(const SipDialog& dialog, const SipRequest& cancel);

// Which wait met a request it does not wait for.
enum class WaitKind { InboundInvite, InboundCancel, RemoteBye };

// Gives a sound answer to a request the waits do not consume themselves: a re-INVITE or UPDATE in
// the current dialog gets 200 with the answer to its offer (the media follows it) or 488 for an
// offer we cannot take, a re-INVITE without an offer 200 with ours (its ACK's answer is applied);
// INFO, NOTIFY and OPTIONS in the dialog 200, any other method in the dialog 501, an INVITE without
// Call-ID 400, a new INVITE while a call exists 486 (its caller told once: tell_busy_refused), a repeat of the ringing call's INVITE nothing,
// an ACK nothing; anything else (a CANCEL, a BYE, requests of no dialog of ours) 481.
awaitable<void> answer_other_request(SharedState shared, SipConnection connection, SipRequest request, WaitKind wait);

// Tells the transport's watcher (SipCallOptions::on_dialog_record) what became of an established
// dialog; nothing for one that is not established yet.
void note_dialog(const SharedState& shared, const SipDialog& dialog, DialogRecordChange change);

}  // namespace call_detail
}  // namespace velmara::sip
