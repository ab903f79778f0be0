// Who is signed in to the Feishu tool: the current user with the account
// fingerprint that scopes every cache and confirmed write, shared between
// concurrent callers and remembered for 30 seconds; the guarded query runner
// with its shared answer cache; the tenant probe that explains a refused
// read; the per-account read state that writers and sign-in changes reset.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "bankruptcy/feishu_args.h"
#include "bankruptcy/feishu_errors.h"
#include "bankruptcy/feishu_runner.h"
#include "core/time.h"

namespace qm::bankruptcy {

struct CurrentFeishuUser {
    std::string account_fingerprint;  // 64 lower-case hex digits
    std::string open_id;
    std::string user_name;  // "当前飞书用户" when the tool gives none
    bool operator==(const CurrentFeishuUser&) const = default;
};

// SHA-256 of "quillmark-bankruptcy-user", NUL, brand, NUL, appId, NUL, openId.
std::string compute_account_fingerprint(std::string_view brand, std::string_view app_id, std::string_view open_id);

// The process-wide access generation: a sign-in setup step advances it and
// every resolution that began under the old value refuses its result.
std::uint64_t access_generation();
void advance_access_generation();
// Empties the current-user cache, the answer cache and every account's read
// state: what a change of the application or the signed-in user makes stale.
void clear_identity_evidence();

// The clock of the 30 s and 600 s caches (tests set a manual one; null
// restores the real clock).
void set_feishu_cache_clock(const core::Clock* clock);

// The guarded query runner: the deletion guard, one retry of field and
// record reads that timed out, the per-kind answer checks, and (for a paced
// context whose account is known) the 600 s cache of link, table and field
// answers.
std::expected<Json, FeishuCliError> run_feishu_query_cached(const FeishuQuery& query, const FeishuCliContext& context,
                                                            const std::filesystem::path& read_folder);
std::expected<Json, FeishuCliError> run_feishu_query(const FeishuQuery& query, const FeishuCliContext& context,
                                                     const std::filesystem::path& read_folder);

std::expected<CurrentFeishuUser, FeishuCliError> resolve_current_feishu_user(const std::filesystem::path& read_folder,
                                                                             const FeishuCliContext& context,
                                                                             bool fresh, bool display);
std::expected<std::string, FeishuCliError> current_account_fingerprint(const std::filesystem::path& read_folder,
                                                                       const FeishuCliContext& context);
// A resolution that may use the cache; a failure as its hint, else message.
std::expected<CurrentFeishuUser, std::string> resolve_current_feishu_user_text(
    const std::filesystem::path& read_folder, const FeishuCliContext& context);

// The tool's own answers on who the API user is and which tenant the
// application belongs to.
struct TenantProbeOutcome {
    enum class Kind { Unavailable, IdentityChanged, Verified };
    Kind kind = Kind::Unavailable;
    std::optional<std::string> user_name, tenant_name;
};
TenantProbeOutcome parse_tenant_probe(const std::optional<std::string>& user_output,
                                      const std::optional<std::string>& tenant_output,
                                      const std::optional<std::string>& expected_open_id);
std::string tenant_access_hint(const std::optional<std::string>& tenant_name, bool tenant_mismatch);
// A refused link or table read with the hint that names the signed-in
// organisation; other failures unchanged.
FeishuCliError diagnose_forbidden_read(FeishuCliError failure, const FeishuCliContext& context,
                                       const std::filesystem::path& read_folder);

// Drops the account's cached answers and source reads and advances its
// read-state counters.
void reset_account_read_state(const std::string& account_key);

// Drops every account's cached reads of the Base and advances its counters.
void invalidate_bankruptcy_source_cache(const std::string& base_token);

// The account's read-state counters, for readers that compare them.
struct AccountReadCounters {
    std::uint64_t invalidations = 0;
    std::uint64_t writes_in_flight = 0;
};
AccountReadCounters account_read_counters(const std::string& account_key);

// Identity check with one retry of a failure that is neither a refusal nor
// a failed start: the fresh, verified resolution.
std::expected<CurrentFeishuUser, FeishuCliError> check_feishu_identity_with_retry(const FeishuCliContext& context);

}  // namespace qm::bankruptcy
