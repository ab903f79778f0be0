// The reporter runner over the agent runtime, the reading budget of a
// round, and the checks of the run's model against the live state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agent_run/run_loop.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/db/database.h"
#include "projects/overview_reporter/reporter.h"
#include "projects/overview_reporter/reporter_model.h"
#include "projects/overview_reporter/round_tools.h"
#include "projects/overview_reporter/run_checks.h"
#include "projects/overview_reporter/sessions.h"
#include "foundation/settings/settings_record.h"

namespace qm::live_session {
class LiveSessionRuntime;
class WorkbenchEventSink;
}  // namespace qm::live_session

namespace qm::overview_reporter {

struct RuntimeRunnerServices {
    std::shared_ptr<const db::V5Database> database;
    // The process, credential and model of the run (the job's own model).
    std::function<std::expected<agent_run::PiRunRequest, std::string>(const analysis_worker::JobRunContext&,
                                                                        const PreparedRound&)>
        base_request;
    std::function<std::expected<ReporterToolBox, std::string>(const analysis_worker::JobRunContext&,
                                                               const PreparedRound&)>
        tools;
    // The agent runtime each run's own hub is built on, over that hub's event
    // sink; none: the live session bridge over `database`.
    std::function<std::shared_ptr<live_session::LiveSessionRuntime>(std::shared_ptr<live_session::WorkbenchEventSink>)>
        live_runtime;
    // The runtime's health before each run, given the program the run
    // starts; none: check_reporter_runtime when the run goes to the live
    // session bridge, no check when `live_runtime` supplies the runtime.
    std::function<ReporterRuntimeHealth(const std::filesystem::path&)> runtime_health;
};

ReporterRunner make_runtime_reporter_runner(RuntimeRunnerServices services);

// The reading budget of a round: (window / 100) × 90 characters.
uint64_t reporter_read_budget_chars(uint64_t budget_window_tokens);
// The window the budget is taken from: the frozen model's, and for the
// user-defined endpoint no more than its input budget. The source is the
// budget resolver's ("box_profile", "probed_margin", "fallback_unprobed");
// "catalog" for any other provider.
struct ReporterBudgetWindow {
    uint64_t tokens = 0;
    std::string source;
};
ReporterBudgetWindow reporter_budget_window(std::string_view provider_id, uint64_t context_window_tokens,
                                            const settings::Settings& settings);
// The authorization's model, field by field, against the job's frozen one
// (whose context window must be stated).
std::expected<void, std::string> check_reporter_capability(const JobSourceSetAuthorization& authorized,
                                                           const analysis_worker::JobCapabilityBinding& frozen);

// check_run_model over what `live_catalog` loads now, for the run's job;
// the error is the round's failure text ("code:message"). Gives what it
// loaded.
std::expected<LiveModelCatalog, std::string> check_live_run_model(const LiveModelCatalogLoader& live_catalog,
                                                     const JobSourceSetAuthorization& authorization,
                                                     const analysis_worker::JobRunContext& run);

}  // namespace qm::overview_reporter
