// The practice areas' tools of a case-bound workbench run (the courier, the
// court delivery inspection, the appeal deadline with the case's appeal
// support, the criminal writes, the element documents, the judge appeals and
// the opposing lawyer's scouting), each contributed to the run assembly's
// list in its place.
#pragma once

#include <memory>

#include "assembly/run_contract/workbench_tool_contributions.h"

namespace qm::practice_tools {

// Adds every family this module builds to `contributions`.
void register_practice_tools(run_contract::WorkbenchToolContributions& contributions);

// The contributions of every family, as the program installs them.
std::shared_ptr<const run_contract::WorkbenchToolContributions> practice_tool_contributions();

}  // namespace qm::practice_tools
