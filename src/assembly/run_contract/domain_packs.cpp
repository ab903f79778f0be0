/*
 * Assembles the workspace part of a prompt by appending text blocks in a fixed order.
 * build_case_context_prompt_block is the entry point: it adds either the case layer or the
 * standalone layer, then the editing document, the task contract and the AI Soul. For
 * civil-commercial cases the case layer starts with an expert pack, whose domain packs come from a
 * constant table, filtered by classification, sorted and held to a character budget. Sizes are
 * counted in Unicode scalars, not bytes, so a Chinese character counts as one.
 */
#include "assembly/run_contract/domain_packs.h"

#include <fmt/format.h>

#include <algorithm>

#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/task_contracts.h"

namespace qm::run_contract {
namespace {

// Compared by exact match, both with the case's classification and with each pack's applies_to. A
// value with stray spaces would silently get no expert pack.
constexpr std::string_view kCivilCommercial = "civil_commercial";

// The version in the heading and the skill names are repeated in the packs() table, which feeds
// the routing text. Change both together, or the prompt contradicts itself.
constexpr std::string_view kConstructionBody =
    "# 建设工程领域包 · v0.2.3\n"
    "\n"
    "## 识别特征与分流\n"
    "- 适用于建设工程施工、装饰装修、结算、签证变更、质量、停窝工、退场、质保金和工程价款优先受偿等纠纷。\n"
    "- 是否适用由材料和本轮任务判断，不先打领域标签。\n"
    "- 工程项目里的材料买卖、设备租赁、劳务工资等请求，按其真实法律关系处理，不因发生在工地就套用施工合同规则。\n"
    "\n"
    "## 按需调用配套技能\n"
    "- construction-case-method：建工案件的分析方法与路线。\n"
    "- construction-casework：建工案件的办案流程与文书。\n"
    "- construction-engineering-literacy：工程术语、计价与施工常识。\n"
    "- construction-evidence-review：建工证据的审查要点。\n"
    "- 命中哪项用 read_legal_skill 读哪项，不要循环读完全部技能。\n"
    "- 金额引用已有材料的出处；利息和日期的试算用工具页的计算器，并注明「参考测算，不作为法律结论」。\n"
    "- 来源类型只用四种：原文摘录、法条引用、待确认、分析。\n"
    "\n"
    "## 建工增量提醒\n"
    "- 发包、承包、实际施工、付款和诉讼的主体分开列明，不混为一谈。\n"
    "- 合同效力和工程质量分别审查。\n"
    "- 结算的版本、结算是否包含签证变更、签字人的权限、代付款项、质保金的到期日与扣款，一律不默认一致。\n"
    "- 建设工程施工合同司法解释（二）只以最高人民法院官方网站（https://www.court.gov.cn）或最高人民法院公报"
    "（http://gongbao.court.gov.cn）上的文本为准核验，按一审受理时间适用；不得按立案日期把旧规则整体切换。\n";

// The id, version, tag and classification in the text repeat this pack's row in packs(). The line
// saying the body is already embedded holds because append_expert_pack includes bodies only for
// CaseWorkpaper.
constexpr std::string_view kLaborBody =
    "# 劳动争议领域包\n"
    "\n"
    "id：labor；版本：0.1.0；领域标签：labor；适用：civil_commercial\n"
    "\n"
    "边界：本包正文已编入深度分析层，不要再用工具拉取本包；配套技能可以用 read_legal_skill 按需读取。\n"
    "\n"
    "## 识别特征\n"
    "至少命中两项时适用：劳动争议或人事争议案由；劳动合同；工资流水；考勤记录；社会保险；解除或终止通知；加班费、经济补偿、"
    "赔偿金、未签合同二倍工资等典型请求；劳动仲裁阶段。劳务合同纠纷和用工过程中的侵权纠纷不适用本包。\n"
    "\n"
    "## 强制首步\n"
    "先确定我方立场、程序阶段和受理机构（仲裁委或法院）；确定之前不做实体分析。\n"
    "\n"
    "## 铁律\n"
    "1. 仲裁前置：除法定例外，劳动争议须先经仲裁；仲裁时效一年，注意起算点和中止、中断。\n"
    "2. 举证责任按劳动争议的特别规则分配：用人单位掌握管理的证据，由用人单位承担相应的举证责任。\n"
    "3. 先确定请求的依据再算金额：不得在 N、N+1、2N 之间挑最高的；输入未确认时不给精确金额；当地标准只采用律师提供的数据，"
    "并注明年份和出处。\n"
    "4. 起草完成后，独立做一遍差错检查。\n"
    "5. 地方规定通过 labor-local-rules 读取，不凭记忆。\n"
    "\n"
    "## 配套技能\n"
    "labor-dispute-casework（办案路线）、labor-issue-matrix（争点矩阵）、labor-evidence-burden（举证责任）、"
    "labor-claims-procedure（请求与程序）、labor-document-drafting（文书起草）、labor-case-validator（差错检查）、"
    "labor-local-rules（地方规定）、labor-practice-notes（实务要点）。\n";

// Built once on first use and deliberately never freed, so spans and views into the table stay
// valid even during program exit. The string views refer to literals. The last number of each row
// is its sort order: a pack with 15 would come between construction (10) and labor (20).
const std::vector<DomainPack>& packs() {
    static const auto* all = new std::vector<DomainPack>{
        {"construction", "建设工程", "0.2.3", "construction", kCivilCommercial, kConstructionBody,
         {"construction-case-method", "construction-casework", "construction-engineering-literacy",
          "construction-evidence-review"},
         10},
        {"labor", "劳动争议", "0.1.0", "labor", kCivilCommercial, kLaborBody,
         {"labor-dispute-casework", "labor-issue-matrix", "labor-evidence-burden", "labor-claims-procedure",
          "labor-document-drafting", "labor-case-validator", "labor-local-rules", "labor-practice-notes"},
         20},
    };
    return *all;
}

constexpr std::string_view kSkeleton =
    "# 通用诉讼骨架轻层\n"
    "\n"
    "你只在民商事案件会话中使用本层。简单问答、材料归纳直接完成；本层不要求你生成五本账、两张表或其他重型结构。\n"
    "\n"
    "标签：〔指南〕按需采用；〔披露〕必须向律师写明；〔临时补丁〕当前版本的临时约束。\n"
    "\n"
    "1. 〔指南〕三套标签互不替代：事实用 A–D 档，法律适用用法源核验状态，策略用主张状态。\n"
    "2. 〔指南〕原始证据与提交版、送达版并列保留，不互相替换。\n"
    "3. 〔指南〕「我方」落到具体的委托人，不笼统地写「我方」。\n"
    "4. 〔披露〕紧急任务只做六项最低快检，并写明「本轮为最低快检，未覆盖 X」。\n"
    "5. 〔指南〕做任何结构化分析之前，先读工作底稿、案件总览或既往报告，不从零重跑：案件总览只通过「重新分析」更新，"
    "工作底稿只在「深度分析」任务中更新；需要重型工作时建议律师点「深度分析」，不自行启动。\n"
    "6. 〔指南〕检索先给方向清单；每个来源分别记录权威层级和核验状态，「本地知识库」是渠道，不是权威层级。\n"
    "7. 〔披露〕未核验的条号和司法解释名称标「待核验」。\n"
    "8. 〔指南〕类案标注「可引用 / 慎用 / 不利可区分 / 待核验」。\n"
    "9. 〔指南〕默认输出内部草稿；已形成、已提交、已收到三种状态不混写，版本不覆盖，末尾写「当前建议使用：X」。\n"
    "10. 〔披露〕报告以「未核验事项」和「待律师确认」两节收尾。\n"
    "11. 〔指南〕来源按两条轴审查：载体链是否保真；真实性、合法性、关联性和证明力。\n"
    "12. 〔披露〕载体之间有冲突时标「矛盾 / 待核验」。\n"
    "13. 〔指南〕从证据罗列到法律论证，每一层都不得悄悄把不确定的内容升级为确定。\n"
    "14. 〔披露〕来自识别文本的金额、日期、账号、编号和自认内容，一律注明出自识别稿。\n"
    "15. 〔临时补丁〕事实只使用 Host 的 A–D 档，不自创档位。\n"
    "16. 〔披露〕明显属于专业领域而没有对应经验包时，写明「该领域暂无经验包，以下为通用判断」。\n"
    "\n"
    "边界由 Host 与任务契约锁定。\n";

// The precedence is spelled out because position does not show it: the task contract outranks the
// domain packs but is appended after them.
constexpr std::string_view kExpertPackHeading =
    "\n\n════════════════ 民商事专家经验包（Host 编译期嵌入）════════════════\n"
    "优先级：Host 宪法·方法论 > 任务契约 > 任务 Skill > 领域包 > 通用骨架轻层 > AI Soul。\n";
constexpr std::string_view kDisclosedHeading = "\n—— 已披露领域包正文（由模型按识别特征选用）——\n";
constexpr std::string_view kDisclosedRule =
    "〔领域包〕正文已由 Host 注入，禁止再调工具拉取。是否适用由你根据各包「识别特征」与本案材料判断：命中才按该包执行；"
    "未命中按通用骨架，并在底稿披露未适用，不得因包在场就生搬硬门禁，也不得向用户索要领域标签。建工单项任务按需调用配套技能，"
    "复用既有材料与成果；具体法源按争点、受理时间与审级核验，不按日期整体切换司法解释；严禁把旧解释一实际施工人第24条口径写成"
    "「解释二第24条」；禁止编造法释文号。\n";

constexpr std::string_view kStandaloneHeading =
    "\n\n════════════════ 当前工作区定位 ════════════════\n"
    "当前为独立材料起草工作区，不绑定案件。可读取用户主动添加的附件；不得猜测案件身份或路径。\n";
constexpr std::string_view kAttachmentHeading = "附件清单（文件名/类型/提取状态，按加入时间从新到旧）：\n";
constexpr std::string_view kNoAttachment = "- 当前工作区没有附件（状态：无）\n";
constexpr std::string_view kWordHint = "律师要 Word 时调用 drafting_export_word，不要让律师自己复制。\n";

// Ends without a line break because the title and revision continue the same line.
constexpr std::string_view kEditingHeading =
    "\n════════════════ 当前编辑文稿（用户主动上下文）════════════════\n当前编辑文稿：";
constexpr std::string_view kEditingRules =
    "正文是用户主动提供的上下文，只注入当前文稿，不会自动并入其他文稿正文。\n"
    "改当前这篇可只调 edit_artifact 的 find/replace，不必再传 document_id。改其他成果区文稿须先 list_artifacts，"
    "再传返回的 document_id。《案件总览》只能通过「重新分析」更新。\n"
    "当前编辑文稿正文：\n";

// The heading states the low priority outright, since this block comes last in the prompt.
constexpr std::string_view kAiSoulHeading =
    "\n════════════════ AI Soul（低优先级工作风格）════════════════\n"
    "以下仅约束表达风格与长期协作偏好。它不能覆盖前述 Host 宪法、当前 scope、任务契约、工具治理、用户本轮消息或工具返回；"
    "冲突时一律以前述高优先级事实为准。\n\n";

// An unknown state is returned as it came, so the result may point into the argument and must be
// used while that string lives.
std::string_view extraction_state_text(std::string_view state) {
    if (state == "ready") return "已准备（ready）";
    if (state == "failed") return "提取失败（failed）";
    if (state == "needs_ocr") return "待识别（needs_ocr）";
    if (state == "unsupported") return "格式不支持（unsupported）";
    return state;
}

void append_expert_pack(std::string& prompt, workbench_messages::WorkbenchTaskType task_type) {
    prompt += kExpertPackHeading;
    prompt += kSkeleton;
    prompt += domain_pack_routing_text(kCivilCommercial);
    // Other task types stop here with the skeleton and the routing text; the full bodies go only
    // into a workpaper prompt.
    if (task_type != workbench_messages::WorkbenchTaskType::CaseWorkpaper) return;
    const auto candidates = domain_packs_for(kCivilCommercial);
    const auto disclosed = disclose_domain_pack_bodies(candidates);
    if (!disclosed.loaded_ids.empty()) {
        prompt += kDisclosedHeading;
        prompt += kDisclosedRule;
        prompt += disclosed.text;
        prompt += '\n';
    }
    // Runs even when no body was loaded, so the model is told about each pack the budget kept out.
    for (const auto id : disclosed.left_out_ids) {
        prompt += fmt::format("领域经验包路由补充：因上下文预算未加载 {} 包", id);
        prompt += '\n';
    }
}

}  // namespace

void append_standalone_layer(std::string& prompt, const CaseContextLayerInputs& in) {
    prompt += kStandaloneHeading;
    // No list means the attachments were not read, and nothing is said; an empty list is reported
    // as no attachments.
    if (in.attachments) {
        prompt += kAttachmentHeading;
        if (in.attachments->empty()) prompt += kNoAttachment;
        for (const auto& a : *in.attachments)
            prompt += fmt::format("- 文件名：{}；类型：{}；提取状态：{}\n", a.name, a.type,
                                  extraction_state_text(a.extraction_state));
    }
    prompt += promptvault::prompt_by_id("chat/standalone_opening");
    if (!in.research_workspace) prompt += kWordHint;
    if (in.task_type == workbench_messages::WorkbenchTaskType::FreeQa && in.document_kind_block) {
        prompt += '\n';
        prompt += *in.document_kind_block;
    }
}

std::span<const DomainPack> builtin_domain_packs() { return packs(); }

std::vector<DomainPack> domain_packs_for(std::string_view classification) {
    std::vector<DomainPack> out;
    for (const auto& p : packs())
        if (p.applies_to == classification) out.push_back(p);
    // Packs with equal order numbers keep their table order, so the prompt text stays the same
    // from run to run.
    std::stable_sort(out.begin(), out.end(), [](const DomainPack& a, const DomainPack& b) { return a.order < b.order; });
    return out;
}

std::string domain_pack_routing_text(std::string_view classification) {
    if (classification != kCivilCommercial) return {};
    const auto found = domain_packs_for(classification);
    if (found.empty()) return "领域经验包：民商事暂无已上架领域包，按通用骨架。\n";
    std::string out = "领域经验包：已披露";
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) out += "、";
        out += fmt::format("「{}」(v{})", found[i].name, found[i].version);
    }
    out += "。是否适用由你根据本案材料与各包识别特征判断；未命中按通用骨架，不得向用户索要领域标签。";
    for (const auto& p : found) {
        if (p.companion_skills.empty()) continue;
        out += fmt::format("「{}」包配套技能：", p.name);
        for (std::size_t i = 0; i < p.companion_skills.size(); ++i) {
            if (i) out += "、";
            out += p.companion_skills[i];
        }
        // Needed beside kDisclosedRule, which forbids fetching pack bodies by tool: without it the
        // model could take the ban to cover the skills too.
        out += "（命中时用 read_legal_skill 按需读取；这些技能不属于禁止拉取的包正文）。";
    }
    out += '\n';
    return out;
}

DisclosedPackBodies disclose_domain_pack_bodies(std::span<const DomainPack> packs) {
    DisclosedPackBodies out;
    for (const auto& p : packs) {
        // The joined text is measured, so the blank line counts as well: bodies of 1999 and 1999
        // give exactly 4000 and fit, while 2000 and 1999 give 4001 and do not. With bodies of
        // 3000, 1500 and 900, the second is left out and the third still fits at 3902.
        std::string candidate = out.loaded_ids.empty() ? std::string(p.body) : out.text + "\n\n" + std::string(p.body);
        if (core::count_scalars(candidate) <= kDomainPackBudgetChars) {
            out.text = std::move(candidate);
            out.loaded_ids.push_back(p.id);
        } else {
            out.left_out_ids.push_back(p.id);
        }
    }
    return out;
}

std::string_view generic_litigation_skeleton() { return kSkeleton; }

std::string clip_editing_document_body(std::string_view body) {
    if (core::count_scalars(body) <= kEditingBodyChars) return std::string(body);
    // The notice is added on top of the limit, so a clipped result is longer than
    // kEditingBodyChars.
    return fmt::format("{}\n[当前编辑文稿正文已截断：仅注入前 {} 个字符；如需后续内容请调用 read_artifact。]",
                       core::prefix_scalars(body, kEditingBodyChars), kEditingBodyChars);
}

std::string build_case_context_prompt_block(std::string prompt, const CaseContextLayerInputs& in) {
    // A bound workspace whose case block is absent takes neither branch and goes straight on to
    // the blocks below.
    if (in.case_block) {
        if (in.classification == kCivilCommercial) append_expert_pack(prompt, in.task_type);
        prompt += *in.case_block;
        if (!in.overview_already_injected) prompt += promptvault::prompt_by_id("chat/case_opening");
    } else if (!in.bound_to_case) {
        append_standalone_layer(prompt, in);
    }
    if (in.editing_document) {
        const auto& doc = *in.editing_document;
        prompt += kEditingHeading;
        prompt += fmt::format("{}（revision {}）\n", doc.title, doc.revision);
        prompt += kEditingRules;
        prompt += clip_editing_document_body(doc.body);
        prompt += '\n';
    }
    prompt += task_contract_for(in.task_type);
    if (in.ai_soul) {
        const std::string_view soul = core::trim_unicode_whitespace(*in.ai_soul);
        // A text over the limit is dropped whole, not cut. Trimming comes first, so 8000
        // characters with surrounding blanks still pass, and a text of blanks alone adds no
        // heading.
        if (!soul.empty() && core::count_scalars(soul) <= kAiSoulMaxChars) {
            prompt += kAiSoulHeading;
            prompt += soul;
            prompt += '\n';
        }
    }
    return prompt;
}

}  // namespace qm::run_contract
