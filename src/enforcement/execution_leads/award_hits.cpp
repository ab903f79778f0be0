/*
 * Stores the award hits of a case, lists them, marks them read and turns them into JSON. A hit row
 * holds the debtor, the match basis, the source and the times, while the title, the purchaser and
 * the amount are joined in from bid_awards on reading. The read state is the seen_at column: NULL
 * on insert, filled by the marking call, and reduced to a flag when listed. The functions that
 * take a database acquire a connection themselves and answer one fixed text on failure; the debtor
 * summary runs on the caller's connection and passes the database error on.
 */
#include "enforcement/execution_leads/award_hits.h"

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::execution_leads {

namespace {

// Bounds the list alone. Marking and the debtor summary have no limit, so of 120 stored hits the
// list shows 100 and marking changes 120.
constexpr int64_t kListLimit = 100;

}  // namespace

std::expected<bool, std::string> record_execution_award_hit(const db::V5Database& database, const NewAwardHit& hit) {
    const auto fail = [] { return std::unexpected(std::string("保存中标命中失败")); };
    auto conn = database.acquire();
    if (!conn) return fail();
    // The conflict target needs a unique index over exactly these four columns. On a repeat no row
    // is written, so the new id, source, basis and time are dropped.
    auto changed = conn->get().execute(
        "INSERT INTO execution_award_hits (id, data_space_id, case_file_id, identity_key, debtor_name, award_id, "
        "match_basis, source, first_seen_at, seen_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL) "
        "ON CONFLICT (data_space_id, case_file_id, identity_key, award_id) DO NOTHING",
        core::new_uuid_v4(), hit.data_space_id, hit.case_file_id, hit.identity_key, hit.debtor_name, hit.award_id,
        std::string(hit.basis == AwardMatchBasis::credit_code ? "credit_code" : "name"), hit.source,
        hit.first_seen_at);
    if (!changed) return fail();
    // A count of 0 means the hit was already there; that is an ordinary false, not a failure.
    return *changed == 1;
}

std::expected<std::vector<ExecutionAwardHit>, std::string> load_execution_award_hits(const db::V5Database& database,
                                                                                     std::string_view data_space_id,
                                                                                     std::string_view case_file_id) {
    const auto fail = [] { return std::unexpected(std::string("读取中标命中失败")); };
    auto conn = database.acquire();
    if (!conn) return fail();
    // A hit without its notice row is dropped by the inner join before the limit applies, so it
    // takes none of the 100 places. The id breaks ties in time and keeps the order stable between
    // calls.
    auto st = conn->get().query(
        "SELECT h.id, h.identity_key, h.debtor_name, h.award_id, a.title, a.source_url, a.purchaser_name, "
        "a.winner_name, a.award_date, a.award_amount_cents, h.match_basis, h.source, h.first_seen_at, h.seen_at "
        "FROM execution_award_hits h JOIN bid_awards a ON a.id = h.award_id "
        "WHERE h.data_space_id = ? AND h.case_file_id = ? ORDER BY h.first_seen_at DESC, h.id ASC LIMIT ?",
        data_space_id, case_file_id, kListLimit);
    if (!st) return fail();
    std::vector<ExecutionAwardHit> hits;
    // step gives an error, true for a row or false at the end. An error midway discards the rows
    // gathered so far, so a caller does not take a cut-off list for the whole.
    for (;;) {
        auto step = st->step();
        if (!step) return fail();
        if (!*step) break;
        ExecutionAwardHit h;
        // The numbers follow the order of the SELECT list above; a column put in the middle shifts
        // those after it.
        h.id = st->column_text(0);
        h.identity_key = st->column_text(1);
        h.debtor_name = st->column_text(2);
        h.award_id = st->column_text(3);
        h.title = st->column_text(4);
        h.source_url = st->column_text(5);
        h.purchaser_name = st->column_optional_text(6);
        h.winner_name = st->column_optional_text(7);
        // Ten characters hold a full date: "2025-06-01 10:30:00" becomes "2025-06-01". The cut
        // counts Unicode scalars and not bytes, so Chinese text is not split inside a character.
        // An empty text leaves the date unset, as NULL does.
        if (auto date = st->column_optional_text(8)) {
            std::string cut(core::prefix_scalars(*date, 10));
            if (!cut.empty()) h.award_date = std::move(cut);
        }
        h.award_amount_cents = st->column_optional_int64(9);
        h.match_basis = st->column_text(10);
        h.source = st->column_text(11);
        h.first_seen_at = st->column_text(12);
        h.seen = !st->column_is_null(13);
        hits.push_back(std::move(h));
    }
    return hits;
}

std::expected<int64_t, std::string> mark_execution_award_hits_seen(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_file_id) {
    const auto fail = [] { return std::unexpected(std::string("更新中标命中状态失败")); };
    auto conn = database.acquire();
    if (!conn) return fail();
    // Rows already read do not match, so a second call keeps their first read time and answers 0.
    auto changed = conn->get().execute(
        "UPDATE execution_award_hits SET seen_at = ? WHERE data_space_id = ? AND case_file_id = ? AND seen_at IS NULL",
        core::now_rfc3339(), data_space_id, case_file_id);
    if (!changed) return fail();
    return *changed;
}

core::Json execution_award_hit_json(const ExecutionAwardHit& hit) {
    // An absent value becomes JSON null, so the key is still present in the object.
    const auto opt = [](const auto& v) { return v ? core::Json(*v) : core::Json(nullptr); };
    core::Json j = core::Json::object();
    j["id"] = hit.id;
    j["identityKey"] = hit.identity_key;
    j["debtorName"] = hit.debtor_name;
    j["awardId"] = hit.award_id;
    j["title"] = hit.title;
    j["sourceUrl"] = hit.source_url;
    j["purchaserName"] = opt(hit.purchaser_name);
    j["winnerName"] = opt(hit.winner_name);
    j["awardDate"] = opt(hit.award_date);
    j["awardAmountCents"] = opt(hit.award_amount_cents);
    j["matchBasis"] = hit.match_basis;
    j["source"] = hit.source;
    j["firstSeenAt"] = hit.first_seen_at;
    j["seen"] = hit.seen;
    return j;
}

core::Json execution_award_hit_list_json(const std::vector<ExecutionAwardHit>& hits) {
    core::Json list = core::Json::array();
    int64_t unseen = 0;
    for (const auto& h : hits) {
        list.push_back(execution_award_hit_json(h));
        if (!h.seen) ++unseen;
    }
    core::Json j = core::Json::object();
    j["hits"] = std::move(list);
    j["unseen"] = unseen;
    return j;
}

db::DbResult<DebtorAwardHitSummary> summarize_debtor_award_hits(db::Connection& conn, std::string_view data_space_id,
                                                               std::string_view case_file_id,
                                                               std::string_view identity_key) {
    // Each hit counts with its read time if it has one, else its first-seen time, and max takes
    // the latest. With no matching hit the aggregate still yields one row, holding 0 and NULL, so
    // newest_at stays empty.
    auto st = conn.query(
        "SELECT count(*), max(coalesce(seen_at, first_seen_at)) FROM execution_award_hits "
        "WHERE data_space_id = ? AND case_file_id = ? AND identity_key = ?",
        data_space_id, case_file_id, identity_key);
    if (!st) return std::unexpected(st.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    DebtorAwardHitSummary out;
    if (*step) {
        out.count = st->column_int64(0);
        out.newest_at = st->column_optional_text(1);
    }
    return out;
}

}  // namespace qm::execution_leads
