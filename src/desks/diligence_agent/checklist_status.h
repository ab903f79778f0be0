// How far the current request round of a diligence project has got: five
// counts over its items and materials, the round's number and kind and the
// missing items by priority. Read only; the agent's tool and its context
// both take it from here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::db {
class V5Database;
}

namespace qm::diligence_agent {

struct ChecklistStatusCounts {
    std::uint64_t provided_confirmed = 0, candidate = 0, unmatched = 0, uncertain = 0, not_indexed = 0;
    bool operator==(const ChecklistStatusCounts&) const = default;
};

// What each round item has: a confirmed or candidate match, a material of
// its own group or only a weaker hit among the prefilter's picks.
struct ChecklistItemMarks {
    std::set<std::string> confirmed, candidate, first_tier, second_tier;
};
// Each item counts once, in this order: confirmed, candidate (a candidate
// match or a material of its own group), uncertain (only weaker hits),
// unmatched.
ChecklistStatusCounts count_checklist_status(const std::vector<std::string>& round_item_ids,
                                             const ChecklistItemMarks& marks, std::uint64_t not_indexed);

// The payload {"kind":"checklist_status", ...}; a failure is the sentence
// the agent sees (logged).
std::expected<core::Json, std::string> build_checklist_status(const db::V5Database& database,
                                                              std::string_view data_space_id,
                                                              std::string_view project_id);

}  // namespace qm::diligence_agent
