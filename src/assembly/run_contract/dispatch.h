// The dispatchers the two message commands hand to the pipeline: each runs
// the run contract of an admitted turn, on the send road or the answer
// road, and answers success (the hub's receipt is dropped) or the refusal's
// text unchanged.
#pragma once

#include <memory>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "runs/live_session/hub.h"
#include "assembly/run_contract/assembly.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::run_contract {

enum class TurnRoad { send, answer };

// The dispatcher of one road over the context; the context is read at each
// turn, so a change to it holds for the next turn.
workbench_messages::TurnDispatch turn_dispatcher(std::shared_ptr<const AssemblyContext> context, TurnRoad road);
// Both roads' dispatchers, as the commands find them in the managed state.
std::shared_ptr<workbench_messages::TurnDispatchers> turn_dispatchers(std::shared_ptr<const AssemblyContext> context);

// The context of the running program: the installed agent runtime, the
// settings document of its data root, the program's credential broker, the
// run hub and the managed state the run's host tools see.
std::shared_ptr<AssemblyContext> installed_assembly_context(db::V5Database database, base::V5Paths paths,
                                                            std::shared_ptr<live_session::WorkbenchRunHub> hub,
                                                            std::shared_ptr<credentials::CredentialBroker> broker,
                                                            const commands::ManagedState* application);

}  // namespace qm::run_contract
