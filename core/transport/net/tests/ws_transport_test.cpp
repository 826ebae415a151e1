// SIP over WebSocket (ws and wss) against scripted peers: the "sip" subprotocol, one SIP message per
// WebSocket message, what is skipped, what ends the stream, size bounds and certificate checks.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/transport/net/tests/net_test_support.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::sip::testing {
namespace {

// Script steps for the WebSocket peer. text sends a text message, binary sends hex-encoded bytes
// as a binary message, and op names an action that needs no arguments.
json text(std::string_view data) { return {{"op", "text"}, {"data", std::string(data)}}; }
json binary(std::string_view bytes) { return {{"op", "binary"}, {"hex", to_hex(bytes)}}; }
json op(const char* name) { return {{"op", name}}; }
json sleep_ms(int ms) { return {{"op", "sleep"}, {"ms", ms}}; }

// Fixture for SIP over WebSocket. It builds peer flags for plain ws or TLS-backed wss, WebSocket
// URLs, and client streams.
class WsTransport : public TransportTest {
protected:
    // Puts "--ws" in front of any extra flags. With no certificate the peer serves plain ws.
    static std::vector<std::string> plain(std::vector<std::string> extra = {}) {
        extra.insert(extra.begin(), "--ws");
        return extra;
    }

    // Adding a certificate and key makes the WebSocket peer serve over TLS, for wss URLs.
    static std::vector<std::string> secure(const std::string& certificate) {
        const TestPki& pki = TestPki::get();
        return {"--ws", "--cert", pki.crt(certificate), "--key", pki.key(certificate)};
    }

    // Like the TLS fixture, a failed connect records an expectation and returns empty SipStreams.
    SipStreams open(const std::string& url) {
        Result<SipStreams> streams = connect(make_ws_connector(url));
        EXPECT_TRUE(streams.ok()) << streams.error().detail;
        return streams.ok() ? std::move(streams).value() : SipStreams{};
    }

    static std::string url(const char* scheme, const std::string& host, std::uint16_t port,
                           const std::string& path = "/") {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port) + path;
    }
};

TEST_F(WsTransport, AsksForTheSipSubprotocolAndCarriesOneMessagePerWebSocketMessage) {
    const std::string inbound = sip_message("in", "body");
    // The peer reads one frame, sends the inbound message, and reads one more frame for the
    // keep-alive.
    ScriptedPeer peer(plain(), json::array({op("read_frame"), text(inbound), op("read_frame")}));
    SipStreams streams = open(url("ws", "127.0.0.1", peer.port(), "/sip?line=1"));
    ASSERT_TRUE(streams.sender);

    // The peer's first event describes the upgrade request: the subprotocol the client asked for,
    // the request line and the Host header.
    auto handshake = peer.next_event();
    ASSERT_TRUE(handshake.has_value());
    EXPECT_EQ((*handshake)["protocol"], "sip");
    // The path and query of the URL appear in the request line unchanged.
    EXPECT_EQ((*handshake)["request_line"], "GET /sip?line=1 HTTP/1.1");
    EXPECT_EQ((*handshake)["host"], "127.0.0.1:" + std::to_string(peer.port()));

    const std::string outbound = sip_message("out", "x");
    EXPECT_TRUE(send(*streams.sender, outbound).ok());
    auto frame = peer.next_event();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["opcode"], 1);  // one text frame holding the whole SIP message
    EXPECT_EQ((*frame)["fin"], true);
    EXPECT_EQ(from_hex((*frame)["hex"].get<std::string>()), outbound);

    EXPECT_EQ(describe(recv(*streams.receiver)), inbound);

    EXPECT_TRUE(send(*streams.sender, "\r\n\r\n").ok());  // the keep-alive goes out as a message of its own
    frame = peer.next_event();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(from_hex((*frame)["hex"].get<std::string>()), "\r\n\r\n");
}

TEST_F(WsTransport, SkipsPingsPongsAndKeepaliveMessagesAndReadsUtf8BinaryAsText) {
    // The name ends in a two-byte UTF-8 sequence, so the binary payload is valid UTF-8 but not
    // plain ASCII.
    const std::string first = sip_message("binary-\xC3\xA9");
    const std::string second = sip_message("text");
    // Between a ping and a pong come the keep-alives "\r\n\r\n", "\n" and "\r\n", which must not
    // be delivered. Only first and second reach the receiver.
    ScriptedPeer peer(plain(), json::array({op("ping"), text("\r\n\r\n"), op("pong"), text("\n"),
                                            binary(first), text("\r\n"), text(second), op("read_frame")}));
    SipStreams streams = open(url("ws", "127.0.0.1", peer.port()));
    ASSERT_TRUE(streams.receiver);
    EXPECT_EQ(describe(recv(*streams.receiver)), first);
    EXPECT_EQ(describe(recv(*streams.receiver)), second);
    // The ping was answered by the WebSocket itself.
    (void)peer.next_event();  // handshake
    auto pong = peer.next_event();
    ASSERT_TRUE(pong.has_value());
    // Opcode 10 is a WebSocket pong frame.
    EXPECT_EQ((*pong)["opcode"], 10);
}

TEST_F(WsTransport, EndsTheStreamWithTheExactText) {
    struct Case {
        const char* name;
        json actions;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"Close from the server", json::array({op("close"), op("read_frame")}),
         "error: SIP WebSocket closed before response"},
        {"Close from a server that drops the socket at once", json::array({op("close"), sleep_ms(100), op("drop")}),
         "error: SIP WebSocket closed before response"},
        {"stream ends without a Close", json::array({op("drop")}), "end of stream"},
        {"binary message that is not UTF-8", json::array({binary("SIP/2.0 200 OK\r\n\xFF"), sleep_ms(200)}),
         "error: SIP binary frame was not UTF-8: invalid utf-8 sequence of 1 bytes from index 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(plain(), c.actions);
        SipStreams streams = open(url("ws", "127.0.0.1", peer.port()));
        ASSERT_TRUE(streams.receiver);
        EXPECT_EQ(describe(recv(*streams.receiver)), c.expected);
    }
}

// Passes pad and pieces to the peer with the text. Below they follow the re-INVITE head with
// 1190000 bytes of body, sent in 3 frames.
json padded_text(std::string_view data, std::size_t pad, int pieces) {
    return {{"op", "text"}, {"data", std::string(data)}, {"pad", pad}, {"pieces", pieces}};
}

TEST_F(WsTransport, RefusesAMessageOver64KiBAloneAndReadsOn) {
    // The body length is chosen so the message stays just under 64 KiB. The '\n' padding on the
    // next line then brings it to exactly 65536 bytes, the largest size accepted.
    const std::string largest = sip_message("big", std::string(64 * 1024 - sip_message("big", "").size() - 5, 'b'));
    const std::string padded = largest + std::string(64 * 1024 - largest.size(), '\n');
    ASSERT_EQ(padded.size(), 64u * 1024u);
    // A re-INVITE of 1.19 MB, in three frames as a proxy may send it, then the call goes on.
    const std::string reinvite_head = "INVITE sip:alice@c0ffee.invalid SIP/2.0\r\nCall-ID: call-1\r\nCSeq: 3 INVITE\r\n"
                                      "Content-Type: application/sdp\r\nContent-Length: 1190000\r\n\r\n";
    const std::string after = sip_message("after");
    // padded + "x" is 65537 bytes, one over the bound. The 70000-byte binary message has no SIP
    // head at all.
    ScriptedPeer peer(plain(), json::array({text(padded), text(padded + "x"), padded_text(reinvite_head, 1190000, 3),
                                            binary(std::string(70000, 'y')), text(after), op("read_frame")}));
    SipStreams streams = open(url("ws", "127.0.0.1", peer.port()));
    ASSERT_TRUE(streams.receiver);
    EXPECT_EQ(describe(recv(*streams.receiver)), padded);
    // One byte over: dropped, with the head it came with.
    EXPECT_EQ(describe(recv(*streams.receiver)), "over-size message of 65537 bytes: " + padded.substr(0, padded.find("\r\n\r\n") + 4));
    // The reported size is the head plus its declared 1190000 body bytes. Only the head is echoed,
    // and the frames that follow are not read as new messages.
    EXPECT_EQ(describe(recv(*streams.receiver)),
              "over-size message of " + std::to_string(reinvite_head.size() + 1190000) + " bytes: " + reinvite_head);
    // No head at all in the first 64 KiB, and binary: still dropped alone.
    EXPECT_EQ(describe(recv(*streams.receiver)), "over-size message of 70000 bytes: ");
    // Reading goes on after three refused messages, and the sender below still works.
    EXPECT_EQ(describe(recv(*streams.receiver)), after);
    EXPECT_TRUE(send(*streams.sender, sip_message("still-open")).ok());
    (void)peer.next_event();  // handshake
    auto frame = peer.next_event();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(from_hex((*frame)["hex"].get<std::string>()), sip_message("still-open"));
}

TEST_F(WsTransport, EndsTheConnectionForAMessageOver16MiB) {
    // The head of one text frame that declares 16 MiB and a byte: refused before its payload.
    const json declares_too_much = {{"op", "send"}, {"hex", "817f0000000001000001"}};
    // After the oversize header the peer reads one frame, which turns out to be the client's
    // Close.
    ScriptedPeer peer(plain(), json::array({declares_too_much, op("read_frame")}));
    SipStreams streams = open(url("ws", "127.0.0.1", peer.port()));
    ASSERT_TRUE(streams.receiver);
    // The limit is enforced by the WebSocket layer, whose text is wrapped under "SIP WebSocket
    // receive failed".
    EXPECT_EQ(describe(recv(*streams.receiver)),
              "error: SIP WebSocket receive failed: The WebSocket message exceeded the locally configured limit");
    (void)peer.next_event();  // handshake
    auto close = peer.next_event();
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ((*close)["opcode"], 8);
    EXPECT_EQ((*close)["hex"].get<std::string>().substr(0, 4), "03f1");  // 1009, message too big

    // The stream is gone: sending and closing fail with their texts.
    Status sent = send(*streams.sender, sip_message("late"));
    ASSERT_FALSE(sent.ok());
    // Both checks test only the prefix, because the rest is the underlying error text.
    EXPECT_EQ(sent.error().detail.rfind("SIP WebSocket send failed: ", 0), 0u) << sent.error().detail;
    Status closed = run(streams.sender->close());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().detail.rfind("SIP WebSocket close failed: ", 0), 0u) << closed.error().detail;
}

TEST_F(WsTransport, CloseSendsACloseWithoutStatusAndEndsTheReceiver) {
    // The peer reads the client's Close, sends a Close of its own, and stays up 200 ms.
    ScriptedPeer peer(plain(), json::array({op("read_frame"), op("close"), sleep_ms(200)}));
    SipStreams streams = open(url("ws", "127.0.0.1", peer.port()));
    ASSERT_TRUE(streams.sender);
    // The reader is waiting before close is called, so the Close exchange, not a drop, is what
    // ends its recv.
    auto reader = rt().spawn([](SipReceiver& receiver) -> awaitable<void> {
        Result<Received> received = co_await receiver.recv();
        EXPECT_EQ(describe(received), "error: SIP WebSocket closed before response");
    }(*streams.receiver));
    Status closed = run(streams.sender->close());
    EXPECT_TRUE(closed.ok()) << closed.error().detail;
    (void)peer.next_event();  // handshake
    auto frame = peer.next_event();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)["opcode"], 8);
    EXPECT_EQ((*frame)["hex"], "");  // no status code, no reason
    EXPECT_TRUE(velmara::testing::join_within(reader, "the task `reader`").completed());
}

TEST_F(WsTransport, RefusesAServerThatDoesNotSelectTheSipSubprotocol) {
    struct Case {
        std::vector<std::string> flags;
        std::string reason;
    };
    // One server answers with no subprotocol and the other picks "chat". The client refuses both.
    const std::vector<Case> cases = {
        {{"--no-subprotocol"}, "SubProtocol error: Server sent no subprotocol"},
        {{"--subprotocol", "chat"}, "SubProtocol error: Server sent an invalid subprotocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        ScriptedPeer peer(plain(c.flags), json::array({sleep_ms(200)}));
        Result<SipStreams> streams = connect(make_ws_connector(url("ws", "127.0.0.1", peer.port())));
        ASSERT_FALSE(streams.ok());
        EXPECT_EQ(streams.error(), CoreError::actor("SIP WebSocket connect failed: " + c.reason));
    }
}

TEST_F(WsTransport, RefusesAUrlItCannotUse) {
    struct Case {
        std::string url;
        std::string reason;
    };
    // The cases are a bare host with no scheme, an https scheme and a ws URL with an empty host.
    // Each is refused with a URL error, not a connect failure.
    const std::vector<Case> cases = {
        {"sip.example.com", "relative URL without a base"},
        {"https://127.0.0.1/", "URL error: Unsupported URL scheme"},
        {"ws://:5066", "empty host"},
    };
    for (const auto& c : cases) {
        Result<SipStreams> streams = connect(make_ws_connector(c.url));
        ASSERT_FALSE(streams.ok()) << c.url;
        EXPECT_EQ(streams.error(), CoreError::actor("invalid SIP WebSocket URL: " + c.reason)) << c.url;
    }
}

TEST_F(WsTransport, ReportsAFailedConnect) {
    const std::uint16_t port = free_port();
    // A port nothing listens on, as the refusal shows.
    Result<SipStreams> streams = connect(make_ws_connector(url("ws", "127.0.0.1", port)));
    ASSERT_FALSE(streams.ok());
    EXPECT_EQ(streams.error(), CoreError::actor("SIP WebSocket connect failed: Connection refused"));

    // A silent plain peer that never completes the upgrade. The 300 ms bound ends the connect as a
    // timeout long before the 5 s sleep.
    ScriptedPeer silent({}, json::array({sleep_ms(5000)}));
    streams = connect(make_ws_connector(url("ws", "127.0.0.1", silent.port()), ConnectOptions{300ms}));
    ASSERT_FALSE(streams.ok());
    EXPECT_EQ(streams.error(), CoreError::actor("SIP WebSocket connect failed: The socket was closed due to a timeout"));
}

TEST_F(WsTransport, WssVerifiesTheServerCertificate) {
    struct Case {
        const char* certificate;
        std::string host;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"self", "localhost", "certificate verify failed: self-signed certificate"},
        {"expired", "localhost", "certificate verify failed: certificate has expired"},
        {"other", "localhost", "certificate verify failed: hostname mismatch"},
        {"other", "127.0.0.1", "certificate verify failed: IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.certificate);
        ScriptedPeer peer(secure(c.certificate), json::array({sleep_ms(100)}));
        Result<SipStreams> streams = connect(make_ws_connector(url("wss", c.host, peer.port())));
        ASSERT_FALSE(streams.ok());
        // Unlike the TLS transport, the wss failure text names neither host nor port.
        EXPECT_EQ(streams.error(), CoreError::actor("SIP WebSocket connect failed: " + c.reason));
    }
}

TEST_F(WsTransport, WssCarriesMessagesToAVerifiedServer) {
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        const std::string inbound = sip_message("wss-in");
        // The peer reads one frame, sends one message, and stays up 200 ms so the receive below
        // can finish.
        ScriptedPeer peer(secure("server"), json::array({op("read_frame"), text(inbound), sleep_ms(200)}));
        SipStreams streams = open(url("wss", host, peer.port()));
        ASSERT_TRUE(streams.sender);
        EXPECT_TRUE(send(*streams.sender, sip_message("wss-out")).ok());
        (void)peer.next_event();  // handshake
        auto frame = peer.next_event();
        ASSERT_TRUE(frame.has_value());
        EXPECT_EQ(from_hex((*frame)["hex"].get<std::string>()), sip_message("wss-out"));
        EXPECT_EQ(describe(recv(*streams.receiver)), inbound);
        // Over wss too, only a DNS name is sent as the TLS server name.
        EXPECT_EQ(peer.server_name(), host == "localhost" ? "localhost" : "(none)");
    }
}

TEST_F(WsTransport, ConcurrentSendsNeverInterleave) {
    constexpr int count = 24;
    json actions = json::array();
    for (int i = 0; i < count; ++i) actions.push_back(op("read_frame"));
    ScriptedPeer peer(plain(), actions);
    SipStreams streams = open(url("ws", "127.0.0.1", peer.port()));
    ASSERT_TRUE(streams.sender);
    std::set<std::string> sent;
    std::vector<runtime::TaskHandle> senders;
    for (int i = 0; i < count; ++i) {
        // Bodies are 9000 + i bytes with a distinct letter each, so every message is unique and a
        // mixed one would not match.
        std::string message = sip_message("w" + std::to_string(i), std::string(9000 + i, static_cast<char>('a' + i)));
        sent.insert(message);
        senders.push_back(rt().spawn([](std::shared_ptr<SipSender> sender, std::string message) -> awaitable<void> {
            Status status = co_await sender->send(std::move(message));
            EXPECT_TRUE(status.ok()) << status.error().detail;
        }(streams.sender, message)));
    }
    for (auto& s : senders) EXPECT_TRUE(velmara::testing::join_within(s, "the task `s`").completed());
    (void)peer.next_event();  // handshake
    std::set<std::string> received;
    for (int i = 0; i < count; ++i) {
        auto frame = peer.next_event();
        ASSERT_TRUE(frame.has_value());
        // fin on each frame shows every message went out whole, in one frame.
        EXPECT_EQ((*frame)["fin"], true);
        received.insert(from_hex((*frame)["hex"].get<std::string>()));
    }
    EXPECT_EQ(received.size(), sent.size());
    // Sets are compared because concurrent sends may arrive in any order; only whole, unmixed
    // messages are checked.
    EXPECT_TRUE(received == sent) << "a message arrived cut or mixed with another";
}

TEST_F(WsTransport, ConnectorForAWebSocketLineUsesItsProxyUrl) {
    ScriptedPeer peer(plain(), json::array({op("read_frame")}));
    SipConfig config;
    config.transport = TransportKind::Ws;
    config.ws_proxy_url = url("ws", "127.0.0.1", peer.port());
    config.registrar_host = "localhost";
    // Port 1 and registrar_host would not reach the peer. The connect succeeds only because a
    // WebSocket line dials ws_proxy_url.
    config.port = 1;
    Result<SipStreams> streams = connect(connector_for(config));
    ASSERT_TRUE(streams.ok()) << streams.error().detail;
    EXPECT_TRUE(send(*streams.value().sender, sip_message("line")).ok());
    (void)peer.next_event();  // handshake
    auto frame = peer.next_event();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(from_hex((*frame)["hex"].get<std::string>()), sip_message("line"));
}

}  // namespace
}  // namespace velmara::sip::testing
