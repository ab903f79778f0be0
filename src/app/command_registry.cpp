/*
 * Fills one command table by calling the register function of each module in turn. Nothing is kept
 * here between calls: the names and handlers come from the modules, and the table belongs to the
 * caller. A module that is to be reached through this table needs its include and its call here.
 */
#include "app/command_registry.h"

#include "app/app_commands.h"
#include "desktop/opener.h"
#include "shell/construction_opportunity_commands.h"
#include "shell/export_identity_commands.h"
#include "shell/legal_query_confirm.h"
#include "materials/commands.h"
#include "material_actions/commands.h"
#include "case_reads/commands.h"
#include "shell/provider_signin_bridge.h"
#include "shell/small_shell_commands.h"
#include "shell/small_shell_commands_lookup.h"
#include "shell/transcription_commands.h"
#include "credentials/commands.h"
#include "db/commands.h"
#include "diagnostics/commands.h"
#include "settings/commands.h"
#include "shell/shell_commands.h"
#include "sticky_notes/commands.h"
#include "telemetry/commands.h"
#include "updates/commands.h"
#include "window/window.h"

namespace qm::app {

// Changes the table in place and returns nothing, so a caller gets no result to check.
void register_all_commands(commands::CommandTable& table) {
    shell::register_shell_commands(table);
    settings::register_settings_commands(table);
    db::register_db_commands(table);
    credentials::register_credentials_commands(table);
    diagnostics::register_diagnostics_commands(table);
    register_app_commands(table);
    shell::register_provider_signin_commands(table);
    // Opening a folder is passed in as a function, so the transcription commands receive the
    // desktop opener from here, and the result of open_path goes back to them.
    shell::register_transcription_commands(table, [](const std::filesystem::path& folder) {
        return desktop::open_path(folder);
    });
    shell::register_export_identity_commands(table);
    shell::register_construction_opportunity_commands(table);
    shell::register_legal_query_confirm_commands(table);
    materials::register_materials_commands(table);
    material_actions::register_material_actions_commands(table);
    case_reads::register_case_reads_commands(table);
    shell::register_small_shell_commands(table);
    shell::register_enforcement_lookup_progress_command(table);
    sticky_notes::register_sticky_notes_commands(table);
    updates::register_updates_commands(table);
    telemetry::register_telemetry_commands(table);
    window::register_window_commands(table);
}

}  // namespace qm::app
