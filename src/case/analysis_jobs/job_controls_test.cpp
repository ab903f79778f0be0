/*
 * Submits pause, resume, retry and exclusion controls to a shared database and checks the returned
 * state or error kind, the stored operation with its audit trail, and the coverage rows an
 * exclusion changes. A test brings a job into the state it needs with fixture helpers, turns it
 * into an input with control(), spoils one thing where a refusal is wanted, and calls submit().
 * Refusals are compared by kind, since the kind shows which check answered, and several tests rely
 * on that to pin the order of the checks. Because the database is shared, the queries narrow to
 * the job, operation or batch at hand. The last test covers texts and parsing alone and uses no
 * database.
 */
#include "case/analysis_jobs/job_controls.h"

#include <functional>

#include "case/analysis_jobs/job_claim_test_support.h"
#include "foundation/core/hash.h"

namespace qm::analysis_jobs {
namespace {

using namespace test_support;
using K = AnalysisJobControlError::Kind;
using A = AnalysisJobControlAction;

class JobControlSubmitTest : public JobControlTest {};

TEST_F(JobControlSubmitTest, PauseIsRecordedWithTheFrozenCheckpointAndOneAuditRow) {
    // A fixed time with a fraction lets the whole text be compared: 08:00:00.250Z must come back
    // as 08:00:00.250+00:00, with the milliseconds kept and the zone written as an offset.
    clock.set_now(core::parse_rfc3339("2026-05-01T08:00:00.250Z").value());
    const AnalysisJob job = running_with_checkpoint();
    auto in = control(job, A::pause);
    auto r = submit(in);
    ASSERT_TRUE(r) << r.error().code();
    // Submitting a pause only records the wish, so the state is requested and there is no
    // completion time. An exclusion differs: it is applied within the submit itself.
    EXPECT_EQ(r->state, AnalysisJobControlState::requested);
    EXPECT_EQ(r->operation_revision, 0);
    EXPECT_EQ(r->requested_at, "2026-05-01T08:00:00.250+00:00");
    EXPECT_FALSE(r->completed_at);

    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto op = load_job_control_operation(conn->get(), space, r->operation_id);
    ASSERT_TRUE(op) << op.error().code();
    EXPECT_EQ(op->agent_task_id, task);
    EXPECT_EQ(op->owner_id, case_id);
    // The operation keeps the checkpoint and capability the job had when the control was
    // submitted, so they can still be read from the operation alone.
    EXPECT_EQ(op->checkpoint_sequence, 1);
    EXPECT_EQ(op->capability_snapshot_id, capability);
    EXPECT_TRUE(op->unit_refs.empty());
    EXPECT_EQ(op->request_id, in.request_id);
    // The hash covers the compact payload with its keys in a fixed order.
    EXPECT_EQ(op->payload_sha256,
              core::sha256_hex("{\"data_space_id\":\"" + space + "\",\"principal_id\":\"" + principal +
                               "\",\"analysis_job_id\":\"" + job.id + "\",\"expected_job_revision\":" +
                               std::to_string(job.revision) + ",\"action\":\"pause\",\"reason_code\":null,"
                               "\"unit_refs\":[]}"));
    EXPECT_EQ(audit_trail(r->operation_id), "requested/" + principal);
    EXPECT_EQ(scalar("SELECT created_at FROM analysis_job_control_audit_events WHERE operation_id = '" +
                     r->operation_id + "'"),
              r->requested_at);

    // An unknown operation id is an error of kind not_found, not an empty success.
    auto missing = load_job_control_operation(conn->get(), space, "no-such-operation");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::not_found);
}

TEST_F(JobControlSubmitTest, ReplayAnswersTheStoredControlAndWritesNothing) {
    const AnalysisJob job = paused_job();
    coverage(job.id, "unit:a", "text", "failed", "'provider_timeout'");
    coverage(job.id, "unit:b", "text", "failed", "'provider_timeout'");
    // The refs are given in reverse order on purpose: the replay below names them in another order
    // and must still count as the same payload.
    auto in = control(job, A::retry_failures, {"unit:b", "unit:a"}, "provider_timeout");
    auto first = submit(in);
    ASSERT_TRUE(first) << first.error().code();

    // Same refs in another order and repeated: the same payload. The job has
    // moved on meanwhile, which a replay does not look at.
    auto resumed = claim_analysis_job(database().pool(), job.id, space, job.revision, "w", AnalysisPhase::observing,
                                      clock);
    ASSERT_TRUE(resumed) << resumed.error().text();
    // The copy keeps the request id, which is what ties this submit to the first one. Its expected
    // revision is now behind the job, so a new request with these values would be refused.
    auto again = in;
    again.unit_refs = {"unit:a", "unit:b", "unit:a"};
    auto replay = submit(again);
    ASSERT_TRUE(replay) << replay.error().code();
    EXPECT_EQ(replay->operation_id, first->operation_id);
    EXPECT_EQ(replay->requested_at, first->requested_at);
    EXPECT_EQ(audit_trail(first->operation_id), "requested/" + principal);
    EXPECT_EQ(control_count(job.id), "1");

    // The same request id with another reason is a different payload. No unit failed with
    // provider_refused either, yet the answer is request_conflict and not failure_set_mismatch, so
    // the request id is settled before the failure set is looked at.
    auto other_reason = in;
    other_reason.reason_code = "provider_refused";
    auto conflict = submit(other_reason);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, K::request_conflict);
    EXPECT_EQ(conflict.error().display_text(), "requestId 已绑定不同 payload");
    EXPECT_EQ(control_count(job.id), "1");
}

TEST_F(JobControlSubmitTest, InputIsValidatedBeforeTheDatabase) {
    const AnalysisJob job = paused_job();
    std::vector<std::string> many;
    // The loop gives 257 distinct refs, unit:1000 to unit:1256, one more than is accepted; max
    // below drops the last and ends at unit:1255.
    for (int i = 0; i < 257; ++i) many.push_back("unit:" + std::to_string(1000 + i));
    const std::vector<std::string> max(many.begin(), many.end() - 1);

    // A case spoils one rule of an input that is otherwise well formed; the name identifies it
    // when an assertion fails.
    struct Case {
        const char* name;
        std::function<void(AnalysisJobControlInput&)> change;
    };
    // The last two cases clear one field so that the other alone is at fault: pause takes neither
    // refs nor a reason, so its case drops the reason and keeps the ref, while the resume case
    // drops the refs and keeps the reason.
    const Case cases[] = {
        {"257 refs", [&](auto& in) { in.unit_refs = many; }},
        {"upper-case reason", [](auto& in) { in.reason_code = "Provider_timeout"; }},
        {"reason too long", [](auto& in) { in.reason_code = std::string(65, 'a'); }},
        {"empty request id", [](auto& in) { in.request_id = ""; }},
        {"blank request id", [](auto& in) { in.request_id = "   "; }},
        {"request id too long", [](auto& in) { in.request_id = std::string(129, 'r'); }},
        {"request id with slash", [](auto& in) { in.request_id = "a/b"; }},
        {"request id with dots", [](auto& in) { in.request_id = "a..b"; }},
        {"unsafe job id", [](auto& in) { in.analysis_job_id = "job 1"; }},
        {"blank principal", [](auto& in) { in.principal_id = ""; }},
        {"negative revision", [](auto& in) { in.expected_job_revision = -1; }},
        {"ref without prefix", [](auto& in) { in.unit_refs = {"ledger:1"}; }},
        {"bare prefix", [](auto& in) { in.unit_refs = {"unit:"}; }},
        {"ref with space", [](auto& in) { in.unit_refs = {"unit:a b"}; }},
        {"no refs", [](auto& in) { in.unit_refs.clear(); }},
        {"no reason", [](auto& in) { in.reason_code.reset(); }},
        {"pause with refs", [](auto& in) { in.action = A::pause; in.reason_code.reset(); }},
        {"resume with reason", [](auto& in) { in.action = A::resume; in.unit_refs.clear(); }},
    };
    for (const auto& c : cases) {
        // Built anew for each case so that one change cannot leak into the next. unit:1000 has no
        // coverage row yet, so an input that got past validation would end in
        // failure_set_mismatch; invalid_input therefore shows that the shape was checked first.
        auto in = control(job, A::retry_failures, {"unit:1000"}, "provider_timeout");
        c.change(in);
        auto r = submit(in);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, K::invalid_input) << c.name;
        EXPECT_EQ(r.error().display_text(), "AnalysisJob 用户控制输入无效");
    }
    EXPECT_EQ(control_count(job.id), "0");

    // 256 distinct refs pass validation (and then meet the failure set).
    auto at_limit = submit(control(job, A::retry_failures, max, "provider_timeout"));
    // The kind matters here: failure_set_mismatch means the count of 256 was accepted and the refs
    // were then compared with the failed units, of which there are none so far.
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().kind, K::failure_set_mismatch);
    // With a failed row of the same reason behind each of the 256 refs, the same set is accepted.
    for (const auto& unit : max) coverage(job.id, unit, "text", "failed", "'provider_timeout'");
    auto accepted = submit(control(job, A::retry_failures, max, "provider_timeout"));
    ASSERT_TRUE(accepted) << accepted.error().code();
}

TEST_F(JobControlSubmitTest, ExclusionTakesExactlyTheNamedFailedUnitsOut) {
    clock.set_now(core::parse_rfc3339("2026-05-01T09:00:00Z").value());
    const AnalysisJob job = paused_job();
    // Units a and b fit the request, c failed for another reason and d did not fail. unit:z, used
    // below, has no row at all.
    coverage(job.id, "unit:a", "text", "failed", "'provider_timeout'");
    coverage(job.id, "unit:b", "text", "failed", "'provider_timeout'");
    coverage(job.id, "unit:c", "text", "failed", "'ocr_failed'");
    coverage(job.id, "unit:d", "text", "completed");
    // Reads a unit's state, required flag and reason as one text, such as
    // failed/1/provider_timeout; a missing reason reads as a dash. The job id in the query keeps
    // out units of the same name that belong to other jobs.
    const auto coverage_of = [&](const std::string& unit) {
        return scalar("SELECT state || '/' || required || '/' || COALESCE(reason_code, '-') FROM coverage_items "
                      "WHERE analysis_job_id = '" + job.id + "' AND unit_ref = '" + unit + "'");
    };

    // One unit that does not match (another reason, not failed, unknown)
    // spoils the whole set, for retry and exclusion alike.
    for (const char* stray : {"unit:c", "unit:d", "unit:z"}) {
        for (A action : {A::exclude_failures, A::retry_failures}) {
            auto r = submit(control(job, action, {"unit:a", "unit:b", stray}, "provider_timeout"));
            ASSERT_FALSE(r) << stray;
            EXPECT_EQ(r.error().kind, K::failure_set_mismatch) << stray;
            EXPECT_EQ(r.error().display_text(), "失败单元与 reasonCode 不精确匹配");
        }
    }
    // Six submits were refused, three strays with two actions each. None left a control row, and
    // unit:a is still failed although it matched each time: a set is taken whole or not at all.
    EXPECT_EQ(control_count(job.id), "0");
    EXPECT_EQ(coverage_of("unit:a"), "failed/1/provider_timeout");

    auto r = submit(control(job, A::exclude_failures, {"unit:b", "unit:a"}, "provider_timeout"));
    ASSERT_TRUE(r) << r.error().code();
    // An exclusion needs no worker, so it is applied at once, with its completion time equal to
    // its request time. Its audit trail, checked at the end, accordingly begins with applied and
    // has no requested entry.
    EXPECT_EQ(r->state, AnalysisJobControlState::applied);
    EXPECT_EQ(r->completed_at, r->requested_at);
    EXPECT_EQ(r->requested_at, "2026-05-01T09:00:00+00:00");
    // The required flag falls from 1 to 0 and the old reason stays readable behind a prefix:
    // provider_timeout becomes excluded:user:provider_timeout. unit:c was not named and keeps its
    // row as it was.
    EXPECT_EQ(coverage_of("unit:a"), "excluded/0/excluded:user:provider_timeout");
    EXPECT_EQ(coverage_of("unit:b"), "excluded/0/excluded:user:provider_timeout");
    EXPECT_EQ(coverage_of("unit:c"), "failed/1/ocr_failed");
    EXPECT_EQ(scalar("SELECT updated_at FROM coverage_items WHERE unit_ref = 'unit:a' AND analysis_job_id = '" +
                     job.id + "'"),
              r->requested_at);
    // The refs were submitted as b, a and are stored as a, b. This fixed order is what makes two
    // submits of the same set comparable.
    EXPECT_EQ(scalar("SELECT outcome_code || ' ' || unit_refs_json FROM analysis_job_control_operations "
                     "WHERE id = '" + r->operation_id + "'"),
              "failures_excluded [\"unit:a\",\"unit:b\"]");
    EXPECT_EQ(audit_trail(r->operation_id), "applied/" + principal);
}

TEST_F(JobControlSubmitTest, ExclusionThatChangesMoreRowsThanRefsIsRolledBack) {
    const AnalysisJob job = paused_job();
    // One unit failed in two coverage kinds: the set matches by unit, but the
    // exclusion would change two rows for one ref.
    coverage(job.id, "unit:a", "text", "failed", "'provider_timeout'");
    // The second row differs only in its coverage kind, so one ref now stands for two failed rows.
    coverage(job.id, "unit:a", "visual", "failed", "'provider_timeout'");
    auto r = submit(control(job, A::exclude_failures, {"unit:a"}, "provider_timeout"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::failure_set_mismatch);
    EXPECT_EQ(control_count(job.id), "0");
    // Both rows are failed again, and neither an operation nor an audit row remains. The coverage
    // change and its records must stand or fall together; otherwise units could be excluded with
    // no trace of who asked for it.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM coverage_items WHERE analysis_job_id = '" + job.id +
                     "' AND state = 'failed'"),
              "2");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM analysis_job_control_audit_events WHERE analysis_job_id = '" + job.id +
                     "'"),
              "0");
}

TEST_F(JobControlSubmitTest, ClosedFenceAllowsOnlyResumeAndRetryOfAnEndedJob) {
    // Failed and partial jobs must behave alike, so both go through the same four submits, each
    // state with a fresh job.
    for (S ended : {S::failed, S::partial}) {
        const AnalysisJob job = ended_job(ended, {"unit:a"});
        // The fence reads as a state and a number joined by a colon, such as open:0. The first six
        // characters compare the state and leave the number out.
        EXPECT_EQ(fence(job.id).substr(0, 6), "closed");
        // The named unit did fail with this reason, as the accepted retry further down shows, so
        // the refusal comes from the job having ended and not from the refs.
        auto excluded = submit(control(job, A::exclude_failures, {"unit:a"}, "provider_timeout"));
        ASSERT_FALSE(excluded);
        EXPECT_EQ(excluded.error().kind, K::invalid_state);
        auto paused = submit(control(job, A::pause));
        ASSERT_FALSE(paused);
        EXPECT_EQ(paused.error().kind, K::invalid_state);
        auto resume = submit(control(job, A::resume));
        ASSERT_TRUE(resume) << resume.error().code();
        // This uses the same job revision as the resume just accepted: recording a resume neither
        // changes the job's revision nor blocks a further control.
        auto retry = submit(control(job, A::retry_failures, {"unit:a"}, "provider_timeout"));
        ASSERT_TRUE(retry) << retry.error().code();
    }
}

TEST_F(JobControlSubmitTest, JobStateMustAllowTheAction) {
    const AnalysisJob paused = paused_job();
    const AnalysisJob running = running_with_checkpoint();
    // The transition gives the job a new revision, and write() then provides a checkpoint for it.
    // Without that checkpoint the resume at the end would be refused with checkpoint_mismatch, as
    // the next test shows.
    auto waiting = transition(running_with_checkpoint(), S::awaiting_provider, std::nullopt);
    ASSERT_TRUE(waiting) << waiting.error().text();
    ASSERT_TRUE(write(*waiting));
    // The failed unit matches the retry below, so that only the job's state can be the ground for
    // refusing it.
    coverage(waiting->id, "unit:a", "text", "failed", "'provider_timeout'");

    // Pairs an input that is well formed and up to date with a job whose state does not permit the
    // action.
    struct Case {
        const char* name;
        AnalysisJobControlInput in;
    };
    const Case cases[] = {
        {"pause of a paused job", control(paused, A::pause)},
        {"resume of a running job", control(running, A::resume)},
        {"retry of a job awaiting a provider", control(*waiting, A::retry_failures, {"unit:a"}, "provider_timeout")},
    };
    for (const auto& c : cases) {
        auto r = submit(c.in);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, K::invalid_state) << c.name;
        EXPECT_EQ(r.error().display_text(), "AnalysisJob 当前状态不允许该动作");
    }
    // The same waiting job takes a resume and an exclusion, so the retry above was refused for its
    // action and not because the job takes no controls.
    EXPECT_TRUE(submit(control(*waiting, A::resume)));
    EXPECT_TRUE(submit(control(*waiting, A::exclude_failures, {"unit:a"}, "provider_timeout")));
}

TEST_F(JobControlSubmitTest, JobOwnerAndCheckpointAreCheckedInOrder) {
    // No checkpoint yet, and a checkpoint of an older revision.
    const AnalysisJob bare = running_job();
    auto no_checkpoint = submit(control(bare, A::pause));
    ASSERT_FALSE(no_checkpoint);
    EXPECT_EQ(no_checkpoint.error().kind, K::checkpoint_mismatch);
    const AnalysisJob checked = running_with_checkpoint();
    // The job gets a new revision here, but its only checkpoint still belongs to the one before.
    // No write() follows, which is what makes the resume below fail.
    auto waiting = transition(checked, S::awaiting_provider, std::nullopt);
    ASSERT_TRUE(waiting);
    auto old_checkpoint = submit(control(*waiting, A::resume));
    ASSERT_FALSE(old_checkpoint);
    EXPECT_EQ(old_checkpoint.error().kind, K::checkpoint_mismatch);
    EXPECT_EQ(old_checkpoint.error().display_text(), "AnalysisJob checkpoint/capability 已变化");

    // A revision the lawyer did not see.
    auto stale = submit(control(checked, A::resume));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().kind, K::revision_conflict);

    auto missing_in = control(checked, A::pause);
    missing_in.analysis_job_id = "job-missing";
    auto missing = submit(missing_in);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::not_found);
    // The job exists, but not in this space, and its revision here is stale too. The answer is
    // still not_found, the same as for an unknown id, so a caller learns nothing about jobs of
    // other spaces.
    auto other_space_in = control(checked, A::pause);
    other_space_in.data_space_id = "space-other";
    auto other_space = submit(other_space_in);
    ASSERT_FALSE(other_space);
    EXPECT_EQ(other_space.error().kind, K::not_found);

    // A fresh job with a current checkpoint, so that the archived case is the only thing wrong.
    // This part comes last because the case is shared by the fixture's jobs, and archiving it
    // would spoil the submits above.
    const AnalysisJob running = running_with_checkpoint();
    exec("UPDATE case_files SET archived_at = '2026-02-01T00:00:00+00:00' WHERE id = '" + case_id + "'");
    auto archived = submit(control(running, A::pause));
    ASSERT_FALSE(archived);
    EXPECT_EQ(archived.error().kind, K::owner_unavailable);
    EXPECT_EQ(archived.error().display_text(), "AnalysisJob owner 已归档或不可用");
}

TEST_F(JobControlSubmitTest, ChecklistMatchJobsNameLedgerUnits) {
    const std::string id = new_job("diligence_checklist_match_v1");
    auto running = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_TRUE(running) << running.error().text();
    // The checkpoint lets the submits below get as far as the failure set, which is the check
    // under test.
    ASSERT_TRUE(write(*running));
    const AnalysisJob job = *running;
    // Coverage rows do not count for a checklist match: its units are ledger rows.
    coverage(job.id, "unit:a", "text", "failed", "'provider_timeout'");
    // The first ref has a matching coverage row but not the ledger form; the second has the form
    // but no ledger row behind it. Both must fail, since accepting the first would mean that
    // coverage rows were counted after all.
    for (const char* ref : {"unit:a", "unit:ledger:missing"}) {
        auto r = submit(control(job, A::exclude_failures, {ref}, "provider_timeout"));
        ASSERT_FALSE(r) << ref;
        EXPECT_EQ(r.error().kind, K::failure_set_mismatch) << ref;
    }
}

TEST_F(JobControlSubmitTest, ChecklistMatchRetryCountsFailedLedgerRowsOfThePartialBatch) {
    const std::string id = new_job("diligence_checklist_match_v1");
    auto running = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::observing, clock);
    ASSERT_TRUE(running) << running.error().text();
    ASSERT_TRUE(write(*running));
    auto paused = stop(*running, S::paused, false);
    ASSERT_TRUE(paused) << paused.error().text();
    // The controls must carry the revision the job has after the stop, so the job is taken from
    // the stop's result and not from running.
    const AnalysisJob job = paused->job;

    // Only the rows the count reads; the rounds, cards and views they point
    // at do not matter to it, so the references are left dangling.
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    // The statements are gathered in one string and run on one connection because foreign_keys is
    // a setting of the SQLite connection: switched off on one pooled connection, it would not help
    // an insert made on another.
    std::string sql = "PRAGMA foreign_keys = OFF;"
                      "INSERT INTO diligence_match_batches (id, data_space_id, case_id, analysis_job_id, round_id, "
                      "round_revision, state, created_at, updated_at) VALUES ('batch-" + id + "', '" + space + "', '" +
                      case_id + "', '" + id + "', 'round-1', 1, 'partial', " + t + ", " + t + ");";
    // Ledger ids are unique across the shared database.
    const std::string l1 = "l1-" + id, l2 = "l2-" + id, l3 = "l3-" + id;
    // Appends one ledger row whose nullable columns follow its state: a retryable_failed row gets
    // the reason and an error but no outcome, a succeeded row gets an outcome and neither of the
    // others. The reason argument is ignored for a row that did not fail.
    const auto ledger = [&](const std::string& row, const std::string& state, const std::string& reason) {
        const bool failed = state == "retryable_failed";
        sql += "INSERT INTO diligence_match_ledger (id, data_space_id, case_id, batch_id, round_item_id, index_id, "
               "source_view_id, source_view_revision, summary_snapshot, summary_sha256, state, reason_code, "
               "last_error, outcome, created_at, updated_at) VALUES ('" + row + "', '" + space + "', '" + case_id +
               "', 'batch-" + id + "', 'item-" + row + "', 'index-1', 'view-1', 1, '摘要', '" + std::string(64, 'e') +
               "', '" + state + "', " + (failed ? "'" + reason + "'" : std::string("NULL")) + ", " +
               (failed ? std::string("'timeout'") : std::string("NULL")) + ", " +
               (state == "succeeded" ? std::string("'no_candidate'") : std::string("NULL")) + ", " + t + ", " + t +
               ");";
    };
    // For provider_timeout only l1 can be retried: l2 failed for another reason and l3 succeeded.
    ledger(l1, "retryable_failed", "provider_timeout");
    ledger(l2, "retryable_failed", "provider_refused");
    ledger(l3, "succeeded", "");
    {
        // The inner block hands the connection back before the submits below run.
        auto conn = database().acquire();
        ASSERT_TRUE(conn);
        auto done = (*conn)->exec(sql);
        // Back on before the connection returns to the pool, even on failure.
        ASSERT_TRUE((*conn)->exec("PRAGMA foreign_keys = ON"));
        ASSERT_TRUE(done) << done.error().text();
    }

    // Each stray is paired with l1, which fits, so it is the stray alone that makes the set fail:
    // another reason, a success, and an id with no row.
    for (const std::string& other : {l2, l3, "nope-" + id}) {
        auto r = submit(control(job, A::retry_failures, {"unit:ledger:" + l1, "unit:ledger:" + other},
                                "provider_timeout"));
        ASSERT_FALSE(r) << other;
        EXPECT_EQ(r.error().kind, K::failure_set_mismatch) << other;
    }
    // The row itself stays as it was and only its batch goes back to running. Failures of a batch
    // that is still running do not count, so the ref that fits below is refused here.
    exec("UPDATE diligence_match_batches SET state = 'running' WHERE id = 'batch-" + id + "'");
    auto unfinished = submit(control(job, A::retry_failures, {"unit:ledger:" + l1}, "provider_timeout"));
    ASSERT_FALSE(unfinished);
    EXPECT_EQ(unfinished.error().kind, K::failure_set_mismatch);
    exec("UPDATE diligence_match_batches SET state = 'partial' WHERE id = 'batch-" + id + "'");
    // With the batch partial again the same ref is accepted, which leaves the batch state as the
    // only cause of the refusal above.
    auto r = submit(control(job, A::retry_failures, {"unit:ledger:" + l1}, "provider_timeout"));
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(r->state, AnalysisJobControlState::requested);
}

TEST(JobControlErrorTest, CodesTextsAndNames) {
    const AnalysisJobControlError e{K::already_claimed, {}};
    EXPECT_EQ(e.code(), "already_claimed");
    EXPECT_EQ(e.class_name(), "AlreadyClaimed");
    EXPECT_EQ(e.display_text(), "AnalysisJob 控制 intent 已被其他 worker 领取");
    EXPECT_EQ((AnalysisJobControlError{K::corrupt_operation, {}}).display_text(), "AnalysisJob 控制账本损坏");
    EXPECT_EQ((AnalysisJobControlError{K::database_failure, {}}).display_text(), "AnalysisJob 控制数据库失败");
    // Each action must survive the way to text and back, since the text form is what the payload
    // hash and the stored operation are built on.
    for (A a : {A::pause, A::resume, A::retry_failures, A::exclude_failures})
        EXPECT_EQ(parse_analysis_job_control_action(to_text(a)), a);
    // Parsing is exact about case: pause is an action, Pause is not. An unknown text gives an
    // empty result, not some default.
    EXPECT_FALSE(parse_analysis_job_control_action("Pause"));
    EXPECT_FALSE(parse_analysis_job_control_state("done"));
}

}  // namespace
}  // namespace qm::analysis_jobs
