/*
 * A test builds a bridge through BridgeTest, which wires it to a two-thread runtime, a
 * RecordingSink, FakeServices and a PausePoint, and takes the SIP line from whatever set_env_line
 * last stored. FakeServices runs each call core on a fresh Script-driven FakeCallTransport and
 * hands out FakeRegistration lines that the test steers by publishing statuses, choosing the live
 * connection and picking the un-REGISTER outcome. Commands go through the program's own command
 * table via start and run, while on_core runs code on the bridge's sequence where DesktopCore
 * lives. Each fake guards its state with its own mutex, because both the bridge's worker threads
 * and the test thread reach it.
 */
#pragma once
// Fakes for the bridge tests: a recording event sink, SIP-layer services whose call cores run on
// the scripted fake call transport, and a registration client driven by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "core/call/tests/call_test_support.hpp"
#include "core/runtime/tests/task_wait.hpp"

namespace velmara::bridge::testing {

using call::testing::eventually;
using call::testing::Op;
using call::testing::Script;
using namespace std::chrono_literals;

// Every event is stored even while the sink is failing, so a test can see what the bridge tried to
// send after its window went away.
class RecordingSink final : public EventSink {
public:
    TextStatus emit(std::string_view event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), std::move(payload_json)});
        if (failing_) return fail("window is gone");
        return done();
    }
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // The "type" of every core-event so far.
    std::vector<std::string> core_types() const {
        std::vector<std::string> types;
        for (const auto& [name, payload] : events()) {
            if (name != "core-event") continue;
            // The payload's "json" field is a string that holds another JSON document, so it is
            // parsed twice; a payload of any other shape makes parse or get throw, which fails the
            // test.
            auto wire = nlohmann::json::parse(nlohmann::json::parse(payload)["json"].get<std::string>());
            types.push_back(wire["type"]);
        }
        return types;
    }
    std::vector<std::string> registration_statuses() const {
        std::vector<std::string> statuses;
        for (const auto& [name, payload] : events()) {
            // A registration-state payload carries its status as a string under "status".
            if (name == "registration-state") statuses.push_back(nlohmann::json::parse(payload)["status"]);
        }
        return statuses;
    }
    void set_failing(bool failing) {
        std::lock_guard lock(mutex_);
        failing_ = failing;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    bool failing_ = false;
};

// A registration client the test drives: it pushes updates into the scheduler's stream and
// decides the live connection and the un-REGISTER's outcome.
class FakeRegistration final : public RegistrationLine {
public:
    // ok succeeds. error returns a 403 actor error. hang waits an hour, so within a test only
    // cancelling the coroutine ends it.
    enum class Unregister { ok, error, hang };

    boost::asio::awaitable<RegistrationStatus> state() override { co_return status(); }
    boost::asio::awaitable<void> set_state(RegistrationStatus s) override {
        std::lock_guard lock(mutex_);
        status_ = std::move(s);
        co_return;
    }
    boost::asio::awaitable<std::optional<SharedConnection>> live_connection() override {
        std::lock_guard lock(mutex_);
        co_return connection_;
    }
    boost::asio::awaitable<Status> unregister(const SharedConnection& connection) override {
        Unregister how;
        {
            std::lock_guard lock(mutex_);
            // Each call is recorded before its outcome is chosen. The lock is released before any
            // wait, so other calls are not blocked behind a hanging one.
            unregistered_on_.push_back(connection.id);
            how = unregister_;
        }
        if (how == Unregister::error) co_return CoreError::actor("SIP un-REGISTER failed with 403 Forbidden");
        if (how == Unregister::hang) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        co_return ok_status();
    }
    boost::asio::awaitable<void> close_connection() override {
        std::lock_guard lock(mutex_);
        connection_.reset();
        ++closes_;
        co_return;
    }
    // A new queue replaces sender_, so publish feeds only the newest feed. The spawned task only
    // counts itself in alive_ and sleeps, which lets schedulers_running show whether aborting the
    // feed really ended it.
    RegistrationFeed spawn_scheduler(const runtime::Executor& executor) override {
        auto [sender, receiver] = runtime::unbounded_queue<RegistrationStatus>();
        {
            std::lock_guard lock(mutex_);
            sender_ = std::move(sender);
            ++schedulers_;
        }
        auto alive = alive_;
        // `alive` is passed as a parameter, not captured: a coroutine copies its parameters into
        // its frame, while a capturing lambda here would be a temporary destroyed before the
        // coroutine finished.
        auto task = runtime::spawn(executor, [](std::shared_ptr<std::atomic<int>> alive) -> boost::asio::awaitable<void> {
            ++*alive;
            // Down's destructor runs whenever the frame is destroyed, after the timer ends or when
            // the task is cancelled, so the count always falls back.
            struct Down {
                std::shared_ptr<std::atomic<int>> alive;
                ~Down() { --*alive; }
            } down{alive};
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
            co_await timer.async_wait(boost::asio::use_awaitable);
        }(alive));
        return RegistrationFeed(std::move(receiver), std::move(task));
    }

    // --- the test's side ---
    void publish(RegistrationStatus update) {
        std::lock_guard lock(mutex_);
        // status_ is set as well, so state() agrees with the last value published.
        status_ = update;
        sender_.send(std::move(update));
    }
    void end_stream() {
        std::lock_guard lock(mutex_);
        // Resetting the sender closes the stream, as the scheduler ending would.
        sender_.reset();
    }
    void set_connection(std::optional<std::uint64_t> id) {
        std::lock_guard lock(mutex_);
        // Only the id is set; the pointer stays null, and this fake's unregister reads nothing but
        // the id.
        if (id) connection_ = SharedConnection{*id, nullptr};
        else connection_.reset();
    }
    void set_unregister(Unregister how) {
        std::lock_guard lock(mutex_);
        unregister_ = how;
    }
    RegistrationStatus status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::vector<std::uint64_t> unregistered_on() const {
        std::lock_guard lock(mutex_);
        return unregistered_on_;
    }
    int closes() const {
        std::lock_guard lock(mutex_);
        return closes_;
    }
    int schedulers() const {
        std::lock_guard lock(mutex_);
        return schedulers_;
    }
    // An atomic read, needing no lock.
    int schedulers_running() const { return alive_->load(); }
    bool has_connection() const {
        std::lock_guard lock(mutex_);
        return connection_.has_value();
    }

private:
    mutable std::mutex mutex_;
    RegistrationStatus status_ = registration::Unregistered{};
    std::optional<SharedConnection> connection_;
    runtime::QueueSender<RegistrationStatus> sender_;
    Unregister unregister_ = Unregister::ok;
    std::vector<std::uint64_t> unregistered_on_;
    int closes_ = 0;
    int schedulers_ = 0;
    std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
};

// The fake records the usernames and connection ids it was asked for, and keeps only the newest
// core's notices, so audio_fallback and remote_hold reach the last core made.
class FakeServices final : public LineServices {
public:
    Result<call::CoreHandle> spawn_dedicated_core(sip::SipConfig config, call::EventCallback listener,
                                                  CallNotices notices) override {
        std::lock_guard lock(mutex_);
        dedicated_users_.push_back(config.username);
        notices_ = std::move(notices);
        return spawn(std::move(listener));
    }
    Result<call::CoreHandle> spawn_shared_core(const SharedConnection& connection, sip::SipConfig config,
                                               call::EventCallback listener,
                                               CallNotices notices) override {
        std::lock_guard lock(mutex_);
        shared_on_.push_back(connection.id);
        (void)config;
        notices_ = std::move(notices);
        return spawn(std::move(listener));
    }
    // What the newest core's media would tell when it opened no audio device.
    AudioFallbackCallback audio_fallback() {
        std::lock_guard lock(mutex_);
        return notices_.on_audio_fallback;
    }
    // What the newest core's transport would tell of the far end's hold.
    std::function<void(bool)> remote_hold() {
        std::lock_guard lock(mutex_);
        return notices_.on_remote_hold;
    }
    // Every core made from now on finds this INVITE already waiting: its first inbound-invite
    // wait completes at once.
    void invite_waiting(call::testing::Reply invite) {
        // The invite stays set, so every later core, not just the next one, starts with it
        // waiting.
        std::lock_guard lock(mutex_);
        invite_waiting_ = std::move(invite);
    }
    std::shared_ptr<RegistrationLine> new_registration(sip::SipConfig config) override {
        std::lock_guard lock(mutex_);
        registration_users_.push_back(config.username);
        auto line = std::make_shared<FakeRegistration>();
        registrations_.push_back(line);
        return line;
    }

    // The script of the most recent core.
    std::shared_ptr<Script> last_script() const {
        std::lock_guard lock(mutex_);
        return scripts_.empty() ? nullptr : scripts_.back();
    }
    // Lines are indexed in creation order; an index past the end yields null rather than throwing.
    std::shared_ptr<FakeRegistration> registration(std::size_t i = 0) const {
        std::lock_guard lock(mutex_);
        return i < registrations_.size() ? registrations_[i] : nullptr;
    }
    std::vector<std::string> dedicated_users() const {
        std::lock_guard lock(mutex_);
        return dedicated_users_;
    }
    std::vector<std::uint64_t> shared_on() const {
        std::lock_guard lock(mutex_);
        return shared_on_;
    }
    std::size_t registration_count() const {
        std::lock_guard lock(mutex_);
        return registrations_.size();
    }
    // Closing every script lets cores still waiting on their fake transport finish; TearDown
    // relies on this before the runtime goes.
    void close_all() {
        std::lock_guard lock(mutex_);
        for (auto& script : scripts_) script->close();
    }

private:
    // Called with mutex_ already held. Each core gets its own script, stored so last_script can
    // find it.
    Result<call::CoreHandle> spawn(call::EventCallback listener) {
        auto script = std::make_shared<Script>();
        // With an invite set, the script answers the first WaitForInboundInvite by itself.
        if (invite_waiting_) script->automatic(Op::WaitForInboundInvite, *invite_waiting_);
        scripts_.push_back(script);
        return call::CoreHandle::spawn(std::make_unique<call::testing::FakeCallTransport>(script), std::move(listener));
    }
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Script>> scripts_;
    std::vector<std::shared_ptr<FakeRegistration>> registrations_;
    std::vector<std::string> dedicated_users_;
    std::vector<std::string> registration_users_;
    std::vector<std::uint64_t> shared_on_;
    std::optional<call::testing::Reply> invite_waiting_;
    CallNotices notices_;
};

// Holds a command at one named pause point (BridgeOptions::pause_point) until the test releases it.
class PausePoint {
public:
    // Only one point is held at a time. Re-arming clears both flags, so the same point can be held
    // again later.
    void hold(std::string point) {
        std::lock_guard lock(mutex_);
        point_ = std::move(point);
        reached_ = released_ = false;
    }
    // Called by the bridge at every named point; other names pass at once. After hold("x"), the
    // first arrival at "x" blocks until release, and any later "x" passes because reached_ is
    // already set.
    void operator()(std::string_view point) {
        std::unique_lock lock(mutex_);
        if (point != point_ || reached_) return;
        reached_ = true;
        changed_.notify_all();
        // Bounded, so a test that fails before its release() still lets the program's thread go on.
        if (!changed_.wait_for(lock, 30s, [&] { return released_; }))
            ADD_FAILURE() << "the program was held at \"" << point << "\" for 30 s and never released: letting it go";
    }
    // Returns false if the held point is not reached within `limit`.
    bool wait_reached(std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reached_; });
    }
    // A release made before the point is reached still counts: the arrival then finds released_
    // set and passes straight through.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string point_;
    bool reached_ = false;
    bool released_ = false;
};

// The settings go through the same parsing as real environment settings; anything the parser
// refuses throws and fails the test.
inline sip::SipConfig test_line(std::string username) {
    sip::SettingMap settings = {
        {"VELMARA_SIP_USERNAME", username},
        {"VELMARA_SIP_PASSWORD", "s3cret-pass"},
        {"VELMARA_SIP_DOMAIN", "example.com"},
        {"VELMARA_SIP_WS_PROXY_URL", "wss://127.0.0.1:7443"},
    };
    auto config = sip::SipConfig::from_map(settings, "environment");
    if (!config.ok()) throw std::runtime_error(config.error().to_string());
    return std::move(config).value();
}

// This is the whole text as the bridge reports it. load_line passes only the part after "core
// actor error: " to CoreError::actor, and tests compare against this full string.
inline const std::string not_found_text =
    "core actor error: SIP config not found. Set VELMARA_SIP_* environment variables or create "
    "infra/.dev-keys/sip-transport.env from infra/sip-transport.env.example";

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto rt = runtime::Runtime::create({.worker_threads = 2, .thread_name = "bridge-test"});
        ASSERT_TRUE(rt.ok());
        runtime_ = std::move(rt).value();
        app_ = make_bridge();
    }
    // The steps run in order: the pause is released so a held command can move on, the bridge is
    // dropped, and scripts are closed so cores can finish, all before the runtime is destroyed.
    void TearDown() override {
        pause_->release();
        app_.reset();
        services_->close_all();
        // Let tasks that still hold the bridge finish before the runtime goes.
        std::this_thread::sleep_for(20ms);
        runtime_.reset();
    }

    std::shared_ptr<Bridge> make_bridge() {
        BridgeOptions options;
        options.runtime = runtime_.get();
        options.events = sink_;
        options.services = services_;
        // Read under line_mutex_ because set_env_line may run on the test thread while a bridge
        // thread loads the line; each load returns its own clone.
        options.load_line = [this]() -> Result<sip::SipConfig> {
            std::lock_guard lock(line_mutex_);
            if (!env_line_) return CoreError::actor(not_found_text.substr(std::string("core actor error: ").size()));
            return env_line_->clone();
        };
        options.repo_search_from = repo_root_;
        // The callback holds the PausePoint by shared pointer, so it stays valid for as long as
        // the bridge keeps the callback.
        options.pause_point = [pause = pause_](std::string_view point) { (*pause)(point); };
        return Bridge::create(std::move(options));
    }

    void set_env_line(std::optional<sip::SipConfig> line) {
        std::lock_guard lock(line_mutex_);
        env_line_ = std::move(line);
    }

    // Dispatches and waits for the reply.
    CommandResult run(std::string_view name, std::string args = "{}") { return reply_of(start(name, std::move(args))); }

    // Dispatches through the program's command table without waiting; reply_of() waits for the reply.
    std::future<CommandResult> start(std::string_view name, std::string args = "{}") {
        return start_on(app_, name, std::move(args));
    }
    // Each call builds a fresh command table around `app`. The promise is shared with the callback
    // so it outlives this function: a reply becomes its JSON, an error its text, and a name the
    // table does not dispatch gives "<not handled>".
    static std::future<CommandResult> start_on(const std::shared_ptr<Bridge>& app, std::string_view name,
                                               std::string args = "{}",
                                               std::shared_ptr<std::string> raw_body_base64 = nullptr,
                                               std::shared_ptr<const std::string_view> raw_body_bytes = nullptr) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        desktop::CommandTable table;
        register_commands(table, app);
        bool handled = table.dispatch({std::string(name), std::move(args), std::move(raw_body_base64), std::move(raw_body_bytes)},
                                      [promise](desktop::CommandOutcome outcome) {
                                          if (auto* reply = std::get_if<desktop::CommandReply>(&outcome))
                                              promise->set_value(reply->to_json());
                                          else
                                              promise->set_value(fail(std::get<desktop::CommandError>(outcome).text));
                                      });
        if (!handled) promise->set_value(fail("<not handled>"));
        return future;
    }
    // Runs `use` on the bridge's sequence, where DesktopCore lives, and waits for its value.
    template <class F>
    auto on_core(F use) {
        using T = decltype(use(std::declval<DesktopCore&>()));
        std::promise<T> done;
        auto future = done.get_future();
        app_->sequence().post([&] {
            if constexpr (std::is_void_v<T>) {
                use(app_->state());
                done.set_value();
            } else {
                done.set_value(use(app_->state()));
            }
        });
        // `use` lives in this frame: a sequence that never runs it ends the program, saying so.
        velmara::testing::ready_or_abort(future, "the bridge's sequence to run the test's job");
        return future.get();
    }

    // After 10 s with no reply, the result is the failure "<no reply>" instead of a blocked test.
    static CommandResult reply_of(std::future<CommandResult> future) {
        if (future.wait_for(10s) != std::future_status::ready) return fail("<no reply>");
        return future.get();
    }

    std::unique_ptr<runtime::Runtime> runtime_;
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
    std::shared_ptr<PausePoint> pause_ = std::make_shared<PausePoint>();
    std::optional<std::filesystem::path> repo_root_;
    std::mutex line_mutex_;
    std::optional<sip::SipConfig> env_line_;
    std::shared_ptr<Bridge> app_;
};

}  // namespace velmara::bridge::testing
