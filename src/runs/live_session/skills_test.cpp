// The legal skills a turn may use and how the prompt offers them.
#include <gtest/gtest.h>

#include <algorithm>

#include "runs/live_session/run_request.h"
#include "runs/live_session/skills.h"

namespace qm::live_session {
namespace {

// Matches the whole name exactly, so a skill counts as closed only when its full id is in the list
// that closed_turn_skills returns.
bool closed(const std::vector<std::string>& list, std::string_view skill) {
    return std::find(list.begin(), list.end(), skill) != list.end();
}

// Each row gives a turn's case scope, scenario and hearing flag, with skills that must be absent
// from the closed list (open) and skills that must be in it (shut). A skill named in neither
// column is not checked for that row.
TEST(SkillGating, ScenarioScopeAndHearingCloseSkills) {
    struct Case {
        std::string name;
        bool case_scope;
        std::optional<std::uint8_t> scenario;
        bool hearing;
        std::vector<std::string> open, shut;
    };
    // The two litigation rows differ only in the hearing flag: hearing-quick-lookup moves from
    // open to shut, while judge-reference and lawyer-power stay open in both.
    const std::vector<Case> cases = {
        {"standalone", false, std::nullopt, false, {"legal-question-brief", "enforcement-person-lookup"},
         {"hearing-quick-lookup", "diligence-checklist", "adversarial-review", "judge-reference"}},
        {"criminal", true, 1, false, {"dingtalk-minutes", "adversarial-review"},
         {"enforcement-person-lookup", "diligence-checklist", "hearing-quick-lookup", "judge-reference", "lawyer-power",
          "legal-question-brief"}},
        {"litigation in a hearing", true, 0, true, {"hearing-quick-lookup", "judge-reference", "lawyer-power"}, {}},
        {"litigation elsewhere", true, 0, false, {"judge-reference", "lawyer-power"}, {"hearing-quick-lookup"}},
        {"diligence", true, 3, false,
         {"diligence-checklist", "diligence-public-compare", "diligence-section-facts", "diligence-legal-evaluation"},
         {"dingtalk-minutes", "adversarial-review", "judge-reference"}},
    };
    for (const auto& c : cases) {
        const auto list = closed_turn_skills(c.case_scope, c.scenario, c.hearing);
        for (const auto& s : c.open) EXPECT_FALSE(closed(list, s)) << c.name << " " << s;
        for (const auto& s : c.shut) EXPECT_TRUE(closed(list, s)) << c.name << " " << s;
    }
}

TEST(LegalSkillCatalog, ThePromptListsTheFrozenSkillsAndTheNamedOne) {
    // The second to sixth fields are the name, description, body, version and hash, as the
    // expected texts below show.
    const std::vector<FrozenLegalSkill> skills = {{"a", "诉状审查", "审查起诉状", "第一步……", "3", "sha-a"},
                                                  {"b", "证据清单", "整理证据", "先列目录", "1", "sha-b"}};
    const std::string head =
        "\n\n【本轮冻结的法律 Skills】\n以下清单来自案件绑定的 v5 SkillSetSnapshot。任务与下列某项技能的描述相符时，"
        "先调用 read_legal_skill(name) 读全文，再按其步骤办理，不要凭名称或描述自行补步骤；本轮已展开正文的技能"
        "（快捷任务或明确指定）不必重读。不得读取清单外 Skill：\n";
    // With no named skill the catalog ends after one "name：description" line for each skill, in
    // input order.
    EXPECT_EQ(*render_legal_skill_catalog(skills, std::nullopt), head + "- 诉状审查：审查起诉状\n- 证据清单：整理证据\n");
    EXPECT_EQ(*render_legal_skill_catalog(skills, std::string("证据清单")),
              head + "- 诉状审查：审查起诉状\n- 证据清单：整理证据\n\n【本轮明确指定 Skill：证据清单】\n先列目录\n");
    // The trailing space is deliberate: names are matched without trimming, and the error repeats
    // the name exactly as it was asked for.
    EXPECT_EQ(render_legal_skill_catalog(skills, std::string("证据清单 ")).error(),
              "本轮 SkillSetSnapshot 未包含法律 Skill: 证据清单 ");

    agent_run::PiRunRequest run;
    run.system_prompt = "你是律师助手";
    agent_protocol::PiToolDefinition old;
    old.name = "read_legal_skill";
    // Two tools already carry the reader's name, so the later size of one shows that both are
    // replaced rather than joined by a third.
    run.tools = {old, old};
    // A failed append must leave the run as it was, which the unchanged prompt below confirms.
    auto missing = append_legal_skill_catalog(false, skills, std::string("不存在"), run);
    ASSERT_FALSE(missing);
    EXPECT_EQ(run.system_prompt, "你是律师助手");
    auto done = append_legal_skill_catalog(false, skills, std::nullopt, run);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->count, 2u);
    // One reader, the catalog's: its description, its closed schema, its answers.
    ASSERT_EQ(run.tools.size(), 1u);
    EXPECT_EQ(run.tools[0].name, "read_legal_skill");
    EXPECT_FALSE(run.tools[0].description.empty());
    // The fallback is true, so a schema that leaves out additionalProperties fails here as well as
    // one that allows extra keys.
    EXPECT_EQ(run.tools[0].parameters.value.value("additionalProperties", true), false);
    ASSERT_TRUE(run.dispatcher);
    EXPECT_EQ(run.dispatcher->activity_label("read_legal_skill", Json{{"name", "诉状审查"}}), std::nullopt);
    auto read = run.dispatcher->dispatch(core::CancelToken::never(), "c1", "read_legal_skill", Json{{"name", "诉状审查"}});
    EXPECT_TRUE(read.success);
    EXPECT_EQ(read.content, "<skill name=\"诉状审查\" version=\"3\" sha256=\"sha-a\">\n第一步……\n</skill>");
    // An unknown name is answered, not failed: success stays true and the content lists the names
    // that can be read.
    auto unknown = run.dispatcher->dispatch(core::CancelToken::never(), "c2", "read_legal_skill", Json{{"name", "诉状审查 "}});
    EXPECT_TRUE(unknown.success);
    EXPECT_NE(unknown.content.find(R"("available_skills":["诉状审查","证据清单"])"), std::string::npos) << unknown.content;
    EXPECT_NE(unknown.content.find(R"("skill_found":false)"), std::string::npos) << unknown.content;
    // The undeclared path key must make validation return a value, even though the name itself is
    // a known skill.
    EXPECT_EQ(run.dispatcher->validate_arguments("read_legal_skill", Json{{"name", "诉状审查"}, {"path", "/etc"}}).has_value(),
              true);
    // Nothing to offer: prompt and tools stay as they are.
    agent_run::PiRunRequest bare;
    bare.tools = {old};
    EXPECT_EQ(append_legal_skill_catalog(false, {}, std::nullopt, bare)->status, LegalSkillCatalogResult::Status::Skipped);
    EXPECT_EQ(bare.tools.size(), 1u);
    // With the first argument true, the same two skills still come back as two rows.
    EXPECT_EQ(append_legal_skill_catalog(true, skills, std::nullopt, bare)->rows.size(), 2u);
}

TEST(RunLedgerBinding, PlanAndBindingMustAgree) {
    PreparedRunEpoch plan;
    plan.run_id = "r";
    plan.session_id = "s";
    plan.run_epoch = 3;
    // The binding starts as a copy of the plan, so changing the epoch from 3 to 4 below is the
    // single difference that causes the refusal.
    PreparedRunBinding binding = plan;
    EXPECT_TRUE(check_run_ledger_binding(plan, binding));
    binding.run_epoch = 4;
    EXPECT_EQ(check_run_ledger_binding(plan, binding).error().text(), "invalid session input: run ledger binding 不一致");
}

}  // namespace
}  // namespace qm::live_session
