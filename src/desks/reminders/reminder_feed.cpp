// The feed's model, the reconciliation of one read and the one-click
// completion.
#include "desks/reminders/reminder_feed.h"

#include <map>
#include <unordered_map>

#include "foundation/db/contention.h"
#include "foundation/core/ids.h"
#include "foundation/core/trimmed_text.h"
#include "case/home_board/home_dates.h"
#include "desks/reminders/reminder_feed_internal.h"

namespace qm::reminders {

using core::Json;

std::string_view home_calendar_state(const std::set<std::string>& reason_codes) {
    return reason_codes.empty() ? "ready" : "partial";
}

// The database and synchronisation kinds append the detail, while the last three are complete
// sentences and ignore it.
std::string ReminderFeedError::text() const {
    switch (kind) {
        case Kind::Database: return "提醒中枢读取失败：" + detail;
        case Kind::HomeProjection: return "提醒中枢同步失败：" + detail;
        case Kind::AppealDeadline: return "上诉期同步失败：" + detail;
        case Kind::CriminalCustody: return "刑事羁押期限同步失败：" + detail;
        case Kind::NotFound: return "提醒不存在或已被清理";
        case Kind::Retired: return "该提醒已由来源撤销，无需办结";
        case Kind::NotCompletable: return "该类提醒不支持一键办结";
    }
    return detail;
}

// Both tests must hold: a "preservation_renewal" from "timeline_pending_preservation" has a
// fitting kind but still gives false. An execution deadline passes here, although
// complete_reminder_feed_item refuses that kind before it asks.
bool reminder_feed_item_completable(std::string_view kind, std::string_view source_kind) {
    const bool kind_ok = kind == "appeal_deadline" || kind == "execution_deadline" || kind == "preservation_renewal";
    const bool awaiting_review = source_kind == "timeline_pending_preservation" ||
                                 source_kind == "timeline_pending_hearing" || source_kind == "schedule_event_candidate";
    return kind_ok && !awaiting_review;
}

// The result is negative for a past day and 0 for today. For example, 2025-03-01T16:30:00Z is
// 00:30 on 2025-03-02 in Asia/Shanghai, so on 2025-03-01 there the answer is 1, whatever
// due_local_date says.
std::optional<int64_t> days_until_due(std::string_view temporal_precision, const std::optional<std::string>& due_at_utc,
                                      std::string_view due_local_date, std::string_view timezone,
                                      core::SystemTime now) {
    if (!core::is_known_time_zone(timezone)) return std::nullopt;
    std::optional<std::string> due;
    // A date-time row without an instant falls through to its local date, but one whose instant
    // cannot be parsed gives none and does not fall back.
    if (temporal_precision == "date_time" && due_at_utc) {
        const auto instant = core::parse_rfc3339(*due_at_utc);
        if (!instant) return std::nullopt;
        const auto local = core::to_zone(*instant, timezone);
        if (!local) return std::nullopt;
        due = local->date_text();
    } else {
        if (!home_board::date_key_days(due_local_date)) return std::nullopt;
        due = std::string(due_local_date);
    }
    const auto today = home_board::today_in_zone(now, timezone);
    if (!today) return std::nullopt;
    return home_board::days_between(*due, *today);
}

namespace {
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
}  // namespace

// A missing case or instant is written as an explicit null, whereas executionIdentity and the
// hearing keys are left out altogether when they have no value. Readers of the JSON must handle
// both forms.
Json reminder_feed_item_json(const ReminderFeedItem& item) {
    Json j = Json::object();
    j["id"] = item.id;
    j["kind"] = item.kind;
    j["sourceKind"] = item.source_kind;
    j["caseId"] = optional_text(item.case_id);
    j["caseTitle"] = item.case_title;
    j["title"] = item.title;
    j["dueLocalDate"] = item.due_local_date;
    j["dueAtUtc"] = optional_text(item.due_at_utc);
    j["timezone"] = item.timezone;
    j["temporalPrecision"] = item.temporal_precision;
    j["daysUntil"] = item.days_until;
    j["completable"] = item.completable;
    if (item.execution_identity) {
        const auto& e = *item.execution_identity;
        j["executionIdentity"] = Json{{"sourceKind", e.source_kind},
                                      {"sourceRef", e.source_ref},
                                      {"sourceDocumentVersion", e.source_document_version
                                                                    ? Json(*e.source_document_version)
                                                                    : Json(nullptr)}};
    }
    if (item.hearing_place) {
        if (item.hearing_place->courtroom) j["hearingCourtroom"] = *item.hearing_place->courtroom;
        if (item.hearing_place->court) j["hearingCourt"] = *item.hearing_place->court;
        if (item.hearing_place->venue) j["hearingVenue"] = *item.hearing_place->venue;
    }
    return j;
}

Json reminder_feed_list_json(const ReminderFeedList& list) {
    Json items = Json::array();
    for (const auto& item : list.items) items.push_back(reminder_feed_item_json(item));
    return Json{{"evaluatedAtUtc", list.evaluated_at_utc},
                {"state", list.state},
                {"reasonCodes", list.reason_codes},
                {"items", std::move(items)}};
}

namespace {

using Unexpected = std::unexpected<ReminderFeedError>;
// Keeps the contention test in `busy`, so a caller can tell a passing lock conflict from other
// database failures without reading the text.
Unexpected db_failure(const db::DbError& e) {
    return Unexpected(ReminderFeedError{ReminderFeedError::Kind::Database, e.text(), db::is_contention(e)});
}

// read_row takes these columns by position, so a change of order or number here must be made there
// too.
constexpr std::string_view kRowColumns =
    "id, source_kind, source_ref, kind, case_file_id, case_title, title, due_local_date, due_at_utc, timezone, "
    "temporal_precision, status";

}  // namespace

std::string_view reminder_feed_row_columns() { return kRowColumns; }

namespace {

// The indexes follow kRowColumns from 0 for id to 11 for status; a query used with this must
// select exactly that list first.
ReminderFeedRow read_row(const db::Statement& st) {
    ReminderFeedRow r;
    r.id = st.column_text(0);
    r.source_kind = st.column_text(1);
    r.source_ref = st.column_text(2);
    r.kind = st.column_text(3);
    r.case_file_id = st.column_optional_text(4);
    r.case_title = st.column_optional_text(5);
    r.title = st.column_text(6);
    r.due_local_date = st.column_text(7);
    r.due_at_utc = st.column_optional_text(8);
    r.timezone = st.column_text(9);
    r.temporal_precision = st.column_text(10);
    r.status = st.column_text(11);
    return r;
}

using Key = std::pair<std::string, std::string>;
// Multiplying the first hash by 31 before the XOR makes the order of the two parts count, and
// keeps a pair of equal strings from always hashing to 0.
struct KeyHash {
    size_t operator()(const Key& k) const {
        return std::hash<std::string>{}(k.first) * 31 ^ std::hash<std::string>{}(k.second);
    }
};

// A new row starts active under a fresh id, with the same text for creation and update time.
db::DbResult<void> insert_row(db::Connection& conn, std::string_view space, const DesiredReminder& d,
                              const std::string& now_text) {
    auto done = conn.execute(
        "INSERT INTO reminder_feed (id, data_space_id, source_kind, source_ref, kind, case_file_id, case_title, "
        "title, due_local_date, due_at_utc, timezone, temporal_precision, status, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'active', ?, ?)",
        core::new_uuid_v4(), space, d.source_kind, d.source_ref, d.kind, d.case_file_id,
        std::optional<std::string>(d.case_title), d.title, d.due_local_date, d.due_at_utc, d.timezone,
        d.temporal_precision, now_text, now_text);
    if (!done) return std::unexpected(done.error());
    return {};
}

// The status is bound three times: once as the new value and once for each CASE, so completion
// data is cleared exactly when the row becomes active. The source kind and reference are not
// written, since they are the key by which the row was found.
db::DbResult<void> update_row(db::Connection& conn, std::string_view space, const ReminderFeedRow& row,
                              const DesiredReminder& d, std::string_view status, const std::string& now_text) {
    auto done = conn.execute(
        "UPDATE reminder_feed SET kind = ?, case_file_id = ?, case_title = ?, title = ?, due_local_date = ?, "
        "due_at_utc = ?, timezone = ?, temporal_precision = ?, status = ?, "
        "completed_reason = CASE WHEN ? = 'active' THEN NULL ELSE completed_reason END, "
        "completed_at = CASE WHEN ? = 'active' THEN NULL ELSE completed_at END, updated_at = ? "
        "WHERE id = ? AND data_space_id = ?",
        d.kind, d.case_file_id, std::optional<std::string>(d.case_title), d.title, d.due_local_date, d.due_at_utc,
        d.timezone, d.temporal_precision, status, status, status, now_text, row.id, space);
    if (!done) return std::unexpected(done.error());
    return {};
}

bool same_case(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a == b; }

// The status a write of `d` leaves on its stored row: a changed date or a
// retired row becomes active again, an appeal deadline is revived, anything
// else keeps its status.
std::string target_status(const ReminderFeedRow& row, const DesiredReminder& d) {
    // A renewal completed for 2025-05-01 and now wanted for 2025-05-02 becomes active, while the
    // same date leaves it completed. A changed instant counts as a changed date even when the
    // local day stays the same.
    const bool date_changed = row.due_local_date != d.due_local_date || row.due_at_utc != d.due_at_utc;
    if (date_changed || row.status == "retired" || (row.status == "completed" && d.source_kind == "appeal_deadline"))
        return "active";
    return row.status;
}

db::DbResult<void> touch_reminder_feed_row(db::Connection& conn, std::string_view data_space_id,
                                           const ReminderFeedRow& row, const std::string& now_text) {
    // Only the time moves (and an active row's completion is cleared, as the
    // full write does): the row's indexed columns are not rewritten.
    auto done = conn.execute(
        "UPDATE reminder_feed SET completed_reason = CASE WHEN ?1 = 'active' THEN NULL ELSE completed_reason END, "
        "completed_at = CASE WHEN ?1 = 'active' THEN NULL ELSE completed_at END, updated_at = ?2 "
        "WHERE id = ?3 AND data_space_id = ?4",
        row.status, now_text, row.id, data_space_id);
    if (!done) return std::unexpected(done.error());
    return {};
}

}  // namespace

// A stored row without a case title counts as changed, so the next write fills it in. The status
// test makes a retired row count as changed even when its other columns agree, which is what lets
// it be revived. The hearing place and preservation fields have no column in the feed and are not
// compared.
bool reminder_feed_row_unchanged(const ReminderFeedRow& row, const DesiredReminder& d) {
    const bool date_changed = row.due_local_date != d.due_local_date || row.due_at_utc != d.due_at_utc;
    return !date_changed && row.kind == d.kind && row.case_file_id == d.case_file_id && row.title == d.title &&
           row.timezone == d.timezone && row.temporal_precision == d.temporal_precision && row.case_title &&
           *row.case_title == d.case_title && target_status(row, d) == row.status;
}

// The caller must pass the row stored under the same source kind and reference as `d`, because the
// update goes by the row's id and does not check the source. An empty `stored` means insert.
db::DbResult<bool> upsert_reminder_feed_row(db::Connection& conn, std::string_view data_space_id,
                                            const std::optional<ReminderFeedRow>& stored, const DesiredReminder& d,
                                            const std::string& now_text, bool touch_unchanged) {
    if (!stored) {
        if (auto r = insert_row(conn, data_space_id, d, now_text); !r) return std::unexpected(r.error());
        return true;
    }
    const ReminderFeedRow& row = *stored;
    if (reminder_feed_row_unchanged(row, d)) {
        if (!touch_unchanged) return false;
        if (auto r = touch_reminder_feed_row(conn, data_space_id, row, now_text); !r)
            return std::unexpected(r.error());
        return true;
    }
    if (auto r = update_row(conn, data_space_id, row, d, target_status(row, d), now_text); !r)
        return std::unexpected(r.error());
    return true;
}

// An empty optional means that no row exists, which is kept apart from a failed query. Rows of any
// status are returned, retired and completed ones included.
db::DbResult<std::optional<ReminderFeedRow>> read_reminder_feed_row(db::Connection& conn, std::string_view data_space_id,
                                                                    std::string_view source_kind,
                                                                    std::string_view source_ref) {
    // Asked once per reminder of a sync: the text is made once.
    static const std::string sql = "SELECT " + std::string(kRowColumns) +
                                   " FROM reminder_feed WHERE data_space_id = ? AND source_kind = ? AND source_ref = ?";
    auto st = conn.query(sql, data_space_id, source_kind, source_ref);
    if (!st) return std::unexpected(st.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<ReminderFeedRow>();
    return std::optional(read_row(*st));
}

// Works in three phases: collecting without a transaction, reconciling in one write transaction,
// and listing from what was committed. An error in any of them returns no list, and the commit is
// reached only when all writes of the reconciliation succeeded.
std::expected<ReminderFeedList, ReminderFeedError> load_reminder_feed(db::V5Database& database,
                                                                      std::string_view data_space_id,
                                                                      core::SystemTime now,
                                                                      const ReminderFeedHooks& hooks) {
    // Preparation, outside any transaction.
    auto collected = collect_desired_reminders(database, data_space_id, now);
    if (!collected) return Unexpected(collected.error());
    DesiredReminders& desired = *collected;
    // Feed rows have no column for the hearing place, so the places are kept aside by source key
    // and joined to the listed rows at the end.
    std::map<Key, home_board::HearingPlace> hearing_places;
    for (const auto& d : desired.reminders)
        if (d.hearing_place) hearing_places[{d.source_kind, d.source_ref}] = *d.hearing_place;
    const std::string today = home_board::today_in_application_zone(now);
    auto execution = ExecutionGate::prepare(database, data_space_id, today, desired.reminders);
    if (!execution) return db_failure(execution.error());
    const std::string now_text = core::format_rfc3339(now);

    // Reconciliation, in one write transaction.
    {
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return db_failure(txn.error());
        db::Connection& conn = txn->conn();
        // Holds the rows of the data space in whatever status. The loop below takes out each row
        // it deals with, so what remains is what no source calls for any more.
        std::unordered_map<Key, ReminderFeedRow, KeyHash> stored;
        {
            auto st = conn.query("SELECT " + std::string(kRowColumns) + " FROM reminder_feed WHERE data_space_id = ?",
                                 data_space_id);
            if (!st) return db_failure(st.error());
            for (;;) {
                auto step = st->step();
                if (!step) return db_failure(step.error());
                if (!*step) break;
                ReminderFeedRow row = read_row(*st);
                // The key copies its two strings before the row is moved into the map.
                Key key{row.source_kind, row.source_ref};
                stored.emplace(std::move(key), std::move(row));
            }
        }
        bool wrote = false;
        // Runs the hook at most once, right after the first write, while the transaction is still
        // open. The flag is set before the call.
        auto note_write = [&] {
            if (!wrote && hooks.after_first_write) {
                wrote = true;
                hooks.after_first_write();
            }
            wrote = true;
        };
        for (const DesiredReminder& d : desired.reminders) {
            const Key key{d.source_kind, d.source_ref};
            const ExecutionCandidate* admitted = nullptr;
            if (d.kind == "execution_deadline") {
                const auto it = stored.find(key);
                const ReminderFeedRow* row = it == stored.end() ? nullptr : &it->second;
                // The key is taken by a row of another kind or another case. That row is left as
                // it is: nothing is written, and erasing it from the map keeps the final loop from
                // retiring it.
                if (row && (row->kind != "execution_deadline" || !same_case(row->case_file_id, d.case_file_id))) {
                    stored.erase(it);
                    continue;
                }
                auto gate = execution->admit(conn, d);
                if (!gate) return db_failure(gate.error());
                // Not admitted means that the stored row keeps its present state, be it active or
                // completed. A preserved deadline takes this path too and can still be listed
                // later.
                if (!*gate) {
                    if (row) stored.erase(it);
                    continue;
                }
                admitted = *gate;
                // Only a deadline with no row under its own key asks for an older one. If the
                // stored row has reference "a" and the deadline now has "b", the map entry moves
                // from "a" to "b", so the upsert updates that row instead of inserting a second
                // one, and a completion survives if the date is unchanged.
                if (!row) {
                    auto older = execution->carry_over(conn, *admitted);
                    if (!older) return db_failure(older.error());
                    if (*older) {
                        auto moved = stored.find(Key{d.source_kind, **older});
                        if (moved != stored.end()) {
                            ReminderFeedRow r = std::move(moved->second);
                            stored.erase(moved);
                            r.source_ref = d.source_ref;
                            stored.emplace(key, std::move(r));
                        }
                    }
                }
            }
            // Looked up afresh because the carry-over may have added an entry for this key. Taking
            // the row out protects it from retirement below, and the loop relies on each key being
            // desired once: a repeat would find no row and go to the insert.
            const auto it = stored.find(key);
            std::optional<ReminderFeedRow> row;
            if (it != stored.end()) {
                row = std::move(it->second);
                stored.erase(it);
            }
            // With `false`, unchanged rows keep their old updated_at, so a read that finds nothing
            // new writes no rows at all.
            auto wrote_row = upsert_reminder_feed_row(conn, data_space_id, row, d, now_text, false);
            if (!wrote_row) return db_failure(wrote_row.error());
            if (!*wrote_row) continue;
            note_write();
        }
        for (const auto& [key, row] : stored) {
            // Completed rows keep the lawyer's disposition when their source disappears, and
            // retired ones need no second write. Execution deadlines are not retired here; the
            // listing hides them when the gate holds no current candidate.
            if (row.status != "active" || row.kind == "execution_deadline") continue;
            auto done = conn.execute(
                "UPDATE reminder_feed SET status = 'retired', updated_at = ? WHERE id = ? AND data_space_id = ?",
                now_text, row.id, data_space_id);
            if (!done) return db_failure(done.error());
            note_write();
        }
        if (auto c = txn->commit(); !c) return db_failure(c.error());
    }

    // The active rows due today or later.
    ReminderFeedList list;
    list.evaluated_at_utc = now_text;
    // The transaction's scope has ended, so the list is read over a separately acquired connection
    // and sees the committed rows.
    auto conn = database.acquire();
    if (!conn) return db_failure(conn.error());
    auto st = conn->get().query("SELECT " + std::string(kRowColumns) +
                                    " FROM reminder_feed WHERE data_space_id = ? AND status = 'active' "
                                    "ORDER BY due_local_date, id",
                                data_space_id);
    if (!st) return db_failure(st.error());
    for (;;) {
        auto step = st->step();
        if (!step) return db_failure(step.error());
        if (!*step) break;
        const ReminderFeedRow row = read_row(*st);
        const auto days = days_until_due(row.temporal_precision, row.due_at_utc, row.due_local_date, row.timezone, now);
        // A row with an unknown zone or an unreadable date is skipped rather than failing the
        // whole read, and its code turns the state to "partial".
        if (!days) {
            desired.reason_codes.insert("invalid_reminder_date");
            continue;
        }
        // Overdue rows are only hidden: their status stays active in the table, so a later change
        // of date can bring them back into the list. A row due today has 0 and stays.
        if (*days < 0) continue;
        ReminderFeedItem item;
        item.id = row.id;
        item.kind = row.kind;
        item.source_kind = row.source_kind;
        item.case_id = row.case_file_id;
        item.case_title = row.case_title.value_or("个人事项");
        item.title = row.title;
        item.due_local_date = row.due_local_date;
        item.due_at_utc = row.due_at_utc;
        item.timezone = row.timezone;
        item.temporal_precision = row.temporal_precision;
        item.days_until = *days;
        item.completable = reminder_feed_item_completable(row.kind, row.source_kind);
        if (row.kind == "execution_deadline") {
            // An active execution row can outlast its source, so it is shown only if this read's
            // reconciliation accepted its candidate.
            const ExecutionCandidate* c = execution->current_for(row);
            if (!c) continue;
            // A preserved deadline is for display only: it cannot be completed, carries no
            // identity and gets its title from the candidate. For a live one, the identity's
            // source kind is the candidate's deadline_origin, not the row's source_kind.
            if (c->preserved_under_version) {
                item.completable = false;
                item.title = execution_deadlines::shown_execution_deadline_title(*c, row.title);
            } else {
                item.execution_identity =
                    ExecutionIdentity{c->deadline_origin, c->source_ref, c->source_document_version};
            }
        }
        if (row.kind == "hearing") {
            const auto place = hearing_places.find({row.source_kind, row.source_ref});
            if (place != hearing_places.end()) item.hearing_place = place->second;
        }
        list.items.push_back(std::move(item));
    }
    // Must follow the listing loop, which may still add a reason code. The set supplies the codes
    // sorted and without repeats.
    list.state = std::string(home_calendar_state(desired.reason_codes));
    list.reason_codes.assign(desired.reason_codes.begin(), desired.reason_codes.end());
    return list;
}

// The row is read inside the same immediate transaction that updates it, so the checks below and
// the writes rest on one state of the feed.
std::expected<void, ReminderFeedError> complete_reminder_feed_item(db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view feed_id,
                                                                   const std::optional<std::string>& reason,
                                                                   core::SystemTime now) {
    const std::string now_text = core::format_rfc3339(now);
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return db_failure(txn.error());
    db::Connection& conn = txn->conn();
    std::optional<ReminderFeedRow> row;
    {
        auto st = conn.query("SELECT " + std::string(kRowColumns) +
                                 " FROM reminder_feed WHERE id = ? AND data_space_id = ?",
                             feed_id, data_space_id);
        if (!st) return db_failure(st.error());
        auto step = st->step();
        if (!step) return db_failure(step.error());
        if (*step) row = read_row(*st);
    }
    if (!row) return Unexpected(ReminderFeedError{ReminderFeedError::Kind::NotFound, {}});
    // The order of these checks matters. An execution deadline is refused even when already
    // completed, while any other completed row returns success at once and keeps its first reason
    // and time.
    if (row->kind == "execution_deadline") return Unexpected(ReminderFeedError{ReminderFeedError::Kind::NotCompletable, {}});
    if (row->status == "completed") return {};
    if (row->status == "retired") return Unexpected(ReminderFeedError{ReminderFeedError::Kind::Retired, {}});
    if (!reminder_feed_item_completable(row->kind, row->source_kind))
        return Unexpected(ReminderFeedError{ReminderFeedError::Kind::NotCompletable, {}});
    const std::optional<std::string> note = core::trimmed_or_none(reason);
    auto done = conn.execute(
        "UPDATE reminder_feed SET status = 'completed', completed_reason = ?, completed_at = ?, updated_at = ? "
        "WHERE id = ? AND data_space_id = ?",
        note, now_text, now_text, feed_id, data_space_id);
    if (!done) return db_failure(done.error());
    // For these two sources source_ref is the id of the row behind the reminder. The 'open'
    // condition leaves a source row in any other status untouched, and an update that matches no
    // row is still a success.
    if (row->source_kind == "manual_calendar") {
        auto m = conn.execute(
            "UPDATE manual_calendar_reminders SET status = 'completed', updated_at = ? "
            "WHERE id = ? AND data_space_id = ? AND status = 'open'",
            now_text, row->source_ref, data_space_id);
        if (!m) return db_failure(m.error());
    } else if (row->source_kind == "appeal_deadline") {
        auto a = conn.execute(
            "UPDATE case_appeal_deadlines SET status = 'completed', updated_at = ? "
            "WHERE id = ? AND data_space_id = ? AND status = 'open'",
            now_text, row->source_ref, data_space_id);
        if (!a) return db_failure(a.error());
    }
    // The feed row and its source are completed in one commit; a failure of either update returns
    // before it.
    if (auto c = txn->commit(); !c) return db_failure(c.error());
    return {};
}

}  // namespace qm::reminders
