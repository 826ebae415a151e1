/*
 * Builds dialog state for inbound INVITEs, screens INVITE and response values for line-breaking
 * control characters before a dialog takes them in, and turns dialogs into DialogRecords that can
 * outlive the call. A ringing outbound INVITE is recorded with its Request-URI, Via sent-by,
 * branch and CSeq. From those, recorded_invite rebuilds just enough of a SipDialog and SipConfig
 * that write_recorded_cancel and write_recorded_non2xx_ack repeat the INVITE's own Via, even when
 * sent on another connection. write_recorded_bye instead uses an established dialog's target,
 * tags, route set and CSeq.
 */
#include "core/transport/dialog.hpp"

#include "core/common/random_token.hpp"
#include "core/transport/sip_config.hpp"
#include "core/transport/sip_writers.hpp"
#include "core/common/text_rules.hpp"

namespace velmara::sip {

// Falls back to 1 when CSeq is absent, has no first token, or its number fails parse_unsigned
// within kMaxU32.
std::uint32_t inbound_invite_cseq(const SipRequest& invite) {
    const std::string* cseq = find_header(invite.headers, "CSeq");
    if (cseq == nullptr) return 1;
    std::string_view rest = *cseq;
    std::string_view token;
    if (!next_token(rest, token)) return 1;
    UnsignedParse number = parse_unsigned(token, kMaxU32);
    return number.ok() ? static_cast<std::uint32_t>(number.value) : 1;
}

// Reuses the branch of the Via that find_header yields; without a branch, draws a new one that
// starts with the RFC 3261 magic cookie.
std::string inbound_invite_branch(const SipRequest& invite) {
    if (const std::string* via = find_header(invite.headers, "Via")) {
        if (auto branch = header_param(*via, "branch")) return *branch;
    }
    return "z9hG4bK" + random_hex16();
}

// A caller's route set is the 2xx's Record-Route values in reverse order, so {A, B} becomes {B,
// A}.
std::vector<std::string> outbound_route_set(const SipResponse& ok) {
    std::vector<std::string> routes = header_values(ok.headers, "Record-Route");
    return {routes.rbegin(), routes.rend()};
}

namespace {

// Every value of a header that may repeat (Via, Record-Route).
std::optional<std::string> unsafe_header(const std::vector<SipHeader>& headers, std::string_view name) {
    // Returns the header's name rather than its value, so a caller can report which field it
    // rejected.
    for (const std::string& value : header_values(headers, name))
        if (has_line_breaking_control(value)) return std::string(name);
    return std::nullopt;
}

// The first value of a header, the one the call uses.
std::optional<std::string> unsafe_first(const std::vector<SipHeader>& headers, std::string_view name) {
    const std::string* value = find_header(headers, name);
    if (value && has_line_breaking_control(*value)) return std::string(name);
    return std::nullopt;
}

// Only the URI inside Contact is checked; a Contact that yields no URI counts as clean here.
std::optional<std::string> unsafe_contact(const std::vector<SipHeader>& headers) {
    const std::string* contact = find_header(headers, "Contact");
    const std::optional<std::string> uri = contact ? name_addr_uri(*contact) : std::nullopt;
    if (uri && has_line_breaking_control(*uri)) return std::string("Contact");
    return std::nullopt;
}

}  // namespace

// Checks run in a fixed order and return the first offending field name; nullopt means every
// checked value passed.
std::optional<std::string> unsafe_inbound_invite_value(const SipRequest& invite) {
    if (has_line_breaking_control(invite.uri)) return std::string("Request-URI");
    if (auto unsafe = unsafe_header(invite.headers, "Via")) return unsafe;
    for (std::string_view name : {"From", "To", "Call-ID", "CSeq"})
        if (auto unsafe = unsafe_first(invite.headers, name)) return unsafe;
    if (auto unsafe = unsafe_contact(invite.headers)) return unsafe;
    return unsafe_header(invite.headers, "Record-Route");
}

std::optional<std::string> unsafe_invite_response_value(const SipResponse& response) {
    if (auto unsafe = unsafe_first(response.headers, "To")) return unsafe;
    if (auto unsafe = unsafe_contact(response.headers)) return unsafe;
    return unsafe_header(response.headers, "Record-Route");
}

SipDialog inbound_dialog(const SipRequest& invite, std::string call_id, const SipConfig& config) {
    SipDialog dialog;
    dialog.call_id = std::move(call_id);
    // Drawn first, as the 180 that carries it is written before the rest is needed.
    dialog.local_tag = "velmara-" + random_hex16();

    const std::string* from = find_header(invite.headers, "From");
    std::optional<std::string> from_uri = from ? name_addr_uri(*from) : std::nullopt;
    // "unknown" stands in when From is missing or holds an empty URI.
    dialog.remote_uri = from_uri && !from_uri->empty() ? *from_uri : "unknown";
    // remote_tag stays unset when From is absent or carries no tag.
    if (from) dialog.remote_tag = header_param(*from, "tag");

    const std::string* contact = find_header(invite.headers, "Contact");
    std::optional<std::string> contact_uri = contact ? name_addr_uri(*contact) : std::nullopt;
    // An empty target would make every later request unroutable; the From URI is the better guess.
    dialog.remote_target = contact_uri && !contact_uri->empty() ? *contact_uri : dialog.remote_uri;

    dialog.local_uri = "sip:" + config.username + "@" + config.domain;
    dialog.local_cseq = inbound_invite_cseq(invite);
    dialog.invite_cseq = dialog.local_cseq;
    dialog.invite_uri = invite.uri;
    dialog.invite_branch = inbound_invite_branch(invite);
    // An inbound INVITE's Record-Route values are kept in received order, unlike
    // outbound_route_set, which reverses them.
    dialog.route_set = header_values(invite.headers, "Record-Route");
    dialog.pending_invite = invite;
    dialog.confirmed = false;
    return dialog;
}

// Only dialogs that are confirmed or answered and have a remote tag get a record; the ringing
// field is left as nullopt.
std::optional<DialogRecord> dialog_record(const SipDialog& dialog) {
    if (!(dialog.confirmed || dialog.answered) || !dialog.remote_tag) return std::nullopt;
    return DialogRecord{dialog.call_id,   dialog.local_uri, dialog.remote_uri, dialog.remote_target,
                        dialog.local_tag, *dialog.remote_tag, dialog.route_set, dialog.local_cseq, std::nullopt};
}

DialogRecord ringing_record(const SipDialog& invite, const std::string& via_sent_by) {
    DialogRecord record{invite.call_id, invite.local_uri, invite.remote_uri, "", invite.local_tag, "",
                        invite.route_set, invite.invite_cseq, std::nullopt};
    record.ringing = RingingInvite{invite.invite_uri, via_sent_by, invite.invite_branch, invite.invite_cseq};
    return record;
}

namespace {

// The INVITE's dialog as a CANCEL or an ACK of a non-2xx repeats it, and the line's configuration
// with the INVITE's Via sent-by (another run's, drawn anew for each).
std::pair<SipDialog, SipConfig> recorded_invite(const DialogRecord& record, const SipConfig& config) {
    SipDialog dialog;
    dialog.call_id = record.call_id;
    dialog.local_uri = record.local_uri;
    dialog.remote_uri = record.remote_uri;
    dialog.local_tag = record.local_tag;
    dialog.route_set = record.route_set;
    // A copy of the line's configuration in which only via_host may change, to the recorded
    // sent-by.
    SipConfig sent_with = config;
    if (record.ringing) {
        dialog.invite_uri = record.ringing->request_uri;
        dialog.invite_branch = record.ringing->branch;
        dialog.invite_cseq = record.ringing->cseq;
        sent_with.via_host = record.ringing->via_sent_by;
    }
    return {std::move(dialog), std::move(sent_with)};
}

}  // namespace

std::string write_recorded_cancel(const DialogRecord& record, const SipConfig& config) {
    const auto [dialog, sent_with] = recorded_invite(record, config);
    std::string cancel = write_cancel(dialog, sent_with);
    // The INVITE's own Route lines, should it have had any (RFC 3261 9.1).
    std::string routes;
    // Each recorded route becomes one header line, e.g. "<sip:p;lr>" gives "Route:
    // <sip:p;lr>\r\n", inserted right after the Max-Forwards line.
    for (const std::string& route : record.route_set) routes += "Route: " + route + "\r\n";
    const std::string after = "Max-Forwards: 70\r\n";
    if (const auto at = cancel.find(after); !routes.empty() && at != std::string::npos)
        cancel.insert(at + after.size(), routes);
    return cancel;
}

std::string write_recorded_non2xx_ack(const DialogRecord& record, const SipResponse& response, const SipConfig& config) {
    const auto [dialog, sent_with] = recorded_invite(record, config);
    const InviteParams params{dialog.call_id, dialog.local_uri, dialog.remote_uri, dialog.local_tag, "", sent_with};
    // The recorded branch and CSeq tie the ACK to the INVITE transaction that the non-2xx
    // answered.
    return write_non2xx_ack(response, params, dialog.invite_cseq, dialog.invite_branch);
}

std::string write_recorded_bye(const DialogRecord& record, const SipConfig& config) {
    SipDialog dialog;
    dialog.call_id = record.call_id;
    dialog.local_uri = record.local_uri;
    dialog.remote_uri = record.remote_uri;
    dialog.remote_target = record.remote_target;
    dialog.local_tag = record.local_tag;
    dialog.remote_tag = record.remote_tag;
    dialog.route_set = record.route_set;
    dialog.local_cseq = record.local_cseq;
    dialog.confirmed = true;
    // The dialog is rebuilt as confirmed, and the BYE goes to the recorded remote target with a
    // CSeq from next_local_cseq, starting from the recorded local_cseq.
    return write_in_dialog_request("BYE", record.remote_target, dialog, dialog.next_local_cseq(), std::nullopt, config);
}

}  // namespace velmara::sip
