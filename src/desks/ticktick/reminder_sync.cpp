/*
 * Pushes case reminders and court hearings from the local database into tasks of one TickTick
 * project and keeps a link row for each pushed reminder. A round reads the active binding and its
 * links, collects the current sources, turns the links into views, plans actions from both and
 * runs them one by one. The planning functions work on plain values, so the preview reuses them
 * and stops at the plan. Rounds and the enabling step are serialized by reminder_sync_lock, while
 * Slots keeps the outcome of the last round for the status call and the idle check. Enabling binds
 * a remote project first and then runs a full round.
 */
#include "desks/ticktick/reminder_sync.h"

#include <algorithm>
#include <mutex>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/home_board/deadline_text.h"
#include "case/home_board/home_dates.h"
#include "desks/reminders/reminder_feed.h"
#include "desks/ticktick/case_sync.h"
#include "desks/ticktick/case_sync_internal.h"
#include "desks/ticktick/client.h"

namespace qm::ticktick {

namespace {

using core::Json;
using ReminderBinding = CaseBindingRow;
using Result = std::expected<void, std::string>;

constexpr std::string_view kDbFailure = "开庭与期限同步数据库操作失败";
// Starts the key of a hearing pushed without a reminder_feed row; the event id follows it. It is
// 15 bytes long, which is the length tested when link keys are taken apart.
constexpr std::string_view kScheduleKeyPrefix = "schedule_event:";

// Gives the same text whichever database step failed, so callers can pass it straight to the user.
std::string reminder_sync_db_error(const TickTickServices& s) {
    if (s.log) s.log("[ticktick-reminder] 数据库操作失败");
    return std::string(kDbFailure);
}

// Outcome of the last finished round, shared by all threads of the process. Both fields are read
// and written under mu. finished_at is steady time, so a change of the wall clock does not stretch
// or shorten the idle gap.
struct Slots {
    std::mutex mu;
    std::optional<core::SteadyTime> finished_at;
    OptText last_error;
};
// Allocated once and not destroyed, so a thread still running at process exit does not meet a dead
// mutex.
Slots& slots() {
    static auto* s = new Slots();
    return *s;
}

// Day against which due dates are compared. An instant of 2024-05-01T17:00Z gives 2024-05-02,
// since Shanghai is eight hours ahead; if the zone cannot be resolved, the UTC date is used.
std::string today_in_shanghai(core::SystemTime now) {
    auto local = core::to_zone(now, "Asia/Shanghai");
    return local ? local->date_text() : core::to_utc_civil(now).date_text();
}

// Accepts YYYY-MM-DD only when it names a real calendar day. 2024-02-29 passes, 2023-02-29 and
// 2024-04-31 do not.
bool is_date_text(std::string_view s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    // The digit test has to come before std::stoi, which throws on text it cannot read.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    const int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
              d = std::stoi(std::string(s.substr(8, 2)));
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be in range before it indexes kDays below.
    if (m < 1 || m > 12 || d < 1) return false;
    // Century years are leap only when divisible by 400: 2000 gives February 29 days, 1900 gives
    // 28.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}
// A date that does not read counts as not past: the reminder is not lost.
bool not_in_past(std::string_view date, std::string_view today) { return !is_date_text(date) || date >= today; }

// ---- reads

template <class Row, class Decode>
std::expected<std::vector<Row>, std::string> read_rows(const TickTickServices& s, db::Pool& pool, std::string_view sql,
                                                       const std::vector<std::string>& binds, Decode decode) {
    // Runs one query on its own borrowed connection. The binds are all text and must be in
    // placeholder order. An error at any step discards the rows gathered so far, so a caller does
    // not mistake a partial list for a full one.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(reminder_sync_db_error(s));
    auto st = conn->get().prepare(sql);
    if (!st) return std::unexpected(reminder_sync_db_error(s));
    for (std::size_t i = 0; i < binds.size(); ++i) {
        // Placeholders count from 1. A query that repeats ?1, as the hearing query does, needs a
        // single bind for all its uses.
        if (!st->bind(static_cast<int>(i + 1), binds[i])) return std::unexpected(reminder_sync_db_error(s));
    }
    std::vector<Row> rows;
    while (true) {
        // A step has three outcomes: an error, true with a row ready, or false at the end. The
        // decoder must take its values before the next step.
        auto more = st->step();
        if (!more) return std::unexpected(reminder_sync_db_error(s));
        if (!*more) break;
        rows.push_back(decode(*st));
    }
    return rows;
}

// Finding no active binding is a normal result, returned as an empty optional, and means that sync
// is off. The selected columns are in the member order in which ReminderBinding is filled.
std::expected<std::optional<ReminderBinding>, std::string> read_active_reminder_binding(const TickTickServices& s,
                                                                                        db::Pool& pool,
                                                                                        const std::string& space) {
    auto rows = read_rows<ReminderBinding>(
        s, pool,
        "SELECT id, data_space_id, api_base, remote_project_id, owner_installation_id\n"
        "         FROM ticktick_reminder_sync_bindings WHERE data_space_id = ? AND state = 'active'",
        {space}, [](const db::Statement& st) {
            return ReminderBinding{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                                   st.column_text(4)};
        });
    if (!rows) return std::unexpected(rows.error());
    // Two active bindings would leave it open which project receives the tasks, so this is an
    // error rather than a pick.
    if (rows->size() >= 2) return std::unexpected(std::string("开庭与期限同步绑定异常"));
    if (rows->empty()) return std::optional<ReminderBinding>{};
    return std::optional<ReminderBinding>(rows->front());
}

// The order must match the column indexes in decode_link; a change to one needs the other.
constexpr std::string_view kLinkColumns =
    "reminder_id, case_file_id, remote_task_id, create_marker, state, create_attempted_at, base_due, base_status, "
    "retired_rounds";

// Nullable columns stay optional because the null has a meaning: no create_attempted_at says that
// no create request was announced, and no base_due that no due date has been recorded yet.
ReminderLinkRow decode_link(const db::Statement& st) {
    return ReminderLinkRow{st.column_text(0),          st.column_text(1),          st.column_optional_text(2),
                           st.column_text(3),          st.column_text(4),          st.column_optional_text(5),
                           st.column_optional_text(6), st.column_optional_text(7), st.column_int64(8)};
}

// Oldest first. The collector relies on this order when two links name the same event.
std::expected<std::vector<ReminderLinkRow>, std::string> read_binding_links(const TickTickServices& s, db::Pool& pool,
                                                                            const ReminderBinding& b) {
    return read_rows<ReminderLinkRow>(s, pool,
                                      "SELECT " + std::string(kLinkColumns) +
                                          " FROM ticktick_reminder_links\n"
                                          "         WHERE data_space_id = ? AND binding_id = ? ORDER BY created_at, "
                                          "reminder_id",
                                      {b.data_space_id, b.id}, decode_link);
}

// ---- sources

struct HearingRow {
    std::string case_id, event_id, status, temporal_precision, timezone;
    OptText starts_at_utc, local_date;
    // The first number is a subset of the second: evidence whose document still has one live link
    // and one matching current reading, against all evidence of that hearing version.
    std::int64_t trace_evidence_count = 0, total_evidence_count = 0;
};

// The current version of every hearing of the litigation cases, with how
// many of its evidence anchors still point at the current reading of their
// document.
constexpr std::string_view kHearingQuery = R"SQL(
WITH current_versions AS (
  SELECT v.*, ROW_NUMBER() OVER (PARTITION BY v.event_id ORDER BY v.version DESC) AS rn
  FROM case_schedule_event_versions v WHERE v.data_space_id = ?1
),
latest_revisions AS (
  SELECT data_space_id, case_file_id, document_id, MAX(source_view_revision) AS top
  FROM source_view_revisions WHERE data_space_id = ?1 GROUP BY data_space_id, case_file_id, document_id
),
current_bindings AS (
  SELECT svr.case_file_id, svr.document_id, svr.source_view_revision, svr.source_sha256, svr.extracted_text_sha256,
         COUNT(*) AS binding_count
  FROM source_views sv
  JOIN document_links dl ON dl.id = sv.document_link_id AND dl.data_space_id = sv.data_space_id AND dl.unlinked_at IS NULL
  JOIN document_content_versions dcv ON dcv.id = sv.content_version_id AND dcv.data_space_id = sv.data_space_id
       AND dcv.document_link_id = dl.id AND dcv.document_id = dl.document_id
  JOIN source_view_revisions svr ON svr.data_space_id = sv.data_space_id AND svr.case_file_id = dl.case_file_id
       AND svr.document_id = dl.document_id AND svr.source_view_revision = sv.revision
       AND dcv.source_sha256 = svr.source_sha256
  JOIN documents d ON d.id = dl.document_id AND d.data_space_id = sv.data_space_id
       AND d.source_sha256 = svr.source_sha256 AND d.extracted_text_sha256 = svr.extracted_text_sha256
  JOIN latest_revisions lr ON lr.data_space_id = svr.data_space_id AND lr.case_file_id = svr.case_file_id
       AND lr.document_id = svr.document_id AND lr.top = svr.source_view_revision
  WHERE sv.data_space_id = ?1 AND sv.state = 'active'
  GROUP BY svr.case_file_id, svr.document_id, svr.source_view_revision, svr.source_sha256, svr.extracted_text_sha256
),
evidence AS (
  SELECT DISTINCT e.version_id, a.id AS anchor_id, a.case_file_id, a.document_id, a.source_view_revision,
         a.source_sha256, a.extracted_text_sha256, a.stale_source_at_commit
  FROM case_schedule_event_evidence e
  JOIN evidence_anchors a ON a.id = e.evidence_anchor_id AND a.data_space_id = e.data_space_id
       AND a.case_file_id = e.case_file_id
  WHERE e.data_space_id = ?1
)
SELECT v.case_file_id AS case_id, v.event_id, ev.procedure_id, v.status, v.temporal_precision, v.starts_at_utc,
       v.local_date, v.timezone, v.business_sort_millis, v.source_revision,
       (SELECT COUNT(*) FROM evidence x WHERE x.version_id = v.id AND x.stale_source_at_commit = 0
          AND (SELECT COUNT(*) FROM document_links dl WHERE dl.document_id = x.document_id
                 AND dl.data_space_id = ?1 AND dl.case_file_id = x.case_file_id AND dl.unlinked_at IS NULL) = 1
          AND (SELECT COALESCE(SUM(b.binding_count), 0) FROM current_bindings b WHERE b.case_file_id = x.case_file_id
                 AND b.document_id = x.document_id AND b.source_view_revision = x.source_view_revision
                 AND b.source_sha256 = x.source_sha256 AND b.extracted_text_sha256 = x.extracted_text_sha256) = 1
       ) AS trace_evidence_count,
       (SELECT COUNT(*) FROM evidence x WHERE x.version_id = v.id) AS total_evidence_count
FROM current_versions v
JOIN case_files c ON c.id = v.case_file_id AND c.data_space_id = ?1 AND c.matter_kind = 'litigation'
JOIN case_schedule_events ev INDEXED BY idx_case_schedule_event_kind
     ON ev.data_space_id = ?1 AND ev.case_file_id = v.case_file_id AND ev.event_kind = 'hearing' AND ev.id = v.event_id
WHERE v.rn = 1
ORDER BY v.business_sort_millis, v.event_id
)SQL";

// A work item counts only if it stems from a deadline, and a manual calendar entry only if it
// belongs to a case. Kinds not named here stay out, so a new feed kind is not pushed until it is
// added.
bool reminder_kind_included(std::string_view kind, const std::string& ref, bool has_case,
                            const std::set<std::string>& deadline_work_items) {
    if (kind == "work_item") return deadline_work_items.contains(ref);
    if (kind == "schedule_event" || kind == "appeal_deadline" || kind == "preservation_measure" ||
        kind == "criminal_custody_deadline") {
        return true;
    }
    if (kind == "manual_calendar") return has_case;
    return false;
}

// due_text is the instant for "date_time" and the bare date for "date_only"; due_local_date is the
// value worked out in the hearing's own zone and later sent as the task's due date.
struct HearingDue {
    std::string precision, due_text, timezone, due_local_date;
};

// An empty result means the time cannot be worked out. The collector then holds the case instead
// of treating the hearing as gone.
std::optional<HearingDue> hearing_due(const HearingRow& row) {
    if (!core::is_known_time_zone(row.timezone)) return std::nullopt;
    if (row.temporal_precision == "date_time") {
        // Index 10 is the character right after YYYY-MM-DD. It must be a T, so a blank between
        // date and time is refused here regardless of what the parser would accept.
        if (!row.starts_at_utc || row.starts_at_utc->size() < 11 ||
            ((*row.starts_at_utc)[10] != 'T' && (*row.starts_at_utc)[10] != 't')) {
            return std::nullopt;
        }
        auto t = core::parse_rfc3339(*row.starts_at_utc);
        if (!t) return std::nullopt;
        // Written out again from the parsed instant, so the later steps work on one uniform
        // spelling.
        const std::string text = core::format_rfc3339(*t);
        auto local = home_board::parse_local_datetime_text(text, row.timezone);
        if (!local) return std::nullopt;
        return HearingDue{"date_time", text, row.timezone, *local};
    }
    if (row.temporal_precision == "date_only") {
        if (!row.local_date) return std::nullopt;
        auto local = home_board::parse_local_datetime_text(*row.local_date, row.timezone);
        if (!local) return std::nullopt;
        return HearingDue{"date_only", *row.local_date, row.timezone, *local};
    }
    return std::nullopt;
}

// Builds "开庭" plus venue and courtroom, joined by " · ". A part already contained in the title is
// skipped: if cleaning leaves them unchanged, venue "甲法院第三法庭" and courtroom "第三法庭" give "开庭 ·
// 甲法院第三法庭".
std::string hearing_source_title(const OptText& venue, const OptText& courtroom) {
    std::string title = "开庭";
    for (const OptText* part : {&venue, &courtroom}) {
        auto cleaned = home_board::extract_appearance_time(*part ? std::optional<std::string_view>(**part)
                                                                 : std::nullopt);
        if (!cleaned) continue;
        const std::string text(core::trim_unicode_whitespace(*cleaned));
        if (!text.empty() && title.find(text) == std::string::npos) title += " · " + text;
    }
    return title;
}

// Busy is kept apart from Failed because callers answer it differently: a round ends quietly and
// leaves the work to a later one, while the preview asks the user to try again.
enum class CollectKind { Collected, Busy, Failed };
struct CollectOutcome {
    // Starts as Failed, so an early return that sets just the error text is still read as a
    // failure.
    CollectKind kind = CollectKind::Failed;
    ReminderPushSourceSet set;
    std::string error;
};

// Gathers what should exist as remote tasks now. Feed items go first, then hearings the feed does
// not cover. Besides the sources it fills the feed rows, the archived cases and the held cases,
// which the view builder and the planner need to judge links whose source has gone.
CollectOutcome collect_reminder_sources(const TickTickServices& s, db::V5Database& database, const std::string& space,
                                        const std::vector<ReminderLinkRow>& links, core::SystemTime now) {
    CollectOutcome out;
    auto feed = reminders::load_reminder_feed(database, space, now);
    if (!feed) {
        const std::string text = feed.error().text();
        if (feed.error().busy) {
            out.kind = CollectKind::Busy;
            return out;
        }
        if (s.log) s.log("[ticktick-reminder] 读取提醒中枢失败: " + text);
        out.error = "读取提醒中枢失败";
        return out;
    }
    db::Pool& pool = database.pool();
    auto fail = [&](const std::string& e) {
        out.kind = CollectKind::Failed;
        out.error = e;
        return out;
    };
    // Rows of every status are read, not just active ones: the view builder looks up here whether
    // a vanished reminder was completed or retired.
    auto rows = read_rows<ReminderFeedRowRef>(
        s, pool, "SELECT id, source_kind, source_ref, status, due_local_date FROM reminder_feed WHERE data_space_id = ?",
        {space}, [](const db::Statement& st) {
            return ReminderFeedRowRef{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                                      st.column_text(4)};
        });
    if (!rows) return fail(rows.error());
    auto& set = out.set;
    for (auto& r : *rows) set.feed_rows.emplace(r.id, r);
    auto deadlines = read_rows<std::string>(
        s, pool, "SELECT id FROM work_items WHERE data_space_id = ? AND deadline_id IS NOT NULL", {space},
        [](const db::Statement& st) { return st.column_text(0); });
    if (!deadlines) return fail(deadlines.error());
    const std::set<std::string> deadline_ids(deadlines->begin(), deadlines->end());
    std::map<std::string, std::string> case_titles;
    auto cases = read_rows<std::tuple<std::string, std::string, std::int64_t>>(
        s, pool,
        "SELECT id, title, CASE WHEN archived_at IS NULL THEN 0 ELSE 1 END AS archived FROM case_files WHERE "
        "data_space_id = ?",
        {space}, [](const db::Statement& st) {
            return std::tuple<std::string, std::string, std::int64_t>{st.column_text(0), st.column_text(1),
                                                                       st.column_int64(2)};
        });
    if (!cases) return fail(cases.error());
    for (const auto& [id, title, archived] : *cases) {
        case_titles[id] = title;
        // Archived cases are shut out of the plan altogether, so their existing remote tasks are
        // left as they are.
        if (archived == 1) set.excluded_case_ids.insert(id);
    }
    // Maps an event to the key under which it is already linked. A hearing may first be pushed as
    // "schedule_event:e1" and later turn up as feed row r7 for e1; reusing the first key keeps it
    // one task instead of creating a second.
    std::map<std::string, std::string> event_link_keys;
    for (const auto& link : links) {
        std::optional<std::string> event;
        if (link.reminder_id.size() >= 15 && link.reminder_id.starts_with(kScheduleKeyPrefix)) {
            event = link.reminder_id.substr(kScheduleKeyPrefix.size());
        } else if (auto it = set.feed_rows.find(link.reminder_id);
                   it != set.feed_rows.end() && it->second.source_kind == "schedule_event") {
            event = it->second.source_ref;
        }
        // emplace keeps the first entry, and both callers pass the links by creation time, so the
        // oldest link of an event wins.
        if (event) event_link_keys.emplace(*event, link.reminder_id);
    }
    // covered_events holds the events the feed already speaks for; used holds the keys already
    // given out, so that each key yields one source.
    std::set<std::string> covered_events, used;
    for (const auto& item : feed->items) {
        auto row = set.feed_rows.find(item.id);
        if (row == set.feed_rows.end()) continue;
        const auto& r = row->second;
        // Noted before the filters below. An event the feed lists but which is filtered out here
        // must not come back through the hearing pass.
        if (r.source_kind == "schedule_event") covered_events.insert(r.source_ref);
        if (!reminder_kind_included(r.source_kind, r.source_ref, item.case_id.has_value(), deadline_ids)) continue;
        if (!item.case_id || set.excluded_case_ids.contains(*item.case_id)) continue;
        std::string key = item.id;
        if (r.source_kind == "schedule_event") {
            if (auto k = event_link_keys.find(r.source_ref); k != event_link_keys.end()) key = k->second;
        }
        if (!used.insert(key).second) continue;
        // Feed items count as in the window, whereas hearings added further down have to pass a
        // day limit.
        set.sources.push_back({key, *item.case_id, item.case_title, item.due_local_date,
                               reminder_source_title(r.source_kind, item.title), true});
    }
    // The row is the highest version of each hearing. Columns 2, 8 and 9 (procedure, sort value
    // and source revision) are selected but not decoded, so the indexes jump; a change to the
    // select list must be followed here.
    auto hearings = read_rows<HearingRow>(s, pool, kHearingQuery, {space}, [](const db::Statement& st) {
        HearingRow h;
        h.case_id = st.column_text(0);
        h.event_id = st.column_text(1);
        h.status = st.column_text(3);
        h.temporal_precision = st.column_text(4);
        h.starts_at_utc = st.column_optional_text(5);
        h.local_date = st.column_optional_text(6);
        h.timezone = st.column_text(7);
        h.trace_evidence_count = st.column_int64(10);
        h.total_evidence_count = st.column_int64(11);
        return h;
    });
    if (!hearings) return fail(hearings.error());
    // Venue and courtroom come from a second query, also at the highest version, and are joined to
    // the hearings by event id.
    std::map<std::string, std::pair<OptText, OptText>> places;
    {
        auto rows2 = read_rows<std::tuple<std::string, OptText, OptText>>(
            s, pool,
            "SELECT e.id, v.venue, v.courtroom FROM case_schedule_events e JOIN case_schedule_event_versions v ON "
            "v.event_id = e.id AND v.data_space_id = e.data_space_id AND v.case_file_id = e.case_file_id WHERE "
            "e.data_space_id = ? AND e.event_kind = 'hearing' AND v.version = (SELECT MAX(x.version) FROM "
            "case_schedule_event_versions x WHERE x.event_id = e.id AND x.data_space_id = e.data_space_id AND "
            "x.case_file_id = e.case_file_id)",
            {space}, [](const db::Statement& st) {
                return std::tuple<std::string, OptText, OptText>{st.column_text(0), st.column_optional_text(1),
                                                                  st.column_optional_text(2)};
            });
        if (!rows2) return fail(rows2.error());
        for (auto& [id, venue, courtroom] : *rows2) places[id] = {venue, courtroom};
    }
    // A hearing either becomes a source, is passed over, or puts its case on hold. Holding says
    // that the data is unsettled, and the planner then does not count down or cancel the future
    // task of a retired schedule event in that case.
    for (const auto& h : *hearings) {
        if (set.excluded_case_ids.contains(h.case_id) || !case_titles.contains(h.case_id)) continue;
        // A cancelled hearing does not hold the case, so an existing link goes on through the
        // planner's retirement steps.
        if (h.status == "cancelled") continue;
        if (h.status != "confirmed") {
            set.held_case_ids.insert(h.case_id);
            continue;
        }
        // Holds the case when there is evidence but none of it still matches the current
        // documents. With counts 0 of 3 the case is held; 1 of 3 passes, and so does 0 of 0, a
        // hearing without evidence.
        if (h.trace_evidence_count <= 0 && h.total_evidence_count > 0) {
            set.held_case_ids.insert(h.case_id);
            continue;
        }
        auto due = hearing_due(h);
        if (!due) {
            set.held_case_ids.insert(h.case_id);
            continue;
        }
        // For a timed hearing the instant and its local date are both passed; for a date-only one
        // there is no instant and the bare date stands in.
        auto days = reminders::days_until_due(
            due->precision, due->precision == "date_time" ? OptText(due->due_text) : std::nullopt,
            due->precision == "date_time" ? due->due_local_date : due->due_text, due->timezone, now);
        if (!days) {
            set.held_case_ids.insert(h.case_id);
            continue;
        }
        // A past hearing gives no source and no hold; what becomes of its link is settled in the
        // planner's second pass.
        if (*days < 0) continue;
        if (covered_events.contains(h.event_id)) continue;
        std::string key = std::string(kScheduleKeyPrefix) + h.event_id;
        if (auto k = event_link_keys.find(h.event_id); k != event_link_keys.end()) key = k->second;
        if (!used.insert(key).second) continue;
        const auto place = places.find(h.event_id);
        // The last value is the window flag. A hearing 365 days away may get a new task, one 366
        // days away may not, yet it stays in the list so that a task already linked still follows
        // its date.
        set.sources.push_back({key, h.case_id, case_titles[h.case_id], due->due_local_date,
                               place == places.end() ? hearing_source_title(std::nullopt, std::nullopt)
                                                     : hearing_source_title(place->second.first, place->second.second),
                               *days < 366});
    }
    out.kind = CollectKind::Collected;
    return out;
}

// ---- actions

struct RoundContext {
    // Borrowed pointers: the services and the pool must outlive the round.
    const TickTickServices* s;
    db::Pool* pool;
    ReminderBinding binding;
    TickTickEndpoint at;
    // Snapshot taken at the start of the round; later writes to the table do not change it.
    std::map<std::string, ReminderLinkRow> links;
    std::string lookup_window_start;
    // The outer optional tells whether the lists were fetched at all, the inner value whether that
    // worked. A failure is kept too, so several pending links cost one attempt per round.
    std::optional<std::expected<std::vector<RemoteTask>, std::string>> lookup;
};

// Takes a connection for a single statement, so two calls are not one transaction. Returns the
// number of changed rows, which the create step uses to see whether its row was still in the
// expected state.
template <class... Args>
std::expected<std::int64_t, std::string> write(RoundContext& c, std::string_view sql, const Args&... args) {
    auto conn = c.pool->acquire();
    if (!conn) return std::unexpected(reminder_sync_db_error(*c.s));
    auto changed = conn->get().execute(sql, args...);
    if (!changed) return std::unexpected(reminder_sync_db_error(*c.s));
    return *changed;
}

std::string now_text(const RoundContext& c) { return core::now_rfc3339(*c.s->clock); }

// Records what the remote task was last set to. A null task or due keeps the stored value through
// COALESCE, while the status is overwritten and the retirement count goes back to 0. The state
// condition keeps a detached link from coming back to life here.
Result mark_synced(RoundContext& c, const std::string& id, const OptText& task, const OptText& due,
                   const std::string& status) {
    const std::string now = now_text(c);
    auto r = write(c,
                   "UPDATE ticktick_reminder_links SET\n"
                   "               remote_task_id = COALESCE(?, remote_task_id), state = 'synced',\n"
                   "               base_due = COALESCE(?, base_due), base_status = ?, retired_rounds = 0,\n"
                   "               last_synced_at = ?, updated_at = ?\n"
                   "             WHERE reminder_id = ? AND data_space_id = ? AND binding_id = ?\n"
                   "               AND state IN ('pending_create', 'synced')",
                   task, due, status, now, now, id, c.binding.data_space_id, c.binding.id);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Ends the tracking of a task that no longer exists remotely. The row stays on purpose: the
// planner finds it, has no action for this state and so does not create the task anew under the
// same binding.
Result detach(RoundContext& c, const std::string& id) {
    auto r = write(c,
                   "UPDATE ticktick_reminder_links SET state = 'detached', updated_at = ?\n"
                   "             WHERE reminder_id = ? AND data_space_id = ? AND binding_id = ?",
                   now_text(c), id, c.binding.data_space_id, c.binding.id);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The state condition protects a link that already has its task: only a pending row can be
// deleted.
Result delete_pending(RoundContext& c, const std::string& id) {
    auto r = write(c,
                   "DELETE FROM ticktick_reminder_links\n"
                   "             WHERE reminder_id = ? AND data_space_id = ? AND binding_id = ? AND state = "
                   "'pending_create'",
                   id, c.binding.data_space_id, c.binding.id);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The pointer refers into the round's map, which is not altered after the context is built.
std::expected<const ReminderLinkRow*, std::string> find_link(const RoundContext& c, const std::string& id) {
    auto it = c.links.find(id);
    if (it == c.links.end()) return std::unexpected(std::string("同步链接不存在"));
    return &it->second;
}

std::expected<std::string, std::string> link_task_id(const RoundContext& c, const std::string& id) {
    auto row = find_link(c, id);
    if (!row) return std::unexpected(row.error());
    if (!(*row)->remote_task_id) return std::unexpected(std::string("同步链接缺少滴答任务编号"));
    return *(*row)->remote_task_id;
}

// TooEarly is neither success nor absence: the link stays pending and is looked at again in a
// later round.
enum class Resolve { Linked, NotFound, TooEarly };

// Settles a create request whose reply was not recorded, by looking for the link's marker among
// the remote tasks. This is what keeps an interrupted create from producing a duplicate.
std::expected<Resolve, std::string> resolve_pending(RoundContext& c, const ReminderLinkRow& row) {
    if (!row.create_attempted_at) return Resolve::NotFound;
    auto attempted = parse_ticktick_time_ms(*row.create_attempted_at);
    if (!attempted) return std::unexpected(std::string("创建尝试时间无效"));
    // A fresh attempt may not show up in the lists yet. After 40 seconds the difference is 40000
    // and the answer is TooEarly; from exactly 60000 milliseconds on, the lookup goes ahead.
    if (core::unix_millis(c.s->clock->now()) - *attempted < 60'000) return Resolve::TooEarly;
    // Fetched on first need and shared by the other pending links of the round. The completed
    // tasks are added to the project's list so that a task ticked off in the meantime can still be
    // matched.
    if (!c.lookup) {
        auto open = list_case_project_tasks(c.at, c.binding.remote_project_id);
        if (!open) {
            c.lookup = std::unexpected(open.error());
        } else {
            // The window ends a day after now, which leaves room for clock differences between the
            // two sides.
            auto done = list_completed_tasks(c.at, c.binding.remote_project_id, c.lookup_window_start,
                                             core::format_rfc3339(c.s->clock->now() + std::chrono::seconds(86400)));
            if (!done) {
                c.lookup = std::unexpected(done.error());
            } else {
                std::vector<RemoteTask> all = std::move(open->tasks);
                all.insert(all.end(), done->begin(), done->end());
                c.lookup = std::move(all);
            }
        }
    }
    if (!*c.lookup) return std::unexpected(c.lookup->error());
    for (const auto& task : **c.lookup) {
        if (!remote_task_has_marker(task, row.create_marker)) continue;
        // An unreadable due date is passed as null and leaves base_due as it was. If that is
        // empty, the planner sees a mismatch next time and sends the due date again.
        auto due = ticktick_local_date(task.due_date, task.time_zone);
        auto r = mark_synced(c, row.reminder_id, task.id, due ? *due : OptText{}, "open");
        if (!r) return std::unexpected(r.error());
        return Resolve::Linked;
    }
    return Resolve::NotFound;
}

// Carries out one planned action. For changes to an existing task the remote call comes first and
// the link row after it, so a failed call leaves the row untouched and the next round plans the
// step again. Create works the other way round and announces itself in the row beforehand.
Result run_action(RoundContext& c, const ReminderSyncAction& a) {
    using K = ReminderSyncAction::Kind;
    switch (a.kind) {
        case K::Create: {
            const ReminderPushSource& src = *a.source;
            std::string marker;
            auto it = c.links.find(src.reminder_id);
            // A link not in the snapshot gets a fresh marker and a pending row. INSERT OR IGNORE
            // lets an existing row stand; the stamping update below then shows whether a pending
            // row of this binding is really there.
            if (it == c.links.end()) {
                marker = core::new_uuid_v4();
                const std::string now = now_text(c);
                auto r = write(c,
                               "INSERT OR IGNORE INTO ticktick_reminder_links\n"
                               "             (reminder_id, data_space_id, case_file_id, binding_id, create_marker, "
                               "state, created_at, updated_at)\n"
                               "             VALUES (?, ?, ?, ?, ?, 'pending_create', ?, ?)",
                               src.reminder_id, c.binding.data_space_id, src.case_file_id, c.binding.id, marker, now,
                               now);
                if (!r) return std::unexpected(r.error());
            } else if (it->second.create_attempted_at) {
                auto resolved = resolve_pending(c, it->second);
                if (!resolved) return std::unexpected(resolved.error());
                // Linked means the earlier request did succeed, and TooEarly means wait. Only
                // NotFound leads to a second request, which carries the same marker, so whichever
                // request took effect can be recognized.
                if (*resolved != Resolve::NotFound) return {};
                marker = it->second.create_marker;
            } else {
                marker = it->second.create_marker;
            }
            const std::string now = now_text(c);
            // The attempt time must be stored before the request goes out. If the process stops
            // between the two, the next round sees the time and searches for the marker instead of
            // creating blindly.
            auto stamped = write(c,
                                 "UPDATE ticktick_reminder_links SET create_attempted_at = ?, updated_at = ?\n"
                                 "             WHERE reminder_id = ? AND data_space_id = ? AND binding_id = ? AND "
                                 "state = 'pending_create'",
                                 now, now, src.reminder_id, c.binding.data_space_id, c.binding.id);
            if (!stamped) return std::unexpected(stamped.error());
            // Zero changed rows means the link is not pending under this binding, so no task is
            // sent for it.
            if (*stamped != 1) return std::unexpected(std::string("同步链接状态已变化，本条等下一轮"));
            // The marker line travels in the task's text, where resolve_pending can later
            // recognize it.
            CaseTaskDraft draft{c.binding.remote_project_id, reminder_task_title(src), case_marker_line(marker),
                                {std::string(kCaseTaskTag)}, "Asia/Shanghai", src.due_local_date, 0};
            auto created = create_case_task(c.at, draft);
            if (!created) return std::unexpected(created.error());
            return mark_synced(c, src.reminder_id, created->id, src.due_local_date, "open");
        }
        case K::UpdateDue:
        case K::Reopen: {
            auto task = link_task_id(c, a.reminder_id);
            if (!task) return std::unexpected(task.error());
            const bool reopen = a.kind == K::Reopen;
            // Reopen sends status 0 together with the due date; UpdateDue leaves the status out,
            // so the remote one is not part of the patch.
            auto r = merge_update_task(c.at, c.binding.remote_project_id, *task,
                                       TaskPatch{reopen ? std::optional<std::int64_t>(0) : std::nullopt, a.due, false});
            if (!r) return std::unexpected(r.error());
            // A missing task is no error: the link is detached and the round goes on.
            if (*r == MergeUpdateOutcome::Missing) return detach(c, a.reminder_id);
            std::string status = "open";
            if (!reopen) {
                auto row = find_link(c, a.reminder_id);
                if (!row) return std::unexpected(row.error());
                // mark_synced overwrites the status, so a plain date change has to hand back the
                // recorded one. A link without one is taken as open.
                status = (*row)->base_status.value_or("open");
            }
            return mark_synced(c, a.reminder_id, std::nullopt, a.due, status);
        }
        case K::Complete: {
            auto task = link_task_id(c, a.reminder_id);
            if (!task) return std::unexpected(task.error());
            // The task is read first, so that one already closed remotely gets no further request
            // and just has its link brought up to date.
            auto found = get_task(c.at, c.binding.remote_project_id, *task);
            if (!found) return std::unexpected(found.error());
            if (!*found) return detach(c, a.reminder_id);
            if ((*found)->status == 0) {
                if (auto done = complete_case_task(c.at, c.binding.remote_project_id, *task); !done) {
                    return std::unexpected(done.error());
                }
            }
            return mark_synced(c, a.reminder_id, std::nullopt, std::nullopt, "completed");
        }
        case K::Cancel: {
            auto task = link_task_id(c, a.reminder_id);
            if (!task) return std::unexpected(task.error());
            // Status -1 is TickTick's cancelled; the task itself is kept rather than deleted.
            auto r = merge_update_task(c.at, c.binding.remote_project_id, *task, TaskPatch{-1, std::nullopt, true});
            if (!r) return std::unexpected(r.error());
            if (*r == MergeUpdateOutcome::Missing) return detach(c, a.reminder_id);
            return mark_synced(c, a.reminder_id, std::nullopt, std::nullopt, "cancelled");
        }
        case K::SetRetiredRounds: {
            // Local bookkeeping without a remote call: the count has to survive between rounds for
            // the grace period to work.
            auto r = write(c,
                           "UPDATE ticktick_reminder_links SET retired_rounds = ?, updated_at = ?\n"
                           "             WHERE reminder_id = ? AND data_space_id = ? AND binding_id = ? AND state = "
                           "'synced'",
                           a.count, now_text(c), a.reminder_id, c.binding.data_space_id, c.binding.id);
            if (!r) return std::unexpected(r.error());
            return {};
        }
        case K::DropPending: return delete_pending(c, a.reminder_id);
        case K::ResolvePending: {
            // Here the source is gone or no longer creatable. A task that is found is linked
            // first, and a later round can then complete or cancel it; one that is not found takes
            // the pending row with it.
            auto row = find_link(c, a.reminder_id);
            if (!row) return std::unexpected(row.error());
            auto resolved = resolve_pending(c, **row);
            if (!resolved) return std::unexpected(resolved.error());
            if (*resolved != Resolve::NotFound) return {};
            return delete_pending(c, a.reminder_id);
        }
    }
    return {};
}

// Indexes the links by reminder id and fixes where the search for completed tasks begins. The
// lookup stays empty until a pending link needs it.
RoundContext build_round_context(const TickTickServices& s, db::Pool& pool, const ReminderBinding& binding,
                                 const TickTickEndpoint& at, const std::vector<ReminderLinkRow>& rows) {
    RoundContext c{&s, &pool, binding, at, {}, {}, std::nullopt};
    std::optional<core::SystemTime> earliest;
    for (const auto& row : rows) {
        c.links.emplace(row.reminder_id, row);
        if (row.state != "pending_create" || !row.create_attempted_at) continue;
        if (auto t = core::parse_rfc3339(*row.create_attempted_at); t && (!earliest || *t < *earliest)) earliest = *t;
    }
    // Starts one day before the earliest open attempt. Attempts on 3 May at 10:00 and on 5 May
    // give 2 May at 10:00, so one fetch covers both; without attempts it is a day before now.
    c.lookup_window_start = core::format_rfc3339(earliest.value_or(s.clock->now()) - std::chrono::seconds(86400));
    return c;
}

// ---- the round

Result run_reminder_sync_round(const TickTickServices& s) {
    // Both callers hold reminder_sync_lock around this, which keeps two rounds from creating the
    // same tasks side by side.
    if (s.database == nullptr) return std::unexpected(std::string("案件数据库不可用"));
    if (!s.setup.installation_id) return std::unexpected(std::string("设备身份不可用"));
    db::Pool& pool = s.database->pool();
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(std::string("读取数据空间失败"));
    auto binding = read_active_reminder_binding(s, pool, *space);
    if (!binding) return std::unexpected(binding.error());
    // Another installation owning the binding is a quiet success: a single device pushes, and the
    // others leave the tasks alone.
    if (!*binding || (*binding)->owner_installation_id != *s.setup.installation_id) return {};
    std::optional<TickTickState> state;
    {
        // The store lock covers just the load, so other users of the store do not wait for the
        // network calls that follow.
        auto guard = lock_ticktick_store();
        auto loaded = load_ticktick_state(s.store);
        if (!loaded) return std::unexpected(loaded.error());
        state = std::move(*loaded);
    }
    if (!state->tokens.access_token || state->tokens.access_token->empty()) {
        return std::unexpected(std::string("请先连接滴答清单"));
    }
    // Both addresses go through open_api_url, so spellings it maps to the same result count as
    // equal. A real difference stops the round, because the stored project and task ids belong to
    // the service they were created on.
    if (open_api_url(state->config.api_base, "") != open_api_url((*binding)->api_base, "")) {
        return std::unexpected(std::string("滴答账号服务地址与绑定不一致"));
    }
    const TickTickEndpoint at{state->config.api_base, *state->tokens.access_token};
    const core::SystemTime now = s.clock->now();
    // Needed before collecting, since the links decide under which key a hearing is listed.
    auto links = read_binding_links(s, pool, **binding);
    if (!links) return std::unexpected(links.error());
    auto collected = collect_reminder_sources(s, *s.database, (*binding)->data_space_id, *links, now);
    // A busy database skips this round without an error; nothing has been sent or changed in the
    // links by then.
    if (collected.kind == CollectKind::Busy) return {};
    if (collected.kind == CollectKind::Failed) return std::unexpected(collected.error);
    const auto views = build_reminder_link_views(*links, collected.set);
    const auto plan = plan_reminder_sync(today_in_shanghai(now), collected.set.sources, views,
                                         collected.set.held_case_ids, collected.set.excluded_case_ids);
    RoundContext context = build_round_context(s, pool, **binding, at, *links);
    std::vector<std::string> errors;
    // One failing action does not hold up the rest. The fifth error ends the loop, so an outage
    // does not run through the whole plan.
    for (const auto& action : plan) {
        if (auto r = run_action(context, action); !r) {
            if (s.log) s.log("[ticktick-reminder] 同步单条失败");
            errors.push_back(r.error());
            if (errors.size() >= 5) break;
        }
    }
    if (errors.empty()) return {};
    // Reports how many actions failed but quotes the first error only: with three failures the
    // text starts with 3 and ends with the message of the earliest.
    return std::unexpected(std::to_string(errors.size()) + " 条开庭与期限同步失败：" + errors.front());
}

// Called after each round, successful or not. Success clears the earlier error, so the status
// shows the latest outcome rather than an old failure.
void mark_finished(const TickTickServices& s, const Result& r) {
    auto& slot = slots();
    std::lock_guard lock(slot.mu);
    slot.finished_at = s.clock->steady_now();
    slot.last_error = r ? OptText{} : OptText(r.error());
}

struct Scope {
    db::V5Database* database;
    std::string space;
};
// Common start of the status, preview and enable calls: without a database or a resolvable data
// space they end here with an error.
std::expected<Scope, std::string> resolve_reminder_sync_scope(const TickTickServices& s) {
    if (s.database == nullptr) return std::unexpected(std::string("案件数据库尚未就绪"));
    auto space = db::resolve_host_data_space(s.database->pool());
    if (!space) return std::unexpected(space.error());
    return Scope{s.database, *space};
}

}  // namespace

// Shortens feed titles for use as task titles. A schedule event "下一开庭 · 三号庭" becomes "开庭 · 三号庭",
// and a preservation measure "续封 · 律师确认" becomes "续封". An appeal deadline gets a fixed text
// whatever its title, and other kinds are merely trimmed.
std::string reminder_source_title(std::string_view kind, std::string_view title) {
    const std::string_view trimmed = core::trim_unicode_whitespace(title);
    if (kind == "appeal_deadline") return "上诉期届满";
    if (kind == "schedule_event" && trimmed.starts_with("下一开庭")) {
        return "开庭" + std::string(trimmed.substr(std::string_view("下一开庭").size()));
    }
    constexpr std::string_view kConfirmed = " · 律师确认";
    if (kind == "preservation_measure" && trimmed.ends_with(kConfirmed)) {
        return std::string(trimmed.substr(0, trimmed.size() - kConfirmed.size()));
    }
    return std::string(trimmed);
}

// Used for both the created task and the preview, so the user sees the very title that will be
// sent.
std::string reminder_task_title(const ReminderPushSource& source) {
    return case_task_title(case_short_name(source.case_title), source.title);
}

// Joins each link with the state of its feed row, so the planner needs no database. Order and
// number of the rows are kept.
std::vector<ReminderLinkView> build_reminder_link_views(const std::vector<ReminderLinkRow>& rows,
                                                        const ReminderPushSourceSet& set) {
    std::vector<ReminderLinkView> views;
    for (const auto& row : rows) {
        ReminderLinkView v;
        v.reminder_id = row.reminder_id;
        v.case_file_id = row.case_file_id;
        v.state = row.state;
        v.base_due = row.base_due;
        v.base_status = row.base_status;
        v.retired_rounds = row.retired_rounds;
        v.create_attempted = row.create_attempted_at.has_value();
        // Such a key has no feed row of its own. The feed state matters only once the source is
        // missing, and then the hearing counts as retired, with the last pushed due date standing
        // in for the date it had.
        if (row.reminder_id.starts_with(kScheduleKeyPrefix)) {
            v.feed_state = ReminderFeedStateKind::Retired;
            v.retired_date = row.base_due.value_or("");
            v.grace_on_retire = true;
            v.from_schedule_event = true;
        } else if (auto it = set.feed_rows.find(row.reminder_id); it == set.feed_rows.end()) {
            // The feed row has vanished, so nothing tells whether the matter was finished or
            // withdrawn. The planner leaves a synced task alone in this state.
            v.feed_state = ReminderFeedStateKind::Other;
            v.grace_on_retire = true;
        } else {
            const auto& f = it->second;
            if (f.status == "active") {
                v.feed_state = ReminderFeedStateKind::Active;
            } else if (f.status == "completed") {
                v.feed_state = ReminderFeedStateKind::Completed;
            } else if (f.status == "retired") {
                v.feed_state = ReminderFeedStateKind::Retired;
                v.retired_date = f.due_local_date;
            }
            // A retired work item or calendar entry is closed at once. The other kinds get a round
            // of grace first, as they may return in the next one.
            v.grace_on_retire = f.source_kind != "work_item" && f.source_kind != "manual_calendar";
            v.from_schedule_event = f.source_kind == "schedule_event";
        }
        views.push_back(std::move(v));
    }
    return views;
}

// Compares what should exist with what is linked and returns the steps between them, without
// touching database or network. The first pass goes through the sources and creates, moves or
// reopens; the second handles links whose source is gone. Links in excluded cases are skipped in
// both, and so are detached ones.
std::vector<ReminderSyncAction> plan_reminder_sync(std::string_view today, const std::vector<ReminderPushSource>& sources,
                                                   const std::vector<ReminderLinkView>& views,
                                                   const std::set<std::string>& held,
                                                   const std::set<std::string>& excluded) {
    using K = ReminderSyncAction::Kind;
    // Holds pointers into views, which therefore must not change while the plan is built.
    std::map<std::string, const ReminderLinkView*> by_id;
    for (const auto& v : views) {
        if (!excluded.contains(v.case_file_id)) by_id.emplace(v.reminder_id, &v);
    }
    std::set<std::string> source_ids;
    for (const auto& src : sources) source_ids.insert(src.reminder_id);
    std::vector<ReminderSyncAction> plan;
    // The returned reference is good until the next add, so the extra field is set in the same
    // statement.
    auto add = [&](K kind, const std::string& id) -> ReminderSyncAction& {
        plan.push_back(ReminderSyncAction{kind, id, std::nullopt, {}, 0});
        return plan.back();
    };
    for (const auto& src : sources) {
        if (excluded.contains(src.case_file_id)) continue;
        // This limits creation alone. A linked task whose new date is past or beyond the window is
        // still updated.
        const bool creatable = src.in_window && not_in_past(src.due_local_date, today);
        auto it = by_id.find(src.reminder_id);
        if (it == by_id.end()) {
            if (creatable) add(K::Create, src.reminder_id).source = src;
            continue;
        }
        const ReminderLinkView& v = *it->second;
        if (v.state == "synced") {
            if (v.base_status == "completed" || v.base_status == "cancelled") {
                // The base status is what this side last recorded. If it is closed and the source
                // is back, the task is opened again with the current due date.
                add(K::Reopen, src.reminder_id).due = src.due_local_date;
            } else if (v.base_due && *v.base_due == src.due_local_date) {
                // The date already matches, so nothing is sent; a source that returned during its
                // grace round just has the count cleared.
                if (v.retired_rounds != 0) add(K::SetRetiredRounds, src.reminder_id).count = 0;
            } else {
                // Also reached when no base due is recorded, which brings such a link into line.
                add(K::UpdateDue, src.reminder_id).due = src.due_local_date;
            }
        } else if (v.state == "pending_create") {
            if (creatable) {
                // Planned again even after an attempt; run_action looks for the earlier task
                // before it sends another request.
                add(K::Create, src.reminder_id).source = src;
            } else {
                // Without an attempt there can be no remote task and the row may simply go. With
                // one, the remote side has to be searched first.
                add(v.create_attempted ? K::ResolvePending : K::DropPending, src.reminder_id);
            }
        }
    }
    for (const auto& v : views) {
        if (source_ids.contains(v.reminder_id) || excluded.contains(v.case_file_id)) continue;
        if (v.state == "pending_create") {
            add(v.create_attempted ? K::ResolvePending : K::DropPending, v.reminder_id);
        } else if (v.state == "synced" && v.base_status == "open") {
            // Only links last recorded as open get here, so a completed or cancelled task is not
            // closed a second time.
            switch (v.feed_state) {
                case ReminderFeedStateKind::Active:
                    // Still active in the feed but filtered from the sources: the task stays, and
                    // a started grace count is cleared.
                    if (v.retired_rounds != 0) add(K::SetRetiredRounds, v.reminder_id).count = 0;
                    break;
                case ReminderFeedStateKind::Completed: add(K::Complete, v.reminder_id); break;
                case ReminderFeedStateKind::Retired: {
                    const bool past = is_date_text(v.retired_date) && v.retired_date < today;
                    // The order of these tests matters. A date before today means the event has
                    // taken place, so the task is completed rather than cancelled. After that a
                    // held case blocks any step for a schedule event, and the countdown starts
                    // only when neither applies. An unreadable date does not count as past.
                    if (!v.grace_on_retire || past) {
                        add(K::Complete, v.reminder_id);
                    } else if (v.from_schedule_event && held.contains(v.case_file_id)) {
                    } else if (v.retired_rounds + 1 <= 1) {
                        // The first round without the source raises the count from 0 to 1 and
                        // leaves the task open. In the next one 1 + 1 exceeds the limit and the
                        // task is cancelled, so a source missing for a single round does no harm.
                        add(K::SetRetiredRounds, v.reminder_id).count = v.retired_rounds + 1;
                    } else {
                        add(K::Cancel, v.reminder_id);
                    }
                    break;
                }
                case ReminderFeedStateKind::Other: break;
            }
        }
    }
    return plan;
}

// Waits for a running round to end and then runs its own; the token cannot be cancelled, so the
// wait has no early way out. The outcome is recorded while the lock is still held, which keeps the
// records in the order of the rounds.
std::expected<void, std::string> run_reminder_sync(const TickTickServices& s) {
    auto guard = std::move(*reminder_sync_lock().lock(core::CancelToken::never()));
    auto result = run_reminder_sync_round(s);
    mark_finished(s, result);
    if (!result && s.log) s.log("[ticktick] 开庭与期限同步失败");
    return result;
}

// For callers that must not wait: it gives up when a round or the enabling step holds the lock, or
// when the last round ended less than five seconds ago. The result is available through
// last_reminder_sync_error.
void run_reminder_sync_if_idle(const TickTickServices& s) {
    auto guard = reminder_sync_lock().try_lock();
    if (!guard) return;
    {
        // The inner scope must close before the round, because mark_finished locks the same
        // non-recursive mutex.
        auto& slot = slots();
        std::lock_guard lock(slot.mu);
        if (slot.finished_at && s.clock->steady_now() - *slot.finished_at < std::chrono::seconds(5)) return;
    }
    auto result = run_reminder_sync_round(s);
    mark_finished(s, result);
    if (!result && s.log) s.log("[ticktick] 开庭与期限同步失败");
}

OptText last_reminder_sync_error() {
    auto& slot = slots();
    std::lock_guard lock(slot.mu);
    return slot.last_error;
}

// Clears the text but not the finish time, so the five-second gap still counts from the last
// round.
void clear_last_reminder_sync_error() {
    auto& slot = slots();
    std::lock_guard lock(slot.mu);
    slot.last_error.reset();
}

// Reads the local state without contacting the service. With no active binding it reports enabled
// as false, no project name and no sync time; the last error is given in either case.
ActionResult reminder_sync_status(const TickTickServices& s) {
    auto scope = resolve_reminder_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    auto binding = read_active_reminder_binding(s, scope->database->pool(), scope->space);
    if (!binding) return std::unexpected(binding.error());
    Json last_sync = nullptr;
    // Stays true while no binding exists, since no other device owns the sync then.
    bool owner = true;
    if (*binding) {
        auto fail = [&](const db::DbError& e) -> ActionResult {
            return std::unexpected(reminder_sync_step_error(s, "读取同步状态", e));
        };
        auto conn = scope->database->pool().acquire();
        if (!conn) return fail(conn.error());
        auto st = conn->get().prepare(
            "SELECT MAX(last_synced_at) FROM ticktick_reminder_links WHERE data_space_id = ? AND binding_id = ?");
        if (!st) return fail(st.error());
        if (auto b = st->bind(1, scope->space); !b) return fail(b.error());
        if (auto b = st->bind(2, (*binding)->id); !b) return fail(b.error());
        auto row = st->step();
        if (!row) return fail(row.error());
        // MAX over no links still yields one row, holding null; lastSyncAt then remains null.
        if (*row) {
            if (auto t = st->column_optional_text(0)) last_sync = *t;
        }
        auto installation = current_installation_id(s);
        if (!installation) return std::unexpected(installation.error());
        owner = *installation == (*binding)->owner_installation_id;
    }
    const auto error = last_reminder_sync_error();
    return Json{{"enabled", binding->has_value()},
                {"projectName", *binding ? Json(std::string(kReminderProjectName)) : Json(nullptr)},
                {"isOwnerDevice", owner},
                {"lastSyncAt", last_sync},
                {"lastError", error ? Json(*error) : Json(nullptr)}};
}

ActionResult reminder_sync_preview(const TickTickServices& s) {
    auto scope = resolve_reminder_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    const core::SystemTime now = s.clock->now();
    // Takes the links of all bindings in the data space, not of one, because the preview needs no
    // active binding.
    auto links = read_rows<ReminderLinkRow>(s, scope->database->pool(),
                                            "SELECT " + std::string(kLinkColumns) +
                                                " FROM ticktick_reminder_links\n"
                                                "         WHERE data_space_id = ? ORDER BY created_at, reminder_id",
                                            {scope->space}, decode_link);
    if (!links) return std::unexpected(links.error());
    auto collected = collect_reminder_sources(s, *scope->database, scope->space, *links, now);
    if (collected.kind == CollectKind::Busy) return std::unexpected(std::string("数据库正忙，请稍后再试"));
    if (collected.kind == CollectKind::Failed) return std::unexpected(collected.error);
    const auto views = build_reminder_link_views(*links, collected.set);
    const auto plan = plan_reminder_sync(today_in_shanghai(now), collected.set.sources, views,
                                         collected.set.held_case_ids, collected.set.excluded_case_ids);
    std::int64_t count = 0;
    Json items = Json::array();
    for (const auto& action : plan) {
        if (action.kind != ReminderSyncAction::Kind::Create) continue;
        // Counts every planned creation but lists the first 20: with 35 of them, count is 35 and
        // items has 20 entries.
        if (++count <= 20) {
            items.push_back(Json{{"title", reminder_task_title(*action.source)},
                                 {"dueDate", action.source->due_local_date}});
        }
    }
    return Json{{"count", count}, {"items", items}};
}

// Turns sync on for this installation: it picks or makes the remote project, stores the binding,
// moves older links to it and runs a first round. The block below ends before that round, which
// takes the same lock itself.
ActionResult enable_reminder_sync(const TickTickServices& s) {
    auto scope = resolve_reminder_sync_scope(s);
    if (!scope) return std::unexpected(scope.error());
    {
        auto guard = std::move(*reminder_sync_lock().lock(core::CancelToken::never()));
        db::Pool& pool = scope->database->pool();
        auto active = read_active_reminder_binding(s, pool, scope->space);
        if (!active) return std::unexpected(active.error());
        // Checked under the lock, so of two enabling calls in this process the second finds the
        // binding of the first.
        if (*active) return std::unexpected(std::string("开庭与期限同步已开启"));
        TickTickEndpoint at;
        {
            // Address and token are copied out under the store lock, and the requests below run
            // without it.
            auto store_guard = lock_ticktick_store();
            auto state = load_ticktick_state(s.store);
            if (!state) return std::unexpected(state.error());
            auto token = require_access_token(*state);
            if (!token) return std::unexpected(token.error());
            at = TickTickEndpoint{state->config.api_base, *token};
        }
        auto step = [&](std::string_view label, const db::DbError& e) -> ActionResult {
            return std::unexpected(reminder_sync_step_error(s, label, e));
        };
        // The newest binding for this service address, of whatever state. An active one has been
        // ruled out above, so this is one that was switched off.
        std::optional<std::pair<std::string, std::string>> earlier;
        {
            auto conn = pool.acquire();
            if (!conn) return step("读取同步设置", conn.error());
            auto st = conn->get().prepare(
                "SELECT id, remote_project_id FROM ticktick_reminder_sync_bindings\n"
                "             WHERE data_space_id = ? AND api_base = ? ORDER BY created_at DESC LIMIT 1");
            if (!st) return step("读取同步设置", st.error());
            if (auto b = st->bind(1, scope->space); !b) return step("读取同步设置", b.error());
            if (auto b = st->bind(2, at.api_base); !b) return step("读取同步设置", b.error());
            auto row = st->step();
            if (!row) return step("读取同步设置", row.error());
            if (*row) earlier = std::pair{st->column_text(0), st->column_text(1)};
        }
        bool reuse = false;
        if (earlier) {
            auto listed = list_projects_for_binding(at);
            if (!listed) return std::unexpected(listed.error());
            // Taken up again only if its project is still listed remotely; a project deleted there
            // leads to a new binding.
            reuse = std::any_of(listed->begin(), listed->end(),
                                [&](const RemoteProject& p) { return p.id == earlier->second; });
        }
        auto installation = current_installation_id(s);
        if (!installation) return std::unexpected(installation.error());
        const std::string now = core::now_rfc3339(*s.clock);
        std::string binding_id, project_id;
        if (reuse) {
            binding_id = earlier->first;
            project_id = earlier->second;
        } else {
            binding_id = core::new_uuid_v4();
            auto listed = list_projects_for_binding(at);
            if (!listed) return std::unexpected(listed.error());
            // A project that already has the agreed name is adopted, and the first match wins.
            // This also picks up one made by an earlier try that failed before its binding was
            // stored.
            auto named = std::find_if(listed->begin(), listed->end(),
                                      [](const RemoteProject& p) { return p.name == kReminderProjectName; });
            if (named != listed->end()) {
                project_id = named->id;
            } else {
                auto made = create_project(at, std::string(kReminderProjectName));
                if (!made) return std::unexpected(made.error());
                project_id = made->id;
            }
        }
        // The remote requests are finished by now, so the write lock is not held across the
        // network, and a failed request leaves the tables as they were.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return step("开启同步", txn.error());
        auto& conn = txn->conn();
        // Reuse keeps the binding's id, so links already under it keep their tasks and dates. In
        // both cases ownership goes to this installation.
        auto bound = reuse ? conn.execute("UPDATE ticktick_reminder_sync_bindings SET state = 'active', "
                                          "owner_installation_id = ?, updated_at = ? WHERE id = ?",
                                          *installation, now, binding_id)
                           : conn.execute("INSERT INTO ticktick_reminder_sync_bindings(id, data_space_id, api_base, "
                                          "remote_project_id, owner_installation_id, state, created_at, updated_at) "
                                          "VALUES(?, ?, ?, ?, ?, 'active', ?, ?)",
                                          binding_id, scope->space, at.api_base, project_id, *installation, now, now);
        if (!bound) return step("开启同步", bound.error());
        // Links of every other binding come along and get new tasks here.
        if (auto r = conn.execute(
                "UPDATE ticktick_reminder_links SET binding_id = ?, remote_task_id = NULL, create_marker = "
                "lower(hex(randomblob(16))), state = 'pending_create', create_attempted_at = NULL, base_due = NULL, "
                "base_status = NULL, retired_rounds = 0, last_synced_at = NULL, updated_at = ? WHERE data_space_id = "
                "? AND binding_id != ?",
                binding_id, now, scope->space, binding_id);
            !r) {
            return step("接回旧链接", r.error());
        }
        // Binding and moved links take effect together. The moved ones have a new marker and no
        // attempt time, so the coming round can create their tasks without searching for old ones.
        if (auto r = txn->commit(); !r) return step("开启同步", r.error());
    }
    // The binding is already committed, so an error from this first round is reported while sync
    // stays enabled.
    auto round = run_reminder_sync(s);
    if (!round) return std::unexpected(round.error());
    return Json{{"ok", true}};
}

}  // namespace qm::ticktick
