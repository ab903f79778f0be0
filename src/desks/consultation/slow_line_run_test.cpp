/*
 * Checks the parts of the run that need no runtime by calling them directly on literal input. A
 * table pairs model replies with whether they yield a patch; the second test covers the token
 * budget, the evidence count and the input block. The two tests share nothing.
 */
#include <gtest/gtest.h>

#include "desks/consultation/slow_line_run.h"
#include "foundation/core/json.h"

namespace qm::consultation {
namespace {

TEST(SlowLineRun, PatchReading) {
    const std::pair<std::string, bool> cases[] = {
        {R"({"verifiedCauseOfAction":"民间借贷纠纷","statutes":[]})", true},
        {"<think>先想</think>```json\n{\"verifiedCauseOfAction\":\"x\",\"statutes\":[],\"claimAmount\":null}\n```", true},
        {R"({"verifiedCauseOfAction":"x","statutes":{}})", true},  // the worker refuses the object later
        {R"({"verifiedCauseOfAction":"x","statutes":[],"reasoning":"…"})", false},
        {R"({"verifiedCauseOfAction":"x","statutes":[],"statutes":[]})", false},
        {R"({"verifiedCauseOfAction":null,"statutes":[]})", false},
        {R"({"verifiedCauseOfAction":"x"})", false},
        {R"({"verifiedCauseOfAction":"x","statutes":[],"claimAmount":3})", false},
        {"没有 JSON", false},
    };
    for (const auto& [answer, ok] : cases) EXPECT_EQ(parse_slow_line_patch(answer).has_value(), ok) << answer;
    // The missing claimAmount leaves its field unset, and the elements of statutes are not looked
    // at, so the number 1 passes.
    auto p = parse_slow_line_patch(R"({"verifiedCauseOfAction":"x","statutes":[1],"opposingParty":"李四"})");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->claim_amount);
    EXPECT_EQ(p->opposing_party.value_or(""), "李四");
}

TEST(SlowLineRun, BudgetEvidenceAndInput) {
    // 128000 has a half of 64000 and a quarter of 32000, and the quarter wins. The known limit
    // 8192 is below half of 200000. For a window of 8192 the quarter is raised to 8192, so the
    // half, 4096, decides.
    EXPECT_EQ(slow_line_max_output_tokens(128000, std::nullopt), 32000u);
    EXPECT_EQ(slow_line_max_output_tokens(200000, 8192), 8192u);
    EXPECT_EQ(slow_line_max_output_tokens(8192, std::nullopt), 4096u);
    // Three ways to count nothing: an allowed tool that is no evidence, a call that was not
    // verified, and a tool on neither list.
    EXPECT_EQ(count_governed_evidence({{"get_local_kb_guide", true}, {"search_laws", false}, {"search_cases", true}}), 0u);
    EXPECT_EQ(count_governed_evidence({{"search_laws", true}, {"verify_legal_citations", true}}), 2u);
    ConsultationDetail d;
    d.profile.background = "借款未还";
    d.state.checklist_state = Json::object();
    d.state.statutes = Json::array();
    d.state.client_name = "张三";  // not sent
    const std::string block = slow_line_input_block(d, ConsultationSlowLineTrigger::manual_deep);
    EXPECT_TRUE(block.starts_with("{\"background\":\"借款未还\",\"state\":{\"causeOfAction\":null"));
    EXPECT_TRUE(block.ends_with(",\"trigger\":\"manual_deep\"}"));
    EXPECT_EQ(block.find("张三"), std::string::npos);
    EXPECT_TRUE(slow_line_constitution().starts_with("════════════════ 接谈慢线宪法"));
}

}  // namespace
}  // namespace qm::consultation
