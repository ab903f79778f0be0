/*
 * Connects the snapshot to the folder tree, with the choice made at compile time. When the tree's
 * header is found, both functions forward to it; otherwise the backfill succeeds without doing
 * anything and the folder list is empty, so callers need no conditional code.
 */
#include "workbench/snapshot_folders.h"

// The folder store is built beside the snapshot; until both are on one
// branch the snapshot lists no folders. Remove the fallback once it is.
#if __has_include("workbench/folder_tree.h")
#include "workbench/folder_tree.h"
#define QM_SNAPSHOT_HAS_FOLDER_TREE 1
#endif

namespace qm::workbench {

#ifdef QM_SNAPSHOT_HAS_FOLDER_TREE

std::expected<void, std::string> backfill_snapshot_folders(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id) {
    return backfill_source_folders(pool, data_space_id, workspace_id);
}

std::expected<core::Json, std::string> load_snapshot_folders(db::Connection& conn, std::string_view data_space_id,
                                                             std::string_view workspace_id,
                                                             const std::vector<WorkbenchItem>& items) {
    // Items are keyed by kind and id together, and the tree is loaded against exactly the items
    // the snapshot lists.
    FolderItemKeys listed;
    for (const auto& item : items) listed.emplace(item.kind, item.id);
    auto tree = QM_TRY(load_workspace_folder_tree(conn, data_space_id, workspace_id, listed));
    return core::encode_json(tree);
}

#else

std::expected<void, std::string> backfill_snapshot_folders(db::Pool&, std::string_view, std::string_view) { return {}; }

std::expected<core::Json, std::string> load_snapshot_folders(db::Connection&, std::string_view, std::string_view,
                                                             const std::vector<WorkbenchItem>&) {
    // An empty array and not null, so the result has the same shape in both builds.
    return core::Json::array();
}

#endif

}  // namespace qm::workbench
