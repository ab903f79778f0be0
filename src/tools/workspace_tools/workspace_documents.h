// The documents of workbench workspaces as agents see them: the query of one
// workspace's live documents, the lookup of one of them by its stable id,
// the context the workspace-document tools of one run (or one request)
// share, the case-wide list and read over a case's user workspaces, and
// the workbench agent's `list_artifacts` and `read_artifact`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"
#include "workspace/workbench/save_outcomes.h"

namespace qm::db {
class V5Database;
}

namespace qm::workspace_tools {

struct WorkspaceDocumentRow {
    std::string id, title;
    int64_t revision = 0;
    int64_t current_version = 0;
    std::string current_body;
    // "material_recognition_draft", a stored "*_playbook" kind, or "assistant_draft".
    std::string document_kind;
    std::string stored_kind;  // as stored, empty when none
    bool is_case_overview = false;
};
// The document the run's find-and-replace continues on.
struct WorkspaceLastTarget {
    std::string document_id;
    int64_t revision = 0;
    bool set_by_read = false;
    bool operator==(const WorkspaceLastTarget&) const = default;
};
// The one workspace whose documents a run's tools see. Shared (by pointer)
// by every tool built on it; the last-target cell is its only mutable
// state and is only touched under its lock.
struct WorkspaceToolContext {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id;
    // The scope the workspace must carry: a case's, or standalone.
    workbench::ExpectedWorkspaceScope scope;
    std::optional<std::string> editor_document_id;  // open in the lawyer's editor
    mutable std::mutex last_target_mutex;
    std::optional<WorkspaceLastTarget> last_target;
};
// A context with an empty last-target cell. The per-run builders pass the
// editor's document; case-wide operations and outside writes pass none.
std::shared_ptr<WorkspaceToolContext> new_workspace_tool_context(std::shared_ptr<const db::V5Database> database,
                                                                 std::string data_space_id, std::string workspace_id,
                                                                 workbench::ExpectedWorkspaceScope scope,
                                                                 std::optional<std::string> editor_document_id);
// The scope of a case's workspaces, and of a standalone one.
workbench::ExpectedWorkspaceScope case_workspace_scope(std::string case_id);
workbench::ExpectedWorkspaceScope standalone_workspace_scope();

// The workspace's live documents, most recently updated first (ties by id,
// descending).
host_tools::ToolResult<std::vector<WorkspaceDocumentRow>> list_workspace_documents(const WorkspaceToolContext& context);
// An id agents may pass: at most 64 bytes, no "/" or "\", a UUID in one of
// its usual forms.
bool acceptable_document_id(std::string_view id);
// One of them by its stable id, compared byte for byte. An id of the wrong
// form or one the workspace does not hold is an argument error; a
// workspace that is archived or carries another scope is an internal
// error with its sentence.
host_tools::ToolResult<WorkspaceDocumentRow> find_workspace_document(const WorkspaceToolContext& context,
                                                                     std::string_view document_id);

// The live user workspaces of a live case, most recently updated first;
// an error text ("读取本案工作区失败：…") when they cannot be read.
std::expected<std::vector<std::string>, std::string> list_case_user_workspaces(
    std::shared_ptr<const db::V5Database> database, std::string_view data_space_id, std::string_view case_id);

// Case-wide reads over the case's user workspaces, in their order, each
// row shaped by the caller.
using DocumentReadShape = std::function<core::Json(const WorkspaceDocumentRow&, uint64_t offset, uint64_t length)>;
using DocumentListShape = std::function<core::Json(const WorkspaceDocumentRow&)>;
std::expected<core::Json, std::string> load_case_workspace_doc(std::shared_ptr<const db::V5Database> database,
                                                               std::string_view data_space_id, std::string_view case_id,
                                                               std::string_view document_id, uint64_t offset,
                                                               std::optional<uint64_t> length,
                                                               const DocumentReadShape& shape);
std::expected<std::vector<core::Json>, std::string> load_case_workspace_doc_list(
    std::shared_ptr<const db::V5Database> database, std::string_view data_space_id, std::string_view case_id,
    const DocumentListShape& shape);
// The shapes: the read-only views' (independent agent, case export, mobile)
// and the MCP server's, whose `edit_policy` follows the document's class
// and which add `editable`.
core::Json workspace_doc_read_json(const WorkspaceDocumentRow& row, uint64_t offset, uint64_t length);
core::Json mcp_workspace_doc_read_json(const WorkspaceDocumentRow& row, uint64_t offset, uint64_t length);
core::Json workspace_doc_list_item_json(const WorkspaceDocumentRow& row);
core::Json mcp_workspace_doc_list_item_json(const WorkspaceDocumentRow& row);

// The characters [offset, offset + length) of the body (saturating), its
// character count, and whether more follows.
struct BodyWindow {
    std::string content;
    uint64_t total_chars = 0;
    bool has_more = false;
};
BodyWindow body_window(std::string_view body, uint64_t offset, uint64_t length);

// The workbench agent's reads over one context.
std::unique_ptr<host_tools::HostTool> list_artifacts_tool(std::shared_ptr<WorkspaceToolContext> context);
std::unique_ptr<host_tools::HostTool> read_artifact_tool(std::shared_ptr<WorkspaceToolContext> context);
// list_artifacts and read_artifact, in that order.
host_tools::ToolSet workspace_document_tools(std::shared_ptr<WorkspaceToolContext> context);

}  // namespace qm::workspace_tools
