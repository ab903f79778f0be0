// Text routines of the archive forms: Markdown read as plain text, the
// result part of a decision, the claim amount, party names and the labels
// of case classifications and procedural stages. Pure; none fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::archive {

// CommonMark with tables and strikethrough: the text of every text and code
// event, a line feed after every break, paragraph, heading, list item and
// table row, a space after every table cell; "**" and "__" removed, lines
// trimmed, empty lines dropped.
std::string markdown_to_plain_text(std::string_view markdown);

// The lines before the signature block (审判长, 审判员, 书记员 ...), without
// the appeal notice lines, inner white space made single spaces.
std::string clean_result_text(std::string_view text);

// The section under the first of the headings (list order) that begins a
// line, numbering such as 三、 or (2) ignored, up to the next section
// heading or about 1,400 characters, cleaned as a result text; none when
// no heading is found.
std::optional<std::string> extract_section(std::string_view text, const std::vector<std::string_view>& headings);

// The result part of a decision or report: its result section, else what
// follows the decision marker furthest on (判决如下 ...), else the last
// sentence naming a result with up to four more; "" when there is none.
std::string extract_result_text(std::string_view text);

// Whether the value (role suffix ignored) stands right after the label in
// the text, the label not being the end of a longer word.
bool labelled_value_present(std::string_view text, std::string_view label, std::string_view value);

// The amount of a claim text; when the text mixes the request, an award and
// a formula and no single requested amount can be told apart, an empty
// amount and the note saying so.
struct ClaimAmount {
    std::string amount;
    std::optional<std::string> note;
};
ClaimAmount split_claim_amount(std::string_view text);

// 张三（原告） → 张三, 某公司（被告/反诉原告） → 某公司; 张三（男） unchanged.
std::string normalize_party_name(std::string_view name);

// 民商事诉讼, 刑事 ... for the classification codes; any other code itself.
std::string case_type_label(std::string_view code);

enum class StageClass { retrial, second, first, unknown };
StageClass stage_class_of_text(std::string_view text);
// Equal after trimming, or of the same known stage class; never for an
// empty text.
bool same_procedure_stage(std::string_view a, std::string_view b);

// The name right after a label (姓名：张三 → 张三): two to six CJK
// characters that are not a form word.
std::optional<std::string> person_name_after_label(std::string_view text);

// Parses exactly "YYYY-MM-DD" as a calendar date.
bool is_iso_calendar_date(std::string_view text);

// The text split at any of the separators; pieces trimmed, empty ones dropped.
std::vector<std::string> split_trimmed(std::string_view text, const std::vector<std::string_view>& separators);
bool contains_any(std::string_view text, const std::vector<std::string_view>& needles);

// A group of pages whose members are pairs of texts; the first member
// stands for the group.
using PageGroup = std::vector<std::pair<std::string, std::string>>;
std::vector<std::pair<std::string, std::string>> first_member_pairs(const std::vector<PageGroup>& groups);
// Each cell trimmed, empty ones skipped, at most its first 40 characters:
// enough of a table for the model to tell what it holds.
std::vector<std::string> digest_cells(const std::vector<std::string>& cells);

}  // namespace qm::archive
