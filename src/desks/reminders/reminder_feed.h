// The reminder feed: the one hub of the data space's dated obligations
// (hearings and hearing candidates, preservation renewals, work items with a
// deadline, the lawyer's calendar entries, appeal and custody deadlines, dates
// the analysis found in the timelines, execution deadlines), projected into
// the table `reminder_feed` with the lawyer's disposition of each reminder.
//
// There is no timer: every read collects what the sources call for now,
// reconciles the table with it in one immediate transaction (insert, update,
// revive, retire) and then lists the active rows due today or later.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "case/home_board/deadline_text.h"

namespace qm::home_board {
struct HomeCaseProjectionList;
}

namespace qm::reminders {

// "ready" or "partial" of an aggregated answer of the home page.
std::string_view home_calendar_state(const std::set<std::string>& reason_codes);

// One reminder a source calls for now.
struct DesiredReminder {
    std::string source_kind, source_ref, kind;
    std::optional<std::string> case_file_id;
    std::string case_title, title, due_local_date;
    std::optional<std::string> due_at_utc;
    std::string timezone, temporal_precision;
    std::optional<home_board::HearingPlace> hearing_place;
    std::optional<std::string> preservation_start_date;
    std::optional<home_board::PreservationAssetCode> preservation_asset_kind;
};

// One stored row as the hub reads it.
struct ReminderFeedRow {
    std::string id, source_kind, source_ref, kind;
    std::optional<std::string> case_file_id, case_title;
    std::string title, due_local_date;
    std::optional<std::string> due_at_utc;
    std::string timezone, temporal_precision, status;
};

struct ExecutionIdentity {
    std::string source_kind, source_ref;
    std::optional<int64_t> source_document_version;
};

struct ReminderFeedItem {
    std::string id, kind, source_kind;
    std::optional<std::string> case_id;
    std::string case_title, title, due_local_date;
    std::optional<std::string> due_at_utc;
    std::string timezone, temporal_precision;
    int64_t days_until = 0;
    bool completable = false;
    std::optional<ExecutionIdentity> execution_identity;
    std::optional<home_board::HearingPlace> hearing_place;
};

struct ReminderFeedList {
    std::string evaluated_at_utc, state;
    std::vector<std::string> reason_codes;  // byte order, each once
    std::vector<ReminderFeedItem> items;
};

struct ReminderFeedError {
    enum class Kind { Database, HomeProjection, AppealDeadline, CriminalCustody, NotFound, Retired, NotCompletable };
    Kind kind = Kind::Database;
    std::string detail;
    bool busy = false;  // a database read met passing contention (db::is_contention)
    std::string text() const;
};

// One-click completion is offered for appeal deadlines, execution deadlines
// and preservation renewals, never for what still awaits review.
bool reminder_feed_item_completable(std::string_view kind, std::string_view source_kind);

// Days from today (in `timezone`) to the due day: the instant's date when a
// date-time row has one, else the strict "%Y-%m-%d" date. None for a zone
// that names none or an unreadable date.
std::optional<int64_t> days_until_due(std::string_view temporal_precision, const std::optional<std::string>& due_at_utc,
                                      std::string_view due_local_date, std::string_view timezone,
                                      core::SystemTime now);

core::Json reminder_feed_item_json(const ReminderFeedItem& item);
core::Json reminder_feed_list_json(const ReminderFeedList& list);

// ---- the sources -----------------------------------------------------------------

struct DesiredReminders {
    std::vector<DesiredReminder> reminders;
    std::set<std::string> reason_codes;
};

// Everything the sources call for now, in collection order: the board's
// hearings and renewals, work items, calendar entries, appeal and custody
// deadlines, the timelines' pending hearings and expiries, the execution
// deadlines. Reads only.
std::expected<DesiredReminders, ReminderFeedError> collect_desired_reminders(db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             core::SystemTime now);

// The timelines' pending hearings, then expiries, that neither the given
// board's cards nor a recorded or dismissed item covers, as the feed collects
// them; with the codes of timeline rows that could not be read, and the cases
// whose timeline rests on changed materials. Reads only.
struct TimelinePendingReminders {
    std::vector<DesiredReminder> reminders;
    std::set<std::string> reason_codes;
    std::set<std::string> stale_case_ids;
};
std::expected<TimelinePendingReminders, ReminderFeedError> collect_timeline_pending(
    db::V5Database& database, std::string_view data_space_id, core::SystemTime now,
    const home_board::HomeCaseProjectionList& board);

// "%Y-%m-%d" and "%H:%M" as Asia/Shanghai local time, when that names exactly
// one instant: its UTC form with whole seconds and "Z".
std::optional<std::string> manual_reminder_due_instant(std::string_view due_on, std::string_view due_time);

// ---- one row -------------------------------------------------------------------------

// The one write of a desired reminder onto the feed: a new row, or its stored
// row updated, where a changed date or a retired row becomes active again
// (clearing the completion) and a completed row with an unchanged date stays
// completed. An unchanged row is left alone unless `touch_unchanged`, which
// gives it a new `updated_at`. True when a row was written.
db::DbResult<bool> upsert_reminder_feed_row(db::Connection& conn, std::string_view data_space_id,
                                            const std::optional<ReminderFeedRow>& stored, const DesiredReminder& desired,
                                            const std::string& now_text, bool touch_unchanged);
// The stored row of a source, if any.
db::DbResult<std::optional<ReminderFeedRow>> read_reminder_feed_row(db::Connection& conn, std::string_view data_space_id,
                                                                    std::string_view source_kind,
                                                                    std::string_view source_ref);
// Whether writing `desired` onto its stored row would change nothing but the
// time, `upsert_reminder_feed_row`'s own test. Such a write changes none of
// the columns `read_reminder_feed_row` gives.
bool reminder_feed_row_unchanged(const ReminderFeedRow& stored, const DesiredReminder& desired);

// ---- the read and the completion ----------------------------------------------------

// Where a test may stop the process inside the reconciliation's transaction.
struct ReminderFeedHooks {
    std::function<void()> after_first_write;
};

std::expected<ReminderFeedList, ReminderFeedError> load_reminder_feed(db::V5Database& database,
                                                                      std::string_view data_space_id,
                                                                      core::SystemTime now,
                                                                      const ReminderFeedHooks& hooks = {});

// Marks one active, completable reminder completed (a second click is a
// no-op); a calendar entry or appeal deadline behind it is completed too.
std::expected<void, ReminderFeedError> complete_reminder_feed_item(db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view feed_id,
                                                                   const std::optional<std::string>& reason,
                                                                   core::SystemTime now);

// The feed's own reads besides the case board's, with the data space bound to
// every parameter, as the benchmarks run them directly in SQLite: hearing
// places, work items, calendar entries, appeal and custody deadlines, the
// trusted timelines, the stored rows and the listed rows.
std::vector<std::string_view> reminder_feed_statements();

}  // namespace qm::reminders
