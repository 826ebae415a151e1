// Each transport against a real registrar: a private kamailio on loopback answers an OPTIONS sent
// over ws, wss and SIP over TLS.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/transport/net/tests/net_test_support.hpp"
#include "core/common/random_token.hpp"
#include "core/transport/sip_message.hpp"

namespace velmara::sip::testing {
namespace {

// One kamailio serves every test of the suite: it is started once in SetUpTestSuite and deleted in
// TearDownTestSuite, while each test still gets its own runtime from TransportTest.
class KamailioTransport : public TransportTest {
protected:
    static void SetUpTestSuite() {
        // Made first so the certificates exist and SSL_CERT_FILE points at the test CA before any
        // runtime thread starts.
        TestPki::get();
        kamailio_ = new Kamailio();
    }
    static void TearDownTestSuite() {
        delete kamailio_;
        kamailio_ = nullptr;
    }
    void SetUp() override {
        TransportTest::SetUp();
        // The Kamailio constructor does not throw when start.sh fails, even after its three
        // attempts; it only leaves running() false, so each test stops here with a clear message.
        ASSERT_TRUE(kamailio_->running()) << "kamailio did not start";
    }

    static Kamailio* kamailio_;
};

Kamailio* KamailioTransport::kamailio_ = nullptr;

// Via host, branch and From tag are fresh random hex on each call, while the Call-ID comes from
// the caller so the reply can be matched to it; the branch keeps the RFC 3261 z9hG4bK prefix.
std::string options_request(std::string_view via_transport, std::string_view call_id) {
    return "OPTIONS sip:127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/" + std::string(via_transport) + " " + random_hex16() + ".invalid;branch=z9hG4bK" +
           random_hex16() + "\r\n"
           "Max-Forwards: 70\r\n"
           "From: <sip:probe@127.0.0.1>;tag=" + random_hex16() + "\r\n"
           "To: <sip:127.0.0.1>\r\n"
           "Call-ID: " + std::string(call_id) + "\r\n"
           "CSeq: 7 OPTIONS\r\n"
           "User-Agent: velmara-transport-test\r\n"
           "Content-Length: 0\r\n\r\n";
}

TEST_F(KamailioTransport, ExchangesOptionsOverWsWssAndTls) {
    struct Case {
        const char* name;
        std::unique_ptr<SipConnector> connector;
        const char* via_transport;
    };
    std::vector<Case> cases;
    cases.push_back({"ws", make_ws_connector("ws://127.0.0.1:" + std::to_string(kamailio_->ws_port) + "/"), "WS"});
    cases.push_back({"wss", make_ws_connector("wss://localhost:" + std::to_string(kamailio_->wss_port) + "/"), "WSS"});
    cases.push_back({"tls", make_tls_connector("localhost", kamailio_->tls_port), "TLS"});
    // Each transport opens its own connection, and SCOPED_TRACE names it in any failure. Because
    // the checks are ASSERTs, the first transport that fails ends the whole test.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<SipStreams> streams = connect(std::move(c.connector));
        ASSERT_TRUE(streams.ok()) << streams.error().detail;
        const std::string call_id = random_hex16() + "@velmara-test";
        ASSERT_TRUE(send(*streams.value().sender, options_request(c.via_transport, call_id)).ok());

        Result<Received> received = recv(*streams.value().receiver);
        ASSERT_TRUE(received.ok()) << received.error().detail;
        // Any other kind of receive, such as end of stream or an over-size message, fails the case
        // here before parsing.
        ASSERT_TRUE(std::holds_alternative<std::string>(received.value()));
        Result<SipMessage> message = SipMessage::parse(std::get<std::string>(received.value()));
        ASSERT_TRUE(message.ok()) << message.error().detail;
        const auto* response = std::get_if<SipResponse>(&message.value().value);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->header("Call-ID"), call_id);
        EXPECT_EQ(response->header("CSeq"), "7 OPTIONS");
        EXPECT_EQ(response->header("Server"), "velmara-test-registrar");
    }
}

}  // namespace
}  // namespace velmara::sip::testing
