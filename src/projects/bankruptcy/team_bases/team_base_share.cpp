/*
 * Shares a finished Base with colleagues in two steps. The preview validates the addresses, checks
 * that the Base is ready and current, and stores target and input in a process-wide, mutex-guarded
 * map. The confirmation removes that entry and works from the stored copy, so what is sent is what
 * was previewed. It then adds the members one by one, checking the target around each write and
 * collecting a result per address.
 */
#include "projects/bankruptcy/team_bases/team_base_share.h"

#include <map>
#include <mutex>
#include <set>

#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

constexpr auto kShareLife = std::chrono::seconds(600);
// Counts pending previews of all installations and projects together.
constexpr std::size_t kMaxPendingShares = 64;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The input held here is the validated one, with its addresses already trimmed.
struct PendingShare {
    std::string installation_id;
    BaseTarget target;
    ShareInput input;
    core::SteadyTime expires_at;
};

struct PendingShares {
    std::mutex mu;
    std::map<std::string, PendingShare> entries;
};

PendingShares& pending_shares() {
    static PendingShares pending;
    return pending;
}

// Changes only A to Z, independent of locale. Bytes of multi-byte UTF-8 characters lie outside
// that range and pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

// Works on its own copy, so a refusal leaves the caller's input untouched. The limit of 10 counts
// entries as given, before duplicates are looked for.
std::expected<ShareInput, std::string> validate_share_input(ShareInput input) {
    if (input.emails.empty() || input.emails.size() > 10) return fail("请填写1到10个同事邮箱。");
    std::set<std::string> seen;
    for (std::string& email : input.emails) {
        email = std::string(core::trim_unicode_whitespace(email));
        if (!is_valid_email(email)) return fail("邮箱格式不正确，请逐个检查。");
        // Lower case serves only for the comparison: entries that differ just in letter case or
        // surrounding whitespace are duplicates, yet the returned address keeps its typed case.
        if (!seen.insert(ascii_lower(email)).second) return fail("同一个邮箱只需填写一次。");
    }
    return input;
}

std::expected<Json, std::string> preview_base_share(db::Pool& pool, const CliLocator& locate,
                                                    const std::string& installation_id,
                                                    const std::optional<std::string>& project_id,
                                                    const ShareInput& input, const core::Clock& clock) {
    auto valid = validate_share_input(input);
    if (!valid) return std::unexpected(valid.error());
    auto stored = load_scoped_target(pool, installation_id, project_id, locate);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail("请先生成团队飞书表。");
    const BaseTarget& target = **stored;
    if (target.stage != "ready") return fail("团队飞书表尚未生成完，请先继续生成。");
    auto cli = scoped_cli_for_target(pool, installation_id, target, locate);
    if (!cli) return std::unexpected(cli.error());
    if (auto ok = ensure_target_current(pool, installation_id, *cli, target); !ok) return std::unexpected(ok.error());
    const std::string id = core::new_uuid_v4();
    const auto now = clock.steady_now();
    {
        auto& pending = pending_shares();
        std::lock_guard lock(pending.mu);
        // Expired entries go first, so only live ones count towards the limit: with 64 live
        // previews the next is refused. Earlier previews of the same Base stay valid under their
        // own ids.
        std::erase_if(pending.entries, [&](const auto& entry) { return entry.second.expires_at <= now; });
        if (pending.entries.size() >= kMaxPendingShares) return fail("待确认的分享过多，请稍后再试。");
        pending.entries.emplace(id, PendingShare{installation_id, target, *valid, now + kShareLife});
    }
    return Json{{"confirmationId", id},
                {"baseUrl", target.base_url},
                {"emails", valid->emails},
                {"permission", valid->permission == SharePermission::Edit ? "edit" : "view"}};
}

std::expected<Json, std::string> confirm_base_share(db::Pool& pool, const CliLocator& locate,
                                                    const std::string& installation_id,
                                                    const std::string& confirmation_id, const core::Clock& clock) {
    PendingShare entry;
    {
        // The entry leaves the map before anything is sent, so confirming the same id twice cannot
        // add the members twice.
        auto& pending = pending_shares();
        std::lock_guard lock(pending.mu);
        auto it = pending.entries.find(confirmation_id);
        if (it == pending.entries.end()) return fail("分享预览已失效，请重新预览。");
        entry = std::move(it->second);
        pending.entries.erase(it);
    }
    if (entry.installation_id != installation_id || entry.expires_at <= clock.steady_now())
        return fail("分享预览已失效，请重新预览。");
    const BaseTarget& target = entry.target;
    auto cli = scoped_cli_for_target(pool, installation_id, target, locate);
    if (!cli) return std::unexpected(cli.error());
    if (auto ok = ensure_target_current(pool, installation_id, *cli, target); !ok) return std::unexpected(ok.error());
    // Created once and kept until the loop ends, since each write below uses its path.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    Json results = Json::array();
    // One failed address does not stop the others, and the call as a whole still succeeds, so
    // callers must read each status.
    for (const std::string& email : entry.input.emails) {
        const auto outcome = [&]() -> std::expected<void, std::string> {
            // Checked anew for each address, because the row or the signed-in account may change
            // while earlier ones are being added.
            if (auto ok = ensure_target_current(pool, installation_id, *cli, target); !ok) return ok;
            FeishuOperation o;
            o.kind = FeishuOperation::Kind::AddMemberByEmail;
            o.base_token = target.base_token;
            o.member = email;
            o.flag = entry.input.permission == SharePermission::Edit;
            auto added = execute_feishu_write(*cli, folder->path(), o).result;
            if (!added) {
                // The request may have taken effect, so the user is sent to check in Feishu
                // instead of the write being tried again.
                if (added.error().phase == RequestPhase::Ambiguous)
                    return fail("分享结果待核对，请在飞书确认权限后再操作。");
                return std::unexpected(added.error().text());
            }
            // Success also requires the target to be still current after the write. A "failed"
            // status therefore does not prove that access was not granted.
            return ensure_target_current(pool, installation_id, *cli, target);
        }();
        // The log line carries neither the address nor the cause; both go only into the result.
        if (!outcome) base::append_diagnostic_log_line("[bankruptcy] team_base_share_member error_class=share_failed");
        results.push_back({{"email", email},
                           {"status", outcome ? "success" : "failed"},
                           {"message", outcome ? std::string("已分享。") : outcome.error()}});
    }
    return Json{{"results", std::move(results)}};
}

}  // namespace qm::bankruptcy
