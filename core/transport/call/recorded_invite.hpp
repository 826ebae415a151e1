#pragma once
// The INVITE of an earlier program run that ended while it rang: cancelled from the next run, once
// its line has a connection again.

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/runtime/clock.hpp"
#include "core/transport/dialog.hpp"
#include "core/transport/net/sip_connection.hpp"
#include "core/transport/sip_config.hpp"

namespace velmara::sip {

// How long the INVITE's own final answer is awaited after the CANCEL's: the far end may have
// answered meanwhile.
inline constexpr std::chrono::seconds kRecordedInviteAnswerWindow{4};

// Sends the CANCEL of the recorded ringing INVITE (`record.ringing` set) and waits for its answer
// (any final answer, or none within the transaction limit: there is nothing more to cancel). Should
// the INVITE's final answer reach this connection within `answer_window` after, a 2xx (the far end
// answered meanwhile) is acknowledged and its call ended with BYE, and any other answer is
// acknowledged. Fails only when the CANCEL could not go out.
boost::asio::awaitable<Status> cancel_recorded_invite(SipConnection connection, DialogRecord record, SipConfig config,
                                                      runtime::Duration answer_window = kRecordedInviteAnswerWindow);

}  // namespace velmara::sip
