#include "app/execution_workspace_wiring.h"

namespace qm::app {

// The repayment, progress and work-record ledgers, the deadline sync and the
// registration gate live in the execution ledgers' own module; each read
// left unset shows nothing in the view.
execution_workspace::ExecutionLedgerReads execution_ledger_reads() { return {}; }

}  // namespace qm::app
