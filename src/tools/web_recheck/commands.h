// The six web re-check commands and what the program gives them: the plan,
// the run that starts a batch in the background, its status and cancel,
// the apply of fresh versions and the stored receipts of a run.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "foundation/commands/command_table.h"
#include "tools/web_recheck/apply.h"
#include "tools/web_recheck/registry.h"
#include "tools/web_recheck/runner.h"

namespace qm::web_recheck {

// Managed state, composed where the program starts.
struct WebRecheckServices {
    // Opens the new run of a batch's or an apply's legal-data calls (its
    // session "web-recheck:" + the session id, the re-checked run as its
    // source) and answers the port its calls go through.
    std::function<std::expected<std::shared_ptr<RecheckLegalDataPort>, std::string>(
        const std::string& data_space_id, const std::string& session_id, const std::string& source_run_id,
        const std::string& new_run_id)>
        open_run;
    RunCloser close_run;
    // The legal-data connector's response store (none without the road).
    std::shared_ptr<connector_road::LegalDataResponseStore> response_store;
    // Where a batch task runs; by default the shared worker pool.
    std::function<void(std::function<void()>)> spawn;
};

void register_web_recheck_commands(commands::CommandTable& table);

}  // namespace qm::web_recheck
