/*
 * Binds a confirmed write scope to a client context and decides whether an operation may be sent
 * under it. bind_write_scope stores one of four scope forms in a copy of the context;
 * execute_feishu_write then hands operation and context to the client's write pipeline, which
 * consults the scope through its overridden methods. admit picks the check for the stored form,
 * and that check compares the operation with the scope, then the scope with the local rows and,
 * except for collaboration writes, with the signed-in user. A refusal is an error that says the
 * request was not launched.
 */
#include "projects/bankruptcy/core/write_pipeline.h"

#include <chrono>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/own_task_checks.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/core/team_target.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

using K = FeishuOperation::Kind;

namespace {

constexpr std::string_view kNotAdmitted = kWriteNotAdmittedText;

// The one body behind the four overloads below. The scope is owned by the returned context, but
// the pool is kept as a plain pointer, so it must outlive that context and its copies.
FeishuCliContext scoped_copy(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                             auto form) {
    auto scope = std::make_shared<BankruptcyWriteScope>();
    scope->pool = &pool;
    scope->installation_id = installation_id;
    scope->form = std::move(form);
    return feishu_base::with_write_scope(context, std::move(scope));
}

// Marks the error as not launched, so a caller can tell a refusal from a write whose outcome is
// unknown.
std::unexpected<FeishuCliError> refuse(std::string_view message) {
    return std::unexpected(request_not_launched(std::string(message)));
}

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// The kinds whose table id the two Base checks below must look up. Creating a Base or a table and
// adding members name no existing table. A kind newly admitted there that writes to a table
// belongs here too, or its table id goes unchecked.
bool names_table(K kind) {
    return kind == K::CreateField || kind == K::WriteRecords || kind == K::UpdateRecords ||
           kind == K::ConfigureReviewView || kind == K::UploadAttachment;
}

using Check = std::expected<void, FeishuCliError>;

// Works from the operation and the local registration alone. The signed-in user is not read here;
// for this form needs_bound_principal() returns true instead.
Check verify_collaboration(const BankruptcyWriteScope& scope, const CollaborationWriteScope& s, const FeishuOperation& o) {
    switch (o.kind) {
        case K::CreateRecords:
        case K::UpdateRecords:
        case K::UpdateCollabRecords:
        case K::CreateTable:
        case K::UploadAttachment: break;
        default: return refuse(kNotAdmitted);
    }
    if (!operation_in_confirmed_tables(s.tables, o))
        return refuse("写入目标不属于已确认的飞书项目表或协作数据表。");
    // Compares the stored registration with the connection and configuration held since the user
    // confirmed. A failure of the comparison itself refuses the write as well.
    if (auto ok = require_joined_unchanged(*scope.pool, scope.installation_id, s.account_fingerprint,
                                           s.tables.base_token, s.connection, s.config);
        !ok)
        return refuse("写入前邀请或连接配置已变化，已停止远端写入。");
    return {};
}

// The self-created task's checks; the failing step's own text goes to the
// log, the caller sees one sentence.
Check verify_own_task(const BankruptcyWriteScope& scope, const OwnTaskWriteScope& s, const FeishuOperation& o,
                      const FeishuCliContext& context) {
    // Compares plain values first, so an operation of another kind, Base or table is turned away
    // before any database or remote read.
    if (o.kind != K::CreateBoundRecords || o.base_token != s.base_token || o.table_id != s.task_table_id)
        return refuse(kNotAdmitted);
    const auto start = std::chrono::steady_clock::now();
    // Run as a lambda so that each step can stop with its own text, while logging and the caller's
    // sentence stay in one place below.
    const auto step = [&]() -> std::expected<void, std::string> {
        const auto own_error = [](std::string message) { return std::unexpected(own_task_error(std::move(message))); };
        // The local registration comes before the remote reads: an account that has left the
        // table, or a changed configuration, ends the check without asking Feishu.
        auto loaded = load_joined(*scope.pool, scope.installation_id, s.account_fingerprint, s.base_token);
        if (!loaded) return std::unexpected(loaded.error());
        if (!*loaded) return own_error("此账号已退出这张飞书项目表，请重新加入。");
        const Connection& joined = (*loaded)->connection;
        // Both sides through the one codec: equal texts are equal values.
        if (connection_to_json(joined) != connection_to_json(s.connection))
            return own_error("项目表配置已变化，未新建任务。");
        auto source = read_feishu_source_for_current_user(context, joined);
        if (!source) return own_error("无法核对项目成员，未新建任务。");
        auto tasks = find_unique_base_table(*source, TableKind::Tasks);
        if (!tasks) return std::unexpected(tasks.error());
        // The source was just read as the current user, so its fingerprint reveals a login
        // switched since the confirmation. Base and task table are compared again because they
        // come from that read, not from the operation.
        if (source->account_fingerprint != s.account_fingerprint ||
            base_token_from_url(source->base_url) != std::optional<std::string>(s.base_token) ||
            (*tasks)->table_id != s.task_table_id)
            return own_error("自建任务账号或项目来源已变化，已停止新建。");
        // Membership is judged on the same source, and only after its account and Base are known
        // to be the confirmed ones.
        if (auto member = check_own_task_creator_membership(*source, s.project_record_id, s.open_id); !member)
            return std::unexpected(member.error());
        // The folder object stays in scope until the lambda ends, so its path is there for the
        // whole field query.
        auto folder = create_protected_read_dir();
        if (!folder) return own_error("无法准备任务表核对。");
        FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
        q.base_token = s.base_token;
        q.table_id = s.task_table_id;
        auto answer = run_feishu_query_cached(q, context, folder->path());
        if (!answer) return own_error("任务表字段暂时无法核对，未新建任务。");
        auto layout = parse_feishu_write_fields(s.task_table_id, s.schema.table_name, *answer);
        if (!layout) return std::unexpected(layout.error());
        // The fields are compared as a whole with the layout the user confirmed, so a difference
        // in the parsed layout stops the write even if the new record would not use that field.
        if (*layout != s.schema) return own_error("任务表字段已变化，请刷新后重新新建。");
        return {};
    }();
    if (!step) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // The time includes the remote reads above, since the clock started before the first step.
        log_bankruptcy_command_failure("own_task_write_scope", ms, step.error());
        return refuse("写入前项目成员、账号或任务表已变化，未新建任务。");
    }
    return {};
}

Check verify_project_base(const BankruptcyWriteScope& scope, const ProjectBaseWriteScope& s, const FeishuOperation& o,
                          const FeishuCliContext& context, const std::filesystem::path& folder) {
    // The kinds a project Base may receive. Anything else, record creation through CreateRecords
    // or CreateBoundRecords included, is refused before a read takes place.
    switch (o.kind) {
        case K::CreateBase:
        case K::CreateField:
        case K::WriteRecords:
        case K::AddMemberByEmail:
        case K::AddMemberByOpenId:
        case K::UpdateRecords:
        case K::CreateTable:
        case K::ConfigureReviewView:
        case K::UploadAttachment: break;
        default: return refuse(kNotAdmitted);
    }
    // A scope without a token stands for a Base still to be made, so it matches only an operation
    // that names no Base either.
    if (operation_base_token(o) != s.base_token) return refuse("写入目标不属于这个项目的飞书表。");
    if (names_table(o.kind)) {
        auto target = load_project_bases_for_current_account(*scope.pool, context, folder, scope.installation_id,
                                                             s.project_id);
        if (!target) return refuse("无法核对项目数据表范围。");
        // True narrows the lookup to the submissions table. UpdateRecords is narrowed unless the
        // scope updates every table; ConfigureReviewView is narrowed whatever that flag says;
        // WriteRecords, CreateField and UploadAttachment may name any table in the Base's scope.
        const bool submissions_only =
            (o.kind == K::UpdateRecords && !s.updates_every_table) || o.kind == K::ConfigureReviewView;
        if (!*target || !table_in_base_scope(**target, o.table_id, submissions_only))
            return refuse("数据表不属于这个项目的飞书表。");
    }
    // Runs for each admitted kind, also those that name no table: first the project's local row,
    // then the signed-in user.
    const auto fresh = [&]() -> std::expected<std::string, std::string> {
        auto row = load_for_account(*scope.pool, scope.installation_id, s.project_id, s.account_fingerprint);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(std::string("此账号尚未加入这个项目库。"));
        const BaseTarget& target = **row;
        // With a token, the row must still hold the same valid one. Without a token, the row must
        // still be empty and at stage "creating", so once a Base has been recorded, a scope bound
        // before that can no longer create a second one.
        const bool same = s.base_token ? is_valid_feishu_id(*s.base_token) && target.base_token == *s.base_token
                                       : target.base_token.empty() && target.stage == "creating";
        if (!same) return std::unexpected(std::string("项目飞书库写入范围已变化。"));
        auto dir = create_protected_read_dir();
        if (!dir) return std::unexpected(dir.error());
        // The user is resolved last, which keeps the time between this look at the login and the
        // write short.
        auto user = resolve_current_feishu_user_text(dir->path(), context);
        if (!user) return std::unexpected(user.error());
        if (user->account_fingerprint != s.account_fingerprint)
            return std::unexpected(std::string("飞书账号已变化，已停止操作。"));
        return target.base_token;
    }();
    if (!fresh) return refuse("写入前邀请、账号或项目飞书表已变化，已停止写入。");
    // Cached reads of the Base are dropped before the write is sent, so this holds even if its
    // outcome stays unknown. The token is empty while the Base is still to be made, and then there
    // is nothing to drop.
    if (!fresh->empty()) invalidate_bankruptcy_source_cache(*fresh);
    return {};
}

Check verify_team_base(const BankruptcyWriteScope& scope, const TeamBaseWriteScope& s, const FeishuOperation& o,
                       const FeishuCliContext& context, const std::filesystem::path& folder) {
    // Narrower than the list for a project Base: UpdateRecords and UploadAttachment are not
    // admitted for the team Base.
    switch (o.kind) {
        case K::CreateBase:
        case K::CreateField:
        case K::WriteRecords:
        case K::AddMemberByEmail:
        case K::AddMemberByOpenId:
        case K::CreateTable:
        case K::ConfigureReviewView: break;
        default: return refuse(kNotAdmitted);
    }
    if (operation_base_token(o) != s.base_token) return refuse("写入目标不在已确认的团队飞书表范围内。");
    // One read of the row serves the table check and the re-verification.
    const auto row = load_target(*scope.pool, scope.installation_id);
    if (names_table(o.kind)) {
        // A failed read and a missing row are tested again further down, because an operation that
        // names no table skips this branch.
        if (!row) return refuse("无法核对团队表数据表范围。");
        if (!*row || !table_in_base_scope(**row, o.table_id, o.kind == K::ConfigureReviewView))
            return refuse("数据表不在已确认的团队飞书表范围内。");
    }
    const auto fresh = [&]() -> std::expected<void, std::string> {
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(std::string("团队飞书表生成记录不存在。"));
        const BaseTarget& target = **row;
        // The row was loaded by installation alone, so its account has to be compared here. The
        // token rule is the one for a project Base: the same valid token, or none on either side
        // while the stage is "creating".
        const bool same = target.account_fingerprint == s.account_fingerprint &&
                          (s.base_token ? is_valid_feishu_id(*s.base_token) && target.base_token == *s.base_token
                                        : target.base_token.empty() && target.stage == "creating");
        if (!same) return std::unexpected(std::string("团队飞书表写入范围已变化。"));
        // Compares the login itself, since the row only tells which account the Base was
        // registered for.
        auto user = resolve_current_feishu_user_text(folder, context);
        if (!user) return std::unexpected(user.error());
        if (user->account_fingerprint != s.account_fingerprint) {
            log("[bankruptcy] team_write_account_changed");
            return std::unexpected(std::string("飞书账号已变化，已停止写入。"));
        }
        return {};
    }();
    if (!fresh) return refuse("写入前邀请、账号或团队飞书表已变化，已停止写入。");
    return {};
}

}  // namespace

FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  ProjectBaseWriteScope scope) {
    return scoped_copy(context, pool, installation_id, std::move(scope));
}
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  TeamBaseWriteScope scope) {
    return scoped_copy(context, pool, installation_id, std::move(scope));
}
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  CollaborationWriteScope scope) {
    return scoped_copy(context, pool, installation_id, std::move(scope));
}
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  OwnTaskWriteScope scope) {
    return scoped_copy(context, pool, installation_id, std::move(scope));
}

// Stops operations on a Base whose deletion is not settled; a failure of that lookup refuses too.
// Without a pool there is nothing to look up and the check passes, but admit still refuses such a
// scope.
feishu_base::WriteCheck BankruptcyWriteScope::check_base(const std::string& base_token) const {
    if (pool != nullptr && !ensure_base_available(*pool, installation_id, "", base_token))
        return refuse("这张飞书表的删除结果仍待核对，已停止操作。");
    return {};
}

feishu_base::WriteCheck BankruptcyWriteScope::admit(const FeishuOperation& o, const FeishuCliContext& context,
                                                    const std::filesystem::path& folder) const {
    // Must come before the dispatch: the checks dereference the pool, and a default-built scope
    // already holds an empty collaboration form that would otherwise be visited.
    if (pool == nullptr) return refuse("此调用没有绑定经授权的写入范围，未执行写入。");
    return std::visit(
        [&](const auto& f) -> Check {
            using F = std::decay_t<decltype(f)>;
            // Each form needs its own branch, because nothing after the chain returns a value. A
            // form added to the variant has to be added here.
            if constexpr (std::is_same_v<F, CollaborationWriteScope>) return verify_collaboration(*this, f, o);
            if constexpr (std::is_same_v<F, OwnTaskWriteScope>) return verify_own_task(*this, f, o, context);
            if constexpr (std::is_same_v<F, ProjectBaseWriteScope>)
                return verify_project_base(*this, f, o, context, folder);
            if constexpr (std::is_same_v<F, TeamBaseWriteScope>) return verify_team_base(*this, f, o, context, folder);
        },
        form);
}

// The collaboration writes run only as the user who confirmed them.
bool BankruptcyWriteScope::needs_bound_principal() const { return std::holds_alternative<CollaborationWriteScope>(form); }

// The scope's account, for the forms that are bound to one.
std::optional<std::string> BankruptcyWriteScope::account() const {
    if (const auto* p = std::get_if<ProjectBaseWriteScope>(&form)) return p->account_fingerprint;
    if (const auto* t = std::get_if<TeamBaseWriteScope>(&form)) return t->account_fingerprint;
    // The other two forms carry a fingerprint as well, but it is used inside their own checks and
    // not reported here.
    return std::nullopt;
}

const BankruptcyWriteScope* bankruptcy_write_scope(const FeishuCliContext& context) {
    // A context may carry a scope of another feature, or none; both give null. The pointer is
    // borrowed and lasts only as long as a context holds the scope.
    return dynamic_cast<const BankruptcyWriteScope*>(context.write_scope.get());
}

std::expected<Json, FeishuCliError> run_bankruptcy_feishu_operation(const std::filesystem::path& read_folder,
                                                                    const FeishuOperation& operation,
                                                                    const FeishuCliContext& context, bool& launched) {
    // The caller must pass `launched` as false, because the test below relies on it. If the tool
    // did start, the error keeps its phase, since the write may have happened.
    auto result = feishu_base::run_feishu_operation(read_folder, operation, context, launched);
    // A creditors write that never reached the tool is known not to have
    // happened, whatever the refusing step called it.
    if (!result && !launched &&
        (operation.kind == K::CreateCreditorRecords || operation.kind == K::UpdateCreditorRecords))
        result.error().phase = RequestPhase::NotLaunched;
    return result;
}

FeishuWriteOutcome execute_feishu_write(const FeishuCliContext& context, const std::filesystem::path& read_folder,
                                        const FeishuOperation& operation) {
    // The error is only a filler until the next line. The outcome exists before the call so that
    // its own flag can be passed by reference and is kept whether the operation succeeds or fails.
    FeishuWriteOutcome outcome{std::unexpected(FeishuCliError{}), false};
    outcome.result = run_bankruptcy_feishu_operation(read_folder, operation, context, outcome.launched);
    return outcome;
}

}  // namespace qm::bankruptcy
