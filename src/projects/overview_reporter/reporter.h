// The round as the worker drives it: preparing a round, its execution
// grant, and the reporter the analysis worker calls.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/provenance.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/pool.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/overview_reporter.h"
#include "projects/overview_reporter/round_decision.h"
#include "projects/overview_reporter/sessions.h"

namespace qm::overview_reporter {

// Everything a round is prepared with.
struct PreparedRound {
    JobSourceSet catalog;
    ReporterSession session;
    std::string assistant_id;
    std::optional<std::string> workspace_id;
    OverviewRoundDecision decision;
    std::vector<std::string> tool_grant;
    std::string round_id;
    // A round's run must start before this instant.
    core::SystemTime expires_at{};
    // The runtime build the round's run goes to; set once its request is made.
    std::optional<agent_protocol::ExactRuntimeProvenance> runtime_provenance;
};

inline constexpr std::chrono::seconds kReporterRoundLifetime{3600};

ManagerResult<PreparedRound> prepare_case_overview_report_round(
    db::Pool& pool, const std::filesystem::path& source_views_dir, const analysis_worker::AnalysisJob& job,
    const core::Clock& clock = core::system_clock_instance());

// The typed execution grant of one reporter run: one exact entry per tool
// the round grants, each naming the run, the job and the catalog it is
// closed over, and the round's id as the reference the run starts with.
struct ReporterGrantEntry {
    enum class Kind { Exact, Scoped };
    Kind kind = Kind::Exact;
    bool exact = false;
    std::string tool, run_id, material_job_id, case_id, workspace_id, material_root_id, source_set_id,
        catalog_manifest_sha256, reference;
};
struct ReporterExecutionGrant {
    std::string capability_snapshot_id, run_id;
    core::SystemTime expires_at{};
    std::vector<ReporterGrantEntry> entries;
};
// The grant the worker derives from a prepared round for the run `binding`
// names, over the catalog `authorization` proved.
ReporterExecutionGrant reporter_execution_grant(const PreparedRound& round, const ReporterRuntimeBinding& binding,
                                                const JobSourceSetAuthorization& authorization);
// The grant must name the binding's capability snapshot and run, be
// unexpired at `now`, and every entry be exact and repeat the run, the job,
// the authorized case, workspace, root, catalog and manifest and
// `reference` ("Reporter typed ExecutionGrant 与 JobSourceSet 不闭合").
std::expected<void, std::string> check_reporter_execution_grant(const ReporterExecutionGrant& grant,
                                                                const ReporterRuntimeBinding& binding,
                                                                const JobSourceSetAuthorization& authorization,
                                                                std::string_view reference, core::SystemTime now);

// Runs the reporter's agent for a prepared round up to its commit; the
// error is the text the job's failure carries.
using ReporterRunner = std::function<std::expected<analysis_worker::ReportWriteReceipt, std::string>(
    const analysis_worker::JobRunContext&, const PreparedRound&, const core::CancelToken&)>;

struct ReporterServices {
    std::shared_ptr<db::V5Database> database;
    std::filesystem::path source_views_dir;
    // None: a round stops with "案件总览 Reporter 运行时不可用".
    ReporterRunner runner;
};

std::shared_ptr<analysis_worker::CaseOverviewReporter> make_case_overview_reporter(ReporterServices services);

}  // namespace qm::overview_reporter
