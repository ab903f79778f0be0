// The commands of the collaboration tables of a joined project Base (part
// of the bankruptcy commands).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

using CollaborationCommandBody =
    std::function<std::expected<core::Json, std::string>(db::Pool& pool, const std::string& installation_id)>;
// Runs `body` in the bankruptcy command frame (timing, failure log line)
// with the business database and the installation id.
commands::CommandAnswer run_collaboration_command(commands::CommandCall& call, std::string_view operation,
                                                  const CollaborationCommandBody& body);

void register_collaboration_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
