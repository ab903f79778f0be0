// The categories of a failed run and the texts it is told with: a
// provider's error code made safe, a runtime error, and the user's sentence
// for a loop error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_run/agent_run.h"

namespace qm::agent_run {

enum class RuntimeFailureCategory {
    authentication, quota, rate_limit, model_not_found, context_limit, provider_4xx, provider_5xx, dns, tls,
    timeout, connection_reset, runtime_unavailable, process_exit, protocol, tool, cancelled, execution,
    empty_response
};
// The trace's form ("provider4xx") and the activity label's ("provider_4xx").
std::string_view runtime_failure_category_trace_text(RuntimeFailureCategory category);
std::string_view runtime_failure_category_label(RuntimeFailureCategory category);

std::string sanitize_provider_error_code(std::uint16_t status, std::string_view code);
RuntimeFailureCategory classify_provider_error(std::uint16_t status, std::string_view code);
std::string failure_category_label(const std::optional<ap::PiProviderRejectionV1>& rejection, std::string_view code);
// The text of a runtime `error` without a provider rejection.
std::string runtime_error_text(std::string_view code, std::string_view message);
std::string agent_llm_error_user_message(const AgentLlmError& error);
std::string verification_error_user_message(const AgentLlmError& error);

}  // namespace qm::agent_run
