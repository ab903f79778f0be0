// Who is signed in to the Feishu tool: the current user with the account
// fingerprint that scopes every cache and confirmed write, shared between
// concurrent callers and remembered for 30 seconds; the guarded query runner
// with its shared answer cache; the tenant probe that explains a refused
// read; the per-account read state that writers and sign-in changes reset.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "foundation/core/time.h"

namespace qm::feishu_base {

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
// That clock; a table read is stamped by it.
const core::Clock& feishu_cache_clock();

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
// How a hint that names the signed-in organisation begins; the name follows
// and is kept out of logs by whoever logs such a text.
inline constexpr std::string_view kSignedInOrganisationLead = "当前登录的组织是「";
// The user's hint for a refused read: names the organisation when known.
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

// Drops the account's cached answers that concern the Base.
void drop_account_answers_for_base(const std::string& account_key, const std::string& base_token);

// Held by a write while it runs: starting it and letting it go drop the
// account's cached reads of the Base and advance its counters, so no reader
// stores what it fetched meanwhile.
class FeishuWriteMark {
public:
    FeishuWriteMark(std::string account_key, std::optional<std::string> base_token)
        : account_key_(std::move(account_key)), base_token_(std::move(base_token)) {}
    FeishuWriteMark(FeishuWriteMark&& o) noexcept
        : account_key_(std::move(o.account_key_)), base_token_(std::move(o.base_token_)), active_(o.active_) {
        o.active_ = false;
    }
    FeishuWriteMark& operator=(FeishuWriteMark&&) = delete;
    ~FeishuWriteMark();

private:
    std::string account_key_;
    std::optional<std::string> base_token_;
    bool active_ = true;
};
FeishuWriteMark begin_write_invalidation(const std::optional<std::string>& base_token, const std::string& account_key);
std::uint64_t writes_in_flight_for_base(const std::string& account_key, const std::optional<std::string>& base_token);

// The cached reads of one Base per account: one read lock per (account,
// Base, fingerprint), answers kept 20 s, stored only when no write started,
// ended or is running since the reader looked. A read is kept as its reader
// made it, with the shape it was read for (a reader's own key of what it
// asked, say the table names); a lookup of another shape finds nothing.
std::shared_ptr<std::mutex> source_read_lock(const std::string& account_key, const std::string& base_token,
                                             const std::string& fingerprint);
struct CachedBaseRead {
    std::shared_ptr<const void> read;  // of the type its reader stored
    std::uint64_t invalidations = 0;
};
CachedBaseRead lookup_cached_base_read(const std::string& account_key, const std::string& base_token,
                                       const std::string& fingerprint, const std::string& shape);
bool store_cached_base_read(const std::string& account_key, const std::string& base_token,
                            const std::string& fingerprint, const std::string& shape,
                            std::shared_ptr<const void> read, std::uint64_t remembered_invalidations);

// The generation of one Base's sources for the account, which every
// invalidation of the Base (or of all Bases) and every write to it advances.
// Registering starts watching it; nothing once the account's read state was
// reset or the Base was never registered.
std::uint64_t register_base_read_generation(const std::string& account_key, const std::string& base_token);
std::optional<std::uint64_t> base_read_generation(const std::string& account_key, const std::string& base_token);

// The account's read-state counters, for readers that compare them.
struct AccountReadCounters {
    std::uint64_t invalidations = 0;
    std::uint64_t writes_in_flight = 0;
};
AccountReadCounters account_read_counters(const std::string& account_key);

// Identity check with one retry of a failure that is neither a refusal nor
// a failed start: the fresh, verified resolution.
std::expected<CurrentFeishuUser, FeishuCliError> check_feishu_identity_with_retry(const FeishuCliContext& context);

}  // namespace qm::feishu_base
