/*
 * Turns the agent's replies for the three drafting tasks into checked records, and builds the
 * prompts that ask for them. A reply is cleaned, decoded strictly into its record type, and then
 * refused if the fields that make it usable are blank. The prompts share one wording of the side
 * represented, chosen by drafting_stance_label. The last functions serve the stored draft's Word
 * file: they settle its title, separate the heading from the body, and render the result.
 */
#include "casework/contract_workbench/drafting_results.h"

#include "casework/contract_review/opinion.h"
#include "casework/contract_review/review_result.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export/export.h"
#include "models/promptvault/promptvault.h"

namespace qm::contract_workbench {

namespace {

// One reader for the three record types. The prefix opens the error text, so the message says
// which kind of result could not be read.
template <class T>
std::expected<T, std::string> read_reply(std::string_view reply, std::string_view prefix) {
    auto decoded = core::decode_json_text<T>(clean_contract_draft_reply(reply));
    if (!decoded) return std::unexpected(std::string(prefix) + decoded.error().text());
    return std::move(*decoded);
}

// A label other than 甲方 or 乙方 gets the neutral wording. The returned views point at string
// literals, so they stay valid after the local label is gone.
std::string_view drafting_stance_label(std::string_view stance) {
    const std::string label = contract_review::stance_label(stance);
    if (label == "甲方") return "甲方(我方代表甲方,条款设计优先保护甲方权益、控制甲方风险敞口)";
    if (label == "乙方") return "乙方(我方代表乙方,条款设计优先保护乙方权益、控制乙方风险敞口)";
    return "中立平衡(不偏向任一方,以交易整体公平、能安全落地为目标)";
}

// The heading's 《》 at either end, as many as there are.
std::string_view strip_title_marks(std::string_view text) {
    // Each mark takes three bytes in UTF-8, so a whole mark is removed at a time. Marks inside the
    // title stay: 《《甲》乙》 becomes 甲》乙.
    constexpr std::string_view kOpen = "《", kClose = "》";
    for (;;) {
        if (text.starts_with(kOpen)) text.remove_prefix(kOpen.size());
        else if (text.starts_with(kClose)) text.remove_prefix(kClose.size());
        else break;
    }
    for (;;) {
        if (text.ends_with(kOpen)) text.remove_suffix(kOpen.size());
        else if (text.ends_with(kClose)) text.remove_suffix(kClose.size());
        else break;
    }
    return text;
}

}  // namespace

std::string clean_contract_draft_reply(std::string_view reply) { return contract_review::clean_structured_reply(reply); }

std::expected<ContractDraftPlan, std::string> parse_contract_draft_plan(std::string_view reply) {
    auto plan = read_reply<ContractDraftPlan>(reply, "结构化起草规划解析失败:");
    if (!plan) return plan;
    // The record's fields have defaults, so a key left out of the reply decodes without error as
    // empty. This check is what catches it; essence, required information, questions and notes may
    // stay empty.
    if (core::is_blank(plan->contract_type) || plan->structure_outline.empty())
        return std::unexpected(std::string("结构化起草规划缺少合同类型或结构大纲，任务未完成"));
    return plan;
}

std::expected<ContractDraftResult, std::string> parse_contract_draft_result(std::string_view reply) {
    auto draft = read_reply<ContractDraftResult>(reply, "结构化合同草案解析失败:");
    if (!draft) return draft;
    if (core::is_blank(draft->draft_md)) return std::unexpected(std::string("结构化合同草案缺少完整正文，任务未完成"));
    return draft;
}

std::expected<ContractReviseResult, std::string> parse_contract_revise_result(std::string_view reply) {
    auto revised = read_reply<ContractReviseResult>(reply, "结构化合同修订解析失败:");
    if (!revised) return revised;
    // A revision needs its explanation as well as the full text; either one blank refuses the
    // whole result.
    if (core::is_blank(revised->draft_md) || core::is_blank(revised->change_summary))
        return std::unexpected(std::string("结构化合同修订缺少完整正文或修订说明，任务未完成"));
    return revised;
}

std::string contract_draft_stance_block(std::string_view stance, std::string_view contract_type_hint) {
    std::string block = "- 我方代表立场:" + std::string(drafting_stance_label(stance));
    if (const std::string_view hint = core::trim_unicode_whitespace(contract_type_hint); !hint.empty())
        block += "\n- 用户提示的合同类型(供参考,以你三观分析判断为准):" + std::string(hint);
    return block;
}

std::string contract_draft_plan_prompt(std::string_view stance, std::string_view contract_type_hint) {
    return promptvault::render_prompt("contract_draft/plan_system",
                                      {{"sh", contract_draft_stance_block(stance, contract_type_hint)}});
}

std::string contract_draft_draft_prompt(std::string_view stance, std::string_view contract_type_hint) {
    return promptvault::render_prompt("contract_draft/draft_system",
                                      {{"sh", contract_draft_stance_block(stance, contract_type_hint)}});
}

std::string contract_draft_revise_prompt(std::string_view stance) {
    // This template takes the bare label under "stance", while the plan and draft templates take
    // the whole block under "sh". The names must match the placeholders in the prompts.
    return promptvault::render_prompt("contract_draft/revise_system", {{"stance", drafting_stance_label(stance)}});
}

std::string draft_export_title(std::string_view title) {
    const std::string_view trimmed = core::trim_unicode_whitespace(title);
    return trimmed.empty() ? std::string("合同") : std::string(trimmed);
}

// For example, a blank title with "# 《买卖合同》\n\n第一条" gives the title 买卖合同 and the body 第一条.
std::pair<std::string, std::string> split_draft_title_and_body(std::string_view title, std::string_view markdown) {
    std::string heading, body;
    const std::string_view lead = core::trim_start(markdown);
    // Blank space before the heading is skipped. A "## " line does not match, since its second
    // character is not a space, and so it stays in the body.
    if (lead.starts_with("# ")) {
        const std::string_view rest = lead.substr(2);
        const size_t line_end = rest.find('\n');
        const std::string_view line = line_end == std::string_view::npos ? rest : rest.substr(0, line_end);
        // Trimmed once so the marks stand at the ends, and again for spaces that were inside them:
        // 《 甲 》 gives 甲.
        heading = std::string(core::trim_unicode_whitespace(strip_title_marks(core::trim_unicode_whitespace(line))));
        // With no line break after the heading there is nothing more to take, and the body stays
        // empty.
        if (line_end != std::string_view::npos) body = std::string(core::trim_start(rest.substr(line_end + 1)));
    } else {
        body = std::string(markdown);
    }
    const std::string_view given = core::trim_unicode_whitespace(title);
    // The heading has already left the body at this point, even when the given title is used in
    // its place.
    std::string chosen = !given.empty() ? std::string(given) : !heading.empty() ? heading : std::string("合同");
    return {std::move(chosen), std::move(body)};
}

std::expected<std::string, std::string> render_contract_draft_docx(std::string_view title, std::string_view body) {
    auto bytes = exports::render_docx_with_style(title, body, "legal_filing");
    if (!bytes) return std::unexpected(bytes.error().text());
    return std::move(*bytes);
}

}  // namespace qm::contract_workbench
