/*
 * Passes the user's answer or cancellation to a provider sign-in that is waiting for it. One cell
 * for the whole process holds at most one pending session, with its id, its current prompt and a
 * sender to the waiting side. An answer leaves the session in the cell, while a cancel takes it
 * out first and then sends. The registered commands read their arguments, call these functions and
 * turn refusals into command failures.
 */
#include "models/agent_models/provider_signin_bridge.h"

#include <utility>

#include "foundation/core/error.h"

namespace qm::agent_models {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

}  // namespace

// The cell is created on first use and never deleted, so a thread still running at process exit
// cannot reach a destroyed one.
PendingProviderAuthCell& pending_provider_auth() {
    static PendingProviderAuthCell* cell = new PendingProviderAuthCell();
    return *cell;
}

std::expected<void, std::string> answer_pending_provider_auth(PendingProviderAuthCell& cell,
                                                              std::string_view session_id,
                                                              std::string_view prompt_id, std::string_view value) {
    // The cell lock is taken first and held while the prompt lock is taken;
    // nothing takes them in the other order.
    auto pending = cell.lock();
    if (!pending) return refuse(kAuthStateUnavailable);
    // The first star opens the lock result, the second the guard, which leaves the optional
    // session itself.
    std::optional<PendingProviderAuthSession>& session = **pending;
    if (!session || session->session_id != session_id) return refuse(kAuthSessionMissing);
    if (!session->current_prompt) return refuse(kAuthPromptMismatch);
    auto prompt = session->current_prompt->lock();
    if (!prompt) return refuse(kAuthStateUnavailable);
    // An empty prompt and a different prompt id get the same refusal, so a late answer to an
    // earlier prompt is not delivered to the current one.
    if (!**prompt || ***prompt != prompt_id) return refuse(kAuthPromptMismatch);
    if (!session->sender) return refuse(kAuthSessionEnded);
    // Sent while both locks are held, so session and prompt cannot change between the check and
    // the send.
    auto sent = session->sender.try_send(ProviderAuthAnswer{std::string(prompt_id), std::string(value)});
    if (!sent) return refuse(kAuthSessionEnded);
    return {};
}

std::expected<void, std::string> cancel_pending_provider_auth(PendingProviderAuthCell& cell,
                                                              std::string_view session_id) {
    // Lives outside the locked block, so the session is sent to and destroyed after the cell has
    // been released.
    std::optional<PendingProviderAuthSession> taken;
    {
        auto pending = cell.lock();
        if (!pending) return refuse(kAuthStateUnavailable);
        std::optional<PendingProviderAuthSession>& session = **pending;
        if (!session || session->session_id != session_id) return refuse(kAuthSessionMissing);
        taken = std::move(session);
        // A moved-from optional still counts as holding a value; without the reset the cell would
        // keep an emptied session.
        session.reset();
    }
    // The session has already left the cell, so a refusal from here on does not bring it back, and
    // a second cancel with the same id finds it missing.
    if (!taken->sender) return refuse(kAuthSessionEnded);
    auto sent = taken->sender.try_send(ProviderAuthCancel{});
    if (!sent) return refuse(kAuthSessionEnded);
    return {};
}

std::expected<void, std::string> forget_provider_auth_session(credentials::AuthSessionTracker& tracker,
                                                              std::string_view session_id) {
    return tracker.finish_auth_session(session_id);
}

void register_provider_signin_commands(CommandTable& table) {
    // All three arguments are read before the cell is touched, so an incomplete call has no effect
    // on the session.
    table.add_sync("respond_pi_provider_auth", [](CommandCall& call) -> CommandAnswer {
        const std::string session_id = QM_TRY(call.arg<std::string>("authSessionId"));
        const std::string prompt_id = QM_TRY(call.arg<std::string>("promptId"));
        const std::string value = QM_TRY(call.arg<std::string>("value"));
        auto answered = answer_pending_provider_auth(pending_provider_auth(), session_id, prompt_id, value);
        if (!answered) return CommandAnswer::failure(std::move(answered.error()));
        return CommandAnswer::null();
    });
    table.add_sync("cancel_pi_provider_auth", [](CommandCall& call) -> CommandAnswer {
        // Tracker and id are fetched first, so a failure here returns before anything has been
        // cancelled.
        credentials::PiProviderAuthTracker* tracker = QM_TRY(call.state<credentials::PiProviderAuthTracker>("tracker"));
        const std::string session_id = QM_TRY(call.arg<std::string>("authSessionId"));
        auto cancelled = cancel_pending_provider_auth(pending_provider_auth(), session_id);
        // The tracker is cleared whatever the cancel answered.
        auto forgotten = forget_provider_auth_session(*tracker, session_id);
        // If both steps failed, the tracker's error is the one reported.
        if (!forgotten) return CommandAnswer::failure(std::move(forgotten.error()));
        if (!cancelled) return CommandAnswer::failure(std::move(cancelled.error()));
        return CommandAnswer::null();
    });
}

}  // namespace qm::agent_models
