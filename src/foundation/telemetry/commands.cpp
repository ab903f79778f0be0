/*
 * Exposes two synchronous commands that feed telemetry from outside: one adds a use of a text key
 * to the counts, the other reports the outcome of an app update. Arguments that cannot be read
 * fail the call, while a readable but unknown key or status still answers null.
 */
#include "foundation/telemetry/commands.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::telemetry {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

void register_telemetry_commands(CommandTable& table) {
    table.add_sync("telemetry_count_feature", [](CommandCall& call) -> CommandAnswer {
        const auto key = QM_TRY(call.arg<std::string>("key"));
        // Reading the argument first means a missing key is refused even while telemetry is off;
        // returning here keeps counts and log untouched.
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
        // Stays empty when no duration was given, so the event then carries no bucket.
        std::optional<telemetry::PerformanceBucket> bucket;
        if (duration) bucket = telemetry::performance_bucket_for_millis(*duration);
        telemetry::record_telemetry_event(telemetry::TelemetryEvent::app_update(*status, bucket));
        return CommandAnswer::null();
    });
}

}  // namespace qm::telemetry
