// Keyword search over the local file: the whole query as a full-text
// phrase, then as a substring of the article texts, then by the query's
// character pairs; with the count of matching articles the current-only
// filter hides.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_db/connection.h"
#include "law/law_db/records.h"

namespace qm::law_db {

enum class LawTypeFilter { law, administrative_regulation, judicial_interpretation, local_regulation, other };
// "法律", "行政法规", "司法解释", "地方性法规"; "" for `other`.
std::string_view law_type_label(LawTypeFilter filter);
std::optional<LawTypeFilter> law_type_filter_from(std::string_view value);

struct LawSearchOptions {
    std::vector<LawTypeFilter> law_types;
    std::optional<std::string> law_name;
    std::uint64_t limit = 20;
    bool include_history = false;
    bool only_current = true;
    bool count_hidden = false;
};

struct KeywordSearchOutcome {
    std::vector<SearchHit> hits;
    std::string level;  // "fts", "like", "fragment", "none"
    std::uint64_t hidden_non_current = 0;
};

// `query` is validated and trimmed; `max_limit` at least 1. The substring
// scans take the database's full-scan slot through `holder`.
std::expected<KeywordSearchOutcome, LawDbError> keyword_search(LawDb& db, std::string_view query,
                                                               const LawSearchOptions& options, std::uint64_t max_limit,
                                                               ScanSlotHolder& holder);
std::expected<KeywordSearchOutcome, LawDbError> keyword_search(LawDb& db, std::string_view query,
                                                               const LawSearchOptions& options, std::uint64_t max_limit);

// The law source's capped search on the local file: at least 2 characters,
// limit 1..50 (20 when absent), run as a guarded read.
std::expected<KeywordSearchOutcome, LawDbError> search_capped(LawDb& db, std::string_view query,
                                                              LawSearchOptions options, std::optional<std::uint64_t> limit);

// The compact hit when it passes the filter: current-only keeps effective
// and pending hits; a non-empty type list keeps hits of one of its types.
std::optional<SearchHitExcerpt> filter_search_hit_excerpt(const SearchHit& hit, const std::vector<LawTypeFilter>& types,
                                                          bool only_current);

// "%{text}%" with "\", "%" and "_" escaped by "\".
std::string like_contains_pattern(std::string_view text);
// The text as one FTS5 string; none under 3 characters.
std::optional<std::string> fts_phrase(std::string_view text);

struct SqlPiece {
    std::string sql;
    QueryParams binds;
};
std::optional<SqlPiece> law_type_condition(const std::vector<LawTypeFilter>& types, std::string_view column);
SqlPiece search_filter_clause(const LawSearchOptions& options);

struct FragmentPlan {
    std::vector<std::string> chars;
    std::vector<std::string> pairs;
    std::size_t required = 0;
    std::vector<std::string> anchors;
};
std::optional<FragmentPlan> fragment_plan(std::string_view query);

}  // namespace qm::law_db
