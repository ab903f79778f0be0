// Small commands the shell answers itself: the lawyer profiles, the
// conversation skin, and saving an export that the front end produced.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.h"

namespace qm::commands {
class PathGrants;
}

namespace qm::shell {

using core::Json;

using commands::CommandCall;
using commands::CommandTable;
using commands::PathGrants;


// The process-wide conversation skin: "xiuxian" or "" (not saved; a restart
// clears it). The prompt assembly reads it for every run.
void set_conversation_skin(std::optional<std::string_view> skin);
std::string conversation_skin();

// One entry of the embedded drafting catalog as the front end lists it:
// id, group, label, opening, route?, hasElementForm, documentType?,
// exportTemplate?, elementCategory?, checks? (absent keys left out).
Json drafting_catalog_item(const Json& entry);

// save_framebook_export: the Base64 UTF-8 path in the header `x-save-path`
// and the export as the binary body. The path must have been answered by
// the save dialog.
std::expected<void, std::string> save_framebook_export(const CommandCall& call, PathGrants& grants);

// list_lawyer_profiles (asynchronous, state `database`),
// set_conversation_skin_v5, save_framebook_export (synchronous).
void register_small_shell_commands(CommandTable& table);

}  // namespace qm::shell
