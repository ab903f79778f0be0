// A case folder imported and analysed up to the model phase, without a
// model: the runtime a job is admitted against, a reporter that notes when
// the model phase begins and ends the run there, and no report store.
// Shared by the benchmarks that need a case whose materials were recognised.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "projects/analysis_worker/analysis_worker.h"
#include "workspace/case_import/case_import.h"
#include "foundation/core/ids.h"

namespace qm::bench {

using Clock = std::chrono::steady_clock;

// Stands in for the parts around an analysis worker, so that a job can be admitted and run to its
// model phase with fixed answers. BenchRuntime supplies a model choice, a catalog and a credential
// that agree with each other. Stopwatch then stamps the time when the worker asks for a round
// decision, and fails the round that follows. NoReports answers every lookup as if no report had
// ever been written. The only state is the handle and the time stamp, which the benchmark reads
// after the run.
class BenchRuntime : public case_import::AnalysisRuntimeAccess {
public:
    // Made once per object, so repeated credential lookups return the same handle.
    std::string handle = core::new_uuid_v4();
    std::expected<case_import::AgentModelChoice, std::string> read_model_choice() override {
        // The provider and model id must match the entry in fetch_catalog below; change them
        // together, or the choice names a model the catalog lacks.
        return case_import::AgentModelChoice{"deepseek", std::string("deepseek-chat"), std::nullopt, std::nullopt,
                                             std::nullopt};
    }
    bool runtime_installed() override { return true; }
    std::expected<std::vector<analysis_jobs::FrozenPiCatalogModel>, std::string> fetch_catalog() override {
        analysis_jobs::FrozenPiCatalogModel m;
        m.provider_id = "deepseek";
        m.model_id = "deepseek-chat";
        m.model_name = "DeepSeek Chat";
        m.model_api = "openai-completions";
        m.supports_tool_calls = true;
        m.context_window_tokens = 64'000;
        m.max_tokens = 8'000;
        m.catalog_revision = "catalog-r1";
        return std::vector<analysis_jobs::FrozenPiCatalogModel>{m};
    }
    std::expected<std::string, std::string> runtime_provenance() override { return std::string("0.5.43-quillmark.1"); }
    std::expected<case_import::RunCredentialAnswer, std::string> resolve_run_credential(
        std::string_view, const std::optional<std::string>&) override {
        case_import::RunCredentialRecord r;
        // Revision, authority and reference repeat what credential_broker reports. Both describe
        // one credential, so an edit to one needs the same edit in the other.
        r.handle = handle;
        r.revision = 1;
        r.verified = true;
        r.authority = {"vault", std::nullopt};
        r.authority_ref = "vault:deepseek";
        return case_import::RunCredentialAnswer{r, false};
    }
    analysis_jobs::CredentialLookup credential_broker() override {
        // The lambda ignores the name it is asked for and captures nothing, so it does not depend
        // on this object's lifetime.
        return [](std::string_view) -> std::expected<std::optional<analysis_jobs::CredentialStatus>, std::string> {
            analysis_jobs::CredentialStatus s;
            s.revision = 1;
            s.ready = true;
            s.available = true;
            s.authority = {"vault", std::nullopt};
            s.authority_ref = "vault:deepseek";
            return std::optional<analysis_jobs::CredentialStatus>(s);
        };
    }
};

// Notes the moment the model phase begins and ends the run there.
class Stopwatch : public analysis_worker::CaseOverviewReporter {
public:
    // Stays at the clock's epoch until the phase begins, so a default value means the run never
    // got there. A second decision would overwrite the first stamp.
    Clock::time_point reached{};
    std::expected<analysis_worker::RoundDecision, analysis_worker::AnalysisWorkerError> decide_case_overview_round(
        const analysis_worker::JobRunContext&) override {
        // Stamped before anything else, so building the decision is not counted.
        reached = Clock::now();
        // A default decision is still a success; the run is stopped by the error from
        // run_case_overview_round, not here.
        return analysis_worker::RoundDecision{};
    }
    std::expected<bool, std::string> restore_path_only_report_head(db::Connection&, const analysis_worker::JobRunContext&,
                                                                   const analysis_worker::RoundDecision&) override {
        return false;
    }
    std::expected<analysis_worker::ReportWriteReceipt, std::string> run_case_overview_round(
        const analysis_worker::JobRunContext&, const analysis_worker::RoundDecision&, const core::CancelToken&) override {
        // This error is the planned end of the run, so a benchmark must expect the job to fail and
        // judge it by the reached stamp instead.
        return std::unexpected(std::string("bench ends here"));
    }
};

class NoReports : public analysis_worker::ReportStore {
public:
    std::expected<bool, analysis_worker::AnalysisWorkerError> job_has_report_write_receipt(const analysis_jobs::AnalysisJob&) override {
        return false;
    }
    std::expected<std::optional<analysis_worker::ReportWriteReceipt>, analysis_worker::AnalysisWorkerError>
    recover_case_overview_report_receipt(const analysis_jobs::AnalysisJob&) override {
        // An empty optional inside a successful result means that nothing was found, which is
        // different from a failed lookup.
        return std::optional<analysis_worker::ReportWriteReceipt>();
    }
    std::expected<analysis_worker::VerifiedReportVersion, analysis_worker::AnalysisWorkerError> verify_report_receipt(
        db::Connection&, const analysis_jobs::AnalysisJob&, const analysis_worker::ReportWriteReceipt&) override {
        // No receipt is ever handed out by this class or by Stopwatch, so there is none to verify
        // and an error is the only honest answer.
        return std::unexpected(analysis_worker::AnalysisWorkerError::execution("none"));
    }
    std::expected<std::optional<analysis_worker::ReportReadCoverage>, analysis_worker::AnalysisWorkerError>
    load_report_read_coverage(db::Connection&, const analysis_worker::VerifiedReportVersion&) override {
        return std::optional<analysis_worker::ReportReadCoverage>();
    }
    bool report_head_projected_at_version(const analysis_worker::VerifiedReportVersion&) override { return false; }
    std::expected<void, std::string> project_report(const analysis_jobs::AnalysisJob&,
                                                    const analysis_worker::VerifiedReportVersion&,
                                                    const core::CancelToken&, core::Deadline) override {
        // Reports success without writing anything.
        return {};
    }
};

}  // namespace qm::bench
