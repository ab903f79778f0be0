// Articles by law name and number: the version in force (or in force on a
// date), lists and ranges of one law, identities and neighbours, and the
// check of cited articles against the file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/connection.h"
#include "law/law_db/parsers.h"
#include "law/law_db/records.h"

namespace qm::law_db {

// The outcome for one article. When `found` is false the reason is in `note`, but a note does not
// mean failure: a repealed version read with history is found and carries its warning there. Test
// `found`, not the presence of a note.
struct ArticleLookup {
    bool found = false;
    std::optional<ArticleRecord> article;
    std::vector<ArticleRecord> other_versions;
    OptText note;
};

// One entry per requested article, misses included, so a caller can match answers to the request.
// Asking for 第三条 twice and 第九条 once gives three entries.
struct BatchArticleLookup {
    OptText requested_article;
    ArticleLookup lookup;
};

struct BatchLookup {
    OptText law_name;
    std::vector<BatchArticleLookup> articles;
    // Filled for range requests. The range 577 to 585 covers nine numbers: four come back in
    // `articles` and the other five, 579 to 583, are listed here. A number that survives only in a
    // superseded text also counts as missing, and `note` then names it.
    std::vector<std::int64_t> missing_numbers;
    OptText note;
};

// A single article for display, together with the articles on either side of it. `previous` and
// `next` stay empty where there is no neighbour, so check them before use.
struct ArticleView {
    bool found = false;
    std::optional<ArticleRecord> article;
    std::vector<ArticleRecord> other_versions;
    std::optional<ArticleIdentity> previous;
    std::optional<ArticleIdentity> next;
    OptText note;
};

// ---------------------------------------------------------------- version choice

struct VersionChoice {
    ArticleLookup lookup;
    std::int64_t undated = 0;  // versions without a usable effective date
    bool only_repealed = false;
};
// The current version (effective before pending, newest first), or with
// `as_of_date` the latest version in force on that day; with the notes that
// explain the choice.
VersionChoice choose_article_version(std::vector<ArticleRecord> versions, const std::optional<std::string>& as_of_date,
                                     bool include_other_versions, bool law_has_current_version);

// ---------------------------------------------------------------- rows of one article

// At most 8 stored versions of one article, newest first; current only unless `include_history`.
std::expected<LawRows, LawDbError> article_version_rows(LawDb& db, std::string_view law_name, std::int64_t number,
                                                        std::string_view suffix, bool include_history);
struct HistoryFind {
    ArticleRecord version;
    bool law_has_current_article = false;
};
// Two layers of result: the outer one carries a failed read, while an empty inner optional means
// the read worked and no version was found. Check both before using the version.
std::expected<std::optional<HistoryFind>, LawDbError> article_history_lookup(LawDb& db,
                                                                            const std::vector<std::string>& candidates,
                                                                            std::int64_t number, std::string_view suffix,
                                                                            std::string_view today);

// ---------------------------------------------------------------- lookups

std::expected<ArticleLookup, LawDbError> get_article(LawDb& db, std::string_view law_name, std::int64_t number,
                                                     std::string_view suffix, bool include_history);

// The tests fill this by position, as in {"", "第三条", 3}. `suffix` and `label` are both strings, so
// swapping the two fields would still compile and would silently exchange their meaning.
struct RequestedArticle {
    std::string suffix;
    std::string label;
    std::int64_t number = 0;
};
// Both ends are included: 577 to 585 asks for nine articles, with 585 among them.
struct ArticleRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
};
using BatchArticleRequest = std::variant<ArticleRange, std::vector<RequestedArticle>>;

// With `as_of_date`, the latest version that took effect on or before that day is chosen. For an
// article with versions of 2018-10-26 and 2024-07-01, the date 2020-01-01 selects the first and
// 2025-01-01 the second, while 2000-01-01 finds nothing and the note gives the earliest date.
std::expected<BatchLookup, LawDbError> get_articles(LawDb& db, std::string_view law_name,
                                                    const BatchArticleRequest& request,
                                                    const std::optional<std::string>& as_of_date,
                                                    bool include_other_versions);
// get_articles as a guarded read.
std::expected<BatchLookup, LawDbError> get_law_articles_with_timeout(LawDb& db, std::string_view law_name,
                                                                     const BatchArticleRequest& request,
                                                                     const std::optional<std::string>& as_of_date,
                                                                     bool include_other_versions);

// ---------------------------------------------------------------- identities and neighbours

std::expected<std::int64_t, LawDbError> article_count(LawDb& db, std::string_view law_name);
// The effective date must match exactly; it is not an as-of date. Article 585 in force from
// 2021-01-01 is found under that date, while 2020-01-01 gives an empty optional rather than an
// error.
std::expected<std::optional<SearchHit>, LawDbError> get_by_identity(LawDb& db, std::string_view law_name,
                                                                   std::int64_t number, std::string_view suffix,
                                                                   std::string_view effective_date);
// Not the nearest by distance. With 14 and 577 as the articles around it, 500 resolves to 14, the
// one below, although 577 is closer. A number below the first article, such as 0, resolves to the
// first.
std::expected<std::optional<ArticleIdentity>, LawDbError> nearest_article(LawDb& db, std::string_view law_name,
                                                                         std::int64_t number, std::string_view suffix);
enum class Neighbour { before, after };
// Takes the whole record rather than a number, because the neighbours depend on which version is
// being read. Seen from the 2018 text of the company law, article 3 is followed by article 20,
// which the current text lacks.
std::expected<std::optional<ArticleIdentity>, LawDbError> neighbour_article(LawDb& db, const ArticleRecord& article,
                                                                           Neighbour direction);
// `preferred_effective_date` selects the version shown, even a superseded one; the remaining
// versions go to `other_versions`. Suffixed articles sort after their base number, so 第一百三十三条之一
// has 第一百三十三条 as its previous article.
std::expected<ArticleView, LawDbError> get_article_view(LawDb& db, std::string_view law_name, std::int64_t number,
                                                        std::string_view suffix,
                                                        const std::optional<std::string>& preferred_effective_date);

// ---------------------------------------------------------------- verification

struct CitationVerdict {
    std::string source_citation;
    std::string law_name;
    std::string article_number;
    std::string verdict;  // exists, pending, repealed, not_found, parse_failed
    std::string verdict_label;
    bool usable_as_current_authority = false;
    OptText status;
    OptText effective_date;
    OptText repeal_date;
    OptText repeal_reason;
    OptText replaced_by;
    // An older text that is no longer current does not set this flag.
    bool has_multiple_versions = false;
    OptText actual_content;
    std::string note;
};
// Anything but a usable article counts as a problem, including a text that could not be parsed.
// Two existing, one repealed, one not found and one unparsed citation give a total of 5, with 2
// existing and 3 problems.
struct VerifyReport {
    std::vector<CitationVerdict> results;
    std::uint64_t total = 0;
    std::uint64_t exists_count = 0;
    std::uint64_t problem_count = 0;
};
// Works on articles that are already parsed. One citation text can name several articles, so this
// list may be longer than the list of texts it came from.
std::expected<VerifyReport, LawDbError> verify(LawDb& db,
                                               const std::vector<std::pair<std::string, CitedArticle>>& citations);
// The law source's check of 1 to 30 citation texts on the local file, as a guarded read.
std::expected<VerifyReport, LawDbError> verify_citation_texts(LawDb& db, const std::vector<std::string>& texts);

// ---------------------------------------------------------------- JSON

core::Json article_lookup_json(const ArticleLookup& lookup);
core::Json batch_lookup_json(const BatchLookup& batch);
core::Json article_view_json(const ArticleView& view);
core::Json law_name_candidate_json(const LawNameCandidate& candidate);
core::Json verify_report_json(const VerifyReport& report);

}  // namespace qm::law_db
