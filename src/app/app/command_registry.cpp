/*
 * Fills the program's one command table by running a fixed list of registration functions over it.
 * The list is a constant array of function pointers, and register_all_commands walks it once from
 * front to back, handing the same table to each entry. Where a registration needs something
 * besides the table, such as ledger reads, learned templates or a token budget, a small lambda in
 * the array supplies it, so modules are joined to each other here. Registering stores handlers
 * under their names; the handlers themselves run later, when a command is called.
 */
#include "app/app/command_registry.h"

#include "app/app/app_commands.h"
#include "channels/collaboration/commands.h"
#include "channels/team/commands.h"
#include "channels/mcp_server/mcp_server.h"
#include "workspace/assistant_style_profile/commands.h"
#include "desks/consultation/commands.h"
#include "tools/citation_preview/commands.h"
#include "tools/connector_road/commands.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "agent/agent_runtime/custom_model.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "desks/diligence_agent/access.h"
#include "app/verify/commands.h"
#include "casework/element_documents/element_documents.h"
#include "casework/pleadings_fill/pleadings_fill.h"
#include "agent/agent_store/agent_store.h"
#include "agent/run_control/run_control.h"
#include "assembly/run_contract/prompt_skin.h"
#include "assembly/run_contract/selection_rewrite.h"
#include "desks/decks/deck_refine.h"
#include "foundation/desktop/opener.h"
#include "enforcement/construction_intel/construction_intel.h"
#include "enforcement/bid_radar/commands.h"
#include "documents/export/export.h"
#include "case/extraction/extraction.h"
#include "agent/agent_tools/card_receipts.h"
#include "casework/appeal_deadline/appeal_deadline.h"
#include "casework/archive/archive.h"
#include "casework/archive_sorting/archive_sorting.h"
#include "desks/case_memory/commands.h"
#include "case/case_records/commands.h"
#include "enforcement/court_sms/commands.h"
#include "enforcement/express/commands.h"
#include "desks/ticktick/commands.h"
#include "projects/bankruptcy/collab_reads.h"
#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/team_share_commands.h"
#include "projects/bankruptcy/member_invite_commands.h"
#include "projects/bankruptcy/transfer_commands.h"
#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_reconcile.h"
#include "projects/bankruptcy/submissions/submission_review.h"
#include "projects/bankruptcy/submissions/own_tasks.h"
#include "app/app/feishu_bot_wiring.h"
#include "app/feedback/commands.h"
#include "app/app/feedback_wiring.h"
#include "app/recycle_bin/commands.h"
#include "casework/contract_review/commands.h"
#include "casework/contract_workbench/commands.h"
#include "case/global_search/global_search.h"
#include "case/schedule_review/commands.h"
#include "case/home_board/commands.h"
#include "documents/export_templates/commands.h"
#include "documents/export_templates/learned_docx.h"
#include "desks/reminders/commands.h"
#include "enforcement/execution_deadlines/commands.h"
#include "enforcement/execution_ledgers/commands.h"
#include "enforcement/execution_leads/commands.h"
#include "enforcement/execution_report/correction_prepare.h"
#include "casework/criminal_stages/commands.h"
#include "case/case_visual_workspace/case_visual_workspace.h"
#include "documents/legal_relation/commands.h"
#include "casework/master_timeline_export/master_timeline_export.h"
#include "desks/master_timeline/master_timeline.h"
#include "documents/timeline_chart/timeline_chart.h"
#include "casework/trial_confrontation/trial_confrontation.h"
#include "documents/previews/previews.h"
#include "app/app/execution_workspace_wiring.h"
#include "enforcement/execution_workspace/workspace_view.h"
#include "enforcement/execution_report/refill.h"
#include "law/yuandian/yuandian.h"
#include "law/law_db/commands.h"
#include "law/law_semantic/law_semantic.h"
#include "law/local_kb/commands.h"
#include "law/law_source/commands.h"
#include "tools/law_db_tools/commands.h"
#include "tools/legal_research/commands.h"
#include "tools/kb_curate/commands.h"
#include "models/llm_gateway/llm_gateway.h"
#include "case/materials/commands.h"
#include "case/material_access/material_access.h"
#include "case/material_actions/commands.h"
#include "workspace/case_import/case_import.h"
#include "case/case_detail/case_detail.h"
#include "projects/overview_projection/overview_projection.h"
#include "case/case_reads/commands.h"
#include "casework/independent_pi/commands.h"
#include "casework/office_tools/print_html_pdf.h"
#include "case/material_rescan/material_rescan.h"
#include "models/agent_models/agent_models.h"
#include "app/shell/small_shell_commands.h"
#include "enforcement/enforcement_lookup/enforcement_lookup.h"
#include "models/transcription/transcription.h"
#include "case/ocr/ocr.h"
#include "case/ocr_engines/ocr_engines.h"
#include "case/ocr_box_companion/ocr_box_companion.h"
#include "foundation/credentials/commands.h"
#include "foundation/db/commands.h"
#include "app/diagnostics/commands.h"
#include "law/drafting_catalog/drafting_catalog.h"
#include "tools/drafting_check/drafting_check.h"
#include "foundation/settings/commands.h"
#include "app/shell/shell_commands.h"
#include "case/sticky_notes/commands.h"
#include "desks/hearing/commands.h"
#include "models/assistant_memory/commands.h"
#include "models/skills/commands.h"
#include "foundation/telemetry/commands.h"
#include "foundation/updates/commands.h"
#include "app/window/window.h"
#include "workspace/workbench/ai_workspace_commands.h"
#include "workspace/workbench/artifact_commands.h"
#include "workspace/workbench/commands.h"
#include "workspace/workbench/folder_commands.h"
#include "workspace/workbench/report_chain.h"
#include "workspace/workbench/results_folder.h"
#include "workspace/workbench/save_commands.h"
#include "tools/web_recheck/commands.h"
#include "runs/workbench_messages/workbench_messages.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"
#include "workspace/workspace_attachments/commands.h"
#include "channels/firm_collab/commands.h"

namespace qm::app {

namespace {

// Every module's commands, in the order they are registered: a name a
// later module registers again is a conflict, and the first one is kept.
constexpr void (*kRegistrations[])(commands::CommandTable&) = {
    shell::register_shell_commands,
    settings::register_settings_commands,
    db::register_db_commands,
    credentials::register_credentials_commands,
    diagnostics::register_diagnostics_commands,
    register_app_commands,
    agent_models::register_agent_models_commands,
    agent_store::register_agent_store_commands,
    run_control::register_run_control_commands,
    workbench_messages::register_workbench_messages_commands,
    workbench_messages::register_execution_report_outcome_commands,
    execution_report::register_execution_board_refill_commands,
    [](commands::CommandTable& t) {
        // The array holds plain pointers to functions that take only the table, so a registration
        // with a second parameter can't be listed by its name. A lambda without captures converts
        // to such a pointer and adds the argument itself. execution_ledger_reads() is therefore
        // called while the table is being filled, not when the program's constants are set up. A
        // capture added here would stop the array from compiling.
        execution_workspace::register_execution_workspace_commands(t, execution_ledger_reads());
    },
    execution_report::register_execution_report_commands,
    workbench::register_workbench_commands,
    workbench::register_workbench_folder_commands,
    workspace_attachments::register_workspace_attachments_commands,
    workspace_attachments::register_workspace_attachment_recognition_commands,
    workbench::register_workbench_artifact_commands,
    workbench::register_ai_workspace_commands,
    assistant_style_profile::register_assistant_style_profile_commands,
    workbench::register_workbench_results_folder_commands,
    workbench_snapshot::register_workbench_snapshot_commands,
    [](commands::CommandTable& t) {
        // The report chain gets its learned templates from the same function as the export
        // commands further down, so both have a route for template ids that start with "custom:".
        // The registry test sends "custom:a:b" to export_workbench_document and expects the text
        // that the id is invalid, which shows that the id was judged rather than refused for want
        // of a route.
        workbench::register_workbench_report_chain_commands(t, export_templates::learned_template_source());
    },
    workbench::register_workbench_save_commands,
    agent_runtime::register_agent_runtime_commands,
    verify::register_verify_commands,
    element_documents::register_element_documents_commands,
    pleadings_fill::register_pleadings_fill_commands,
    [](commands::CommandTable& t) {
        // Transcription receives a way to open a folder as a function instead of calling the
        // desktop itself. The inner lambda also captures nothing, so it holds no reference to the
        // table or to anything else that ends with this registration and can be kept for later
        // calls. It returns what open_path answers, so a folder that could not be opened is still
        // reported to the caller.
        transcription::register_transcription_commands(t, [](const std::filesystem::path& folder) {
            return desktop::open_path(folder);
        });
    },
    [](commands::CommandTable& t) { ocr_engines::register_ocr_engines_commands(t); },
    // The address of the recognition box the program starts beside it, which
    // 设置 → OCR 识别 offers as 本机识别盒子.
    [](commands::CommandTable& t) {
        // This command is written out in the list because it only joins the table to one function
        // and needs neither arguments nor state, which is why the call parameter has no name. It
        // is added as a synchronous command, and that choice is checked: the registry test
        // compares the mode of the registered commands with the catalogue, so changing it here
        // alone makes the test fail.
        t.add_sync("get_our_ocr_box_endpoint", [](commands::CommandCall&) -> commands::CommandAnswer {
            // The endpoint is asked for inside the handler, so each call gets the value of that
            // moment. Reading it outside the handler would fix the answer at registration,
            // whatever the companion reports afterwards.
            return core::Json(ocr_box_companion::companion_endpoint());
        });
    },
    ocr::register_ocr_commands,
    [](commands::CommandTable& t) {
        // The exports are the second user of the learned template source. Dropping the argument
        // from one of the two registrations would leave their "custom:" ids handled differently,
        // so change both together.
        exports::register_export_commands(t, export_templates::learned_template_source());
    },
    extraction::register_extraction_commands,
    previews::register_previews_commands,
    construction_intel::register_construction_intel_commands,
    bid_radar::register_bid_radar_commands,
    yuandian::register_yuandian_commands,
    local_kb::register_local_kb_commands,
    law_semantic::register_law_semantic_search_commands,
    llm_gateway::register_llm_gateway_commands,
    materials::register_materials_commands,
    material_access::register_material_access_commands,
    material_access::register_archive_material_commands,
    // The screenshot grouping plans its batches for the model's window: the
    // custom model profile's usable share, the setting's, else the default.
    [](commands::CommandTable& t) {
        // Archive sorting is given a function of the settings instead of a finished number. The
        // budget is worked out from whatever settings are passed at the time of the call, so a
        // changed model or window counts without registering the commands again. The settings come
        // in by reference and only a number goes out, so nothing here outlives the call.
        archive_sorting::register_archive_sorting_commands(t, [](const settings::Settings& s) {
            // The default window belongs to archive sorting, while the rule for turning a window
            // into an input budget belongs to the agent runtime. Passing the one to the other
            // keeps that rule in a single place. Only the token count is taken from the result;
            // its type has to suit what the registration expects from this function.
            return agent_runtime::input_token_budget(s, archive_sorting::kDefaultContextWindow).tokens;
        });
    },
    material_actions::register_material_actions_commands,
    case_reads::register_case_reads_commands,
    independent_pi::register_independent_pi_commands,
    office_tools::register_print_preview_commands,
    mcp_server::register_mcp_server_commands,
    case_detail::register_case_detail_commands,
    overview_projection::register_overview_projection_commands,
    case_import::register_case_import_commands,
    material_rescan::register_material_rescan_commands,
    diligence_projects::register_diligence_project_commands,
    diligence_agent::register_diligence_agent_commands,
    shell::register_small_shell_commands,
    run_contract::register_conversation_skin_command,
    run_contract::register_selection_rewrite_command,
    decks::register_deck_refine_command,
    drafting_catalog::register_drafting_catalog_commands,
    drafting_check::register_drafting_check_commands,
    enforcement_lookup::register_enforcement_lookup_commands,
    sticky_notes::register_sticky_notes_commands,
    hearing::register_hearing_commands,
    assistant_memory::register_assistant_memory_commands,
    consultation::register_consultation_commands,
    case_records::register_case_records_commands,
    ticktick::register_ticktick_commands,
    court_sms::register_court_sms_commands,
    express::register_express_commands,
    bankruptcy::register_bankruptcy_commands,
    // A local project's team work: collaboration switches, material inbox.
    bankruptcy::register_team_share_commands,
    // Team Base invitations and the settling of grants whose answer was lost.
    bankruptcy::register_member_invite_commands,
    // Publishing a local project: its registered output files.
    bankruptcy::register_transfer_commands,
    // The collaboration tables as the screens show them (read-only).
    bankruptcy::register_collaboration_read_commands,
    // A Feishu task's submissions: prepare, then confirm by digest.
    bankruptcy::register_submission_commands,
    // Then reconcile, abandon and list them.
    bankruptcy::register_submission_followup_commands,
    // A project owner's review of a verified submission.
    bankruptcy::register_submission_review_commands,
    // A member's task for himself in a joined project table.
    bankruptcy::register_own_task_commands,
    register_feishu_bot_commands,
    feedback::register_feedback_commands,
    register_save_feedback_md,
    recycle_bin::register_recycle_bin_commands,
    contract_review::register_contract_review_commands,
    contract_workbench::register_contract_workbench_commands,
    global_search::register_global_search_commands,
    appeal_deadline::register_appeal_deadline_commands,
    agent_tools::register_agent_tools_commands,
    law_db::register_law_db_commands,
    law_semantic::register_law_semantic_commands,
    skills::register_skills_commands,
    law_source::register_law_source_commands,
    law_db_tools::register_law_db_tools_commands,
    connector_road::register_connector_road_commands,
    web_recheck::register_web_recheck_commands,
    citation_preview::register_citation_preview_commands,
    legal_research::register_legal_research_commands,
    kb_curate::register_kb_curate_commands,
    case_visual_workspace::register_case_visual_workspace_commands,
    [](commands::CommandTable& t) { legal_relation::register_legal_relation_commands(t); },
    [](commands::CommandTable& t) {
        // The steps come from the same module as the commands, but they are passed in as an
        // argument, so the registration can also be given other steps. They are made once per
        // filling of the table. The registry test looks up render_trial_confrontation_v5 and
        // export_trial_confrontation_xlsx_v5 by name after the whole list has run.
        trial_confrontation::register_trial_confrontation_commands(t, trial_confrontation::trial_confrontation_steps());
    },
    [](commands::CommandTable& t) {
        // As with the trial confrontation, the module's own render steps are handed over at
        // registration. A bare function name would not fit the list here, because the pointer type
        // has room for the table alone.
        timeline_chart::register_timeline_chart_commands(t, timeline_chart::timeline_render_steps());
    },
    master_timeline_export::register_master_timeline_export_commands,
    master_timeline::register_master_timeline_commands,
    schedule_review::register_schedule_review_commands,
    case_memory::register_case_memory_commands,
    home_board::register_home_board_commands,
    export_templates::register_export_templates_commands,
    reminders::register_reminders_commands,
    execution_deadlines::register_execution_deadlines_commands,
    execution_ledgers::register_execution_ledgers_commands,
    execution_leads::register_execution_leads_commands,
    criminal_stages::register_criminal_stages_commands,
    updates::register_updates_commands,
    telemetry::register_telemetry_commands,
    window::register_window_commands,
    firm_collab::register_firm_collab_commands,
    collaboration::register_collaboration_commands,
    collaboration::team::register_team_commands,
};

}  // namespace

// Needs nothing but the table: the tests call it before any managed state exists, so a
// registration must not count on an open database or a running service. It returns nothing, and a
// name claimed twice shows up only in table.conflicts(), which the caller has to look at. Call it
// once per table, since a second call would offer the same names again and turn them into
// conflicts.
void register_all_commands(commands::CommandTable& table) {
    // The loop takes its length from the array, so a new module needs only its include and its
    // entry. A conflict does not end the loop; the remaining modules still register. A new command
    // also has to agree with the catalogue in name and mode, or the registry test fails, unless
    // its name starts with "plugin:".
    for (const auto registration : kRegistrations) registration(table);
}

}  // namespace qm::app
