// The lawyer's mark requests over a collected ledger: one item's mark, or
// all usable articles of one law at once. Each writes in one BEGIN
// IMMEDIATE transaction, so a request that fails or is cut off leaves
// every mark as it was.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/pool.h"
#include "tools/legal_research/ledger_packet.h"

namespace qm::legal_research {

struct MarkWriteOptions {
    std::function<std::string()> now;                 // RFC 3339, whole seconds; the UTC clock when empty
    std::function<void(std::size_t saved)> after_save;  // called after each saved mark, before the commit
};

// The collected ledger with the conversation's current marks laid over it.
std::expected<ResearchLedger, std::string> complete_research_ledger(db::Pool& pool, ResearchLedger collected);

std::expected<ResearchLedger, std::string> set_research_mark(db::Pool& pool, const ResearchLedger& collected,
                                                             std::string_view item_key, std::string_view state,
                                                             const std::optional<std::string>& note,
                                                             const MarkWriteOptions& options = {});

std::expected<AdoptLawGroupResult, std::string> adopt_research_law_group(db::Pool& pool,
                                                                         const ResearchLedger& collected,
                                                                         std::string_view law_key,
                                                                         const MarkWriteOptions& options = {});

}  // namespace qm::legal_research
