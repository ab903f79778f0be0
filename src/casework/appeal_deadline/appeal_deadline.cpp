/*
 * Works out the day on which a fifteen-day appeal period ends and keeps it as one row per case,
 * for the commands and for the agent's tool. A receipt date is parsed, compared with today at
 * UTC+08:00, moved on fifteen days and then to the next working day; the 2026 tables adjust that
 * year, and other years know weekends alone. Recording settles the dates first, then checks the
 * case, writes the row and reads it back in one transaction, and sends its event after the commit.
 * Views recompute the due date from the stored receipt date, while the open list returns the
 * stored one.
 */
#include "casework/appeal_deadline/appeal_deadline.h"

#include <array>
#include <cstdio>
#include <utility>

#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/db/named_text.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::appeal_deadline {

using core::Json;
using namespace std::chrono;

namespace {

// ---------------------------------------------------------------------------
// The 2026 calendar: holidays and make-up working days as (month, first, last).

struct DayRun {
    // Both ends count, and a run stays within one month, so a holiday across a month end needs two
    // entries. The year is not kept here; is_appeal_working_day() checks it first.
    unsigned month, first, last;
};
// Weekend days inside a holiday belong to its run: {2, 15, 23} covers nine days in a row.
constexpr std::array<DayRun, 7> kHolidays2026{{
    {1, 1, 3}, {2, 15, 23}, {4, 4, 6}, {5, 1, 5}, {6, 19, 21}, {9, 25, 27}, {10, 1, 7},
}};
// Weekend days that count as working days, such as Sunday 4 January. This table is asked before
// the holidays, so a date put in both would count as a working day.
constexpr std::array<DayRun, 6> kMakeUpDays2026{{
    {1, 4, 4}, {2, 14, 14}, {2, 28, 28}, {5, 9, 9}, {9, 20, 20}, {10, 10, 10},
}};

template <std::size_t N>
bool listed(const std::array<DayRun, N>& runs, CalendarDate d) {
    const unsigned m = static_cast<unsigned>(d.month()), day = static_cast<unsigned>(d.day());
    for (const DayRun& r : runs)
        if (r.month == m && day >= r.first && day <= r.last) return true;
    return false;
}

bool is_weekday(CalendarDate d) {
    const weekday w{sys_days{d}};
    return w != Saturday && w != Sunday;
}

// Digits only, 1 to `max` of them.
std::optional<unsigned> number(std::string_view s, std::size_t max) {
    // The length limit also keeps the sum from overflowing: four digits reach 9999 at most.
    // Refusing empty text catches the missing year of "-2026-03-02".
    if (s.empty() || s.size() > max) return std::nullopt;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}


// ---------------------------------------------------------------------------
// Storage

constexpr const char* kSupportsSql = R"SQL(
SELECT EXISTS (
  SELECT 1 FROM case_files c
  WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL
    AND c.primary_classification = 'civil_commercial'
    AND COALESCE((
      SELECT CASE WHEN p.domain = 'civil' AND p.procedure_type_id = 'trial_first' THEN 1 ELSE 0 END
      FROM case_focus_events f
      JOIN procedures p ON p.id = f.procedure_id AND p.data_space_id = f.data_space_id
                       AND p.case_file_id = f.case_file_id
      WHERE f.case_file_id = c.id AND f.data_space_id = c.data_space_id
      ORDER BY f.result_revision DESC, f.created_at DESC, f.id DESC LIMIT 1), 1) = 1
    AND (
      NOT EXISTS (SELECT 1 FROM procedures p WHERE p.case_file_id = c.id AND p.data_space_id = c.data_space_id)
      OR EXISTS (
        SELECT 1 FROM procedures p
        WHERE p.case_file_id = c.id AND p.data_space_id = c.data_space_id
          AND p.domain = 'civil' AND p.procedure_type_id = 'trial_first'
          AND COALESCE((
            SELECT e.state FROM domain_object_status_events e
            WHERE e.object_type = 'procedure' AND e.object_id = p.id
              AND e.data_space_id = p.data_space_id AND e.case_file_id = p.case_file_id
            ORDER BY e.result_revision DESC, e.created_at DESC, e.id DESC LIMIT 1), 'active') = 'active')))
)SQL";

// Asked after kSupportsSql has said no, to tell a case of the wrong kind from an archived or
// unknown one.
constexpr const char* kActiveCaseSql =
    "SELECT EXISTS (SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL)";

// A second recording for a case takes the conflict branch: id and created_at stay as first
// written, the other values are replaced, and a status such as 'completed' goes back to 'open'.
// The conflict target needs a unique index over data_space_id and case_file_id.
constexpr const char* kUpsertSql = R"SQL(
INSERT INTO case_appeal_deadlines
  (id, data_space_id, case_file_id, received_on, due_on, timezone, status, recorded_by, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open', ?7, ?8, ?8)
ON CONFLICT (data_space_id, case_file_id) DO UPDATE SET
  received_on = excluded.received_on, due_on = excluded.due_on, timezone = excluded.timezone,
  recorded_by = excluded.recorded_by, updated_at = excluded.updated_at, status = 'open'
)SQL";

// read_row() reads these columns by position, so their order matters. The data space is ?1 here
// and the case ?2, the reverse of the two existence queries.
constexpr const char* kRowSql =
    "SELECT id, case_file_id, received_on, due_on, timezone, status, recorded_by FROM case_appeal_deadlines "
    "WHERE data_space_id = ?1 AND case_file_id = ?2 LIMIT 1";

// due_on sorts correctly as text because it is written zero-padded, year first; id settles ties.
// The join leaves out rows whose case is archived, even while their own status is 'open'.
constexpr const char* kOpenSql = R"SQL(
SELECT d.id, d.case_file_id, c.title AS case_title, d.received_on, d.due_on, d.timezone
FROM case_appeal_deadlines d
JOIN case_files c ON c.id = d.case_file_id AND c.data_space_id = d.data_space_id AND c.archived_at IS NULL
WHERE d.data_space_id = ?1 AND d.status = 'open'
ORDER BY d.due_on, d.id
)SQL";

// Runs a query that selects a single EXISTS value. The case is bound as ?1 and the data space as
// ?2, so the sql passed in must number them that way.
AppealResult<bool> exists(db::Connection& conn, const char* sql, std::string_view data_space_id,
                          std::string_view case_id) {
    auto st = conn.query(sql, case_id, data_space_id);
    if (!st) return std::unexpected(AppealDeadlineError::from_db(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(AppealDeadlineError::from_db(row.error()));
    return *row && st->column_int64(0) == 1;
}

// The row of the case, or none.
AppealResult<std::optional<AppealDeadlineRow>> read_row(db::Connection& conn, std::string_view data_space_id,
                                                        std::string_view case_id) {
    auto st = conn.query(kRowSql, data_space_id, case_id);
    if (!st) return std::unexpected(AppealDeadlineError::from_db(st.error()));
    auto step = st->step();
    if (!step) return std::unexpected(AppealDeadlineError::from_db(step.error()));
    if (!*step) return std::optional<AppealDeadlineRow>();
    AppealDeadlineRow row;
    // In the column order of kRowSql; a column added there needs an entry here and a higher loop
    // bound.
    std::string* fields[] = {&row.id,       &row.case_file_id, &row.received_on, &row.due_on,
                             &row.timezone, &row.status,       &row.recorded_by};
    for (int i = 0; i < 7; ++i) {
        auto v = st->get<std::string>(i);
        if (!v) return std::unexpected(AppealDeadlineError::from_db(v.error()));
        *fields[i] = std::move(*v);
    }
    return std::optional<AppealDeadlineRow>(std::move(row));
}

// Returns a reference, so a clock set in the options must outlive their use; the tool keeps its
// options as long as it lives.
const core::Clock& clock_of(const AppealRecordOptions& options) {
    return options.clock ? *options.clock : core::system_clock_instance();
}

}  // namespace

// ---------------------------------------------------------------------------
// The rule

std::string AppealDeadlineError::text() const {
    switch (kind) {
        case Kind::InvalidReceivedOn: return "收文日期无效，请填写 YYYY-MM-DD";
        case Kind::ReceivedOnInFuture: return "收文日期不能晚于今天";
        case Kind::CaseNotFound: return "案件不存在或已归档";
        // The number of days is spelled out in this text and has to follow kAppealPeriodDays.
        case Kind::UnsupportedCase: return "当前只支持民事一审判决书的十五日上诉期";
        case Kind::Database: return "上诉期读取失败：" + database;
    }
    return "上诉期读取失败：" + database;
}

// Splits at the first two dashes and leaves the rest to the day, so a time part or a third dash
// spoils the day and is refused. "2026-3-2" gives 2026, 3 and 2 and passes.
AppealResult<CalendarDate> parse_received_on(std::string_view text) {
    const std::string_view s = core::trim_unicode_whitespace(text);
    const auto invalid = std::unexpected(AppealDeadlineError::of(AppealDeadlineError::Kind::InvalidReceivedOn));
    const auto first = s.find('-');
    if (first == std::string_view::npos) return invalid;
    const auto second = s.find('-', first + 1);
    if (second == std::string_view::npos) return invalid;
    const auto y = number(s.substr(0, first), 4);
    const auto m = number(s.substr(first + 1, second - first - 1), 2);
    const auto d = number(s.substr(second + 1), 2);
    if (!y || !m || !d) return invalid;
    const CalendarDate date{year{static_cast<int>(*y)}, month{*m}, day{*d}};
    // Catches dates of the right shape that do not exist, such as 2026-02-30.
    if (!date.ok()) return invalid;
    return date;
}

// Adds eight hours, then cuts down to whole days: 23:30 UTC on 1 March becomes 07:30 on 2 March,
// so the answer is 2 March.
CalendarDate shanghai_today(core::SystemTime now) {
    return CalendarDate{floor<days>(time_point_cast<seconds>(now) + hours{8})};
}

AppealResult<CalendarDate> check_received_on(std::string_view text, core::SystemTime now) {
    auto date = parse_received_on(text);
    if (!date) return date;
    // Today itself is accepted. Both sides are whole days, so the time of day plays no part.
    if (sys_days{*date} > sys_days{shanghai_today(now)})
        return std::unexpected(AppealDeadlineError::of(AppealDeadlineError::Kind::ReceivedOnInFuture));
    return date;
}

// The tables must come before the weekday test, because they overrule it both ways: Sunday 20
// September 2026 is a working day, and Thursday 1 October 2026 is not.
bool is_appeal_working_day(CalendarDate d) {
    if (d.year() == year{2026}) {
        if (listed(kMakeUpDays2026, d)) return true;
        if (listed(kHolidays2026, d)) return false;
    }
    return is_weekday(d);
}

// Moves the end forward a day at a time until it meets a working day. Receipt on 2026-01-31 gives
// 15 February, a holiday; the loop passes the run up to the 23rd and stops at Tuesday the 24th.
AppealDueDate compute_appeal_due_date(CalendarDate received_on) {
    const sys_days nominal = sys_days{received_on} + days{kAppealPeriodDays};
    // The label follows the date before any move: 2026-12-17 leads to Friday 2027-01-01, which is
    // kept and labelled weekends only. 31 December is a working day in both 2025 and 2026, so a
    // move cannot carry the date over either border of 2026.
    const bool in_2026 = CalendarDate{nominal}.year() == year{2026};
    sys_days candidate = nominal;
    while (!is_appeal_working_day(CalendarDate{candidate})) candidate += days{1};
    return AppealDueDate{CalendarDate{candidate},
                         std::string(in_2026 ? kCoverageOfficial2026 : kCoverageWeekendsOnly)};
}

std::string format_calendar_date(CalendarDate d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// ---------------------------------------------------------------------------
// The row

AppealDeadlineView appeal_deadline_view_from_row(const AppealDeadlineRow& row) {
    // Starts with the stored due date and the weaker coverage label; both stay if the receipt date
    // cannot be read.
    AppealDeadlineView view{row.id,     row.case_file_id, row.received_on, row.due_on,
                            row.timezone, row.status,     row.recorded_by, std::string(kCoverageWeekendsOnly)};
    // The stored text exactly, as "YYYY-MM-DD" (no trimming).
    const bool plain = core::trim_unicode_whitespace(row.received_on).size() == row.received_on.size();
    // Working the due date out again lets a change to the calendar tables show in views of older
    // rows. The row itself keeps its due_on until the next recording.
    if (plain) {
        if (auto date = parse_received_on(row.received_on)) {
            const AppealDueDate due = compute_appeal_due_date(*date);
            view.due_on = format_calendar_date(due.due_on);
            view.calendar_coverage = due.calendar_coverage;
        }
    }
    return view;
}

Json appeal_deadline_view_json(const AppealDeadlineView& v) {
    Json out = Json::object();
    out["id"] = v.id;
    out["caseId"] = v.case_id;
    out["receivedOn"] = v.received_on;
    out["dueOn"] = v.due_on;
    out["timezone"] = v.timezone;
    out["status"] = v.status;
    out["recordedBy"] = v.recorded_by;
    out["calendarCoverage"] = v.calendar_coverage;
    return out;
}

// The case must be unarchived and civil_commercial. Its latest focus event that names a procedure
// must point at a civil trial_first; events without a procedure drop out in the join, and if none
// is left COALESCE gives 1. Last, it has no procedures at all, or a civil trial_first whose latest
// status event is 'active', where having no event counts as active.
AppealResult<bool> case_supports_appeal_deadline(db::Connection& conn, std::string_view data_space_id,
                                                 std::string_view case_id) {
    return exists(conn, kSupportsSql, data_space_id, case_id);
}

AppealResult<bool> case_supports_appeal_deadline(db::Pool& pool, std::string_view data_space_id,
                                                 std::string_view case_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(AppealDeadlineError::from_db(conn.error()));
    return case_supports_appeal_deadline(conn->get(), data_space_id, case_id);
}

AppealResult<AppealDeadlineView> record_case_appeal_deadline(const db::V5Database& database,
                                                             commands::EventHub* app,
                                                             std::string_view data_space_id,
                                                             std::string_view case_id,
                                                             std::string_view received_on_text,
                                                             std::string_view recorded_by,
                                                             const AppealRecordOptions& options) {
    // Read once, so that the check against today and the row's timestamps agree even around
    // midnight.
    const core::SystemTime now = clock_of(options).now();
    auto received = check_received_on(received_on_text, now);
    if (!received) return std::unexpected(std::move(received.error()));
    const AppealDueDate due = compute_appeal_due_date(*received);
    const std::string received_text = format_calendar_date(*received);
    const std::string due_text = format_calendar_date(due.due_on);
    const std::string now_text = core::format_rfc3339(now);

    // Immediate mode takes the write lock at the start, so no other writer can archive the case or
    // change its procedures between the check and the upsert.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(AppealDeadlineError::from_db(txn.error()));
    auto supported = case_supports_appeal_deadline(txn->conn(), data_space_id, case_id);
    if (!supported) return std::unexpected(std::move(supported.error()));
    if (!*supported) {
        auto active = exists(txn->conn(), kActiveCaseSql, data_space_id, case_id);
        if (!active) return std::unexpected(std::move(active.error()));
        return std::unexpected(AppealDeadlineError::of(*active ? AppealDeadlineError::Kind::UnsupportedCase
                                                               : AppealDeadlineError::Kind::CaseNotFound));
    }
    // The new uuid serves a first recording; on conflict the stored id stays. The arguments fill
    // ?1 to ?8 in order.
    if (auto up = txn->conn().execute(kUpsertSql, core::new_uuid_v4(), data_space_id, case_id, received_text,
                                      due_text, kAppealTimezone, recorded_by, now_text);
        !up)
        return std::unexpected(AppealDeadlineError::from_db(up.error()));
    // Read back because the id in force may be an older one than the uuid just made.
    auto row = read_row(txn->conn(), data_space_id, case_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(AppealDeadlineError{AppealDeadlineError::Kind::Database, "row not found"});
    if (auto committed = txn->commit(); !committed)
        return std::unexpected(AppealDeadlineError::from_db(committed.error()));
    // Sent after the commit, so a page that reloads on it finds the new row, and a failed commit
    // sends nothing.
    workbench_events::emit_workbench_event(app, std::string(case_id), std::nullopt, "reminders");
    return appeal_deadline_view_from_row(**row);
}

AppealResult<std::optional<AppealDeadlineView>> load_case_appeal_deadline(const db::V5Database& database,
                                                                         std::string_view data_space_id,
                                                                         std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(AppealDeadlineError::from_db(conn.error()));
    auto row = read_row(conn->get(), data_space_id, case_id);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<AppealDeadlineView>();
    return std::optional<AppealDeadlineView>(appeal_deadline_view_from_row(**row));
}

db::DbResult<OpenAppealDeadline> read_open_appeal_deadline_row(const db::Statement& row) {
    OpenAppealDeadline r;
    const std::pair<std::string_view, std::string*> fields[] = {
        {"id", &r.id},           {"case_file_id", &r.case_file_id}, {"case_title", &r.case_title},
        {"received_on", &r.received_on}, {"due_on", &r.due_on},    {"timezone", &r.timezone}};
    for (const auto& [name, field] : fields) {
        auto v = db::named_text_or_empty(row, name);
        if (!v) return std::unexpected(v.error());
        *field = std::move(*v);
    }
    return r;
}

AppealResult<std::vector<OpenAppealDeadline>> list_open_appeal_deadlines(db::Connection& conn,
                                                                         std::string_view data_space_id) {
    auto st = conn.query(kOpenSql, data_space_id);
    if (!st) return std::unexpected(AppealDeadlineError::from_db(st.error()));
    std::vector<OpenAppealDeadline> out;
    for (;;) {
        auto step = st->step();
        if (!step) return std::unexpected(AppealDeadlineError::from_db(step.error()));
        if (!*step) break;
        auto r = read_open_appeal_deadline_row(*st);
        // One unreadable row fails the whole list, so a deadline is not dropped silently.
        if (!r) return std::unexpected(AppealDeadlineError::from_db(r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}


// ---------------------------------------------------------------------------
// The agent's tool

std::string RecordAppealDeadlineTool::description() const {
    // The fifteen days and the name receivedOn are written out in this text and have to follow
    // kAppealPeriodDays and input_schema().
    return "把本案民事一审判决书的上诉期写入提醒中枢。只接受用户确认的收文日 receivedOn（YYYY-MM-DD）；案件由 Host "
           "绑定，不要传入 caseId，不要用裁判日期冒充收文日。仅当当前程序是民事一审且文书是判决书时使用；刑事、执行、"
           "仲裁、二审、再审及裁定书不得使用。不知道哪天收到时先用 ask_user 问一次「本案民事一审判决书是哪一天收到的？」"
           "并允许自由输入，用户答出日期后再调用本工具。他案判决书不要登记。届满日由宿主按收文日 + 15 个自然日计算。";
}

// additionalProperties matches the member check in call(). The length of ten is narrower than
// parse_received_on(), and call() does not look at the length itself.
Json RecordAppealDeadlineTool::input_schema() const {
    return Json{{"type", "object"},
                {"additionalProperties", false},
                {"required", Json::array({"receivedOn"})},
                {"properties",
                 {{"receivedOn",
                   {{"type", "string"},
                    {"minLength", 10},
                    {"maxLength", 10},
                    {"description", "用户确认的民事一审判决书收文日，YYYY-MM-DD"}}}}}};
}

host_tools::ToolResult<host_tools::ToolOutput> RecordAppealDeadlineTool::call(
    const Json& arguments, const host_tools::ToolCallContext& context) const {
    using host_tools::HostToolError;
    // Exactly one member, the text `receivedOn`.
    std::string detail;
    // These checks come before the binding, so malformed arguments are reported as such even by an
    // unbound tool, and the later read of receivedOn can count on a string.
    if (!arguments.is_object()) detail = "arguments must be an object";
    else if (!arguments.contains("receivedOn")) detail = "missing field `receivedOn`";
    else if (!arguments["receivedOn"].is_string()) detail = "invalid type: `receivedOn`, expected a string";
    else
        for (auto it = arguments.begin(); it != arguments.end(); ++it)
            if (it.key() != "receivedOn") {
                detail = "unknown field `" + it.key() + "`, expected `receivedOn`";
                break;
            }
    // detail may hold a key of any length from the caller, hence the cut to 200 scalars.
    if (!detail.empty())
        return std::unexpected(
            HostToolError::invalid_arguments("上诉期收文日参数无效：" + std::string(core::prefix_scalars(detail, 200))));
    if (!binding_) return std::unexpected(HostToolError::internal("登记上诉期尚未绑定当前 Host run，拒绝执行"));
    // The case to write comes from the binding; the context has to name the same one, and a
    // context without a case is refused too.
    if (!context.case_id || *context.case_id != binding_->case_id)
        return std::unexpected(HostToolError::internal("登记上诉期案件与当前 Host run 不一致"));
    if (!context.database) return std::unexpected(HostToolError::internal("登记上诉期尚未绑定当前 Host run，拒绝执行"));
    // Inside the shell the run has the application's state, and with it the pages.
    commands::EventHub* app = nullptr;
    if (context.managed_state) {
        // A hub in the managed state comes first, with commands::event_hub() as the fallback.
        // Without managed state app stays null.
        app = context.managed_state->get<commands::EventHub>();
        if (!app) app = &commands::event_hub();
    }
    auto view = record_case_appeal_deadline(*context.database, app, binding_->data_space_id, binding_->case_id,
                                            arguments["receivedOn"].get<std::string>(), "assistant", options_);
    // Refusals from recording, a future date among them, come back as internal errors, not as
    // argument errors.
    if (!view) return std::unexpected(HostToolError::internal(view.error().text()));
    Json receipt = Json::object();
    receipt["calendarCoverage"] = view->calendar_coverage;
    receipt["dueOn"] = view->due_on;
    receipt["receivedOn"] = view->received_on;
    // A fixed word for the receipt; the row's own status is 'open'.
    receipt["status"] = "recorded";
    receipt["timezone"] = view->timezone;
    host_tools::ToolOutput out;
    out.content = core::to_json_text(receipt);
    return out;
}

// The binding is fixed when the set is built, so a run for another case needs its own set.
host_tools::ToolSet appeal_deadline_tools_for_run(std::optional<AppealDeadlineToolBinding> binding) {
    host_tools::ToolSet tools;
    tools.push_back(std::make_unique<RecordAppealDeadlineTool>(std::move(binding)));
    return tools;
}

}  // namespace qm::appeal_deadline
