// The whole sign-in on a private runtime, with a fake opener standing in for the desktop and
// plain sockets standing in for the browser.

#include "clients/desktop-app/google_auth/sign_in_flow.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "clients/desktop-app/google_auth/loopback_request.hpp"
#include "clients/desktop-app/google_auth/sign_in_request.hpp"
#include "core/runtime/runtime.hpp"

namespace velmara::google_auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using SignInOutcome = TextResult<GoogleSignInResult>;

// Decodes %XX escapes, and '+' as space, the way the authorisation URL's query is written. A '%'
// with fewer than two characters after it is copied as it is, so "a%2" stays "a%2" while "4%2F0A"
// becomes "4/0A".
std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// The authorisation URL's query, decoded.
std::map<std::string, std::string> query_of(const std::string& url) {
    // Starts after the first '?', or at the start when there is none, since npos + 1 wraps to 0. A
    // pair with no '=' maps to itself for the same reason, and a repeated key keeps its last
    // value, so "u?x=1&y&x=2" gives {x: 2, y: y}.
    std::map<std::string, std::string> pairs;
    std::string_view rest = std::string_view(url).substr(url.find('?') + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const auto pair = rest.substr(0, amp);
        const auto eq = pair.find('=');
        pairs[percent_decoded(pair.substr(0, eq))] = percent_decoded(pair.substr(eq + 1));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return pairs;
}

std::uint16_t port_of(const std::string& redirect_uri) {
    return static_cast<std::uint16_t>(std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1)));
}

int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection gives -1, which fetch reports as "<refused>"; the tests use this to
    // show the listener has closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that ends the test process. Any error or zero stops the loop with the rest
        // unsent.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Everything the server sends until it ends its side (or `limit` passes).
std::string read_to_end(int fd, std::chrono::milliseconds limit = 5000ms) {
    // The "<no end>" marker is added when the limit passes or poll fails before the server closes.
    // An expected empty string therefore means the server closed having written nothing, not that
    // it stalled. A reset counts as an end and returns what was read so far.
    std::string received;
    const auto end = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return received + "<no end>";
        char chunk[4096];
        const ssize_t count = ::recv(fd, chunk, sizeof chunk, 0);
        if (count <= 0) return received;
        received.append(chunk, static_cast<std::size_t>(count));
    }
}

// One request on a fresh connection; the whole answer.
std::string fetch(std::uint16_t port, const std::string& request) {
    const int fd = connect_to(port);
    if (fd < 0) return "<refused>";
    send_all(fd, request);
    auto answer = read_to_end(fd);
    ::close(fd);
    return answer;
}

std::string page_of(const std::string& answer) {
    const auto blank = answer.find("\r\n\r\n");
    // Without a blank line the whole answer comes back, so markers such as "<refused>" still show
    // up in failed comparisons.
    return blank == std::string::npos ? answer : answer.substr(blank + 4);
}

// A complete request: the query goes after "/?", and a Host line and a blank line end the headers.
std::string redirect_request(const std::string& query) { return "GET /?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// Stands in for the desktop's opener; `browser` then runs on a thread of its own with the URL.
class FakeOpener final : public UrlOpener {
public:
    // opened reports success, refused reports failure, and dropped never calls the done callback
    // at all.
    enum class Answer { opened, refused, dropped };
    std::function<void(const std::string& url)> browser;
    Answer answer = Answer::opened;
    // As xdg-open with a browser in the foreground: the answer comes once the browser has ended.
    bool answer_after_browser = false;

    // The URL is recorded before anything else, so urls() shows the call even when done is never
    // called.
    void open(std::string url, std::function<void(bool)> done) override {
        {
            std::lock_guard lock(mutex_);
            urls_.push_back(url);
        }
        // With answer_after_browser, the browser runs first on its own thread and done follows it.
        // Otherwise done is called inside open, before any browser thread starts, and a browser
        // runs only when the answer is opened.
        if (answer_after_browser) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, url, done = std::move(done)]() mutable {
                if (browser) browser(url);
                if (answer != Answer::dropped) done(answer == Answer::opened);
            });
            return;
        }
        if (answer == Answer::dropped) return;
        done(answer == Answer::opened);
        if (answer == Answer::opened && browser) {
            std::lock_guard lock(mutex_);
            threads_.emplace_back([this, url] { browser(url); });
        }
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }
    // Waits for the browsers started so far; what they recorded may be read afterwards.
    void join() {
        // The threads are moved out under the lock and joined outside it, so open and urls are not
        // blocked while a browser still runs.
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }
    // Joining here means no std::thread is destroyed while still joinable, which would call
    // std::terminate.
    ~FakeOpener() override { join(); }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
    std::vector<std::thread> threads_;
};

class SignInFlow : public ::testing::Test {
protected:
    // setenv overwrites, so the client identifier is put back before every test, including after
    // the test that unsets it.
    void SetUp() override {
        ::setenv("GOOGLE_OAUTH_DESKTOP_CLIENT_ID", "123456789012-test.apps.example.com", 1);
        auto built = runtime::Runtime::create({.worker_threads = 2, .thread_name = "signin-test"});
        ASSERT_TRUE(built.ok());
        runtime_ = std::move(built).value();
        // Short limits keep silent connections and the post-reply linger brief; the reply test's
        // 300 ms lower bound is this linger limit.
        timings_.request_limit = 400ms;
        timings_.linger_limit = 300ms;
    }

    // Starts a sign-in; its outcome arrives in the future.
    std::future<SignInOutcome> start() {
        // The coroutine takes its inputs as parameters rather than captures. Parameters are copied
        // into the coroutine frame, while a lambda's captures die with the temporary lambda.
        // Taking them by value also means a later change to opener_ or timings_ leaves a running
        // sign-in unchanged. The shared promise lives as long as the detached task.
        auto promise = std::make_shared<std::promise<SignInOutcome>>();
        auto future = promise->get_future();
        runtime_->spawn([](std::shared_ptr<GoogleSignInState> state, std::shared_ptr<FakeOpener> opener,
                           SignInTimings timings, std::shared_ptr<std::promise<SignInOutcome>> promise)
                            -> boost::asio::awaitable<void> {
            promise->set_value(co_await google_sign_in(std::move(state), std::move(opener), timings));
        }(state_, opener_, timings_, promise)).detach();
        return future;
    }

    SignInOutcome finish(std::future<SignInOutcome>& future, std::chrono::milliseconds limit = 10s) {
        // A sign-in that never ends becomes a "<no outcome>" error instead of a hung test.
        if (future.wait_for(limit) != std::future_status::ready) return fail("<no outcome>");
        return future.get();
    }

    bool opener_called(std::size_t times = 1) {
        // Polls the recorded URLs every millisecond for up to five seconds.
        const auto end = Clock::now() + 5s;
        while (opener_->urls().size() < times) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Shared by every sign-in that start launches and by the cancel calls the tests make directly.
    std::shared_ptr<GoogleSignInState> state_ = std::make_shared<GoogleSignInState>();
    std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
    SignInTimings timings_;
    // Declared last, so it is destroyed before the opener and the state.
    std::unique_ptr<runtime::Runtime> runtime_;
};

TEST_F(SignInFlow, TheRedirectsCodeComesBackWithTheVerifierRedirectUriAndNonce) {
    std::string page;
    // The code is sent percent-encoded, so "4%2F0Ab+c" must come back decoded as "4/0Ab c".
    opener_->browser = [&](const std::string& url) {
        const auto query = query_of(url);
        page = fetch(port_of(query.at("redirect_uri")), redirect_request("state=" + query.at("state") + "&code=4%2F0Ab+c"));
    };
    auto future = start();
    auto outcome = finish(future);
    opener_->join();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    const auto& result = outcome.value();
    const auto query = query_of(opener_->urls().at(0));
    EXPECT_EQ(result.code, "4/0Ab c");
    EXPECT_EQ(result.redirect_uri, query.at("redirect_uri"));
    // The verifier handed back must be the one whose challenge went into the URL, and the nonce
    // must be a value of its own, distinct from the state.
    EXPECT_EQ(pkce_challenge(result.code_verifier), query.at("code_challenge"));
    EXPECT_EQ(result.nonce, query.at("nonce"));
    EXPECT_NE(result.nonce, query.at("state"));
    EXPECT_EQ(query.at("client_id"), "123456789012-test.apps.example.com");
    EXPECT_TRUE(result.redirect_uri.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(page, loopback_reply(success_page));
    EXPECT_EQ(to_json(result), "{\"code\":\"4/0Ab c\",\"codeVerifier\":\"" + result.code_verifier +
                                   "\",\"redirectUri\":\"" + result.redirect_uri + "\",\"nonce\":\"" + result.nonce + "\"}");
    // The listener is gone with the sign-in.
    EXPECT_EQ(fetch(port_of(result.redirect_uri), "GET / HTTP/1.1\r\n\r\n"), "<refused>");
    // The slot is empty again once the outcome is delivered.
    EXPECT_FALSE(state_->pending.lock().value()->has_value());
}

TEST_F(SignInFlow, RequestsNotForThisSignInGetTheFailurePageAndTheWaitGoesOn) {
    std::vector<std::string> pages;
    opener_->browser = [&](const std::string& url) {
        const auto query = query_of(url);
        const auto port = port_of(query.at("redirect_uri"));
        std::string wrong = query.at("state");
        // Swapping the last character between 'A' and 'B' always changes it, so only the exact
        // state comparison can reject this request.
        wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
        // Each request uses its own connection. The first four get the failure page, and the wait
        // goes on until the fifth carries the right state.
        pages.push_back(page_of(fetch(port, redirect_request("state=" + wrong + "&code=a"))));
        pages.push_back(page_of(fetch(port, "GET /favicon.ico HTTP/1.1\r\n\r\n")));
        pages.push_back(page_of(fetch(port, "POST /?state=" + query.at("state") + "&code=a HTTP/1.1\r\n\r\n")));
        pages.push_back(page_of(fetch(port, "GET :x/?state=" + query.at("state") + "&code=a HTTP/1.1\r\n\r\n")));
        pages.push_back(page_of(fetch(port, redirect_request("state=" + query.at("state") + "&code=right"))));
    };
    auto future = start();
    auto outcome = finish(future);
    opener_->join();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().code, "right");
    EXPECT_EQ(pages, (std::vector<std::string>{std::string(failure_page), std::string(failure_page),
                                               std::string(failure_page), std::string(failure_page),
                                               std::string(success_page)}));
}

TEST_F(SignInFlow, ARedirectWithAnErrorOrWithoutACodeEndsTheSignIn) {
    struct Case {
        std::string query_tail;
        std::string error;
    } cases[] = {
        {"&error=access_denied", "google_signin_cancelled"},
        {"&error=server_error&code=a", "google_signin_failed"},
        {"&code=", "google_signin_failed"},
    };
    for (const auto& c : cases) {
        std::string page;
        // A fresh opener for each case gives every round its own URL list and browser thread.
        opener_ = std::make_shared<FakeOpener>();
        opener_->browser = [&](const std::string& url) {
            const auto query = query_of(url);
            page = page_of(fetch(port_of(query.at("redirect_uri")), redirect_request("state=" + query.at("state") + c.query_tail)));
        };
        auto future = start();
        auto outcome = finish(future);
        ASSERT_FALSE(outcome.ok()) << c.query_tail;
        EXPECT_EQ(outcome.error(), c.error);
        opener_.reset();  // joins the browser thread
        EXPECT_EQ(page, failure_page) << c.query_tail;
    }
}

TEST_F(SignInFlow, ASecondSignInIsRefusedWhileTheFirstWaitsAndTheFirstCanStillSucceed) {
    std::promise<std::string> first_url;
    // This browser only reports the URL and sends nothing, so the first sign-in stays pending
    // while the second one is started.
    opener_->browser = [&](const std::string& url) { first_url.set_value(url); };
    auto first = start();
    auto url_future = first_url.get_future();
    ASSERT_EQ(url_future.wait_for(5s), std::future_status::ready);
    const auto url = url_future.get();
    auto second = start();
    auto refused = finish(second, 2s);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "google_signin_in_progress");
    EXPECT_EQ(opener_->urls().size(), 1u);  // the refused one never opened the browser
    const auto query = query_of(url);
    // The test itself delivers the first sign-in's redirect after the refusal, which shows the
    // refusal left the pending record intact.
    EXPECT_EQ(page_of(fetch(port_of(query.at("redirect_uri")), redirect_request("state=" + query.at("state") + "&code=c1"))),
              success_page);
    auto outcome = finish(first);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().code, "c1");
}

TEST_F(SignInFlow, CancelEndsTheWaitingSignInAndIsHarmlessWhenNothingWaits) {
    // With nothing pending, cancelling does nothing and still succeeds.
    EXPECT_TRUE(cancel_pending_sign_in(*state_).ok());
    auto future = start();
    // Waiting until the opener is called means the cancels below land on a sign-in that has
    // already started.
    ASSERT_TRUE(opener_called());
    EXPECT_TRUE(cancel_pending_sign_in(*state_).ok());
    // The second cancel finds no sender left and sends nothing.
    EXPECT_TRUE(cancel_pending_sign_in(*state_).ok());
    auto outcome = finish(future);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "google_signin_cancelled");
    // The listener is closed once the cancelled sign-in ends.
    EXPECT_EQ(fetch(port_of(query_of(opener_->urls().at(0)).at("redirect_uri")), "GET / HTTP/1.1\r\n\r\n"), "<refused>");
    EXPECT_TRUE(cancel_pending_sign_in(*state_).ok());
}

TEST_F(SignInFlow, WithNoRedirectTheLimitEndsTheSignInAndANewOneCanStartAtOnce) {
    // No browser is set, so no redirect ever comes and only the 300 ms limit ends each round.
    timings_.limit = 300ms;
    for (int round = 0; round < 2; ++round) {
        const auto started = Clock::now();
        auto future = start();
        auto outcome = finish(future);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "google_signin_timeout");
        EXPECT_GE(Clock::now() - started, 300ms);
    }
    // The second round claims the slot right after the first times out, which shows the timeout
    // freed it; both rounds reached the opener.
    EXPECT_EQ(opener_->urls().size(), 2u);
}

TEST_F(SignInFlow, ABrowserThatCannotBeOpenedFailsTheSignInAndFreesTheSlot) {
    // refused reports failure and dropped never reports at all; both must end the sign-in with
    // google_signin_failed and an empty slot.
    for (auto answer : {FakeOpener::Answer::refused, FakeOpener::Answer::dropped}) {
        opener_->answer = answer;
        auto future = start();
        auto outcome = finish(future);
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error(), "google_signin_failed");
        EXPECT_FALSE(state_->pending.lock().value()->has_value());
    }
}

TEST_F(SignInFlow, WithoutAClientIdentifierNothingElseHappens) {
    ::unsetenv("GOOGLE_OAUTH_DESKTOP_CLIENT_ID");
    // The sign-in ends as unconfigured without the opener ever being called.
    auto future = start();
    auto outcome = finish(future);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "google_signin_unconfigured");
    EXPECT_TRUE(opener_->urls().empty());
}

TEST_F(SignInFlow, APoisonedStateFailsTheSignIn) {
    // A poisoned lock makes claiming fail, so the sign-in ends without opening a browser.
    state_->pending.poison();
    auto future = start();
    auto outcome = finish(future);
    EXPECT_EQ(outcome.error(), "google_signin_failed");
    EXPECT_TRUE(opener_->urls().empty());
}

TEST_F(SignInFlow, ConnectionsWithoutARequestLineAreClosedWithoutAReply) {
    std::vector<std::string> answers;
    opener_->browser = [&](const std::string& url) {
        const auto query = query_of(url);
        const auto port = port_of(query.at("redirect_uri"));
        // Four connections are made in turn. One is closed at once, one sends 8192 bytes with no
        // line feed, and one has a request line holding a byte that is not UTF-8. The last is a
        // proper redirect, and only it gets a reply.
        const int closed_at_once = connect_to(port);
        ::close(closed_at_once);
        const int long_line = connect_to(port);
        send_all(long_line, std::string(8192, 'a'));
        // An empty answer means the server closed without writing; a connection it kept open would
        // read as "<no end>".
        answers.push_back(read_to_end(long_line));
        ::close(long_line);
        const int not_utf8 = connect_to(port);
        send_all(not_utf8, "GET /?state=" + query.at("state") + "&code=\xFF HTTP/1.1\r\n");
        answers.push_back(read_to_end(not_utf8));
        ::close(not_utf8);
        answers.push_back(page_of(fetch(port, redirect_request("state=" + query.at("state") + "&code=ok"))));
    };
    auto future = start();
    auto outcome = finish(future);
    opener_->join();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(answers, (std::vector<std::string>{"", "", std::string(success_page)}));
}

// Silent connections (idle preconnects, any local process of this user), more of them than are
// served side by side, never hold up the redirect; each is closed unanswered at its own limit, or
// sooner when later connections need its place.
TEST_F(SignInFlow, SilentConnectionsDoNotDelayTheRedirect) {
    // With a long request limit, only the need for room, not a timeout, can close a silent
    // connection before the sign-in ends.
    timings_.request_limit = 10s;  // far beyond what the redirect may take
    std::vector<std::string> silent_answers;
    Clock::duration redirect_took{};
    std::string page;
    opener_->browser = [&](const std::string& url) {
        const auto query = query_of(url);
        const auto port = port_of(query.at("redirect_uri"));
        std::vector<int> silent;
        // Four more idle connections than the server serves at once, none of them sending a byte.
        for (std::size_t i = 0; i < max_loopback_connections + 4; ++i) silent.push_back(connect_to(port));
        std::this_thread::sleep_for(50ms);  // all taken before the redirect arrives
        const auto sent = Clock::now();
        page = page_of(fetch(port, redirect_request("state=" + query.at("state") + "&code=after")));
        // The redirect arrives while silent connections hold every place, and it must still be
        // answered within two seconds.
        redirect_took = Clock::now() - sent;
        for (const int fd : silent) {
            // Each silent connection must be closed with nothing written; one left open would read
            // as "<no end>" after two seconds.
            silent_answers.push_back(read_to_end(fd, 2000ms));
            ::close(fd);
        }
    };
    auto future = start();
    auto outcome = finish(future, 20s);
    opener_->join();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().code, "after");
    EXPECT_EQ(page, success_page);
    EXPECT_LT(redirect_took, 2s);
    // Closed without a reply: the oldest to make room, the rest when the sign-in ended.
    EXPECT_EQ(silent_answers, std::vector<std::string>(max_loopback_connections + 4, ""));
}

// xdg-open runs a browser such as $BROWSER in the foreground and ends only when the browser does:
// the redirect is served meanwhile, and the opener's late report changes nothing.
TEST_F(SignInFlow, TheRedirectIsServedWhileTheOpenerStillRuns) {
    // With answer_after_browser, the opener reports only after the redirect has been served, and
    // each of the three late reports leaves the code as the outcome.
    for (const auto late : {FakeOpener::Answer::opened, FakeOpener::Answer::refused, FakeOpener::Answer::dropped}) {
        std::string page;
        opener_ = std::make_shared<FakeOpener>();
        opener_->answer = late;
        opener_->answer_after_browser = true;
        opener_->browser = [&](const std::string& url) {
            const auto query = query_of(url);
            page = page_of(fetch(port_of(query.at("redirect_uri")), redirect_request("state=" + query.at("state") + "&code=c")));
        };
        auto future = start();
        auto outcome = finish(future);
        opener_->join();
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(outcome.value().code, "c");
        EXPECT_EQ(page, success_page);
    }
}

// An opener that fails while no code has arrived ends the sign-in, even after other requests were
// answered.
TEST_F(SignInFlow, AnOpenerThatFailsBeforeTheRedirectEndsTheSignIn) {
    std::string page;
    // The browser makes one request that is not a redirect, then the opener reports failure while
    // no code has arrived.
    opener_->answer = FakeOpener::Answer::refused;
    opener_->answer_after_browser = true;
    opener_->browser = [&](const std::string& url) {
        page = page_of(fetch(port_of(query_of(url).at("redirect_uri")), "GET /favicon.ico HTTP/1.1\r\n\r\n"));
    };
    auto future = start();
    auto outcome = finish(future);
    opener_->join();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "google_signin_failed");
    EXPECT_EQ(page, failure_page);
    EXPECT_FALSE(state_->pending.lock().value()->has_value());
}

// Another local user who learnt the state (from a command line) cannot hand in a code of their
// own: their connection is closed unanswered, and the sign-in waits on for the browser's.
TEST_F(SignInFlow, AnotherUsersRedirectIsClosedUnansweredAndTheSignInGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "making another user's socket needs root";
    std::string theirs;
    std::string page;
    opener_->browser = [&](const std::string& url) {
        const auto query = query_of(url);
        const auto port = port_of(query.at("redirect_uri"));
        // A socket of another uid sends a redirect with the right state. It must get nothing back,
        // and the browser's later redirect must still succeed.
        int other = -1;
        std::thread([&] {  // the kernel gives a socket the file-system user of the thread making it
            ::setfsuid(65534);
            other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ::setfsuid(::geteuid());
        }).join();
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(other, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            send_all(other, redirect_request("state=" + query.at("state") + "&code=theirs"));
            theirs = read_to_end(other);
        }
        ::close(other);
        page = page_of(fetch(port, redirect_request("state=" + query.at("state") + "&code=mine")));
    };
    auto future = start();
    auto outcome = finish(future);
    opener_->join();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(outcome.value().code, "mine");
    EXPECT_EQ(theirs, "");
    EXPECT_EQ(page, success_page);
}

// After the reply the server reads what the browser still sends, for at most the linger time,
// so the browser reads the page instead of a reset; a browser that closes ends it at once.
TEST_F(SignInFlow, TheReplyIsReadBeforeTheConnectionCloses) {
    // Each round sends only the request line, reads the whole reply, and then sends 20000 bytes of
    // headers. The browser then closes at once, or stays open until the outcome is seen or three
    // seconds pass.
    for (const bool browser_closes : {true, false}) {
        std::string answer;
        std::promise<void> outcome_seen;
        auto seen = outcome_seen.get_future().share();
        Clock::time_point sent;
        opener_ = std::make_shared<FakeOpener>();
        opener_->browser = [&](const std::string& url) {
            const auto query = query_of(url);
            const int fd = connect_to(port_of(query.at("redirect_uri")));
            sent = Clock::now();
            send_all(fd, "GET /?state=" + query.at("state") + "&code=x HTTP/1.1\r\n");
            // The reply must arrive whole and end before the browser sends the rest, so the server
            // ends its sending side while it is still reading.
            answer = read_to_end(fd);
            send_all(fd, "Host: 127.0.0.1\r\nUser-Agent: " + std::string(20000, 'u') + "\r\n\r\n");
            // Kept open, the connection can only end at the 300 ms linger limit.
            if (!browser_closes) seen.wait_for(3s);
            ::close(fd);
        };
        auto future = start();
        auto outcome = finish(future);
        const auto outcome_at = Clock::now();
        outcome_seen.set_value();
        opener_->join();
        // The time runs from the request to the outcome, and both values are read after the join.
        // It must be under 250 ms when the browser closes. When only the linger limit can end the
        // connection, it must fall between 300 ms and 1500 ms.
        const auto took = outcome_at - sent;
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_EQ(answer, loopback_reply(success_page));
        if (browser_closes) {
            EXPECT_LT(took, 250ms);
        } else {
            EXPECT_GE(took, 300ms);
            EXPECT_LT(took, 1500ms);
        }
    }
}

}  // namespace
}  // namespace velmara::google_auth
