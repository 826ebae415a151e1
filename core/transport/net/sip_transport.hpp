#pragma once
// The byte streams that carry SIP for one line: SIP over WebSocket (one SIP message per WebSocket
// message) or SIP over TLS (messages delimited by their Content-Length). A connector opens the
// stream and hands back its two ends: a shared sender that writes whole messages and an owned
// receiver that reads them one at a time.
//
// Every operation is a coroutine for the core runtime and may be awaited from any task: the
// stream's own strand runs the socket work, so a send never waits for a read in progress and the
// one reader never waits for a send. Failures are CoreError::Actor with fixed texts ("SIP TLS
// send failed: ...", "SIP WebSocket closed before response", ...). Aborting the awaiting task
// cancels the operation at its await point, as with every wait of the runtime.
//
// TLS (wss and SIP over TLS) always verifies the server: the certificate chain against the
// operating system's trust store (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR
// apply), the host name or IP address, TLS 1.2 or newer; the server name goes out as SNI.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/common/error.hpp"
#include "core/transport/net/tls_framing.hpp"
#include "core/transport/sip_config.hpp"

namespace velmara::sip {

// The peer ended the stream between two messages.
struct EndOfStream {
    bool operator==(const EndOfStream&) const = default;
};

// What one receive yields: one whole SIP message as text, a message refused for its size
// (OversizedMessage, tls_framing.hpp), or the end of the stream.
using Received = std::variant<std::string, OversizedMessage, EndOfStream>;

// Writes to one stream. Shared by every part that sends on the connection.
class SipSender {
public:
    virtual ~SipSender() = default;

    // Writes one whole message and flushes it. Messages from concurrent callers never interleave:
    // each holds the stream's write lock from the first byte to the flush.
    virtual boost::asio::awaitable<Status> send(std::string text) = 0;

    // Ends the sending direction: a WebSocket Close without status, or the TLS close notification
    // followed by the socket's write shutdown. The peer's answer then ends the receiver's stream.
    virtual boost::asio::awaitable<Status> close() = 0;
};

// Reads from one stream. Exactly one reader at a time.
class SipReceiver {
public:
    virtual ~SipReceiver() = default;

    // The next whole SIP message, an OversizedMessage, or EndOfStream. Keep-alives (CR LF runs
    // between TLS messages, WebSocket messages made only of CR and LF, pings and pongs) are
    // skipped. After an error the stream is of no further use: the caller stops reading.
    virtual boost::asio::awaitable<Result<Received>> recv() = 0;
};

// The two ends of one opened stream. Dropping both closes the socket.
struct SipStreams {
    std::shared_ptr<SipSender> sender;
    std::unique_ptr<SipReceiver> receiver;
};

// Opens one stream. Made for one attempt, awaited once, then dropped; nothing is retried.
class SipConnector {
public:
    virtual ~SipConnector() = default;
    virtual boost::asio::awaitable<Result<SipStreams>> connect() = 0;
};

struct ConnectOptions {
    // Bound on the whole opening (TCP connect, TLS handshake, WebSocket handshake); running out
    // fails the phase in progress with "The socket was closed due to a timeout".
    std::chrono::milliseconds limit{30000};
};

// Transport Tls: SIP over TLS to the registrar host and port. Any other transport: the WebSocket
// proxy URL (ws:// or wss://). The choice depends on the transport alone.
std::unique_ptr<SipConnector> connector_for(const SipConfig& config, ConnectOptions options = {});

// The two connectors, for callers that hold no SipConfig (tests, tools).
std::unique_ptr<SipConnector> make_ws_connector(std::string url, ConnectOptions options = {});
std::unique_ptr<SipConnector> make_tls_connector(std::string host, std::uint16_t port, ConnectOptions options = {});

// Sets up the TLS library for the process, once; every connect calls it first. Safe from any
// thread; concurrent first callers wait for the one set-up.
void install_crypto_provider();

}  // namespace velmara::sip
