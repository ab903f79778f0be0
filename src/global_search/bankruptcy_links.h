// Which cases of a data space are tied to bankruptcy work, for the features
// that leave such cases out or guard them. Read only; a database where the
// bankruptcy tables do not exist yet gives the empty set.
//
// A case counts when a live project of the local bankruptcy workbench of
// this installation belongs to it, or when a stored project link of a
// projects table on one of the current account's Bases (its ready project
// Bases, its team Base, its joined Bases) names it. The current account is
// the one the bankruptcy read cache is bound to.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/connection.h"
#include "db/pool.h"

namespace qm::global_search {

// On the caller's connection: the linked case ids of `data_space_id`,
// narrowed to `case_id` when one is given.
db::DbResult<std::set<std::string>> linked_case_ids_on(db::Connection& conn, std::string_view data_space_id,
                                                       const std::optional<std::string>& case_id = std::nullopt);

// Whether the one case is linked (cheap when a live local project names it).
db::DbResult<bool> is_bankruptcy_linked_case(db::Connection& conn, std::string_view data_space_id,
                                             std::string_view case_id);

// The token of a Feishu link whose path starts with /base/<token>.
std::optional<std::string> base_token_from_link(std::string_view link);

// The whole set for the data space, on one pooled connection.
db::DbResult<std::set<std::string>> bankruptcy_linked_case_ids(db::Pool& pool, std::string_view data_space_id);

}  // namespace qm::global_search
