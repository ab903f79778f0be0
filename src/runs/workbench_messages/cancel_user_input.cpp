/*
 * Withdraws a question that is still pending, inside one immediate transaction. The decoded input
 * names the request and the revision the caller last saw; the row is read, its state, deadline and
 * revision are tested in turn, and an update that repeats those tests writes the cancellation. A
 * refusal leaves through rejected() with its own code, a database error through step_failed() with
 * one common code, and both return before the commit. The phone card and the page event follow the
 * commit, so neither tells of a withdrawal that was rolled back.
 */
#include "runs/workbench_messages/cancel_user_input.h"

#include <optional>

#include "agent/agent_store/ask_user.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/workbench_events/workbench_event.h"

namespace qm::workbench_messages {

namespace {

// Goes to the log as the reason, while the next constant is the code the caller receives.
constexpr std::string_view kCancelFailed = "user_input_request_cancel_failed";
constexpr std::string_view kCancelUnavailable = "workbench_user_input_cancel_unavailable";

// The name is written to the log and the code is returned to the caller, so changing a code
// changes what callers have to match.
struct Rejection {
    std::string_view name, code;
};
// Also covers a request that belongs to another workspace or session, and a state this code does
// not know, so the reply does not tell these apart from a missing row.
constexpr Rejection kNotFound{"NotFound", "workbench_user_input_cancel_not_found"};
constexpr Rejection kAnswered{"Answered", "workbench_user_input_cancel_answered"};
constexpr Rejection kAlreadyCancelled{"AlreadyCancelled", "workbench_user_input_cancel_already_cancelled"};
constexpr Rejection kSuperseded{"Superseded", "workbench_user_input_cancel_superseded"};
// Unlike its neighbours this code has no "_cancel_" in it, so a caller that matches on that part
// must handle expiry separately.
constexpr Rejection kExpired{"Expired", "workbench_user_input_closed"};
constexpr Rejection kClaimed{"Claimed", "workbench_user_input_cancel_claimed"};
// Used twice: when the row read has another revision than expected, and when the update finds no
// row left to change.
constexpr Rejection kRevisionStale{"RevisionStale", "workbench_user_input_cancel_stale"};

// The step says which stage failed (begin, load, update or commit) and appears in the log with the
// database's text. The caller gets the same code for all four stages.
WorkbenchMessageOutcome step_failed(std::string_view step, const std::string& error) {
    base::log_operation_failure("agent-runtime", step, error);
    base::append_diagnostic_log_line("[agent-runtime] operation=" + std::string(step) + " reason=" +
                                     std::string(kCancelFailed) + " error=" + error);
    base::append_diagnostic_log_line("[workbench-message] user input cancel failed: " + std::string(kCancelFailed));
    return unavailable_outcome(std::string(kCancelUnavailable), outcome_reason_for_code(kCancelUnavailable));
}

WorkbenchMessageOutcome rejected(const PendingUserInputCancelInput& input, const Rejection& r) {
    base::append_diagnostic_log_line("[agent-runtime] operation=user_input_request_cancel request_id=" +
                                     input.pending_request_id + " rejected=" + std::string(r.name));
    return reject_with_code(r.code);
}

}  // namespace

// The first problem found is the one reported. Unknown names are looked for before missing ones,
// so an input with a misspelt member is told about the unknown field and not about the one it
// lacks.
std::expected<PendingUserInputCancelInput, std::string> decode_cancel_input(const core::Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("expected an object"));
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "workspaceId" && it.key() != "sessionId" && it.key() != "pendingRequestId" &&
            it.key() != "expectedPendingRevision")
            return std::unexpected("unknown field `" + it.key() + "`");
    PendingUserInputCancelInput in;
    for (const auto& [key, target] : {std::pair<const char*, std::string*>{"workspaceId", &in.workspace_id},
                                      {"sessionId", &in.session_id},
                                      {"pendingRequestId", &in.pending_request_id}}) {
        if (!value.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
        // A null member is present but not a string, so it is refused here and not as missing.
        if (!value[key].is_string()) return std::unexpected("field `" + std::string(key) + "` must be a string");
        *target = value[key].get<std::string>();
    }
    if (!value.contains("expectedPendingRevision")) return std::unexpected(std::string("missing field `expectedPendingRevision`"));
    // A number written with a fraction, such as 2.0, is refused. The range is not tested here: 0
    // or a negative number decodes and is turned away by cancel_workbench_user_input.
    if (!value["expectedPendingRevision"].is_number_integer())
        return std::unexpected(std::string("field `expectedPendingRevision` must be an integer"));
    in.expected_pending_revision = value["expectedPendingRevision"].get<std::int64_t>();
    return in;
}

WorkbenchMessageOutcome cancel_workbench_user_input(const PendingUserInputCancelInput& input,
                                                    std::string_view data_space_id, const db::V5Database& database,
                                                    live_session::WorkbenchEventSink* notifier) {
    // Tested before the transaction opens, so a malformed request takes no database lock. The
    // struct's default revision of 0 fails here too.
    if (!core::is_uuid(input.pending_request_id) || core::is_blank(input.workspace_id) ||
        core::is_blank(input.session_id) || input.expected_pending_revision < 1) {
        base::append_diagnostic_log_line("[workbench-message] user input cancel rejected: malformed identity");
        return reject_with_code("workbench_user_input_cancel_rejected");
    }
    // One moment serves the expiry test of the read, the same test in the update, and updated_at.
    // Taking the time again in between could let a deadline pass between the two tests.
    const std::string now = core::now_rfc3339();
    const std::string space(data_space_id);
    // An immediate transaction takes the write lock at the start, so no other writer can change
    // the row between the read and the update below.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return step_failed("user_input_request_cancel_begin", txn.error().text());
    auto& c = txn->conn();

    struct Row {
        std::string workspace_id, session_id, run_id, state;
        std::int64_t run_epoch = 0, revision = 0;
        bool expired = false;
    };
    std::optional<Row> row;
    {
        // A row without a deadline gives 0 and does not expire; a deadline equal to now already
        // counts as expired. julianday compares moments and not text, so two ways of writing the
        // same time compare equal.
        auto q = c.query(
            "SELECT workspace_id, session_id, run_id, run_epoch, revision, state, "
            "deadline_at IS NOT NULL AND julianday(deadline_at) <= julianday(?3) "
            "FROM workbench_user_input_requests WHERE request_id = ?1 AND data_space_id = ?2",
            input.pending_request_id, space, now);
        if (!q) return step_failed("user_input_request_cancel_load", q.error().text());
        auto step = q->step();
        if (!step) return step_failed("user_input_request_cancel_load", step.error().text());
        // The struct's order differs from the column order: state is column 5 but comes before
        // run_epoch (3) and revision (4). A change to the SELECT list has to be followed here by
        // hand.
        if (*step)
            row = Row{q->column_text(0), q->column_text(1), q->column_text(2), q->column_text(5),
                      q->column_int64(3), q->column_int64(4), q->column_int64(6) == 1};
    }
    // Rolled back with every rejection: nothing was written.
    if (!row || row->workspace_id != input.workspace_id || row->session_id != input.session_id)
        return rejected(input, kNotFound);
    // Settled states are tested before deadline and revision, so a caller with an old revision of
    // an answered request hears that it was answered, not that its revision is stale.
    if (row->state == "answered") return rejected(input, kAnswered);
    if (row->state == "cancelled") return rejected(input, kAlreadyCancelled);
    if (row->state == "superseded") return rejected(input, kSuperseded);
    if (row->state == "claimed") return rejected(input, kClaimed);
    if (row->state != "pending") return rejected(input, kNotFound);
    if (row->expired) return rejected(input, kExpired);
    if (row->revision != input.expected_pending_revision) return rejected(input, kRevisionStale);

    // The conditions of the read are repeated so that the write itself holds the rule. The raised
    // revision makes every earlier copy stale: a request cancelled at revision 3 is stored as 4.
    auto changed = c.execute(
        "UPDATE workbench_user_input_requests SET state = 'cancelled', revision = revision + 1, updated_at = ?1 "
        "WHERE request_id = ?2 AND data_space_id = ?3 AND workspace_id = ?4 AND session_id = ?5 AND state = 'pending' "
        "AND revision = ?6 AND (deadline_at IS NULL OR julianday(deadline_at) > julianday(?1))",
        now, input.pending_request_id, space, input.workspace_id, input.session_id, input.expected_pending_revision);
    if (!changed) return step_failed("user_input_request_cancel_update", changed.error().text());
    // No row fitted the conditions any more. Returning before the commit leaves nothing changed.
    if (*changed != 1) return rejected(input, kRevisionStale);
    if (auto committed = txn->commit(); !committed)
        return step_failed("user_input_request_cancel_commit", committed.error().text());

    // Comes after the commit, so a card is not closed for a withdrawal that failed to be stored.
    agent_store::close_remote_ask_user_cards(database, space, {{input.pending_request_id, "cancelled"}});
    // Without a notifier the pages are not told, and a failed emit is ignored: the cancellation is
    // already stored, so the outcome stays accepted.
    if (notifier)
        (void)notifier->emit(workbench_events::workbench_event_json(workbench_events::UserInputAnsweredEvent{
            // Withdrawal uses the same event as an answer, since for the pages both settle the
            // question. The fourth member joins run and epoch, so run "r1" in epoch 2 gives
            // "r1:2". The last is the revision the update has just stored, one above the one read.
            row->run_id, row->session_id, row->run_epoch, row->run_id + ":" + std::to_string(row->run_epoch),
            input.pending_request_id, row->revision + 1}));
    return accepted_outcome();
}

}  // namespace qm::workbench_messages
