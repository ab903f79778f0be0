// The projection refill's run: its services, its prompt, one refill run and
// the launcher's request for the job's frozen model.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_run/run_loop.h"
#include "case/analysis_jobs/job_admission.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/db/database.h"
#include "projects/overview_reporter/reporter_model.h"

namespace qm::overview_reporter {

// What the refill's agent run needs of the worker.
struct RefillRunServices {
    std::shared_ptr<const db::V5Database> database;
    // Where the materials' originals and recognised texts are; without it
    // the originals are not checked again before the run.
    std::optional<base::V5Paths> paths;
    // The job's run frame: its capability binding and whether its provider
    // can still be used.
    std::function<std::expected<analysis_worker::AnalysisRunFrame, std::string>(const analysis_worker::AnalysisJob&)>
        frame;
    // The process, credential and model of the run (the job's own model).
    std::function<std::expected<agent_run::PiRunRequest, std::string>(const analysis_worker::JobRunContext&)>
        base_request;
    // What the runtime offers now, which the job's frozen model is checked
    // against before the run starts.
    LiveModelCatalogLoader live_catalog;
    // Whether the lawyer asked to cancel the job.
    std::function<std::expected<bool, std::string>(const analysis_worker::AnalysisJob&)> cancel_requested;
    // The credential store the job was admitted against (none: a job with a
    // stored credential is refused).
    analysis_jobs::CredentialLookup credential_store;
    std::chrono::milliseconds tick{500};
};
// What the worker's runtime answers about a stored credential (none without
// a runtime registry).
analysis_jobs::CredentialLookup credential_store_of(std::shared_ptr<case_import::AnalysisRuntimeRegistry> registry);

// The board JSON the refill's agent submitted (checked by the submission
// tool) and the catalog's materials whose originals changed since the scan.
struct RefillSubmission {
    core::Json submission;
    std::vector<std::string> degraded_file_names;
};

std::string refill_system_prompt();
// One refill run for the job over the stored report: the agent reads the
// report from its brief and submits the board through
// `submit_case_overview_projection`. Stops at a cancel request of the job
// (asked at once and then every tick) or at `deadline`.
std::expected<RefillSubmission, std::string> run_overview_projection_refill_agent(const RefillRunServices& services,
                                                                                  const analysis_worker::AnalysisJob& job,
                                                                                  std::string report_markdown,
                                                                                  core::Deadline deadline);

// The launcher's request for the job's frozen provider and model.
// Its model gets the reporter's thinking level (a refill run never takes the
// box profile's default).
std::expected<agent_run::PiRunRequest, std::string> launcher_run_request(const analysis_worker::JobRunContext& run,
                                                                         bool refill = false);

}  // namespace qm::overview_reporter
