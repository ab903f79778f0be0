// The watch beside a running turn of a bankruptcy task session: it keeps
// checking that the binding still holds and stops the turn once it does
// not; and the hooks through which the independent agent verifies and
// watches such sessions on this installation.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/cancel.h"
#include "foundation/db/database.h"
#include "casework/independent_pi/scope.h"

namespace qm::bankruptcy {

// One cycle of the local check: the binding is read and checked against the
// device, the session, the bound case and the local task.
independent_pi::TaskAccessOutcome local_task_access_cycle(const db::V5Database& database,
                                                          const std::string& installation_id,
                                                          std::string_view session_id);
// One cycle of the Feishu check: the current Feishu user still reads the
// bound project and task through the same joined Base, with the binding and
// the Base's connection unchanged around the read. The task's content may
// change. A local binding passes once it is read.
independent_pi::TaskAccessOutcome feishu_task_access_cycle(const db::V5Database& database, const CliLocator& locate,
                                                           const std::string& installation_id,
                                                           std::string_view session_id);

struct TaskAccessPeriods {
    std::chrono::milliseconds local{std::chrono::seconds(15)};    // the first cycle at once
    std::chrono::milliseconds feishu{std::chrono::seconds(300)};  // the first cycle after one period
};

// Runs both checks side by side until `closed` is cancelled (nothing) or
// either of them stops (the reason). Each check keeps its own count of
// unreadable cycles in a row.
std::optional<std::string> watch_bankruptcy_task_access(const db::V5Database& database, const CliLocator& locate,
                                                        const std::string& installation_id,
                                                        const std::string& session_id, const core::CancelToken& closed,
                                                        TaskAccessPeriods periods = {});

// The verification (the task's context block included) and the watch of
// bankruptcy task sessions for the independent agent, on this installation.
independent_pi::BankruptcyScopeHooks make_bankruptcy_scope_hooks(std::string installation_id,
                                                                 TaskAccessPeriods periods = {},
                                                                 CliLocator locate = default_cli_locator());

}  // namespace qm::bankruptcy
