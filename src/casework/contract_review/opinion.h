// The review opinion (审查意见书): one Markdown text built from the review
// result, in the plain layout (header fields first) or the designed layout
// (a quoted core conclusion and an overview table), and its export as PDF,
// Word or HTML through the document writers.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/commands/path_grants.h"
#include "casework/contract_review/review_result.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::contract_review {

std::string opinion_title(std::string_view contract_name);
// "甲方", "乙方" or "中立".
std::string stance_label(std::string_view stance);
// "克制", "常规" or "强势".
std::string strictness_label(std::string_view strictness);
// P0 first, then P1, then P2, each group in its given order.
std::vector<const ReviewRisk*> risks_by_level(const ContractReviewResult& result);

// `today` is the local date of the export, "%Y-%m-%d".
std::string render_review_opinion(const ContractReviewResult& result, std::string_view stance_label,
                                  std::string_view strictness_label, std::string_view reviewer_name,
                                  const std::vector<std::string>& not_placed, std::string_view today);
std::string render_designed_review_opinion(const ContractReviewResult& result, std::string_view reviewer_name,
                                           const std::vector<std::string>& not_placed);

enum class OpinionLayout { plain, designed };
std::expected<OpinionLayout, std::string> resolve_opinion_design(const std::optional<std::string>& template_id,
                                                                 std::string_view format);

struct OpinionExportInput {
    ContractReviewResult result;
    std::string contract_name;
    std::string stance;
    std::string strictness;
    std::string reviewer_name;
    std::string save_path;
    std::optional<std::string> template_id;
};

// Writes the opinion to the granted save path; answers that path.
std::expected<std::string, std::string> export_contract_opinion(export_pdf::TypstEngine& engine,
                                                                commands::PathGrants& grants,
                                                                const OpinionExportInput& input,
                                                                std::string_view format);

}  // namespace qm::contract_review
