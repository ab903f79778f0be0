// The folder tree of a workspace as the workbench screen reads it, and the
// import folders: the relative path of a material turned into nested
// virtual folders, so that a workspace's tree mirrors the material folder
// of its case (or the merged folders of a case series' cases, or the
// folders a standalone workspace's attachments came from) without moving
// any file. Only "/" separates path segments.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/folders.h"

namespace qm::workbench {

// (item kind, item id) pairs: the items the caller shows.
using FolderItemKeys = std::set<std::pair<std::string, std::string>>;

// The active folders in order (sort order, name, id), flat, each with its
// placements among `listed_items`. Placements at the top level, in a removed
// folder or of items not listed belong to no node. Runs on the caller's
// connection (a read transaction of the snapshot, say) or on the pool.
std::expected<std::vector<WorkspaceFolderNode>, std::string> load_workspace_folder_tree(
    db::Connection& conn, std::string_view data_space_id, std::string_view workspace_id,
    const FolderItemKeys& listed_items);
std::expected<std::vector<WorkspaceFolderNode>, std::string> load_workspace_folder_tree(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const FolderItemKeys& listed_items);

// The folder name of one path segment: the segment unchanged when it has
// anything but white space, else a label that says what it held, such as
// "（无名文件夹·3个空格）".
std::string unnamed_folder_label(std::string_view segment);

// The reason code logged for a failed materialisation.
std::string_view materialize_failure_reason(std::string_view failure);

// Creates (or finds) the folders of `relative_path`'s directory part under
// `base_folder_id` (none: the top level), one transaction per segment, and
// places the source item in the innermost. The revision is raised for each
// folder created and for the placement only when a base folder is given.
// Stops at the first failure; folders made for earlier segments stay.
std::expected<void, std::string> materialize_import_folders(db::Pool& pool,
                                                            const std::optional<std::string>& base_folder_id,
                                                            std::string_view data_space_id,
                                                            std::string_view workspace_id, std::string_view item_id,
                                                            std::string_view relative_path);

// Gives every material of the workspace's scope that has no placement yet
// the folders of its relative path. A path that cannot be materialised is
// logged and left for the next call; only reading fails the caller.
std::expected<void, std::string> backfill_source_folders(db::Pool& pool, std::string_view data_space_id,
                                                         std::string_view workspace_id);

}  // namespace qm::workbench
