// The write an outside agent makes through the MCP bridge while the program
// runs: replace the whole body of one document of a case's user
// workspaces. Documents agents may not change are refused; the new body is
// saved through the same governed save the lawyer's editor uses, so a stale
// revision becomes a conflict candidate instead of overwriting the
// lawyer's text. Every answer after the case is known (refusal, success,
// failed save) leaves one row in the MCP write audit; input faults and
// internal failures leave none.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/workspace_tools/artifact_edit_policy.h"
#include "foundation/core/json.h"
#include "workspace/workbench/save_outcomes.h"

namespace qm::db {
class V5Database;
}

namespace qm::workspace_tools {

struct CaseWorkspaceDocUpdate {
    std::string case_id;      // trimmed before use
    std::string document_id;  // trimmed before use
    int64_t expected_revision = 0;
    std::string body;  // the complete new body, untrimmed
};
// What the bridge shares with every call.
struct McpWriteBridgeState {
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id;
};
// A refusal for the outside agent: a snake_case code and a Chinese message.
struct McpWriteError {
    std::string code, message;
    bool operator==(const McpWriteError&) const = default;
};
// Test stops: called before each save attempt with its number (1 or 2).
struct CaseWorkspaceDocUpdateSeams {
    std::function<void(int attempt)> before_save;
};

// {bytes, case_id, document_id, note, revision, saved} on success.
std::expected<core::Json, McpWriteError> update_case_workspace_doc(const CaseWorkspaceDocUpdate& request,
                                                                   const McpWriteBridgeState& state,
                                                                   const CaseWorkspaceDocUpdateSeams& seams = {});

// None when the body may be sent: not blank, its JSON string form at most
// 1008 KiB and its bytes at most 20 MiB; otherwise the refusal's message.
std::optional<std::string> check_mcp_doc_body(std::string_view body);
// {document_not_editable, "这份文稿不能通过 MCP 修改。" + the class's text}.
McpWriteError mcp_not_editable_error(DocumentEditPolicy policy);
// The code and message of a refusing save outcome.
McpWriteError mcp_save_rejection_error(workbench::SaveWorkbenchDocumentVersionOutcome::Kind kind);

}  // namespace qm::workspace_tools
