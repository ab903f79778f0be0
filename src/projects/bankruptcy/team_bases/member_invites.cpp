/*
 * Adds members to a project's Feishu Base in two steps and journals each attempt, so that an
 * uncertain grant is not simply sent again. A preview checks the recipients and keeps them in
 * process memory under a confirmation id. Confirming takes that entry out, repeats the checks,
 * writes a pending row per recipient before calling Feishu, and then records the outcome. Rows
 * left pending or unknown block further invites to that person until the user states what
 * happened; for recipients with an open id, Feishu's member list has to agree.
 */
#include "projects/bankruptcy/team_bases/member_invites.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Measured on the steady clock, so a change of the system time neither extends nor cuts it. A
// preview counts as expired at exactly 600 seconds, since both comparisons use <=.
constexpr auto kPreviewLife = std::chrono::seconds(600);
// Shared by all installations and projects in the process, and compared after expired entries have
// been dropped.
constexpr std::size_t kMaxPreviews = 64;
constexpr const char* kBlocked =
    "这位成员的上次授权结果待核对。请先在飞书查看权限，并在待核对授权中确认结果，不要重复邀请。";
constexpr const char* kChangedRow = "待核对授权已变化，请刷新后核对。";

// A bare std::unexpected converts to any std::expected with a string error, so one helper serves
// functions with different result types.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// Changes A to Z and leaves other bytes alone, so UTF-8 text stays whole and no locale plays a
// part. SQLite's built-in lower() folds the same range by default, which keeps the keys made here
// in step with the query in ensure_no_pending.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// What the user was shown, with the account and Base it was prepared for. Confirmation compares
// the present state with these values, so recipients holds the normalized form and not the raw
// input.
struct PendingInvitePreview {
    std::string installation_id;
    TeamMembersAccess access;
    CurrentFeishuUser user;
    std::string project_id;
    std::vector<InviteRecipient> recipients;
    std::string permission;
    core::SteadyTime expires_at;
};

// mu guards entries and is held for work on the map alone; Feishu lookups and database calls run
// outside it.
struct PendingInvitePreviews {
    std::mutex mu;
    std::map<std::string, PendingInvitePreview> entries;
};

PendingInvitePreviews& pending_invite_previews() {
    // Built on first use, with the thread-safe initialization of a local static. Previews live in
    // memory, so a confirmation id does not survive a restart, while the journal rows do.
    static PendingInvitePreviews previews;
    return previews;
}

// The display name is not compared: a renamed user passes, while a switch of account or person
// ends the operation.
std::expected<void, std::string> require_same_feishu_user(const CurrentFeishuUser& a, const CurrentFeishuUser& b) {
    if (a.account_fingerprint != b.account_fingerprint || a.open_id != b.open_id)
        return fail("飞书账号已变化，请重新核对项目成员。");
    return {};
}

// Refuses a recipient who has an open row under any identity. The key alone would not do, because
// it prefers the email: a person journalled as id:ou_x who has since gained an email now gets an
// email key, and the openId comparison still finds the old row. Permission is not compared, so a
// pending view invite also blocks an edit invite. A database failure is an error too, so it cannot
// pass for the absence of a row.
std::expected<void, std::string> ensure_no_pending(db::Pool& pool, const std::string& installation_id,
                                                   const BaseTarget& target, const InviteRecipient& r) {
    auto key = invite_recipient_key(r);
    if (!key) return std::unexpected(key.error());
    const auto failure = [](const std::string& detail) {
        log("[bankruptcy] operation_failed op=team_members.ensure_no_pending error_class=database detail=" + detail);
        return fail("无法核对既有邀请状态。");
    };
    auto conn = pool.acquire();
    if (!conn) return failure(conn.error().text());
    auto q = conn->get().query(
        "SELECT EXISTS(SELECT 1 FROM bankruptcy_member_invites WHERE installation_id=? AND account_fingerprint=? AND "
        "base_token=? AND (recipient_key=? OR (? IS NOT NULL AND json_extract(recipient_json,'$.openId')=?) OR "
        "(? IS NOT NULL AND lower(json_extract(recipient_json,'$.email'))=lower(?))) AND status IN "
        "('pending','unknown'))",
        installation_id, target.account_fingerprint, target.base_token, *key, r.open_id, r.open_id, r.email, r.email);
    if (!q) return failure(q.error().text());
    auto row = q->step();
    if (!row) return failure(row.error().text());
    // EXISTS yields one row holding 0 or 1, so the value decides and not the presence of a row.
    if (*row && q->column_int64(0) != 0) return fail(kBlocked);
    return {};
}

// invite_confirm calls this before and after the grant and compares the result with the user
// stored in the preview.
std::expected<CurrentFeishuUser, std::string> fresh_user(const FeishuCliContext& context) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    return resolve_current_feishu_user_text(folder->path(), context);
}

// The journal row's outcome; a row that no longer is "pending" is left.
std::optional<std::string> save_receipt(db::Pool& pool, const std::string& operation_id, const std::string& status) {
    // Returns the error text, or nullopt on success. An update that matches no row also counts as
    // success, so a caller cannot tell from this whether the row was still pending.
    auto conn = pool.acquire();
    if (!conn) return conn.error().text();
    auto done = conn->get().execute(
        "UPDATE bankruptcy_member_invites SET status=?,updated_at=CURRENT_TIMESTAMP WHERE operation_id=? AND "
        "status='pending'",
        status, operation_id);
    if (!done) return done.error().text();
    return std::nullopt;
}

}  // namespace

// Writes all three keys, with null for an absent identity, so that parse_invite_recipient can read
// the result back. The journal and the replies to the caller share this form.
Json invite_recipient_json(const InviteRecipient& r) {
    return Json{{"openId", r.open_id ? Json(*r.open_id) : Json(nullptr)},
                {"email", r.email ? Json(*r.email) : Json(nullptr)},
                {"confirmedName", r.confirmed_name}};
}

// An unknown key, a wrong type or a missing confirmedName is refused, while a null identity is the
// same as a missing one. A recipient with neither identity, or with a blank name, still passes
// here; invite_recipient_key and invite_preview refuse those.
std::expected<InviteRecipient, std::string> parse_invite_recipient(const Json& value) {
    if (!value.is_object()) return fail("邀请对象格式无法识别。");
    InviteRecipient r;
    bool named = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const Json& v = it.value();
        if (it.key() == "openId" || it.key() == "email") {
            if (v.is_null()) continue;
            if (!v.is_string()) return fail("邀请对象格式无法识别。");
            (it.key() == "openId" ? r.open_id : r.email) = v.get<std::string>();
        } else if (it.key() == "confirmedName" && v.is_string()) {
            r.confirmed_name = v.get<std::string>();
            named = true;
        } else {
            return fail("邀请对象格式无法识别。");
        }
    }
    if (!named) return fail("邀请对象格式无法识别。");
    return r;
}

namespace {

// A recipient as the journal stores it; a failure carries the JSON error's
// category and position for the log line.
std::expected<InviteRecipient, core::JsonError> stored_invite_recipient(const std::string& text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error());
    auto recipient = parse_invite_recipient(*parsed);
    if (!recipient) {
        // The text was valid JSON but not a recipient, so there is no parse error to pass on and
        // the message and category are filled in by hand.
        core::JsonError error;
        error.message = recipient.error();
        error.category = core::JsonErrorCategory::Data;
        return std::unexpected(std::move(error));
    }
    return *recipient;
}

}  // namespace

std::expected<std::string, std::string> invite_recipient_key(const InviteRecipient& r) {
    if (r.email) return "email:" + ascii_lower(*r.email);
    if (r.open_id) return "id:" + *r.open_id;
    return fail("邀请对象缺少可核对的身份。");
}

// Gives true, false, or an error when the list cannot settle the question. These must stay apart,
// because false lets a not_sent resolution unlock another invite. With edit_required, a member
// holding view gives false, and one holding edit or full_access gives true.
std::expected<bool, std::string> check_member_permission(const Json& answer, const std::string& open_id,
                                                         bool edit_required) {
    constexpr const char* kUnreadable = "飞书成员权限列表无法识别，暂不解锁重试。";
    if (!answer.is_object()) return fail(kUnreadable);
    const auto is_true = [&](const char* key) {
        auto it = answer.find(key);
        return it != answer.end() && it->is_boolean() && it->get<bool>();
    };
    const auto non_empty_text = [&](const char* key) {
        auto it = answer.find(key);
        return it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
    };
    // The member may be on a page that was not fetched, so absence from this one would prove
    // nothing. An empty page token counts as no further page.
    if (is_true("has_more") || is_true("partial") || non_empty_text("page_token") || non_empty_text("next_page_token"))
        return fail("飞书成员权限列表尚不完整，请在飞书核对，暂不解锁重试。");
    auto items = answer.find("items");
    if (items == answer.end() || !items->is_array()) return fail(kUnreadable);
    const auto text = [](const Json& entry, const char* key) -> const std::string* {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
    };
    std::vector<std::string> matched;
    // Entries of other members are checked as well: one that cannot be read might be the very
    // person asked for.
    for (const Json& entry : *items) {
        const std::string* id = entry.is_object() ? text(entry, "member_id") : nullptr;
        if (id == nullptr || id->empty()) return fail("飞书成员缺少身份，暂不解锁重试。");
        const std::string* type = text(entry, "member_type");
        if (type == nullptr) return fail("飞书成员缺少身份类型，暂不解锁重试。");
        const std::string* perm = text(entry, "perm");
        if (perm == nullptr || (*perm != "view" && *perm != "edit" && *perm != "full_access"))
            return fail("飞书成员权限无法识别，暂不解锁重试。");
        // Equal text is not enough; an id of another type is passed over.
        if (*type == "openid" && *id == open_id) {
            // A match that is not a user's grant on the whole container gives an error and not
            // false, since the person is listed but the entry does not answer the question.
            const std::string* perm_type = text(entry, "perm_type");
            const std::string* kind = text(entry, "type");
            if (perm_type == nullptr || *perm_type != "container" || kind == nullptr || *kind != "user")
                return fail("成员权限不是完整项目用户授权，暂不解锁重试。");
            matched.push_back(*perm);
        }
    }
    // Two entries for one person could carry different permissions, and nothing here says which
    // one applies.
    if (matched.size() > 1) return fail("飞书成员身份重复，暂不解锁重试。");
    if (matched.empty()) return false;
    return !edit_required || matched[0] == "edit" || matched[0] == "full_access";
}

// Ids handed out before this then fail as expired. A confirmation already under way has taken its
// entry out of the map and carries on.
void clear_invite_previews() {
    auto& previews = pending_invite_previews();
    std::lock_guard lock(previews.mu);
    previews.entries.clear();
}

// Checks and normalizes the recipients, stores them and returns the id that invite_confirm needs.
// No journal row is written and no access granted at this stage.
std::expected<Json, std::string> invite_preview(db::Pool& pool, const CliLocator& locate,
                                                const std::string& installation_id, const std::string& project_id,
                                                std::vector<InviteRecipient> recipients,
                                                const std::string& permission, const core::Clock& clock) {
    auto access = require_team_members_access(pool, locate, installation_id, project_id);
    if (!access) return std::unexpected(access.error());
    if (recipients.empty() || recipients.size() > 10) return fail("每次请选择1到10位成员。");
    if (permission != "view" && permission != "edit") return fail("请选择查看或编辑权限。");
    std::vector<std::string> open_ids;
    for (const auto& r : recipients)
        if (r.open_id) open_ids.push_back(*r.open_id);
    // One lookup serves all chosen contacts. batch stays empty when no recipient has an open id,
    // and the loop dereferences it only for recipients that have one.
    std::optional<std::expected<ContactBatch, std::string>> batch;
    if (!open_ids.empty()) batch = lookup_contacts_batch(access->context, open_ids);
    std::set<std::string> seen;
    for (InviteRecipient& r : recipients) {
        // The limit counts characters and not bytes, so 200 common Chinese characters, about 600
        // bytes in UTF-8, still pass.
        const std::string name(core::trim_unicode_whitespace(r.confirmed_name));
        if (name.empty() || core::count_scalars(name) > 200) return fail("请核对并填写每位成员的真实姓名。");
        r.confirmed_name = name;
        if (r.open_id) {
            auto contact = resolve_contact_from_batch(access->context, *batch, *r.open_id);
            if (!contact) return std::unexpected(contact.error());
            if (contact->name != r.confirmed_name) return fail("联系人姓名已变化，请重新核对。");
            if (r.email && contact->email &&
                ascii_lower(core::trim_unicode_whitespace(*r.email)) != ascii_lower(*contact->email))
                return fail("邮箱与所选联系人不一致，请重新核对身份。");
            // The contact's email, or its absence, replaces what was passed in. This has to happen
            // before ensure_no_pending, whose key prefers the email, and invite_confirm later
            // compares the contact with this value.
            r.email = contact->email;
            if (!seen.insert("id:" + *r.open_id).second) return fail("同一位联系人只需邀请一次。");
        } else {
            const std::string email(r.email ? core::trim_unicode_whitespace(*r.email) : std::string_view());
            if (email.empty() || !is_valid_email(email)) return fail("请填写有效邮箱。");
            r.email = email;
            if (!seen.insert("email:" + ascii_lower(email)).second) return fail("同一个邮箱只需邀请一次。");
        }
        if (auto open = ensure_no_pending(pool, installation_id, access->target, r); !open)
            return std::unexpected(open.error());
    }
    // The lookups above take time, so access is checked again before a preview is stored. The user
    // returned here is the one the confirmation must match.
    auto user = recheck_team_members_access(pool, locate, installation_id, project_id, *access);
    if (!user) return std::unexpected(user.error());
    std::string id;
    {
        auto& previews = pending_invite_previews();
        std::lock_guard lock(previews.mu);
        const auto now = clock.steady_now();
        // Expired entries go first so that abandoned previews do not use up the 64 places.
        std::erase_if(previews.entries, [&](const auto& entry) { return entry.second.expires_at <= now; });
        if (previews.entries.size() >= kMaxPreviews) return fail("待确认邀请过多，请稍后重试。");
        id = core::new_uuid_v4();
        previews.entries.emplace(id, PendingInvitePreview{installation_id, *access, *user, project_id, recipients,
                                                          permission, now + kPreviewLife});
    }
    // Lists the normalized recipients, so the user confirms the trimmed names and the contacts'
    // own emails.
    Json listed = Json::array();
    for (const auto& r : recipients) listed.push_back(invite_recipient_json(r));
    return Json{{"confirmationId", id},
                {"projectId", project_id},
                {"baseUrl", access->target.base_url},
                {"recipients", std::move(listed)},
                {"permission", permission}};
}

// Problems before the loop fail the whole call. Inside it each recipient gets a result of its own,
// and a failure for one does not stop the next.
std::expected<Json, std::string> invite_confirm(db::Pool& pool, const CliLocator& locate,
                                                const std::string& installation_id,
                                                const std::string& confirmation_id, const core::Clock& clock) {
    std::optional<PendingInvitePreview> taken;
    {
        auto& previews = pending_invite_previews();
        std::lock_guard lock(previews.mu);
        // Finding and removing under one lock makes an id good for a single use: of two
        // confirmations at once, one gets the entry and the other is told that it has expired. The
        // entry is gone even if a check below refuses it, and a new preview is then needed.
        if (auto it = previews.entries.find(confirmation_id); it != previews.entries.end()) {
            taken = std::move(it->second);
            previews.entries.erase(it);
        }
    }
    if (!taken || taken->installation_id != installation_id || taken->expires_at <= clock.steady_now())
        return fail("邀请预览已失效，请重新准备。");
    const PendingInvitePreview& entry = *taken;
    auto access = require_team_members_access(pool, locate, installation_id, entry.project_id);
    if (!access) return std::unexpected(access.error());
    // Without this, a project moved to another Base since the preview would send the invites to a
    // Base the user did not confirm.
    if (access->target != entry.access.target) return fail("项目飞书表已变化，请重新准备邀请。");
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    const BaseTarget& target = access->target;

    Json results = Json::array();
    for (const InviteRecipient& r : entry.recipients) {
        bool sent = false, definitely_not_sent = false;
        // Set once a journal row has been claimed; it tells the code after the lambda that there
        // is a row to settle.
        std::optional<std::string> operation_id;
        // A lambda, so that each early return still reaches the status, journal and result steps
        // below.
        const auto attempt = [&]() -> std::expected<void, std::string> {
            if (auto again = recheck_team_members_access(pool, locate, installation_id, entry.project_id, *access);
                !again)
                return std::unexpected(again.error());
            if (r.open_id) {
                auto contact = verify_selected_contact(access->context, *r.open_id);
                if (!contact) return std::unexpected(contact.error());
                // Both must be what the preview showed; an email that has appeared or vanished
                // since then counts as a change too.
                if (contact->name != r.confirmed_name || contact->email != r.email)
                    return fail("联系人身份已变化，请重新核对；未发送邀请。");
            } else if (!r.email) {
                return fail("成员邮箱缺失。");
            }
            auto user = fresh_user(access->context);
            if (!user) return std::unexpected(user.error());
            if (auto same = require_same_feishu_user(*user, entry.user); !same) return same;
            // Checked a second time because the contact and user lookups ran after the first
            // check.
            if (auto again = recheck_team_members_access(pool, locate, installation_id, entry.project_id, *access);
                !again)
                return std::unexpected(again.error());
            // Another confirmation may have claimed this recipient since the preview was made.
            if (auto open = ensure_no_pending(pool, installation_id, target, r); !open) return open;
            auto key = invite_recipient_key(r);
            if (!key) return std::unexpected(key.error());
            const std::string id = core::new_uuid_v4();
            // A text of the recipient that is not valid UTF-8 cannot be written.
            std::string recipient_json;
            try {
                recipient_json = invite_recipient_json(r).dump(-1, ' ', false, Json::error_handler_t::strict);
            } catch (const Json::exception&) {
                log_json_failure("team_members.claim_invite", core::JsonError{});
                return fail("无法准备邀请。");
            }
            const auto claim_failure = [](const std::string& detail) {
                log("[bankruptcy] operation_failed op=team_members.claim_invite error_class=database detail=" + detail);
                return fail("无法登记邀请操作，未发送。");
            };
            {
                // The block ends conn's life before the Feishu call, so this connection is not
                // held while that runs.
                auto conn = pool.acquire();
                if (!conn) return claim_failure(conn.error().text());
                // Writes the pending row before Feishu is called, so a crash in between leaves a
                // row that blocks a repeat. A settled row for the same recipient and permission is
                // reused under the new operation id. If two confirmations both pass
                // ensure_no_pending, the first changes 1 row; the second meets a pending row, the
                // WHERE clause fails, and 0 changed rows stop it.
                auto claimed = conn->get().execute(
                    "INSERT INTO bankruptcy_member_invites(operation_id,installation_id,account_fingerprint,base_token,"
                    "recipient_key,recipient_json,permission,status) VALUES(?,?,?,?,?,?,?,'pending') ON CONFLICT("
                    "installation_id,account_fingerprint,base_token,recipient_key,permission) DO UPDATE SET "
                    "operation_id=excluded.operation_id,recipient_json=excluded.recipient_json,status='pending',"
                    "updated_at=CURRENT_TIMESTAMP WHERE bankruptcy_member_invites.status NOT IN ('pending','unknown')",
                    id, installation_id, target.account_fingerprint, target.base_token, *key,
                    recipient_json, entry.permission);
                if (!claimed) return claim_failure(claimed.error().text());
                if (*claimed != 1) return fail("上次授权结果待核对，未重复发送。");
            }
            operation_id = id;

            // Dropped before the write and again after it, so that nothing read while the write
            // was running stays in the cache.
            invalidate_bankruptcy_source_cache(target.base_token);
            // Set before the call, so that a later exit counts as possibly sent unless
            // definitely_not_sent says otherwise.
            sent = true;
            FeishuOperation o;
            // Sending prefers the open id, although the journal key prefers the email.
            o.kind = r.open_id ? FeishuOperation::Kind::AddMemberByOpenId : FeishuOperation::Kind::AddMemberByEmail;
            o.base_token = target.base_token;
            o.member = r.open_id ? *r.open_id : *r.email;
            o.flag = entry.permission == "edit";
            // Ties the write to the account and person stored with the preview, not merely to
            // whoever is signed in at this moment.
            const FeishuCliContext bound = with_feishu_scope(
                access->context, FeishuPrincipal{entry.user.account_fingerprint, entry.user.open_id,
                                                 entry.user.user_name});
            auto granted = execute_feishu_write(bound, folder->path(), o);
            invalidate_bankruptcy_source_cache(target.base_token);
            if (!granted.result) {
                // An ambiguous error after launch leaves open whether the grant took effect, so
                // the row becomes unknown and goes on blocking. Other errors count as not sent:
                // the row becomes failed and may be claimed again.
                if (granted.launched && granted.result.error().phase == RequestPhase::Ambiguous)
                    return fail("授权结果待核对，请先在飞书查看该成员的权限，不要重复邀请。");
                definitely_not_sent = true;
                return std::unexpected(granted.result.error().text());
            }
            // Feishu has accepted the grant by now. If the account or project can no longer be
            // confirmed, the result is unknown and not failed, and the cause goes to the log in
            // redacted form.
            const auto after = [&]() -> std::expected<void, std::string> {
                auto now_user = fresh_user(access->context);
                if (!now_user) return std::unexpected(now_user.error());
                if (auto same = require_same_feishu_user(*now_user, entry.user); !same) return same;
                auto again = recheck_team_members_access(pool, locate, installation_id, entry.project_id, *access);
                if (!again) return std::unexpected(again.error());
                return {};
            }();
            if (!after) {
                log("[bankruptcy] operation_failed op=team_members.bankruptcy_team_members_invite_confirm "
                    "error_class=host_error detail=" + redact_org_message(after.error()));
                return fail("授权可能已生效，但当前账号或项目已变化，请在飞书核对。");
            }
            return {};
        }();
        std::string status = "success";
        std::string message = "飞书已返回授权成功；未绑定身份的邮箱仍需本人核对。";
        if (!attempt) {
            message = attempt.error();
            // A changed contact leaves sent false and gives failed. A clear error from Feishu has
            // both flags true and also gives failed. An ambiguous error, or a failed check after
            // the grant, has sent true alone and gives unknown.
            status = !sent || definitely_not_sent ? "failed" : "unknown";
            log(std::string("[bankruptcy] member_invite_failed sent=") + (sent ? "true" : "false") +
                " definitely_not_sent=" + (definitely_not_sent ? "true" : "false") + " message=" + message);
        }
        if (operation_id) {
            // When saving fails, no outcome has been recorded and the row may still be pending,
            // which blocks a repeat. The caller is told unknown even where Feishu reported
            // success.
            if (auto error = save_receipt(pool, *operation_id, status)) {
                log("[bankruptcy] member_invite_receipt_save_failed op=team_members.invite_receipt "
                    "error_class=database detail=" + *error);
                status = "unknown";
                message = "授权结果本机登记失败，请先在飞书核对；不要重复邀请。";
            }
        }
        results.push_back(Json{{"recipient", invite_recipient_json(r)}, {"status", status}, {"message", message}});
    }
    return Json{{"results", std::move(results)}};
}

// Lists the rows that still block invites for this installation, account and Base, the latest
// change first and at most 100 of them.
std::expected<Json, std::string> invite_operations(db::Pool& pool, const CliLocator& locate,
                                                   const std::string& installation_id,
                                                   const std::string& project_id) {
    auto access = require_team_members_access(pool, locate, installation_id, project_id);
    if (!access) return std::unexpected(access.error());
    const auto failure = [](const std::string& detail) {
        log("[bankruptcy] operation_failed op=team_members.bankruptcy_team_members_invite_operations "
            "error_class=database detail=" + detail);
        return fail("无法读取待核对授权。");
    };
    struct Row {
        std::string operation_id, recipient_json, permission, status;
    };
    // Rows are copied out so that the query and its connection are finished before access is
    // checked again.
    std::vector<Row> rows;
    {
        auto conn = pool.acquire();
        if (!conn) return failure(conn.error().text());
        auto q = conn->get().query(
            "SELECT operation_id,recipient_json,permission,status FROM bankruptcy_member_invites WHERE "
            "installation_id=? AND account_fingerprint=? AND base_token=? AND status IN ('pending','unknown') "
            "ORDER BY updated_at DESC LIMIT 100",
            installation_id, access->target.account_fingerprint, access->target.base_token);
        if (!q) return failure(q.error().text());
        for (;;) {
            auto row = q->step();
            if (!row) return failure(row.error().text());
            if (!*row) break;
            rows.push_back({q->column_text(0), q->column_text(1), q->column_text(2), q->column_text(3)});
        }
    }
    // Rows read for one account must not be returned after the account or project has changed
    // during the read.
    if (auto again = recheck_team_members_access(pool, locate, installation_id, project_id, *access); !again)
        return std::unexpected(again.error());
    Json out = Json::array();
    // One recipient that cannot be read fails the whole list, so a row that still blocks invites
    // is not silently left out.
    for (const Row& row : rows) {
        auto recipient = stored_invite_recipient(row.recipient_json);
        if (!recipient) {
            log_json_failure("team_members.bankruptcy_team_members_invite_operations", recipient.error());
            return fail("待核对授权记录无法识别。");
        }
        out.push_back(Json{{"operationId", row.operation_id},
                           {"recipient", invite_recipient_json(*recipient)},
                           {"permission", row.permission == "edit" ? "edit" : "view"},
                           {"status", row.status}});
    }
    return out;
}

// Closes an open row on the user's word: authorized is stored as verified and not_sent as
// not_sent. Either one lifts the block on new invites. Success returns a JSON null.
std::expected<Json, std::string> invite_reconcile(db::Pool& pool, const CliLocator& locate,
                                                  const std::string& installation_id, const std::string& project_id,
                                                  const std::string& operation_id, const std::string& resolution) {
    if (resolution != "authorized" && resolution != "not_sent") return fail("请选择核对结果。");
    auto access = require_team_members_access(pool, locate, installation_id, project_id);
    if (!access) return std::unexpected(access.error());
    if (auto again = recheck_team_members_access(pool, locate, installation_id, project_id, *access); !again)
        return std::unexpected(again.error());
    const BaseTarget& target = access->target;
    const auto database_failure = [](const std::string& detail, const char* text) {
        log("[bankruptcy] operation_failed op=team_members.bankruptcy_team_members_invite_reconcile "
            "error_class=database detail=" + detail);
        return fail(text);
    };
    std::string recipient_json, permission;
    {
        auto conn = pool.acquire();
        if (!conn) return database_failure(conn.error().text(), "无法读取待核对授权。");
        auto q = conn->get().query(
            "SELECT recipient_json,permission FROM bankruptcy_member_invites WHERE operation_id=? AND "
            "installation_id=? AND account_fingerprint=? AND base_token=? AND status IN ('pending','unknown')",
            operation_id, installation_id, target.account_fingerprint, target.base_token);
        if (!q) return database_failure(q.error().text(), "无法读取待核对授权。");
        auto row = q->step();
        if (!row) return database_failure(row.error().text(), "无法读取待核对授权。");
        // The row was settled, or claimed again under another operation id, after the user loaded
        // the list.
        if (!*row) return fail(kChangedRow);
        recipient_json = q->column_text(0);
        permission = q->column_text(1);
    }
    auto recipient = stored_invite_recipient(recipient_json);
    if (!recipient) {
        log_json_failure("team_members.bankruptcy_team_members_invite_reconcile", recipient.error());
        return fail("待核对授权对象无法识别。");
    }
    // The member list is searched by open id, so a recipient known by email alone is settled on
    // the user's statement without a lookup.
    if (recipient->open_id) {
        auto folder = create_protected_read_dir();
        if (!folder) return std::unexpected(folder.error());
        // Emptiness is tested separately because all_of is true for an empty string. The lambda
        // takes unsigned char because std::isalnum is undefined for negative values other than
        // EOF, which a plain char can hold.
        const bool token_ok = !target.base_token.empty() && target.base_token.size() <= 256 &&
                              std::all_of(target.base_token.begin(), target.base_token.end(), [](unsigned char c) {
                                  return std::isalnum(c) || c == '_' || c == '-';
                              });
        if (!token_ok) {
            log("[bankruptcy] request_not_launched message=项目飞书表标识无效。");
            return fail("项目飞书表标识无效。");
        }
        FeishuQuery q;
        q.kind = FeishuQuery::Kind::ListBaseMembers;
        q.base_token = target.base_token;
        auto listed = run_feishu_query_cached(q, access->context, folder->path());
        if (!listed) return std::unexpected(listed.error().text());
        // For an edit invite where the list shows view, present is false: authorized is refused
        // and not_sent is accepted. With edit or full_access it is the other way round.
        auto present = check_member_permission(*listed, *recipient->open_id, permission == "edit");
        if (!present) return std::unexpected(present.error());
        if (resolution == "not_sent" && *present) return fail("飞书已显示所需权限，请选择权限存在；未解锁重复邀请。");
        if (resolution == "authorized" && !*present)
            return fail("飞书当前返回的权限与所选结果不一致，暂不解除待核对状态。");
        if (auto again = recheck_team_members_access(pool, locate, installation_id, project_id, *access); !again)
            return std::unexpected(again.error());
    }
    auto conn = pool.acquire();
    if (!conn) return database_failure(conn.error().text(), "无法保存人工核对结果。");
    // Repeats the conditions of the read, because the row may have been settled during the member
    // lookup. In that case 0 rows change and the user is asked to refresh.
    auto changed = conn->get().execute(
        "UPDATE bankruptcy_member_invites SET status=?,updated_at=CURRENT_TIMESTAMP WHERE operation_id=? AND "
        "installation_id=? AND account_fingerprint=? AND base_token=? AND status IN ('pending','unknown')",
        std::string(resolution == "authorized" ? "verified" : "not_sent"), operation_id, installation_id,
        target.account_fingerprint, target.base_token);
    if (!changed) return database_failure(changed.error().text(), "无法保存人工核对结果。");
    if (*changed != 1) return fail(kChangedRow);
    return Json(nullptr);
}

}  // namespace qm::bankruptcy
