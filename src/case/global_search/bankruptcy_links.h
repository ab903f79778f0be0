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

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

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

// The token of a link whose path is exactly /base/<token>, the token being
// 1 to 256 ASCII letters, digits, "-" or "_"; nothing otherwise.
std::optional<std::string> exact_base_token(std::string_view link);

// The records of one Base that mirror local records pushed there, keyed by
// (table id, record id), each giving the live local project or task.
struct TeamMirrors {
    std::map<std::pair<std::string, std::string>, std::string> projects;
    std::map<std::pair<std::string, std::string>, std::string> tasks;
};
// From the team Base links and the per-project Base links of the account;
// a project Base row wins over a team row for the same record. A link with
// no token gives no mirrors and reads nothing.
std::expected<TeamMirrors, std::string> load_team_mirrors_on(db::Connection& conn, const std::string& installation_id,
                                                             std::string_view base_url,
                                                             const std::string& account_fingerprint);
// The same on a connection of the pool, held for both queries.
std::expected<TeamMirrors, std::string> load_team_mirrors(db::Pool& pool, const std::string& installation_id,
                                                          std::string_view base_url,
                                                          const std::string& account_fingerprint);

// A project record of a Feishu projects table tied to a local case.
struct ProjectCaseLink {
    std::string installation_id;
    std::string account_fingerprint;
    std::string base_url;
    std::string projects_table_id;
    std::string project_id;
    std::optional<std::string> case_id;
    std::int64_t revision = 0;  // 0: follows from a mirror of a local project
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> case_label;
    bool case_available = false;
    std::optional<std::string> local_project_id;
    bool operator==(const ProjectCaseLink&) const = default;
};

// The stored links of one projects table, then the links that follow from
// records mirroring live local projects (the local project's case, revision
// 0). A reader that wants one project takes the first match, so a stored
// link wins over a mirror.
std::expected<std::vector<ProjectCaseLink>, std::string> load_table_project_links(
    db::Connection& conn, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_url, const std::string& projects_table_id);

// The same links as the read side sees them: a record that mirrors a live
// local project has the mirror's link only, and a stored link of it gives
// way; the stored links of records nobody mirrors come first, in stored
// order, then the mirrors' in record order.
std::expected<std::vector<ProjectCaseLink>, std::string> list_project_case_links(
    db::Connection& conn, const std::string& installation_id, const std::string& account_fingerprint,
    const std::string& base_url, const std::string& projects_table_id);

// The whole set for the data space, on one pooled connection.
db::DbResult<std::set<std::string>> bankruptcy_linked_case_ids(db::Pool& pool, std::string_view data_space_id);

}  // namespace qm::global_search
