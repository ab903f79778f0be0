/*
 * Turns a contract task, given as tagged JSON or as a typed value, into what a run needs: system
 * prompt, runtime input, ledger texts, and an artifact title or target where one is known.
 * Preparation checks attachments and text limits first, then builds two versions of the request:
 * the full one goes to the model, a shortened one to the ledger. A review also reads the attached
 * .docx and keeps its host checks, type packs and file identity as context for the completion.
 * Errors come back as text, while unreadable drafting preferences are logged and skipped.
 */
#include "casework/contract_workbench/task_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "casework/contract_review/host_checks.h"
#include "casework/contract_workbench/drafting_results.h"
#include "casework/contract_workbench/type_packs.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/contract_drafts.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"

namespace qm::contract_workbench {

namespace {

using namespace std::string_view_literals;

constexpr size_t kRequestSummaryChars = 2000;
// Applied last, to the assembled summary. The limit above bounds each request text on its own, so
// a long list of attachment ids can still bring the whole up to this one.
constexpr size_t kLedgerSummaryChars = 31800;
constexpr std::string_view kAttachmentMissing = "合同附件不存在、已移除或不属于当前工作区";

// Matched by exact name in remove_contract_excluded_tools, so a renamed tool has to be renamed
// here too or it stays available to contract runs.
constexpr std::array kExcludedTools = {"enforcement_person_lookup"sv, "law_db_get_article"sv, "law_db_search"sv,
                                       "law_db_verify"sv,             "law_db_get_articles"sv, "law_semantic_search"sv,
                                       "drafting_export_word"sv};

// The limit covers the kept text and not the marker, so a cut result is longer than max_chars.
// With a limit of 2,000, a text of 2,001 characters becomes its first 2,000 plus the marker, and
// one of exactly 2,000 is returned unchanged.
std::string cut_with_marker(std::string_view text, size_t max_chars, std::string_view marker) {
    if (core::count_scalars(text) <= max_chars) return std::string(text);
    return std::string(core::prefix_scalars(text, max_chars)) + std::string(marker);
}

// This wording goes into the prompt, while stance_code gives the short form. The neutral text sits
// after the switch, so the function also returns something for a value outside the enum.
std::string_view stance_text(ContractStance stance) {
    switch (stance) {
        case ContractStance::party_a: return "甲方(我方代表甲方,优先保护甲方权益、控制甲方风险敞口)";
        case ContractStance::party_b: return "乙方(我方代表乙方,优先保护乙方权益、控制乙方风险敞口)";
        case ContractStance::neutral: break;
    }
    return "中立(不偏向任一方,以交易整体能安全落地为目标)";
}

std::string_view strictness_text(ContractStrictness strictness) {
    switch (strictness) {
        case ContractStrictness::lenient: return "克制(只标 P0/P1 硬伤与高风险,尽量不在低价值表述上纠缠)";
        case ContractStrictness::aggressive: return "强势(逐条挑剔,尽可能为我方争取更有利条款,允许多标 P2 优化项)";
        case ContractStrictness::normal: break;
    }
    return "常规(标准审查力度,P0/P1/P2 全覆盖)";
}

// The local string has to stay alive while the trimmed view points into it, hence the copy on
// return. Numbering and counting both use this function, so they agree on what a blank paragraph
// is.
std::string paragraph_text(const contract_review::ContractParagraph& p) {
    const std::string text = p.text();
    return std::string(core::trim_unicode_whitespace(text));
}

}  // namespace

// Accepts the codes, the single letters and the Chinese names after trimming. Anything else, an
// empty text included, becomes neutral instead of an error: " 甲方 " gives party_a, but "Party_A"
// gives neutral because the comparison is exact.
ContractStance parse_contract_stance(std::string_view text) {
    const std::string_view s = core::trim_unicode_whitespace(text);
    if (s == "a" || s == "A" || s == "party_a" || s == "甲方") return ContractStance::party_a;
    if (s == "b" || s == "B" || s == "party_b" || s == "乙方") return ContractStance::party_b;
    return ContractStance::neutral;
}

// Unknown or empty text means normal, so a misspelt setting does not stop the task.
ContractStrictness parse_contract_strictness(std::string_view text) {
    const std::string_view s = core::trim_unicode_whitespace(text);
    if (s == "克制" || s == "lenient") return ContractStrictness::lenient;
    if (s == "强势" || s == "aggressive") return ContractStrictness::aggressive;
    return ContractStrictness::normal;
}

// The codes can be read back: passing one to parse_contract_stance gives the same stance, with
// neutral arriving through the fallback. Keep the two in step when adding a stance.
std::string_view stance_code(ContractStance stance) {
    switch (stance) {
        case ContractStance::party_a: return "party_a";
        case ContractStance::party_b: return "party_b";
        case ContractStance::neutral: break;
    }
    return "neutral";
}

std::string_view strictness_code(ContractStrictness strictness) {
    switch (strictness) {
        case ContractStrictness::lenient: return "lenient";
        case ContractStrictness::aggressive: return "aggressive";
        case ContractStrictness::normal: break;
    }
    return "normal";
}

std::string render_review_system_prompt(ContractStance stance, ContractStrictness strictness, std::string_view hint,
                                        std::string_view type_pack_guidance) {
    const std::string_view trimmed = core::trim_unicode_whitespace(hint);
    // The heading and line breaks belong to the inserted text, so a blank hint leaves no empty
    // heading in the prompt.
    const std::string hint_text =
        trimmed.empty() ? std::string() : "\n用户提示的合同类型(供参考,以你判断为准):" + std::string(trimmed) + "\n";
    return promptvault::render_prompt("contract_review/system", {{"stance", stance_text(stance)},
                                                                 {"strictness", strictness_text(strictness)},
                                                                 {"hint", hint_text},
                                                                 {"type_pack", type_pack_guidance}});
}

// Blank paragraphs are left out but the others keep their own index, so the numbers may have gaps:
// if paragraph 4 is blank, [P3] is followed by [P5]. Renumbering would break the link between a
// paragraph number in the model's answer and the document.
std::string numbered_contract_text(const std::vector<contract_review::ContractParagraph>& paragraphs) {
    std::string out;
    for (const auto& p : paragraphs) {
        const std::string text = paragraph_text(p);
        if (text.empty()) continue;
        out += "[P" + std::to_string(p.index) + "] " + text + "\n";
    }
    return out;
}

// Counts the paragraphs that get a number above, which makes it the figure to quote beside the
// numbered text.
int64_t nonempty_paragraph_count(const std::vector<contract_review::ContractParagraph>& paragraphs) {
    return std::count_if(paragraphs.begin(), paragraphs.end(),
                         [](const auto& p) { return !paragraph_text(p).empty(); });
}

// Trimmed before measuring, so surrounding blanks do not use up the limit. The marker tells a
// reader of the ledger that the full request was in the runtime input.
std::string summarize_request_text(std::string_view text) {
    return cut_with_marker(core::trim_unicode_whitespace(text), kRequestSummaryChars,
                           "…（摘要截断，完整要求见本轮 runtime 输入）");
}

std::string cap_ledger_summary(std::string_view text) {
    return cut_with_marker(text, kLedgerSummaryChars, "…（账本摘要截断）");
}

std::vector<std::string> remove_contract_excluded_tools(std::vector<std::string> tools) {
    std::erase_if(tools, [](const std::string& name) {
        return std::find(kExcludedTools.begin(), kExcludedTools.end(), name) != kExcludedTools.end();
    });
    return tools;
}

// The stem ends up in the artifact title and the ledger summary, so bytes that are not valid UTF-8
// are replaced by the general name. Only the last extension is dropped: 采购.v2.docx gives 采购.v2.
std::string contract_file_stem(const std::filesystem::path& path) {
    const std::string stem = path.stem().string();
    if (stem.empty() || !core::is_valid_utf8(stem)) return "合同";
    return stem;
}

// Stops at the first id that fails. A missing, removed or inaccessible attachment and one from
// another space or workspace all get the same text; an id that is not a UUID gets its own.
std::expected<void, std::string> check_contract_attachments_accessible(db::Pool& pool,
                                                                       const std::vector<std::string>& ids,
                                                                       std::string_view data_space_id,
                                                                       std::string_view workspace_id) {
    // Without attachments no connection is taken, so a text-only drafting task passes this check
    // even when the pool has none to give.
    if (ids.empty()) return {};
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(fmt::format("验证合同附件失败:{}", conn.error().text()));
    for (const std::string& id : ids) {
        const auto parsed = core::parse_uuid(id);
        if (!parsed) return std::unexpected(std::string("合同附件身份无效"));
        // The parsed form of the id is bound, not the caller's spelling, as in the later read of
        // the same row.
        auto st = (*conn)->query(
            "SELECT EXISTS(SELECT 1 FROM workspace_attachments WHERE id = ? AND data_space_id = ? AND workspace_id = ? "
            "AND removed_at IS NULL AND access_state = 'accessible')",
            *parsed, data_space_id, workspace_id);
        if (!st) return std::unexpected(fmt::format("验证合同附件失败:{}", st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("验证合同附件失败:{}", row.error().text()));
        // EXISTS answers with a row holding 0 or 1, so the value has to be read; a row by itself
        // does not mean that the attachment was found.
        if (!*row || st->column_int64(0) == 0) return std::unexpected(std::string(kAttachmentMissing));
    }
    return {};
}

// Checks the attachment, loads its row, reads the document, then derives the prompt, input and
// context from that one reading. The numbered text and the host checks therefore describe the same
// content.
std::expected<PreparedContractTask, std::string> prepare_review_task(db::Pool& pool, std::string_view data_space_id,
                                                                     std::string_view workspace_id,
                                                                     const ReviewTask& task) {
    if (auto checked = check_contract_attachments_accessible(pool, {task.source_attachment_id}, data_space_id, workspace_id);
        !checked)
        return std::unexpected(checked.error());
    // The dereference depends on the check above, which has already refused an id that does not
    // parse.
    const std::string attachment_id = *core::parse_uuid(task.source_attachment_id);

    ReviewContext context;
    {
        // The inner scope gives the connection back before the document is read and checked, so
        // slow file work does not hold one from the pool.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(fmt::format("读取合同附件失败:{}", conn.error().text()));
        // The conditions are repeated because the attachment may be removed between the check and
        // this read; the missing row is then reported with the same text.
        auto st = (*conn)->query(
            "SELECT canonical_path, source_sha256, file_identity FROM workspace_attachments WHERE id = ? "
            "AND data_space_id = ? AND workspace_id = ? AND removed_at IS NULL AND access_state = 'accessible'",
            attachment_id, data_space_id, workspace_id);
        if (!st) return std::unexpected(fmt::format("读取合同附件失败:{}", st.error().text()));
        auto row = st->step();
        if (!row) return std::unexpected(fmt::format("读取合同附件失败:{}", row.error().text()));
        if (!*row) return std::unexpected(std::string(kAttachmentMissing));
        context.canonical_path = st->column_text(0);
        context.source_sha256 = st->column_optional_text(1);
        context.file_identity = st->column_optional_text(2);
    }

    auto document = contract_review::read_contract_docx(context.canonical_path);
    if (!document) return std::unexpected(document.error());
    const std::string numbered = numbered_contract_text(document->paragraphs);
    context.host_checks = contract_review::run_host_checks(*document);
    // Blank paragraphs produce no line at all, so a scan without a text layer arrives here as an
    // empty string and is refused before a model is asked.
    if (core::trim_unicode_whitespace(numbered).empty())
        return std::unexpected(std::string("合同正文为空，未解析到可审查文字；扫描件请先 OCR"));

    context.stance = parse_contract_stance(task.stance);
    context.strictness = parse_contract_strictness(task.strictness);
    context.reviewer_name = contract_review::normalize_reviewer_name(task.reviewer_name);
    context.file_stem = contract_file_stem(context.canonical_path);
    context.paragraph_count = nonempty_paragraph_count(document->paragraphs);
    // The hint is used twice: here to choose the type packs, and below as a suggestion in the
    // prompt.
    ResolvedTypePack pack = resolve_type_pack(task.contract_type_hint, *document);
    // Takes just the list of uses out of pack; its guidance is still needed for the prompt.
    context.type_packs = std::move(pack.uses);

    PreparedContractTask prepared;
    prepared.system_prompt =
        render_review_system_prompt(context.stance, context.strictness, task.contract_type_hint, pack.guidance);
    prepared.runtime_input = "请审查附件 " + attachment_id +
                             "。以下是 Host 从同一受管附件解析并编号的合同正文；必须只返回约定 JSON，纯聊天文字不构成任务完成。\n\n" +
                             numbered;
    // The ledger gets the attachment id, file stem and paragraph count in place of the contract's
    // text, which is enough to produce the numbered text again from the same attachment.
    prepared.ledger_summary = cap_ledger_summary(fmt::format(
        "合同审查任务：受管附件 {}（{}，{} 个非空段落）。编号正文由 Host 从同一附件解析后直接送入本轮 runtime，未入账本；"
        "需要复现时按同一附件重新解析。",
        attachment_id, context.file_stem, context.paragraph_count));
    prepared.ledger_reply = std::string(kReviewLedgerReply);
    prepared.attachment_ids = {attachment_id};
    prepared.artifact_title = context.file_stem + "审查成果";
    // Moved last, because the prompt, the summary and the title above still read from context.
    prepared.review = std::move(context);
    return prepared;
}

// The length is measured before trimming: 200,000 characters pass, while 200,001 are refused even
// if the extra one is a space. allow_empty lifts the emptiness rule but not the limit, and the
// same message covers both refusals.
std::expected<std::string, std::string> require_contract_text(std::string_view text, std::string_view label,
                                                              bool allow_empty) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    if ((!allow_empty && trimmed.empty()) || core::count_scalars(text) > 200'000)
        return std::unexpected(fmt::format("{}为空或超过长度上限", label));
    return std::string(trimmed);
}

namespace {

// The kept preferences as a paragraph of the run's message; nothing when
// none applies.
std::string preferences_paragraph(std::string_view preferences) {
    // Returning nothing keeps the heading out of the message when no preference applies.
    if (preferences.empty()) return {};
    return "\n\n律师保存的起草偏好（与本轮需求冲突时以本轮需求为准）:\n" + std::string(preferences);
}

}  // namespace

// The same builder makes the runtime input and, from shortened texts, the ledger summary. Optional
// blocks appear when they have content, and the JSON instruction always comes last, after the
// preferences.
std::string build_draft_user_message(std::string_view requirement, std::string_view collected_info,
                                     const std::vector<std::string>& attachment_ids, std::string_view remarks_field,
                                     std::string_view preferences) {
    std::string out = "交易需求描述:\n" + std::string(requirement);
    if (!collected_info.empty()) out += "\n\n已采集/补充的信息:\n" + std::string(collected_info);
    if (!attachment_ids.empty()) {
        std::string ids;
        // The separator goes before each id but the first, so A and B become A、B.
        for (size_t i = 0; i < attachment_ids.size(); ++i) ids += (i ? "、" : "") + attachment_ids[i];
        // remarks_field names the answer field in which the model reports conflicts: notes for a
        // plan, assumptions for a draft. It has to match a field the prompt asks for.
        out += fmt::format(
            "\n\n本轮受管附件 ID：{}。先用 list_workspace_attachments / read_workspace_attachment 读取这些 ID；"
            "不得读取或引用其他附件，不得猜测本机路径。附件与口述冲突时，在 {} 中提示用户确认。",
            ids, remarks_field);
    }
    out += preferences_paragraph(preferences);
    out += "\n\n必须只返回约定 JSON；纯聊天文字不构成任务完成。";
    return out;
}

// Makes one line for each kept preference that fits the contract type. Preferences are an aid, so
// a failed read is logged and the task goes on without them.
std::string drafting_preferences_text(db::Pool& pool, std::string_view contract_type_hint) {
    auto kept = db::list_contract_preferences(pool);
    if (!kept) {
        base::append_diagnostic_log_line("[contract-workbench] drafting_preferences_unreadable detail=" +
                                         kept.error().text());
        return {};
    }
    std::string out;
    for (const db::ContractPreference& p : *kept) {
        const std::string_view kept_type = core::trim_unicode_whitespace(p.contract_type);
        const std::string_view text = core::trim_unicode_whitespace(p.preference);
        // A preference without a contract type applies to all contracts; one with a type must
        // match the hint. Blank preferences are skipped, which also avoids a bare dash in the
        // list.
        if (text.empty() || (!kept_type.empty() && !same_contract_type(kept_type, contract_type_hint))) continue;
        const std::string_view topic = core::trim_unicode_whitespace(p.topic);
        if (!out.empty()) out += '\n';
        // With topic 付款 and text 分三期 the line is "- 付款：分三期"; without a topic it is "- 分三期".
        out += "- " + (topic.empty() ? std::string(text) : std::string(topic) + "：" + std::string(text));
    }
    return out;
}

// The attachments are checked before the text, so when both are bad the attachment error is the
// one returned.
std::expected<PreparedContractTask, std::string> prepare_draft_plan_task(db::Pool& pool, std::string_view data_space_id,
                                                                         std::string_view workspace_id,
                                                                         const DraftPlanTask& task) {
    if (auto checked = check_contract_attachments_accessible(pool, task.attachment_ids, data_space_id, workspace_id);
        !checked)
        return std::unexpected(checked.error());
    const std::string requirement = QM_TRY(require_contract_text(task.requirement, "交易需求", false));
    PreparedContractTask prepared;
    const std::string preferences = drafting_preferences_text(pool, task.contract_type_hint);
    prepared.kind = ContractTaskKind::draft_plan;
    prepared.system_prompt = contract_draft_plan_prompt(task.stance, task.contract_type_hint);
    prepared.runtime_input = build_draft_user_message(requirement, "", task.attachment_ids, "notes", preferences);
    // Built without the preferences argument, so the ledger records what was asked in this run and
    // not the lawyer's kept preferences.
    prepared.ledger_summary = cap_ledger_summary(
        build_draft_user_message(summarize_request_text(requirement), "", task.attachment_ids, "notes"));
    prepared.ledger_reply = std::string(kDraftPlanLedgerReply);
    prepared.attachment_ids = task.attachment_ids;
    prepared.artifact_title = "合同起草规划";
    return prepared;
}

std::expected<PreparedContractTask, std::string> prepare_draft_generate_task(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view workspace_id,
                                                                             const DraftGenerateTask& task) {
    if (auto checked = check_contract_attachments_accessible(pool, task.attachment_ids, data_space_id, workspace_id);
        !checked)
        return std::unexpected(checked.error());
    const std::string requirement = QM_TRY(require_contract_text(task.requirement, "交易需求", false));
    // The added information may be empty, and the message builder then leaves its block out.
    const std::string collected = QM_TRY(require_contract_text(task.collected_info, "补充信息", true));
    PreparedContractTask prepared;
    const std::string preferences = drafting_preferences_text(pool, task.contract_type_hint);
    prepared.kind = ContractTaskKind::draft_generate;
    prepared.system_prompt = contract_draft_draft_prompt(task.stance, task.contract_type_hint);
    prepared.runtime_input =
        build_draft_user_message(requirement, collected, task.attachment_ids, "assumptions", preferences);
    // The requirement and the added information are shortened separately, so a long requirement
    // cannot push the other text out of the summary.
    prepared.ledger_summary = cap_ledger_summary(build_draft_user_message(
        summarize_request_text(requirement), summarize_request_text(collected), task.attachment_ids, "assumptions"));
    prepared.ledger_reply = std::string(kDraftGenerateLedgerReply);
    prepared.attachment_ids = task.attachment_ids;
    // No artifact title is set here, unlike the other three tasks, because a draft's title is
    // taken from the name or type in its answer.
    return prepared;
}

// Takes no attachments, so there is no workspace to check here. Whether the artifact still has the
// expected revision is decided when the result is saved, since it can change while the model is
// working.
std::expected<PreparedContractTask, std::string> prepare_draft_revise_task(db::Pool& pool, const DraftReviseTask& task) {
    const std::string current = QM_TRY(require_contract_text(task.current_md, "现有合同", false));
    const std::string feedback = QM_TRY(require_contract_text(task.feedback, "修订要求", false));
    // The id and the revision come together or not at all, and a revision starts at 1. An id
    // without a revision, a revision without an id, and an id with revision 0 are all refused.
    if (task.artifact_id.has_value() != task.expected_artifact_revision.has_value() ||
        (task.expected_artifact_revision && *task.expected_artifact_revision < 1))
        return std::unexpected(std::string("合同成果身份与 revision 必须同时提供"));
    PreparedContractTask prepared;
    prepared.kind = ContractTaskKind::draft_revise;
    prepared.system_prompt = contract_draft_revise_prompt(task.stance);
    // The hint is optional here; without one, preferences that name no contract type still apply.
    prepared.runtime_input = "现有合同草案:\n" + current + "\n\n本轮修订要求:\n" + feedback +
                             preferences_paragraph(drafting_preferences_text(pool, task.contract_type_hint.value_or("")));
    // The ledger notes the draft's length and points to the artifact for its text, so that a long
    // draft does not fill the summary.
    prepared.ledger_summary = cap_ledger_summary(
        fmt::format("合同修订任务：在现有草案（{} 字，权威副本见成果 artifact）基础上执行本轮修订。修订要求：{}",
                    core::count_scalars(current), summarize_request_text(feedback)));
    prepared.ledger_reply = std::string(kDraftReviseLedgerReply);
    prepared.artifact_title = "合同修订稿";
    // The dereference of the revision relies on the pairing check above. Without an id the field
    // stays empty, and the task names no artifact to update.
    if (task.artifact_id) prepared.expected_artifact = ExpectedArtifact{*task.artifact_id, *task.expected_artifact_revision};
    return prepared;
}

namespace {

// Takes the JSON by value because it removes kind before decoding; the caller's object keeps the
// tag. T then sees its own fields and nothing of the tag.
template <class T>
std::expected<ContractWorkbenchTask, std::string> decode_task_fields(core::Json fields) {
    fields.erase("kind");
    auto decoded = core::decode_json<T>(fields);
    if (!decoded) return std::unexpected(decoded.error().text());
    return ContractWorkbenchTask(std::move(*decoded));
}

}  // namespace

// Checks the shape, then the tag, then the fields, and reports the first problem as text. Field
// values such as lengths and revisions are left to the prepare functions.
std::expected<ContractWorkbenchTask, std::string> decode_contract_workbench_task(const core::Json& value) {
    // Feeds the error message and does not drive the choice below, so a new kind has to be added
    // here and as a branch.
    static constexpr std::string_view kKinds[] = {"review", "draft_plan", "draft_generate", "draft_revise"};
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected internally tagged enum ContractWorkbenchTask"));
    auto kind = value.find("kind");
    if (kind == value.end()) return std::unexpected(std::string("missing field `kind`"));
    // A tag that is not a string is turned into its JSON text so that the error can show it: a
    // kind of 5 ends as unknown variant `5`.
    const std::string tag = kind->is_string() ? kind->get<std::string>() : kind->dump();
    if (tag == "review") return decode_task_fields<ReviewTask>(value);
    if (tag == "draft_plan") return decode_task_fields<DraftPlanTask>(value);
    if (tag == "draft_generate") return decode_task_fields<DraftGenerateTask>(value);
    if (tag == "draft_revise") return decode_task_fields<DraftReviseTask>(value);
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", tag, core::json_one_of(kKinds)));
}

std::expected<PreparedContractTask, std::string> prepare_contract_task(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view workspace_id,
                                                                       const ContractWorkbenchTask& task) {
    if (const auto* review = std::get_if<ReviewTask>(&task)) return prepare_review_task(pool, data_space_id, workspace_id, *review);
    if (const auto* plan = std::get_if<DraftPlanTask>(&task))
        return prepare_draft_plan_task(pool, data_space_id, workspace_id, *plan);
    if (const auto* draft = std::get_if<DraftGenerateTask>(&task))
        return prepare_draft_generate_task(pool, data_space_id, workspace_id, *draft);
    // std::get throws if the variant holds something else, so this last line relies on the three
    // branches above covering the other task types. A new type needs its own branch before it.
    return prepare_draft_revise_task(pool, std::get<DraftReviseTask>(task));
}

}  // namespace qm::contract_workbench
