/*
 * Answers a keyword query over law articles by trying ever looser matches and stopping at the
 * first that finds rows: a full-text phrase, then a LIKE substring scan, then a score over
 * two-character fragments, and finally level "none" with no hits. keyword_search fills a SearchRun
 * with the clauses, limit and phrase, and run() then passes control from level to level, each
 * building its SQL and binds in step. When only current law is wanted, the level that answers can
 * also count the repealed or superseded articles it left out. The level "none" reuses the fragment
 * plan and candidate list left in SearchRun, so the fragment level has to run before it.
 */
#include <algorithm>
#include <cmath>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/law_db_internal.h"
#include "law/law_db/law_names.h"
#include "law/law_db/parsers.h"
#include "law/law_db/search.h"

namespace qm::law_db {

namespace {

using namespace internal;

// Counts articles rather than rows: several old versions of one article share law name, number and
// suffix and count once. The char(31) separator keeps neighbouring fields from running together,
// as a name ending in 1 with number 2 would with number 12. A NULL suffix must become '' because
// || with NULL yields NULL, which COUNT(DISTINCT) skips.
constexpr std::string_view kHiddenCount =
    "COUNT(DISTINCT a.law_name || char(31) || a.article_number_num || char(31) || COALESCE(a.article_suffix, '')) AS n";
// The exact complement of kCurrentCondition: a NULL status makes this test NULL or false, and the
// other one accepts NULL explicitly, so no row is counted both as a hit and as hidden. The outer
// parentheses are needed because the text is appended after " AND ".
constexpr std::string_view kNonCurrent = "(a.status = 'repealed' OR v.status = 'superseded')";
// The most rows the index may hand to the fragment level. Hits and the hidden count are both drawn
// from that list, so with candidates the count cannot exceed 400.
constexpr std::int64_t kCandidateLimit = 400;


// Joins binds in the order the statements use: the match text, the filter's values, then what
// follows the filter. Binding is by position, so this order must follow the order of the question
// marks in the SQL.
QueryParams concat(QueryParams first, const QueryParams& filter, const QueryParams& rest) {
    first.insert(first.end(), filter.begin(), filter.end());
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// A full-text statement's failure: the timeout fails the search; any other
// failure does too once the deadline has passed, and is otherwise passed over.
std::expected<bool, LawDbError> tolerated_fts_failure(LawDb& db, const LawDbError& e) {
    // The deadline is tested as well as the error kind, because a statement may fail for another
    // reason after the time has run out; going on to a slower level would then be pointless.
    if (e.kind == LawDbError::Kind::QueryTimeout || law_query_deadline_reached(*db.deadline())) {
        return std::unexpected(LawDbError::query_timeout());
    }
    // Callers drop this value and use QM_TRY only to pass on the timeout; reaching it means "carry
    // on without the index".
    return true;
}

// The state of one search. It keeps references to the database, query, options and slot holder, so
// it must not outlive the call that made it. The fields below the references have to be set before
// run(), since the levels read them without checking.
struct SearchRun {
    SearchRun(LawDb& d, std::string_view q, const LawSearchOptions& o, ScanSlotHolder& h)
        : db(d), query(q), options(o), holder(h) {}
    LawDb& db;
    std::string_view query;
    const LawSearchOptions& options;
    ScanSlotHolder& holder;
    std::int64_t limit = 1;
    std::string today;
    // SQL that starts with " AND " or is empty, with its binds; it names the aliases a and v, so
    // each statement that appends it must join both tables.
    SqlPiece filter;
    // Both stay empty when history is wanted; a hidden count would then cover the current rows
    // too, which is why counting is switched on only together with them.
    std::string current_clause, non_current_clause;
    bool counting = false;
    // Measured on the query itself, while the phrase is measured after its quotes are doubled. The
    // query a" has two characters and is not long, yet becomes a"" and does yield a phrase, so an
    // empty index result for it still leads to the substring scan.
    bool is_long = false;
    std::optional<std::string> phrase;
    // The fragment level's state, kept for the hidden count of level "none".
    std::optional<FragmentPlan> plan;
    // Unset means the index gave no list and the articles must be scanned; an empty list means the
    // index ran and found nothing, so no scan follows.
    std::optional<std::vector<std::int64_t>> candidates;

    // A single run can come here several times, for example from like_level, then fragment_level
    // and then the counts, each time with the same holder.
    std::expected<void, LawDbError> take_slot() {
        return acquire_full_scan_slot(holder, db.scan_slot(), *db.deadline(), db.options().scan_slot_wait);
    }

    std::string phrase_count_sql() const {
        return "SELECT " + std::string(kHiddenCount) +
               " FROM law_articles_fts JOIN law_articles a ON a.id = law_articles_fts.rowid LEFT JOIN law_versions v "
               "ON v.id = a.version_id WHERE law_articles_fts MATCH ?" +
               filter.sql + non_current_clause;
    }
    std::string substring_count_sql() const {
        return "SELECT " + std::string(kHiddenCount) + " FROM " + std::string(kArticleSource) +
               " WHERE (a.content LIKE ? ESCAPE '\\' OR a.article LIKE ? ESCAPE '\\')" + filter.sql + non_current_clause;
    }

    // Needs the phrase to be set. An unset result means the index query failed but the search may
    // go on, which none_level has to tell apart from a true zero.
    std::expected<std::optional<std::int64_t>, LawDbError> phrase_count() {
        auto n = query_count(db, phrase_count_sql(), concat({*phrase}, filter.binds, {}));
        if (n) return std::optional<std::int64_t>(*n);
        QM_TRY(tolerated_fts_failure(db, n.error()));
        return std::optional<std::int64_t>();
    }
    std::expected<std::int64_t, LawDbError> substring_count() {
        QM_TRY(take_slot());
        const std::string pattern = like_contains_pattern(query);
        return query_count(db, substring_count_sql(), concat({pattern, pattern}, filter.binds, {}));
    }

    // The clamp comes before the cast, as a negative count would turn into a huge unsigned number.
    KeywordSearchOutcome answer(std::vector<SearchHit> hits, std::string level, std::int64_t hidden) {
        return KeywordSearchOutcome{dedupe_search_hits(std::move(hits)), std::move(level),
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(hidden, 0))};
    }

    // Starts the ladder. Without a phrase, or when the index query fails within the deadline, the
    // search drops to the substring scan.
    std::expected<KeywordSearchOutcome, LawDbError> run() {
        if (phrase) {
            // bm25() gives better matches smaller values, so ascending order puts the best rows
            // first before LIMIT cuts the list.
            const std::string sql = "SELECT " + std::string(kArticleColumns) +
                                    ", bm25(law_articles_fts) AS rank FROM law_articles_fts JOIN law_articles a ON a.id "
                                    "= law_articles_fts.rowid LEFT JOIN law_versions v ON v.id = a.version_id WHERE "
                                    "law_articles_fts MATCH ?" +
                                    filter.sql + current_clause + " ORDER BY rank LIMIT ?";
            auto rows = run_law_query(db, sql, concat({*phrase}, filter.binds, {limit}));
            if (!rows) {
                QM_TRY(tolerated_fts_failure(db, rows.error()));
                return like_level();
            }
            if (!rows->empty()) {
                std::vector<SearchHit> hits;
                for (const auto& row : *rows) {
                    const double rank = row_number(row, "rank").value_or(0.0);
                    hits.push_back(search_hit_from_row(row, today, round_score(1.0 / (std::fabs(rank) + 1.0))));
                }
                std::int64_t hidden = 0;
                // A count that fails without a timeout is reported as 0, so that hits already
                // found are not lost; a timeout still fails the whole search.
                if (counting) hidden = QM_TRY(phrase_count()).value_or(0);
                return answer(std::move(hits), "fts", hidden);
            }
            // An empty answer from a usable index is taken to settle the substring question for
            // three or more characters, so the costly LIKE scan is skipped and the search goes
            // straight to fragments.
            if (db.fts_usable && is_long) return fragment_level();
        }
        return like_level();
    }

    // A pattern that begins with % cannot seek in an ordinary index, so the text of the articles
    // is read through, which is why the scan slot is taken first. There is no rank here: the
    // shortest articles come first and the hits carry no score.
    std::expected<KeywordSearchOutcome, LawDbError> like_level() {
        QM_TRY(take_slot());
        const std::string pattern = like_contains_pattern(query);
        const std::string sql = "SELECT " + std::string(kArticleColumns) + " FROM " + std::string(kArticleSource) +
                                " WHERE (a.content LIKE ? ESCAPE '\\' OR a.article LIKE ? ESCAPE '\\')" + filter.sql +
                                current_clause + " ORDER BY LENGTH(a.content) ASC LIMIT ?";
        auto rows = QM_TRY(run_law_query(db, sql, concat({pattern, pattern}, filter.binds, {limit})));
        if (rows.empty()) return fragment_level();
        std::int64_t hidden = 0;
        if (counting) {
            // Runs the same statement as substring_count() but directly, since the slot was
            // already taken at the top of this level.
            hidden = QM_TRY(query_count(db, substring_count_sql(), concat({pattern, pattern}, filter.binds, {})));
        }
        std::vector<SearchHit> hits;
        for (const auto& row : rows) hits.push_back(search_hit_from_row(row, today, std::nullopt));
        return answer(std::move(hits), "like", hidden);
    }

    // ------------------------------------------------------------ fragments

    std::string pair_sum() const {
        // In SQLite each LIKE yields 1 or 0, so the sum is the number of planned pairs an article
        // contains. It holds one question mark per pair, which pair_patterns() fills in the same
        // order. Because it stands in the SELECT list, those binds come before all others.
        std::string out;
        for (size_t i = 0; i < plan->pairs.size(); ++i) {
            if (i) out += " + ";
            out += "(a.content LIKE ? ESCAPE '\\')";
        }
        return out;
    }
    QueryParams pair_patterns() const {
        QueryParams out;
        for (const auto& p : plan->pairs) out.emplace_back(like_contains_pattern(p));
        return out;
    }
    // Packs the ids into one JSON text such as [3,17], so a single bind read by json_each replaces
    // up to 400 placeholders.
    std::string candidate_json() const {
        std::string out = "[";
        for (size_t i = 0; i < candidates->size(); ++i) {
            if (i) out += ",";
            out += std::to_string((*candidates)[i]);
        }
        return out + "]";
    }
    // "WHERE 1 = 1" lets the filter and the status clause, which each begin with " AND " or are
    // empty, be appended unconditionally. The anchors are a cheap first test: an article with none
    // of them cannot reach the required number of pairs.
    std::string anchor_clause(const std::string& status_clause) const {
        std::string any;
        for (size_t i = 0; i < plan->anchors.size(); ++i) {
            if (i) any += " OR ";
            any += "(a.content LIKE ? ESCAPE '\\')";
        }
        return "WHERE 1 = 1" + filter.sql + status_clause + " AND (" + any + ")";
    }
    // Follows the statement's order: pairs in the SELECT list, filter, anchors, then the required
    // count. fragment_level adds the row limit behind these; the counting statement has no limit
    // and uses them as they are.
    QueryParams anchor_binds() const {
        QueryParams out = pair_patterns();
        out.insert(out.end(), filter.binds.begin(), filter.binds.end());
        for (const auto& a : plan->anchors) out.emplace_back(like_contains_pattern(a));
        out.emplace_back(static_cast<std::int64_t>(plan->required));
        return out;
    }
    // Here the id list stands before the filter, as it does in the WHERE clause; the two bind
    // builders are therefore not interchangeable.
    QueryParams candidate_binds() const {
        QueryParams out = pair_patterns();
        out.emplace_back(candidate_json());
        out.insert(out.end(), filter.binds.begin(), filter.binds.end());
        out.emplace_back(static_cast<std::int64_t>(plan->required));
        return out;
    }

    // The candidate list through the trigram index, or none when there is no
    // window plan or its query failed without failing the search.
    std::expected<std::optional<std::vector<std::int64_t>>, LawDbError> window_candidates() {
        if (!db.fts_usable || plan->chars.size() < 7) return std::nullopt;
        struct Window {
            std::string text;
            std::uint32_t mask;
        };
        std::vector<Window> windows;
        // A trigram index cannot look up two characters, so each run of three stands in for the
        // two pairs inside it. For ABCDEFG the window BCD covers BC (bit 1) and CD (bit 2), which
        // gives mask 2 + 4 = 6. With at most eight pairs the highest bit is 128.
        for (size_t i = 0; i + 3 <= plan->chars.size(); ++i) {
            const std::string text = plan->chars[i] + plan->chars[i + 1] + plan->chars[i + 2];
            const std::string first = plan->chars[i] + plan->chars[i + 1];
            const std::string second = plan->chars[i + 1] + plan->chars[i + 2];
            std::uint32_t mask = 0;
            for (size_t j = 0; j < plan->pairs.size(); ++j) {
                if (plan->pairs[j] == first || plan->pairs[j] == second) mask |= 1u << j;
            }
            // Only the first eight distinct pairs are planned, so windows further along a long
            // query often cover none and could add nothing to the score.
            if (mask == 0) continue;
            if (std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return w.text == text; })) continue;
            windows.push_back({text, mask});
        }
        if (windows.empty()) return std::nullopt;
        if (windows.size() > 64) windows.resize(64);
        std::optional<std::string> law_phrase;
        if (auto name = canonical_law_filter(options.law_name)) {
            law_phrase = fts_phrase(*name);
            // A law name too short for a phrase cannot be tested inside MATCH; the search then
            // falls back to the scan, where the ordinary filter applies it by LIKE.
            if (!law_phrase) return std::nullopt;
            auto stored = QM_TRY(exact_law_names(db, *name));
            // When the name resolves to exactly one stored name that does not contain it as text,
            // a phrase of the given name could not match that law, so the stored name is used
            // instead.
            if (stored.size() == 1 && stored[0].find(*name) == std::string::npos) {
                if (auto p = fts_phrase(stored[0])) law_phrase = *p;
            }
        }
        const auto type_condition = law_type_condition(options.law_types, "v.law_type_label");
        const size_t P = plan->pairs.size();
        std::string bitmap, score, union_sql;
        // SQLite has no OR aggregate, so one is built from a MAX per bit. An article found by
        // windows with masks 3 and 6 gets 1 | 2 | 4 = 7, and its score is 3, the number of
        // different pairs seen.
        for (size_t j = 0; j < P; ++j) {
            const std::string bit = std::to_string(1u << j);
            if (j) bitmap += " | ", score += " + ";
            bitmap += "MAX(frag_bit & " + bit + ")";
            score += "((bitmap & " + bit + ") <> 0)";
        }
        QueryParams binds;
        for (size_t w = 0; w < windows.size(); ++w) {
            if (w) union_sql += " UNION ALL ";
            // UNION ALL must keep repeats: the same article returns once for each window it
            // matches, and the outer GROUP BY merges the masks and counts the windows.
            union_sql += "SELECT rowid AS rid, " + std::to_string(windows[w].mask) +
                         " AS frag_bit FROM law_articles_fts WHERE law_articles_fts MATCH ?";
            const std::string window_phrase = fts_phrase(windows[w].text).value_or("\"\"");
            // The window is tied to the content column, so that words in a law's name do not count
            // as fragments of its text.
            binds.emplace_back(law_phrase ? "(law_name : " + *law_phrase + ") AND (content : " + window_phrase + ")"
                                          : "content : " + window_phrase);
        }
        // The type filter acts before the limit, so that the 400 places are not spent on other
        // types. Status is deliberately absent from the statement: the one list serves both the
        // current hits and the count of non-current ones.
        std::string type_filter;
        if (type_condition) {
            type_filter = " WHERE rid IN (SELECT a.id FROM law_versions v JOIN law_articles a ON a.version_id = v.id WHERE " +
                          type_condition->sql + ")";
            binds.insert(binds.end(), type_condition->binds.begin(), type_condition->binds.end());
        }
        binds.emplace_back(kCandidateLimit);
        // Binds were added in the order of this text: one per window, the type labels, then the
        // limit. Ties fall to the number of matching windows and then to the row id, which keeps
        // the cut-off stable.
        const std::string sql = "SELECT rid FROM (SELECT rid, (" + bitmap + ") AS bitmap, COUNT(*) AS windows FROM (" +
                                union_sql + ") GROUP BY rid)" + type_filter + " ORDER BY " + score +
                                " DESC, windows DESC, rid ASC LIMIT ?";
        auto rows = run_law_query(db, sql, binds);
        if (!rows) {
            QM_TRY(tolerated_fts_failure(db, rows.error()));
            return std::nullopt;
        }
        std::vector<std::int64_t> ids;
        for (const auto& row : *rows) {
            if (auto id = row_int(row, "rid")) ids.push_back(*id);
        }
        return ids;
    }

    // Stores the plan and the candidates before any branch, since fragment_count() reads them
    // afterwards, also when it is called from none_level(). A query too short for a plan goes
    // directly to "none".
    std::expected<KeywordSearchOutcome, LawDbError> fragment_level() {
        plan = fragment_plan(query);
        if (!plan) return none_level();
        candidates = QM_TRY(window_candidates());
        if (candidates && candidates->empty()) return none_level();
        LawRows rows;
        if (candidates) {
            // The index only proposes articles; the pairs are counted again by LIKE, and that
            // count decides whether the required number is met. Being bounded by the id list, this
            // path takes no scan slot.
            const std::string sql = "SELECT * FROM (SELECT " + std::string(kArticleColumns) + ", " + pair_sum() +
                                    " AS hits FROM " + std::string(kArticleSource) +
                                    " WHERE a.id IN (SELECT value FROM json_each(?))" + filter.sql + current_clause +
                                    ") WHERE hits >= ? ORDER BY hits DESC, LENGTH(content) ASC, id ASC LIMIT ?";
            QueryParams binds = candidate_binds();
            binds.emplace_back(limit);
            rows = QM_TRY(run_law_query(db, sql, binds));
        } else {
            QM_TRY(take_slot());
            const std::string sql = "SELECT * FROM (SELECT " + std::string(kArticleColumns) + ", " + pair_sum() +
                                    " AS hits FROM " + std::string(kArticleSource) + " " + anchor_clause(current_clause) +
                                    ") WHERE hits >= ? ORDER BY hits DESC, LENGTH(content) ASC LIMIT ?";
            QueryParams binds = anchor_binds();
            binds.emplace_back(limit);
            rows = QM_TRY(run_law_query(db, sql, binds));
        }
        if (rows.empty()) return none_level();
        std::vector<SearchHit> hits;
        const double P = static_cast<double>(plan->pairs.size());
        for (const auto& row : rows) {
            const double found = static_cast<double>(row_int(row, "hits").value_or(0));
            // The score is the share of planned pairs found: 3 of 5 gives 0.6.
            hits.push_back(search_hit_from_row(row, today, round_score(found / P)));
        }
        std::int64_t hidden = counting ? QM_TRY(fragment_count()) : 0;
        return answer(std::move(hits), "fragment", hidden);
    }

    std::expected<std::int64_t, LawDbError> fragment_count() {
        if (!plan) return 0;
        // Written out instead of using kHiddenCount, because outside the subquery the columns no
        // longer have the alias a.
        const std::string distinct =
            "SELECT COUNT(DISTINCT law_name || char(31) || article_number_num || char(31) || COALESCE(article_suffix, "
            "'')) AS n FROM (SELECT " +
            std::string(kArticleColumns) + ", " + pair_sum() + " AS hits FROM " + std::string(kArticleSource);
        if (candidates) {
            if (candidates->empty()) return 0;
            return query_count(db,
                               distinct + " WHERE a.id IN (SELECT value FROM json_each(?))" + filter.sql +
                                   non_current_clause + ") WHERE hits >= ?",
                               candidate_binds());
        }
        QM_TRY(take_slot());
        return query_count(db, distinct + " " + anchor_clause(non_current_clause) + ") WHERE hits >= ?", anchor_binds());
    }

    // Reached only when no current article matched. It looks for hidden ones from the strictest
    // test to the loosest and reports the first count above zero, so a loose fragment count never
    // replaces an exact one.
    std::expected<KeywordSearchOutcome, LawDbError> none_level() {
        if (!counting) return answer({}, "none", 0);
        bool skip_substring = false;
        if (phrase) {
            auto n = QM_TRY(phrase_count());
            if (n && *n > 0) return answer({}, "none", *n);
            // Only a real zero from a usable index spares the substring scan; a failed count
            // leaves n unset and the scan takes place.
            if (n && *n == 0 && db.fts_usable && is_long) skip_substring = true;
        }
        if (!skip_substring) {
            const std::int64_t n = QM_TRY(substring_count());
            if (n > 0) return answer({}, "none", n);
        }
        const std::int64_t n = QM_TRY(fragment_count());
        return answer({}, "none", n);
    }
};

}  // namespace

std::string_view law_type_label(LawTypeFilter filter) {
    switch (filter) {
        case LawTypeFilter::law: return "法律";
        case LawTypeFilter::administrative_regulation: return "行政法规";
        case LawTypeFilter::judicial_interpretation: return "司法解释";
        case LawTypeFilter::local_regulation: return "地方性法规";
        case LawTypeFilter::other: return "";
    }
    return "";
}

// Matches the exact lower-case names; an unknown value gives no filter at all rather than "other".
std::optional<LawTypeFilter> law_type_filter_from(std::string_view value) {
    if (value == "law") return LawTypeFilter::law;
    if (value == "administrative_regulation") return LawTypeFilter::administrative_regulation;
    if (value == "judicial_interpretation") return LawTypeFilter::judicial_interpretation;
    if (value == "local_regulation") return LawTypeFilter::local_regulation;
    if (value == "other") return LawTypeFilter::other;
    return std::nullopt;
}

// Applies the type and status conditions to a hit already in memory. Passing one of the listed
// types is enough, an empty list admits every type, and pending law counts as current.
std::optional<SearchHitExcerpt> filter_search_hit_excerpt(const SearchHit& hit, const std::vector<LawTypeFilter>& types,
                                                          bool only_current) {
    if (only_current && hit.status != kEffective && hit.status != kPending) return std::nullopt;
    if (types.empty()) return search_hit_excerpt(hit, std::nullopt);
    static const std::vector<std::string_view> kLabels = {"法律", "行政法规", "司法解释", "地方性法规"};
    for (auto t : types) {
        const bool passes =
            t == LawTypeFilter::other
                ? (!hit.law_type || std::find(kLabels.begin(), kLabels.end(), *hit.law_type) == kLabels.end())
                : hit.law_type == law_type_label(t);
        if (passes) return search_hit_excerpt(hit, std::nullopt);
    }
    return std::nullopt;
}

// Escapes the LIKE wildcards and the escape character itself, so 50% becomes %50\%% and matches
// the literal sign. The result is right only in a statement that says ESCAPE '\'.
std::string like_contains_pattern(std::string_view text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out + "%";
}

// Quoting makes the index read the text as one literal phrase instead of query operators; an inner
// quote is doubled, so a"b becomes "a""b". Below three characters there is no trigram to look up,
// hence no phrase.
std::optional<std::string> fts_phrase(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    std::string doubled;
    for (char c : t) {
        if (c == '"') doubled += '"';
        doubled += c;
    }
    if (core::count_scalars(doubled) < 3) return std::nullopt;
    return "\"" + doubled + "\"";
}

// Returns terms joined by OR without outer parentheses, so a caller that combines them with AND
// has to add its own. The column is pasted into the SQL and must be a fixed name, never user text.
// No types means no condition, not an empty match.
std::optional<SqlPiece> law_type_condition(const std::vector<LawTypeFilter>& types, std::string_view column) {
    std::vector<std::string> labels;
    bool other = false;
    for (auto t : types) {
        if (t == LawTypeFilter::other) {
            other = true;
            continue;
        }
        const std::string label(law_type_label(t));
        if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
    }
    std::vector<std::string> parts;
    SqlPiece out;
    if (!labels.empty()) {
        std::string marks;
        for (size_t i = 0; i < labels.size(); ++i) marks += i ? ", ?" : "?";
        parts.push_back(std::string(column) + " IN (" + marks + ")");
        for (auto& l : labels) out.binds.emplace_back(l);
    }
    if (other) {
        parts.push_back("COALESCE(" + std::string(column) + ", '') NOT IN ('法律', '行政法规', '司法解释', '地方性法规')");
    }
    if (parts.empty()) return std::nullopt;
    for (size_t i = 0; i < parts.size(); ++i) out.sql += (i ? " OR " : "") + parts[i];
    return out;
}

SqlPiece search_filter_clause(const LawSearchOptions& options) {
    SqlPiece out;
    if (auto name = canonical_law_filter(options.law_name)) {
        out.sql += " AND (a.law_name LIKE ? ESCAPE '\\' OR COALESCE(v.norm_name, '') LIKE ? ESCAPE '\\')";
        const std::string pattern = like_contains_pattern(*name);
        out.binds.emplace_back(pattern);
        out.binds.emplace_back(pattern);
    }
    if (auto types = law_type_condition(options.law_types, "a.law_type_label")) {
        out.sql += " AND (" + types->sql + ")";
        out.binds.insert(out.binds.end(), types->binds.begin(), types->binds.end());
    }
    return out;
}

// Splits the query into overlapping pairs of neighbouring characters. Whitespace is dropped first,
// so "AB CD" also yields the pair BC; fewer than four remaining characters give no plan.
std::optional<FragmentPlan> fragment_plan(std::string_view query) {
    FragmentPlan plan;
    for (auto ch : chars_of(query)) {
        if (!core::is_unicode_whitespace(core::decode_utf8_at(ch, 0).scalar)) plan.chars.emplace_back(ch);
    }
    if (plan.chars.size() < 4) return std::nullopt;
    for (size_t i = 0; i + 1 < plan.chars.size() && plan.pairs.size() < 8; ++i) {
        std::string pair = plan.chars[i] + plan.chars[i + 1];
        if (std::find(plan.pairs.begin(), plan.pairs.end(), pair) == plan.pairs.end()) plan.pairs.push_back(std::move(pair));
    }
    const size_t P = plan.pairs.size();
    // Three fifths of the pairs, rounded up, but at least two unless there is only one: 3 pairs
    // need 2, and 8 need (24 + 4) / 5 = 5.
    plan.required = P == 1 ? 1 : std::max<size_t>(2, (3 * P + 4) / 5);
    // Enough anchors that a qualifying article must contain at least one. With 8 pairs and 5
    // required there are 4 anchors; an article without them could hold only the other 4 pairs, one
    // too few.
    const size_t anchors = std::min(P, P - plan.required + 1);
    plan.anchors.assign(plan.pairs.begin(), plan.pairs.begin() + static_cast<std::ptrdiff_t>(anchors));
    return plan;
}

std::expected<KeywordSearchOutcome, LawDbError> keyword_search(LawDb& db, std::string_view query,
                                                               const LawSearchOptions& options, std::uint64_t max_limit,
                                                               ScanSlotHolder& holder) {
    SearchRun run(db, query, options, holder);
    // The cap is raised to 1 first because std::clamp needs its lower bound not to exceed the
    // upper one; a requested limit of 0 becomes 1.
    const std::uint64_t cap = std::max<std::uint64_t>(max_limit, 1);
    run.limit = static_cast<std::int64_t>(std::clamp<std::uint64_t>(options.limit, 1, cap));
    run.today = today_local();
    run.filter = search_filter_clause(options);
    // Asking for history overrides the current-only option, and then nothing is hidden that could
    // be counted.
    if (options.only_current && !options.include_history) {
        run.current_clause = " AND " + std::string(kCurrentCondition);
        run.non_current_clause = " AND " + std::string(kNonCurrent);
        run.counting = options.count_hidden;
    }
    run.is_long = core::count_scalars(query) >= 3;
    run.phrase = fts_phrase(query);
    return run.run();
}

std::expected<KeywordSearchOutcome, LawDbError> keyword_search(LawDb& db, std::string_view query,
                                                               const LawSearchOptions& options, std::uint64_t max_limit) {
    ScanSlotHolder holder;
    return keyword_search(db, query, options, max_limit, holder);
}

// The entry for raw input: it validates the text, refuses fewer than two characters, and replaces
// options.limit with the separate limit, 20 by default and held between 1 and 50. The lambda
// copies the query and options but refers to the database.
std::expected<KeywordSearchOutcome, LawDbError> search_capped(LawDb& db, std::string_view query,
                                                              LawSearchOptions options, std::optional<std::uint64_t> limit) {
    const std::string q = QM_TRY(validate_law_query_text(query, "检索词"));
    if (core::count_scalars(q) < 2) {
        return std::unexpected(LawDbError::invalid_input("检索词至少 2 个字（建议用法规名、条号或 3 字以上的短语）"));
    }
    options.limit = std::clamp<std::uint64_t>(limit.value_or(20), 1, 50);
    return guarded_read(db, [&db, q, options] { return keyword_search(db, q, options, 50); });
}

}  // namespace qm::law_db
