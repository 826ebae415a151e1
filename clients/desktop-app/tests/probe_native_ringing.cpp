/*
 * Test line services whose call cores run on RingingTransport, which needs no SIP peer. Each
 * spawned core gets its own transport, so each core meets exactly one inbound ringing call on its
 * first invite wait. After that, its waits only end when the core aborts them.
 * ring_native_call_core installs these services in the bridge options, along with a line loader
 * that returns a default SipConfig.
 */
#include "clients/desktop-app/tests/probe_native_ringing.hpp"

#include "clients/desktop-app/bridge/bridge.hpp"
#include "core/call/call_transport.hpp"
#include "core/runtime/channels.hpp"

#include <mutex>
#include <vector>

namespace velmara::probe {
namespace {

using call::Async;
using call::Command;

// Every operation succeeds at once; the first inbound wait rings, every other wait lasts until the
// core aborts it.
class RingingTransport final : public call::CallTransport {
public:
    void on_busy_refused(call::BusyRefused) override {}  // refuses nobody
    Async<call::DialOutcome> dial(std::string, std::string, call::DialRinging) override {
        co_return call::DialOutcome{std::vector<Command>{}};
    }
    // Each command completes at once, either with success or with no follow-up commands.
    Async<Status> answer() override { co_return ok_status(); }
    Async<Result<std::vector<Command>>> answer_with_follow_ups() override { co_return std::vector<Command>{}; }
    Async<Status> reject() override { co_return ok_status(); }
    Async<Status> hangup() override { co_return ok_status(); }
    Async<Status> hold() override { co_return ok_status(); }
    Async<Status> resume() override { co_return ok_status(); }
    Async<Status> set_muted(bool) override { co_return ok_status(); }
    Async<Status> send_dtmf(char32_t) override { co_return ok_status(); }
    Async<Result<Command>> wait_for_remote_hangup() override {
        co_await until_aborted();
        co_return Command{call::cmd::RemoteHangup{}};
    }
    Async<Result<Command>> wait_for_inbound_invite() override {
        {
            std::lock_guard lock(mutex_);
            // rang_ belongs to one transport, so only its core's first invite wait rings; any
            // later wait falls through to an endless wait. The lock makes the check and the set
            // one step.
            if (!rang_) {
                rang_ = true;
                co_return Command{call::cmd::InboundRinging{"probe-native-call", "+15551230000", "Probe Caller"}};
            }
        }
        co_await until_aborted();
        co_return CoreError::actor("no further call");
    }
    Async<Result<bool>> wait_for_inbound_cancel() override {
        co_await until_aborted();
        co_return false;
    }

private:
    // Makes a one-shot channel and keeps its sender in senders_ without ever sending, so nothing
    // completes the receive and the coroutine stays suspended until the core aborts it.
    Async<void> until_aborted() {
        auto [sender, receiver] = runtime::one_shot<int>();
        {
            std::lock_guard lock(mutex_);
            senders_.push_back(std::move(sender));  // never sends
        }
        co_await receiver.receive();
    }

    std::mutex mutex_;
    bool rang_ = false;
    std::vector<runtime::OneShotSender<int>> senders_;
};

class RingingServices final : public bridge::LineServices {
public:
    // Both spawn paths ignore the SIP config and the notices, and give the core a fresh
    // RingingTransport with the given listener.
    Result<call::CoreHandle> spawn_dedicated_core(sip::SipConfig, call::EventCallback listener,
                                                  bridge::CallNotices) override {
        return call::CoreHandle::spawn(std::make_unique<RingingTransport>(), std::move(listener));
    }
    Result<call::CoreHandle> spawn_shared_core(const bridge::SharedConnection&, sip::SipConfig,
                                               call::EventCallback listener, bridge::CallNotices) override {
        return call::CoreHandle::spawn(std::make_unique<RingingTransport>(), std::move(listener));
    }
    // The probe's page never registers a line.
    std::shared_ptr<bridge::RegistrationLine> new_registration(sip::SipConfig) override { return nullptr; }
};

}  // namespace

void ring_native_call_core(bridge::BridgeOptions& options) {
    options.services = std::make_shared<RingingServices>();
    // The default SipConfig lets the bridge load a line with no stored configuration.
    options.load_line = [] { return Result<sip::SipConfig>(sip::SipConfig{}); };
}

}  // namespace velmara::probe
