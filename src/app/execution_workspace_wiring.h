// The ledgers, deadlines and write gate the execution workspace shows, as
// this program composes them; the workspace command and its benchmark take
// them from here.
#pragma once

#include "execution_workspace/workspace_view.h"

namespace qm::app {

execution_workspace::ExecutionLedgerReads execution_ledger_reads();

}  // namespace qm::app
