// The printed forms of an archive volume as Typst sources: cover,
// acceptance register, closing approval form, case summary, memo sheet and
// back cover. Every field goes through the Typst text escape, so no value
// changes the markup; long texts point to the case summary instead.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_summary.h"

namespace qm::archive {

// The form field's value (even when empty) or the default, as plain text, escaped.
std::string typst_form_field_text(const SummaryDraft& draft, const std::string& key, std::string_view fallback = {});
// Plain text, each line escaped, lines joined by forced breaks; "—" when blank.
std::string typst_form_text(std::string_view text);
// The pointer to the case summary's field when the text has more than
// `limit` characters, else the text.
std::string overflow_to_summary_text(std::string_view text, std::size_t limit, std::string_view field_title);
std::string form_final_result_text(const SummaryDraft& draft);
std::string strip_label_prefix(std::string_view text);
// The courts of a court text split at "；", ";" and line feeds, each without
// its short label and without a bracketed instance or panel tail.
std::vector<std::string> form_court_names(std::string_view text);
std::string retention_text(std::string_view retention);

std::string cover_form_source(const ArchiveCaseContext& context, const SummaryDraft& draft, std::string_view closed_on,
                              std::string_view archive_date, std::string_view retention);
std::string acceptance_register_source(const ArchiveCaseContext& context, const SummaryDraft& draft);
std::string closing_approval_source(const ArchiveCaseContext& context, const SummaryDraft& draft,
                                    std::string_view closed_on, const std::map<std::string, std::string>& exclusion_notes);
std::string case_summary_form_source(const ArchiveCaseContext& context, const SummaryDraft& draft,
                                     std::string_view closed_on, std::string_view retention);
std::string memo_sheet_source(const SummaryDraft& draft);
inline constexpr std::string_view kBackCoverSource = "#align(center + horizon)[卷底]";

}  // namespace qm::archive
