/*
 * Answers a page request from a row of bankruptcy_read_cache, and refuses when a Base the row may
 * show is under deletion. read_cached_entry validates the scope and account, settles which Base
 * token keys the row, asks guarded_bases which Bases to guard, notes the deletion generation of
 * each, reads the row and then repeats the guards. The payload is parsed only after that second
 * pass. A missing row is a success with an empty optional, kept apart from failures, which carry a
 * message.
 */
#include "projects/bankruptcy/core/cached_read.h"

#include "projects/bankruptcy/core/base_deletion.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

core::Json cached_read_result_json(const CachedReadResult& r) {
    core::Json o = core::Json::object();
    o["payload"] = r.payload;
    o["readAt"] = r.read_at;
    o["accountFingerprint"] = r.account_fingerprint;
    o["baseToken"] = r.base_token;
    return o;
}

namespace {

// The Bases a cached row may show: the one token, or every project Base of
// the account when the journal exists.
std::expected<std::vector<std::string>, std::string> guarded_bases(db::Pool& pool, const std::string& installation_id,
                                                                  const CachedReadInput& input,
                                                                  const std::string& token) {
    // Kinds other than ProjectBases are tied to one Base, so a token that fails the id check ends
    // the read here, before the cache table is queried.
    if (input.kind != CacheKind::ProjectBases) {
        if (!is_valid_feishu_id(token)) {
            base::append_diagnostic_log_line("[bankruptcy] cached_read_failed error_class=invalid_base");
            return std::unexpected(std::string("本机快照的飞书项目表范围无效，请重新选择项目表。"));
        }
        return std::vector<std::string>{token};
    }
    auto exists = base_deletion_table_exists(pool);
    if (!exists) return std::unexpected(std::string("无法核对删除操作。"));
    std::vector<std::string> tokens;
    // Without the table there is nothing to guard: the empty list makes both guard loops in
    // read_cached_entry run zero times, and the row is still looked up.
    if (!*exists) return tokens;
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string("无法核对项目表范围。"));
    auto q = conn->get().query(
        "SELECT DISTINCT base_token FROM bankruptcy_project_bases WHERE installation_id=? AND account_fingerprint=?",
        installation_id, input.account_fingerprint);
    if (!q) return std::unexpected(std::string("无法核对项目表范围。"));
    // A step gives an error, true for a row or false at the end. An error midway discards the
    // tokens gathered so far, since a partial list would leave some Bases unguarded.
    while (true) {
        auto row = q->step();
        if (!row) return std::unexpected(std::string("无法核对项目表范围。"));
        if (!*row) break;
        tokens.push_back(q->column_text(0));
    }
    return tokens;
}

}  // namespace

std::expected<std::optional<CachedReadResult>, std::string> read_cached_entry(db::Pool& pool,
                                                                               const std::string& installation_id,
                                                                               const CachedReadInput& input) {
    const std::string scope = input.scope_id.value_or("");
    // ProjectCollaboration needs a valid scope id. For the other kinds a missing scope equals an
    // empty one, and a value such as "abc" is refused.
    const bool scope_ok = input.kind == CacheKind::ProjectCollaboration ? is_valid_feishu_id(scope) : scope.empty();
    if (!scope_ok || core::is_blank(input.account_fingerprint) || input.account_fingerprint.size() > 256) {
        base::append_diagnostic_log_line("[bankruptcy] cached_read_failed error_class=invalid_scope_or_account");
        return std::unexpected(std::string("本机快照的读取范围或已核对账号无效。"));
    }
    std::string token = input.base_token;
    if (input.kind == CacheKind::ProjectBases) {
        // ProjectBases rows are looked up under an empty base_token, so a token sent by the caller
        // is dropped.
        token.clear();
    } else if (input.kind == CacheKind::ProjectCollaboration && token.empty()) {
        auto found = load_for_account(pool, installation_id, scope, input.account_fingerprint);
        if (!found) return std::unexpected(found.error());
        // No project Base found for this account means nothing can be cached for it, which is an
        // empty answer and not a failure.
        if (!*found) return std::optional<CachedReadResult>{};
        token = (*found)->base_token;
    }
    auto bases = guarded_bases(pool, installation_id, input, token);
    if (!bases) return std::unexpected(bases.error());
    std::vector<std::optional<std::uint64_t>> epochs;
    // epochs[i] belongs to (*bases)[i], and the loop after the read relies on that pairing: with
    // Bases A and B, epochs[1] is B's generation.
    for (const std::string& b : *bases) {
        if (auto ok = ensure_base_available(pool, installation_id, input.account_fingerprint, b); !ok)
            return std::unexpected(ok.error());
        epochs.push_back(deletion_generation(b));
    }
    std::optional<CachedReadResult> found;
    std::string payload_text;
    {
        // The connection goes out of scope with this block, before the guards below are handed the
        // same pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(report_read_cache_failure("read"));
        auto q = conn->get().query(
            "SELECT payload_json,read_at,account_fingerprint,base_token FROM bankruptcy_read_cache WHERE "
            "installation_id=? AND account_fingerprint=? AND base_token=? AND kind=? AND scope_id=?",
            installation_id, input.account_fingerprint, token, std::string(cache_kind_stored(input.kind)), scope);
        if (!q) return std::unexpected(report_read_cache_failure("read"));
        auto row = q->step();
        if (!row) return std::unexpected(report_read_cache_failure("read"));
        if (*row) {
            payload_text = q->column_text(0);
            found = CachedReadResult{core::Json(), q->column_text(1), q->column_text(2), q->column_text(3)};
        }
    }
    // A deletion may have begun while the row was being read, so a generation that differs from
    // the noted one refuses the row already in hand.
    for (std::size_t i = 0; i < bases->size(); ++i) {
        if (auto ok = ensure_base_available(pool, installation_id, input.account_fingerprint, (*bases)[i]); !ok)
            return std::unexpected(ok.error());
        if (auto ok = check_deletion_unchanged((*bases)[i], epochs[i]); !ok)
            return std::unexpected(ok.error().text());
    }
    // Tested after the guards, so a Base under deletion gives its refusal even when no row was
    // found.
    if (!found) return found;
    // The size is in bytes, and a text of exactly the limit still passes. Checking first keeps
    // oversized text away from the parser.
    if (payload_text.size() > kReadCachePayloadLimit) return std::unexpected(report_read_cache_failure("read_size"));
    auto payload = core::parse_json(payload_text);
    if (!payload) return std::unexpected(report_read_cache_failure("read_json"));
    found->payload = std::move(*payload);
    return found;
}

}  // namespace qm::bankruptcy
