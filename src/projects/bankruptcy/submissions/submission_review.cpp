/*
 * Records a project lead's verdict, 通过 or 退回 with a comment, on one submission record in a Feishu
 * Base. The command handler passes its input to review_submission, which validates it, builds a
 * ReviewScope (account, connection, table binding, source read, allowed projects) and reads the
 * submission through that scope. Account, project link and ownership are compared at several
 * points because each remote call leaves time for them to change. The write comes last and is
 * followed by a read-back, so a new verdict counts as saved only when the stored values match the
 * input. Failures travel up as message texts in std::expected.
 */
#include "projects/bankruptcy/submissions/submission_review.h"

#include <algorithm>
#include <chrono>

#include "foundation/feishu_base/cli_install.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_journal.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/scalars.h"
#include "case/global_search/bankruptcy_links.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

using Fail = std::unexpected<std::string>;

// Logs the message and wraps it as an unexpected value, which converts to std::expected with
// whatever value type the caller returns. Errors received from a callee are forwarded with plain
// Fail instead, so one made here is not put through refuse twice.
Fail refuse(std::string message) { return Fail(review_error(std::move(message))); }
// Counterpart of refuse for the write stage: the text handed back by log_bankruptcy_remote_error
// is what the caller receives.
Fail remote(std::string message) { return Fail(log_bankruptcy_remote_error(std::move(message))); }

// Empty counts as readable because the table was reached and simply holds no records. A later
// lookup then fails on the missing record, not on the table.
bool readable(ReadStatus s) { return s == ReadStatus::Ready || s == ReadStatus::Empty; }

// The "id" texts of a user or link cell.
std::vector<std::string> cell_ids(const Json& record, const char* field) {
    std::vector<std::string> out;
    // A non-object record, a missing field and a non-array cell all give an empty list, and
    // malformed entries are skipped. For example [{"id":"a"},{"text":"x"}] gives just "a". Callers
    // must read an empty result as no match.
    if (!record.is_object() || !record.contains(field) || !record[field].is_array()) return out;
    for (const Json& e : record[field])
        if (e.is_object() && e.contains("id") && e["id"].is_string()) out.push_back(e["id"].get<std::string>());
    return out;
}

// Without a link argument the target table is ignored. With one, a field of the right name and
// type that points at another table does not count.
bool has_field(const SourceTableRead& table, std::string_view name, std::string_view type,
               const std::optional<std::string>& link = std::nullopt) {
    return std::any_of(table.fields.begin(), table.fields.end(), [&](const FeishuTableField& f) {
        return f.name == name && f.type == type && (!link || f.link_table == link);
    });
}

// The record's "record_id" text, empty when it has none.
std::string id_of(const Json& record) { return record_id_of(record).value_or(""); }

// The stored remote project of a local project and the team mirrors of its
// Base, resolved to the projects the review may touch.
std::expected<std::set<std::string>, std::string> check_review_project_link(db::Pool& pool,
                                                                            const std::string& installation_id,
                                                                            const std::string& project_id,
                                                                            const std::string& account_fingerprint,
                                                                            const CollaborationBinding& binding,
                                                                            const BaseSourceRead& source) {
    // Declared outside the block so that both values outlive the pooled connection, which is
    // needed just for the two lookups.
    std::optional<std::string> stored;
    global_search::TeamMirrors mirrors;
    {
        auto conn = pool.acquire();
        if (!conn) return refuse("无法核对项目飞书关联，请重新连接。");
        auto q = conn->get().query(
            "SELECT remote_project_id FROM bankruptcy_project_bases WHERE installation_id=? AND project_id=? AND "
            "account_fingerprint=? AND base_token=?",
            installation_id, project_id, account_fingerprint, binding.base_token);
        if (!q) return refuse("无法核对项目飞书关联，请重新连接。");
        auto row = q->step();
        if (!row) return refuse("无法核对项目飞书关联，请重新连接。");
        // No row and a NULL column both leave stored empty. That is not an error: the team mirrors
        // then decide which remote projects belong to the local one.
        if (*row && !q->column_is_null(0)) stored = q->column_text(0);
        // A malformed stored id stops the review here; it does not fall back to the mirrors.
        if (stored && !is_valid_feishu_id(*stored)) return refuse("项目飞书关联无效，请重新连接。");
        auto loaded = global_search::load_team_mirrors_on(conn->get(), installation_id, binding.base_url,
                                                          account_fingerprint);
        if (!loaded) return Fail(loaded.error());
        mirrors = std::move(*loaded);
    }
    auto projects = find_unique_review_table(source, TableKind::Projects);
    if (!projects) return Fail(projects.error());
    std::set<std::string> present;
    for (const Json& r : (*projects)->records)
        if (const std::string id = id_of(r); is_valid_feishu_id(id)) present.insert(id);
    auto ids = require_review_project_ids(stored, mirrors.projects, binding.project_table_id, project_id);
    if (!ids) return Fail(ids.error());
    // Each resolved id must exist in the projects table as just read. One missing id refuses the
    // whole set, so the allowed set is never silently narrowed.
    for (const std::string& id : *ids)
        if (!present.contains(id)) return refuse("项目关联已变化或当前不可读，请重新读取。");
    return ids;
}

}  // namespace

// Returns the text unchanged after logging it, so it can be used inside a return expression.
std::string review_error(std::string message) {
    base::append_diagnostic_log_line("[bankruptcy] review_error message=" + message);
    return message;
}

// Needs nothing but the input itself, so review_submission can run it before any account or
// network work.
std::expected<void, std::string> validate_review_input(const ReviewSubmissionInput& in) {
    if (!is_valid_feishu_id(in.project_id) || !is_valid_feishu_id(in.record_id))
        return refuse("项目或提交记录标识无效。");
    if (in.result != "通过" && in.result != "退回") return refuse("审查结果只能为通过或退回。");
    // The limit applies to the elements to_scalars yields, not to the string's byte size: 2000
    // pass and 2001 are refused. write_review applies the same limit to the cell it is about to
    // send.
    if (core::to_scalars(in.comment).size() > 2000) return refuse("审查意见不能超过2000字。");
    // A blank comment is accepted with 通过; only 退回 has to give a reason.
    if (in.result == "退回" && core::is_blank(in.comment)) return refuse("退回时请填写审查意见。");
    // build_review_scope compares the account only when it is given an expected fingerprint.
    // Requiring one here ensures that a review is bound to the account the user last saw.
    if (in.expected_account_fingerprint.empty()) return refuse("请先刷新核对当前飞书账号，再提交审查。");
    return {};
}

// The returned pointer refers into source.tables, so it is valid only while source lives and that
// list is unchanged.
std::expected<const SourceTableRead*, std::string> find_unique_review_table(const BaseSourceRead& source,
                                                                            TableKind kind) {
    // In the tables' order: an unreadable first table stops the walk before a second one is seen.
    const SourceTableRead* first = nullptr;
    for (const SourceTableRead& t : source.tables) {
        if (t.kind != kind) continue;
        if (first != nullptr) return refuse("项目或任务来源不唯一，请重新连接。");
        if (!readable(t.status)) return refuse("项目或任务来源不可读，请刷新后重试。");
        first = &t;
    }
    if (first == nullptr) return refuse("项目或任务来源不可读，请刷新后重试。");
    return first;
}

// True only if the user is listed as 项目负责人 on every id given. With {p1, p2} and a user who leads
// p1 alone the answer is false. Anything ambiguous or unreadable also gives false, without a
// message; the caller words the refusal.
bool is_owner_of_projects(const std::vector<std::string>& project_ids, const BaseSourceRead& source,
                          const CurrentFeishuUser& user) {
    // Without the empty-list test the loop below would run zero times and report ownership of
    // nothing as true.
    if (project_ids.empty() || user.open_id.empty()) return false;
    const SourceTableRead* projects = nullptr;
    for (const SourceTableRead& t : source.tables) {
        if (t.kind != TableKind::Projects) continue;
        // A second projects table makes the lookup ambiguous, so neither table is used.
        if (projects != nullptr) return false;
        projects = &t;
    }
    if (projects == nullptr || !readable(projects->status) || !has_field(*projects, "项目负责人", "user"))
        return false;
    for (const std::string& id : project_ids) {
        const Json* found = nullptr;
        for (const Json& r : projects->records) {
            if (id_of(r) != id) continue;
            // Two records with the same id could name different owners, so a duplicate counts as
            // not owned.
            if (found != nullptr) return false;
            found = &r;
        }
        if (found == nullptr) return false;
        const auto owners = cell_ids(*found, "项目负责人");
        if (std::find(owners.begin(), owners.end(), user.open_id) == owners.end()) return false;
    }
    return true;
}

std::expected<std::set<std::string>, std::string> require_review_project_ids(
    const std::optional<std::string>& stored,
    const std::map<std::pair<std::string, std::string>, std::string>& project_mirrors,
    const std::string& project_table_id, const std::string& local_project_id) {
    std::set<std::string> out;
    // A stored link wins outright; the mirrors are consulted only when there is none.
    if (stored) {
        out.insert(*stored);
        return out;
    }
    // Keys are (table id, remote record id) and values are local project ids. With (tblA, rec1)
    // and (tblA, rec2) mapped to p9 and (tblB, rec3) also mapped to p9, asking for table tblA and
    // project p9 yields {rec1, rec2}.
    for (const auto& [key, local] : project_mirrors)
        if (key.first == project_table_id && local == local_project_id) out.insert(key.second);
    // An empty set must not reach the caller as a success, since the allowed set is what limits
    // the review to particular projects.
    if (out.empty()) return refuse("尚未核对明确的飞书项目关联，不能审查整个项目库。");
    return out;
}

// Follows the links from the submission to its single task, from that task to its single project,
// and requires that project to be in allowed. Returns the project's id. Success also proves the
// shape of the 所属任务 cell, which read_review_record relies on.
std::expected<std::string, std::string> check_submission_scope(const BaseSourceRead& source,
                                                               const std::set<std::string>& allowed,
                                                               const Json& record, const std::string& record_id) {
    if (id_of(record) != record_id || record_id.empty()) return refuse("读取的提交记录与所选记录不一致。");
    const Json* tasks_cell = record.contains("所属任务") ? &record["所属任务"] : nullptr;
    // The conditions run from left to right, so the array and size tests must stay ahead of the
    // access to element 0.
    if (tasks_cell == nullptr || !tasks_cell->is_array() || tasks_cell->size() != 1 ||
        !(*tasks_cell)[0].is_object() || !(*tasks_cell)[0].contains("id") || !(*tasks_cell)[0]["id"].is_string() ||
        !is_valid_feishu_id((*tasks_cell)[0]["id"].get<std::string>()))
        return refuse("提交记录没有唯一可核对的所属任务。");
    const std::string task_id = (*tasks_cell)[0]["id"].get<std::string>();
    auto tasks = find_unique_review_table(source, TableKind::Tasks);
    if (!tasks) return Fail(tasks.error());
    const Json* task = nullptr;
    for (const Json& r : (*tasks)->records) {
        if (id_of(r) != task_id) continue;
        // The loop goes on after a match so that a duplicate task id is caught; two copies could
        // point at different projects.
        if (task != nullptr) return refuse("此提交记录不属于所选项目，已停止审查。");
        task = &r;
    }
    if (task == nullptr) return refuse("提交所属任务不存在或当前不可读。");
    const Json* projects = task->contains("所属项目") ? &(*task)["所属项目"] : nullptr;
    if (projects == nullptr || !projects->is_array() || projects->size() != 1 || !(*projects)[0].is_object())
        return refuse("此提交记录不属于所选项目，已停止审查。");
    // value returns a temporary, and the const reference keeps it alive until the function ends. A
    // missing id becomes null and is refused by the string test below.
    const Json& id = (*projects)[0].value("id", Json());
    if (!id.is_string()) return refuse("提交任务缺少可核对项目。");
    if (!allowed.contains(id.get<std::string>())) return refuse("此提交记录不属于所选项目，已停止审查。");
    return id.get<std::string>();
}

std::expected<void, std::string> require_reviewable_submission(const Json& record) {
    const Json state = record.is_object() ? record.value("核验状态", Json()) : Json();
    // The state may arrive as plain text or as a one-element list: "完整" and ["完整"] both pass,
    // while a list with a second entry does not.
    const bool complete = state == "完整" || (state.is_array() && state.size() == 1 && state[0] == "完整");
    // A missing 操作标识 becomes null here and fails the string test, just as a blank text fails the
    // blank test.
    const Json operation = record.is_object() ? record.value("操作标识", Json()) : Json();
    if (!complete || !operation.is_string() || core::is_blank(operation.get<std::string>()))
        return refuse("仅可审查核验状态为完整且有操作标识的提交记录。");
    return {};
}

// ---- the scope ---------------------------------------------------------------------------------

namespace {

// The order matters. The account is resolved first because its fingerprint selects the target,
// connection and binding; the source is read through that binding; only then can the allowed
// projects and ownership be worked out from the source.
std::expected<ReviewScope, std::string> build_review_scope(db::Pool& pool, const CliLocator& locate,
                                                           const std::string& installation_id, bool local,
                                                           const std::string& project_id, const std::string& base_token,
                                                           const std::optional<std::string>& expected) {
    if (!is_valid_feishu_id(project_id)) return refuse("项目标识无效。");
    auto context = locate();
    if (!context) return Fail(context.error());
    auto folder = create_protected_read_dir();
    if (!folder) return refuse("无法准备受保护的审查核对。");
    auto user = resolve_current_feishu_user_text(folder->path(), *context);
    if (!user) return Fail(user.error());
    // Without an expected fingerprint the comparison is skipped, but an account with no open_id is
    // refused in either case.
    if (user->open_id.empty() || (expected && user->account_fingerprint != *expected))
        return refuse("飞书账号已变化，请刷新核对后重新审查。");
    // Refers into user, which is why scope.user is filled by copying and user must stay intact to
    // the end of the function.
    const std::string& fp = user->account_fingerprint;
    bind_read_cache_account(pool, installation_id, fp);

    ReviewScope scope;
    scope.local = local;
    scope.project_id = project_id;
    scope.user = *user;
    const FeishuPrincipal principal{user->account_fingerprint, user->open_id, user->user_name};
    if (local) {
        auto target = load_for_account(pool, installation_id, project_id, fp);
        if (!target) return Fail(target.error());
        if (!*target) return refuse("当前账号尚未连接此项目的飞书库。");
        auto connection = connection_for_target(pool, **target);
        if (!connection) return Fail(connection.error());
        auto stored = load_bankruptcy_collaboration_config(pool, installation_id);
        if (!stored) return Fail(stored.error());
        scope.connection = std::move(*connection);
        // An installation with no stored config uses the default. revalidate_review_scope applies
        // the same fallback, so a config that was never stored compares equal to itself.
        scope.config = stored->value_or(default_collaboration_config());
        // Ties the command context to this account, project and Base token before the tables are
        // inspected. The same context is kept as scope.feishu and serves the later reads and the
        // write.
        const FeishuCliContext bound = with_feishu_scope(
            bind_write_scope(*context, pool, installation_id,
                             ProjectBaseWriteScope{fp, project_id, (*target)->base_token}),
            principal);
        auto inspection = inspect_collaboration_tables(bound, scope.connection, scope.config);
        if (!inspection) return Fail(inspection.error());
        auto binding = require_collaboration_ready(*inspection);
        if (!binding) return Fail(binding.error());
        scope.binding = std::move(*binding);
        scope.feishu = bound;
    } else {
        auto remote = require_remote_project_context(pool, locate, installation_id, fp, base_token);
        if (!remote) return Fail(remote.error());
        scope.connection = std::move(remote->connection);
        scope.config = std::move(remote->config);
        scope.binding = std::move(remote->tables);
        scope.feishu = std::move(remote->feishu);
    }
    auto source = read_feishu_source_for_current_user(scope.feishu, scope.connection);
    if (!source) return refuse("无法读取审查所需的项目与任务来源。");
    scope.source = std::move(*source);
    const CollaborationBinding& b = scope.binding;
    // The user was resolved first, the binding and the source came from later calls. An account
    // switch or a different Base in between shows up as a mismatch here.
    if (b.user.open_id != user->open_id || b.user.account_fingerprint != fp ||
        scope.source.account_fingerprint != fp || scope.source.base_url != b.base_url)
        return refuse("飞书账号或项目来源已变化，请刷新后重新审查。");
    if (local) {
        auto ids = check_review_project_link(pool, installation_id, project_id, fp, b, scope.source);
        if (!ids) return Fail(ids.error());
        scope.allowed_project_ids = std::move(*ids);
    } else {
        // For a Base that is not local, project_id is used directly as the remote record id, so no
        // link has to be resolved.
        scope.allowed_project_ids = {project_id};
    }
    auto projects = find_unique_review_table(scope.source, TableKind::Projects);
    if (!projects) return Fail(projects.error());
    auto tasks = find_unique_review_table(scope.source, TableKind::Tasks);
    if (!tasks) return Fail(tasks.error());
    // The allowed ids and the link cells are record ids, which mean something only within their
    // own table. The source tables must therefore be the ones the binding names.
    if ((*projects)->table_id != b.project_table_id || (*tasks)->table_id != b.task_table_id)
        return refuse("项目或任务表映射已变化，请重新读取。");
    // Leading one of the allowed projects is enough to build the scope. read_review_record applies
    // the stricter test to the project the submission really belongs to.
    const bool owner = std::any_of(scope.allowed_project_ids.begin(), scope.allowed_project_ids.end(),
                                   [&](const std::string& id) { return is_owner_of_projects({id}, scope.source, *user); });
    if (!owner) return refuse("只有此项目的项目负责人可以审查提交记录。");
    // With several allowed projects selected_project_id is left as it was, because none of them
    // can be singled out yet.
    if (scope.allowed_project_ids.size() == 1) scope.selected_project_id = *scope.allowed_project_ids.begin();
    // If 所属项目 linked to some other table, its ids could not be compared with the allowed project
    // ids.
    if (!has_field(**tasks, "所属项目", "link", (*projects)->table_id))
        return refuse("任务所属项目关联无法核对，已停止审查。");
    // Comes last so that a change to the project link or config made during the slow remote reads
    // is noticed before the scope is handed out.
    if (auto same = revalidate_review_scope(pool, installation_id, scope); !same) return Fail(same.error());
    return scope;
}

std::expected<Json, std::string> read_review_record(const ReviewScope& scope, const std::string& record_id) {
    if (!is_valid_feishu_id(record_id)) return refuse("提交记录标识无效。");
    auto read = read_submission_record(scope.feishu, scope.binding, record_id);
    if (!read) return Fail(read.error());
    if (!*read) return refuse("提交记录已不存在或当前账号不可读。");
    const Json& record = **read;
    auto project = check_submission_scope(scope.source, scope.allowed_project_ids, record, record_id);
    if (!project) return Fail(project.error());
    auto tasks = find_unique_review_table(scope.source, TableKind::Tasks);
    if (!tasks) return Fail(tasks.error());
    // The chained lookup depends on check_submission_scope having accepted this record: exactly
    // one entry, with a string id.
    const std::string task_id = record["所属任务"][0]["id"].get<std::string>();
    const Json* task = nullptr;
    // The first match is enough, since check_submission_scope has already refused duplicate task
    // ids.
    for (const Json& r : (*tasks)->records)
        if (id_of(r) == task_id) {
            task = &r;
            break;
        }
    if (task == nullptr) return refuse("提交所属任务已变化。");
    // Suppose the scope allows p1 and p2 and the account leads only p1. The scope is built, but a
    // submission under p2 is refused here.
    if (!is_owner_of_projects(cell_ids(*task, "所属项目"), scope.source, scope.user))
        return refuse("当前账号不是此提交所属项目的负责人。");
    auto folder = create_protected_read_dir();
    if (!folder) return refuse("无法准备受保护的审查核对。");
    // Resolves the account once more after the record was read, so a switch during the read cannot
    // pair one account's scope with a record read under another.
    auto again = resolve_current_feishu_user_text(folder->path(), scope.feishu);
    if (!again) return Fail(again.error());
    if (again->open_id != scope.user.open_id || again->account_fingerprint != scope.user.account_fingerprint)
        return refuse("飞书账号已变化，已停止审查，请刷新后重新读取。");
    return record;
}

// A failure of a scope step is logged once more as the failure of that step,
// with the time it took.
template <class T>
std::expected<T, std::string> logged_as(std::string_view label, std::chrono::steady_clock::time_point start,
                                        std::expected<T, std::string> result) {
    if (!result) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        log_bankruptcy_command_failure(label, ms, result.error());
    }
    return result;
}

}  // namespace

std::expected<ReviewScope, std::string> review_scope(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id, bool local,
                                                     const std::string& project_id, const std::string& base_token,
                                                     const std::optional<std::string>& expected) {
    // Must be a statement of its own: the work runs while the arguments of logged_as are
    // evaluated, so the clock has to start before that call.
    const auto start = std::chrono::steady_clock::now();
    return logged_as("review_scope", start,
                     build_review_scope(pool, locate, installation_id, local, project_id, base_token, expected));
}

std::expected<Json, std::string> review_record_scope(const ReviewScope& scope, const std::string& record_id) {
    const auto start = std::chrono::steady_clock::now();
    return logged_as("review_record_scope", start, read_review_record(scope, record_id));
}

// Compares what the scope captured with what is stored now. It runs at the end of
// build_review_scope and again in review_submission shortly before the write. The link check
// reuses scope.source, so it notices changed links, not changes made to the remote tables since
// that read.
std::expected<void, std::string> revalidate_review_scope(db::Pool& pool, const std::string& installation_id,
                                                         const ReviewScope& scope) {
    const CollaborationBinding& b = scope.binding;
    if (!scope.local)
        return require_current_project_table(pool, installation_id, scope.user.account_fingerprint, b.base_token,
                                             scope.connection, scope.config);
    const std::string& fp = scope.user.account_fingerprint;
    auto target = load_for_account(pool, installation_id, scope.project_id, fp);
    if (!target) return Fail(target.error());
    if (!*target) return refuse("项目飞书连接已变化，请重新读取。");
    auto connection = connection_for_target(pool, **target);
    if (!connection) return Fail(connection.error());
    // Wrapped in a lambda so that the refusal is logged only when one of the comparisons actually
    // fails.
    const auto changed = [] { return refuse("项目连接或协作配置已变化，请重新读取。"); };
    // Comparing the JSON forms covers every property that connection_to_json writes out.
    if ((*target)->base_token != b.base_token || connection_to_json(*connection) != connection_to_json(scope.connection))
        return changed();
    auto ids = check_review_project_link(pool, installation_id, scope.project_id, fp, b, scope.source);
    if (!ids) return Fail(ids.error());
    if (*ids != scope.allowed_project_ids) return changed();
    auto stored = load_bankruptcy_collaboration_config(pool, installation_id);
    if (!stored) return Fail(stored.error());
    const CollaborationConfig config = stored->value_or(default_collaboration_config());
    // Of the config, the two table names are what is compared here.
    if (config.management_table_name != scope.config.management_table_name ||
        config.submissions_table_name != scope.config.submissions_table_name)
        return changed();
    return {};
}

// ---- the review --------------------------------------------------------------------------------

namespace {

// The write, its read-back and the user checks around it; nothing is
// written when the record already carries this review.
std::expected<void, std::string> write_review(const ReviewScope& scope, const ReviewSubmissionInput& in,
                                              const Json& fields, const ReviewProgress& progress) {
    const CollaborationBinding& b = scope.binding;
    const FeishuCliContext context = with_feishu_scope(
        scope.feishu, FeishuPrincipal{b.user.account_fingerprint, b.user.open_id, b.user.user_name});
    if (!is_valid_feishu_id(in.record_id)) return remote("提交记录标识无效。");
    // Exactly two entries with both names present means that no third column can slip into the
    // update.
    if (!fields.is_object() || fields.size() != 2 || !fields.contains("审查结果") || !fields.contains("审查意见"))
        return remote("审查只能同时写入审查结果和审查意见。");
    const Json& result = fields["审查结果"];
    // The result travels as a one-element list, the form in which review_submission builds it,
    // such as ["通过"].
    if (!result.is_array() || result.size() != 1 || (result[0] != "通过" && result[0] != "退回"))
        return remote("审查结果只能为通过或退回。");
    const Json& comment = fields["审查意见"];
    if (!comment.is_string() || core::to_scalars(comment.get<std::string>()).size() > 2000)
        return remote("审查意见不能超过2000字。");
    if (result[0] == "退回" && core::is_blank(comment.get<std::string>())) return remote("退回时请填写审查意见。");
    // An empty list of problems means the review columns exist in the required form.
    if (!check_table_compatibility(b.submissions, field_requirements(review_field_specs())).empty())
        return remote("审查列尚未完整配置，或不是通过／退回单选和文本意见。");
    // The payload is built from by_id, the validated form, and not from fields itself.
    auto by_id = validate_write_fields(b.submissions, fields, {"审查结果", "审查意见"});
    if (!by_id) return Fail(by_id.error());
    auto folder = create_protected_read_dir();
    if (!folder) return remote("无法准备受保护的审查载荷。");
    if (auto same = require_unchanged_write_table(context, b.user, b.submissions); !same) return Fail(same.error());
    // Reads the submission again instead of relying on the copy review_submission fetched, because
    // its state or verdict may have changed since. The checks below apply to this newer record.
    auto current = read_submission_record(context, b, in.record_id);
    if (!current) return Fail(current.error());
    if (!*current) return remote("提交记录已不存在，未写入审查。");
    if (auto ok = require_reviewable_submission(**current); !ok) return Fail(ok.error());
    // The same verdict is already stored, so the goal is met without sending an update.
    if (review_values_match(**current, in.result, in.comment)) return {};
    // For record rec1 the payload has the shape {"update_records": {"rec1": {...}}}, so exactly
    // one record is addressed.
    auto payload = write_payload_file(folder->path(), Json{{"update_records", Json{{in.record_id, *by_id}}}});
    if (!payload) return Fail(payload.error());
    progress("写入记录", 0, 1);
    FeishuOperation op;
    // A local project's own Base admits record updates of its submissions
    // table; a joined Base's collaboration scope the collaboration update.
    op.kind = scope.local ? FeishuOperation::Kind::UpdateRecords : FeishuOperation::Kind::UpdateCollabRecords;
    op.base_token = b.base_token;
    op.table_id = b.submissions.table_id;
    op.json = *payload;
    auto run = execute_feishu_write(context, folder->path(), op);
    if (!run.result) {
        // If the command never started, nothing was sent and its own error is passed on. Once it
        // has started, a failure does not show whether the record changed, so the message asks the
        // user to check the submission before writing again.
        if (!run.launched) return Fail(run.result.error().text());
        return remote("审查保存结果待核实，请刷新核对原提交，不要直接重复写入。");
    }
    progress("回读核验", 0, 1);
    // Called before and after the read-back, so that the record compared below was read under the
    // account that made the write. From here on failures are worded as unconfirmed and not as
    // unsaved, because the update has already been sent.
    const auto same_user = [&]() -> std::expected<void, std::string> {
        auto check = create_protected_read_dir();
        if (!check) return remote("审查保存结果待核实，暂时无法核对当前飞书账号。");
        auto now = resolve_current_feishu_user_text(check->path(), context);
        if (!now) return remote("审查保存结果待核实，暂时无法核对当前飞书账号。");
        if (now->open_id != b.user.open_id || now->account_fingerprint != b.user.account_fingerprint)
            return remote("飞书账号已变化，审查保存结果待核实，请刷新核对原提交。");
        return {};
    };
    if (auto ok = same_user(); !ok) return ok;
    auto read = read_submission_record(context, b, in.record_id);
    if (!read) return remote("审查保存结果待核实，暂时无法回读原提交。");
    if (!*read) return remote("审查保存结果待核实，暂未读回原提交。");
    if (auto ok = same_user(); !ok) return ok;
    // Success of the command alone is not enough; the values read back must equal the input.
    if (!review_values_match(**read, in.result, in.comment))
        return remote("审查保存结果待核实，回读的审查结果或意见与本次写入不一致。");
    progress("回读核验", 1, 1);
    return {};
}

}  // namespace

std::expected<ReviewSubmissionResult, std::string> review_submission(db::Pool& pool, const CliLocator& locate,
                                                                     const std::string& installation_id,
                                                                     const ReviewSubmissionInput& in,
                                                                     const ReviewProgress& progress_in) {
    // An unset callback becomes a no-op, so neither this function nor write_review has to test it
    // before each call.
    const ReviewProgress progress = progress_in ? progress_in : [](std::string_view, unsigned, unsigned) {};
    if (auto ok = validate_review_input(in); !ok) return Fail(ok.error());
    progress("核对账号与负责人", 0, 1);
    auto scope = review_scope(pool, locate, installation_id, in.origin == case_domain::Origin::Local, in.project_id, in.base_token,
                              in.expected_account_fingerprint);
    if (!scope) return Fail(scope.error());
    auto record = review_record_scope(*scope, in.record_id);
    if (!record) return Fail(record.error());
    if (auto ok = require_reviewable_submission(*record); !ok) return Fail(ok.error());
    const ReviewSubmissionResult answer{in.record_id, in.result, in.comment, true};
    // Refers into scope, which therefore has to stay alive until the last cache invalidation.
    const std::string& token = scope->binding.base_token;
    // Repeating a verdict that is already stored succeeds without a write. The cache is still
    // dropped, as it may hold the record from before that verdict.
    if (review_values_match(*record, in.result, in.comment)) {
        invalidate_bankruptcy_read_cache(pool, installation_id, token);
        progress("回读核验", 1, 1);
        return answer;
    }
    // Time has passed in reading the record since the scope was built, so the stored link and
    // config are compared again right before writing.
    if (auto same = revalidate_review_scope(pool, installation_id, *scope); !same) return Fail(same.error());
    const Json fields = {{"审查结果", Json::array({in.result})}, {"审查意见", in.comment}};
    invalidate_bankruptcy_read_cache(pool, installation_id, token);
    auto written = write_review(*scope, in, fields, progress);
    // Runs before the result is examined, because a failed write_review may still have changed the
    // remote record. Moving it below the error return would leave entries cached during the write
    // in place.
    invalidate_bankruptcy_read_cache(pool, installation_id, token);
    if (!written) return Fail(written.error());
    return answer;
}

void register_submission_review_commands(commands::CommandTable& table) {
    table.add_async("bankruptcy_review_submission", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<ReviewSubmissionInput>("input"));
        // Prefers the hub registered in the call's managed state and falls back to the shared one
        // from commands::event_hub().
        commands::EventHub* composed = call.managed_state().get<commands::EventHub>();
        commands::EventHub* hub = composed != nullptr ? composed : &commands::event_hub();
        // Captures the hub pointer by value, so the callback does not depend on the local
        // variable; the hub itself must outlive the review.
        const ReviewProgress progress = [hub](std::string_view step, unsigned done, unsigned total) {
            emit_bankruptcy_progress(hub, "review", std::nullopt, step, done, total);
        };
        return submission_frame(call, "review_submission",
                                [&](const db::V5Database& database,
                                    const std::string& installation) -> std::expected<Json, std::string> {
                                    auto reviewed = review_submission(database.pool(), default_cli_locator(),
                                                                      installation, input, progress);
                                    if (!reviewed) return Fail(reviewed.error());
                                    return core::encode_json(*reviewed);
                                });
    });
}

}  // namespace qm::bankruptcy
