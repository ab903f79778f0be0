#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_tools/tool_definitions.h"
#include "cross_review/review_progress.h"
#include "execution_tools/execution_tools.h"
#include "host_tools/host_tools.h"

namespace qm::execution_tools {
namespace {

using core::Json;

TEST(Definitions, ExecutionReportToolsFollowTheRun) {
    struct Case {
        std::string tool;
        Json args;
        bool fits;
    };
    auto leads = execution_report_tools({"leads", true, true, std::string("draft-1")});
    auto plain = execution_report_tools({"report", false, false, std::nullopt});
    ASSERT_EQ(leads.size(), 4u);
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_TRUE(host_tools::find_tool_by_name(leads, "save_execution_report_correction")->mutates());
    EXPECT_EQ(host_tools::find_tool_by_name(leads, "save_artifact"), nullptr);
    EXPECT_EQ(host_tools::find_tool_by_name(plain, "read_artifact"), nullptr);
    const std::vector<std::pair<const host_tools::ToolSet*, Case>> cases = {
        {&leads, {"get_execution_workspace_context", Json{{"section", "leads"}}, true}},
        {&leads, {"get_execution_workspace_context", Json{{"section", "report"}}, false}},
        {&leads, {"save_execution_report_correction",
                  Json{{"title", "执行线索核验报告"}, {"expected_revision", 2},
                       {"changes", Json::array({Json{{"find", "旧"}, {"replace", ""}}})}}, true}},
        {&leads, {"save_execution_report_correction",
                  Json{{"title", "执行线索核验报告"}, {"expected_revision", 1}, {"changes", Json::array({Json{{"find", "旧"}, {"replace", ""}}})}}, false}},
        {&leads, {"save_execution_report_correction",
                  Json{{"title", "执行线索核验报告"}, {"expected_revision", 2}, {"content_md", "x"},
                       {"changes", Json::array({Json{{"find", "旧"}, {"replace", ""}}})}}, false}},
        {&leads, {"read_artifact", Json{{"document_id", "draft-2"}}, false}},
        {&plain, {"save_artifact", Json{{"title", "执行工作报告"}, {"content_md", "正文"}}, true}},
        {&plain, {"save_artifact", Json{{"title", "执行线索核验报告"}, {"content_md", "正文"}}, false}},
        {&plain, {"submit_execution_board_projection", Json{{"board", Json{{"申请执行人", nullptr}}}, {"zero_reason", nullptr}}, true}},
        {&plain, {"submit_execution_board_projection", Json{{"board", Json{{"申请执行人", 5}}}}, false}},
    };
    for (const auto& [set, c] : cases) {
        auto* tool = host_tools::find_tool_by_name(*set, c.tool);
        ASSERT_TRUE(tool) << c.tool;
        const auto problem = agent_tools::check_arguments_against_schema(tool->input_schema(), c.args);
        EXPECT_EQ(!problem.has_value(), c.fits) << c.tool << " " << c.args.dump() << " " << problem.value_or("");
    }
    using P = cross_review::AdversarialReviewProgress;
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::tool_used, "web_search"}), "审查中 · 正在查阅材料");
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::tool_used, "list_case_docs"}), "审查中 · 正在翻看材料清单");
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::model_known, "k3"}), "审查中 · 模型 k3");
}

}  // namespace
}  // namespace qm::execution_tools
