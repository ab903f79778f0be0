#include "projects/bankruptcy/core/write_pipeline.h"

#include <chrono>

#include <fmt/format.h>

#include "projects/bankruptcy/core/base_deletion.h"
#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/core/creditors/context.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/core/own_task_checks.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/core/read_cache.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/core/team_target.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

using K = FeishuOperation::Kind;

namespace {

constexpr std::string_view kNotAdmitted = "该写入不属于已确认的授权范围。";

FeishuCliContext scoped_copy(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                             auto form) {
    FeishuCliContext copy = context;
    copy.pacing.reset();
    auto scope = std::make_shared<FeishuWriteScope>();
    scope->pool = &pool;
    scope->installation_id = installation_id;
    scope->form = std::move(form);
    copy.write_scope = std::move(scope);
    return copy;
}

// Forgets a command's remembered checks when it goes out of scope.
struct ForgetChecks {
    CheckMemo* memo = nullptr;
    explicit ForgetChecks(CheckMemo* m) : memo(m) {}
    ForgetChecks(const ForgetChecks&) = delete;
    ~ForgetChecks() {
        if (memo != nullptr) memo->wrote();
    }
};

std::unexpected<FeishuCliError> refuse(std::string_view message) {
    return std::unexpected(request_not_launched(std::string(message)));
}

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// Every kind but the Base creation names its Base.
std::optional<std::string> operation_base_token(const FeishuOperation& o) {
    if (o.kind == K::CreateBase) return std::nullopt;
    return o.base_token;
}

bool names_table(K kind) {
    return kind == K::CreateField || kind == K::WriteRecords || kind == K::UpdateRecords ||
           kind == K::ConfigureReviewView || kind == K::UploadAttachment;
}

// 3 to 128 bytes, "ou_" first, then the characters of a Feishu id.
bool is_valid_open_id(std::string_view id) {
    return id.size() >= 3 && id.size() <= 128 && id.starts_with("ou_") && is_valid_feishu_id(id);
}

using Check = std::expected<void, FeishuCliError>;

// Record writes on the scope's own table; while the table is to be made,
// only its creation in the scope's Base.
bool creditors_admits(const CreditorsWriteScope& s, const FeishuOperation& o) {
    if (s.table_id.empty())
        return o.kind == K::CreateTable && o.base_token == s.base_token && o.name == creditors::kCreditorsTableName;
    return is_creditor_write_to(o, s.base_token, s.table_id);
}

Check verify_creditors(const FeishuWriteScope& scope, const CreditorsWriteScope& s, const FeishuOperation& o) {
    if (!creditors_admits(s, o)) return refuse(kNotAdmitted);
    const creditors::CreditorsTarget target{s.target_base_token, s.project_id, s.account_fingerprint};
    if (!creditors::confirm_creditors_write_scope(*scope.pool, scope.installation_id, target, s.base_token,
                                                  s.table_id))
        return refuse("写入前授权或项目登记已变化，债权操作已停止。");
    return {};
}

Check verify_collaboration(const FeishuWriteScope& scope, const CollaborationWriteScope& s, const FeishuOperation& o) {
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
    if (auto ok = require_joined_unchanged(*scope.pool, scope.installation_id, s.account_fingerprint,
                                           s.tables.base_token, s.connection, s.config);
        !ok)
        return refuse("写入前邀请或连接配置已变化，已停止远端写入。");
    return {};
}

// The self-created task's checks; the failing step's own text goes to the
// log, the caller sees one sentence.
Check verify_own_task(const FeishuWriteScope& scope, const OwnTaskWriteScope& s, const FeishuOperation& o,
                      const FeishuCliContext& context) {
    if (o.kind != K::CreateBoundRecords || o.base_token != s.base_token || o.table_id != s.task_table_id)
        return refuse(kNotAdmitted);
    const auto start = std::chrono::steady_clock::now();
    const auto step = [&]() -> std::expected<void, std::string> {
        const auto own_error = [](std::string message) { return std::unexpected(own_task_error(std::move(message))); };
        auto joined = require_joined(*scope.pool, scope.installation_id, s.account_fingerprint, s.base_token);
        if (!joined) return std::unexpected(joined.error());
        // Both sides through the one codec: equal texts are equal values.
        if (connection_to_json(*joined) != connection_to_json(s.connection))
            return own_error("项目表配置已变化，未新建任务。");
        auto source = read_feishu_source_for_current_user(context, *joined);
        if (!source) return own_error("无法核对项目成员，未新建任务。");
        auto tasks = find_unique_base_table(*source, TableKind::Tasks);
        if (!tasks) return std::unexpected(tasks.error());
        if (source->account_fingerprint != s.account_fingerprint ||
            base_token_from_url(source->base_url) != std::optional<std::string>(s.base_token) ||
            (*tasks)->table_id != s.task_table_id)
            return own_error("自建任务账号或项目来源已变化，已停止新建。");
        if (auto member = check_own_task_creator_membership(*source, s.project_record_id, s.open_id); !member)
            return std::unexpected(member.error());
        auto folder = create_protected_read_dir();
        if (!folder) return own_error("无法准备任务表核对。");
        FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
        q.base_token = s.base_token;
        q.table_id = s.task_table_id;
        auto answer = run_feishu_query_cached(q, context, folder->path());
        if (!answer) return own_error("任务表字段暂时无法核对，未新建任务。");
        auto layout = parse_feishu_write_fields(s.task_table_id, s.schema.table_name, *answer);
        if (!layout) return std::unexpected(layout.error());
        if (*layout != s.schema) return own_error("任务表字段已变化，请刷新后重新新建。");
        return {};
    }();
    if (!step) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        log_bankruptcy_command_failure("own_task_write_scope", ms, step.error());
        return refuse("写入前项目成员、账号或任务表已变化，未新建任务。");
    }
    return {};
}

Check verify_project_base(const FeishuWriteScope& scope, const ProjectBaseWriteScope& s, const FeishuOperation& o,
                          const FeishuCliContext& context, const std::filesystem::path& folder) {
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
    if (operation_base_token(o) != s.base_token) return refuse("写入目标不属于这个项目的飞书表。");
    if (names_table(o.kind)) {
        auto target = load_project_bases_for_current_account(*scope.pool, context, folder, scope.installation_id,
                                                             s.project_id);
        if (!target) return refuse("无法核对项目数据表范围。");
        const bool submissions_only =
            (o.kind == K::UpdateRecords && !s.updates_every_table) || o.kind == K::ConfigureReviewView;
        if (!*target || !table_in_base_scope(**target, o.table_id, submissions_only))
            return refuse("数据表不属于这个项目的飞书表。");
    }
    const auto fresh = [&]() -> std::expected<std::string, std::string> {
        auto row = load_for_account(*scope.pool, scope.installation_id, s.project_id, s.account_fingerprint);
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(std::string("此账号尚未加入这个项目库。"));
        const BaseTarget& target = **row;
        const bool same = s.base_token ? is_valid_feishu_id(*s.base_token) && target.base_token == *s.base_token
                                       : target.base_token.empty() && target.stage == "creating";
        if (!same) return std::unexpected(std::string("项目飞书库写入范围已变化。"));
        auto dir = create_protected_read_dir();
        if (!dir) return std::unexpected(dir.error());
        auto user = resolve_current_feishu_user_text(dir->path(), context);
        if (!user) return std::unexpected(user.error());
        if (user->account_fingerprint != s.account_fingerprint)
            return std::unexpected(std::string("飞书账号已变化，已停止操作。"));
        return target.base_token;
    }();
    if (!fresh) {
        log("[bankruptcy] project_base_write_scope_failed message=" + fresh.error());
        return refuse("写入前邀请、账号或项目飞书表已变化，已停止写入。");
    }
    if (!fresh->empty()) invalidate_bankruptcy_source_cache(*fresh);
    return {};
}

Check verify_team_base(const FeishuWriteScope& scope, const TeamBaseWriteScope& s, const FeishuOperation& o,
                       const FeishuCliContext& context, const std::filesystem::path& folder) {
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
        if (!row) return refuse("无法核对团队表数据表范围。");
        if (!*row || !table_in_base_scope(**row, o.table_id, o.kind == K::ConfigureReviewView))
            return refuse("数据表不在已确认的团队飞书表范围内。");
    }
    const auto fresh = [&]() -> std::expected<void, std::string> {
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(std::string("团队飞书表生成记录不存在。"));
        const BaseTarget& target = **row;
        const bool same = target.account_fingerprint == s.account_fingerprint &&
                          (s.base_token ? is_valid_feishu_id(*s.base_token) && target.base_token == *s.base_token
                                        : target.base_token.empty() && target.stage == "creating");
        if (!same) return std::unexpected(std::string("团队飞书表写入范围已变化。"));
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

// The scope's account, for the forms that are bound to one.
std::optional<std::string> scope_account(const FeishuWriteScope& scope) {
    if (const auto* p = std::get_if<ProjectBaseWriteScope>(&scope.form)) return p->account_fingerprint;
    if (const auto* t = std::get_if<TeamBaseWriteScope>(&scope.form)) return t->account_fingerprint;
    return std::nullopt;
}

Check check_principal(const FeishuWriteScope& scope, const FeishuCliContext& context,
                      const std::filesystem::path& folder) {
    std::optional<FeishuPrincipal> expected = context.principal;
    const bool needs_bound = std::holds_alternative<CreditorsWriteScope>(scope.form) ||
                             std::holds_alternative<CollaborationWriteScope>(scope.form);
    if (!expected) {
        if (needs_bound) {
            log("[bankruptcy] missing_write_principal");
            return refuse("写入未绑定原确认用户，已停止操作。");
        }
        auto cached = resolve_current_feishu_user(folder, context, false, false);
        if (!cached) return std::unexpected(cached.error());
        expected = FeishuPrincipal{cached->account_fingerprint, cached->open_id, cached->user_name};
    }
    auto now = resolve_current_feishu_user(folder, context, true, false);
    if (!now) return std::unexpected(now.error());
    if (now->account_fingerprint != expected->account_fingerprint || now->open_id != expected->open_id) {
        log("[bankruptcy] write_principal_changed");
        return refuse("飞书用户已变化，请用原确认用户重新连接并核对结果。");
    }
    if (auto account = scope_account(scope); account && *account != now->account_fingerprint) {
        log("[bankruptcy] write_account_changed");
        return refuse("飞书账号已变化，已停止写入。");
    }
    return {};
}

std::expected<Json, FeishuCliError> run_operation(const std::filesystem::path& folder, const FeishuOperation& o,
                                                  const FeishuCliContext& context, bool& launched) {
    const std::optional<std::string> token = operation_base_token(o);
    const bool writes = is_write_operation(o.kind);
    const auto generation = deletion_generation(token);
    if (auto ok = check_not_deleting(token); !ok) return std::unexpected(ok.error());
    const FeishuWriteScope* scope = context.write_scope.get();
    if (token && scope != nullptr && scope->pool != nullptr) {
        if (!ensure_base_available(*scope->pool, scope->installation_id, "", *token))
            return refuse("这张飞书表的删除结果仍待核对，已停止操作。");
    }
    if (o.kind == K::AddMemberByEmail && !is_valid_email(o.member)) return refuse("邮箱格式不正确，未执行分享。");
    if (o.kind == K::AddMemberByOpenId && !is_valid_open_id(o.member)) return refuse("飞书成员身份无效，未执行邀请。");

    CliInvocation run;
    run.context = &context;
    run.working_folder = folder;
    run.time_limit_secs = (o.kind == K::UploadAttachment || o.kind == K::DownloadAttachment) ? 180 : 45;
    if (o.kind == K::FindRecords || o.kind == K::ReadRecords || o.kind == K::DownloadAttachment)
        run.record_file = folder / o.output;
    run.record_cap = o.kind == K::DownloadAttachment ? o.size_limit : kRecordFileCap;

    std::optional<FeishuWriteMark> mark;
    // A write of ours may change what the command's earlier checks saw: they
    // are forgotten before it (so the signed-in user is asked afresh right
    // before the tool starts) and again once it has ended.
    const ForgetChecks forget_after(writes ? context.check_memo.get() : nullptr);
    if (writes) {
        if (context.check_memo) context.check_memo->wrote();
        if (scope == nullptr || scope->pool == nullptr) return refuse("此调用没有绑定经授权的写入范围，未执行写入。");
        Check admitted = std::visit(
            [&](const auto& form) -> Check {
                using F = std::decay_t<decltype(form)>;
                if constexpr (std::is_same_v<F, CreditorsWriteScope>) return verify_creditors(*scope, form, o);
                if constexpr (std::is_same_v<F, CollaborationWriteScope>) return verify_collaboration(*scope, form, o);
                if constexpr (std::is_same_v<F, OwnTaskWriteScope>) return verify_own_task(*scope, form, o, context);
                if constexpr (std::is_same_v<F, ProjectBaseWriteScope>)
                    return verify_project_base(*scope, form, o, context, folder);
                if constexpr (std::is_same_v<F, TeamBaseWriteScope>) return verify_team_base(*scope, form, o, context, folder);
            },
            scope->form);
        if (!admitted) return std::unexpected(admitted.error());
        if (auto ok = check_principal(*scope, context, folder); !ok) return std::unexpected(ok.error());
        if ((o.kind == K::CreateField || o.kind == K::CreateTable) && context.field_memo) {
            std::lock_guard held(context.field_memo->mu);
            context.field_memo->answers.clear();
        }
        mark.emplace(begin_write_invalidation(token, account_key(context)));
    }
    if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());

    launched = true;
    run.args = build_operation_args(o);
    auto answer = run_lark_cli(run);
    if (!answer && (o.kind == K::FindRecords || o.kind == K::ReadRecords) && is_read_timeout(answer.error())) {
        log("[bankruptcy] read_timeout_retry kind=remote_records");
        if (auto removed = remove_record_files(run.record_file); !removed) return std::unexpected(removed.error());
        run.args = build_operation_args(o);
        answer = run_lark_cli(run);
    }
    if (!answer) {
        log(fmt::format("[bankruptcy] remote_failed mutation={} status={}", writes ? "true" : "false",
                        read_status_name(answer.error().error_class)));
        return std::unexpected(answer.error());
    }
    // A mark set (or set and lifted) during the run moved the generation.
    if (deletion_generation(token) != generation) {
        const std::string text = "这张飞书表的删除状态已变化，本次调用的远端结果须回查，不能直接重复提交。";
        log("[bankruptcy] read_error message=" + text);
        FeishuCliError e;
        e.message = text;
        e.phase = RequestPhase::Ambiguous;
        e.error_class = ReadStatus::Failed;
        return std::unexpected(std::move(e));
    }
    if (o.kind == K::FindRecords || o.kind == K::ReadRecords) return check_record_summary(*answer);
    return unwrap_cli_envelope(*answer);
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
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  CreditorsWriteScope scope, const FeishuPrincipal& principal) {
    return with_feishu_scope(scoped_copy(context, pool, installation_id, std::move(scope)), principal);
}

bool is_write_operation(K kind) {
    return kind != K::FindRecords && kind != K::ListWorkflows && kind != K::ReadRecords &&
           kind != K::DownloadAttachment;
}

std::expected<Json, FeishuCliError> run_bankruptcy_feishu_operation(const std::filesystem::path& read_folder,
                                                                    const FeishuOperation& operation,
                                                                    const FeishuCliContext& context, bool& launched) {
    auto result = run_operation(read_folder, operation, context, launched);
    // A creditors write that never reached the tool is known not to have
    // happened, whatever the refusing step called it.
    if (!result && !launched &&
        (operation.kind == K::CreateCreditorRecords || operation.kind == K::UpdateCreditorRecords))
        result.error().phase = RequestPhase::NotLaunched;
    return result;
}

FeishuWriteOutcome execute_feishu_write(const FeishuCliContext& context, const std::filesystem::path& read_folder,
                                        const FeishuOperation& operation) {
    FeishuWriteOutcome outcome{std::unexpected(FeishuCliError{}), false};
    outcome.result = run_bankruptcy_feishu_operation(read_folder, operation, context, outcome.launched);
    return outcome;
}

}  // namespace qm::bankruptcy
