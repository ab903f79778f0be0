// The assistant's Word hand-over in a writing workspace: one saved document
// of the workspace exported as .docx in its type's layout into the
// workspace's results folder, answered with a receipt that names the file
// only by its place inside that folder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"

namespace qm::contract_workbench {

struct DraftingExportBinding {
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::string data_space_id;
    std::string workspace_id;
    // The document open in the editor when the run started.
    std::optional<std::string> editor_document_id;
};

// Whether the workspace holds the document, not archived.
std::expected<bool, std::string> workspace_document_is_live(db::Pool& pool, std::string_view document_id,
                                                            std::string_view data_space_id,
                                                            std::string_view workspace_id);
// Whether the document is a material's recognition draft.
std::expected<bool, std::string> is_material_recognition_draft(db::Pool& pool, std::string_view data_space_id,
                                                               std::string_view document_id);

// The tool's call: the receipt, or the error the agent reads.
host_tools::ToolResult<core::Json> run_drafting_export_word(const DraftingExportBinding& binding,
                                                            const core::Json& arguments,
                                                            const host_tools::ToolCallContext& context);

std::unique_ptr<host_tools::HostTool> drafting_export_word_tool(DraftingExportBinding binding);

}  // namespace qm::contract_workbench
