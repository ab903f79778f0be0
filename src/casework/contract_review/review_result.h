// The structured contract review result: what the reviewing agent returns,
// completed by the host with its own checks, the applied contract-type
// pack and the legal-basis lookup; stored as JSON in the review history
// and sent back by the page to the exports. Keys are snake_case both ways.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casework/contract_review/host_checks.h"
#include "foundation/core/json.h"

namespace qm::contract_review {

struct ReviewConclusion {
    std::string verdict;
    std::vector<std::string> preconditions;
    std::string summary;
    bool operator==(const ReviewConclusion&) const = default;
};

struct BasisCheckItem {
    std::string cited;
    std::string status;
    std::string library_title;
    std::string excerpt;
    bool operator==(const BasisCheckItem&) const = default;
};

struct BasisCheck {
    std::string checked_on;
    std::string source_label;
    std::vector<BasisCheckItem> items;
    std::string note;
    bool operator==(const BasisCheck&) const = default;
};

struct ReviewRisk {
    std::string level;
    std::string title;
    std::string clause_ref;
    std::optional<std::uint64_t> paragraph_index;
    std::string anchor_text;
    std::string consequence;
    std::string basis;
    std::string suggestion;
    std::string recommended_text;
    std::string action = "comment";
    std::optional<BasisCheck> basis_check;
    bool operator==(const ReviewRisk&) const = default;
};

struct TypePackUse {
    std::string id;
    std::string label;
    std::string version;
    std::string source;  // "用户提示", "合同标题" or "正文特征"
    bool operator==(const TypePackUse&) const = default;
};

struct ContractReviewResult {
    std::string contract_type;
    ReviewConclusion conclusion;
    std::vector<ReviewRisk> risks;
    HostChecks host_checks;
    std::vector<TypePackUse> type_packs;
    bool operator==(const ContractReviewResult&) const = default;
};

// White space collapsed, cut to 80 characters; "未署名审阅" when empty.
std::string normalize_reviewer_name(std::string_view name);

// "P0" and "P1" as written (trimmed, upper-cased); anything else is "P2".
std::string risk_level_label(const ReviewRisk& risk);
// The action is exactly "revise" (trimmed) and the anchor is not blank.
bool wants_tracked_change(const ReviewRisk& risk);

core::Json review_result_to_json(const ContractReviewResult& result);
std::string review_result_compact_text(const ContractReviewResult& result);
// Two-space indentation: the stored form.
std::string review_result_pretty_text(const ContractReviewResult& result);

// Reads a result from a value (the page's argument) or from stored text; a
// key named twice in the text fails. The error is the reader's message.
std::expected<ContractReviewResult, std::string> review_result_from_json(const core::Json& value);
std::expected<ContractReviewResult, std::string> review_result_from_text(std::string_view text);
std::expected<HostChecks, std::string> host_checks_from_json(const core::Json& value);

// An agent's final answer made ready for the JSON reader: trimmed, the
// reasoning up to the first "</think>" dropped, a leading fence (with or
// without the json tag) dropped, everything from the last remaining fence
// on dropped, then the span from the first "{" to the last "}" when there
// is one. Never fails.
std::string clean_structured_reply(std::string_view answer);

// The agent's final answer, cleaned of reasoning blocks, fences and prose,
// stripped of the keys only the host may fill, and read.
std::expected<ContractReviewResult, std::string> parse_contract_review_output(std::string_view answer);

}  // namespace qm::contract_review
