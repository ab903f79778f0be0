// The research flow's front-end commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/db/pool.h"
#include "tools/legal_research/ledger_packet.h"

namespace qm::legal_research {

void register_legal_research_commands(commands::CommandTable& table);

// The finished ledger of a session's conversation, re-checked against the
// configured law library.
std::expected<ResearchLedger, std::string> load_session_research_ledger(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view session_id);

}  // namespace qm::legal_research
