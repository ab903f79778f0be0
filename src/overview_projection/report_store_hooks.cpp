// The report store's publication hooks, bound to the projection's steps.
#include "overview_projection/overview_projection.h"

namespace qm::overview_projection {

// Builds the report store's hook set by wrapping three projection functions in lambdas. Each
// lambda captures the shared database by value, so the hooks keep it alive for as long as the
// store holds them. The const database the store passes to each hook is ignored; the projection
// functions work on the captured one, which is not const and so can be written through.
overview_report::ReportStoreHooks report_store_hooks(std::shared_ptr<db::V5Database> database) {
    overview_report::ReportStoreHooks hooks;
    hooks.project_report = [database](const db::V5Database&, const analysis_worker::AnalysisJob& job,
                                      const analysis_worker::VerifiedReportVersion& version,
                                      const core::CancelToken& stop, core::Deadline deadline) {
        return project_case_overview_report(*database, job, version, stop, deadline);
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
