#include "app/command_registry.h"

#include "app/app_commands.h"
#include "desktop/opener.h"
#include "shell/construction_opportunity_commands.h"
#include "shell/export_identity_commands.h"
#include "shell/legal_query_confirm.h"
#include "shell/material_inventory_wiring.h"
#include "shell/analysis_jobs_wiring.h"
#include "shell/case_reads_wiring.h"
#include "shell/provider_signin_bridge.h"
#include "shell/small_shell_commands.h"
#include "shell/small_shell_commands_lookup.h"
#include "shell/transcription_commands.h"
#include "shell/credential_command_wiring.h"
#include "shell/credential_service_wiring.h"
#include "shell/db_command_wiring.h"
#include "shell/feedback_diagnostic_wiring.h"
#include "shell/settings_command_wiring.h"
#include "shell/shell_commands.h"
#include "shell/sticky_note_wiring.h"
#include "shell/telemetry_wiring.h"
#include "shell/update_wiring.h"

namespace qm::app {

void register_all_commands(shell::CommandTable& table) {
    shell::register_shell_commands(table);
    shell::register_settings_commands(table);
    shell::register_db_commands(table);
    shell::register_credential_commands(table);
    shell::register_credential_service_commands(table);
    shell::register_feedback_diagnostic_commands(table);
    register_app_commands(table);
    shell::register_provider_signin_commands(table);
    shell::register_transcription_commands(table, [](const std::filesystem::path& folder) {
        return desktop::open_path(folder);
    });
    shell::register_export_identity_commands(table);
    shell::register_construction_opportunity_commands(table);
    shell::register_legal_query_confirm_commands(table);
    shell::register_material_inventory_commands(table);
    shell::register_analysis_jobs_commands(table);
    shell::register_case_reads_commands(table);
    shell::register_small_shell_commands(table);
    shell::register_enforcement_lookup_progress_command(table);
    shell::register_sticky_note_commands(table);
    shell::register_update_commands(table);
    shell::register_telemetry_commands(table);
}

}  // namespace qm::app
