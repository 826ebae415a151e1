// The called side: the wait for an INVITE (180 Ringing, or at once 420 for an extension we do not
// support and 488 for an offer we cannot take), answer (200 OK with the SDP answer to the offer, or
// with our offer when the INVITE had none), reject (486) and the wait for the caller's CANCEL (200,
// then 487).

#include <string>
#include <utility>
#include <vector>

#include "core/common/log.hpp"
#include "core/media/sdp.hpp"
#include "core/runtime/select.hpp"
#include "core/transport/call/call_internals.hpp"
#include "core/transport/sip_writers.hpp"

namespace velmara::sip {

using boost::asio::awaitable;
using namespace call_detail;

namespace {

// How long the caller's ACK may take to bring the answer to the offer of our 200 (RFC 3261's
// Timer H, 64 × T1).
constexpr std::chrono::seconds kAckLimit{32};

// The options of the request's Require headers, every one of which we do not support.
std::vector<std::string> required_options(const SipRequest& request) {
    std::vector<std::string> options;
    for (const std::string& value : header_values(request.headers, "Require")) {
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string_view option = rest.substr(0, comma);
            while (!option.empty() && (option.front() == ' ' || option.front() == '\t')) option.remove_prefix(1);
            while (!option.empty() && (option.back() == ' ' || option.back() == '\t')) option.remove_suffix(1);
            if (!option.empty()) options.emplace_back(option);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return options;
}

// The refusal an INVITE gets at once, before any ringing, when the call could not work: 420 for a
// required extension (we support none), 488 for an offer without a stream we can carry.
std::optional<std::string> refusal_before_ringing(const SipRequest& request, const SipConfig& config) {
    const std::vector<std::string> required = required_options(request);
    if (!required.empty()) {
        std::string unsupported;
        for (const std::string& option : required) unsupported += (unsupported.empty() ? "" : ", ") + option;
        log::info(log_target, "refusing inbound INVITE that requires an extension we do not support",
                  {{"require", unsupported}});
        return write_response(420, "Bad Extension", request, new_local_tag(), local_contact(config), std::nullopt,
                              {"Unsupported: " + unsupported});
    }
    if (const std::optional<std::string> offer = sdp_body(request)) {
        Result<media::NegotiatedAudio> negotiated = media::negotiate("offer", *offer, config.codecs);
        if (!negotiated.ok()) {
            log::info(log_target, "refusing inbound INVITE whose offer we cannot take",
                      {{"error", negotiated.error().detail}});
            return write_response(488, "Not Acceptable Here", request, new_local_tag(), local_contact(config),
                                  std::nullopt);
        }
    }
    return std::nullopt;
}

// What the INVITE wait makes of one request: the InboundRinging command once an INVITE rings,
// nothing to go on waiting, an error when the 180 could not be sent.
awaitable<Result<std::optional<call::Command>>> handle_while_idle(SharedState shared, SipConnection connection,
                                                                   SipRequest request) {
    const SipConfig& config = shared->config;
    const std::optional<std::string> call_id = call_id_of(request);
    if (!method_is(request, "INVITE") || !call_id) {
        // An INVITE without Call-ID is refused with 400 and the line keeps listening.
        if (method_is(request, "INVITE"))
            log::warn(log_target, "refusing inbound INVITE without Call-ID", {{"conn_id", std::to_string(connection.conn_id)}});
        co_await answer_other_request(shared, connection, std::move(request), WaitKind::InboundInvite);
        co_return std::nullopt;
    }
    {
        // An INVITE of the call already in the slot is a re-INVITE or a repeat, not a new call.
        auto slot = co_await shared->call.lock();
        const bool same_call = slot->has_value() && (*slot)->dialog.call_id == *call_id;
        slot.unlock();
        if (same_call) {
            co_await answer_other_request(shared, connection, std::move(request), WaitKind::InboundInvite);
            co_return std::nullopt;
        }
    }

    if (const std::optional<std::string> unsafe = unsafe_inbound_invite_value(request)) {
        // Its values would go into our later requests and break their lines: refused, and the line
        // keeps listening.
        log::warn(log_target, "refusing inbound INVITE with a control character in a value the call would keep",
                  {{"conn_id", std::to_string(connection.conn_id)}, {"header", *unsafe}});
        std::string refusal = write_response(400, "Bad Request", request, new_local_tag(), local_contact(config),
                                             std::nullopt);
        if (Status sent = co_await send_text(connection, std::move(refusal)); !sent.ok())
            log::warn(log_target, "failed to refuse inbound INVITE", {{"error", sent.error().detail}});
        co_return std::nullopt;
    }

    if (std::optional<std::string> refusal = refusal_before_ringing(request, config)) {
        // Nothing rings and nothing is told: the call could not have worked.
        if (Status sent = co_await send_text(connection, std::move(*refusal)); !sent.ok())
            log::warn(log_target, "failed to refuse inbound INVITE", {{"error", sent.error().detail}});
        co_return std::nullopt;
    }

    SipDialog dialog = inbound_dialog(request, *call_id, config);
    const RemoteIdentity identity = remote_identity(request);
    std::string ringing =
        write_response(180, "Ringing", request, dialog.local_tag, local_contact(config), std::nullopt);
    if (Status sent = co_await send_text(connection, std::move(ringing)); !sent.ok()) co_return sent.take_error();
    {
        // A named call, not a temporary: GCC 12 mis-destroys temporaries in a co_await expression.
        SipCall call{std::move(dialog), {}};
        auto slot = co_await shared->call.lock();
        co_await store_call(slot, std::move(call), connection, config);
        // What broke before belongs to an earlier call.
        shared->clear_broken();
    }
    log::info(log_target, "wait_for_inbound_invite: 180 sent, dialog set \xE2\x80\x94 emitting InboundRinging",
              {{"conn_id", std::to_string(connection.conn_id)},
               {"call_id", *call_id},
               {"remote", identity.user},
               {"display_name", identity.display_name.value_or("")}});
    co_return call::Command(call::cmd::InboundRinging{*call_id, identity.user, identity.display_name});
}

// What the CANCEL wait makes of one request: true once the ringing call was cancelled (200 and
// 487 written), false to go on waiting.
awaitable<Result<bool>> handle_while_ringing(SharedState shared, SipConnection connection, SipRequest request) {
    if (!method_is(request, "CANCEL")) {
        co_await answer_other_request(shared, connection, std::move(request), WaitKind::InboundCancel);
        co_return false;
    }
    std::string cancel_ok;
    std::string terminated;
    {
        auto slot = co_await shared->call.lock();
        const SipDialog* ringing = slot->has_value() ? &(*slot)->dialog : nullptr;
        // Only the CANCEL of the ringing INVITE's own transaction ends it.
        const bool matches =
            ringing && !ringing->confirmed && !ringing->answered && cancels_pending_invite(*ringing, request);
        if (matches) {
            const SipDialog& dialog = *ringing;
            const std::string contact = local_contact(shared->config);
            cancel_ok = write_response(200, "OK", request, dialog.local_tag, contact, std::nullopt);
            terminated = write_response(487, "Request Terminated", *dialog.pending_invite, dialog.local_tag, contact,
                                        std::nullopt);
            slot->reset();
        }
    }
    if (cancel_ok.empty()) {
        // A CANCEL of nothing we know gets 481.
        co_await answer_other_request(shared, connection, std::move(request), WaitKind::InboundCancel);
        co_return false;
    }
    Result<SipConnection> current = co_await current_call_connection(shared);
    if (!current.ok()) co_return current.take_error();
    if (Status sent = co_await send_text(*current, std::move(cancel_ok)); !sent.ok()) co_return sent.take_error();
    if (Status sent = co_await send_text(*current, std::move(terminated)); !sent.ok()) co_return sent.take_error();
    co_return true;
}

// Waits, with no limit, for the caller's ACK of our 200 OK, only to log it. A CANCEL that raced the
// 200 arrives here instead; one of the answered INVITE's transaction has no effect on the call and
// gets 200, any other 481.
awaitable<void> await_inbound_ack(runtime::OneShotReceiver<SipRequest> ack, std::shared_ptr<SipSender> sender,
                                  std::shared_ptr<const SipDialog> answered, std::string contact) {
    const std::string local_tag = answered->local_tag;
    std::optional<SipRequest> request = co_await ack.receive();
    if (!request) {
        log::debug(log_target, "inbound answer: ACK not observed (call already up)");
        co_return;
    }
    log::info(log_target, "inbound answer confirmed", {{"method", request->method}});
    if (method_is(*request, "CANCEL")) {
        const bool ours = cancels_pending_invite(*answered, *request);
        std::string answer =
            ours ? write_response(200, "OK", *request, local_tag, contact, std::nullopt)
                 : write_response(481, "Call/Transaction Does Not Exist", *request, new_local_tag(), contact, std::nullopt);
        Status sent = co_await sender->send(std::move(answer));
        if (!sent.ok())
            log::warn(log_target, "failed to answer CANCEL of an answered call", {{"error", sent.error().detail}});
    }
}

// The answer in the caller's ACK to the offer our 200 carried (a late offer): waits up to
// kAckLimit. A CANCEL that raced the 200 gets its 200 and the wait goes on.
awaitable<Result<std::string>> answer_in_ack(runtime::OneShotReceiver<SipRequest> ack, runtime::Clock& clock,
                                              const SipConnection& connection, std::string local_tag,
                                              std::string contact) {
    std::optional<std::optional<SipRequest>> request = co_await runtime::with_timeout(clock, kAckLimit, ack.receive());
    if (!request) co_return CoreError::actor("the caller's ACK did not come: no SDP answer to our offer");
    if (!*request) co_return CoreError::actor("SIP connection closed before the caller's ACK");
    log::info(log_target, "inbound answer confirmed", {{"method", (*request)->method}});
    if (method_is(**request, "CANCEL")) {
        Status sent = co_await send_text(connection, write_response(200, "OK", **request, local_tag, contact, std::nullopt));
        if (!sent.ok())
            log::warn(log_target, "failed to answer CANCEL of an answered call", {{"error", sent.error().detail}});
        co_return CoreError::actor("the caller cancelled instead of acknowledging our offer");
    }
    const std::optional<std::string> answer = sdp_body(**request);
    if (!answer) co_return CoreError::actor("the caller's ACK carried no SDP answer to our offer");
    co_return *answer;
}

awaitable<Result<std::vector<call::Command>>> answer_call(SharedState shared) {
    const SipConfig& config = shared->config;
    SipRequest invite;
    std::string local_tag;
    std::string call_id;
    // What a CANCEL racing the 200 is matched against.
    auto answered = std::make_shared<SipDialog>();
    {
        auto slot = co_await shared->call.lock();
        if (!slot->has_value()) co_return CoreError::actor("no active SIP dialog");
        if (!(*slot)->dialog.pending_invite) co_return CoreError::actor("no inbound INVITE to answer");
        invite = *(*slot)->dialog.pending_invite;
        local_tag = (*slot)->dialog.local_tag;
        call_id = (*slot)->dialog.call_id;
        answered->call_id = call_id;
        answered->local_tag = local_tag;
        answered->invite_cseq = (*slot)->dialog.invite_cseq;
        answered->pending_invite = invite;
    }
    log::info(log_target, "answer_call: invoked \xE2\x80\x94 sending 200 OK and starting media", {{"call_id", call_id}});

    // With an offer, the 200 carries the answer built from it; without one (a late offer), our
    // offer, whose answer comes in the ACK.
    const std::optional<std::string> offer = sdp_body(invite);
    std::optional<std::string> late_answer;
    std::optional<media::NegotiatedAudio> remote;
    if (offer) {
        Result<media::NegotiatedAudio> negotiated = media::negotiate("offer", *offer, config.codecs);
        if (!negotiated.ok()) co_return negotiated.take_error();
        remote = std::move(negotiated).value();
    }
    Result<std::unique_ptr<media::MediaSession>> session = co_await shared->media->open_session();
    if (!session.ok()) co_return session.take_error();

    const std::string address = shared->local_address();
    const std::uint16_t port = (*session)->local_port();
    const std::string description =
        remote ? media::write_answer(*remote, address, port, false, 0)
               : media::write_sdp(address, port, media::codec_preference(config.codecs), "sendrecv");
    const std::string contact = local_contact(config);
    std::string ok = write_response(200, "OK", invite, local_tag, contact, MessageBody{"application/sdp", description});

    Result<SipConnection> connection = co_await call_connection(shared);
    if (!connection.ok()) co_return connection.take_error();

    // The claim is in place before the 200 leaves, so the read loop cannot queue the ACK.
    auto [ack_tx, ack_rx] = runtime::one_shot<SipRequest>();
    {
        auto claim = co_await connection->ack_claim->lock();
        *claim = AckClaim{call_id, std::move(ack_tx)};
    }
    if (Status sent = co_await send_text(*connection, std::move(ok)); !sent.ok()) co_return sent.take_error();
    {
        // From here on the call ends with a BYE, whatever happens to the media.
        auto slot = co_await shared->call.lock();
        if (slot->has_value() && (*slot)->dialog.call_id == call_id && (*slot)->dialog.local_tag == local_tag) {
            (*slot)->dialog.answered = true;
            (*slot)->dialog.local_sdp = description;
            (*slot)->dialog.offer_pending = !remote;
            // Recorded as soon as it owes a BYE: a crash from here on still ends the caller's leg.
            note_dialog(shared, (*slot)->dialog, DialogRecordChange::open);
        }
    }

    if (!remote) {
        // A missing or unusable answer fails the answer: the call core ends the call, with a BYE.
        Result<std::string> text = co_await answer_in_ack(std::move(ack_rx), connection->clock(), *connection, local_tag, contact);
        Result<media::NegotiatedAudio> answered =
            text.ok() ? media::negotiate("answer", *text, config.codecs) : Result<media::NegotiatedAudio>(text.error());
        if (!answered.ok()) {
            log::warn(log_target, "ending the answered call: no usable SDP answer to our offer",
                      {{"call_id", call_id}, {"error", answered.error().detail}});
            co_return answered.take_error();
        }
        remote = std::move(answered).value();
        late_answer = std::move(text).value();
    }

    const media::RemoteMedia& target = remote->remote;
    (*session)->redirect(target.rtp_addr, remote->we_may_send());
    if (Status started = co_await (*session)->start(target.rtp_addr, target.payload_type); !started.ok())
        co_return started.take_error();

    {
        auto slot = co_await shared->call.lock();
        if (!slot->has_value() || (*slot)->dialog.call_id != call_id || (*slot)->dialog.local_tag != local_tag)
            co_return CoreError::actor("no active SIP dialog");
        SipCall& call = **slot;
        if (late_answer) {
            call.dialog.remote_sdp = std::move(late_answer);
            call.dialog.offer_pending = false;
        }
        call.media.session = std::move(*session);
        call.media.remote = std::move(remote);
        call.dialog.confirmed = true;
        tell_remote_hold(shared, call.media);
    }

    if (offer) {
        const runtime::Executor executor = co_await boost::asio::this_coro::executor;
        runtime::spawn(executor, await_inbound_ack(std::move(ack_rx), connection->sender,
                                                   std::shared_ptr<const SipDialog>(std::move(answered)), contact))
            .detach();
    }
    co_return std::vector<call::Command>{};
}

}  // namespace

awaitable<Result<call::Command>> SipCallTransport::wait_for_inbound_invite() {
    SharedState shared = shared_;
    Result<SipConnection> connection = co_await current_call_connection(shared);
    if (!connection.ok()) co_return connection.take_error();
    log::info(log_target, "wait_for_inbound_invite: polling for INVITE", {{"conn_id", std::to_string(connection->conn_id)}});
    for (;;) {
        std::optional<SipRequest> request = co_await next_inbound_request(*connection);
        if (!request) co_return CoreError::actor("SIP connection closed before INVITE");
        Result<std::optional<call::Command>> handled =
            co_await shielded(handle_while_idle(shared, *connection, std::move(*request)));
        if (!handled.ok()) co_return handled.take_error();
        if (*handled) co_return std::move(**handled);
    }
}

awaitable<Result<std::vector<call::Command>>> SipCallTransport::answer_with_follow_ups() {
    co_return co_await answer_call(shared_);
}

awaitable<Status> SipCallTransport::answer() {
    Result<std::vector<call::Command>> answered = co_await answer_call(shared_);
    if (!answered.ok()) co_return answered.take_error();
    co_return ok_status();
}

awaitable<Status> SipCallTransport::reject() {
    SharedState shared = shared_;
    const SipConfig& config = shared->config;
    auto slot = co_await shared->call.lock();
    // The ringing call is our own being dialled: refusing it ends it as a hang-up would.
    if (std::shared_ptr<OutboundAttempt> dialling = take_outbound(shared)) {
        dialling->cancel();
        co_return ok_status();
    }
    if (!slot->has_value()) co_return ok_status();
    SipCall call = std::move(**slot);
    slot->reset();
    SipDialog& dialog = call.dialog;
    shared->end_dialog_exchanges();

    std::string message;
    if (dialog.answered || dialog.confirmed) {
        // Our 200 OK has gone out: the call is ended, never refused.
        message = write_in_dialog_request("BYE", dialog.remote_target, dialog, dialog.next_local_cseq(), std::nullopt, config);
    } else if (dialog.pending_invite) {
        message = write_response(486, "Busy Here", *dialog.pending_invite, dialog.local_tag, local_contact(config),
                                 std::nullopt);
    } else {
        co_return ok_status();  // dropping the dialog stops any media in it
    }
    Result<SipConnection> connection = co_await call_connection(shared);
    if (!connection.ok()) co_return connection.take_error();
    co_return co_await send_text(*connection, std::move(message));
}

awaitable<Result<bool>> SipCallTransport::wait_for_inbound_cancel() {
    SharedState shared = shared_;
    Result<SipConnection> connection = co_await current_call_connection(shared);
    if (!connection.ok()) co_return connection.take_error();
    for (;;) {
        std::optional<SipRequest> request = co_await next_inbound_request(*connection);
        if (!request) co_return false;
        Result<bool> cancelled = co_await shielded(handle_while_ringing(shared, *connection, std::move(*request)));
        if (!cancelled.ok()) co_return cancelled.take_error();
        if (*cancelled) co_return true;
    }
}

}  // namespace velmara::sip
