// The sign-in's network side: the loopback listener, the requests the browser sends to it and the
// replies, raced against the cancel signal, the opener's report and the limit.

#include "clients/desktop-app/google_auth/sign_in_flow.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "clients/desktop-app/google_auth/loopback_peer.hpp"
#include "clients/desktop-app/google_auth/loopback_request.hpp"
#include "clients/desktop-app/google_auth/sign_in_request.hpp"
#include "core/common/utf8.hpp"
#include "core/runtime/select.hpp"

namespace velmara::google_auth {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);

// A wait that was cancelled (the sign-in ended, or a limit passed) must unwind, not carry on.
void rethrow_if_aborted(const boost::system::error_code& error) {
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
}

// Empties `pending` when the sign-in ends, however it ends.
class PendingRelease {
public:
    PendingRelease(std::shared_ptr<GoogleSignInState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    PendingRelease(const PendingRelease&) = delete;
    PendingRelease& operator=(const PendingRelease&) = delete;
    ~PendingRelease() {
        if (state_) (void)finish_pending_sign_in(*state_, id_);
    }
    TextStatus finish() { return finish_pending_sign_in(*std::exchange(state_, nullptr), id_); }

private:
    std::shared_ptr<GoogleSignInState> state_;
    std::uint64_t id_;
};

// Asks the opener to open `url`; whether it did arrives later on the receiver.
runtime::OneShotReceiver<bool> open_in_browser(UrlOpener& opener, std::string url) {
    auto [sender, receiver] = runtime::one_shot<bool>();
    auto shared_sender = std::make_shared<runtime::OneShotSender<bool>>(std::move(sender));
    opener.open(std::move(url), [shared_sender](bool opened) { shared_sender->send(opened); });
    return std::move(receiver);  // only the opener's callback keeps the sender now
}

TextStatus write_loopback_reply(tcp::socket& connection, std::string_view body) {
    const std::string reply = loopback_reply(body);
    boost::system::error_code error;
    // A few hundred bytes into a fresh connection: the socket's buffer takes them at once.
    const auto written = asio::write(connection, asio::buffer(reply), error);
    if (error || written == 0) return fail("google_signin_failed");
    connection.shutdown(tcp::socket::shutdown_send, error);
    if (error && error != asio::error::not_connected) return fail("google_signin_failed");
    return done();
}

awaitable<void> discard_until_end(tcp::socket& connection, std::size_t limit) {
    std::array<char, 4096> chunk{};
    for (std::size_t total = 0; total < limit;) {
        auto [error, count] =
            co_await connection.async_read_some(asio::buffer(chunk.data(), std::min(chunk.size(), limit - total)), no_throw);
        rethrow_if_aborted(error);
        if (error || count == 0) co_return;
        total += count;
    }
}

// Lets the browser read the reply before the connection goes: its remaining request bytes are
// read and dropped until it closes, for a bounded time and amount.
awaitable<void> linger_and_close(tcp::socket& connection, runtime::Clock& clock, const SignInTimings& timings) {
    co_await runtime::with_timeout(clock, timings.linger_limit, discard_until_end(connection, timings.linger_bytes));
    boost::system::error_code ignored;
    connection.close(ignored);
}

SocketEnd socket_end(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v4()) return ipv4_end(endpoint.address().to_v4().to_bytes(), endpoint.port());
    return SocketEnd{endpoint.address().to_v6().to_bytes(), endpoint.port()};
}

// Another user's connection is closed unanswered: it can neither hand in a code nor take a place.
bool from_this_user(const tcp::socket& connection) {
    boost::system::error_code error;
    const auto peer = connection.remote_endpoint(error);
    if (error) return false;
    const auto local = connection.local_endpoint(error);
    if (error) return false;
    return loopback_peer_owner(socket_end(peer), socket_end(local)) != PeerOwner::other_user;
}

// One connection being served: until its request line is read, then (after the failure page)
// while what the browser still sends is read and dropped.
struct Connection {
    tcp::socket socket;
    runtime::TimePoint deadline;
    std::string received;
    bool answered = false;
    std::size_t discarded = 0;
};

struct RedirectEnd {
    RedirectOutcome outcome;  // Code or Failed
    std::optional<tcp::socket> connection;
};

enum class Interruption { none, cancelled, opener_failed };

enum class Step { keep, close, redirect };

// What the bytes now waiting on `connection` do to it (the socket does not block).
Step serve_readable(Connection& connection, std::string_view expected_state, runtime::Clock& clock,
                    const SignInTimings& timings, std::optional<RedirectEnd>* end) {
    std::array<char, 4096> chunk{};
    boost::system::error_code error;
    if (connection.answered) {
        const auto wanted = std::min(chunk.size(), timings.linger_bytes - connection.discarded);
        const auto count = connection.socket.read_some(asio::buffer(chunk.data(), wanted), error);
        if (error == asio::error::would_block) return Step::keep;
        if (error || count == 0) return Step::close;
        connection.discarded += count;
        return connection.discarded >= timings.linger_bytes ? Step::close : Step::keep;
    }
    const std::size_t wanted = std::min(request_read_chunk, request_read_limit - connection.received.size());
    const auto count = connection.socket.read_some(asio::buffer(chunk.data(), wanted), error);
    if (error == asio::error::would_block) return Step::keep;
    if (error || count == 0) return Step::close;
    connection.received.append(chunk.data(), count);
    const auto line = request_line_of(connection.received);
    if (!line) return connection.received.size() < request_read_limit ? Step::keep : Step::close;
    if (!is_valid_utf8(*line)) return Step::close;
    auto outcome = parse_loopback_request(*line, expected_state);
    const bool code = std::holds_alternative<Code>(outcome);
    (void)write_loopback_reply(connection.socket, code ? success_page : failure_page);  // a failed write changes nothing
    if (std::holds_alternative<NotForThisSignIn>(outcome)) {
        connection.answered = true;
        connection.deadline = clock.now() + timings.linger_limit;
        return Step::keep;
    }
    end->emplace(RedirectEnd{std::move(outcome), std::move(connection.socket)});
    return Step::redirect;
}

template <class Socket>
awaitable<void> readable(Socket& socket) {
    auto [error] = co_await socket.async_wait(Socket::wait_read, no_throw);
    rethrow_if_aborted(error);
}

// Serves the listener's connections side by side until one carries this sign-in's redirect, the
// sign-in is cancelled, or the opener reports that the browser could not be opened. Every wait
// is for readiness only, so whichever comes first is handled and the rest waits on.
awaitable<void> serve_redirects(tcp::acceptor& listener, std::string_view expected_state,
                                runtime::OneShotReceiver<CancelSignal>& cancel, runtime::OneShotReceiver<bool>& opened,
                                runtime::Clock& clock, const SignInTimings& timings, std::optional<RedirectEnd>* end,
                                Interruption* interruption) {
    enum class Source { cancel, opener, listener, connection, deadline };
    std::deque<Connection> connections;
    bool opener_answered = false;
    for (;;) {
        const auto now = clock.now();
        std::erase_if(connections, [&](const Connection& c) { return c.deadline <= now; });

        std::vector<awaitable<void>> waits;
        std::vector<std::pair<Source, std::size_t>> sources;
        waits.push_back(cancel.wait());
        sources.emplace_back(Source::cancel, 0);
        if (!opener_answered) {
            waits.push_back(opened.wait());
            sources.emplace_back(Source::opener, 0);
        }
        waits.push_back(readable(listener));
        sources.emplace_back(Source::listener, 0);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            waits.push_back(readable(connections[i].socket));
            sources.emplace_back(Source::connection, i);
        }
        if (!connections.empty()) {
            auto earliest = connections.front().deadline;
            for (const auto& c : connections) earliest = std::min(earliest, c.deadline);
            waits.push_back(clock.sleep_until(earliest));
            sources.emplace_back(Source::deadline, 0);
        }
        const auto [source, index] = sources[co_await runtime::wait_any(std::move(waits))];

        switch (source) {
            case Source::cancel:
                *interruption = Interruption::cancelled;
                co_return;
            case Source::opener:
                // A browser that could not be opened ends the sign-in; one that opened changes nothing.
                opener_answered = true;
                if (opened.try_receive().value_or(false)) break;
                *interruption = Interruption::opener_failed;
                co_return;
            case Source::listener: {
                boost::system::error_code error;
                tcp::socket connection = listener.accept(error);
                // Nothing to take after all, or a connection its peer gave up before it was taken.
                if (error == asio::error::would_block || error == asio::error::try_again ||
                    error == asio::error::connection_aborted)
                    break;
                if (error) {
                    end->emplace(RedirectEnd{Failed{"google_signin_failed"}, std::nullopt});
                    co_return;
                }
                if (!from_this_user(connection)) break;
                connection.non_blocking(true, error);
                if (error) break;
                if (connections.size() == max_loopback_connections) connections.pop_front();
                connections.push_back(Connection{std::move(connection), clock.now() + timings.request_limit, {}, false, 0});
                break;
            }
            case Source::connection:
                switch (serve_readable(connections[index], expected_state, clock, timings, end)) {
                    case Step::keep: break;
                    case Step::close: connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index)); break;
                    case Step::redirect: co_return;
                }
                break;
            case Source::deadline:
                break;  // the connections whose time is up go at the top of the loop
        }
    }
}

// The code, or the error code text that ends the sign-in.
awaitable<TextResult<std::string>> wait_for_loopback_redirect(tcp::acceptor& listener, std::string_view expected_state,
                                                              runtime::OneShotReceiver<CancelSignal>& cancel,
                                                              runtime::OneShotReceiver<bool>& opened,
                                                              runtime::Clock& clock, const SignInTimings& timings) {
    std::optional<RedirectEnd> end;
    Interruption interruption = Interruption::none;
    co_await runtime::with_timeout(
        clock, timings.limit, serve_redirects(listener, expected_state, cancel, opened, clock, timings, &end, &interruption));
    // A redirect served at the same moment as a cancel, an opener failure or the limit is kept:
    // the browser already shows its page.
    if (end) {
        if (end->connection) co_await linger_and_close(*end->connection, clock, timings);
        if (auto* code = std::get_if<Code>(&end->outcome)) co_return std::move(code->code);
        co_return fail(std::get<Failed>(end->outcome).error);
    }
    if (interruption == Interruption::cancelled) co_return fail("google_signin_cancelled");
    if (interruption == Interruption::opener_failed) co_return fail("google_signin_failed");
    co_return fail("google_signin_timeout");
}

}  // namespace

std::string to_json(const GoogleSignInResult& result) {
    nlohmann::ordered_json json;
    json["code"] = result.code;
    json["codeVerifier"] = result.code_verifier;
    json["redirectUri"] = result.redirect_uri;
    json["nonce"] = result.nonce;
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

awaitable<TextResult<GoogleSignInResult>> google_sign_in(std::shared_ptr<GoogleSignInState> state,
                                                        std::shared_ptr<UrlOpener> opener, SignInTimings timings) {
    runtime::Clock& clock = timings.clock ? *timings.clock : runtime::real_clock();
    const auto client_id = oauth_client_id();
    if (!client_id) co_return fail("google_signin_unconfigured");
    GoogleSignInResult result;
    result.code_verifier = random_url_token();
    const std::string challenge = pkce_challenge(result.code_verifier);
    const std::string state_token = random_url_token();
    result.nonce = random_url_token();

    tcp::acceptor listener(co_await asio::this_coro::executor);
    boost::system::error_code error;
    listener.open(tcp::v4(), error);
    if (!error) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), error);
    if (!error) listener.listen(asio::socket_base::max_listen_connections, error);
    if (!error) listener.non_blocking(true, error);
    tcp::endpoint local;
    if (!error) local = listener.local_endpoint(error);
    if (error) co_return fail("google_signin_failed");
    result.redirect_uri = loopback_redirect_uri(local.port());

    const auto url = authorization_url(*client_id, result.redirect_uri, challenge, state_token, result.nonce);
    if (!url.ok()) co_return fail(url.error());

    const std::uint64_t id = state->next_id.fetch_add(1);
    auto [cancel_sender, cancel_receiver] = runtime::one_shot<CancelSignal>();
    const auto claim = claim_pending_sign_in(*state, id, std::move(cancel_sender));
    if (!claim.ok()) co_return fail("google_signin_failed");
    if (claim.value() == Claim::in_progress) co_return fail("google_signin_in_progress");
    PendingRelease pending(state, id);

    auto opened = open_in_browser(*opener, url.value());
    auto outcome = co_await wait_for_loopback_redirect(listener, state_token, cancel_receiver, opened, clock, timings);
    cancel_receiver = {};
    listener.close(error);
    if (!pending.finish().ok()) co_return fail("google_signin_failed");
    if (!outcome.ok()) co_return fail(outcome.error());
    result.code = std::move(outcome).value();
    co_return result;
}

}  // namespace velmara::google_auth
