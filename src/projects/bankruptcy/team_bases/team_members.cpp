/*
 * Finds Feishu contacts for a bankruptcy project, stores the confirmed ones and ties them to the
 * names in a record. The team_members_ functions first call require_team_members_access, which
 * yields the connected table and a CLI context for it, then do their work and call
 * recheck_team_members_access before they return data or write. Directory answers pass through a
 * strict parser, or a lenient one for batches, and come out as ProjectContact values. Stored rows
 * are keyed by installation, account fingerprint and base token, so a contact bound under one
 * account or table does not show up under another.
 */
#include "projects/bankruptcy/team_bases/team_members.h"

#include <algorithm>
#include <optional>
#include <set>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_contacts.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/team_bases/team_base.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

// Both page parsers answer with this when the reply has no "users" array.
constexpr const char* kUnreadableAnswer = "飞书联系人结果无法识别，请稍后重试；仍可手动输入姓名或邮箱。";

// Nothing is kept here between calls: each one makes a new read folder and asks again, which is
// what lets a recheck notice a switched account. The folder is a local, so it outlives the call
// that works in it.
std::expected<CurrentFeishuUser, std::string> current_user(const FeishuCliContext& context) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    return resolve_current_feishu_user_text(folder->path(), context);
}

// Callers fill either query or ids and leave the other empty. The CLI error is turned into user
// text here, so callers can pass the failure on as it is.
std::expected<Json, std::string> run_contact_query(const FeishuCliContext& context,
                                                   const std::optional<std::string>& query,
                                                   const std::optional<std::string>& ids) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto answer = search_feishu_contacts(context, folder->path(), query, ids);
    if (!answer) return std::unexpected(contact_directory_error_message(answer.error()));
    return *answer;
}

}  // namespace

bool is_valid_open_id(std::string_view text) {
    // The allowed characters leave out the comma, and lookup_contacts_batch relies on that when it
    // joins ids into one comma-separated argument.
    if (text.size() < 3 || text.size() > 256 || !text.starts_with("ou_")) return false;
    // The loop variable is unsigned because std::isalnum is undefined for negative values, which
    // bytes of non-ASCII text can be where char is signed.
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
    return true;
}

Json project_contact_json(const ProjectContact& c) {
    // A missing email or department is written as null rather than left out, so the object has the
    // same keys for every contact.
    return Json{{"openId", c.open_id},
                {"name", c.name},
                {"email", c.email ? Json(*c.email) : Json(nullptr)},
                {"department", c.department ? Json(*c.department) : Json(nullptr)},
                {"isCrossTenant", c.is_cross_tenant},
                {"isSelf", c.is_self}};
}

ProjectContact self_contact(const CurrentFeishuUser& user) {
    // Built from the login alone, without a directory query, so email and department stay empty
    // and the user counts as belonging to the own tenant.
    return ProjectContact{user.open_id, user.user_name, std::nullopt, std::nullopt, false, true};
}

namespace {

// The one contact of `open_id`: the user's own entry, else the page's
// failure, else its single contact of that id.
std::expected<ProjectContact, std::string> pick_selected_contact(const CurrentFeishuUser& user,
                                                                 const std::expected<ContactPage, std::string>& page,
                                                                 const std::string& open_id) {
    if (!is_valid_open_id(open_id)) return std::unexpected(std::string("请选择有明确飞书身份的联系人。"));
    // The own id is answered before the page is looked at, so a failed directory query does not
    // stop users from choosing themselves.
    if (open_id == user.open_id) return self_contact(user);
    if (!page) return std::unexpected(page.error());
    const ProjectContact* found = nullptr;
    for (const auto& c : page->contacts) {
        if (c.open_id != open_id) continue;
        // Two entries of one id are refused instead of taking the first. Both parsers already drop
        // repeats, so this guards the rule for a page built in some other way.
        if (found != nullptr) return std::unexpected(std::string("联系人身份结果不唯一，请重新核对。"));
        found = &c;
    }
    if (found == nullptr)
        return std::unexpected(std::string("当前账号无法核对这个联系人；不代表此人不存在，可改填邮箱或手动姓名。"));
    return *found;
}

}  // namespace

// Strict reading: one entry without a usable id or name fails the whole page. The exception is a
// repeat of an id already seen, which is skipped before its name is looked at, so the first entry
// of an id wins. An empty "users" array gives an empty page, not an error.
std::expected<ContactPage, std::string> parse_contact_page(const Json& answer) {
    if (!answer.is_object() || !answer.contains("users") || !answer["users"].is_array())
        return std::unexpected(std::string(kUnreadableAnswer));
    const Json& users = answer["users"];
    // 100 entries pass and 101 are refused; nothing is cut off silently.
    if (users.size() > 100) return std::unexpected(std::string("飞书联系人结果超过允许范围，请缩小查询。"));
    ContactPage page;
    std::set<std::string> seen;
    for (const Json& u : users) {
        if (!u.is_object()) return std::unexpected(std::string("飞书联系人缺少有效身份。"));
        auto open_id = core::json_trimmed_text_member(u, "open_id");
        if (!open_id || !is_valid_open_id(*open_id)) return std::unexpected(std::string("飞书联系人缺少有效身份。"));
        // The id is compared after trimming, so two entries that differ only in surrounding spaces
        // count as the same person.
        if (!seen.insert(*open_id).second) continue;
        auto name = core::json_trimmed_text_member(u, "localized_name");
        // The length is counted in Unicode scalars, not bytes: a name of 200 Chinese characters
        // passes although it takes 600 bytes in UTF-8.
        if (!name || core::count_scalars(*name) > 200)
            return std::unexpected(std::string("飞书联系人缺少可核对的姓名。"));
        ProjectContact c;
        c.open_id = *open_id;
        c.name = *name;
        // An enterprise address that is not valid does not fall back.
        if (auto enterprise = core::json_trimmed_text_member(u, "enterprise_email")) {
            // With an enterprise address that fails the check and a valid "email" beside it, the
            // contact ends up with no email at all, because the else branch is tied to the member
            // being absent.
            if (is_valid_email(*enterprise)) c.email = *enterprise;
        } else if (auto email = core::json_trimmed_text_member(u, "email"); email && is_valid_email(*email)) {
            c.email = *email;
        }
        // An overlong department is cut to 300 scalars while an overlong name is refused. The name
        // is later compared for equality to confirm an identity, so a shortened one would not do;
        // the department is only carried along.
        if (auto department = core::json_trimmed_text_member(u, "department"))
            c.department = std::string(core::prefix_scalars(*department, 300));
        // A value that is not a boolean is ignored and leaves the field's default; it does not
        // fail the entry.
        if (auto cross = u.find("is_cross_tenant"); cross != u.end() && cross->is_boolean())
            c.is_cross_tenant = cross->get<bool>();
        page.contacts.push_back(std::move(c));
    }
    if (auto more = answer.find("has_more"); more != answer.end() && more->is_boolean()) page.has_more = more->get<bool>();
    return page;
}

// Reads the same answer as parse_contact_page but drops bad entries one by one, so a single broken
// entry does not cost a batch its other contacts. A missing "users" array or more than 100 entries
// still fails the whole page.
std::expected<ContactPage, std::string> parse_contact_page_lenient(const Json& answer) {
    if (!answer.is_object() || !answer.contains("users") || !answer["users"].is_array())
        return std::unexpected(std::string(kUnreadableAnswer));
    const Json& users = answer["users"];
    if (users.size() > 100) return std::unexpected(std::string("飞书联系人结果超过允许范围，请缩小查询。"));
    ContactPage page;
    std::set<std::string> taken;
    for (const Json& u : users) {
        // Wrapping the entry in a page of its own applies the strict rules to it alone, which
        // keeps the two parsers in agreement on what a valid contact is.
        auto one = parse_contact_page(Json{{"users", Json::array({u})}});
        // The id is recorded only after the entry has parsed. For A without a name, A with a name,
        // B without an id and C, the result is A and C: the broken first A does not block the
        // second.
        if (!one || one->contacts.empty() || !taken.insert(one->contacts[0].open_id).second) continue;
        page.contacts.push_back(std::move(one->contacts[0]));
    }
    if (auto more = answer.find("has_more"); more != answer.end() && more->is_boolean()) page.has_more = more->get<bool>();
    return page;
}

// The technical detail goes to the diagnostic log and the user gets readable text. A missing scope
// has its own message because the user can cure it by authorizing again; other failures keep the
// CLI's text and add the hint about manual entry.
std::string contact_directory_error_message(const FeishuCliError& error) {
    base::append_diagnostic_log_line("[bankruptcy] contact_search_failed diag=" + error.detail.value_or("none"));
    if (error.detail && error.detail->find("subtype=missing_scope") != std::string::npos)
        return "没有飞书通讯录权限，请到「飞书接入」点击「登录授权」补充授权后重试。";
    return error.text() + "；联系人可见范围可能受限，仍可填写邮箱或手动姓名。";
}

// The gate for the team_members_ operations. The steps build on each other: the feature switch,
// the CLI, the logged-in user, the table connected for that user's account, then a context scoped
// to that table. The first failure is the answer.
std::expected<TeamMembersAccess, std::string> require_team_members_access(db::Pool& pool, const CliLocator& locate,
                                                                          const std::string& installation_id,
                                                                          const std::string& project_id) {
    if (auto on = require_team_members_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    auto ctx = locate();
    if (!ctx) return std::unexpected(ctx.error());
    auto user = current_user(*ctx);
    if (!user) return std::unexpected(user.error());
    auto target = load_for_account(pool, installation_id, project_id, user->account_fingerprint);
    if (!target) return std::unexpected(target.error());
    // The outer check catches a failed read, this one a read that worked but found no connection
    // for the project and account.
    if (!*target) return std::unexpected(std::string("请先为这个项目连接飞书表。"));
    if ((*target)->stage != "ready" || !is_valid_feishu_id((*target)->base_token))
        return std::unexpected(std::string("项目飞书表尚未就绪。"));
    auto scoped = scoped_cli_for_target(pool, installation_id, **target, locate);
    if (!scoped) return std::unexpected(scoped.error());
    TeamMembersAccess access{**target, *scoped};
    // The account and the connection were read before the scoped context was built, so both are
    // compared once more before access is handed out.
    if (auto again = recheck_team_members_access(pool, locate, installation_id, project_id, access); !again)
        return std::unexpected(again.error());
    return access;
}

// Confirms that an earlier access still holds, and returns the user as resolved just now. It calls
// locate again and does not use access.context, so that it sees the account that is logged in at
// this moment.
std::expected<CurrentFeishuUser, std::string> recheck_team_members_access(db::Pool& pool, const CliLocator& locate,
                                                                          const std::string& installation_id,
                                                                          const std::string& project_id,
                                                                          const TeamMembersAccess& access) {
    if (auto on = recheck_team_members_enabled(pool, installation_id); !on) return std::unexpected(on.error());
    auto ctx = locate();
    if (!ctx) return std::unexpected(ctx.error());
    auto user = current_user(*ctx);
    if (!user) return std::unexpected(user.error());
    // Loaded by the fingerprint saved in access, not by that of the fresh user. After a mere
    // account switch the connection therefore still matches, and the user gets the message about
    // the account instead of the one about a changed table.
    auto target = load_for_account(pool, installation_id, project_id, access.target.account_fingerprint);
    if (!target) return std::unexpected(target.error());
    if (!*target || **target != access.target)
        return std::unexpected(std::string("项目飞书表连接已变化，请重新打开后操作。"));
    if (user->account_fingerprint != access.target.account_fingerprint)
        return std::unexpected(std::string("飞书账号已变化，请重新核对项目成员。"));
    return *user;
}

// Checks one id against the live directory. A malformed id is refused before any CLI call, and the
// own id needs no directory query. The answer is read strictly, so a broken entry is an error here
// and not a skipped row.
std::expected<ProjectContact, std::string> verify_selected_contact(const FeishuCliContext& context,
                                                                   const std::string& open_id) {
    if (!is_valid_open_id(open_id)) return std::unexpected(std::string("请选择有明确飞书身份的联系人。"));
    auto user = current_user(context);
    if (!user) return std::unexpected(user.error());
    if (open_id == user->open_id) return self_contact(*user);
    auto answer = run_contact_query(context, std::nullopt, open_id);
    if (!answer) return std::unexpected(answer.error());
    return pick_selected_contact(*user, parse_contact_page(*answer), open_id);
}

// Fails as a whole only when the current user cannot be resolved. A failed directory query is
// stored in the page instead, so that resolve_contact_from_batch can still answer for the user's
// own id.
std::expected<ContactBatch, std::string> lookup_contacts_batch(const FeishuCliContext& context,
                                                               const std::vector<std::string>& open_ids) {
    auto user = current_user(context);
    if (!user) return std::unexpected(user.error());
    std::set<std::string> ids;  // ordered by their bytes
    // Malformed ids are left out silently; resolve_contact_from_batch refuses them later when
    // their turn comes. The set also removes repeats, and the own id needs no query.
    for (const auto& id : open_ids)
        if (is_valid_open_id(id) && id != user->open_id) ids.insert(id);
    if (ids.empty()) return ContactBatch{*user, ContactPage{}};
    std::string joined;
    // For example, "ou_b", "ou_a", "ou_b" becomes "ou_a,ou_b".
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
    auto answer = run_contact_query(context, std::nullopt, joined);
    if (!answer) return ContactBatch{*user, std::unexpected(answer.error())};
    return ContactBatch{*user, parse_contact_page_lenient(*answer)};
}

// Takes one contact out of a batch, and falls back to a query of its own when the id is not on the
// page. A failed batch or page is returned as it is, without a single query for each id.
std::expected<ProjectContact, std::string> resolve_contact_from_batch(
    const FeishuCliContext& context, const std::expected<ContactBatch, std::string>& batch,
    const std::string& open_id) {
    if (!is_valid_open_id(open_id)) return std::unexpected(std::string("请选择有明确飞书身份的联系人。"));
    if (!batch) return std::unexpected(batch.error());
    if (open_id == batch->user.open_id) return self_contact(batch->user);
    if (!batch->page) return std::unexpected(batch->page.error());
    const auto& contacts = batch->page->contacts;
    // Presence is tested first because pick_selected_contact would report an absent id as not
    // verifiable. Absence from a batch proves less: the page may be incomplete, or the lenient
    // parser may have dropped the entry.
    if (std::any_of(contacts.begin(), contacts.end(), [&](const ProjectContact& c) { return c.open_id == open_id; }))
        return pick_selected_contact(batch->user, batch->page, open_id);
    base::append_diagnostic_log_line(std::string("[bankruptcy] contact_batch_fallback has_more=") +
                                     (batch->page->has_more ? "true" : "false"));
    // The single query settles the question with the strict parser, so the caller gets the precise
    // reason if the entry is broken.
    return verify_selected_contact(context, open_id);
}

std::expected<Json, std::string> team_members_search(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id, const std::string& project_id,
                                                     const std::string& query) {
    auto access = require_team_members_access(pool, locate, installation_id, project_id);
    if (!access) return std::unexpected(access.error());
    const std::string trimmed(core::trim_unicode_whitespace(query));
    // Counted after trimming, in scalars: 50 characters pass, 51 do not, and a query of spaces
    // only is refused as empty.
    if (trimmed.empty() || core::count_scalars(trimmed) > 50)
        return std::unexpected(std::string("请输入1到50字的姓名或邮箱。"));
    auto answer = run_contact_query(access->context, trimmed, std::nullopt);
    if (!answer) return std::unexpected(answer.error());
    // The directory query takes place between the two access checks. Without this one, results
    // fetched for one account could be shown after a switch to another.
    if (auto again = recheck_team_members_access(pool, locate, installation_id, project_id, *access); !again)
        return std::unexpected(again.error());
    auto page = parse_contact_page(*answer);
    if (!page) return std::unexpected(page.error());
    Json contacts = Json::array();
    for (const auto& c : page->contacts) contacts.push_back(project_contact_json(c));
    return Json{{"contacts", std::move(contacts)}, {"hasMore", page->has_more}};
}

// Stores a contact the user has confirmed. The caller supplies only the id and the name that was
// shown; what is saved comes from the fresh lookup, so an outdated or altered form cannot put its
// own values into the row.
std::expected<Json, std::string> team_members_bind(db::Pool& pool, const CliLocator& locate,
                                                   const std::string& installation_id, const std::string& project_id,
                                                   const std::string& open_id, const std::string& confirmed_name) {
    auto access = require_team_members_access(pool, locate, installation_id, project_id);
    if (!access) return std::unexpected(access.error());
    auto contact = verify_selected_contact(access->context, open_id);
    if (!contact) return std::unexpected(contact.error());
    // An exact comparison: if the directory name differs from the one confirmed on screen, nothing
    // is saved and the user has to search again.
    if (contact->name != confirmed_name) return std::unexpected(std::string("联系人姓名已变化，请重新搜索并核对身份。"));
    if (auto again = recheck_team_members_access(pool, locate, installation_id, project_id, *access); !again)
        return std::unexpected(again.error());
    // The database detail goes only to the log; the caller gets one fixed sentence.
    const auto failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=team_members.put_contact error_class=database detail=" + detail);
        return std::unexpected(std::string("无法保存已核对的项目联系人。"));
    };
    auto conn = pool.acquire();
    if (!conn) return failure(conn.error().text());
    const std::optional<std::string>& email = contact->email;
    const std::optional<std::string>& department = contact->department;
    // Binding the same contact again refreshes its row instead of adding a second one. The
    // conflict clause needs a unique constraint over exactly these four columns.
    auto done = conn->get().execute(
        "INSERT INTO bankruptcy_project_contacts(installation_id,account_fingerprint,base_token,open_id,name,email,"
        "department,is_cross_tenant) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(installation_id,account_fingerprint,"
        "base_token,open_id) DO UPDATE SET name=excluded.name,email=excluded.email,department=excluded.department,"
        "is_cross_tenant=excluded.is_cross_tenant,updated_at=CURRENT_TIMESTAMP",
        installation_id, access->target.account_fingerprint, access->target.base_token, contact->open_id,
        contact->name, email, department, static_cast<std::int64_t>(contact->is_cross_tenant ? 1 : 0));
    if (!done) return failure(done.error().text());
    return project_contact_json(*contact);
}

// Returns the stored contacts by name, with the current user marked. The user is part of the list
// even when never bound.
std::expected<Json, std::string> team_members_list(db::Pool& pool, const CliLocator& locate,
                                                   const std::string& installation_id,
                                                   const std::string& project_id) {
    auto access = require_team_members_access(pool, locate, installation_id, project_id);
    if (!access) return std::unexpected(access.error());
    const auto failure = [](const std::string& detail) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=team_members.bankruptcy_team_members_list error_class=database detail=" +
            detail);
        return std::unexpected(std::string("无法读取项目联系人目录。"));
    };
    std::vector<ProjectContact> contacts;
    {
        // The enclosing block ends the life of the query and the connection before the recheck
        // below, which uses the pool itself.
        auto conn = pool.acquire();
        if (!conn) return failure(conn.error().text());
        auto q = conn->get().query(
            "SELECT open_id,name,email,department,is_cross_tenant FROM bankruptcy_project_contacts WHERE "
            "installation_id=? AND account_fingerprint=? AND base_token=? ORDER BY name,open_id",
            installation_id, access->target.account_fingerprint, access->target.base_token);
        if (!q) return failure(q.error().text());
        for (;;) {
            // Three outcomes: an error, a row, or false at the end of the rows. The error has to
            // be tested first, or a failed read would pass for a shorter list.
            auto row = q->step();
            if (!row) return failure(row.error().text());
            if (!*row) break;
            ProjectContact c;
            c.open_id = q->column_text(0);
            c.name = q->column_text(1);
            if (!q->column_is_null(2)) c.email = q->column_text(2);
            if (!q->column_is_null(3)) c.department = q->column_text(3);
            // Matches the 1 or 0 written by team_members_bind.
            c.is_cross_tenant = q->column_int64(4) == 1;
            contacts.push_back(std::move(c));
        }
    }
    auto user = recheck_team_members_access(pool, locate, installation_id, project_id, *access);
    if (!user) return std::unexpected(user.error());
    // Who the user is depends on the login, so the mark is set from the user the recheck returned
    // and is not read from the table. With B and C stored and A logged in, the result is B, C, A:
    // an unbound user goes last, outside the name order.
    bool marked = false;
    for (auto& c : contacts)
        if (!marked && c.open_id == user->open_id) c.is_self = marked = true;
    if (!marked) contacts.push_back(self_contact(*user));
    Json out = Json::array();
    for (const auto& c : contacts) out.push_back(project_contact_json(c));
    return out;
}

namespace {

// Compact objects of "openId" then "name", in the given order.
Json person_refs_json(const std::vector<PersonRef>& refs) {
    Json out = Json::array();
    for (const auto& r : refs) out.push_back(Json{{"openId", r.open_id}, {"name", r.name}});
    return out;
}

}  // namespace

// Reads the people tied to a record, using the fingerprint and base token under which
// team_members_save_people writes. The recheck comes after the read, so people read for a
// connection that has since changed are not returned.
std::expected<Json, std::string> team_members_record_people(db::Pool& pool, const CliLocator& locate,
                                                            const std::string& installation_id,
                                                            const RecordRef& record) {
    auto access = require_team_members_access(pool, locate, installation_id, record.project_id);
    if (!access) return std::unexpected(access.error());
    auto names = record_names(pool, installation_id, record);
    if (!names) return std::unexpected(names.error());
    auto people = valid_record_people(pool, installation_id, access->target.account_fingerprint,
                                      access->target.base_token, record, *names);
    if (!people) return std::unexpected(people.error());
    if (auto again = recheck_team_members_access(pool, locate, installation_id, record.project_id, *access); !again)
        return std::unexpected(again.error());
    return person_refs_json(*people);
}

// Replaces the people tied to a record, all or nothing: the references are checked in the loop and
// one statement writes them at the end, so a failed check leaves the earlier row as it was. An
// empty list skips the directory and stores "[]", which clears the people.
std::expected<Json, std::string> team_members_save_people(db::Pool& pool, const CliLocator& locate,
                                                          const std::string& installation_id, const RecordRef& record,
                                                          const std::vector<PersonRef>& refs) {
    auto access = require_team_members_access(pool, locate, installation_id, record.project_id);
    if (!access) return std::unexpected(access.error());
    auto names = record_names(pool, installation_id, record);
    if (!names) return std::unexpected(names.error());
    // This also keeps the batch query at 50 ids at most, below the 100 entries a page may hold.
    if (refs.size() > 50) return std::unexpected(std::string("一次最多绑定50位人员。"));
    const auto database_failure = [](const std::string& detail, const char* answer) {
        base::append_diagnostic_log_line(
            "[bankruptcy] operation_failed op=team_members.bankruptcy_team_members_save_people error_class=database "
            "detail=" + detail);
        return std::unexpected(std::string(answer));
    };
    constexpr const char* kContactUnchecked = "无法核对已绑定联系人。";
    // The local record is saved by now; only its people are not.
    constexpr const char* kPeopleUnsaved = "本机内容已保存，但人员身份绑定保存失败；请刷新后重新选择人员。";
    // One directory query for every reference; each reference is then
    // checked in the given order, the first failure answering.
    std::optional<std::expected<ContactBatch, std::string>> batch;
    // The batch is filled exactly when there is a reference to check, so dereferencing it inside
    // the loop is valid.
    if (!refs.empty()) {
        std::vector<std::string> ids;
        for (const PersonRef& ref : refs) ids.push_back(ref.open_id);
        batch = lookup_contacts_batch(access->context, ids);
    }
    std::set<std::string> seen;
    for (const PersonRef& ref : refs) {
        // The name must be one the record contains, and an id may appear once. With names A and B,
        // the references ou_1/A and ou_1/B fail at the second; ou_1/A and ou_2/A pass this test,
        // since two people can share a name.
        if (std::find(names->begin(), names->end(), ref.name) == names->end() || !seen.insert(ref.open_id).second)
            return std::unexpected(std::string("人员文本与明确选择的身份不一致，请重新选择。"));
        auto contact = resolve_contact_from_batch(access->context, *batch, ref.open_id);
        if (!contact) return std::unexpected(contact.error());
        if (contact->name != ref.name) return std::unexpected(std::string("联系人姓名已变化，请重新选择。"));
        // Acquired after the contact is resolved and released at the end of each pass, so no
        // connection is held here during a fallback directory query.
        auto conn = pool.acquire();
        if (!conn) return database_failure(conn.error().text(), kContactUnchecked);
        // The name is part of the condition, so a contact bound under an earlier name does not
        // count until it is bound again.
        auto q = conn->get().query(
            "SELECT EXISTS(SELECT 1 FROM bankruptcy_project_contacts WHERE installation_id=? AND account_fingerprint=? "
            "AND base_token=? AND open_id=? AND name=?)",
            installation_id, access->target.account_fingerprint, access->target.base_token, ref.open_id, ref.name);
        if (!q) return database_failure(q.error().text(), kContactUnchecked);
        auto row = q->step();
        if (!row) return database_failure(row.error().text(), kContactUnchecked);
        const bool bound = *row && q->column_int64(0) != 0;
        // The user's own identity is known from the login and needs no stored row, in line with
        // team_members_list, which offers the user even when unbound.
        if (!bound && !contact->is_self) return std::unexpected(std::string("请先核对并绑定这个项目的联系人。"));
    }
    if (auto again = recheck_team_members_access(pool, locate, installation_id, record.project_id, *access); !again)
        return std::unexpected(again.error());
    // Read once more after the directory queries, so that a record that can no longer be read
    // stops the save before the write.
    if (auto still = record_names(pool, installation_id, record); !still) return std::unexpected(still.error());
    const std::string refs_json = person_refs_json(refs).dump();
    auto conn = pool.acquire();
    if (!conn) return database_failure(conn.error().text(), kPeopleUnsaved);
    // The revision is not part of the conflict key: a record saved at revision 3 and then at 4
    // keeps one row, holding 4 and the newer list. The list is overwritten, not merged.
    auto done = conn->get().execute(
        "INSERT INTO bankruptcy_record_people(installation_id,account_fingerprint,base_token,project_id,record_kind,"
        "record_id,record_revision,refs_json) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(installation_id,account_fingerprint,"
        "base_token,project_id,record_kind,record_id) DO UPDATE SET record_revision=excluded.record_revision,"
        "refs_json=excluded.refs_json",
        installation_id, access->target.account_fingerprint, access->target.base_token, record.project_id, record.kind,
        record.record_id, record.revision, refs_json);
    if (!done) return database_failure(done.error().text(), kPeopleUnsaved);
    return Json(nullptr);
}

}  // namespace qm::bankruptcy
