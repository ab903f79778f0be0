// The progress ledger and the work records of an enforcement case: both
// append-only; a correction of progress is a new entry that names the one
// it corrects.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/execution_ledgers/ledger_inputs.h"
#include "enforcement/execution_ledgers/repayments.h"
#include "runs/workbench_messages/execution_workspace_error.h"

namespace qm::execution_ledgers {

struct ExecutionProgressEvent {
    std::string id, case_file_id;
    std::optional<std::string> procedure_id, occurred_on;
    std::string label, summary;
    std::optional<std::string> next_action, due_on;
    std::string source_kind;
    std::optional<std::string> source_reference, supersedes_event_id;
    std::string created_at;
};
core::Json execution_progress_event_json(ExecutionProgressEvent e);

struct ExecutionWorkRecord {
    std::string id, case_file_id, occurred_at, content, created_at;
};
core::Json execution_work_record_json(ExecutionWorkRecord r);

// The failure kinds shared with the execution workspace.
using workbench_messages::ExecutionWorkspaceError;
using workbench_messages::kWorkspaceHostUnavailable;

// The error text of the progress command: the kind's, or the registration
// note when the case cannot take progress now.
std::expected<ExecutionProgressEvent, std::string> append_execution_progress(
    const db::V5Database& database, std::string_view data_space_id, const CreateExecutionProgressInput& input);

inline constexpr std::string_view kWorkRecordHostUnavailable = "execution_work_record_host_unavailable";
std::expected<ExecutionWorkRecord, std::string> create_execution_work_record(const db::V5Database& database,
                                                                             const LedgerScope& scope,
                                                                             const CreateExecutionWorkRecordInput& input);

}  // namespace qm::execution_ledgers
