// The team event log behind the events of a local case (diligence rounds,
// match reviews, workbench saves): installed once at start-up.
#pragma once

namespace qm::collaboration::team {

void install_case_team_event_log();

}  // namespace qm::collaboration::team
