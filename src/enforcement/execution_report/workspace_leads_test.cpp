// The leads tab of the workspace context reads the verified leads of the
// case's latest lead research, run here through the research tool itself
// over scripted enterprise answers.
#include <gtest/gtest.h>

#include <string>

#include "foundation/core/json_text.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/lead_tool.h"
#include "enforcement/execution_report/execution_report_test_support.h"

namespace qm::execution_report {
namespace {

using core::Json;
using testing::q;

// Seeds debtors, runs the research and then reads the leads tab, all on one case database. Debtors
// have to be added before research() for a run to find them, and each test gets its own fixture
// and so its own case.
struct WorkspaceLeads : ::testing::Test {
    testing::ExecutionCase c{core::new_uuid_v4()};
    // Numbers the debtors so that each gets its own creation date: the first 2026-01-01, the
    // second 2026-01-02. The date is built with a fixed zero, so it stays well formed for up to
    // nine debtors.
    int debtors = 0;

    // A confirmed judgment debtor of the case; its identity key.
    std::string add_debtor(const std::string& name, const std::string& kind) {
        // Two ids are needed because a debtor is two rows: the entity, and its role in the
        // procedure that points to the entity.
        const std::string party = core::new_uuid_v4(), entity = core::new_uuid_v4();
        c.exec("party_entities", "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, "
                                 "display_name, created_operation_id, created_at) VALUES (" +
                                     q(entity) + ", " + q(c.space) + ", " + q(c.case_id) + ", " + q(kind) + ", " +
                                     q(name) + ", 'op', 'x')");
        c.exec("procedure_parties",
               "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
               "legal_role, assertion_status, user_locked, created_operation_id, created_at) VALUES (" +
                   q(party) + ", " + q(c.space) + ", " + q(c.case_id) + ", 'proc', " + q(entity) +
                   ", '被执行人', 'confirmed', 0, 'op', " + q("2026-01-0" + std::to_string(++debtors)) + ")");
        // The key is built from the id of the procedure party, not of the entity, so a caller
        // linking data to the debtor has to pass this string on unchanged.
        return "case-party:" + party;
    }

    // One start of the research in a live run of the case: 甲公司 is found
    // by its one exact match, has a business anomaly and one related
    // enterprise; every other search finds nothing.
    void research() {
        // The research scope below takes its run and session ids from this run, which ties the
        // call to a run that is still in progress.
        const auto run = c.run("lead", "running");
        execution_leads::LeadToolScope scope;
        scope.case_scope = true;
        scope.case_file_id = c.case_id;
        scope.data_space_id = c.space;
        scope.principal_id = c.principal;
        scope.workspace_id = c.workspace;
        scope.agent_run_id = run.run_id;
        scope.session_id = run.session_id;
        scope.request_id = core::new_uuid_v4();
        scope.action = execution_leads::LeadToolAction::start;
        execution_leads::LeadToolEnv env;
        // Stands in for the enterprise service. A search answers by exact name with the id E-JIA;
        // other tools give findings only if that id appears somewhere in their arguments, so a
        // debtor that was not matched first gets empty data.
        env.capability = [](std::string_view tool, const Json& args, const host_tools::ToolCallContext&)
            -> std::expected<host_tools::ToolResult<host_tools::ToolOutput>, std::string> {
            host_tools::ToolOutput out;
            if (tool == "enterprise_search")
                out.content = args["name"] == "甲公司" ? R"({"data":[{"name":"甲公司","id":"E-JIA"}]})" : R"({"data":[]})";
            else
                out.content = args.dump().find("E-JIA") != std::string::npos
                                  ? R"({"data":{"abnormal":"经营异常 1 条","related":[{"name":"乙公司","id":"E-YI"}]}})"
                                  : R"({"data":{}})";
            return out;
        };
        auto tool = execution_leads::execution_lead_research_tool(scope, env);
        auto started = tool->call(Json{{"action", "start"}}, c.context());
        // A failed assertion here ends only this helper, not the calling test, so later checks in
        // the test may fail as well; the first message is the one to read.
        ASSERT_TRUE(started) << started.error().text();
    }

    // Every call builds a new tool on a new scope. A tool error is passed back unparsed so that
    // tests can check its text; on success the answer is parsed as JSON.
    host_tools::ToolResult<Json> leads_context(std::optional<Json> frozen = std::nullopt) {
        auto tool = execution_workspace_context_tool(scope(), "leads", std::move(frozen));
        auto out = tool->call(Json{{"section", "leads"}}, c.context());
        if (!out) return std::unexpected(out.error());
        return Json::parse(out->content);
    }
    ExecutionToolScope scope() {
        auto s = c.scope(c.run("context-" + std::to_string(c.next_order)));
        // The view is a fixed stub without any leads, so whatever leads a test sees have come from
        // the research tables.
        s.load_view = [](const db::V5Database&, std::string_view, std::string_view) -> std::expected<Json, std::string> {
            return Json{{"progressEvents", Json::array()}};
        };
        return s;
    }
};

// Both debtors are confirmed parties, but only the company is matched by the scripted search. The
// natural person has nothing except an award hit, which must not show up as a lead.
TEST_F(WorkspaceLeads, AFinishedResearchGivesTheFindingsOfItsConfirmedSubjects) {
    add_debtor("甲公司", "legal_person");
    const std::string person = add_debtor("张三", "natural_person");
    // An award the natural person won is a finding of a subject nobody
    // confirmed: not a verified lead.
    c.exec("bid_awards", "INSERT INTO bid_awards (id, source_id, source_url, title, package_no, purchaser_name, "
                         "winner_name, award_amount_cents, award_date, first_seen_at, last_seen_at) VALUES ('a1', "
                         "'ccgp', 'https://example.test/a1', '设备采购', '1', '某局', '张三', 100, '2025-06-01', 'x', 'x')");
    // The hit refers to the award by the id a1 and to the debtor by the key from add_debtor, so
    // both have to exist before this call.
    ASSERT_TRUE(execution_leads::record_execution_award_hit(
        *c.db, execution_leads::NewAwardHit{c.space, c.case_id, person, "张三", "a1",
                                            execution_leads::AwardMatchBasis::name, "radar", "2026-01-02T00:00:00Z"}));
    // Runs after the award hit is stored, so the hit is already there for the research to see and
    // its absence from the leads means something.
    research();

    auto context = leads_context();
    ASSERT_TRUE(context) << context.error().text();
    const Json& leads = (*context)["verifiedIndependentLeads"];
    // Has to stop the test on failure, because the first element is read right after it.
    ASSERT_EQ(leads.size(), 1u) << leads.dump();
    const Json& lead = leads[0];
    EXPECT_EQ(lead["displayName"], "甲公司");
    EXPECT_EQ(lead["channel"], "investigation");
    EXPECT_EQ(lead["sourceLabel"], "元典外查");
    EXPECT_EQ(lead["subjectId"], c.text("SELECT id FROM execution_lead_research_subjects WHERE display_name = '甲公司'"));
    EXPECT_EQ(lead["id"], c.text("SELECT id FROM execution_lead_research_findings"));
    for (const char* key : {"factText", "evidenceStrength", "executabilityRisk", "competitionRisk", "suggestedAction"})
        EXPECT_TRUE(lead.contains(key)) << key;
    // Shows that the unfiltered query for the lead's id had a single row to choose from, and that
    // neither the award nor the related enterprise left a second finding.
    EXPECT_EQ(c.count("SELECT count(*) FROM execution_lead_research_findings"), 1);
}

// Tells two states apart: no research at all is a normal, empty answer, while research that exists
// but cannot be read is an error and must not pass as an empty list.
TEST_F(WorkspaceLeads, ACaseWithoutResearchHasNoLeadsAndUnreadableResearchEndsTheCall) {
    auto none = leads_context();
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_EQ((*none)["verifiedIndependentLeads"], Json::array());

    add_debtor("甲公司", "legal_person");
    research();
    // Overwrites the state with a value the reader does not accept, which makes an otherwise
    // complete research unreadable.
    c.exec("execution_lead_research_runs", "UPDATE execution_lead_research_runs SET state = 'done'");
    // Tried without and with a frozen input: a frozen turn does not skip the check of the
    // research, so both calls fail with the same message.
    for (const auto& frozen : {std::optional<Json>(), std::optional<Json>(Json{{"gaps", Json::array()}})}) {
        auto broken = leads_context(frozen);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().text(), "内部错误:执行线索上下文已失效:执行线索数据损坏");
    }
    // Other tabs do not read the research.
    auto progress = execution_workspace_context_tool(scope(), "progress", std::nullopt)
                        ->call(Json{{"section", "progress"}}, c.context());
    EXPECT_TRUE(progress) << progress.error().text();
}

// With readable research present, the answer is still the frozen input under reportInput and
// carries no list of verified leads.
TEST_F(WorkspaceLeads, AFrozenLeadsTurnStillAnswersItsFrozenInput) {
    add_debtor("甲公司", "legal_person");
    research();
    auto frozen = leads_context(Json{{"gaps", Json::array({"尚缺执行依据"})}});
    ASSERT_TRUE(frozen) << frozen.error().text();
    // Comparing the whole canonical text also catches extra keys, which checks of single fields
    // would let through.
    EXPECT_EQ(core::canonical_json_text(*frozen),
              R"({"reportInput":{"gaps":["尚缺执行依据"]},"section":"leads","sourceLabel":"Host frozen execution report input"})");
}

}  // namespace
}  // namespace qm::execution_report
