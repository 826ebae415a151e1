#pragma once
// The interface through which the call core drives SIP signalling for one call at a time. The
// SIP layer implements it; tests use a scripted fake.
//
// Every operation is a coroutine that the core awaits on its own runtime. The actor runs a dial on a
// task of its own, and hold, resume and DTMF one after another on another task, and awaits the
// other operations one at a time, while watcher tasks run the three waits beside it, so operations
// may run concurrently with one another: a hang-up in particular comes while a dial or a hold still
// waits for its answer. A watcher is aborted whenever the call state
// moves on: its wait is then abandoned at whatever await point it is parked in (the co_await
// throws operation_aborted and the frame unwinds), and the transport must stay consistent. Failures
// are values (CoreError, as a rule CoreError::Actor); an operation never throws otherwise.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/call/command.hpp"
#include "core/common/error.hpp"

namespace velmara::call {

template <class T>
using Async = boost::asio::awaitable<T>;

// Told by a dial, on its own task, as soon as the far end rings (a provisional response other than
// 100 Trying); at most once per dial.
using DialRinging = std::function<void()>;

// How a dial ended. Answered: `follow_ups` holds RemoteAnswered, after RemoteRinging when the ringing
// was not told already. Otherwise the error says why; `sip_status` is the final response that
// refused the INVITE, when one did.
struct DialOutcome {
    Result<std::vector<Command>> follow_ups;
    std::optional<std::uint16_t> sip_status = std::nullopt;
};

// A caller refused with 486 Busy Here because another call was being set up or in progress: the
// new call never rang, so the person learns of it only as a missed call.
struct BusyRefusal {
    std::string call_id;  // the refused INVITE's Call-ID
    std::string remote;   // as InboundRinging has it: the user part of the caller's address
    std::optional<std::string> display_name;
    std::chrono::system_clock::time_point at;
    bool operator==(const BusyRefusal&) const = default;
};

// Told once per refused caller (a repeat of its INVITE is refused again but not told again). Called
// on the transport's tasks; it must return at once and must not throw.
using BusyRefused = std::function<void(BusyRefusal)>;

class CallTransport {
public:
    virtual ~CallTransport() = default;

    // Installs whom to tell of callers refused as busy; the core sets it once, before any operation.
    virtual void on_busy_refused(BusyRefused refused) = 0;

    // Places the outbound call; completes when the INVITE transaction has ended. The call counts as
    // being dialled from the moment dial() is called (before its awaitable first runs), so a
    // hangup() that follows ends it: the INVITE is cancelled (or never sent), and a 200 that still
    // comes is acknowledged and answered with BYE. Such a dial ends with an error.
    virtual Async<DialOutcome> dial(std::string call_id, std::string remote, DialRinging ringing) = 0;

    // Answers the pending inbound INVITE without follow-ups. The call core never calls it.
    virtual Async<Status> answer() = 0;

    // Answers the pending inbound INVITE (200 OK, media start); its follow-up commands, an empty
    // list once the answer has completed.
    virtual Async<Result<std::vector<Command>>> answer_with_follow_ups() = 0;

    // Refuses the pending inbound INVITE with 486 Busy Here.
    virtual Async<Status> reject() = 0;

    // Ends the call on the SIP side (BYE, CANCEL or 486, as the dialog stands) and stops its media.
    // Never waits for the far end; a call still being dialled is cancelled by its dial.
    virtual Async<Status> hangup() = 0;

    // The re-INVITEs that put the call on hold and take it off.
    virtual Async<Status> hold() = 0;
    virtual Async<Status> resume() = 0;

    virtual Async<Status> set_muted(bool muted) = 0;

    // One DTMF digit in the dialog; the core does not judge the character. Fails when the digit did
    // not go (the far end refused it).
    virtual Async<Status> send_dtmf(char32_t digit) = 0;

    // Completes with RemoteHangup when the other side ends the established dialog with a BYE or the
    // call broke under it, or with RemoteAudio when audio from the far end stops or comes again
    // (the core then waits again).
    virtual Async<Result<Command>> wait_for_remote_hangup() = 0;

    // Completes when a new inbound INVITE has been answered with 180 Ringing: InboundRinging.
    virtual Async<Result<Command>> wait_for_inbound_invite() = 0;

    // Completes when the caller cancelled the ringing inbound INVITE (true), or when the
    // inbound-request queue ended first (false).
    virtual Async<Result<bool>> wait_for_inbound_cancel() = 0;
};

}  // namespace velmara::call
