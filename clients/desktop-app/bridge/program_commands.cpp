// The bridge's commands that do not reach the calling core: Google sign-in and saving a
// call-diagnostics bundle.

#include <cstdlib>

#include "clients/desktop-app/bridge/bridge.hpp"
#include "clients/desktop-app/call_diagnostics/diagnostics_bundle.hpp"
#include "clients/desktop-app/commands/command_table.hpp"
#include "clients/desktop-app/startup/app_context.hpp"
#include "clients/desktop-app/startup/startup.hpp"

namespace velmara::bridge {
namespace {

using boost::asio::awaitable;

// Without an opener the browser cannot be asked to open: the sign-in fails at that step.
class NoUrlOpener final : public google_auth::UrlOpener {
public:
    void open(std::string, std::function<void(bool)> done) override { done(false); }
};

ErrorText state_not_registered(std::string_view command) {
    return fail("state `GoogleSignInState` is not registered for command `" + std::string(command) + "`");
}

}  // namespace

std::optional<std::string> BridgeOptions::default_app_data_folder() {
    return desktop::app_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), desktop::app_identifier);
}

void Bridge::manage(std::shared_ptr<google_auth::GoogleSignInState> sign_in) {
    std::lock_guard lock(managed_lock_);
    sign_in_ = std::move(sign_in);
}

std::shared_ptr<google_auth::GoogleSignInState> Bridge::sign_in_state() const {
    std::lock_guard lock(managed_lock_);
    return sign_in_;
}

awaitable<CommandResult> google_sign_in(std::shared_ptr<Bridge> app) {
    auto state = app->sign_in_state();
    if (!state) co_return state_not_registered("google_sign_in");
    std::shared_ptr<google_auth::UrlOpener> opener = app->options().url_opener;
    if (!opener) opener = std::make_shared<NoUrlOpener>();
    auto result = co_await google_auth::google_sign_in(std::move(state), std::move(opener), app->options().sign_in_timings);
    if (!result.ok()) co_return fail(result.error());
    co_return google_auth::to_json(result.value());
}

awaitable<CommandResult> google_sign_in_cancel(std::shared_ptr<Bridge> app) {
    auto state = app->sign_in_state();
    if (!state) co_return state_not_registered("google_sign_in_cancel");
    const auto cancelled = google_auth::cancel_pending_sign_in(*state);
    if (!cancelled.ok()) co_return fail(cancelled.error());
    co_return std::string("null");
}

awaitable<CommandResult> save_call_diagnostics(std::shared_ptr<Bridge> app,
                                               std::shared_ptr<std::string> body_base64,
                                               std::shared_ptr<const std::string_view> bytes) {
    if (!body_base64 && !bytes) co_return fail("expected a binary diagnostics body");
    const auto data_folder = app->options().app_data_folder ? app->options().app_data_folder() : std::nullopt;
    if (!data_folder) co_return fail("unknown path");
    std::string base_folder = *data_folder + "/" + std::string(call_diagnostics::diagnostics_folder_name);

    // Decoding, checks and writes all run on the blocking pool; the text is decoded in its own
    // buffer, which then holds the one copy of the body the files are written from. Bytes that
    // came as a file are checked and written as they are.
    auto outcome = std::make_shared<std::optional<TextResult<std::string>>>();
    auto job = app->runtime().spawn_blocking([outcome, base_folder = std::move(base_folder), body = std::move(body_base64),
                                              bytes = std::move(bytes)] {
        if (bytes) {
            outcome->emplace(call_diagnostics::write_diagnostics_bundle(base_folder, *bytes));
            return;
        }
        if (auto decoded = call_diagnostics::decode_diagnostics_body(*body); !decoded.ok()) {
            outcome->emplace(fail(decoded.error()));
            return;
        }
        outcome->emplace(call_diagnostics::write_diagnostics_bundle(base_folder, *body));
    });
    const auto joined = co_await job.join();
    if (!joined.completed()) co_return fail(joined.error->to_string());
    if (!*outcome) co_return fail("the diagnostics job ended without a result");
    if (!(*outcome)->ok()) co_return fail((*outcome)->error());
    co_return desktop::json_string((*outcome)->value());
}

}  // namespace velmara::bridge
