// Lead research over the real connector road against the loopback legal-data
// service: the run's governed enterprise calls, what the service is sent,
// the credit limit that stops a call before it leaves, a failed call.
#include <gtest/gtest.h>

#include "case/case_domain/case_files.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "tools/connector_road/road_test_support.h"
#include "enforcement/execution_leads/lead_research.h"
#include "enforcement/execution_leads/lead_tool.h"
#include "case/home_board/home_board_test_support.h"

namespace qm::execution_leads {
namespace {

using core::Json;

// Each test starts with one enforcement case, one company debtor and canned answers for the two
// enterprise paths. start() then runs the research tool through the real connector call, so a test
// can compare the tool's answer with what the fake service received.
class LeadRoad : public connector_road::testing::RoadTest {
protected:
    void SetUp() override {
        // The base goes first: the steps below use its space, principal, session_id and fake.
        RoadTest::SetUp();
        case_ = core::new_uuid_v4();
        lead_workspace_ = core::new_uuid_v4();
        lead_conversation_ = core::new_uuid_v4();
        {
            // The block ends the transaction before the inserts below, which refer to the case it
            // commits.
            auto txn = db::begin_immediate_transaction(database());
            ASSERT_TRUE(txn);
            auto created = case_domain::create_case_file(txn->conn(), case_, space, principal, "执行案",
                                                         case_domain::CaseClassification::enforcement);
            ASSERT_TRUE(created) << created.error().text();
            ASSERT_TRUE(txn->commit());
        }
        const std::string t = "'2026-03-01T08:00:00+00:00'";
        // Parents come before children: the workspace names the case, the conversation names the
        // workspace, and the last row ties the conversation to the session the base already made.
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + lead_workspace_ + "', '" + space + "', 'case', '" + case_ + "', '案件台', 1, " +
             t + ", " + t + ");"
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + lead_conversation_ + "', '" + space + "', '" + lead_workspace_ + "', '新对话', " + t + ", " +
             t + ");"
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + lead_conversation_ + "', '" + session_id + "', 1, " + t + ")");
        add_debtor("甲公司", "legal_person");
        add_key("yd-key-lead-01");
        pages_ = std::make_shared<commands::EventHub>();
        // Each event is kept as one line, "name kind scope", and a missing field leaves an empty
        // string. Tests compare whole lines, so a change to this format must be made in their
        // expected texts too.
        pages_->subscribe([this](const std::string& name, const Json& payload) {
            std::lock_guard g(heard_mu_);
            heard_.push_back(name + " " + payload.value("kind", "") + " " + payload.value("scope", ""));
        });
        // The tool looks up its event hub through the managed state passed in the call context, so
        // without this step the subscriber above would hear nothing from it.
        application_.manage(pages_);
        // Two companies match, but one has exactly the debtor's name. The first test relies on
        // that one being confirmed as E-JIA.
        fake.set_data("/rh_enterpriseSearch",
                      Json::parse(R"([{"name":"甲公司","id":"E-JIA"},{"name":"甲公司分公司","id":"E-JIA-2"}])"));
        // The answer is set for the path, not for one company. Its related entry brings in 乙公司
        // with an id, which gives the run a second subject that needs no search of its own.
        fake.set_data("/rh_enterpriseAggregationSummary",
                      Json::parse(R"({"经营异常":1,"中标":2,"related":[{"name":"乙公司","id":"E-YI","note":"持股"}]})"));
    }
    // Writes the entity and its role as a confirmed 被执行人. The procedure 'proc' and the operation
    // 'op' are bare names with no rows made here, and the insert goes through seed_past_guards,
    // not exec.
    void add_debtor(const std::string& name, const std::string& kind) {
        const std::string party = core::new_uuid_v4(), entity = core::new_uuid_v4();
        home_board::testing::seed_past_guards(
            database(),
            "INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, display_name, "
            "created_operation_id, created_at) VALUES ('" + entity + "', '" + space + "', '" + case_ + "', '" + kind +
                "', '" + name + "', 'op', 'x');"
                "INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, party_entity_id, "
                "legal_role, assertion_status, user_locked, created_operation_id, created_at) VALUES ('" + party +
                "', '" + space + "', '" + case_ + "', 'proc', '" + entity + "', '被执行人', 'confirmed', 0, 'op', 'x')");
    }
    host_tools::ToolResult<Json> start() {
        // A copy is changed so that the base's run keeps its own scope. The case scope and the
        // bound lead action are both needed, or the capability refuses the question.
        connector_road::RunBinding binding = *run;
        binding.scope = connector_calls::CaseScope{space, lead_workspace_, case_};
        binding.lead_action_bound = true;
        LeadToolScope s;
        s.case_scope = true;
        s.case_file_id = case_;
        s.data_space_id = space;
        s.principal_id = principal;
        s.workspace_id = lead_workspace_;
        s.agent_run_id = run->run_id;
        s.session_id = session_id;
        // A new UUID for each call: the tool rejects a request id that is not a UUID and uses it
        // to find the run it started.
        s.request_id = core::new_uuid_v4();
        s.action = LeadToolAction::start;
        LeadToolEnv env;
        env.capability = connector_road::execution_lead_capability_call(road_host_over(registry, true), binding);
        env.clock = clock.get();
        host_tools::ToolCallContext ctx;
        ctx.database = std::make_shared<db::V5Database>(database());
        // This must equal case_file_id in the scope, or the tool refuses the call before any
        // research.
        ctx.case_id = case_;
        ctx.managed_state = &application_;
        auto out = execution_lead_research_tool(s, env)->call(Json::parse(R"({"action":"start"})"), ctx);
        if (!out) return std::unexpected(out.error());
        return Json::parse(out->content);
    }
    // Finds a candidate by display name. The reference points into the run passed in, so that run
    // must outlive it.
    static const Json& subject(const Json& run, std::string_view name) {
        for (const auto& s : run["candidates"])
            if (s["displayName"] == name) return s;
        // Static, so that the returned reference stays valid after the failure has been recorded.
        static const Json none;
        ADD_FAILURE() << "no subject " << name;
        return none;
    }

    std::string case_, lead_workspace_, lead_conversation_;
    commands::ManagedState application_;
    std::shared_ptr<commands::EventHub> pages_;
    // Guards heard_, which the subscriber writes and the first test reads.
    std::mutex heard_mu_;
    std::vector<std::string> heard_;
};

TEST_F(LeadRoad, TheRunsQuestionsGoOverTheRoadAndTheChangeIsAnnounced) {
    auto answer = start();
    ASSERT_TRUE(answer) << answer.error().text();
    const Json& run = (*answer)["run"];
    EXPECT_EQ(run["state"], "completed") << run.dump();
    EXPECT_EQ(subject(run, "甲公司")["identityState"], "confirmed");
    EXPECT_EQ(subject(run, "甲公司")["externalEntityId"], "E-JIA");
    EXPECT_EQ(subject(run, "乙公司")["expansionState"], "expanded");
    // Three calls in all: one search for 甲公司, then one summary for it and one for 乙公司, whose id
    // came with the first summary. The invocation count below must agree with this sum.
    EXPECT_EQ(fake.count("/rh_enterpriseSearch"), 1u);
    EXPECT_EQ(fake.count("/rh_enterpriseAggregationSummary"), 2u);
    bool named = false;
    // Shows that the id confirmed by the search is what the summary question carries.
    for (const auto& seen : fake.seen())
        if (seen.path == "/rh_enterpriseAggregationSummary" && seen.query.find("id=E-JIA") != std::string::npos) named = true;
    EXPECT_TRUE(named);
    EXPECT_EQ(count("SELECT COUNT(*) FROM connector_invocations WHERE run_id = '" + run_id + "'"), 3);
    std::lock_guard g(heard_mu_);
    // The number of steps that announce an execution change is left open, so this is a lower
    // bound. The artifacts line is exact because one run saves one report.
    EXPECT_GE(std::count(heard_.begin(), heard_.end(), "workbench-event case-data-changed execution"), 2)
        << ::testing::PrintToString(heard_);
    EXPECT_EQ(std::count(heard_.begin(), heard_.end(), "workbench-event case-data-changed artifacts"), 1);
}

TEST_F(LeadRoad, AServiceFailureMakesThePartialRunWithItsMarker) {
    // 乙公司 is known only from a summary, so 甲公司 is the one subject that can be expanded here. The
    // three queued answers cover up to three attempts at that single question.
    fake.script("/rh_enterpriseAggregationSummary", qm::testing::FakeYuandian::Scripted::status_only(503));
    fake.script("/rh_enterpriseAggregationSummary", qm::testing::FakeYuandian::Scripted::status_only(503));
    fake.script("/rh_enterpriseAggregationSummary", qm::testing::FakeYuandian::Scripted::status_only(503));
    auto answer = start();
    ASSERT_TRUE(answer) << answer.error().text();
    const Json& run = (*answer)["run"];
    // A failed question does not fail the tool call: the run ends as partial, and its marker says
    // that a failure is not proof that there is no property.
    EXPECT_EQ(run["state"], "partial") << run.dump();
    EXPECT_EQ(run["markers"], Json::array({"部分 Connector 查询失败；失败不等于没有财产或没有线索"}));
    EXPECT_EQ(subject(run, "甲公司")["expansionState"], "failed");
}

TEST_F(LeadRoad, ACallOverTheCreditLimitNeverReachesTheService) {
    // Set before start(). At 5 the search still goes out but the summary does not, so the service
    // sees one request and then none, and the run records one failure.
    settings.migrated->knowledge.yuandian_monthly_credit_limit = 5;
    auto answer = start();
    ASSERT_TRUE(answer) << answer.error().text();
    const Json& run = (*answer)["run"];
    EXPECT_EQ(run["state"], "partial") << run.dump();
    ASSERT_EQ(run["failures"].size(), 1u);
    EXPECT_EQ(run["failures"][0]["code"], "authorization_required");
    EXPECT_EQ(run["failures"][0]["message"], "元典积分阈值要求用户确认，本轮未发起外部调用");
    EXPECT_EQ(fake.count("/rh_enterpriseSearch"), 1u);
    EXPECT_EQ(fake.count("/rh_enterpriseAggregationSummary"), 0u);
}

// The enterprise questions open only for a run of a case whose workbench
// operation bound a lead action, and only the two enterprise tools; every
// refusal is made before anything leaves.
TEST_F(LeadRoad, TheEnterpriseQuestionsOpenOnlyForAGovernedLeadRunOfACase) {
    connector_road::RunBinding governed = *run;
    governed.scope = connector_calls::CaseScope{space, lead_workspace_, case_};
    governed.lead_action_bound = true;
    // Differs from the governed binding in the flag alone, so a refusal can have no other cause.
    connector_road::RunBinding unbound = governed;
    unbound.lead_action_bound = false;
    // Built from the base's run, not from the governed copy, so it has the lead action but not the
    // case scope.
    connector_road::RunBinding caseless = *run;
    caseless.lead_action_bound = true;
    struct Case {
        std::string name;
        std::optional<connector_road::RunBinding> binding;
        std::string tool, refusal;
    };
    // The rows also fix the order of the checks: case scope, then lead action, then tool name. The
    // fourth row breaks two rules, with no lead action and search_laws, and must get the lead
    // action refusal.
    const std::vector<Case> cases = {
        {"no run", std::nullopt, "enterprise_search", "execution lead enterprise capability requires case scope"},
        {"no case", caseless, "enterprise_search", "execution lead enterprise capability requires case scope"},
        {"no lead action", unbound, "enterprise_search",
         "execution lead enterprise capability requires governed lead action"},
        {"no lead action, another tool", unbound, "search_laws",
         "execution lead enterprise capability requires governed lead action"},
        {"another tool", governed, "search_laws", "execution lead enterprise capability is not allowed"},
    };
    host_tools::ToolCallContext ctx;
    ctx.case_id = case_;
    for (const auto& c : cases) {
        auto call = connector_road::execution_lead_capability_call(road_host_over(registry, true), c.binding);
        auto out = call(c.tool, Json{{"name", "甲公司"}, {"top_k", 10}}, ctx);
        ASSERT_FALSE(out) << c.name;
        // The refusal is the outer string error of the call, not a tool error inside a result.
        EXPECT_EQ(out.error(), c.refusal) << c.name;
    }
    // Checked after the whole loop, so a single refused search that got out would show here.
    EXPECT_EQ(fake.count("/rh_enterpriseSearch"), 0u);
    // Bound, the same question goes out.
    auto call = connector_road::execution_lead_capability_call(road_host_over(registry, true), governed);
    auto out = call("enterprise_search", Json{{"name", "甲公司"}, {"top_k", 10}}, ctx);
    // This looks at the outer result, meaning that the call was let through; the count below
    // proves that it reached the service.
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(fake.count("/rh_enterpriseSearch"), 1u);
}

}  // namespace
}  // namespace qm::execution_leads
