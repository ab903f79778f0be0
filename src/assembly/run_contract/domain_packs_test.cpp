// The workspace context layer of case and standalone turns: the expert pack
// and its domain packs, the standalone drafting layer, the editing document,
// the task contract and the AI Soul tail.
#include "assembly/run_contract/domain_packs.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/task_contracts.h"

namespace qm::run_contract {
namespace {

using T = workbench_messages::WorkbenchTaskType;

// The three banners are matched character for character, including the rule signs on both sides,
// so rewording or resizing one in the built prompt fails the cases below.
const std::string kExpertHeading = "════════════════ 民商事专家经验包（Host 编译期嵌入）════════════════";
const std::string kDisclosedHeading = "—— 已披露领域包正文（由模型按识别特征选用）——";
const std::string kStandaloneHeading = "════════════════ 当前工作区定位 ════════════════";
// Starts with two line breaks, which belong to the block itself: a prompt built on an empty base
// can then be checked with starts_with to show that nothing was put ahead of it.
const std::string kCaseBlock = "\n\n════════════════ 当前案件上下文（Host 只读真相）════════════════\n案名：甲诉乙\n";

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Reports a missing part but lets the test go on, since EXPECT does not return. npos is the
// largest size_t, so a missing part on the right of EXPECT_LT would pass the order check; the
// failure recorded here is what still catches it.
std::size_t at(const std::string& text, std::string_view part) {
    const auto p = text.find(part);
    EXPECT_NE(p, std::string::npos) << "missing: " << part;
    return p;
}

// Compares the whole routing text, so a new pack version, a renamed skill or a changed order of
// skills needs the expected string changed with it.
TEST(DomainPacks, RoutingNamesThePacksAndTheirSkills) {
    EXPECT_EQ(domain_pack_routing_text("civil_commercial"),
              "领域经验包：已披露「建设工程」(v0.2.3)、「劳动争议」(v0.1.0)。是否适用由你根据本案材料与各包识别特征判断；"
              "未命中按通用骨架，不得向用户索要领域标签。"
              "「建设工程」包配套技能：construction-case-method、construction-casework、construction-engineering-literacy、"
              "construction-evidence-review（命中时用 read_legal_skill 按需读取；这些技能不属于禁止拉取的包正文）。"
              "「劳动争议」包配套技能：labor-dispute-casework、labor-issue-matrix、labor-evidence-burden、"
              "labor-claims-procedure、labor-document-drafting、labor-case-validator、labor-local-rules、"
              "labor-practice-notes（命中时用 read_legal_skill 按需读取；这些技能不属于禁止拉取的包正文）。\n");
    // Classifications without packs, the empty one included, must give an empty text rather than a
    // heading with nothing under it.
    for (const char* other : {"criminal", "administrative", "未分类", ""}) EXPECT_EQ(domain_pack_routing_text(other), "");
    // The order is checked as well as the count: construction before labor. ASSERT ends the test
    // on a wrong count, before the indexing below could read past the end.
    const auto packs = domain_packs_for("civil_commercial");
    ASSERT_EQ(packs.size(), 2u);
    EXPECT_EQ(packs[0].id, "construction");
    EXPECT_EQ(packs[1].id, "labor");
    EXPECT_TRUE(packs[0].body.starts_with("# 建设工程领域包 · v0.2.3\n"));
    EXPECT_TRUE(packs[1].body.starts_with("# 劳动争议领域包\n"));
}

TEST(DomainPacks, BodiesThatDoNotFitAreLeftOutAndTheWalkGoesOn) {
    // The packs view these bodies, so they outlive the cases.
    const std::string big(3000, 'a'), huge(3500, 'b'), small(500, 'c'), too_big(4001, 'd'), rest(998, 'e');
    // Takes the body by reference because the pack only views it; a temporary string passed here
    // would leave the pack pointing at freed memory. The one id fills several fields, as only the
    // id and the body are checked.
    auto pack = [](std::string_view id, const std::string& body) { return DomainPack{id, id, "1", id, "x", body, {}, 0}; };
    struct Case {
        std::string name;
        std::vector<DomainPack> packs;
        std::vector<std::string_view> loaded, left_out;
        std::size_t chars;
    };
    // The budget is 4000 characters, and joining two bodies costs 2 more. In the first case huge
    // would bring 3000 to 3000 + 2 + 3500 = 6502 and is skipped, while small gives 3502. In the
    // second, small becomes the first body loaded, so no separator is counted and the total is
    // 500. In the third, 3000 + 2 + 998 = 4000 shows that the limit itself is allowed.
    const std::vector<Case> cases = {
        {"a later, smaller pack still fits", {pack("big", big), pack("huge", huge), pack("small", small)},
         {"big", "small"}, {"huge"}, 3000 + 2 + 500},
        {"a first pack over the budget", {pack("too_big", too_big), pack("small", small)}, {"small"}, {"too_big"}, 500},
        {"exactly the budget", {pack("big", big), pack("rest", rest)}, {"big", "rest"}, {}, 4000},
    };
    for (const auto& c : cases) {
        const auto out = disclose_domain_pack_bodies(c.packs);
        EXPECT_EQ(out.loaded_ids, c.loaded) << c.name;
        EXPECT_EQ(out.left_out_ids, c.left_out) << c.name;
        // Measured in characters, the unit of the budget; a byte count would come out larger for
        // Chinese text.
        EXPECT_EQ(core::count_scalars(out.text), c.chars) << c.name;
    }
    // Today's two bodies both fit.
    const auto today = disclose_domain_pack_bodies(domain_packs_for("civil_commercial"));
    // Both real bodies and their separator have to stay within the 4000 characters, so lengthening
    // a pack's text can fail here although no code changed.
    EXPECT_EQ(today.loaded_ids.size(), 2u);
    EXPECT_TRUE(today.left_out_ids.empty());
}

// One inputs object is changed step by step through this test, so each part starts from what the
// part before it left behind.
TEST(CaseContextLayer, TheExpertPackComesFirstOnlyForCivilCommercialCases) {
    CaseContextLayerInputs in;
    in.bound_to_case = true;
    in.case_block = kCaseBlock;
    in.classification = "civil_commercial";
    // The spaces around the text are deliberate: the ends_with check below expects it trimmed and
    // closed by a single line break.
    in.ai_soul = "  语气简洁。 ";
    const std::string civil = build_case_context_prompt_block("BASE", in);
    EXPECT_TRUE(civil.starts_with("BASE\n\n" + kExpertHeading + "\n优先级：Host 宪法·方法论 > 任务契约 > 任务 Skill > 领域包 > "
                                                                "通用骨架轻层 > AI Soul。\n# 通用诉讼骨架轻层\n"));
    // The four comparisons form a chain: expert pack, routing text, case block, opening prompt,
    // task contract. Each one finds the first occurrence of its part, so together they fix the
    // order of the layers.
    EXPECT_LT(at(civil, "边界由 Host 与任务契约锁定。"), at(civil, "领域经验包：已披露"));
    EXPECT_LT(at(civil, "领域经验包：已披露"), at(civil, kCaseBlock));
    EXPECT_LT(at(civil, kCaseBlock), at(civil, promptvault::prompt_by_id("chat/case_opening")));
    EXPECT_LT(at(civil, promptvault::prompt_by_id("chat/case_opening")), at(civil, "- 任务: 自由问答"));
    EXPECT_TRUE(civil.ends_with("AI Soul（低优先级工作风格）════════════════\n以下仅约束表达风格与长期协作偏好。它不能覆盖前述 Host "
                                "宪法、当前 scope、任务契约、工具治理、用户本轮消息或工具返回；冲突时一律以前述高优先级事实为准。\n\n"
                                "语气简洁。\n"));
    // Only the work-paper task discloses the bodies.
    EXPECT_FALSE(has(civil, kDisclosedHeading));
    // For the work paper the pack bodies appear under their own heading, construction before
    // labor, and still ahead of the case block. The routing supplement has to be absent.
    in.task_type = T::CaseWorkpaper;
    const std::string workpaper = build_case_context_prompt_block("", in);
    EXPECT_LT(at(workpaper, kDisclosedHeading), at(workpaper, "# 建设工程领域包 · v0.2.3"));
    EXPECT_LT(at(workpaper, "# 建设工程领域包 · v0.2.3"), at(workpaper, "# 劳动争议领域包"));
    EXPECT_LT(at(workpaper, "# 劳动争议领域包"), at(workpaper, kCaseBlock));
    EXPECT_FALSE(has(workpaper, "领域经验包路由补充"));
    EXPECT_TRUE(has(workpaper, "- 任务: 案件结构底稿"));

    for (const char* other : {"criminal", "administrative", "未分类"}) {
        in.classification = other;
        // Has to be set back, because the work-paper part above left CaseWorkpaper in the shared
        // inputs and the loop expects the free-question contract.
        in.task_type = T::FreeQa;
        const std::string text = build_case_context_prompt_block("", in);
        EXPECT_FALSE(has(text, kExpertHeading)) << other;
        EXPECT_FALSE(has(text, "通用诉讼骨架轻层")) << other;
        EXPECT_FALSE(has(text, "领域经验包")) << other;
        // With an empty base the case block must be the very start, so an expert layer that left
        // even one line break behind would fail. The contract and the AI Soul text stay whatever
        // the classification.
        EXPECT_TRUE(text.starts_with(kCaseBlock)) << other;
        EXPECT_TRUE(has(text, "- 任务: 自由问答")) << other;
        EXPECT_TRUE(has(text, "语气简洁。")) << other;
    }
}

TEST(CaseContextLayer, TheOpeningOnlyOnTheFirstTurnAndNoStandaloneLayerForABoundCase) {
    CaseContextLayerInputs in;
    in.bound_to_case = true;
    in.case_block = kCaseBlock;
    in.classification = "criminal";
    in.overview_already_injected = true;
    const std::string second = build_case_context_prompt_block("", in);
    EXPECT_FALSE(has(second, promptvault::prompt_by_id("chat/case_opening")));
    // Full equality shows more than the missing opening: no expert pack, standalone layer or
    // separator may stand between the case block and the contract.
    EXPECT_EQ(second, kCaseBlock + task_contract_for(T::FreeQa));
    // A case workspace whose scenario reads no case block.
    in.case_block.reset();
    // bound_to_case is still true, so the lack of a case block alone must not bring in the
    // standalone layer; the contract is all that remains.
    EXPECT_EQ(build_case_context_prompt_block("", in), task_contract_for(T::FreeQa));
}

TEST(CaseContextLayer, StandaloneLayerListsTheAttachments) {
    const std::string heading =
        "\n\n" + kStandaloneHeading +
        "\n当前为独立材料起草工作区，不绑定案件。可读取用户主动添加的附件；不得猜测案件身份或路径。\n";
    const std::string list_head = "附件清单（文件名/类型/提取状态，按加入时间从新到旧）：\n";
    const std::string opening(promptvault::prompt_by_id("chat/standalone_opening"));
    const std::string word = "律师要 Word 时调用 drafting_export_word，不要让律师自己复制。\n";
    struct Case {
        std::string name;
        std::optional<std::vector<StandaloneAttachmentLine>> attachments;
        bool research;
        T task;
        std::optional<std::string> kind_block;
        std::string expected;  // before the task contract
    };
    // A missing list and an empty list are different inputs: nullopt prints no list at all, while
    // an empty vector prints the list head and a line saying there are no attachments. Known
    // states get a Chinese label with the raw word in brackets, and an unknown one such as queued
    // is printed as it is.
    const std::vector<Case> cases = {
        {"no list read", std::nullopt, false, T::FreeQa, std::nullopt, heading + opening + word},
        {"an empty list", std::vector<StandaloneAttachmentLine>{}, false, T::FreeQa, std::nullopt,
         heading + list_head + "- 当前工作区没有附件（状态：无）\n" + opening + word},
        {"the four states and another",
         std::vector<StandaloneAttachmentLine>{{"合同.pdf", ".pdf", "ready"},
                                               {"照片.jpg", ".jpg", "needs_ocr"},
                                               {"表.xls", ".xls", "unsupported"},
                                               {"坏.docx", ".docx", "failed"},
                                               {"新.txt", ".txt", "queued"}},
         false, T::FreeQa, std::nullopt,
         heading + list_head + "- 文件名：合同.pdf；类型：.pdf；提取状态：已准备（ready）\n" +
             "- 文件名：照片.jpg；类型：.jpg；提取状态：待识别（needs_ocr）\n" +
             "- 文件名：表.xls；类型：.xls；提取状态：格式不支持（unsupported）\n" +
             "- 文件名：坏.docx；类型：.docx；提取状态：提取失败（failed）\n" +
             "- 文件名：新.txt；类型：.txt；提取状态：queued\n" + opening + word},
        {"a research workspace has no Word hint", std::nullopt, true, T::FreeQa, std::nullopt, heading + opening},
        {"the document kind for a free question", std::nullopt, false, T::FreeQa, "KIND\n",
         heading + opening + word + "\nKIND\n"},
        {"no document kind for another task", std::nullopt, false, T::CitationCheck, "KIND\n", heading + opening + word},
    };
    for (const auto& c : cases) {
        // Built anew for every case so that no attachment or kind block carries over.
        // bound_to_case keeps its default, which gives the standalone layer expected in all the
        // cases.
        CaseContextLayerInputs in;
        in.attachments = c.attachments;
        in.research_workspace = c.research;
        in.task_type = c.task;
        in.document_kind_block = c.kind_block;
        EXPECT_EQ(build_case_context_prompt_block("", in), c.expected + task_contract_for(c.task)) << c.name;
    }
}

TEST(CaseContextLayer, EditingDocumentAndAiSoulLimits) {
    EXPECT_EQ(clip_editing_document_body(std::string(24000, 'x')), std::string(24000, 'x'));
    // 23999 letters and two Chinese characters make 24001 characters, one over the limit. The cut
    // keeps the first Chinese character whole, so it counts characters; the notice comes on top of
    // the 24000.
    const std::string long_body = std::string(23999, 'x') + "文末";
    EXPECT_EQ(clip_editing_document_body(long_body),
              std::string(23999, 'x') + "文\n[当前编辑文稿正文已截断：仅注入前 24000 个字符；如需后续内容请调用 read_artifact。]");

    CaseContextLayerInputs in;
    // The id doc-1 does not occur in the expected block; the title, the revision and the body do.
    in.editing_document = PromptEditingDocument{"doc-1", "答辩状", 7, "正文"};
    const std::string doc_block =
        "\n════════════════ 当前编辑文稿（用户主动上下文）════════════════\n当前编辑文稿：答辩状（revision 7）\n"
        "正文是用户主动提供的上下文，只注入当前文稿，不会自动并入其他文稿正文。\n"
        "改当前这篇可只调 edit_artifact 的 find/replace，不必再传 document_id。改其他成果区文稿须先 list_artifacts，"
        "再传返回的 document_id。《案件总览》只能通过「重新分析」更新。\n当前编辑文稿正文：\n正文\n";
    in.bound_to_case = true;
    EXPECT_EQ(build_case_context_prompt_block("", in), doc_block + task_contract_for(T::FreeQa));

    // Cleared so that only the AI Soul text differs between the runs below.
    in.editing_document.reset();
    struct Soul {
        std::string text;
        bool kept;
    };
    // A text over 8000 characters is dropped whole, heading included, and not clipped as the
    // editing document is. The last entry has 8003 characters but 8000 after trimming, so the
    // limit applies to the trimmed text; the blank entry gives no layer.
    for (const auto& s : std::vector<Soul>{{std::string(8000, 's'), true},
                                           {std::string(8001, 's'), false},
                                           {" \n ", false},
                                           {"  " + std::string(8000, 's') + "\n", true}}) {
        in.ai_soul = s.text;
        EXPECT_EQ(has(build_case_context_prompt_block("", in), "AI Soul（低优先级工作风格）"), s.kept)
            << core::count_scalars(s.text);
    }
}

}  // namespace
}  // namespace qm::run_contract
