// velmara-bridge-harness, the bridge over the real SIP layer, against the call test rig
// (infra/netns): kamailio as registrar and proxy, baresip and sipp as far ends. Each test drives
// the harness line by line and compares its replies and events with what the peers saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/desktop-app/bridge/rig_tests/bridge_harness_process.hpp"
#include "core/testing/call_rig.hpp"

namespace velmara::rig {
namespace {

using Json = BridgeHarness::Json;
using Line = BridgeHarness::Line;
namespace fs = std::filesystem;

constexpr auto event_limit = 10s;
constexpr auto reply_limit = 10s;

// The indented event texts, written out as the page receives them.
std::string dialing_text(const std::string& call_id, const std::string& remote) {
    return "{\n  \"type\": \"dialing\",\n  \"payload\": {\n    \"callId\": \"" + call_id + "\",\n    \"remote\": \"" +
           remote + "\"\n  }\n}";
}
std::string quoted_or_null(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "null"; }
std::string ringing_text(const std::optional<std::string>& remote, const std::optional<std::string>& display_name) {
    return "{\n  \"type\": \"ringing\",\n  \"payload\": {\n    \"remote\": " + quoted_or_null(remote) +
           ",\n    \"displayName\": " + quoted_or_null(display_name) + "\n  }\n}";
}
std::string bare_text(const std::string& type) { return "{\n  \"type\": \"" + type + "\"\n}"; }
std::string ended_text(const std::string& reason) {
    return "{\n  \"type\": \"ended\",\n  \"payload\": {\n    \"reason\": \"" + reason + "\"\n  }\n}";
}

std::string registration_line(const std::string& status, const std::string& message_json = "null") {
    return R"({"event":"registration-state","payload":{"contact":null,"expires":null,"message":)" + message_json +
           R"(,"status":")" + status + R"("}})";
}

// The EventWire text of a core-event line ("" for any other line).
std::string wire_of(const Line& line) {
    if (line.json.value("event", "") != "core-event") return "";
    const Json& payload = line.json["payload"];
    if (!payload.is_object() || !payload.contains("json") || !payload["json"].is_string()) return "";
    return payload["json"].get<std::string>();
}

bool is_status(const Json& payload, const std::string& status) {
    return payload.is_object() && payload.value("status", "") == status;
}

std::int64_t unix_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double seconds_between(const Line& from, const Line& to) {
    return std::chrono::duration<double>(to.at - from.at).count();
}

std::vector<SipPacket> sip_of(PacketCapture& capture) {
    Result<std::vector<SipPacket>> messages = sip_messages(capture.stop());
    EXPECT_TRUE(messages.ok()) << (messages.ok() ? "" : messages.error().detail);
    return messages.ok() ? messages.value() : std::vector<SipPacket>{};
}

std::string describe(const std::vector<SipPacket>& sip) {
    std::string out;
    for (const SipPacket& m : sip) out += m.src_ip + " -> " + m.dst_ip + ": " + m.start_line() + "\n";
    return out;
}

// The expiry a REGISTER asks for (its Expires header).
std::optional<int> register_expires(const SipPacket& m) {
    auto expires = m.header("Expires");
    if (!expires) return std::nullopt;
    try {
        return std::stoi(*expires);
    } catch (...) {
        return std::nullopt;
    }
}

class BridgeRigTest : public CallRigTest {
protected:
    void TearDown() override {
        if (harness_ && HasFailure()) {
            harness_->drain(200ms);
            ADD_FAILURE() << "harness output:\n" << harness_->transcript() << "harness log ("
                          << harness_->log_path().string() << "):\n" << harness_->log();
        }
        harness_.reset();
    }

    // The harness in `working_dir` (the rig directory when empty) with the line `env`. Its data
    // folder is the rig's, kept across restarts within one test and never the user's.
    BridgeHarness& start_harness(std::vector<std::pair<std::string, std::string>> env, fs::path working_dir = {}) {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        BridgeHarness::Options options;
        // The tone stands in for the microphone: whether this machine has a sound device must not
        // change the events a test expects (a missing one adds an audioFallback event).
        options.env = {{"VELMARA_AUDIO_TONE", "1"}, {"XDG_DATA_HOME", data_home().string()}};
        options.env.insert(options.env.end(), env.begin(), env.end());
        options.working_dir = working_dir.empty() ? rig().dir : working_dir;
        options.log = rig().dir / ("bridge-harness-" + file_name(test->name()) + "-" + std::to_string(++starts_) + ".log");
        std::string error;
        harness_.reset();
        harness_ = BridgeHarness::start(options, &error);
        EXPECT_TRUE(harness_) << error;
        return *harness_;
    }

    // A folder that the bridge takes for a repository root, holding a key file with the password.
    fs::path make_repository_root(const std::string& name, const std::string& password) {
        const fs::path root = rig().dir / name;
        fs::create_directories(root / "infra" / ".dev-keys");
        std::ofstream(root / "infra" / ".dev-keys" / "rig-line.env") << "# the rig's line\nRIG_LINE_SECRET=" << password
                                                                     << "\n";
        return root;
    }

    // configure_line's arguments: a WebSocket line of our user whose secret is in the key file.
    Json resolved_line(std::uint32_t expires_sec) const {
        Json registration = {{"username", rig().user},
                             {"secretRef", "infra/.dev-keys/rig-line.env:RIG_LINE_SECRET"},
                             {"transport", "ws"},
                             {"domain", rig().domain},
                             {"codecs", Json::array({"PCMU", "G722"})},
                             {"expiresSec", expires_sec},
                             {"wsProxyUrl", rig().ws_url}};
        return Json{{"config", {{"seatId", "rig-seat-1"}, {"registration", registration}}}};
    }

    std::vector<std::pair<std::string, std::string>> ws_line(std::vector<std::pair<std::string, std::string>> extra = {}) {
        auto env = rig().line_env("ws");
        for (auto& [key, value] : extra) {
            auto found = std::find_if(env.begin(), env.end(), [&](const auto& pair) { return pair.first == key; });
            if (found != env.end()) {
                found->second = value;
            } else {
                env.emplace_back(key, value);
            }
        }
        return env;
    }

    // Sends a command and expects `expected_line` as its whole reply line.
    void expect_reply(const std::string& cmd, const Json& args, const std::string& expected_ok) {
        const int id = harness_->send(cmd, args);
        std::optional<Line> reply = harness_->reply(id, reply_limit);
        ASSERT_TRUE(reply) << cmd << ": no reply";
        EXPECT_EQ(reply->text, R"({"id":)" + std::to_string(id) + R"(,"ok":)" + expected_ok + "}") << cmd;
    }

    // The next event must be a core-event whose text is `expected`.
    void expect_core_event(const std::string& expected) {
        std::optional<Line> event = harness_->next_event(event_limit);
        ASSERT_TRUE(event) << "no core-event; expected:\n" << expected;
        EXPECT_EQ(wire_of(*event), expected) << event->text;
        EXPECT_EQ(event->text, core_event_line(expected));
    }

    // Places a call to baresip (which answers on its own); gives the call id once it is connected.
    std::string connect_call_to_baresip() {
        const std::int64_t before = unix_millis();
        expect_reply("place_call", {{"number", rig().baresip_uri}}, "null");
        const std::int64_t after = unix_millis();
        std::optional<Line> dialing = harness_->next_event(event_limit);
        if (!dialing) {
            ADD_FAILURE() << "no dialing event";
            return "";
        }
        Json wire = Json::parse(wire_of(*dialing), nullptr, false);
        const std::string call_id = wire.is_object() ? wire["payload"].value("callId", "") : "";
        std::smatch digits;
        EXPECT_TRUE(std::regex_match(call_id, digits, std::regex("desktop-out-([0-9]+)"))) << call_id;
        if (digits.size() == 2) {
            const std::int64_t millis = std::stoll(digits[1].str());
            EXPECT_GE(millis, before);
            EXPECT_LE(millis, after);
        }
        EXPECT_EQ(wire_of(*dialing), dialing_text(call_id, rig().baresip_uri));
        EXPECT_EQ(dialing->text, core_event_line(dialing_text(call_id, rig().baresip_uri)));
        // An outbound call's ringing carries no names: it comes with the answer.
        expect_core_event(ringing_text(std::nullopt, std::nullopt));
        expect_core_event(bare_text("connected"));
        return call_id;
    }

    // register, its "registering" event, then the "registered" event (given).
    std::optional<Line> register_line() {
        const int id = harness_->send("register");
        std::optional<Line> registering = harness_->next_event(event_limit);
        EXPECT_TRUE(registering) << "no registering event";
        if (registering) {
            EXPECT_EQ(registering->text, registration_line("registering"));
        }
        std::optional<Line> reply = harness_->reply(id, reply_limit);
        EXPECT_TRUE(reply) << "register: no reply";
        if (reply) {
            const Json ok = reply->json.value("ok", Json());
            // A snapshot taken as the consumer starts: the scheduler may not have begun its REGISTER.
            EXPECT_TRUE(is_status(ok, "unregistered") || is_status(ok, "registering") || is_status(ok, "registered"))
                << reply->text;
        }
        std::optional<Line> registered = harness_->next_event(event_limit);
        EXPECT_TRUE(registered && is_status(registered->json["payload"], "registered"))
            << (registered ? registered->text : "no registered event");
        return registered;
    }

    // sipp calls our line through kamailio; the ringing event names the caller, `answer` connects
    // and the caller's BYE ends the call remote.
    void answer_inbound_call_from_sipp() {
        Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uac, "uac_call", rig().user);
        ASSERT_TRUE(sipp.ok()) << sipp.error().detail;
        expect_core_event(ringing_text("sipp", "Sipp Caller"));
        expect_reply("answer", Json::object(), "null");
        expect_core_event(bare_text("connected"));
        expect_core_event(ended_text("remote"));
        EXPECT_EQ(sipp.value().wait_for(20s), 0)
            << sipp.value().errors() << sipp.value().screen() << sipp.value().messages();
    }

    fs::path data_home() const { return rig().dir / "data-home"; }
    // The harness's record of the calls whose BYE may be owed.
    fs::path open_dialogs_file() const { return data_home() / "com.velmara.desktop" / "open-dialogs.json"; }

    static std::string file_name(std::string text) {
        std::replace(text.begin(), text.end(), '/', '-');
        return text;
    }

    std::unique_ptr<BridgeHarness> harness_;
    int starts_ = 0;
};

// ---- a dedicated WebSocket line from VELMARA_SIP_* ---------------------------------------------

TEST_F(BridgeRigTest, AWebSocketLineFromTheEnvironmentCallsBaresipHoldsSendsDtmfAndHangsUp) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "bridge-env-call");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    start_harness(ws_line());
    ASSERT_TRUE(harness_);

    expect_reply("current_state", Json::object(), "\"Idle\"");
    EXPECT_TRUE(kamailio_contacts(rig().user).empty()) << "no REGISTER before any register command";

    connect_call_to_baresip();
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", event_limit).has_value());
    expect_reply("current_state", Json::object(), "\"Connected\"");

    expect_reply("set_held", {{"held", true}}, "null");
    expect_core_event(bare_text("held"));
    expect_reply("set_held", {{"held", false}}, "null");
    expect_core_event(bare_text("resumed"));

    expect_reply("send_dtmf", {{"digit", "5"}}, "null");
    std::vector<nlohmann::json> skipped;
    std::optional<nlohmann::json> dtmf = baresip.value().wait_event("CALL_DTMF_START", event_limit, &skipped);
    ASSERT_TRUE(dtmf.has_value()) << "baresip heard no DTMF";
    EXPECT_EQ(dtmf->value("param", ""), "5") << dtmf->dump();
    // The key lasts 100 ms in the stream: the hang-up waits for its end.
    EXPECT_TRUE(baresip.value().wait_event("CALL_DTMF_END", event_limit).has_value()) << "the key never ended";

    expect_reply("hangup", Json::object(), "null");
    expect_core_event(ended_text("local"));
    EXPECT_TRUE(baresip.value().wait_event("CALL_CLOSED", event_limit).has_value());
    harness_->drain(500ms);
    EXPECT_TRUE(harness_->pending_events().empty()) << harness_->transcript();

    const std::vector<SipPacket> sip = sip_of(capture.value());
    for (const SipPacket& m : sip) {
        EXPECT_FALSE(m.is_request("REGISTER")) << "a dedicated line never registers:\n" << m.text;
        EXPECT_FALSE(m.is_request("INFO")) << "baresip took telephone events: the key goes in the stream";
    }
    // The key's packets in our stream: event 5 (first byte), four updates, then the end bit. The
    // hang-up may follow baresip's first end so closely that a repeat of the end is cut off.
    Result<std::vector<RtpPacketInfo>> rtp = rtp_packets(capture.value().path());
    ASSERT_TRUE(rtp.ok());
    std::string ends;  // one letter per packet: 'e' with the end bit, '-' without
    for (const RtpPacketInfo& packet : rtp.value()) {
        if (packet.src_ip != rig().our_ip || packet.payload_type != 101) continue;
        ASSERT_EQ(packet.payload.size(), 4u);
        EXPECT_EQ(packet.payload[0], '\x05');
        ends += (static_cast<unsigned char>(packet.payload[1]) & 0x80) != 0 ? 'e' : '-';
    }
    EXPECT_TRUE(ends == "----e" || ends == "----ee" || ends == "----eee") << ends << "\n" << describe(sip);
    EXPECT_EQ(harness_->finish(reply_limit), 0);
}

// ---- a configured line: credential reference, registration, inbound call ----------------------

TEST_F(BridgeRigTest, AConfiguredLineRegistersWithTheGrantedExpiryAndAnswersAnInboundCall) {
    const fs::path root = make_repository_root("repo-root", rig().password);
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "bridge-configured");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    start_harness({}, root);
    ASSERT_TRUE(harness_);

    expect_reply("configure_line", resolved_line(120), "null");
    std::optional<Line> registered = register_line();
    ASSERT_TRUE(registered);
    const Json& payload = registered->json["payload"];
    ASSERT_TRUE(payload["expires"].is_number_integer()) << registered->text;
    const int granted = payload["expires"].get<int>();
    EXPECT_TRUE(payload["contact"].is_string()) << registered->text;
    EXPECT_TRUE(payload["message"].is_null()) << registered->text;
    EXPECT_EQ(registered->json["payload"].dump().rfind(R"({"contact":)", 0), 0u) << "member order";
    EXPECT_FALSE(kamailio_contacts(rig().user).empty());
    expect_reply("registration_state", Json::object(), payload.dump());

    answer_inbound_call_from_sipp();

    // The expiry in the event is the one the registrar's 200 granted.
    const std::vector<SipPacket> sip = sip_of(capture.value());
    std::optional<int> granted_on_wire;
    for (const SipPacket& m : sip) {
        if (m.dst_ip != rig().our_ip || m.status() != 200 || m.header("CSeq").value_or("").find("REGISTER") == std::string::npos)
            continue;
        std::smatch match;
        const std::string contact = m.header("Contact").value_or("");
        if (std::regex_search(contact, match, std::regex(";expires=([0-9]+)"))) granted_on_wire = std::stoi(match[1].str());
    }
    ASSERT_TRUE(granted_on_wire) << describe(sip);
    EXPECT_EQ(granted, *granted_on_wire);
    EXPECT_EQ(granted, 120) << "kamailio grants what was asked within its limits";
    EXPECT_EQ(harness_->log().find(rig().password), std::string::npos) << "the password stays out of the log";
}

// ---- registration failures ----------------------------------------------------------------------

TEST_F(BridgeRigTest, AWrongPasswordFailsWithTheRegistrarsAnswer) {
    start_harness(ws_line({{"VELMARA_SIP_PASSWORD", "not-the-password"}}));
    ASSERT_TRUE(harness_);
    const int id = harness_->send("register");
    std::optional<Line> registering = harness_->next_event(event_limit);
    ASSERT_TRUE(registering);
    EXPECT_EQ(registering->text, registration_line("registering"));
    ASSERT_TRUE(harness_->reply(id, reply_limit));
    std::optional<Line> failed = harness_->next_event(event_limit);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, registration_line("failed", R"("core actor error: SIP REGISTER failed with 401 Unauthorized")"));
    EXPECT_TRUE(kamailio_contacts(rig().user).empty());
}

TEST_F(BridgeRigTest, ARegistrarThatStopsGivesFailedThenBacksOffOneThenTwoSeconds) {
    start_harness(ws_line());
    ASSERT_TRUE(harness_);
    ASSERT_TRUE(register_line());
    ASSERT_TRUE(stop_kamailio().ok());

    std::vector<Line> failed;
    for (int i = 0; i < 3; ++i) {
        std::optional<Line> next = harness_->wait_event(
            "registration-state", [](const Json& payload) { return is_status(payload, "failed"); }, 15s);
        ASSERT_TRUE(next) << "failed update " << i;
        EXPECT_TRUE(next->json["payload"]["message"].is_string()) << next->text;
        failed.push_back(std::move(*next));
    }
    // Back-off: 1 s after the first failure, 2 s after the second. The bounds are wide: a loaded
    // machine may delay either end of a gap.
    const double first_gap = seconds_between(failed[0], failed[1]);
    const double second_gap = seconds_between(failed[1], failed[2]);
    EXPECT_GE(first_gap, 0.7);
    EXPECT_LE(first_gap, 4.0);
    EXPECT_GE(second_gap, 1.5);
    EXPECT_LE(second_gap, 6.0);
    // The first attempt may still meet the registrar on its way down; the retries find it gone.
    for (std::size_t i = 1; i < failed.size(); ++i) {
        EXPECT_EQ(failed[i].text,
                  registration_line("failed", R"("core actor error: SIP WebSocket connect failed: Connection refused")"));
    }
}

// ---- the deferred rebind ------------------------------------------------------------------------

TEST_F(BridgeRigTest, RegisterDuringADedicatedCallDefersTheRebindUntilTheHangup) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    start_harness(ws_line());
    ASSERT_TRUE(harness_);
    connect_call_to_baresip();
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", event_limit).has_value());

    ASSERT_TRUE(register_line());
    EXPECT_TRUE(wait_until([&] { return harness_->log().find("deferring shared SIP call core rebind") != std::string::npos; },
                           event_limit))
        << harness_->log();
    EXPECT_EQ(harness_->log().find("installed SIP call core on the registration connection"), std::string::npos)
        << "no rebind while the call is up";
    expect_reply("current_state", Json::object(), "\"Connected\"");

    expect_reply("hangup", Json::object(), "null");
    expect_core_event(ended_text("local"));
    EXPECT_TRUE(baresip.value().wait_event("CALL_CLOSED", event_limit).has_value());
    EXPECT_TRUE(wait_until(
        [&] { return harness_->log().find("installed SIP call core on the registration connection") != std::string::npos; },
        event_limit))
        << harness_->log();
    expect_reply("current_state", Json::object(), "\"Idle\"");

    answer_inbound_call_from_sipp();
}

// ---- unregister ---------------------------------------------------------------------------------

TEST_F(BridgeRigTest, UnregisterSendsOneUnRegisterAndTheLineStaysQuiet) {
    // Captured from before the line connects: SIP inside WebSocket is told apart only after the
    // capture saw the connection's upgrade.
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "bridge-unregister");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    // A short expiry: a line left running would refresh within the quiet time below.
    start_harness(ws_line({{"VELMARA_SIP_EXPIRES", "10"}}));
    ASSERT_TRUE(harness_);
    ASSERT_TRUE(register_line());
    ASSERT_FALSE(kamailio_contacts(rig().user).empty());

    expect_reply("unregister", Json::object(), "null");
    std::optional<Line> unregistered = harness_->next_event(event_limit);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(unregistered->text, registration_line("unregistered"));
    EXPECT_TRUE(kamailio_contacts(rig().user).empty());
    expect_reply("registration_state", Json::object(), R"({"contact":null,"expires":null,"message":null,"status":"unregistered"})");

    std::this_thread::sleep_for(8s);  // past the refresh time of a line that kept running
    harness_->drain(100ms);
    EXPECT_TRUE(harness_->pending_events().empty()) << harness_->transcript();
    const std::vector<SipPacket> sip = sip_of(capture.value());
    // One un-REGISTER: the challenged try and its authenticated repeat, both with expiry 0 and on
    // the line's Call-ID; after it, no REGISTER at all.
    std::vector<const SipPacket*> unregisters;
    for (const SipPacket& m : sip) {
        if (m.is_request("REGISTER") && register_expires(m) == 0) unregisters.push_back(&m);
    }
    ASSERT_FALSE(unregisters.empty()) << describe(sip);
    EXPECT_LE(unregisters.size(), 2u) << describe(sip);
    std::vector<const SipPacket*> authenticated;
    for (const SipPacket* m : unregisters) {
        EXPECT_EQ(m->header("Call-ID"), unregisters[0]->header("Call-ID"));
        EXPECT_NE(m->text.find(";expires=0"), std::string::npos) << m->text;
        if (m->header("Authorization")) authenticated.push_back(m);
    }
    ASSERT_EQ(authenticated.size(), 1u) << describe(sip);
    EXPECT_EQ(authenticated[0], unregisters.back());
    for (const SipPacket& m : sip) {
        if (m.is_request("REGISTER") && m.time_s > authenticated[0]->time_s)
            ADD_FAILURE() << "REGISTER after the un-REGISTER:\n" << m.text;
    }
    const bool accepted = std::any_of(sip.begin(), sip.end(), [&](const SipPacket& m) {
        return m.status() == 200 && m.header("CSeq") == authenticated[0]->header("CSeq") &&
               m.header("Call-ID") == authenticated[0]->header("Call-ID");
    });
    EXPECT_TRUE(accepted) << describe(sip);
}

TEST_F(BridgeRigTest, ConfigureLineLeavesNoRegisterOnTheOldCallIdWhileTheNewLineRefreshes) {
    const fs::path root = make_repository_root("repo-root", rig().password);
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "bridge-configure-again");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    start_harness({}, root);
    ASSERT_TRUE(harness_);

    // A line that refreshes every 6 s (0.6 of 10), replaced by the same line once it is registered;
    // the new line registers too, and two refresh periods pass.
    expect_reply("configure_line", resolved_line(10), "null");
    ASSERT_TRUE(register_line());
    expect_reply("configure_line", resolved_line(10), "null");
    ASSERT_TRUE(register_line());
    std::this_thread::sleep_for(13s);
    harness_->drain(100ms);

    const std::vector<SipPacket> sip = sip_of(capture.value());
    std::vector<const SipPacket*> registers;
    for (const SipPacket& m : sip)
        if (m.is_request("REGISTER")) registers.push_back(&m);
    ASSERT_FALSE(registers.empty()) << describe(sip);
    const std::string old_call_id = registers.front()->header("Call-ID").value_or("");
    const auto first_new = std::find_if(registers.begin(), registers.end(), [&](const SipPacket* m) {
        return m->header("Call-ID").value_or("") != old_call_id;
    });
    ASSERT_NE(first_new, registers.end()) << "the new line never registered:\n" << describe(sip);
    const std::string new_call_id = (*first_new)->header("Call-ID").value_or("");
    int new_authenticated = 0;
    for (auto it = first_new; it != registers.end(); ++it) {
        const std::string call_id = (*it)->header("Call-ID").value_or("");
        EXPECT_EQ(call_id, new_call_id) << "a REGISTER of the replaced line after the new line's first:\n" << (*it)->text;
        if (call_id == new_call_id && (*it)->header("Authorization")) ++new_authenticated;
    }
    // The new line did refresh meanwhile: a line left running would have been seen.
    EXPECT_GE(new_authenticated, 2) << describe(sip);
}

TEST_F(BridgeRigTest, UnregisterGivesUpAfterThreeSecondsWhenTheRegistrarIgnoresIt) {
    start_harness(ws_line());
    ASSERT_TRUE(harness_);
    ASSERT_TRUE(register_line());
    const CommandResult set = run_command({"kamcmd", "-s", rig().kamailio_ctl, "pv.shvSet", "ignore_unregister", "int", "1"});
    ASSERT_EQ(set.status, 0) << set.output;

    const auto sent = BridgeHarness::Clock::now();
    const int id = harness_->send("unregister");
    std::optional<Line> reply = harness_->reply(id, 15s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text, R"({"id":)" + std::to_string(id) + R"(,"ok":null})");
    const double waited = std::chrono::duration<double>(reply->at - sent).count();
    EXPECT_GE(waited, 2.9);
    EXPECT_LE(waited, 8.0);
    std::optional<Line> unregistered = harness_->next_event(event_limit);
    ASSERT_TRUE(unregistered);
    EXPECT_EQ(unregistered->text, registration_line("unregistered"));
    EXPECT_TRUE(wait_until([&] { return harness_->log().find("SIP de-registration failed; local line torn down") != std::string::npos; },
                           5s))
        << harness_->log();
    EXPECT_NE(harness_->log().find("SIP un-REGISTER timed out after 3000ms"), std::string::npos) << harness_->log();
    EXPECT_FALSE(kamailio_contacts(rig().user).empty()) << "the registrar kept the binding it was never asked to drop";
}

// ---- a call that rang when the program was killed ---------------------------------------------

// The request line's URI.
std::string request_uri(const SipPacket& m) {
    const std::string line = m.start_line();
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    return first == std::string::npos || last <= first ? "" : line.substr(first + 1, last - first - 1);
}

// The CSeq number alone.
std::string cseq_number(const SipPacket& m) {
    const std::string cseq = m.header("CSeq").value_or("");
    return cseq.substr(0, cseq.find(' '));
}

// The next run cancels the INVITE once its line is registered, repeating the INVITE's Request-URI,
// top Via, From, To, Call-ID and CSeq number: kamailio matches the CANCEL to the INVITE's
// transaction and the far end stops ringing.
TEST_F(BridgeRigTest, AnOutboundCallRingingWhenTheProgramIsKilledIsCancelledByTheNextRun) {
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "ringing-killed");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    Result<Sipp> far_end = Sipp::start(Sipp::Mode::Uas, "uas_ring", "sipp-rings");
    ASSERT_TRUE(far_end.ok()) << far_end.error().detail;
    start_harness(ws_line());
    ASSERT_TRUE(harness_);
    ASSERT_TRUE(register_line());
    expect_reply("place_call", {{"number", rig().uri_of("sipp-rings")}}, "null");
    ASSERT_TRUE(harness_->wait_event(
        "core-event", [](const Json& p) { return p.value("json", "").find("\"type\": \"ringing\"") != std::string::npos; },
        event_limit))
        << harness_->transcript();
    EXPECT_TRUE(wait_until([&] { return read_file(open_dialogs_file()).find("\"invite\"") != std::string::npos; },
                           event_limit))
        << "no record of the ringing INVITE: " << read_file(open_dialogs_file());

    harness_->kill();
    EXPECT_FALSE(far_end.value().wait_for(1s).has_value()) << "nobody was left to cancel the call";
    const auto back = BridgeHarness::Clock::now();
    start_harness(ws_line());
    ASSERT_TRUE(harness_);
    ASSERT_TRUE(register_line());
    // uas_ring answers the CANCEL 200, the INVITE 487, and takes kamailio's ACK.
    EXPECT_EQ(far_end.value().wait_for(15s), 0) << far_end.value().errors() << far_end.value().messages();
    std::printf("[ figure ] far end cancelled %.2f s after the program started again\n",
                std::chrono::duration<double>(BridgeHarness::Clock::now() - back).count());
    EXPECT_NE(far_end.value().messages().find("CANCEL sip:"), std::string::npos) << far_end.value().messages();
    EXPECT_TRUE(wait_until([&] { return !fs::exists(open_dialogs_file()); }, event_limit))
        << read_file(open_dialogs_file());

    harness_->drain(500ms);
    const std::vector<SipPacket> sip = sip_of(capture.value());
    const SipPacket* invite = nullptr;  // the last one: the retry with the proxy's credentials
    const SipPacket* cancel = nullptr;
    int cancels = 0;
    for (const SipPacket& m : sip) {
        if (m.src_ip != rig().our_ip) continue;
        if (m.is_request("INVITE")) invite = &m;
        if (m.is_request("CANCEL")) {
            cancel = &m;
            ++cancels;
        }
    }
    ASSERT_TRUE(invite && cancel) << describe(sip);
    EXPECT_EQ(cancels, 1) << describe(sip);
    EXPECT_EQ(request_uri(*cancel), request_uri(*invite));
    for (const char* name : {"Via", "From", "To", "Call-ID"})
        EXPECT_EQ(cancel->header(name), invite->header(name)) << name;
    EXPECT_EQ(cseq_number(*cancel), cseq_number(*invite));
    EXPECT_EQ(cancel->header("CSeq"), cseq_number(*invite) + " CANCEL");
    EXPECT_EQ(harness_->finish(reply_limit), 0);
}

// ---- a connected call outlives what dies around it ------------------------------------------------

// What goes away during a connected call to baresip on a registered line, and when the person
// hangs up. In every case baresip hears the call's BYE exactly once, the registrar holds one
// binding of the line and the record of the call's dialog is gone.
enum class Fault {
    program_killed,             // SIGKILL; the program is started again and registers
    program_killed_inbound,     // the same during a call baresip placed and we answered
    registrar_gone_hangup,      // kamailio stops; the hang-up while it is gone owes the BYE
    registrar_back_then_hangup, // kamailio stops and comes back; the hang-up after the line registered
};

struct SurvivalCase {
    const char* name;
    Fault fault;
};

// Its name in the test's name.
void PrintTo(const SurvivalCase& row, std::ostream* out) { *out << row.name; }

class CallSurvivalRigTest : public BridgeRigTest, public ::testing::WithParamInterface<SurvivalCase> {
protected:
    // The call's "ended" event for the person's hang-up; registration updates may come between.
    bool wait_ended_local() {
        return harness_
            ->wait_event("core-event", [](const Json& payload) { return payload.value("json", "") == ended_text("local"); },
                         event_limit)
            .has_value();
    }
};

// The BYE requests that reached baresip, one per transaction (a retransmission is not another).
std::vector<const SipPacket*> byes_to(const std::vector<SipPacket>& sip, std::uint16_t port) {
    std::vector<const SipPacket*> byes;
    std::vector<std::string> branches;
    for (const SipPacket& m : sip) {
        if (!m.is_request("BYE") || m.dst_port != port) continue;
        const std::string via = m.header("Via").value_or("");
        if (std::find(branches.begin(), branches.end(), via) != branches.end()) continue;
        branches.push_back(via);
        byes.push_back(&m);
    }
    return byes;
}

TEST_P(CallSurvivalRigTest, BaresipHearsTheByeOnceAndTheLineKeepsOneBinding) {
    const SurvivalCase& row = GetParam();
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    // What kamailio relays to baresip.
    auto capture = PacketCapture::start(PacketCapture::Side::Peer, std::string("survival-") + row.name,
                                        "udp port " + std::to_string(rig().baresip_sip_port));
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    start_harness(ws_line());
    ASSERT_TRUE(harness_);
    ASSERT_TRUE(register_line());
    if (row.fault == Fault::program_killed_inbound) {
        ASSERT_TRUE(baresip.value().dial("sip:" + rig().user + "@" + rig().domain).ok());
        const auto event_is = [](std::string_view type) {
            return [type](const Json& payload) {
                return payload.value("json", "").find("\"type\": \"" + std::string(type) + "\"") != std::string::npos;
            };
        };
        ASSERT_TRUE(harness_->wait_event("core-event", event_is("ringing"), event_limit)) << harness_->transcript();
        expect_reply("answer", Json::object(), "null");
        ASSERT_TRUE(harness_->wait_event("core-event", event_is("connected"), event_limit)) << harness_->transcript();
    } else {
        connect_call_to_baresip();
    }
    ASSERT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", event_limit).has_value());
    EXPECT_TRUE(wait_until([&] { return fs::exists(open_dialogs_file()); }, event_limit)) << "no record of the call's dialog";

    // From the moment the program or the registrar starts again to baresip's CALL_CLOSED.
    BridgeHarness::Clock::time_point back;
    switch (row.fault) {
        case Fault::program_killed:
        case Fault::program_killed_inbound: {
            harness_->kill();
            EXPECT_FALSE(baresip.value().wait_event("CALL_CLOSED", 1s).has_value()) << "nobody was left to hang up";
            back = BridgeHarness::Clock::now();
            start_harness(ws_line());
            ASSERT_TRUE(harness_);
            ASSERT_TRUE(register_line());
            break;
        }
        case Fault::registrar_gone_hangup:
        case Fault::registrar_back_then_hangup: {
            ASSERT_TRUE(stop_kamailio().ok());
            // The call stands while the registrar is gone: its media never passed through it.
            std::vector<Line> skipped;
            EXPECT_FALSE(harness_->wait_event("core-event", nullptr, 4s, &skipped)) << harness_->transcript();
            expect_reply("current_state", Json::object(), "\"Connected\"");
            EXPECT_FALSE(baresip.value().wait_event("CALL_CLOSED", 100ms).has_value());
            if (row.fault == Fault::registrar_gone_hangup) {
                // The person's hang-up ends the call as ever; its BYE waits for the registrar.
                expect_reply("hangup", Json::object(), "null");
                EXPECT_TRUE(wait_ended_local()) << harness_->transcript();
                EXPECT_FALSE(baresip.value().wait_event("CALL_CLOSED", 1s).has_value());
            }
            back = BridgeHarness::Clock::now();
            ASSERT_TRUE(start_kamailio().ok());
            std::printf("[ figure ] %s: kamailio took %.2f s to start\n", row.name,
                        std::chrono::duration<double>(BridgeHarness::Clock::now() - back).count());
            ASSERT_TRUE(harness_->wait_event(
                "registration-state", [](const Json& payload) { return is_status(payload, "registered"); }, 20s))
                << harness_->transcript();
            if (row.fault == Fault::registrar_back_then_hangup) {
                expect_reply("current_state", Json::object(), "\"Connected\"");
                expect_reply("hangup", Json::object(), "null");
                EXPECT_TRUE(wait_ended_local()) << harness_->transcript();
            }
            break;
        }
    }
    ASSERT_TRUE(baresip.value().wait_event("CALL_CLOSED", 15s).has_value()) << "baresip never heard the BYE";
    const double seconds = std::chrono::duration<double>(BridgeHarness::Clock::now() - back).count();
    std::printf("[ figure ] %s: BYE at baresip %.2f s after the %s started again\n", row.name, seconds,
                row.fault == Fault::program_killed || row.fault == Fault::program_killed_inbound ? "program" : "registrar");

    EXPECT_TRUE(wait_until([&] { return !fs::exists(open_dialogs_file()); }, event_limit))
        << read_file(open_dialogs_file());
    EXPECT_EQ(kamailio_contacts(rig().user).size(), 1u) << "one binding for the line";
    harness_->drain(1s);
    const std::vector<SipPacket> sip = sip_of(capture.value());
    EXPECT_EQ(byes_to(sip, rig().baresip_sip_port).size(), 1u) << describe(sip);
    EXPECT_EQ(harness_->finish(reply_limit), 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, CallSurvivalRigTest,
                         ::testing::Values(SurvivalCase{"program_killed", Fault::program_killed},
                                           SurvivalCase{"program_killed_inbound", Fault::program_killed_inbound},
                                           SurvivalCase{"registrar_gone_hangup", Fault::registrar_gone_hangup},
                                           SurvivalCase{"registrar_back_then_hangup", Fault::registrar_back_then_hangup}),
                         [](const ::testing::TestParamInfo<SurvivalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmara::rig
