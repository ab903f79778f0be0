// The proxy environment handed to the runtime.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

// HTTP_PROXY/HTTPS_PROXY (and NO_PROXY) for the runtime, from the setting
// `network_proxy_url` or the program's own proxy environment; never a
// user name or password (such an address is refused by the setting's rule).
std::vector<std::pair<std::string, std::string>> resolve_runtime_network_proxy();
std::vector<std::pair<std::string, std::string>> resolve_runtime_network_proxy(
    const std::expected<settings::Settings, std::string>& settings,
    const std::function<std::optional<std::string>(const char*)>& getenv);

}  // namespace qm::agent_runtime
