// The knowledge base's own commands: its status, the AI entry files, and
// the card curation writes (commit a previewed card, skip or unskip a raw
// article, confirm a research note).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"

namespace qm::local_kb {

// The card commit's work, composed by the program from the curation
// module (which owns the preview store); its failures are logged codes.
// Without it no preview can exist, so every id is "not_found".
struct KbCardCommitPort {
    std::function<std::expected<core::Json, std::string>(std::string_view preview_id)> commit;
};

void register_local_kb_commands(commands::CommandTable& table);

}  // namespace qm::local_kb
