// SIP over TLS against scripted peers: framing on the wire, certificate checks, failures with their
// exact texts, and concurrent sends.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/common/log.hpp"
#include "core/transport/net/tests/net_test_support.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::sip::testing {
namespace {

// Fixture for SIP over TLS: it builds the flags that make a ScriptedPeer serve TLS with a chosen
// test certificate, and it opens client streams to that peer.
class TlsTransport : public TransportTest {
protected:
    // Looks up the certificate and key files in the shared TestPki by name. With "server" the
    // handshakes below succeed. With "self", "expired" or "other", verification fails with the
    // reason each case expects.
    std::vector<std::string> serving(const std::string& certificate) {
        const TestPki& pki = TestPki::get();
        return {"--cert", pki.crt(certificate), "--key", pki.key(certificate)};
    }

    // On failure this records a non-fatal expectation with the error detail and returns empty
    // SipStreams. Callers must therefore ASSERT that receiver or sender is set before
    // dereferencing it.
    SipStreams open(const std::string& host, std::uint16_t port) {
        Result<SipStreams> streams = connect(make_tls_connector(host, port));
        EXPECT_TRUE(streams.ok()) << streams.error().detail;
        return streams.ok() ? std::move(streams).value() : SipStreams{};
    }
};

// Script steps carry bytes hex-encoded so CR LF and any other byte survive the JSON script. The
// sleep steps make the peer pause, so the pieces around it reach the client in separate writes.
json send_hex(std::string_view bytes) { return {{"op", "send"}, {"hex", to_hex(bytes)}}; }
json sleep_ms(int ms) { return {{"op", "sleep"}, {"ms", ms}}; }

// The stream opens with a keep-alive "\r\n\r\n". Message one is cut into the ranges [0,7), [7,37)
// and [37,end), with a 50 ms pause between pieces. Messages two and three then share a single
// write. The receiver has to join the pieces of one and split two from three.
TEST_F(TlsTransport, ReturnsWholeMessagesHoweverTheyAreCutOnTheWire) {
    const std::string one = sip_message("one", "first body");
    const std::string two = sip_message("two");
    const std::string three = sip_message("three", "3");
    ScriptedPeer peer(serving("server"), json::array({
                                             send_hex("\r\n\r\n" + one.substr(0, 7)),
                                             sleep_ms(50),
                                             send_hex(one.substr(7, 30)),
                                             sleep_ms(50),
                                             send_hex(one.substr(37) + "\r\n\r\n"),
                                             sleep_ms(50),
                                             send_hex(two + three + "\r\n\r\n"),
                                             {{"op", "close_notify"}},
                                         }));
    // Each recv yields exactly one message, whatever the write boundaries were.
    SipStreams streams = open("localhost", peer.port());
    ASSERT_TRUE(streams.receiver);
    EXPECT_EQ(describe(recv(*streams.receiver)), one);
    EXPECT_EQ(describe(recv(*streams.receiver)), two);
    EXPECT_EQ(describe(recv(*streams.receiver)), three);
    // Only keep-alives came after the last message: a clean end, not a partial frame.
    EXPECT_EQ(describe(recv(*streams.receiver)), "end of stream");
}

TEST_F(TlsTransport, RefusesAMessageOver64KiBAloneAndReadsOnAfterItsBody) {
    // Keeps the head of a generated message up to its Content-Length header, so the next line can
    // declare a length of its own.
    const std::string big_head = sip_message("big", "").substr(0, sip_message("big", "").find("Content-Length"));
    // Declares 200000 body bytes. The script then sends 120000 and 80000 'b' bytes, exactly
    // 200000, and the next message follows directly after them.
    const std::string head = big_head + "Content-Length: 200000\r\n\r\n";
    const std::string next = sip_message("next", "ok");
    ScriptedPeer peer(serving("server"), json::array({send_hex(head + std::string(120000, 'b')), sleep_ms(50),
                                                      send_hex(std::string(80000, 'b') + next), {{"op", "close_notify"}}}));
    SipStreams streams = open("localhost", peer.port());
    ASSERT_TRUE(streams.receiver);
    // The size reported is the head plus the declared body, not the bytes read so far. Only the
    // head is echoed back.
    EXPECT_EQ(describe(recv(*streams.receiver)), "over-size message of " + std::to_string(head.size() + 200000) + " bytes: " + head);
    // This works only if the receiver skipped exactly 200000 body bytes; any miscount would
    // corrupt the start of "next".
    EXPECT_EQ(describe(recv(*streams.receiver)), next);
    EXPECT_EQ(describe(recv(*streams.receiver)), "end of stream");
}

TEST_F(TlsTransport, EndsEachFramingFaultWithItsExactText) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
        // Whether one "unparseable ... resyncing" warning must be logged for this case.
        bool resync_warning;
        // True for the head and body limits, after which the client itself drops the connection.
        // The peer then waits for EOF instead of ending the stream.
        bool closes_connection;
    };
    // The head ends with a blank line but has no length header, so the end of the body cannot be
    // found.
    const std::string head_without_length = "SIP/2.0 200 OK\r\nCall-ID: x\r\n\r\n";
    // "l" is SIP's compact form of Content-Length. 17000 bytes of header go past the 16384-byte
    // head limit, and 16777217 is one byte more than the 16777216-byte body limit.
    const std::vector<Case> cases = {
        {"no Content-Length", head_without_length + "more", "error: SIP TLS frame missing Content-Length", true,
         false},
        {"unreadable Content-Length", "SIP/2.0 200 OK\r\nl: -5\r\n\r\n",
         "error: invalid SIP Content-Length ' -5': invalid digit found in string", true, false},
        {"stream ends inside a message", sip_message("cut", "12345").substr(0, 60),
         "error: SIP TLS stream closed with a partial frame", false, false},
        {"peer drops the socket without a close notification", sip_message("gone").substr(0, 10),
         "error: SIP TLS receive failed: stream truncated", false, false},
        {"head over 16 KiB", "SIP/2.0 200 OK\r\nX: " + std::string(17000, 'x'),
         "error: SIP TLS frame head exceeds 16384 bytes", false, true},
        {"body over 16 MiB", "SIP/2.0 200 OK\r\nContent-Length: 16777217\r\n\r\n" + std::string(1000, 'b'),
         "error: SIP TLS frame body of 16777217 bytes exceeds 16777216 bytes", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json actions = json::array({send_hex(c.bytes)});
        // The peer's last step sets how the stream ends. With read_eof it waits for the client to
        // close. With drop, used for the truncated case, it cuts TCP without a TLS close_notify.
        // Otherwise it sends close_notify, which is an orderly end.
        if (c.closes_connection)
            actions.push_back({{"op", "read_eof"}});
        else if (c.expected.find("truncated") != std::string::npos)
            actions.push_back({{"op", "drop"}});
        else
            actions.push_back({{"op", "close_notify"}});
        ScriptedPeer peer(serving("server"), actions);
        SipStreams streams = open("127.0.0.1", peer.port());
        ASSERT_TRUE(streams.receiver);
        // The capture is taken before the receive, so warnings logged while this receive handles
        // the bytes are included.
        log::Capture capture;
        EXPECT_EQ(describe(recv(*streams.receiver)), c.expected);
        const auto warnings = capture.find("unparseable inbound SIP TLS frame headers — resyncing");
        ASSERT_EQ(warnings.size(), c.resync_warning ? 1u : 0u);
        if (c.resync_warning) {
            EXPECT_EQ(warnings[0].level, log::Level::warn);
            EXPECT_EQ(warnings[0].target, "velmara_core::transport");
            // The snapshot is the head through its blank line. For "no Content-Length", find + 4
            // stops just before "more".
            EXPECT_EQ(warnings[0].field("snapshot"), c.bytes.substr(0, c.bytes.find("\r\n\r\n") + 4));
        }
        if (c.closes_connection) {
            // The peer sees the connection go away while the sender is still held.
            auto events = peer.events_until_end();
            ASSERT_FALSE(events.empty());
            EXPECT_TRUE(events.back().contains("done")) << events.back().dump();
        }
    }
}

TEST_F(TlsTransport, SendAndCloseOnAClosedConnectionFailWithTheirTexts) {
    // An oversized frame makes the receiver drop the connection under the sender's feet.
    ScriptedPeer peer(serving("server"), json::array({send_hex("SIP/2.0 200 OK\r\nl: 99999999\r\n\r\n"),
                                                      {{"op", "read_eof"}}}));
    SipStreams streams = open("localhost", peer.port());
    ASSERT_TRUE(streams.receiver);
    // 99999999 is above the 16777216-byte limit, so the receiver gives up on the connection.
    const std::string failure = "error: SIP TLS frame body of 99999999 bytes exceeds 16777216 bytes";
    EXPECT_EQ(describe(recv(*streams.receiver)), failure);
    // The framing failure stays: nothing more is read from this stream.
    EXPECT_EQ(describe(recv(*streams.receiver)), failure);

    Status sent = send(*streams.sender, sip_message("late"));
    ASSERT_FALSE(sent.ok());
    // rfind(prefix, 0) == 0 checks that the detail starts with the prefix. The rest of the detail
    // is the underlying I/O error, which is not fixed.
    EXPECT_EQ(sent.error().detail.rfind("SIP TLS send failed: ", 0), 0u) << sent.error().detail;
    Status closed = run(streams.sender->close());
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().detail.rfind("SIP TLS close failed: ", 0), 0u) << closed.error().detail;
}

TEST_F(TlsTransport, ConcurrentSendsArriveWholeAndUnmixed) {
    // 24 tasks send at the same time. Each body has a distinct letter and a distinct length of
    // 20000 + i bytes, so no two messages are equal, and any cut or mix yields a string that is
    // not in the sent set.
    constexpr int count = 24;
    json actions = json::array();
    // The peer reads exactly count SIP messages and reports each one as an event.
    for (int i = 0; i < count; ++i) actions.push_back({{"op", "read_sip"}});
    ScriptedPeer peer(serving("server"), actions);
    SipStreams streams = open("localhost", peer.port());
    ASSERT_TRUE(streams.sender);

    std::set<std::string> sent;
    std::vector<runtime::TaskHandle> senders;
    for (int i = 0; i < count; ++i) {
        // For i from 0 to 23, 'a' + i runs from 'a' to 'x'.
        std::string text = sip_message("c" + std::to_string(i), std::string(20000 + i, static_cast<char>('a' + i)));
        sent.insert(text);
        // The coroutine takes the shared sender and the text as parameters. Coroutine parameters
        // live in the coroutine frame, so both outlive this loop iteration, which a lambda capture
        // would not.
        senders.push_back(rt().spawn([](std::shared_ptr<SipSender> sender, std::string text) -> awaitable<void> {
            Status status = co_await sender->send(std::move(text));
            EXPECT_TRUE(status.ok()) << status.error().detail;
        }(streams.sender, text)));
    }
    // Every send must finish within the bounded wait before the peer's events are read.
    for (auto& s : senders) EXPECT_TRUE(velmara::testing::join_within(s, "the task `s`").completed());

    std::set<std::string> received;
    for (int i = 0; i < count; ++i) {
        auto event = peer.next_event();
        ASSERT_TRUE(event.has_value());
        ASSERT_EQ((*event)["event"], "sip") << event->dump();
        received.insert(from_hex((*event)["hex"].get<std::string>()));
    }
    EXPECT_EQ(received.size(), sent.size());
    // Sets are compared because concurrent sends may arrive in any order; only whole, unmixed
    // messages are checked.
    EXPECT_TRUE(received == sent) << "a message arrived cut or mixed with another";
}

TEST_F(TlsTransport, VerifiesTheServerCertificate) {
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
        // The peer stays up for 100 ms so the client's handshake reaches it and fails on
        // verification.
        ScriptedPeer peer(serving(c.certificate), json::array({sleep_ms(100)}));
        Result<SipStreams> streams = connect(make_tls_connector(c.host, peer.port()));
        ASSERT_FALSE(streams.ok());
        // The text names host:port and ends with the verification reason.
        EXPECT_EQ(streams.error(), CoreError::actor("SIP TLS handshake with " + c.host + ":" +
                                                    std::to_string(peer.port()) + " failed: " + c.reason));
    }
}

TEST_F(TlsTransport, SendsTheServerNameOnlyForDnsNamesAndAcceptsAddressLiterals) {
    // Copies each literal into a std::string, so the comparison with "localhost" below compares
    // contents, not pointers.
    for (const std::string host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        ScriptedPeer peer(serving("server"), json::array({{{"op", "read_sip"}}}));
        SipStreams streams = open(host, peer.port());
        ASSERT_TRUE(streams.sender);
        EXPECT_TRUE(send(*streams.sender, sip_message("sni")).ok());
        auto message = peer.next_event();
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(from_hex((*message)["hex"].get<std::string>()), sip_message("sni"));
        // A DNS name is sent as the TLS server name. An address literal sends none, which the peer
        // reports as "(none)".
        EXPECT_EQ(peer.server_name(), host == "localhost" ? "localhost" : "(none)");
    }
}

TEST_F(TlsTransport, RefusesARegistrarHostThatIsNoServerNameAfterTheTcpConnect) {
    // The system resolver reads "127.1" as 127.0.0.1, but it is neither an address literal nor a
    // DNS name.
    ScriptedPeer peer(serving("server"), json::array({sleep_ms(100)}));
    // The TCP connect succeeds, as the comment above allows; only the step after it refuses the
    // host.
    Result<SipStreams> streams = connect(make_tls_connector("127.1", peer.port()));
    ASSERT_FALSE(streams.ok());
    EXPECT_EQ(streams.error(), CoreError::actor("invalid SIP TLS registrar host 127.1: invalid dns name"));
}

TEST_F(TlsTransport, NamesHostAndPortWhenTheTcpConnectFails) {
    // Nothing listens on this port, as the expected "Connection refused" shows.
    const std::uint16_t port = free_port();
    Result<SipStreams> streams = connect(make_tls_connector("127.0.0.1", port));
    ASSERT_FALSE(streams.ok());
    EXPECT_EQ(streams.error(), CoreError::actor("SIP TLS TCP connect to 127.0.0.1:" + std::to_string(port) +
                                                " failed: Connection refused"));
}

TEST_F(TlsTransport, BoundsAHandshakeThatNeverAnswers) {
    // Passing no flags gives a peer without TLS that stays silent for 5 s.
    ScriptedPeer silent({}, json::array({sleep_ms(5000)}));
    // The 300 ms bound ends the handshake long before the peer's 5 s sleep, and the error reports
    // it as a timeout.
    Result<SipStreams> streams = connect(make_tls_connector("127.0.0.1", silent.port(), ConnectOptions{300ms}));
    ASSERT_FALSE(streams.ok());
    EXPECT_EQ(streams.error(), CoreError::actor("SIP TLS handshake with 127.0.0.1:" + std::to_string(silent.port()) +
                                                " failed: The socket was closed due to a timeout"));
}

TEST_F(TlsTransport, CloseSendsTheCloseNotificationAndThePeersAnswerEndsTheStream) {
    // The peer waits for the client's close, shown by its eof event, and then answers with its own
    // close_notify.
    ScriptedPeer peer(serving("server"), json::array({{{"op", "read_eof"}}, {{"op", "close_notify"}}}));
    SipStreams streams = open("localhost", peer.port());
    ASSERT_TRUE(streams.sender);
    // The reader starts before close, so its pending recv is what sees the peer's answer as a
    // clean "end of stream".
    auto reader = rt().spawn([](SipReceiver& receiver) -> awaitable<void> {
        Result<Received> received = co_await receiver.recv();
        EXPECT_EQ(describe(received), "end of stream");
    }(*streams.receiver));
    Status closed = run(streams.sender->close());
    EXPECT_TRUE(closed.ok()) << closed.error().detail;
    auto eof = peer.next_event();
    ASSERT_TRUE(eof.has_value());
    EXPECT_EQ((*eof)["event"], "eof");
    EXPECT_TRUE(velmara::testing::join_within(reader, "the task `reader`").completed());
}

TEST_F(TlsTransport, AbortingAWaitingReceiveOrSendEndsOnlyThatTask) {
    // The peer sleeps 300 ms first, so the reader's recv is still waiting when it is aborted.
    ScriptedPeer peer(serving("server"), json::array({sleep_ms(300), {{"op", "read_sip"}}}));
    SipStreams streams = open("localhost", peer.port());
    ASSERT_TRUE(streams.receiver);
    auto reader = rt().spawn([](SipReceiver& receiver) -> awaitable<void> {
        (void)co_await receiver.recv();
        ADD_FAILURE() << "the aborted receive completed";
    }(*streams.receiver));
    // The 50 ms pause lets the reader reach its co_await before the abort.
    std::this_thread::sleep_for(50ms);
    reader.abort();
    // An aborted task joins as cancelled, not completed, and the ADD_FAILURE line is never
    // reached.
    EXPECT_TRUE(velmara::testing::join_within(reader, "the task `reader`").cancelled());
    // The sender still works after the reader went away.
    EXPECT_TRUE(send(*streams.sender, sip_message("after")).ok());
    auto message = peer.next_event();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(from_hex((*message)["hex"].get<std::string>()), sip_message("after"));
}

TEST_F(TlsTransport, ConnectorForATlsLineIgnoresItsWebSocketUrl) {
    ScriptedPeer peer(serving("server"), json::array({{{"op", "read_sip"}}}));
    SipConfig config;
    config.transport = TransportKind::Tls;
    config.registrar_host = "localhost";
    config.port = peer.port();
    // Port 1 in this WebSocket URL would not reach the peer. The connect succeeds only because a
    // TLS line dials registrar_host and port.
    config.ws_proxy_url = "ws://127.0.0.1:1/unused";
    Result<SipStreams> streams = connect(connector_for(config));
    ASSERT_TRUE(streams.ok()) << streams.error().detail;
    EXPECT_TRUE(send(*streams.value().sender, sip_message("line")).ok());
    auto message = peer.next_event();
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(from_hex((*message)["hex"].get<std::string>()), sip_message("line"));
}

}  // namespace
}  // namespace velmara::sip::testing
