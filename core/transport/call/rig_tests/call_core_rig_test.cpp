// A call core driving the real SIP call transport against the call test rig (infra/netns): what the
// listener hears and what the snapshot says while kamailio, baresip and sipp play the far end.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <sstream>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/call/call_model.hpp"
#include "core/call/command.hpp"
#include "core/call/core_handle.hpp"
#include "core/media/audio/audio_device.hpp"
#include "core/media/session/media_session.hpp"
#include "core/runtime/runtime.hpp"
#include "core/testing/call_rig.hpp"
#include "core/runtime/tests/task_wait.hpp"
#include "core/transport/call/sip_call_transport.hpp"
#include "core/transport/net/registration.hpp"
#include "core/transport/sip_config.hpp"

namespace velmara::sip {
namespace {

using boost::asio::awaitable;
using namespace std::chrono_literals;
using rig::Baresip;
using rig::PacketCapture;
using rig::Sipp;

// Calls against real peers run on real time (a transaction limit is 30 s): a task of the test may
// take that long, not longer.
constexpr std::chrono::seconds kRigTaskLimit{90};

// Real RTP sessions playing the product's tone and dropping what they receive: no audio devices
// in the rig.
class ToneMedia final : public media::MediaFactory {
public:
    // Opens one RTP session per call: the tone goes out and whatever arrives is dropped. An error
    // from the open is passed up as it is; on success the RtpMediaSession is handed back as the
    // base MediaSession the factory promises.
    awaitable<Result<std::unique_ptr<media::MediaSession>>> open_session() override {
        media::AudioEndpoints audio{std::make_shared<media::ToneSource>(), std::make_shared<media::DiscardSink>(),
                                    nullptr};
        Result<std::unique_ptr<media::RtpMediaSession>> opened = co_await media::RtpMediaSession::open(audio);
        if (!opened.ok()) co_return opened.take_error();
        co_return std::unique_ptr<media::MediaSession>(std::move(opened).value());
    }
};

// One event as the listener heard it, with the snapshot's state text at that moment (the actor
// publishes the snapshot before it tells the listener).
struct Heard {
    // The event exactly as the core delivered it, kept whole so tests can std::get its fields.
    call::CoreEvent event;
    // Read from the bound handle inside record, under the log's mutex; empty while no handle is
    // bound.
    std::string state;
    // Taken on the steady clock, so it can be compared with a steady_clock::now() the test took,
    // as when hang-up to ended is measured.
    std::chrono::steady_clock::time_point at;
};

// Names the event by its variant index, so the table must list the names in the variant's order.
// The static_assert checks only the count: an alternative added without a name stops the build,
// but a reordering would not.
const char* kind_of(const call::CoreEvent& event) {
    static constexpr const char* kinds[] = {"dialing", "ringing",  "connected",  "held",  "resumed",
                                            "ended",   "rejected", "remoteAudio", "dtmfFailed", "missed"};
    static_assert(std::size(kinds) == std::variant_size_v<call::CoreEvent>);
    return kinds[event.index()];
}

// Outlives the handle: the actor may still call the listener after the test released it.
class EventLog {
public:
    // TearDown binds null before the core is reset, so a late event records an empty state instead
    // of reading through a handle that is gone.
    void bind(const call::CoreHandle* handle) {
        std::lock_guard lock(mutex_);
        handle_ = handle;
    }
    // Runs on the actor's side, not on the test thread. The state text is read while the mutex is
    // held, so bind cannot swap the handle mid-read; notify_all wakes every wait_for and when that
    // is waiting.
    void record(call::CoreEvent event) {
        std::lock_guard lock(mutex_);
        heard_.push_back({std::move(event), handle_ ? handle_->state_text() : std::string(),
                          std::chrono::steady_clock::now()});
        changed_.notify_all();
    }
    // Counts events of any kind: true once at least `count` have been heard, false if `limit`
    // passes first. The predicate is checked before blocking, so events recorded earlier count at
    // once.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return heard_.size() >= count; });
    }
    // A copy taken under the lock, so callers can walk it while the actor keeps recording.
    std::vector<Heard> heard() const {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Heard& h : heard()) out.push_back(kind_of(h.event));
        return out;
    }
    std::vector<std::string> states() const {
        std::vector<std::string> out;
        for (const Heard& h : heard()) out.push_back(h.state);
        return out;
    }
    // When the first event of `kind` came, once it has within `limit`.
    std::optional<std::chrono::steady_clock::time_point> when(const char* kind, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<std::chrono::steady_clock::time_point> at;
        // Each wake rescans the whole log for the kind, so an event recorded before this call is
        // found without waiting; nullopt when `limit` passes with none of that kind.
        changed_.wait_for(lock, limit, [&] {
            for (const Heard& h : heard_)
                if (std::string(kind_of(h.event)) == kind) at = h.at;
            return at.has_value();
        });
        return at;
    }
    // One line per event, its debug text and the state at that moment, appended to failed
    // expectations.
    std::string describe() const {
        std::string out;
        for (const Heard& h : heard()) out += call::debug_text(h.event) + " / " + h.state + "\n";
        return out;
    }

private:
    // Mutable so the const readers can lock it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Not owned: bind sets it once the core exists and clears it before the core is destroyed.
    const call::CoreHandle* handle_ = nullptr;
    std::vector<Heard> heard_;
};

// Runs `body` to completion and leaves its value in the shared slot the waiting test reads; the
// coroutine holds its own share, so the slot lives as long as the task needs it.
template <class T>
awaitable<void> store(awaitable<T> body, std::shared_ptr<std::optional<T>> out) {
    out->emplace(co_await std::move(body));
}

// Sets VELMARA_AUTO_ANSWER (empty) for its lifetime.
class AutoAnswerSet {
public:
    // Overwrites any value already set (third argument 1); the destructor unsets the variable
    // whatever it held before, which lets the cancel test assert it is unset.
    AutoAnswerSet() { ::setenv("VELMARA_AUTO_ANSWER", "", 1); }
    ~AutoAnswerSet() { ::unsetenv("VELMARA_AUTO_ANSWER"); }
    AutoAnswerSet(const AutoAnswerSet&) = delete;
    AutoAnswerSet& operator=(const AutoAnswerSet&) = delete;
};

class CallCoreRigTest : public rig::CallRigTest {
protected:
    // A skipped rig test fetches no runtime, and runtime_ stays null.
    void SetUp() override {
        rig::CallRigTest::SetUp();
        if (IsSkipped()) return;
        Result<runtime::Runtime*> built = runtime::core_runtime();
        ASSERT_TRUE(built.ok()) << built.error().to_string();
        runtime_ = built.value();
    }

    // The order matters: the log is unbound first so no late event reads the handle, then the core
    // goes, then the registration connection, if one was made, is closed on the runtime.
    void TearDown() override {
        events_->bind(nullptr);
        core_.reset();
        if (client_) run(client_->close_connection());
    }

    // The rig's settings for a WebSocket line, with only the codec list replaced, e.g. "PCMU" for
    // a line that offers PCMU alone.
    SipConfig line(const std::string& codecs = "G722,PCMU") {
        SettingMap settings;
        for (auto& [key, value] : rig().line_env("ws")) settings[key] = value;
        settings["VELMARA_SIP_CODECS"] = codecs;
        Result<SipConfig> config = SipConfig::from_map(settings, "rig");
        EXPECT_TRUE(config.ok()) << config.error().to_string();
        return config.value();
    }

    // Spawns the body on the core runtime and blocks the test thread until its value is there,
    // failing after kRigTaskLimit.
    template <class T>
    T run(awaitable<T> body) {
        auto out = std::make_shared<std::optional<T>>();
        runtime::TaskHandle task = runtime_->spawn(store(std::move(body), out));
        return velmara::testing::value_within(task, *out, "the task run by the test", kRigTaskLimit);
    }
    // For bodies with no value: the task only has to complete within kRigTaskLimit.
    void run(awaitable<void> body) {
        EXPECT_TRUE(velmara::testing::join_within(runtime_->spawn(std::move(body)), "the task run by the test",
                                                  kRigTaskLimit)
                        .completed());
    }

    // A call core on `transport` whose first listener feeds events_.
    void spawn(std::unique_ptr<call::CallTransport> transport) {
        // The listener holds its own share of the log, so it stays valid for events delivered
        // after the fixture let go of the core.
        std::shared_ptr<EventLog> events = events_;
        Result<call::CoreHandle> spawned =
            call::CoreHandle::spawn(std::move(transport), [events](call::CoreEvent event) { events->record(std::move(event)); });
        ASSERT_TRUE(spawned.ok()) << spawned.error().to_string();
        // Bound only now, since the handle's address is fixed once it sits in core_; an event
        // heard before this records an empty state text.
        core_.emplace(std::move(spawned).value());
        events_->bind(&*core_);
    }

    // A call core on the connection of our registered line, where inbound calls arrive.
    void spawn_registered(const std::string& codecs) {
        // Kept in the fixture so the registration, and the connection the core shares, stay up
        // through the test; TearDown closes it.
        client_.emplace(line(codecs));
        Result<RegistrationState> registered = run(client_->register_());
        ASSERT_TRUE(registered.ok()) << (registered.ok() ? "" : registered.error().to_string());
        // The registration's own connection, handed to the transport so INVITEs to the registered
        // line reach this core.
        std::optional<SipConnection> connection = run(client_->live_connection());
        ASSERT_TRUE(connection.has_value());
        spawn(SipCallTransport::on_shared_connection(*connection, line(codecs), media_));
    }

    std::shared_ptr<ToneMedia> media_ = std::make_shared<ToneMedia>();
    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    std::optional<RegistrationClient> client_;
    std::optional<call::CoreHandle> core_;
    runtime::Runtime* runtime_ = nullptr;
};

TEST_F(CallCoreRigTest, AnOutboundCallConnectsAndEndsWithTheFarEndsBye) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    spawn(std::make_unique<SipCallTransport>(line(), media_));
    ASSERT_TRUE(core_);
    EXPECT_EQ(core_->state_text(), "Idle");

    // Three events follow the Dial once baresip answers: dialing, ringing, connected.
    ASSERT_TRUE(core_->send(call::cmd::Dial{"rig-core-out-1", rig().baresip_uri}).ok());
    ASSERT_TRUE(events_->wait_for(3, 15s)) << events_->describe();
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", 5s).has_value());
    EXPECT_EQ(core_->state_text(), "Connected");
    const call::CallSessionSnapshot connected = core_->snapshot();
    EXPECT_EQ(connected.call_id, "rig-core-out-1");
    EXPECT_EQ(connected.remote, rig().baresip_uri);
    EXPECT_EQ(connected.direction, call::CallDirection::Outbound);
    EXPECT_TRUE(connected.started_at.has_value());

    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(baresip.value().hangup().ok());
    ASSERT_TRUE(events_->wait_for(4, 10s)) << events_->describe();
    // The checks below compare whole lists, so the pause gives any stray extra event time to show
    // up and fail them.
    std::this_thread::sleep_for(200ms);  // nothing further may follow

    EXPECT_EQ(events_->kinds(), (std::vector<std::string>{"dialing", "ringing", "connected", "ended"}))
        << events_->describe();
    // Each state is the snapshot published before its event was told, so states match events one
    // for one.
    EXPECT_EQ(events_->states(),
              (std::vector<std::string>{"Dialing", "Ringing", "Connected", "Ended { reason: Remote }"}))
        << events_->describe();
    const std::vector<Heard> heard = events_->heard();
    ASSERT_EQ(heard.size(), 4u);
    EXPECT_EQ(std::get<call::event::Dialing>(heard[0].event),
              (call::event::Dialing{"rig-core-out-1", rig().baresip_uri}));
    EXPECT_EQ(std::get<call::event::Ended>(heard[3].event).reason, call::EndReason::Remote);
    EXPECT_EQ(core_->state_text(), "Ended { reason: Remote }");
    // Once ended, the snapshot still carries the last call's id and direction.
    const call::CallSessionSnapshot ended = core_->snapshot();
    EXPECT_EQ(ended.call_id, "rig-core-out-1") << "the last call's values stay";
    EXPECT_EQ(ended.direction, call::CallDirection::Outbound);
}

TEST_F(CallCoreRigTest, AnInboundCallCancelledByTheCallerRingsThenEndsRemote) {
    // With auto-answer set the core would answer, and the call could not ring until sipp cancels
    // it.
    ASSERT_EQ(std::getenv("VELMARA_AUTO_ANSWER"), nullptr);
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "core-cancel");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    spawn_registered("PCMU");
    ASSERT_TRUE(core_);
    Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uac, "uac_cancel_while_ringing", rig().user);
    ASSERT_TRUE(sipp.ok()) << sipp.error().detail;

    // Two events: ringing, then ended after sipp's CANCEL.
    ASSERT_TRUE(events_->wait_for(2, 15s)) << events_->describe();
    const std::optional<int> status = sipp.value().wait_for(20s);
    EXPECT_EQ(status, 0) << sipp.value().errors() << sipp.value().screen() << sipp.value().messages();
    std::this_thread::sleep_for(300ms);

    EXPECT_EQ(events_->kinds(), (std::vector<std::string>{"ringing", "ended"})) << events_->describe();
    EXPECT_EQ(events_->states(), (std::vector<std::string>{"Ringing", "Ended { reason: Remote }"}))
        << events_->describe();
    const std::vector<Heard> heard = events_->heard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(std::get<call::event::Ringing>(heard[0].event).remote.has_value());
    EXPECT_EQ(std::get<call::event::Ended>(heard[1].event).reason, call::EndReason::Remote);
    EXPECT_EQ(core_->state_text(), "Ended { reason: Remote }");
    EXPECT_EQ(core_->snapshot().direction, call::CallDirection::Inbound);

    // A capture that cannot be read fails one expectation and leaves the list empty, so the status
    // check below still runs and fails visibly.
    const std::vector<rig::SipPacket> sip = [&] {
        Result<std::vector<rig::SipPacket>> messages = rig::sip_messages(capture.value().stop());
        EXPECT_TRUE(messages.ok()) << (messages.ok() ? "" : messages.error().detail);
        return messages.ok() ? messages.value() : std::vector<rig::SipPacket>{};
    }();
    std::vector<int> ours;
    // Our responses only (a request's status is 0): 180 while ringing, 200 to the CANCEL, then 487
    // to the cancelled INVITE.
    for (const rig::SipPacket& m : sip)
        if (m.src_ip == rig().our_ip && m.status() != 0) ours.push_back(m.status());
    EXPECT_EQ(ours, (std::vector<int>{180, 200, 487}));
}

TEST_F(CallCoreRigTest, WithAutoAnswerSetAnInboundCallIsAnsweredByTheCore) {
    auto baresip = Baresip::connect();
    ASSERT_TRUE(baresip.ok()) << baresip.error().detail;
    // Set before the core is spawned and kept until the test ends.
    AutoAnswerSet auto_answer;
    spawn_registered("G722,PCMU");
    ASSERT_TRUE(core_);

    ASSERT_TRUE(baresip.value().dial(rig().uri_of(rig().user)).ok());
    // Two events without any Answer command from the test: ringing, then connected by the core
    // itself.
    ASSERT_TRUE(events_->wait_for(2, 15s)) << events_->describe();
    EXPECT_TRUE(baresip.value().wait_event("CALL_ESTABLISHED", 5s).has_value());
    EXPECT_EQ(events_->kinds(), (std::vector<std::string>{"ringing", "connected"})) << events_->describe();
    EXPECT_EQ(events_->states(), (std::vector<std::string>{"Ringing", "Connected"})) << events_->describe();
    EXPECT_EQ(std::get<call::event::Ringing>(events_->heard()[0].event).remote, rig().baresip_user);
    EXPECT_EQ(core_->state_text(), "Connected");
    EXPECT_EQ(core_->snapshot().direction, call::CallDirection::Inbound);

    // The far end hangs up, so the call ends before the line closes.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(baresip.value().hangup().ok());
    ASSERT_TRUE(events_->wait_for(3, 10s)) << events_->describe();
    EXPECT_EQ(events_->kinds().back(), "ended");
    EXPECT_EQ(core_->state_text(), "Ended { reason: Remote }");
}

// ---------------------------------------------------------------------------------------------
// Calls that ring: the core takes commands while its dial waits for the far end

using Millis = std::chrono::duration<double, std::milli>;

// The requests sipp received, in order, by method ("INVITE", "CANCEL" ...), read from its message
// trace, where each message follows a line "... message received [n] bytes :".
std::vector<std::string> requests_received(const std::string& trace) {
    // Example: a line "UDP message received [612] bytes :" followed by "CANCEL sip:... SIP/2.0"
    // gives "CANCEL"; a response line "SIP/2.0 200 OK" after the marker gives nothing.
    std::vector<std::string> out;
    std::istringstream lines(trace);
    bool next_is_first = false;
    for (std::string line; std::getline(lines, line);) {
        // Trace lines end in CRLF; the \r is dropped so starts_with and the method cut are exact.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("message received") != std::string::npos) {
            next_is_first = true;
        } else if (next_is_first && !line.empty()) {
            next_is_first = false;
            // The method is the text up to the first space; a line without a space is taken whole.
            if (!line.starts_with("SIP/2.0")) out.push_back(line.substr(0, line.find(' ')));
        }
    }
    return out;
}

struct CancelCase {
    const char* name;
    const char* scenario;
    // Hung up this long after the far end started ringing; nothing: at once, before any provisional
    // response came.
    std::optional<std::chrono::milliseconds> hang_up_into_ringing;
    // Requests the far end must have had from us, in this order.
    std::vector<std::string> far_end_got;
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class HangupWhileRinging : public CallCoreRigTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(HangupWhileRinging, EndsAtOnceAndTheFarEndStopsRinging) {
    const CancelCase& c = GetParam();
    // Each case dials its own user, "sipp-" plus the case name, the user its sipp is started as.
    const std::string user = std::string("sipp-") + c.name;
    Result<Sipp> sipp = Sipp::start(Sipp::Mode::Uas, c.scenario, user);
    ASSERT_TRUE(sipp.ok()) << sipp.error().detail;
    spawn(std::make_unique<SipCallTransport>(line("PCMU"), media_));
    ASSERT_TRUE(core_->send(call::cmd::Dial{std::string("rig-cancel-") + c.name, user}).ok());
    // Only cases that hang up into ringing wait for the ringing event; the state still reading
    // Ringing just before the hang-up shows nothing answered meanwhile.
    if (c.hang_up_into_ringing) {
        ASSERT_TRUE(events_->when("ringing", 10s)) << events_->describe();
        std::this_thread::sleep_for(*c.hang_up_into_ringing);
        EXPECT_EQ(core_->state_text(), "Ringing");
    }
    const auto hung_up = std::chrono::steady_clock::now();
    ASSERT_TRUE(core_->send(call::cmd::Hangup{}).ok());
    // A second at most: the end is told without waiting for the far end's answers.
    const std::optional<std::chrono::steady_clock::time_point> ended = events_->when("ended", 1s);
    ASSERT_TRUE(ended) << "no ended event within 1 s of the hang-up\n" << events_->describe();
    std::printf("[ measured ] %s: hang-up to ended %.1f ms\n", c.name, Millis(*ended - hung_up).count());
    EXPECT_EQ(core_->state_text(), "Ended { reason: Local }");

    // Cases expecting requests let sipp finish its scenario with status 0; the case expecting none
    // stops sipp after two seconds instead.
    if (!c.far_end_got.empty()) {
        EXPECT_EQ(sipp.value().wait_for(20s), 0) << sipp.value().errors() << sipp.value().screen();
    } else {
        std::this_thread::sleep_for(2s);
        sipp.value().stop();
    }
    EXPECT_EQ(requests_received(sipp.value().messages()), c.far_end_got) << sipp.value().messages();
    std::this_thread::sleep_for(300ms);
    std::vector<std::string> expected{"dialing", "ringing", "ended"};
    // Without a wait for ringing none is expected: {"dialing", "ended"}.
    if (!c.hang_up_into_ringing) expected.erase(expected.begin() + 1);
    EXPECT_EQ(events_->kinds(), expected) << "never connected, nothing after the end\n" << events_->describe();
}

// The first case ends a ringing call with CANCEL, then acknowledges the INVITE's final answer; in
// the second sipp's 200 crosses the CANCEL, so it is acknowledged and the call ended with BYE; in
// the third nothing of ours reaches sipp.
INSTANTIATE_TEST_SUITE_P(
    Cases, HangupWhileRinging,
    ::testing::Values(CancelCase{"a_second_into_ringing", "uas_ring", 1s, {"INVITE", "CANCEL", "ACK"}},
                      CancelCase{"with_a_200_racing_the_cancel", "uas_answer_after_cancel", 1s,
                                 {"INVITE", "CANCEL", "ACK", "BYE"}},
                      CancelCase{"before_any_provisional_response", "uas_ring", std::nullopt, {}}),
    [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// While our call rings: a second place_call reaches nothing on the wire, and a call from elsewhere
// to our line gets 486 at once and is told as missed, with its caller.
TEST_F(CallCoreRigTest, WhileOurCallRingsASecondDialIsRefusedAndACallerGetsBusy) {
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "core-busy-while-ringing");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    Result<Sipp> far_end = Sipp::start(Sipp::Mode::Uas, "uas_ring", "sipp-rings");
    ASSERT_TRUE(far_end.ok()) << far_end.error().detail;
    spawn_registered("PCMU");
    ASSERT_TRUE(core_);
    // The first call; once it rings, the core is busy.
    ASSERT_TRUE(core_->send(call::cmd::Dial{"rig-core-ringing-1", "sipp-rings"}).ok());
    ASSERT_TRUE(events_->when("ringing", 10s)) << events_->describe();

    // A second dial while ringing is rejected within a second, and the capture shows no INVITE of
    // it left.
    ASSERT_TRUE(core_->send(call::cmd::Dial{"rig-core-ringing-2", "sipp-rings"}).ok());
    ASSERT_TRUE(events_->when("rejected", 1s)) << events_->describe();
    Result<Sipp> caller = Sipp::start(Sipp::Mode::Uac, "uac_expect_busy", rig().user);
    ASSERT_TRUE(caller.ok()) << caller.error().detail;
    EXPECT_EQ(caller.value().wait_for(10s), 0) << caller.value().errors() << caller.value().screen();
    EXPECT_EQ(core_->state_text(), "Ringing") << "the call in progress goes on";
    ASSERT_TRUE(events_->when("missed", 5s)) << events_->describe();
    std::optional<call::event::MissedCall> missed;
    // Keeps the last MissedCall heard.
    for (const Heard& h : events_->heard())
        if (const auto* told = std::get_if<call::event::MissedCall>(&h.event)) missed = *told;
    ASSERT_TRUE(missed);
    EXPECT_EQ(missed->remote, "sipp");
    EXPECT_EQ(missed->display_name, "Sipp Caller");
    EXPECT_FALSE(missed->call_id.empty());

    // Ending the ringing call lets the far end's sipp finish its scenario.
    ASSERT_TRUE(core_->send(call::cmd::Hangup{}).ok());
    ASSERT_TRUE(events_->when("ended", 1s)) << events_->describe();
    EXPECT_EQ(far_end.value().wait_for(20s), 0) << far_end.value().errors();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_->kinds(), (std::vector<std::string>{"dialing", "ringing", "rejected", "missed", "ended"}))
        << events_->describe();

    Result<std::vector<rig::SipPacket>> sip = rig::sip_messages(capture.value().stop());
    ASSERT_TRUE(sip.ok()) << sip.error().detail;
    std::vector<std::string> our_invites;
    bool busy_sent = false;
    // Only what we sent: our INVITEs by Call-ID, and the 486, whose Call-ID must be the missed
    // call's.
    for (const rig::SipPacket& m : sip.value()) {
        if (m.src_ip != rig().our_ip) continue;
        if (m.is_request("INVITE")) our_invites.push_back(m.header("Call-ID").value_or(""));
        if (m.status() == 486) {
            busy_sent = true;
            EXPECT_EQ(m.header("Call-ID").value_or(""), missed->call_id) << "the missed call is the one refused";
        }
    }
    // Two INVITEs, both of the first call: the first and its retry with credentials after the
    // proxy's 407.
    EXPECT_EQ(our_invites, (std::vector<std::string>{"rig-core-ringing-1", "rig-core-ringing-1"}))
        << "the first call's INVITE and its authenticated retry, nothing of the second";
    EXPECT_TRUE(busy_sent);
}

// What the person waits for a number nobody has: a second, measured in the normal build. The
// sanitizers slow every step of the connection, the challenge and the retry several times over.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::chrono::seconds kDialToNotFound{5};
#else
constexpr std::chrono::seconds kDialToNotFound{1};
#endif

TEST_F(CallCoreRigTest, ANumberNobodyHasEndsWithNotFoundWithinASecond) {
    auto capture = PacketCapture::start(PacketCapture::Side::Ours, "core-not-found");
    ASSERT_TRUE(capture.ok()) << capture.error().detail;
    spawn(std::make_unique<SipCallTransport>(line("PCMU"), media_));
    const auto dialled = std::chrono::steady_clock::now();
    // A number nobody in the rig has: after the 407 challenge, the final answer is 404.
    ASSERT_TRUE(core_->send(call::cmd::Dial{"rig-core-nobody", "+15550199999"}).ok());
    const std::optional<std::chrono::steady_clock::time_point> ended = events_->when("ended", kDialToNotFound);
    ASSERT_TRUE(ended) << "no ended event within " << kDialToNotFound.count() << " s of dialling\n" << events_->describe();
    std::printf("[ measured ] dial to ended on 404: %.1f ms\n", Millis(*ended - dialled).count());
    const std::vector<Heard> heard = events_->heard();
    // Dialing and ended only: no ringing.
    ASSERT_EQ(heard.size(), 2u) << events_->describe();
    EXPECT_EQ(std::get<call::event::Ended>(heard[1].event), (call::event::Ended{call::EndReason::Failed, 404}));

    Result<std::vector<rig::SipPacket>> sip = rig::sip_messages(capture.value().stop());
    ASSERT_TRUE(sip.ok()) << sip.error().detail;
    std::vector<int> statuses;
    // Final responses sent to us, in order: 407 to the first INVITE, then 404 to the authenticated
    // retry.
    for (const rig::SipPacket& m : sip.value())
        if (m.dst_ip == rig().our_ip && m.status() >= 200) statuses.push_back(m.status());
    EXPECT_EQ(statuses, (std::vector<int>{407, 404})) << "the 404 came after the challenge";
}

}  // namespace
}  // namespace velmara::sip
