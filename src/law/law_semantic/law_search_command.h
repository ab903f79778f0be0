// The search by meaning of the law quick search: proposals from the local
// semantic service looked up by identity in the local law file, or the NAS
// law service's own search; with the notices that keep an empty answer
// from reading as "the law is silent".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "law/law_db/search.h"

namespace qm::law_semantic {

inline constexpr std::uint64_t kDefaultSemanticLawLimit = 20;

struct SemanticSearchFilters {
    std::optional<std::uint64_t> limit;
    bool only_current = true;
    std::vector<law_db::LawTypeFilter> law_types;
};
// The front end's `filters` object (snake_case keys, each optional); null is all defaults.
std::expected<SemanticSearchFilters, std::string> parse_semantic_search_filters(const core::Json& filters);

// {items, unresolved, notice, unavailable}, or the one message of a rejection.
std::expected<core::Json, std::string> search_law_semantic(const std::string& query,
                                                           const SemanticSearchFilters& filters);

// search_v5_law_semantic.
void register_law_semantic_search_commands(commands::CommandTable& table);

}  // namespace qm::law_semantic
