// The research brief: which marked authorities a draft may rely on, the
// chat message that asks the agent to write it, and the check of a written
// draft's citations against the lawyer's marks.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/legal_research/ledger_packet.h"

namespace qm::legal_research {

// 0 ready, 1 ready but for unknown currency, 2 not ready.
int statute_basis_eligibility(const StatuteRow& row);
bool statute_needs_review(const StatuteRow& row);

struct ResearchDraftBasis {
    DraftMarkMode mode = DraftMarkMode::None;
    std::vector<const StatuteRow*> basis_laws, unverified_laws, review_laws, excluded_laws;
    std::vector<const CaseRow*> basis_cases, review_cases, excluded_cases;
    uint32_t overflow = 0;
};
ResearchDraftBasis classify_research_draft_basis(const ResearchLedger& ledger);

std::pair<uint32_t, std::string> article_sort_key(const StatuteRow& row);
// The text and how many items did not fit.
std::pair<std::string, uint32_t> render_research_basis_list(const std::vector<const StatuteRow*>& laws,
                                                            const std::vector<const CaseRow*>& cases,
                                                            std::size_t budget);

struct ResearchDraftMessage {
    std::string message;
    uint32_t adopted = 0, pending = 0, excluded = 0, unconfirmed = 0, overflow = 0;
};
inline constexpr std::string_view kNoDraftBasis = "还没有取回全文的依据，不能形成答复稿";
std::expected<ResearchDraftMessage, std::string> compose_research_draft_message(const ResearchLedger& ledger);
core::Json write_research_draft_message(const ResearchDraftMessage& message);
DraftMarkSummary research_draft_summary(const ResearchLedger& ledger);

// At most three findings: unadopted, pending in the body, unrecognized.
std::vector<OpenIssue> check_research_draft(std::string_view title, std::string_view body,
                                            const ResearchLedger& ledger, bool unconfirmed);

}  // namespace qm::legal_research
