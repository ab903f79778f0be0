// For the test programs that build workbench runs: their lists carry the
// practice areas' tools as the program's do. A test file of the program
// installs them once at start:
//   const bool installed = qm::practice_tools::testing::install_practice_tools();
#pragma once

#include "assembly/run_contract/workbench_tool_contributions.h"
#include "desks/practice_tools/practice_tools.h"

namespace qm::practice_tools::testing {

inline bool install_practice_tools() {
    run_contract::install_workbench_tool_contributions(practice_tool_contributions());
    return true;
}

}  // namespace qm::practice_tools::testing
