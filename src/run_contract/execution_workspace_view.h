// The execution workspace view of an enforcement case, in the part built so
// far: the board of the current report, the notice when that board is
// still owed, and whether a run-made execution work report exists. The
// view's other sections (overview, baseline, ledgers, deadlines, report
// rows) come with the execution workspace itself; until then their keys
// are absent, never empty.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "core/json.h"
#include "db/database.h"

namespace qm::run_contract {

// {"board": projection or null, "boardPending": notice or null,
// "hasExecutionReport": bool}. Failures are the view's texts:
// "execution_workspace_scope_not_found: 执行案件、程序或进展记录不存在" for a
// case that is not an enforcement case (or ids with surrounding blanks),
// "execution_workspace_persistence_failed" for a read that failed.
std::expected<core::Json, std::string> build_execution_workspace_view(const db::V5Database& database,
                                                                      std::string_view data_space_id,
                                                                      std::string_view case_file_id);

// get_execution_workspace_v5 ("execution_workspace_host_unavailable" when
// the host's data space cannot be resolved).
void register_execution_workspace_view_commands(commands::CommandTable& table);

}  // namespace qm::run_contract
