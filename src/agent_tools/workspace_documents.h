// The workspace documents of the workbench agent: `list_artifacts` and
// `read_artifact`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::agent_tools {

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
// The one workspace whose documents a run's tools see.
struct WorkspaceToolContext {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id;
    std::optional<std::string> editor_document_id;  // open in the lawyer's editor
    std::mutex last_target_mutex;
    std::optional<WorkspaceLastTarget> last_target;
};
// The workspace's live documents, most recently updated first.
host_tools::ToolResult<std::vector<WorkspaceDocumentRow>> list_workspace_documents(const WorkspaceToolContext& context);
// One of them by its stable id; an id that is no UUID (or a path) or that
// the workspace does not hold is an argument error.
host_tools::ToolResult<WorkspaceDocumentRow> find_workspace_document(const WorkspaceToolContext& context,
                                                                     std::string_view document_id);
// The edit policy shown to the workbench agent.
bool is_playbook_kind(std::string_view kind);
std::optional<std::string> document_read_only_reason(const WorkspaceDocumentRow& row);
std::string label_document_kind(const WorkspaceDocumentRow& row);
// list_artifacts and read_artifact over one context.
host_tools::ToolSet workspace_document_tools(std::shared_ptr<WorkspaceToolContext> context);

}  // namespace qm::agent_tools
