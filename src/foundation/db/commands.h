// The business-database commands in the command table: contract drafts and
// drafting preferences, and the Yuandian credits overview. Each answers JSON
// objects with snake_case keys and takes the business pool from managed
// state (qm::db::V5Database).
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "foundation/commands/command_table.h"

namespace qm::db {

using commands::CommandTable;

// Finds the data space whose capability activations (and so whose connector
// use) the credits overview counts. Registered in managed state by the
// capability runtime; the error text is answered unchanged.
struct CapabilityDataSpaceResolver {
    std::function<std::expected<std::string, std::string>()> resolve;
};

// save_contract_draft, add_contract_draft_version,
// list_contract_draft_versions, add_contract_preference,
// list_contract_preferences.
void register_contract_draft_commands(CommandTable& table);

// get_yuandian_credits_overview; also needs CapabilityDataSpaceResolver.
void register_credits_commands(CommandTable& table);

// Every command above.
// The lawyer insights report and its Markdown export.
void register_lawyer_insights_commands(CommandTable& table);

void register_db_commands(CommandTable& table);

}  // namespace qm::db
