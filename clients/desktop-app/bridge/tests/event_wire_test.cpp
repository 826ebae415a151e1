/*
 * Checks the text the bridge sends to the page: call events through event_wire_json, the
 * audio-fallback and remote-hold helpers, and registration_payload. The main test compares each
 * event's text byte for byte with what Python's json module writes for the same object with indent
 * 2 and non-ASCII kept as is. wire_cases pairs every CoreEvent with an equal Python literal, and
 * python_layouts turns all literals into layouts in one script run, keeping the order of the
 * cases. The other tests pin fixed layouts, the repair of broken UTF-8, the page's second parse
 * and the debug texts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clients/desktop-app/bridge/event_wire.hpp"

namespace velmara::bridge {
namespace {

using namespace call;

// Pairs an event with the Python literal its indented text must equal. Key order and the None and
// False spellings follow that literal.
struct WireCase {
    CoreEvent event;
    std::string python_object;  // the same object, as a Python literal
};

// Covers absent fields both ways. Ringing without remote or name writes them as null, while Ended
// without a status, remote reason or cause leaves those keys out. The last case mixes control
// characters with non-ASCII text.
std::vector<WireCase> wire_cases() {
    return {
        {event::Dialing{"desktop-out-1700000000000", "+15551234567"},
         R"({"type": "dialing", "payload": {"callId": "desktop-out-1700000000000", "remote": "+15551234567"}})"},
        {event::Ringing{"sip:alice@example.com", "Alice \"Al\" O'Hara\\"},
         R"({"type": "ringing", "payload": {"remote": "sip:alice@example.com", "displayName": "Alice \"Al\" O'Hara\\"}})"},
        {event::Ringing{std::nullopt, std::nullopt}, R"({"type": "ringing", "payload": {"remote": None, "displayName": None}})"},
        {event::Connected{}, R"({"type": "connected"})"},
        {event::Held{}, R"({"type": "held"})"},
        {event::Resumed{}, R"({"type": "resumed"})"},
        {event::Ended{EndReason::Local}, R"({"type": "ended", "payload": {"reason": "local"}})"},
        {event::Ended{EndReason::Remote}, R"({"type": "ended", "payload": {"reason": "remote"}})"},
        {event::Ended{EndReason::Rejected}, R"({"type": "ended", "payload": {"reason": "rejected"}})"},
        {event::Ended{EndReason::Failed}, R"({"type": "ended", "payload": {"reason": "failed"}})"},
        {event::Ended{EndReason::Failed, 486}, R"({"type": "ended", "payload": {"reason": "failed", "sipStatus": 486}})"},
        {event::Ended{EndReason::Remote, std::nullopt, "Q.850;cause=16", std::nullopt},
         R"({"type": "ended", "payload": {"reason": "remote", "remoteReason": "Q.850;cause=16"}})"},
        {event::Ended{EndReason::Failed, std::nullopt, std::nullopt, "lost"},
         R"({"type": "ended", "payload": {"reason": "failed", "cause": "lost"}})"},
        {event::RemoteAudio{false}, R"({"type": "remoteAudio", "payload": {"flowing": False}})"},
        {event::DtmfFailed{U'#'}, R"({"type": "dtmfFailed", "payload": {"digit": "#"}})"},
        {event::MissedCall{"a84b4c76e66710", "2003", "Bob \"B\"", 1700000000123},
         R"({"type": "missedCall", "payload": {"callId": "a84b4c76e66710", "remote": "2003", "displayName": "Bob \"B\"", "at": 1700000000123}})"},
        {event::MissedCall{"x", "unknown", std::nullopt, 0},
         R"({"type": "missedCall", "payload": {"callId": "x", "remote": "unknown", "displayName": None, "at": 0}})"},
        {event::CommandRejected{"Answer", "idle", std::nullopt},
         R"({"type": "commandRejected", "payload": {"command": "Answer", "state": "idle", "reason": None}})"},
        {event::CommandRejected{"Hold", "ended", "remote"},
         R"({"type": "commandRejected", "payload": {"command": "Hold", "state": "ended", "reason": "remote"}})"},
        {event::Ringing{"line\nbreak\r\ttab\b\f\x01\x1f\x7f/slash", "Zo\xc3\xab \xe2\x98\x8e \xf0\x9f\x93\x9e"},
         "{\"type\": \"ringing\", \"payload\": {\"remote\": \"line\\nbreak\\r\\ttab\\b\\f\\x01\\x1f\\x7f/slash\", "
         "\"displayName\": \"Zo\\u00eb \\u260e \\U0001f4de\"}}"},
    };
}

// Python's json.dumps(obj, indent=2, ensure_ascii=False) of each object, one per line as JSON
// strings, so the layout comparison is byte for byte.
std::vector<std::string> python_layouts(const std::vector<WireCase>& cases) {
    // Each layout is printed through a second json.dumps, so a layout of many lines becomes one
    // quoted line that survives the split on newlines below.
    std::string script = "import json\nobjs = [\n";
    for (const auto& c : cases) script += "  " + c.python_object + ",\n";
    script += "]\nfor o in objs:\n  print(json.dumps(json.dumps(o, indent=2, ensure_ascii=False)))\n";
    std::string path = ::testing::TempDir() + "event_wire_oracle.py";
    std::ofstream(path) << script;
    std::vector<std::string> layouts;
    // If the pipe cannot be opened, the list comes back empty and the size assertion in the test
    // fails instead of passing with nothing compared.
    FILE* pipe = ::popen(("/usr/bin/python3 " + path).c_str(), "r");
    if (!pipe) return layouts;
    std::string line;
    // Reads byte by byte and cuts at each newline. print ends every layout with one, so no text is
    // left over at EOF.
    for (int ch; (ch = std::fgetc(pipe)) != EOF;) {
        if (ch == '\n') {
            // Parsing the quoted line gives the layout back with its real newlines and escapes.
            layouts.push_back(nlohmann::json::parse(line).get<std::string>());
            line.clear();
        } else {
            line.push_back(static_cast<char>(ch));
        }
    }
    ::pclose(pipe);
    return layouts;
}

TEST(EventWire, MatchesPythonIndentedLayoutByteForByte) {
    auto cases = wire_cases();
    auto layouts = python_layouts(cases);
    // Guards the pairing by index: there must be one layout per case.
    ASSERT_EQ(layouts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto text = event_wire_json(cases[i].event);
        ASSERT_TRUE(text.ok());
        // On a mismatch, the event's debug text names the failing case.
        EXPECT_EQ(text.value(), layouts[i]) << call::debug_text(cases[i].event);
    }
}

// Two-space indents, with no newline after the closing brace. An event without a payload has only
// its type member, so three lines.
TEST(EventWire, EndedIsSixLinesAndConnectedThree) {
    EXPECT_EQ(event_wire_json(event::Ended{EndReason::Local}).value(),
              "{\n  \"type\": \"ended\",\n  \"payload\": {\n    \"reason\": \"local\"\n  }\n}");
    EXPECT_EQ(event_wire_json(event::Connected{}).value(), "{\n  \"type\": \"connected\"\n}");
}

TEST(EventWire, AudioFallbackCarriesWhyInTheSameLayout) {
    // The CoreError's text goes into payload.error unchanged.
    EXPECT_EQ(audio_fallback_wire_json(CoreError::actor("core actor error: no default input audio device")),
              "{\n  \"type\": \"audioFallback\",\n  \"payload\": {\n    \"error\": \"core actor error: no default "
              "input audio device\"\n  }\n}");
}

TEST(EventWire, TheFarEndsHoldSaysWhetherItHolds) {
    // The far end's hold is the boolean held, written as JSON true or false.
    EXPECT_EQ(remote_hold_wire_json(true), "{\n  \"type\": \"remoteHold\",\n  \"payload\": {\n    \"held\": true\n  }\n}");
    EXPECT_EQ(remote_hold_wire_json(false), "{\n  \"type\": \"remoteHold\",\n  \"payload\": {\n    \"held\": false\n  }\n}");
}

TEST(EventWire, BrokenUtf8FromTheNetworkIsRepairedNotLost) {
    // The remote holds two invalid bytes and the name ends in a cut-off sequence. The result has
    // two replacement sequences in the remote and one in the name, and the other characters are
    // kept.
    auto text = event_wire_json(event::Ringing{std::string("sip:\xff\xfe@x"), std::string("Bad \xc3")});
    ASSERT_TRUE(text.ok());
    auto parsed = nlohmann::json::parse(text.value());
    EXPECT_EQ(parsed["payload"]["remote"], "sip:\xef\xbf\xbd\xef\xbf\xbd@x");
    EXPECT_EQ(parsed["payload"]["displayName"], "Bad \xef\xbf\xbd");
}

TEST(EventWire, PageSecondParseGivesTextsBack) {
    std::string name = "Quote \" backslash \\ newline \n end";
    auto text = event_wire_json(event::Ringing{"100", name}).value();
    // core_event_payload wraps the event text as a string member named json, its only member. The
    // page parses twice: once for the wrapper, once for the event, which gives back the original
    // name with its quote, backslash and newline.
    auto payload = nlohmann::json::parse(core_event_payload(text));
    ASSERT_EQ(payload.size(), 1u);
    auto wire = nlohmann::json::parse(payload["json"].get<std::string>());
    EXPECT_EQ(wire["payload"]["displayName"], name);
}

TEST(RegistrationPayload, CompactFourMembersInFixedOrder) {
    struct Case {
        RegistrationStatus status;
        std::string json;
    };
    std::vector<Case> cases = {
        {registration::Unregistered{}, R"({"contact":null,"expires":null,"message":null,"status":"unregistered"})"},
        {registration::Registering{}, R"({"contact":null,"expires":null,"message":null,"status":"registering"})"},
        {registration::Registered{300, "<sip:alice@10.0.0.1;transport=ws>"},
         R"({"contact":"<sip:alice@10.0.0.1;transport=ws>","expires":300,"message":null,"status":"registered"})"},
        {registration::Registered{3600, std::nullopt},
         R"({"contact":null,"expires":3600,"message":null,"status":"registered"})"},
        {registration::Failed{"core actor error: SIP REGISTER failed with 403 \"Forbidden\""},
         R"({"contact":null,"expires":null,"message":"core actor error: SIP REGISTER failed with 403 \"Forbidden\"","status":"failed"})"},
    };
    // Compact text with no spaces. The four keys always come in the order contact, expires,
    // message, status, and absent values are null, as for a Registered without a contact.
    for (const auto& c : cases) EXPECT_EQ(registration_payload(c.status), c.json);
}

TEST(RegistrationPayload, DebugTexts) {
    // Variants without data print as bare names. Registered prints its fields in braces, and
    // Failed prints its text in parentheses and quotes.
    EXPECT_EQ(debug_text(RegistrationStatus{registration::Unregistered{}}), "Unregistered");
    EXPECT_EQ(debug_text(RegistrationStatus{registration::Registering{}}), "Registering");
    EXPECT_EQ(debug_text(RegistrationStatus{registration::Registered{300, "<sip:a@b>"}}),
              "Registered { expires: 300, contact: Some(\"<sip:a@b>\") }");
    EXPECT_EQ(debug_text(RegistrationStatus{registration::Failed{"x"}}), "Failed(\"x\")");
}

}  // namespace
}  // namespace velmara::bridge
