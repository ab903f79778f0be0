// The rules a Base connection keeps wherever it is used or stored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "projects/bankruptcy/core/source_types.h"

namespace qm::bankruptcy {

// The table name a connection falls back to for a kind it does not name.
std::string_view default_table_name(TableKind kind);

// The link reduced to /base/<token> or /wiki/<token> without query and
// fragment, every kind named (defaults filled in), names trimmed, checked and
// pairwise different, due-soon days at most 365.
std::expected<Connection, std::string> validate_bankruptcy_source_bindings(Connection connection);

}  // namespace qm::bankruptcy

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// A project's tie to its Base under one Feishu account, or the team Base's
// target (no project). The token and link are empty while a generation has
// not yet made the Base.
struct BaseTarget {
    std::string installation_id, account_fingerprint, base_token, base_url, stage;
    std::optional<std::string> project_id;
    std::int64_t template_version = 1;
    std::map<std::string, std::string> table_ids;
    bool operator==(const BaseTarget&) const = default;
};

inline constexpr std::string_view kProjectBaseUnconnected = "bankruptcy:project_base_unconnected";

// A stored template version: an optional sign, then digits only; a failure
// is the parser's own text ("invalid digit found in string", …).
std::expected<std::int64_t, std::string> parse_version(const std::string& text);

// The local project exists and is not deleted.
std::expected<void, std::string> require_project(db::Pool& pool, const std::string& installation_id,
                                                 const std::string& project_id);
// The project's tie for the account; none is not a failure. A Base whose
// deletion is unsettled is refused with the deletion guard's text.
std::expected<std::optional<BaseTarget>, std::string> load_for_account(db::Pool& pool,
                                                                       const std::string& installation_id,
                                                                       const std::string& project_id,
                                                                       const std::string& account_fingerprint);
// The same for the account signed in to the tool now, after binding the read
// cache to it.
std::expected<std::optional<BaseTarget>, std::string> load_project_bases_for_current_account(
    db::Pool& pool, const FeishuCliContext& context, const std::filesystem::path& read_folder,
    const std::string& installation_id, const std::string& project_id);
// A tie that is ready, with the project-library switch on.
std::expected<BaseTarget, std::string> require_ready_project_base(db::Pool& pool, const std::string& installation_id,
                                                                  const std::string& project_id,
                                                                  const std::string& account_fingerprint);
// The checked connection of a project's tie: the stored one, or the six
// default table names on the tie's link for a generated Base.
std::expected<Connection, std::string> connection_for_target(db::Pool& pool, const BaseTarget& target);
// Whether `table_id` is one of the target's tables (only the "submissions"
// one when `submissions_only`).
bool table_in_base_scope(const BaseTarget& target, const std::string& table_id, bool submissions_only);

}  // namespace qm::bankruptcy
