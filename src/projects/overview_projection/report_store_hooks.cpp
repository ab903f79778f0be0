// The report store's publication hooks, bound to the projection's steps.
#include "foundation/base/diagnostic_log.h"
#include "projects/overview_projection/overview_projection.h"

namespace qm::overview_projection {

// Builds the three callbacks the store calls. They capture the shared pointer by value, so the
// database lives at least as long as the hooks, and they work on that one, ignoring the database
// reference passed in.
overview_report::ReportStoreHooks report_store_hooks(std::shared_ptr<db::V5Database> database) {
    overview_report::ReportStoreHooks hooks;
    hooks.project_report = [database](const db::V5Database&, const analysis_worker::AnalysisJob& job,
                                      const analysis_worker::VerifiedReportVersion& version,
                                      const core::CancelToken& stop, core::Deadline deadline) {
        auto host = project_case_overview_report(*database, job, version, stop, deadline);
        // Success by the host rules ends the work here; the refill is a fallback, not a second
        // pass.
        if (host) return host;
        // The host rules could not project the report: the model-driven
        // refill reads it, within the time left.
        auto& refill = projection_command_services().refill;
        // Without a refill, or once cancelled or out of time, the caller receives the original
        // host error.
        if (!refill || stop.is_cancelled() || std::chrono::steady_clock::now() >= deadline) return host;
        base::append_diagnostic_log_line("[case-overview-projection] 主机投影失败，转入看板补填：" + host.error());
        auto outcome = refill(job, version, deadline);
        // Rebuilt as expected<void, string> because the lambda's return type is deduced and all
        // its returns must agree. From here on the refill's error replaces the host's.
        if (!outcome) return std::expected<void, std::string>(std::unexpected(outcome.error()));
        return project_submitted_overview_projection(*database, version.data_space_id, version.case_file_id, *outcome);
    };
    hooks.report_head_projected_at_version = [database](const db::V5Database&,
                                                        const analysis_worker::VerifiedReportVersion& version) {
        return report_head_projected_at_version(*database, version);
    };
    hooks.apply_catalog_governance = [database](const db::V5Database&,
                                                const analysis_worker::VerifiedReportVersion& version,
                                                const analysis_worker::ReportCatalogTables& tables) {
        return apply_catalog_governance(*database, version, tables);
    };
    return hooks;
}

}  // namespace qm::overview_projection
