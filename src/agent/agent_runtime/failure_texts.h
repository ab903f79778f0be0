// The texts of a runtime failure and its origin and category.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

std::string describe_pi_process_exit(std::string_view text, std::optional<int> exit_code);
std::string describe_pi_provider_failure(std::string_view code, std::string_view message);
std::string append_settings_hint(const settings::Settings& settings, std::string text);
std::optional<std::uint16_t> find_http_error_status(std::string_view text);

// The failure origin and error category of a runtime failure.
struct PiFailureClass {
    std::string origin;    // "provider", "network", "pi_runtime", "protocol", "host_tool", "cancelled", "unknown"
    std::string category;  // "authentication", "rate_limit", "model_not_found", ...
};
PiFailureClass classify_pi_failure(std::string_view code, std::string_view message);

}  // namespace qm::agent_runtime
