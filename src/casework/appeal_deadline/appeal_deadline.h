// The appeal deadline of a civil first-instance judgment: the receipt date
// the lawyer confirmed, the due date fifteen days later on the working-day
// calendar, and the one row of each case that the reminders read. The row
// is recorded by the front end's command (by "user") or by the agent's host
// tool inside a run of the case (by "assistant"); both go through
// `record_case_appeal_deadline`.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/contention.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"

namespace qm::commands {
class CommandTable;
class EventHub;
}  // namespace qm::commands

namespace qm::appeal_deadline {

// ---------------------------------------------------------------------------
// The rule

inline constexpr std::string_view kAppealTimezone = "Asia/Shanghai";
inline constexpr int kAppealPeriodDays = 15;
inline constexpr std::string_view kCoverageOfficial2026 = "official_2026";
inline constexpr std::string_view kCoverageWeekendsOnly = "weekends_only_unverified";

struct AppealDeadlineError {
    enum class Kind { InvalidReceivedOn, ReceivedOnInFuture, CaseNotFound, UnsupportedCase, Database };
    Kind kind = Kind::Database;
    std::string database;  // the database failure's text, for Database
    bool busy = false;     // Database: passing contention (db::is_contention)

    static AppealDeadlineError of(Kind kind) { return {kind, {}}; }
    static AppealDeadlineError from_db(const db::DbError& error) {
        return {Kind::Database, error.text(), db::is_contention(error)};
    }
    // What the page, the agent and the neighbours show.
    std::string text() const;
};

template <class T>
using AppealResult = std::expected<T, AppealDeadlineError>;

using CalendarDate = std::chrono::year_month_day;

// "YYYY-MM-DD" with surrounding white space removed; month and day may have
// one digit; the date must exist.
AppealResult<CalendarDate> parse_received_on(std::string_view text);
// The calendar date of `now` in the appeal time zone (UTC+08:00).
CalendarDate shanghai_today(core::SystemTime now);
// Parses and refuses a date later than today.
AppealResult<CalendarDate> check_received_on(std::string_view text, core::SystemTime now);

struct AppealDueDate {
    CalendarDate due_on;
    std::string calendar_coverage;
};
AppealDueDate compute_appeal_due_date(CalendarDate received_on);
// Whether the appeal period may end on `date`.
bool is_appeal_working_day(CalendarDate date);
// "YYYY-MM-DD".
std::string format_calendar_date(CalendarDate date);

// ---------------------------------------------------------------------------
// The row

struct AppealDeadlineRow {
    std::string id, case_file_id, received_on, due_on, timezone, status, recorded_by;
};

struct AppealDeadlineView {
    std::string id;
    std::string case_id;
    std::string received_on;
    std::string due_on;
    std::string timezone;
    std::string status;
    std::string recorded_by;
    std::string calendar_coverage;
};

AppealDeadlineView appeal_deadline_view_from_row(const AppealDeadlineRow& row);
core::Json appeal_deadline_view_json(const AppealDeadlineView& view);

// Whether the fifteen-day rule applies: an active civil-commercial case whose
// latest focus is on no procedure or on the civil first instance, and which
// has no procedures or an active civil first instance. On the pool's
// connection or inside an open transaction.
AppealResult<bool> case_supports_appeal_deadline(db::Connection& conn, std::string_view data_space_id,
                                                 std::string_view case_id);
AppealResult<bool> case_supports_appeal_deadline(db::Pool& pool, std::string_view data_space_id,
                                                 std::string_view case_id);

struct AppealRecordOptions {
    // Where "now" comes from; the real clock when null.
    const core::Clock* clock = nullptr;
};

// Checks the date, then in one immediate transaction checks the case,
// upserts its row and reads it back; after the commit tells the pages
// ("case-data-changed", scope "reminders") when `app` is given.
AppealResult<AppealDeadlineView> record_case_appeal_deadline(const db::V5Database& database,
                                                             commands::EventHub* app,
                                                             std::string_view data_space_id,
                                                             std::string_view case_id,
                                                             std::string_view received_on_text,
                                                             std::string_view recorded_by,
                                                             const AppealRecordOptions& options = {});

// The case's row, or none; no check of the case itself.
AppealResult<std::optional<AppealDeadlineView>> load_case_appeal_deadline(const db::V5Database& database,
                                                                         std::string_view data_space_id,
                                                                         std::string_view case_id);

struct OpenAppealDeadline {
    std::string id, case_file_id, case_title, received_on, due_on, timezone;
};
// One row of the open deadlines' query, each field from the column of its
// name; NULL reads as empty text.
db::DbResult<OpenAppealDeadline> read_open_appeal_deadline_row(const db::Statement& row);
// The open rows of active cases, by due date, then id.
AppealResult<std::vector<OpenAppealDeadline>> list_open_appeal_deadlines(db::Connection& conn,
                                                                         std::string_view data_space_id);


// ---------------------------------------------------------------------------
// The agent's tool

struct AppealDeadlineToolBinding {
    std::string data_space_id;
    std::string case_id;
};

inline constexpr std::string_view kRecordAppealDeadlineTool = "record_appeal_deadline";

class RecordAppealDeadlineTool final : public host_tools::HostTool {
public:
    explicit RecordAppealDeadlineTool(std::optional<AppealDeadlineToolBinding> binding,
                                      AppealRecordOptions options = {})
        : binding_(std::move(binding)), options_(options) {}

    std::string name() const override { return std::string(kRecordAppealDeadlineTool); }
    std::string description() const override;
    core::Json input_schema() const override;
    bool mutates() const override { return true; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;

    const std::optional<AppealDeadlineToolBinding>& binding() const { return binding_; }

private:
    std::optional<AppealDeadlineToolBinding> binding_;
    AppealRecordOptions options_;
};

// No binding (a run without scope): one tool that refuses every call; a
// binding (a run scoped to a case): one tool bound to its data space and case.
host_tools::ToolSet appeal_deadline_tools_for_run(std::optional<AppealDeadlineToolBinding> binding);

// ---------------------------------------------------------------------------
// Commands

// `record_case_appeal_deadline_v5`, `get_case_appeal_deadline_v5`.
void register_appeal_deadline_commands(commands::CommandTable& table);

}  // namespace qm::appeal_deadline
