/*
 * Brings the reminder feed in line with a list of execution deadline candidates and returns the
 * deadlines that still stand. Each candidate is checked again against the database inside one
 * transaction, since the list was collected before it. Entries marked as preserved are only
 * confirmed; the others are written to the feed, and are returned if their row is active with the
 * same date. The first database error ends the run before the commit.
 */
#include "desks/execution_deadline_sync/execution_deadline_sync.h"

#include <map>
#include <unordered_map>

#include "foundation/core/time.h"
#include "desks/reminders/reminder_feed.h"

namespace qm::execution_deadline_sync {

using execution_deadlines::ExecutionDeadlineCandidate;

namespace {

// The feed row gets the candidate's plain title. The wording made for display is added in
// deadline_of only, so it does not end up in the stored row.
reminders::DesiredReminder desired_of(const ExecutionDeadlineCandidate& c) {
    reminders::DesiredReminder d;
    d.source_kind = c.source_kind;
    d.source_ref = c.source_ref;
    d.kind = "execution_deadline";
    d.case_file_id = c.case_file_id;
    d.case_title = c.case_title;
    d.title = c.title;
    d.due_local_date = c.due_local_date;
    // The date is a calendar day without a time of day, so it needs a fixed zone to say whose day
    // is meant.
    d.timezone = "Asia/Shanghai";
    d.temporal_precision = "date_only";
    return d;
}

ExecutionDeadline deadline_of(const ExecutionDeadlineCandidate& c, std::string feed_id) {
    return {c.due_local_date, execution_deadlines::shown_execution_deadline_title(c, c.title), c.source_kind,
            c.source_ref, std::move(feed_id), c.source_document_version};
}

}  // namespace

// Takes the deadline by value so that its strings can be moved out. A missing document version
// becomes JSON null, while a preserved deadline shows an empty feedId.
core::Json execution_deadline_json(ExecutionDeadline d) {
    core::Json j = core::Json::object();
    j["dueOn"] = std::move(d.due_on);
    j["title"] = std::move(d.title);
    j["sourceKind"] = std::move(d.source_kind);
    j["sourceRef"] = std::move(d.source_ref);
    j["feedId"] = std::move(d.feed_id);
    j["sourceDocumentVersion"] = d.source_document_version ? core::Json(*d.source_document_version) : core::Json(nullptr);
    return j;
}

db::DbResult<std::vector<ExecutionDeadline>> sync_execution_deadline_reminders(
    const db::V5Database& database, std::string_view space, const std::vector<ExecutionDeadlineCandidate>& entries,
    const DeadlineSyncHooks& hooks) {
    // Opened before the first check, so that the checks and the writes that rest on them belong to
    // the same transaction.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(txn.error());
    db::Connection& conn = txn->conn();
    // Taken once, so that all rows written in this run carry the same time.
    const std::string now_text = core::now_rfc3339();
    std::map<std::string, std::vector<ExecutionDeadlineCandidate>> kept;  // per case, asked once
    std::map<std::string, std::unordered_map<std::string, std::string>> standing;  // per case, read once
    std::vector<ExecutionDeadline> out;
    for (const auto& c : entries) {
        // A preserved entry never reaches the write below. It is returned if the case's freshly
        // collected kept deadlines still include it, and is otherwise dropped without an error.
        if (c.preserved_under_version) {
            auto it = kept.find(c.case_file_id);
            if (it == kept.end()) {
                // The case's current deadlines show which kept reminders
                // have moved to a row of the current report: those are no
                // longer kept, as in the calendar.
                std::vector<ExecutionDeadlineCandidate> current;
                // Entries of the same case that are not preserved count as its current deadlines.
                // The whole list is scanned, so the order of the entries does not matter.
                for (const auto& e : entries)
                    if (e.case_file_id == c.case_file_id && !e.preserved_under_version) current.push_back(e);
                auto now_kept = execution_deadlines::collect_preserved_execution_deadlines(conn, space, c.case_file_id,
                                                                                           c.case_title, current);
                if (!now_kept) return std::unexpected(now_kept.error());
                it = kept.emplace(c.case_file_id, std::move(*now_kept)).first;
            }
            // Both versions, the date and the source reference must agree. The break keeps an
            // entry from being returned twice when two kept rows match.
            for (const auto& k : it->second)
                if (k.source_document_version == c.source_document_version &&
                    k.preserved_under_version == c.preserved_under_version && k.due_local_date == c.due_local_date &&
                    k.source_ref == c.source_ref) {
                    // The feed id stays empty, because no feed row was read or written for this
                    // entry.
                    out.push_back(deadline_of(c, ""));
                    break;
                }
            continue;
        }
        if (c.source_kind == "execution_progress") {
            // Each case's standing events are read once, not once per entry.
            auto it = standing.find(c.case_file_id);
            if (it == standing.end()) {
                auto read = execution_deadlines::current_progress_due_dates(conn, space, c.case_file_id);
                if (!read) return std::unexpected(read.error());
                it = standing.emplace(c.case_file_id, std::move(*read)).first;
            }
            // The entry counts only if its event still stands with the same date. If the event is
            // now due on 2025-03-10 and the entry says 2025-03-01, the entry is skipped.
            const auto due = it->second.find(c.source_ref);
            if (due == it->second.end() || due->second != c.due_local_date) continue;
        } else {
            // Other kinds are asked one entry at a time, with no result kept per case. A failed
            // query ends the run, while a plain no only skips the entry.
            auto current = execution_deadlines::execution_deadline_is_current(conn, space, c);
            if (!current) return std::unexpected(current.error());
            if (!*current) continue;
        }
        // Runs before the feed row is read, so that the row used below already shows whatever the
        // carry-over changed.
        auto carried = execution_deadlines::carry_over_completed_execution_deadline(conn, space, c);
        if (!carried) return std::unexpected(carried.error());
        auto stored = reminders::read_reminder_feed_row(conn, space, c.source_kind, c.source_ref);
        if (!stored) return std::unexpected(stored.error());
        // A key held by another case or kind is not ours to change.
        if (*stored && ((*stored)->kind != "execution_deadline" || (*stored)->case_file_id != c.case_file_id)) continue;
        const auto desired = desired_of(c);
        // The write of an unchanged row moves only its time: the row read
        // back would be the stored one, so it is not read again.
        const bool unchanged = *stored && reminders::reminder_feed_row_unchanged(**stored, desired);
        // Must come before the stored row is moved into back, since the write still needs it. An
        // unchanged row is written too, to renew its time.
        auto wrote = reminders::upsert_reminder_feed_row(conn, space, *stored, desired, now_text, true);
        if (!wrote) return std::unexpected(wrote.error());
        std::optional<reminders::ReminderFeedRow> back;
        if (unchanged) {
            back = std::move(*stored);
        } else {
            auto read = reminders::read_reminder_feed_row(conn, space, c.source_kind, c.source_ref);
            if (!read) return std::unexpected(read.error());
            back = std::move(*read);
        }
        // The row decides, not the write: one that is not active, or holds another date, leaves
        // the deadline out of the result although the write succeeded.
        if (back && back->kind == "execution_deadline" && back->case_file_id == c.case_file_id &&
            back->status == "active" && back->due_local_date == c.due_local_date)
            out.push_back(deadline_of(c, back->id));
    }
    // Called once, after the last write and while the transaction is still open; an unset hook is
    // skipped.
    if (hooks.before_commit) hooks.before_commit();
    // The list is returned only after a successful commit, so a caller never gets feed ids from
    // writes that were not committed.
    if (auto done = txn->commit(); !done) return std::unexpected(done.error());
    return out;
}

db::DbResult<std::vector<ExecutionDeadline>> load_execution_workspace_deadlines(const db::V5Database& database,
                                                                                std::string_view space,
                                                                                std::string_view case_id,
                                                                                std::string_view today,
                                                                                const DeadlineSyncHooks& hooks) {
    // This read happens before the transaction of the sync begins. Data may change in between,
    // which is why the sync checks each entry again.
    auto entries = execution_deadlines::collect_execution_deadlines(database, space, std::string(case_id), today);
    if (!entries) return std::unexpected(entries.error());
    return sync_execution_deadline_reminders(database, space, *entries, hooks);
}

}  // namespace qm::execution_deadline_sync
