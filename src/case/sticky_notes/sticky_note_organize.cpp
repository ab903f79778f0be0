/*
 * Has a language model sort a note under fixed headings and stores the answer in place of the old
 * text. organize_sticky_note resolves the note, loads it, gathers a short context block, checks
 * settings and runner, sends one prompt, then writes the trimmed answer under the note lock. The
 * hash loaded at the start goes with that write, linking it to the text the model was given. Each
 * step returns its error at once, so until the write the note is untouched.
 */
#include "case/sticky_notes/sticky_note_organize.h"

#include <nlohmann/json.hpp>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/cancel.h"
#include "foundation/core/error.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "foundation/settings/settings_store.h"

namespace qm::sticky_notes {

namespace {

// Counted in bytes, not characters; a Chinese character takes three bytes in UTF-8.
constexpr std::size_t kContextBlockMaxBytes = 1024;

constexpr std::string_view kInstruction =
    "你是律师助理，按办案需要整理下面这份便签。\n\n"
    "只使用以下 Markdown 二级标题，且只输出有内容的分类，不得输出空标题：\n"
    "## 事实\n## 时间线\n## 证据\n## 法条\n## 观点与思路\n## 待查事项\n## 可用于文书的段落\n\n"
    "规则：\n"
    "- 一条信息不丢、不虚构补充。\n"
    "- 法条条文与条号单独归入「法条」。\n"
    "- 带日期的事项归入「时间线」，并按时间排序。\n"
    "- 摘录自带的「> 摘录 · …」出处行必须跟随其内容一起归类保留。\n"
    "- 结合注入的案件上下文判断归类；与争议焦点相关的观点靠前。\n"
    "- 只输出便签正文本身，不要任何前后缀说明。";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Cuts at a character boundary, so the result may fall a byte or two short of the limit but never
// ends in half a character.
std::string cut_block(std::string block) {
    return std::string(core::cut_at_char_boundary(block, kContextBlockMaxBytes));
}

// Joins parties as 张三（原告）、李四. Emptiness is tested after the role is added, so a party with a role
// but no name still appears as （原告）, and one with neither is skipped.
std::string party_list(const std::vector<StickyNoteParty>& parties) {
    std::string out;
    for (const StickyNoteParty& p : parties) {
        std::string label = core::trim_copy(p.name);
        const std::string role = core::trim_copy(p.legal_role);
        if (!role.empty()) label += "（" + role + "）";
        if (label.empty()) continue;
        if (!out.empty()) out += "、";
        out += label;
    }
    return out;
}

// A string trimmed or a number in decimal form; other values give nothing.
std::string cause_text(const OptText& cause_json) {
    if (!cause_json) return {};
    // With exceptions off, malformed JSON parses to a discarded value, which is neither string nor
    // number and so yields no cause line.
    const Json cause = Json::parse(*cause_json, nullptr, /*allow_exceptions=*/false);
    if (cause.is_string()) return core::trim_copy(cause.get<std::string>());
    if (cause.is_number()) return cause.dump();
    return {};
}

bool is_blank_opt(const OptText& v) { return !v || core::trim_unicode_whitespace(*v).empty(); }

}  // namespace

std::string_view sticky_note_organize_instruction() { return kInstruction; }

std::string_view pi_prompt_failure_kind_name(PiPromptFailureKind kind) {
    switch (kind) {
        case PiPromptFailureKind::runtime_unavailable: return "runtime_unavailable";
        case PiPromptFailureKind::network_failed: return "network_failed";
        case PiPromptFailureKind::provider_rejected: return "provider_rejected";
        case PiPromptFailureKind::decode_failed: return "decode_failed";
        case PiPromptFailureKind::incomplete: return "incomplete";
        case PiPromptFailureKind::cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators; the switch has no default.
    return "runtime_unavailable";
}

// Lines go in as title, cause, parties, standing and stage, and each is left out when it has
// nothing to say. The block is cut from its end, so an overlong one loses the stage first and
// keeps the title.
std::string build_case_context_block(std::string_view resolved_title,
                                     const std::optional<StickyNoteCaseProjection>& projection,
                                     const std::optional<std::string>& procedure_label) {
    std::vector<std::string> lines;
    std::string title = projection ? core::trim_copy(projection->title) : std::string();
    // A missing projection or a blank projected title falls back to the title the note was
    // resolved with.
    if (title.empty()) title = core::trim_copy(resolved_title);
    if (!title.empty()) lines.push_back("标题：" + title);
    if (projection) {
        if (const std::string cause = cause_text(projection->cause_json); !cause.empty()) lines.push_back("案由：" + cause);
        std::vector<std::string> parts;
        if (const std::string ours = party_list(projection->clients); !ours.empty()) parts.push_back("我方" + ours);
        if (const std::string theirs = party_list(projection->opponents); !theirs.empty()) {
            parts.push_back("对方" + theirs);
        }
        // Both sides give 当事人：我方张三；对方李四; with one side known, that part stands alone.
        if (!parts.empty()) lines.push_back("当事人：" + (parts.size() == 2 ? parts[0] + "；" + parts[1] : parts[0]));
        if (projection->basis == "exact") {
            lines.push_back("我方代理立场：已确认具体代理主体");
        } else if (projection->basis == "side") {
            lines.push_back("我方代理立场：已识别代理阵营，具体主体待核对");
        }
    }
    if (procedure_label) {
        if (const std::string label = core::trim_copy(*procedure_label); !label.empty())
            lines.push_back("当前程序阶段：" + label);
    }
    if (lines.empty()) return {};
    std::string block = "【案件上下文】";
    for (const std::string& line : lines) block += "\n" + line;
    return cut_block(std::move(block));
}

std::string build_workspace_context_block(std::string_view title) {
    const std::string t = core::trim_copy(title);
    if (t.empty()) return {};
    return cut_block("【工作区】\n名称：" + t);
}

// Without context the note goes out as it is, with no heading. The context block is trimmed, the
// note's content never.
std::string compose_organize_user_text(std::string_view context_block, std::string_view content) {
    const std::string block = core::trim_copy(context_block);
    if (block.empty()) return std::string(content);
    return block + "\n\n【便签正文】\n" + std::string(content);
}

// Replaces matches from left to right without overlap: in "aaa" the needle "aa" gives
// "[redacted]a".
std::string redact_text_occurrences(std::string_view text, std::string_view needle) {
    // An empty needle would match at every position without moving forward, and the loop would not
    // end.
    if (needle.empty()) return std::string(text);
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
        out.append(text.substr(from, at - from));
        out += "[redacted]";
    }
    out.append(text.substr(from));
    return out;
}

StickyNoteCommandResult organize_sticky_note(const StickyNoteCommandContext& ctx, const StickyNoteOrganizeDeps& deps,
                                             const OptText& case_id, const OptText& workspace_id) {
    // Without a database only the general note can be served. Ids are still resolved first, so a
    // malformed one gets its own error instead of the database message.
    if (ctx.pool == nullptr && (!is_blank_opt(case_id) || !is_blank_opt(workspace_id))) {
        QM_TRY(resolve_sticky_note_scope(case_id, workspace_id));
        return fail("sticky_note_io: 业务数据库尚未就绪");
    }
    // A null pool gets this far only when both ids are blank, hence the general scope.
    const ResolvedStickyNote resolved =
        ctx.pool ? QM_TRY(resolve_sticky_note_title(*ctx.pool, case_id, workspace_id))
                 : ResolvedStickyNote{StickyNoteScope::general(), std::string(kGeneralNoteLabel)};
    const StickyNoteScope& scope = resolved.scope;

    const StickyNoteState before = QM_TRY(load_sticky_note_state(ctx.notes_dir, scope));
    if (core::trim_unicode_whitespace(before.content).empty()) return fail("sticky_note_empty");

    // The context only adds lines; none of its reads can fail the command.
    std::string block;
    if (scope.kind == StickyNoteScope::Kind::Case) {
        std::optional<StickyNoteCaseProjection> projection;
        std::optional<std::string> procedure;
        // The pool is not null here: a case scope can only have come from the database branch
        // above.
        auto space = db::resolve_host_data_space(*ctx.pool);
        if (space && deps.case_context) {
            projection = deps.case_context->active_projection(*space, scope.id);
            procedure = deps.case_context->focused_procedure_label(*space, scope.id);
        }
        block = build_case_context_block(resolved.title, projection, procedure);
    } else if (scope.kind == StickyNoteScope::Kind::Workspace) {
        block = build_workspace_context_block(resolved.title);
    }

    const settings::Settings current =
        settings::settings_or_default(deps.read_settings ? deps.read_settings() : settings::load_settings());
    // Checked before the runner, so a user without a chosen provider and model hears about that
    // first.
    if (is_blank_opt(current.pi_provider_id) || is_blank_opt(current.pi_model_id)) {
        return fail("sticky_note_credential_not_ready");
    }
    if (deps.runner == nullptr) return fail(std::string(kOrganizeRunnerMissing));

    PiOneShotRequest request;
    request.settings = current;
    request.bound_case_id = scope.case_id();
    request.bound_workspace_id = scope.workspace_id();
    request.system_prompt = std::string(kInstruction);
    request.user_text = compose_organize_user_text(block, before.content);
    auto answer = deps.runner->run_pi_one_shot_prompt(request);
    if (!answer) {
        // The log line carries only the failure kind; neither the message nor any note text is
        // written to it.
        base::append_diagnostic_log_line("[sticky-note-organize] pi_failed type=" +
                                         std::string(pi_prompt_failure_kind_name(answer.error().kind)));
        // A failure message may quote the request, so the composed text, context block included,
        // is blanked out before the message goes back.
        return fail(redact_text_occurrences(answer.error().user_text, request.user_text));
    }
    const std::string organized = core::trim_copy(*answer);
    if (organized.empty()) return fail("sticky_note_organize_empty_result");
    // Measured after trimming, in bytes, and before the lock is taken.
    if (organized.size() > kStickyNoteMaxBytes) return fail("sticky_note_too_large");

    const core::CancelToken cancel = ctx.cancel ? *ctx.cancel : core::CancelToken::never();
    // The lock covers only the write, not the model call, so the note can be edited while the
    // model works. Passing the hash loaded before the call lets the write tell whether the text is
    // still the one that was organized.
    const auto written = QM_TRY(run_locked_sticky_note_write(cancel, [&] {
        return write_organized_sticky_note(ctx.notes_dir, scope, before.content_hash, organized);
    }));
    if (ctx.app) emit_sticky_note_updated(*ctx.app, scope, written.content_hash);
    // Read again so that the answer describes the note as stored. Loading knows only the folder
    // and scope, so the title is filled in from the earlier resolution.
    StickyNoteState after = QM_TRY(load_sticky_note_state(ctx.notes_dir, scope));
    after.title = resolved.title;
    return sticky_note_state_json(after);
}

}  // namespace qm::sticky_notes
