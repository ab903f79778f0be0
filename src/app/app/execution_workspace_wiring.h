// The ledgers, deadlines and write gate the execution workspace shows, as
// this program composes them; the workspace command and its benchmark take
// them from here.
#pragma once

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "enforcement/execution_workspace/workspace_view.h"
#include "enforcement/execution_report/execution_context.h"

namespace qm::app {

execution_workspace::ExecutionLedgerReads execution_ledger_reads();

// What a turn on the execution pages takes from the execution workspace:
// the report input frozen for a report or correction run, and the tools of
// each kind of execution turn.
execution_report::ExecutionWorkspacePorts execution_workspace_ports(db::V5Database database, base::V5Paths paths);

}  // namespace qm::app
