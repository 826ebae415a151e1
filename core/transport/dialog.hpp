#pragma once
// The SIP dialog of the one call a call transport carries: what every later request and response
// of the call must repeat, the pending inbound INVITE and the SDP bodies of its offers and answers.
// The call's media is not here: the call transport keeps it beside the dialog.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transport/sip_message.hpp"

namespace velmara::sip {

struct SipConfig;

struct SipDialog {
    std::string call_id;
    std::string local_uri;      // From of our requests, To of our responses
    std::string remote_uri;     // To of our requests
    std::string remote_target;  // Request-URI of our requests inside the dialog
    std::string local_tag;
    std::string invite_uri;     // a CANCEL reuses it
    std::string invite_branch;  // a CANCEL reuses it
    std::vector<std::string> route_set;  // one Route line each, in this order
    std::optional<std::string> remote_tag;
    std::optional<std::string> remote_sdp;
    std::optional<SipRequest> pending_invite;  // an inbound INVITE answered with 180
    std::uint32_t local_cseq = 1;   // a new request in the dialog takes local_cseq + 1 and stores it
    std::uint32_t invite_cseq = 1;  // a CANCEL and the ACK of a 2xx use it
    bool confirmed = false;
    // The o= version of the latest SDP we wrote in this dialog: the first offer or answer is 0,
    // and every re-offer must rise above it (RFC 3264), so hold and resume take next_sdp_version().
    std::uint64_t sdp_version = 0;
    // The SDP we last sent in this dialog and the far end accepted (offer, answer or re-offer):
    // what a re-INVITE or UPDATE from the far end is answered with.
    std::optional<std::string> local_sdp;
    // Our last 2xx carried an offer (the far end's INVITE had none): its ACK brings the answer.
    bool offer_pending = false;
    // Our 200 OK to the pending INVITE has gone out: from then on the call ends with a BYE.
    bool answered = false;

    // The CSeq number for a new request inside the dialog, stored before it is used.
    std::uint32_t next_local_cseq() { return ++local_cseq; }
    // The o= version for a new offer, stored before it is used.
    std::uint64_t next_sdp_version() { return ++sdp_version; }
};

// The CSeq number of an inbound INVITE: the first token of its first CSeq header as an unsigned
// 32-bit decimal number (an optional leading '+'); 1 when there is none or it does not read.
std::uint32_t inbound_invite_cseq(const SipRequest& invite);

// The Via branch of an inbound INVITE, or a fresh "z9hG4bK" branch when its first Via has none.
std::string inbound_invite_branch(const SipRequest& invite);

// The route set of an outbound dialog: the 2xx's Record-Route values, last header line first.
std::vector<std::string> outbound_route_set(const SipResponse& ok);

// Values the peer sent that a call keeps for its later requests or repeats in its responses must
// not break our lines (text_rules' has_line_breaking_control). These name the first such value that
// does, or nothing:
// - of an inbound INVITE: the Request-URI, every Via, From, To, Call-ID, CSeq, the Contact URI and
//   every Record-Route;
// - of a final response to one of our INVITEs: To (its tag goes into our ACK and the dialog), the
//   Contact URI (the dialog's target) and every Record-Route (the route set).
std::optional<std::string> unsafe_inbound_invite_value(const SipRequest& invite);
std::optional<std::string> unsafe_invite_response_value(const SipResponse& response);

// The dialog of an inbound INVITE with the given Call-ID, unconfirmed, with the INVITE pending and
// a fresh local tag.
SipDialog inbound_dialog(const SipRequest& invite, std::string call_id, const SipConfig& config);

// What a CANCEL of an outbound INVITE must repeat so that the proxy matches it to the INVITE's
// transaction (RFC 3261 9.1): its Request-URI, its top Via (sent-by and branch) and CSeq number.
struct RingingInvite {
    std::string request_uri;
    std::string via_sent_by;
    std::string branch;
    std::uint32_t cseq = 1;
    bool operator==(const RingingInvite&) const = default;
};

// What ending an established dialog takes once its program or its connection is gone: kept outside
// the process while a call is connected, so that a BYE can still follow a crash or a lost line.
// While an outbound call still rings, the record is of its INVITE instead (`ringing`): no remote
// target or tag yet, and a CANCEL, not a BYE, ends it.
struct DialogRecord {
    std::string call_id;
    std::string local_uri;
    std::string remote_uri;
    std::string remote_target;
    std::string local_tag;
    std::string remote_tag;
    std::vector<std::string> route_set;
    std::uint32_t local_cseq = 1;  // the last CSeq number used; a BYE takes the next
    std::optional<RingingInvite> ringing;
    bool operator==(const DialogRecord&) const = default;
};

// What became of an established dialog: open (its record new or updated), closed (its BYE sent or
// the far end's answered), owed (the call ended without its BYE: there was no connection for it).
enum class DialogRecordChange { open, closed, owed };

// The record of an established dialog (confirmed, or answered by us); nothing before that.
std::optional<DialogRecord> dialog_record(const SipDialog& dialog);

// The record of an outbound INVITE that rings (the dialog as the INVITE made it, sent with the Via
// sent-by `via_sent_by`).
DialogRecord ringing_record(const SipDialog& invite, const std::string& via_sent_by);

// The BYE that ends the recorded dialog, with the CSeq number after the record's.
std::string write_recorded_bye(const DialogRecord& record, const SipConfig& config);

// The CANCEL of a recorded ringing INVITE (`record.ringing` set): the INVITE's Request-URI, top Via,
// From, To, Call-ID, CSeq number and Route lines.
std::string write_recorded_cancel(const DialogRecord& record, const SipConfig& config);

// The ACK of a non-2xx final answer to a recorded ringing INVITE: hop by hop, on the INVITE's Via.
std::string write_recorded_non2xx_ack(const DialogRecord& record, const SipResponse& response, const SipConfig& config);

}  // namespace velmara::sip
