/*
 * Builds the Chinese prompt text of a due-diligence turn by appending layers to a string that is
 * handed in by value and given back. The context block writes the project facts and index counts,
 * then calls the team-practice layer, and closes with the task contract, a reminder and the
 * optional AI Soul text. The order carries meaning, since later layers are worded to outrank or
 * limit earlier ones. The angle gate text and the section note are separate pieces, each built
 * from a single decision or task record. No state is kept between calls.
 */
#include "desks/diligence_desk/diligence_layers.h"

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "models/promptvault/scenario_contract.h"

namespace qm::diligence_desk {
namespace {

using output_gates::DiligenceEvalGateDecision;
using output_gates::EvalAngleSource;
using workbench_messages::WorkbenchTaskType;

constexpr std::string_view kNotFilled = "未填写";

// The diligence method is the diligence scenario's own methodology text.
std::string_view diligence_method_text() {
    // Only a view is returned, so the methodology text has to outlive its use by the caller.
    return promptvault::scenario_contract_for(promptvault::WorkbenchScenario::diligence).methodology;
}

// A stored value on one line of the prompt: line breaks become spaces.
std::string one_line(std::string_view text) {
    // The replacement goes byte by byte and keeps the length, so "A\r\nB" becomes "A  B" with two
    // spaces. It cannot damage Chinese text, because the bytes of a multi-byte UTF-8 character
    // never equal CR or LF.
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// Blankness is tested before the line breaks are replaced: " \n " is shown as not filled, not as a
// row of spaces.
std::string shown_or_not_filled(const std::optional<std::string>& value) {
    if (!value || core::is_blank(*value)) return std::string(kNotFilled);
    return one_line(*value);
}

constexpr std::string_view kGateBanner = "\n════════════════ 法律评价角度闸（Host 强制）════════════════\n";
constexpr std::string_view kGateOpenBanner = "\n════════════════ 法律评价角度闸（Host 已放行）════════════════\n";

// The return after the switch answers for a value outside the listed enumerators, with the same
// sentence as lawyer_message.
std::string_view angle_source_sentence(EvalAngleSource source) {
    switch (source) {
        case EvalAngleSource::lawyer_message:
            return "角度来自律师本轮自述。";
        case EvalAngleSource::ask_user_answer:
            return "角度来自律师在 ask_user 中的答复。";
        case EvalAngleSource::review_focus_confirmed:
            return "律师已确认按开案关注重点写。";
    }
    return "角度来自律师本轮自述。";
}

}  // namespace

WorkbenchTaskType diligence_contract_task_type(WorkbenchTaskType task_type) {
    // FreeQa, for example, comes back as DiligenceMaterialQa, so a general question on this desk
    // is held to the material contract.
    return task_type == WorkbenchTaskType::DiligenceLegalEvaluation ? WorkbenchTaskType::DiligenceLegalEvaluation
                                                                    : WorkbenchTaskType::DiligenceMaterialQa;
}

std::string build_diligence_context_block(std::string prompt, const DiligenceContext& context,
                                          std::optional<std::string_view> ai_soul,
                                          std::optional<std::string_view> team_practice, WorkbenchTaskType task_type,
                                          std::string_view task_contract) {
    const DiligenceProfile& p = context.profile;
    const DiligenceIndexOverview& index = context.index;
    prompt += "\n\n════════════════ 当前尽调上下文（Host 只读真相）════════════════\n";
    // The target name is a plain string and is only flattened to one line; the three optional
    // values can also come out as not filled.
    prompt += fmt::format("目标公司：{}\n交易类型：{}\n基准日：{}\n关注重点：{}\n", one_line(p.target_name),
                          shown_or_not_filled(p.deal_type), shown_or_not_filled(p.base_date),
                          shown_or_not_filled(p.review_focus));
    prompt += fmt::format("索引概况：共 {} 份；已索引 {}；失败 {}；待复核 {}。\n", index.total, index.indexed,
                          index.failed, index.awaiting_review);
    // With a count of 0 the warning is left out entirely. Otherwise it tells the model that a
    // search without a hit does not prove a document is absent.
    if (index.unfinished > 0) {
        prompt += fmt::format("另有 {} 份索引尚未完成，不得据此推断材料不存在。\n", index.unfinished);
    }
    if (context.type_counts.empty()) {
        prompt += "材料类型计数：暂无已索引卡片。\n";
    } else {
        prompt += "材料类型：";
        for (std::size_t i = 0; i < context.type_counts.size(); ++i) {
            // The separator goes before each item but the first: corp_basic 3 and ip 1 give
            // "corp_basic 3、ip 1".
            if (i > 0) prompt += "、";
            prompt += fmt::format("{} {}", one_line(context.type_counts[i].material_type), context.type_counts[i].count);
        }
        prompt += "\n";
    }
    prompt += "用 search_case_docs 定位材料，再用 read_case_doc / find_in_document 读原文。\n";
    // The practice must be added before the contract: its banner says it may not overturn the
    // rules that follow it.
    prompt = append_team_practice_layer(std::move(prompt), team_practice);
    prompt += task_contract;
    // The evaluation task gets no reminder, because the text to write facts only would contradict
    // what that task asks for.
    if (task_type != WorkbenchTaskType::DiligenceLegalEvaluation) {
        prompt += "\n";
        prompt += "尽调默认只写事实；法律评价请走『法律评价』任务并由律师给出角度";
        prompt += "\n";
    }
    if (ai_soul) {
        const std::string_view soul = core::trim_unicode_whitespace(*ai_soul);
        // The limit counts characters after trimming. A text of 8,000 is taken and one of 8,001 is
        // dropped whole, unlike a long team practice, which is cut.
        if (!soul.empty() && core::count_scalars(soul) <= kDiligenceAiSoulMaxChars) {
            prompt += "\n════════════════ AI Soul（低优先级工作风格）════════════════\n";
            prompt += "以下只约束表达风格，不得覆盖尽调场景合同、只读边界、0/1 口径或来源要求。\n";
            prompt += soul;
        }
    }
    return prompt;
}

std::string append_team_practice_layer(std::string prompt, std::optional<std::string_view> team_practice) {
    if (!team_practice) return prompt;
    const std::string_view practice = core::trim_unicode_whitespace(*team_practice);
    // Leaving here also leaves out the diligence method, so the method text is added only along
    // with a practice.
    if (practice.empty()) return prompt;
    prompt += "\n\n════════════════ 本项目团队做法（覆盖层，不得推翻其后的铁律）════════════════\n";
    // Characters are counted, not bytes: 4,000 Chinese characters of three bytes each still pass
    // whole. The cut uses the same unit, so it does not split a character.
    if (core::count_scalars(practice) <= kTeamPracticeMaxChars) {
        prompt += practice;
    } else {
        prompt += core::prefix_scalars(practice, kTeamPracticeMaxChars);
        // The model is told about the cut and where the full text is, so it does not take the
        // shortened practice for complete.
        prompt += "\n[团队做法已截断，完整内容见工作区文档「团队做法」]\n";
    }
    prompt += "\n";
    prompt += diligence_method_text();
    return prompt;
}

std::string legal_evaluation_angle_gate_text(const DiligenceEvalGateDecision& decision) {
    switch (decision.kind) {
        case DiligenceEvalGateDecision::Kind::need_angle:
            // The tools forbidden here are the same four that the desk test expects from
            // tools_held_by, so a change to either list concerns the other.
            return fmt::format(
                "{}本轮拿不到律师给出的评价角度，禁止写法律评价正文，禁止调用 save_artifact / edit_artifact / "
                "extract_diligence_section_table / save_diligence_section_draft。\n"
                "只能调用 ask_user，选项固定为「{}」/「{}」（allow_input=true，自填）/「{}」。Host 会给问题打 trusted "
                "标记，不要自己编角度题。\n"
                "先在成果里确认是否已有对应节事实稿；没有就在引导语里提示先写事实稿。正文只写一句引导，问题与选项放进 "
                "ask_user 参数。\n",
                kGateBanner, "先写事实稿", "我来给角度", "取消");
        case DiligenceEvalGateDecision::Kind::confirm_review_focus:
            // In this decision the angle holds the focus noted when the case was opened. It is
            // only proposed, so writing stays forbidden until the lawyer confirms.
            return fmt::format(
                "{}以下角度来自开案时的关注重点，请律师确认是否就按这个角度写：{}\n"
                "本轮仍不得写法律评价正文，禁止调用 save_artifact / edit_artifact / extract_diligence_section_table / "
                "save_diligence_section_draft。\n"
                "只能调用 ask_user，选项固定为「{}」/「{}」（allow_input=true）/「{}」。Host 会给问题打 trusted 标记。\n",
                kGateBanner, decision.angle, "按这个角度写", "我另给角度", "取消");
        case DiligenceEvalGateDecision::Kind::angle_given:
            // This is the one kind that uses the open banner. A decision without a source is
            // worded as the lawyer's own message of this turn.
            return fmt::format(
                "{}{}本轮评价角度：{}\n"
                "只围绕该角度写。先在成果里确认已有对应节事实稿；没有就提示先写事实稿并停下，不得编造事实。\n",
                kGateOpenBanner, angle_source_sentence(decision.source.value_or(EvalAngleSource::lawyer_message)),
                decision.angle);
        case DiligenceEvalGateDecision::Kind::declined:
            // The flag is read for a declined decision only. It separates a plain cancel from the
            // choice to write the fact draft first.
            if (decision.cancelled) {
                return fmt::format("{}律师取消法律评价。本轮不要写评价、不要落成果。\n", kGateBanner);
            }
            return fmt::format(
                "{}律师选择先写事实稿。本轮不要写法律评价，不要调用 save_artifact / save_diligence_section_draft "
                "覆盖或改写已有事实稿；引导律师改走「写事实稿」任务。\n",
                kGateBanner);
    }
    // Reached only by a kind outside the enumerators above; the gate text is then empty.
    return {};
}

std::string diligence_section_task_note(const workbench_messages::DiligenceSectionTaskInput& task) {
    std::string note = fmt::format(
        "【本轮按节任务（Host 附注，律师看不到；回复里不要出现 node_key、kind 取值或工具名，提到这一节只用它的标题）】\n"
        "本节 node_key={}，",
        task.node_key);
    // Every kind other than fact takes the evaluation wording. Both branches repeat node_key in
    // the save instruction, so that the draft is stored under the section named at the top.
    if (task.kind == workbench_messages::DiligenceSectionTaskKind::fact) {
        note += fmt::format(
            "kind=fact。先调 `read_diligence_section_template` 取本节的核查要求、撰写要求和表格字段；再用 "
            "`search_case_docs` 定位材料、`read_case_doc` / `find_in_document` 读原文，逐点标来源。只写事实，不写法律评价、"
            "不做风险定级。写完用 `save_diligence_section_draft` 带 node_key={}、kind=fact 存进报告结构。",
            task.node_key);
    } else {
        note += fmt::format(
            "kind=evaluation。先确认成果里已有这一节的事实稿；没有就提示先写事实稿，不得编造事实。只围绕律师给出的评价角度"
            "写：事实触发点 → 风险归类 → 交易文件落点建议，每个判断回指事实稿来源。写完用 `save_diligence_section_draft` "
            "带 node_key={}、kind=evaluation 存进报告结构。",
            task.node_key);
    }
    return note;
}

}  // namespace qm::diligence_desk
