// The local workbench's projects as the case pickers and the case
// materials list read them.
#pragma once

#include <memory>
#include <string>

#include "case/case_reads/picker_commands.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

std::shared_ptr<case_reads::LocalBankruptcyProjects> workbench_case_picker_projects(db::V5Database database,
                                                                                     std::string installation_id);

}  // namespace qm::bankruptcy
