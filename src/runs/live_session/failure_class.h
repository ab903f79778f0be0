// The stable class of a failed turn, its details and log line, the
// provider families and their plan limits, the lawyer's sentence for a
// provider's refusal, and the diagnostic event stored with a failed run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent_store/run_events.h"
#include "runs/live_session/live_session.h"

namespace qm::live_session {

// The stable class of a failed turn; its name is the reason code of logs
// and events.
enum class RunFailureClass : std::uint16_t {
    ProviderHttp = 0,
    ProviderQuotaExhausted = 1,
    RuntimeUnavailable = 2,
    ProviderConnectionFailed = 3,
    ProviderFirstEventTimeout = 4,
    ProviderCertificateFailed = 5,
    ModelOutputTruncated = 6,
    DuplicateCompactionBoundary = 7,
    RunSettlementStalled = 8,
    HostPersistenceFailed = 9,
    UserInputRequestPersistFailed = 10,
    TurnLimitFuse = 11,
    OverviewIdleSpin = 12,
    RepeatedToolCallFuse = 13,
    ToolFailureFuse = 14,
    RuntimeBlockedBySecurity = 15,
    RuntimeCredentialStale = 16,
    SessionStateInvalid = 17,
    EmptyFinalResponse = 18,
    SidecarExitZero = 19,
    SidecarUnexpectedExit = 20,
};
inline constexpr std::uint16_t kNoRunFailureClass = 65535;
// "provider_http_<value>" for ProviderHttp.
std::string run_failure_class_name(RunFailureClass c, std::uint16_t value = 0);

struct RunFailureClassification {
    RunFailureClass failure_class = RunFailureClass::RuntimeUnavailable;
    std::uint16_t value = 0;  // the HTTP status of ProviderHttp
    std::optional<std::string> tool_ref, first_reason;  // a tool failure fuse only
};
enum class ProviderFamily : std::uint8_t { Zhipu = 0, ChatGptSubscription = 1, Other = 2, Unspecified = 3 };
enum class ProviderPlanLimit { BalanceExhausted, PlanExpired, PlanUsageLimit, PlanModelExcluded, FairUseLimit, PlanKeyMismatch };

std::optional<std::pair<RunFailureClass, std::uint16_t>> classify_run_failure(const LiveSessionError& error);
std::optional<RunFailureClassification> classify_run_failure_with_details(const LiveSessionError& error);
bool is_provider_quota_exhausted(std::uint16_t status, std::string_view code, ProviderFamily family);
std::optional<ProviderPlanLimit> classify_provider_plan_code(std::string_view code, ProviderFamily family);
// The usage page of the ChatGPT subscription; a refusal whose message
// names it comes from that plan.
inline constexpr std::string_view kChatGptUsagePage = "https://chatgpt.com/codex/settings/usage";
// One Chinese sentence for a provider's refusal: what is wrong and what to
// do; none for a refusal without advice.
std::optional<std::string> provider_error_user_message(std::uint16_t status, std::string_view code,
                                                       ProviderFamily family);
struct ToolFuseDetails {
    std::optional<std::string> tool_ref, first_reason;
};
ToolFuseDetails parse_tool_fuse_details(std::string_view text);
bool is_valid_tool_ref(std::string_view text);
// Sanitised, at most 500 characters (then "…"); none for a blank text or a
// JSON object.
std::optional<std::string> excerpt_failure_reason(std::string_view text);
std::string format_run_failure_log_line(std::string_view run_id,
                                        std::optional<std::pair<RunFailureClass, std::uint16_t>> failure_class,
                                        std::uint64_t elapsed_ms, std::string_view detail);

// The diagnostic "agent_step" event stored with a failed run:
// "run_failed:<reason code>", and for a tool failure fuse its tool and
// first reason.
agent_store::NewRunEvent build_run_failure_event(std::string_view session_id, const RunFailureClassification& c);

}  // namespace qm::live_session
