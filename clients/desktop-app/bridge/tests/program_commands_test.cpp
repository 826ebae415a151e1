// The bridge's sign-in and diagnostics commands as the page reaches them: names, injected state,
// the raw body, the data folder.

#include <filesystem>
#include <fstream>

#include "clients/desktop-app/bridge/tests/bridge_test_support.hpp"

namespace velmara::bridge::testing {
namespace {

namespace fs = std::filesystem;

// Reports a fixed outcome to the caller at once, without opening anything. The tests use false, so
// sign-in sees the browser fail to open.
class FixedOpener final : public google_auth::UrlOpener {
public:
    explicit FixedOpener(bool opens) : opens_(opens) {}
    void open(std::string, std::function<void(bool)> done) override { done(opens_); }

private:
    bool opens_;
};

class ProgramCommands : public BridgeTest {
protected:
    // Starts from the fixture's runtime, event sink and services, and lets the caller change the
    // options. It then creates a separate bridge and leaves `app_` untouched.
    std::shared_ptr<Bridge> bridge_with(std::function<void(BridgeOptions&)> adjust) {
        BridgeOptions options;
        options.runtime = runtime_.get();
        options.events = sink_;
        options.services = services_;
        adjust(options);
        return Bridge::create(std::move(options));
    }

    // Runs a command with an empty JSON argument object. A given raw body is handed over as a
    // shared string, and no body is passed as null.
    CommandResult run_on(std::shared_ptr<Bridge> app, std::string_view name, std::optional<std::string> body = std::nullopt) {
        return reply_of(start_on(app, name, "{}", body ? std::make_shared<std::string>(std::move(*body)) : nullptr));
    }

    // Flattens a result into one string, either the value or the error prefixed with "error: ", so
    // a success and a failure compare with the same EXPECT_EQ.
    static std::string text_of(const CommandResult& result) { return result.ok() ? result.value() : "error: " + result.error(); }
};

// Without GoogleSignInState, both sign-in commands fail and name the missing state. Once it is
// managed, cancel answers JSON null. A name differing only in letter case is not handled, so
// command names are case-sensitive.
TEST_F(ProgramCommands, SignInCommandsNeedTheirRegisteredState) {
    EXPECT_EQ(text_of(run("google_sign_in")),
              "error: state `GoogleSignInState` is not registered for command `google_sign_in`");
    EXPECT_EQ(text_of(run("google_sign_in_cancel")),
              "error: state `GoogleSignInState` is not registered for command `google_sign_in_cancel`");
    app_->manage(std::make_shared<google_auth::GoogleSignInState>());
    EXPECT_EQ(text_of(run("google_sign_in_cancel")), "null");
    EXPECT_EQ(text_of(run("Google_sign_in")), "error: <not handled>");
}

TEST_F(ProgramCommands, SignInFailsWhenTheBrowserCannotBeOpened) {
    ::setenv("GOOGLE_OAUTH_DESKTOP_CLIENT_ID", "123-test.apps.example.com", 1);
    // The same failure text comes back both with no opener configured and with an opener that
    // reports it could not open.
    for (const bool with_opener : {false, true}) {
        auto app = bridge_with([&](BridgeOptions& o) {
            if (with_opener) o.url_opener = std::make_shared<FixedOpener>(false);
        });
        app->manage(std::make_shared<google_auth::GoogleSignInState>());
        EXPECT_EQ(text_of(run_on(app, "google_sign_in")), "error: google_signin_failed");
    }
    ::unsetenv("GOOGLE_OAUTH_DESKTOP_CLIENT_ID");
    // With the client id removed from the environment, sign-in stops at its configuration check
    // and gives its own error.
    app_->manage(std::make_shared<google_auth::GoogleSignInState>());
    EXPECT_EQ(text_of(run("google_sign_in")), "error: google_signin_unconfigured");
}

// The data folder name carries the test name and process id, so parallel runs do not share files.
// It is cleared before and after the test.
TEST_F(ProgramCommands, DiagnosticsAreSavedFromTheRawBodyUnderTheDataFolder) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const fs::path data = fs::path(::testing::TempDir()) / ("program-commands-" + std::string(test->name()) + "-" +
                                                           std::to_string(::getpid()));
    fs::remove_all(data);
    auto app = bridge_with([&](BridgeOptions& o) { o.app_data_folder = [data] { return data.string(); }; });
    // {"folder":"c1","files":[{"name":"a","size":2}]} and "hi", as Base64.
    const std::string header = R"({"folder":"c1","files":[{"name":"a","size":2}]})";
    // The body starts with the header length as four big-endian bytes. This header is shorter than
    // 256 bytes, so only the last byte is nonzero. The header is followed by the two payload bytes
    // "hi", matching the declared size 2.
    std::string body = {0, 0, 0, static_cast<char>(header.size())};
    body += header + "hi";
    // Standard Base64 turns each group of three bytes into four characters. When fewer than three
    // bytes remain, the missing positions become '='.
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    for (std::size_t i = 0; i < body.size(); i += 3) {
        // With one byte left, for example, i + 1 equals the size, so the last two characters are
        // '='.
        std::uint32_t group = static_cast<unsigned char>(body[i]) << 16;
        if (i + 1 < body.size()) group |= static_cast<unsigned char>(body[i + 1]) << 8;
        if (i + 2 < body.size()) group |= static_cast<unsigned char>(body[i + 2]);
        encoded += alphabet[(group >> 18) & 63];
        encoded += alphabet[(group >> 12) & 63];
        encoded += i + 1 < body.size() ? alphabet[(group >> 6) & 63] : '=';
        encoded += i + 2 < body.size() ? alphabet[group & 63] : '=';
    }
    // The reply is the new folder's full path as a JSON string.
    EXPECT_EQ(text_of(run_on(app, "save_call_diagnostics", encoded)),
              "\"" + (data / "call-diagnostics" / "c1").string() + "\"");
    std::ifstream saved(data / "call-diagnostics" / "c1" / "a");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "hi");
    // Having no body at all and text containing characters outside the Base64 alphabet, such as
    // spaces, both give the same refusal.
    EXPECT_EQ(text_of(run_on(app, "save_call_diagnostics")), "error: expected a binary diagnostics body");
    EXPECT_EQ(text_of(run_on(app, "save_call_diagnostics", "not Base64")), "error: expected a binary diagnostics body");
    // When the data folder callback yields nothing, the save fails with "unknown path".
    auto nowhere = bridge_with([](BridgeOptions& o) { o.app_data_folder = [] { return std::nullopt; }; });
    EXPECT_EQ(text_of(run_on(nowhere, "save_call_diagnostics", encoded)), "error: unknown path");

    // The same body handed over as a file: its bytes, checked and written as they are.
    const auto bytes_of = [](std::string text) {
        // The text and a view of it share one allocation. `second` is set after the move, so it
        // views the stored string, not the moved-from argument. The aliasing pointer below keeps
        // that view valid for as long as the pointer lives.
        auto kept = std::make_shared<std::pair<std::string, std::string_view>>(std::move(text), std::string_view());
        kept->second = kept->first;
        return std::shared_ptr<const std::string_view>(kept, &kept->second);
    };
    std::string second = body;
    // A different folder name is needed here because a save never reuses a folder, so saving "c1"
    // again would fail.
    second.replace(second.find("c1"), 2, "c2");
    EXPECT_EQ(text_of(reply_of(start_on(app, "save_call_diagnostics", "{}", nullptr, bytes_of(second)))),
              "\"" + (data / "call-diagnostics" / "c2").string() + "\"");
    std::ifstream saved_bytes(data / "call-diagnostics" / "c2" / "a");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved_bytes), {}), "hi");
    // Two bytes cannot hold the four-byte length prefix. A trailing '!' makes the payload 3 bytes
    // against a declared size of 2, which gives the size mismatch.
    EXPECT_EQ(text_of(reply_of(start_on(app, "save_call_diagnostics", "{}", nullptr, bytes_of("hi")))),
              "error: invalid diagnostics bundle");
    EXPECT_EQ(text_of(reply_of(start_on(app, "save_call_diagnostics", "{}", nullptr, bytes_of(body + "!")))),
              "error: diagnostics file sizes do not match payload");
    EXPECT_EQ(text_of(reply_of(start_on(nowhere, "save_call_diagnostics", "{}", nullptr, bytes_of(second)))),
              "error: unknown path");
    fs::remove_all(data);
}

}  // namespace
}  // namespace velmara::bridge::testing
