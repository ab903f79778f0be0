/*
 * Exercises the two ways back into a pending sign-in, answering its prompt and cancelling it,
 * first as plain functions and then through the command table. The tests plant a session in a cell
 * and keep the receiving end of its channel, so they can see exactly what the flow would have been
 * sent. Most of them use a cell of their own; the command test plants its session in the
 * process-wide cell, because a command takes no cell from its caller. Lock poisoning and a dropped
 * receiver are staged by hand to reach the error texts.
 */
#include "models/agent_models/provider_signin_bridge.h"

#include <gtest/gtest.h>

#include <memory>

namespace qm::agent_models {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

// A pending session with the flow's end of the channel kept by the test.
struct Flow {
    // The receiver lives only as long as the Flow, so letting a Flow go out of scope stages a
    // sign-in flow that has ended.
    core::Receiver<ProviderAuthMessage> receiver;
    // Shared with the session in the cell, so a test can change the shown prompt, or poison its
    // lock, after the session was planted.
    std::shared_ptr<ProviderAuthPromptHolder> prompt;
};

// Replaces whatever the cell held. The guard is a temporary that dies with the assignment, so the
// calls under test can take the lock again.
Flow begin(PendingProviderAuthCell& cell, const std::string& session_id, std::optional<std::string> prompt_id) {
    auto [sender, receiver] = core::make_channel<ProviderAuthMessage>();
    auto prompt = std::make_shared<ProviderAuthPromptHolder>(std::move(prompt_id));
    **cell.lock() = PendingProviderAuthSession{session_id, std::move(sender), prompt};
    return Flow{std::move(receiver), prompt};
}

TEST(ProviderSignIn, AnswersReachTheFlowOnlyForTheShownPrompt) {
    PendingProviderAuthCell cell;
    EXPECT_EQ(answer_pending_provider_auth(cell, "s1", "p1", "x").error(), kAuthSessionMissing);
    Flow flow = begin(cell, "s1", "p1");

    // The prompt id is the right one here, so only the session id can cause this refusal.
    EXPECT_EQ(answer_pending_provider_auth(cell, "s2", "p1", "x").error(), kAuthSessionMissing);
    EXPECT_EQ(answer_pending_provider_auth(cell, "s1", "p0", "x").error(), kAuthPromptMismatch);
    EXPECT_FALSE(flow.receiver.try_recv().has_value());  // nothing sent for a stale prompt

    ASSERT_TRUE(answer_pending_provider_auth(cell, "s1", "p1", "123456").has_value());
    auto got = flow.receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    const auto* answer = std::get_if<ProviderAuthAnswer>(&*got);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->prompt_id, "p1");
    EXPECT_EQ(answer->value, "123456");
    EXPECT_TRUE((**cell.lock()).has_value());  // still pending

    **flow.prompt->lock() = std::nullopt;  // no prompt shown
    // The same prompt id was accepted a moment ago; with the holder emptied it matches nothing.
    EXPECT_EQ(answer_pending_provider_auth(cell, "s1", "p1", "x").error(), kAuthPromptMismatch);
}

TEST(ProviderSignIn, AFlowThatIsGoneOrAPoisonedLockIsReported) {
    PendingProviderAuthCell cell;
    {
        Flow flow = begin(cell, "s1", "p1");
    }  // the flow dropped its receiver
    // The cell still holds s1 and its holder still shows p1, so both checks pass and the failure
    // comes from sending.
    EXPECT_EQ(answer_pending_provider_auth(cell, "s1", "p1", "x").error(), kAuthSessionEnded);
    // Cancelling then still empties the cell.
    EXPECT_EQ(cancel_pending_provider_auth(cell, "s1").error(), kAuthSessionEnded);
    // The session leaves the cell although its flow could not be told, so a dead flow does not
    // stay pending.
    EXPECT_FALSE((**cell.lock()).has_value());

    Flow flow = begin(cell, "s2", "p1");
    // Only the holder is broken at this point; the cell is still healthy, which separates this
    // check from the ones below.
    flow.prompt->lock()->mark_poisoned();
    EXPECT_EQ(answer_pending_provider_auth(cell, "s2", "p1", "x").error(), kAuthStateUnavailable);
    cell.lock()->mark_poisoned();
    EXPECT_EQ(answer_pending_provider_auth(cell, "s2", "p1", "x").error(), kAuthStateUnavailable);
    EXPECT_EQ(cancel_pending_provider_auth(cell, "s2").error(), kAuthStateUnavailable);
}

TEST(ProviderSignIn, CancelTellsTheFlowOnceAndTheSecondCancelFindsNothing) {
    PendingProviderAuthCell cell;
    Flow flow = begin(cell, "s1", "p1");
    ASSERT_TRUE(cancel_pending_provider_auth(cell, "s1").has_value());
    auto got = flow.receiver.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(std::holds_alternative<ProviderAuthCancel>(*got));
    // The first cancel took the session out, so the second one meets an empty cell and sends
    // nothing.
    EXPECT_EQ(cancel_pending_provider_auth(cell, "s1").error(), kAuthSessionMissing);
}

credentials::AuthSessionBaseline baseline(std::string key) {
    credentials::AuthSessionBaseline b;
    b.provider_key = std::move(key);
    return b;
}

TEST(ProviderSignIn, ForgetClearsTheMostRecentSignInAndTheNamedSession) {
    credentials::PiProviderAuthTracker tracker;
    tracker.note_auth_session_baseline("s1", baseline("pi.kimi"));
    // Noted last, so this is the most recent sign-in. A lookup under an id that was not noted can
    // only be met by that entry.
    tracker.note_auth_session_baseline("s2", baseline("pi.glm"));
    ASSERT_TRUE(forget_provider_auth_session(tracker, "").has_value());
    // The most recent one is gone, the named ones stay.
    EXPECT_FALSE(tracker.auth_session_baseline("unknown", "pi.glm").has_value());
    EXPECT_TRUE(tracker.auth_session_baseline("s2", "pi.glm").has_value());
    ASSERT_TRUE(forget_provider_auth_session(tracker, "s1").has_value());
    EXPECT_FALSE(tracker.auth_session_baseline("s1", "pi.kimi").has_value());
    tracker.mark_poisoned();
    EXPECT_EQ(forget_provider_auth_session(tracker, "s2").error(), "v5 认证状态不可用");
}

TEST(ProviderSignIn, CancelCommandClearsTheTrackerEvenForAnUnknownSession) {
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_provider_signin_commands(table);
    ManagedState state;
    auto tracker = std::make_shared<credentials::PiProviderAuthTracker>();
    tracker->note_auth_session_baseline("unknown", baseline("pi.kimi"));
    state.manage(tracker);
    const CommandAnswer a = call_command(
        table, state, CommandRequest{"cancel_pi_provider_auth", CommandPayload::json({{"authSessionId", "unknown"}}), {}});
    // The command reports the missing session and has still cleared the tracker, so the cleanup
    // does not depend on finding something to cancel.
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), kAuthSessionMissing);
    EXPECT_FALSE(tracker->auth_session_baseline("unknown", "pi.kimi").has_value());

    // The process-wide cell: an answer with the live prompt goes through the command.
    Flow flow = begin(pending_provider_auth(), "live", "p9");
    const CommandAnswer r = call_command(
        table, state,
        CommandRequest{"respond_pi_provider_auth",
                       CommandPayload::json({{"authSessionId", "live"}, {"promptId", "p9"}, {"value", "v"}}), {}});
    EXPECT_TRUE(r.ok()) << r.body();
    EXPECT_TRUE(flow.receiver.try_recv().has_value());
    // Besides checking the command, this empties the process-wide cell, which outlives the test.
    const CommandAnswer c = call_command(
        table, state, CommandRequest{"cancel_pi_provider_auth", CommandPayload::json({{"authSessionId", "live"}}), {}});
    EXPECT_TRUE(c.ok()) << c.body();
}

}  // namespace
}  // namespace qm::agent_models
