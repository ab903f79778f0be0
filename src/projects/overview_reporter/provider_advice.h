// What the user is told about a provider's refusal, and how a headless run
// that failed is reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_run/agent_run.h"
#include "projects/overview_reporter/reporter_model.h"

namespace qm::overview_reporter {

enum class ProviderFamily { Zhipu, ChatGptSubscription, Other, Unknown };
ProviderFamily classify_provider_family(const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& custom_base_url);
// The Zhipu plan class 0..5 of a provider error code; none for other families.
std::optional<int> classify_zhipu_plan_code(std::string_view code, ProviderFamily family);
// What the user is told about a provider's refusal; none when there is no advice.
std::optional<std::string> provider_error_user_message(uint16_t status, std::string_view code, ProviderFamily family);
// The code that begins the refill round's exit-gate failure.
inline constexpr std::string_view kRefillFailedCode = "case_overview_projection_refill_failed";
// How a headless run that the runtime ended with a failure is reported: a
// runtime process that died (`runtime_exited`, marked where the run ended)
// is transient (503), every other end 502; a provider's refusal is told as
// what to do about it, with the HTTP status.
// `provider_id` is the frozen provider, `custom_base_url` the user-defined
// endpoint's base URL.
// `text` is the failure's display text; a provider's refusal carries its
// HTTP status and error code (0 and empty otherwise).
ReporterRunError headless_run_failure(std::string_view text, bool runtime_exited, uint16_t refusal_status,
                                      std::string_view refusal_code, const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url);
ReporterRunError headless_run_failure(const agent_run::AgentLlmError& error,
                                      const std::optional<std::string>& provider_id,
                                      const std::optional<std::string>& custom_base_url);

}  // namespace qm::overview_reporter
