// The execution workspace of an enforcement case, the whole screen in one
// record: the case and its current enforcement procedure, the confirmed
// baseline, the ledgers, preservation measures, the board and the tables of
// the newest execution work report, the debtors' coverage, the deadlines and
// the open gaps. Every load is a read of the whole case, except that it keeps
// the case's deadline reminders current.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "runs/workbench_messages/enforcement_gate.h"
#include "runs/workbench_messages/execution_workspace_error.h"

namespace qm::execution_workspace {

using workbench_messages::ExecutionWorkspaceError;
using workbench_messages::execution_workspace_error_text;
// "scope_not_found" stays a scope failure; every other code is persistence.
ExecutionWorkspaceError execution_workspace_error_from_coded(const base::CodedError& error);

// Only the confirmed measures of a preservation review, and the anchors they
// cite: {"measures", "sourceAnchors"}.
core::Json select_confirmed_preservations(const core::Json& review);

using workbench_messages::RegistrationReadiness;

// The ledgers, deadlines and write gate the view shows; each is read by the
// module that keeps it. A read left unset shows nothing.
struct ExecutionLedgerReads {
    using List = std::function<std::expected<core::Json, ExecutionWorkspaceError>(
        const db::V5Database&, std::string_view data_space_id, std::string_view case_file_id)>;
    List repayments;       // live ExecutionRepayment records with evidence and allocations
    List work_records;     // newest first
    List progress_events;  // superseded ones too, newest first
    // Collects the case's deadlines due from `today` and syncs them into the
    // reminder feed in one write transaction: the ExecutionDeadline list.
    std::function<std::expected<core::Json, ExecutionWorkspaceError>(
        const db::V5Database&, std::string_view data_space_id, std::string_view case_file_id, std::string_view today)>
        upcoming_deadlines;
    std::function<core::Json()> deadline_rule_notes;
    std::function<std::expected<RegistrationReadiness, ExecutionWorkspaceError>(
        const db::V5Database&, std::string_view data_space_id, std::string_view case_file_id)>
        registration_readiness;
    // Read only by the command, for the 线索 page: the case's person lookup
    // candidates (the object the lookup tool answers for them), which its
    // 执行信息核查 lists and no other command gives the page. The view
    // itself, which the report input is built from, does not carry them.
    std::function<core::Json(const db::V5Database&, std::string_view data_space_id, std::string_view case_file_id)>
        lookup_candidates;
};

// The 23-key ExecutionWorkspaceView, or the scope or persistence failure.
std::expected<core::Json, ExecutionWorkspaceError> build_execution_workspace(const db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             std::string_view case_file_id,
                                                                             const ExecutionLedgerReads& ledgers);

// get_execution_workspace_v5: the view, and `lookupCandidates` after it when
// the reader is given.
void register_execution_workspace_commands(commands::CommandTable& table, ExecutionLedgerReads ledgers);

}  // namespace qm::execution_workspace
