/*
 * Composes the telemetry backend from the base URL and client key in the settings, with the
 * built-in constants as fallback, and starts telemetry with it under the settings' variant and
 * installation id.
 */
#include "app/app/telemetry_setup.h"

#include "foundation/settings/v5_settings.h"

namespace qm::app {

namespace {
// The build carries no backend of its own: without settings, nothing is sent.
constexpr std::string_view kBuiltinBackendBaseUrl = "";
constexpr std::string_view kBuiltinBackendClientKey = "";
}  // namespace

telemetry::TelemetryBackend telemetry_backend_from_settings(const settings::V5Settings& v5,
                                                           std::optional<std::string> network_proxy_url) {
    telemetry::TelemetryBackend backend;
    // The pointer to member tells endpoint_or which endpoint to read, so the same helper serves
    // the URL and the key, each with its own fallback.
    backend.base_url = settings::endpoint_or(v5, &settings::V5ServiceEndpoints::hosted_backend_base_url, kBuiltinBackendBaseUrl);
    backend.client_key = settings::endpoint_or(v5, &settings::V5ServiceEndpoints::hosted_backend_client_key, kBuiltinBackendClientKey);
    backend.network_proxy_url = std::move(network_proxy_url);
    return backend;
}

void start_telemetry_from_settings(const settings::V5Settings& v5, std::optional<std::string> network_proxy_url) {
    telemetry::start_telemetry(v5.variant, v5.installation_id, telemetry_backend_from_settings(v5, std::move(network_proxy_url)));
}

}  // namespace qm::app
