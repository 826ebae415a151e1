#pragma once
// Every SIP message the line sends, written whole as one text: REGISTER, the outbound INVITE and
// the ACK of its non-2xx answers, CANCEL, requests inside a dialog, and responses. Lines end
// CR LF and values are inserted unchanged. The writers never fail and never send, and they log
// nothing, so an Authorization value only ever reaches the message it belongs to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/transport/digest.hpp"
#include "core/transport/sip_config.hpp"
#include "core/transport/sip_message.hpp"

namespace velmara::sip {

struct SipDialog;

// The methods we take inside a call, for the Allow header of our INVITEs and 2xx responses.
inline constexpr std::string_view kAllowedMethods = "INVITE, ACK, CANCEL, BYE, UPDATE, INFO, OPTIONS, NOTIFY";
// The option tags of the Supported header of our INVITEs and 2xx responses.
inline constexpr std::string_view kSupportedOptions = "";

// An optional message body: its content type and its text.
struct MessageBody {
    std::string_view content_type;
    std::string_view text;
};

// Everything one REGISTER needs. The owner may change `expires` before writing (0 unregisters).
struct RegisterParams {
    std::string username;
    std::string domain;
    std::string contact_uri;
    std::vector<std::pair<std::string, std::string>> contact_params;  // empty without push settings
    std::string via_host;
    std::string user_agent;
    std::string call_id;
    std::string branch;    // "z9hG4bK" + random_hex16, new for every RegisterParams
    std::string from_tag;  // "velmara-" + random_hex16, new for every RegisterParams
    std::optional<AuthorizationHeader> authorization;
    std::string transport_label;  // "WS" or "TLS"
    std::uint32_t expires = 0;
    std::uint32_t cseq = 0;

    // Copies the line's settings, draws the branch and From tag, and keeps the given Call-ID,
    // CSeq number and authorization.
    static RegisterParams from_config(const SipConfig& config, std::string call_id, std::uint32_t cseq,
                                      std::optional<AuthorizationHeader> authorization);
};

// One outbound INVITE and the ACK of its non-2xx answers. Borrows everything it names.
struct InviteParams {
    std::string_view call_id;
    std::string_view local_uri;
    std::string_view remote_uri;
    std::string_view local_tag;
    std::string_view sdp_offer;
    const SipConfig& config;
};

// "WS" for Ws, "TLS" for Tls.
std::string_view via_transport_label(TransportKind transport);
// "ws" for Ws, "tls" for Tls.
std::string_view contact_transport_param(TransportKind transport);
// "sip:{username}@{contact_host};transport={ws|tls}".
std::string line_contact_uri(const SipConfig& config);

// The start line, the header lines in order, Content-Type and Content-Length, the empty line and
// the body.
std::string write_request(std::string_view method, std::string_view request_uri,
                          const std::vector<std::string>& header_lines,
                          std::optional<MessageBody> body);

// ";name=value" for each pair, concatenated.
std::string contact_params_text(const std::vector<std::pair<std::string, std::string>>& params);

std::string write_register(const RegisterParams& params);

// A fresh Via branch each time; read it back from the text with SipRequest::parse.
std::string write_invite(const InviteParams& params, std::uint32_t cseq,
                         const std::optional<AuthorizationHeader>& authorization);

// The ACK of a non-2xx final response to the INVITE: the INVITE's own branch (given whole, with its
// "z9hG4bK" prefix) and the response's To tag.
std::string write_non2xx_ack(const SipResponse& response, const InviteParams& params, std::uint32_t cseq,
                             std::string_view branch);

// CANCEL of the dialog's INVITE: its Request-URI, branch and CSeq number.
std::string write_cancel(const SipDialog& dialog, const SipConfig& config);

// BYE, INFO, re-INVITE and the ACK of a 2xx, with a fresh Via branch and the route set.
std::string write_in_dialog_request(std::string_view method, std::string_view request_uri,
                                    const SipDialog& dialog, std::uint32_t cseq,
                                    std::optional<MessageBody> body, const SipConfig& config);

// A response to `request`: its Via, From, To, Call-ID, CSeq and Record-Route copied (with
// fallbacks when missing), `to_tag` added to a To without a tag (empty means none), then
// `extra_lines` ("Name: value" each) before the body.
std::string write_response(std::uint16_t status, std::string_view reason, const SipRequest& request,
                           std::string_view to_tag, std::string_view contact_uri,
                           std::optional<MessageBody> body, const std::vector<std::string>& extra_lines = {});

}  // namespace velmara::sip
