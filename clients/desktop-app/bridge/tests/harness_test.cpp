#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace {

// Runs the harness on `input` with a clean line environment; its standard output, line by line.
std::vector<std::string> run_harness(const std::string& input, const std::string& env = "") {
    // One input file per test and process: CTest runs the tests of this program side by side.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string path = ::testing::TempDir() + "harness_input_" + test->name() + "_" +
                       std::to_string(::getpid()) + ".jsonl";
    std::ofstream(path) << input;
    std::string command = "env -u VELMARA_SIP_USERNAME -u VELMARA_SIP_PASSWORD -u VELMARA_SIP_DOMAIN " + env + " " +
                          VELMARA_BRIDGE_HARNESS + " < " + path + " 2>/dev/null; echo \"rc=$?\"";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        std::remove(path.c_str());
        return lines;
    }
    std::string line;
    for (int ch; (ch = std::fgetc(pipe)) != EOF;) {
        if (ch == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(ch));
        }
    }
    ::pclose(pipe);
    std::remove(path.c_str());
    return lines;
}

TEST(BridgeHarness, AnswersEachCommandByIdAndExitsAfterTheLastReply) {
    auto lines = run_harness(
        "{\"id\":1,\"cmd\":\"core_version\"}\n"
        "{\"id\":\"two\",\"cmd\":\"place_call\",\"args\":{\"number\":\" \"}}\n"
        "{\"id\":[3],\"cmd\":\"Answer\"}\n"
        "not json\n"
        "{\"id\":{\"n\":4},\"cmd\":\"unregister\"}\n");
    std::vector<std::string> expected = {
        R"({"id":1,"ok":"0.0.0"})",
        R"({"id":"two","error":"phone number is required"})",
        R"({"id":[3],"error":"unknown command Answer"})",
        R"({"id":null,"error":"each input line must be one JSON object"})",
        R"({"event":"registration-state","payload":{"contact":null,"expires":null,"message":null,"status":"unregistered"}})",
        R"({"id":{"n":4},"ok":null})",
        "rc=0",
    };
    EXPECT_EQ(lines, expected);
}

TEST(BridgeHarness, CallEventsCarryTheIndentedEventText) {
    auto lines = run_harness(
        "{\"id\":1,\"cmd\":\"current_state\"}\n"
        "{\"id\":2,\"cmd\":\"place_call\",\"args\":{\"number\":\"100\"}}\n",
        "VELMARA_SIP_USERNAME=alice VELMARA_SIP_PASSWORD=x VELMARA_SIP_DOMAIN=example.com "
        "VELMARA_SIP_WS_PROXY_URL=wss://127.0.0.1:7443");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], R"({"id":1,"ok":"Idle"})");
    EXPECT_EQ(lines.back(), "rc=0");
    // The call's events come from the call core's own thread: the dialing event may come before the
    // reply to place_call, or still be in flight at the end of the input. When it came, it is exact.
    int replies = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (lines[i] == R"({"id":2,"ok":null})") {
            ++replies;
            continue;
        }
        auto event = nlohmann::json::parse(lines[i]);
        EXPECT_EQ(event["event"], "core-event");
        auto wire = event["payload"]["json"].get<std::string>();
        EXPECT_TRUE(wire.starts_with("{\n  \"type\": \"")) << wire;
    }
    EXPECT_EQ(replies, 1);
}

}  // namespace
