// The records in which the engine answers, the validity every article
// carries (status word, label, warning) and their JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/connection.h"

namespace qm::law_db {

using OptText = std::optional<std::string>;

// One version of one article with its validity as of a reference date.
struct ArticleRecord {
    std::string law_name;
    OptText law_type;
    std::string article_number;
    std::string article_suffix;
    OptText chapter;
    std::string content;
    OptText publish_date;
    OptText effective_date;
    std::string status;
    std::string status_label;
    bool usable_as_current_authority = false;
    OptText repeal_date;
    OptText repeal_reason;
    OptText replaced_by;
    OptText warning;
    // Never written as JSON.
    std::int64_t id = 0;
    std::optional<std::int64_t> version_id;
    std::int64_t article_number_num = 0;
};

struct ArticleIdentity {
    std::string law_name;
    std::string article_number;
    std::string article_suffix;
    OptText effective_date;
    bool operator==(const ArticleIdentity&) const = default;
};

struct LawNameCandidate {
    std::string law_name;
    OptText law_type;
    OptText effective_date;
    std::string status;
    std::string status_label;
};

struct LawVersionEntry {
    OptText effective_date;
    std::string status;
};

struct LawArticleIndexEntry {
    std::int64_t row_id = 0;
    std::int64_t number = 0;
    std::string article_number;
    std::string article_suffix;
    OptText chapter;
    OptText section;
    std::string status;
    OptText effective_date;
    std::string label() const { return article_number + article_suffix; }
};

struct ArticleContent {
    std::int64_t row_id = 0;
    std::string content;
};

struct LawWithinHit {
    std::string article_number;
    std::string article_suffix;
    std::string snippet;
};

// One article found by a search, with its validity.
struct SearchHit {
    std::string law_name;
    OptText law_type;
    std::string article_number;
    std::string article_suffix;
    OptText chapter;
    std::string content;
    bool content_truncated = false;
    std::string status;
    std::string status_label;
    bool usable_as_current_authority = false;
    OptText effective_date;
    OptText publish_date;
    OptText repeal_date;
    OptText replaced_by;
    OptText warning;
    std::optional<double> score;
};

// The compact hit of result lists.
struct SearchHitExcerpt {
    std::string law_name;
    std::string article_number;
    std::string article_suffix;
    OptText effective_date;
    std::string status;
    std::string status_label;
    OptText law_type;
    OptText excerpt;
    bool excerpt_truncated = false;
    std::optional<double> score;
};

// ---------------------------------------------------------------- validity

inline constexpr std::string_view kEffective = "effective";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRepealed = "repealed";

// "effective", "pending" or "repealed" from the stored words and the date.
std::string article_status(const OptText& article_status, const OptText& version_status, const OptText& effective_date,
                           std::string_view today);
std::string article_status_label(std::string_view status);
// 0 effective, 1 pending, 2 anything else.
int status_rank(std::string_view status);
ArticleRecord article_record_from_row(const LawRow& row, std::string_view today);
// The sentence for an article that exists only in a repealed version.
std::string repealed_only_note(const ArticleRecord& version, bool law_has_current_version);
// Today's local date, "YYYY-MM-DD".
std::string today_local();

// ---------------------------------------------------------------- hits

SearchHit search_hit_from_row(const LawRow& row, std::string_view today, std::optional<double> score);
// One hit per identity: the best status wins, then the earlier hit.
std::vector<SearchHit> dedupe_search_hits(std::vector<SearchHit> hits);
// The excerpt result lists show.
std::optional<std::string> law_snippet(std::string_view text, const std::optional<std::string>& term);
SearchHitExcerpt search_hit_excerpt(const SearchHit& hit, const std::optional<std::string>& term);
// Rounded to 4 places, halves away from zero.
double round_score(double value);

// ---------------------------------------------------------------- JSON

core::Json article_record_json(const ArticleRecord& record);
core::Json article_identity_json(const ArticleIdentity& identity);
core::Json search_hit_json(const SearchHit& hit);
core::Json search_hit_excerpt_json(const SearchHitExcerpt& excerpt);

}  // namespace qm::law_db
