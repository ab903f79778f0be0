// The enumerations a workbench message and a run-outcome request name, and
// the run-outcome request itself.
#pragma once

#include <string>

namespace qm::workbench_messages {

enum class ExecutionReportGenerationKind { execution_report, execution_leads_report };

// The case page the workbench is used from. The execution pages are
// written with hyphens, the diligence pages with underscores.
enum class CaseDetailPageContext {
    overview,
    materials,
    timeline,
    reports,
    visualization,
    execution_overview,
    execution_report,
    execution_leads,
    execution_preservation,
    execution_progress,
    diligence_overview,
    diligence_checklist,
    diligence_materials,
    diligence_results,
};

enum class WorkbenchQuickAction {
    compile_legal_basis,
    simulate_opposition,
    find_similar_cases,
    build_case_workpaper,
    deep_analysis,
    write_complaint,
    write_defense,
    write_evidence_list,
    draft_cross_examination,
    criminal_meeting_notes,
    criminal_bail_application,
    criminal_appeal_brief,
    criminal_trial_outline,
    criminal_defense_brief,
    criminal_sentencing_analysis,
    criminal_deep_analysis,
    criminal_case_review,
    criminal_evidence_review,
    process_court_delivery,
    query_courier,
    draw_comparison_table,
    draw_relation_tree,
    draw_legal_relation,
    draw_trial_confrontation,
    administrative_deep_analysis,
    administrative_complaint,
    administrative_defense,
    administrative_reconsideration,
    administrative_cross_examination,
    element_document,
    judge_reference,
    lawyer_power,
    diligence_checklist_review,
    diligence_section_facts,
    diligence_public_compare,
    diligence_legal_evaluation,
    diligence_officer_enforcement,
    hearing_locate_material,
    hearing_prep_pack_lookup,
    hearing_law_lookup,
    hearing_counter_new_point,
    hearing_find_cases,
};


// Which execution-report run's outcome the page asks for.
struct ExecutionReportRunOutcomeInput {
    std::string case_file_id;
    std::string workspace_id;
    std::string session_id;
    std::string run_id;
    ExecutionReportGenerationKind kind = ExecutionReportGenerationKind::execution_report;
};

}  // namespace qm::workbench_messages
