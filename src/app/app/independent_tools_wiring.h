// The independent agent's host tools as the program composes them: every
// module with tool bodies adds its arms here, and a turn is offered exactly
// the armed names.
#pragma once

#include <memory>

#include "casework/independent_pi/host_dispatch.h"

namespace qm::commands {
class ManagedState;
}

namespace qm::app {

// The arms over the application's services.
std::shared_ptr<independent_pi::IndependentToolArms> independent_tool_arms(const commands::ManagedState& state);

// Manages the arms and the turns' host-tool port; after the case reads'
// sources are managed.
void wire_independent_host_tools(commands::ManagedState& state);

// Tells the collaboration tools each session's linked case; once the
// business database is managed state.
void look_up_sessions_for_firm_collab(const commands::ManagedState& state);

}  // namespace qm::app
