// The reminder feed's sources, visited in a fixed order: the case board's
// hearings and renewals, then the confirmed records (work items, calendar
// entries, appeal and custody deadlines), then the dates the timelines hold
// that nothing recorded covers yet, then the execution deadlines.
#include <date/tz.h>

#include <map>
#include <unordered_map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/contention.h"
#include "case/case_domain/live_party.h"
#include "case/home_board/row_reads.h"
#include "casework/appeal_deadline/appeal_deadline.h"
#include "enforcement/execution_deadlines/execution_deadlines.h"
#include "case/home_board/home_dates.h"
#include "case/home_board/home_projection.h"
#include "desks/reminders/reminder_feed.h"
#include "desks/reminders/reminder_feed_internal.h"
#include "desks/reminders/reminder_sources_internal.h"
#include "case/home_board/trusted_timeline.h"
#include "law/judge_reference_documents/judge_reference_documents.h"
#include "models/promptvault/scenario_contract.h"

namespace qm::reminders {

namespace {

using home_board::detail::each_row;

using Unexpected = std::unexpected<ReminderFeedError>;
// The busy flag tells a caller that the database was contended, as opposed to a failure of another
// sort; it stays false unless the call site knows better.
Unexpected failure(ReminderFeedError::Kind kind, std::string detail, bool busy = false) {
    return Unexpected(ReminderFeedError{kind, std::move(detail), busy});
}
Unexpected db_failure(const db::DbError& e) {
    return failure(ReminderFeedError::Kind::Database, e.text(), db::is_contention(e));
}

// The highest version of each event supplies the place, so a moved hearing does not show its old
// courtroom. Status is not filtered here, because the board decides which event ids are looked up.
constexpr std::string_view kHearingPlacesSql =
    "SELECT e.id, v.venue, v.courtroom FROM case_schedule_events e "
    "JOIN case_schedule_event_versions v ON v.event_id = e.id AND v.data_space_id = e.data_space_id "
    "AND v.case_file_id = e.case_file_id AND v.version = (SELECT MAX(version) FROM "
    "case_schedule_event_versions m WHERE m.event_id = e.id AND m.data_space_id = e.data_space_id "
    "AND m.case_file_id = e.case_file_id) WHERE e.data_space_id = ? AND e.event_kind = 'hearing'";

// Either part may be absent; an empty Place is also what a hearing without a stored version gets.
struct Place {
    std::optional<std::string> venue, courtroom;
};

// A hearing reminder from a schedule; none (and a reason code) when a
// date-time schedule's instant does not read.
void add_hearing(DesiredReminders& out, const home_board::HomeCaseProjectionItem& card, const home_board::HomeScheduleTemporal& schedule,
                 std::string source_kind, std::string source_ref, std::string_view base_title, const Place& place) {
    // Built locally and appended only at the end, so the early return leaves no half-filled
    // reminder in the output.
    DesiredReminder d;
    if (schedule.precision == "date_time") {
        auto local = home_board::parse_local_datetime_text(schedule.value, schedule.timezone);
        if (!local) {
            // The code lets the reader of the feed see that something was left out, while the
            // other hearings are still collected.
            out.reason_codes.insert("invalid_hearing_date");
            return;
        }
        d.due_local_date = std::move(*local);
        // The instant is passed on as the schedule holds it; only the local day is derived from
        // it.
        d.due_at_utc = schedule.value;
        d.temporal_precision = "date_time";
    } else {
        // A date-only schedule is copied without parsing and leaves due_at_utc unset, so no time
        // of day is implied.
        d.due_local_date = schedule.value;
        d.temporal_precision = "date_only";
    }
    d.source_kind = std::move(source_kind);
    d.source_ref = std::move(source_ref);
    d.kind = "hearing";
    d.timezone = schedule.timezone;
    d.case_file_id = card.case_id;
    d.case_title = card.title;
    // The title and the split place are made from the same three texts, so they cannot describe
    // different rooms.
    d.title = home_board::hearing_reminder_title(base_title, card.court_label, place.venue, place.courtroom);
    d.hearing_place = home_board::split_hearing_place(card.court_label, place.venue, place.courtroom);
    out.reminders.push_back(std::move(d));
}

// The hearings and renewals of the board's cards, and the court of each case.
std::expected<void, ReminderFeedError> collect_board_cards(db::V5Database& database, std::string_view space,
                                                           const home_board::HomeCaseProjectionList& board, DesiredReminders& out,
                                                           std::map<std::string, std::string>& courts) {
    // Read in one query before the loop and keyed by event id, instead of one query per card. The
    // inner block gives the connection back before the cards are worked through.
    std::unordered_map<std::string, Place> places;
    {
        auto conn = database.acquire();
        if (!conn) return db_failure(conn.error());
        auto r = home_board::detail::each_row(
            conn->get(), kHearingPlacesSql,
            [&](const db::Statement& st) {
                places[st.column_text(0)] = Place{st.column_optional_text(1), st.column_optional_text(2)};
            },
            space);
        if (!r) return db_failure(r.error());
    }
    for (const home_board::HomeCaseProjectionItem& card : board.cases) {
        const home_board::HomeNextHearing& confirmed = card.confirmed_next_hearing;
        // Only this state yields a reminder. A partial one yields its reason codes under a
        // "hearing_" prefix, and other states leave no trace here.
        if (confirmed.state == "confirmed_upcoming") {
            const auto p = places.find(confirmed.event_id);
            // An event missing from the map still gets its reminder, with a title that can then
            // name only the court label.
            add_hearing(out, card, confirmed.schedule, "schedule_event", confirmed.event_id, "下一开庭",
                        p == places.end() ? Place{} : p->second);
        } else if (confirmed.state == "partial") {
            for (const auto& code : confirmed.reason_codes) out.reason_codes.insert("hearing_" + code);
        }
        // The candidate's codes go in without a prefix, unlike those of the confirmed hearing.
        out.reason_codes.insert(card.hearing_candidate_reason_codes.begin(), card.hearing_candidate_reason_codes.end());
        // Independent of the confirmed hearing above: a card can give both reminders, and their
        // different source kinds keep them apart.
        if (const auto& c = card.pending_hearing_candidate) {
            home_board::HomeScheduleTemporal schedule{c->temporal_precision, c->temporal_value, c->timezone};
            add_hearing(out, card, schedule, "schedule_event_candidate", c->candidate_id, "下一开庭 · AI 识别",
                        Place{c->venue, c->courtroom});
        }
        const home_board::HomePreservationRenewals& renewals = card.preservation_renewals;
        // Skips the rest of this card only. A partial state, by contrast, records its codes and
        // still adds the items that could be read.
        if (renewals.state == "unavailable") continue;
        if (renewals.state == "partial")
            for (const auto& code : renewals.reason_codes) out.reason_codes.insert("preservation_" + code);
        for (const auto& item : renewals.items) {
            DesiredReminder d;
            d.source_kind = "preservation_measure";
            d.source_ref = item.measure_id;
            d.kind = "preservation_renewal";
            // Without trace evidence the title ends in "律师确认", as in "保全续封 · 工商银行账户 · 律师确认".
            d.title = "保全续封 · " + item.asset_label + (item.trace_evidence_count > 0 ? "" : " · 律师确认");
            d.due_local_date = item.expires_on;
            d.timezone = std::string(home_board::kApplicationTimeZone);
            d.temporal_precision = "date_only";
            d.case_file_id = card.case_id;
            d.case_title = card.title;
            d.preservation_start_date = item.started_on;
            d.preservation_asset_kind = home_board::preservation_asset_code(item.asset_kind);
            out.reminders.push_back(std::move(d));
        }
    }
    // A separate pass, because the loop above leaves a card early when its renewals are
    // unavailable, and its court is still needed. A case without a label gets no entry.
    for (const auto& card : board.cases)
        if (card.court_label) courts[card.case_id] = *card.court_label;
    return {};
}

std::expected<void, ReminderFeedError> collect_board(db::V5Database& database, std::string_view space,
                                                     core::SystemTime now, DesiredReminders& out,
                                                     std::map<std::string, std::string>& courts) {
    auto board = home_board::load_home_case_projections(database.pool(), space, now, false);
    // The projection's own busy flag is carried over, so contention met while loading the board is
    // not lost behind the different error kind.
    if (!board) return failure(ReminderFeedError::Kind::HomeProjection, board.error().text(), board.error().busy);
    return collect_board_cards(database, space, board->list, out, courts);
}

// The confirmed test sits in the join condition, not in WHERE. An unconfirmed deadline therefore
// leaves the item in place with null deadline columns, and the item's own due_at_raw takes over;
// in WHERE the same test would drop the item. An item with neither date is left out.
constexpr std::string_view kWorkItemsSql = R"SQL(
SELECT w.id, w.case_file_id, f.title, w.title, w.deadline_id, COALESCE(d.due_at, w.due_at_raw) AS due_value,
       d.timezone
FROM work_items w
JOIN case_files f ON f.id = w.case_file_id AND f.data_space_id = w.data_space_id
     AND f.archived_at IS NULL AND f.matter_kind = 'litigation'
LEFT JOIN deadlines d ON d.id = w.deadline_id AND d.data_space_id = w.data_space_id
     AND d.case_file_id = w.case_file_id AND d.status = 'confirmed'
WHERE w.data_space_id = ? AND w.status IN ('open', 'in_progress') AND COALESCE(d.due_at, w.due_at_raw) IS NOT NULL
ORDER BY due_value, w.id)SQL";

// The case is joined only while unarchived. An entry of an archived case has a null matter_kind
// but a case id, so it fails the last condition, while an entry with no case at all passes and
// gets the personal label. Within a day, timed entries sort before untimed ones, because "IS NULL"
// is 0 for them.
constexpr std::string_view kManualSql = R"SQL(
SELECT m.id, m.due_on, m.due_time, m.title, m.kind, m.note, f.id AS case_id, COALESCE(f.title, '个人事项')
FROM manual_calendar_reminders m
LEFT JOIN case_files f ON f.id = m.case_file_id AND f.data_space_id = m.data_space_id AND f.archived_at IS NULL
WHERE m.data_space_id = ? AND m.status = 'open' AND (m.case_file_id IS NULL OR f.matter_kind = 'litigation')
ORDER BY m.due_on, m.due_time IS NULL, m.due_time, m.id)SQL";

// Rows are ranked before the confirmed test is applied, so a newer unconfirmed measure hides an
// older confirmed one rather than letting it return. Changes are ranked per measure. ?1 is used
// twice but bound once. The text stops inside the EXISTS clause, right after an AND, and is no
// statement without the two pieces that follow.
constexpr std::string_view kCustodySqlHead = R"SQL(
WITH latest_measures AS (
  SELECT *, ROW_NUMBER() OVER (PARTITION BY data_space_id, case_file_id, subject_party_entity_id
                               ORDER BY source_revision DESC, created_at DESC, id DESC) AS rn
  FROM criminal_custody_measures WHERE data_space_id = ?1),
latest_changes AS (
  SELECT *, ROW_NUMBER() OVER (PARTITION BY data_space_id, case_file_id, custody_measure_id
                               ORDER BY source_revision DESC, created_at DESC, id DESC) AS rn
  FROM criminal_custody_changes WHERE data_space_id = ?1)
SELECT d.id, f.id, f.title, d.title, d.due_at, d.timezone
FROM latest_measures m
JOIN case_files f ON f.id = m.case_file_id AND f.data_space_id = m.data_space_id
     AND f.archived_at IS NULL AND f.primary_classification = 'criminal'
JOIN criminal_custody_deadlines b ON b.data_space_id = m.data_space_id AND b.case_file_id = m.case_file_id
     AND b.subject_party_entity_id = m.subject_party_entity_id AND b.procedure_id = m.procedure_id
     AND b.custody_measure_id = m.id
JOIN procedures p ON p.id = b.procedure_id AND p.data_space_id = b.data_space_id AND p.case_file_id = b.case_file_id
     AND p.domain = 'criminal' AND p.assertion_status = 'confirmed'
JOIN deadlines d ON d.id = b.deadline_id AND d.data_space_id = b.data_space_id AND d.case_file_id = b.case_file_id
     AND d.procedure_id = b.procedure_id
LEFT JOIN latest_changes c ON c.custody_measure_id = m.id AND c.case_file_id = m.case_file_id AND c.rn = 1
WHERE m.rn = 1 AND m.assertion_status = 'confirmed' AND b.assertion_status = 'confirmed'
  AND EXISTS (SELECT 1 FROM procedure_parties pp WHERE pp.data_space_id = p.data_space_id
              AND pp.case_file_id = p.case_file_id AND pp.procedure_id = p.id
              AND pp.party_entity_id = m.subject_party_entity_id AND pp.assertion_status = 'confirmed'
              AND )SQL";
// The latest change's resulting kind overrides the measure's own: detention followed by "released"
// is dropped, detention followed by "arrest" stays, and with no change detention itself counts. A
// deadline with a blank zone is filtered out here and leaves no reason code.
constexpr std::string_view kCustodySqlTail = R"SQL()
  AND d.status = 'confirmed' AND d.due_at IS NOT NULL AND length(trim(COALESCE(d.timezone, ''))) > 0
  AND COALESCE(c.resulting_measure_kind, m.measure_kind) <> 'released'
ORDER BY d.due_at, d.id)SQL";

// The subject must still stand on the procedure, and the procedure itself.
const std::string& custody_sql() {
    // Built once on first use and kept for the life of the program, which matters because views of
    // it are handed out by reminder_feed_statements.
    static const std::string sql = std::string(kCustodySqlHead) + case_domain::procedure_party_stands_sql("pp") +
                                   std::string(kCustodySqlTail);
    return sql;
}

// Just "reminder" is renamed; the other known kinds map to themselves. The views point at
// literals, so they outlive the call. An unknown kind gives none, and the caller skips that entry
// with a reason code.
std::optional<std::string_view> manual_reminder_feed_kind(std::string_view kind) {
    if (kind == "hearing") return "hearing";
    if (kind == "reminder") return "manual_reminder";
    if (kind == "mediation") return "mediation";
    if (kind == "repayment") return "repayment";
    if (kind == "preservation_renewal") return "preservation_renewal";
    return std::nullopt;
}

// The hint is an extra on the title, so a failed lookup is logged and the reminder goes out with
// the plain text instead of failing the whole feed.
void log_hint_failure(std::string_view case_id, std::string_view error) {
    base::append_diagnostic_log_line("[reminder-feed] operation=judge_reference_hint status=failed case_id=" +
                                     std::string(case_id) + " error=" + std::string(error));
}

// Whether the appeal reminder offers the judge-reference report.
bool offers_judge_reference(db::Connection& conn, std::string_view space, std::string_view case_id) {
    // The values are copied out of the statement because they are used after the query has ended.
    // The separate flag tells a missing or archived case from one whose columns are null.
    std::optional<std::string> classification, matter_kind, scenario;
    bool found = false;
    auto read = home_board::detail::each_row(
        conn,
        "SELECT primary_classification, matter_kind, scenario FROM case_files "
        "WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
        [&](const db::Statement& st) {
            found = true;
            classification = st.column_optional_text(0);
            matter_kind = st.column_optional_text(1);
            scenario = st.column_optional_text(2);
        },
        case_id, space);
    if (!read) {
        log_hint_failure(case_id, read.error().text());
        return false;
    }
    if (!found) return false;
    const auto resolved = promptvault::resolve_workbench_scenario(
        matter_kind ? std::optional<std::string_view>(*matter_kind) : std::nullopt,
        scenario ? std::optional<std::string_view>(*scenario) : std::nullopt);
    // A scenario that does not resolve is treated like one that is not litigation: no hint.
    if (!resolved || *resolved != promptvault::WorkbenchScenario::litigation) return false;
    // A null classification compares unequal to the text and is refused as well.
    if (classification != "civil_commercial") return false;
    const auto supports = appeal_deadline::case_supports_appeal_deadline(conn, space, case_id);
    if (!supports) {
        log_hint_failure(case_id, supports.error().text());
        return false;
    }
    // The document lookup comes last, so cases already ruled out do not pay for it.
    if (!*supports) return false;
    const auto document = judge_reference_documents::find_judge_reference_document(conn, space, case_id);
    if (!document) {
        log_hint_failure(case_id, document.error().text());
        return false;
    }
    // The hint is offered only while there is no such document; once one is found, the title goes
    // back to the short form on the next read.
    return !document->has_value();
}

std::expected<void, ReminderFeedError> collect_records(db::V5Database& database, std::string_view space,
                                                       core::SystemTime now, DesiredReminders& out) {
    // One connection serves all four record sources and the hint lookups, and is held until the
    // function returns.
    auto conn = database.acquire();
    if (!conn) return db_failure(conn.error());
    db::Connection& c = conn->get();

    auto work = home_board::detail::each_row(
        c, kWorkItemsSql,
        [&](const db::Statement& st) {
            // Null when no confirmed deadline was joined, in which case the due text is read
            // without a zone.
            const auto zone = st.column_optional_text(6);
            const std::string due_value = st.column_text(5);
            auto local = home_board::parse_local_datetime_text(due_value, zone ? std::optional<std::string_view>(*zone)
                                                                   : std::nullopt);
            if (!local) {
                // A date that does not read costs only this item. A failed query, in contrast,
                // ends the whole collection with an error.
                out.reason_codes.insert("invalid_work_item_date");
                return;
            }
            DesiredReminder d;
            d.source_kind = d.kind = "work_item";
            d.source_ref = st.column_text(0);
            d.case_file_id = st.column_text(1);
            d.case_title = st.column_text(2);
            d.title = st.column_text(3);
            d.due_local_date = std::move(*local);
            // The item's own due text has no zone column, so the application's zone is recorded
            // for it.
            d.timezone = zone.value_or(std::string(home_board::kApplicationTimeZone));
            // Any time of day is given up: "2025-03-14 10:00" is listed as due on 2025-03-14.
            d.temporal_precision = "date_only";
            out.reminders.push_back(std::move(d));
        },
        space);
    if (!work) return db_failure(work.error());

    auto manual = home_board::detail::each_row(
        c, kManualSql,
        [&](const db::Statement& st) {
            const auto kind = manual_reminder_feed_kind(st.column_text(4));
            if (!kind) {
                out.reason_codes.insert("invalid_manual_reminder_kind");
                return;
            }
            DesiredReminder d;
            d.source_kind = "manual_calendar";
            d.source_ref = st.column_text(0);
            d.kind = std::string(*kind);
            d.title = st.column_text(3);
            // Copied as stored; nothing at this point checks that it is a real date.
            d.due_local_date = st.column_text(1);
            d.timezone = std::string(home_board::kApplicationTimeZone);
            d.temporal_precision = "date_only";
            // The assignment inside the condition is intended. If the time does not read,
            // due_at_utc is left empty and the entry stays in the list as a date-only one, so a
            // bad time does not hide it.
            if (const auto time = st.column_optional_text(2))
                if ((d.due_at_utc = manual_reminder_due_instant(d.due_local_date, *time)))
                    d.temporal_precision = "date_time";
            // Taken from the joined case, hence null for a personal entry.
            d.case_file_id = st.column_optional_text(6);
            d.case_title = st.column_text(7);
            out.reminders.push_back(std::move(d));
        },
        space);
    if (!manual) return db_failure(manual.error());

    auto appeals = appeal_deadline::list_open_appeal_deadlines(c, space);
    if (!appeals) return failure(ReminderFeedError::Kind::AppealDeadline, appeals.error().text(), appeals.error().busy);
    std::vector<std::pair<std::string, appeal_deadline::OpenAppealDeadline>> dated;
    // The due day is computed anew from the day of receipt and replaces the stored one; receipt on
    // 2025-03-05 gives 2025-03-20 whatever due_on says. The stored day is kept only when the
    // receipt does not read.
    for (auto& row : *appeals) {
        std::string due = row.due_on;
        if (home_board::date_key_days(row.received_on))
            if (auto received = appeal_deadline::parse_received_on(row.received_on))
                due = appeal_deadline::format_calendar_date(appeal_deadline::compute_appeal_due_date(*received).due_on);
        // The row is moved last, after its dates have been read, and the computed day travels
        // beside it instead of overwriting due_on.
        dated.emplace_back(std::move(due), std::move(row));
    }
    // The order delivered by the query no longer holds once the days have been recomputed, so the
    // rows are sorted by the new day, then by id to make ties repeatable.
    std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.id) < std::tie(b.first, b.second.id);
    });
    for (auto& [due, row] : dated) {
        DesiredReminder d;
        d.source_kind = d.kind = "appeal_deadline";
        d.source_ref = row.id;
        // Runs the hint's lookups for every open appeal deadline on the shared connection, so the
        // cost grows with their number.
        d.title = offers_judge_reference(c, space, row.case_file_id)
                      ? "上诉期 · 一审判决已送达，可生成承办法官裁判参考（会花元典积分）"
                      : "上诉期";
        d.due_local_date = due;
        d.timezone = row.timezone;
        d.temporal_precision = "date_only";
        d.case_file_id = row.case_file_id;
        d.case_title = row.case_title;
        out.reminders.push_back(std::move(d));
    }

    // Gathered aside first: the query orders by the raw due_at text, while the feed needs the
    // order of local days, which can differ between zones.
    std::vector<DesiredReminder> custody;
    auto custody_read = home_board::detail::each_row(
        c, custody_sql(),
        [&](const db::Statement& st) {
            const std::string id = st.column_text(0), zone = st.column_text(5);
            const auto local = home_board::parse_local_datetime_text(st.column_text(4), zone);
            // The count uses the local day in the row's own zone, with no instant passed. It comes
            // out empty both for a date that does not read and for an unknown zone.
            const auto days = local ? days_until_due("date_only", std::nullopt, *local, zone, now) : std::nullopt;
            if (!days) {
                // The deadline's id is part of this code, so two bad deadlines stay two separate
                // entries.
                out.reason_codes.insert("invalid_custody_deadline:" + id);
                return;
            }
            // A deadline due today gives 0 and stays; yesterday's gives -1 and is dropped without
            // a reason code. The other records collected in this function are kept when overdue.
            if (*days < 0) return;
            DesiredReminder d;
            d.source_kind = "criminal_custody_deadline";
            d.kind = "custody_deadline";
            d.source_ref = id;
            d.case_file_id = st.column_text(1);
            d.case_title = st.column_text(2);
            d.title = st.column_text(3);
            d.due_local_date = *local;
            d.timezone = zone;
            d.temporal_precision = "date_only";
            custody.push_back(std::move(d));
        },
        space);
    if (!custody_read) return failure(ReminderFeedError::Kind::CriminalCustody, custody_read.error().text(),
                                           db::is_contention(custody_read.error()));
    // Equal days fall back on the deadline id, which keeps the order the same from run to run.
    std::stable_sort(custody.begin(), custody.end(), [](const DesiredReminder& a, const DesiredReminder& b) {
        return std::tie(a.due_local_date, a.source_ref) < std::tie(b.due_local_date, b.source_ref);
    });
    for (auto& d : custody) out.reminders.push_back(std::move(d));
    return {};
}

}  // namespace

std::optional<std::string> manual_reminder_due_instant(std::string_view due_on, std::string_view due_time) {
    const auto days = home_board::date_key_days(due_on);
    // The form is exactly HH:MM. The length is tested first, so the index accesses that follow
    // stay within the text; "9.30" ends here.
    if (!days || due_time.size() != 5 || due_time[2] != ':') return std::nullopt;
    // Skips position 2, the colon. Signs and blanks are refused, so the arithmetic below sees
    // digits only.
    for (size_t i : {0u, 1u, 3u, 4u})
        if (due_time[i] < '0' || due_time[i] > '9') return std::nullopt;
    const int h = (due_time[0] - '0') * 10 + (due_time[1] - '0'), m = (due_time[3] - '0') * 10 + (due_time[4] - '0');
    // 23:59 is the last accepted time; 24:00 is not read as midnight of the next day.
    if (h > 23 || m > 59) return std::nullopt;
    // locate_zone throws when the zone cannot be found. The catch turns that into an empty result,
    // so the caller treats the entry as date-only.
    try {
        const auto* zone = date::locate_zone(std::string(home_board::kApplicationTimeZone));
        const date::local_seconds local{date::local_days{date::days{*days}} + std::chrono::hours(h) +
                                        std::chrono::minutes(m)};
        const auto info = zone->get_info(local);
        // A local time that a clock change skips or repeats has no single instant, and none is
        // picked for it.
        if (info.result != date::local_info::unique) return std::nullopt;
        // Local time minus the zone's offset: 09:30 less 8 hours is 01:30 UTC.
        const auto utc = std::chrono::time_point_cast<core::SystemTime::duration>(
            date::sys_seconds{local.time_since_epoch() - info.first.offset});
        return core::format_rfc3339(utc, core::Rfc3339Digits::Seconds, true);
    } catch (...) {
        return std::nullopt;
    }
}

// The order of the stages matters. The board fills the court map and the first reminders, the
// records add theirs, and only then does the timeline stage run, with both at hand. The first
// stage that fails ends the run with its error, so a caller does not get a partial list that looks
// complete.
std::expected<DesiredReminders, ReminderFeedError> collect_desired_reminders(db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             core::SystemTime now) {
    DesiredReminders out;
    std::map<std::string, std::string> courts;
    if (auto r = collect_board(database, data_space_id, now, out, courts); !r) return Unexpected(r.error());
    if (auto r = collect_records(database, data_space_id, now, out); !r) return Unexpected(r.error());
    if (auto r = collect_pending_timeline_reminders(database, data_space_id, now, courts, out); !r)
        return db_failure(r.error());
    // The day passed is today in the application's zone, which near midnight can differ from the
    // UTC day of the same instant.
    auto execution = execution_deadlines::collect_execution_deadlines(database, data_space_id, std::nullopt, home_board::today_in_application_zone(now));
    if (!execution) return db_failure(execution.error());
    for (const auto& c : *execution) {
        DesiredReminder d;
        // The source pair comes from the candidate, but the kind is the same for all of them, so
        // whatever recorded the deadline it is shown as an execution deadline.
        d.source_kind = c.source_kind;
        d.source_ref = c.source_ref;
        d.case_file_id = c.case_file_id;
        d.case_title = c.case_title;
        d.title = c.title;
        d.due_local_date = c.due_local_date;
        d.kind = "execution_deadline";
        d.timezone = std::string(home_board::kApplicationTimeZone);
        d.temporal_precision = "date_only";
        out.reminders.push_back(std::move(d));
    }
    return out;
}

// Works from a board the caller has already loaded. The cards are turned into reminders first,
// because the timeline stage takes both the court map and the list so far; records such as work
// items are not collected on this path.
std::expected<TimelinePendingReminders, ReminderFeedError> collect_timeline_pending(
    db::V5Database& database, std::string_view data_space_id, core::SystemTime now,
    const home_board::HomeCaseProjectionList& board) {
    DesiredReminders items;
    std::map<std::string, std::string> courts;
    if (auto r = collect_board_cards(database, data_space_id, board, items, courts); !r) return Unexpected(r.error());
    // Only what the timelines add counts here.
    items.reason_codes.clear();
    // Marks where the board's reminders end. With three of them this is 3, and the elements from
    // index 3 on are returned. This relies on the timeline stage only appending: if it inserted or
    // removed earlier elements, the cut would fall in the wrong place.
    const size_t first = items.reminders.size();
    if (auto r = collect_pending_timeline_reminders(database, data_space_id, now, courts, items); !r)
        return db_failure(r.error());
    TimelinePendingReminders out;
    // Moves the tail out of a list that is discarded on return; the board's part is dropped with
    // it.
    out.reminders.assign(std::make_move_iterator(items.reminders.begin() + static_cast<std::ptrdiff_t>(first)),
                         std::make_move_iterator(items.reminders.end()));
    out.reason_codes = std::move(items.reason_codes);
    auto timeline = home_board::load_trusted_timeline_nodes(database.pool(), data_space_id);
    if (!timeline) return db_failure(timeline.error());
    // A case is noted once even if several of its nodes are stale. The nodes only supply these ids
    // and do not alter the reminders gathered above.
    for (const auto& node : timeline->nodes)
        if (node.row_state == "ready_stale") out.stale_case_ids.insert(node.case_id);
    return out;
}

std::vector<std::string_view> reminder_feed_statements() {
    // Static because the function returns views: a local string would be gone by the time the
    // caller reads the text. The column list is shared with the other statement, so both yield
    // columns in the same order.
    static const std::string stored = "SELECT " + std::string(reminder_feed_row_columns()) +
                                      " FROM reminder_feed WHERE data_space_id = ?";
    // Ordering by due day and then id gives rows due on the same day a fixed order.
    static const std::string listed = "SELECT " + std::string(reminder_feed_row_columns()) +
                                      " FROM reminder_feed WHERE data_space_id = ? AND status = 'active' "
                                      "ORDER BY due_local_date, id";
    return {kHearingPlacesSql, kWorkItemsSql, kManualSql, custody_sql(),
            home_board::trusted_timeline_sql(), stored, listed};
}

}  // namespace qm::reminders
