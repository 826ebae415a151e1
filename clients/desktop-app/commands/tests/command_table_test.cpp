/*
 * Tests the command table through a fixture that registers one command of each kind. It covers
 * typed arguments refused in each family's wording, exact-name lookup and replacement,
 * asynchronous and raw replies, and the whole_number reader. Every answer is flattened to text by
 * text_of, so each case compares as a plain string.
 */
#include "clients/desktop-app/commands/command_table.hpp"

#include <gtest/gtest.h>

namespace velmara::desktop {
namespace {

using enum Family;

// A reply becomes its JSON text and an error becomes its text after error:, so both outcomes fit
// one string comparison.
std::string text_of(const CommandOutcome& outcome) {
    if (const auto* reply = std::get_if<CommandReply>(&outcome)) return reply->to_json();
    return "error: " + std::get<CommandError>(outcome).text;
}

// Any value that whole_number refuses, null included, yields this one fault text. That is why a
// host operation's missing argument reads the same as a wrong one.
json::Fault read_count(const json::Value& value, std::uint64_t& out) {
    auto n = whole_number(value);
    if (!n) return "count must be a whole number";
    out = *n;
    return std::nullopt;
}

struct Table : ::testing::Test {
    CommandTable table;
    std::vector<std::string> answers;

    void SetUp() override {
        // greet takes a required string and an optional bool, and loud stays false when it is
        // absent.
        table.add(
            "greet", own_command,
            [](const std::string& name, bool loud) {
                return CommandOutcome{CommandReply::text((loud ? "HELLO " : "hello ") + name)};
            },
            Arg<std::string>{"name", json::read_text}, Arg<bool>{"loud", json::read_bool, false});
        // Registered as a host operation, so its faults use the shorter wording and a missing
        // count reaches read_count as null.
        table.add(
            "app:count", host_operation,
            [](std::uint64_t count) { return CommandOutcome{CommandReply::json(std::to_string(count))}; },
            Arg<std::uint64_t>{"count", read_count});
        table.add("ping", own_command, [] { return CommandOutcome{CommandReply::null()}; });
        // Stores a closure over the reply instead of answering, so the test decides when the
        // asynchronous reply arrives.
        table.add_async(
            "later", own_command, [this](const std::string& what, ReplyFn reply) { pending = [what, reply] { reply(CommandReply::text(what)); }; },
            Arg<std::string>{"what", json::read_text});
        // Echoes the Base64 body text as given, or no body when the request carries none.
        table.add_raw("raw", [](CommandRequest request, ReplyFn reply) {
            reply(CommandReply::text(request.raw_body_base64 ? *request.raw_body_base64 : "no body"));
        });
    }

    // Arguments default to an empty object and the body to none. Every outcome is appended to
    // answers, so the count of answers shows how many replies came.
    bool send(std::string name, std::string args = "{}", std::shared_ptr<std::string> body = nullptr) {
        return table.dispatch({std::move(name), std::move(args), std::move(body)},
                              [this](CommandOutcome outcome) { answers.push_back(text_of(outcome)); });
    }

    std::function<void()> pending;
};

// Repeated keys give the last value and unknown keys are ignored. A missing own-command argument
// reads in the missing text, which names the command and the key twice. For app:count, 3.0 counts
// as whole while -1 and 1.5 do not. ping has no arguments, so its text is never parsed and not
// json still gets null.
TEST_F(Table, ReadsTypedArgumentsAndRefusesThemInEachFamilysWords) {
    struct Case {
        std::string name, args, answer;
    } cases[] = {
        {"greet", R"({"name":"Ann"})", "\"hello Ann\""},
        {"greet", R"({"loud":true,"name":"Ann","other":[1]})", "\"HELLO Ann\""},
        {"greet", R"({"name":"A","name":"Bo"})", "\"hello Bo\""},  // the last of repeated keys
        {"greet", R"({})", "error: invalid args `name` for command `greet`: command greet missing required key name"},
        {"greet", R"({"name":5})", "error: invalid args `name` for command `greet`: invalid type: integer `5`, expected a string"},
        {"greet", R"({"name":"Ann","loud":"yes"})",
         "error: invalid args `loud` for command `greet`: invalid type: string \"yes\", expected a boolean"},
        {"greet", "[1]", "error: invalid args for command `greet`: the arguments must be a JSON object"},
        {"greet", "not json", "error: invalid args for command `greet`: the arguments must be a JSON object"},
        {"app:count", R"({"count":3})", "3"},
        {"app:count", R"({"count":3.0})", "3"},
        {"app:count", R"({"count":-1})", "error: invalid args for app:count: count must be a whole number"},
        {"app:count", R"({"count":1.5})", "error: invalid args for app:count: count must be a whole number"},
        // A missing argument of an operation reads as null: the operation keeps its one text.
        {"app:count", R"({})", "error: invalid args for app:count: count must be a whole number"},
        {"app:count", "[]", "error: invalid args for app:count: not a JSON object"},
        // A command without arguments never reads them.
        {"ping", "not json", "null"},
    };
    for (const auto& c : cases) {
        answers.clear();
        ASSERT_TRUE(send(c.name, c.args)) << c.name;
        // There is exactly one answer per dispatch, because a synchronous command replies before
        // dispatch returns.
        ASSERT_EQ(answers.size(), 1u) << c.args;
        EXPECT_EQ(answers[0], c.answer) << c.args;
    }
}

TEST_F(Table, OnlyExactNamesAreTakenAndALaterRegistrationReplacesTheCommand) {
    // Lookup does not fold case, trim spaces or match prefixes, and both the empty name and a
    // longer name are unknown. Unknown names produce no answer at all.
    for (std::string name : {"Greet", "greet ", "gree", "app:Count", "", "pingpong"}) EXPECT_FALSE(send(name)) << name;
    EXPECT_TRUE(answers.empty());
    // Re-adding ping replaces its handler, and names still lists it once, in sorted order.
    table.add("ping", own_command, [] { return CommandOutcome{CommandError{"replaced"}}; });
    EXPECT_TRUE(send("ping"));
    EXPECT_EQ(answers, std::vector<std::string>{"error: replaced"});
    EXPECT_EQ(table.names(), (std::vector<std::string>{"app:count", "greet", "later", "ping", "raw"}));
    EXPECT_TRUE(table.contains("raw"));
    EXPECT_FALSE(table.contains("ra"));
}

TEST_F(Table, AsynchronousAndRawCommandsReplyOnce) {
    EXPECT_TRUE(send("later", R"({"what":"done"})"));
    // The asynchronous command has not replied until pending runs.
    EXPECT_TRUE(answers.empty());
    pending();
    // answers keep their arrival order: the delayed reply, then the raw echo of AAEC, then the
    // body-less case.
    EXPECT_TRUE(send("raw", "{}", std::make_shared<std::string>("AAEC")));
    EXPECT_TRUE(send("raw"));
    EXPECT_EQ(answers, (std::vector<std::string>{"\"done\"", "\"AAEC\"", "\"no body\""}));
}

TEST(WholeNumber, TakesWhatThePagesNumbersCarry) {
    // Parses with the default member handling and reads the value, assuming each text parses.
    auto number = [](std::string_view text) { return whole_number(*json::parse(text)); };
    EXPECT_EQ(number("0"), 0u);
    EXPECT_EQ(number("18446744073709551615"), 18446744073709551615u);
    EXPECT_EQ(number("2.0"), 2u);
    // 2.0 and 1e3 are accepted although they are not written as integers.
    EXPECT_EQ(number("1e3"), 1000u);
    // 2^53 - 1 is the largest double accepted. 9007199254740992.0, which is 2^53, is refused,
    // along with negatives, -0, fractions and non-numbers.
    EXPECT_EQ(number("9007199254740991.0"), 9007199254740991u);
    for (std::string_view bad : {"-1", "-0", "0.5", "9007199254740992.0", "\"1\"", "null", "true", "[]"})
        EXPECT_EQ(number(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace velmara::desktop
