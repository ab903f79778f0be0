// The quick actions a workspace's composer offers: those a message of that
// workspace may carry with blank content, by the case's scenario and
// classification, in catalogue order.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "db/database.h"
#include "workbench_messages/input_records.h"

namespace qm::workbench_messages {

struct OfferedQuickAction {
    std::string name;   // the serialised key, as a message's `quickAction` names it
    std::string label;  // the button's text and the turn's user text
};

// What the workspace offers on `page` (none: no detail page) and, when a
// conversation is named, in that conversation. Only the lawyer's workspace
// of one case whose messages reach the workbench offers any; every other
// workspace, a missing or archived one included, offers none. The failure
// is a database read's, as the lawyer is shown it.
std::expected<std::vector<OfferedQuickAction>, std::string> list_workbench_quick_actions(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id,
    std::optional<CaseDetailPageContext> page, const std::optional<std::string>& conversation_id);

// list_workbench_quick_actions_v5: `workspaceId`, optional `pageContext` and
// `conversationId`; answers [{name, label}].
void register_quick_action_commands(commands::CommandTable& table);

}  // namespace qm::workbench_messages
