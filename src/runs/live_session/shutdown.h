// Shutdown: the running workbench runs cancelled through the hub when the
// program closes.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/db/database.h"
#include "runs/live_session/hub.h"

namespace qm::live_session {

// Cancels every running workbench run of the store through the hub, in
// order of run id, and waits until none of them is running any more,
// whether its cancel was taken or refused; only `cancel` ends the wait
// early ("cancelled"). The failure is otherwise
// "active_agent_run_query_failed" or "workbench_service_unavailable".
std::expected<void, std::string> cancel_workbench_runs_on_shutdown(const db::V5Database* database,
                                                                   WorkbenchRunHub* hub,
                                                                   const core::CancelToken& cancel);
// The runs left "running" that belong to the workbench, by run id: every
// one but the independent agent's, the knowledge base's legal-data
// look-ups, the web recheck and the materials' background analysis.
std::expected<std::vector<std::string>, std::string> list_running_workbench_runs(const db::V5Database& database);

}  // namespace qm::live_session
