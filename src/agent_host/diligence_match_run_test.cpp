// The checklist matcher's proposal tool as our runtime process calls it for
// the fake model: its strict schema reaches the model, and each refused
// proposal comes back to the model as the tool's error text.
#include <gtest/gtest.h>

#include "agent_host/agent_host.h"
#include "agent_host/case_run_test_support.h"
#include "db/business_db_test_support.h"
#include "diligence_projects/diligence_projects.h"
#include "fakes/chat_completions_fake.h"

namespace qm::agent_host {
namespace {

namespace ar = agent_run;
using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

TEST(DiligenceMatchRun, RefusedProposalsReachTheModelAsToolErrors) {
    struct Case {
        const char* name;
        Json arguments;
        const char* error;
    } cases[] = {
        {"confidence 1.5",
         {{"round_item_id", "item-1"}, {"source_view_id", "view-1"}, {"confidence", 1.5}, {"reason", "写明了"}},
         "参数错误:confidence 必须在 0 到 1 之间"},
        {"a sixth key",
         {{"round_item_id", "item-1"},
          {"source_view_id", "view-1"},
          {"confidence", 0.5},
          {"reason", "写明了"},
          {"disposition", "confirmed"}},
         "参数错误:尽调候选包含未授权字段"},
        {"a pair outside the batch",
         {{"round_item_id", "item-9"}, {"source_view_id", "view-9"}, {"confidence", 0.5}, {"reason", "写明了"}},
         "参数错误:候选不属于冻结 batch/ledger"},
    };
    for (const auto& c : cases) {
        FakeChatCompletions fake;
        fake.script(FakeAnswer::call("call-1", "propose_diligence_match", c.arguments.dump()));
        fake.script(FakeAnswer::say({"已提出候选。"}));
        auto host = std::make_shared<RunToolHost>();
        // A frozen batch whose one unit this run holds.
        std::map<diligence_projects::MatchUnitKey, diligence_projects::MatchUnit> units;
        units[{"item-1", "view-1"}] = {"ledger-1", "link-1", 1, 0};
        host->tools.push_back(std::make_unique<diligence_projects::DiligenceMatchProposalTool>(
            db::testing::shared_business_database(), "space", "principal", "case-1", "batch-1", "deepseek/deepseek-chat",
            std::move(units)));
        host->context.case_id = "case-1";
        auto events = std::make_shared<ar::RunEventChannel>();
        ar::RunController controller;
        auto request = testing::fake_model_case_run_request(QM_RUNTIME_EXE, fake.base_url(), host, events, controller,
                                                            [](const auto&) {}, R"({"task":"match"})");
        request.allow_empty_reply = true;
        auto outcome = ar::drive_pi_sidecar_run(std::move(request));
        ASSERT_TRUE(outcome) << c.name << ": " << outcome.error().text();
        ASSERT_EQ(outcome->tool_results.size(), 1u) << c.name;
        EXPECT_FALSE(outcome->tool_results[0].success) << c.name;

        const auto requests = fake.requests();
        ASSERT_EQ(requests.size(), 2u) << c.name;
        const auto& parameters = requests[0].body["tools"][0]["function"]["parameters"];
        EXPECT_EQ(parameters["additionalProperties"], false) << c.name;
        EXPECT_EQ(parameters["required"], Json::array({"round_item_id", "source_view_id", "confidence", "reason"}))
            << c.name;
        std::string seen;
        for (const auto& m : requests[1].body["messages"])
            if (m.value("role", "") == "tool") seen = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
        EXPECT_NE(seen.find(c.error), std::string::npos) << c.name << ": " << seen;
    }
}

}  // namespace
}  // namespace qm::agent_host
