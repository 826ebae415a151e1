// Requests inside the current call: hang-up, hold and resume by re-INVITE, mute, DTMF (as RTP
// events where the call agreed on them, else by INFO), and the wait for the far end's BYE.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/common/log.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"
#include "core/common/text_rules.hpp"
#include "core/common/utf8.hpp"
#include "core/media/rtp.hpp"
#include "core/media/sdp.hpp"
#include "core/transport/call/call_internals.hpp"
#include "core/transport/net/client_transaction.hpp"
#include "core/transport/sip_writers.hpp"

namespace velmara::sip {

using boost::asio::awaitable;
using namespace call_detail;

namespace {

// The ACK of a non-2xx final response to a re-INVITE: the re-INVITE's Request-URI, Via, From,
// Call-ID and Route lines, the response's To, the same CSeq number.
std::string write_reinvite_failure_ack(const std::string& reinvite_text, const SipResponse& response,
                                       const SipConfig& config) {
    Result<SipRequest> reinvite = SipRequest::parse(reinvite_text);
    if (!reinvite.ok()) return {};
    auto value = [&](std::string_view name) -> std::string {
        const std::string* found = find_header(reinvite->headers, name);
        return found ? *found : std::string();
    };
    const std::string* to = find_header(response.headers, "To");
    std::string number = value("CSeq");
    number = number.substr(0, number.find(' '));
    std::vector<std::string> lines{"Via: " + value("Via"),
                                   "Max-Forwards: 70",
                                   "To: " + (to ? *to : value("To")),
                                   "From: " + value("From"),
                                   "Call-ID: " + value("Call-ID"),
                                   "CSeq: " + number + " ACK"};
    for (const std::string& route : header_values(reinvite->headers, "Route")) lines.push_back("Route: " + route);
    lines.push_back("User-Agent: " + config.user_agent);
    return write_request("ACK", reinvite->uri, lines, std::nullopt);
}

// The character as UTF-8 (U+FFFD for a value that is no character).
std::string utf8(char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    std::string out;
    append_utf8(out, c);
    return out;
}

bool is_dtmf_digit(char32_t c) {
    return (c >= U'0' && c <= U'9') || c == U'*' || c == U'#' || (c >= U'A' && c <= U'D') || (c >= U'a' && c <= U'd');
}

// Hold or resume. The dialog lock is not held during the exchange, so the remote-BYE wait may
// take the dialog meanwhile, and a hang-up ends the wait at once.
awaitable<Status> hold_or_resume(SharedState shared, bool hold) {
    const std::string action = hold ? "hold" : "resume";
    const SipConfig& config = shared->config;

    std::string reinvite;
    std::string offer;
    std::string call_id;
    std::uint32_t cseq = 0;
    runtime::WatchReceiver<std::uint64_t> over;
    {
        auto slot = co_await shared->call.lock();
        if (!slot->has_value()) co_return CoreError::actor("no active SIP dialog");
        SipDialog& dialog = (*slot)->dialog;
        if (!dialog.confirmed) co_return CoreError::actor("cannot " + action + " before the SIP dialog is established");
        if (!(*slot)->media.session)
            co_return CoreError::actor("cannot " + action + " without an active media session");
        const std::string address = shared->local_address();
        const std::uint16_t port = (*slot)->media.session->local_port();
        offer = hold ? media::write_hold_offer(address, port, config.codecs, dialog.next_sdp_version())
                     : media::write_resume_offer(address, port, config.codecs, dialog.next_sdp_version());
        cseq = dialog.next_local_cseq();
        note_dialog(shared, dialog, DialogRecordChange::open);
        call_id = dialog.call_id;
        reinvite = write_in_dialog_request("INVITE", dialog.remote_target, dialog, cseq,
                                           MessageBody{"application/sdp", offer}, config);
        over = watch_dialog_over(shared);
    }

    Result<SipConnection> connection = co_await call_connection(shared);
    if (!connection.ok()) co_return connection.take_error();
    Result<SipRequest> sent_reinvite = SipRequest::parse(reinvite);
    Result<InDialogAnswer> exchange = co_await exchange_in_dialog(*connection, reinvite, over);
    if (!exchange.ok()) co_return exchange.take_error();
    // The call ended on our side meanwhile: the re-INVITE is dropped and nothing more is sent.
    if (exchange->call_over) co_return CoreError::actor(action + " re-INVITE dropped: the call has ended");
    if (!exchange->response) {
        co_await break_dialog(shared, call_id, true);
        co_return CoreError::actor(action + " re-INVITE not answered in time: the call is lost");
    }
    const SipResponse& response = *exchange->response;
    if (const std::optional<std::string> unsafe = unsafe_invite_response_value(response)) {
        // Its To or Contact would go into our ACK and break its lines: nothing is sent that repeats it.
        co_return CoreError::actor(action + " re-INVITE response " + std::to_string(response.status) + " unusable: " +
                                   *unsafe + " contains a control character");
    }

    if (response.status < 200 || response.status > 299) {
        // Acknowledged as every final answer to an INVITE; the call stays as it was (RFC 3261 §14.1),
        // unless the far end no longer carries it.
        std::string ack = write_reinvite_failure_ack(reinvite, response, config);
        if (!ack.empty()) {
            if (Status acked = co_await send_text(*connection, std::move(ack)); !acked.ok())
                log::warn(log_target, "failed to acknowledge refused re-INVITE", {{"error", acked.error().detail}});
        }
        if (exchange->breaks_dialog()) {
            co_await break_dialog(shared, call_id, response.status == 408);
            co_return CoreError::actor(action + " re-INVITE failed with " + std::to_string(response.status) +
                                       ": the call is lost");
        }
        co_return CoreError::actor(action + " re-INVITE failed with " + std::to_string(response.status) + " " +
                                   response.reason);
    }

    std::string ack;
    {
        auto slot = co_await shared->call.lock();
        if (!slot->has_value() || (*slot)->dialog.call_id != call_id) co_return CoreError::actor("no active SIP dialog");
        SipDialog& dialog = (*slot)->dialog;
        CallMedia& media = (*slot)->media;
        const std::string* contact = find_header(response.headers, "Contact");
        std::optional<std::string> contact_uri = contact ? name_addr_uri(*contact) : std::nullopt;
        const std::string ack_target = contact_uri && !contact_uri->empty() ? *contact_uri : dialog.remote_target;
        const std::optional<std::string> answer = sdp_body(response);
        if (answer) dialog.remote_sdp = answer;
        ack = write_in_dialog_request("ACK", ack_target, dialog, cseq, std::nullopt, config);
        media.held = hold;
        dialog.local_sdp = offer;
        // Resuming gives the user's own mute back.
        if (media.session) media.session->set_muted(media.held || media.user_muted);
        // The answer may move the far end's media or change the codec; held, we send nothing.
        Result<media::NegotiatedAudio> negotiated =
            answer ? media::negotiate("answer", *answer, config.codecs) : Result<media::NegotiatedAudio>(CoreError::actor("no SDP answer"));
        Status applied = ok_status();
        if (negotiated.ok()) {
            applied = co_await apply_remote(shared, media, std::move(negotiated).value());
        } else if (media.session && media.remote) {
            media.session->redirect(media.remote->remote.rtp_addr, media.sending());
        }
        if (!applied.ok()) log::warn(log_target, "failed to apply the re-INVITE's answer", {{"error", applied.error().detail}});
    }
    if (Status acked = co_await send_text(*connection, ack); !acked.ok()) co_return acked.take_error();
    // One ACK per 2xx: a repeat of the 2xx gets the same ACK again, and nothing else does.
    const runtime::Executor executor = co_await boost::asio::this_coro::executor;
    if (sent_reinvite.ok()) {
        if (Result<TransactionKey> key = TransactionKey::from_request(*sent_reinvite); key.ok())
            acknowledge_repeats(executor, *connection, std::move(key).value(), std::move(ack));
    }
    log::info(log_target, "hold/resume re-INVITE negotiated and acknowledged", {{"action", action}});
    co_return ok_status();
}

// The value of a BYE's Reason header when it names a cause, bounded; nothing otherwise.
std::optional<std::string> bye_reason(const SipRequest& bye) {
    constexpr std::size_t limit = 256;
    std::optional<std::string> reason = bye.header("Reason");
    if (!reason || !header_param(*reason, "cause")) return std::nullopt;
    std::string value = without_line_breaking_controls(*reason);
    if (value.size() > limit) value.resize(limit);
    return value;
}

// What the remote-BYE wait makes of one request: the RemoteHangup once the call has ended (a BYE
// of its dialog), nothing to go on waiting, an error when answering the BYE failed.
awaitable<Result<std::optional<call::Command>>> handle_during_call(SharedState shared, SipConnection connection,
                                                                   SipRequest request) {
    if (!method_is(request, "BYE")) {
        co_await answer_other_request(shared, connection, std::move(request), WaitKind::RemoteBye);
        co_return std::nullopt;
    }
    std::optional<SipCall> ended;
    {
        auto slot = co_await shared->call.lock();
        // A dialog whose 200 OK has gone out is ended by the caller's BYE even before media runs.
        const SipDialog* dialog = slot->has_value() ? &(*slot)->dialog : nullptr;
        if (dialog && (dialog->confirmed || dialog->answered) && request_in_dialog(*dialog, request)) {
            ended = std::move(*slot);
            slot->reset();
            shared->end_dialog_exchanges();
        }
    }
    if (!ended) {
        // A BYE of no dialog of ours: 481, and the call goes on.
        const std::optional<std::string> call_id = call_id_of(request);
        log::info(log_target, "refusing BYE that does not match the established SIP dialog",
                  {{"call_id", call_id.value_or("")}});
        co_await answer_other_request(shared, connection, std::move(request), WaitKind::RemoteBye);
        co_return std::nullopt;
    }
    note_dialog(shared, ended->dialog, DialogRecordChange::closed);
    std::string ok =
        write_response(200, "OK", request, ended->dialog.local_tag, local_contact(shared->config), std::nullopt);
    Status sent = co_await send_text(connection, std::move(ok));
    Status stopped = ok_status();
    if (ended->media.session) stopped = co_await ended->media.session->stop();
    if (!sent.ok()) co_return sent.take_error();
    if (!stopped.ok()) co_return stopped.take_error();
    co_return call::Command(call::cmd::RemoteHangup{bye_reason(request), std::nullopt});
}

}  // namespace

awaitable<Status> SipCallTransport::hangup() {
    SharedState shared = shared_;
    const SipConfig& config = shared->config;
    auto slot = co_await shared->call.lock();
    if (std::shared_ptr<OutboundAttempt> dialling = take_outbound(shared)) {
        // The dial ends it on the wire (CANCEL, or nothing sent yet) and drops its media; a dialog in
        // the slot now is one left by an earlier call.
        dialling->cancel();
        co_return ok_status();
    }
    if (!slot->has_value()) co_return ok_status();
    SipCall call = std::move(**slot);
    slot->reset();
    SipDialog& dialog = call.dialog;
    // A request of ours still waiting in the dialog (a re-INVITE) is dropped: the BYE goes now.
    shared->end_dialog_exchanges();

    std::string message;
    const bool bye = dialog.confirmed || dialog.answered;
    if (bye) {
        message = write_in_dialog_request("BYE", dialog.remote_target, dialog, dialog.next_local_cseq(), std::nullopt, config);
    } else if (dialog.pending_invite) {
        message = write_response(486, "Busy Here", *dialog.pending_invite, dialog.local_tag, local_contact(config),
                                 std::nullopt);
    } else {
        message = write_cancel(dialog, config);
    }

    Status sent = ok_status();
    Result<SipConnection> connection = co_await call_connection(shared);
    if (!connection.ok())
        sent = connection.take_error();
    else if (bye)
        sent = co_await send_unawaited(*connection, std::move(message));
    else
        sent = co_await send_text(*connection, std::move(message));

    // A BYE that found no connection is owed: it goes out once the line is registered again.
    note_dialog(shared, dialog, sent.ok() ? DialogRecordChange::closed : DialogRecordChange::owed);

    Status stopped = ok_status();
    if (call.media.session) stopped = co_await call.media.session->stop();

    if (!sent.ok()) {
        if (!stopped.ok())
            log::warn(log_target, "media session stop failed during hangup", {{"stop_error", stopped.error().to_string()}});
        co_return sent.take_error();
    }
    if (!stopped.ok()) co_return CoreError::actor("media session stop failed: " + stopped.error().to_string());
    co_return ok_status();
}

awaitable<Status> SipCallTransport::hold() { co_return co_await hold_or_resume(shared_, true); }

awaitable<Status> SipCallTransport::resume() { co_return co_await hold_or_resume(shared_, false); }

awaitable<Status> SipCallTransport::set_muted(bool muted) {
    SharedState shared = shared_;
    auto slot = co_await shared->call.lock();
    if (slot->has_value()) {
        CallMedia& media = (*slot)->media;
        media.user_muted = muted;
        // A held call stays muted whatever the user asks; resuming applies the user's choice.
        if (media.session) media.session->set_muted(media.user_muted || media.held);
    }
    co_return ok_status();
}

awaitable<Status> SipCallTransport::send_dtmf(char32_t digit) {
    if (!is_dtmf_digit(digit)) co_return CoreError::actor("invalid DTMF digit: " + utf8(digit));
    SharedState shared = shared_;
    const SipConfig& config = shared->config;
    auto slot = co_await shared->call.lock();
    if (!slot->has_value()) co_return CoreError::actor("no active SIP dialog");
    SipDialog& dialog = (*slot)->dialog;
    if (!dialog.confirmed) co_return CoreError::actor("cannot send DTMF before SIP dialog is established");
    if (const std::optional<std::uint8_t> payload = stream_key_payload((*slot)->media)) {
        // The key goes in our RTP stream; no INFO, no CSeq. The wait runs without the call's
        // lock: a hang-up meanwhile stops the stream, which ends it.
        const std::optional<std::uint8_t> code = media::dtmf_event_code(digit);
        runtime::OneShotReceiver<Status> sent = (*slot)->media.session->send_event(code.value_or(0), *payload);
        slot.unlock();
        std::optional<Status> outcome = co_await sent.receive();
        if (!outcome) co_return CoreError::actor("the key was not sent: the call's media stopped");
        if (outcome->ok()) log::debug(log_target, "DTMF sent as RTP events", {{"payload_type", std::to_string(*payload)}});
        co_return std::move(*outcome);
    }
    const std::uint32_t cseq = dialog.next_local_cseq();
    note_dialog(shared, dialog, DialogRecordChange::open);
    const char signal = static_cast<char>(digit >= U'a' && digit <= U'd' ? digit - U'a' + U'A' : digit);
    const std::string body = std::string("Signal=") + signal + "\r\nDuration=100\r\n";
    std::string info = write_in_dialog_request("INFO", dialog.remote_target, dialog, cseq,
                                               MessageBody{"application/dtmf-relay", body}, config);
    const std::string call_id = dialog.call_id;
    runtime::WatchReceiver<std::uint64_t> over = watch_dialog_over(shared);
    slot.unlock();

    Result<SipConnection> connection = co_await call_connection(shared);
    if (!connection.ok()) co_return connection.take_error();
    Result<InDialogAnswer> exchange = co_await exchange_in_dialog(*connection, std::move(info), over);
    if (!exchange.ok()) co_return exchange.take_error();
    if (exchange->call_over) co_return CoreError::actor("DTMF INFO dropped: the call has ended");
    if (exchange->breaks_dialog()) {
        co_await break_dialog(shared, call_id, !exchange->response || exchange->response->status == 408);
        co_return CoreError::actor("DTMF INFO not answered: the call is lost");
    }
    const SipResponse& response = *exchange->response;
    if (response.status < 200 || response.status > 299)
        co_return CoreError::actor("the far end refused the DTMF digit: " + std::to_string(response.status) + " " +
                                   response.reason);
    co_return ok_status();
}

namespace {

// How often an established call whose connection was lost tries a new one.
constexpr std::chrono::seconds kReconnectDuringCall{2};

// The established call's record, for a BYE that may have to follow a crash or a lost connection.
awaitable<void> record_established(SharedState shared) {
    auto slot = co_await shared->call.lock();
    if (slot->has_value()) note_dialog(shared, (*slot)->dialog, DialogRecordChange::open);
}

}  // namespace

namespace {

std::optional<call::cmd::RemoteHangup> take_broken(const SharedState& shared) {
    std::lock_guard lock(shared->broken_mutex);
    return std::exchange(shared->broken, std::nullopt);
}

// The next request of the connection, the end of a dialog that broke, or the time to look at the
// far end's stream, whichever comes first. Nothing once the queue has ended.
struct DuringCall {
    std::optional<SipRequest> request;
    std::optional<call::cmd::RemoteHangup> broken;
    bool queue_ended = false;
    bool check_media = false;
};

awaitable<DuringCall> next_during_call(SharedState shared, SipConnection connection, runtime::Clock& clock,
                                       runtime::TimePoint check_at) {
    runtime::WatchReceiver<std::uint64_t> over = shared->dialog_over_seen;
    auto queue = co_await connection.inbound_requests->lock();
    for (;;) {
        over.mark_seen();
        if (std::optional<call::cmd::RemoteHangup> broken = take_broken(shared)) co_return DuringCall{std::nullopt, broken, false, false};
        if (std::optional<SipRequest> request = (*queue).try_receive()) co_return DuringCall{std::move(request), std::nullopt, false, false};
        if ((*queue).is_closed()) co_return DuringCall{std::nullopt, std::nullopt, true, false};
        if (clock.now() >= check_at) co_return DuringCall{std::nullopt, std::nullopt, false, true};
        co_await runtime::wait_any((*queue).wait(), over.changed(), clock.sleep_until(check_at));
    }
}

// What a look at the far end's stream found: a change to tell the core (audio stopped or came
// again), or a far end gone (the call with `call_id` is lost).
struct MediaCheck {
    std::optional<bool> flowing;
    std::optional<std::string> lost_call_id;
};

// How long a run of port-unreachable reports may pause and still be one run: a far end's host
// rate-limits them, to about one a second.
constexpr std::chrono::seconds kUnreachablePause{3};

// Looks at the current call's stream. Only a far end that should be sending is watched: the call
// established, neither side holding it, its last description sendrecv. Any RTP it sends (comfort
// noise included) counts.
awaitable<MediaCheck> check_remote_media(SharedState shared, runtime::TimePoint now) {
    const RemoteSilenceLimits& limits = shared->options.remote_silence;
    auto slot = co_await shared->call.lock();
    MediaCheck found;
    if (!slot->has_value()) co_return found;
    const SipDialog& dialog = (*slot)->dialog;
    CallMedia& media = (*slot)->media;
    RemoteWatch& watch = media.watch;
    const bool expected = (dialog.confirmed || dialog.answered) && media.session && media.remote && !media.held &&
                          media.remote->direction == media::Direction::SendRecv;
    if (!expected) {
        // The watch starts afresh when the far end should send again; no warning stands meanwhile.
        const bool was_silent = watch.silent;
        watch = RemoteWatch{};
        if (was_silent) found.flowing = true;
        co_return found;
    }
    const media::RtpSessionState counts = media.session->counters();
    if (!watch.heard_at) {
        watch.heard_at = now;
        watch.heard = counts.rtp_heard;
        watch.unreachable = counts.port_unreachable;
    } else if (counts.rtp_heard != watch.heard) {
        watch.heard_at = now;
        watch.heard = counts.rtp_heard;
        watch.unreachable_since.reset();
        if (watch.silent) {
            watch.silent = false;
            found.flowing = true;
            log::info(log_target, "RTP from the far end again", {{"call_id", dialog.call_id}});
        }
    }
    if (counts.port_unreachable != watch.unreachable) {
        watch.unreachable = counts.port_unreachable;
        if (!watch.unreachable_since || now - watch.unreachable_at > kUnreachablePause) watch.unreachable_since = now;
        watch.unreachable_at = now;
    }
    const runtime::Duration quiet = now - *watch.heard_at;
    const bool refused = watch.unreachable_since && now - watch.unreachable_at <= kUnreachablePause &&
                         now - *watch.unreachable_since >= limits.unreachable;
    if (quiet >= limits.lost || refused) {
        log::warn(log_target, refused ? "the far end's RTP port is unreachable; the call is lost"
                                      : "no RTP from the far end for too long; the call is lost",
                  {{"call_id", dialog.call_id},
                   {"quiet_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count())}});
        found.flowing.reset();
        found.lost_call_id = dialog.call_id;
        co_return found;
    }
    if (!watch.silent && quiet >= limits.no_audio) {
        watch.silent = true;
        found.flowing = false;
        log::warn(log_target, "no RTP from the far end", {{"call_id", dialog.call_id}});
    }
    co_return found;
}

}  // namespace

awaitable<Result<call::Command>> SipCallTransport::wait_for_remote_hangup() {
    SharedState shared = shared_;
    co_await record_established(shared);
    runtime::Clock& clock = shared->options.connection.clock ? *shared->options.connection.clock : runtime::real_clock();
    // The far end's stream is looked at on a steady beat, whatever else the wait handles meanwhile.
    const runtime::Duration check_every = shared->options.remote_silence.check_every;
    runtime::TimePoint check_at = clock.now() + check_every;
    for (;;) {
        if (std::optional<call::cmd::RemoteHangup> broken = take_broken(shared)) co_return call::Command(*broken);
        Result<SipConnection> connection = co_await call_connection(shared);
        if (!connection.ok()) {
            // No way to the registrar now (it or the network went away). The call goes on, its media
            // does not pass through the registrar; its signalling comes back with a new connection.
            co_await clock.sleep_for(kReconnectDuringCall);
            continue;
        }
        for (;;) {
            DuringCall next = co_await next_during_call(shared, *connection, clock, check_at);
            if (next.broken) co_return call::Command(*next.broken);
            if (next.queue_ended) break;
            if (next.check_media) {
                check_at = std::max(check_at + check_every, clock.now());
                const MediaCheck found = co_await check_remote_media(shared, clock.now());
                // A lost call ends with a BYE, and the wait then reports it as broken.
                if (found.lost_call_id) co_await break_dialog(shared, *found.lost_call_id, true);
                if (found.flowing) co_return call::Command(call::cmd::RemoteAudio{*found.flowing});
                continue;
            }
            Result<std::optional<call::Command>> ended =
                co_await shielded(handle_during_call(shared, *connection, std::move(*next.request)));
            if (!ended.ok()) co_return ended.take_error();
            if (*ended) co_return std::move(**ended);
        }
        // The connection was lost: never taken for the far end's BYE. A hang-up meanwhile goes out
        // on the next connection, or, without one, once the line is registered again.
        log::warn(log_target, "SIP connection lost during a call; the call goes on on a new connection",
                  {{"conn_id", std::to_string(connection->conn_id)}});
    }
}

}  // namespace velmara::sip
