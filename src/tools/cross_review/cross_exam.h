// The checks of a cross-examination opinion.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/output_gates/citations_block.h"

namespace qm::cross_review {

// None when the report has its fixed structure, else the first failure.
std::optional<std::string> check_cross_exam_report(std::string_view title, std::string_view markdown);
// The text after the "## 全案附录" heading.
std::optional<std::string> check_cross_exam_appendix(std::string_view text);
// The body and citations of a unique, closed, non-empty block whose items
// all parse, have an allowed type, a source and unique positive refs.
std::expected<output_gates::CheckedCitations, std::string> check_cross_exam_citations(std::string_view markdown);
// The text names a law by title or article, or a guiding or reference case.
bool text_cites_law_or_case(std::string_view text);
// "## 第", numerals, "起".
bool is_case_section_heading(std::string_view line);
// The byte offsets of the lines of the text equal to `line`.
std::vector<size_t> exact_line_offsets(std::string_view text, std::string_view line);
// A line that, trimmed, is not empty and is no heading.
bool has_substantive_line(std::string_view text);
bool is_level3_heading(std::string_view line);

}  // namespace qm::cross_review
