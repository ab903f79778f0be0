/*
 * Runs one Feishu operation through the command-line tool, with guards before the launch and a
 * check of the answer after it. run_feishu_operation passes the Base through the deletion guard
 * and the scope's check_base, validates member arguments, and for a write goes on to the scope's
 * admit and to check_principal. Refusals on that path come back while `launched` is untouched, so
 * a caller can tell them from failures that may have reached Feishu. The deletion generation taken
 * at the start is used again before and after the run, which ties an accepted answer to one
 * unchanged deletion state.
 */
#include "foundation/feishu_base/feishu_write.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/record_files.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::feishu_base {

using K = FeishuOperation::Kind;

namespace {

// Forgets a command's remembered checks when it goes out of scope.
struct ForgetChecks {
    // Borrowed, and null for a read, where the destructor then does nothing. The memo has to
    // outlive this object.
    CheckMemo* memo = nullptr;
    explicit ForgetChecks(CheckMemo* m) : memo(m) {}
    // A copy would call wrote() a second time, at the end of its own scope.
    ForgetChecks(const ForgetChecks&) = delete;
    ~ForgetChecks() {
        if (memo != nullptr) memo->wrote();
    }
};

std::unexpected<FeishuCliError> refuse(std::string_view message) {
    return std::unexpected(request_not_launched(std::string(message)));
}

std::unexpected<FeishuCliError> refuse_changed_principal(std::string_view message) {
    FeishuCliError e = request_not_launched(std::string(message));
    // Sets this refusal apart from the others: the user or account differs, rather than the
    // request being wrong.
    e.principal_changed = true;
    return std::unexpected(std::move(e));
}

void log(const std::string& line) { base::append_diagnostic_log_line(line); }

// 3 to 128 bytes, "ou_" first, then the characters of a Feishu id.
bool is_valid_open_id(std::string_view id) {
    // "u_1" fails on the prefix before its characters are looked at.
    return id.size() >= 3 && id.size() <= 128 && id.starts_with("ou_") && is_valid_feishu_id(id);
}

// Settles who is expected (the context's principal, or the user last seen when the scope allows
// that), then asks for the current user and compares the two.
WriteCheck check_principal(const FeishuWriteScope& scope, const FeishuCliContext& context,
                           const std::filesystem::path& folder) {
    std::optional<FeishuPrincipal> expected = context.principal;
    if (!expected) {
        if (scope.needs_bound_principal()) {
            log("[bankruptcy] missing_write_principal");
            return refuse("写入未绑定原确认用户，已停止操作。");
        }
        // Has to come before the fresh lookup below: asked second, it could return the user just
        // fetched, and the comparison would hold by itself.
        auto cached = resolve_current_feishu_user(folder, context, false, false);
        if (!cached) return std::unexpected(cached.error());
        expected = FeishuPrincipal{cached->account_fingerprint, cached->open_id, cached->user_name};
    }
    auto now = resolve_current_feishu_user(folder, context, true, false);
    if (!now) return std::unexpected(now.error());
    // The user name is not compared, so a renamed user still passes.
    if (now->account_fingerprint != expected->account_fingerprint || now->open_id != expected->open_id) {
        log("[bankruptcy] write_principal_changed");
        return refuse_changed_principal("飞书用户已变化，请用原确认用户重新连接并核对结果。");
    }
    // Applies even when the principal matched; a scope without an account skips it.
    if (auto account = scope.account(); account && *account != now->account_fingerprint) {
        log("[bankruptcy] write_account_changed");
        return refuse_changed_principal("飞书账号已变化，已停止写入。");
    }
    return {};
}

}  // namespace

FeishuCliContext with_write_scope(const FeishuCliContext& context, std::shared_ptr<const FeishuWriteScope> scope) {
    FeishuCliContext copy = context;
    // Only the copy loses its pacing; the caller's context keeps its own.
    copy.pacing.reset();
    copy.write_scope = std::move(scope);
    return copy;
}

std::optional<std::string> operation_base_token(const FeishuOperation& o) {
    // Without a token the scope's check_base is skipped, as there is no Base yet to ask about.
    if (o.kind == K::CreateBase) return std::nullopt;
    return o.base_token;
}

bool is_write_operation(K kind) {
    // Lists the reads, so a kind added later counts as a write and needs a scope until it is named
    // here.
    return kind != K::FindRecords && kind != K::ListWorkflows && kind != K::ReadRecords &&
           kind != K::DownloadAttachment;
}

std::expected<Json, FeishuCliError> run_feishu_operation(const std::filesystem::path& folder, const FeishuOperation& o,
                                                         const FeishuCliContext& context, bool& launched) {
    const std::optional<std::string> token = operation_base_token(o);
    const bool writes = is_write_operation(o.kind);
    // Taken before the deletion check, so a mark set between the two still shows up in the later
    // comparisons.
    const auto generation = deletion_generation(token);
    if (auto ok = check_not_deleting(token); !ok) return std::unexpected(ok.error());
    const FeishuWriteScope* scope = context.write_scope.get();
    // A read is checked too when its context carries a scope; without one it simply goes on.
    if (token && scope != nullptr) {
        if (auto ok = scope->check_base(*token); !ok) return std::unexpected(ok.error());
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

    // Declared outside the write branch so that the mark lives until the function returns and
    // spans the whole run.
    std::optional<FeishuWriteMark> mark;
    // A write of ours may change what the command's earlier checks saw: they
    // are forgotten before it (so the signed-in user is asked afresh right
    // before the tool starts) and again once it has ended.
    const ForgetChecks forget_after(writes ? context.check_memo.get() : nullptr);
    if (writes) {
        if (context.check_memo) context.check_memo->wrote();
        if (scope == nullptr) return refuse("此调用没有绑定经授权的写入范围，未执行写入。");
        if (auto admitted = scope->admit(o, context, folder); !admitted) return std::unexpected(admitted.error());
        if (auto ok = check_principal(*scope, context, folder); !ok) return std::unexpected(ok.error());
        // A new field or table makes remembered field answers stale. They are dropped before the
        // run, so a failed creation also costs a fresh lookup; the lock is needed because the memo
        // is shared through the context.
        if ((o.kind == K::CreateField || o.kind == K::CreateTable) && context.field_memo) {
            std::lock_guard held(context.field_memo->mu);
            context.field_memo->answers.clear();
        }
        // Comes after the refusals above, so a write that was not admitted invalidates nothing.
        mark.emplace(begin_write_invalidation(token, account_key(context)));
    }
    // The scope and identity checks take time; a deletion that began meanwhile is caught here,
    // before anything is sent.
    if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());

    launched = true;
    run.args = build_operation_args(o);
    auto answer = run_lark_cli(run);
    // Repeating a record read changes nothing in Feishu, whereas a write that timed out may
    // already have been applied.
    if (!answer && (o.kind == K::FindRecords || o.kind == K::ReadRecords) && is_read_timeout(answer.error())) {
        log("[bankruptcy] read_timeout_retry kind=remote_records");
        // Leftovers of the first attempt could be taken for the second one's output, so a failed
        // cleanup ends the read.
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
        // The tool did answer, but the answer is dropped: the operation may have taken effect, so
        // it must not be reported as never launched.
        e.phase = RequestPhase::Ambiguous;
        e.error_class = ReadStatus::Failed;
        return std::unexpected(std::move(e));
    }
    // These two kinds put the records in a file and print a page summary; the other kinds print an
    // envelope to unwrap.
    if (o.kind == K::FindRecords || o.kind == K::ReadRecords) return check_record_summary(*answer);
    return unwrap_cli_envelope(*answer);
}

bool is_valid_email(std::string_view text) {
    if (text.size() > 254) return false;
    // Refusing non-ASCII bytes first leaves the character tests below with plain ASCII only.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    const auto at = text.find('@');
    if (at == std::string_view::npos) return false;
    const std::string_view local = text.substr(0, at), domain = text.substr(at + 1);
    if (local.empty() || local.size() > 64) return false;
    if (local.front() == '.' || local.front() == '-' || local.back() == '.') return false;
    if (local.find("..") != std::string_view::npos) return false;
    for (unsigned char c : local)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '+' || c == '-')) return false;
    std::vector<std::string_view> labels;
    std::size_t i = 0;
    // Keeps empty labels so they can be refused: "example.cn." yields "example", "cn" and "". An
    // empty domain yields one empty label and fails the count.
    for (;;) {
        const auto dot = domain.find('.', i);
        labels.push_back(domain.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i));
        if (dot == std::string_view::npos) break;
        i = dot + 1;
    }
    if (labels.size() < 2) return false;
    for (std::string_view l : labels) {
        if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
        for (unsigned char c : l)
            if (!(std::isalnum(c) || c == '-')) return false;
    }
    const std::string_view last = labels.back();
    if (last.size() < 2) return false;
    for (unsigned char c : last)
        if (!std::isalpha(c)) return false;
    return true;
}

}  // namespace qm::feishu_base
