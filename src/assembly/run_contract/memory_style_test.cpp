/*
 * Checks the two personal layers of a turn's prompt, the learned writing style and the long-term
 * memories, and the search terms that memories are looked up with. The style tests run through a
 * database: the fixture writes a profile and its dimensions with SQL, then the layer is read back
 * as a whole text or as nothing. The memory tests need no database, because a fake port returns an
 * answer that the test swaps between calls and keeps each turn it was asked about.
 */
#include "assembly/run_contract/memory_style.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "assembly/run_contract/case_block_test_support.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::run_contract {
namespace {

using QA = workbench_messages::WorkbenchQuickAction;

// The terms are compared as one sorted list, so a missing, extra or repeated word fails the row.
// The consultation row shows the merging: scenario word and title are both 接谈, and it is expected
// once.
TEST(MemoryQueryTerms, TheScenarioTheVerbAndTheTurnsOwnWords) {
    const std::string complaint(workbench_messages::quick_action_label(QA::write_complaint));
    const std::string basis(workbench_messages::quick_action_label(QA::compile_legal_basis));
    const std::string element(workbench_messages::quick_action_label(QA::element_document));
    const std::string sentencing(workbench_messages::quick_action_label(QA::criminal_sentencing_analysis));
    struct Case {
        const char* name;
        std::optional<int> scenario;
        std::optional<QA> action;
        std::optional<std::string> title;
        std::string scenario_word, verb;
        std::vector<std::string> terms;
    };
    // Both drafting rows expect the verb 起草 and three more general document words; the other rows
    // expect 分析 alone. An action adds its label and the label followed by 正文, and a title adds
    // itself. The criminal row thus has five terms: verb, label, label with 正文, title and scenario
    // word.
    std::vector<Case> cases = {
        {"a drafting action",
         workbench_messages::kScenarioLitigation,
         QA::write_complaint,
         std::nullopt,
         "案件对话",
         "起草",
         {"全部诉讼文书", "所有文书", "文书", "起草", complaint, complaint + "正文", "案件对话"}},
        {"the last drafting action",
         workbench_messages::kScenarioLitigation,
         QA::element_document,
         std::nullopt,
         "案件对话",
         "起草",
         {"全部诉讼文书", "所有文书", "文书", "起草", element, element + "正文", "案件对话"}},
        {"an analysis action",
         workbench_messages::kScenarioCriminal,
         QA::compile_legal_basis,
         "代理词",
         "案件对话",
         "分析",
         {"分析", basis, basis + "正文", "代理词", "案件对话"}},
        {"a diligence turn",
         workbench_messages::kScenarioDiligence,
         std::nullopt,
         std::nullopt,
         "尽调",
         "分析",
         {"分析", "尽调"}},
        {"a consultation turn whose title repeats a word",
         workbench_messages::kScenarioConsultation,
         std::nullopt,
         "接谈",
         "接谈",
         "分析",
         {"分析", "接谈"}},
        {"a workspace without scenario",
         std::nullopt,
         QA::criminal_sentencing_analysis,
         std::nullopt,
         "案件对话",
         "分析",
         {"分析", sentencing, sentencing + "正文", "案件对话"}},
    };
    // The rows list their terms in reading order and are sorted here in place, hence the non-const
    // reference. std::sort compares the strings by their bytes, not by any Chinese collation.
    for (auto& c : cases) {
        std::sort(c.terms.begin(), c.terms.end());
        const MemoryTurnTerms terms = memory_query_terms(c.scenario, c.action, c.title);
        EXPECT_EQ(terms.scenario_word, c.scenario_word) << c.name;
        EXPECT_EQ(terms.verb, c.verb) << c.name;
        EXPECT_EQ(terms.query_terms, c.terms) << c.name;
    }
}

// Writes the rows of one style profile for the fixture's data space. profile() has to run before
// learn(), which only updates dimension rows that are already there.
class LearnedStyle : public testing::CaseContextFixture {
protected:
    // The five dimension rows start with the statement 还在观察 and name no value column, so a fresh
    // profile has evidence but no settled dimension.
    void profile(bool enabled, int evidence, const std::string& diff = "[]") {
        exec(
            "INSERT INTO assistant_style_profiles (data_space_id, enabled, observation_started_at, "
            "last_evidence_count, "
            "last_diff_json, created_at, updated_at) VALUES (" +
            q(space) + ", " + (enabled ? "1" : "0") + ", " + q(kT) + ", " + std::to_string(evidence) + ", " + q(diff) +
            ", " + q(kT) + ", " + q(kT) + ")");
        for (const char* d : {"tone", "structure", "analysis_path", "conclusion_position", "detail"})
            exec(
                "INSERT INTO assistant_style_profile_dimensions (data_space_id, dimension, statement, origin, "
                "updated_at) VALUES (" +
                q(space) + ", " + q(d) + ", '还在观察', 'learned', " + q(kT) + ")");
    }
    // Sets the statement and a value together, which is what the tests use to settle a dimension.
    // A name that matches no row changes nothing and raises no SQL error.
    void learn(const std::string& dimension, const std::string& statement) {
        exec("UPDATE assistant_style_profile_dimensions SET statement = " + q(statement) +
             ", value = 'v' WHERE "
             "data_space_id = " +
             q(space) + " AND dimension = " + q(dimension));
    }
};

// The dimensions are learned as structure, then detail, yet 详略 is expected before 结构: the order
// belongs to the layer, not to the time of learning or of insertion. The three dimensions still
// observing leave no line, and the evidence count 12 returns in the closing sentence.
TEST_F(LearnedStyle, AReadyEnabledProfileGivesItsSettledDimensionsInOrder) {
    EXPECT_FALSE(learned_style_layer(database(), space));  // no profile
    profile(true, 12);
    EXPECT_FALSE(learned_style_layer(database(), space));  // every dimension still observing
    learn("structure", "先列结论再分述理由");
    learn("detail", "事实部分写得很细");
    EXPECT_EQ(learned_style_layer(database(), space),
              "════════════════ 学到的写作风格（软件根据近期文稿总结）════════════════\n"
              "以下只是软件观察到的表达倾向，不是硬性规则。系统宪法、任务合同、用户本轮要求、案件事实、工具返回和已确认"
              "的具体记忆优先；"
              "发生冲突时忽略本段。\n"
              "- 详略：事实部分写得很细\n"
              "- 结构：先列结论再分述理由\n"
              "依据：来自最近 12 份文稿。\n");
}

// Pins both sides of the threshold: 11 documents leave the profile observing even with a settled
// dimension, 12 make it ready.
TEST_F(LearnedStyle, TooLittleEvidenceOrADisabledProfileGivesNoLayer) {
    profile(true, 11);
    learn("tone", "语气克制");
    auto loaded = load_style_profile(database(), space);
    // Two levels are tested before the double dereference: the outer result of the load, then the
    // profile inside it.
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(style_state(**loaded), StyleState::observing);
    EXPECT_FALSE(learned_style_layer(database(), space));

    // There is no WHERE clause because the fixture wrote a single profile. Raising the count while
    // switching the profile off separates the two conditions: the state becomes ready, and the
    // renderer itself still gives nothing.
    exec("UPDATE assistant_style_profiles SET last_evidence_count = 12, enabled = 0");
    loaded = load_style_profile(database(), space);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(style_state(**loaded), StyleState::ready);
    EXPECT_FALSE(render_learned_style_layer(**loaded));
    EXPECT_FALSE(learned_style_layer(database(), space));
}

// Only memory_injection records its turn, so the size of asked counts those calls and no others.
class FakeMemory : public AssistantMemoryPort {
public:
    // Three outcomes fit in here: an error, a success without memories (the default) and a success
    // with an injection.
    std::expected<std::optional<MemoryInjection>, std::string> answer = std::optional<MemoryInjection>();
    std::vector<MemoryInjectionTurn> asked;
    std::expected<std::optional<MemoryInjection>, std::string> memory_injection(
        const MemoryInjectionTurn& turn) override {
        asked.push_back(turn);
        return answer;
    }
    MemoryInjectionSignal spawn_injection_writeback(const MemoryInjectionTurn&, const MemoryInjection&,
                                                    std::string_view) override {
        return {};
    }
    std::expected<std::optional<MemoryInjection>, std::string> resumed_memory_injection(
        std::string_view, const std::optional<std::string>&, std::string_view) override {
        return std::optional<MemoryInjection>();
    }
};

// A failed read ends as an absent layer, just like an empty answer, so the error text does not
// come out of the layer function.
TEST(AssistantMemoryLayer, AbsentWithoutAServiceAndWhenItFails) {
    const MemoryInjectionTurn turn{"space", std::string("case"), memory_query_terms(0, std::nullopt, std::nullopt),
                                   memory_injection_source("req-1")};
    EXPECT_EQ(turn.source, "workbench_message:req-1");
    EXPECT_FALSE(assistant_memory_layer(nullptr, turn));

    FakeMemory memory;
    EXPECT_FALSE(assistant_memory_layer(&memory, turn));
    memory.answer = std::unexpected(std::string("读取失败"));
    EXPECT_FALSE(assistant_memory_layer(&memory, turn));
    memory.answer = std::optional<MemoryInjection>(MemoryInjection{
        "## 用户长期记忆（用户明确要求记住的偏好与习惯，起草与回答时必须遵守）\n- 称呼用“贵方”\n", {"m1"}});
    auto layer = assistant_memory_layer(&memory, turn);
    ASSERT_TRUE(layer);
    EXPECT_EQ(layer->memory_ids, std::vector<std::string>{"m1"});
    // Three calls: the empty answer, the error and the injection. The null port reached no fake,
    // and the failed read was not tried again.
    ASSERT_EQ(memory.asked.size(), 3u);
    EXPECT_EQ(memory.asked.back().case_id, "case");
}

}  // namespace
}  // namespace qm::run_contract
