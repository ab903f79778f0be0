// The reporter round as the analysis worker drives it: prepare (freeze the
// catalog, bind the session, pick the reporter, decide the round), then
// hand the prepared round to the runner that supervises the agent.
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/material_rescan/material_rescan.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/reporter.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/sessions.h"

namespace qm::overview_reporter {

namespace {

// Runs a query with exactly two text parameters and returns the first column of the first row. A
// failed connection, prepare, bind or step, a missing row and a NULL all give an empty optional,
// so use it only where a value that could not be read may be treated as absent.
std::optional<std::string> read_optional_text(db::Pool& pool, std::string_view sql, std::string_view a,
                                              std::string_view b) {
    auto conn = pool.acquire();
    if (!conn) return std::nullopt;
    auto st = (*conn)->prepare(sql);
    if (!st || !st->bind(1, a) || !st->bind(2, b)) return std::nullopt;
    auto step = st->step();
    if (!step || !*step) return std::nullopt;
    return st->column_optional_text(0);
}

}  // namespace

// Runs once when the worker asks for a decision and again when the round starts. The steps build
// on each other: the catalog gives the case id and source set, the decision needs the catalog, and
// the tool grant needs the decision.
ManagerResult<PreparedRound> prepare_case_overview_report_round(db::Pool& pool,
                                                                const std::filesystem::path& source_views_dir,
                                                                const analysis_worker::AnalysisJob& job,
                                                                const core::Clock& clock) {
    PreparedRound round;
    round.catalog = QM_TRY(freeze_case_overview_material_catalog(pool, source_views_dir, job.data_space_id, job.id));
    round.session = QM_TRY(
        ensure_reporter_session(pool, job.data_space_id, job.id, round.catalog.source_set_id));
    // An archived or unclassified case gives an empty classification, which is passed on as it is
    // when the reporter identity is picked.
    const auto classification = read_optional_text(
        pool, "SELECT primary_classification FROM case_files WHERE data_space_id = ?1 AND id = ?2 AND archived_at IS NULL",
        job.data_space_id, round.catalog.case_id);
    round.assistant_id = std::string(case_overview_reporter_identity(classification));
    // Unlike the refill's own lookup of the workspace, a database error here does not stop the
    // round; it leaves the workspace empty.
    round.workspace_id = read_optional_text(
        pool,
        "SELECT id FROM workbench_workspaces WHERE data_space_id = ?1 AND scope_kind = 'case' AND case_id = ?2 "
        "AND archived_at IS NULL ORDER BY updated_at DESC, id LIMIT 1",
        job.data_space_id, round.catalog.case_id);
    // New on each call, so the preparation for the decision and the one for the run have different
    // round ids. The execution grant's entries carry this id as their reference.
    round.round_id = core::new_uuid_v4();
    round.decision = decide_case_overview_round(pool, job.data_space_id, round.catalog.case_id, round.catalog);
    // Only an incremental decision asks for the incremental grant; a full round and one without a
    // model call both pass false.
    round.tool_grant = round_tool_grant(round.decision.kind == OverviewRoundDecision::Kind::Incremental);
    round.expires_at = clock.now() + kReporterRoundLifetime;
    return round;
}

// Writes one entry for each granted tool and repeats the run, job, case and source set in every
// entry, so two tools give two entries that differ only in the tool name. An empty tool list gives
// a grant without entries, which check_reporter_execution_grant refuses.
ReporterExecutionGrant reporter_execution_grant(const PreparedRound& round, const ReporterRuntimeBinding& binding,
                                                const JobSourceSetAuthorization& authorization) {
    ReporterExecutionGrant grant;
    grant.capability_snapshot_id = binding.capability_snapshot_id;
    grant.run_id = binding.run_id;
    grant.expires_at = round.expires_at;
    for (const auto& tool : round.tool_grant) {
        ReporterGrantEntry e;
        // Both the kind and the flag are set because the check below requires both.
        e.kind = ReporterGrantEntry::Kind::Exact;
        e.exact = true;
        e.tool = tool;
        e.run_id = binding.run_id;
        e.material_job_id = binding.material_job_id;
        e.case_id = authorization.case_id;
        e.workspace_id = authorization.workspace_id;
        e.material_root_id = authorization.material_root_id;
        e.source_set_id = authorization.source_set_id;
        e.catalog_manifest_sha256 = authorization.catalog_manifest_sha256;
        // The round id ties the entry to this preparation; the check compares it with the
        // reference it is given.
        e.reference = round.round_id;
        grant.entries.push_back(std::move(e));
    }
    return grant;
}

// Compares the grant's own fields first, then each entry, against the binding and the
// authorization. One mismatch refuses the whole grant with a single text that does not say which
// field differed. A grant expiring exactly at `now` is already refused, since the expiry must be
// later.
std::expected<void, std::string> check_reporter_execution_grant(const ReporterExecutionGrant& grant,
                                                                const ReporterRuntimeBinding& binding,
                                                                const JobSourceSetAuthorization& authorization,
                                                                std::string_view reference, core::SystemTime now) {
    // A blank reference or a grant without entries closes over nothing.
    bool closed = !core::is_blank(reference) && !grant.entries.empty() &&
                  grant.capability_snapshot_id == binding.capability_snapshot_id && grant.run_id == binding.run_id &&
                  grant.expires_at > now;
    // The flag can only go from true to false, so a later matching entry cannot make up for an
    // earlier mismatch.
    for (const auto& e : grant.entries)
        closed = closed && e.kind == ReporterGrantEntry::Kind::Exact && e.exact && e.run_id == binding.run_id &&
                 e.material_job_id == binding.material_job_id && e.case_id == authorization.case_id &&
                 e.workspace_id == authorization.workspace_id && e.material_root_id == authorization.material_root_id &&
                 e.source_set_id == authorization.source_set_id &&
                 e.catalog_manifest_sha256 == authorization.catalog_manifest_sha256 && e.reference == reference;
    if (!closed) return std::unexpected(std::string("Reporter typed ExecutionGrant 与 JobSourceSet 不闭合"));
    return {};
}

namespace {

// Serves the worker in two separate calls, first the decision and then the run. No prepared round
// is kept between them: each call prepares its own, and the only member is the set of services.
class Reporter final : public analysis_worker::CaseOverviewReporter {
public:
    explicit Reporter(ReporterServices services) : services_(std::move(services)) {}

    std::expected<analysis_worker::RoundDecision, analysis_worker::AnalysisWorkerError> decide_case_overview_round(
        const analysis_worker::JobRunContext& run) override {
        auto round = prepare_case_overview_report_round(services_.database->pool(), services_.source_views_dir, run.job);
        if (!round) return std::unexpected(analysis_worker::AnalysisWorkerError::execution(round.error().text()));
        analysis_worker::RoundDecision d;
        // Translates the round's decision into the worker's terms. Only an incremental round
        // carries a base report version, taken from its plan, which must therefore be present;
        // NoModelCall becomes PathOnly.
        switch (round->decision.kind) {
            case OverviewRoundDecision::Kind::Full: d.kind = analysis_worker::RoundDecision::Kind::Full; break;
            case OverviewRoundDecision::Kind::Incremental:
                d.kind = analysis_worker::RoundDecision::Kind::Incremental;
                d.base_report_version_id = round->decision.plan->base.report_version_id;
                break;
            case OverviewRoundDecision::Kind::NoModelCall:
                d.kind = analysis_worker::RoundDecision::Kind::PathOnly;
                break;
        }
        return d;
    }

    // The rescan's proof that only paths changed since the report; it writes
    // its receipt and makes the head current in the worker's transaction.
    // The re-analysis's own rescan usually got there first: a head that a
    // path-only receipt of the job's generation made current, and that has
    // not changed since, is the same proof, so the job closes on it rather
    // than paying for a model round over an already current report.
    std::expected<bool, std::string> restore_path_only_report_head(db::Connection& txn,
                                                                   const analysis_worker::JobRunContext& run,
                                                                   const analysis_worker::RoundDecision&) override {
        // For other kinds of owner the owner id is not a case id, so the lookups below would not
        // apply. False tells the worker that the head was not restored.
        if (run.job.owner_kind != "case_file") return false;
        auto restored = material_rescan::restore_path_only_report_head(
            txn, run.job.data_space_id, run.job.owner_id, run.job.material_root_id, core::now_rfc3339());
        // Returns both an error and a success at once. Only a clean "not restored" goes on to ask
        // whether an earlier receipt already holds.
        if (!restored || *restored) return restored;
        return material_rescan::path_only_receipt_holds(txn, run.job.data_space_id, run.job.owner_id,
                                                        run.job.material_root_id, run.job.scan_generation);
    }

    std::expected<analysis_worker::ReportWriteReceipt, std::string> run_case_overview_round(
        const analysis_worker::JobRunContext& run, const analysis_worker::RoundDecision& decision,
        const core::CancelToken& stop) override {
        // Checked before the preparation so that a stopped job does no catalog or session work.
        // From then on the runner receives the token.
        if (stop.is_cancelled()) return std::unexpected(std::string("案件总览 Reporter 已停止"));
        // Every frozen decision is taken again: the catalog and the session
        // come back unchanged when nothing moved, and a change refuses.
        auto round = prepare_case_overview_report_round(services_.database->pool(), services_.source_views_dir, run.job);
        if (!round) return std::unexpected(round.error().text());
        // The override goes one way only. If the worker asks for Full and the new decision is
        // NoModelCall or Incremental, the round becomes Full; if the worker asked for something
        // else, the new decision stands, even when it differs.
        if (decision.kind == analysis_worker::RoundDecision::Kind::Full &&
            round->decision.kind != OverviewRoundDecision::Kind::Full) {
            // The worker asked for a full round (a path-only round it could
            // not close): read everything.
            round->decision = OverviewRoundDecision{OverviewRoundDecision::Kind::Full, "path_only_fallback", std::nullopt};
            // The grant was derived from the decision just replaced. Without this line a round
            // that had come out incremental would keep the incremental tools while being run as a
            // full one.
            round->tool_grant = round_tool_grant(false);
        }
        // Only the run needs a runner, so a reporter built without one can still answer the
        // decision and the path-only call.
        if (!services_.runner) return std::unexpected(std::string("案件总览 Reporter 运行时不可用"));
        return services_.runner(run, *round, stop);
    }

private:
    ReporterServices services_;
};

}  // namespace

std::shared_ptr<analysis_worker::CaseOverviewReporter> make_case_overview_reporter(ReporterServices services) {
    return std::make_shared<Reporter>(std::move(services));
}

}  // namespace qm::overview_reporter
