// Quick research over the chosen law source: per term the law search box's
// lookup (and the capped keyword search where that gives no hit list), then
// the search by meaning, fused by reciprocal rank, ordered by which stages
// found each article and flagged from its stored versions. Partial failures
// are reported inside the answer, never thrown away with what was found.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/errors.h"
#include "law/law_db/parsers.h"
#include "law/law_semantic/law_semantic.h"
#include "law/law_source/source.h"

namespace qm::legal_research {

using ResearchFilters = law_semantic::SemanticSearchFilters;

// The law search box's operations, which live above this module; the
// program composes them into the managed state.
struct QuickResearchLiteral {
    // The box's answer for one term ("direct", "candidates", "notice" or
    // "literal"), with `filters.limit` as the cap of its keyword search.
    std::function<std::expected<core::Json, law_db::LawDbError>(law_source::LawSource&, std::string_view,
                                                                const ResearchFilters&)>
        quick_lookup;
    // The answer for a law and several article numbers; none when no law matches.
    std::function<std::expected<std::optional<core::Json>, law_db::LawDbError>(law_source::LawSource&,
                                                                               const law_db::LawArticleQuery&)>
        listed_articles;
    std::function<bool(std::string_view)> looks_like_law_name;
};

inline constexpr std::chrono::milliseconds kQuickResearchSemanticLimit{1500};
inline constexpr std::chrono::milliseconds kQuickResearchNasSemanticLimit{8000};

struct QuickResearchInputs {
    const QuickResearchLiteral* literal = nullptr;
    std::function<law_source::LawSourceOpen()> open;
    std::optional<std::string> semantic_address;
    std::chrono::milliseconds semantic_limit = kQuickResearchSemanticLimit;
};

// The `QuickResearchResult` JSON, or the one sentence that stopped the research.
std::expected<core::Json, std::string> quick_research(const QuickResearchInputs& inputs,
                                                      const std::vector<std::string>& terms,
                                                      const ResearchFilters& filters);

// Transient failures skip a term instead of failing the research.
bool is_transient_law_failure(const law_db::LawDbError& error);

}  // namespace qm::legal_research
