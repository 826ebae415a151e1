/*
 * Tests the request handling of the loopback redirect listener. parse_loopback_request judges one
 * request line against the expected state and gives the code, NotForThisSignIn, or Failed with an
 * error text. request_line_of cuts the request line out of the bytes received so far, and
 * loopback_reply frames a page as a full HTTP response.
 */
#include "clients/desktop-app/google_auth/loopback_request.hpp"

#include <gtest/gtest.h>

namespace velmara::google_auth {
namespace {

constexpr std::string_view state = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";

// Builds "GET <target><tail>"; an empty tail leaves the line without its version.
std::string line(std::string_view target, std::string_view tail = " HTTP/1.1") {
    return "GET " + std::string(target) + std::string(tail);
}

TEST(LoopbackRequest, JudgesEachRequestLineAgainstTheExpectedState) {
    const std::string s(state);
    // It has the state's 43-character length with only the last character changed, so only a
    // comparison of the whole value rejects it.
    const std::string other_state = s.substr(0, 42) + "Y";
    // The accepted cases show several rules. The path is ignored, and the last of repeated
    // parameters counts. Codes are percent-decoded, with '+' as space and an invalid escaped byte
    // as the UTF-8 replacement character. The target must form a URL after the loopback origin, so
    // "5/" still works as the host 127.0.0.15.
    struct Case {
        std::string line;
        RedirectOutcome outcome;
    } cases[] = {
        {line("/?state=" + s + "&code=4/0AbC"), Code{"4/0AbC"}},
        {line("/any/path/at/all?code=abc&state=" + s + "&scope=email"), Code{"abc"}},
        {line("/?state=" + s + "&code=4%2F0A+b%20c%3D"), Code{"4/0A b c="}},
        {line("/?state=" + s + "&code=%FFx"), Code{"\xEF\xBF\xBDx"}},
        {line("/?code=first&state=" + s + "&code=second"), Code{"second"}},
        {line("/?state=wrong&state=" + s + "&code=a"), Code{"a"}},  // the last state counts
        {line("?state=" + s + "&code=a"), Code{"a"}},
        {line("/?state=" + s + "&code=a#fragment"), Code{"a"}},
        {line("/?state=" + s + "&&code=a&"), Code{"a"}},
        {line("5/?state=" + s + "&code=a"), Code{"a"}},            // the host 127.0.0.15 is still a URL
        {line("@localhost/?state=" + s + "&code=a"), Code{"a"}},   // user info: still a URL
        {"GET\xC2\xA0/?state=" + s + "&code=a\xE2\x80\x83HTTP/1.1", Code{"a"}},  // Unicode white space separates
        {"GET  /?state=" + s + "&code=a \t HTTP/9", Code{"a"}},
        // Not this sign-in's redirect: the browser gets the failure page and the wait goes on.
        {line("/?state=" + other_state + "&code=a"), NotForThisSignIn{}},
        {line("/?state=" + s.substr(1) + "&code=a"), NotForThisSignIn{}},
        {line("/?code=a"), NotForThisSignIn{}},
        {line("/"), NotForThisSignIn{}},
        {line("/favicon.ico"), NotForThisSignIn{}},
        {line("/#?state=" + s + "&code=a"), NotForThisSignIn{}},   // a fragment, no query
        {"get /?state=" + s + "&code=a HTTP/1.1", NotForThisSignIn{}},
        {"POST /?state=" + s + "&code=a HTTP/1.1", NotForThisSignIn{}},
        {line("/?state=" + s + "&code=a", " HTTP/1.1 extra"), NotForThisSignIn{}},
        {line("/?state=" + s + "&code=a", ""), NotForThisSignIn{}},
        {"", NotForThisSignIn{}},
        // Targets that do not form a URL after "http://127.0.0.1".
        {line(":x/?state=" + s + "&code=a"), NotForThisSignIn{}},
        {line(":99999/?state=" + s + "&code=a"), NotForThisSignIn{}},
        {line("[/?state=" + s + "&code=a"), NotForThisSignIn{}},
        {line("%zz/?state=" + s + "&code=a"), NotForThisSignIn{}},
        {line(".5/?state=" + s + "&code=a"), NotForThisSignIn{}},
        {line("@/?state=" + s + "&code=a"), NotForThisSignIn{}},
        // This sign-in's redirect without a usable code.
        {line("/?state=" + s + "&error=access_denied"), Failed{"google_signin_cancelled"}},
        {line("/?state=" + s + "&error=access_denied&code=a"), Failed{"google_signin_cancelled"}},
        {line("/?state=" + s + "&error=server_error&code=a"), Failed{"google_signin_failed"}},
        {line("/?state=" + s + "&error=&code=a"), Failed{"google_signin_failed"}},
        {line("/?state=" + s + "&error=ACCESS_DENIED"), Failed{"google_signin_failed"}},
        {line("/?state=" + s + "&code="), Failed{"google_signin_failed"}},
        {line("/?state=" + s), Failed{"google_signin_failed"}},
    };
    // Among this sign-in's redirects, error=access_denied, compared case-sensitively, means
    // cancelled. Any other error, even an empty one, means failed and wins over a code, and an
    // empty or missing code also means failed. The method must be upper-case GET, and the line
    // must have exactly three parts.
    for (const auto& c : cases) EXPECT_EQ(parse_loopback_request(c.line, state), c.outcome) << c.line;
}

TEST(LoopbackRequest, TheRequestLineEndsAtTheFirstLineFeedWithoutTrailingCarriageReturns) {
    // The line ends at the first line feed, with every carriage return before it dropped. Without
    // a line feed there is no line yet, so a trailing carriage return alone still waits for more
    // bytes.
    EXPECT_EQ(request_line_of("GET / HTTP/1.1\r\nHost: x\r\n"), "GET / HTTP/1.1");
    EXPECT_EQ(request_line_of("GET / HTTP/1.1\nHost"), "GET / HTTP/1.1");
    EXPECT_EQ(request_line_of("GET / HTTP/1.1\r\r\n"), "GET / HTTP/1.1");
    EXPECT_EQ(request_line_of("\n"), "");
    EXPECT_EQ(request_line_of("GET / HTTP/1.1\r"), std::nullopt);
    EXPECT_EQ(request_line_of(""), std::nullopt);
}

TEST(LoopbackRequest, RepliesArePlainTextPagesWithTheirExactLength) {
    // 45 is the byte length of the success page, so the header announces exactly the body that
    // follows.
    EXPECT_EQ(loopback_reply(success_page),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 45\r\n"
              "Connection: close\r\n"
              "\r\n"
              "You can close this tab and return to Velmara.");
    const auto failure = loopback_reply(failure_page);
    // The failure page's length is taken from the page itself rather than counted by hand.
    EXPECT_NE(failure.find("Content-Length: " + std::to_string(failure_page.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(failure.ends_with("\r\n\r\nGoogle sign-in could not be completed. You can close this tab and return to "
                                  "Velmara."));
}

}  // namespace
}  // namespace velmara::google_auth
