// The display copies of the bankruptcy screens: what the read side last
// read from Feishu, per installation, bound to the Feishu account verified
// last and guarded by a generation counter, so that a read overtaken by an
// invalidation or another account is never stored. Nothing authorises or
// verifies a write with these copies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

enum class CacheKind { Workspace, Collaboration, ProjectCollaboration, ProjectBases };
std::string_view cache_kind_stored(CacheKind kind);  // "workspace", "project_collaboration", …
std::optional<CacheKind> cache_kind_from_json(std::string_view name);  // "projectCollaboration", …

inline constexpr std::size_t kReadCachePayloadLimit = 8'388'608;

// Logs the stage and answers "无法读取破产工作台本机快照，请稍后重试。".
std::string report_read_cache_failure(std::string_view stage);
std::expected<bool, std::string> read_cache_schema_exists(db::Pool& pool);
// The generation to save under, taken before the Feishu read; none when
// the store is unusable (the caller then simply does not save).
std::optional<std::int64_t> begin_read_cache_epoch(db::Pool& pool, const std::string& installation_id);
void save_read_cache_entry(db::Pool& pool, const std::string& installation_id, const std::string& account_fingerprint,
                           const std::string& base_token, CacheKind kind, const std::string& scope_id,
                           const core::Json& payload, std::optional<std::int64_t> generation);
void invalidate_bankruptcy_read_cache_rows(db::Pool& pool, const std::string& installation_id,
                                           const std::optional<std::string>& base_token);
// Also drops the process-wide cached Feishu reads of the Base.
void invalidate_bankruptcy_read_cache(db::Pool& pool, const std::string& installation_id,
                                      const std::string& base_token);
// Names the account in the identity row and purges every other account's
// copies. Failures are logged, not returned.
void bind_read_cache_account(db::Pool& pool, const std::string& installation_id,
                             const std::string& account_fingerprint);
// Before a result read for `expected_fingerprint` is shown: the account
// signed in now must be that one ("飞书账号已变化，请重新读取。").
std::expected<void, std::string> verify_display_identity(db::Pool& pool, const std::string& installation_id,
                                                         const FeishuCliContext& context,
                                                         const std::string& expected_fingerprint);

// Who is signed in, asked afresh with one retry; the read cache is then
// bound to that account. The answer is the account fingerprint, a failure
// the text the user sees.
std::expected<std::string, std::string> check_identity_and_bind(const FeishuCliContext& context, db::Pool* pool,
                                                                const std::string& installation_id);

}  // namespace qm::bankruptcy
