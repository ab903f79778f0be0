// What the pages send for a workbench turn: a new message, the answer to a
// question of the agent, and the question for the outcome of an
// execution-report run. Decoding is strict: keys exactly as listed (an
// unknown or repeated key is refused), enumerations spelled exactly, no
// trimming and no limits (those are the admission's). Each record may also
// be given as an array of its values in declared order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::workbench_messages {

enum class DiligenceSectionTaskKind { fact, evaluation };

enum class ExecutionReportGenerationKind { execution_report, execution_leads_report };

enum class WorkbenchGovernedAction {
    execution_lead_research_start,
    execution_lead_research_continue,
    enforcement_person_lookup_start,
};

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

// The value as the pages spell it ("execution-report", "write_complaint").
std::string_view enum_name(DiligenceSectionTaskKind value);
std::string_view enum_name(ExecutionReportGenerationKind value);
std::string_view enum_name(WorkbenchGovernedAction value);
std::string_view enum_name(CaseDetailPageContext value);
std::string_view enum_name(WorkbenchQuickAction value);

// A passage quoted from a workbench document.
struct WorkbenchInlineQuoteInput {
    std::string document_id;
    std::string text;
};

// The due-diligence section task a turn works on.
struct DiligenceSectionTaskInput {
    std::string node_key;
    DiligenceSectionTaskKind kind = DiligenceSectionTaskKind::fact;
};

// The execution report document a turn corrects, as the page saw it.
struct ExecutionReportCorrectionTarget {
    std::string document_id;
    std::int64_t revision = 0;
    std::int64_t document_version = 0;
    std::string updated_at;
};

// A message typed in a workbench conversation.
struct WorkbenchMessageInput {
    std::string workspace_id;
    std::int64_t expected_workspace_revision = 0;
    std::string session_id;
    std::int64_t expected_session_revision = 0;
    std::string request_id;
    std::string content;
    std::optional<std::string> editing_target_id;
    std::optional<std::string> selected_material_id;
    bool ask_user_reply = false;
    std::optional<WorkbenchQuickAction> quick_action;
    std::optional<CaseDetailPageContext> page_context;
    std::optional<ExecutionReportGenerationKind> execution_report_kind;
    std::optional<ExecutionReportCorrectionTarget> execution_report_correction;
    std::optional<WorkbenchGovernedAction> governed_action;
    std::optional<std::string> governed_subject_name;
    std::vector<std::string> referenced_item_ids;
    std::optional<WorkbenchInlineQuoteInput> inline_quote;
    std::optional<DiligenceSectionTaskInput> diligence_section_task;
};

// The lawyer's answer to a question of the agent.
struct PendingUserInputAnswerInput {
    std::string pending_request_id;
    std::int64_t expected_pending_revision = 0;
    std::string request_id;
    std::string content;
};

// Which execution-report run's outcome the page asks for.
struct ExecutionReportRunOutcomeInput {
    std::string case_file_id;
    std::string workspace_id;
    std::string session_id;
    std::string run_id;
    ExecutionReportGenerationKind kind = ExecutionReportGenerationKind::execution_report;
};

// Decoders of the `input` argument. The error is the decoder's message for
// the first rule broken ("missing field `content`", "unknown field `x`,
// expected one of …", "unknown variant `v`, expected one of …"); the
// command wraps it in the shell's text. A value read with repeated keys kept
// (core::DuplicateKeys::KeepAll) has a repeated key refused.
std::expected<WorkbenchMessageInput, std::string> decode_message_input(const core::Json& value);
std::expected<PendingUserInputAnswerInput, std::string> decode_answer_input(const core::Json& value);
std::expected<ExecutionReportRunOutcomeInput, std::string> decode_execution_report_run_outcome_input(
    const core::Json& value);

// The same from JSON text, with a repeated key refused ("duplicate field").
std::expected<WorkbenchMessageInput, std::string> decode_message_input_text(std::string_view text);
std::expected<PendingUserInputAnswerInput, std::string> decode_answer_input_text(std::string_view text);

// The lower-case hexadecimal SHA-256 of a text with its leading and trailing
// Unicode white space removed: the digest of a message, an answer or a quote.
std::string trimmed_text_sha256(std::string_view text);

// The payload digest of a message: the SHA-256 of the compact JSON, keys in
// byte order, of its scope, revisions, trimmed content digest, targets,
// enumerations and references (with the correction target, the quote's
// trimmed digest and the diligence task only when given). The request id
// and the governed subject's name do not enter it.
std::string workbench_message_payload_sha256(const WorkbenchMessageInput& input);

}  // namespace qm::workbench_messages
