// The device-sync commands in the command table (prefix
// `premium_device_sync`). They take from managed state the runtime
// (`qm::collaboration::DeviceSyncRuntime`, which holds the database, the
// credential broker, the directory layout and the installation id), and for
// the received-file commands the database and the directory layout.
#pragma once

#include "foundation/commands/command_table.h"

namespace qm::collaboration {

void register_collaboration_commands(commands::CommandTable& table);

}  // namespace qm::collaboration
