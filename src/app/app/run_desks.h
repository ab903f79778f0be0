// The desks a workbench turn may come from, as this program registers them
// with the run assembly.
#pragma once

#include "assembly/run_contract/desk_providers.h"
#include "foundation/base/paths.h"
#include "foundation/db/database.h"

namespace qm::app {

// The execution pages first (a turn on them is theirs whatever its
// scenario), then the due-diligence workspace.
void register_run_desks(run_contract::DeskProviders& desks, db::V5Database database, base::V5Paths paths);

// Installs the practice areas' tools of a case-bound run in their places of
// the workbench tool list.
void install_run_tools();

}  // namespace qm::app
