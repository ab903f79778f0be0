#include "shell/telemetry_wiring.h"

#include "base/diagnostic_log.h"
#include "settings/v5_settings.h"

namespace qm::shell {

namespace {
// The build carries no backend of its own: without settings, nothing is sent.
constexpr std::string_view kBuiltinBackendBaseUrl = "";
constexpr std::string_view kBuiltinBackendClientKey = "";
}  // namespace

telemetry::TelemetryBackend telemetry_backend_from_settings(const settings::V5Settings& v5,
                                                           std::optional<std::string> network_proxy_url) {
    telemetry::TelemetryBackend backend;
    backend.base_url = settings::endpoint_or(v5, &settings::V5ServiceEndpoints::hosted_backend_base_url, kBuiltinBackendBaseUrl);
    backend.client_key = settings::endpoint_or(v5, &settings::V5ServiceEndpoints::hosted_backend_client_key, kBuiltinBackendClientKey);
    backend.network_proxy_url = std::move(network_proxy_url);
    return backend;
}

void start_telemetry_from_settings(const settings::V5Settings& v5, std::optional<std::string> network_proxy_url) {
    telemetry::start_telemetry(v5.variant, v5.installation_id, telemetry_backend_from_settings(v5, std::move(network_proxy_url)));
}

void register_telemetry_commands(CommandTable& table) {
    table.add_sync("telemetry_count_feature", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("key"));
        if (!telemetry::telemetry_started()) return CommandAnswer::null();
        if (!telemetry::count_feature(key))
            base::append_diagnostic_log_line("[telemetry] operation=count_feature dropped:unknown_key");
        return CommandAnswer::null();
    });
    table.add_sync("telemetry_record_app_update", [](CommandCall& call) -> CommandAnswer {
        const auto status_text = QM_TRY(call.arg<std::string>("status"));
        const auto duration = QM_TRY(call.opt_arg<std::uint64_t>("durationMs"));
        const auto status = telemetry::parse_app_update_status(status_text);
        if (!status) return CommandAnswer::null();
        std::optional<telemetry::PerformanceBucket> bucket;
        if (duration) bucket = telemetry::performance_bucket_for_millis(*duration);
        telemetry::record_telemetry_event(telemetry::TelemetryEvent::app_update(*status, bucket));
        return CommandAnswer::null();
    });
}

}  // namespace qm::shell
