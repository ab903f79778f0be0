// The model asks the knowledge-base maintenance tool for a tidy plan: our
// runtime process runs the call against the fake model, the plan and its
// standards reach the model, and nothing in the base moves.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_host/agent_host.h"
#include "agent/agent_host/case_run_test_support.h"
#include "tools/kb_tools/kb_web_capture.h"
#include "foundation/core/fs.h"
#include "fakes/chat_completions_fake.h"
#include "fs_test_support.h"
#include "law/local_kb/tidy_scan.h"

namespace qm::agent_host {
namespace {

namespace fs = std::filesystem;
namespace ar = agent_run;
using core::Json;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

// The plan is read back from what the model was sent in its second request, not from the tool's
// return value, so the whole way through the runtime is covered.
TEST(KbTidyRun, ThePlanAndItsStandardsReachTheModelAndNothingMoves) {
    qm::testing::TempDir dir;
    const fs::path root = dir.path() / "kb";
    // The three files are chosen so the plan holds one move, one skipped entry and one law
    // finding; another file here changes those counts.
    qm::testing::write_file(root / "散落文稿.md", "一篇文稿");
    qm::testing::write_file(root / "AGENTS.md", "# rules");
    qm::testing::write_file(root / "raw/notes/中华人民共和国民法典.md", "无头正文");

    FakeChatCompletions fake;
    // Each scripted answer serves one model request: first the tool call, then the closing reply,
    // hence two requests below.
    fake.script(FakeAnswer::call("call-1", "save_local_kb_material", R"({"action":"plan_normalize"})"));
    fake.script(FakeAnswer::say({"已列出整理计划，等您确认。"}));
    auto host = std::make_shared<RunToolHost>();
    host->tools.push_back(kb_tools::save_local_kb_material_tool(kb_tools::KbToolEnv{true, root, nullptr, {}}));
    auto events = std::make_shared<ar::RunEventChannel>();
    ar::RunController controller;
    auto outcome = ar::drive_pi_sidecar_run(testing::fake_model_case_run_request(
        QM_RUNTIME_EXE, fake.base_url(), host, events, controller, [](const auto&) {}, "整理一下知识库"));
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_EQ(outcome->tool_results.size(), 1u);
    EXPECT_TRUE(outcome->tool_results[0].success) << outcome->tool_results[0].error_message.value_or("");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::optional<Json> plan;
    // A tool message's content may be a string or structured JSON; the latter is dumped first so
    // both go through the same parser.
    for (const auto& m : requests[1].body["messages"])
        if (m.value("role", "") == "tool") {
            auto parsed = core::parse_json(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
            if (parsed) plan = std::move(*parsed);
        }
    // A plan that is absent or not an object stops the test before the lookups below, and the
    // request body is printed.
    ASSERT_TRUE(plan.has_value() && plan->is_object()) << requests[1].body.dump();
    EXPECT_EQ((*plan)["confirmed"], false);
    EXPECT_EQ((*plan)["standards_note"], std::string(local_kb::kKbTidyStandards));
    ASSERT_EQ((*plan)["items"].size(), 1u);
    EXPECT_EQ((*plan)["items"][0]["to"], "raw/notes/[参考文章] 散落文稿.md");
    EXPECT_EQ((*plan)["skipped"], 1);
    ASSERT_EQ((*plan)["law_review"].size(), 1u);
    EXPECT_EQ((*plan)["law_review"][0]["issue"], "missing_validity_metadata");

    // The disk itself is checked: the draft is still at its old place and nothing was created at
    // the target.
    EXPECT_TRUE(fs::exists(root / "散落文稿.md"));
    EXPECT_FALSE(fs::exists(root / "raw/notes/[参考文章] 散落文稿.md"));
}

}  // namespace
}  // namespace qm::agent_host
