/*
 * Builds each outgoing SIP message as one string: a start line, header lines each ended by CR LF,
 * then Content-Length, the empty line and any body. The public writers share small
 * anonymous-namespace helpers for the Via, the dialog's To and From, Authorization, Allow and
 * Supported, and the message ending, and they call them in a fixed header order.
 * RegisterParams::from_config draws its branch and From tag once, so every write_register of the
 * same params repeats them. write_invite and write_in_dialog_request draw a new branch on each
 * call, while write_non2xx_ack and write_cancel reuse a branch the caller supplies. write_response
 * copies the request's headers after stripping line-breaking control characters.
 */
#include "core/transport/sip_writers.hpp"

#include <initializer_list>

#include "core/transport/dialog.hpp"
#include "core/common/random_token.hpp"
#include "core/common/text_rules.hpp"

namespace velmara::sip {
namespace {

constexpr std::string_view kCrLf = "\r\n";

// Appends one line made of `parts`, ended by CR LF.
void line(std::string& out, std::initializer_list<std::string_view> parts) {
    // Parts are joined with no separator, so callers supply their own spaces and punctuation. For
    // example, {"CSeq: ", "7", " INVITE"} appends "CSeq: 7 INVITE" followed by CR LF.
    for (std::string_view part : parts) out.append(part);
    out.append(kCrLf);
}

// Plain base-10 text, used for the CSeq, Expires and Content-Length numbers.
std::string decimal(std::uint64_t value) { return std::to_string(value); }

// Content-Type and Content-Length (or "Content-Length: 0"), the empty line and the body.
void finish_request(std::string& out, const std::optional<MessageBody>& body) {
    // Content-Length counts the bytes of body->text, so a 120-byte SDP gives "Content-Length:
    // 120". The lone CR LF that follows is the empty line ending the header section, and requests
    // add nothing after the body.
    if (body) {
        line(out, {"Content-Type: ", body->content_type});
        line(out, {"Content-Length: ", decimal(body->text.size())});
        out.append(kCrLf);
        out.append(body->text);
    } else {
        // Without a body the header is still written, with 0, and the empty line then ends the
        // message.
        line(out, {"Content-Length: 0"});
        out.append(kCrLf);
    }
}

// What we take inside a call and which extensions we support: none.
void capability_lines(std::string& out) {
    line(out, {"Allow: ", kAllowedMethods});
    // Because kSupportedOptions is empty, this writes "Supported:" with no trailing space. A
    // non-empty list would get one space after the colon.
    line(out, {"Supported:", kSupportedOptions.empty() ? "" : " ", kSupportedOptions});
}

void start_request(std::string& out, std::string_view method, std::string_view request_uri,
                   std::size_t body_size) {
    // Reserves room for the usual headers plus the body, so the many appends rarely reallocate.
    // The 640 is only a capacity hint and does not limit the message length.
    out.reserve(640 + body_size);
    line(out, {method, " ", request_uri, " SIP/2.0"});
}

// The caller's branch is written unchanged, so it must already carry its prefix. The CANCEL and
// the non-2xx ACK rely on this to reuse the INVITE's branch.
void via_line(std::string& out, const SipConfig& config, std::string_view branch) {
    line(out, {"Via: SIP/2.0/", via_transport_label(config.transport), " ", config.via_host,
               ";branch=", branch, ";rport"});
}

void fresh_via_line(std::string& out, const SipConfig& config) {
    // A new token is drawn on each call, so two messages written from the same inputs get
    // different branches. The branch is not returned, so a caller that needs it must read it from
    // the written text.
    std::string token = random_hex16();
    line(out, {"Via: SIP/2.0/", via_transport_label(config.transport), " ", config.via_host,
               ";branch=z9hG4bK", token, ";rport"});
}

void dialog_to_line(std::string& out, const SipDialog& dialog) {
    // While remote_tag is empty, the To line carries no tag parameter.
    if (dialog.remote_tag) {
        line(out, {"To: <", dialog.remote_uri, ">;tag=", *dialog.remote_tag});
    } else {
        line(out, {"To: <", dialog.remote_uri, ">"});
    }
}

void dialog_from_line(std::string& out, const SipDialog& dialog) {
    line(out, {"From: <", dialog.local_uri, ">;tag=", dialog.local_tag});
}

void authorization_line(std::string& out, const std::optional<AuthorizationHeader>& authorization) {
    // Written only when an authorization is given. The header name is taken from the
    // AuthorizationHeader itself.
    if (authorization) line(out, {authorization->name, ": ", authorization->value});
}

}  // namespace

std::string_view via_transport_label(TransportKind transport) {
    // Every kind other than Tls maps to WS.
    return transport == TransportKind::Tls ? "TLS" : "WS";
}

std::string_view contact_transport_param(TransportKind transport) {
    return transport == TransportKind::Tls ? "tls" : "ws";
}

std::string line_contact_uri(const SipConfig& config) {
    std::string uri = "sip:";
    uri += config.username;
    uri += '@';
    uri += config.contact_host;
    uri += ";transport=";
    uri += contact_transport_param(config.transport);
    return uri;
}

std::string write_request(std::string_view method, std::string_view request_uri,
                          const std::vector<std::string>& header_lines,
                          std::optional<MessageBody> body) {
    std::string out;
    start_request(out, method, request_uri, body ? body->text.size() : 0);
    // Each header line is written verbatim, in the given order, between the start line and the
    // body fields.
    for (const std::string& header : header_lines) line(out, {header});
    finish_request(out, body);
    return out;
}

RegisterParams RegisterParams::from_config(const SipConfig& config, std::string call_id, std::uint32_t cseq,
                                           std::optional<AuthorizationHeader> authorization) {
    RegisterParams params;
    params.username = config.username;
    params.domain = config.domain;
    params.contact_uri = line_contact_uri(config);
    // Push parameters are added only when push settings exist. pn-tok prefixes the token with I-
    // on iOS and A- on any other platform, so token abc on iOS gives pn-tok I-abc, pn41-tok abc
    // and pn41-type apple.
    if (config.push) {
        const PushConfig& push = *config.push;
        bool ios = push.platform == PushPlatform::Ios;
        params.contact_params = {
            {"reg-id", "1"},
            {"app-id", push.app_id},
            {"pn-tok", (ios ? "I-" : "A-") + push.push_token},
            {"pn-type", push.pn_type},
            {"pn41-tok", push.push_token},
            {"pn41-type", ios ? "apple" : "firebase"},
        };
    }
    params.via_host = config.via_host;
    params.user_agent = config.user_agent;
    params.call_id = std::move(call_id);
    // The branch and tag are drawn here, once per RegisterParams. A caller that needs a new branch
    // or tag must build new params.
    params.branch = "z9hG4bK" + random_hex16();
    params.from_tag = "velmara-" + random_hex16();
    params.authorization = std::move(authorization);
    params.transport_label = std::string(via_transport_label(config.transport));
    params.expires = config.expires;
    params.cseq = cseq;
    return params;
}

// Each pair becomes ";name=value", in order, so {{reg-id,1},{app-id,x}} gives
// ";reg-id=1;app-id=x". An empty vector gives an empty string.
std::string contact_params_text(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string text;
    for (const auto& [name, value] : params) {
        text += ';';
        text += name;
        text += '=';
        text += value;
    }
    return text;
}

std::string write_register(const RegisterParams& p) {
    std::string aor = "sip:" + p.username + "@" + p.domain;
    // The same number goes into both the Contact's expires parameter and the Expires header.
    std::string expires = decimal(p.expires);
    std::string out;
    start_request(out, "REGISTER", "sip:" + p.domain, 0);
    line(out, {"Via: SIP/2.0/", p.transport_label, " ", p.via_host, ";branch=", p.branch, ";rport"});
    line(out, {"Max-Forwards: 70"});
    line(out, {"To: <", aor, ">"});
    line(out, {"From: <", aor, ">;tag=", p.from_tag});
    line(out, {"Call-ID: ", p.call_id});
    line(out, {"CSeq: ", decimal(p.cseq), " REGISTER"});
    authorization_line(out, p.authorization);
    line(out, {"Contact: <", p.contact_uri, ">;expires=", expires, contact_params_text(p.contact_params)});
    line(out, {"Expires: ", expires});
    line(out, {"User-Agent: ", p.user_agent});
    finish_request(out, std::nullopt);
    return out;
}

std::string write_invite(const InviteParams& p, std::uint32_t cseq,
                         const std::optional<AuthorizationHeader>& authorization) {
    std::string out;
    start_request(out, "INVITE", p.remote_uri, p.sdp_offer.size());
    fresh_via_line(out, p.config);
    line(out, {"Max-Forwards: 70"});
    line(out, {"To: <", p.remote_uri, ">"});
    line(out, {"From: <", p.local_uri, ">;tag=", p.local_tag});
    line(out, {"Call-ID: ", p.call_id});
    line(out, {"CSeq: ", decimal(cseq), " INVITE"});
    authorization_line(out, authorization);
    line(out, {"Contact: <", line_contact_uri(p.config), ">"});
    capability_lines(out);
    line(out, {"User-Agent: ", p.config.user_agent});
    // The offer is always sent as application/sdp. Even an empty offer gets a Content-Type line,
    // with Content-Length 0.
    finish_request(out, MessageBody{"application/sdp", p.sdp_offer});
    return out;
}

std::string write_non2xx_ack(const SipResponse& response, const InviteParams& p, std::uint32_t cseq,
                             std::string_view branch) {
    std::optional<std::string> tag;
    // The To tag is taken from the final response. Without a To header or a tag parameter, the
    // ACK's To carries no tag.
    if (const std::string* to = find_header(response.headers, "To")) tag = header_param(*to, "tag");
    std::string out;
    // The ACK uses the INVITE's Request-URI, and the caller passes the INVITE's branch and CSeq
    // number, so the ACK stays in the INVITE's transaction.
    start_request(out, "ACK", p.remote_uri, 0);
    via_line(out, p.config, branch);
    line(out, {"Max-Forwards: 70"});
    if (tag) {
        line(out, {"To: <", p.remote_uri, ">;tag=", *tag});
    } else {
        line(out, {"To: <", p.remote_uri, ">"});
    }
    line(out, {"From: <", p.local_uri, ">;tag=", p.local_tag});
    line(out, {"Call-ID: ", p.call_id});
    line(out, {"CSeq: ", decimal(cseq), " ACK"});
    line(out, {"User-Agent: ", p.config.user_agent});
    finish_request(out, std::nullopt);
    return out;
}

std::string write_cancel(const SipDialog& dialog, const SipConfig& config) {
    std::string out;
    // The Request-URI, branch and CSeq number all come from the stored INVITE; only the method
    // name becomes CANCEL.
    start_request(out, "CANCEL", dialog.invite_uri, 0);
    via_line(out, config, dialog.invite_branch);
    line(out, {"Max-Forwards: 70"});
    dialog_to_line(out, dialog);
    dialog_from_line(out, dialog);
    line(out, {"Call-ID: ", dialog.call_id});
    line(out, {"CSeq: ", decimal(dialog.invite_cseq), " CANCEL"});
    line(out, {"User-Agent: ", config.user_agent});
    finish_request(out, std::nullopt);
    return out;
}

std::string write_in_dialog_request(std::string_view method, std::string_view request_uri,
                                    const SipDialog& dialog, std::uint32_t cseq,
                                    std::optional<MessageBody> body, const SipConfig& config) {
    std::string out;
    start_request(out, method, request_uri, body ? body->text.size() : 0);
    // Every in-dialog request gets a new branch, while the CSeq number comes from the caller, for
    // example from next_local_cseq.
    fresh_via_line(out, config);
    line(out, {"Max-Forwards: 70"});
    dialog_to_line(out, dialog);
    dialog_from_line(out, dialog);
    line(out, {"Call-ID: ", dialog.call_id});
    // The method name is repeated in CSeq, so BYE with 8 gives "CSeq: 8 BYE".
    line(out, {"CSeq: ", decimal(cseq), " ", method});
    line(out, {"Contact: <", line_contact_uri(config), ">"});
    // One Route line is written per route_set entry, in stored order; an empty set writes none.
    for (const std::string& route : dialog.route_set) line(out, {"Route: ", route});
    // Only a re-INVITE carries the Allow and Supported lines.
    if (method == "INVITE") capability_lines(out);
    line(out, {"User-Agent: ", config.user_agent});
    finish_request(out, body);
    return out;
}

std::string write_response(std::uint16_t status, std::string_view reason, const SipRequest& request,
                           std::string_view to_tag, std::string_view contact_uri,
                           std::optional<MessageBody> body, const std::vector<std::string>& extra_lines) {
    constexpr std::string_view kUnknownParty = "<sip:unknown@invalid>";
    // The request's values are repeated without the control characters that would break our lines
    // (the parser keeps a bare CR or LF inside a value).
    auto copied = [](const std::string* value, std::string_view otherwise) {
        return value ? without_line_breaking_controls(*value) : std::string(otherwise);
    };
    // Missing headers get fallbacks, so the response always has From, To, Call-ID and CSeq lines.
    // A request without CSeq, for example, is answered with "CSeq: 1 INVITE".
    const std::string from = copied(find_header(request.headers, "From"), kUnknownParty);
    const std::string to = copied(find_header(request.headers, "To"), kUnknownParty);
    const std::string call_id = copied(find_header(request.headers, "Call-ID"), "missing-call-id");
    const std::string cseq = copied(find_header(request.headers, "CSeq"), "1 INVITE");
    // A tag the request already carries is never replaced.
    bool add_tag = !to_tag.empty() && !header_param(to, "tag");

    std::string out;
    out.reserve(640 + (body ? body->text.size() : 0));
    // Status 180 with reason Ringing gives "SIP/2.0 180 Ringing".
    line(out, {"SIP/2.0 ", decimal(status), " ", reason});
    bool any_via = false;
    // Every Via is copied, in request order and with controls stripped. header_name_matches
    // decides which header names count as Via.
    for (const SipHeader& header : request.headers) {
        if (!header_name_matches(header.name, "Via")) continue;
        line(out, {"Via: ", without_line_breaking_controls(header.value)});
        any_via = true;
    }
    // A request without any Via still gets one Via line, with a placeholder host.
    if (!any_via) line(out, {"Via: SIP/2.0/WS unknown"});
    if (add_tag) {
        line(out, {"To: ", to, ";tag=", to_tag});
    } else {
        line(out, {"To: ", to});
    }
    line(out, {"From: ", from});
    line(out, {"Call-ID: ", call_id});
    line(out, {"CSeq: ", cseq});
    line(out, {"Contact: <", contact_uri, ">"});
    // Record-Route values are copied in request order, after the Contact line.
    for (const SipHeader& header : request.headers) {
        if (header_name_matches(header.name, "Record-Route"))
            line(out, {"Record-Route: ", without_line_breaking_controls(header.value)});
    }
    // A 2xx says what the far end may send us in the dialog (RFC 3261 §13.3.1.4).
    if (status >= 200 && status <= 299) capability_lines(out);
    // Extra lines are also stripped of line-breaking controls before they are written.
    for (const std::string& extra : extra_lines) line(out, {without_line_breaking_controls(extra)});
    if (body) {
        line(out, {"Content-Type: ", body->content_type});
        line(out, {"Content-Length: ", decimal(body->text.size())});
        out.append(kCrLf);
        out.append(body->text);
        // Responses end with CR LF after the body; Content-Length counts the body alone.
        out.append(kCrLf);
    } else {
        line(out, {"Content-Length: 0"});
        out.append(kCrLf);
    }
    return out;
}

}  // namespace velmara::sip
