// Which workbench documents an agent may change, and what it is told about
// the others. One small rule over four facts of a document (title, stored
// kind, derived kind, whether it is the case overview) gives a class; the
// workbench agent, the MCP server and the read-only views each word the
// class their own way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/workspace_tools/workspace_documents.h"

namespace qm::workspace_tools {

// Numbered: the number indexes the text tables, so the order is fixed.
enum class DocumentEditPolicy {
    editable = 0,                    // an ordinary assistant document
    case_overview = 1,               // 《案件总览》
    team_playbook = 2,               // 团队做法
    case_structure_draft = 3,        // a title holding 案件结构底稿
    material_recognition_draft = 4,  // made by the material recognition pipeline
};

// The exact, case-sensitive suffix "_playbook".
bool is_playbook_kind(std::string_view kind);
// First match of: case overview, playbook kind (stored or derived), the title
// holding 案件结构底稿, a recognition draft; otherwise editable.
DocumentEditPolicy classify_document_edit_policy(const WorkspaceDocumentRow& row);
// The `edit_policy` the workbench agent's list and read show; none for an
// ordinary document and for a recognition draft.
std::optional<std::string> document_read_only_reason(const WorkspaceDocumentRow& row);
// 材料识别稿, 团队做法 or 助手文稿.
std::string label_document_kind(const WorkspaceDocumentRow& row);
// Neither the case overview nor a playbook kind (structure drafts and
// recognition drafts count as editable here).
bool ai_editable(const WorkspaceDocumentRow& row);
// The MCP server's `edit_policy` text of a class.
std::string_view mcp_edit_policy_text(DocumentEditPolicy policy);
// The one `edit_policy` of the read-only views (independent agent, case
// export, mobile channel).
inline constexpr std::string_view kReadOnlyViewEditPolicy = "独立 Agent 本期只能用 read_case_workspace_doc 读取，不能修改";

}  // namespace qm::workspace_tools
