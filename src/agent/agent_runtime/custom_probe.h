// The probe of the custom endpoint and its stored result.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

struct ProbeStatus {
    bool ok = false;
    bool listing_available = false;
    std::string failure;
};
ProbeStatus classify_probe_status(int status, std::string_view body);
std::string describe_request_error(std::string_view endpoint, std::string_view error_text);
std::optional<std::string> tool_capability_warning(bool reached, bool tools_seen, std::string_view model_id);

struct CustomProbeResult {
    std::string profile_id, endpoint, model_id;
    bool reached = false;
    bool supports_tools = false, supports_strict_schema = false, supports_stream_usage = false;
    std::optional<std::uint64_t> context_window;
    std::string probed_at;
    std::optional<std::string> box_profile;
    std::vector<settings::AgentModelEntry> models;
};
// The endpoint's capability probe for the profile; never fails (a feature
// not seen is false, a list value not read is absent).
CustomProbeResult probe_custom_llm_capabilities(std::string_view endpoint, std::string_view api_key,
                                                std::string_view model_id, std::string_view profile_id);
// Stores the probe when it belongs to the active profile, endpoint and model.
std::expected<void, std::string> persist_custom_probe_result(const CustomProbeResult& probe);

}  // namespace qm::agent_runtime
