// The host scope: the installation's one data space and its one execution
// principal, read afresh for every command. Both resolvers fail closed when
// the database does not hold exactly one row where one is expected.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::db {

// The data space id, or the error text for the command to answer.
std::expected<std::string, std::string> resolve_host_data_space(Pool& pool);

// Every principal id of `data_space_id`, oldest first, as stored: for the
// callers whose own rule says what none or several of them mean.
DbResult<std::vector<std::string>> read_data_space_principals(Pool& pool, std::string_view data_space_id);
// The same on the caller's connection, for a check inside its transaction.
DbResult<std::vector<std::string>> read_data_space_principals(Connection& conn, std::string_view data_space_id);

// The principal id of `data_space_id`, or the error text.
std::expected<std::string, std::string> resolve_host_principal(Pool& pool, std::string_view data_space_id);

}  // namespace qm::db
