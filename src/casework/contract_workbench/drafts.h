// A stored contract draft leaving the program as a Word or PDF file: the
// layout chosen from the template id, the title and body taken from the
// draft's Markdown, and the file written only where the lawyer chose to
// save, whole or not at all.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/commands/path_grants.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::contract_workbench {

struct DraftExportInput {
    std::string draft_md;
    std::string contract_name;
    std::string save_path;
    std::optional<std::string> template_id;
};

enum class DraftLayout { plain, designed };

// Blank or absent: the plain layout; a "design:" id: that design; "editor"
// only for PDF; anything else is refused.
std::expected<DraftLayout, std::string> resolve_draft_export_layout(const std::optional<std::string>& template_id,
                                                                    std::string_view format);

// `format` is "pdf" or "docx". Answers the save path.
std::expected<std::string, std::string> export_contract_draft(export_pdf::TypstEngine& engine,
                                                              commands::PathGrants& grants,
                                                              const DraftExportInput& input, std::string_view format);

void register_contract_draft_export_commands(commands::CommandTable& table);

}  // namespace qm::contract_workbench
