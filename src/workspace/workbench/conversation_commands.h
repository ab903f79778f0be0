// The bodies of the conversation commands and their registration. Each
// acts only on active user conversations of an active workspace of the
// host's data space, runs its write in one "BEGIN IMMEDIATE" transaction of
// its own and answers one text on failure, with nothing written then.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/commands/command_table.h"
#include "foundation/db/pool.h"
#include "workspace/workbench/conversations.h"

namespace qm::workbench {

std::expected<void, std::string> select_user_conversation(db::Pool& pool, std::string_view data_space_id,
                                                          std::string_view workspace_id,
                                                          std::string_view conversation_id);

// Refused while a run of any of the conversation's sessions is unfinished.
std::expected<void, std::string> archive_user_conversation(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           std::string_view conversation_id);

// Stores the title trimmed and marks it as given by hand, so automatic
// naming leaves it alone; answers the conversation's entry of the list.
std::expected<WorkbenchConversationEntry, std::string> rename_user_conversation(db::Pool& pool,
                                                                              std::string_view data_space_id,
                                                                              std::string_view workspace_id,
                                                                              std::string_view conversation_id,
                                                                              std::string_view title);

void register_conversation_commands(commands::CommandTable& table);

}  // namespace qm::workbench
