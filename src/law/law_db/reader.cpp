/*
 * Serves the law reader in two layers: functions taking a LawDb run the SQL, and functions taking
 * a LawReaderSource turn its answers into JSON. LocalLawReader joins them by running the SQL
 * functions inside guarded_read. A request first resolves the typed law name, then reads the
 * article index of one version, and fetches article text by row id only for the page shown.
 * Outline starts, page starts and search hits are all positions in that index, so they agree only
 * for the same law name and effective date. Database errors travel as LawDbError in the lower
 * layer and become plain message strings in the upper one.
 */
#include "law/law_db/reader.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "law/law_db/law_db_internal.h"
#include "law/law_db/law_names.h"
#include "law/law_db/parsers.h"
#include "law/law_db/search.h"

namespace qm::law_db {

using core::Json;

namespace {

using namespace internal;


Json opt_json(const OptText& v) { return v ? Json(*v) : Json(nullptr); }

// Blank text counts as absent. This matters for dates: the queries compare
// COALESCE(effective_date, '') with the given value, so an empty string let through would select
// the undated rows instead of the current ones.
OptText trimmed_opt(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(*v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

// The default passes through the clamp too. With a default of 30, an absent limit gives 30, 0
// gives 1 and 200 gives 50.
std::uint64_t clamp_limit(std::optional<std::uint64_t> limit, std::uint64_t absent) {
    return std::clamp<std::uint64_t>(limit.value_or(absent), 1, 50);
}

}  // namespace

// ---------------------------------------------------------------- laws and identities

std::expected<bool, LawDbError> law_exists(LawDb& db, std::string_view law_name) {
    // Matches the stored name exactly, with no trimming or short forms; one row is enough to
    // answer.
    auto rows = QM_TRY(run_law_query(db, "SELECT 1 AS found FROM law_versions WHERE law_name = ? LIMIT 1",
                                     {std::string(law_name)}));
    return !rows.empty();
}

// Finds stored names for a typed one. The canonical form is tried first, and only when it matches
// nothing does the fallback run, on the text as typed. The result holds at most one entry per name
// and follows the order of the names, which matters because resolve_reader_law_name takes the
// first.
std::expected<std::vector<LawNameCandidate>, LawDbError> law_name_candidates(LawDb& db, std::string_view law_name) {
    const std::string today = today_local();
    const std::string canonical = canonical_law_name(law_name);
    auto names = QM_TRY(exact_law_names(db, canonical));
    if (names.empty()) names = QM_TRY(fallback_candidate_names(db, law_name));
    if (names.empty()) return std::vector<LawNameCandidate>{};
    std::string marks;
    QueryParams params;
    // One placeholder per name, so three names give "?, ?, ?" and the values are bound, not
    // spliced into the SQL.
    for (size_t i = 0; i < names.size(); ++i) {
        marks += i ? ", ?" : "?";
        params.emplace_back(names[i]);
    }
    auto rows = QM_TRY(run_law_query(
        db, "SELECT law_name, law_type_label, effective_date, status FROM law_versions WHERE law_name IN (" + marks + ")",
        params));
    std::vector<LawNameCandidate> out;
    for (const auto& name : names) {
        // Picks the row that speaks for this name among its versions. A name without rows leaves
        // this empty and is dropped.
        std::optional<LawNameCandidate> best;
        for (const auto& row : rows) {
            if (row_text(row, "law_name").value_or("") != name) continue;
            LawNameCandidate c;
            c.law_name = name;
            c.law_type = row_text(row, "law_type_label");
            c.effective_date = row_text(row, "effective_date");
            c.status = article_status(std::nullopt, row_text(row, "status"), c.effective_date, today);
            c.status_label = article_status_label(c.status);
            // A lower status rank wins; at equal rank the later date does. Dates compare as text,
            // which is calendar order for YYYY-MM-DD, and a missing date counts as earliest. On a
            // full tie the row seen first stays.
            const bool better = !best || status_rank(c.status) < status_rank(best->status) ||
                                (status_rank(c.status) == status_rank(best->status) &&
                                 c.effective_date.value_or("") > best->effective_date.value_or(""));
            if (better) best = std::move(c);
        }
        if (best) out.push_back(std::move(*best));
    }
    return out;
}

// Lists the distinct versions of one article, best status first. The suffix must match exactly,
// and an empty one matches rows whose suffix is NULL or empty, so 第八十二条 does not bring in 第八十二条之一.
std::expected<std::vector<ArticleIdentity>, LawDbError> article_identities(LawDb& db, std::string_view law_name,
                                                                           std::int64_t number, std::string_view suffix) {
    const std::string today = today_local();
    // The cap of eight applies before the ranking below, so the rows ranked are those with the
    // highest ids.
    auto rows = QM_TRY(run_law_query(db,
                                     "SELECT " + std::string(kArticleColumns) + " FROM " + std::string(kArticleSource) +
                                         " WHERE a.law_name = ? AND a.article_number_num = ? AND "
                                         "COALESCE(a.article_suffix, '') = ? ORDER BY a.id DESC LIMIT 8",
                                     {std::string(law_name), number, std::string(suffix)}));
    std::vector<ArticleRecord> records;
    for (const auto& row : rows) records.push_back(article_record_from_row(row, today));
    // Status can only be ranked here because article_record_from_row works it out against today's
    // date. Within a rank the higher row id goes first.
    std::stable_sort(records.begin(), records.end(), [](const ArticleRecord& a, const ArticleRecord& b) {
        if (status_rank(a.status) != status_rank(b.status)) return status_rank(a.status) < status_rank(b.status);
        return a.id > b.id;
    });
    std::vector<ArticleIdentity> out;
    for (const auto& r : records) {
        ArticleIdentity id{r.law_name, r.article_number, r.article_suffix, r.effective_date};
        // Rows that differ only in fields outside the identity collapse into the first, which is
        // the best ranked. The linear search runs over eight entries at most.
        if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
    }
    return out;
}

// Turns typed text into a law name the source holds. A failed lookup returns its own message, so
// the "not found" text appears only when both lookups succeeded and gave nothing.
std::expected<std::string, std::string> resolve_reader_law_name(LawReaderSource& source, std::string_view law_name) {
    const std::string name(core::trim_unicode_whitespace(law_name));
    auto exists = source.law_exists(name);
    if (!exists) return std::unexpected(exists.error().message());
    // A name stored exactly as typed wins before any candidate is considered, so it cannot be
    // redirected to another law.
    if (*exists) return name;
    auto candidates = source.law_name_candidates(name);
    if (!candidates) return std::unexpected(candidates.error().message());
    if (!candidates->empty()) return candidates->front().law_name;
    return std::unexpected("库内没有找到《" + name + "》这部法规。");
}

std::expected<std::string, std::string> resolve_reader_law_name(LawDb& db, std::string_view law_name) {
    LocalLawReader local(db);
    return resolve_reader_law_name(local, law_name);
}

// ---------------------------------------------------------------- versions and the reader list

std::expected<std::vector<LawVersionEntry>, LawDbError> list_law_versions(LawDb& db, std::string_view law_name) {
    // Builds one entry per effective date. Rows sharing a date merge, and the best-ranked status
    // among them is kept.
    const std::string today = today_local();
    auto rows = QM_TRY(run_law_query(db, "SELECT effective_date, status FROM law_versions WHERE law_name = ?",
                                     {std::string(law_name)}));
    std::vector<LawVersionEntry> list;
    // Maps a date to its place in the list. Undated rows share the empty key and so become one
    // entry. Places are stored rather than pointers because push_back may move the entries.
    std::map<OptText, size_t> at;
    for (const auto& row : rows) {
        LawVersionEntry e;
        e.effective_date = row_text(row, "effective_date");
        e.status = article_status(std::nullopt, row_text(row, "status"), e.effective_date, today);
        auto found = at.find(e.effective_date);
        if (found == at.end()) {
            at.emplace(e.effective_date, list.size());
            list.push_back(std::move(e));
        } else if (status_rank(e.status) < status_rank(list[found->second].status)) {
            // Only the status needs replacing, since the date is the key and already equal.
            list[found->second].status = e.status;
        }
    }
    // Newest first, undated last. This has to follow the merging, because sorting makes the places
    // held in the map wrong.
    std::sort(list.begin(), list.end(), [](const LawVersionEntry& a, const LawVersionEntry& b) {
        // With a date missing, the answer is true only for dated before undated. Two undated
        // entries give false both ways, which std::sort needs from a valid ordering.
        if (!a.effective_date || !b.effective_date) return a.effective_date.has_value() && !b.effective_date;
        return *a.effective_date > *b.effective_date;
    });
    return list;
}

// Builds the article index of one version, the list whose positions the outline, the pages and the
// in-law search use. A given date selects rows of exactly that date; without one, kCurrentOnly
// restricts the rows. Articles without a number are left out.
std::expected<std::vector<LawArticleIndexEntry>, LawDbError> list_version_articles(
    LawDb& db, std::string_view law_name, const std::optional<std::string>& effective_date) {
    const std::string today = today_local();
    // The left join keeps articles that have no version row; their version_status is then NULL and
    // status rests on the article's own columns.
    std::string sql =
        "SELECT a.id, a.article_number, a.article_number_num, a.article_suffix, a.chapter, a.section, a.status, "
        "a.effective_date, v.status AS version_status FROM law_articles a LEFT JOIN law_versions v ON v.id = "
        "a.version_id WHERE a.law_name = ? AND a.article_number_num IS NOT NULL";
    QueryParams params{std::string(law_name)};
    if (effective_date) {
        sql += " AND COALESCE(a.effective_date, '') = ?";
        params.emplace_back(*effective_date);
    } else {
        // Appended directly to the WHERE clause, so the constant has to bring its own leading
        // space and AND.
        sql += kCurrentOnly;
    }
    // The descending id puts the newest row of an article first, which settles ties in the merge
    // below.
    sql += " ORDER BY a.article_number_num ASC, COALESCE(a.article_suffix, '') ASC, a.id DESC";
    auto rows = QM_TRY(run_law_query(db, sql, params));
    std::vector<LawArticleIndexEntry> list;
    std::unordered_map<std::string, size_t> at;
    for (const auto& row : rows) {
        LawArticleIndexEntry e;
        e.row_id = row_int(row, "id").value_or(0);
        e.number = row_int(row, "article_number_num").value_or(0);
        e.article_number = row_text(row, "article_number").value_or("");
        e.article_suffix = row_text(row, "article_suffix").value_or("");
        e.chapter = row_text(row, "chapter");
        e.section = row_text(row, "section");
        e.effective_date = row_text(row, "effective_date");
        e.status = article_status(row_text(row, "status"), row_text(row, "version_status"), e.effective_date, today);
        // The separator keeps number and suffix apart: without it, number 8 with suffix "2" and
        // number 82 without a suffix would share a key.
        const std::string key = std::to_string(e.number) + '\x1f' + e.article_suffix;
        auto found = at.find(key);
        if (found == at.end()) {
            at.emplace(key, list.size());
            list.push_back(std::move(e));
        } else if (status_rank(e.status) < status_rank(list[found->second].status)) {
            // The whole entry is replaced, so row_id, chapter and date come from the same row as
            // the better status. An equal rank leaves the earlier row, the one with the higher id,
            // in place.
            list[found->second] = std::move(e);
        }
    }
    // Fixes the order by comparing numbers and then suffix text in C++, so positions do not depend
    // on the database's collation. An article without a suffix precedes its suffixed ones: 82,
    // then 82之一.
    std::stable_sort(list.begin(), list.end(), [](const LawArticleIndexEntry& a, const LawArticleIndexEntry& b) {
        if (a.number != b.number) return a.number < b.number;
        return a.article_suffix < b.article_suffix;
    });
    return list;
}

// Returns texts in the order of the requested ids, not in database order. Ids with no row are
// skipped, so the result can be shorter than the request and must be matched by row id, not by
// position. No ids means no query.
std::expected<std::vector<ArticleContent>, LawDbError> fetch_article_contents(LawDb& db,
                                                                              const std::vector<std::int64_t>& row_ids) {
    if (row_ids.empty()) return std::vector<ArticleContent>{};
    std::string marks;
    QueryParams params;
    for (size_t i = 0; i < row_ids.size(); ++i) {
        marks += i ? ", ?" : "?";
        params.emplace_back(row_ids[i]);
    }
    auto rows = QM_TRY(run_law_query(db, "SELECT id, content FROM law_articles WHERE id IN (" + marks + ")", params));
    std::unordered_map<std::int64_t, std::string> texts;
    for (const auto& row : rows) {
        auto id = row_int(row, "id");
        if (!id) continue;
        // NULL content is stored as empty text, so the row still counts as found.
        texts[*id] = row_raw_text(row, "content").value_or("");
    }
    std::vector<ArticleContent> out;
    for (auto id : row_ids) {
        // The text is copied, not moved out, because the same id may be requested twice.
        if (auto it = texts.find(id); it != texts.end()) out.push_back({id, it->second});
    }
    return out;
}

// Checks the name before opening a guarded read. The date is used exactly as given, so trimming is
// up to the caller, as LocalLawReader::law_version_index does.
std::expected<std::vector<LawArticleIndexEntry>, LawDbError> law_source_law_version_index(
    LawDb& db, std::string_view law_name, const std::optional<std::string>& effective_date) {
    const std::string name = QM_TRY(validate_law_query_text(law_name, "法规名"));
    return guarded_read(db, [&db, name, effective_date] { return list_version_articles(db, name, effective_date); });
}

// Chooses the version the outline opens. An exact date match wins whatever its status. A date that
// matches no version is not an error: the choice falls through to the best-ranked one. An empty
// list gives none.
std::optional<LawVersionEntry> choose_outline_version(const std::vector<LawVersionEntry>& versions,
                                                      const std::optional<std::string>& effective_date) {
    if (versions.empty()) return std::nullopt;
    if (effective_date) {
        for (const auto& v : versions) {
            if (v.effective_date && *v.effective_date == *effective_date) return v;
        }
    }
    const LawVersionEntry* best = &versions.front();
    for (const auto& v : versions) {
        const int rv = status_rank(v.status), rb = status_rank(best->status);
        bool beats = rv < rb;
        // At equal rank a dated version beats an undated one, and a later date beats an earlier:
        // 2021-01-01 replaces 2019-05-01. A complete tie keeps the version listed first.
        if (rv == rb) {
            if (v.effective_date && !best->effective_date) beats = true;
            if (v.effective_date && best->effective_date && *v.effective_date > *best->effective_date) beats = true;
        }
        if (beats) best = &v;
    }
    return *best;
}

// Groups neighbouring articles with the same chapter and section into runs. Only the last node is
// compared, so chapters A, A, B, A give three nodes starting at 0, 2 and 3 with counts 2, 1 and 1.
// Every article thus lies in one node, and a node covers the positions from its start through
// start + count - 1.
std::vector<LawOutlineNode> build_outline_nodes(const std::vector<LawArticleIndexEntry>& list) {
    std::vector<LawOutlineNode> nodes;
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& e = list[i];
        if (!nodes.empty() && nodes.back().chapter == e.chapter && nodes.back().section == e.section) {
            ++nodes.back().count;
            continue;
        }
        nodes.push_back({e.chapter, e.section, i, 1, e.label()});
    }
    return nodes;
}

// Finds an article's position by its parsed number, so 第82条 finds an entry labelled 第八十二条. Text
// that is no article reference, or names an article not in the list, gives none.
std::optional<std::size_t> find_focus_index(const std::vector<LawArticleIndexEntry>& list, const LawOutlineFocus& focus) {
    auto ref = parse_article_ref(core::trim_unicode_whitespace(focus.article_number));
    if (!ref) return std::nullopt;
    const std::string_view given = core::trim_unicode_whitespace(focus.article_suffix);
    // A separately given suffix overrides the one inside the number text. With it blank, 第八十二条之一
    // still looks for 82 with 之一.
    const std::string suffix = given.empty() ? ref->suffix : std::string(given);
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].number == ref->number && list[i].article_suffix == suffix) return i;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- the local reader

std::expected<bool, LawDbError> LocalLawReader::law_exists(std::string_view law_name) {
    // The full qualification reaches the free function; the bare name would find this member
    // instead. The view is copied into a string that the closure owns, while the database is held
    // by reference.
    return guarded_read(db_, [&db = db_, name = std::string(law_name)] { return qm::law_db::law_exists(db, name); });
}

std::expected<std::vector<LawNameCandidate>, LawDbError> LocalLawReader::law_name_candidates(std::string_view raw) {
    return guarded_read(db_, [&db = db_, raw = std::string(raw)] { return qm::law_db::law_name_candidates(db, raw); });
}

// The name is checked outside the guarded read, so refused input never starts one.
std::expected<std::vector<LawVersionEntry>, LawDbError> LocalLawReader::law_version_list(std::string_view law_name) {
    const std::string name = QM_TRY(validate_law_query_text(law_name, "法规名"));
    return guarded_read(db_, [&db = db_, name] { return list_law_versions(db, name); });
}

// Trims the date here because the function called takes it literally; a blank date thereby means
// the current articles.
std::expected<std::vector<LawArticleIndexEntry>, LawDbError> LocalLawReader::law_version_index(
    std::string_view law_name, const std::optional<std::string>& effective_date) {
    return law_source_law_version_index(db_, law_name, trimmed_opt(effective_date));
}

std::expected<std::vector<ArticleContent>, LawDbError> LocalLawReader::article_contents(
    const std::vector<std::int64_t>& row_ids) {
    return guarded_read(db_, [&db = db_, row_ids] { return fetch_article_contents(db, row_ids); });
}

// Answers a batch of labels inside one guarded read. There are two levels of failure: an entry can
// carry its own error, while the outer error means the batch as a whole has no answer.
std::expected<std::vector<ArticleIdentitiesAnswer>, LawDbError> LocalLawReader::article_identities(
    std::string_view law_name, const std::vector<std::string>& labels) {
    return guarded_read(db_, [&db = db_, law_name = std::string(law_name),
                              labels]() -> std::expected<std::vector<ArticleIdentitiesAnswer>, LawDbError> {
        std::vector<ArticleIdentitiesAnswer> out;
        for (const auto& label : labels) {
            // Refused as the law source refuses a single label.
            auto ref = parse_article_ref(core::trim_unicode_whitespace(label));
            if (!ref) {
                // An unreadable label still takes its place in the answer. fetch_article_flags
                // pairs answers with labels by position, so skipping it would shift the ones after
                // it.
                out.emplace_back(std::unexpected(LawDbError::invalid_input(std::string(kUnparsableArticleLabel))));
                continue;
            }
            // A database error leaves the closure at this point and fails the whole batch, unlike
            // an unreadable label.
            out.push_back(QM_TRY(qm::law_db::article_identities(db, law_name, ref->number, ref->suffix)));
        }
        return out;
    });
}

// Both texts are validated before the read starts. The limit is passed on unchanged;
// law_within_search has already brought it into 1 to 50.
std::expected<WithinResult, LawDbError> LocalLawReader::search_within_version(
    std::string_view law_name, const std::optional<std::string>& effective_date, std::string_view query,
    std::uint64_t limit) {
    const std::string name = QM_TRY(validate_law_query_text(law_name, "法规名"));
    const std::string q = QM_TRY(validate_law_query_text(query, "检索词"));
    return guarded_read(db_, [&db = db_, name, q, date = trimmed_opt(effective_date), limit] {
        return search_within_law(db, name, q, date, limit);
    });
}

std::expected<MentionOutcome, LawDbError> LocalLawReader::articles_mentioning(const std::vector<std::string>& terms,
                                                                              std::string_view law_type_label,
                                                                              std::string_view exclude_law_name,
                                                                              std::uint64_t limit) {
    // Brought into 1 to 50 before the search adds one to it for its extra row.
    const std::uint64_t n = std::clamp<std::uint64_t>(limit, 1, 50);
    return guarded_read(db_, [&db = db_, terms, type = std::string(law_type_label),
                              exclude = std::string(exclude_law_name), n] {
        // Declared outside the call so that it stays in scope until the search has returned.
        ScanSlotHolder holder;
        return find_articles_mentioning(db, terms, type, exclude, n, holder);
    });
}

// ---------------------------------------------------------------- reader answers

std::expected<Json, std::string> law_outline(LawReaderSource& source, std::string_view law_name,
                                             const std::optional<std::string>& effective_date,
                                             const std::optional<LawOutlineFocus>& focus) {
    // Resolves the name, picks a version, then reads that version's index, in this order because
    // each step needs the result of the one before. The nodes' start positions refer to that
    // index.
    const std::string name = QM_TRY(resolve_reader_law_name(source, law_name));
    const OptText wanted = trimmed_opt(effective_date);
    auto checked = validate_law_query_text(name, "法规名");
    if (!checked) return std::unexpected(checked.error().message());
    auto versions = source.law_version_list(name);
    if (!versions) return std::unexpected(versions.error().message());
    // A requested date that no version has falls back to the best version, so the date reported
    // below can differ from the one asked for.
    const auto chosen = choose_outline_version(*versions, wanted);
    // Choosing an undated version leaves this empty, and the index is then read with the
    // current-only filter.
    const OptText reading = chosen ? chosen->effective_date : std::nullopt;
    auto list = source.law_version_index(name, reading);
    if (!list) return std::unexpected(list.error().message());
    Json out = Json::object();
    out["lawName"] = name;
    // Page requests need this date, not the one originally asked for, if their positions are to
    // match the nodes.
    out["effectiveDate"] = opt_json(reading);
    out["status"] = chosen ? chosen->status : std::string();
    out["total"] = list->size();
    Json vs = Json::array();
    for (const auto& v : *versions) vs.push_back(Json{{"effectiveDate", opt_json(v.effective_date)}, {"status", v.status}});
    out["versions"] = std::move(vs);
    Json nodes = Json::array();
    for (const auto& n : build_outline_nodes(*list)) {
        nodes.push_back(Json{{"chapter", opt_json(n.chapter)},
                             {"section", opt_json(n.section)},
                             {"startIndex", n.start_index},
                             {"count", n.count},
                             {"firstLabel", n.first_label}});
    }
    out["nodes"] = std::move(nodes);
    if (focus) {
        // The key is added only when the article is found; an absent focusIndex means there is
        // nowhere to jump to.
        if (auto at = find_focus_index(*list, *focus)) out["focusIndex"] = *at;
    }
    return out;
}

// Returns one slice of the index with texts and validity flags. Unlike the outline, it does not
// replace an unknown date: a date without rows gives total 0 and no items.
std::expected<Json, std::string> law_article_page(LawReaderSource& source, std::string_view law_name,
                                                  const std::optional<std::string>& effective_date, std::uint64_t start,
                                                  std::optional<std::uint64_t> limit) {
    const std::string name = QM_TRY(resolve_reader_law_name(source, law_name));
    const OptText reading = trimmed_opt(effective_date);
    auto list = source.law_version_index(name, reading);
    if (!list) return std::unexpected(list.error().message());
    const std::uint64_t total = list->size();
    // A start past the end is pulled back to the total, giving an empty page rather than an error.
    // Doing this before the addition below also keeps a huge start from wrapping round.
    const std::uint64_t first = std::min(start, total);
    std::uint64_t n = limit.value_or(30);
    n = std::clamp<std::uint64_t>(n, 1, 50);
    // With 120 articles, start 100 and a limit of 30, the end is 120 and the page holds 20 items.
    const std::uint64_t end = std::min(first + n, total);
    Json items = Json::array();
    if (first < end) {
        std::vector<std::int64_t> ids;
        for (auto i = first; i < end; ++i) ids.push_back((*list)[i].row_id);
        auto texts = source.article_contents(ids);
        if (!texts) return std::unexpected(texts.error().message());
        // Texts are looked up by row id because the source may leave out ids it does not find.
        std::unordered_map<std::int64_t, std::string> by_id;
        for (auto& t : *texts) by_id[t.row_id] = std::move(t.content);
        std::vector<ArticleFlagInput> flag_inputs;
        // Built over the same range as the items, so that flags[i - first] below belongs to
        // article i.
        for (auto i = first; i < end; ++i) {
            const auto& e = (*list)[i];
            flag_inputs.push_back({e.label(), e.status, e.effective_date});
        }
        const auto flags = fetch_article_flags(source, name, flag_inputs);
        for (auto i = first; i < end; ++i) {
            const auto& e = (*list)[i];
            auto text = by_id.find(e.row_id);
            // A missing text becomes an empty string rather than a dropped item, so item k of the
            // page remains index position first + k.
            items.push_back(Json{
                {"identity", article_identity_json({name, e.article_number, e.article_suffix, e.effective_date})},
                {"label", e.label()},
                {"chapter", opt_json(e.chapter)},
                {"section", opt_json(e.section)},
                {"content", text == by_id.end() ? std::string() : text->second},
                {"flag", flags[i - first]}});
        }
    }
    return Json{{"startIndex", first}, {"total", total}, {"items", std::move(items)}};
}

// ---------------------------------------------------------------- validity flags

std::vector<std::string> fetch_article_flags(LawReaderSource& source, std::string_view law_name,
                                             const std::vector<ArticleFlagInput>& articles) {
    // Gives one flag per article, in input order: "amended" if a later version of the article
    // exists, otherwise a flag derived from its listed status. Each path through the inner loop
    // appends exactly one flag, which law_article_page relies on when it indexes the result. A
    // status outside the three tested here becomes "unverified".
    auto status_flag = [](std::string_view status) -> std::string {
        if (status == kEffective) return "current";
        if (status == kPending) return "pending";
        if (status == kRepealed) return "repealed";
        return "unverified";
    };
    std::vector<std::string> flags;
    flags.reserve(articles.size());
    // 120 articles are looked up as 50, 50 and 20. A batch that fails affects only its own
    // articles.
    for (size_t from = 0; from < articles.size(); from += 50) {
        const size_t to = std::min(articles.size(), from + 50);
        // One batch of version lookups: one guarded read, or one request.
        std::vector<std::string> labels;
        for (size_t i = from; i < to; ++i) labels.push_back(articles[i].label);
        auto versions = source.article_identities(law_name, labels);
        // Answers are paired with labels by position, so a wrong count is turned into a failure of
        // the whole batch; otherwise the loop below could read past the end or flag the wrong
        // article.
        if (versions && versions->size() != labels.size()) {
            versions = std::unexpected(LawDbError::query_failed("版本查询的项数不一致"));
        }
        for (size_t i = from; i < to; ++i) {
            const auto& a = articles[i];
            // The batch's failure, or this label's own.
            const LawDbError* failed = !versions ? &versions.error()
                                       : !(*versions)[i - from] ? &(*versions)[i - from].error()
                                                                : nullptr;
            if (failed) {
                const LawDbError& e = *failed;
                // "unreachable" is the client's own code for a request that
                // got no answer, not one the service gave.
                const bool no_answer = e.kind == LawDbError::Kind::Coded && e.code == "unreachable";
                // Coded errors other than "unreachable" are settled first, for either kind of
                // source, and without a log line.
                if (e.kind == LawDbError::Kind::Coded && !no_answer) {
                    flags.push_back("unverified");
                } else if (source.is_nas() && e.kind == LawDbError::Kind::InvalidInput) {
                    // An input error concerns the label, not the connection, so the listed status
                    // is still used.
                    flags.push_back(status_flag(a.status));
                } else if (source.is_nas()) {
                    // Only the words "timeout" or "local" reach the log for this source, not the
                    // error's message. The flag becomes "unverified" because the lookup gave no
                    // answer.
                    const bool timed_out = e.kind == LawDbError::Kind::QueryTimeout || (no_answer && e.timed_out);
                    base::append_diagnostic_log_line(std::string("[research-quick] 取条文版本失败（NAS）：") +
                                                     (timed_out ? "timeout" : "local"));
                    flags.push_back("unverified");
                } else {
                    // Here the message is logged and the flag falls back on the status already
                    // read with the article.
                    base::append_diagnostic_log_line("[research-quick] 取条文版本失败：" + e.message());
                    flags.push_back(status_flag(a.status));
                }
                // A failed lookup holds no version list, so the code below must not be reached
                // with it.
                continue;
            }
            const OptText own = trimmed_opt(a.effective_date);
            bool amended = false;
            // Without a real calendar date of its own, an article cannot be compared with other
            // versions and keeps its status flag.
            if (own && is_real_ymd_date(*own)) {
                for (const auto& v : *(*versions)[i - from]) {
                    // Both dates have passed the YYYY-MM-DD check, so comparing text compares
                    // days. For an article of 2019-05-01, a version of 2021-01-01 is enough.
                    if (v.effective_date && is_real_ymd_date(*v.effective_date) && *v.effective_date > *own) amended = true;
                }
            }
            // A later version outweighs the status, so an article still listed as effective can be
            // flagged "amended".
            flags.push_back(amended ? std::string("amended") : status_flag(a.status));
        }
    }
    return flags;
}

// ---------------------------------------------------------------- search within a law

std::expected<WithinResult, LawDbError> search_within_law(LawDb& db, std::string_view law_name, std::string_view query,
                                                          const std::optional<std::string>& effective_date,
                                                          std::uint64_t limit) {
    // Finds the articles of one law whose text contains the query. The version filter and the
    // merging of duplicate rows follow list_version_articles, so that hits can be matched to its
    // index.
    const std::string today = today_local();
    std::string sql =
        "SELECT a.id, a.article_number, a.article_number_num, a.article_suffix, a.status, a.effective_date, "
        "a.content, v.status AS version_status FROM law_articles a LEFT JOIN law_versions v ON v.id = a.version_id "
        "WHERE a.law_name = ? AND a.article_number_num IS NOT NULL AND a.content LIKE ? ESCAPE '\\'";
    // The SQL names the backslash as the escape character; a % or _ in the query matches literally
    // only when the pattern carries that backslash before it.
    QueryParams params{std::string(law_name), like_contains_pattern(query)};
    if (effective_date) {
        sql += " AND COALESCE(a.effective_date, '') = ?";
        params.emplace_back(*effective_date);
    } else {
        sql += kCurrentOnly;
    }
    sql += " ORDER BY a.article_number_num ASC, COALESCE(a.article_suffix, '') ASC, a.id DESC LIMIT 500";
    auto rows = QM_TRY(run_law_query(db, sql, params));
    struct Found {
        LawWithinHit hit;
        int rank;
    };
    std::vector<Found> found;
    std::unordered_map<std::string, size_t> at;
    for (const auto& row : rows) {
        const std::int64_t number = row_int(row, "article_number_num").value_or(0);
        LawWithinHit hit{row_text(row, "article_number").value_or(""), row_text(row, "article_suffix").value_or(""), ""};
        const std::string status = article_status(row_text(row, "status"), row_text(row, "version_status"),
                                                  row_text(row, "effective_date"), today);
        hit.snippet = law_snippet(row_raw_text(row, "content").value_or(""), std::string(query)).value_or("");
        // Built before the hit is moved away below, since it reads the hit's suffix.
        const std::string key = std::to_string(number) + '\x1f' + hit.article_suffix;
        auto it = at.find(key);
        if (it == at.end()) {
            at.emplace(key, found.size());
            found.push_back({std::move(hit), status_rank(status)});
        } else if (status_rank(status) < found[it->second].rank) {
            // The better row takes over hit and snippet but keeps the place of the first, so the
            // hits stay in article order.
            found[it->second] = {std::move(hit), status_rank(status)};
        }
    }
    WithinResult out;
    // 500 rows is the fetch cap: more matching rows may exist beyond it, so
    // the answer is marked cut whenever the cap was reached.
    out.truncated = found.size() > limit || rows.size() >= 500;
    // Stops at whichever comes first, the limit or the last hit: 40 articles found with a limit of
    // 30 give 30 hits and a set truncated flag.
    for (size_t i = 0; i < found.size() && i < limit; ++i) out.hits.push_back(std::move(found[i].hit));
    return out;
}

// Searches one law and reports each hit as a position in its article index, so the reader can jump
// there. The index and the search use the same name and date; otherwise the positions would point
// into another version.
std::expected<Json, std::string> law_within_search(LawReaderSource& source, std::string_view law_name,
                                                   const std::optional<std::string>& effective_date,
                                                   std::string_view query, std::optional<std::uint64_t> limit) {
    const std::string name = QM_TRY(resolve_reader_law_name(source, law_name));
    const std::string q(core::trim_unicode_whitespace(query));
    // A blank query is an empty result, not an error. The name is resolved earlier, so an unknown
    // law is still reported.
    if (q.empty()) return Json{{"items", Json::array()}, {"truncated", false}};
    const OptText reading = trimmed_opt(effective_date);
    auto list = source.law_version_index(name, reading);
    if (!list) return std::unexpected(list.error().message());
    const std::uint64_t n = clamp_limit(limit, 30);
    auto checked_name = validate_law_query_text(name, "法规名");
    if (!checked_name) return std::unexpected(checked_name.error().message());
    auto checked_query = validate_law_query_text(q, "检索词");
    if (!checked_query) return std::unexpected(checked_query.error().message());
    auto result = source.search_within_version(name, reading, q, n);
    if (!result) return std::unexpected(result.error().message());
    std::unordered_map<std::string, size_t> position;
    for (size_t i = 0; i < list->size(); ++i) position[(*list)[i].label()] = i;
    Json items = Json::array();
    for (const auto& hit : result->hits) {
        // Has to give the same text as the index entry's label(), because the lookup below
        // compares labels.
        const std::string label = hit.article_number + hit.article_suffix;
        auto it = position.find(label);
        // A hit that is not in the index has no position to offer and is left out; the truncated
        // flag still comes from the search itself.
        if (it == position.end()) continue;
        items.push_back(Json{{"index", it->second}, {"label", label}, {"snippet", hit.snippet}});
    }
    return Json{{"items", std::move(items)}, {"truncated", result->truncated}};
}

// ---------------------------------------------------------------- mentions

std::vector<std::string> mention_patterns(std::string_view law_name, std::string_view label) {
    // Builds the literal phrases by which other texts may cite an article. For 中华人民共和国民事诉讼法 and
    // 第五十八条 the names are the full one, 民事诉讼法 and 民诉法, and the labels are 第五十八条 and 第58条. With and
    // without title marks that makes 3 × 2 × 2 = 12 phrases. A blank name or label gives none.
    const std::string name = strip_title_marks(law_name);
    const std::string l(core::trim_unicode_whitespace(label));
    if (name.empty() || l.empty()) return {};
    // Skips values already present, so a label typed in Arabic digits does not double the phrases.
    auto add = [](std::vector<std::string>& list, std::string v) {
        if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
    };
    std::vector<std::string> names;
    add(names, name);
    constexpr std::string_view kPrc = "中华人民共和国";
    // The length test keeps a name that is nothing but the prefix from adding an empty name, which
    // would leave phrases made of the label alone.
    if (name.size() > kPrc.size() && name.starts_with(kPrc)) add(names, name.substr(kPrc.size()));
    if (auto forms = law_name_short_forms(name); !forms.empty()) add(names, forms.front());
    std::vector<std::string> labels;
    add(labels, l);
    if (auto ref = parse_article_ref(l)) add(labels, arabic_article_label(ref->number, ref->suffix));
    std::vector<std::string> terms;
    // The order is kept in the result: the label as given comes before its Arabic form, and the
    // full name before its shorter forms. law_mentions depends on this when it picks the first
    // phrase found.
    for (const auto& lb : labels) {
        for (const auto& n : names) {
            add(terms, "《" + n + "》" + lb);
            add(terms, n + lb);
        }
    }
    return terms;
}

// Searches the text of other laws of one type for any of the phrases, leaving out the cited law
// itself. The database's deadline must be set before the call, since it is dereferenced at once.
std::expected<MentionOutcome, LawDbError> find_articles_mentioning(LawDb& db, const std::vector<std::string>& terms,
                                                                   std::string_view law_type_label,
                                                                   std::string_view exclude_law_name,
                                                                   std::uint64_t limit, ScanSlotHolder& holder) {
    // A contains search has to read article texts in bulk, so the slot is taken before the query
    // runs, and failing to get it ends the call.
    QM_TRY(acquire_full_scan_slot(holder, db.scan_slot(), *db.deadline(), db.options().scan_slot_wait));
    const std::string today = today_local();
    std::string contains;
    for (size_t i = 0; i < terms.size(); ++i) contains += std::string(i ? " OR " : "") + "a.content LIKE ? ESCAPE '\\'";
    // The type is checked on the article and, where a version is linked, on the version too;
    // articles without a version are allowed. The IS NULL tests are needed because in SQL a
    // comparison with NULL is not true, which would drop rows without a status.
    const std::string sql =
        "SELECT " + std::string(kArticleColumns) + " FROM " + std::string(kArticleSource) +
        " WHERE a.law_name <> ? AND COALESCE(a.law_type_label, '') = ? AND (a.version_id IN (SELECT id FROM "
        "law_versions WHERE law_type_label = ?) OR a.version_id IS NULL) AND (" +
        contains +
        ") AND (a.status IS NULL OR a.status != 'repealed') AND (v.status IS NULL OR v.status != 'superseded') ORDER "
        "BY a.law_name ASC, a.article_number_num ASC, COALESCE(a.article_suffix, '') ASC, a.id DESC LIMIT ?";
    // Values are bound by position: excluded law, type twice, one pattern per phrase, then the row
    // limit. This must follow the order of the question marks above.
    QueryParams params{std::string(exclude_law_name), std::string(law_type_label), std::string(law_type_label)};
    for (const auto& t : terms) params.emplace_back(like_contains_pattern(t));
    // One row beyond the limit reveals that more exist: a limit of 20 fetches up to 21.
    params.emplace_back(static_cast<std::int64_t>(limit + 1));
    auto rows = QM_TRY(run_law_query(db, sql, params));
    std::vector<SearchHit> hits;
    for (const auto& row : rows) {
        const std::string content = row_raw_text(row, "content").value_or("");
        // LIKE may ignore letter case, so the text is searched again byte for byte and only rows
        // holding a phrase as written remain.
        const bool mentions = std::any_of(terms.begin(), terms.end(),
                                          [&](const std::string& t) { return content.find(t) != std::string::npos; });
        if (mentions) hits.push_back(search_hit_from_row(row, today, std::nullopt));
    }
    MentionOutcome out;
    out.hits = dedupe_search_hits(std::move(hits));
    // Counted after merging, so duplicate rows alone do not set the flag. The extra row is cut off
    // here and never reaches the caller.
    if (out.hits.size() > limit) {
        out.truncated = true;
        out.hits.resize(limit);
    }
    return out;
}

// Answers which judicial interpretations cite an article. The number and suffix are trimmed and
// joined, so 第八十二条 and 之一 become 第八十二条之一, and the phrases built from that drive both the search
// and the excerpts.
std::expected<Json, std::string> law_mentions(LawReaderSource& source, const LawArticleIdentityInput& identity,
                                              std::optional<std::uint64_t> limit) {
    const std::string name(core::trim_unicode_whitespace(identity.law_name));
    const std::string number(core::trim_unicode_whitespace(identity.article_number));
    const std::string suffix(core::trim_unicode_whitespace(identity.article_suffix));
    const std::string label = number + suffix;
    if (name.empty()) return std::unexpected(std::string("法规名不能为空。"));
    if (label.empty()) return std::unexpected(std::string("条号不能为空。"));
    const auto terms = mention_patterns(name, label);
    const std::uint64_t n = clamp_limit(limit, 20);
    // The law's own name is passed as the one to exclude, so it is not listed as citing itself.
    auto outcome = source.articles_mentioning(terms, "司法解释", name, n);
    if (!outcome) return std::unexpected(outcome.error().message());
    Json items = Json::array();
    for (const auto& hit : outcome->hits) {
        std::optional<std::string> term;
        // The first phrase found is handed to the excerpt. Full names stand before their shorter
        // forms, so a text with 中华人民共和国民法典第82条 is matched on that and not on the 民法典第82条 inside
        // it. If none is found, the excerpt gets no phrase.
        for (const auto& t : terms) {
            if (hit.content.find(t) != std::string::npos) {
                term = t;
                break;
            }
        }
        items.push_back(search_hit_excerpt_json(search_hit_excerpt(hit, term)));
    }
    // The phrases are returned as well, including those that matched nothing, so the caller can
    // search with the same list.
    Json kb = Json::array();
    for (const auto& t : terms) kb.push_back(t);
    return Json{{"interpretations", Json{{"items", std::move(items)}, {"truncated", outcome->truncated}}},
                {"kbTerms", std::move(kb)}};
}

// ---------------------------------------------------------------- over an open file

std::expected<Json, std::string> law_outline(LawDb& db, std::string_view law_name,
                                             const std::optional<std::string>& effective_date,
                                             const std::optional<LawOutlineFocus>& focus) {
    // Wraps the open database in a reader for this one call. Passing the reader selects the
    // overload for LawReaderSource, so the function does not call itself.
    LocalLawReader local(db);
    return law_outline(local, law_name, effective_date, focus);
}

std::expected<Json, std::string> law_article_page(LawDb& db, std::string_view law_name,
                                                  const std::optional<std::string>& effective_date, std::uint64_t start,
                                                  std::optional<std::uint64_t> limit) {
    LocalLawReader local(db);
    return law_article_page(local, law_name, effective_date, start, limit);
}

// Returns plain flags rather than an expected value: lookup failures are already expressed as
// flags by the function it calls.
std::vector<std::string> fetch_article_flags(LawDb& db, std::string_view law_name,
                                             const std::vector<ArticleFlagInput>& articles) {
    LocalLawReader local(db);
    return fetch_article_flags(local, law_name, articles);
}

std::expected<Json, std::string> law_within_search(LawDb& db, std::string_view law_name,
                                                   const std::optional<std::string>& effective_date,
                                                   std::string_view query, std::optional<std::uint64_t> limit) {
    LocalLawReader local(db);
    return law_within_search(local, law_name, effective_date, query, limit);
}

// Reaches the database through LocalLawReader::articles_mentioning, which supplies the guarded
// read and the scan slot holder that the search needs.
std::expected<Json, std::string> law_mentions(LawDb& db, const LawArticleIdentityInput& identity,
                                              std::optional<std::uint64_t> limit) {
    LocalLawReader local(db);
    return law_mentions(local, identity, limit);
}

}  // namespace qm::law_db
