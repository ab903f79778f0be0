// The contract redline: the reviewed Word contract with the review written
// into it. A risk that proposes new wording for an exactly quoted clause
// becomes a tracked deletion and insertion under a comment; every other
// placed risk and every host check becomes a comment on its paragraph;
// what cannot be placed is listed back. The source file is never changed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/commands/path_grants.h"
#include "casework/contract_review/review_result.h"
#include "foundation/core/time.h"
#include "documents/docx_package/word_xml.h"

namespace qm::contract_review {

struct RedlineOutput {
    std::string bytes;
    std::vector<std::string> skipped;
    std::uint64_t applied_inline = 0;
    std::uint64_t applied_comment = 0;
};

enum class AnchorFailure {
    anchor_not_found = 0,
    anchor_ambiguous = 1,
    anchor_complex_run = 2,
    anchor_nested_run = 3,
    anchor_interrupted = 4,
    // Found only by the tolerant paragraph model of the tracked-changes engine:
    anchor_pending_revision = 5,  // another author's revision, in untracked mode
    anchor_inside_move = 6,
    anchor_revision_complex = 7,
};

struct AnchorSpan {
    std::string before;  // text of the covered runs before the anchor
    std::string after;
    std::string first_rpr;
    std::string last_rpr;
    std::vector<docx_package::DocxRun> runs;
    size_t start = 0;  // of the first covered run, within the paragraph XML
    size_t end = 0;    // of the last covered run
};

std::expected<AnchorSpan, AnchorFailure> locate_anchor_in_paragraph(std::string_view paragraph_xml,
                                                                    std::string_view anchor);
// Where a whole-paragraph comment starts (after w:pPr, else after the
// start tag) and ends (before "</w:p>").
std::pair<size_t, size_t> comment_anchor_span(std::string_view paragraph_xml);
std::string risk_comment_text(const ReviewRisk& risk);

std::expected<RedlineOutput, std::string> build_contract_redline(const std::filesystem::path& source,
                                                                 const ContractReviewResult& result,
                                                                 std::string_view author,
                                                                 const core::Clock& clock = core::system_clock_instance());

// Writes the redline of `source` to `save_path`, which must be where the
// save dialog answered, through a temporary file in the same folder, so a
// crash leaves the old file or the new one.
std::expected<core::Json, std::string> export_contract_redline_docx(commands::PathGrants& grants,
                                                                    const std::filesystem::path& source,
                                                                    const ContractReviewResult& result,
                                                                    std::string_view author,
                                                                    const std::filesystem::path& save_path,
                                                                    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::contract_review
