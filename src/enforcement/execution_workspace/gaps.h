// What is still missing before a case's enforcement stands on confirmed
// ground: a procedure, its confirmed parties, title and obligations, and
// reviewed, evidenced and allocated repayments. Pure.
#pragma once

#include "foundation/core/json.h"

namespace qm::execution_workspace {

// The gaps, in rule order, from the view's `overview`, `baseline` and
// `repayments` (ExecutionRepayment records; deleted ones are skipped). Each
// gap is {"code", "severity", "page", "reason", "objectId"}.
core::Json build_execution_workspace_gaps(const core::Json& overview, const core::Json& baseline,
                                          const core::Json& repayments);

}  // namespace qm::execution_workspace
