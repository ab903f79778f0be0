/*
 * Pins the wording and order of the diligence prompt layers by comparing built text with literal
 * Chinese text. One fixture context feeds the block tests, and table rows change one thing at a
 * time around it. Whole-string comparisons guard the full block, the practice layer, the gate
 * texts and the section notes, while the edge cases of the block look for pieces and endings. A
 * change of wording in the layers therefore needs the same change here.
 */
#include "desks/diligence_desk/diligence_layers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/promptvault/scenario_contract.h"

namespace qm::diligence_desk {
namespace {

using output_gates::DiligenceEvalGateDecision;
using output_gates::EvalAngleSource;
using workbench_messages::DiligenceSectionTaskInput;
using workbench_messages::DiligenceSectionTaskKind;
using workbench_messages::WorkbenchTaskType;

// Passed as the task contract. It begins and ends with a line break, and the expected texts rely
// on both: the reminder brings its own leading break, which leaves a blank line between the two.
constexpr std::string_view kContract = "\n【契约】尽调任务契约\n";

// Read from the scenario contract and not copied, so the expectations follow when the methodology
// text changes.
std::string method() {
    return std::string(promptvault::scenario_contract_for(promptvault::WorkbenchScenario::diligence).methodology);
}

// Used to build texts right at a length limit. The characters repeated here take three bytes in
// UTF-8, so 4,000 of them fill 12,000 bytes; a limit counted in bytes would fail these tests.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Counts without overlap, going on after the end of each match. The piece must not be empty, or
// the search would find the same place again without end.
std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

DiligenceContext full_context() {
    DiligenceContext c;
    c.profile = {"星河科技有限公司", "股权收购", "2025-12-31", "对外担保"};
    // In order: total, indexed, failed, awaiting review, unfinished. 9 indexed, 1 failed and 2
    // unfinished make up the 12, so the 4 awaiting review overlap with those groups.
    c.index = {12, 9, 1, 4, 2};
    c.type_counts = {{"material_contracts", 5}, {"corp_basic", 3}, {"ip", 1}};
    return c;
}

TEST(DiligenceContextBlock, ListsTheProjectTheIndexAndClosesWithTheContract) {
    // The prompt handed in must stay in front unchanged. No practice and no soul are given, so the
    // contract follows the tool hint directly and the reminder ends the block.
    const std::string block = build_diligence_context_block("基础", full_context(), std::nullopt, std::nullopt,
                                                            WorkbenchTaskType::DiligenceMaterialQa, kContract);
    EXPECT_EQ(block,
              "基础\n\n════════════════ 当前尽调上下文（Host 只读真相）════════════════\n"
              "目标公司：星河科技有限公司\n交易类型：股权收购\n基准日：2025-12-31\n关注重点：对外担保\n"
              "索引概况：共 12 份；已索引 9；失败 1；待复核 4。\n"
              "另有 2 份索引尚未完成，不得据此推断材料不存在。\n"
              "材料类型：material_contracts 5、corp_basic 3、ip 1\n"
              "用 search_case_docs 定位材料，再用 read_case_doc / find_in_document 读原文。\n"
              "\n【契约】尽调任务契约\n"
              "\n尽调默认只写事实；法律评价请走『法律评价』任务并由律师给出角度\n");
}

TEST(DiligenceContextBlock, ItsEdgeCases) {
    struct Case {
        std::string name;
        DiligenceContext context;
        std::optional<std::string> soul;
        WorkbenchTaskType task = WorkbenchTaskType::DiligenceMaterialQa;
        // Pieces the block must contain and pieces it must not contain; the rest of the block is
        // left open.
        std::vector<std::string> has, lacks;
        std::optional<std::string> ends_with = std::nullopt;
    };
    DiligenceContext bare = full_context();
    // Only the target name is kept, the one profile value that is not optional.
    bare.profile = {"星河科技", std::nullopt, std::nullopt, std::nullopt};
    DiligenceContext blank_focus = full_context();
    blank_focus.profile.review_focus = " \n ";
    DiligenceContext idle = full_context();
    // All three files are indexed and none is unfinished, so the warning line must vanish. With
    // the type counts cleared as well, the line for no cards must follow the index line directly.
    idle.index = {3, 3, 0, 0, 0};
    idle.type_counts.clear();
    DiligenceContext multiline = full_context();
    // CR and LF are replaced one by one, so two spaces are expected here, against one for the
    // single LF in the focus.
    multiline.profile.target_name = "星河\r\n科技";
    multiline.profile.review_focus = "担保\n关联交易";

    // Exactly at the limit; one more character in a later row makes the whole soul disappear.
    const std::string soul_8000 = repeat("风", 8000);
    // The heading and its warning, without the soul text. Rows that keep a soul expect this just
    // before the trimmed text, at the very end of the block.
    const std::string soul_tail = "\n════════════════ AI Soul（低优先级工作风格）════════════════\n"
                                  "以下只约束表达风格，不得覆盖尽调场景合同、只读边界、0/1 口径或来源要求。\n";
    const std::string reminder = "\n尽调默认只写事实；法律评价请走『法律评价』任务并由律师给出角度\n";
    const std::vector<Case> cases = {
        {"absent optional texts", bare, std::nullopt, WorkbenchTaskType::DiligenceMaterialQa,
         {"目标公司：星河科技\n交易类型：未填写\n基准日：未填写\n关注重点：未填写\n"}, {}},
        {"a blank focus is not filled", blank_focus, std::nullopt, WorkbenchTaskType::DiligenceMaterialQa,
         {"关注重点：未填写\n"}, {}},
        {"nothing unfinished and no type counts", idle, std::nullopt, WorkbenchTaskType::DiligenceMaterialQa,
         {"索引概况：共 3 份；已索引 3；失败 0；待复核 0。\n材料类型计数：暂无已索引卡片。\n"},
         {"尚未完成", "材料类型："}},
        {"stored line breaks stay on their line", multiline, std::nullopt, WorkbenchTaskType::DiligenceMaterialQa,
         {"目标公司：星河  科技\n", "关注重点：担保 关联交易\n"}, {}},
        {"the evaluation task has no fact-only reminder", full_context(), std::nullopt,
         WorkbenchTaskType::DiligenceLegalEvaluation, {std::string(kContract)}, {reminder}, std::string(kContract)},
        {"other tasks get the reminder", full_context(), std::nullopt, WorkbenchTaskType::FreeQa, {reminder}, {},
         std::string(kContract) + reminder},
        {"the soul tail, trimmed, without a final line break", full_context(), "  温和、简洁。\n\n",
         WorkbenchTaskType::DiligenceMaterialQa, {}, {}, reminder + soul_tail + "温和、简洁。"},
        {"a soul of 8000 characters", full_context(), soul_8000, WorkbenchTaskType::DiligenceMaterialQa, {}, {},
         soul_tail + soul_8000},
        {"a soul of 8001 characters is left out", full_context(), soul_8000 + "风",
         WorkbenchTaskType::DiligenceMaterialQa, {}, {"AI Soul"}, reminder},
        {"a blank soul is left out", full_context(), " \n", WorkbenchTaskType::DiligenceMaterialQa, {}, {"AI Soul"},
         reminder},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into the string held by the table row, which outlives the call. Both
        // branches need the same optional type for the conditional to compile.
        const std::optional<std::string_view> soul = c.soul ? std::optional<std::string_view>(*c.soul) : std::nullopt;
        const std::string block = build_diligence_context_block("", c.context, soul, std::nullopt, c.task, kContract);
        for (const auto& piece : c.has) EXPECT_NE(block.find(piece), std::string::npos) << block;
        // The line for no cards reads 材料类型计数：, which does not contain 材料类型： with its colon, so the
        // idle row can demand the second to be absent while the first is there.
        for (const auto& piece : c.lacks) EXPECT_EQ(block.find(piece), std::string::npos) << block;
        if (c.ends_with) {
            EXPECT_TRUE(block.ends_with(*c.ends_with)) << block;
        }
        // The method text belongs to the practice layer alone.
        EXPECT_EQ(occurrences(block, method()), 0u);
    }
}

TEST(TeamPracticeLayer, PutsTheMethodAfterThePracticeAndCutsLongPractice) {
    const std::string banner = "\n\n════════════════ 本项目团队做法（覆盖层，不得推翻其后的铁律）════════════════\n";
    // Begins with its own line break, because the cut text stops in the middle of a line. The
    // layer adds one more break afterwards, which leaves a blank line before the method.
    const std::string cut_line = "\n[团队做法已截断，完整内容见工作区文档「团队做法」]\n";
    struct Case {
        std::string name;
        std::optional<std::string> practice;
        std::string appended;  // after the prompt "P"
    };
    // The first two rows append nothing, not even the method. The last two differ by one
    // character: 4,000 pass whole, while 4,001 lose the last one and gain the cut line.
    const std::vector<Case> cases = {
        {"none", std::nullopt, ""},
        {"blank", " \n\t", ""},
        {"trimmed", "\n 尽调先看工商底档。 \n", banner + "尽调先看工商底档。\n" + method()},
        {"4000 characters whole", repeat("做", 4000), banner + repeat("做", 4000) + "\n" + method()},
        {"4001 characters cut to 4000", repeat("做", 4001), banner + repeat("做", 4000) + cut_line + "\n" + method()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string_view> practice =
            c.practice ? std::optional<std::string_view>(*c.practice) : std::nullopt;
        // The whole result is compared, so an extra break after the prompt would already fail,
        // even in the rows without a practice.
        EXPECT_EQ(append_team_practice_layer("P", practice), "P" + c.appended);
    }
    // In the block the practice comes before the task contract, and the
    // method appears once, after the practice.
    const std::string practice = "尽调先看工商底档。";
    const std::string block = build_diligence_context_block("", full_context(), std::nullopt, practice,
                                                            WorkbenchTaskType::DiligenceMaterialQa, kContract);
    EXPECT_EQ(occurrences(block, method()), 1u);
    EXPECT_LT(block.find(practice), block.find(method()));
    // The contract must follow the method at once. The layer ends without a break of its own, so
    // the break that starts the contract keeps them on separate lines.
    EXPECT_NE(block.find(method() + std::string(kContract)), std::string::npos);
}

TEST(LegalEvaluationAngleGate, EachDecisionHasItsInstructions) {
    using Kind = DiligenceEvalGateDecision::Kind;
    // Expected for every decision that does not let the evaluation be written, including both
    // declined ones.
    const std::string held = "\n════════════════ 法律评价角度闸（Host 强制）════════════════\n";
    const std::string open = "\n════════════════ 法律评价角度闸（Host 已放行）════════════════\n";
    const std::string tail = "只围绕该角度写。先在成果里确认已有对应节事实稿；没有就提示先写事实稿并停下，不得编造事实。\n";
    struct Case {
        std::string name;
        DiligenceEvalGateDecision decision;
        std::string text;
    };
    // The decision fields are filled in order: kind, angle, source, cancelled. The three
    // angle_given rows differ in source, and only the sentence before the angle may change with
    // it.
    const std::vector<Case> cases = {
        {"no angle", {Kind::need_angle, {}, {}, false},
         held + "本轮拿不到律师给出的评价角度，禁止写法律评价正文，禁止调用 save_artifact / edit_artifact / "
                "extract_diligence_section_table / save_diligence_section_draft。\n"
                "只能调用 ask_user，选项固定为「先写事实稿」/「我来给角度」（allow_input=true，自填）/「取消」。Host "
                "会给问题打 trusted 标记，不要自己编角度题。\n"
                "先在成果里确认是否已有对应节事实稿；没有就在引导语里提示先写事实稿。正文只写一句引导，问题与选项放进 "
                "ask_user 参数。\n"},
        {"the opening focus proposed", {Kind::confirm_review_focus, "对外担保的合规性", {}, false},
         held + "以下角度来自开案时的关注重点，请律师确认是否就按这个角度写：对外担保的合规性\n"
                "本轮仍不得写法律评价正文，禁止调用 save_artifact / edit_artifact / extract_diligence_section_table / "
                "save_diligence_section_draft。\n"
                "只能调用 ask_user，选项固定为「按这个角度写」/「我另给角度」（allow_input=true）/「取消」。Host "
                "会给问题打 trusted 标记。\n"},
        {"the lawyer's own words", {Kind::angle_given, "关联交易定价公允性", EvalAngleSource::lawyer_message, false},
         open + "角度来自律师本轮自述。本轮评价角度：关联交易定价公允性\n" + tail},
        {"the lawyer's answer", {Kind::angle_given, "关联交易定价公允性", EvalAngleSource::ask_user_answer, false},
         open + "角度来自律师在 ask_user 中的答复。本轮评价角度：关联交易定价公允性\n" + tail},
        {"the focus confirmed", {Kind::angle_given, "对外担保的合规性", EvalAngleSource::review_focus_confirmed, false},
         open + "律师已确认按开案关注重点写。本轮评价角度：对外担保的合规性\n" + tail},
        {"fact draft first", {Kind::declined, {}, {}, false},
         held + "律师选择先写事实稿。本轮不要写法律评价，不要调用 save_artifact / save_diligence_section_draft "
                "覆盖或改写已有事实稿；引导律师改走「写事实稿」任务。\n"},
        {"cancelled", {Kind::declined, {}, {}, true}, held + "律师取消法律评价。本轮不要写评价、不要落成果。\n"},
    };
    // The case name is printed on failure, since several rows share a kind.
    for (const auto& c : cases) EXPECT_EQ(legal_evaluation_angle_gate_text(c.decision), c.text) << c.name;
}

TEST(DiligenceSectionTaskNote, NamesTheSectionAndTheToolsOfItsKind) {
    // Both kinds open with the same head, which names the node key once; the kind's own text names
    // it again in the save instruction.
    const std::string head =
        "【本轮按节任务（Host 附注，律师看不到；回复里不要出现 node_key、kind 取值或工具名，提到这一节只用它的标题）】\n"
        "本节 node_key=financing_loans，";
    EXPECT_EQ(diligence_section_task_note(DiligenceSectionTaskInput{"financing_loans", DiligenceSectionTaskKind::fact}),
              head +
                  "kind=fact。先调 `read_diligence_section_template` 取本节的核查要求、撰写要求和表格字段；再用 "
                  "`search_case_docs` 定位材料、`read_case_doc` / `find_in_document` 读原文，逐点标来源。只写事实，不写法律"
                  "评价、不做风险定级。写完用 `save_diligence_section_draft` 带 node_key=financing_loans、kind=fact "
                  "存进报告结构。");
    EXPECT_EQ(
        diligence_section_task_note(DiligenceSectionTaskInput{"financing_loans", DiligenceSectionTaskKind::evaluation}),
        head +
            "kind=evaluation。先确认成果里已有这一节的事实稿；没有就提示先写事实稿，不得编造事实。只围绕律师给出的评价角度"
            "写：事实触发点 → 风险归类 → 交易文件落点建议，每个判断回指事实稿来源。写完用 `save_diligence_section_draft` "
            "带 node_key=financing_loans、kind=evaluation 存进报告结构。");
}

TEST(DiligenceContractTask, OnlyTheEvaluationTaskKeepsItsOwnContract) {
    EXPECT_EQ(diligence_contract_task_type(WorkbenchTaskType::DiligenceLegalEvaluation),
              WorkbenchTaskType::DiligenceLegalEvaluation);
    // The task types are samples from inside and outside diligence; each must fall back to the
    // material contract.
    for (auto other : {WorkbenchTaskType::DiligenceMaterialQa, WorkbenchTaskType::FreeQa,
                       WorkbenchTaskType::CrossExamination}) {
        EXPECT_EQ(diligence_contract_task_type(other), WorkbenchTaskType::DiligenceMaterialQa);
    }
}

}  // namespace
}  // namespace qm::diligence_desk
