// Generating a Base of the standard layout, for the team or for one local
// project, and bringing an interrupted generation to its end. Every remote
// creation is preceded by local state from which the next call can tell what
// may already exist; nothing that may exist is made again without a full
// read-back first. A finished Base is only checked again.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct ScopedBase {
    BaseTarget target;
    std::optional<std::string> warning;
};

// Creates or resumes the team Base (no project) or the project's own Base
// under the signed-in account. Callers hold bankruptcy_base_write_lock.
std::expected<ScopedBase, std::string> create_or_resume_scoped(
    const FeishuCliContext& cli, db::Pool& pool, const std::string& installation_id,
    const std::optional<std::string>& project_id, const core::Clock& clock = core::system_clock_instance());

// The stored target: the team's, or the project's for the account signed in
// through `cli`.
std::expected<std::optional<BaseTarget>, std::string> load_scoped_target(db::Pool& pool,
                                                                         const std::string& installation_id,
                                                                         const std::optional<std::string>& project_id,
                                                                         const FeishuCliContext& cli);
// The same, locating the tool only for a project's Base, whose row is the
// signed-in account's: the team's row is read before any tool is needed.
std::expected<std::optional<BaseTarget>, std::string> load_scoped_target(db::Pool& pool,
                                                                         const std::string& installation_id,
                                                                         const std::optional<std::string>& project_id,
                                                                         const CliLocator& locate);

// The handle bound to the target's write scope.
FeishuCliContext bind_cli_to_target(const FeishuCliContext& cli, db::Pool& pool, const std::string& installation_id,
                                    const BaseTarget& target);
// The located tool bound to the target's write scope.
std::expected<FeishuCliContext, std::string> scoped_cli_for_target(db::Pool& pool, const std::string& installation_id,
                                                                   const BaseTarget& target,
                                                                   const CliLocator& locate = default_cli_locator());

// The stored row is still `target`, its Base is known, and the account that
// made it is the one signed in.
std::expected<void, std::string> ensure_target_current(db::Pool& pool, const std::string& installation_id,
                                                       const FeishuCliContext& cli, const BaseTarget& target);

// Whether the 说明 table holds the one marker record; reads only.
std::expected<bool, std::string> marker_exists(const FeishuCliContext& cli, const BaseTarget& target);

// The answers of the create and status commands:
// {"target": the Base's status or null, "warning": text or null}.
// Creating runs under bankruptcy_base_write_lock (its commands take it).
std::expected<core::Json, std::string> create_standard_base(db::Pool& pool, const CliLocator& locate,
                                                            const std::string& installation_id,
                                                            const std::optional<std::string>& project_id);
std::expected<core::Json, std::string> team_base_status(db::Pool& pool, const std::string& installation_id);
// The project's own Base under the signed-in account, else the team Base
// when the project is linked into it and the same account made it.
std::expected<core::Json, std::string> project_base_status(db::Pool& pool, const CliLocator& locate,
                                                           const std::string& installation_id,
                                                           const std::string& project_id);

}  // namespace qm::bankruptcy
