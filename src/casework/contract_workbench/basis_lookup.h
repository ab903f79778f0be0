// The legal-basis receipts of a contract review: every article a risk cites
// in its basis is looked up in the law source the lawyer chose, in one
// batch with a time limit, and the risk gets a receipt per citation saying
// whether the library has the article and whether it is in force, or why it
// was not looked up. The stage never fails a review.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "casework/contract_review/review_result.h"
#include "law/law_source/citation_recheck.h"
#include "law/law_source/config.h"

namespace qm::contract_workbench {

inline constexpr std::chrono::milliseconds kBasisLookupLimit{10'000};

// Fills `basis_check` of every risk with a non-empty basis, logs the counts.
void lookup_contract_basis(contract_review::ContractReviewResult& result, const law_source::LawSourceChoice& choice,
                           std::chrono::milliseconds limit = kBasisLookupLimit);

// The receipt of one looked-up article.
void build_basis_receipt(const law_source::CitedArticleCheck& check, contract_review::BasisCheckItem& item);

// Whether the outcome is one the library answered.
bool basis_check_answered(const law_source::CitedArticleCheck& check);

}  // namespace qm::contract_workbench
