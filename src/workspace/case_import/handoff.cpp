// The hand-off of an imported case to the analysis: create (or find again)
// the initial analysis job of the case's latest complete inventory, with its
// agent task and coverage units, and pass it to the analysis worker. Every
// id is derived from the inputs, so a repeat after a crash finds what the
// first attempt stored.
#include <fmt/format.h>

#include "agent/agent_store/tasks.h"
#include "case/analysis_jobs/job_claim.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "case/materials/inventory_scan.h"

namespace qm::case_import {

namespace {

using analysis_jobs::AnalysisJobState;
using Kind = CaseImportError::Kind;

// Stands before the scan id in the subject of an analysis event: "inventory-revision:abc" refers
// to scan "abc".
constexpr std::string_view kRevisionPrefix = "inventory-revision:";

// The operation name given here is what tells the failing steps of the hand-off apart, so each
// call site passes the name of its own step.
CaseImportError persistence(std::string_view operation, std::string_view text) {
    return report_case_import_persistence_failure(operation, text);
}

// Collects the source refs of files that can be processed and read but whose file identity is
// incomplete. The hand-off uses the list twice: to decide whether there is anything to analyse,
// and to write the job's pending coverage rows.
std::vector<std::string> deferred_unit_refs(const materials::InventoryRevision& scan) {
    std::vector<std::string> refs;
    for (const auto& item : scan.items) {
        if (item.handling_state != materials::HandlingState::processable ||
            item.access_state != materials::AccessState::accessible)
            continue;
        if (!materials::has_incomplete_file_identity(item)) continue;
        // An item without a source ref is left out, because the ref becomes the coverage row's
        // unit_ref.
        if (item.source_ref) refs.push_back(*item.source_ref);
    }
    return refs;
}

// Runs a counting query and returns its first column, with 0 when there is no row. A failed
// prepare or step comes back as an error, so callers can tell "none" from "could not look".
template <class... Args>
std::expected<int64_t, db::DbError> count_rows(db::Connection& conn, std::string_view sql, const Args&... args) {
    auto stmt = conn.query(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    auto step = stmt->step();
    if (!step) return std::unexpected(step.error());
    const int64_t n = *step ? stmt->column_int64(0) : 0;
    stmt->reset();
    return n;
}

}  // namespace

// Hashes the three inputs into one digest that both ids share. The zero bytes keep the field
// borders in the hash: without them "ab" + "c" and "a" + "bc" would both be hashed as "abc" and
// two cases could get the same job. Changing the order, the separator or the prefixes would make
// repeats miss the jobs already stored.
CaseImportIds derive_case_import_ids(std::string_view data_space_id, std::string_view case_file_id,
                                     std::string_view scan_id) {
    std::string material(data_space_id);
    material.push_back('\0');
    material += case_file_id;
    material.push_back('\0');
    material += scan_id;
    const std::string h = core::sha256_hex(material);
    return {"case-import-task-" + h, "case-import-job-" + h};
}

// Writes one required, pending coverage row for each ref, all with the same timestamp. The row id
// is random, so a repeat is recognised by space, job, unit ref and kind instead; a ref that is
// already there keeps its first row and its state.
std::expected<void, db::DbError> insert_deferred_coverage_items(db::Connection& txn, std::string_view data_space_id,
                                                                std::string_view job_id,
                                                                const std::vector<std::string>& unit_refs) {
    const std::string now = core::now_rfc3339();
    for (const auto& ref : unit_refs) {
        auto w = txn.execute(
            "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
            "state, required, reason_code, updated_at) VALUES (?1, ?2, ?3, NULL, ?4, 'source_view', 'pending', 1, "
            "'legacy_projection_deferred', ?5) ON CONFLICT(data_space_id, analysis_job_id, unit_ref, coverage_kind) "
            "DO NOTHING",
            core::new_uuid_v4(), std::string(data_space_id), std::string(job_id), ref, now);
        if (!w) return std::unexpected(w.error());
    }
    return {};
}

// Works inside the caller's transaction and does not commit. The task comes first because the job
// carries its id, and the coverage rows come last because they carry the job's. On an error the
// earlier rows are still in the transaction, so the caller must let it roll back.
std::expected<void, CaseImportError> create_initial_analysis_job(db::Connection& txn, const CaseImportIds& ids,
                                                                 std::string_view data_space_id,
                                                                 std::string_view case_file_id,
                                                                 std::string_view case_title,
                                                                 const materials::InventoryRevision& scan,
                                                                 const FrozenAnalysisAuthority& authority) {
    agent_store::NewAgentTask task;
    task.id = ids.task_id;
    task.data_space_id = std::string(data_space_id);
    task.title = "初次分析：" + std::string(case_title);
    if (auto t = agent_store::create_agent_task(txn, task); !t)
        return std::unexpected(persistence("outbox_recovery_task", t.error().text()));

    analysis_jobs::NewAnalysisJob job;
    job.id = ids.job_id;
    job.data_space_id = std::string(data_space_id);
    job.agent_task_id = ids.task_id;
    job.owner_kind = "case_file";
    job.owner_id = std::string(case_file_id);
    // Root and generation together tie the job to the inventory it was made from, so a later scan
    // of the same folder does not change what this job covers.
    job.material_root_id = scan.material_root_id;
    job.scan_generation = scan.scan_generation;
    job.goal = "initial_case_analysis";
    // The snapshots and the model are copied from the frozen authority, which fixes them for this
    // job at the time it is created.
    job.skill_set_snapshot_id = authority.skill_set_snapshot_id;
    job.capability_snapshot_id = authority.capability_snapshot_id;
    job.model = authority.model;
    if (auto j = analysis_jobs::insert_analysis_job(txn, job); !j)
        return std::unexpected(persistence("outbox_recovery_enqueue", j.error().text()));

    if (auto c = insert_deferred_coverage_items(txn, data_space_id, ids.job_id, deferred_unit_refs(scan)); !c)
        return std::unexpected(persistence("outbox_recovery_coverage", c.error().text()));
    return {};
}

// Decides what becomes of a stored job. With a ready provider it answers "queued" and writes
// nothing; otherwise it asks for admission with provider_ready false and accepts awaiting_provider
// as the one good outcome.
std::expected<std::string, CaseImportError> schedule_imported_analysis_job(
    db::Pool& pool, const analysis_jobs::CredentialLookup& broker, const FrozenAnalysisAuthority& authority,
    const analysis_jobs::AnalysisJob& job, std::string_view worker_id) {
    if (authority.provider_ready) return std::string("queued");
    analysis_jobs::AnalysisJobScheduleRequest request;
    request.job_id = job.id;
    request.data_space_id = job.data_space_id;
    request.worker_id = std::string(worker_id);
    // The job must have been read from the database after it was stored, since its revision goes
    // into the request as the expected one.
    request.expected_job_revision = job.revision;
    auto& a = request.activation;
    a.provider_id = authority.provider_id;
    a.model_id = authority.model_id;
    a.capability_snapshot_id = authority.capability_snapshot_id;
    a.provider_ready = false;
    // The activation revision is at least 1: no credential or revision 0 gives 1, while revision 7
    // stays 7. The credential_revision set below is passed on as it is.
    a.activation_revision = authority.credential ? std::max<int64_t>(authority.credential->revision, 1) : 1;
    if (authority.credential) {
        a.credential_authority = authority.credential->authority;
        a.credential_authority_ref = authority.credential->authority_ref;
        a.credential_handle = authority.credential->handle;
        a.credential_revision = authority.credential->revision;
    }
    // Without a broker the lookup answers "no credential status" as a successful result, so
    // admission gets a callable function and not an empty one.
    const analysis_jobs::CredentialLookup lookup =
        broker ? broker
               : analysis_jobs::CredentialLookup(
                     [](std::string_view) -> std::expected<std::optional<analysis_jobs::CredentialStatus>, std::string> {
                         return std::optional<analysis_jobs::CredentialStatus>();
                     });
    auto outcome = analysis_jobs::admit_analysis_job_run(request, pool, lookup);
    if (!outcome) return std::unexpected(persistence("outbox_recovery_schedule", outcome.error().text()));
    using D = analysis_jobs::AdmissionDisposition;
    // The provider was declared not ready, so a started, deferred, paused or cancelled job
    // contradicts the request and becomes an error.
    switch (outcome->disposition) {
        case D::awaiting_provider: return std::string("awaiting_provider");
        case D::started: return std::unexpected(persistence("outbox_recovery_schedule", "unexpected decision: Running"));
        case D::deferred:
            return std::unexpected(persistence("outbox_recovery_schedule", "unexpected decision: MigrationWorkerBusy"));
        case D::paused: return std::unexpected(persistence("outbox_recovery_schedule", "unexpected decision: Paused"));
        case D::cancelled: return std::unexpected(persistence("outbox_recovery_schedule", "unexpected decision: Cancelled"));
    }
    return std::unexpected(persistence("outbox_recovery_schedule", "unexpected decision"));
}

// Goes from the event to a stored job in this order: check the subject, load the latest complete
// inventory, stop if there is nothing to do, get an authority, create or reload the job, then wake
// the worker or schedule the job. Success does not imply that a job exists: a case without a
// complete inventory or without readable material also returns success, which lets the event be
// closed.
std::expected<void, CaseImportError> hand_off_initial_analysis(const CaseImportDispatchContext& context,
                                                               const analysis_jobs::CaseWorkflowEvent& event) {
    const std::string_view subject = event.subject_ref;
    if (!subject.starts_with(kRevisionPrefix)) return std::unexpected(CaseImportError::of(Kind::scope_invalid));
    const std::string revision_id(subject.substr(kRevisionPrefix.size()));
    if (!context.database) return std::unexpected(persistence("outbox_recovery_inventory", "no database"));
    auto& database = *context.database;
    const std::string& space = event.data_space_id;
    const std::string& case_id = event.case_file_id;

    std::optional<materials::LoadedInventory> latest;
    {
        // The connection lives in a block of its own, so it is not held while the authority is
        // frozen or the write transaction runs.
        auto conn = database.pool().acquire();
        if (!conn) return std::unexpected(persistence("outbox_recovery_inventory", conn.error().text()));
        auto n = count_rows(conn->get(),
                            "SELECT count(*) FROM material_inventory_scans WHERE id = ? AND data_space_id = ? AND "
                            "case_file_id = ?",
                            revision_id, space, case_id);
        if (!n) return std::unexpected(persistence("outbox_recovery_inventory", n.error().text()));
        // Confirms that the event's revision belongs to this space and case. The id is used for
        // this check alone; the inventory the job is built from is the latest complete one, loaded
        // next, which may be newer.
        if (*n != 1)
            return std::unexpected(
                persistence("outbox_recovery_inventory", "analysis event references an unknown inventory revision"));
        auto loaded = materials::load_latest_complete_inventory_scan(conn->get(), space, case_id);
        if (!loaded) return std::unexpected(persistence("outbox_recovery_inventory", loaded.error().text()));
        latest = std::move(*loaded);
    }
    if (!latest) return {};
    const materials::InventoryRevision& scan = latest->revision;
    // The ids come from the inventory that was loaded and not from the event, so two events that
    // lead to the same inventory meet at the same job.
    const CaseImportIds ids = derive_case_import_ids(space, case_id, scan.revision_id);
    const std::vector<std::string> deferred = deferred_unit_refs(scan);

    std::string title;
    {
        auto conn = database.pool().acquire();
        if (!conn) return std::unexpected(persistence("outbox_recovery_load_job", conn.error().text()));
        // The stored state is looked at before an authority is needed, so a repeated event for a
        // finished job ends here even when no runtime is available.
        auto stmt = conn->get().prepare("SELECT state FROM analysis_jobs WHERE id = ? AND data_space_id = ? LIMIT 1");
        if (!stmt) return std::unexpected(persistence("outbox_recovery_load_job", stmt.error().text()));
        stmt->bind(1, ids.job_id);
        stmt->bind(2, space);
        auto step = stmt->step();
        if (!step) return std::unexpected(persistence("outbox_recovery_load_job", step.error().text()));
        if (*step) {
            auto state = analysis_jobs::parse_analysis_job_state(stmt->column_text(0));
            stmt->reset();
            // A state text that does not parse is an error. Treating it as "no job" would lead on
            // to creating one under an id that is taken.
            if (!state) return std::unexpected(persistence("outbox_recovery_load_job", state.error()));
            // A job that exists but is not finished goes on, so a repeat after a crash still gets
            // its wake-up or its scheduling.
            if (analysis_jobs::is_terminal(*state)) return {};
        } else {
            stmt->reset();
        }

        auto eligible = count_rows(conn->get(),
                                   "SELECT count(*) FROM prelink_material_observations WHERE data_space_id = ? AND "
                                   "material_root_id = ? AND scan_generation = ? AND access_state = 'accessible'",
                                   space, scan.material_root_id, scan.scan_generation);
        if (!eligible) return std::unexpected(persistence("analysis_inventory_eligibility", eligible.error().text()));
        // One accessible observation or one deferred ref is enough. With 0 observations and 2
        // deferred refs the job is created; with neither, the event is done without a job.
        if (*eligible < 1 && deferred.empty()) return {};
    }

    // The authority: the import command's own, else a fresh freeze.
    std::shared_ptr<const AnalysisAuthority> authority;
    analysis_jobs::CredentialLookup broker;
    // An inline authority needs the broker that came with it; without one the hand-off fails and
    // does not turn to the durable resolver.
    if (context.inline_authority && context.inline_authority->available()) {
        if (!context.inline_broker) return std::unexpected(persistence("outbox_analysis_authority", "missing inline broker"));
        authority = context.inline_authority;
        broker = context.inline_broker;
    } else {
        if (!context.durable_authority_resolver)
            return std::unexpected(
                persistence("outbox_analysis_authority", "durable analysis request has no authority resolver"));
        authority = std::make_shared<AnalysisAuthority>(context.durable_authority_resolver->freeze(space));
        // This has an error kind of its own, apart from the persistence failures, because the
        // database did nothing wrong: a later attempt can succeed once a runtime is there.
        if (!authority->available()) return std::unexpected(CaseImportError::of(Kind::analysis_authority_unavailable));
        broker = context.durable_authority_resolver->credential_broker();
    }
    // Refers into the object that authority points to, so authority must not be reset or
    // reassigned while frozen is in use, which is to the end of the function.
    const FrozenAnalysisAuthority& frozen = *authority->frozen;

    {
        auto conn = database.pool().acquire();
        if (!conn) return std::unexpected(persistence("outbox_recovery_case", conn.error().text()));
        auto stmt = conn->get().prepare("SELECT title FROM case_files WHERE id = ? AND data_space_id = ?");
        if (!stmt) return std::unexpected(persistence("outbox_recovery_case", stmt.error().text()));
        stmt->bind(1, case_id);
        stmt->bind(2, space);
        auto step = stmt->step();
        if (!step) return std::unexpected(persistence("outbox_recovery_case", step.error().text()));
        if (!*step) return std::unexpected(persistence("outbox_recovery_case", "case file not found"));
        title = stmt->column_text(0);
        stmt->reset();
    }

    // Loads the job on a fresh connection. With not_found_is_none a missing job is an empty
    // optional; without it a missing job is an error, so a success then holds a job and may be
    // dereferenced unchecked.
    auto load = [&](std::string_view operation, bool not_found_is_none)
        -> std::expected<std::optional<analysis_jobs::AnalysisJob>, CaseImportError> {
        auto conn = database.pool().acquire();
        if (!conn) return std::unexpected(persistence(operation, conn.error().text()));
        auto job = analysis_jobs::load_analysis_job(conn->get(), ids.job_id, space);
        if (job) return std::optional<analysis_jobs::AnalysisJob>(std::move(*job));
        if (not_found_is_none && job.error().kind == materials::PipelineError::Kind::NotFound)
            return std::optional<analysis_jobs::AnalysisJob>();
        return std::unexpected(persistence(operation, job.error().text()));
    };

    auto existing = load("outbox_recovery_load_job", true);
    if (!existing) return std::unexpected(existing.error());
    std::optional<analysis_jobs::AnalysisJob> job = std::move(*existing);
    if (!job) {
        bool created_elsewhere = false;
        std::optional<CaseImportError> creation_failure;
        {
            // An immediate transaction takes the write lock at its start, so no other writer can
            // add the job between the count below and the insert. The load above ran without that
            // lock, which is why the check is repeated.
            auto txn = db::begin_immediate_transaction(database);
            if (!txn) return std::unexpected(persistence("outbox_recovery_job_begin", txn.error().text()));
            auto n = count_rows(txn->conn(), "SELECT count(*) FROM analysis_jobs WHERE id = ? AND data_space_id = ?",
                                ids.job_id, space);
            if (!n) return std::unexpected(persistence("outbox_recovery_reload_job", n.error().text()));
            // Another worker stored the job after the load above. Nothing is written here and the
            // transaction ends uncommitted; the job is read back below.
            if (*n > 0) {
                created_elsewhere = true;
            } else if (auto c = create_initial_analysis_job(txn->conn(), ids, space, case_id, title, scan, frozen); !c) {
                creation_failure = c.error();
            } else if (auto commit = txn->commit(); !commit) {
                return std::unexpected(persistence("outbox_recovery_job_commit", commit.error().text()));
            }
        }  // an uncommitted transaction rolls back here
        // A failed creation may still mean that the job is there, so it is looked up once more. If
        // it is not found or the lookup fails, the creation's error is returned, since that one
        // names the cause.
        if (creation_failure) {
            auto again = load("outbox_recovery_reload_job", true);
            if (!again || !*again) return std::unexpected(*creation_failure);
            job = std::move(**again);
        } else {
            (void)created_elsewhere;
            // Reached after this call's own commit and after finding another worker's job. Reading
            // the row back supplies the stored revision that scheduling needs.
            auto reloaded = load("outbox_recovery_reload_job", false);
            if (!reloaded) return std::unexpected(reloaded.error());
            job = std::move(**reloaded);
        }
    }

    // The job already lies queued in the database, so the wake-up just saves waiting and a context
    // without one is no error.
    if (frozen.provider_ready) {
        if (context.analysis_wakeup) context.analysis_wakeup();
        return {};
    }
    // With an unready provider the job is moved to awaiting_provider. An error here comes after
    // the commit, so the job stays stored and a repeated event finds it by its derived id.
    auto status = schedule_imported_analysis_job(database.pool(), broker, frozen, *job, kCaseImportWorkerId);
    if (!status) return std::unexpected(status.error());
    return {};
}

}  // namespace qm::case_import
