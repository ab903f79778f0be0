// The start of telemetry from the settings at the end of start-up.
#pragma once

#include <optional>
#include <string>

#include "foundation/telemetry/telemetry.h"

namespace qm::settings {
struct V5Settings;
}

namespace qm::app {

// The backend of the settings' `service_endpoints` (base URL and client
// key); blank values leave telemetry off.
telemetry::TelemetryBackend telemetry_backend_from_settings(const settings::V5Settings& v5,
                                                           std::optional<std::string> network_proxy_url);
// start_telemetry with the variant, installation id and backend of the settings.
void start_telemetry_from_settings(const settings::V5Settings& v5, std::optional<std::string> network_proxy_url);

}  // namespace qm::app
