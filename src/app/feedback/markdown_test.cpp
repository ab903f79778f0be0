/*
 * Checks the report as text: the tests fill in a small diagnostic bundle, render it and look for
 * exact Markdown fragments that must or must not appear. Most inputs pair a usable value with one
 * the report has to replace, shorten or drop, so the expected strings serve as the specification
 * of the wording and line breaks. A second group feeds runtime trace events through the cleaning
 * step directly, then renders the same events to check the table row built from them.
 */
#include "app/feedback/markdown.h"

#include <gtest/gtest.h>

#include "foundation/core/utf8.h"
#include "app/feedback/feedback_test_support.h"
#include "app/feedback/traces.h"

namespace qm::feedback {
namespace {

using testing::minimal_info;

bool has(const std::string& md, std::string_view part) { return md.find(part) != std::string::npos; }

// The short ID is derived from installation_id: braces go, letters become lower case and the first
// eight hex digits stay, so {0F8FAFC1-...} gives 0f8fafc1. The client_id_short in the bundle is
// ignored, and text that is no UUID yields the placeholder instead of a piece of itself. A blank
// description likewise gets its own placeholder.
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
    // A negative peer count stands for a failed read and must not be printed as a number.
    info.device_sync.peer_count = -1;
    info.device_sync.runtime_issue_category = "timeout";
    info.network_diagnostic.system_proxy_configured = false;
    info.feature_usage.kb_total_hits = 3;
    info.feature_usage.yuandian_total_calls = 1;
    diagnostics::BidRadarSettings radar;
    radar.enabled = true;
    // The budget is held in cents and shown in whole yuan: 12345 becomes 123.
    radar.min_budget_cents = 12345;
    info.bid_radar.settings = radar;
    // Backticks inside the value become plain quotes, since the report wraps it in a code span
    // that they would end early.
    info.bid_radar.errors = {"bad `x`"};
    info.recent_crashes = {"crash\n"};
    // Three rules in one entry: a level outside the known ones prints as unknown, a time that does
    // not parse prints as a question mark, and a long message is cut, so that l13 of its fourteen
    // lines is gone.
    info.console_errors = {{"fatal", "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12\nl13\nl14", "yesterday"}};
    // A blank case type drops its whole line rather than printing an empty value, and the bare
    // "id" must not appear as a list item either.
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
    // A backend name the report does not recognise is replaced, not echoed, while the recognised
    // one above is printed as given.
    info.settings_snapshot.cloud_llm_backend = "openai";
    EXPECT_TRUE(has(render_feedback_markdown(info, "x"), "(实际后端:[REDACTED])"));
}

// The hit rate is a whole percent, ties going to the even one.
TEST(FeedbackMarkdown, HitRateIsRoundedToTheEvenWholePercent) {
    struct Case {
        std::int64_t hits, calls;
        std::string line;
    };
    // The rate is hits / (hits + calls). The first two rows pin the ties: 1 of 8 is 12.5 and goes
    // down to 12, 3 of 8 is 37.5 and goes up to 38. With no hits and no calls there is nothing to
    // divide by, so the rate is left off the line.
    const Case cases[] = {
        {1, 7, "- 本地 KB 命中 **1** 次 vs 元典 API 调用 **7** 次 · 命中率 12%\n"},    // 12.5
        {3, 5, "- 本地 KB 命中 **3** 次 vs 元典 API 调用 **5** 次 · 命中率 38%\n"},    // 37.5
        {1, 2, "- 本地 KB 命中 **1** 次 vs 元典 API 调用 **2** 次 · 命中率 33%\n"},    // 33.3
        {2, 1, "- 本地 KB 命中 **2** 次 vs 元典 API 调用 **1** 次 · 命中率 67%\n"},    // 66.7
        {1, 199, "- 本地 KB 命中 **1** 次 vs 元典 API 调用 **199** 次 · 命中率 0%\n"}, // 0.5
        {0, 0, "- 本地 KB 命中 **0** 次 vs 元典 API 调用 **0** 次\n"},
    };
    for (const auto& c : cases) {
        auto info = minimal_info();
        info.feature_usage.kb_total_hits = c.hits;
        info.feature_usage.yuandian_total_calls = c.calls;
        const auto md = render_feedback_markdown(info, "x");
        EXPECT_TRUE(has(md, c.line)) << c.hits << "/" << c.calls << "\n" << md;
    }
}

// A log entry or console message that ends in a line feed gains no empty
// line in the report.
TEST(FeedbackMarkdown, AFinalLineFeedAddsNoEmptyLine) {
    auto info = minimal_info();
    // The second message also shows that CRLF pairs come out as plain line feeds.
    info.console_errors = {{"error", "boom\n", std::nullopt}, {"warn", "a\r\nb\r\n", std::nullopt}};
    info.stderr_tail = {"tail line\n", "next"};
    info.key_log_lines = {"key\n\n"};
    const auto md = render_feedback_markdown(info, "x");
    EXPECT_TRUE(has(md, "- **[error]** ?\n  > boom\n- **[warn]** ?\n  > a\nb\n\n")) << md;
    EXPECT_TRUE(has(md, "```\ntail line\nnext\n```\n")) << md;
    EXPECT_TRUE(has(md, "```\nkey\n\n```\n")) << "only the final line feed is dropped\n" << md;
}

// The same key is planted in a path field and in the description, and a bearer token in the stderr
// tail, so the check covers free text from the user as well as values from the bundle.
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

namespace qm::feedback {
namespace {

// Builds an event the way the cleaning step receives it: the event name apart, the whole object as
// serialised JSON.
diagnostics::RuntimeTraceEvent trace(const core::Json& j) { return {j.value("event", ""), j.dump()}; }

TEST(FeedbackTraces, EventsAreCleanedForTheReport) {
    using core::Json;
    // Thirty letters in a row look too much like a key to be shown as a model name, so a reference
    // starting with ref: is expected in its place.
    const std::string long_letters(30, 'x');
    const Json started{{"event", "request_started"}, {"ts", "not a time"}, {"request_id", "run-1"}, {"surface", "case"},
                       {"runtime", "C:\\Program Files\\x"}, {"provider_id", "my-provider"}, {"model_id", long_letters},
                       {"model_api", "secret-api"}, {"platform", "windows"}, {"arch", "x86_64"}};
    const Json retry{{"event", "retry"}, {"ts", "2030-01-01T00:00:00+00:00"}, {"request_id", "run-1"},
                     {"error_message", std::string(10'000, 'e')}};
    std::vector<std::string> tail(50, "line");
    const Json finished{{"event", "request_finished"}, {"ts", "2030-01-01T00:00:01+00:00"}, {"request_id", "run-1"},
                        {"model_id", "deepseek-v4-pro"}, {"stderr_tail", tail}, {"retry_count", 1}, {"elapsed_ms", 1500}};
    const auto out = sanitize_runtime_traces_for_report({trace(started), trace(retry), trace(finished)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["ts"], "?");
    // Events of one run must stay linkable after cleaning: run-1 maps to the same twelve-character
    // reference in the first and last event, and the raw value does not reach the report.
    EXPECT_EQ(out[0]["request_id"], out[2]["request_id"]);
    EXPECT_EQ(out[0]["request_id"].get<std::string>().size(), 12u);
    EXPECT_EQ(out[0]["provider_id"], "my-provider");
    EXPECT_TRUE(out[0]["model_id"].get<std::string>().starts_with("ref:"));
    EXPECT_FALSE(out[0].contains("model_api"));
    EXPECT_EQ(out[0]["platform"], "windows");
    EXPECT_EQ(out[0]["runtime"], "[REDACTED]");
    EXPECT_EQ(core::count_scalars(out[1]["error_message"].get<std::string>()), 4000u);
    EXPECT_EQ(out[2]["model_id"], "deepseek-v4-pro");
    EXPECT_EQ(out[2]["stderr_tail"].size(), 32u);
    // A line one character over the limit is dropped whole, not shortened to fit.
    EXPECT_TRUE(redact_secret_lines({std::string(16'385, 'a')}, 32, 16'384).empty());

    auto info = testing::minimal_info();
    info.runtime_traces = {trace(started), trace(retry), trace(finished)};
    const auto md = render_feedback_markdown(info, "x");
    EXPECT_TRUE(has(md, "## Ru Zezaduv 诊断\n\n")) << md;
    // One table row is merged from the three events: the provider appears in the start event
    // alone, while the model, retry count and duration come from the finish event. 1500 ms prints
    // as 1.50 s.
    EXPECT_TRUE(has(md, "| 2030-01-01T00:00:01+00:00 | my-provider | deepseek-v4-pro | — | — | 1 次 | 1.50 s | 未记录 |\n")) << md;
    EXPECT_FALSE(has(md, "run-1"));
}

}  // namespace
}  // namespace qm::feedback
