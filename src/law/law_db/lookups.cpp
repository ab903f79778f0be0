/*
 * Fetches statute articles by law name and number, picks the version that applies, and checks
 * citations against the stored text. Lookups share one path: candidate names are tried in order
 * until one has rows, rows become records judged against today's local date, and the records are
 * ordered or chosen by version. Exact names always go before containment matches, and single
 * lookups and verification look for a repealed version in between. Results that find nothing carry
 * an explanatory note; errors are kept for failed reads and invalid input. Nothing is cached here,
 * so all state lies in the database handle.
 */
#include "law/law_db/lookups.h"

#include <algorithm>
#include <map>
#include <set>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/law_db_internal.h"
#include "law/law_db/law_names.h"
#include "law/law_db/records_codec_internal.h"

namespace qm::law_db {

using core::Json;

namespace {

using namespace internal;

constexpr std::string_view kNotFound = "库内未找到该法条（法名或条号可能不准确，可先用 law_db_search 确认）。";
// Appended to not-found notes so that a miss in the library is not read as proof that the article
// does not exist.
constexpr std::string_view kNotCollected =
    "不收部门规章和部门规范性文件；司法解释和批复不全。库内查不到不等于不存在，须改用元典或本地知识库。";
// Counts the articles found, not the width of the range: a range of 100 numbers passes if at most
// 30 articles come out of it.
constexpr int kRangeLimit = 30;


// Missing, malformed and impossible dates all become none, so version choice has to deal with just
// two cases, dated and undated. The dates that pass are later compared as plain text.
std::optional<std::string> usable_date(const OptText& d) {
    if (d && is_real_ymd_date(*d)) return d;
    return std::nullopt;
}

// Puts the best version at the front: lowest status rank first and, within a rank, the largest row
// id. Callers rely on front() being the version to show.
void order_by_status(std::vector<ArticleRecord>& records) {
    std::stable_sort(records.begin(), records.end(), [](const ArticleRecord& a, const ArticleRecord& b) {
        if (status_rank(a.status) != status_rank(b.status)) return status_rank(a.status) < status_rank(b.status);
        return a.id > b.id;
    });
}

std::vector<ArticleRecord> records_of(const LawRows& rows, std::string_view today) {
    std::vector<ArticleRecord> out;
    for (const auto& row : rows) out.push_back(article_record_from_row(row, today));
    return out;
}

// A missing status counts as current, both on the article and on its version. The left join keeps
// articles that have no version row at all.
std::expected<bool, LawDbError> law_has_current_article(LawDb& db, std::string_view law_name) {
    auto rows = QM_TRY(run_law_query(db,
                                     "SELECT 1 FROM law_articles a LEFT JOIN law_versions v ON v.id = a.version_id WHERE "
                                     "a.law_name = ? AND (a.status IS NULL OR a.status != 'repealed') AND (v.status IS "
                                     "NULL OR v.status != 'superseded') LIMIT 1",
                                     {std::string(law_name)}));
    return !rows.empty();
}

// The queries behind these rows do not select the law name, so the caller supplies it. No rows
// gives none.
std::optional<ArticleIdentity> identity_row(const LawRows& rows, std::string_view law_name) {
    if (rows.empty()) return std::nullopt;
    const auto& row = rows.front();
    return ArticleIdentity{std::string(law_name), row_text(row, "article_number").value_or(""),
                           row_text(row, "article_suffix").value_or(""), row_text(row, "effective_date")};
}

}  // namespace

// ---------------------------------------------------------------- version choice

VersionChoice choose_article_version(std::vector<ArticleRecord> versions, const std::optional<std::string>& as_of_date,
                                     bool include_other_versions, bool law_has_current_version) {
    // Two separate modes. With a date, the choice rests on effective dates alone and may return a
    // repealed version. Without one, it rests on status, and repealed versions are never returned
    // as the article. The list is taken by value because both modes move records out of it, and
    // callers may need their group again.
    VersionChoice out;
    if (as_of_date) {
        std::int64_t undated = 0;
        // Undated versions cannot be placed in time. They take no part in the choice, but are
        // counted so that the note can tell the reader.
        for (const auto& v : versions) undated += usable_date(v.effective_date) ? 0 : 1;
        out.undated = undated;
        std::optional<size_t> chosen;
        for (size_t i = 0; i < versions.size(); ++i) {
            const auto d = usable_date(versions[i].effective_date);
            // A version that takes effect on the very day asked about qualifies. With effective
            // dates 2010-01-01, 2018-05-01 and 2021-01-01 and the date 2020-06-30, the first two
            // qualify and 2018-05-01 is chosen.
            if (!d || *d > *as_of_date) continue;
            if (!chosen) {
                chosen = i;
                continue;
            }
            // Reading the date without a check is sound here because `chosen` is set only to
            // versions with a usable date.
            const std::string best = *versions[*chosen].effective_date;
            // On equal dates the larger row id wins, whatever order the rows arrive in.
            if (*d > best || (*d == best && versions[i].id >= versions[*chosen].id)) chosen = i;
        }
        if (chosen) {
            ArticleRecord picked = versions[*chosen];
            // The chosen version is copied first and then removed, so what remains in `versions`
            // is exactly the list of other versions.
            versions.erase(versions.begin() + static_cast<std::ptrdiff_t>(*chosen));
            std::string note = "按 as_of_date 选出施行日不晚于该日的最近版本（施行日 " + *picked.effective_date +
                               "）；该日是否适用此版本（溯及力、过渡规定）由律师判断。";
            // Being repealed by the date asked about does not withdraw the version; it just adds a
            // sentence to the note.
            if (auto repeal = usable_date(picked.repeal_date); repeal && *repeal <= *as_of_date) note += "所给日期在该版本废止之后。";
            if (undated > 0) note += "另有 " + std::to_string(undated) + " 个版本缺施行日，未参与选择，请人工核对。";
            out.lookup.found = true;
            out.lookup.article = std::move(picked);
            out.lookup.note = note;
            if (include_other_versions) {
                // Dated versions come first, newest to oldest, then the undated ones; row id,
                // largest first, settles ties.
                std::stable_sort(versions.begin(), versions.end(), [](const ArticleRecord& a, const ArticleRecord& b) {
                    const auto da = usable_date(a.effective_date), db = usable_date(b.effective_date);
                    if (da.has_value() != db.has_value()) return da.has_value();
                    if (da && *da != *db) return *da > *db;
                    return a.id > b.id;
                });
                out.lookup.other_versions = std::move(versions);
            }
            return out;
        }
        // Nothing took effect by the date. The earliest date tells two cases apart: either no
        // version has a usable date, or all dated ones start later. In the example above,
        // 2009-12-31 reports 2010-01-01 as the earliest.
        std::optional<std::string> earliest;
        for (const auto& v : versions) {
            if (auto d = usable_date(v.effective_date); d && (!earliest || *d < *earliest)) earliest = d;
        }
        if (!earliest) {
            out.lookup.note = "库内该条的各版本都缺施行日，无法按 as_of_date 选择版本。";
        } else {
            std::string note = "所给日期 " + *as_of_date + " 早于库内该条最早的施行日 " + *earliest + "，没有施行日不晚于该日的版本。";
            if (undated > 0) note += "另有 " + std::to_string(undated) + " 个版本缺施行日，未参与选择。";
            out.lookup.note = note;
        }
        return out;
    }
    // Once a version that is not repealed exists, the repealed ones are dropped and do not appear
    // in other_versions either. `include_other_versions` has no effect in this mode.
    std::vector<ArticleRecord> repealed, rest;
    for (auto& v : versions) (v.status == kRepealed ? repealed : rest).push_back(std::move(v));
    if (!rest.empty()) {
        order_by_status(rest);
        ArticleRecord first = std::move(rest.front());
        rest.erase(rest.begin());
        // The first version can still be unusable as current authority, for instance when it is
        // pending. It is returned all the same, with its warning as the note.
        if (!first.usable_as_current_authority) out.lookup.note = first.warning.value_or("该条文不是现行有效版本");
        out.lookup.found = true;
        out.lookup.article = std::move(first);
        out.lookup.other_versions = std::move(rest);
        return out;
    }
    // With nothing but repealed versions the lookup stays not found. The newest one serves just to
    // word the note, and `only_repealed` lets the range lookup list the number separately.
    if (!repealed.empty()) {
        std::stable_sort(repealed.begin(), repealed.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
        out.lookup.note = repealed_only_note(repealed.front(), law_has_current_version) + "（要看旧版条文请传 as_of_date）";
        out.only_repealed = true;
        return out;
    }
    out.lookup.note = "库内未找到该法条";
    return out;
}

// ---------------------------------------------------------------- rows of one article

std::expected<LawRows, LawDbError> article_version_rows(LawDb& db, std::string_view law_name, std::int64_t number,
                                                        std::string_view suffix, bool include_history) {
    // Placeholders and parameters must grow in step: name, number, then the suffix if there is
    // one. At most 8 versions come back, newest row id first.
    std::string sql = "SELECT " + std::string(kArticleColumns) + " FROM " + std::string(kArticleSource) +
                      " WHERE a.law_name = ? AND a.article_number_num = ?";
    QueryParams params{std::string(law_name), number};
    if (!suffix.empty()) {
        sql += " AND a.article_suffix = ?";
        params.emplace_back(std::string(suffix));
    } else {
        // No suffix means precisely the plain article, so article 5 does not bring in its suffixed
        // siblings. It may be stored as an empty string or as NULL, and both are accepted.
        sql += " AND (a.article_suffix = '' OR a.article_suffix IS NULL)";
    }
    if (!include_history) sql += kCurrentOnly;
    sql += " ORDER BY a.id DESC LIMIT 8";
    return run_law_query(db, sql, params);
}

// Meant for use after a current-only search came back empty. The first candidate name that has a
// repealed version decides, and of its versions the one with the largest row id is taken.
std::expected<std::optional<HistoryFind>, LawDbError> article_history_lookup(LawDb& db,
                                                                            const std::vector<std::string>& candidates,
                                                                            std::int64_t number, std::string_view suffix,
                                                                            std::string_view today) {
    for (const auto& name : candidates) {
        auto rows = QM_TRY(article_version_rows(db, name, number, suffix, true));
        std::vector<ArticleRecord> kept;
        for (auto& r : records_of(rows, today)) {
            // Filters on the record's status as worked out for today, since the query with history
            // also returns versions that are not repealed.
            if (r.status == kRepealed) kept.push_back(std::move(r));
        }
        if (kept.empty()) continue;
        std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
        // Must come before the record is moved out below, because it still reads the law name from
        // it. The answer goes to repealed_only_note so the note can take account of whether the
        // law itself is still in force.
        const bool current = QM_TRY(law_has_current_article(db, kept.front().law_name));
        return std::optional<HistoryFind>(HistoryFind{std::move(kept.front()), current});
    }
    return std::optional<HistoryFind>();
}

// ---------------------------------------------------------------- lookups

std::expected<ArticleLookup, LawDbError> get_article(LawDb& db, std::string_view law_name, std::int64_t number,
                                                     std::string_view suffix, bool include_history) {
    const std::string today = today_local();
    const auto exact = QM_TRY(exact_candidate_names(db, law_name));
    // The first name with rows wins outright, so versions stored under different candidate names
    // are not mixed.
    auto first_with_rows = [&](const std::vector<std::string>& names) -> std::expected<LawRows, LawDbError> {
        for (const auto& n : names) {
            auto rows = QM_TRY(article_version_rows(db, n, number, suffix, include_history));
            if (!rows.empty()) return rows;
        }
        return LawRows{};
    };
    LawRows rows = QM_TRY(first_with_rows(exact));
    if (rows.empty() && !include_history) {
        // This must run before the containment search. Otherwise an article repealed in the law
        // asked for could be answered with the same number from another law whose name merely
        // contains the text. With `include_history` the first search has already covered old
        // versions.
        if (auto old = QM_TRY(article_history_lookup(db, exact, number, suffix, today))) {
            ArticleLookup out;
            out.note = repealed_only_note(old->version, old->law_has_current_article) + "（要看旧版条文请设 include_history=true）";
            return out;
        }
    }
    if (rows.empty()) rows = QM_TRY(first_with_rows(QM_TRY(fallback_candidate_names(db, law_name))));
    if (rows.empty()) {
        ArticleLookup out;
        out.note = std::string(kNotFound) + std::string(kNotCollected);
        return out;
    }
    auto records = records_of(rows, today);
    order_by_status(records);
    // A copy, not a reference: the erase below moves records around while the predicate is still
    // comparing against this name.
    const std::string name = records.front().law_name;
    std::erase_if(records, [&](const ArticleRecord& r) { return r.law_name != name; });
    ArticleLookup out;
    out.found = true;
    out.article = std::move(records.front());
    records.erase(records.begin());
    if (!out.article->usable_as_current_authority) out.note = out.article->warning.value_or("该条文不是现行有效版本");
    out.other_versions = std::move(records);
    return out;
}

namespace {

// Fetches by number alone, so suffixed articles come along, and repealed versions too, because the
// current-only condition is not added. get_articles sorts both out afterwards.
std::expected<LawRows, LawDbError> batch_article_rows(LawDb& db, std::string_view law_name,
                                                      const BatchArticleRequest& request) {
    std::string where;
    QueryParams params{std::string(law_name)};
    if (const auto* range = std::get_if<ArticleRange>(&request)) {
        where = "a.article_number_num BETWEEN ? AND ?";
        params.emplace_back(range->from);
        params.emplace_back(range->to);
    } else {
        // The set removes duplicates and so keeps placeholders and parameters equal in number:
        // requests for 3, 3 and 5 give two marks, bound to 3 and 5.
        std::set<std::int64_t> numbers;
        for (const auto& r : std::get<std::vector<RequestedArticle>>(request)) numbers.insert(r.number);
        std::string marks;
        for (auto n : numbers) {
            marks += marks.empty() ? "?" : ", ?";
            params.emplace_back(n);
        }
        where = "a.article_number_num IN (" + marks + ")";
    }
    // Ordering by number puts the versions of an article side by side, so the cap of 1200 rows
    // cuts from the high end of the request.
    return run_law_query(db,
                         "SELECT " + std::string(kArticleColumns) + " FROM " + std::string(kArticleSource) + " WHERE a.law_name = ? AND " +
                             where + " ORDER BY a.article_number_num ASC, a.id DESC LIMIT 1200",
                         params);
}

// For 3 and 5 this gives 3、5.
std::string join_numbers(const std::vector<std::int64_t>& numbers) {
    std::string out;
    for (auto n : numbers) out += (out.empty() ? "" : "、") + std::to_string(n);
    return out;
}

}  // namespace

// Loads all requested numbers in one query per candidate name, groups the rows by article, and
// lets choose_article_version decide for each group. A range reports the gaps in missing_numbers;
// a list returns one entry per request, in request order.
std::expected<BatchLookup, LawDbError> get_articles(LawDb& db, std::string_view law_name,
                                                    const BatchArticleRequest& request,
                                                    const std::optional<std::string>& as_of_date,
                                                    bool include_other_versions) {
    const std::string today = today_local();
    LawRows rows;
    for (const auto& n : QM_TRY(exact_candidate_names(db, law_name))) {
        rows = QM_TRY(batch_article_rows(db, n, request));
        if (!rows.empty()) break;
    }
    // Containment matches are tried only if no exact name had a single row. If one had some of the
    // numbers, the rest are reported missing and not sought in other laws.
    if (rows.empty()) {
        for (const auto& n : QM_TRY(fallback_candidate_names(db, law_name))) {
            rows = QM_TRY(batch_article_rows(db, n, request));
            if (!rows.empty()) break;
        }
    }
    BatchLookup out;
    const std::string not_found = std::string(kNotFound) + std::string(kNotCollected);
    if (rows.empty()) {
        out.note = not_found;
        if (const auto* range = std::get_if<ArticleRange>(&request)) {
            // Both ends belong to the range, so 5 to 7 reports 5, 6 and 7.
            for (auto n = range->from; n <= range->to; ++n) out.missing_numbers.push_back(n);
        } else {
            const auto& list = std::get<std::vector<RequestedArticle>>(request);
            for (const auto& r : list) {
                BatchArticleLookup entry;
                entry.requested_article = r.label;
                // A single request gets the full explanation; in a longer list the short form
                // avoids repeating it in each entry.
                entry.lookup.note = list.size() == 1 ? not_found : std::string("库内未找到该条");
                out.articles.push_back(std::move(entry));
            }
        }
        return out;
    }
    auto records = records_of(rows, today);
    std::string stored;
    for (const auto& r : records) {
        if (!r.law_name.empty()) {
            stored = r.law_name;
            break;
        }
    }
    out.law_name = stored;
    // The key holds number and suffix, so article 5 and a suffixed article 5 are different
    // articles with versions of their own. The map also sets the output order of a range: by
    // number, with the plain article ahead of its suffixed ones.
    std::map<std::pair<std::int64_t, std::string>, std::vector<ArticleRecord>> groups;
    for (auto& r : records) groups[{r.article_number_num, r.article_suffix}].push_back(std::move(r));
    // The value is read only when an article has nothing but repealed versions and no date was
    // given. The extra query runs in just that case; otherwise the default has no influence.
    bool law_has_current = true;
    if (!as_of_date) {
        const bool some_only_repealed = std::any_of(groups.begin(), groups.end(), [](const auto& g) {
            return std::all_of(g.second.begin(), g.second.end(), [](const ArticleRecord& r) { return r.status == kRepealed; });
        });
        if (some_only_repealed) law_has_current = QM_TRY(law_has_current_article(db, stored));
    }
    if (const auto* range = std::get_if<ArticleRange>(&request)) {
        std::set<std::int64_t> found_numbers;
        std::vector<std::int64_t> old_only;
        std::int64_t undated = 0;
        for (auto& [key, group] : groups) {
            // The group is passed as a copy, which leaves the map unchanged while it is being
            // walked.
            auto choice = choose_article_version(group, as_of_date, include_other_versions, law_has_current);
            undated += choice.undated;
            if (choice.lookup.found) {
                out.articles.push_back({std::nullopt, std::move(choice.lookup)});
                // Only the plain article fills its number. If a range from 5 to 7 finds 5, a
                // suffixed 6 and 7, all three are returned, yet 6 is still listed as missing.
                if (key.second.empty()) found_numbers.insert(key.first);
            } else if (key.second.empty() && choice.only_repealed) {
                old_only.push_back(key.first);
            }
        }
        // Checked after version choice, since suffixed articles can make the result larger than
        // the range. 30 articles pass and 31 are refused; the result is never shortened silently.
        if (out.articles.size() > static_cast<size_t>(kRangeLimit)) {
            return std::unexpected(LawDbError::invalid_input("区间内共 " + std::to_string(out.articles.size()) +
                                                             " 条（含带后缀的条文），超过单次 " + std::to_string(kRangeLimit) +
                                                             " 条的上限；请缩小区间，分段取"));
        }
        for (auto n = range->from; n <= range->to; ++n) {
            if (!found_numbers.contains(n)) out.missing_numbers.push_back(n);
        }
        std::string note;
        if (!out.missing_numbers.empty()) {
            // The wording depends on the mode, because a gap means different things: with a date
            // the article may not have existed yet, without one it may have been deleted since.
            note += as_of_date ? "missing_numbers 是区间内没有取到条文的条号（该日尚无此条、或库内缺失、条号有误），不能据此断定法律上没有这一条。"
                               : "missing_numbers 是区间内现行版本里没有取到条文的条号（可能已删除、只存在于旧版本，或条号有误），不能据此断定法律上没有这一条。";
        }
        if (!old_only.empty()) note += "其中第 " + join_numbers(old_only) + " 条只存在于已废止或被新版取代的旧版本；要看旧版请传 as_of_date。";
        if (undated > 0) note += "区间内有 " + std::to_string(undated) + " 个条文版本缺施行日，未参与按日期选择，请人工核对。";
        if (!note.empty()) out.note = note;
        return out;
    }
    const auto& list = std::get<std::vector<RequestedArticle>>(request);
    for (const auto& r : list) {
        BatchArticleLookup entry;
        entry.requested_article = r.label;
        // An article listed twice repeats its answer: the group stays.
        auto it = groups.find({r.number, r.suffix});
        // The suffix has to match too. A request for plain article 5 is not met by a suffixed 5,
        // even though the query fetched that row.
        if (it == groups.end()) {
            entry.lookup.note = list.size() == 1 ? not_found : std::string("库内未找到该条");
        } else {
            entry.lookup = choose_article_version(it->second, as_of_date, include_other_versions, law_has_current).lookup;
        }
        out.articles.push_back(std::move(entry));
    }
    return out;
}

std::expected<BatchLookup, LawDbError> get_law_articles_with_timeout(LawDb& db, std::string_view law_name,
                                                                     const BatchArticleRequest& request,
                                                                     const std::optional<std::string>& as_of_date,
                                                                     bool include_other_versions) {
    // Runs the lookup under guarded_read. The closure owns copies of the name, request and date,
    // so apart from the database handle it does not refer to the caller's arguments.
    return guarded_read(db, [&db, name = std::string(law_name), request, as_of_date, include_other_versions] {
        return get_articles(db, name, request, as_of_date, include_other_versions);
    });
}

// ---------------------------------------------------------------- identities and neighbours

std::expected<std::int64_t, LawDbError> article_count(LawDb& db, std::string_view law_name) {
    // Counts distinct numbers, so several versions of an article count once, and so do suffixed
    // articles with their plain one: 5, a suffixed 5 and 6 make 2.
    const std::string base =
        "SELECT COUNT(DISTINCT a.article_number_num) AS n FROM " + std::string(kArticleSource) + " WHERE a.law_name = ?";
    const std::int64_t current = QM_TRY(query_count(db, base + std::string(kCurrentOnly), {std::string(law_name)}));
    // A law with no current article falls back to counting all its versions, so a repealed law
    // does not appear to be empty.
    if (current > 0) return current;
    return query_count(db, base, {std::string(law_name)});
}

// Finds one precise version by name, number, suffix and effective date. An empty suffix or date
// matches rows where the column is NULL, so identities taken from such rows can be found again.
std::expected<std::optional<SearchHit>, LawDbError> get_by_identity(LawDb& db, std::string_view law_name,
                                                                   std::int64_t number, std::string_view suffix,
                                                                   std::string_view effective_date) {
    const std::string today = today_local();
    auto rows = QM_TRY(run_law_query(
        db,
        "SELECT " + std::string(kArticleColumns) + " FROM " + std::string(kArticleSource) +
            " WHERE a.law_name = ? AND a.article_number_num = ? AND COALESCE(a.article_suffix, '') = ? AND "
            "COALESCE(a.effective_date, '') = ? AND a.status IN ('effective', 'pending') ORDER BY a.id DESC LIMIT 8",
        {std::string(law_name), number, std::string(suffix), std::string(effective_date)}));
    std::optional<SearchHit> held;
    for (const auto& row : rows) {
        SearchHit hit = search_hit_from_row(row, today, std::nullopt);
        // The query filtered on the stored status, whereas the hit carries a status worked out for
        // today. Both have to pass, as a stored status may no longer fit the current date.
        if (status_rank(hit.status) > 1) continue;
        // Rows arrive with the largest id first and only a strictly better rank replaces the held
        // one, so the newest row wins among equals.
        if (!held || status_rank(hit.status) < status_rank(held->status)) held = std::move(hit);
    }
    return held;
}

// Goes from the best answer to the weakest: the closest current article at or before the position,
// then the first current article, then the first article of any status. With articles 1, 3 and 7,
// asking for 5 gives 3 and asking for 0 gives 1. None is left only for a law without articles.
std::expected<std::optional<ArticleIdentity>, LawDbError> nearest_article(LawDb& db, std::string_view law_name,
                                                                         std::int64_t number, std::string_view suffix) {
    const std::string head =
        "SELECT a.article_number, a.article_suffix, a.effective_date FROM law_articles a LEFT JOIN law_versions v ON "
        "v.id = a.version_id WHERE a.law_name = ?" +
        std::string(kCurrentOnly);
    auto at_or_before = QM_TRY(run_law_query(
        db,
        head + " AND (a.article_number_num < ? OR (a.article_number_num = ? AND COALESCE(a.article_suffix, '') <= ?)) "
               "ORDER BY a.article_number_num DESC, COALESCE(a.article_suffix, '') DESC LIMIT 1",
        {std::string(law_name), number, number, std::string(suffix)}));
    if (auto id = identity_row(at_or_before, law_name)) return id;
    auto first_current = QM_TRY(run_law_query(
        db, head + " ORDER BY a.article_number_num ASC, COALESCE(a.article_suffix, '') ASC LIMIT 1", {std::string(law_name)}));
    if (auto id = identity_row(first_current, law_name)) return id;
    auto first_any = QM_TRY(run_law_query(db,
                                          "SELECT a.article_number, a.article_suffix, a.effective_date FROM law_articles a "
                                          "WHERE a.law_name = ? ORDER BY a.article_number_num ASC, "
                                          "COALESCE(a.article_suffix, '') ASC LIMIT 1",
                                          {std::string(law_name)}));
    return identity_row(first_any, law_name);
}

// Steps to the adjacent article of the same version, so browsing an old text does not jump into
// the current one. Past either end there is none.
std::expected<std::optional<ArticleIdentity>, LawDbError> neighbour_article(LawDb& db, const ArticleRecord& article,
                                                                           Neighbour direction) {
    const bool before = direction == Neighbour::before;
    const std::string op = before ? "<" : ">";
    const std::string order = before ? "DESC" : "ASC";
    QueryParams params{article.law_name};
    // An article without a version id has neighbours only among rows that lack one too; binding
    // NULL to an equals sign would match nothing.
    std::string version_clause = "a.version_id IS NULL";
    if (article.version_id) {
        version_clause = "a.version_id = ?";
        params.emplace_back(*article.version_id);
    }
    // The number is bound twice, for the strict comparison and for the equal-number case, where
    // the suffix decides. The order must follow the placeholders: name, version if present,
    // number, number, suffix. After plain 5 comes a suffixed 5, and then 6.
    params.emplace_back(article.article_number_num);
    params.emplace_back(article.article_number_num);
    params.emplace_back(article.article_suffix);
    auto rows = QM_TRY(run_law_query(
        db,
        "SELECT a.article_number, a.article_suffix, a.effective_date FROM law_articles a WHERE a.law_name = ? AND " +
            version_clause + " AND (a.article_number_num " + op + " ? OR (a.article_number_num = ? AND "
            "COALESCE(a.article_suffix, '') " + op + " ?)) ORDER BY a.article_number_num " + order +
            ", COALESCE(a.article_suffix, '') " + order + " LIMIT 1",
        params));
    return identity_row(rows, article.law_name);
}

// Builds the page for one article: the version to show, its neighbours and its other versions. It
// asks get_article for history, so a repealed article is shown with a note where a current-only
// lookup would refuse it.
std::expected<ArticleView, LawDbError> get_article_view(LawDb& db, std::string_view law_name, std::int64_t number,
                                                        std::string_view suffix,
                                                        const std::optional<std::string>& preferred_effective_date) {
    auto lookup = QM_TRY(get_article(db, law_name, number, suffix, true));
    ArticleView view;
    if (!lookup.article) {
        view.note = lookup.note;
        return view;
    }
    std::vector<ArticleRecord> versions;
    versions.push_back(std::move(*lookup.article));
    for (auto& v : lookup.other_versions) versions.push_back(std::move(v));
    // A preferred date is a wish, not a condition: if it is blank or matches none of the loaded
    // versions, the best-ranked version stays in front.
    if (preferred_effective_date) {
        const std::string_view wanted = core::trim_unicode_whitespace(*preferred_effective_date);
        if (!wanted.empty()) {
            auto it = std::find_if(versions.begin(), versions.end(),
                                   [&](const ArticleRecord& r) { return r.effective_date && *r.effective_date == wanted; });
            // Brings the match to the front and keeps the rest in sequence: A, B, C with C
            // preferred becomes C, A, B.
            if (it != versions.end()) std::rotate(versions.begin(), it, it + 1);
        }
    }
    ArticleRecord shown = std::move(versions.front());
    versions.erase(versions.begin());
    order_by_status(versions);
    // The neighbours depend on the version shown, so they are looked up after the preferred date
    // was applied and before the record is moved into the view.
    view.previous = QM_TRY(neighbour_article(db, shown, Neighbour::before));
    view.next = QM_TRY(neighbour_article(db, shown, Neighbour::after));
    if (!shown.usable_as_current_authority) view.note = shown.warning.value_or("该条文不是现行有效版本");
    view.found = true;
    view.article = std::move(shown);
    view.other_versions = std::move(versions);
    return view;
}

// ---------------------------------------------------------------- verification

namespace {

// Echoes the law name and article as cited, since there is no stored record to quote. The repealed
// case in verify then overwrites the law name and adds dates and status from the old version.
CitationVerdict verdict_without_article(const std::string& text, const CitedArticle& cited, std::string verdict,
                                        std::string label, std::string note) {
    CitationVerdict v;
    v.source_citation = text;
    v.law_name = cited.law_name;
    v.article_number = cited.article_label;
    v.verdict = std::move(verdict);
    v.verdict_label = std::move(label);
    v.note = std::move(note);
    return v;
}

}  // namespace

// Gives one result per citation, in input order. The stages run from certain to loose: unparsed,
// current under an exact name, repealed under an exact name, containment match, not found. A
// database error ends the whole report, so a failed read never shows up as a missing article.
std::expected<VerifyReport, LawDbError> verify(LawDb& db,
                                               const std::vector<std::pair<std::string, CitedArticle>>& citations) {
    const std::string today = today_local();
    VerifyReport report;
    for (const auto& [text, cited] : citations) {
        if (cited.law_name.empty() || cited.number < 1) {
            report.results.push_back(verdict_without_article(text, cited, "parse_failed", "无法解析",
                                                             "无法从引文中解析出法规名和条号（例：《劳动合同法》第八十二条）"));
            continue;
        }
        const auto exact = QM_TRY(exact_candidate_names(db, cited.law_name));
        LawRows rows;
        for (const auto& n : exact) {
            rows = QM_TRY(article_version_rows(db, n, cited.number, cited.article_suffix, false));
            if (!rows.empty()) break;
        }
        if (rows.empty()) {
            // Comes ahead of the containment search for the same reason as in get_article: a
            // repealed citation must be reported as such, not confirmed by a similarly named law.
            if (auto old = QM_TRY(article_history_lookup(db, exact, cited.number, cited.article_suffix, today))) {
                CitationVerdict v = verdict_without_article(text, cited, "repealed", "已废止",
                                                            repealed_only_note(old->version, old->law_has_current_article));
                v.law_name = old->version.law_name;
                v.status = std::string(kRepealed);
                v.effective_date = old->version.effective_date;
                v.repeal_date = old->version.repeal_date;
                v.repeal_reason = old->version.repeal_reason;
                v.replaced_by = old->version.replaced_by;
                report.results.push_back(std::move(v));
                continue;
            }
            for (const auto& n : QM_TRY(fallback_candidate_names(db, cited.law_name))) {
                rows = QM_TRY(article_version_rows(db, n, cited.number, cited.article_suffix, false));
                if (!rows.empty()) break;
            }
        }
        if (rows.empty()) {
            report.results.push_back(verdict_without_article(
                text, cited, "not_found", "不存在",
                "库内未找到该法条（法规名或条号可能有误；也可能该法规不在库内，不能据此断定条文不存在）"));
            continue;
        }
        auto records = records_of(rows, today);
        order_by_status(records);
        // Articles without a version id share one entry, so a row with an id and a row without one
        // count as two versions.
        std::set<std::optional<std::int64_t>> version_ids;
        for (const auto& r : records) version_ids.insert(r.version_id);
        const ArticleRecord& chosen = records.front();
        // Points to the first pending version after the chosen one, to warn of an upcoming change.
        // The pointer stays valid because `records` is not altered after this.
        const ArticleRecord* companion = nullptr;
        for (size_t i = 1; i < records.size(); ++i) {
            if (records[i].status == kPending) {
                companion = &records[i];
                break;
            }
        }
        CitationVerdict v;
        v.source_citation = text;
        // Sorting put the best status first, so a pending version ends up here as chosen only if
        // nothing ranked ahead of it.
        if (chosen.status != kPending) {
            v.verdict = "exists";
            v.verdict_label = "存在";
            v.note = "库内存在该条文（现行有效）；引用前请核对正文是否与库内原文一致";
            if (companion) {
                // A missing or empty effective date is worded as still to be checked, so the note
                // never shows a blank date.
                const std::string when = companion->effective_date && !companion->effective_date->empty()
                                             ? *companion->effective_date + " 起施行"
                                             : std::string("施行日待核");
                v.note += "；另有已公布未生效的新版（" + when + "），行为发生时点不同适用的版本可能不同";
            }
        } else {
            v.verdict = "pending";
            v.verdict_label = "未生效";
            v.note = chosen.warning.value_or("该条文已公布但尚未生效，不得作为现行有效依据引用");
        }
        if (version_ids.size() > 1) v.note += "；库内有多个版本，注意行为时法";
        v.law_name = chosen.law_name;
        v.article_number = chosen.article_number;
        v.status = chosen.status;
        v.effective_date = chosen.effective_date;
        v.repeal_date = chosen.repeal_date;
        v.repeal_reason = chosen.repeal_reason;
        v.replaced_by = chosen.replaced_by;
        v.actual_content = chosen.content;
        // A pending article supplies its text and dates but is not marked as usable authority.
        v.usable_as_current_authority = v.verdict == "exists";
        v.has_multiple_versions = version_ids.size() > 1;
        report.results.push_back(std::move(v));
    }
    report.total = report.results.size();
    for (const auto& r : report.results) report.exists_count += r.verdict == "exists" ? 1 : 0;
    // Everything except "exists" is a problem, pending included: one existing, one pending and one
    // not found give a total of 3, 1 existing and 2 problems.
    report.problem_count = report.total - report.exists_count;
    return report;
}

// Checks all texts before any database work, and one invalid text rejects the whole call. The
// limit of 30 applies to texts, not to citations: a text that names three articles gives three
// results, each carrying the full text as its source.
std::expected<VerifyReport, LawDbError> verify_citation_texts(LawDb& db, const std::vector<std::string>& texts) {
    if (texts.empty()) return std::unexpected(LawDbError::invalid_input("citations 不能为空"));
    if (texts.size() > 30) return std::unexpected(LawDbError::invalid_input("一次最多核验 30 条引文"));
    std::vector<std::pair<std::string, CitedArticle>> pairs;
    for (const auto& t : texts) {
        const std::string text = QM_TRY(validate_law_query_text(t, "引文"));
        for (auto& c : extract_law_citations(text)) pairs.emplace_back(text, std::move(c));
    }
    return guarded_read(db, [&db, pairs = std::move(pairs)] { return verify(db, pairs); });
}

// ---------------------------------------------------------------- JSON

Json article_lookup_json(const ArticleLookup& l) {
    return core::encode_json(l);
}

Json batch_lookup_json(const BatchLookup& b) {
    return core::encode_json(b);
}

Json article_view_json(const ArticleView& v) {
    return core::encode_json(v);
}

Json law_name_candidate_json(const LawNameCandidate& c) {
    return core::encode_json(c);
}

Json verify_report_json(const VerifyReport& r) {
    return core::encode_json(r);
}

}  // namespace qm::law_db
