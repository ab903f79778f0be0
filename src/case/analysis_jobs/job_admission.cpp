/*
 * Decides whether one analysis job may run now and records the decision. A request passes through
 * request shape, current revision and cancel requests, then has its activation compared with the
 * capability frozen for the job, and last its credential confirmed by the store. Those reads
 * happen outside the final write transaction, so that transaction loads the job again and repeats
 * the revision and cancel checks before it changes the state. State changes and the checkpoint
 * that goes with them commit together. Errors leave as either a pipeline error or a credential
 * store message.
 */
#include "case/analysis_jobs/job_admission.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "case/analysis_jobs/job_claim_stop.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::analysis_jobs {

namespace {

PipelineError db_error(const db::DbError& e) { return PipelineError::database(e); }

bool blank(std::string_view s) { return core::is_blank(s, core::is_ascii_whitespace); }

using Outcome = std::expected<AdmissionOutcome, AnalysisJobScheduleError>;
AnalysisJobScheduleError wrap(PipelineError e) { return {std::move(e), {}}; }


// Full binding confirmed by the store; a bare authority or an unknown,
// revised, unavailable or expired credential is not usable.
std::expected<bool, AnalysisJobScheduleError> provider_usable(const ScheduleActivation& a,
                                                              const CredentialLookup& credentials,
                                                              const core::Clock& clock) {
    if (!a.provider_ready) return false;
    // With no credential field set there is nothing to confirm, so provider_ready alone decides
    // and the store is not asked.
    if (!a.credential_authority && !a.credential_authority_ref && !a.credential_handle && !a.credential_revision)
        return true;
    if (!a.credential_handle || !a.credential_revision) return false;
    if (!credentials) return false;
    auto found = credentials(*a.credential_handle);
    // A failing store is an error, not an unusable provider: pipeline stays unset so that text()
    // reports the store's message, and the job is left as it was.
    if (!found) return std::unexpected(AnalysisJobScheduleError{std::nullopt, found.error()});
    if (!*found) return false;
    const CredentialStatus& c = **found;
    if (c.revision != *a.credential_revision || !c.ready || !c.available) return false;
    // The bound is inclusive, so a credential that expires exactly at clock.now() is already
    // unusable.
    if (c.expires_at && *c.expires_at <= clock.now()) return false;
    // Both dereferences rely on validate_schedule_activation having run first: it accepts a handle
    // with a revision only when authority and reference are present too.
    return c.authority == *a.credential_authority && c.authority_ref == *a.credential_authority_ref;
}

}  // namespace

std::string AnalysisJobScheduleError::text() const {
    if (pipeline) return pipeline->text();
    return "读取 CredentialMetadataStore 失败：" + store_message;
}

std::expected<void, PipelineError> validate_schedule_request(const AnalysisJobScheduleRequest& r) {
    if (blank(r.job_id) || blank(r.worker_id) || r.expected_job_revision < 0)
        return std::unexpected(PipelineError::invalid_input("AnalysisJob schedule request 缺少 job revision/worker 身份"));
    return {};
}

std::expected<void, PipelineError> validate_schedule_activation(const ScheduleActivation& a) {
    if (a.activation_revision <= 0 || blank(a.provider_id) || blank(a.model_id) || blank(a.capability_snapshot_id))
        return std::unexpected(PipelineError::invalid_input("AnalysisJob schedule request 缺少 activation 身份"));
    const bool authority = a.credential_authority.has_value() && a.credential_authority_ref.has_value();
    const bool any_authority = a.credential_authority.has_value() || a.credential_authority_ref.has_value();
    const bool none = !any_authority && !a.credential_handle && !a.credential_revision;
    const bool bare = authority && !a.credential_handle && !a.credential_revision;
    const bool full = authority && a.credential_handle && a.credential_revision && core::is_uuid(*a.credential_handle);
    // Three shapes pass: no credential fields, authority with reference only, or all four with a
    // UUID handle. A handle alone makes none, bare and full false and is refused, as is a full set
    // whose handle is not a UUID.
    if (!none && !bare && !full)
        return std::unexpected(
            PipelineError::invalid_input("activation credential authority/handle/revision 必须同时存在"));
    return {};
}

CheckpointCapability checkpoint_capability_from_activation(const ScheduleActivation& a) {
    // A bare authority leaves no trace here: without handle and revision the result equals that of
    // an activation with no credentials.
    CheckpointCapability c{a.capability_snapshot_id, a.provider_id, a.model_id, std::nullopt, a.credential_revision};
    if (a.credential_handle) c.credential_handle = core::parse_uuid(*a.credential_handle);
    return c;
}

std::expected<void, PipelineError> check_activation_matches_frozen_capability(db::Pool& pool, std::string_view job_id,
                                                                              std::string_view data_space_id,
                                                                              const ScheduleActivation& a) {
    auto conn = QM_TRY_MAP(pool.acquire(), db_error);
    auto stmt = QM_TRY_MAP(
        conn->prepare("SELECT c.model_capability_json FROM analysis_jobs j JOIN capability_snapshots c "
                      "ON c.id = j.capability_snapshot_id AND c.data_space_id = j.data_space_id "
                      "WHERE j.id = ?1 AND j.data_space_id = ?2 AND j.capability_snapshot_id = ?3 "
                      "AND j.provider_id = ?4 AND j.model_id = ?5"),
        db_error);
    QM_TRY_MAP(stmt.bind(1, job_id), db_error);
    QM_TRY_MAP(stmt.bind(2, data_space_id), db_error);
    QM_TRY_MAP(stmt.bind(3, a.capability_snapshot_id), db_error);
    QM_TRY_MAP(stmt.bind(4, a.provider_id), db_error);
    QM_TRY_MAP(stmt.bind(5, a.model_id), db_error);
    // The join yields a row only if the job's own snapshot, provider and model ids all equal the
    // activation's, so a wrong model id and a missing job both end here.
    if (!QM_TRY_MAP(stmt.step(), db_error))
        return std::unexpected(PipelineError::corrupt("activation 与 AnalysisJob 入队时冻结的 capability 不一致"));
    nlohmann::json value;
    try {
        value = nlohmann::json::parse(stmt.column_text(0));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(PipelineError::serialization(e.what()));
    }
    const auto text_is = [&](const char* key, const std::string& want) {
        // The order matters: operator[] throws on a JSON string or number and would insert a null
        // for a missing key, so both cases are ruled out before it is used.
        return value.is_object() && value.contains(key) && value[key].is_string() &&
               value[key].get<std::string>() == want;
    };
    if (!text_is("provider_id", a.provider_id) || !text_is("model_id", a.model_id))
        return std::unexpected(PipelineError::corrupt("activation provider/model 与 capability snapshot 不一致"));
    return {};
}

Outcome admit_analysis_job_run(const AnalysisJobScheduleRequest& request, db::Pool& pool,
                               const CredentialLookup& credentials, const core::Clock& clock) {
    using S = AnalysisJobState;
    if (auto v = validate_schedule_request(request); !v) return std::unexpected(wrap(v.error()));
    AnalysisJob job;
    {
        // The block ends the connection's lifetime before later steps acquire their own from the
        // same pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(wrap(db_error(conn.error())));
        auto read = fetch_analysis_job(conn->get(), request.job_id, request.data_space_id);
        if (!read) return std::unexpected(wrap(read.error()));
        job = std::move(*read);
    }
    // Compared before the state is looked at, so a caller with a stale revision gets a conflict
    // even when the job is already cancelled.
    if (job.revision != request.expected_job_revision)
        return std::unexpected(wrap(PipelineError::revision_conflict(request.expected_job_revision, job.revision)));
    if (job.state == S::cancelled) return AdmissionOutcome{job, std::nullopt, AdmissionDisposition::cancelled};
    const bool reopenable = job.state == S::partial || job.state == S::failed;
    if (job.state == S::succeeded || (reopenable && !request.resume_allowed))
        return std::unexpected(wrap(PipelineError::invalid_transition()));

    int64_t requests = 0;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(wrap(db_error(conn.error())));
        auto n = count_cancel_requests(conn->get(), job);
        if (!n) return std::unexpected(wrap(n.error()));
        requests = *n;
    }
    if (requests == 1) {
        std::optional<CheckpointCapability> binding;
        // Only for a queued job is the activation validated and passed on as a binding. In the
        // other states a malformed activation does not block the cancel.
        if (job.state == S::queued) {
            if (auto v = validate_schedule_activation(request.activation); !v) return std::unexpected(wrap(v.error()));
            if (auto v = check_activation_matches_frozen_capability(pool, job.id, job.data_space_id, request.activation);
                !v)
                return std::unexpected(wrap(v.error()));
            binding = checkpoint_capability_from_activation(request.activation);
        }
        std::optional<std::string> worker;
        if (job.state == S::running) {
            if (!job.active_worker_id) return std::unexpected(wrap(PipelineError::active_worker_conflict()));
            worker = job.active_worker_id;
        }
        auto r = cancel_analysis_job_at_revision(pool, job.data_space_id, job.id, request.expected_job_revision, worker,
                                                 binding, clock);
        if (!r) return std::unexpected(wrap(r.error()));
        return AdmissionOutcome{std::move(r->job), std::move(r->checkpoint), AdmissionDisposition::cancelled};
    }
    // Placed after the cancel check so that a paused job with a cancel request is cancelled even
    // without resume_allowed.
    if (job.state == S::paused && !request.resume_allowed)
        return AdmissionOutcome{job, std::nullopt, AdmissionDisposition::paused};

    if (auto v = validate_schedule_activation(request.activation); !v) return std::unexpected(wrap(v.error()));
    if (auto v = check_activation_matches_frozen_capability(pool, job.id, job.data_space_id, request.activation); !v)
        return std::unexpected(wrap(v.error()));
    const CheckpointCapability binding = checkpoint_capability_from_activation(request.activation);
    // The store is asked before the write transaction opens, so a slow lookup does not prolong
    // that transaction.
    auto usable_r = provider_usable(request.activation, credentials, clock);
    if (!usable_r) return std::unexpected(usable_r.error());
    const bool usable = *usable_r;

    // An empty active_worker_id compares unequal to any string, so a running job without a worker
    // is refused too.
    if (job.state == S::running && job.active_worker_id != request.worker_id)
        return std::unexpected(wrap(PipelineError::active_worker_conflict()));
    // Returns without writing, so repeated attempts against an unready provider add neither
    // revisions nor checkpoints.
    if (job.state == S::awaiting_provider && !usable)
        return AdmissionOutcome{job, std::nullopt, AdmissionDisposition::awaiting_provider};

    // Everything from here is one write transaction; an early return drops
    // (rolls back) it.
    auto body = [&](db::Connection& conn) -> std::expected<std::pair<AdmissionOutcome, bool>, PipelineError> {
        const bool migration = job.goal == to_text(AnalysisJobGoal::migration_reanalysis);
        if (migration) {
            // Writing the row first serialises admissions of this goal.
            const int64_t touched = QM_TRY_MAP(
                conn.execute("UPDATE analysis_jobs SET updated_at = updated_at WHERE id = ?1 AND data_space_id = ?2 "
                             "AND goal = 'migration_reanalysis'",
                             job.id, job.data_space_id),
                db_error);
            if (touched != 1) return std::unexpected(PipelineError::not_found());
        }
        AnalysisJob current = QM_TRY(load_analysis_job(conn, job.id, job.data_space_id));
        // The first read happened outside this transaction, so another admission may have moved
        // the job since; the mismatch stops this one from acting on old state.
        if (current.revision != request.expected_job_revision)
            return std::unexpected(PipelineError::revision_conflict(request.expected_job_revision, current.revision));
        // Catches a cancel request that arrived after the first count. Unlike the earlier path,
        // this one passes the binding in every state, because the activation has been validated by
        // now.
        if (QM_TRY(count_cancel_requests(conn, current)) == 1) {
            if (current.state == S::running && !current.active_worker_id)
                return std::unexpected(PipelineError::active_worker_conflict());
            std::optional<std::string> worker;
            if (current.state == S::running) worker = current.active_worker_id;
            StoppedAnalysisJob s = QM_TRY(cancel_analysis_job(conn, current, worker, binding, clock));
            return std::pair{AdmissionOutcome{std::move(s.job), std::move(s.checkpoint), AdmissionDisposition::cancelled},
                             true};
        }
        AdmissionDisposition disposition = AdmissionDisposition::started;
        if (usable) {
            // A migration job that is already running holds the slot itself, so it skips the
            // count. A job that will only wait for its provider does not need the slot and is not
            // deferred.
            if (migration && current.state != S::running) {
                // Apart from leaving out this job, the count has no data space filter, so a
                // migration running in one space defers those in the others.
                auto n = QM_TRY_MAP(conn.prepare("SELECT count(*) FROM analysis_jobs WHERE state = 'running' "
                                                 "AND goal = 'migration_reanalysis' AND NOT (id = ?1 AND data_space_id = ?2)"),
                                    db_error);
                QM_TRY_MAP(n.bind(1, current.id), db_error);
                QM_TRY_MAP(n.bind(2, current.data_space_id), db_error);
                QM_TRY_MAP(n.step_row(), db_error);
                if (n.column_int64(0) > 0)
                    return std::pair{AdmissionOutcome{current, std::nullopt, AdmissionDisposition::deferred}, false};
            }
            if (current.state == S::running) {
                if (current.active_worker_id != request.worker_id)
                    return std::unexpected(PipelineError::active_worker_conflict());
            } else {
                current = QM_TRY(transition_analysis_job_state(conn, current, S::running, request.worker_id, clock));
            }
        } else {
            // A job passes through running on its way to awaiting_provider, which takes two
            // revisions: a new job goes from 0 to 1 to 2. Both steps share one transaction, so the
            // running state in between is not committed on its own. A job already running takes
            // only the second step.
            if (current.state != S::running)
                current = QM_TRY(transition_analysis_job_state(conn, current, S::running, request.worker_id, clock));
            current = QM_TRY(transition_analysis_job_state(conn, current, S::awaiting_provider, std::nullopt, clock));
            disposition = AdmissionDisposition::awaiting_provider;
        }
        // Written after the transitions so that it is built from the job's final state and
        // revision. A running job readmitted by its own worker skips the transitions and gains
        // only this checkpoint.
        AnalysisCheckpoint cp = QM_TRY(write_analysis_checkpoint(conn, current, binding, clock));
        return std::pair{AdmissionOutcome{std::move(current), std::move(cp), disposition}, true};
    };

    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(wrap(db_error(txn.error())));
    auto result = body(txn->conn());
    if (!result) return std::unexpected(wrap(result.error()));
    // The flag is false only for a deferred job: its outcome is a success, but the transaction is
    // dropped uncommitted.
    if (result->second) {
        if (auto c = txn->commit(); !c) return std::unexpected(wrap(db_error(c.error())));
    }
    return std::move(result->first);
}

}  // namespace qm::analysis_jobs
