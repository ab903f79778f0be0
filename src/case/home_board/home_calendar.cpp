// The calendar's sources, read one after another on the pool, then the
// timeline nodes that repeat a hearing or a renewal dropped and the rest
// sorted by day, time and kind.
#include "case/home_board/home_calendar.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "case/home_board/hearing_projection.h"
#include "case/home_board/home_dates.h"
#include "case/home_board/row_reads.h"
#include "case/timeline_promotion/timeline_promotion.h"

namespace qm::home_board {

using core::Json;

// The enum value is the index, so the names must stand in the declaration order of the enum:
// timeline_node is the fifth enumerator, so value 4 picks "timeline_node". A kind added or moved
// in the header needs the same change here, or the kinds after it get the wrong name.
std::string_view to_string(HomeCalendarEventKind kind) {
    constexpr std::string_view kNames[] = {"hearing",       "mediation", "preservation_renewal", "repayment",
                                           "timeline_node", "work_item", "reminder"};
    return kNames[static_cast<size_t>(kind)];
}

namespace {

using detail::each_row;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (auto w : words)
        if (contains(text, w)) return true;
    return false;
}
// Borrows the string instead of copying it, so the view is good only while the argument lives. A
// column read passed straight into a call lasts until that full expression ends.
std::optional<std::string_view> view(const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
}

using Unexpected = std::unexpected<HomeCalendarError>;
// Keeps the text of the database error under the Database kind. The result converts to the
// std::expected the collector returns, so a failed read ends the collection in one statement.
Unexpected db_failure(const db::DbError& e) { return Unexpected(HomeCalendarError{HomeCalendarError::Kind::Database, e.text()}); }

// Versions are ranked within their event first and filtered by status after, so the newest one
// speaks for the event. With version 1 confirmed and version 2 cancelled the row comes back
// cancelled; a status filter inside the CTE would bring version 1 back as a live hearing. The
// callback reads columns by position, so the select list and its indexes must change together.
constexpr std::string_view kHearingsSql = R"SQL(
WITH current_versions AS (
  SELECT v.*, ROW_NUMBER() OVER (PARTITION BY v.event_id ORDER BY v.version DESC) AS rn
  FROM case_schedule_event_versions v WHERE v.data_space_id = ?1)
SELECT cv.event_id, f.id, f.title, cv.title, cv.temporal_precision, cv.starts_at_utc, cv.local_date, cv.timezone,
       cv.venue, cv.courtroom, cv.status
FROM current_versions cv
JOIN case_schedule_events e ON e.id = cv.event_id AND e.data_space_id = cv.data_space_id
     AND e.case_file_id = cv.case_file_id AND e.event_kind = 'hearing'
JOIN case_files f ON f.id = cv.case_file_id AND f.data_space_id = cv.data_space_id
     AND f.archived_at IS NULL AND f.matter_kind = 'litigation'
WHERE cv.rn = 1 AND cv.status IN ('confirmed', 'cancelled')
ORDER BY cv.business_sort_millis, cv.event_id)SQL";

// The newest version is picked before its status is tested, so a measure since renewed does not
// return through an older row. The stored expires_on only orders the rows; the date shown is
// worked out again from the asset kind and the start date.
constexpr std::string_view kPreservationsSql = R"SQL(
WITH current_versions AS (
  SELECT v.*, ROW_NUMBER() OVER (PARTITION BY v.measure_id ORDER BY v.version DESC) AS rn
  FROM case_preservation_measure_versions v WHERE v.data_space_id = ?1)
SELECT cv.measure_id, f.id, f.title, cv.asset_label, cv.asset_kind, cv.started_on
FROM current_versions cv
JOIN case_files f ON f.id = cv.case_file_id AND f.data_space_id = cv.data_space_id
     AND f.archived_at IS NULL AND f.matter_kind = 'litigation'
WHERE cv.rn = 1 AND cv.status = 'confirmed' AND cv.renewal_status = 'not_renewed'
  AND NOT EXISTS (SELECT 1 FROM reminder_feed r WHERE r.data_space_id = cv.data_space_id
                  AND r.source_kind = 'preservation_measure' AND r.source_ref = cv.measure_id
                  AND r.status = 'completed')
ORDER BY cv.expires_on, cv.measure_id)SQL";

// The deadline's status is tested in the join and not in WHERE, so a work item whose deadline is
// unconfirmed stays and falls back to its raw due text. The timezone comes from the deadline alone
// and is therefore null on that fallback.
constexpr std::string_view kWorkItemsSql = R"SQL(
SELECT w.id, f.id, f.title, w.title, w.deadline_id, COALESCE(d.due_at, w.due_at_raw) AS due_value, d.timezone
FROM work_items w
JOIN case_files f ON f.id = w.case_file_id AND f.data_space_id = w.data_space_id
     AND f.archived_at IS NULL AND f.matter_kind = 'litigation'
LEFT JOIN deadlines d ON d.id = w.deadline_id AND d.data_space_id = w.data_space_id
     AND d.case_file_id = w.case_file_id AND d.status = 'confirmed'
WHERE w.data_space_id = ? AND w.status IN ('open', 'in_progress') AND COALESCE(d.due_at, w.due_at_raw) IS NOT NULL
ORDER BY due_value, w.id)SQL";

// An entry without a case passes by its null case_file_id and takes the fallback title. An entry
// tied to an archived case finds no joined row, so f.matter_kind is null and WHERE drops it.
constexpr std::string_view kManualSql = R"SQL(
SELECT m.id, m.due_on, m.due_time, m.title, m.kind, m.note, f.id, COALESCE(f.title, '个人事项')
FROM manual_calendar_reminders m
LEFT JOIN case_files f ON f.id = m.case_file_id AND f.data_space_id = m.data_space_id AND f.archived_at IS NULL
WHERE m.data_space_id = ? AND m.status = 'open' AND (m.case_file_id IS NULL OR f.matter_kind = 'litigation')
ORDER BY m.due_on, m.due_time IS NULL, m.due_time, m.id)SQL";

// An unknown word gives nullopt, which the collector turns into a reason code. The switch has no
// default, so a compiler that checks enum switches can point out a reminder kind added without a
// case here.
std::optional<HomeCalendarEventKind> manual_event_kind(std::string_view kind) {
    const auto parsed = parse_manual_reminder_kind(kind);
    if (!parsed) return std::nullopt;
    switch (*parsed) {
        case ManualCalendarReminderKind::hearing: return HomeCalendarEventKind::hearing;
        case ManualCalendarReminderKind::mediation: return HomeCalendarEventKind::mediation;
        case ManualCalendarReminderKind::preservation_renewal: return HomeCalendarEventKind::preservation_renewal;
        case ManualCalendarReminderKind::repayment: return HomeCalendarEventKind::repayment;
        case ManualCalendarReminderKind::reminder: return HomeCalendarEventKind::reminder;
    }
    return std::nullopt;
}

// Renewals and timeline nodes both get their key here, so same_preservation_measure compares like
// with like. A record without a case or a valid date key has nothing to compare: it hides no node
// and is not hidden as a repeated measure.
std::optional<PreservationMeasureRef> preservation_key(const CalendarEventRecord& r) {
    if (!r.case_id || !date_key_days(r.date)) return std::nullopt;
    return PreservationMeasureRef{*r.case_id, preservation_term_of(r.preservation_asset_kind), r.date,
                                  r.preservation_started_on};
}

}  // namespace

// A node whose event or note holds one of the listed words is kept at whatever date can be found
// for it; another node needs an expiry between today and 90 days ahead. Events come out in node
// order, and now matters to the second route only. Repeats are not removed here: the match text
// and preservation fields are set so that the collector can do it.
std::vector<CalendarEventRecord> timeline_node_calendar_events(const std::vector<TrustedTimelineNode>& nodes,
                                                               core::SystemTime now) {
    const std::string today = today_in_application_zone(now);
    std::vector<CalendarEventRecord> out;
    for (const auto& node : nodes) {
        const std::string text = node.event + " " + node.note.value_or("");
        // This is a plain substring search, so a word also counts inside a longer phrase: 不开庭审理
        // contains 开庭 and is relevant.
        const bool relevant = contains_any(text, {"立案", "受理", "开庭", "庭审", "调解", "判决", "裁定", "保全", "续封",
                                                  "续冻", "查封", "冻结", "执行", "恢复执行", "上诉", "二审", "再审",
                                                  "审限", "缴费", "付款", "还款", "分期"});
        std::optional<std::string> display;
        if (!relevant) {
            if (!node.expiry_date || !date_key_days(*node.expiry_date)) continue;
            // The count is expiry minus today, so a past expiry is negative. With today at
            // 2025-03-01, an expiry of 2025-05-30 gives 90 and stays, while 2025-05-31 gives 91
            // and is left out.
            const auto ahead = days_between(*node.expiry_date, today);
            if (!ahead || *ahead < 0 || *ahead > 90) continue;
            display = node.expiry_date;
        } else if (node.expiry_date) {
            // For a relevant node the stored expiry outranks the event's own date and is taken as
            // it stands, past or future.
            display = node.expiry_date;
        } else {
            // Only a node that mentions preservation has a term to derive from its texts. When
            // nothing can be derived the event's own date serves, and with neither the node is
            // left out, as the calendar has no day to put it on.
            if (mentions_preservation(node.event, view(node.note)))
                display = derive_preservation_expiry(node.event, view(node.date), view(node.note), view(node.expiry_text));
            if (!display) display = node.date;
            if (!display) continue;
        }
        CalendarEventRecord r;
        // Payment words decide the kind first, so a node naming both a freeze and a repayment
        // becomes a repayment. That also keeps it out of the collector's repeat checks, which look
        // at timeline_node alone.
        if (contains_any(text, {"付款", "还款", "分期"})) {
            r.kind = HomeCalendarEventKind::repayment;
            r.title = node.event;
        } else {
            r.kind = HomeCalendarEventKind::timeline_node;
            // The suffix marks the day shown as an end date. It is left off when that day is the
            // node's own date; a node with an expiry and no date of its own gets it.
            r.title = node.date && *node.date == *display ? node.event : node.event + "（届满）";
        }
        // These two fields feed preservation_key in the collector. The asset kind is inferred from
        // the stored expiry, or from the expiry text when there is none, and not from the display
        // date chosen above.
        if (mentions_preservation(node.event, view(node.note))) {
            r.preservation_asset_kind = infer_preservation_asset_kind(
                node.event, view(node.note), view(node.date),
                node.expiry_date ? view(node.expiry_date) : view(node.expiry_text));
            r.preservation_started_on = preservation_start_date(node.event, view(node.date), view(node.note));
        }
        // Logical keys can repeat from case to case, as t1 does in the tests, so the case id is
        // needed to keep the ids apart.
        r.id = "timeline:" + node.case_id + ":" + node.logical_key;
        r.date = *display;
        r.case_id = node.case_id;
        r.case_title = node.case_title;
        r.match_text = text;
        out.push_back(std::move(r));
    }
    return out;
}

// Reads the sources in turn into one list, then filters the timeline nodes against it and sorts. A
// failed database read returns the error and gives up what was gathered; a row that cannot be
// placed only adds a reason code and the rest goes on. The hearings must come before the
// candidates, which need their keys, and the nodes must come last, since they are compared with
// the records before them.
std::expected<HomeCalendarProjection, HomeCalendarError> collect_home_calendar_events(db::Pool& pool,
                                                                                     std::string_view space,
                                                                                     core::SystemTime now) {
    HomeCalendarProjection out;
    std::vector<CalendarEventRecord> records;
    // The row callbacks write through this reference. The codes are a set, so ten bad rows of one
    // sort leave one code.
    auto& reasons = out.reason_codes;

    // 1. Confirmed hearings (cancelled ones only give the candidates' keys).
    std::map<std::string, std::vector<ScheduleKey>> keys_by_case;
    auto hearings = each_row(
        pool, kHearingsSql,
        [&](const db::Statement& st) {
            const std::string precision = st.column_text(4), zone = st.column_text(7), status = st.column_text(10);
            const auto starts = st.column_optional_text(5), local = st.column_optional_text(6);
            // The key is stored before the status test, so a cancelled hearing still counts
            // against a candidate for the same time and is then left out of the list itself.
            if (auto key = hearing_version_schedule_key(precision, starts, local, zone))
                keys_by_case[st.column_text(1)].push_back(std::move(*key));
            if (status != "confirmed") return;
            CalendarEventRecord r;
            std::optional<std::string> text;
            // The precision says which column holds the day. If that column is null, or the
            // precision is neither of the two, text stays empty and the row ends as a reason code
            // below.
            if (precision == "date_time" && starts) {
                text = starts;
                r.time = local_clock_time(*starts, zone);
            } else if (precision == "date_only" && local) {
                text = local;
            }
            const auto date = text ? parse_local_datetime_text(*text, zone) : std::nullopt;
            if (!date) {
                reasons.insert("invalid_schedule_date");
                return;
            }
            r.id = "schedule:" + st.column_text(0);
            r.date = *date;
            r.kind = HomeCalendarEventKind::hearing;
            r.title = st.column_text(3);
            r.case_id = st.column_text(1);
            r.case_title = st.column_text(2);
            r.hearing_place = split_hearing_place(std::nullopt, view(st.column_optional_text(8)),
                                                  view(st.column_optional_text(9)));
            r.match_text = r.title;
            records.push_back(std::move(r));
        },
        space);
    if (!hearings) return db_failure(hearings.error());

    // 2. Pending hearing candidates, hidden where a known hearing holds their time.
    {
        // The block ends this connection's life before the next steps go back to the pool, so the
        // collector does not hold one while asking for another.
        auto conn = pool.acquire();
        if (!conn) return db_failure(conn.error());
        auto rows = list_pending_hearing_candidates(conn->get(), space);
        if (!rows) return db_failure(rows.error());
        std::map<std::string, std::vector<PendingHearingCandidateRow>> by_case;
        // The projection takes one case's candidates together with that case's keys, so the rows
        // are grouped first. They are moved out of the result, which is not read again.
        for (auto& row : *rows) by_case[row.case_id].push_back(std::move(row));
        for (auto& [case_id, group] : by_case) {
            const auto keys = keys_by_case.find(case_id);
            // A case without any recorded hearing passes an empty key list. Use find here, as
            // operator[] would add empty entries to the map.
            auto projected = project_pending_hearing_candidates(
                std::move(group), keys == keys_by_case.end() ? std::vector<ScheduleKey>{} : keys->second, now);
            reasons.insert(projected.reason_codes.begin(), projected.reason_codes.end());
            for (const auto& c : projected.candidates) {
                CalendarEventRecord r;
                // A date_only value is already the day. Otherwise the value is an instant and its
                // zone can change the day: 2025-03-19T17:00:00Z is 01:00 on 2025-03-20 in
                // Asia/Shanghai.
                if (c.temporal_precision == "date_only") {
                    r.date = c.temporal_value;
                } else {
                    const auto date = instant_local_date(c.temporal_value, c.timezone);
                    const auto time = local_clock_time(c.temporal_value, c.timezone);
                    if (!date || !time) {
                        reasons.insert("invalid_schedule_date");
                        continue;
                    }
                    r.date = *date;
                    r.time = *time;
                }
                r.id = "schedule-candidate:" + c.candidate_id;
                r.kind = HomeCalendarEventKind::hearing;
                r.title = c.title;
                r.case_id = c.case_id;
                r.case_title = c.case_title;
                r.hearing_place = split_hearing_place(std::nullopt, view(c.venue), view(c.courtroom));
                r.match_text = r.title;
                records.push_back(std::move(r));
            }
        }
    }

    // 3. Preservation renewals not yet marked done in the feed.
    auto renewals = each_row(
        pool, kPreservationsSql,
        [&](const db::Statement& st) {
            const auto asset = preservation_asset_code(st.column_text(4));
            const std::string started = st.column_text(5);
            std::optional<case_domain::PreservationTerm> rule;
            // The term needs a known asset code and a valid start date, and either one missing
            // ends in the reason code below. The cast relies on both enums numbering the asset
            // kinds alike, so they must be changed together.
            if (asset && date_key_days(started))
                rule = case_domain::preservation_term(static_cast<case_domain::PreservationAssetKind>(*asset), started);
            if (!rule) {
                reasons.insert("invalid_preservation_date");
                return;
            }
            CalendarEventRecord r;
            r.id = "preservation:" + st.column_text(0);
            r.kind = HomeCalendarEventKind::preservation_renewal;
            r.date = rule->expires_on;
            r.title = "保全续封 · " + st.column_text(3);
            r.case_id = st.column_text(1);
            r.case_title = st.column_text(2);
            // The start date and asset kind are not shown in the JSON; they are kept for the
            // comparison with timeline nodes in the last step.
            r.preservation_started_on = started;
            r.preservation_asset_kind = asset;
            r.match_text = r.title;
            records.push_back(std::move(r));
        },
        space);
    if (!renewals) return db_failure(renewals.error());

    // 4. Open work items with a due value (all-day).
    auto work = each_row(
        pool, kWorkItemsSql,
        [&](const db::Statement& st) {
            const auto zone = st.column_optional_text(6);
            // Without a confirmed deadline the zone is empty and the date is taken as written. Raw
            // text such as 2025-03-20 10:00 gives 2025-03-20 and its clock time is dropped, while
            // 下周 gives no date and becomes a reason code.
            const auto date = parse_local_datetime_text(st.column_text(5), view(zone));
            if (!date) {
                reasons.insert("invalid_work_item_date");
                return;
            }
            CalendarEventRecord r;
            r.id = "work-item:" + st.column_text(0);
            r.kind = HomeCalendarEventKind::work_item;
            r.date = *date;
            r.title = st.column_text(3);
            r.case_id = st.column_text(1);
            r.case_title = st.column_text(2);
            r.match_text = r.title;
            records.push_back(std::move(r));
        },
        space);
    if (!work) return db_failure(work.error());

    // 5. The lawyer's open entries.
    auto manual = each_row(
        pool, kManualSql,
        [&](const db::Statement& st) {
            const auto kind = manual_event_kind(st.column_text(4));
            if (!kind) {
                reasons.insert("invalid_manual_reminder_kind");
                return;
            }
            CalendarEventRecord r;
            r.id = "manual-reminder:" + st.column_text(0);
            r.kind = *kind;
            r.date = st.column_text(1);
            r.time = st.column_optional_text(2);
            r.title = st.column_text(3);
            r.note = st.column_optional_text(5);
            // The bare row id goes out beside the prefixed event id, so a reader of the JSON can
            // name the reminder without cutting the prefix off.
            r.manual_reminder_id = st.column_text(0);
            r.case_id = st.column_optional_text(6);
            r.case_title = st.column_text(7);
            r.match_text = r.title;
            records.push_back(std::move(r));
        },
        space);
    if (!manual) return db_failure(manual.error());

    // 6. Timeline nodes.
    auto timeline = load_trusted_timeline_nodes(pool, space);
    if (!timeline) return db_failure(timeline.error());
    reasons.insert(timeline->reason_codes.begin(), timeline->reason_codes.end());
    auto nodes = timeline_node_calendar_events(timeline->nodes, now);

    // Hearings are keyed by case and day without the time. Confirmed hearings, candidates and
    // hearing entries typed in by hand for the case all count.
    std::set<std::pair<std::optional<std::string>, std::string>> hearing_keys;
    std::vector<PreservationMeasureRef> preservation_keys;
    for (const auto* list : {&records, &nodes})
        for (const auto& r : *list) {
            if (r.kind == HomeCalendarEventKind::hearing) hearing_keys.emplace(r.case_id, r.date);
            if (r.kind == HomeCalendarEventKind::preservation_renewal)
                if (auto key = preservation_key(r)) preservation_keys.push_back(std::move(*key));
        }
    for (auto& r : nodes) {
        // A timeline hearing goes when its case already has a hearing that day. One on 2025-03-18
        // in case-a repeats a record for case-a but says nothing about case-b, whose own node of
        // that day stays.
        if (r.kind == HomeCalendarEventKind::timeline_node && contains_any(r.match_text, {"开庭", "庭审"}) &&
            hearing_keys.contains({r.case_id, r.date}))
            continue;
        // Sharing a case is not enough to drop a preservation node, as one case can hold several
        // measures. The node's key must match a renewal's key under same_preservation_measure, and
        // a node without a usable key is kept.
        if (r.kind == HomeCalendarEventKind::timeline_node &&
            contains_any(r.match_text, {"保全", "续封", "续冻", "查封", "冻结"}) && r.case_id) {
            const auto own = preservation_key(r);
            bool repeated = false;
            if (own)
                for (const auto& k : preservation_keys) repeated = repeated || same_preservation_measure(*own, k);
            if (repeated) continue;
        }
        records.push_back(std::move(r));
    }
    // Date keys are zero-padded, so comparing them as text gives calendar order. Within a day
    // false sorts before true, which puts timed events ahead of all-day ones; then come time,
    // kind, no case before a case, case id and id. On 2025-03-20 a 09:00 hearing precedes a 09:00
    // reminder, and an untimed work item follows both.
    std::stable_sort(records.begin(), records.end(), [](const CalendarEventRecord& a, const CalendarEventRecord& b) {
        return std::make_tuple(std::string_view(a.date), !a.time.has_value(), a.time.value_or(""),
                               static_cast<int>(a.kind), a.case_id.has_value(), a.case_id.value_or(""),
                               std::string_view(a.id)) <
               std::make_tuple(std::string_view(b.date), !b.time.has_value(), b.time.value_or(""),
                               static_cast<int>(b.kind), b.case_id.has_value(), b.case_id.value_or(""),
                               std::string_view(b.id));
    });
    out.items = std::move(records);
    return out;
}

// Optional fields are left out when empty, except caseId, which is written as null so that a
// personal entry can be told by its value. One reason code is enough to turn the state to partial,
// and the codes come out in the sorted order of the set.
Json home_calendar_projection_json(const HomeCalendarProjection& projection) {
    Json items = Json::array();
    for (const auto& r : projection.items) {
        Json j = Json::object();
        j["id"] = r.id;
        j["date"] = r.date;
        if (r.time) j["time"] = *r.time;
        j["title"] = r.title;
        j["kind"] = to_string(r.kind);
        j["caseId"] = r.case_id ? Json(*r.case_id) : Json(nullptr);
        j["caseTitle"] = r.case_title;
        if (r.note) j["note"] = *r.note;
        if (r.manual_reminder_id) j["manualReminderId"] = *r.manual_reminder_id;
        if (r.hearing_place) {
            if (r.hearing_place->courtroom) j["hearingCourtroom"] = *r.hearing_place->courtroom;
            if (r.hearing_place->court) j["hearingCourt"] = *r.hearing_place->court;
            if (r.hearing_place->venue) j["hearingVenue"] = *r.hearing_place->venue;
        }
        items.push_back(std::move(j));
    }
    return Json{{"projectionVersion", 1},
                {"state", projection.reason_codes.empty() ? "ready" : "partial"},
                {"reasonCodes", Json(std::vector<std::string>(projection.reason_codes.begin(), projection.reason_codes.end()))},
                {"items", std::move(items)}};
}

}  // namespace qm::home_board
