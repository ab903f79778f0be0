// The front-end commands of a local project's team work: the collaboration
// switches and the material inbox.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "projects/bankruptcy/material_inbox/material_inbox_confirm.h"
#include "foundation/commands/command_table.h"

namespace qm::bankruptcy {

// Registers the material inbox's new files as the case's materials: the
// case material rescan, filled by the composition.
struct MaterialInboxRescan {
    std::function<std::expected<InboxRescanOutcome, std::string>(const std::string& case_id)> rescan;
};

void register_team_share_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
