// Shared fixtures of the job claim, checkpoint, stop and admission tests: a
// queued job with its case, root, agent task, skill set and capability.
#pragma once

#include <gtest/gtest.h>

#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "case/analysis_jobs/job_claim_stop.h"
#include "case/analysis_jobs/job_controls.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs::test_support {

using S = AnalysisJobState;

// Base fixture. Nothing here deletes rows, so tests stay apart only through the fresh uuids that
// SetUp puts into each id. A query in a test must therefore filter by one of these ids, or it may
// count another test's rows.
class JobClaimTest : public ::testing::Test {
protected:
    // Inserts the parents before the rows that name them: the data space comes first because the
    // other rows carry its id, and the case comes before the root it owns. new_job() relies on all
    // of these rows being there.
    void SetUp() override {
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        case_id = "case-" + core::new_uuid_v4();
        root = "root-" + core::new_uuid_v4();
        task = "task-" + core::new_uuid_v4();
        capability = "cap-" + core::new_uuid_v4();
        snapshot = "snap-" + core::new_uuid_v4();
        // The literal already includes its SQL quotes, so it is spliced in bare, unlike the ids,
        // which get their quotes from the surrounding text.
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
             "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ");" +
             "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
             "', '测试案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ");" +
             "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
             "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
             "', '/m', '/m', 'linux:1:2', " + t + ", " + t + ");" +
             "INSERT INTO agent_tasks (id, data_space_id, title, state, created_at, updated_at) VALUES ('" + task +
             "', '" + space + "', '案件分析', 'pending', " + t + ", " + t + ");" +
             "INSERT INTO capability_snapshots (id, data_space_id, schema_version, capabilities_json, "
             "model_capability_json, content_hash, created_at) VALUES ('" + capability + "', '" + space +
             "', 1, '{}', '{\"provider_id\":\"deepseek\",\"model_id\":\"deepseek-chat\",\"supports_text\":true,"
             "\"supports_images\":false,\"supports_tools\":true,\"supports_strict_schema\":false,"
             "\"context_window_tokens\":64000}', '" + std::string(64, 'c') + "', " + t + ");" +
             "INSERT INTO skill_set_snapshots (id, data_space_id, entry_count, content_digest, created_at) VALUES ('" +
             snapshot + "', '" + space + "', 0, '" + std::string(64, 'd') + "', " + t + ");" +
             "UPDATE skill_set_snapshots SET sealed_at = " + t + " WHERE id = '" + snapshot + "'");
    }

    // Inserts a job through the production insert and returns only its id; use fetch() or a claim
    // to get the row. The checks are EXPECT and not ASSERT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    std::string new_job(const std::string& goal = "initial_case_analysis") {
        NewAnalysisJob j;
        j.id = "job-" + core::new_uuid_v4();
        j.data_space_id = space;
        j.agent_task_id = task;
        j.owner_kind = "case_file";
        j.owner_id = case_id;
        j.material_root_id = root;
        j.goal = goal;
        j.skill_set_snapshot_id = snapshot;
        j.scan_generation = 1;
        j.capability_snapshot_id = capability;
        // Provider, model, tool support and the 64000 token window repeat what SetUp wrote into
        // the capability snapshot's JSON, and binding() names the same pair. Change them together,
        // or job, snapshot and checkpoint will describe different models.
        j.model.provider_id = "deepseek";
        j.model.model_id = "deepseek-chat";
        j.model.model_name = "DeepSeek Chat";
        j.model.model_api = "openai-completions";
        j.model.supports_tool_calls = true;
        j.model.context_window_tokens = 64000;
        j.model.max_tokens = 8192;
        j.model.catalog_revision = "catalog-r1";
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto r = insert_analysis_job(conn->get(), j, clock);
        EXPECT_TRUE(r) << r.error().text();
        return j.id;
    }

    // Reads the job as stored now, so use it when an AnalysisJob held by the test may be out of
    // date. A failed load marks the test failed and gives back a default job, so the test goes on
    // running.
    AnalysisJob fetch(const std::string& id) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto job = load_analysis_job(conn->get(), id, space);
        EXPECT_TRUE(job) << job.error().text();
        return job.value_or(AnalysisJob{});
    }

    // Gives the first column of the first row as text. The query must yield a row, so a lookup
    // that may match nothing needs an aggregate such as COUNT. SQL NULL comes back as the text
    // "NULL", which a stored string of that spelling would equal.
    std::string scalar(const std::string& sql) {
        auto conn = database().acquire();
        EXPECT_TRUE(conn);
        auto stmt = (*conn)->prepare_uncached(sql);
        EXPECT_TRUE(stmt);
        EXPECT_TRUE(stmt->step_row());
        return stmt->column_is_null(0) ? "NULL" : stmt->column_text(0);
    }
    std::string task_state() { return scalar("SELECT state FROM agent_tasks WHERE id = '" + task + "'"); }
    // Joins state and revision so one comparison checks both: a closed fence at revision 2 reads
    // "closed:2". If either column is NULL, the whole concatenation is NULL and the result is
    // "NULL".
    std::string fence(const std::string& job) {
        return scalar("SELECT publication_fence_state || ':' || publication_fence_revision FROM analysis_jobs "
                      "WHERE id = '" + job + "'");
    }

    // Runs one transition in its own write transaction, committed on success.
    std::expected<AnalysisJob, PipelineError> transition(const AnalysisJob& job, S target,
                                                         std::optional<std::string> worker) {
        // The job is passed as the caller holds it, so a test can hand in an older copy on
        // purpose. On an error the transaction is dropped without a commit and the error goes back
        // to the test unasserted.
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn);
        auto r = transition_analysis_job_state(txn->conn(), job, target, worker, clock);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }

    static db::V5Database& database() { return db::testing::shared_business_database(); }
    void exec(const std::string& sql) { db::testing::exec_on(database(), sql); }

    // The one time source handed to the insert, claim, transition, checkpoint, stop and submit
    // calls of these fixtures, so their times are under the test's control.
    core::ManualClock clock;
    std::string space, principal, case_id, root, task, capability, snapshot;
};

// Adds coverage rows and checkpoints, which a control needs: it can be claimed only against the
// newest checkpoint of its job.
class JobCheckpointTest : public JobClaimTest {
protected:
    // `reason` goes into the SQL as it stands, so a text needs its own quotes, as in
    // "'provider_timeout'", while the default is the bare keyword NULL. Units are inserted as
    // required.
    void coverage(const std::string& job, const std::string& unit_ref, const std::string& kind,
                  const std::string& state, const std::string& reason = "NULL") {
        exec("INSERT INTO coverage_items (id, data_space_id, analysis_job_id, unit_ref, coverage_kind, state, "
             "required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + job +
             "', '" + unit_ref + "', '" + kind + "', '" + state + "', 1, " + reason +
             ", '2026-01-01T00:00:00+00:00')");
    }
    // Without `cap` the checkpoint uses binding(), which agrees with the job; pass another one to
    // test a mismatch. Errors are returned, not asserted, so refusals can be tested.
    std::expected<AnalysisCheckpoint, PipelineError> write(const AnalysisJob& job,
                                                           std::optional<CheckpointCapability> cap = std::nullopt) {
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn);
        auto r = write_analysis_checkpoint(txn->conn(), job, cap.value_or(binding()), clock);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // Names the capability snapshot that new_job() gives the job. The control claim compares the
    // two ids, so a checkpoint with another snapshot would make it unclaimable.
    CheckpointCapability binding() const { return {capability, "deepseek", "deepseek-chat", std::nullopt, std::nullopt}; }
};

// What the host does on a cancel: the one request, then the fence.
class JobStopTest : public JobCheckpointTest {
protected:
    // Stores the request and moves the fence in one batch. The update raises the fence revision
    // but does not assign the job's own `revision`; `seen_revision` is only recorded in the
    // request.
    void request_cancel(const std::string& job, int64_t seen_revision) {
        exec("INSERT INTO analysis_job_cancel_requests (id, data_space_id, analysis_job_id, expected_job_revision, "
             "requested_by_principal_id, reason_code, requested_at) VALUES ('" + core::new_uuid_v4() + "', '" +
             space + "', '" + job + "', " + std::to_string(seen_revision) + ", '" + principal +
             "', 'user_requested', '2026-01-01T00:00:00+00:00');"
             "UPDATE analysis_jobs SET publication_fence_state = 'cancel_requested', "
             "publication_fence_revision = publication_fence_revision + 1 WHERE id = '" + job + "'");
    }
    // Passes `job.revision` as the revision the caller believes in, and "w" by default, the worker
    // that running_job() claims with. Name another worker to test a stop by one that does not hold
    // the job.
    std::expected<StoppedAnalysisJob, PipelineError> stop(const AnalysisJob& job, S target, bool seen,
                                                          const std::string& worker = "w") {
        auto txn = db::begin_immediate_transaction(database());
        EXPECT_TRUE(txn);
        auto r = stop_running_analysis_job(txn->conn(), space, job.id, job.revision, worker, target, seen, clock);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // Returns the job as the claim left it, not as it was queued; later helpers send its revision
    // on, so they need this copy.
    AnalysisJob running_job() {
        const std::string id = new_job();
        auto r = claim_analysis_job(database().pool(), id, space, 0, "w", AnalysisPhase::observing, clock);
        EXPECT_TRUE(r) << r.error().text();
        return r.value_or(AnalysisJob{});
    }
};

// Jobs in the states the lawyer's controls act on, each with its newest
// checkpoint at the job's revision, and a short way to submit a control.
class JobControlTest : public JobStopTest {
protected:
    using A = AnalysisJobControlAction;

    // The checkpoint is written after the claim so that it records the running job's revision,
    // which the control claim compares with the live one.
    AnalysisJob running_with_checkpoint() {
        AnalysisJob job = running_job();
        EXPECT_TRUE(write(job));
        return job;
    }
    // Returns the job from the stop's result, not the running copy, because control() takes the
    // expected revision from whatever job it is given.
    AnalysisJob paused_job() {
        auto r = stop(running_with_checkpoint(), S::paused, false);
        EXPECT_TRUE(r) << r.error().text();
        return r ? r->job : AnalysisJob{};
    }
    // Ends a running job `target` (partial or failed: the fence closes),
    // checkpoints it at its new revision, then marks `failed_units` failed.
    AnalysisJob ended_job(S target, const std::vector<std::string>& failed_units = {},
                          const std::string& reason = "provider_timeout") {
        const AnalysisJob job = running_with_checkpoint();
        auto ended = transition(job, target, std::nullopt);
        EXPECT_TRUE(ended) << ended.error().text();
        // The earlier checkpoint belongs to the running job's revision. Without this second one,
        // no checkpoint would match the ended job and a resume or retry could not be claimed.
        auto cp = write(*ended);
        EXPECT_TRUE(cp) << cp.error().text();
        // These rows come after the checkpoint, so they were not yet there when it was written. An
        // empty list adds no failed unit.
        for (const auto& unit : failed_units) coverage(job.id, unit, "text", "failed", "'" + reason + "'");
        return *ended;
    }

    // Each call makes a new request id, so two calls are two requests; to send the same request
    // again, submit the same input twice. The expected revision comes from `job`, so an older copy
    // gives a control for an outdated revision.
    AnalysisJobControlInput control(const AnalysisJob& job, A action, std::vector<std::string> refs = {},
                                    std::optional<std::string> reason = std::nullopt) {
        AnalysisJobControlInput in;
        in.request_id = "req-" + core::new_uuid_v4();
        in.data_space_id = space;
        in.principal_id = principal;
        in.analysis_job_id = job.id;
        in.unit_refs = std::move(refs);
        in.reason_code = std::move(reason);
        in.expected_job_revision = job.revision;
        in.action = action;
        return in;
    }
    std::expected<AnalysisJobControlSummary, AnalysisJobControlError> submit(const AnalysisJobControlInput& in) {
        return submit_analysis_job_control_operation(database().pool(), in, clock);
    }
    // Lists the events in rowid order as outcome/actor pairs, so a claim and a dispatch start by
    // "w" read "claimed/w dispatch_started/w". COALESCE turns the NULL of an operation without
    // events into an empty string.
    std::string audit_trail(const std::string& operation_id) {
        return scalar("SELECT COALESCE(group_concat(outcome || '/' || actor_ref, ' '), '') FROM (SELECT outcome, "
                      "actor_ref FROM analysis_job_control_audit_events WHERE operation_id = '" + operation_id +
                      "' ORDER BY rowid)");
    }
    // Counts the job's controls in whatever state they are. The number comes back as text, so
    // compare it with "0" or "1".
    std::string control_count(const std::string& job_id) {
        return scalar("SELECT COUNT(*) FROM analysis_job_control_operations WHERE analysis_job_id = '" + job_id + "'");
    }
};

}  // namespace qm::analysis_jobs::test_support
