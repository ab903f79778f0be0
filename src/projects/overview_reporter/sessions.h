// Reporter sessions and the authorization of a reporter's request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"
#include "projects/overview_report/overview_report.h"
#include "projects/overview_reporter/overview_reporter.h"

namespace qm::overview_reporter {

struct ReporterSession {
    std::string session_id, data_space_id, analysis_job_id, catalog_id, case_file_id, material_root_id;
    std::string source_manifest_sha256, catalog_manifest_sha256;
};

ManagerResult<ReporterSession> ensure_reporter_session(db::Pool& pool, std::string_view data_space_id,
                                                       std::string_view analysis_job_id, std::string_view catalog_id);
using overview_report::JobSourceSetAuthorization;
using overview_report::ReporterRuntimeBinding;

// Proves from the database, every time, that the binding's session,
// catalog, job, agent session, model and a live case workspace still agree.
// Reads only.
ManagerResult<JobSourceSetAuthorization> authorize_reporter_request(db::Pool& pool, std::string_view data_space_id,
                                                                    const ReporterRuntimeBinding& binding);
// The same check on the caller's connection (inside a commit's transaction).
ManagerResult<JobSourceSetAuthorization> authorize_reporter_request(db::Connection& conn,
                                                                    std::string_view data_space_id,
                                                                    const ReporterRuntimeBinding& binding);
// The check in the form the report store runs it.
overview_report::ReporterAuthorizer reporter_authorizer();
std::optional<std::string> interrupted_job_answer(std::string_view job_state,
                                                  const std::optional<std::string>& failure_reason_code);
ManagerResult<void> require_tool_capable_model(std::string_view model_capability_json);
bool is_case_overview_reporter_assistant(std::string_view assistant_id);

}  // namespace qm::overview_reporter
