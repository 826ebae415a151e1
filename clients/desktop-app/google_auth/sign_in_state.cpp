/*
 * Keeps the one pending sign-in record behind a poisonable lock, and each call fails with the
 * lock's error when it is poisoned. Claiming fills only an empty slot, and cancelling takes the
 * cancel sender out once and sends outside the lock. Finishing empties the slot only for a
 * matching id, so a later sign-in's record outlives an earlier one's end.
 */
#include "clients/desktop-app/google_auth/sign_in_state.hpp"

namespace velmara::google_auth {

TextResult<Claim> claim_pending_sign_in(GoogleSignInState& state, std::uint64_t id,
                                                runtime::OneShotSender<CancelSignal> cancel) {
    auto pending = state.pending.lock();
    if (!pending.ok()) return fail(pending.error());
    auto& slot = *pending.value();
    if (slot) return Claim::in_progress;
    slot = PendingSignIn{id, std::move(cancel)};
    return Claim::claimed;
}

TextStatus cancel_pending_sign_in(GoogleSignInState& state) {
    std::optional<runtime::OneShotSender<CancelSignal>> sender;
    {
        auto pending = state.pending.lock();
        if (!pending.ok()) return fail(pending.error());
        auto& slot = *pending.value();
        if (slot && slot->cancel) {
            sender = std::move(slot->cancel);
            // A moved-from optional still holds a value, so the reset is what makes a later cancel
            // find no sender; this is how the signal is sent only once.
            slot->cancel.reset();
        }
    }
    if (sender) sender->send(CancelSignal{});
    return done();
}

TextStatus finish_pending_sign_in(GoogleSignInState& state, std::uint64_t id) {
    std::optional<PendingSignIn> finished;  // its sender is dropped outside the lock
    auto pending = state.pending.lock();
    if (!pending.ok()) return fail(pending.error());
    auto& slot = *pending.value();
    if (slot && slot->id == id) {
        finished = std::move(slot);
        slot.reset();
    }
    return done();
}

}  // namespace velmara::google_auth
