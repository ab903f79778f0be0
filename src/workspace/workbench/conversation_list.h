// The conversation switcher's list: the conversations the workbench shows,
// one entry per session of the workspace's snapshot, in the snapshot's
// order (the last is the current one).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"
#include "workspace/workbench/conversations.h"

namespace qm::workbench {

// Every refusal of the snapshot is the answer unchanged.
std::expected<std::vector<WorkbenchConversationSummary>, std::string> list_workbench_conversations(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id);

}  // namespace qm::workbench
