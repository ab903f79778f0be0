/*
 * Keeps the to-dos of case files in step with the tasks of one TickTick project, in rounds that
 * run one at a time under a shared lock. A round checks that this installation owns the active
 * binding, lists the project's tasks, inserts pending links for live to-dos that have none, and
 * then walks the links. Pending links get a new task or claim one by its marker line; synced links
 * are merged three ways against the baseline in their row. The outcome is stored as a new baseline
 * or as needs_review, which takes the link out of later rounds.
 */
#include "desks/ticktick/case_sync.h"

#include <sqlite3.h>

#include <map>
#include <mutex>

#include "case/case_records/case_todos.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "desks/ticktick/case_sync_internal.h"
#include "desks/ticktick/client.h"

namespace qm::ticktick {

namespace {

using core::Json;

// Stands in for whatever the database reported, so callers learn that an operation failed but not
// which one or why.
constexpr std::string_view kDbFailure = "案件同步数据库操作失败";
// Milliseconds, so one minute: a create stamped at 12:00:00 is left alone until 12:01:00, and from
// then on its task is searched for by marker.
constexpr std::int64_t kReclaimAfterMs = 60'000;

std::string db_failure() { return std::string(kDbFailure); }

// ---- process-wide round bookkeeping

struct RoundSlots {
    // Guards both fields below. It is held for short reads and assignments, not while a round
    // runs; that is the job of the separate case sync lock.
    std::mutex mu;
    // Empty until the first round ends. Steady time keeps the five second pause independent of
    // changes to the wall clock.
    std::optional<core::SteadyTime> finished_at;
    // Empty before the first round and again after a round that succeeded.
    OptText last_error;
};
// The object is created on first use and deliberately not deleted, so it stays valid for callers
// that still run while static objects are being destroyed.
RoundSlots& slots() {
    static auto* s = new RoundSlots();
    return *s;
}

// ---- link rows

constexpr std::string_view kLinkQuery =
    "SELECT l.work_item_id, l.case_file_id, l.remote_task_id, l.create_marker,\n"
    " l.state, l.created_at, l.create_attempted_at, l.base_remote_title, l.base_case_short, l.base_due_date,\n"
    " l.base_status, l.base_etag, l.missing_rounds, c.title AS case_title, w.title, w.status,\n"
    " w.due_at_raw AS due_date, w.note, r.current_revision AS revision\n"
    " FROM ticktick_case_todo_links l\n"
    " JOIN work_items w ON w.id=l.work_item_id AND w.data_space_id=l.data_space_id AND w.case_file_id=l.case_file_id\n"
    " JOIN case_files c ON c.id=l.case_file_id AND c.data_space_id=l.data_space_id AND c.archived_at IS NULL\n"
    " JOIN case_domain_revisions r ON r.case_file_id=c.id AND r.data_space_id=c.data_space_id\n"
    " WHERE l.data_space_id=? AND l.binding_id=? AND l.state IN ('pending_create','synced')\n"
    " AND w.deadline_id IS NULL AND w.legacy_occurred_at IS NULL AND w.origin='native'";

// Reads columns by position, in the order of the SELECT list in kLinkQuery. Adding, removing or
// moving a column there needs the same change here, including the count of 19.
std::optional<CaseTodoLinkRow> decode_case_todo_link_row(const db::Statement& st) {
    if (st.column_count() != 19) return std::nullopt;
    // Accepts a column only when its stored type is text, so a number or blob counts as a bad row
    // instead of being converted by SQLite.
    auto text = [&](int i) -> std::optional<std::string> {
        if (st.column_type(i) != SQLITE_TEXT) return std::nullopt;
        return st.column_text(i);
    };
    // NULL is a valid value here and empties the field; the return value is false only for a
    // column that holds something other than text.
    auto opt = [&](int i, OptText& out) {
        if (st.column_is_null(i)) {
            out.reset();
            return true;
        }
        out = text(i);
        return out.has_value();
    };
    CaseTodoLinkRow r;
    auto req = [&](int i, std::string& out) {
        auto v = text(i);
        if (!v) return false;
        out = std::move(*v);
        return true;
    };
    // The first column that fails ends the chain and rejects the row. Columns 12 and 18 are
    // type-checked here because column_int64 below would convert a wrong type without complaint.
    if (!req(0, r.work_item_id) || !req(1, r.case_file_id) || !opt(2, r.remote_task_id) ||
        !req(3, r.create_marker) || !req(4, r.state) || !req(5, r.created_at) || !opt(6, r.create_attempted_at) ||
        !opt(7, r.base_remote_title) || !opt(8, r.base_case_short) || !opt(9, r.base_due_date) ||
        !opt(10, r.base_status) || !opt(11, r.base_etag) || st.column_type(12) != SQLITE_INTEGER ||
        !req(13, r.case_title) || !req(14, r.title) || !req(15, r.status) || !opt(16, r.due_date) ||
        !opt(17, r.note) || st.column_type(18) != SQLITE_INTEGER) {
        return std::nullopt;
    }
    r.missing_rounds = st.column_int64(12);
    r.revision = st.column_int64(18);
    return r;
}

// Reads the whole set of links, or a single one when an id is given. An empty result is not an
// error: a link also drops out when its case is archived or its state is needs_review.
std::expected<std::vector<CaseTodoLinkRow>, std::string> read_links(db::Pool& pool, const CaseBindingRow& binding,
                                                                   const OptText& one) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure());
    std::string sql(kLinkQuery);
    // This can simply be appended because kLinkQuery ends inside its WHERE clause; the id then
    // becomes the third placeholder.
    if (one) sql += " AND l.work_item_id=?";
    auto st = conn->get().prepare(sql);
    if (!st || !st->bind(1, binding.data_space_id) || !st->bind(2, binding.id)) return std::unexpected(db_failure());
    if (one && !st->bind(3, *one)) return std::unexpected(db_failure());
    std::vector<CaseTodoLinkRow> rows;
    while (true) {
        auto more = st->step();
        // A step has three outcomes: an error, false when the rows are used up, and true when a
        // row is ready.
        if (!more) return std::unexpected(db_failure());
        if (!*more) break;
        auto row = decode_case_todo_link_row(*st);
        // One row that cannot be decoded fails the whole read; it is not skipped, as that would
        // hide the link from the round.
        if (!row) return std::unexpected(db_failure());
        rows.push_back(std::move(*row));
        if (one) break;
    }
    return rows;
}

// Passes on just success or failure. Each call takes its own connection, so two calls in a row do
// not share a transaction, and the state conditions in the callers' WHERE clauses keep a late
// write from touching a link that has moved on.
template <class... Args>
std::expected<void, std::string> link_write(db::Pool& pool, std::string_view sql, const Args&... args) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(db_failure());
    if (!conn->get().execute(sql, args...)) return std::unexpected(db_failure());
    return {};
}

std::string now_text(const TickTickServices& s) { return core::now_rfc3339(*s.clock); }

// ---- pending create and reclaim

struct CompletedTaskLookup {
    // Lower end of the search window, or the reason why there is none. The error stays dormant
    // until completed_tasks is called.
    std::expected<std::string, std::string> start;
    std::string end;
    // Empty until a pending link first needs the list. After that it holds the answer or the error
    // for the rest of the round, so the request is made at most once.
    std::optional<std::expected<std::vector<RemoteTask>, std::string>> slot;
};

// The window runs from a day before the oldest pending link to a day after now. With links created
// on 10 May 08:00 and 12 May 09:00 and a clock at 12 May 10:00, it spans 9 May 08:00 to 13 May
// 10:00.
CompletedTaskLookup completed_task_window(const std::vector<CaseTodoLinkRow>& rows, const core::Clock& clock) {
    CompletedTaskLookup lookup;
    const auto now = clock.now();
    lookup.end = core::format_rfc3339(now + std::chrono::seconds(86400));
    std::optional<core::SystemTime> earliest;
    bool bad = false;
    for (const auto& row : rows) {
        if (row.state != "pending_create") continue;
        auto t = core::parse_rfc3339(row.created_at);
        if (!t) {
            // A single unreadable time spoils the window even if other rows parse, because the
            // true earliest time is then unknown and a search could start too late.
            bad = true;
            continue;
        }
        if (!earliest || *t < *earliest) earliest = *t;
    }
    if (bad) {
        lookup.start = std::unexpected(std::string("待认领链接创建时间无效"));
    } else if (!earliest) {
        // Normal when every link is already synced. Nothing asks for completed tasks in that case,
        // so this error does not reach the result of the round.
        lookup.start = std::unexpected(std::string("没有待认领链接"));
    } else {
        lookup.start = core::format_rfc3339(*earliest - std::chrono::seconds(86400));
    }
    return lookup;
}

// Returns a reference into the lookup, which must outlive its use. A failed request is remembered
// too, so later pending links get the same error without another call.
const std::expected<std::vector<RemoteTask>, std::string>& completed_tasks(CompletedTaskLookup& lookup,
                                                                           const TickTickEndpoint& at,
                                                                           const CaseBindingRow& binding) {
    if (!lookup.slot) {
        if (!lookup.start) {
            lookup.slot = std::unexpected(lookup.start.error());
        } else {
            lookup.slot = list_completed_tasks(at, binding.remote_project_id, *lookup.start, lookup.end);
        }
    }
    return *lookup.slot;
}

bool todo_is_live(const CaseTodoLinkRow& row) { return row.status == "open" || row.status == "in_progress"; }

std::expected<void, std::string> create_case_link_task(const TickTickServices& s, db::Pool& pool,
                                                       const CaseBindingRow& binding, const TickTickEndpoint& at,
                                                       const CaseTodoLinkRow& row) {
    // A to-do that was finished before its task was made needs none. The link stays pending
    // without a new stamp, and this counts as success.
    if (!todo_is_live(row)) return {};
    // The stamp goes first: a create whose answer is lost is then found
    // again by its marker instead of being made twice.
    const std::string stamp = now_text(s);
    // If the stamp cannot be stored, the function stops before the remote call, so no task is made
    // that a later round would not know to look for.
    if (auto r = link_write(pool,
                            "UPDATE ticktick_case_todo_links SET create_attempted_at=?,updated_at=? WHERE "
                            "work_item_id=? AND data_space_id=? AND binding_id=? AND state='pending_create'",
                            stamp, stamp, row.work_item_id, binding.data_space_id, binding.id);
        !r) {
        return r;
    }
    const std::string short_name = case_short_name(row.case_title);
    const std::string title = case_task_title(short_name, row.title);
    // Status 0 is an open task; the to-do is known to be live at this point.
    auto created = create_case_task(at, build_case_task_draft(binding, row, title, row.due_date, 0));
    if (!created) return std::unexpected(created.error());
    // Runs at the point where the remote task exists but the link is still pending, the gap that
    // the stamp and marker are there to cover.
    if (s.after_remote_create) s.after_remote_create();
    // The values just sent become the baseline. The status is "open" even for a to-do in progress,
    // since map_local_todo_status folds both into one. If this write fails, the stamped link is
    // picked up again by marker.
    return mark_case_link_synced(s, pool, binding, row.work_item_id, created->id, title, short_name, row.due_date,
                                 "open", created->etag);
}

// Without a stored id, an unstamped link is created at once and one stamped under a minute ago
// waits. Otherwise the marker is searched for in the project's tasks and the completed ones: two
// hits go to review, one is claimed, and none means creating again, or review if an id was already
// stored.
std::expected<void, std::string> handle_pending_create_link(const TickTickServices& s, db::Pool& pool,
                                                            const CaseBindingRow& binding, const TickTickEndpoint& at,
                                                            const std::vector<RemoteTask>& tasks,
                                                            CompletedTaskLookup& lookup, const CaseTodoLinkRow& row) {
    std::optional<std::int64_t> stamp;
    if (row.create_attempted_at) {
        stamp = parse_ticktick_time_ms(*row.create_attempted_at);
        // With an unreadable stamp there is no telling whether a create is still recent, so
        // neither waiting nor creating again can be justified.
        if (!stamp) return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "invalid_create_attempt");
    }
    if (!row.remote_task_id) {
        if (!stamp) return create_case_link_task(s, pool, binding, at, row);
        // The earlier create may have gone through without showing up yet. Returning success
        // leaves the link untouched for a later round.
        if (core::unix_millis(s.clock->now()) - *stamp < kReclaimAfterMs) return {};
    }
    const auto& completed = completed_tasks(lookup, at, binding);
    // The search must not go on with half the data: a task that was already ticked off would be
    // overlooked and then created a second time.
    if (!completed) return std::unexpected(completed.error());
    std::vector<const RemoteTask*> found;
    for (const auto* list : {&tasks, &*completed}) {
        for (const auto& task : *list) {
            if (remote_task_has_marker(task, row.create_marker)) found.push_back(&task);
        }
    }
    // With two tasks carrying the same marker, nothing tells which one belongs to the to-do, so
    // neither is picked.
    if (found.size() >= 2) return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "duplicate_marker");
    if (found.empty()) {
        // No trace of the earlier attempt was found after the waiting time, so it is taken as
        // lost; the new attempt writes a fresh stamp before it sends.
        if (!row.remote_task_id) return create_case_link_task(s, pool, binding, at, row);
        return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "remote_missing_on_reclaim");
    }
    const RemoteTask& task = *found.front();
    // A link that already has a baseline gets just its id and state back. The old baseline stays,
    // so the next reconciliation can still tell which side was edited, and a conflict_local_wins
    // remark is kept.
    if (row.base_status) {
        return link_write(pool,
                          "UPDATE ticktick_case_todo_links SET remote_task_id=?,state='synced',review_reason=CASE "
                          "WHEN review_reason='conflict_local_wins' THEN review_reason ELSE NULL END,updated_at=? "
                          "WHERE work_item_id=? AND data_space_id=? AND binding_id=? AND state='pending_create'",
                          task.id, now_text(s), row.work_item_id, binding.data_space_id, binding.id);
    }
    const std::string short_name = case_short_name(row.case_title);
    auto due = ticktick_local_date(task.due_date, task.time_zone);
    if (!due) return std::unexpected(due.error());
    // Without a baseline, differences cannot be assigned to a side. The task is therefore claimed
    // only if it still looks as the create would have left it: open, titled 【Alpha】Call for to-do
    // "Call" in case "Alpha", with the same due date, and the to-do still live.
    const bool claimable = task.status == 0 && task.title == case_task_title(short_name, row.title) &&
                           *due == row.due_date && todo_is_live(row);
    if (!claimable) return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "uncertain_create_conflict");
    return mark_case_link_synced(s, pool, binding, row.work_item_id, task.id, task.title, short_name, *due, "open",
                                 task.etag);
}

// ---- reconciliation of a synced link

OptText remote_status_text(std::int64_t status) {
    // Yields the same words as map_local_todo_status, so both sides can be compared directly. Any
    // other code gives no value, which reconcile_with_task sends to review.
    switch (status) {
        case -1: return std::string("cancelled");
        case 0: return std::string("open");
        case 2: return std::string("completed");
        default: return std::nullopt;
    }
}

// Three-way merge of one field. With base A: local A and remote B give B; local C and remote A
// give C; local C and remote B give C and set conflict; B on both sides gives B without conflict.
// The flag is only ever switched on, so it can be shared across several fields.
template <class T>
T merge_field(const T& local, const T& remote, const T& base, bool& conflict) {
    if (local == base) return remote;
    conflict = conflict || (remote != base && remote != local);
    return local;
}

std::expected<void, std::string> set_missing_rounds(db::Pool& pool, const CaseBindingRow& b, const std::string& id,
                                                    std::int64_t n, const std::string& now) {
    return link_write(pool,
                      "UPDATE ticktick_case_todo_links SET missing_rounds=?,updated_at=? WHERE work_item_id=? AND "
                      "data_space_id=? AND binding_id=? AND state='synced'",
                      n, now, id, b.data_space_id, b.id);
}

// Merges title, due date and status, then writes in a fixed order: the local to-do, the remote
// task, and the baseline last. If a step fails before the baseline moves, a link that is still
// synced is compared with the old baseline next time, and the outstanding change shows up again.
std::expected<void, std::string> reconcile_with_task(const TickTickServices& s, db::Pool& pool,
                                                     const CaseBindingRow& binding, const TickTickEndpoint& at,
                                                     const std::string& principal, const CaseTodoLinkRow& first,
                                                     const RemoteTask& task) {
    // The task has been seen again, so the count of rounds in a row without it starts over.
    if (first.missing_rounds != 0) {
        if (auto r = link_write(pool,
                                "UPDATE ticktick_case_todo_links SET missing_rounds=0 WHERE work_item_id=? AND "
                                "data_space_id=? AND binding_id=? AND state='synced'",
                                first.work_item_id, binding.data_space_id, binding.id);
            !r) {
            return r;
        }
    }
    const auto remote_status_of_task = remote_status_text(task.status);
    if (!remote_status_of_task) {
        return mark_case_link_needs_review(s, pool, binding, first.work_item_id, "unknown_remote_status");
    }
    const case_records::CaseTodoScope scope{binding.data_space_id, principal};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Reads the link anew on every attempt, because the list was loaded at the start of the
        // walk and the local write below needs the current revision.
        auto fresh = read_links(pool, binding, first.work_item_id);
        if (!fresh) return std::unexpected(fresh.error());
        // The link was archived away or changed state since the list was read. That leaves nothing
        // to do here and is not a failure.
        if (fresh->empty() || fresh->front().state != "synced") return {};
        const CaseTodoLinkRow& row = fresh->front();
        if (!row.base_remote_title || !row.base_status) {
            return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "missing_baseline");
        }
        const auto local_status = map_local_todo_status(row.status);
        if (!local_status) return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "unsupported_local_transition");
        const std::string short_name = case_short_name(row.case_title);
        // The short name at the time of the last sync, which differs from short_name once the case
        // has been renamed.
        const std::string base_short = row.base_case_short.value_or("");

        // The remote side: the baseline itself when the etag has not moved.
        std::string remote_title;
        OptText remote_due;
        std::string remote_status;
        // Equal etags mean the remote task has not changed since the last sync, so just local
        // edits can count. If either etag is missing, the fields are compared one by one.
        if (task.etag && row.base_etag && *task.etag == *row.base_etag) {
            remote_title = *row.base_remote_title;
            remote_due = row.base_due_date;
            remote_status = *row.base_status;
        } else {
            remote_title = std::string(core::trim_unicode_whitespace(task.title));
            auto due = ticktick_local_date(task.due_date, task.time_zone);
            if (!due) return std::unexpected(due.error());
            remote_due = *due;
            remote_status = *remote_status_of_task;
        }

        bool conflict = false;
        // Prefixes are removed before merging so that renaming a case does not look like an edited
        // to-do. If "Alpha" became "Beta", then 【Alpha】Call strips to "Call" on both the remote
        // and the baseline side; the to-do keeps its title, and 【Beta】Call is pushed.
        const std::string merged_title =
            merge_field<std::string>(row.title, strip_case_title_prefix(remote_title, short_name, base_short),
                                     strip_case_title_prefix(*row.base_remote_title, base_short, base_short), conflict);
        const OptText merged_due = merge_field<OptText>(row.due_date, remote_due, row.base_due_date, conflict);
        const std::string merged_status = merge_field<std::string>(*local_status, remote_status, *row.base_status, conflict);
        const std::string new_remote_title = case_task_title(short_name, merged_title);
        const std::size_t title_chars = core::count_scalars(merged_title);
        // Counts characters, not bytes, and allows 1 to 500. A remote title reduced to its bare
        // prefix ends up empty here and is stopped before anything is written.
        if (title_chars == 0 || title_chars > 500) {
            return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "invalid_remote_title");
        }
        // Local writing and pushing are decided separately, and both can be needed: a title edited
        // here and a due date moved in TickTick lead to one write in each direction.
        const bool local_fields = merged_title != row.title || merged_due != row.due_date;
        const bool local_status_change = merged_status != *local_status;
        const bool push = new_remote_title != remote_title || merged_due != remote_due || merged_status != remote_status;
        // The push sends content and tags along with the other fields. Without knowing the present
        // ones, it could not carry them over.
        if (push && (!task.content || !task.tags)) {
            return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "remote_metadata_unavailable");
        }
        // A cancelled to-do takes changes only when the merge reopens it. A cancellation cannot
        // carry a new title or date, because the cancel request below has no fields for them.
        if ((row.status == "cancelled" && (local_fields || local_status_change) && merged_status != "open") ||
            (merged_status == "cancelled" && local_fields)) {
            return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "unsupported_local_transition");
        }
        if (local_fields || local_status_change) {
            // A new id per attempt, so a retry with a newer revision counts as a request of its
            // own.
            const std::string request_id = "ticktick:" + row.work_item_id + ":" + core::new_uuid_v4();
            // A cancellation has its own call; everything else goes through an update that passes
            // the note along unchanged. An "open" result keeps a to-do at in_progress, since the
            // remote side cannot tell the two apart and would otherwise set it back.
            case_records::CaseTodoResult<case_records::CaseTodoMutationReceipt> written =
                merged_status == "cancelled"
                    ? case_records::cancel_case_todo(
                          pool, scope, {request_id, row.case_file_id, row.work_item_id, row.revision})
                    : case_records::update_case_todo(
                          pool, scope,
                          {request_id, row.case_file_id, row.work_item_id, row.revision, merged_title, merged_due,
                           row.note,
                           row.status == "in_progress" && merged_status == "open" ? std::string("in_progress")
                                                                                  : merged_status});
            if (!written) {
                // The to-do changed between reading and writing. Attempts one and two read and
                // merge again; the third gives up with an error.
                if (written.error().kind == case_records::CaseTodoError::Kind::stale_revision) {
                    if (attempt < 3) continue;
                    return std::unexpected(std::string("案件版本变化，本轮同步已暂停"));
                }
                return std::unexpected(std::string("案件待办写入失败"));
            }
        }
        OptText new_etag = task.etag;
        if (push) {
            // Only cancelling is expressed through the draft's status, as -1. A completed task is
            // sent as 0 first and then closed by complete_case_task below.
            CaseTaskDraft draft = build_case_task_draft(binding, row, new_remote_title, merged_due,
                                                        merged_status == "cancelled" ? -1 : 0);
            // Kept aside because the draft's content may be replaced by the task's own text.
            const std::string marker_line = draft.content;
            // Content that has the marker stays as it is; other text gets the marker appended on a
            // new line; empty content becomes the marker line alone. Losing the marker would make
            // the task impossible to reclaim.
            if (remote_task_has_marker(task, row.create_marker)) {
                draft.content = *task.content;
            } else if (!task.content->empty()) {
                draft.content = *task.content + "\n" + marker_line;
            }
            // Starts from the tags already on the task, so those added by hand survive, and adds
            // the case tag only if it is absent.
            draft.tags = *task.tags;
            if (std::find(draft.tags.begin(), draft.tags.end(), kCaseTaskTag) == draft.tags.end()) {
                draft.tags.emplace_back(kCaseTaskTag);
            }
            auto updated = update_case_task(at, task.id, draft);
            if (!updated) return std::unexpected(updated.error());
            new_etag = updated->etag;
            if (merged_status == "completed") {
                // The etag from the update describes the task before it was completed. Storing
                // none makes the next comparison go by the fields.
                new_etag.reset();
                // At this point the fields were updated but the task was not closed, a state that
                // matches neither the old nor the new baseline. The link goes to review, and the
                // error is still returned so that the round reports it.
                if (auto done = complete_case_task(at, binding.remote_project_id, task.id); !done) {
                    if (auto r = mark_case_link_needs_review(s, pool, binding, row.work_item_id, "partial_remote_update");
                        !r) {
                        return r;
                    }
                    return std::unexpected(done.error());
                }
            }
        }
        // Both sides now agree on these values, so they become the baseline for the next merge.
        if (auto r = mark_case_link_synced(s, pool, binding, row.work_item_id, task.id, new_remote_title, short_name,
                                           merged_due, merged_status, new_etag);
            !r) {
            return r;
        }
        // A separate write, because mark_case_link_synced leaves the reason of a synced link
        // alone. The link stays synced and keeps being reconciled; the remark just records that a
        // local value won over a remote edit.
        if (conflict) {
            return link_write(pool,
                              "UPDATE ticktick_case_todo_links SET review_reason='conflict_local_wins' WHERE "
                              "work_item_id=? AND data_space_id=? AND binding_id=? AND state='synced'",
                              row.work_item_id, binding.data_space_id, binding.id);
        }
        return {};
    }
    return {};
}

// Handles a task in the project list directly. For one that is absent, the baseline status decides
// whether the task is fetched on its own, the link is left alone or it goes to review.
std::expected<void, std::string> reconcile_case_todo_link(const TickTickServices& s, db::Pool& pool,
                                                          const CaseBindingRow& binding, const TickTickEndpoint& at,
                                                          const std::string& principal, const CaseTodoLinkRow& row,
                                                          const std::map<std::string, RemoteTask>& index) {
    if (!row.remote_task_id) return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "missing_remote_id");
    if (auto it = index.find(*row.remote_task_id); it != index.end()) {
        return reconcile_with_task(s, pool, binding, at, principal, row, it->second);
    }
    auto fetch = [&]() { return get_task(at, binding.remote_project_id, *row.remote_task_id); };
    if (row.base_status == "open") {
        // The baseline says open, yet the list lacks the task. It may have been finished, moved or
        // deleted, and a single fetch narrows that down.
        auto fetched = fetch();
        if (!fetched) return std::unexpected(fetched.error());
        if (!*fetched) return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "remote_moved");
        if ((*fetched)->status == 0) {
            // Open but not listed is tolerated once. Starting from 0, the first round stores 1; in
            // the next one 1 + 1 exceeds 1 and the link goes to review.
            if (row.missing_rounds + 1 > 1) {
                return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "remote_deleted");
            }
            return set_missing_rounds(pool, binding, row.work_item_id, row.missing_rounds + 1, now_text(s));
        }
        // The task was closed remotely, which is merged like any other edit and so reaches the
        // to-do.
        return reconcile_with_task(s, pool, binding, at, principal, row, **fetched);
    }
    // Nothing changed locally since the last sync, so an unlisted task that is already closed
    // costs no request in each round.
    if (row.base_remote_title == case_task_title(case_short_name(row.case_title), row.title) &&
        row.base_due_date == row.due_date && row.base_status == map_local_todo_status(row.status)) {
        return {};
    }
    // The to-do was edited or reopened, or its case renamed, after the task was closed. The task's
    // present state is needed for the merge and has to be fetched.
    if (row.base_status == "completed" || row.base_status == "cancelled") {
        auto fetched = fetch();
        if (!fetched) return std::unexpected(fetched.error());
        if (!*fetched) return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "remote_moved");
        return reconcile_with_task(s, pool, binding, at, principal, row, **fetched);
    }
    return mark_case_link_needs_review(s, pool, binding, row.work_item_id, "missing_baseline");
}

// ---- the round

std::expected<void, std::string> run_case_sync_round(const TickTickServices& s) {
    if (s.database == nullptr) return std::unexpected(std::string("案件数据库不可用"));
    if (!s.setup.installation_id) return std::unexpected(std::string("设备身份不可用"));
    db::Pool& pool = s.database->pool();
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(std::string("读取数据空间失败"));
    auto principal = db::resolve_host_principal(pool, *space);
    if (!principal) return std::unexpected(std::string("读取本机身份失败"));

    std::vector<CaseBindingRow> bindings;
    {
        // The inner block gives up the connection before the network calls and the later writes,
        // which acquire their own.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_failure());
        auto st = conn->get().prepare(
            "SELECT id,data_space_id,api_base,remote_project_id,owner_installation_id FROM "
            "ticktick_case_sync_bindings WHERE data_space_id=? AND state='active'");
        if (!st || !st->bind(1, *space)) return std::unexpected(db_failure());
        while (true) {
            auto more = st->step();
            if (!more) return std::unexpected(db_failure());
            if (!*more) break;
            bindings.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                st->column_text(4)});
        }
    }
    // Two active bindings are reported as an error, since choosing one could send to-dos to the
    // wrong project.
    if (bindings.size() >= 2) return std::unexpected(std::string("案件同步绑定异常"));
    // No binding, or one that belongs to another installation, is a normal case and ends the round
    // successfully without any work.
    if (bindings.empty() || bindings.front().owner_installation_id != *s.setup.installation_id) return {};
    const CaseBindingRow& binding = bindings.front();

    std::optional<TickTickState> state;
    {
        // The store lock covers just loading and moving out the state, so it is not held during
        // the remote calls.
        auto guard = lock_ticktick_store();
        auto loaded = load_ticktick_state(s.store);
        if (!loaded) return std::unexpected(loaded.error());
        state = std::move(*loaded);
    }
    if (!state->tokens.access_token || state->tokens.access_token->empty()) {
        return std::unexpected(std::string("请先连接滴答清单"));
    }
    // The access token belongs to the configured service address. Comparing both addresses in the
    // same built form keeps it from being sent to a different one.
    if (open_api_url(state->config.api_base, "") != open_api_url(binding.api_base, "")) {
        return std::unexpected(std::string("滴答账号服务地址与绑定不一致"));
    }
    const TickTickEndpoint at{binding.api_base, *state->tokens.access_token};

    // Fetched before any link is inserted, so a round that cannot reach the service leaves the
    // link table as it was.
    auto project = list_case_project_tasks(at, binding.remote_project_id);
    if (!project) return std::unexpected(project.error());
    std::map<std::string, RemoteTask> index;
    for (const auto& task : project->tasks) index.insert_or_assign(task.id, task);

    // New to-dos get their link before the walk, so their task is made in
    // this same round.
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(db_failure());
        // Collected first, so that the reading statement is finished before rows are inserted into
        // the table it joins.
        std::vector<std::pair<std::string, std::string>> candidates;
        {
            auto st = conn->get().prepare(
                "SELECT w.id, w.case_file_id FROM work_items w\n"
                "JOIN case_files c ON c.id=w.case_file_id AND c.data_space_id=w.data_space_id AND c.archived_at IS "
                "NULL\n"
                "LEFT JOIN ticktick_case_todo_links l ON l.work_item_id=w.id\n"
                "WHERE w.data_space_id=? AND w.deadline_id IS NULL AND w.legacy_occurred_at IS NULL\n"
                "AND w.origin='native' AND w.status IN ('open','in_progress') AND l.work_item_id IS NULL");
            if (!st || !st->bind(1, binding.data_space_id)) return std::unexpected(db_failure());
            while (true) {
                auto more = st->step();
                if (!more) return std::unexpected(db_failure());
                if (!*more) break;
                candidates.emplace_back(st->column_text(0), st->column_text(1));
            }
        }
        for (const auto& [todo, case_id] : candidates) {
            const std::string now = now_text(s);
            // A link that appeared since the query is left as it is, not treated as an error. The
            // marker is set once here and later identifies the task in TickTick.
            if (!conn->get().execute("INSERT OR IGNORE INTO ticktick_case_todo_links (work_item_id,data_space_id,"
                                     "case_file_id,binding_id,create_marker,state,created_at,updated_at) VALUES "
                                     "(?,?,?,?,?,'pending_create',?,?)",
                                     todo, binding.data_space_id, case_id, binding.id, core::new_uuid_v4(), now, now)) {
                return std::unexpected(db_failure());
            }
        }
    }
    // Must come after the inserts, so that the new links are part of this walk.
    auto rows = read_links(pool, binding, std::nullopt);
    if (!rows) return std::unexpected(rows.error());
    CompletedTaskLookup lookup = completed_task_window(*rows, *s.clock);
    std::vector<std::string> errors;
    for (const auto& row : *rows) {
        // A link that fails does not stop the others; its error is collected and the loop goes on.
        auto done = row.state == "pending_create"
                        ? handle_pending_create_link(s, pool, binding, at, project->tasks, lookup, row)
                        : reconcile_case_todo_link(s, pool, binding, at, *principal, row, index);
        if (!done) {
            if (s.log) s.log("[ticktick-case-sync] 同步单条失败");
            errors.push_back(done.error());
        }
    }
    if (errors.empty()) return {};
    // Reports the number of failures and the text of the first one, so with three failures the
    // message starts with 3 and quotes one cause.
    return std::unexpected(std::to_string(errors.size()) + " 条案件待办同步失败：" + errors.front());
}

// Both callers run this before they release the sync lock, so whoever gets the lock next sees the
// new finish time. Failed rounds are stamped too and cause the same pause.
void finish_round(const TickTickServices& s, const std::expected<void, std::string>& result) {
    auto& slot = slots();
    {
        std::lock_guard lock(slot.mu);
        slot.finished_at = s.clock->steady_now();
    }
    if (!result && s.log) s.log("[ticktick] 案件待办同步失败");
}

// Replaces the previous outcome, so a successful round clears an older error.
void record_error(const std::expected<void, std::string>& result) {
    auto& slot = slots();
    std::lock_guard lock(slot.mu);
    slot.last_error = result ? OptText{} : OptText(result.error());
}

}  // namespace

// ---- conventions

std::string case_short_name(std::string_view case_title) {
    // Up to 10 characters are kept whole. Longer titles become their first 9 plus an ellipsis, 10
    // in total: ABCDEFGHIJKL turns into ABCDEFGHI….
    if (core::count_scalars(case_title) <= 10) return std::string(case_title);
    std::size_t end = 0;
    // Adds up the byte lengths of nine decoded characters, so the cut falls between characters and
    // not inside one.
    for (int i = 0; i < 9; ++i) end += core::decode_utf8_at(case_title, end).length;
    return std::string(case_title.substr(0, end)) + "…";
}

// strip_case_title_prefix undoes this format and the claim check compares against it, so the
// brackets must change in both functions together.
std::string case_task_title(std::string_view case_short, std::string_view todo_title) {
    return "【" + std::string(case_short) + "】" + std::string(todo_title);
}

// Tries the current short name first and then the older one, and removes one prefix at most. Given
// Alpha, 【Alpha】 Call becomes "Call"; a title with neither prefix is returned trimmed.
std::string strip_case_title_prefix(std::string_view title, std::string_view first_short,
                                    std::string_view second_short) {
    const std::string_view trimmed = core::trim_unicode_whitespace(title);
    for (std::string_view short_name : {first_short, second_short}) {
        const std::string prefix = "【" + std::string(short_name) + "】";
        if (trimmed.starts_with(prefix)) return std::string(core::trim_unicode_whitespace(trimmed.substr(prefix.size())));
    }
    return std::string(trimmed);
}

// Folds in_progress into open, so starting work on a to-do is not seen as a change to push. An
// unknown status gives no value, and reconcile_with_task sends such a link to review.
OptText map_local_todo_status(std::string_view status) {
    if (status == "open" || status == "in_progress") return std::string("open");
    if (status == "completed" || status == "cancelled") return std::string(status);
    return std::nullopt;
}

// This text is stored in task contents and compared literally later. With different wording, tasks
// made earlier would no longer be recognised.
std::string case_marker_line(std::string_view marker) { return "卷宗台 · " + std::string(marker); }

// Looks for the marker as a whole line, ignoring blanks around it, so it is still found after
// notes are added above or below. A task without content has no marker.
bool remote_task_has_marker(const RemoteTask& task, std::string_view marker) {
    if (!task.content) return false;
    const std::string wanted = case_marker_line(marker);
    std::string_view rest = *task.content;
    while (true) {
        const auto nl = rest.find('\n');
        if (core::trim_unicode_whitespace(rest.substr(0, nl)) == wanted) return true;
        if (nl == std::string_view::npos) return false;
        rest.remove_prefix(nl + 1);
    }
}

// The content is the marker line alone and the tags are the case tag alone, which suits a new
// task; reconcile_with_task replaces both before updating an existing one.
CaseTaskDraft build_case_task_draft(const CaseBindingRow& binding, const CaseTodoLinkRow& row, std::string title,
                                    OptText due, std::int64_t status) {
    return CaseTaskDraft{binding.remote_project_id,    std::move(title), case_marker_line(row.create_marker),
                         {std::string(kCaseTaskTag)}, "Asia/Shanghai",  std::move(due), status};
}

// A link in needs_review no longer matches kLinkQuery, so rounds skip it. Its row still exists,
// which keeps the search for unlinked to-dos from making a second link.
std::expected<void, std::string> mark_case_link_needs_review(const TickTickServices& s, db::Pool& pool,
                                                             const CaseBindingRow& binding,
                                                             const std::string& work_item_id,
                                                             std::string_view reason) {
    return link_write(pool,
                      "UPDATE ticktick_case_todo_links SET state='needs_review', review_reason=?, updated_at=? WHERE "
                      "work_item_id=? AND data_space_id=? AND binding_id=? AND state IN ('synced','pending_create')",
                      std::string(reason), now_text(s), work_item_id, binding.data_space_id, binding.id);
}

// Stores id, state and the full baseline in one statement, so they cannot get out of step. The
// CASE sees the state from before the update: leaving pending_create clears any reason except
// conflict_local_wins, while a link already synced keeps its reason.
std::expected<void, std::string> mark_case_link_synced(const TickTickServices& s, db::Pool& pool,
                                                       const CaseBindingRow& binding, const std::string& work_item_id,
                                                       const std::string& remote_task_id,
                                                       const std::string& base_remote_title,
                                                       const std::string& base_case_short, const OptText& base_due_date,
                                                       const std::string& base_status, const OptText& base_etag) {
    const std::string now = now_text(s);
    return link_write(pool,
                      "UPDATE ticktick_case_todo_links SET remote_task_id=?, review_reason=CASE WHEN "
                      "state='pending_create' AND COALESCE(review_reason, '') != 'conflict_local_wins' THEN NULL "
                      "ELSE review_reason END, state='synced',\n      base_remote_title=?, base_case_short=?, "
                      "base_due_date=?, base_status=?, base_etag=?, missing_rounds=0,\n      last_synced_at=?, "
                      "updated_at=? WHERE work_item_id=? AND data_space_id=? AND binding_id=? AND state IN "
                      "('pending_create','synced')",
                      remote_task_id, base_remote_title, base_case_short, base_due_date, base_status, base_etag, now,
                      now, work_item_id, binding.data_space_id, binding.id);
}

// Waits for a running round to end and then runs its own, without regard to the five second pause.
std::expected<void, std::string> run_case_sync(const TickTickServices& services) {
    auto guard = std::move(*case_sync_lock().lock(core::CancelToken::never()));
    auto result = run_case_sync_round(services);
    finish_round(services, result);
    guard.unlock();
    record_error(result);
    return result;
}

// Returns at once if a round is running. Failures are not handed to the caller but can be read
// through last_case_sync_error.
void run_case_sync_if_idle(const TickTickServices& services) {
    auto guard = case_sync_lock().try_lock();
    if (!guard) return;
    {
        auto& slot = slots();
        std::lock_guard lock(slot.mu);
        // Checked while holding the sync lock, so the time belongs to the latest finished round.
        // If that ended 3 seconds ago, this call does nothing; from 5 seconds on, a new round
        // starts.
        if (slot.finished_at && services.clock->steady_now() - *slot.finished_at < std::chrono::seconds(5)) return;
    }
    auto result = run_case_sync_round(services);
    finish_round(services, result);
    guard->unlock();
    record_error(result);
}

// Returns a copy made under the lock, so the caller can keep it while another round replaces the
// stored text.
OptText last_case_sync_error() {
    auto& slot = slots();
    std::lock_guard lock(slot.mu);
    return slot.last_error;
}

}  // namespace qm::ticktick
