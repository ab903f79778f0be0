// The failure class of a turn's error, its log line and the tool fuse
// details, checked against the texts the runtime and the host produce.
#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "runs/live_session/failure_class.h"
#include "runs/live_session/live_session.h"

namespace qm::live_session {
namespace {

using E = LiveSessionError;

// An unclassified error becomes "none", so a table row can state "no class" as plain text. The
// second half of the pair is passed on because ProviderHttp needs it for its name: 429 gives
// "provider_http_429".
std::string reason_of(const LiveSessionError& e) {
    auto c = classify_run_failure(e);
    return c ? run_failure_class_name(c->first, c->second) : "none";
}

// The rows pin precedence as well as matching. The same fuse text gives no class as invalid input
// but a class as a failed operation, and a text holding both the tool fuse and the first-event
// timeout must come out as the fuse.
TEST(RunFailureClass, EachErrorGetsItsReasonCode) {
    struct Case {
        LiveSessionError error;
        std::string reason;
    };
    // Neighbouring rows mark the edges of a match. "os error 5" and "os error 13)" count as
    // blocked by security, "os error 50" does not, so the number must match whole. Exit code 0 has
    // its own class, while -1, x and a missing code share the unexpected exit. Status 402 means
    // quota whatever the code; at 429 the code decides, 1309 being quota and 1313 staying
    // provider_http_429.
    const std::vector<Case> cases = {
        {E::unavailable(), "runtime_unavailable"},
        {E::invalid_input("同一工具连续失败"), "none"},
        {E::operation_failed("同一工具连续失败 Provider 首事件超时"), "tool_failure_fuse"},
        {E::operation_failed("Pi 主路径重复调用保护已停止本轮"), "repeated_tool_call_fuse"},
        {E::operation_failed("Pi 主路径稳定性保险丝已停止本轮"), "turn_limit_fuse"},
        {E::operation_failed("overview_idle_spin"), "overview_idle_spin"},
        {E::operation_failed("x user_input_request_persist_failed"), "user_input_request_persist_failed"},
        {E::operation_failed("系统拒绝启动内置 AI 引擎"), "runtime_blocked_by_security"},
        {E::operation_failed("Ru Zezaduv 启动失败: os error 5"), "runtime_blocked_by_security"},
        {E::operation_failed("Ru Zezaduv 启动失败: os error 13)"), "runtime_blocked_by_security"},
        {E::operation_failed("Ru Zezaduv 启动失败: os error 50"), "runtime_unavailable"},
        {E::operation_failed("启动失败: os error 5"), "none"},
        {E::operation_failed("Ru Zezaduv Permission denied"), "runtime_blocked_by_security"},
        {E::operation_failed("Ru Zezaduv 启动或 Provider 首事件超时"), "provider_first_event_timeout"},
        {E::operation_failed("同一消息边界已存在 compaction"), "duplicate_compaction_boundary"},
        {E::operation_failed("Ru Zezaduv catalog 不可用: x"), "runtime_unavailable"},
        {E::operation_failed("握手超时"), "runtime_unavailable"},
        {E::operation_failed("Host 冻结的已验证运行凭据已失效或 revision 已变化"), "runtime_credential_stale"},
        {E::operation_failed("Pi start input revision 不一致"), "session_state_invalid"},
        {E::operation_failed("达到模型输出长度上限"), "model_output_truncated"},
        {E::operation_failed("empty_final_response"), "empty_final_response"},
        {E::operation_failed("certificate verification failed"), "provider_certificate_failed"},
        {E::operation_failed("error sending request for url"), "provider_connection_failed"},
        {E::operation_failed("Pi Sidecar 意外退出 exit code 0"), "sidecar_exit_zero"},
        {E::operation_failed("Pi Sidecar 意外退出 exit code -1"), "sidecar_unexpected_exit"},
        {E::operation_failed("Pi Sidecar 意外退出 exit code x"), "sidecar_unexpected_exit"},
        {E::operation_failed("Pi Sidecar 意外退出"), "sidecar_unexpected_exit"},
        {E::operation_failed("Pi Sidecar"), "none"},
        {E::operation_failed("别的错误"), "none"},
        {E::provider_rejected(402, "whatever", "m", false), "provider_quota_exhausted"},
        {E::provider_rejected(429, "1313", "m", true), "provider_http_429"},
        {E::provider_rejected(429, "1309", "m", true), "provider_quota_exhausted"},
        {E::provider_rejected(429, "rate_limited", "m", true), "provider_http_429"},
        {E::provider_rejected(403, "Insufficient_Balance", "m", false), "provider_quota_exhausted"},
        {E::provider_rejected(400, "bad_request", "m", false), "provider_http_400"},
        {E::provider_rejected(503, "overloaded", "m", true), "provider_http_503"},
        {E::provider_rejected(302, "quota", "m", false), "none"},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the error's text identifies the row
    // that failed.
    for (const auto& c : cases) EXPECT_EQ(reason_of(c.error), c.reason) << c.error.text();
}

TEST(RunFailureClass, PlanCodesDependOnTheProviderFamily) {
    // Code 1113 means an exhausted balance only when the family is known to be Zhipu; the next
    // line expects nothing for it from an unspecified family.
    EXPECT_EQ(classify_provider_plan_code("1113", ProviderFamily::Zhipu), ProviderPlanLimit::BalanceExhausted);
    EXPECT_EQ(classify_provider_plan_code("1113", ProviderFamily::Unspecified), std::nullopt);
    // Surrounding blanks and a leading plus sign do not hide the number 1318, and this code is
    // accepted without a known family.
    EXPECT_EQ(classify_provider_plan_code(" +1318 ", ProviderFamily::Unspecified), ProviderPlanLimit::PlanUsageLimit);
    EXPECT_EQ(classify_provider_plan_code("1314", ProviderFamily::Other), std::nullopt);
    // 70000 is above 65535, the largest 16-bit number, and must give no limit rather than wrap
    // round to 4464.
    EXPECT_EQ(classify_provider_plan_code("70000", ProviderFamily::Unspecified), std::nullopt);
    EXPECT_FALSE(is_provider_quota_exhausted(429, "1313", ProviderFamily::Zhipu));
    EXPECT_TRUE(is_provider_quota_exhausted(429, "1113", ProviderFamily::Zhipu));
}

TEST(RunFailureClass, ToolFuseDetailsComeFromTheText) {
    // The full-width semicolon ends the tool name, and the reason is what follows the "首次原因："
    // label.
    auto d = classify_run_failure_with_details(
        E::operation_failed("同一工具连续失败 tool=search_laws；首次原因：网络超时"));
    // ASSERT rather than EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->tool_ref, "search_laws");
    EXPECT_EQ(d->first_reason, "网络超时");
    // The two details are independent: a reason that is a JSON object is dropped while the tool
    // name before it is kept.
    auto json_reason = parse_tool_fuse_details("tool=read_doc 首次；首次原因：{\"a\":1}");
    EXPECT_EQ(json_reason.tool_ref, "read_doc");
    EXPECT_EQ(json_reason.first_reason, std::nullopt);
    EXPECT_EQ(parse_tool_fuse_details("tool=查法条；首次原因：x").tool_ref, std::nullopt);
    EXPECT_FALSE(classify_run_failure_with_details(E::invalid_input("x")));
    // One character over the limit: 501 become 500 and the ellipsis, which is not counted in the
    // 500.
    EXPECT_EQ(excerpt_failure_reason(std::string(501, 'a')), std::string(500, 'a') + "…");
}

TEST(RunFailureClass, LogLineCutsTheDetail) {
    const auto cls = classify_run_failure(E::provider_rejected(503, "x", "m", true));
    // Exactly 240 characters of detail pass uncut; the 241 of the second call are cut to 240 with
    // an ellipsis. The run id appears only as its short digest, and a missing class is written as
    // "unclassified".
    EXPECT_EQ(format_run_failure_log_line("run-1", cls, 42, std::string(240, 'd')),
              "[run-failure] run_ref=" + base::short_digest8("run-1") + " reason_code=provider_http_503 elapsed_ms=42 detail=" +
                  std::string(240, 'd'));
    EXPECT_EQ(format_run_failure_log_line("run-1", std::nullopt, 0, std::string(241, 'd')),
              "[run-failure] run_ref=" + base::short_digest8("run-1") + " reason_code=unclassified elapsed_ms=0 detail=" +
                  std::string(240, 'd') + "…");
}

}  // namespace
}  // namespace qm::live_session
