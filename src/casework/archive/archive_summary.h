// The closing summary of an archive volume, drafted from the case context
// and the recognised texts of the volume's materials. A value is taken from
// the materials only when they agree on exactly one; otherwise the field
// stays empty and its note says so. Pure computation over loaded data.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_scan.h"
#include "foundation/core/json.h"

namespace qm::archive {

struct SummaryDraft {
    std::string law_firm;
    std::map<std::string, std::string> form_fields;
    std::string identity;
    std::string claims_and_result;
    std::string file_timeline;
    std::string issues;
    std::string lessons;
    std::string archive_note;
    std::string retention;  // permanent, long20 or short10
    std::map<std::string, std::string> field_notes;
    std::optional<std::string> ai_note;
};
// Members in their written order; `aiNote` only when present.
core::Json summary_draft_to_json(const SummaryDraft& draft);
// Read by the summary record's rules (a decoded record of decode_summary_draft).
SummaryDraft summary_draft_from_json(const core::Json& decoded);

// Material texts keyed by unit id (or relative path), ascending.
using MaterialTexts = std::map<std::string, std::string>;

// Sets a field the materials gave unless a different value is present:
// then the field is emptied and gets the conflict note.
void set_summary_field_unless_conflict(SummaryDraft& draft, const std::string& key, std::string_view value,
                                       std::string_view conflict_note);
// Appends a line to archiveNote unless it already holds it.
void append_archive_note_line(SummaryDraft& draft, std::string_view line);

struct FinalResultDecision {
    std::string result;
    std::vector<std::string> notes;
};
FinalResultDecision decide_summary_final_result(const MaterialTexts& texts, const ArchiveCaseContext& context);
std::string decide_summary_purpose_request(const MaterialTexts& texts, const ArchiveCaseContext& context);
std::string derive_legal_service_name(const ArchiveCaseContext& context);

SummaryDraft start_summary_draft(const ArchiveCaseContext& context, const std::vector<ScannedMaterialFile>& files,
                                 const MaterialTexts& texts, std::string_view retention);
void fill_summary_fields(const ArchiveCaseContext& context, SummaryDraft& draft, const MaterialTexts& texts);
void fill_summary_contacts(const ArchiveCaseContext& context, SummaryDraft& draft, const MaterialTexts& texts);
void fill_summary_agents(const ArchiveCaseContext& context, SummaryDraft& draft, const MaterialTexts& texts);
void confirm_summary_lawyers(const ArchiveCaseContext& context, SummaryDraft& draft, const MaterialTexts& texts);
void fill_summary_representatives(const ArchiveCaseContext& context, SummaryDraft& draft, const MaterialTexts& texts);
void fill_summary_mandate_date(const ArchiveCaseContext& context, SummaryDraft& draft, const MaterialTexts& texts);
// The per-instance history, the current instance's filing date and the
// first-instance docket from the procedure records and the decisions.
void fill_procedure_history(const ArchiveCaseContext& context, SummaryDraft& draft, const MaterialTexts& texts);

// What is known of one procedure: per field, the distinct values found.
struct ProcedureStageFacts {
    std::set<std::string> dockets, courts, filed, signed_on, decided, hearing, results, judges, agents;
};
// "待补" with no value, the value when there is one, "待核对（来源不一致）" else.
std::string procedure_field_text(const std::set<std::string>& values);
// One block of the procedure history: the stage label (一审, 二审, 再审;
// 程序 for any other key) and nine labelled lines, no final line feed.
std::string procedure_history_block(std::uint8_t stage_key, const ProcedureStageFacts& record);
// The dddd-dd-dd dates of a text, in order, that are real calendar dates.
std::vector<std::string> iso_dates_in_text(std::string_view text);

// The four steps in their order: start, fill, lawyers again, representatives again.
SummaryDraft build_summary_draft(const ArchiveCaseContext& context, const std::vector<ScannedMaterialFile>& files,
                                 const MaterialTexts& texts, std::string_view retention);

}  // namespace qm::archive
