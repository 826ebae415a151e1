#pragma once
// Shared by the actor, handle and watcher tests: a scripted fake CallTransport whose operations
// wait on gates the test opens, a recorder for the listener, and a fixture that runs one core on
// the core runtime and tears it down completely after each test.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "core/call/call_model.hpp"
#include "core/call/call_transport.hpp"
#include "core/call/core_handle.hpp"
#include "core/common/log.hpp"
#include "core/runtime/channels.hpp"

namespace velmara::call::testing {

using namespace std::chrono_literals;

// The tests read records through log::Capture; keep the console to errors.
inline const bool quiet_console = [] {
    spdlog::set_level(spdlog::level::err);
    return true;
}();

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

enum class Op {
    Dial,
    Answer,
    AnswerWithFollowUps,
    Reject,
    Hangup,
    Hold,
    Resume,
    SetMuted,
    SendDtmf,
    WaitForRemoteHangup,
    WaitForInboundInvite,
    WaitForInboundCancel,
};

inline bool is_wait(Op op) {
    return op == Op::WaitForRemoteHangup || op == Op::WaitForInboundInvite || op == Op::WaitForInboundCancel;
}

// What a scripted operation completes with.
struct Reply {
    std::optional<CoreError> error;
    std::vector<Command> commands;  // follow-ups; for the inbound-invite wait, its one command
    bool flag = true;               // the inbound-cancel wait's result
    bool throws = false;            // a misbehaving transport that throws instead
    std::optional<std::uint16_t> sip_status = std::nullopt;  // a dial's refusal

    static Reply ok(std::vector<Command> commands = {}) { return {std::nullopt, std::move(commands)}; }
    static Reply fail(std::string text) { return {CoreError::actor(std::move(text)), {}}; }
    static Reply refused(std::string text, std::uint16_t status) {
        Reply r = fail(std::move(text));
        r.sip_status = status;
        return r;
    }
    static Reply invite(std::string call_id, std::string remote, std::optional<std::string> name = std::nullopt) {
        return ok({cmd::InboundRinging{std::move(call_id), std::move(remote), std::move(name)}});
    }
    static Reply cancelled(bool flag) {
        Reply r;
        r.flag = flag;
        return r;
    }
    static Reply throwing() {
        Reply r;
        r.throws = true;
        return r;
    }
};

// One operation call as the fake saw it. The test passes its await points with step() and
// completes it with reply(); an operation whose task is aborted is abandoned where it stands.
class PendingCall {
public:
    struct Step {};
    using Input = std::variant<Step, Reply>;

    Op op;
    std::string call_id;  // dial
    std::string remote;   // dial
    DialRinging ringing;  // dial: tells the core the far end rings
    bool muted = false;   // set_muted
    char32_t digit = 0;   // send_dtmf

    PendingCall(Op o, std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::condition_variable> changed)
        : op(o), mutex_(std::move(mutex)), changed_(std::move(changed)) {
        auto [tx, rx] = runtime::unbounded_queue<Input>();
        input_ = std::move(tx);
        inbox_ = std::move(rx);
    }

    void step() { input_.send(Step{}); }
    void reply(Reply reply) { input_.send(std::move(reply)); }

    int stage() const {
        std::lock_guard lock(*mutex_);
        return stage_;
    }
    bool abandoned() const {
        std::lock_guard lock(*mutex_);
        return abandoned_;
    }
    bool completed() const {
        std::lock_guard lock(*mutex_);
        return completed_;
    }
    // Blocks until the operation was abandoned; false on time-out.
    bool wait_abandoned(std::chrono::milliseconds limit = 5000ms) const {
        std::unique_lock lock(*mutex_);
        return changed_->wait_for(lock, limit, [&] { return abandoned_; });
    }
    bool wait_stage(int stage, std::chrono::milliseconds limit = 5000ms) const {
        std::unique_lock lock(*mutex_);
        return changed_->wait_for(lock, limit, [&] { return stage_ >= stage; });
    }
    // Keeps the operation going when its task is aborted (it then blocks its thread until the
    // reply arrives), so what the task does after the wait can be seen after an abort.
    void shield() {
        std::lock_guard lock(*mutex_);
        shielded_ = true;
    }

    // --- used by the fake, inside the operation ---
    boost::asio::awaitable<Reply> run(std::optional<Reply> automatic) {
        struct Frame {  // marks the call abandoned when its frame unwinds without a reply
            PendingCall* call;
            bool done = false;
            ~Frame() {
                std::lock_guard lock(*call->mutex_);
                if (done) {
                    call->completed_ = true;
                } else {
                    call->abandoned_ = true;
                }
                call->changed_->notify_all();
            }
        } frame{this};
        if (automatic) {
            frame.done = true;
            co_return finish(std::move(*automatic));
        }
        for (;;) {
            std::optional<Input> input;
            bool aborted = false;
            try {
                input = co_await inbox_.receive();
            } catch (const boost::system::system_error&) {
                if (!is_shielded()) throw;
                aborted = true;
            }
            if (aborted) {
                for (;;) {
                    input = inbox_.try_receive();
                    if (input && std::holds_alternative<Reply>(*input)) break;
                    std::this_thread::sleep_for(1ms);
                }
            }
            if (!input) throw std::runtime_error("fake call input closed");
            if (std::holds_alternative<Step>(*input)) {
                std::lock_guard lock(*mutex_);
                ++stage_;
                changed_->notify_all();
                continue;
            }
            frame.done = true;
            co_return finish(std::get<Reply>(std::move(*input)));
        }
    }

private:
    bool is_shielded() const {
        std::lock_guard lock(*mutex_);
        return shielded_;
    }
    static Reply finish(Reply reply) {
        if (reply.throws) throw std::runtime_error("fake transport blew up");
        return reply;
    }

    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::condition_variable> changed_;
    runtime::QueueSender<Input> input_;
    runtime::QueueReceiver<Input> inbox_;
    int stage_ = 0;
    bool abandoned_ = false;
    bool completed_ = false;
    bool shielded_ = false;
};

// The test's side of the fake: which operations complete at once, the calls made, the timeline
// of actor operations and listener events.
class Script {
public:
    Script() {
        // The actor's operations succeed at once unless a test gates them; the waits wait.
        automatic_[Op::Dial] = Reply::ok({cmd::RemoteRinging{}, cmd::RemoteAnswered{}});
        automatic_[Op::Answer] = Reply::ok();
        automatic_[Op::AnswerWithFollowUps] = Reply::ok();
        for (Op op : {Op::Reject, Op::Hangup, Op::Hold, Op::Resume, Op::SetMuted, Op::SendDtmf})
            automatic_[op] = Reply::ok();
    }

    // The core's listener for callers refused as busy, as the fake transport was given it (empty
    // before the core installed one).
    void set_busy_refused(BusyRefused refused) {
        std::lock_guard lock(*mutex_);
        busy_refused_ = std::move(refused);
    }
    BusyRefused busy_refused() const {
        std::lock_guard lock(*mutex_);
        return busy_refused_;
    }

    // Every later call of `op` waits for the test's reply.
    void gate(Op op) {
        std::lock_guard lock(*mutex_);
        automatic_.erase(op);
    }
    // Every later call of `op` completes at once with `reply`.
    void automatic(Op op, Reply reply) {
        std::lock_guard lock(*mutex_);
        automatic_[op] = std::move(reply);
    }

    // The oldest call of `op` not yet taken by the test; throws when none comes in time.
    std::shared_ptr<PendingCall> next(Op op, std::chrono::milliseconds limit = 5000ms) {
        std::unique_lock lock(*mutex_);
        std::shared_ptr<PendingCall> found;
        const bool ok = changed_->wait_for(lock, limit, [&] {
            for (auto& call : calls_) {
                if (call->op == op && !taken_.count(call.get())) {
                    found = call;
                    return true;
                }
            }
            return false;
        });
        if (!ok) throw std::runtime_error("no call of the expected operation came");
        taken_.insert(found.get());
        return found;
    }

    std::size_t count(Op op) const {
        std::lock_guard lock(*mutex_);
        std::size_t n = 0;
        for (auto& call : calls_) n += call->op == op;
        return n;
    }

    // Actor operations and listener events, in the order they happened.
    std::vector<std::string> timeline() const {
        std::lock_guard lock(*mutex_);
        return timeline_;
    }
    void note(std::string entry) {
        std::lock_guard lock(*mutex_);
        timeline_.push_back(std::move(entry));
        changed_->notify_all();
    }
    bool wait_timeline(std::size_t size, std::chrono::milliseconds limit = 5000ms) const {
        std::unique_lock lock(*mutex_);
        return changed_->wait_for(lock, limit, [&] { return timeline_.size() >= size; });
    }

    // Operations whose frames are alive now, and calls neither completed nor abandoned.
    int live() const {
        std::lock_guard lock(*mutex_);
        return live_;
    }
    int unfinished() const {
        std::size_t n = 0;
        std::vector<std::shared_ptr<PendingCall>> all;
        {
            std::lock_guard lock(*mutex_);
            all = calls_;
        }
        for (auto& call : all) n += !call->completed() && !call->abandoned();
        return static_cast<int>(n);
    }

    // Completes every pending call with a failure, and every later one at once.
    void close() {
        std::vector<std::shared_ptr<PendingCall>> pending;
        {
            std::lock_guard lock(*mutex_);
            closed_ = true;
            pending = calls_;
        }
        for (auto& call : pending) call->reply(Reply::fail("fake transport closed"));
    }

    bool transport_destroyed() const {
        std::lock_guard lock(*mutex_);
        return destroyed_;
    }
    bool wait_transport_destroyed(std::chrono::milliseconds limit = 10000ms) const {
        std::unique_lock lock(*mutex_);
        return changed_->wait_for(lock, limit, [&] { return destroyed_; });
    }

    // --- used by the fake ---
    boost::asio::awaitable<Reply> call(std::shared_ptr<PendingCall> call, std::string entry) {
        std::optional<Reply> automatic;
        {
            std::lock_guard lock(*mutex_);
            if (closed_) {
                automatic = Reply::fail("fake transport closed");
            } else if (auto it = automatic_.find(call->op); it != automatic_.end()) {
                automatic = it->second;
            }
            if (!is_wait(call->op)) timeline_.push_back(std::move(entry));
            calls_.push_back(call);
            ++live_;
            changed_->notify_all();
        }
        struct Live {
            Script* script;
            ~Live() {
                std::lock_guard lock(*script->mutex_);
                --script->live_;
                script->changed_->notify_all();
            }
        } live{this};
        co_return co_await call->run(std::move(automatic));
    }
    std::shared_ptr<PendingCall> make(Op op) { return std::make_shared<PendingCall>(op, mutex_, changed_); }
    void mark_destroyed() {
        std::lock_guard lock(*mutex_);
        destroyed_ = true;
        changed_->notify_all();
    }

private:
    std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::condition_variable> changed_ = std::make_shared<std::condition_variable>();
    std::map<Op, Reply> automatic_;
    BusyRefused busy_refused_;
    std::vector<std::shared_ptr<PendingCall>> calls_;
    std::set<const PendingCall*> taken_;
    std::vector<std::string> timeline_;
    int live_ = 0;
    bool closed_ = false;
    bool destroyed_ = false;
};

class FakeCallTransport final : public CallTransport {
public:
    explicit FakeCallTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    ~FakeCallTransport() override { script_->mark_destroyed(); }

    void on_busy_refused(BusyRefused refused) override { script_->set_busy_refused(std::move(refused)); }

    Async<DialOutcome> dial(std::string call_id, std::string remote, DialRinging ringing) override {
        auto call = script_->make(Op::Dial);
        call->call_id = call_id;
        call->remote = remote;
        call->ringing = std::move(ringing);
        Reply reply = co_await script_->call(call, "transport dial " + call_id + " " + remote);
        const std::optional<std::uint16_t> status = reply.sip_status;
        co_return DialOutcome{follow_ups(std::move(reply)), status};
    }
    Async<Status> answer() override { co_return status(co_await plain(Op::Answer, "transport answer")); }
    Async<Result<std::vector<Command>>> answer_with_follow_ups() override {
        co_return follow_ups(co_await plain(Op::AnswerWithFollowUps, "transport answer_with_follow_ups"));
    }
    Async<Status> reject() override { co_return status(co_await plain(Op::Reject, "transport reject")); }
    Async<Status> hangup() override { co_return status(co_await plain(Op::Hangup, "transport hangup")); }
    Async<Status> hold() override { co_return status(co_await plain(Op::Hold, "transport hold")); }
    Async<Status> resume() override { co_return status(co_await plain(Op::Resume, "transport resume")); }
    Async<Status> set_muted(bool muted) override {
        auto call = script_->make(Op::SetMuted);
        call->muted = muted;
        co_return status(co_await script_->call(call, std::string("transport set_muted ") + (muted ? "true" : "false")));
    }
    Async<Status> send_dtmf(char32_t digit) override {
        auto call = script_->make(Op::SendDtmf);
        call->digit = digit;
        co_return status(co_await script_->call(call, "transport send_dtmf " + debug_text(Command{cmd::Dtmf{digit}})));
    }
    // A reply without commands is the plain far-end hang-up.
    Async<Result<Command>> wait_for_remote_hangup() override {
        Reply reply = co_await plain(Op::WaitForRemoteHangup, {});
        if (reply.error) co_return *reply.error;
        if (reply.commands.empty()) co_return Command{cmd::RemoteHangup{}};
        co_return reply.commands.front();
    }
    Async<Result<Command>> wait_for_inbound_invite() override {
        Reply reply = co_await plain(Op::WaitForInboundInvite, {});
        if (reply.error) co_return *reply.error;
        if (reply.commands.empty()) co_return CoreError::contract("fake inbound invite without a command");
        co_return reply.commands.front();
    }
    Async<Result<bool>> wait_for_inbound_cancel() override {
        Reply reply = co_await plain(Op::WaitForInboundCancel, {});
        if (reply.error) co_return *reply.error;
        co_return reply.flag;
    }

private:
    Async<Reply> plain(Op op, std::string entry) { return script_->call(script_->make(op), std::move(entry)); }
    static Status status(const Reply& reply) {
        if (reply.error) return *reply.error;
        return ok_status();
    }
    static Result<std::vector<Command>> follow_ups(Reply reply) {
        if (reply.error) return *reply.error;
        return std::move(reply.commands);
    }

    std::shared_ptr<Script> script_;
};

// Records what the listener hears; also notes each event on the script's timeline.
class EventLog {
public:
    explicit EventLog(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    EventCallback listener(std::string name = "event") {
        return [this, name](CoreEvent event) { record(name, std::move(event)); };
    }

    // The state the snapshot showed when each event arrived (needs `watch_handle`).
    void watch_handle(const CoreHandle* handle) {
        std::lock_guard lock(handle_mutex_);
        handle_ = handle;
    }

    std::vector<CoreEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> states_seen() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    bool wait_for(std::size_t count, std::chrono::milliseconds limit = 5000ms) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return events_.size() >= count; });
    }

    // The listener blocks once it has recorded its `count`-th event, holding up the actor on
    // that event, until resume().
    static constexpr std::chrono::milliseconds kPauseLimit{30000};
    void pause_at(std::size_t count) {
        std::lock_guard lock(mutex_);
        pause_at_ = count;
    }
    void resume() {
        std::lock_guard lock(mutex_);
        pause_at_ = 0;
        changed_.notify_all();
    }

private:
    void record(const std::string& name, CoreEvent event) {
        script_->note(name + " " + debug_text(event));
        std::optional<std::string> seen;
        {
            std::lock_guard lock(handle_mutex_);
            if (handle_) seen = handle_->state_text();
        }
        std::unique_lock lock(mutex_);
        if (seen) states_.push_back(*seen);
        events_.push_back(std::move(event));
        changed_.notify_all();
        // Bounded, so a test that fails before its resume() still lets the actor end.
        if (!changed_.wait_for(lock, kPauseLimit, [&] { return pause_at_ != events_.size(); }))
            ADD_FAILURE() << "the actor was held at event " << events_.size() << " for " << kPauseLimit.count()
                          << " ms and never resumed: letting it go";
    }

    std::shared_ptr<Script> script_;
    std::mutex handle_mutex_;
    const CoreHandle* handle_ = nullptr;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<CoreEvent> events_;
    std::vector<std::string> states_;
    std::size_t pause_at_ = 0;
};

// One core over the fake transport on the core runtime, fully stopped after each test.
class CoreTest : public ::testing::Test {
public:
    void TearDown() override { stop(); }

    // Spawns the core with the recorder as its initial listener and takes the first inbound
    // invite wait, which the idle core starts at once.
    void start(bool with_listener = true) {
        auto spawned = CoreHandle::spawn(std::make_unique<FakeCallTransport>(script),
                                         with_listener ? events.listener() : EventCallback{});
        ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
        handle.emplace(std::move(spawned).value());
        started = true;
        events.watch_handle(&*handle);
        invite_wait = script->next(Op::WaitForInboundInvite);
    }

    void send(Command command) {
        Status sent = handle->send(std::move(command));
        ASSERT_TRUE(sent.ok()) << sent.error().to_string();
    }

    // Releases the handle on this thread, without waiting for the core to stop.
    void release() {
        events.watch_handle(nullptr);
        handle.reset();
    }

    // Releases the handle and waits until the actor and its watchers have let the transport go.
    void stop() {
        events.resume();
        script->close();
        events.watch_handle(nullptr);
        if (handle) {
            CoreHandle::drop(std::move(*handle));
            handle.reset();
        }
        if (started) {
            EXPECT_TRUE(script->wait_transport_destroyed()) << "the core did not stop";
        }
    }

    // An inbound call ringing: the invite wait yields it.
    void ring_inbound(std::string call_id = "in-1", std::string remote = "sip:alice@example.test",
                      std::optional<std::string> name = std::nullopt) {
        const std::size_t before = events.events().size();
        invite_wait->reply(Reply::invite(std::move(call_id), std::move(remote), std::move(name)));
        ASSERT_TRUE(events.wait_for(before + 1));
    }

    // An outbound call connected: dialling gives ringing and connected.
    void connect_outbound(std::string call_id = "out-1", std::string remote = "100") {
        const std::size_t before = events.events().size();
        send(cmd::Dial{std::move(call_id), std::move(remote)});
        ASSERT_TRUE(events.wait_for(before + 3));
    }

    std::string state() const { return handle->state_text(); }

    log::Capture capture;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    EventLog events{script};
    std::optional<CoreHandle> handle;
    bool started = false;
    std::shared_ptr<PendingCall> invite_wait;
};

inline std::vector<std::string> texts(const std::vector<CoreEvent>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(debug_text(e));
    return out;
}

}  // namespace velmara::call::testing
