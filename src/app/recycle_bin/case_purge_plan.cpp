/*
 * Supplies the ordered list of SQL deletions that removes one case from the database, children
 * first and the case row last. Each entry joins a table name to a shared WHERE clause by literal
 * concatenation, so the text is fixed at build time and identifiers arrive only as bound values.
 * The clauses take one to four placeholders, with one binding rule: the last is the case id and
 * any before it are the data space id. Form H thus binds (case), A binds (space, case) and R binds
 * (space, space, space, case). Whoever runs the list must keep its order, because many clauses
 * find their rows through tables deleted further down.
 */
#include "app/recycle_bin/case_purge_plan.h"

namespace qm::recycle_bin {

// The key forms: each statement is "DELETE FROM <table>" and one of them.
// A: the row carries the data space and the case.
#define QM_PURGE_FORM_A " WHERE data_space_id = ? AND case_file_id = ?"
// B: the same, as case_id.
#define QM_PURGE_FORM_B " WHERE data_space_id = ? AND case_id = ?"
// C: an analysis job of the case.
#define QM_PURGE_FORM_C " WHERE data_space_id = ? AND analysis_job_id IN (SELECT id FROM analysis_jobs WHERE data_space_id = ? AND owner_kind = 'case_file' AND owner_id = ?)"
// D: owned by the case.
#define QM_PURGE_FORM_D " WHERE data_space_id = ? AND owner_kind = 'case_file' AND owner_id = ?"
// E: an agent task frozen under the running authorization of the case (agent_tasks compares its own id).
#define QM_PURGE_FORM_E " WHERE data_space_id = ? AND task_id IN (SELECT task_id FROM case_purge_task_scope scope JOIN case_purge_authorizations auth ON auth.authorization_id = scope.authorization_id WHERE scope.data_space_id = ? AND auth.case_file_id = ?)"
// Binds (space, space, case), like form E, and differs from it only in the outer column. The task
// ids come from the frozen scope rows and not from analysis_jobs, which is why agent_tasks can
// still be matched after the jobs are gone. No statement in the list deletes from
// case_purge_task_scope or case_purge_authorizations, so both stay readable throughout. Without
// scope rows for the case the subquery is empty and no task is deleted; a task id found twice does
// no harm inside IN. The scope row and the task must both carry the given data space.
#define QM_PURGE_FORM_E_ID " WHERE data_space_id = ? AND id IN (SELECT task_id FROM case_purge_task_scope scope JOIN case_purge_authorizations auth ON auth.authorization_id = scope.authorization_id WHERE scope.data_space_id = ? AND auth.case_file_id = ?)"
// F: a team project linked to the case.
#define QM_PURGE_FORM_F " WHERE team_project_id IN (SELECT team_project_id FROM premium_team_project_links WHERE local_case_id = ?)"
// G: an artifact of a team project linked to the case.
#define QM_PURGE_FORM_G " WHERE team_artifact_id IN (SELECT team_artifact_id FROM premium_team_artifact_links WHERE team_project_id IN (SELECT team_project_id FROM premium_team_project_links WHERE local_case_id = ?))"
// H: the link itself.
#define QM_PURGE_FORM_H " WHERE local_case_id = ?"
// I: an enforcement obligation of the case.
#define QM_PURGE_FORM_I " WHERE obligation_id IN (SELECT id FROM enforcement_obligations WHERE data_space_id = ? AND case_file_id = ?)"
// J: a source view of a document link of the case.
#define QM_PURGE_FORM_J " WHERE data_space_id = ? AND source_view_id IN (SELECT view.id FROM source_views view JOIN document_links link ON link.id = view.document_link_id AND link.data_space_id = view.data_space_id WHERE view.data_space_id = ? AND link.case_file_id = ?)"
// K: a document link of the case.
#define QM_PURGE_FORM_K " WHERE data_space_id = ? AND document_link_id IN (SELECT id FROM document_links WHERE data_space_id = ? AND case_file_id = ?)"
// L: a content version of a document link of the case.
#define QM_PURGE_FORM_L " WHERE data_space_id = ? AND content_version_id IN (SELECT version.id FROM document_content_versions version JOIN document_links link ON link.id = version.document_link_id AND link.data_space_id = version.data_space_id WHERE version.data_space_id = ? AND link.case_file_id = ?)"
// M: a material root of the case.
#define QM_PURGE_FORM_M " WHERE data_space_id = ? AND material_root_id IN (SELECT id FROM material_roots WHERE data_space_id = ? AND owner_kind = 'case' AND owner_id = ?)"
// N: the material root itself.
#define QM_PURGE_FORM_N " WHERE data_space_id = ? AND owner_kind = 'case' AND owner_id = ?"
// O: a material change set of the case.
#define QM_PURGE_FORM_O " WHERE data_space_id = ? AND change_set_id IN (SELECT id FROM case_material_change_sets WHERE data_space_id = ? AND case_file_id = ?)"
// P: a host projection of the case.
#define QM_PURGE_FORM_P " WHERE data_space_id = ? AND projection_id IN (SELECT id FROM case_overview_host_projections WHERE data_space_id = ? AND case_file_id = ?)"
// Q: an overview projection of the case.
#define QM_PURGE_FORM_Q " WHERE data_space_id = ? AND projection_id IN (SELECT id FROM case_overview_projections WHERE data_space_id = ? AND case_file_id = ?)"
// R: a projection staging of an analysis job of the case.
#define QM_PURGE_FORM_R " WHERE data_space_id = ? AND staging_id IN (SELECT staging_id FROM case_projection_staging WHERE data_space_id = ? AND analysis_job_id IN (SELECT id FROM analysis_jobs WHERE data_space_id = ? AND owner_kind = 'case_file' AND owner_id = ?))"
// S: a hearing session of the case.
#define QM_PURGE_FORM_S " WHERE data_space_id = ? AND session_id IN (SELECT id FROM hearing_sessions WHERE data_space_id = ? AND case_id = ?)"
// T: an occurrence of a reminder of the case.
#define QM_PURGE_FORM_T " WHERE occurrence_id IN (SELECT occurrence.id FROM reminder_occurrences occurrence JOIN reminders reminder ON reminder.id = occurrence.reminder_id WHERE reminder.data_space_id = ? AND reminder.case_file_id = ?)"
// U: a reminder of the case.
#define QM_PURGE_FORM_U " WHERE reminder_id IN (SELECT id FROM reminders WHERE data_space_id = ? AND case_file_id = ?)"
// V: a domain operation of the case.
#define QM_PURGE_FORM_V " WHERE operation_id IN (SELECT id FROM domain_operations WHERE data_space_id = ? AND case_file_id = ?)"
// W: the case row.
#define QM_PURGE_FORM_W " WHERE data_space_id = ? AND id = ?"

// A table read by a subquery must come after every statement that reads it. For example,
// analysis_staging_source_bindings needs case_projection_staging, which needs analysis_jobs, so
// they are deleted in that order; likewise reminder_projections, reminder_occurrences, reminders.
// If a parent went first, the subquery would find nothing and the child statement would succeed
// with zero rows deleted, leaving its rows behind without an SQL error. Put a new table before
// whatever its clause reads, and raise the array size with it: too many entries fail to compile,
// while too few leave empty views at the end. The views point at string literals, so they never
// dangle.
const std::array<std::string_view, 200> CASE_PURGE_DELETE_STATEMENTS = {
    "DELETE FROM case_overview_material_equivalence_receipts" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_incremental_coverage_proofs" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_incremental_report_lineages" QM_PURGE_FORM_A,
    "DELETE FROM case_material_change_items" QM_PURGE_FORM_O,
    "DELETE FROM case_material_change_sets" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_runtime_activity_steps" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_runtime_activity" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_projection_value_overrides" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_case_element_value_overrides" QM_PURGE_FORM_A,
    "DELETE FROM case_lawyer_stance" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_host_projection_receipts" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_host_projection_contracts" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_host_projection_rows" QM_PURGE_FORM_P,
    "DELETE FROM case_overview_host_projections" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_projection_write_receipts" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_projection_rows" QM_PURGE_FORM_Q,
    "DELETE FROM case_overview_projections" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_projector_sessions" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_report_write_receipts" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_report_read_coverages" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_report_versions" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_report_heads" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_reporter_sessions" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_material_catalog_entries" QM_PURGE_FORM_A,
    "DELETE FROM case_overview_material_catalogs" QM_PURGE_FORM_A,
    "DELETE FROM diligence_card_receipts" QM_PURGE_FORM_B,
    "DELETE FROM diligence_interview_origins" QM_PURGE_FORM_B,
    "DELETE FROM diligence_match_ledger" QM_PURGE_FORM_B,
    "DELETE FROM diligence_item_material_match" QM_PURGE_FORM_B,
    "DELETE FROM diligence_match_batches" QM_PURGE_FORM_B,
    "DELETE FROM diligence_interview_item" QM_PURGE_FORM_B,
    "DELETE FROM diligence_round_item" QM_PURGE_FORM_B,
    "DELETE FROM diligence_material_index" QM_PURGE_FORM_B,
    "DELETE FROM diligence_unindexed_materials" QM_PURGE_FORM_B,
    "DELETE FROM diligence_round" QM_PURGE_FORM_B,
    "DELETE FROM diligence_checklist_item" QM_PURGE_FORM_B,
    "DELETE FROM diligence_plan_item" QM_PURGE_FORM_B,
    "DELETE FROM diligence_plan_node" QM_PURGE_FORM_B,
    "DELETE FROM diligence_section_draft" QM_PURGE_FORM_B,
    "DELETE FROM diligence_report_document" QM_PURGE_FORM_B,
    "DELETE FROM diligence_section_angles" QM_PURGE_FORM_B,
    "DELETE FROM diligence_profile" QM_PURGE_FORM_B,
    "DELETE FROM premium_team_events" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_rejected_counts" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_artifact_adoptions" QM_PURGE_FORM_G,
    "DELETE FROM premium_team_artifact_versions" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_artifact_links" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_artifact_reviews" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_project_review_modes" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_review_mode_versions" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_tasks" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_project_owner_versions" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_project_members" QM_PURGE_FORM_F,
    "DELETE FROM premium_team_project_links" QM_PURGE_FORM_H,
    "DELETE FROM analysis_job_control_audit_events" QM_PURGE_FORM_C,
    "DELETE FROM analysis_job_control_operations" QM_PURGE_FORM_D,
    "DELETE FROM analysis_job_cancel_requests" QM_PURGE_FORM_C,
    "DELETE FROM material_steward_write_receipts" QM_PURGE_FORM_C,
    "DELETE FROM material_steward_recovery_records" QM_PURGE_FORM_C,
    "DELETE FROM case_projection_staging_payloads" QM_PURGE_FORM_C,
    "DELETE FROM analysis_job_material_maps" QM_PURGE_FORM_C,
    "DELETE FROM material_analysis_staging" QM_PURGE_FORM_C,
    "DELETE FROM analysis_staging_source_bindings" QM_PURGE_FORM_R,
    "DELETE FROM case_projection_staging" QM_PURGE_FORM_C,
    "DELETE FROM analysis_checkpoints" QM_PURGE_FORM_C,
    "DELETE FROM analysis_job_assistant_sessions" QM_PURGE_FORM_C,
    "DELETE FROM analysis_job_stage_sessions" QM_PURGE_FORM_C,
    "DELETE FROM analysis_job_failures" QM_PURGE_FORM_C,
    "DELETE FROM coverage_items" QM_PURGE_FORM_C,
    "DELETE FROM material_workspace_documents" QM_PURGE_FORM_C,
    "DELETE FROM ocr_execution_attempts" QM_PURGE_FORM_C,
    "DELETE FROM ocr_pi_interventions" QM_PURGE_FORM_C,
    "DELETE FROM material_warnings" QM_PURGE_FORM_C,
    "DELETE FROM task_center_dismissals" QM_PURGE_FORM_E,
    "DELETE FROM agent_continuation_queue" QM_PURGE_FORM_E,
    "DELETE FROM analysis_jobs" QM_PURGE_FORM_D,
    "DELETE FROM agent_tasks" QM_PURGE_FORM_E_ID,
    "DELETE FROM execution_repayment_evidence" QM_PURGE_FORM_A,
    "DELETE FROM execution_repayment_allocations" QM_PURGE_FORM_A,
    "DELETE FROM enforcement_obligation_parties" QM_PURGE_FORM_A,
    "DELETE FROM enforcement_non_monetary_obligations" QM_PURGE_FORM_A,
    "DELETE FROM criminal_attached_civil_obligations" QM_PURGE_FORM_A,
    "DELETE FROM enforcement_bases" QM_PURGE_FORM_I,
    "DELETE FROM enforcement_events" QM_PURGE_FORM_I,
    "DELETE FROM enforcement_fulfillments" QM_PURGE_FORM_I,
    "DELETE FROM enforcement_receipts" QM_PURGE_FORM_A,
    "DELETE FROM enforcement_obligations" QM_PURGE_FORM_A,
    "DELETE FROM execution_repayments" QM_PURGE_FORM_A,
    "DELETE FROM enforcement_titles" QM_PURGE_FORM_A,
    "DELETE FROM source_view_source_bindings" QM_PURGE_FORM_J,
    "DELETE FROM source_view_provenance" QM_PURGE_FORM_J,
    "DELETE FROM source_view_page_images" QM_PURGE_FORM_J,
    "DELETE FROM source_view_pages" QM_PURGE_FORM_J,
    "DELETE FROM source_view_edit_origins" QM_PURGE_FORM_J,
    "DELETE FROM source_views" QM_PURGE_FORM_K,
    "DELETE FROM ocr_artifacts" QM_PURGE_FORM_L,
    "DELETE FROM document_content_versions" QM_PURGE_FORM_K,
    "DELETE FROM material_observations" QM_PURGE_FORM_M,
    "DELETE FROM material_exclusions" QM_PURGE_FORM_M,
    "DELETE FROM prelink_material_exclusions" QM_PURGE_FORM_M,
    "DELETE FROM prelink_material_observations" QM_PURGE_FORM_M,
    "DELETE FROM material_requeue_events" QM_PURGE_FORM_M,
    "DELETE FROM material_processing_fences" QM_PURGE_FORM_M,
    "DELETE FROM material_inventory_items" QM_PURGE_FORM_M,
    "DELETE FROM material_inventory_rule_overrides" QM_PURGE_FORM_M,
    "DELETE FROM material_inventory_scans" QM_PURGE_FORM_M,
    "DELETE FROM material_reocr_requests" QM_PURGE_FORM_M,
    "DELETE FROM case_workflow_outbox" QM_PURGE_FORM_A,
    "DELETE FROM material_roots" QM_PURGE_FORM_N,
    "DELETE FROM case_series_member_selection_items" QM_PURGE_FORM_A,
    "DELETE FROM series_document_link_bindings" QM_PURGE_FORM_A,
    "DELETE FROM case_series_members" QM_PURGE_FORM_A,
    "DELETE FROM case_material_metadata_events" QM_PURGE_FORM_A,
    "DELETE FROM case_material_metadata" QM_PURGE_FORM_A,
    "DELETE FROM case_work_log_deletions" QM_PURGE_FORM_A,
    "DELETE FROM case_work_logs" QM_PURGE_FORM_A,
    "DELETE FROM execution_board_projections" QM_PURGE_FORM_A,
    "DELETE FROM execution_report_section_rows" QM_PURGE_FORM_A,
    "DELETE FROM execution_lead_subject_identity_overrides" QM_PURGE_FORM_A,
    "DELETE FROM execution_award_hits" QM_PURGE_FORM_A,
    "DELETE FROM mcp_write_audit_events" QM_PURGE_FORM_A,
    "DELETE FROM case_material_party_sides" QM_PURGE_FORM_K,
    "DELETE FROM document_links" QM_PURGE_FORM_A,
    "DELETE FROM source_view_revisions" QM_PURGE_FORM_A,
    "DELETE FROM case_contact_row_aliases" QM_PURGE_FORM_A,
    "DELETE FROM case_preservation_candidate_evidence" QM_PURGE_FORM_A,
    "DELETE FROM case_preservation_measure_evidence" QM_PURGE_FORM_A,
    "DELETE FROM case_schedule_event_candidate_evidence" QM_PURGE_FORM_A,
    "DELETE FROM case_schedule_event_evidence" QM_PURGE_FORM_A,
    "DELETE FROM deadline_fact_assertions" QM_PURGE_FORM_A,
    "DELETE FROM domain_operation_evidence" QM_PURGE_FORM_A,
    "DELETE FROM fact_assertion_evidence" QM_PURGE_FORM_A,
    "DELETE FROM procedure_evidence" QM_PURGE_FORM_A,
    "DELETE FROM case_preservation_measure_versions" QM_PURGE_FORM_A,
    "DELETE FROM case_preservation_review_requests" QM_PURGE_FORM_A,
    "DELETE FROM case_preservation_candidates" QM_PURGE_FORM_A,
    "DELETE FROM case_preservation_measures" QM_PURGE_FORM_A,
    "DELETE FROM case_schedule_event_versions" QM_PURGE_FORM_A,
    "DELETE FROM case_schedule_review_requests" QM_PURGE_FORM_A,
    "DELETE FROM case_schedule_event_candidates" QM_PURGE_FORM_A,
    "DELETE FROM case_schedule_events" QM_PURGE_FORM_A,
    "DELETE FROM criminal_custody_changes" QM_PURGE_FORM_A,
    "DELETE FROM criminal_custody_deadlines" QM_PURGE_FORM_A,
    "DELETE FROM criminal_custody_measures" QM_PURGE_FORM_A,
    "DELETE FROM criminal_stage_occurrences" QM_PURGE_FORM_A,
    "DELETE FROM criminal_stage_work" QM_PURGE_FORM_A,
    "DELETE FROM criminal_supplementary_investigations" QM_PURGE_FORM_A,
    "DELETE FROM preservation_measures" QM_PURGE_FORM_A,
    "DELETE FROM field_review_operations" QM_PURGE_FORM_A,
    "DELETE FROM legacy_case_series_candidate_members" QM_PURGE_FORM_A,
    "DELETE FROM legacy_frozen_rows" QM_PURGE_FORM_A,
    "DELETE FROM mobile_case_projections" QM_PURGE_FORM_A,
    "DELETE FROM consultation_turns" QM_PURGE_FORM_B,
    "DELETE FROM consultation_sessions" QM_PURGE_FORM_B,
    "DELETE FROM consultation_state" QM_PURGE_FORM_B,
    "DELETE FROM consultation_profile" QM_PURGE_FORM_B,
    "DELETE FROM hearing_slow_jobs" QM_PURGE_FORM_B,
    "DELETE FROM hearing_prep_notes" QM_PURGE_FORM_B,
    "DELETE FROM hearing_prep_packs" QM_PURGE_FORM_B,
    "DELETE FROM hearing_state" QM_PURGE_FORM_S,
    "DELETE FROM hearing_opposing_points" QM_PURGE_FORM_S,
    "DELETE FROM hearing_turns" QM_PURGE_FORM_S,
    "DELETE FROM hearing_sessions" QM_PURGE_FORM_B,
    "DELETE FROM party_role_alias_rows" QM_PURGE_FORM_A,
    "DELETE FROM party_case_role_profiles" QM_PURGE_FORM_A,
    "DELETE FROM procedure_relations" QM_PURGE_FORM_A,
    "DELETE FROM procedure_handlers" QM_PURGE_FORM_A,
    "DELETE FROM procedure_parties" QM_PURGE_FORM_A,
    "DELETE FROM execution_progress_events" QM_PURGE_FORM_A,
    "DELETE FROM case_focus_events" QM_PURGE_FORM_A,
    "DELETE FROM domain_object_status_events" QM_PURGE_FORM_A,
    "DELETE FROM procedures" QM_PURGE_FORM_A,
    "DELETE FROM fact_assertions" QM_PURGE_FORM_A,
    "DELETE FROM evidence_anchors" QM_PURGE_FORM_A,
    "DELETE FROM execution_work_records" QM_PURGE_FORM_A,
    "DELETE FROM party_entities" QM_PURGE_FORM_A,
    "DELETE FROM case_payment_records" QM_PURGE_FORM_A,
    "DELETE FROM mail_delivery_records" QM_PURGE_FORM_A,
    "DELETE FROM ticktick_reminder_links" QM_PURGE_FORM_A,
    "DELETE FROM reminder_feed" QM_PURGE_FORM_A,
    "DELETE FROM case_appeal_deadlines" QM_PURGE_FORM_A,
    "DELETE FROM ticktick_case_todo_links" QM_PURGE_FORM_A,
    "DELETE FROM work_items" QM_PURGE_FORM_A,
    "DELETE FROM manual_calendar_reminders" QM_PURGE_FORM_A,
    "DELETE FROM reminder_projections" QM_PURGE_FORM_T,
    "DELETE FROM reminder_occurrences" QM_PURGE_FORM_U,
    "DELETE FROM reminders" QM_PURGE_FORM_A,
    "DELETE FROM deadlines" QM_PURGE_FORM_A,
    "DELETE FROM case_projection_invalidations" QM_PURGE_FORM_A,
    "DELETE FROM active_case_projections" QM_PURGE_FORM_A,
    "DELETE FROM case_projection_revisions" QM_PURGE_FORM_A,
    "DELETE FROM case_management_state_requests" QM_PURGE_FORM_A,
    "DELETE FROM case_management_state_events" QM_PURGE_FORM_A,
    "DELETE FROM domain_audit_events" QM_PURGE_FORM_A,
    "DELETE FROM domain_write_authority_receipts" QM_PURGE_FORM_V,
    "DELETE FROM domain_operations" QM_PURGE_FORM_A,
    "DELETE FROM engagements" QM_PURGE_FORM_A,
    "DELETE FROM case_contact_rows" QM_PURGE_FORM_A,
    "DELETE FROM case_domain_revisions" QM_PURGE_FORM_A,
    "DELETE FROM case_files" QM_PURGE_FORM_W,
};

#undef QM_PURGE_FORM_A
#undef QM_PURGE_FORM_B
#undef QM_PURGE_FORM_C
#undef QM_PURGE_FORM_D
#undef QM_PURGE_FORM_E
#undef QM_PURGE_FORM_F
#undef QM_PURGE_FORM_G
#undef QM_PURGE_FORM_H
#undef QM_PURGE_FORM_I
#undef QM_PURGE_FORM_J
#undef QM_PURGE_FORM_K
#undef QM_PURGE_FORM_L
#undef QM_PURGE_FORM_M
#undef QM_PURGE_FORM_N
#undef QM_PURGE_FORM_O
#undef QM_PURGE_FORM_P
#undef QM_PURGE_FORM_Q
#undef QM_PURGE_FORM_R
#undef QM_PURGE_FORM_S
#undef QM_PURGE_FORM_T
#undef QM_PURGE_FORM_U
#undef QM_PURGE_FORM_V
#undef QM_PURGE_FORM_W
#undef QM_PURGE_FORM_E_ID

}  // namespace qm::recycle_bin
