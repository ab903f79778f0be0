// Builds the research ledger of the conversation a session belongs to: the
// scope checks, one read snapshot of its completed turns, the law-library
// re-check, the two assembly stages, then the lawyer's marks and the check
// of the drafts the agent wrote.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"
#include "tools/legal_research/ledger_assembly.h"
#include "tools/legal_research/ledger_packet.h"

namespace qm::legal_research {

struct ResearchLedgerInputs {
    // Re-reads the law library for the "lawdb:" receipts; not called when
    // there are none. Empty: nothing can be confirmed.
    std::function<LibraryRecheck(const std::vector<LedgerReceipt>&)> recheck;
    std::function<std::string()> now;
};

// The ledger before marks and draft checks.
std::expected<ResearchLedger, std::string> collect_research_ledger(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view session_id,
                                                                   const ResearchLedgerInputs& inputs);
// Collected and completed.
std::expected<ResearchLedger, std::string> assemble_research_ledger(db::Pool& pool, std::string_view data_space_id,
                                                                    std::string_view session_id,
                                                                    const ResearchLedgerInputs& inputs);

// The draft summary and the findings of the last five written drafts laid
// over a ledger that already carries its marks.
std::expected<void, std::string> check_ledger_drafts(db::Connection& conn, ResearchLedger& ledger);

}  // namespace qm::legal_research
