#pragma once
// Client transactions: send one request on a live connection and wait for its final response.
// The requester registers a waiter in the connection's table before it sends; the read loop
// completes it when a response with the same transaction key arrives.
//
// The connection is taken by value (a cheap handle), so the wait never refers back to the caller's.
// Any final status is a success (the caller judges 401, 486, 503...). The 30 s limit runs from
// the end of the send to the final response, so it also bounds the ringing of an INVITE. A waiter
// that gives up (time-out, duplicate key, or its caller abandoning it) removes its own entry.
// Every request of ours that is answered goes through here: REGISTER, INVITE, CANCEL and the
// requests inside a call (re-INVITE, BYE, INFO).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/transport/net/sip_connection.hpp"
#include "core/transport/sip_message.hpp"

namespace velmara::sip {

// The final response; provisional responses are dropped. Errors: the request's parse or key
// error (nothing sent), "duplicate pending SIP transaction: {key}" (not sent), the send's error,
// "SIP WebSocket closed before response", "SIP response waiter dropped", "SIP request timed out".
boost::asio::awaitable<Result<SipResponse>> send_request_and_wait(SipConnection connection, std::string request);

struct ResponsesWithProvisional {
    std::vector<SipResponse> provisional;  // in arrival order, before the final one
    SipResponse final_response;
};

// The same, with every provisional response that arrived before the final one, handed over only
// together with it.
boost::asio::awaitable<Result<ResponsesWithProvisional>> send_request_and_wait_with_provisional(
    SipConnection connection, std::string request);

// A client transaction seen response by response, for a caller that acts on provisional responses
// as they come (an INVITE: show ringing, send a CANCEL) and keeps its own time. Its entry leaves
// the connection's table when the object goes; a response that comes later is dropped by the read
// loop.
class ClientTransaction {
public:
    // Registers the waiter, then sends the request. Errors as send_request_and_wait's before its wait:
    // the request's parse or key error and the duplicate key (nothing sent), the send's error.
    static boost::asio::awaitable<Result<ClientTransaction>> start(SipConnection connection, std::string request);

    // Registers a waiter for `key` without sending anything: for a response the far end repeats
    // after its transaction has ended here (a retransmitted 2xx to an INVITE). Error: the duplicate key.
    static Result<ClientTransaction> expect(const SipConnection& connection, const TransactionKey& key);

    ClientTransaction(ClientTransaction&&) noexcept;
    ClientTransaction& operator=(ClientTransaction&&) noexcept;
    ~ClientTransaction();

    // Completes once take() has something (or the connection ended); takes nothing, so it is safe
    // inside a select.
    boost::asio::awaitable<void> wait();

    // The next response in arrival order: each provisional one, then the final one; the failure that
    // ended the connection ("SIP WebSocket closed before response", "SIP response waiter dropped");
    // nothing while nothing new has come. Nothing more after the final response or a failure.
    std::optional<Result<SipResponse>> take();

    struct State;

private:
    explicit ClientTransaction(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmara::sip
