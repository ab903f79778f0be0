#include "feedback/markdown.h"

#include <gtest/gtest.h>

#include "feedback/feedback_test_support.h"

namespace qm::feedback {
namespace {

using testing::minimal_info;

bool has(const std::string& md, std::string_view part) { return md.find(part) != std::string::npos; }

TEST(FeedbackMarkdown, PseudonymousIdComesFromTheInstallationId) {
    auto info = minimal_info();
    info.installation_id = "{0F8FAFC1-0000-4000-8000-00000000000A}";
    info.client_id_short = "given";
    auto md = render_feedback_markdown(info, "  有问题  ");
    EXPECT_TRUE(has(md, "**伪匿名安装 ID**:`0f8fafc1`\n"));
    EXPECT_FALSE(has(md, "given"));
    EXPECT_TRUE(has(md, "## 用户描述\n\n有问题\n\n"));
    info.installation_id = "not-a-uuid";
    md = render_feedback_markdown(info, " ");
    EXPECT_TRUE(has(md, "**伪匿名安装 ID**:`(不可用)`\n"));
    EXPECT_TRUE(has(md, "## 用户描述\n\n(用户未填写)\n"));
}

TEST(FeedbackMarkdown, SectionsFollowTheBundle) {
    auto info = minimal_info();
    info.settings_snapshot.cloud_llm_backend = "deepseek";
    info.device_sync.peer_count = -1;
    info.device_sync.runtime_issue_category = "timeout";
    info.network_diagnostic.system_proxy_configured = false;
    info.feature_usage.kb_total_hits = 3;
    info.feature_usage.yuandian_total_calls = 1;
    diagnostics::BidRadarSettings radar;
    radar.enabled = true;
    radar.min_budget_cents = 12345;
    info.bid_radar.settings = radar;
    info.bid_radar.errors = {"bad `x`"};
    info.recent_crashes = {"crash\n"};
    info.console_errors = {{"fatal", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12\nl13\nl14", "yesterday"}};
    info.context = diagnostics::FeedbackContext{std::string("case_page"), std::string("  "), std::string("id"),
                                                std::nullopt, std::nullopt};
    const auto md = render_feedback_markdown(info, "x");
    EXPECT_TRUE(has(md, "- LLM 后端:**云端(DeepSeek / MinerU)**(实际后端:deepseek)\n"));
    EXPECT_TRUE(has(md, "- 其他已配对设备数:未能读取\n"));
    EXPECT_TRUE(has(md, "- 运行错误原因码:未记录或未能读取\n\n"));
    EXPECT_TRUE(has(md, "- 系统代理/PAC: 否（仅记录启用状态，未分项）\n"));
    EXPECT_TRUE(has(md, "- 本地 KB 命中 **3** 次 vs 元典 API 调用 **1** 次 · 命中率 75%\n"));
    EXPECT_TRUE(has(md, "- 排除词 **0** 条 · 最低预算:123 元\n"));
    EXPECT_TRUE(has(md, "- 读取失败:`bad 'x'`\n"));
    EXPECT_TRUE(has(md, "```\ncrash\n```\n\n"));
    EXPECT_TRUE(has(md, "- **[unknown]** ?\n  > l1\nl2"));
    EXPECT_FALSE(has(md, "l13"));
    EXPECT_TRUE(has(md, "## 发生位置\n\n- 页面:case_page\n\n"));
    EXPECT_FALSE(has(md, "案件类型"));
    EXPECT_FALSE(has(md, "- id"));
    info.settings_snapshot.cloud_llm_backend = "openai";
    EXPECT_TRUE(has(render_feedback_markdown(info, "x"), "(实际后端:[REDACTED])"));
}

TEST(FeedbackMarkdown, TheFinalPassRemovesSecrets) {
    auto info = minimal_info();
    info.system_info.data_dir = "/data sk-abcdefghijklmnopqrstuvwx0123";
    info.stderr_tail = {"token=Bearer abcdefghijklmnopqrstuvwxyz0123456789"};
    const auto md = render_feedback_markdown(info, "key sk-abcdefghijklmnopqrstuvwx0123");
    EXPECT_FALSE(has(md, "sk-abcdefghijklmnopqrstuvwx0123"));
    EXPECT_FALSE(has(md, "abcdefghijklmnopqrstuvwxyz0123456789"));
}

}  // namespace
}  // namespace qm::feedback
