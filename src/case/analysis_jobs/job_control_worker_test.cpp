/*
 * Runs the worker's entry points against the fixture's database and checks what they leave behind
 * in the control row, the audit trail and the job. A test submits a control, then drives it with
 * the pause step, with the dispatch step, or by claiming, starting and completing it by hand. The
 * clock is injected and moves when a test advances it, so lease limits are hit to the second.
 * State and order are read back as joined text, so one comparison covers several columns or a
 * whole sequence of audit rows.
 */
#include "case/analysis_jobs/job_control_worker.h"

#include <functional>
#include <stdexcept>

#include "case/analysis_jobs/job_claim_test_support.h"

namespace qm::analysis_jobs {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using K = AnalysisJobControlError::Kind;
using CS = AnalysisJobControlState;

// The same id the goal initial_case_analysis is registered with, so a job claimed under it is
// running under its goal's own worker.
constexpr std::string_view kWorker = "worker:initial-case-analysis:v1";

// Logs the call with its attempt number before running the handler, so a handler that throws still
// shows up in the list. The default answer false means revalidation did not fail, which ends the
// control as applied.
struct FakeDispatcher : JobControlDispatcher {
    std::function<bool(const AnalysisJobControlOperation&)> on_resume = [](const auto&) { return false; };
    std::function<bool(const AnalysisJobControlOperation&)> on_retry = [](const auto&) { return false; };
    std::vector<std::string> calls;
    bool resume(const AnalysisJobControlOperation& c) override {
        calls.push_back("resume:" + std::to_string(c.dispatch_attempt));
        return on_resume(c);
    }
    bool retry_failures(const AnalysisJobControlOperation& c) override {
        calls.push_back("retry:" + std::to_string(c.dispatch_attempt));
        return on_retry(c);
    }
};

// The test clock starts well before the real time: the ledger's own guard
// checks an ended lease against the database's clock, which is then always
// later than the injected one.
class JobControlWorkerTest : public JobControlTest {
protected:
    // Claims a new job at revision 0 for the goal's worker and then writes its checkpoint. The
    // submit refuses a control unless the newest checkpoint carries the job's current revision, so
    // the write has to follow the claim.
    AnalysisJob running_for_goal_worker() {
        const std::string id = new_job();
        auto r = claim_analysis_job(database().pool(), id, space, 0, std::string(kWorker), AnalysisPhase::observing,
                                    clock);
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_TRUE(write(*r));
        return r.value_or(AnalysisJob{});
    }
    std::string submitted(const AnalysisJobControlInput& in) {
        auto r = submit(in);
        EXPECT_TRUE(r) << r.error().code();
        // A gtest ASSERT cannot be used in a function that returns a value, so a refused submit is
        // recorded as a failure and an empty id goes back to the caller.
        return r ? r->operation_id : std::string{};
    }
    // The second argument is any SQL expression, not just a column name, which lets a test join
    // several columns into one string or wrap them in COALESCE.
    std::string column(const std::string& op, const std::string& expr) {
        return scalar("SELECT " + expr + " FROM analysis_job_control_operations WHERE id = '" + op + "'");
    }
    // Builds a new context for each call, while the emitted list belongs to the fixture. Events
    // therefore add up over several steps of one test, and a step that should stay silent can be
    // checked by the list's size.
    std::expected<bool, SafeBoundaryPauseError> pause_step(const std::string& job_id) {
        AnalysisWorkerContext ctx;
        ctx.pool = &database().pool();
        ctx.clock = &clock;
        ctx.emit_job_event = [this](const AnalysisJob& j) { emitted.push_back(std::string(to_text(j.state))); };
        return apply_pause_at_safe_boundary(ctx, space, job_id);
    }
    std::expected<std::optional<AnalysisJobControlOperation>, AnalysisJobControlError> dispatch_step(
        const std::string& job_id, FakeDispatcher& d, std::string_view worker = kWorker) {
        return claim_and_dispatch_job_control(database().pool(), space, job_id, worker, d, clock);
    }
    // The job states passed to the event callback, in the order they arrived.
    std::vector<std::string> emitted;
};

// The lookup is exact and case-sensitive: a goal without its own worker and a known goal spelled
// with a capital letter both give none.
TEST(JobControlWorkerGoalTest, RegisteredWorkersByGoal) {
    EXPECT_EQ(analysis_worker_id_for_goal("initial_case_analysis"), "worker:initial-case-analysis:v1");
    EXPECT_EQ(analysis_worker_id_for_goal("diligence_material_index_v1"), "worker:diligence-material-index:v1");
    EXPECT_EQ(analysis_worker_id_for_goal("diligence_checklist_match_v1"), "worker:diligence-checklist-match:v1");
    EXPECT_FALSE(analysis_worker_id_for_goal("case_overview"));
    EXPECT_FALSE(analysis_worker_id_for_goal("Initial_case_analysis"));
}

TEST_F(JobControlWorkerTest, PauseIsTakenOnlyAtTheRevisionItWasAskedAt) {
    const AnalysisJob job = running_for_goal_worker();
    const std::string stale = submitted(control(job, A::pause));
    // Moving to the next phase raises the revision by one, so the pause submitted just before is
    // bound to a revision the job no longer has.
    auto moved = advance_analysis_job_phase(database().pool(), job.id, space, kWorker, job.revision,
                                            AnalysisPhase::extracting, clock);
    ASSERT_TRUE(moved) << moved.error().text();
    ASSERT_EQ(moved->revision, job.revision + 1);

    auto skipped = pause_step(job.id);
    ASSERT_TRUE(skipped) << skipped.error().text();
    // A pause bound to an old revision is passed over, not refused: the step succeeds with false,
    // and the control stays requested with its single audit row.
    EXPECT_FALSE(*skipped);
    EXPECT_EQ(column(stale, "state"), "requested");
    EXPECT_EQ(audit_trail(stale), "requested/" + principal);
    EXPECT_EQ(fetch(job.id).state, S::running);

    // The new revision needs a checkpoint of its own, otherwise the second pause would be refused
    // with checkpoint_mismatch.
    ASSERT_TRUE(write(*moved));
    const std::string current = submitted(control(*moved, A::pause));
    auto stopped = pause_step(job.id);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_TRUE(*stopped);
    EXPECT_EQ(fetch(job.id).state, S::paused);
    EXPECT_EQ(emitted, std::vector<std::string>{"paused"});
    // The row starts at operation revision 0, the claim makes it 1 and the completion 2. A pause
    // has no dispatch start, which would have added another step.
    EXPECT_EQ(column(current, "state || ' ' || outcome_code || ' ' || operation_revision"),
              "applied paused_at_safe_boundary 2");
    // COALESCE returns the first value that is not null, so the word cleared proves that worker,
    // token and lease are all null after completion.
    EXPECT_EQ(column(current, "COALESCE(claimed_by_worker_id, claim_token, lease_expires_at, 'cleared')"), "cleared");
    const std::string w(kWorker);
    EXPECT_EQ(audit_trail(current), "requested/" + principal + " claimed/" + w + " applied/" + w);
    // Carrying out the newer pause does not touch the older one, which still waits as requested.
    EXPECT_EQ(column(stale, "state"), "requested");

    // A job that is no longer running: paused answers stopped, nothing else happens.
    auto again = pause_step(job.id);
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    // The second step found the job already paused, so no further event was added.
    EXPECT_EQ(emitted.size(), 1u);
    auto queued = pause_step(new_job());
    ASSERT_TRUE(queued);
    // A new job that no worker has claimed is not stopped either, so the caller is told to go on.
    EXPECT_FALSE(*queued);
}

TEST_F(JobControlWorkerTest, RefusedStopClosesThePauseAsRejected) {
    // Running under another worker than its goal's: the claim holds, the stop does not.
    const AnalysisJob job = running_with_checkpoint();
    const std::string op = submitted(control(job, A::pause));
    auto r = pause_step(job.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "AnalysisJob 当前状态不允许该动作");
    ASSERT_TRUE(r.error().control);
    EXPECT_EQ(r.error().control->kind, K::invalid_state);
    // The step returns an error, yet the rejection is kept: the control ends as rejected instead
    // of staying claimed until its lease runs out.
    EXPECT_EQ(column(op, "state || ' ' || outcome_code"), "rejected safe_boundary_revalidation_failed");
    const std::string w(kWorker);
    EXPECT_EQ(audit_trail(op), "requested/" + principal + " claimed/" + w + " rejected/" + w);
    const AnalysisJob after = fetch(job.id);
    EXPECT_EQ(after.state, S::running);
    // The refused stop leaves the job's own row alone, so its revision is the one the control was
    // asked at.
    EXPECT_EQ(after.revision, job.revision);
    EXPECT_TRUE(emitted.empty());
}

TEST_F(JobControlWorkerTest, VanishedWorkersClaimIsHandedBackAfterItsLease) {
    const AnalysisJob job = paused_job();
    const std::string op = submitted(control(job, A::resume));

    // The first worker claims and starts the dispatch, then disappears.
    auto claimed = claim_job_control_operation(database().pool(), space, job.id, op, "worker:gone", 60s, clock);
    ASSERT_TRUE(claimed) << claimed.error().code();
    EXPECT_EQ(claimed->state, CS::claimed);
    // 36 characters is the length of a UUID written with hyphens.
    EXPECT_EQ(claimed->claim_token->size(), 36u);
    auto started = start_job_control_dispatch(database().pool(), *claimed, clock);
    ASSERT_TRUE(started) << started.error().code();
    EXPECT_EQ(started->dispatch_attempt, 1);
    // The same claimed copy is used again. A claim can be started once, so the repeat is refused
    // and the attempt count stays at 1, as the later attempt 2 confirms.
    auto twice = start_job_control_dispatch(database().pool(), *claimed, clock);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().kind, K::already_claimed);

    // A live claim is not another worker's to take.
    FakeDispatcher d;
    // One second of the 60 is left. The dispatch step then reports nothing to do, while a direct
    // claim of the same control is answered with already_claimed.
    clock.advance(59s);
    auto early = dispatch_step(job.id, d);
    ASSERT_TRUE(early) << early.error().code();
    EXPECT_FALSE(*early);
    auto taken = claim_job_control_operation(database().pool(), space, job.id, op, kWorker, 60s, clock);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, K::already_claimed);

    // 59 s and 1 s make exactly 60 s. A lease counts as ended at the instant it expires, not after
    // it.
    clock.advance(1s);
    auto done = dispatch_step(job.id, d);
    ASSERT_TRUE(done) << done.error().code();
    ASSERT_TRUE(*done);
    EXPECT_EQ((*done)->state, CS::applied);
    // The attempt count survives the hand-back: the vanished worker's start was 1, so this one is
    // 2, and the dispatcher is shown the same number.
    EXPECT_EQ((*done)->dispatch_attempt, 2);
    EXPECT_EQ(d.calls, std::vector<std::string>{"resume:2"});
    EXPECT_EQ(column(op, "outcome_code"), "resume_scheduled");
    const std::string w(kWorker);
    EXPECT_EQ(audit_trail(op), "requested/" + principal +
                                   " claimed/worker:gone dispatch_started/worker:gone reclaimed/host:lease-reclaimer"
                                   " claimed/" + w + " dispatch_started/" + w + " applied/" + w);

    // The vanished worker comes back: its claim is lost and cannot complete.
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    // Uses the token of the first claim, which the hand-back and the second claim have replaced.
    auto late = complete_job_control_operation(txn->conn(), space, op, "worker:gone", *claimed->claim_token,
                                               CS::applied, "resume_scheduled", clock);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, K::already_claimed);
    EXPECT_EQ(late.error().display_text(), "AnalysisJob 控制 intent 已被其他 worker 领取");
}

TEST_F(JobControlWorkerTest, LostClaimCannotStartOrComplete) {
    const AnalysisJob job = paused_job();
    const std::string op = submitted(control(job, A::resume));
    auto claimed = claim_job_control_operation(database().pool(), space, job.id, op, "worker:a", 60s, clock);
    ASSERT_TRUE(claimed);
    // The full lease has passed, so start and completion are refused although the row still says
    // claimed: the lease is checked, not just the state.
    clock.advance(60s);
    // Nobody reclaimed it yet, but the lease has ended.
    auto start = start_job_control_dispatch(database().pool(), *claimed, clock);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().kind, K::already_claimed);
    {
        // The inner block ends this transaction before the reclaim below opens its own; both need
        // the database's write lock.
        auto txn = db::begin_immediate_transaction(database());
        ASSERT_TRUE(txn);
        auto late = complete_job_control_operation(txn->conn(), space, op, "worker:a", *claimed->claim_token,
                                                   CS::applied, "resume_scheduled", clock);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind, K::already_claimed);
    }
    auto reclaimed = reclaim_expired_job_control_claims(database().pool(), space, job.id, clock);
    ASSERT_TRUE(reclaimed);
    EXPECT_EQ(*reclaimed, 1);
    // The control was claimed but never started, so the attempt is still 0, and the hand-back has
    // set claimed_at to null again.
    EXPECT_EQ(column(op, "state || ' ' || dispatch_attempt || ' ' || COALESCE(claimed_at, '-')"), "requested 0 -");
    // A wrong token under a live lease is refused too.
    auto again = claim_job_control_operation(database().pool(), space, job.id, op, "worker:a", 60s, clock);
    ASSERT_TRUE(again);
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    // Worker id, control and lease are all right here; just the token comes from the earlier
    // claim. This shows that the worker id alone does not prove ownership.
    auto forged = complete_job_control_operation(txn->conn(), space, op, "worker:a", *claimed->claim_token,
                                                 CS::applied, "resume_scheduled", clock);
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().kind, K::already_claimed);
    // The refusal above changed nothing, so the rightful completion can follow in the same
    // transaction.
    auto rightful = complete_job_control_operation(txn->conn(), space, op, "worker:a", *again->claim_token,
                                                   CS::applied, "resume_scheduled", clock);
    ASSERT_TRUE(rightful) << rightful.error().code();
    EXPECT_EQ(rightful->state, CS::applied);
    EXPECT_TRUE(txn->commit());
}

TEST_F(JobControlWorkerTest, EndedJobReopensOnlyWhileItsResumeIsClaimed) {
    const AnalysisJob job = ended_job(S::failed);
    const std::string op = submitted(control(job, A::resume));

    // Without a claimed control the failed job stays closed.
    auto refused = transition(fetch(job.id), S::running, std::string(kWorker));
    // The same transition succeeds further down, inside the dispatcher, where the resume is
    // claimed.
    ASSERT_FALSE(refused);

    FakeDispatcher d;
    std::optional<AnalysisJob> reopened;
    // Runs while the control is claimed, which is what lets the failed job go back to running. The
    // result is negated because true tells the dispatch step that revalidation failed.
    d.on_resume = [&](const AnalysisJobControlOperation& c) {
        auto r = transition(fetch(c.analysis_job_id), S::running, std::string(kWorker));
        if (r) reopened = *r;
        return !r;
    };
    auto done = dispatch_step(job.id, d);
    ASSERT_TRUE(done) << done.error().code();
    ASSERT_TRUE(*done);
    EXPECT_EQ((*done)->state, CS::applied);
    EXPECT_EQ(column(op, "outcome_code"), "resume_scheduled");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->state, S::running);
    EXPECT_EQ(reopened->active_worker_id, std::string(kWorker));
    // The first five characters show that the publication fence is open again after the job was
    // reopened.
    EXPECT_EQ(fence(job.id).substr(0, 5), "open:");
}

TEST_F(JobControlWorkerTest, DispatcherAnswersDecideTheOutcome) {
    const AnalysisJob job = ended_job(S::partial, {"unit:a"});
    // Oldest first: the retry, then the resume.
    const std::string retry = submitted(control(job, A::retry_failures, {"unit:a"}, "provider_timeout"));
    // Controls are listed by requested_at and then by id. Ids are random UUIDs, so with equal
    // times the order of retry and resume would be left to chance.
    clock.advance(1ms);
    const std::string resume = submitted(control(job, A::resume));

    FakeDispatcher d;
    d.on_retry = [](const auto&) { return true; };
    // An exception counts as a failed revalidation: the dispatch step itself succeeds, and the
    // control ends as rejected, just as with an answer of true.
    d.on_resume = [](const auto&) -> bool { throw std::runtime_error("boom"); };
    auto first = dispatch_step(job.id, d);
    ASSERT_TRUE(first) << first.error().code();
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->id, retry);
    EXPECT_EQ(column(retry, "state || ' ' || outcome_code"), "rejected retry_revalidation_failed");
    auto second = dispatch_step(job.id, d);
    ASSERT_TRUE(second) << second.error().code();
    ASSERT_TRUE(*second);
    EXPECT_EQ(column(resume, "state || ' ' || outcome_code"), "rejected resume_revalidation_failed");
    EXPECT_EQ(d.calls, (std::vector<std::string>{"retry:1", "resume:1"}));
    auto nothing = dispatch_step(job.id, d);
    ASSERT_TRUE(nothing);
    // Rejected is final for the dispatch step, so neither control is picked up a second time.
    EXPECT_FALSE(*nothing);
}

TEST_F(JobControlWorkerTest, ReplayedControlsActOnce) {
    // Submits the same input twice and expects one stored row with one id. The id is returned so
    // that the caller can follow that row further.
    const auto twice = [&](const AnalysisJobControlInput& in) {
        auto first = submit(in);
        auto second = submit(in);
        EXPECT_TRUE(first && second);
        if (first && second) EXPECT_EQ(first->operation_id, second->operation_id);
        EXPECT_EQ(control_count(in.analysis_job_id), "1");
        return first ? first->operation_id : std::string{};
    };
    const std::string w(kWorker);

    const AnalysisJob running = running_for_goal_worker();
    const std::string pause = twice(control(running, A::pause));
    auto stopped = pause_step(running.id);
    ASSERT_TRUE(stopped && *stopped);
    EXPECT_EQ(audit_trail(pause), "requested/" + principal + " claimed/" + w + " applied/" + w);

    for (A action : {A::resume, A::retry_failures}) {
        const AnalysisJob job = ended_job(S::failed, {"unit:a"});
        const bool retry = action == A::retry_failures;
        // A retry must name its failed units and their reason code, while a resume is refused if
        // it carries either.
        const auto in = retry ? control(job, action, {"unit:a"}, "provider_timeout") : control(job, action);
        const std::string op = twice(in);
        FakeDispatcher d;
        ASSERT_TRUE(dispatch_step(job.id, d));
        // Replayed after it was carried out: the stored control as it is now.
        auto replay = submit(in);
        ASSERT_TRUE(replay) << replay.error().code();
        EXPECT_EQ(replay->operation_id, op);
        EXPECT_EQ(replay->state, CS::applied);
        // Insert gives 0, claim 1, dispatch start 2 and completion 3, one more than for a pause.
        EXPECT_EQ(replay->operation_revision, 3);
        auto idle = dispatch_step(job.id, d);
        ASSERT_TRUE(idle);
        EXPECT_FALSE(*idle);
        EXPECT_EQ(d.calls, std::vector<std::string>{retry ? "retry:1" : "resume:1"});
        EXPECT_EQ(audit_trail(op), "requested/" + principal + " claimed/" + w + " dispatch_started/" + w +
                                       " applied/" + w);
    }

    const AnalysisJob paused = paused_job();
    // The exclusion needs a unit of this job that has failed with exactly the reason code it
    // names.
    coverage(paused.id, "unit:a", "text", "failed", "'provider_timeout'");
    auto in = control(paused, A::exclude_failures, {"unit:a"}, "provider_timeout");
    const std::string excluded = twice(in);
    // An exclusion is finished inside the submit, so its single audit row says applied and names
    // the principal; no worker takes part.
    EXPECT_EQ(audit_trail(excluded), "applied/" + principal);
    // The unit is no longer failed by now, so a fresh check would refuse this input. It succeeds
    // because a known request id is answered before the job is looked at.
    auto later = submit(in);
    ASSERT_TRUE(later) << later.error().code();
    EXPECT_EQ(later->state, CS::applied);
    EXPECT_EQ(later->completed_at, later->requested_at);
}

TEST_F(JobControlWorkerTest, ClaimRevalidatesTheJob) {
    const AnalysisJob running = running_for_goal_worker();
    const std::string pause = submitted(control(running, A::pause));
    FakeDispatcher d;
    // A requested pause is the pause step's, not the dispatch cycle's.
    auto idle = dispatch_step(running.id, d);
    ASSERT_TRUE(idle) << idle.error().code();
    // The pause is the job's oldest requested control, but the dispatch step takes resume and
    // retry and leaves it alone.
    EXPECT_FALSE(*idle);
    EXPECT_EQ(column(pause, "state"), "requested");

    // The job moved on after the resume was asked for: it stays requested.
    const AnalysisJob paused = paused_job();
    const std::string op = submitted(control(paused, A::resume));
    // Another claim moves the paused job on, so it no longer matches the revision the resume was
    // submitted for.
    auto moved = claim_analysis_job(database().pool(), paused.id, space, paused.revision, "w",
                                    AnalysisPhase::observing, clock);
    ASSERT_TRUE(moved) << moved.error().text();
    auto stale = dispatch_step(paused.id, d);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, K::checkpoint_mismatch);
    // The refused claim left no trace: operation revision 0 is the value from the submit, and the
    // dispatcher was not called.
    EXPECT_EQ(column(op, "state || ' ' || operation_revision"), "requested 0");
    EXPECT_TRUE(d.calls.empty());

    auto missing = claim_job_control_operation(database().pool(), space, paused.id, "no-such-op", kWorker, 60s, clock);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::not_found);
    // The job no longer matches this control, yet the answer is invalid_input: the lease is
    // checked before the job is compared.
    for (auto lease : {-1s, 601s}) {
        auto r = claim_job_control_operation(database().pool(), space, paused.id, op, kWorker, lease, clock);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, K::invalid_input);
    }
    // The space in the worker id makes it invalid input.
    auto unsafe = claim_job_control_operation(database().pool(), space, paused.id, op, "worker 1", 60s, clock);
    ASSERT_FALSE(unsafe);
    EXPECT_EQ(unsafe.error().kind, K::invalid_input);
}

}  // namespace
}  // namespace qm::analysis_jobs
