// What a turn on the execution pages takes from the execution report: the
// input frozen for a report or correction run, the host's run contract and
// the tools of each kind of execution turn, over the workspace view built
// with the given ledger reads.
#pragma once

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "enforcement/execution_workspace/workspace_view.h"
#include "enforcement/execution_report/execution_context.h"

namespace qm::execution_report {

ExecutionWorkspacePorts execution_page_ports(db::V5Database database, base::V5Paths paths,
                                                           execution_workspace::ExecutionLedgerReads ledgers);

}  // namespace qm::execution_report
