// The call transport's record, its connection slot, the helpers its operations share, and the call
// core built on a transport of its own.

#include "core/transport/call/sip_call_transport.hpp"

#include <chrono>
#include <utility>

#include "core/common/log.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/select.hpp"
#include "core/transport/call/call_internals.hpp"
#include "core/common/random_token.hpp"
#include "core/transport/sip_writers.hpp"
#include "core/common/text_rules.hpp"

namespace velmara::sip {

using boost::asio::awaitable;

SipCallTransport::SipCallTransport(SipConfig config, std::shared_ptr<media::MediaFactory> media, SipCallOptions options)
    : shared_(std::make_shared<Shared>(std::move(config), std::move(media), std::move(options))) {}

// Replaces any listener set earlier, under busy_mutex, the lock that guards busy_refused for the
// transport's tasks.
void SipCallTransport::on_busy_refused(call::BusyRefused refused) {
    std::lock_guard lock(shared_->busy_mutex);
    shared_->busy_refused = std::move(refused);
}

namespace {

// Waits for any operation still using the slot, then closes the connection if it is still the one
// the transport opened.
awaitable<void> close_own_connection(std::shared_ptr<SipCallTransport::Shared> shared) {
    // The slot lock is taken before own_connection_mutex, the same order open_into_slot uses while
    // it holds the slot. An unset executor means no connection of our own was ever opened, for
    // example on a transport built on the registration connection, so that connection is left to
    // its owner.
    auto slot = co_await shared->connection.lock();
    {
        std::lock_guard lock(shared->own_connection_mutex);
        if (!shared->own_connection_executor) co_return;
    }
    if (!slot->has_value()) co_return;
    // The connection is copied out, the slot emptied and the slot lock released before the close
    // is awaited. Waiters are not held up by the close, and a later user finds an empty slot,
    // never a connection being closed.
    const SipConnection connection = **slot;
    slot->reset();
    slot.unlock();
    co_await connection.close();
}

}  // namespace

// The transport owns the connection it opened: released with it, so that no orphan connection is
// left receiving requests for a line that has moved on.
SipCallTransport::~SipCallTransport() {
    // The executor is copied under the mutex and the close is spawned detached with its own copy
    // of shared_. The close can then finish after this object is gone. Nothing is spawned when
    // open_into_slot never succeeded, because only it sets the executor.
    std::optional<runtime::Executor> executor;
    {
        std::lock_guard lock(shared_->own_connection_mutex);
        executor = shared_->own_connection_executor;
    }
    if (executor) runtime::spawn(*executor, close_own_connection(shared_)).detach();
}

// The connection goes into the slot without setting own_connection_executor, so the destructor
// never closes it.
std::unique_ptr<SipCallTransport> SipCallTransport::on_shared_connection(SipConnection connection, SipConfig config,
                                                                         std::shared_ptr<media::MediaFactory> media,
                                                                         SipCallOptions options) {
    auto transport = std::make_unique<SipCallTransport>(std::move(config), std::move(media), std::move(options));
    // Nobody else can hold the lock of a transport that is still being built.
    auto slot = transport->shared_->connection.try_lock();
    **slot = std::move(connection);
    return transport;
}

awaitable<std::optional<SipDialogInfo>> SipCallTransport::dialog_info() const {
    // shared_ is copied before the first suspension so the state stays alive even if the transport
    // is destroyed while this waits for the call lock.
    auto shared = shared_;
    auto slot = co_await shared->call.lock();
    // A snapshot taken under the call lock. Nullopt means no call is stored; the pending INVITE is
    // reduced to a flag.
    if (!slot->has_value()) co_return std::nullopt;
    const SipDialog& dialog = (*slot)->dialog;
    const CallMedia& media = (*slot)->media;
    SipDialogInfo info;
    info.call_id = dialog.call_id;
    info.local_tag = dialog.local_tag;
    info.remote_target = dialog.remote_target;
    info.route_set = dialog.route_set;
    info.remote_tag = dialog.remote_tag;
    info.remote_sdp = dialog.remote_sdp;
    info.local_sdp = dialog.local_sdp;
    info.local_cseq = dialog.local_cseq;
    info.invite_cseq = dialog.invite_cseq;
    info.sdp_version = dialog.sdp_version;
    info.pending_invite = dialog.pending_invite.has_value();
    info.has_media = media.session != nullptr;
    info.confirmed = dialog.confirmed;
    info.answered = dialog.answered;
    info.held = media.held;
    info.user_muted = media.user_muted;
    info.remote_hold = media.remote_hold;
    // sending() is only consulted when a media session exists; without one, sending is false
    // whatever the media state says.
    info.sending = media.session != nullptr && media.sending();
    if (media.remote) info.remote_rtp = media.remote->remote.rtp_addr;
    co_return info;
}

awaitable<std::optional<std::uint64_t>> SipCallTransport::connection_id() const {
    auto shared = shared_;
    // Only emptiness is checked here, so a closed connection still in the slot keeps reporting its
    // conn_id.
    auto slot = co_await shared->connection.lock();
    if (!slot->has_value()) co_return std::nullopt;
    co_return (*slot)->conn_id;
}

namespace call_detail {

namespace {

// Opens a connection of our own into the slot whose lock `slot` holds; runs shielded, so an
// opening that has begun always ends in the slot.
awaitable<Result<SipConnection>> open_into_slot(SharedState shared,
                                                runtime::AsyncLocked<std::optional<SipConnection>>::Access slot) {
    // This coroutine owns the slot lock through `slot` until it returns, so no second opener can
    // start meanwhile. On failure the slot keeps what it held, possibly a closed connection, and
    // the error goes to the caller. On success the connection is stored and the running executor
    // is recorded, which marks it as ours for the destructor to close.
    Result<SipConnection> opened = co_await SipConnection::open(shared->config, shared->options.connection);
    if (opened.ok()) {
        *slot = opened.value();
        runtime::Executor executor = co_await boost::asio::this_coro::executor;
        std::lock_guard lock(shared->own_connection_mutex);
        shared->own_connection_executor = std::move(executor);
    }
    co_return opened;
}

// The sender and the text are taken by value, so the shielded task's frame owns them even if the
// caller's frame, and the SipConnection it referred to, are gone.
awaitable<Status> send_whole(std::shared_ptr<SipSender> sender, std::string text) {
    co_return co_await sender->send(std::move(text));
}

}  // namespace

awaitable<Result<SipConnection>> call_connection(SharedState shared) {
    // An open connection in the slot is reused as is. An empty slot, or one holding a closed
    // connection (say a shared one that dropped), leads to an opening of our own with the slot
    // lock handed over.
    auto slot = co_await shared->connection.lock();
    if (slot->has_value() && !(*slot)->is_closed()) co_return **slot;
    co_return co_await shielded(open_into_slot(shared, std::move(slot)));
}

awaitable<Result<SipConnection>> current_call_connection(SharedState shared) {
    // Unlike call_connection this never opens a connection; the two errors tell an empty slot from
    // a closed one.
    auto slot = co_await shared->connection.lock();
    if (!slot->has_value()) co_return CoreError::actor("no active SIP call connection");
    if ((*slot)->is_closed()) co_return CoreError::actor("shared SIP call connection is closed (stale; awaiting rebind)");
    co_return **slot;
}

awaitable<Status> send_text(const SipConnection& connection, std::string text) {
    co_return co_await shielded(send_whole(connection.sender, std::move(text)));
}

awaitable<std::optional<SipRequest>> next_inbound_request(SipConnection connection) {
    // The queue's lock is held across receive, so only one waiter takes requests at a time and
    // each request goes to a single handler.
    auto queue = co_await connection.inbound_requests->lock();
    co_return co_await (*queue).receive();
}

std::shared_ptr<OutboundAttempt> take_outbound(const SharedState& shared) {
    // Moving out of the shared_ptr leaves shared->outbound null, so only the first caller gets the
    // attempt; later callers get null.
    std::lock_guard lock(shared->outbound_mutex);
    return std::move(shared->outbound);
}

std::string local_contact(const SipConfig& config) { return line_contact_uri(config); }

std::string new_local_tag() { return "velmara-" + random_hex16(); }

// ASCII case-insensitive, so a request whose method reads "invite" matches "INVITE".
bool method_is(const SipRequest& request, std::string_view method) {
    return equals_ignore_ascii_case(request.method, method);
}

std::optional<std::string> call_id_of(const SipRequest& request) { return request.header("Call-ID"); }

std::optional<std::string> refusal_of_pending_invite(const SipDialog& dialog, const SipConfig& config) {
    // Only an inbound INVITE that is neither confirmed nor answered gets a 486 text, carrying our
    // local tag and no body; otherwise nothing.
    if (!dialog.pending_invite || dialog.confirmed || dialog.answered) return std::nullopt;
    return write_response(486, "Busy Here", *dialog.pending_invite, dialog.local_tag, local_contact(config),
                          std::nullopt);
}

runtime::WatchReceiver<std::uint64_t> watch_dialog_over(const SharedState& shared) {
    // The copy is marked seen, so only changes after this call count. If the counter stands at 3
    // here, has_changed stays false until it moves on.
    runtime::WatchReceiver<std::uint64_t> over = shared->dialog_over_seen;
    over.mark_seen();
    return over;
}

awaitable<Result<InDialogAnswer>> exchange_in_dialog(SipConnection connection, std::string request,
                                                     runtime::WatchReceiver<std::uint64_t> over) {
    runtime::Clock& clock = connection.clock();
    // Provisional responses are skipped; a transport error ends the exchange with that error; the
    // first final response is returned with the dialog-over flag false.
    Result<ClientTransaction> transaction = co_await ClientTransaction::start(connection, std::move(request));
    if (!transaction.ok()) co_return transaction.take_error();
    // The deadline is fixed once; provisional responses do not push it back.
    const runtime::TimePoint deadline = clock.now() + kTransactionLimit;
    for (;;) {
        // Queued responses are drained before the dialog-over check, so a final response that has
        // already arrived wins over the dialog ending at the same moment. Timing out returns a
        // default-built answer.
        while (std::optional<Result<SipResponse>> next = transaction->take()) {
            if (!next->ok()) co_return next->take_error();
            if (next->value().status >= 200) co_return InDialogAnswer{std::move(*next).value(), false};
        }
        if (over.has_changed()) co_return InDialogAnswer{std::nullopt, true};
        if (clock.now() >= deadline) co_return InDialogAnswer{};
        // Any of the three wakes the loop, which then checks everything again.
        co_await runtime::wait_any(transaction->wait(), over.changed(), clock.sleep_until(deadline));
    }
}

namespace {

// The same drain-and-wait loop as exchange_in_dialog without the dialog-over watch: it only logs
// the outcome. The transaction and method are taken by value because this runs detached.
awaitable<void> log_answer(ClientTransaction transaction, runtime::Clock& clock, std::string method) {
    const runtime::TimePoint deadline = clock.now() + kTransactionLimit;
    for (;;) {
        while (std::optional<Result<SipResponse>> next = transaction.take()) {
            if (!next->ok()) {
                log::debug(log_target, "no answer to in-dialog request", {{"method", method}, {"error", next->error().detail}});
                co_return;
            }
            if (next->value().status >= 200) {
                log::info(log_target, "in-dialog request answered",
                          {{"method", method}, {"status", std::to_string(next->value().status)}});
                co_return;
            }
        }
        if (clock.now() >= deadline) {
            log::info(log_target, "in-dialog request not answered in time", {{"method", method}});
            co_return;
        }
        co_await runtime::wait_any(transaction.wait(), clock.sleep_until(deadline));
    }
}

// Held behind a shared_ptr so the detached repeat_ack and each next_repeat it starts share one
// copy of the connection, key and ACK text.
struct RepeatedAck {
    SipConnection connection;
    TransactionKey key;
    std::string ack;
};

// The next final response under the key within the deadline, or nothing.
awaitable<std::optional<SipResponse>> next_repeat(std::shared_ptr<RepeatedAck> repeat, runtime::TimePoint deadline) {
    runtime::Clock& clock = repeat->connection.clock();
    // A fresh waiter is set up on the key each call. A failure to set it up, or an error response,
    // gives nothing; provisional responses are skipped.
    Result<ClientTransaction> waiter = ClientTransaction::expect(repeat->connection, repeat->key);
    if (!waiter.ok()) co_return std::nullopt;
    while (clock.now() < deadline) {
        while (std::optional<Result<SipResponse>> next = waiter->take()) {
            if (!next->ok()) co_return std::nullopt;
            if (next->value().status >= 200) co_return std::move(*next).value();
        }
        co_await runtime::wait_any(waiter->wait(), clock.sleep_until(deadline));
    }
    co_return std::nullopt;
}

awaitable<void> repeat_ack(std::shared_ptr<RepeatedAck> repeat) {
    runtime::Clock& clock = repeat->connection.clock();
    // 64 × T1: how long the far end's transaction may repeat its 2xx.
    const runtime::TimePoint deadline = clock.now() + std::chrono::seconds(32);
    for (;;) {
        // The same ACK text is sent again for each repeated 2xx until the deadline passes, a wait
        // yields nothing, or a send fails; non-2xx final responses are passed over.
        std::optional<SipResponse> again = co_await next_repeat(repeat, deadline);
        if (!again) co_return;
        if (again->status < 200 || again->status > 299) continue;
        log::debug(log_target, "acknowledging a repeated 2xx again", {{"key", repeat->key.to_string()}});
        if (Status sent = co_await send_text(repeat->connection, repeat->ack); !sent.ok()) co_return;
    }
}

}  // namespace

awaitable<Status> send_unawaited(SipConnection connection, std::string request) {
    // The method is read before the text is moved into the transaction, only for the log; text
    // that does not parse logs an empty method.
    Result<SipRequest> parsed = SipRequest::parse(request);
    const std::string method = parsed.ok() ? parsed->method : std::string();
    Result<ClientTransaction> transaction = co_await ClientTransaction::start(connection, std::move(request));
    // Only a failure to start the transaction is returned. Once it starts the result is ok, and
    // the answer is only logged later by a task detached on the current executor.
    if (!transaction.ok()) co_return transaction.take_error();
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    runtime::spawn(executor, log_answer(std::move(transaction).value(), connection.clock(), method)).detach();
    co_return ok_status();
}

void acknowledge_repeats(const runtime::Executor& executor, SipConnection connection, TransactionKey key,
                         std::string ack) {
    // Returns at once; the repeats are handled by a task detached on the given executor.
    auto repeat = std::make_shared<RepeatedAck>(RepeatedAck{std::move(connection), std::move(key), std::move(ack)});
    runtime::spawn(executor, repeat_ack(std::move(repeat))).detach();
}

awaitable<void> break_dialog(SharedState shared, std::string call_id, bool send_bye) {
    std::optional<SipCall> broken;
    std::string bye;
    {
        auto slot = co_await shared->call.lock();
        // A call_id that no longer names the current call does nothing, so a dialog that has
        // already been replaced is not torn down.
        if (!slot->has_value() || (*slot)->dialog.call_id != call_id) co_return;
        // Under the call lock the call is moved out, the BYE is written from its dialog, the loss
        // is recorded as a RemoteHangup, and the dialog's exchanges are ended. Other tasks never
        // see a half-broken call.
        broken = std::move(*slot);
        slot->reset();
        SipDialog& dialog = broken->dialog;
        if (send_bye)
            bye = write_in_dialog_request("BYE", dialog.remote_target, dialog, dialog.next_local_cseq(), std::nullopt,
                                          shared->config);
        {
            std::lock_guard lock(shared->broken_mutex);
            shared->broken = call::cmd::RemoteHangup{std::nullopt, "lost"};
        }
        shared->end_dialog_exchanges();
    }
    // Logging, the dialog record, the BYE and the media stop all happen after the call lock is
    // released, so no network or media wait holds the slot.
    log::warn(log_target, "the far end no longer carries the call; ending it", {{"call_id", call_id}});
    note_dialog(shared, broken->dialog, DialogRecordChange::closed);
    if (!bye.empty()) {
        // The BYE is sent only on a connection already in the slot; none is opened for it, and
        // with none usable it is not sent.
        Result<SipConnection> connection = co_await current_call_connection(shared);
        if (connection.ok()) (void)co_await send_unawaited(*connection, std::move(bye));
    }
    if (broken->media.session) {
        if (Status stopped = co_await broken->media.session->stop(); !stopped.ok())
            log::warn(log_target, "media session stop failed", {{"error", stopped.error().to_string()}});
    }
}

namespace {

std::optional<std::string> tag_of(const SipRequest& request, std::string_view header) {
    // Nothing when the header is absent or carries no tag parameter.
    const std::string* value = find_header(request.headers, header);
    return value ? header_param(*value, "tag") : std::nullopt;
}

}  // namespace

bool request_in_dialog(const SipDialog& dialog, const SipRequest& request) {
    const std::optional<std::string> call_id = call_id_of(request);
    if (!call_id || *call_id != dialog.call_id) return false;
    // Optionals are compared. With a dialog whose remote_tag is empty, only a request with no From
    // tag matches.
    if (tag_of(request, "To") != std::optional<std::string>(dialog.local_tag)) return false;
    return tag_of(request, "From") == dialog.remote_tag;
}

std::optional<std::string> top_branch(const SipRequest& request) {
    // The branch of the Via header that find_header returns; nothing when there is no Via or no
    // branch.
    const std::string* via = find_header(request.headers, "Via");
    return via ? header_param(*via, "branch") : std::nullopt;
}

bool cancels_pending_invite(const SipDialog& dialog, const SipRequest& cancel) {
    // A CANCEL matches when it has the pending INVITE's Call-ID, the same Via branch (two absent
    // branches compare equal) and the INVITE's CSeq number.
    if (!dialog.pending_invite) return false;
    const std::optional<std::string> call_id = call_id_of(cancel);
    if (!call_id || *call_id != dialog.call_id) return false;
    if (top_branch(cancel) != top_branch(*dialog.pending_invite)) return false;
    return inbound_invite_cseq(cancel) == dialog.invite_cseq;
}

awaitable<void> store_call(CallSlot& slot, SipCall call, const SipConnection& connection, const SipConfig& config) {
    // The caller holds the call slot, so the refusal of the replaced INVITE and the replacement
    // happen with no other task seeing the old call in between. A failed 486 is only logged, and
    // the replacement goes ahead.
    if (slot->has_value()) {
        if (std::optional<std::string> refusal = refusal_of_pending_invite((*slot)->dialog, config)) {
            log::info(log_target, "refusing the pending inbound INVITE whose dialog is replaced",
                      {{"call_id", (*slot)->dialog.call_id}});
            Status sent = co_await send_text(connection, std::move(*refusal));
            if (!sent.ok())
                log::warn(log_target, "failed to refuse the replaced inbound INVITE", {{"error", sent.error().detail}});
        }
    }
    *slot = std::move(call);
}

void tell_remote_hold(const SharedState& shared, CallMedia& media) {
    // While we hold the call ourselves, the far end's answer says nothing of its own hold.
    if (media.held) return;
    // With no negotiated remote the far end counts as not holding. The callback fires only on a
    // change, so two answers in a row that both hold tell it once.
    const bool held = media.remote && !media.remote->we_may_send();
    if (held == media.remote_hold) return;
    media.remote_hold = held;
    log::info(log_target, held ? "the far end holds the call" : "the far end resumed the call");
    if (shared->options.on_remote_hold) shared->options.on_remote_hold(held);
}

awaitable<Status> apply_remote(SharedState shared, CallMedia& media, media::NegotiatedAudio remote) {
    // Both flags are worked out before media.remote is overwritten. Remote payload types 0 then 8
    // stop the session and start it again with 8; 0 then 0 only redirect. The first remote starts
    // the session without a stop.
    const bool first = !media.remote;
    const bool new_codec = media.remote && media.remote->remote.payload_type != remote.remote.payload_type;
    media.remote = std::move(remote);
    if (media.session) {
        const media::RemoteMedia& target = media.remote->remote;
        // Redirect runs on every new remote, with sending() as it stands once the new remote is
        // stored.
        media.session->redirect(target.rtp_addr, media.sending());
        if (new_codec) {
            // An error from stop or start returns at once and skips the hold check below. Without
            // a session, only the remote is stored and the hold state checked.
            if (Status stopped = co_await media.session->stop(); !stopped.ok()) co_return stopped;
        }
        if (first || new_codec) {
            if (Status started = co_await media.session->start(target.rtp_addr, target.payload_type); !started.ok())
                co_return started;
        }
    }
    tell_remote_hold(shared, media);
    co_return ok_status();
}

namespace {

std::string_view ignoring_text(WaitKind wait) {
    switch (wait) {
        case WaitKind::InboundInvite: return "ignoring inbound SIP request while waiting for INVITE";
        case WaitKind::InboundCancel: return "ignoring inbound SIP request while waiting for CANCEL";
        case WaitKind::RemoteBye: return "ignoring inbound SIP request while waiting for remote BYE";
    }
    // Reached only by a value outside the three listed kinds.
    return "ignoring inbound SIP request";
}

// An empty to_tag is filled with a fresh tag just before sending; sdp, when present, becomes an
// application/sdp body.
struct Answer {
    std::uint16_t status = 200;
    std::string_view reason = "OK";
    std::string to_tag;
    std::optional<std::string> sdp;
};

// Our offer when the far end asks for one (a re-INVITE without SDP): every codec we take, held or
// not as the call is.
std::string fresh_offer(const SharedState& shared, SipCall& call) {
    // 0 when no media session exists yet.
    const std::uint16_t port = call.media.session ? call.media.session->local_port() : 0;
    return media::write_sdp(shared->local_address(), port, media::codec_preference(shared->config.codecs),
                            call.media.held ? "inactive" : "sendrecv", call.dialog.next_sdp_version());
}

// What the current call makes of a request that carries its Call-ID; nothing to drop it. An offer
// gets the answer built from it and the media follows (RFC 3264 §8); an offer we cannot take gets
// 488 and changes nothing.
awaitable<std::optional<Answer>> answer_in_call(SharedState shared, SipCall& call, const SipRequest& request) {
    SipDialog& dialog = call.dialog;
    const bool established = dialog.confirmed || dialog.answered;
    if (method_is(request, "ACK")) {
        // The answer to the offer of our 2xx to a re-INVITE without SDP.
        const std::optional<std::string> answer = sdp_body(request);
        // offer_pending is set only when our 2xx to a re-INVITE without SDP carried an offer.
        // Every path through here returns nothing, because an ACK gets no response.
        if (!established || !answer || !dialog.offer_pending) co_return std::nullopt;
        // Cleared before negotiation, so an unusable answer still ends the pending offer.
        dialog.offer_pending = false;
        Result<media::NegotiatedAudio> negotiated = media::negotiate("answer", *answer, shared->config.codecs);
        if (!negotiated.ok()) {
            log::warn(log_target, "ignoring an unusable SDP answer in an ACK", {{"error", negotiated.error().detail}});
            co_return std::nullopt;
        }
        // remote_sdp is stored only once the answer has negotiated; a failure to apply it is
        // logged and the call goes on.
        dialog.remote_sdp = answer;
        Status applied = co_await apply_remote(shared, call.media, std::move(negotiated).value());
        if (!applied.ok()) log::warn(log_target, "failed to apply the SDP answer", {{"error", applied.error().detail}});
        co_return std::nullopt;
    }
    if (method_is(request, "INVITE") || method_is(request, "UPDATE")) {
        // An INVITE with the ringing call's Call-ID repeats that INVITE: it is already answered.
        if (!established) co_return std::nullopt;
        const std::optional<std::string> offer = sdp_body(request);
        if (!offer) {
            // A re-INVITE without an offer asks for ours, answered in the ACK; an UPDATE without one
            // carries no SDP.
            if (!method_is(request, "INVITE")) co_return Answer{200, "OK", dialog.local_tag, std::nullopt};
            std::string ours = fresh_offer(shared, call);
            dialog.local_sdp = ours;
            dialog.offer_pending = true;
            co_return Answer{200, "OK", dialog.local_tag, std::move(ours)};
        }
        Result<media::NegotiatedAudio> negotiated = media::negotiate("offer", *offer, shared->config.codecs);
        if (!negotiated.ok()) {
            log::info(log_target, "refusing an in-dialog offer we cannot take",
                      {{"method", request.method}, {"error", negotiated.error().detail}});
            // The dialog and media are left exactly as they were.
            co_return Answer{488, "Not Acceptable Here", dialog.local_tag, std::nullopt};
        }
        const std::uint16_t port = call.media.session ? call.media.session->local_port() : 0;
        // call.media.held carries our own hold into the answer, so a far-end re-offer does not
        // resume a call we hold. Each answer takes the next SDP version.
        std::string answer = media::write_answer(*negotiated, shared->local_address(), port, call.media.held,
                                                 dialog.next_sdp_version());
        dialog.remote_sdp = offer;
        dialog.local_sdp = answer;
        dialog.offer_pending = false;
        // The dialog state is stored before the media is applied, and the 200 with the answer goes
        // out even if applying fails.
        Status applied = co_await apply_remote(shared, call.media, std::move(negotiated).value());
        if (!applied.ok()) log::warn(log_target, "failed to apply the far end's offer", {{"error", applied.error().detail}});
        co_return Answer{200, "OK", dialog.local_tag, std::move(answer)};
    }
    // These three get 200 with no body; any other method in the call gets 501.
    if (method_is(request, "INFO") || method_is(request, "NOTIFY") || method_is(request, "OPTIONS"))
        co_return Answer{200, "OK", dialog.local_tag, std::nullopt};
    co_return Answer{501, "Not Implemented", dialog.local_tag, std::nullopt};
}

// The empty to_tag is replaced by a fresh tag when the response is written.
const Answer no_such_dialog{481, "Call/Transaction Does Not Exist", {}, std::nullopt};

// A request without a To tag starts a dialog rather than continuing one; that is how a new INVITE
// is told apart.
bool has_to_tag(const SipRequest& request) {
    const std::string* to = find_header(request.headers, "To");
    return to && header_param(*to, "tag");
}

}  // namespace

awaitable<void> answer_other_request(SharedState shared, SipConnection connection, SipRequest request, WaitKind wait) {
    std::optional<Answer> answer;
    // A new caller refused as busy, told once the 486 has gone (or failed to).
    std::optional<call::BusyRefusal> refused;
    const std::optional<std::string> call_id = call_id_of(request);
    // An INVITE without a Call-ID gets 400 without the call slot being locked, so *call_id is safe
    // to read further down.
    if (method_is(request, "INVITE") && !call_id) {
        answer = Answer{400, "Bad Request", new_local_tag(), std::nullopt};
    } else if (method_is(request, "CANCEL")) {
        // Every CANCEL that reaches here gets 481, whatever call exists.
        answer = no_such_dialog;
    } else {
        // The call lock is held only inside this block and is released before the response is
        // sent.
        auto slot = co_await shared->call.lock();
        SipCall* call = slot->has_value() ? &**slot : nullptr;
        const SipDialog* dialog = call ? &call->dialog : nullptr;
        const bool established = dialog && (dialog->confirmed || dialog->answered);
        // Only an established call takes in-dialog requests; a ringing call's requests fall to the
        // cases below.
        if (established && request_in_dialog(*dialog, request)) {
            answer = co_await answer_in_call(shared, *call, request);
        } else if (method_is(request, "ACK")) {
            // Never answered; the ACK of a response we sent.
        } else if (dialog && method_is(request, "INVITE") && !has_to_tag(request) && call_id == dialog->call_id) {
            // A repeat of the INVITE that made the current call: already answered.
        } else if (method_is(request, "INVITE") && !has_to_tag(request)) {
            // A new call: busy while one exists (the INVITE wait takes it otherwise).
            if (wait != WaitKind::InboundInvite) {
                answer = Answer{486, "Busy Here", new_local_tag(), std::nullopt};
                const RemoteIdentity identity = remote_identity(request);
                // call_id is present here: an INVITE without one took the first branch.
                refused = call::BusyRefusal{*call_id, identity.user, identity.display_name,
                                            std::chrono::system_clock::now()};
            }
        } else {
            answer = no_such_dialog;
        }
    }
    if (!answer) {
        // A request left unanswered on purpose is only logged, with the text for the wait in
        // progress.
        log::debug(log_target, ignoring_text(wait), {{"method", request.method}});
        co_return;
    }
    // A request we do not know has no dialog of ours; a tag of our own answers it.
    if (answer->to_tag.empty()) answer->to_tag = new_local_tag();
    std::optional<MessageBody> body;
    if (answer->sdp) body = MessageBody{"application/sdp", *answer->sdp};
    std::string text = write_response(answer->status, answer->reason, request, answer->to_tag,
                                      local_contact(shared->config), body);
    log::debug(log_target, "answering inbound SIP request",
               {{"method", request.method}, {"status", std::to_string(answer->status)}});
    // A send failure is only logged. The busy listener is still told below.
    Status sent = co_await send_text(connection, std::move(text));
    if (!sent.ok())
        log::warn(log_target, "failed to answer inbound SIP request",
                  {{"method", request.method}, {"error", sent.error().detail}});
    if (refused) {
        log::info(log_target, "refused inbound INVITE as busy: another call is under way", {{"call_id", refused->call_id}});
        shared->tell_busy_refused(std::move(*refused));
    }
}

void note_dialog(const SharedState& shared, const SipDialog& dialog, DialogRecordChange change) {
    // Nothing happens without a listener, or when dialog_record gives no record for this dialog.
    if (!shared->options.on_dialog_record) return;
    if (std::optional<DialogRecord> record = dialog_record(dialog)) shared->options.on_dialog_record(*record, change);
}

}  // namespace call_detail
}  // namespace velmara::sip

namespace velmara::call {

Result<CoreHandle> CoreHandle::spawn_sip(sip::SipConfig config, EventCallback initial_listener) {
    // Runs the call core on the process-wide core runtime.
    return spawn_sip_on(runtime::core_runtime(), std::move(config), std::move(initial_listener));
}

// The runtime result is handed to spawn_on as given, still wrapped. The transport gets default
// options, so it opens a connection of its own on first use.
Result<CoreHandle> CoreHandle::spawn_sip_on(Result<runtime::Runtime*> runtime, sip::SipConfig config,
                                            EventCallback initial_listener) {
    // The media factory keeps no state: one per transport.
    auto media = std::make_shared<media::RtpMediaFactory>();
    auto transport = std::make_unique<sip::SipCallTransport>(std::move(config), std::move(media));
    return spawn_on(std::move(runtime), std::move(transport), std::move(initial_listener));
}

}  // namespace velmara::call
