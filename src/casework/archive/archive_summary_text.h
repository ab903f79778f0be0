// The small text recognisers the closing summary relies on, so that no
// court, result, lawyer or date is taken from the wrong document: instance
// levels and dockets, whether a text is a court decision and where its
// operative part lies, the request sections of pleadings, a party's
// identity paragraph with its agents and legal representative, and the
// signing date of a mandate. Pure functions over texts; none fails.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::archive {

struct ArchiveCaseContext;

struct TextChar {
    std::size_t offset = 0;  // bytes into the text
    std::size_t length = 0;
    char32_t scalar = 0;
};
std::vector<TextChar> text_chars(std::string_view text);
std::string without_white_space(std::string_view text);

// 3 for a retrial, 2 for a second instance, 1 otherwise.
int summary_instance_level(std::string_view text);
// White space removed, "(" and ")" made full-width.
std::string normalize_docket(std::string_view docket);
struct DocketsAndLevel {
    int level = 0;  // 0 when the case has no docket
    std::vector<std::string> dockets;
};
DocketsAndLevel case_dockets_and_top_level(const ArchiveCaseContext& context);
// The first （2023）京0105民初12345号 printed in the text, normalised.
std::optional<std::string> extract_docket_from_text(std::string_view text);
bool is_court_decision_document(std::string_view text);
std::string judgment_header_part(std::string_view text);
std::string decision_section_of_judgment(std::string_view text);
std::string trim_decision_tail(std::string_view text);
std::optional<std::string> stage_docket_mismatch_note(std::string_view stage, std::string_view docket);

// Each line with its white space removed, up to the first signature line,
// finality notices left out.
std::string tidy_decision_text(std::string_view text);
// The section of the text's plain form that starts at the first line
// beginning with one of the headings (heading order decides), up to the
// next heading of a request, reason or defence.
std::optional<std::string> markdown_section_after_heading(std::string_view markdown,
                                                          const std::vector<std::string_view>& headings);

// Per-document questions of the summary; each takes the material's Markdown.
std::optional<std::string> document_request_section(std::string_view material);
std::optional<std::string> defending_request_section(std::string_view material, std::string_view client);
std::optional<std::string> decision_result_of_top_instance(std::string_view material, int level,
                                                           const std::vector<std::string>& dockets);
std::optional<std::string> decision_court_of_top_instance(std::string_view material, int level,
                                                          const std::vector<std::string>& dockets);
std::optional<std::string> court_name_line(std::string_view text);
std::optional<std::string> party_paragraph(std::string_view label, const std::vector<std::string_view>& lines,
                                           std::size_t index);
std::optional<std::string> party_representative(std::string_view material, std::string_view party,
                                                const std::vector<std::string>& side_names);
std::vector<std::string> names_after_labels(std::string_view text, const std::vector<std::string_view>& labels);
std::string rewrite_labeled_line(std::string_view text, std::string_view key, std::string_view value);
bool line_free_of(std::string_view line, std::string_view w1, std::string_view w2);
void add_nonblank_parts(std::string_view text, std::set<std::string>& set);
std::vector<std::string> valid_iso_dates(const std::set<std::string>& set);

// Party names and lawyers.
std::string strip_party_role_suffix(std::string_view name);
bool is_plausible_lawyer_name(std::string_view text);
std::vector<std::string> split_lawyer_names(std::string_view text);
std::vector<std::string> party_lines_with_name(std::string_view text, std::string_view party);
std::vector<std::string> agent_names_for_party(std::string_view text, std::string_view party,
                                               const std::vector<std::string_view>& labels);

// Signing dates of a mandate document read from one piece of a line.
std::set<std::string> dates_in_line_piece(std::string_view piece);

}  // namespace qm::archive
