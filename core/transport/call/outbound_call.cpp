// The outbound call: INVITE with an SDP offer, digest retries, and on a 2xx the media start, the
// ACK and the stored dialog.

#include <string>
#include <utility>
#include <vector>

#include "core/common/log.hpp"
#include "core/media/sdp.hpp"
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
    auto slot = co_await shared->dialog.lock();
    if (!slot->has_value()) co_return;
    std::optional<std::string> refusal = refusal_of_pending_invite(**slot, shared->config);
    if (!refusal) co_return;
    log::info(log_target, "refusing the pending inbound INVITE whose dialog is replaced",
              {{"call_id", (*slot)->call_id}});
    slot->reset();
    Status sent = co_await send_text(connection, std::move(*refusal));
    if (!sent.ok())
        log::warn(log_target, "failed to refuse the replaced inbound INVITE", {{"error", sent.error().detail}});
}

// After a 2xx the dial cannot use: the answer is still acknowledged, then the call is ended, so the
// far end is not left with a call nobody carries.
awaitable<void> acknowledge_and_end(const SipConnection& connection, SipDialog& dialog, const SipConfig& config) {
    std::string ack = write_in_dialog_request("ACK", dialog.remote_target, dialog, dialog.invite_cseq, std::nullopt, config);
    if (Status sent = co_await send_text(connection, std::move(ack)); !sent.ok()) co_return;
    std::string bye =
        write_in_dialog_request("BYE", dialog.remote_target, dialog, dialog.next_local_cseq(), std::nullopt, config);
    (void)co_await send_text(connection, std::move(bye));
}

}  // namespace

awaitable<Result<std::vector<call::Command>>> SipCallTransport::dial(std::string call_id, std::string remote) {
    SharedState shared = shared_;
    const SipConfig& config = shared->config;

    // Nothing leaves for a target that could break out of the Request-URI or a header.
    if (Status checked = check_dial_target(remote); !checked.ok()) co_return checked.take_error();

    Result<SipConnection> connection = co_await call_connection(shared);
    if (!connection.ok()) co_return connection.take_error();
    co_await refuse_pending_inbound(shared, *connection);

    const std::string local_uri = "sip:" + config.username + "@" + config.domain;
    const std::string target_uri = dial_target_uri(remote, config.domain);
    const std::string local_tag = new_local_tag();

    Result<std::unique_ptr<media::MediaSession>> session = co_await shared->media->open_session();
    if (!session.ok()) co_return session.take_error();

    const std::string offer = media::write_sdp(shared->local_address(), (*session)->local_port(),
                                               media::codec_preference(config.codecs), "sendrecv");

    const InviteParams params{call_id, local_uri, target_uri, local_tag, offer, config};
    std::uint32_t cseq = 1;
    std::string invite = write_invite(params, cseq, std::nullopt);
    std::string branch = via_branch(invite).value_or("");

    Result<ResponsesWithProvisional> exchange = co_await send_request_and_wait_with_provisional(*connection, invite);
    if (!exchange.ok()) co_return exchange.take_error();
    std::vector<SipResponse> provisional = std::move(exchange->provisional);
    SipResponse final_response = std::move(exchange->final_response);

    // A final response whose values would break the lines of our ACK and later requests is unusable:
    // nothing is sent that repeats it, and the call fails.
    auto unusable = [](const SipResponse& response) -> std::optional<CoreError> {
        const std::optional<std::string> unsafe = unsafe_invite_response_value(response);
        if (!unsafe) return std::nullopt;
        return CoreError::actor("SIP INVITE response " + std::to_string(response.status) + " unusable: " + *unsafe +
                                " contains a control character");
    };
    if (auto refused = unusable(final_response)) co_return std::move(*refused);

    std::uint32_t attempts = 0;
    while ((final_response.status == 401 || final_response.status == 407) &&
           attempts < config.invite_auth_max_attempts) {
        ++attempts;
        log::info(log_target, "retrying outbound INVITE after SIP auth challenge",
                  {{"call_id", call_id},
                   {"attempt", std::to_string(attempts)},
                   {"status", std::to_string(final_response.status)},
                   {"stale", challenge_is_stale(final_response) ? "true" : "false"}});
        Status acked = co_await send_text(*connection, write_non2xx_ack(final_response, params, cseq, branch));
        if (!acked.ok()) co_return acked.take_error();
        Result<AuthorizationHeader> authorization = answer_challenge(config, final_response, "INVITE", target_uri);
        if (!authorization.ok()) co_return authorization.take_error();
        ++cseq;
        invite = write_invite(params, cseq, *authorization);
        branch = via_branch(invite).value_or("");
        exchange = co_await send_request_and_wait_with_provisional(*connection, invite);
        if (!exchange.ok()) co_return exchange.take_error();
        for (SipResponse& response : exchange->provisional) provisional.push_back(std::move(response));
        final_response = std::move(exchange->final_response);
        if (auto refused = unusable(final_response)) co_return std::move(*refused);
    }

    if (final_response.status < 200 || final_response.status > 299) {
        Status acked = co_await send_text(*connection, write_non2xx_ack(final_response, params, cseq, branch));
        if (!acked.ok()) co_return acked.take_error();
        co_return CoreError::actor("SIP INVITE failed with " + std::to_string(final_response.status) + " " +
                                   final_response.reason);
    }

    // Provisional responses have no effect of their own: the core hears ringing and connected together.
    std::vector<call::Command> follow_ups{call::cmd::RemoteRinging{}};

    SipDialog dialog;
    dialog.call_id = call_id;
    dialog.local_uri = local_uri;
    dialog.remote_uri = target_uri;
    dialog.local_tag = local_tag;
    dialog.invite_uri = target_uri;
    dialog.invite_branch = branch;
    dialog.route_set = outbound_route_set(final_response);
    if (const std::string* to = find_header(final_response.headers, "To")) dialog.remote_tag = header_param(*to, "tag");
    const std::string* contact = find_header(final_response.headers, "Contact");
    const std::optional<std::string> contact_uri = contact ? name_addr_uri(*contact) : std::nullopt;
    const bool has_contact = contact_uri && !contact_uri->empty();
    dialog.remote_target = has_contact ? *contact_uri : target_uri;
    dialog.remote_sdp = sdp_body(final_response);
    dialog.local_sdp = offer;
    dialog.local_cseq = cseq;
    dialog.invite_cseq = cseq;

    if (dialog.remote_sdp) {
        Result<media::RemoteMedia> remote_media = media::parse_sdp("answer", *dialog.remote_sdp, config.codecs);
        Status started = remote_media.ok() ? ok_status() : Status(remote_media.error());
        if (started.ok()) started = co_await (*session)->start(remote_media->rtp_addr, remote_media->payload_type);
        if (!started.ok()) {
            co_await acknowledge_and_end(*connection, dialog, config);
            co_return started.take_error();
        }
    } else {
        log::warn(log_target, "SIP 200 OK had no SDP answer; media not started", {{"call_id", call_id}});
    }
    if (!has_contact)
        log::warn(log_target, "SIP 200 OK for outbound INVITE had no Contact; ACK falls back to dialed remote URI",
                  {{"call_id", call_id}});

    dialog.media_session = std::move(*session);
    dialog.confirmed = true;

    std::string ack = write_in_dialog_request("ACK", dialog.remote_target, dialog, dialog.invite_cseq, std::nullopt, config);
    if (Status acked = co_await send_text(*connection, std::move(ack)); !acked.ok()) co_return acked.take_error();

    {
        auto slot = co_await shared->dialog.lock();
        co_await store_dialog(slot, std::move(dialog), *connection, config);
    }
    follow_ups.push_back(call::cmd::RemoteAnswered{});
    co_return follow_ups;
}

}  // namespace velmara::sip
