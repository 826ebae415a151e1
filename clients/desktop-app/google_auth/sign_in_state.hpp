#pragma once
// The one Google sign-in that may run at a time: the shared state of `google_sign_in` and
// `google_sign_in_cancel`. Setup registers one for the life of the application.

#include <atomic>
#include <cstdint>
#include <optional>

#include "clients/desktop-app/common/poisonable.hpp"
#include "clients/desktop-app/common/text_result.hpp"
#include "core/runtime/channels.hpp"

namespace velmara::google_auth {

struct CancelSignal {};

// The running sign-in: its id, and the sender that cancels it (gone once a cancel was sent).
struct PendingSignIn {
    std::uint64_t id = 0;
    std::optional<runtime::OneShotSender<CancelSignal>> cancel;
};

struct GoogleSignInState {
    Poisonable<std::optional<PendingSignIn>> pending{"google_signin_failed", std::nullopt};
    std::atomic<std::uint64_t> next_id{0};
};

enum class Claim { claimed, in_progress };

// Stores the sign-in `id` with its cancel sender when none is pending. "google_signin_failed"
// when the lock is poisoned.
TextResult<Claim> claim_pending_sign_in(GoogleSignInState& state, std::uint64_t id,
                                                runtime::OneShotSender<CancelSignal> cancel);

// Sends the pending sign-in's cancel signal, once; nothing pending is no error.
TextStatus cancel_pending_sign_in(GoogleSignInState& state);

// Empties `pending` when it holds the sign-in `id`; another sign-in's record is left alone.
TextStatus finish_pending_sign_in(GoogleSignInState& state, std::uint64_t id);

}  // namespace velmara::google_auth
