// velmara-bridge-harness: the bridge's dispatcher driven over standard input and output, one JSON
// object a line, for tests that run the bridge without a window.
//
// In:  {"id": <any JSON>, "cmd": "<command>", "args": {...}}   ("args" optional; for
//      save_call_diagnostics the raw body is the Base64 text in "args": {"body": "..."})
// Out: {"id": <same>, "ok": <reply>} or {"id": <same>, "error": "<text>"} per command, and
//      {"event": "<name>", "payload": <payload>} per event, in the order they happen.
// At the end of the input it waits for the replies still outstanding, then exits 0. Logs go to
// standard error.
//
// Google sign-in opens its URL with xdg-open (which runs $BROWSER when set). Test seam:
// VELMARA_HARNESS_SIGN_IN_LIMIT_MS replaces the sign-in's 90 s limit.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/bridge/sip/sip_line_services.hpp"
#include "clients/desktop-app/google_auth/sign_in_state.hpp"
#include "clients/desktop-app/google_auth/url_opener.hpp"
#include "core/call/core_handle.hpp"
#include "core/common/log.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace velmara;

class Output {
public:
    void line(const Json& object) {
        std::lock_guard lock(mutex_);
        std::string text = object.dump(-1, ' ', false, Json::error_handler_t::replace);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

class StdoutEvents final : public bridge::EventSink {
public:
    explicit StdoutEvents(std::shared_ptr<Output> out) : out_(std::move(out)) {}
    TextStatus emit(std::string_view event, std::string payload_json) override {
        Json payload = Json::parse(payload_json, nullptr, false);
        if (payload.is_discarded()) return fail("event payload is not JSON");
        out_->line(Json{{"event", std::string(event)}, {"payload", std::move(payload)}});
        return done();
    }

private:
    std::shared_ptr<Output> out_;
};

class Outstanding {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    void remove() {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) drained_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        drained_.wait(lock, [&] { return count_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable drained_;
    int count_ = 0;
};

}  // namespace

int main() {
    log::set_sink([](const log::Record& record) {
        std::string text = log::format_record(record) + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
    });
    auto runtime = runtime::Runtime::create({.worker_threads = 2, .thread_name = "velmara-app"});
    if (!runtime.ok()) {
        std::fprintf(stderr, "application runtime: %s\n", runtime.error().to_string().c_str());
        return 1;
    }
    auto out = std::make_shared<Output>();
    bridge::BridgeOptions options;
    options.runtime = runtime.value().get();
    options.events = std::make_shared<StdoutEvents>(out);
    if (auto data = options.app_data_folder())
        options.open_dialogs = std::make_shared<bridge::OpenDialogBook>(bridge::open_dialogs_path(*data));
    options.services = bridge::sip_line_services(options.open_dialogs);
    options.url_opener = google_auth::xdg_open_url_opener(*runtime.value());
    if (const char* limit = std::getenv("VELMARA_HARNESS_SIGN_IN_LIMIT_MS"))
        options.sign_in_timings.limit = std::chrono::milliseconds(std::atoll(limit));
    auto app = bridge::Bridge::create(std::move(options));
    app->manage(std::make_shared<google_auth::GoogleSignInState>());
    desktop::CommandTable commands;
    bridge::register_commands(commands, app);

    auto outstanding = std::make_shared<Outstanding>();
    // Standard input is read only through std::cin: unsynchronised with C stdio it is read in
    // blocks, not a character at a time (a diagnostics body is a line of tens of megabytes).
    std::ios::sync_with_stdio(false);
    std::string text;
    while (std::getline(std::cin, text)) {
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        Json request = Json::parse(text, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            out->line(Json{{"id", nullptr}, {"error", "each input line must be one JSON object"}});
            continue;
        }
        Json id = request.contains("id") ? request["id"] : Json(nullptr);
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            out->line(Json{{"id", id}, {"error", "cmd must be a string"}});
            continue;
        }
        Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
        std::shared_ptr<std::string> raw_body;
        if (cmd->get<std::string>() == "save_call_diagnostics" && args.is_object()) {
            if (auto body = args.find("body"); body != args.end() && body->is_string()) {
                raw_body = std::make_shared<std::string>(std::move(body->get_ref<std::string&>()));
                args.erase("body");
            }
        }
        outstanding->add();
        desktop::CommandRequest command{cmd->get<std::string>(), args.dump(), std::move(raw_body)};
        bool handled = commands.dispatch(std::move(command), [out, outstanding, id](desktop::CommandOutcome outcome) {
            if (auto* reply = std::get_if<desktop::CommandReply>(&outcome)) {
                out->line(Json{{"id", id}, {"ok", Json::parse(reply->to_json())}});
            } else {
                out->line(Json{{"id", id}, {"error", std::get<desktop::CommandError>(outcome).text}});
            }
            outstanding->remove();
        });
        if (!handled) {
            out->line(Json{{"id", id}, {"error", "unknown command " + cmd->get<std::string>()}});
            outstanding->remove();
        }
    }
    outstanding->wait();
    std::fflush(stdout);
    // Core and connection tasks may still run on their runtimes; leave without tearing them down.
    call::exit_process(0);
}
