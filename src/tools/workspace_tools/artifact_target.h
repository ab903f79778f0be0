// Which document of the run's workspace an edit addresses, and on which
// stored version the edit is computed. The agent names the document
// loosely (a document_id, an expected_revision, both or neither); the
// run's last-target cell and the editor's document decide the rest, and
// every refusal lists what the agent may edit instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::workspace_tools {

struct EditTarget {
    std::string document_id;
    int64_t revision = 0;
    bool operator==(const EditTarget&) const = default;
};

// Not the case overview, and holding a saved version or a body that is not
// blank: a fresh empty document is passed over.
bool is_ai_editable_row(const WorkspaceDocumentRow& row);

// `document_id`: a string whose trimmed text is not empty gives that text;
// anything else means not given.
std::optional<std::string> read_document_id_arg(const core::Json& arguments);
// `expected_revision`: missing, null or an empty string means not given; a
// string of an optional sign and digits, or a JSON integer, at least 2.
// Refusals carry the editable list.
host_tools::ToolResult<std::optional<int64_t>> read_expected_revision_arg(const WorkspaceToolContext& context,
                                                                          const core::Json& arguments);

// The AI-editable rows as the lines the refusals show (first twelve, then a
// count of the others).
std::string format_editable_document_list(const WorkspaceToolContext& context,
                                          const std::vector<WorkspaceDocumentRow>& rows);
// The argument error `text` followed by the editable list; the text alone
// when the workspace cannot be listed.
host_tools::HostToolError append_editable_document_list(const WorkspaceToolContext& context, std::string_view text);
// The row of a given id; a lookup refusal becomes "document_id 无效：…" with
// the editable list.
host_tools::ToolResult<WorkspaceDocumentRow> resolve_document_by_id(const WorkspaceToolContext& context,
                                                                    std::string_view document_id);
// The refusal of an edit that names nothing and has nothing to continue on.
host_tools::HostToolError refuse_without_current_document(const WorkspaceToolContext& context);
// The document an edit without document_id continues on: the editor's,
// else the one written in this run, else the one read in this run; the
// editor's and a different written one together are refused.
host_tools::ToolResult<EditTarget> resolve_current_document(const WorkspaceToolContext& context);
// The two arguments combined into the target (its id a UUID).
host_tools::ToolResult<EditTarget> determine_edit_target(const WorkspaceToolContext& context,
                                                         const std::optional<std::string>& document_id,
                                                         std::optional<int64_t> expected_revision);

// A copy of the last-target cell.
std::optional<WorkspaceLastTarget> read_continuation_cell(const WorkspaceToolContext& context);
// A save of `document_id` at `revision` becomes the continuation, unless it
// is the editor's own document.
void record_written_document(WorkspaceToolContext& context, std::string_view document_id, int64_t revision);

// Refuses execution-report documents (only with the guard on), the case
// overview and team-practice documents.
host_tools::ToolResult<void> check_document_writable(const WorkspaceToolContext& context,
                                                     const WorkspaceDocumentRow& row, bool guard_execution_reports);
// The body the document showed at `revision` (its version revision − 1).
host_tools::ToolResult<std::string> read_baseline_body(const WorkspaceToolContext& context,
                                                       const WorkspaceDocumentRow& row, int64_t revision);

}  // namespace qm::workspace_tools
