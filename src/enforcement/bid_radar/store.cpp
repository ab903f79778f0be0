/*
 * Reads and writes the notices, awards and settings of the bid radar in SQL. Drafts from site
 * lists enter through store_notice_drafts and upsert_award_draft, where a newer list value wins.
 * The candidate queries then name the rows that still lack data, and update_notice_details and
 * update_award_details fill their gaps and stamp them as checked. link_awards_to_notices ties
 * awards to notices, and list_notices runs what notice_list_statement builds. Functions that touch
 * the database acquire their own connection; most return the first error, while
 * store_notice_drafts and collect_bid_radar gather errors and go on.
 */
#include "enforcement/bid_radar/store.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/text.h"
#include "enforcement/construction_intel/construction_intel.h"
#include "foundation/core/json_text.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

using db::Statement;

BidRadarError db_error(const db::DbError& e) { return BidRadarError::database(e.text()); }

std::string list_json_text(const std::vector<std::string>& items) {
    Json array = Json::array();
    for (const std::string& item : items) array.push_back(item);
    return core::to_json_text(array);
}

// A missing, unreadable or non-array text gives an empty list and items that are not strings are
// skipped, so a damaged column does not make the whole row unreadable.
std::vector<std::string> list_from_json_text(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    auto parsed = core::parse_json(*text);
    if (!parsed || !parsed->is_array()) return out;
    for (const Json& item : *parsed)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

bool blank(const std::optional<std::string>& v) { return !v || core::is_blank(*v); }

// Keeps a stored value that is not blank, else takes the new one.
std::optional<std::string> keep_or_fill(const std::optional<std::string>& stored,
                                        const std::optional<std::string>& incoming) {
    // The stored text is returned as it stands, without trimming, so a mere difference in padding
    // does not count as a change later.
    if (!blank(stored)) return stored;
    if (auto t = core::trimmed_or_none(incoming)) return t;
    // Neither side has usable text. Returning the stored value keeps null as null and "" as "", so
    // callers that compare old and new see no change.
    return stored;
}

// The list's value where it has one, else what is stored (the detail pass may
// have filled it).
template <typename T>
std::optional<T> prefer(const std::optional<T>& incoming, const std::optional<T>& stored) {
    // Tests presence, not blankness: an incoming empty string still replaces the stored text. The
    // precedence is the reverse of keep_or_fill, which serves the detail pass.
    return incoming ? incoming : stored;
}

// The order is a contract with read_notice, which reads these columns by position from 0 to 23. A
// column put in the middle shifts all that follow it, so change both together.
constexpr std::string_view kNoticeColumns =
    "id, source_id, source_url, title, published_at, raw_hash, matched_keywords, first_seen_at, last_seen_at, "
    "project_no, purchaser_name, agency_name, platform_name, region, category_code, category_raw, notice_type, "
    "budget_amount_cents, bid_deadline, open_time, doc_get_deadline, contact_name, contact_phone, legal_service_tag";

// The statement must stand on a row. Callers take the whole draft before they reset or step the
// statement again.
BidNoticeDraft read_notice(const Statement& s) {
    BidNoticeDraft n;
    n.id = s.column_text(0);
    n.source_id = s.column_text(1);
    n.source_url = s.column_text(2);
    n.title = s.column_text(3);
    n.published_at = s.column_text(4);
    n.raw_hash = s.column_text(5);
    n.matched_keywords = list_from_json_text(s.column_optional_text(6));
    n.first_seen_at = s.column_text(7);
    n.last_seen_at = s.column_text(8);
    n.project_no = s.column_optional_text(9);
    n.purchaser_name = s.column_optional_text(10);
    n.agency_name = s.column_optional_text(11);
    n.platform_name = s.column_optional_text(12);
    n.region = s.column_optional_text(13);
    n.category_code = s.column_optional_text(14);
    n.category_raw = s.column_optional_text(15);
    n.notice_type = s.column_optional_text(16);
    n.budget_amount_cents = s.column_optional_int64(17);
    n.bid_deadline = s.column_optional_text(18);
    n.open_time = s.column_optional_text(19);
    n.doc_get_deadline = s.column_optional_text(20);
    n.contact_name = s.column_optional_text(21);
    n.contact_phone = s.column_optional_text(22);
    n.legal_service_tag = s.column_optional_text(23);
    return n;
}

// The values a list draft may change, for telling a changed notice.
auto notice_content(const BidNoticeDraft& n) {
    // The tuple holds references, so it must not outlive n. The id, source and both seen times are
    // left out: a notice that merely turns up again in a list is not a changed one. A field that
    // merge_list_draft can alter but that is missing here would have its change skipped by
    // store_notice_drafts.
    return std::tie(n.source_url, n.title, n.published_at, n.raw_hash, n.matched_keywords, n.project_no,
                    n.purchaser_name, n.agency_name, n.platform_name, n.region, n.category_code, n.category_raw,
                    n.notice_type, n.budget_amount_cents, n.bid_deadline, n.open_time, n.doc_get_deadline,
                    n.contact_name, n.contact_phone, n.legal_service_tag);
}

// Starts from the stored notice, so its id, source and first-seen time survive even when the draft
// carries another id. The URL, title, publication time and hash are taken over as they come;
// optional values are replaced where the draft has one.
BidNoticeDraft merge_list_draft(const BidNoticeDraft& stored, const BidNoticeDraft& d) {
    BidNoticeDraft m = stored;
    m.source_url = d.source_url;
    m.title = d.title;
    m.published_at = d.published_at;
    m.raw_hash = d.raw_hash;
    // An empty list is taken as nothing said, and the stored keywords stay.
    if (!d.matched_keywords.empty()) m.matched_keywords = d.matched_keywords;
    m.project_no = prefer(d.project_no, stored.project_no);
    m.purchaser_name = prefer(d.purchaser_name, stored.purchaser_name);
    m.agency_name = prefer(d.agency_name, stored.agency_name);
    m.platform_name = prefer(d.platform_name, stored.platform_name);
    m.region = prefer(d.region, stored.region);
    m.category_code = prefer(d.category_code, stored.category_code);
    m.category_raw = prefer(d.category_raw, stored.category_raw);
    m.notice_type = prefer(d.notice_type, stored.notice_type);
    m.budget_amount_cents = prefer(d.budget_amount_cents, stored.budget_amount_cents);
    m.bid_deadline = prefer(d.bid_deadline, stored.bid_deadline);
    m.open_time = prefer(d.open_time, stored.open_time);
    m.doc_get_deadline = prefer(d.doc_get_deadline, stored.doc_get_deadline);
    m.contact_name = prefer(d.contact_name, stored.contact_name);
    m.contact_phone = prefer(d.contact_phone, stored.contact_phone);
    m.legal_service_tag = prefer(d.legal_service_tag, stored.legal_service_tag);
    return m;
}

// Cuts "2025-03-04T10:30:00+08:00" to "2025-03-04"; a shorter text is returned whole. It must
// agree with the substr(published_at, 1, 10) in find_stored_notice, or the second lookup would
// miss its rows.
std::string day_of(std::string_view published_at) { return std::string(published_at.substr(0, 10)); }

// Used for the key within a batch and for the lookup in the table, so both treat the same titles
// as equal.
std::string trimmed_title(std::string_view title) { return std::string(core::trim_unicode_whitespace(title)); }

// The stored notice a draft stands for: its id, else the same source, trimmed
// title and publication day.
std::expected<std::optional<BidNoticeDraft>, db::DbError> find_stored_notice(db::Connection& conn,
                                                                            const BidNoticeDraft& d) {
    {
        // The id decides first. The block ends the life of this statement before the second query
        // is made.
        auto s = conn.query(fmt::format("SELECT {} FROM bid_notices WHERE id = ?", kNoticeColumns), d.id);
        if (!s) return std::unexpected(s.error());
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (*row) return read_notice(*s);
    }
    // The title is trimmed here too: sites pad it differently between pages.
    auto s = conn.query(fmt::format("SELECT {} FROM bid_notices WHERE source_id = ? AND substr(published_at, 1, 10) = ? "
                                    "ORDER BY first_seen_at, id",
                                    kNoticeColumns),
                        d.source_id, day_of(d.published_at));
    if (!s) return std::unexpected(s.error());
    const std::string title = trimmed_title(d.title);
    // Source and day narrow the rows in SQL, and the titles are compared here. The rows come in
    // order of first sight, so when several fit, the one seen earliest is the match.
    while (true) {
        auto row = s->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        BidNoticeDraft n = read_notice(*s);
        if (trimmed_title(n.title) == title) return n;
    }
    // An empty optional inside a success means that nothing matched; a database failure returns on
    // its own path above.
    return std::optional<BidNoticeDraft>{};
}

// The values follow the order of the named columns. Both flags start at 0, and details_checked_at
// is not set here; notice_detail_candidates picks rows where it is null.
db::DbResult<int64_t> insert_notice(db::Connection& conn, const BidNoticeDraft& n) {
    return conn.execute(
        "INSERT INTO bid_notices (id, source_id, source_url, title, published_at, raw_hash, matched_keywords, "
        "first_seen_at, last_seen_at, project_no, purchaser_name, agency_name, platform_name, region, "
        "category_code, category_raw, notice_type, budget_amount_cents, bid_deadline, open_time, doc_get_deadline, "
        "contact_name, contact_phone, legal_service_tag, ignored, starred) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0)",
        n.id, n.source_id, n.source_url, n.title, n.published_at, n.raw_hash, list_json_text(n.matched_keywords),
        n.first_seen_at, n.last_seen_at, n.project_no, n.purchaser_name, n.agency_name, n.platform_name, n.region,
        n.category_code, n.category_raw, n.notice_type, n.budget_amount_cents, n.bid_deadline, n.open_time,
        n.doc_get_deadline, n.contact_name, n.contact_phone, n.legal_service_tag);
}

// Leaves out first_seen_at, source_id, both flags and details_checked_at. A notice that someone
// has starred or ignored keeps that state when its list entry changes, and one already checked is
// not queued for its detail page again.
db::DbResult<int64_t> update_notice_row(db::Connection& conn, const BidNoticeDraft& n) {
    return conn.execute(
        "UPDATE bid_notices SET source_url = ?, title = ?, published_at = ?, raw_hash = ?, matched_keywords = ?, "
        "last_seen_at = ?, project_no = ?, purchaser_name = ?, agency_name = ?, platform_name = ?, region = ?, "
        "category_code = ?, category_raw = ?, notice_type = ?, budget_amount_cents = ?, bid_deadline = ?, "
        "open_time = ?, doc_get_deadline = ?, contact_name = ?, contact_phone = ?, legal_service_tag = ? "
        "WHERE id = ?",
        n.source_url, n.title, n.published_at, n.raw_hash, list_json_text(n.matched_keywords), n.last_seen_at,
        n.project_no, n.purchaser_name, n.agency_name, n.platform_name, n.region, n.category_code, n.category_raw,
        n.notice_type, n.budget_amount_cents, n.bid_deadline, n.open_time, n.doc_get_deadline, n.contact_name,
        n.contact_phone, n.legal_service_tag, n.id);
}

// Guards the agency field in update_notice_details: a page may name the trading platform in that
// place. A substring is enough, so "某市公共资源交易中心" counts because of "公共资源".
bool names_a_platform(std::string_view agency) {
    for (std::string_view word : {"政府采购", "公共资源", "交易平台", "交易中心", "电子招标"})
        if (agency.find(word) != std::string_view::npos) return true;
    return false;
}

// A title without the words that say what kind of notice it is, so a tender
// notice and its result notice compare equal.
std::string title_core(std::string_view title) {
    std::string t(core::trim_unicode_whitespace(title));
    // Runs again until no ending fits, as cutting one can lay bare another. "办公楼维修项目采购公告" and
    // "办公楼维修项目中标结果公告" both end as "办公楼维修项目".
    for (bool changed = true; changed;) {
        changed = false;
        for (std::string_view tail :
             {"中标候选人公示", "中标结果公告", "中标结果公示", "成交结果公告", "成交结果公示", "中标公告", "中标公示",
              "成交公告", "成交公示", "结果公告", "结果公示", "招标公告", "采购公告", "竞争性磋商公告",
              "竞争性谈判公告", "询价公告", "磋商公告", "谈判公告", "公开招标公告", "公告", "公示"}) {
            // The title must be longer than the ending, so one that consists of just "公告" stays
            // instead of becoming empty.
            if (t.size() > tail.size() && t.ends_with(tail)) {
                t.resize(t.size() - tail.size());
                // Spaces before the cut ending would keep the next one from matching.
                t = std::string(core::trim_end_unicode_whitespace(t));
                changed = true;
            }
        }
    }
    return t;
}

// Folds to half width, drops ASCII white space and upper-cases, so "ｚｂ- 1" and "ZB-1" meet.
// Hyphens and brackets stay, unlike in stricter matching forms. An empty result stands for no
// number, and callers must not match on it.
std::string project_key(const std::optional<std::string>& no) {
    if (!no) return {};
    std::string out;
    for (char c : fold_half_width(*no))
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return out;
}

// Gives the scale of SQLite's julianday(), so the result can be compared with it in a query. The
// epoch is 2440587.5 and a day counts 1, so twelve hours after the epoch is 2440588.0.
double julian_day(core::SystemTime t) {
    return static_cast<double>(core::unix_millis(t)) / 86'400'000.0 + 2440587.5;
}

}  // namespace

std::expected<BidRadarSettings, BidRadarError> load_bid_radar_settings(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    // Makes sure the single settings row exists, with the table's defaults, so the query below has
    // a row to read on a fresh database. Loading therefore needs write access too.
    if (auto made = conn.value()->execute("INSERT OR IGNORE INTO bid_radar_settings(id) VALUES(1)"); !made)
        return std::unexpected(db_error(made.error()));
    auto s = conn.value()->query(
        "SELECT enabled, regions, cities, min_budget_cents, exclude_keywords, last_run_at, last_run_result "
        "FROM bid_radar_settings WHERE id = 1");
    if (!s) return std::unexpected(db_error(s.error()));
    if (auto row = s->step_row(); !row) return std::unexpected(db_error(row.error()));
    BidRadarSettings out;
    out.enabled = s->column_int64(0) != 0;
    out.regions = list_from_json_text(s->column_optional_text(1));
    out.cities = list_from_json_text(s->column_optional_text(2));
    out.min_budget_cents = s->column_optional_int64(3);
    out.exclude_keywords = list_from_json_text(s->column_optional_text(4));
    out.last_run_at = s->column_optional_text(5);
    out.last_run_result = s->column_optional_text(6);
    return out;
}

// Inserts or updates row 1 and names just the columns a user sets. last_run_at and last_run_result
// are not in the statement, so saving settings keeps the record of the last run, whatever s
// carries in those fields. The lists are written as given; normalize_bid_radar_settings is a
// separate step.
std::expected<void, BidRadarError> save_bid_radar_settings(const db::V5Database& database,
                                                           const BidRadarSettings& s) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto written = conn.value()->execute(
        "INSERT INTO bid_radar_settings (id, enabled, regions, cities, min_budget_cents, exclude_keywords) "
        "VALUES (1, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, "
        "regions = excluded.regions, cities = excluded.cities, min_budget_cents = excluded.min_budget_cents, "
        "exclude_keywords = excluded.exclude_keywords",
        s.enabled, list_json_text(s.regions), list_json_text(s.cities), s.min_budget_cents,
        list_json_text(s.exclude_keywords));
    if (!written) return std::unexpected(db_error(written.error()));
    return {};
}

std::expected<void, BidRadarError> store_last_run(const db::V5Database& database, std::string_view last_run_at,
                                                  std::string_view last_run_result) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    // Without the row the UPDATE below would match nothing and still report success, and the
    // result of the run would be lost.
    if (auto made = conn.value()->execute("INSERT OR IGNORE INTO bid_radar_settings(id) VALUES(1)"); !made)
        return std::unexpected(db_error(made.error()));
    auto written = conn.value()->execute(
        "UPDATE bid_radar_settings SET last_run_at = ?, last_run_result = ? WHERE id = 1", std::string(last_run_at),
        std::string(last_run_result));
    if (!written) return std::unexpected(db_error(written.error()));
    return {};
}

// Works on a copy and returns at the first list that is refused, so the caller's settings stay as
// they were. The switch and the last-run fields pass through unchanged.
std::expected<BidRadarSettings, std::string> normalize_bid_radar_settings(const BidRadarSettings& settings) {
    using construction_intel::normalize_term_list;
    BidRadarSettings out = settings;
    out.regions = QM_TRY(normalize_term_list(settings.regions, 32, 32));
    out.cities = QM_TRY(normalize_term_list(settings.cities, 64, 32));
    out.exclude_keywords = QM_TRY(normalize_term_list(settings.exclude_keywords, 40, 40));
    // A missing minimum and a minimum of 0 both pass; just negative amounts are refused.
    if (out.min_budget_cents && *out.min_budget_cents < 0) return std::unexpected(std::string("最低金额不能为负数"));
    return out;
}

// Each draft ends in one of four ways: inserted, updated, skipped as already seen, or a failure
// text in the outcome. A failed draft does not stop the ones after it. If no connection can be
// had, one failure is recorded and no draft is tried.
void store_notice_drafts(const db::V5Database& database, const std::vector<BidNoticeDraft>& drafts,
                         SourceOutcome& outcome) {
    auto conn = database.acquire();
    if (!conn) {
        outcome.failures.push_back(db_error(conn.error()).text());
        return;
    }
    // Two memories are needed within a batch, because one notice can come twice under different
    // ids. A repeat by id, or by source, trimmed title and day, is skipped without a query.
    std::set<std::string> seen_ids;
    std::set<std::tuple<std::string, std::string, std::string>> seen_keys;
    for (const BidNoticeDraft& d : drafts) {
        auto key = std::make_tuple(d.source_id, trimmed_title(d.title), day_of(d.published_at));
        if (seen_ids.contains(d.id) || seen_keys.contains(key)) {
            ++outcome.skipped_already_seen;
            continue;
        }
        // Noted before the database is asked, so a later repeat in this batch is skipped even when
        // storing this draft fails.
        seen_ids.insert(d.id);
        seen_keys.insert(std::move(key));
        auto stored = find_stored_notice(conn.value().get(), d);
        if (!stored) {
            outcome.failures.push_back(db_error(stored.error()).text());
            continue;
        }
        if (!*stored) {
            if (auto done = insert_notice(conn.value().get(), d); !done) {
                outcome.failures.push_back(db_error(done.error()).text());
                continue;
            }
            ++outcome.inserted;
            continue;
        }
        const BidNoticeDraft& old = **stored;
        // The match may have been found by title and carry another id than the draft. Noting the
        // stored id as well catches a later draft that comes with that one.
        seen_ids.insert(old.id);
        BidNoticeDraft merged = merge_list_draft(old, d);
        // Compares after merging, so a draft that merely leaves out values the detail pass filled
        // is no change. Nothing is written in this case, and the stored last_seen_at stays as it
        // was.
        if (notice_content(merged) == notice_content(old)) {
            ++outcome.skipped_already_seen;
            continue;
        }
        // The merge keeps the stored time, so the new one has to be set here before the row is
        // written.
        merged.last_seen_at = d.last_seen_at;
        if (auto done = update_notice_row(conn.value().get(), merged); !done) {
            outcome.failures.push_back(db_error(done.error()).text());
            continue;
        }
        ++outcome.updated;
    }
}

// Returns true for a new award and false for an updated one. The id is looked up first because the
// upsert itself does not tell the two apart. In the update part a bare column name means the
// stored row and excluded the incoming one; coalesce falls back on null alone, so an incoming
// empty string does replace what is stored.
std::expected<bool, BidRadarError> upsert_award_draft(const db::V5Database& database, const BidAwardDraft& a) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto exists = conn.value()->query("SELECT 1 FROM bid_awards WHERE id = ?", a.id);
    if (!exists) return std::unexpected(db_error(exists.error()));
    auto row = exists->step();
    if (!row) return std::unexpected(db_error(row.error()));
    const bool is_new = !*row;
    // Ends the read before the same connection writes to the table.
    exists->reset();
    // What the list says wins; what it leaves out keeps what an earlier list
    // or the detail pass stored, and the first-seen time and link stay.
    auto written = conn.value()->execute(
        "INSERT INTO bid_awards (id, source_id, source_url, title, package_no, project_no, purchaser_name, region, "
        "platform_name, winner_name, winner_credit_code, award_amount_cents, award_date, notice_id, raw_summary, "
        "first_seen_at, last_seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(id) DO UPDATE SET source_id = excluded.source_id, source_url = excluded.source_url, "
        "title = excluded.title, package_no = excluded.package_no, "
        "project_no = coalesce(excluded.project_no, project_no), "
        "purchaser_name = coalesce(excluded.purchaser_name, purchaser_name), "
        "region = coalesce(excluded.region, region), platform_name = coalesce(excluded.platform_name, platform_name), "
        "winner_name = coalesce(excluded.winner_name, winner_name), "
        "winner_credit_code = coalesce(excluded.winner_credit_code, winner_credit_code), "
        "award_amount_cents = coalesce(excluded.award_amount_cents, award_amount_cents), "
        "award_date = coalesce(excluded.award_date, award_date), "
        "notice_id = coalesce(excluded.notice_id, notice_id), "
        "raw_summary = coalesce(excluded.raw_summary, raw_summary), last_seen_at = excluded.last_seen_at",
        a.id, a.source_id, a.source_url, a.title, a.package_no, a.project_no, a.purchaser_name, a.region,
        a.platform_name, a.winner_name, a.winner_credit_code, a.award_amount_cents, a.award_date, a.notice_id,
        a.raw_summary, a.first_seen_at, a.last_seen_at);
    if (!written) return std::unexpected(db_error(written.error()));
    return is_new;
}

// Fills gaps from a detail page: here the stored value wins, the reverse of the list merge. The
// deadline is the exception and may be replaced. Returns whether a notice value changed; the check
// time alone does not count. An unknown id is an error, not a false.
std::expected<bool, BidRadarError> update_notice_details(const db::V5Database& database, std::string_view notice_id,
                                                         std::string_view checked_at, const BidNoticeDetail& detail,
                                                         bool deadline_changed) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto s = conn.value()->query(fmt::format("SELECT {} FROM bid_notices WHERE id = ?", kNoticeColumns),
                                 std::string(notice_id));
    if (!s) return std::unexpected(db_error(s.error()));
    auto row = s->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::unexpected(BidRadarError::database("没有找到公告 " + std::string(notice_id)));
    const BidNoticeDraft old = read_notice(*s);
    // The draft holds the values by now, and the read should be over before the UPDATE below.
    s->reset();
    BidNoticeDraft m = old;
    m.purchaser_name = keep_or_fill(old.purchaser_name, detail.purchaser_name);
    m.contact_name = keep_or_fill(old.contact_name, detail.contact_name);
    m.contact_phone = keep_or_fill(old.contact_phone, detail.contact_phone);
    // A platform name is not accepted as the agency, and the stored agency then stays, blank or
    // not.
    if (!blank(detail.agency_name) && !names_a_platform(*detail.agency_name))
        m.agency_name = keep_or_fill(old.agency_name, detail.agency_name);
    // Just a missing budget is filled; a stored 0 counts as a value and stays.
    if (!old.budget_amount_cents) m.budget_amount_cents = detail.budget_amount_cents;
    const auto detail_deadline = normalize_deadline(detail.bid_deadline, old.published_at);
    // The list of zcy-sh gives the opening time where the deadline belongs;
    // its detail page has the real deadline.
    const bool zcy_replaces = old.source_id == "zcy-sh" && detail_deadline && detail_deadline != old.bid_deadline;
    // Three outcomes: a reported change or the zcy-sh case replaces the stored deadline, a blank
    // one is filled, and otherwise it stays. Take a zcy-sh notice with the stored deadline
    // 2025-03-10 09:30, no opening time and a page that says 2025-03-08 17:00: the 10th moves to
    // open_time and the 8th becomes the deadline.
    if (detail_deadline && (deadline_changed || zcy_replaces)) {
        // The old list value is saved as the opening time before it is replaced, but not over an
        // opening time that is already there.
        if (zcy_replaces && blank(old.open_time) && !blank(old.bid_deadline)) m.open_time = old.bid_deadline;
        m.bid_deadline = detail_deadline;
    } else if (blank(old.bid_deadline) && detail_deadline) {
        m.bid_deadline = detail_deadline;
    }
    m.category_raw = keep_or_fill(old.category_raw, detail.category_raw);
    m.category_code = keep_or_fill(old.category_code, detail.category_code);
    // A blank region is taken from the purchaser's name first ("某市司法局"),
    // then from the page.
    if (blank(old.region) && m.purchaser_name) {
        // Uses the merged purchaser, so a name filled a few lines above already helps to find the
        // region.
        if (auto inferred = infer_notice_region(*m.purchaser_name, std::nullopt)) m.region = std::move(inferred);
    }
    // Starts from m.region, not old.region. With the stored value here, the region just inferred
    // would be lost and the page's would win.
    m.region = keep_or_fill(m.region, detail.region);
    const bool changed = notice_content(m) != notice_content(old);
    // Runs even when nothing changed, because details_checked_at must be set in any case. It takes
    // the notice out of notice_detail_candidates; without it a page that has nothing to add would
    // be fetched again on each pass.
    auto written = conn.value()->execute(
        "UPDATE bid_notices SET purchaser_name = ?, agency_name = ?, contact_name = ?, contact_phone = ?, "
        "budget_amount_cents = ?, bid_deadline = ?, open_time = ?, category_raw = ?, category_code = ?, region = ?, "
        "details_checked_at = ? WHERE id = ?",
        m.purchaser_name, m.agency_name, m.contact_name, m.contact_phone, m.budget_amount_cents, m.bid_deadline,
        m.open_time, m.category_raw, m.category_code, m.region, std::string(checked_at), std::string(notice_id));
    if (!written) return std::unexpected(db_error(written.error()));
    return changed;
}

// The counterpart for awards: stored values win and gaps are filled from the page. The check time
// is written even when no value changes, which takes the award out of award_detail_candidates.
std::expected<bool, BidRadarError> update_award_details(const db::V5Database& database, std::string_view award_id,
                                                        std::string_view checked_at, const AwardDetailFields& f) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto s = conn.value()->query(
        "SELECT winner_name, winner_credit_code, award_amount_cents, project_no FROM bid_awards WHERE id = ?",
        std::string(award_id));
    if (!s) return std::unexpected(db_error(s.error()));
    auto row = s->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::unexpected(BidRadarError::database("没有找到中标记录 " + std::string(award_id)));
    const auto old_winner = s->column_optional_text(0);
    const auto old_code = s->column_optional_text(1);
    const auto old_amount = s->column_optional_int64(2);
    const auto old_project = s->column_optional_text(3);
    // The four old values must be read before this point, as a reset statement no longer stands on
    // a row.
    s->reset();
    const auto winner = keep_or_fill(old_winner, f.winner_name);
    const auto code = keep_or_fill(old_code, f.winner_credit_code);
    // Tests presence, so a stored amount of 0 is kept rather than filled.
    const auto amount = old_amount ? old_amount : f.award_amount_cents;
    const auto project = keep_or_fill(old_project, f.project_no);
    // Compares with what was read, so filling a blank with nothing better does not count as a
    // change.
    const bool changed = winner != old_winner || code != old_code || amount != old_amount || project != old_project;
    auto written = conn.value()->execute(
        "UPDATE bid_awards SET winner_name = ?, winner_credit_code = ?, award_amount_cents = ?, project_no = ?, "
        "details_checked_at = ? WHERE id = ?",
        winner, code, amount, project, std::string(checked_at), std::string(award_id));
    if (!written) return std::unexpected(db_error(written.error()));
    return changed;
}

namespace {

// The given statement must select id, source_id and source_url in this order and hold exactly four
// placeholders, one for each source name bound here. Adding a source means changing this call and
// the IN lists of both callers.
std::expected<std::vector<DetailCandidate>, BidRadarError> read_candidates(const db::V5Database& database,
                                                                          std::string_view sql) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto s = conn.value()->query(sql, std::string("zcy-sh"), std::string("jsggzy"), std::string("ggzy"),
                                 std::string("sinopec"));
    if (!s) return std::unexpected(db_error(s.error()));
    std::vector<DetailCandidate> out;
    for (;;) {
        auto row = s->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) break;
        out.push_back({s->column_text(0), s->column_text(1), s->column_text(2)});
    }
    return out;
}

}  // namespace

// A missing notice is a success with an empty optional, so the caller can tell it from a database
// failure. Unlike the candidate queries it has no filter on source, flags or earlier checks.
std::expected<std::optional<DetailCandidate>, BidRadarError> notice_source(const db::V5Database& database,
                                                                           std::string_view notice_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto s = conn.value()->query("SELECT id, source_id, source_url FROM bid_notices WHERE id = ?", std::string(notice_id));
    if (!s) return std::unexpected(db_error(s.error()));
    auto row = s->step();
    if (!row) return std::unexpected(db_error(row.error()));
    if (!*row) return std::optional<DetailCandidate>();
    return std::optional<DetailCandidate>(DetailCandidate{s->column_text(0), s->column_text(1), s->column_text(2)});
}

// Picks notices that were not checked yet, are not ignored and still lack the purchaser, the
// budget or the deadline. Those without a deadline come first, then the later publication times,
// so a caller that stops early has dealt with the most pressing ones.
std::expected<std::vector<DetailCandidate>, BidRadarError> notice_detail_candidates(const db::V5Database& database) {
    return read_candidates(
        database,
        "SELECT id, source_id, source_url FROM bid_notices WHERE details_checked_at IS NULL AND ignored = 0 "
        "AND source_id IN (?, ?, ?, ?) AND (purchaser_name IS NULL OR purchaser_name = '' "
        "OR budget_amount_cents IS NULL OR bid_deadline IS NULL OR bid_deadline = '') "
        "ORDER BY CASE WHEN bid_deadline IS NULL OR bid_deadline = '' THEN 0 ELSE 1 END, published_at DESC");
}

// An award is worth a fetch while its winner or amount is missing. SQLite sorts null below all
// values, so in this descending order awards without a date come last.
std::expected<std::vector<DetailCandidate>, BidRadarError> award_detail_candidates(const db::V5Database& database) {
    return read_candidates(database,
                           "SELECT id, source_id, source_url FROM bid_awards WHERE details_checked_at IS NULL "
                           "AND source_id IN (?, ?, ?, ?) AND (winner_name IS NULL OR winner_name = '' "
                           "OR award_amount_cents IS NULL) ORDER BY award_date DESC, first_seen_at DESC");
}

// Finds a notice for each unlinked award of one source, by project number first and by the core of
// the title second. It reads all notices into two maps, then collects the links, and writes them
// once the reading is over. An award that finds no match stays as it is and is looked at again the
// next time.
std::expected<void, BidRadarError> link_awards_to_notices(const db::V5Database& database, std::string_view source_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    std::map<std::string, std::string> by_project, by_title;
    {
        auto s = conn.value()->query("SELECT id, title, project_no FROM bid_notices WHERE source_id = ?",
                                     std::string(source_id));
        if (!s) return std::unexpected(db_error(s.error()));
        while (true) {
            auto row = s->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) break;
            const std::string id = s->column_text(0);
            const std::string key = project_key(s->column_optional_text(2));
            // emplace does not overwrite, so the first notice read for a key keeps it. Empty keys
            // are left out, or all notices without a number would share one entry.
            if (!key.empty()) by_project.emplace(key, id);
            const std::string core_title = title_core(s->column_text(1));
            if (!core_title.empty()) by_title.emplace(core_title, id);
        }
    }
    // Collected first so that bid_awards is not updated while a statement is still reading from
    // it.
    std::vector<std::pair<std::string, std::string>> links;
    {
        // Awards that already have a notice are not selected, so an existing link is never moved.
        auto s = conn.value()->query(
            "SELECT id, title, project_no FROM bid_awards WHERE source_id = ? AND (notice_id IS NULL OR notice_id = '')",
            std::string(source_id));
        if (!s) return std::unexpected(db_error(s.error()));
        while (true) {
            auto row = s->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) break;
            const std::string key = project_key(s->column_optional_text(2));
            // The title is tried whenever the number gives no notice, both when the award has none
            // and when its number is unknown.
            if (auto it = by_project.find(key); !key.empty() && it != by_project.end()) {
                links.emplace_back(it->second, s->column_text(0));
            } else if (auto t = by_title.find(title_core(s->column_text(1))); t != by_title.end()) {
                links.emplace_back(t->second, s->column_text(0));
            }
        }
    }
    for (const auto& [notice_id, award_id] : links) {
        // A failure ends the pass here. Awards still without a notice are selected again by a
        // later call.
        if (auto done = conn.value()->execute("UPDATE bid_awards SET notice_id = ? WHERE id = ?", notice_id, award_id);
            !done)
            return std::unexpected(db_error(done.error()));
    }
    return {};
}

// Builds an award for one package of a result notice, with the shared facts from the notice and
// the winner and amount from the part. The publication time serves as the award date. No notice_id
// is set here; link_awards_to_notices looks for it among awards that have none.
BidAwardDraft award_from_notice(const BidNoticeDraft& notice, const AwardPart& part,
                                const std::optional<std::string>& summary) {
    BidAwardDraft a;
    // An unnamed package becomes "1", so the id below has a last piece in any case.
    a.package_no = part.package_no.empty() ? "1" : part.package_no;
    // Built from the source, the page address and the package, so reading the same page again
    // gives the same id and upsert_award_draft updates the row instead of adding one. Two packages
    // on a page get ids of their own.
    a.id = notice.source_id + ":" + short_text_hash(notice.source_url) + ":" + a.package_no;
    a.source_id = notice.source_id;
    a.source_url = notice.source_url;
    a.title = notice.title;
    a.project_no = notice.project_no;
    a.purchaser_name = notice.purchaser_name;
    a.region = notice.region;
    a.platform_name = notice.platform_name;
    a.first_seen_at = notice.first_seen_at;
    a.last_seen_at = notice.last_seen_at;
    a.award_date = notice.published_at;
    a.winner_name = part.winner_name;
    a.winner_credit_code = part.winner_credit_code;
    a.award_amount_cents = part.award_amount_cents;
    // A blank summary leaves raw_summary unset, and the coalesce in upsert_award_draft then keeps
    // an earlier one. The cut does not split a character.
    if (summary && !core::is_blank(*summary)) {
        // A summary is for reading at a glance; the page holds the rest.
        a.raw_summary = std::string(core::cut_at_char_boundary(core::trim_unicode_whitespace(*summary), 2000));
    }
    return a;
}

// Returns the SQL with its values in the order of the placeholders. Each condition must add its
// text and its values together and in the same order, because list_notices binds them by position;
// one value too many or too few shifts all that follow.
NoticeListStatement notice_list_statement(const BidNoticeQuery& q, core::SystemTime now, bool paged) {
    // Every value of the filter is bound; only the fixed pieces below make up
    // the statement.
    std::string where = "1 = 1";
    std::vector<std::variant<std::string, std::int64_t, double>> args;
    // The column name goes into the text, so it must come from the fixed calls below and not from
    // the query. An empty list adds no condition and lets all values through.
    const auto in_list = [&](std::string_view column, const std::vector<std::string>& values) {
        if (values.empty()) return;
        where += fmt::format(" AND n.{} IN (", column);
        for (size_t i = 0; i < values.size(); ++i) {
            where += i ? ", ?" : "?";
            args.emplace_back(values[i]);
        }
        where += ")";
    };
    if (!q.include_ignored) where += " AND n.ignored = 0";
    if (q.starred_only) where += " AND n.starred = 1";
    // The characters named by code are tab, line feed, carriage return and the ideographic space,
    // which SQLite's one-argument trim would leave in place.
    if (q.known_region_only) where += " AND trim(coalesce(n.region, ''), ' ' || char(9, 10, 13, 12288)) <> ''";
    // instr looks for the literal text, so "%" and "_" have no special meaning as they would with
    // LIKE. The marker ?1s is swapped for plain placeholders because the rest of the statement
    // binds by position.
    if (q.search && !core::is_blank(*q.search)) {
        where += " AND (instr(n.title, ?1s) > 0 OR instr(coalesce(n.purchaser_name, ''), ?1s) > 0 OR "
                 "instr(coalesce(n.platform_name, ''), ?1s) > 0)";
        const std::string s(core::trim_unicode_whitespace(*q.search));
        // Three placeholders for the one text.
        where = core::replace_every(where, "?1s", "?");
        args.emplace_back(s);
        args.emplace_back(s);
        args.emplace_back(s);
    }
    // Notices without a region pass this filter, as their place is simply not known;
    // known_region_only is what removes them. The test runs both ways: the filter "江苏省" finds a
    // stored "江苏" because the filter contains it, and "江苏" finds "江苏省南京市" because the stored text
    // does.
    if (!q.regions.empty()) {
        where += " AND (trim(coalesce(n.region, '')) = ''";
        for (const std::string& r : q.regions) {
            // An empty text would be found inside other texts, so a blank entry must not reach
            // instr.
            if (core::is_blank(r)) continue;
            where += " OR instr(n.region, ?) > 0 OR instr(?, trim(n.region)) > 0";
            const std::string t(core::trim_unicode_whitespace(r));
            args.emplace_back(t);
            args.emplace_back(t);
            // A province also holds the notices that name only one of its
            // places ("朝阳区").
            if (const auto province = normalize_province(t)) {
                // Adds one placeholder and one value for each place, so the statement grows with
                // the size of the province.
                for (std::string_view place : province_places(*province)) {
                    where += " OR instr(n.region, ?) > 0";
                    args.emplace_back(std::string(place));
                }
            }
        }
        where += ")";
    }
    // The leading 0 is false and lets each city add its own OR in the same way. Unlike the region
    // filter, a notice without a region does not pass. With both filters set, a notice must
    // satisfy each of them.
    if (!q.cities.empty()) {
        where += " AND (0";
        for (const std::string& c : q.cities) {
            where += " OR instr(coalesce(n.region, ''), ?) > 0";
            args.emplace_back(c);
        }
        where += ")";
    }
    in_list("notice_type", q.notice_types);
    in_list("source_id", q.source_ids);
    // A notice without a known budget drops out as soon as either limit is set. Both limits are
    // inclusive.
    if (q.min_budget_cents) {
        where += " AND n.budget_amount_cents IS NOT NULL AND n.budget_amount_cents >= ?";
        args.emplace_back(*q.min_budget_cents);
    }
    if (q.max_budget_cents) {
        where += " AND n.budget_amount_cents IS NOT NULL AND n.budget_amount_cents <= ?";
        args.emplace_back(*q.max_budget_cents);
    }
    // Compared as text, not as an instant. A bare "2025-03-04" as the lower limit takes in that
    // whole day, because the longer stored text of the day sorts after it.
    if (q.published_from && !core::is_blank(*q.published_from)) {
        where += " AND n.published_at >= ?";
        args.emplace_back(std::string(core::trim_unicode_whitespace(*q.published_from)));
    }
    if (q.published_to && !core::is_blank(*q.published_to)) {
        where += " AND n.published_at <= ?";
        args.emplace_back(std::string(core::trim_unicode_whitespace(*q.published_to)));
    }
    // Deadlines and publication times are compared as instants: the sites
    // write them with different offsets.
    const double now_jd = julian_day(now);
    // A notice without a usable deadline counts as open for 90 days after its publication.
    const double cutoff_jd = now_jd - 90.0;
    // Null for a missing, blank or unreadable deadline, so all three are treated as no deadline.
    // julianday applies the written offset: 10:30 at +08:00 is compared as 02:30 UTC.
    constexpr std::string_view kDeadlineJd = "julianday(nullif(trim(coalesce(n.bid_deadline, '')), ''))";
    // The CASE gives true or false for each row and never null, since an unreadable publication
    // time counts as open. That is what makes the NOT form an exact complement: a notice falls on
    // one side or the other, and none is lost between them.
    if (q.deadline_state != DeadlineState::All) {
        const std::string open_cond = fmt::format(
            "(CASE WHEN {0} IS NOT NULL THEN {0} >= ? "
            "ELSE (julianday(n.published_at) IS NULL OR julianday(n.published_at) >= ?) END)",
            kDeadlineJd);
        where += q.deadline_state == DeadlineState::Open ? " AND " + open_cond : " AND NOT " + open_cond;
        // The order follows the text: the deadline comparison takes the first value and the
        // publication comparison the second. Both are bound for either state, as the NOT form
        // holds the same placeholders.
        args.emplace_back(now_jd);
        args.emplace_back(cutoff_jd);
    }
    std::string order;
    switch (q.sort) {
        // "IS NULL" sorts as 0 or 1, so rows without a value come last in either direction. Each
        // order ends in the id: without a fixed order among ties, a row could show up on two pages
        // or on none.
        case BidRadarSort::DeadlineAsc:
            order = fmt::format("{0} IS NULL, {0} ASC, julianday(n.published_at) DESC, n.id", kDeadlineJd);
            break;
        case BidRadarSort::PublishedDesc: order = "julianday(n.published_at) IS NULL, julianday(n.published_at) DESC, n.id"; break;
        case BidRadarSort::BudgetDesc:
            order = "n.budget_amount_cents IS NULL, n.budget_amount_cents DESC, julianday(n.published_at) DESC, n.id";
            break;
        case BidRadarSort::BudgetAsc:
            order = "n.budget_amount_cents IS NULL, n.budget_amount_cents ASC, julianday(n.published_at) DESC, n.id";
            break;
    }
    std::string page;
    if (paged) {
        // A missing, zero or negative limit becomes 100 and a larger one is capped, so 1000 gives
        // 500. An offset below 1 starts at the first row. Unpaged statements carry no limit at
        // all.
        const std::int64_t limit = q.limit && *q.limit > 0 ? std::min<std::int64_t>(*q.limit, 500) : 100;
        const std::int64_t offset = q.offset && *q.offset > 0 ? *q.offset : 0;
        page = fmt::format(" LIMIT {} OFFSET {}", limit, offset);
    }
    // The winner, amount, date and address come from separate subqueries that share one order, so
    // they all describe the same award, the latest by date with the id as tie-breaker. Change the
    // order in all of them or in none. list_notices reads the columns by position.
    const std::string sql = fmt::format(
        "SELECT n.id, n.source_id, n.source_url, n.title, n.published_at, n.matched_keywords, n.project_no, "
        "n.purchaser_name, n.agency_name, n.platform_name, n.region, n.category_code, n.category_raw, n.notice_type, "
        "n.budget_amount_cents, n.bid_deadline, n.open_time, n.doc_get_deadline, n.contact_name, n.contact_phone, "
        "n.legal_service_tag, n.ignored, n.starred, n.first_seen_at, n.last_seen_at, n.details_checked_at, "
        "(SELECT count(*) FROM bid_awards a WHERE a.notice_id = n.id), "
        "(SELECT a.winner_name FROM bid_awards a WHERE a.notice_id = n.id ORDER BY a.award_date DESC, a.id LIMIT 1), "
        "(SELECT a.award_amount_cents FROM bid_awards a WHERE a.notice_id = n.id ORDER BY a.award_date DESC, a.id "
        "LIMIT 1), "
        "(SELECT a.award_date FROM bid_awards a WHERE a.notice_id = n.id ORDER BY a.award_date DESC, a.id LIMIT 1), "
        "(SELECT a.source_url FROM bid_awards a WHERE a.notice_id = n.id ORDER BY a.award_date DESC, a.id LIMIT 1) "
        "FROM bid_notices n WHERE {} ORDER BY {}{}",
        where, order, page);
    return NoticeListStatement{sql, std::move(args)};
}

// Returns one JSON object per notice, in the order of the statement. Missing values appear as null
// rather than being left out, so each object has the same keys.
std::expected<Json, BidRadarError> list_notices(const db::V5Database& database, const BidNoticeQuery& q,
                                                core::SystemTime now, bool paged) {
    const auto [sql, args] = notice_list_statement(q, now, paged);
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto s = conn.value()->prepare(sql);
    if (!s) return std::unexpected(db_error(s.error()));
    for (size_t i = 0; i < args.size(); ++i) {
        // Placeholders count from 1, the vector from 0.
        const int index = static_cast<int>(i + 1);
        // visit passes the value with its own type, so numbers are bound as numbers and the
        // comparisons with budgets and Julian days stay numeric.
        auto bound = std::visit([&](const auto& v) { return s->bind(index, v); }, args[i]);
        if (!bound) return std::unexpected(db_error(bound.error()));
    }
    const auto opt_text = [&](int i) { return s->column_is_null(i) ? Json(nullptr) : Json(s->column_text(i)); };
    const auto opt_int = [&](int i) { return s->column_is_null(i) ? Json(nullptr) : Json(s->column_int64(i)); };
    Json rows = Json::array();
    while (true) {
        auto row = s->step();
        if (!row) return std::unexpected(db_error(row.error()));
        if (!*row) break;
        Json keywords = Json::array();
        for (const std::string& k : list_from_json_text(s->column_optional_text(5))) keywords.push_back(k);
        Json r = Json::object();
        r["id"] = s->column_text(0);
        r["source_id"] = s->column_text(1);
        r["source_url"] = s->column_text(2);
        r["title"] = s->column_text(3);
        r["published_at"] = s->column_text(4);
        r["matched_keywords"] = std::move(keywords);
        // Pairs each optional text column with its key. Position 14 is absent because it holds the
        // budget, an integer that is read separately below.
        static constexpr std::array<std::pair<int, const char*>, 14> kTexts = {{
            {6, "project_no"}, {7, "purchaser_name"}, {8, "agency_name"}, {9, "platform_name"}, {10, "region"},
            {11, "category_code"}, {12, "category_raw"}, {13, "notice_type"}, {15, "bid_deadline"},
            {16, "open_time"}, {17, "doc_get_deadline"}, {18, "contact_name"}, {19, "contact_phone"},
            {20, "legal_service_tag"},
        }};
        for (const auto& [i, key] : kTexts) r[key] = opt_text(i);
        r["budget_amount_cents"] = opt_int(14);
        r["ignored"] = s->column_int64(21) != 0;
        r["starred"] = s->column_int64(22) != 0;
        r["first_seen_at"] = s->column_text(23);
        r["last_seen_at"] = s->column_text(24);
        r["details_checked_at"] = opt_text(25);
        // A count is 0 rather than null when no award is linked; the award fields after it are
        // null in that case.
        r["award_count"] = s->column_int64(26);
        r["award_winner_name"] = opt_text(27);
        r["award_amount_cents"] = opt_int(28);
        r["award_date"] = opt_text(29);
        r["award_source_url"] = opt_text(30);
        rows.push_back(std::move(r));
    }
    return rows;
}

// Counts the notices that are not ignored by source, type and province, for the choices of a
// filter. The first failing count ends the call, so no partial result is returned.
std::expected<Json, BidRadarError> notice_facets(const db::V5Database& database) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    const auto counted = [&](std::string_view sql, bool by_province) -> std::expected<Json, BidRadarError> {
        auto s = conn.value()->query(sql);
        if (!s) return std::unexpected(db_error(s.error()));
        std::map<std::string, std::int64_t> counts;
        while (true) {
            auto row = s->step();
            if (!row) return std::unexpected(db_error(row.error()));
            if (!*row) break;
            const auto key = s->column_optional_text(0);
            std::string k = key ? std::string(core::trim_unicode_whitespace(*key)) : std::string();
            // Regions that SQL groups apart can belong to one province. Those with no recognised
            // province are counted together under the empty key.
            if (by_province) k = normalize_province(k).value_or("");
            // Adds instead of assigning, because several rows may end in the same key once trimmed
            // or mapped to a province.
            counts[k] += s->column_int64(1);
        }
        std::vector<std::pair<std::string, std::int64_t>> sorted(counts.begin(), counts.end());
        // The map delivers the keys in order and the stable sort keeps that order among equal
        // counts: a with 2, b with 5 and c with 2 come out as b, a, c.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        Json out = Json::array();
        for (const auto& [k, n] : sorted) out.push_back(Json{{"key", k}, {"count", n}});
        return out;
    };
    Json facets = Json::object();
    facets["sources"] = QM_TRY(counted("SELECT source_id, count(*) FROM bid_notices WHERE ignored = 0 GROUP BY 1", false));
    facets["noticeTypes"] =
        QM_TRY(counted("SELECT notice_type, count(*) FROM bid_notices WHERE ignored = 0 GROUP BY 1", false));
    facets["provinces"] = QM_TRY(counted("SELECT region, count(*) FROM bid_notices WHERE ignored = 0 GROUP BY 1", true));
    return facets;
}

std::expected<bool, BidRadarError> set_notice_flag(const db::V5Database& database, std::string_view notice_id,
                                                   std::string_view column, bool value) {
    // A column name cannot be bound and goes into the statement as text, so anything but these two
    // names is refused before a connection is taken.
    if (column != "ignored" && column != "starred") return std::unexpected(BidRadarError::database("unknown flag"));
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_error(conn.error()));
    auto changed = conn.value()->execute(fmt::format("UPDATE bid_notices SET {} = ? WHERE id = ?", column), value,
                                         std::string(notice_id));
    if (!changed) return std::unexpected(db_error(changed.error()));
    // SQLite counts the rows an UPDATE matches, even when the value stays the same. The result
    // therefore says whether the notice exists, not whether the flag was different before.
    return *changed > 0;
}

// Collects what can be read and does not fail as a whole. A part that cannot be read leaves its
// field as it was and adds a line to errors, so a value of 0 can be told from a failed count.
BidRadarDiagnostic collect_bid_radar(const db::V5Database& database, core::SystemTime now) {
    BidRadarDiagnostic out;
    if (auto settings = load_bid_radar_settings(database)) {
        out.settings = std::move(*settings);
    } else {
        out.errors.push_back("读取订阅设置失败:" + settings.error().text());
    }
    const std::string now_text = core::format_rfc3339(now);
    const double now_jd = julian_day(now);
    // Ties a query to the member its result goes into; the key names the count in error texts and
    // also picks the one query that takes parameters.
    struct Count {
        const char* key;
        const char* sql;
        std::optional<std::int64_t> BidRadarDiagnostic::*field;
    };
    // An open deadline is compared as an instant; one that is no time at all
    // is compared as text, as before.
    static constexpr std::array<Count, 4> kCounts = {{
        {"notices_total", "SELECT COUNT(*) FROM bid_notices", &BidRadarDiagnostic::notices_total},
        {"notices_open",
         "SELECT COUNT(*) FROM bid_notices WHERE bid_deadline IS NULL OR bid_deadline = '' OR "
         "coalesce(julianday(bid_deadline) >= ?1, bid_deadline >= ?2)",
         &BidRadarDiagnostic::notices_open},
        {"notices_ignored", "SELECT COUNT(*) FROM bid_notices WHERE ignored = 1", &BidRadarDiagnostic::notices_ignored},
        {"awards_total", "SELECT COUNT(*) FROM bid_awards", &BidRadarDiagnostic::awards_total},
    }};
    auto conn = database.acquire();
    for (const Count& c : kCounts) {
        // Called on the spot, so an early return ends this one count and the loop goes on. If the
        // connection could not be had, each count reports that error on its own.
        const auto value = [&]() -> db::DbResult<std::int64_t> {
            if (!conn) return std::unexpected(conn.error());
            auto s = conn.value()->prepare(c.sql);
            if (!s) return std::unexpected(s.error());
            // The other statements have no parameters to bind. The first value is the instant; the
            // second serves deadlines that julianday cannot read, where the first comparison gives
            // null and coalesce moves on to the text.
            if (std::string_view(c.key) == "notices_open") {
                if (auto b = s->bind(1, now_jd); !b) return std::unexpected(b.error());
                if (auto b = s->bind(2, now_text); !b) return std::unexpected(b.error());
            }
            if (auto row = s->step_row(); !row) return std::unexpected(row.error());
            return s->column_int64(0);
        }();
        if (value) {
            out.*(c.field) = *value;
        } else {
            out.errors.push_back(std::string(c.key) + " 读取失败:" + value.error().text());
        }
    }
    return out;
}

}  // namespace qm::bid_radar
