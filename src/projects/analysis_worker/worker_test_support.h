// What the worker tests over an imported folder share: a reporter that
// stops the job when it reaches its model phase (noting the job's coverage
// of the active source views then), and a report store that holds nothing.
#pragma once

#include <atomic>
#include <string>

#include "projects/analysis_worker/analysis_worker.h"

namespace qm::analysis_worker::testing {

// Both fields are filled on the thread that runs the job. Only rounds is atomic, so a test may
// poll it while the job runs; coverage_at_round is a plain string without a lock and must be read
// after the job has ended.
class ModelPhaseProbe : public CaseOverviewReporter {
public:
    std::atomic<int> rounds{0};
    std::string coverage_at_round;
    // Gives a default decision rather than an error, so it is not the deciding step that ends the
    // job but the round itself.
    std::expected<RoundDecision, AnalysisWorkerError> decide_case_overview_round(const JobRunContext&) override {
        return RoundDecision{};
    }
    std::expected<bool, std::string> restore_path_only_report_head(db::Connection&, const JobRunContext&,
                                                                   const RoundDecision&) override {
        return false;
    }
    std::expected<ReportWriteReceipt, std::string> run_case_overview_round(const JobRunContext& run,
                                                                         const RoundDecision&,
                                                                         const core::CancelToken&) override {
        // Counted before the coverage query, so a query that fails still leaves the round visible
        // to the test.
        ++rounds;
        auto conn = run.worker->pool().acquire();
        // Builds one "path=state" pair per source binding, joined by commas. Coverage rows without
        // a source view are left out, and a view bound to two paths gives two pairs.
        auto stmt = conn.value()->prepare_uncached(
            "SELECT group_concat(b.relative_path || '=' || c.state, ',') FROM (SELECT * FROM coverage_items "
            "WHERE analysis_job_id = '" + run.job.id + "' AND source_view_id IS NOT NULL) c "
            "JOIN source_view_source_bindings b ON b.source_view_id = c.source_view_id ORDER BY b.relative_path");
        // group_concat over no rows still yields one row holding NULL, which becomes an empty
        // string. A statement that fails leaves the string as it was.
        if (stmt && stmt->step().value_or(false)) coverage_at_round = stmt->column_optional_text(0).value_or("");
        return std::unexpected(std::string("测试到此为止"));
    }
};

// Lookups succeed with "nothing there", so callers take their no-report path. Verifying a receipt
// is the one call that fails, since there is no version it could return, and project_report
// succeeds without writing.
class NoReports : public ReportStore {
public:
    std::expected<bool, AnalysisWorkerError> job_has_report_write_receipt(const AnalysisJob&) override { return false; }
    std::expected<std::optional<ReportWriteReceipt>, AnalysisWorkerError> recover_case_overview_report_receipt(
        const AnalysisJob&) override {
        return std::optional<ReportWriteReceipt>();
    }
    std::expected<VerifiedReportVersion, AnalysisWorkerError> verify_report_receipt(db::Connection&, const AnalysisJob&,
                                                                                    const ReportWriteReceipt&) override {
        return std::unexpected(AnalysisWorkerError::execution("no reports"));
    }
    std::expected<std::optional<ReportReadCoverage>, AnalysisWorkerError> load_report_read_coverage(
        db::Connection&, const VerifiedReportVersion&) override {
        return std::optional<ReportReadCoverage>();
    }
    bool report_head_projected_at_version(const VerifiedReportVersion&) override { return false; }
    std::expected<void, std::string> project_report(const AnalysisJob&, const VerifiedReportVersion&,
                                                    const core::CancelToken&, core::Deadline) override {
        return {};
    }
};

}  // namespace qm::analysis_worker::testing
