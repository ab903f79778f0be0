// The durable run row of a reporter round and the catalog as the case tools
// name its materials; shared by the report round and the projection refill.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "overview_reporter/overview_reporter.h"

namespace qm::overview_reporter::detail {

struct JobModel {
    std::string capability_snapshot_id, provider_id, model_id;
};

std::string db_text(const db::DbError& e);
std::expected<JobModel, std::string> read_job_model(db::Connection& c, std::string_view space, std::string_view job_id);
// Writes the run's row, running from the start, as a material-background
// run of the job in the round's case workspace.
std::expected<void, std::string> start_reporter_run(const db::V5Database& database, const PreparedRound& round,
                                                    const analysis_worker::AnalysisJob& job,
                                                    const ReporterRuntimeBinding& binding);
void close_reporter_run(const db::V5Database& database, std::string_view run_id, std::string_view to);
std::expected<std::pair<JobSourceSet, overview_report::FrontDoorMaterials>, std::string> catalog_as_case_docs(
    db::Connection& c, const JobSourceSet& frozen);

}  // namespace qm::overview_reporter::detail
