// Virtual folders of a workspace: a display grouping of its materials and
// written results. Nothing here touches a file on disk. The folder-name
// rules, the small checks every folder change shares, and the bodies of
// the five folder commands. Each body runs one "BEGIN IMMEDIATE"
// transaction, raises the workspace's `revision` by one when it commits,
// and answers one text on failure (nothing is written then).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json_codec.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::workbench {

// A placement as the front end sees it.
struct WorkspaceFolderItem {
    std::string item_kind, item_id;
    int64_t sort_order = 0;
};

// A folder as the front end sees it; the nesting is `parent_folder_id` alone.
struct WorkspaceFolderNode {
    std::string id;
    std::optional<std::string> parent_folder_id;
    std::string name;
    int64_t sort_order = 0;
    std::vector<WorkspaceFolderItem> items;
};

// The scope of an active workspace exactly as stored.
struct WorkspaceScopeRow {
    std::string scope_kind;  // "case", "case_series" or "standalone"
    std::optional<std::string> case_id, case_series_id;
};

// An active folder row.
struct WorkspaceFolderRow {
    std::string id;
    std::optional<std::string> parent_folder_id;
    std::string name;
    int64_t sort_order = 0;
};

using FolderResult = std::expected<void, std::string>;

// A name typed by the lawyer: trimmed of Unicode white space, then refused
// when empty, longer than 30 characters, made of full stops only, holding a
// control character or a path separator. Gives the name to store.
std::expected<std::string, std::string> validate_folder_name(std::string_view raw);

// The checks below run on the caller's open write transaction.

// The active workspace of this id and data space.
std::expected<WorkspaceScopeRow, std::string> read_workspace_scope(db::Connection& txn, std::string_view data_space_id,
                                                                   std::string_view workspace_id);
// The active folder of this id in the workspace.
std::expected<WorkspaceFolderRow, std::string> read_workspace_folder(db::Connection& txn,
                                                                     std::string_view data_space_id,
                                                                     std::string_view workspace_id,
                                                                     std::string_view folder_id);
// Succeeds at once without a folder (the top level).
FolderResult require_optional_folder(db::Connection& txn, std::string_view data_space_id,
                                     std::string_view workspace_id, const std::optional<std::string>& folder_id);
// Whether an active sibling under `parent_folder_id` (none: the top level)
// has exactly this name, leaving out `excluded_folder_id` when given.
std::expected<bool, std::string> sibling_name_taken(db::Connection& txn, std::string_view data_space_id,
                                                    std::string_view workspace_id,
                                                    const std::optional<std::string>& parent_folder_id,
                                                    std::string_view name,
                                                    const std::optional<std::string>& excluded_folder_id);
// Raises the active workspace's revision by one and stamps `updated_at`.
FolderResult bump_workspace_revision(db::Connection& txn, std::string_view data_space_id,
                                     std::string_view workspace_id, std::string_view now);

// Places an item ("source" or "artifact") of the workspace into a folder
// (none: the top level), last among that folder's items, in a transaction
// of its own; the revision is raised only when `bump_revision` is set. The
// body of the item move command.
FolderResult place_folder_item(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                               const std::optional<std::string>& folder_id, std::string_view item_kind,
                               std::string_view item_id, bool bump_revision);

// The command bodies, on the host's data space.
std::expected<WorkspaceFolderNode, std::string> create_workspace_folder(
    db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
    const std::optional<std::string>& parent_folder_id, std::string_view name);
FolderResult rename_workspace_folder(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                                     std::string_view folder_id, std::string_view name);
// Refused into the folder itself or any of its descendants.
FolderResult move_workspace_folder(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                                   std::string_view folder_id, const std::optional<std::string>& parent_folder_id);
// Logical removal: the folder's children and placements move up one level.
FolderResult delete_workspace_folder(db::Pool& pool, std::string_view data_space_id, std::string_view workspace_id,
                                     std::string_view folder_id);

}  // namespace qm::workbench

template <>
struct qm::core::JsonRecord<qm::workbench::WorkspaceFolderItem> {
    using S = qm::workbench::WorkspaceFolderItem;
    static constexpr std::string_view name = "WorkspaceFolderItem";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::item_kind>("itemKind"),
        json_field<&S::item_id>("itemId"),
        json_field<&S::sort_order>("sortOrder"),
    };
};

template <>
struct qm::core::JsonRecord<qm::workbench::WorkspaceFolderNode> {
    using S = qm::workbench::WorkspaceFolderNode;
    static constexpr std::string_view name = "WorkspaceFolderNode";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::id>("id"),
        json_field<&S::parent_folder_id>("parentFolderId"),
        json_field<&S::name>("name"),
        json_field<&S::sort_order>("sortOrder"),
        json_field<&S::items>("items"),
    };
};
