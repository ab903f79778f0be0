/*
 * Fills the caller's provider set with the execution, due-diligence and hearing desks, and
 * separately hands the practice tools to the run assembly, with no provider set involved.
 */
#include "app/app/run_desks.h"

#include "app/app/execution_workspace_wiring.h"
#include "desks/diligence_desk/diligence_desk.h"
#include "enforcement/execution_report/execution_desk.h"
#include "desks/hearing/assistant.h"
#include "desks/practice_tools/practice_tools.h"

namespace qm::app {

void register_run_desks(run_contract::DeskProviders& desks, db::V5Database database, base::V5Paths paths) {
    // Both by-value parameters are moved from here, so a desk registered further down that needs
    // the database or paths must get its copy before this call.
    execution_report::register_execution_desk(desks, execution_workspace_ports(std::move(database), std::move(paths)));
    diligence_desk::register_diligence_desk(desks);
    hearing::register_hearing_desk(desks);
}

void install_run_tools() {
    run_contract::install_workbench_tool_contributions(practice_tools::practice_tool_contributions());
}

}  // namespace qm::app
