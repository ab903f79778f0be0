// The records of a workbench turn on the record codec: every field listed
// in declared order, unknown keys refused, optional fields that may be left
// out of the array form, and the two defaults (`askUserReply`,
// `referencedItemIds`) for which JSON null is a type error.
#include "runs/workbench_messages/input_records.h"

#include "foundation/core/hash.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"

namespace qm::core {

using namespace qm::workbench_messages;

namespace {
// Turns untyped JSON into the typed inputs of a workbench turn, and turns a decoded message into a
// digest. The enum and record specialisations are compile-time tables: the decode functions near
// the end hand them to the codec, and the same enum tables give `enum_name` its spellings. The
// digest does not read the record table. It builds its own JSON by hand, so a field added to a
// record reaches the digest only if it is added there too. No state is kept between calls, but
// each specialisation must stand before the first code that instantiates it.
constexpr JsonRecordPolicy kStrict{.deny_unknown_fields = true};
// Optional: absent, null or left out of the array form is none.
constexpr JsonFieldOptions kOptional{.use_default = true, .skip_if_none = true};
// Unlike `kOptional`, a null here reaches the member's own type, bool or vector, which has no none
// state to take it. A field left out keeps its initial value, so a message without them has
// `ask_user_reply` false and no referenced ids.
constexpr JsonFieldOptions kDefault{.use_default = true};
}  // namespace

// Matching is exact and by case: "fact" decodes, "Fact" is refused.
template <>
struct JsonEnum<DiligenceSectionTaskKind> {
    static constexpr JsonVariant variants[] = {
        {DiligenceSectionTaskKind::fact, "fact"},
        {DiligenceSectionTaskKind::evaluation, "evaluation"},
    };
};

// Shared by the message's `executionReportKind` and the run-outcome question's `kind`. The
// spelling uses underscores although a page context of the same enumerator name uses a hyphen, so
// "execution-report" is good as a `pageContext` and refused here.
template <>
struct JsonEnum<ExecutionReportGenerationKind> {
    static constexpr JsonVariant variants[] = {
        {ExecutionReportGenerationKind::execution_report, "execution_report"},
        {ExecutionReportGenerationKind::execution_leads_report, "execution_leads_report"},
    };
};

// The whole word has to match: "execution_lead_research" begins two of these names and is still
// refused.
template <>
struct JsonEnum<WorkbenchGovernedAction> {
    static constexpr JsonVariant variants[] = {
        {WorkbenchGovernedAction::execution_lead_research_start, "execution_lead_research_start"},
        {WorkbenchGovernedAction::execution_lead_research_continue, "execution_lead_research_continue"},
        {WorkbenchGovernedAction::enforcement_person_lookup_start, "enforcement_person_lookup_start"},
    };
};

// The spelling cannot be derived from the enumerator: `execution_report` is written
// "execution-report", while `diligence_overview` keeps its underscore. A changed spelling alters
// both what decodes and the digest of a message that carries the page.
template <>
struct JsonEnum<CaseDetailPageContext> {
    using P = CaseDetailPageContext;
    static constexpr JsonVariant variants[] = {
        {P::overview, "overview"},
        {P::materials, "materials"},
        {P::timeline, "timeline"},
        {P::reports, "reports"},
        {P::visualization, "visualization"},
        {P::execution_overview, "execution-overview"},
        {P::execution_report, "execution-report"},
        {P::execution_leads, "execution-leads"},
        {P::execution_preservation, "execution-preservation"},
        {P::execution_progress, "execution-progress"},
        {P::diligence_overview, "diligence_overview"},
        {P::diligence_checklist, "diligence_checklist"},
        {P::diligence_materials, "diligence_materials"},
        {P::diligence_results, "diligence_results"},
    };
};

template <>
struct JsonEnum<WorkbenchQuickAction> {
    using Q = WorkbenchQuickAction;
    // Nothing here checks this table against the enumeration. A new enumerator without a row would
    // still compile, but no input could select it and `enum_name` would give an empty name for it.
    static constexpr JsonVariant variants[] = {
        {Q::compile_legal_basis, "compile_legal_basis"},
        {Q::simulate_opposition, "simulate_opposition"},
        {Q::find_similar_cases, "find_similar_cases"},
        {Q::build_case_workpaper, "build_case_workpaper"},
        {Q::deep_analysis, "deep_analysis"},
        {Q::write_complaint, "write_complaint"},
        {Q::write_defense, "write_defense"},
        {Q::write_evidence_list, "write_evidence_list"},
        {Q::draft_cross_examination, "draft_cross_examination"},
        {Q::criminal_meeting_notes, "criminal_meeting_notes"},
        {Q::criminal_bail_application, "criminal_bail_application"},
        {Q::criminal_appeal_brief, "criminal_appeal_brief"},
        {Q::criminal_trial_outline, "criminal_trial_outline"},
        {Q::criminal_defense_brief, "criminal_defense_brief"},
        {Q::criminal_sentencing_analysis, "criminal_sentencing_analysis"},
        {Q::criminal_deep_analysis, "criminal_deep_analysis"},
        {Q::criminal_case_review, "criminal_case_review"},
        {Q::criminal_evidence_review, "criminal_evidence_review"},
        {Q::process_court_delivery, "process_court_delivery"},
        {Q::query_courier, "query_courier"},
        {Q::draw_comparison_table, "draw_comparison_table"},
        {Q::draw_relation_tree, "draw_relation_tree"},
        {Q::draw_legal_relation, "draw_legal_relation"},
        {Q::draw_trial_confrontation, "draw_trial_confrontation"},
        {Q::administrative_deep_analysis, "administrative_deep_analysis"},
        {Q::administrative_complaint, "administrative_complaint"},
        {Q::administrative_defense, "administrative_defense"},
        {Q::administrative_reconsideration, "administrative_reconsideration"},
        {Q::administrative_cross_examination, "administrative_cross_examination"},
        {Q::element_document, "element_document"},
        {Q::judge_reference, "judge_reference"},
        {Q::lawyer_power, "lawyer_power"},
        {Q::diligence_checklist_review, "diligence_checklist_review"},
        {Q::diligence_section_facts, "diligence_section_facts"},
        {Q::diligence_public_compare, "diligence_public_compare"},
        {Q::diligence_legal_evaluation, "diligence_legal_evaluation"},
        {Q::diligence_officer_enforcement, "diligence_officer_enforcement"},
        {Q::hearing_locate_material, "hearing_locate_material"},
        {Q::hearing_prep_pack_lookup, "hearing_prep_pack_lookup"},
        {Q::hearing_law_lookup, "hearing_law_lookup"},
        {Q::hearing_counter_new_point, "hearing_counter_new_point"},
        {Q::hearing_find_cases, "hearing_find_cases"},
    };
};

// Nested in a message as `inlineQuote`. The quote as a whole may be left out, but once given it
// needs both keys, and the strict policy refuses a third such as `page`.
template <>
struct JsonRecord<WorkbenchInlineQuoteInput> {
    static constexpr std::string_view name = "WorkbenchInlineQuoteInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&WorkbenchInlineQuoteInput::document_id>("documentId"),
        json_field<&WorkbenchInlineQuoteInput::text>("text"),
    };
};

// `kind` takes no options, so JSON must supply it. The member's initial value `fact` serves only
// an object built in C++ and does not fill in for a missing key.
template <>
struct JsonRecord<DiligenceSectionTaskInput> {
    static constexpr std::string_view name = "DiligenceSectionTaskInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&DiligenceSectionTaskInput::node_key>("nodeKey"),
        json_field<&DiligenceSectionTaskInput::kind>("kind"),
    };
};

// All four values are required once the target is given: without `updatedAt` the whole message is
// refused with "missing field `updatedAt`". The time is kept as text and not parsed at this stage.
template <>
struct JsonRecord<ExecutionReportCorrectionTarget> {
    static constexpr std::string_view name = "ExecutionReportCorrectionTarget";
    static constexpr JsonRecordPolicy policy = kStrict;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ExecutionReportCorrectionTarget::document_id>("documentId"),
        json_field<&ExecutionReportCorrectionTarget::revision>("revision"),
        json_field<&ExecutionReportCorrectionTarget::document_version>("documentVersion"),
        json_field<&ExecutionReportCorrectionTarget::updated_at>("updatedAt"),
    };
};

template <>
struct JsonRecord<WorkbenchMessageInput> {
    using M = WorkbenchMessageInput;
    // The codec puts this name into its type errors: the input "hello" gives "expected struct
    // WorkbenchMessageInput".
    static constexpr std::string_view name = "WorkbenchMessageInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // This order is the array form, so the first six values are the least an array can hold. In
    // ["w",1,"s",0,"r","c",null,"m",true,"deep_analysis"] the eighth value is the selected
    // material and the tenth the quick action. A field put in the middle would shift the meaning
    // of those behind it, and a required one at the end would refuse the shorter arrays accepted
    // now. A nineteenth value is refused.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&M::workspace_id>("workspaceId"),
        json_field<&M::expected_workspace_revision>("expectedWorkspaceRevision"),
        json_field<&M::session_id>("sessionId"),
        json_field<&M::expected_session_revision>("expectedSessionRevision"),
        json_field<&M::request_id>("requestId"),
        json_field<&M::content>("content"),
        json_field<&M::editing_target_id>("editingTargetId", kOptional),
        json_field<&M::selected_material_id>("selectedMaterialId", kOptional),
        json_field<&M::ask_user_reply>("askUserReply", kDefault),
        json_field<&M::quick_action>("quickAction", kOptional),
        json_field<&M::page_context>("pageContext", kOptional),
        json_field<&M::execution_report_kind>("executionReportKind", kOptional),
        json_field<&M::execution_report_correction>("executionReportCorrection", kOptional),
        json_field<&M::governed_action>("governedAction", kOptional),
        json_field<&M::governed_subject_name>("governedSubjectName", kOptional),
        json_field<&M::referenced_item_ids>("referencedItemIds", kDefault),
        json_field<&M::inline_quote>("inlineQuote", kOptional),
        json_field<&M::diligence_section_task>("diligenceSectionTask", kOptional),
    };
};

// No field is optional, so the array form has exactly four values, as in ["p",2,"r","x"], where 2
// is the expected pending revision.
template <>
struct JsonRecord<PendingUserInputAnswerInput> {
    using A = PendingUserInputAnswerInput;
    static constexpr std::string_view name = "PendingUserInputAnswerInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    static constexpr JsonFieldInfo fields[] = {
        json_field<&A::pending_request_id>("pendingRequestId"),
        json_field<&A::expected_pending_revision>("expectedPendingRevision"),
        json_field<&A::request_id>("requestId"),
        json_field<&A::content>("content"),
    };
};

template <>
struct JsonRecord<ExecutionReportRunOutcomeInput> {
    using R = ExecutionReportRunOutcomeInput;
    static constexpr std::string_view name = "ExecutionReportRunOutcomeInput";
    static constexpr JsonRecordPolicy policy = kStrict;
    // The same report kinds as in a message, but here `kind` is required, since the question has
    // no none state for it.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::case_file_id>("caseFileId"),
        json_field<&R::workspace_id>("workspaceId"),
        json_field<&R::session_id>("sessionId"),
        json_field<&R::run_id>("runId"),
        json_field<&R::kind>("kind"),
    };
};

}  // namespace qm::core

namespace qm::workbench_messages {

namespace {

// Searches the same table the decoder uses, so a decoded value goes back to exactly the spelling
// that was sent. The table holds plain integers, hence the cast from the scoped enumeration.
template <class E>
std::string_view name_of(E value) {
    for (const auto& v : core::JsonEnum<E>::variants)
        if (v.value == static_cast<long long>(value)) return v.name;
    // A number outside the table, for example one cast to the enumeration, gives an empty name and
    // no error.
    return {};
}

// Works on a value that is already parsed, so a repeated key can be refused only if the reader of
// that value kept both copies. Of the codec's error only the message text is passed on.
template <class T>
std::expected<T, std::string> decode_value(const core::Json& value) {
    auto decoded = core::decode_json<T>(value);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

template <class T>
std::expected<T, std::string> decode_text(std::string_view text) {
    core::JsonReadOptions options;
    // Has to be set before the text is parsed. With both copies kept, the record decoder meets the
    // second `content` and refuses it, so neither value wins unnoticed.
    options.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto decoded = core::decode_json_text<T>(text, options);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

// A missing value becomes an explicit null, so its key is present in the digest either way. The
// name goes in and not the enumerator's number, so reordering an enumeration leaves digests as
// they are.
template <class E>
core::Json enum_or_null(const std::optional<E>& value) {
    return value ? core::Json(std::string(name_of(*value))) : core::Json(nullptr);
}

// An empty string stays an empty string and is not turned into null, so an empty target id and an
// absent one give different digests.
core::Json text_or_null(const std::optional<std::string>& value) {
    return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

// One overload for each enumeration keeps the template and the codec tables out of the header.
// Scoped enumerations do not convert to one another, so a call with a type that has no overload
// does not compile.
std::string_view enum_name(DiligenceSectionTaskKind value) { return name_of(value); }
std::string_view enum_name(ExecutionReportGenerationKind value) { return name_of(value); }
std::string_view enum_name(WorkbenchGovernedAction value) { return name_of(value); }
std::string_view enum_name(CaseDetailPageContext value) { return name_of(value); }
std::string_view enum_name(WorkbenchQuickAction value) { return name_of(value); }

// Success means only that the shape is right. A revision of -1 or a content with blanks around it
// passes, so the caller has to check ranges and lengths itself.
std::expected<WorkbenchMessageInput, std::string> decode_message_input(const core::Json& value) {
    return decode_value<WorkbenchMessageInput>(value);
}
std::expected<PendingUserInputAnswerInput, std::string> decode_answer_input(const core::Json& value) {
    return decode_value<PendingUserInputAnswerInput>(value);
}
std::expected<ExecutionReportRunOutcomeInput, std::string> decode_execution_report_run_outcome_input(
    const core::Json& value) {
    return decode_value<ExecutionReportRunOutcomeInput>(value);
}
std::expected<WorkbenchMessageInput, std::string> decode_message_input_text(std::string_view text) {
    return decode_text<WorkbenchMessageInput>(text);
}
std::expected<PendingUserInputAnswerInput, std::string> decode_answer_input_text(std::string_view text) {
    return decode_text<PendingUserInputAnswerInput>(text);
}

// Only the ends are trimmed: " \n c" hashes like "c", while a change of white space inside the
// text gives another digest. A text of white space alone hashes like the empty text.
std::string trimmed_text_sha256(std::string_view text) {
    return core::sha256_hex(core::trim_unicode_whitespace(text));
}

std::string workbench_message_payload_sha256(const WorkbenchMessageInput& in) {
    // These keys are written for each message, with null where an optional value is missing. The
    // order of this list does not matter because the keys are sorted before hashing. The order of
    // the referenced ids does: ["a","b"] and ["b","a"] differ, and a repeated id counts.
    core::Json j{{"workspaceId", in.workspace_id},
                 {"expectedWorkspaceRevision", in.expected_workspace_revision},
                 {"sessionId", in.session_id},
                 {"expectedSessionRevision", in.expected_session_revision},
                 {"contentSha256", trimmed_text_sha256(in.content)},
                 {"editingTargetId", text_or_null(in.editing_target_id)},
                 {"selectedMaterialId", text_or_null(in.selected_material_id)},
                 {"askUserReply", in.ask_user_reply},
                 {"quickAction", enum_or_null(in.quick_action)},
                 {"pageContext", enum_or_null(in.page_context)},
                 {"executionReportKind", enum_or_null(in.execution_report_kind)},
                 {"governedAction", enum_or_null(in.governed_action)},
                 {"referencedItemIds", in.referenced_item_ids}};
    // This object and the two below are left out when absent, unlike the null values above.
    // Writing null for them instead would change the digest of each message that lacks one.
    if (const auto& c = in.execution_report_correction)
        j["executionReportCorrection"] = {{"documentId", c->document_id},
                                          {"revision", c->revision},
                                          {"documentVersion", c->document_version},
                                          {"updatedAt", c->updated_at}};
    // The quoted text enters as its trimmed digest, like the content, so blanks around a quote
    // make no difference. The document id enters as sent.
    if (const auto& q = in.inline_quote)
        j["inlineQuote"] = {{"documentId", q->document_id}, {"textSha256", trimmed_text_sha256(q->text)}};
    if (const auto& t = in.diligence_section_task)
        j["diligenceSectionTask"] = {{"nodeKey", t->node_key}, {"kind", std::string(enum_name(t->kind))}};
    // The canonical form makes the digest independent of how the object was built:
    // `documentVersion` is hashed before `revision` although it was added after it.
    return core::sha256_hex(core::canonical_json_text(j));
}

}  // namespace qm::workbench_messages
