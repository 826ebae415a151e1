// The outbound call: INVITE with an SDP offer, digest retries, the far end's ringing told as it
// comes, and on a 2xx the media start, the ACK and the stored dialog. A hang-up while it rings
// cancels the INVITE.

#include <string>
#include <utility>
#include <vector>

#include "core/common/log.hpp"
#include "core/media/sdp.hpp"
#include "core/runtime/select.hpp"
#include "core/transport/call/call_internals.hpp"
#include "core/transport/digest.hpp"
#include "core/transport/net/client_transaction.hpp"
#include "core/transport/sip_writers.hpp"

namespace velmara::sip {

using boost::asio::awaitable;
using namespace call_detail;

namespace {

std::optional<std::string> via_branch(const std::string& request_text) {
    Result<SipRequest> parsed = SipRequest::parse(request_text);
    if (!parsed.ok()) return std::nullopt;
    const std::string* via = find_header(parsed->headers, "Via");
    if (via == nullptr) return std::nullopt;
    return header_param(*via, "branch");
}

// Refuses a pending inbound INVITE left ringing by a call the core no longer shows: the dial
// replaces its dialog, and a caller must not ring on without a final answer.
awaitable<void> refuse_pending_inbound(SharedState shared, SipConnection connection) {
    auto slot = co_await shared->call.lock();
    if (!slot->has_value()) co_return;
    std::optional<std::string> refusal = refusal_of_pending_invite((*slot)->dialog, shared->config);
    if (!refusal) co_return;
    log::info(log_target, "refusing the pending inbound INVITE whose dialog is replaced",
              {{"call_id", (*slot)->dialog.call_id}});
    slot->reset();
    Status sent = co_await send_text(connection, std::move(*refusal));
    if (!sent.ok())
        log::warn(log_target, "failed to refuse the replaced inbound INVITE", {{"error", sent.error().detail}});
}

// After a 2xx the call cannot use: the answer is still acknowledged, then the call is ended, so the
// far end is not left with a call nobody carries.
awaitable<void> acknowledge_and_end(const SipConnection& connection, SipDialog& dialog, const SipConfig& config) {
    std::string ack = write_in_dialog_request("ACK", dialog.remote_target, dialog, dialog.invite_cseq, std::nullopt, config);
    if (Status sent = co_await send_text(connection, std::move(ack)); !sent.ok()) co_return;
    std::string bye =
        write_in_dialog_request("BYE", dialog.remote_target, dialog, dialog.next_local_cseq(), std::nullopt, config);
    (void)co_await send_text(connection, std::move(bye));
}

// Takes the dial's attempt out of the transport, unless a hang-up took it or a newer dial replaced it.
void release_outbound(const SharedState& shared, const std::shared_ptr<OutboundAttempt>& attempt) {
    std::lock_guard lock(shared->outbound_mutex);
    if (shared->outbound == attempt) shared->outbound.reset();
}

// Releases the dial's attempt however the dial ends.
class OutboundSlot {
public:
    OutboundSlot(SharedState shared, std::shared_ptr<OutboundAttempt> attempt)
        : shared_(std::move(shared)), attempt_(std::move(attempt)) {}
    OutboundSlot(const OutboundSlot&) = delete;
    OutboundSlot& operator=(const OutboundSlot&) = delete;
    ~OutboundSlot() { release_outbound(shared_, attempt_); }

private:
    SharedState shared_;
    std::shared_ptr<OutboundAttempt> attempt_;
};

call::DialOutcome failed(CoreError error, std::optional<std::uint16_t> sip_status = std::nullopt) {
    return {std::move(error), sip_status};
}

const char* const cancelled_text = "SIP INVITE cancelled by hang-up";

// One dial from its first INVITE to the end of its last INVITE transaction.
class OutboundDial {
public:
    OutboundDial(SharedState shared, std::shared_ptr<OutboundAttempt> attempt, std::string call_id,
                 call::DialRinging ringing)
        : shared_(std::move(shared)),
          config_(shared_->config),
          attempt_(std::move(attempt)),
          call_id_(std::move(call_id)),
          ringing_(std::move(ringing)) {}

    awaitable<call::DialOutcome> run(std::string remote);
    // The INVITE no longer rings: its record goes unless the answered call's replaced it.
    void forget_ringing();

private:
    // Waits for the final response of the INVITE in `invite`, acting on what comes meanwhile: the
    // first ringing is told, a hang-up sends a CANCEL once a provisional response has come (RFC 3261
    // §9.1), and the limits below end a transaction that hears nothing more.
    awaitable<Result<SipResponse>> final_response(ClientTransaction& invite);
    awaitable<void> send_cancel();
    // What the INVITE said of the dialog: the base of its CANCEL and of the answered call's dialog.
    SipDialog invite_dialog() const;
    bool ended_by_us() const { return attempt_->cancelled() || unanswered_; }
    // How a dial ended by a hang-up or by our own ringing limit ends.
    call::DialOutcome ended_by_us_outcome() const;
    awaitable<call::DialOutcome> answered(SipResponse ok);
    // The INVITE rings: what its CANCEL takes is kept outside the process, so that a run that ends
    // while it rings can have the next one cancel it.
    void note_ringing();

    SharedState shared_;
    const SipConfig& config_;
    std::shared_ptr<OutboundAttempt> attempt_;
    std::string call_id_;
    call::DialRinging ringing_;
    SipConnection connection_;
    std::unique_ptr<media::MediaSession> session_;
    std::string local_uri_;
    std::string target_uri_;
    std::string local_tag_;
    std::string offer_;
    std::uint32_t cseq_ = 1;
    std::string branch_;
    bool ringing_told_ = false;
    // Our own ringing limit passed and the INVITE was cancelled for it.
    bool unanswered_ = false;
    // The INVITE's CANCEL went out (or failed to: it is not tried again).
    bool cancel_sent_ = false;
    // The CANCEL's own transaction, kept so its 200 has a home.
    std::optional<ClientTransaction> cancel_;
    // The record of the ringing INVITE, while it is kept.
    std::optional<DialogRecord> ringing_record_;
};

void OutboundDial::note_ringing() {
    if (!shared_->options.on_dialog_record) return;
    // Once per INVITE: an authenticated retry is another transaction.
    DialogRecord record = ringing_record(invite_dialog(), config_.via_host);
    if (ringing_record_ == record) return;
    ringing_record_ = std::move(record);
    shared_->options.on_dialog_record(*ringing_record_, DialogRecordChange::open);
}

void OutboundDial::forget_ringing() {
    if (!ringing_record_) return;
    shared_->options.on_dialog_record(*ringing_record_, DialogRecordChange::closed);
    ringing_record_.reset();
}

call::DialOutcome OutboundDial::ended_by_us_outcome() const {
    if (attempt_->cancelled()) return failed(CoreError::actor(cancelled_text));
    // As a proxy's Timer C would answer: 408 Request Timeout, the far end did not answer.
    return failed(CoreError::actor("SIP INVITE not answered within " + std::to_string(kRingingLimit.count()) + " min"),
                  408);
}

awaitable<Result<SipResponse>> OutboundDial::final_response(ClientTransaction& invite) {
    runtime::Clock& clock = connection_.clock();
    runtime::WatchReceiver<bool> cancellation = attempt_->cancellation();
    bool provisional_seen = false;
    // Until a provisional response: the transaction limit (RFC 3261's Timer B). Once the far end
    // rings it rings on, as long as something keeps coming within the ringing limit (Timer C);
    // after our CANCEL, the transaction limit again for the final response.
    runtime::TimePoint deadline = clock.now() + kTransactionLimit;
    for (;;) {
        while (std::optional<Result<SipResponse>> next = invite.take()) {
            if (!next->ok()) co_return next->take_error();
            if (next->value().status >= 200) co_return std::move(*next).value();
            provisional_seen = true;
            if (!cancel_sent_) {
                deadline = clock.now() + kRingingLimit;
                if (!attempt_->cancelled()) note_ringing();
            }
            if (next->value().status > 100 && ringing_ && !ringing_told_ && !attempt_->cancelled()) {
                ringing_told_ = true;
                ringing_();
            }
        }
        const bool cancelled = cancellation.mark_seen();
        if (cancelled && provisional_seen && !cancel_sent_) {
            co_await send_cancel();
            deadline = clock.now() + kTransactionLimit;
        }
        // The call is over for the person: its media stops now, after the CANCEL left, since
        // closing the audio devices may take the audio system a while.
        if (cancelled) session_.reset();
        if (clock.now() >= deadline) {
            if (!provisional_seen || cancel_sent_) co_return CoreError::actor("SIP request timed out");
            log::info(log_target, "cancelling outbound INVITE that rang without an answer", {{"call_id", call_id_}});
            unanswered_ = true;
            co_await send_cancel();
            deadline = clock.now() + kTransactionLimit;
            continue;
        }
        if (cancelled)
            co_await runtime::wait_any(invite.wait(), clock.sleep_until(deadline));
        else
            co_await runtime::wait_any(invite.wait(), cancellation.changed(), clock.sleep_until(deadline));
    }
}

SipDialog OutboundDial::invite_dialog() const {
    SipDialog invite;
    invite.call_id = call_id_;
    invite.local_uri = local_uri_;
    invite.remote_uri = target_uri_;
    invite.local_tag = local_tag_;
    invite.invite_uri = target_uri_;
    invite.invite_branch = branch_;
    invite.invite_cseq = cseq_;
    return invite;
}

awaitable<void> OutboundDial::send_cancel() {
    cancel_sent_ = true;
    Result<ClientTransaction> sent = co_await ClientTransaction::start(connection_, write_cancel(invite_dialog(), config_));
    if (!sent.ok()) {
        log::warn(log_target, "failed to send CANCEL for outbound INVITE",
                  {{"call_id", call_id_}, {"error", sent.error().detail}});
        co_return;
    }
    cancel_.emplace(std::move(sent).value());
    log::info(log_target, "outbound INVITE cancelled", {{"call_id", call_id_}});
}

awaitable<call::DialOutcome> OutboundDial::run(std::string remote) {
    // Nothing leaves for a target that could break out of the Request-URI or a header.
    if (Status checked = check_dial_target(remote); !checked.ok()) co_return failed(checked.take_error());
    if (attempt_->cancelled()) co_return failed(CoreError::actor(cancelled_text));

    Result<SipConnection> connection = co_await call_connection(shared_);
    if (!connection.ok()) co_return failed(connection.take_error());
    connection_ = std::move(connection).value();
    co_await refuse_pending_inbound(shared_, connection_);
    // What broke before belongs to an earlier call.
    shared_->clear_broken();

    local_uri_ = "sip:" + config_.username + "@" + config_.domain;
    target_uri_ = dial_target_uri(remote, config_.domain);
    local_tag_ = new_local_tag();

    Result<std::unique_ptr<media::MediaSession>> session = co_await shared_->media->open_session();
    if (!session.ok()) co_return failed(session.take_error());
    session_ = std::move(session).value();
    offer_ = media::write_sdp(shared_->local_address(), session_->local_port(), media::codec_preference(config_.codecs),
                              "sendrecv");
    // A hang-up before the INVITE leaves: nothing goes on the wire.
    if (attempt_->cancelled()) co_return failed(CoreError::actor(cancelled_text));

    const InviteParams params{call_id_, local_uri_, target_uri_, local_tag_, offer_, config_};
    std::optional<AuthorizationHeader> authorization;
    std::uint32_t attempts = 0;
    for (;;) {
        std::string invite = write_invite(params, cseq_, authorization);
        branch_ = via_branch(invite).value_or("");
        Result<ClientTransaction> transaction = co_await ClientTransaction::start(connection_, std::move(invite));
        if (!transaction.ok()) co_return failed(transaction.take_error());
        Result<SipResponse> final_response = co_await this->final_response(*transaction);
        if (!final_response.ok()) co_return failed(final_response.take_error());
        SipResponse response = std::move(final_response).value();

        // A final response whose values would break the lines of our ACK and later requests is
        // unusable: nothing is sent that repeats it, and the call fails.
        if (const std::optional<std::string> unsafe = unsafe_invite_response_value(response)) {
            co_return failed(CoreError::actor("SIP INVITE response " + std::to_string(response.status) +
                                              " unusable: " + *unsafe + " contains a control character"));
        }
        if (response.status >= 200 && response.status <= 299) co_return co_await answered(std::move(response));

        Status acked = co_await send_text(connection_, write_non2xx_ack(response, params, cseq_, branch_));
        if (!acked.ok()) co_return failed(acked.take_error());
        if (ended_by_us()) co_return ended_by_us_outcome();
        const bool challenge = response.status == 401 || response.status == 407;
        if (!challenge || attempts >= config_.invite_auth_max_attempts) {
            co_return failed(CoreError::actor("SIP INVITE failed with " + std::to_string(response.status) + " " +
                                              response.reason),
                             response.status);
        }
        ++attempts;
        log::info(log_target, "retrying outbound INVITE after SIP auth challenge",
                  {{"call_id", call_id_},
                   {"attempt", std::to_string(attempts)},
                   {"status", std::to_string(response.status)},
                   {"stale", challenge_is_stale(response) ? "true" : "false"}});
        Result<AuthorizationHeader> answer = answer_challenge(config_, response, "INVITE", target_uri_);
        if (!answer.ok()) co_return failed(answer.take_error());
        authorization = std::move(answer).value();
        ++cseq_;
    }
}

awaitable<call::DialOutcome> OutboundDial::answered(SipResponse ok) {
    // The far end answered without ringing first: the core hears ringing and connected together.
    std::vector<call::Command> follow_ups;
    if (!ringing_told_) follow_ups.push_back(call::cmd::RemoteRinging{});

    SipDialog dialog = invite_dialog();
    dialog.route_set = outbound_route_set(ok);
    if (const std::string* to = find_header(ok.headers, "To")) dialog.remote_tag = header_param(*to, "tag");
    const std::string* contact = find_header(ok.headers, "Contact");
    const std::optional<std::string> contact_uri = contact ? name_addr_uri(*contact) : std::nullopt;
    const bool has_contact = contact_uri && !contact_uri->empty();
    dialog.remote_target = has_contact ? *contact_uri : target_uri_;
    dialog.remote_sdp = sdp_body(ok);
    dialog.local_sdp = offer_;
    dialog.local_cseq = cseq_;

    // A 200 racing our CANCEL (or coming after a hang-up before any ringing): the far end answered
    // a call that is over, so it is acknowledged and ended at once, never connected.
    if (ended_by_us()) {
        log::info(log_target, "ending outbound call answered after it was cancelled", {{"call_id", call_id_}});
        co_await acknowledge_and_end(connection_, dialog, config_);
        co_return ended_by_us_outcome();
    }

    CallMedia media;
    if (dialog.remote_sdp) {
        Result<media::NegotiatedAudio> negotiated = media::negotiate("answer", *dialog.remote_sdp, config_.codecs);
        Status started = negotiated.ok() ? ok_status() : Status(negotiated.error());
        if (started.ok() && session_) {
            const media::RemoteMedia& target = negotiated->remote;
            session_->redirect(target.rtp_addr, negotiated->we_may_send());
            started = co_await session_->start(target.rtp_addr, target.payload_type);
        }
        if (started.ok()) media.remote = std::move(negotiated).value();
        if (!started.ok()) {
            co_await acknowledge_and_end(connection_, dialog, config_);
            co_return failed(started.take_error());
        }
    } else {
        log::warn(log_target, "SIP 200 OK had no SDP answer; media not started", {{"call_id", call_id_}});
    }
    if (!has_contact)
        log::warn(log_target, "SIP 200 OK for outbound INVITE had no Contact; ACK falls back to dialed remote URI",
                  {{"call_id", call_id_}});

    media.session = std::move(session_);
    dialog.confirmed = true;

    std::string ack = write_in_dialog_request("ACK", dialog.remote_target, dialog, dialog.invite_cseq, std::nullopt, config_);
    {
        // Decided under the dialog lock, where a hang-up looks: cancelled by now, the call ends here;
        // otherwise the stored dialog is what the hang-up will find.
        auto slot = co_await shared_->call.lock();
        if (attempt_->cancelled()) {
            slot.unlock();
            co_await acknowledge_and_end(connection_, dialog, config_);
            co_return failed(CoreError::actor(cancelled_text));
        }
        if (Status acked = co_await send_text(connection_, ack); !acked.ok()) co_return failed(acked.take_error());
        // One ACK per 2xx: a repeat of the 2xx gets the same ACK again.
        const runtime::Executor executor = co_await boost::asio::this_coro::executor;
        acknowledge_repeats(executor, connection_, TransactionKey{branch_, cseq_, "INVITE"}, std::move(ack));
        SipCall call{std::move(dialog), std::move(media)};  // named: see store_call's other caller
        co_await store_call(slot, std::move(call), connection_, config_);
        // Kept from here on: a crash or a lost connection may leave its BYE owed.
        if (slot->has_value()) {
            // The same call's record: it replaces the ringing INVITE's.
            ringing_record_.reset();
            note_dialog(shared_, (*slot)->dialog, DialogRecordChange::open);
            tell_remote_hold(shared_, (*slot)->media);
        }
        release_outbound(shared_, attempt_);
    }
    follow_ups.push_back(call::cmd::RemoteAnswered{});
    co_return call::DialOutcome{std::move(follow_ups)};
}

awaitable<call::DialOutcome> dial_call(SharedState shared, std::shared_ptr<OutboundAttempt> attempt,
                                       std::string call_id, std::string remote, call::DialRinging ringing) {
    OutboundSlot slot(shared, attempt);
    OutboundDial dial(shared, std::move(attempt), std::move(call_id), std::move(ringing));
    call::DialOutcome outcome = co_await dial.run(std::move(remote));
    dial.forget_ringing();
    co_return outcome;
}

}  // namespace

// Not a coroutine: the call counts as being dialled from this call on, so a hang-up right after
// finds it even before the dial's first step has run.
awaitable<call::DialOutcome> SipCallTransport::dial(std::string call_id, std::string remote,
                                                    call::DialRinging ringing) {
    auto attempt = std::make_shared<OutboundAttempt>();
    std::shared_ptr<OutboundAttempt> replaced;
    {
        std::lock_guard lock(shared_->outbound_mutex);
        replaced = std::exchange(shared_->outbound, attempt);
    }
    // A dial the core no longer shows (its call ended without a hang-up) must not ring on.
    if (replaced) replaced->cancel();
    return dial_call(shared_, std::move(attempt), std::move(call_id), std::move(remote), std::move(ringing));
}

}  // namespace velmara::sip
