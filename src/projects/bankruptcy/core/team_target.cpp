/*
 * Keeps the local database record of a team's Feishu Base while it is being created, so that an
 * interrupted run can be picked up without creating things twice. The record is loaded and checked
 * into a BaseTarget, and progress is saved back onto the same row. Each create is bracketed by
 * reserve_create before the request and clear_create once the result is settled; in between, an
 * entry in pending_creates_json blocks a second attempt. The updates pass through scope_statement,
 * which points them at a project's own row when the target has a project id. They also match on
 * the account fingerprint, so a row since bound to another account changes nothing and is reported
 * as an error.
 */
#include "projects/bankruptcy/core/team_target.h"

#include <chrono>

#include <fmt/format.h>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/feishu_base/standard_template.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {

namespace {

// Sends the database detail to the diagnostic log only; the caller gets back just the message for
// the user.
std::string db_failure(std::string_view op, const std::string& detail, std::string_view message) {
    base::append_diagnostic_log_line("[bankruptcy] operation_failed op=standard_base." + std::string(op) +
                                     " error_class=database detail=" + detail);
    return std::string(message);
}

// Yields the number of rows changed, which callers compare with 1. Each call acquires its own
// connection, so two calls in a row are separate statements and not one transaction.
template <class... Args>
db::DbResult<std::int64_t> run(db::Pool& pool, const std::string& sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error());
    return conn->get().execute(sql, args...);
}

// Whole seconds, so started_at is stored as a JSON integer, the type reserve_create insists on
// before it compares ages.
std::int64_t unix_seconds(const core::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace

// Works by text replacement, so a statement must contain the table name and "WHERE
// installation_id=?" exactly as spelled here. The project id is written into the SQL rather than
// bound, which leaves the number and order of the placeholders unchanged for both tables.
std::string scope_statement(const BaseTarget& target, std::string_view statement) {
    std::string out(statement);
    if (!target.project_id) return out;
    const auto replace_all = [&](std::string_view from, const std::string& to) {
        // The search resumes after the inserted text, so a replacement is never scanned again.
        for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size()))
            out.replace(at, from.size(), to);
    };
    std::string hex;
    // Uppercase to match what SQLite's hex() returns: project id "p1" becomes '7031'. Only hex
    // digits reach the SQL text, so a quote in the id cannot end the literal.
    for (unsigned char c : *target.project_id) hex += fmt::format("{:02X}", c);
    replace_all("bankruptcy_sync_targets", "bankruptcy_project_bases");
    replace_all("WHERE installation_id=?", "WHERE hex(project_id)='" + hex + "' AND installation_id=?");
    return out;
}

// Hashing gives a key of plain hex digits, so dots or quotes in a name cannot alter the JSON path.
// The "_template" kind has one fixed key and ignores the name.
std::string create_intent_path(std::string_view kind, std::string_view name) {
    if (kind == "_template") return "$._template_marker";
    std::string bytes(kind);
    // The zero byte keeps pairs apart that would otherwise join alike, such as "ab"+"c" and
    // "a"+"bc".
    bytes.push_back('\0');
    bytes.append(name);
    return "$." + core::sha256_hex(bytes);
}

// An empty optional means no row exists yet; an error means the row could not be read or must not
// be used. It reads only the team table and leaves project_id unset.
std::expected<std::optional<BaseTarget>, std::string> load_target(db::Pool& pool, const std::string& installation_id) {
    BaseTarget target;
    std::string version, map;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_failure("load_target", conn.error().text(), "无法读取团队飞书表生成记录。"));
        auto q = conn->get().query(
            "SELECT account_fingerprint,base_token,base_url,template_version,stage,table_ids_json FROM "
            "bankruptcy_sync_targets WHERE installation_id=?",
            installation_id);
        if (!q) return std::unexpected(db_failure("load_target", q.error().text(), "无法读取团队飞书表生成记录。"));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure("load_target", row.error().text(), "无法读取团队飞书表生成记录。"));
        if (!*row) return std::optional<BaseTarget>{};
        target.account_fingerprint = q->column_text(0);
        target.base_token = q->column_text(1);
        target.base_url = q->column_text(2);
        version = q->column_text(3);
        target.stage = q->column_text(4);
        map = q->column_text(5);
    }
    target.installation_id = installation_id;
    // Runs after the block above has ended, so the query and its connection are gone before the
    // pool is handed on.
    if (auto ok = ensure_base_available(pool, installation_id, target.account_fingerprint, target.base_token); !ok)
        return std::unexpected(ok.error());
    const auto parsed_version = parse_version(version);
    if (!parsed_version) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=standard_base.load_target error_class=format detail=" +
            parsed_version.error());
        return std::unexpected(std::string("团队飞书表模板版本无效。"));
    }
    target.template_version = *parsed_version;
    auto decoded = core::decode_json_text<std::map<std::string, std::string>>(map);
    if (!decoded) {
        log_json_failure("standard_base.load_target", decoded.error());
        return std::unexpected(std::string("团队飞书表生成记录损坏，请先核对。"));
    }
    target.table_ids = std::move(*decoded);
    bool compatible = (target.stage == "ready" || target.stage == "creating") && target.template_version == 1;
    // One unknown key or malformed id rejects the whole record; an empty map passes.
    for (const auto& [key, id] : target.table_ids) compatible = compatible && is_template_key(key) && is_valid_feishu_id(id);
    if (!compatible) return std::unexpected(std::string("团队飞书表生成记录不兼容，请先核对。"));
    return std::optional<BaseTarget>(std::move(target));
}

// Replaces the stored table map as a whole, so the target must carry all known ids, not just new
// ones. The same update drops the _base_create entry, so the saved token and the end of that
// pending state cannot come apart.
std::expected<void, std::string> save_target(db::Pool& pool, const BaseTarget& target) {
    core::Json map = core::Json::object();
    for (const auto& [k, v] : target.table_ids) map[k] = v;
    auto changed = run(pool,
                       scope_statement(target,
                                       "UPDATE bankruptcy_sync_targets SET base_token=?,base_url=?,table_ids_json=?,"
                                       "stage=?,pending_creates_json=json_remove(pending_creates_json,'$._base_create')"
                                       ",updated_at=datetime('now') WHERE installation_id=? AND account_fingerprint=?"),
                       target.base_token, target.base_url, map.dump(), target.stage, target.installation_id,
                       target.account_fingerprint);
    if (!changed)
        return std::unexpected(db_failure("save_target", changed.error().text(),
                                          "团队飞书表已生成到飞书，但本机进度保存失败；请勿重复生成。"));
    if (*changed != 1) return std::unexpected(std::string("团队飞书表配置已变化，未保存进度。"));
    return {};
}

std::expected<void, std::string> reserve_create(db::Pool& pool, const std::string& installation_id,
                                                const BaseTarget& target, std::string_view kind, std::string_view name,
                                                std::string_view hash, bool resend_allowed, const core::Clock& clock) {
    const std::string path = create_intent_path(kind, name);
    const std::int64_t now = unix_seconds(clock);
    // An entry may be a bare hash string with no time. This turns it into an object whose clock
    // starts now, so the reservation below still refuses it until 300 seconds have passed.
    // Changing no row is the normal case, hence only errors are checked.
    auto converted = run(pool,
                         scope_statement(target,
                                         "UPDATE bankruptcy_sync_targets SET pending_creates_json=json_set("
                                         "pending_creates_json,?,json_object('hash',json_extract(pending_creates_json,"
                                         "?),'started_at',?)) WHERE installation_id=? AND base_token=? AND "
                                         "account_fingerprint=? AND json_type(pending_creates_json,?)='text'"),
                         path, path, now, installation_id, target.base_token, target.account_fingerprint, path);
    if (!converted)
        return std::unexpected(
            db_failure("reserve_create", converted.error().text(), "无法核对创建时间，未发送创建请求。"));
    const std::string intent = core::Json{{"hash", hash}, {"started_at", now}}.dump();
    const std::string started = path + ".started_at";
    // Check and write are one statement, so two callers cannot both take the same entry. It
    // succeeds if no entry exists, or if resending is allowed and the entry is at least 300
    // seconds old: started at 1000, it is refused at 1299 (limit 999) and taken at 1300. The
    // json() call stores the intent as an object; without it the entry would be text.
    auto reserved = run(
        pool,
        scope_statement(target,
                        "UPDATE bankruptcy_sync_targets SET pending_creates_json=json_set(pending_creates_json,?,"
                        "json(?)),updated_at=datetime('now') WHERE installation_id=? AND base_token=? AND "
                        "account_fingerprint=? AND (json_type(pending_creates_json,?) IS NULL OR (? AND "
                        "json_type(pending_creates_json,?)='object' AND json_type(pending_creates_json,?)='integer' "
                        "AND json_extract(pending_creates_json,?)<=?))"),
        path, intent, installation_id, target.base_token, target.account_fingerprint, path, resend_allowed ? 1 : 0,
        path, started, started, now - 300);
    if (!reserved)
        return std::unexpected(
            db_failure("reserve_create", reserved.error().text(), "无法保存创建待核对状态，未发送创建请求。"));
    if (*reserved != 1) return std::unexpected(std::string(kCreatePendingText));
    return {};
}

std::expected<void, std::string> clear_create(db::Pool& pool, const std::string& installation_id,
                                              const BaseTarget& target, std::string_view kind, std::string_view name) {
    auto changed = run(pool,
                       scope_statement(target,
                                       "UPDATE bankruptcy_sync_targets SET pending_creates_json=json_remove("
                                       "pending_creates_json,?),updated_at=datetime('now') WHERE installation_id=? "
                                       "AND base_token=? AND account_fingerprint=?"),
                       create_intent_path(kind, name), installation_id, target.base_token,
                       target.account_fingerprint);
    if (!changed)
        return std::unexpected(db_failure("clear_create", changed.error().text(), "创建已核对，但待核对状态保存失败。"));
    // Counts the matched row, not the removed key, so clearing an entry that is already gone still
    // succeeds.
    if (*changed != 1) return std::unexpected(std::string("团队飞书表配置已变化，请重新打开后核对。"));
    return {};
}

std::expected<void, std::string> mark_marker_intent(db::Pool& pool, const BaseTarget& target, bool reserve,
                                                    const core::Clock& clock) {
    // Resending is allowed here, so a marker reservation left behind by an interrupted run can be
    // taken over after 300 seconds.
    if (reserve) return reserve_create(pool, target.installation_id, target, "_template", "marker", "v1", true, clock);
    return clear_create(pool, target.installation_id, target, "_template", "marker");
}

}  // namespace qm::bankruptcy
