/*
 * Moves jobs between states with conditional updates that match only the row the caller last saw,
 * and carries the change over to the agent task. A claim opens its own transaction, takes the job
 * in one UPDATE and syncs the task before committing; later changes go through the general
 * transition, inside the caller's transaction. Both detect a lost race by an update that matches
 * no row and then re-read the job to say why. Reopening an ended job additionally needs a claimed
 * control operation. The remaining helpers validate, encode and look up what checkpoints store,
 * and reject staged projections.
 */
#include "case/analysis_jobs/job_claim.h"

#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {

namespace {

PipelineError db_error(const db::DbError& e) { return PipelineError::database(e); }

// The table of permitted moves, checked before any SQL is built. A job never moves to its own
// state, and succeeded and cancelled have no way out, while partial and failed can run again.
bool transition_allowed(AnalysisJobState from, AnalysisJobState to) {
    using S = AnalysisJobState;
    switch (from) {
        case S::queued: return to == S::running || to == S::paused || to == S::cancelled;
        case S::running:
            return to == S::awaiting_provider || to == S::paused || to == S::partial || to == S::succeeded ||
                   to == S::failed || to == S::cancelled;
        case S::awaiting_provider:
            return to == S::running || to == S::paused || to == S::partial || to == S::failed || to == S::cancelled;
        case S::paused: return to == S::running || to == S::cancelled;
        case S::partial: return to == S::running || to == S::succeeded;
        case S::failed: return to == S::running;
        case S::succeeded:
        case S::cancelled: return false;
    }
    return false;
}


}  // namespace

bool is_safe_binding_ref(std::string_view text) {
    if (text.empty() || text.size() > 512) return false;
    // Refuses a colon as second character whatever precedes it, so "c:/x" and "9:x" both fail,
    // while "skill:x" passes.
    if (text.size() >= 2 && text[1] == ':') return false;
    if (text.front() == '/') return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
        if (!ok) return false;
    }
    std::string_view rest = text;
    // Walks the segments between slashes. "a/../b" is refused at its second segment, but "a..b"
    // passes because only a whole segment equal to ".." counts. On the last segment find() gives
    // npos, and substr(0, npos) then takes all that remains.
    while (true) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == "..") return false;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return true;
}

std::expected<void, PipelineError> validate_checkpoint_capability(const CheckpointCapability& c) {
    const PipelineError unsafe{PipelineError::Kind::UnsafeCheckpointPayload, {}};
    if (!is_safe_binding_ref(c.capability_snapshot_id) || !is_safe_binding_ref(c.provider_id) ||
        !is_safe_binding_ref(c.model_id))
        return std::unexpected(unsafe);
    // Handle and revision come as a pair: both set or both absent.
    if (c.credential_handle.has_value() != c.credential_revision.has_value()) return std::unexpected(unsafe);
    if (c.credential_handle) {
        // The table guard wants the hyphenated 36-character form exactly.
        const std::string& h = *c.credential_handle;
        if (h.size() != 36 || !core::is_uuid(h)) return std::unexpected(unsafe);
        // Dashes must stand at these four positions and nowhere else, which gives groups of 8, 4,
        // 4, 4 and 12 characters.
        for (std::size_t i = 0; i < h.size(); ++i) {
            const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (h[i] == '-')) return std::unexpected(unsafe);
        }
        // Reading the revision is sound here because the pair check above guarantees that it is
        // set whenever the handle is.
        if (*c.credential_revision < 1) return std::unexpected(unsafe);
    }
    return {};
}

// The limit applies to the encoded JSON, so quotes, commas and escapes count; exactly 65536 bytes
// is still stored in full. Beyond that the result is still a JSON array, but with a single entry,
// and the refs cannot be recovered from it. The hash depends on the order of the refs. dump()
// throws if a ref is not valid UTF-8.
std::string encode_ref_list(const std::vector<std::string>& refs, std::string_view set_prefix) {
    std::string text = nlohmann::json(refs).dump();
    if (text.size() <= 65536) return text;
    return nlohmann::json(std::vector<std::string>{std::string(set_prefix) + core::sha256_hex(text)}).dump();
}

std::expected<AnalysisJob, PipelineError> load_analysis_job(db::Connection& conn, std::string_view job_id,
                                                            std::string_view data_space_id) {
    return fetch_analysis_job(conn, job_id, data_space_id);
}

std::expected<std::optional<CheckpointCapability>, PipelineError> find_latest_checkpoint_capability(
    db::Connection& conn, const AnalysisJob& job) {
    // The highest sequence counts as latest, not the creation time.
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT capability_snapshot_id, provider_id, model_id, credential_handle, "
                                        "credential_revision FROM analysis_checkpoints WHERE data_space_id = ?1 "
                                        "AND analysis_job_id = ?2 ORDER BY sequence DESC LIMIT 1"),
                           db_error);
    QM_TRY_MAP(stmt.bind(1, job.data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(2, job.id), db_error);
    const bool has_row = QM_TRY_MAP(stmt.step(), db_error);
    // A job without checkpoints is a normal result here, returned as an empty optional and not as
    // an error.
    if (!has_row) return std::optional<CheckpointCapability>{};
    CheckpointCapability c;
    c.capability_snapshot_id = stmt.column_text(0);
    c.provider_id = stmt.column_text(1);
    c.model_id = stmt.column_text(2);
    c.credential_handle = stmt.column_optional_text(3);
    c.credential_revision = stmt.column_optional_int64(4);
    return std::optional<CheckpointCapability>{std::move(c)};
}

std::expected<CheckpointCapability, PipelineError> load_latest_checkpoint_capability(db::Connection& conn,
                                                                                     const AnalysisJob& job) {
    auto found = QM_TRY(find_latest_checkpoint_capability(conn, job));
    if (!found) return std::unexpected(PipelineError::corrupt("停止 AnalysisJob 前缺少可恢复 checkpoint provenance"));
    return std::move(*found);
}

std::expected<int64_t, PipelineError> reject_pending_projection_staging(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view job_id,
                                                                        std::string_view timestamp) {
    // Skipping rows already rejected makes a second call change nothing: it returns 0 and does not
    // raise their revisions again. Published rows are left as they are.
    return QM_TRY_MAP(conn.execute("UPDATE case_projection_staging SET validation_state = 'rejected', "
                                   "validated_at = NULL, revision = revision + 1, updated_at = ?1 "
                                   "WHERE data_space_id = ?2 AND analysis_job_id = ?3 AND published_at IS NULL "
                                   "AND validation_state <> 'rejected'",
                                   timestamp, data_space_id, job_id),
                      db_error);
}

std::expected<int64_t, PipelineError> reject_pending_projection_staging(db::Connection& conn, const AnalysisJob& job,
                                                                        const core::Clock& clock) {
    return reject_pending_projection_staging(conn, job.data_space_id, job.id, core::now_rfc3339(clock));
}

// Maps the job state to a task state and steps the task there. Job states outside the three mapped
// ones, such as paused or failed, return at once and leave the task as it was. A failed job's task
// can thus still be 'running' when the job is reopened, and nothing needs to change then. Must run
// in the transaction that changed the job, so that both changes stand or fall together.
std::expected<void, PipelineError> sync_agent_task_with_job(db::Connection& conn, const AnalysisJob& job,
                                                            const core::Clock& clock) {
    std::string target;
    switch (job.state) {
        case AnalysisJobState::running: target = "running"; break;
        case AnalysisJobState::succeeded: target = "completed"; break;
        case AnalysisJobState::cancelled: target = "cancelled"; break;
        default: return {};
    }
    {
        // Counts the jobs bound to this task, this one included, so 1 means that it is not shared.
        auto count = QM_TRY_MAP(conn.prepare("SELECT count(*) FROM analysis_jobs WHERE data_space_id = ?1 "
                                             "AND agent_task_id = ?2"),
                                db_error);
        QM_TRY_MAP(count.bind(1, job.data_space_id), db_error);
        QM_TRY_MAP(count.bind(2, job.agent_task_id), db_error);
        QM_TRY_MAP(count.step_row(), db_error);
        if (count.column_int64(0) != 1) return {};  // a shared task is left alone
    }
    std::string state;
    int64_t revision = 0;
    {
        auto read = QM_TRY_MAP(conn.prepare("SELECT state, revision FROM agent_tasks WHERE id = ?1 "
                                            "AND data_space_id = ?2"),
                               db_error);
        QM_TRY_MAP(read.bind(1, job.agent_task_id), db_error);
        QM_TRY_MAP(read.bind(2, job.data_space_id), db_error);
        QM_TRY_MAP(read.step_row(), db_error);
        state = read.column_text(0);
        revision = read.column_int64(1);
    }
    if (state != "pending" && state != "running" && state != "completed" && state != "failed" && state != "cancelled")
        return std::unexpected(PipelineError::corrupt("AnalysisJob 绑定未知 agent task state:" + state));
    // Compare-and-set on the task's revision; a lost race is a CAS conflict.
    auto move_task = [&](const std::string& to) -> std::expected<void, PipelineError> {
        const int64_t changed = QM_TRY_MAP(
            conn.execute("UPDATE agent_tasks SET state = ?1, revision = revision + 1, updated_at = ?2 "
                         "WHERE id = ?3 AND data_space_id = ?4 AND revision = ?5",
                         to, core::now_rfc3339(clock), job.agent_task_id, job.data_space_id, revision),
            db_error);
        if (changed != 1) {
            // Reads the revision again only to report the actual value in the conflict.
            auto read = QM_TRY_MAP(conn.prepare("SELECT revision FROM agent_tasks WHERE id = ?1 AND data_space_id = ?2"),
                                   db_error);
            QM_TRY_MAP(read.bind(1, job.agent_task_id), db_error);
            QM_TRY_MAP(read.bind(2, job.data_space_id), db_error);
            QM_TRY_MAP(read.step_row(), db_error);
            return std::unexpected(PipelineError::revision_conflict(revision, read.column_int64(0)));
        }
        state = to;
        ++revision;
        return {};
    };
    // A pending task passes through 'running' even when the job is already cancelled. A task at
    // revision 0 then ends at 'cancelled' with revision 2, one step for each move.
    if (state == "pending") QM_TRY(move_task("running"));
    if (state == target) return {};
    // The final states are reached only from 'running'. Other mismatches, such as a completed task
    // under a running job, fall through to the corrupt error instead of being overwritten.
    if ((target == "completed" || target == "cancelled") && state == "running") return move_task(target);
    return std::unexpected(PipelineError::corrupt("AnalysisJob 与 agent task 状态不一致:job_target=" +
                                                  std::string(to_text(job.state)) + ",task_state=" + state));
}

// Picks one of three UPDATE forms: reopening an ended job, ending a job, or moving between live
// states. They share parameters 1 to 7, and the row condition requires the revision, state and
// worker that the caller read. On an error the caller must roll back, because staging may already
// be rejected or the job row already changed by then.
std::expected<AnalysisJob, PipelineError> transition_analysis_job_state(db::Connection& conn, const AnalysisJob& job,
                                                                        AnalysisJobState target,
                                                                        const std::optional<std::string>& worker_id,
                                                                        const core::Clock& clock) {
    if (!transition_allowed(job.state, target)) return std::unexpected(PipelineError::invalid_transition());
    const bool to_running = target == AnalysisJobState::running;
    // A worker belongs to a running job only. For other targets worker_id is therefore empty, and
    // binding it as ?6 clears active_worker_id.
    if (!to_running && worker_id) return std::unexpected(PipelineError::invalid_input("非 running 目标不得绑定新 worker"));
    if (to_running && (!worker_id || core::trim(*worker_id, core::is_space_tab_or_newline).empty()))
        return std::unexpected(PipelineError::invalid_input("running AnalysisJob 必须绑定 worker"));

    const std::string now = core::now_rfc3339(clock);
    // Common row condition: the job as read, with the worker read with it.
    const std::string row = " WHERE id = ?1 AND data_space_id = ?2 AND revision = ?3 AND state = ?4 "
                            "AND active_worker_id IS ?5";
    const bool reopen =
        to_running && (job.state == AnalysisJobState::partial || job.state == AnalysisJobState::failed);
    std::string sql;
    if (reopen) {
        // Unpublished results of the earlier run are rejected before the fence opens again, so
        // they cannot be mistaken for results of the new run.
        QM_TRY(reject_pending_projection_staging(conn, job, clock));
        // The job row changes only if a resume or retry_failures operation has been claimed by the
        // same worker for exactly this job revision. ?3 and ?6 serve both the job row and that
        // lookup, which ties the two together.
        sql = "UPDATE analysis_jobs SET state = 'running', phase = 'analyzing', active_worker_id = ?6, "
              "revision = revision + 1, updated_at = ?7, terminal_at = NULL, publication_fence_state = 'open', "
              "publication_fence_revision = publication_fence_revision + 1" +
              row +
              " AND publication_fence_state = 'closed' AND EXISTS (SELECT 1 FROM analysis_job_control_operations o "
              "WHERE o.data_space_id = analysis_jobs.data_space_id AND o.analysis_job_id = analysis_jobs.id "
              "AND o.action IN ('resume', 'retry_failures') AND o.state = 'claimed' "
              "AND o.expected_job_revision = ?3 AND o.claimed_by_worker_id = ?6)";
    } else if (is_terminal(target)) {
        // Ending a job closes its fence in the same statement. A pending cancel request does not
        // prevent this, but a fence that is already closed does.
        sql = "UPDATE analysis_jobs SET state = ?8, phase = NULL, active_worker_id = ?6, revision = revision + 1, "
              "updated_at = ?7, terminal_at = ?7, publication_fence_state = 'closed', "
              "publication_fence_revision = publication_fence_revision + 1" +
              row + " AND publication_fence_state IN ('open', 'cancel_requested')";
    } else {
        // Moves between live states leave the fence and its revision alone, so a pending cancel
        // request survives them.
        sql = "UPDATE analysis_jobs SET state = ?8, phase = ?9, active_worker_id = ?6, revision = revision + 1, "
              "updated_at = ?7, terminal_at = NULL" +
              row;
    }
    auto stmt = QM_TRY_MAP(conn.prepare(sql), db_error);
    QM_TRY_MAP(stmt.bind(1, job.id), db_error);
    QM_TRY_MAP(stmt.bind(2, job.data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(3, job.revision), db_error);
    QM_TRY_MAP(stmt.bind(4, to_text(job.state)), db_error);
    QM_TRY_MAP(stmt.bind(5, job.active_worker_id), db_error);
    QM_TRY_MAP(stmt.bind(6, worker_id), db_error);
    QM_TRY_MAP(stmt.bind(7, now), db_error);
    // The reopen form has no ?8, and only the live form has ?9. SQLite reports an error when a
    // parameter number the statement lacks is bound, so these conditions must follow the SQL
    // chosen above.
    if (!reopen) QM_TRY_MAP(stmt.bind(8, to_text(target)), db_error);
    if (!reopen && !is_terminal(target))
        QM_TRY_MAP(stmt.bind(9, to_running ? std::optional<std::string>("analyzing") : std::nullopt), db_error);
    const bool more = QM_TRY_MAP(stmt.step(), db_error);
    (void)more;
    // Must be read before another write runs on this connection, since the value belongs to the
    // latest change.
    const int64_t changed = conn.changes();
    if (changed == 1) {
        // The task sync needs the job as it now stands, because it works from the new state.
        const AnalysisJob updated = QM_TRY(load_analysis_job(conn, job.id, job.data_space_id));
        QM_TRY(sync_agent_task_with_job(conn, updated, clock));
        return updated;
    }
    // Zero rows does not always mean that the revision moved. A different worker, the fence or a
    // missing control operation also blocks the update, and the conflict can then carry two equal
    // numbers.
    const AnalysisJob now_job = QM_TRY(load_analysis_job(conn, job.id, job.data_space_id));
    return std::unexpected(PipelineError::revision_conflict(job.revision, now_job.revision));
}

// Unlike the general transition, this needs only the ids and the expected revision, not a job read
// beforehand. The checks and the change are one UPDATE, so of two workers claiming with the same
// revision just one gets the row.
std::expected<AnalysisJob, PipelineError> claim_analysis_job(db::Pool& pool, std::string_view job_id,
                                                             std::string_view data_space_id, int64_t expected_revision,
                                                             std::string_view worker_id, AnalysisPhase phase,
                                                             const core::Clock& clock) {
    if (core::trim(worker_id, core::is_space_tab_or_newline).empty() || expected_revision < 0)
        return std::unexpected(PipelineError::invalid_input("worker_id 不能为空且 expected_revision 不得为负数"));
    // The inner scope ends the transaction before the diagnosis below takes a connection from the
    // pool, so the write lock is not held during that read.
    std::optional<AnalysisJob> claimed;
    {
        auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), db_error);
        // Partial and failed are left out because those jobs go back to running through the reopen
        // form above. RETURNING hands back the changed row without a second query.
        auto stmt = QM_TRY_MAP(
            txn->prepare("UPDATE analysis_jobs SET state = 'running', phase = ?1, active_worker_id = ?2, "
                         "revision = revision + 1, updated_at = ?3, terminal_at = NULL WHERE id = ?4 "
                         "AND data_space_id = ?5 AND revision = ?6 AND state IN ('queued', 'paused', "
                         "'awaiting_provider') AND active_worker_id IS NULL RETURNING " +
                         std::string(kAnalysisJobColumns)),
            db_error);
        QM_TRY_MAP(stmt.bind(1, to_text(phase)), db_error);
        QM_TRY_MAP(stmt.bind(2, worker_id), db_error);
        QM_TRY_MAP(stmt.bind(3, core::now_rfc3339(clock)), db_error);
        QM_TRY_MAP(stmt.bind(4, job_id), db_error);
        QM_TRY_MAP(stmt.bind(5, data_space_id), db_error);
        QM_TRY_MAP(stmt.bind(6, expected_revision), db_error);
        claimed = QM_TRY(take_analysis_job_row(stmt));
        if (claimed) {
            // Runs before the commit: if the task cannot follow, the claim is undone as well.
            QM_TRY(sync_agent_task_with_job(txn.conn(), *claimed, clock));
            QM_TRY_MAP(txn.commit(), db_error);
            return std::move(*claimed);
        }
        // Dropped uncommitted: rolled back.
    }
    auto conn = QM_TRY_MAP(pool.acquire(), db_error);
    const AnalysisJob now = QM_TRY(load_analysis_job(conn.get(), job_id, data_space_id));
    // Tells apart why no row matched, in order: a moved revision, then a worker already bound, and
    // otherwise a state that cannot be claimed. With expected 2 and actual 3 the caller gets a
    // conflict even if a worker is bound too. The row is read after the rollback, so the answer
    // describes the job at that later moment.
    if (now.revision != expected_revision)
        return std::unexpected(PipelineError::revision_conflict(expected_revision, now.revision));
    if (now.active_worker_id) return std::unexpected(PipelineError::active_worker_conflict());
    return std::unexpected(PipelineError::invalid_transition());
}

}  // namespace qm::analysis_jobs
