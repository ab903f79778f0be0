/*
 * Builds the switcher's entries from the sessions of the workspace's default shell snapshot,
 * returning the load's error before any entry exists.
 */
#include "workspace/workbench/conversation_list.h"

#include "workspace/workbench/snapshot.h"

namespace qm::workbench {

std::expected<std::vector<WorkbenchConversationSummary>, std::string> list_workbench_conversations(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id) {
    auto snapshot = QM_TRY(load_default_shell_snapshot(pool, data_space_id, workspace_id));
    std::vector<WorkbenchConversationSummary> out;
    out.reserve(snapshot.sessions.size());
    // The snapshot is local and not read again, so its strings are moved.
    for (auto& s : snapshot.sessions)
        out.push_back({std::move(s.conversation_id), std::move(s.session_id), std::move(s.label)});
    return out;
}

}  // namespace qm::workbench
