// Saving the framebook export that the front end produced, to the path the
// save dialog answered.
#pragma once

#include <expected>
#include <string>

#include "foundation/commands/command_table.h"

namespace qm::commands {
class PathGrants;
}

namespace qm::exports {

using commands::CommandCall;
using commands::CommandTable;
using commands::PathGrants;

// save_framebook_export: the Base64 UTF-8 path in the header `x-save-path`
// and the export as the binary body. The path must have been answered by
// the save dialog. Answers the path written.
std::expected<std::string, std::string> save_framebook_export(const CommandCall& call, PathGrants& grants);

// save_framebook_export (synchronous).
void register_framebook_export_commands(CommandTable& table);

}  // namespace qm::exports
