#pragma once
// The SIP side of the calls of one line: the one implementation of the call core's CallTransport.
//
// A SipCallTransport holds the line's settings, the media factory, the current call (its SIP dialog
// and, beside it, its media) and the connection its calls use: its own, opened on first use, or the registration connection
// it was built on. An operation that finds the connection closed opens one of its own, which then
// stays. No operation closes a connection; the transport closes the one it opened itself when it
// is destroyed (its call core released), and leaves a connection it was built on to its owner.
//
// Outbound: dial (INVITE with digest retries, the far end's ringing told as it comes, ACK, media
// start; a hang-up meanwhile cancels it), hang-up (BYE, CANCEL or 486),
// hold and resume by re-INVITE, mute, DTMF by INFO, and the wait for the far end's BYE, which also
// answers the far end's offers inside the call (its hold, resume or media move: the media follows).
// Inbound: the wait for an INVITE (answered 180; refused at once with 420 or 488 when the call could
// not work), answer (200 with the SDP answer to the offer, or with our offer when the INVITE had
// none, whose answer the ACK brings; media start), reject (486), and the wait for the caller's
// CANCEL (200, then 487). A new INVITE while a call is being set up or in progress gets 486 Busy
// Here, and the core is told of its caller once (a repeat of that INVITE is refused again, untold).
//
// The three waits run on the call core's watcher tasks, which are aborted at any await point when
// the call state moves on. They leave the transport consistent: a request taken off the connection's
// queue is always handled to the end, and every message goes out whole, on a task of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/call/call_transport.hpp"
#include "core/call/core_handle.hpp"
#include "core/media/session/media_session.hpp"
#include "core/transport/dialog.hpp"
#include "core/transport/net/sip_connection.hpp"
#include "core/transport/sip_config.hpp"

namespace velmara::sip {

// The local IPv4 address that the default route leaves from, for SDP bodies: "0.0.0.0" when there
// is none, when it is a loopback address, or when anything fails. Sends nothing.
std::string local_ipv4();

// How long an outbound call may ring without anything more from the far end before we cancel it
// (a proxy's Timer C in RFC 3261 is of the same order). Each provisional response starts it again.
inline constexpr std::chrono::minutes kRingingLimit{3};

// How long the far end of a connected call that should be sending (neither side holds it) may send
// no RTP before the core is told that no audio comes, and before the call counts as lost; and how
// long its RTP port may keep answering with ICMP port unreachable before the call counts as lost.
struct RemoteSilenceLimits {
    std::chrono::milliseconds no_audio{10000};
    std::chrono::milliseconds lost{60000};
    std::chrono::milliseconds unreachable{10000};
    // How often the far end's stream is looked at.
    std::chrono::milliseconds check_every{1000};
};

struct SipCallOptions {
    // How the transport's own connections are made and timed (tests: a fake network and clock).
    ConnectionOptions connection;
    // The address written into SDP bodies; empty: local_ipv4().
    std::function<std::string()> local_address;
    // Told of the established call's dialog, so that its BYE can follow a crash or a lost
    // connection: open once the call is established and again after each new request in it, then
    // closed or owed. Called on the transport's tasks with the dialog locked; keep it short.
    std::function<void(const DialogRecord&, DialogRecordChange)> on_dialog_record;
    // Told when the far end puts the call on hold (true: it takes no audio from us, so we send
    // none) and when it takes it off (false). Called on the transport's tasks; keep it short.
    std::function<void(bool held)> on_remote_hold;
    RemoteSilenceLimits remote_silence;
};

// What the transport knows of the current call, for tests and diagnostics.
struct SipDialogInfo {
    std::string call_id;
    std::string local_tag;
    std::string remote_target;
    std::vector<std::string> route_set;
    std::optional<std::string> remote_tag;
    std::optional<std::string> remote_sdp;
    std::optional<std::string> local_sdp;
    std::uint32_t local_cseq = 0;
    std::uint32_t invite_cseq = 0;
    std::uint64_t sdp_version = 0;
    bool pending_invite = false;
    bool has_media = false;
    bool confirmed = false;
    bool answered = false;
    bool held = false;
    bool user_muted = false;
    bool remote_hold = false;  // the far end holds the call
    bool sending = false;      // our stream may send now
    std::optional<media::SocketAddress> remote_rtp;  // where our stream goes
};

class SipCallTransport final : public call::CallTransport {
public:
    // A transport that opens its own connection when an operation first needs one. No I/O here.
    SipCallTransport(SipConfig config, std::shared_ptr<media::MediaFactory> media, SipCallOptions options = {});

    // A transport on a live connection (the registration connection), so that INVITEs sent to the
    // registered contact reach it. No I/O here.
    static std::unique_ptr<SipCallTransport> on_shared_connection(SipConnection connection, SipConfig config,
                                                                  std::shared_ptr<media::MediaFactory> media,
                                                                  SipCallOptions options = {});

    ~SipCallTransport() override;
    SipCallTransport(const SipCallTransport&) = delete;
    SipCallTransport& operator=(const SipCallTransport&) = delete;

    // Told of each new caller refused with 486 while a call is being set up or in progress.
    void on_busy_refused(call::BusyRefused refused) override;
    call::Async<call::DialOutcome> dial(std::string call_id, std::string remote, call::DialRinging ringing) override;
    call::Async<Status> answer() override;
    call::Async<Result<std::vector<call::Command>>> answer_with_follow_ups() override;
    call::Async<Status> reject() override;
    call::Async<Status> hangup() override;
    call::Async<Status> hold() override;
    call::Async<Status> resume() override;
    call::Async<Status> set_muted(bool muted) override;
    call::Async<Status> send_dtmf(char32_t digit) override;
    call::Async<Result<call::Command>> wait_for_remote_hangup() override;
    call::Async<Result<call::Command>> wait_for_inbound_invite() override;
    call::Async<Result<bool>> wait_for_inbound_cancel() override;

    // The current call's dialog, if any.
    call::Async<std::optional<SipDialogInfo>> dialog_info() const;
    // The conn_id of the connection in the slot, if any.
    call::Async<std::optional<std::uint64_t>> connection_id() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace velmara::sip
