/*
 * Settles a Base creation with an unknown outcome in two calls. The preview checks the stored row,
 * the user's input and the signed-in account, then keeps a copy of that row in a process-wide map
 * under a new id. The confirmation takes the entry out of the map, checks account and row again,
 * changes the row with a conditional statement and hands over to create_or_resume_scoped. Pending
 * entries live in memory only, so a restart of the program voids them and the user must preview
 * again.
 */
#include "projects/bankruptcy/team_bases/team_base_recovery.h"

#include <map>
#include <mutex>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/sources/project_base_commands.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/core/team_target.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

constexpr std::string_view kExpired = "恢复预览已失效，请重新预览。";
constexpr std::string_view kMoved = "生成进度已变化，请重新预览。";
// Counted on the steady clock, so setting the system time neither extends nor shortens a preview.
constexpr auto kPreviewLife = std::chrono::seconds(300);

void log(const std::string& line) { base::append_diagnostic_log_line(line); }
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The target is a full copy of the row as previewed, which the confirmation compares with the row
// it reads then. The base is set exactly when adopt is true, and the update in
// confirm_base_recovery dereferences it on that ground.
struct PendingRecovery {
    std::string installation_id;
    BaseTarget target;
    bool adopt = false;
    std::optional<RecoveryBase> base;
    core::SteadyTime expires_at;
};

// The mutex guards the map and is held only for map work, never across a database or Feishu call.
struct PendingRecoveries {
    std::mutex mu;
    std::map<std::string, PendingRecovery> entries;
};

// A function-local static is built once, on first use, even when several threads arrive together.
PendingRecoveries& pending_recoveries() {
    static PendingRecoveries pending;
    return pending;
}

// The signed-in account through the tool the locator gives.
std::expected<std::pair<FeishuCliContext, std::string>, std::string> current_account(const CliLocator& locate) {
    auto cli = locate();
    if (!cli) return std::unexpected(cli.error());
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto fingerprint = current_account_fingerprint(folder->path(), *cli);
    if (!fingerprint) return std::unexpected(fingerprint.error().text());
    return std::pair{*cli, *fingerprint};
}

}  // namespace

std::expected<std::optional<RecoveryBase>, std::string> recovery_base(const RecoveryInput& input) {
    // A missing link and one of only whitespace both become empty text here, so a restart accepts
    // either.
    const std::string entered(core::trim_unicode_whitespace(input.base_url ? *input.base_url : std::string_view()));
    if (input.action == RecoveryAction::Restart) {
        if (!entered.empty()) return fail("重新生成无需填写链接，请先清空链接。");
        return std::optional<RecoveryBase>{};
    }
    auto link = parse_feishu_base_link(entered);
    if (!link) {
        log("[bankruptcy] operation_failed op=standard_base.recovery_base error_class=feishu phase=" +
            std::string(phase_name(link.error().phase)) + " diag=" + link.error().detail.value_or("none"));
        return fail("请输入有效的飞书 Base 链接。");
    }
    const std::string& path = link->path;
    const std::string prefix = "/base/";
    // For example "/base/abc" yields "abc", while "/wiki/abc" lacks the prefix and yields an empty
    // token. "/base/abc/x" yields "abc/x", which the slash test below refuses.
    const std::string token = path.starts_with(prefix) ? path.substr(prefix.size()) : std::string();
    if (token.find('/') != std::string::npos || !is_valid_feishu_id(token))
        return fail("请输入飞书 Base 链接，不能使用知识库或其他链接。");
    // The query and fragment are dropped, so the stored address names the Base alone and not a
    // table or view the user had open.
    link->query.reset();
    link->fragment.reset();
    return std::optional<RecoveryBase>(RecoveryBase{token, link->text()});
}

// A row that already has a Base token or table ids is refused, since its creation is no longer in
// doubt. The WHERE clause in confirm_base_recovery repeats these three conditions, so the two must
// change together.
std::expected<void, std::string> require_unfinished_creation(const BaseTarget& target) {
    if (target.stage != "creating" || !target.base_token.empty() || !target.table_ids.empty())
        return fail("当前生成进度无需恢复，请重新读取团队飞书表。");
    return {};
}

std::expected<void, std::string> ensure_same_account(const std::string& stored, const std::string& current) {
    if (stored != current) return fail("飞书账号已变化，请使用生成团队飞书表时的账号重新确认。");
    return {};
}

std::expected<Json, std::string> preview_base_recovery(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::optional<std::string>& project_id,
                                                       const RecoveryInput& input, const core::Clock& clock) {
    auto stored = load_scoped_target(pool, installation_id, project_id, locate);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail("没有需要核对的生成记录。");
    const BaseTarget& target = **stored;
    // The row is checked before the input, so a generation that needs no recovery is reported as
    // such even when the link is bad too.
    if (auto ok = require_unfinished_creation(target); !ok) return std::unexpected(ok.error());
    auto base = recovery_base(input);
    if (!base) return std::unexpected(base.error());
    auto account = current_account(locate);
    if (!account) return std::unexpected(account.error());
    if (auto ok = ensure_same_account(target.account_fingerprint, account->second); !ok)
        return std::unexpected(ok.error());
    const std::string id = core::new_uuid_v4();
    const bool adopt = input.action == RecoveryAction::Adopt;
    const auto now = clock.steady_now();
    {
        auto& pending = pending_recoveries();
        std::lock_guard lock(pending.mu);
        // Besides expired entries, this drops any earlier preview for the same installation,
        // project and account, so only the newest id can be confirmed. Expiry is inclusive: a
        // preview made at second 1000 is gone at second 1300.
        std::erase_if(pending.entries, [&](const auto& entry) {
            const PendingRecovery& p = entry.second;
            return p.expires_at <= now ||
                   (p.installation_id == installation_id && p.target.project_id == target.project_id &&
                    p.target.account_fingerprint == target.account_fingerprint);
        });
        pending.entries.emplace(id, PendingRecovery{installation_id, target, adopt, *base, now + kPreviewLife});
    }
    return Json{{"confirmationId", id},
                {"action", adopt ? "adopt" : "restart"},
                {"baseUrl", *base ? Json((*base)->base_url) : Json()},
                {"message", adopt ? "确认把此飞书表作为本机团队飞书表继续生成；卷宗台会核对同名表字段，不修改或删除已有表。"
                                  : "确认您已在飞书核对，没有生成成功。确认后会重新生成一份团队飞书表。"}};
}

std::expected<Json, std::string> confirm_base_recovery(db::Pool& pool, const CliLocator& locate,
                                                       const std::string& installation_id,
                                                       const std::string& confirmation_id, const core::Clock& clock) {
    PendingRecovery entry;
    {
        // Finding and erasing under one lock makes the id single-use: of two simultaneous
        // confirmations, one gets the entry and the other is told it expired. The entry is spent
        // even if a later check fails.
        auto& pending = pending_recoveries();
        std::lock_guard lock(pending.mu);
        auto it = pending.entries.find(confirmation_id);
        if (it == pending.entries.end()) return fail(kExpired);
        entry = std::move(it->second);
        pending.entries.erase(it);
    }
    // An id from another installation gets the same answer as an expired one.
    if (entry.installation_id != installation_id || entry.expires_at <= clock.steady_now()) return fail(kExpired);
    auto account = current_account(locate);
    if (!account) return std::unexpected(account.error());
    if (auto ok = ensure_same_account(entry.target.account_fingerprint, account->second); !ok)
        return std::unexpected(ok.error());
    auto stored = load_scoped_target(pool, installation_id, entry.target.project_id, account->first);
    if (!stored) return std::unexpected(stored.error());
    // The whole target is compared, not just its stage, so progress made since the preview forces
    // a new one.
    if (!*stored || **stored != entry.target) return fail(kMoved);

    // The conditions are tested again inside the statement, because the row could change between
    // the read above and this write. In that case no row matches and the count below is 0.
    const std::string unfinished = " WHERE installation_id=? AND account_fingerprint=? AND base_token='' AND "
                                   "stage='creating' AND table_ids_json='{}'";
    // The connection belongs to this lambda and is let go when it returns, before
    // create_or_resume_scoped needs the pool.
    const auto changed = [&]() -> db::DbResult<std::int64_t> {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error());
        // Adopting stores the token and link and removes only the _base_create entry from the
        // pending creates, leaving other entries alone. The values are bound in the order of the
        // question marks: token and link first, then installation and account.
        if (entry.adopt)
            return conn->get().execute(scope_statement(entry.target,
                                                       "UPDATE bankruptcy_sync_targets SET base_token=?,base_url=?,"
                                                       "pending_creates_json=json_remove(pending_creates_json,"
                                                       "'$._base_create'),updated_at=datetime('now')" +
                                                           unfinished),
                                       entry.base->base_token, entry.base->base_url, installation_id,
                                       entry.target.account_fingerprint);
        // A restart deletes the row, so the following call finds no trace of the doubtful creation
        // and begins anew.
        return conn->get().execute(scope_statement(entry.target, "DELETE FROM bankruptcy_sync_targets" + unfinished),
                                   installation_id, entry.target.account_fingerprint);
    }();
    if (!changed) {
        log("[bankruptcy] operation_failed op=standard_base.apply_recovery error_class=database detail=" +
            changed.error().text());
        return fail(entry.adopt ? "无法保存已核对的飞书表链接。" : "无法清理待核对的生成记录。");
    }
    // Anything but one changed row means the state is not what the user confirmed, so generation
    // is not resumed.
    if (*changed != 1) return fail(kMoved);
    // The row change is already made and is not undone if this fails. The confirmation id is spent
    // as well, so the way on is the ordinary create call, not a second confirmation.
    auto made = create_or_resume_scoped(account->first, pool, installation_id, entry.target.project_id);
    if (!made) return std::unexpected(made.error());
    return Json{{"target", standard_base_status_json(status_from_target(made->target))},
                {"warning", made->warning ? Json(*made->warning) : Json()}};
}

}  // namespace qm::bankruptcy
