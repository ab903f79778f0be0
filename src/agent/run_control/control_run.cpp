// One run control from request to outcome: replay from the ledger,
// validation against the durable state, a prepared row committed before the
// dispatch, the dispatch under its limit, and exactly one settle.
#include <future>
#include <thread>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {

namespace {

using Failure = ValidationFailure;

// A failure with a code is a verdict on the request, which execute_control_operation reports as
// Rejected.
std::unexpected<Failure> reject(std::string_view code) { return std::unexpected(Failure{std::string(code)}); }
// A failure without a code means that the database could not answer. Callers must test the code
// before reading it: the first validation turns its absence into the internal error.
std::unexpected<Failure> db_failure() { return std::unexpected(Failure{std::nullopt}); }

// Both ids are optional because the scope kind decides which of them must be set; validation
// checks that pairing before it dereferences either.
struct WorkspaceScopeRow {
    std::string scope_kind;
    std::optional<std::string> case_id, case_series_id;
    int64_t revision = 0;
    std::optional<std::string> archived_at;
};

// A JSON string at `path` (a top-level key, or a JSON Pointer when it starts
// with '/') equal to `expected`; a missing or non-string item is unequal.
bool envelope_item_is(const Json& envelope, std::string_view path, std::string_view expected) {
    const Json* at = &envelope;
    if (path.starts_with('/')) {
        // Constructing a pointer from malformed text throws, and so may the lookup; both count as
        // unequal, so a bad path can only lead to a rejection, never to a match.
        try {
            Json::json_pointer ptr{std::string(path)};
            if (!envelope.contains(ptr)) return false;
            at = &envelope.at(ptr);
        } catch (...) {
            return false;
        }
    } else {
        auto it = envelope.find(path);
        if (it == envelope.end()) return false;
        at = &*it;
    }
    return at->is_string() && at->get_ref<const std::string&>() == expected;
}

// Keeps three results apart: an error when the query fails, nullopt for no row or a NULL, and
// otherwise the number. The callers read nullopt as 0, which their comparison with 1 then rejects.
template <class... A>
db::DbResult<std::optional<int64_t>> scalar_int(db::Connection& c, std::string_view sql, const A&... args) {
    auto stmt = c.query(sql, args...);
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row || stmt->column_is_null(0)) return std::optional<int64_t>{};
    return std::optional<int64_t>{stmt->column_int64(0)};
}

}  // namespace

// Checks the request against the stored rows from the outside in: workspace, principal, session,
// remote task for system conversations, latest run epoch, envelope, and for resume the task and
// checkpoint. The first failing step decides the code, so reordering steps changes what callers
// see. It only reads, on the caller's connection, and execute_control_operation runs it twice per
// dispatched request, so it must give the same verdict for unchanged rows.
std::expected<ValidatedControl, ValidationFailure> validate_control_request(db::Connection& txn,
                                                                            std::string_view data_space_id,
                                                                            const WorkbenchControlInput& in,
                                                                            const core::Clock& clock) {
    if (auto shape = check_control_input_shape(in)) return reject(*shape);
    const std::string space(data_space_id);

    // Workspace and its scope.
    WorkspaceScopeRow ws;
    {
        auto stmt = txn.prepare(
            "SELECT scope_kind, case_id, case_series_id, revision, archived_at FROM workbench_workspaces "
            "WHERE id = ?1 AND data_space_id = ?2");
        if (!stmt || !stmt->bind(1, in.workspace_id) || !stmt->bind(2, space)) return db_failure();
        auto row = stmt->step();
        if (!row) return db_failure();
        // A workspace that exists in another data space gives the same answer as one that does not
        // exist.
        if (!*row) return reject(kScopeRejected);
        ws = {stmt->column_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
              stmt->column_int64(3), stmt->column_optional_text(4)};
    }
    if (ws.archived_at) return reject(kScopeRejected);
    if (ws.scope_kind == "standalone") {
        // The ids must fit the kind exactly: none for standalone, only the case id for a case,
        // only the series id for a series. The envelope comparison further down dereferences these
        // ids on the strength of this.
        if (ws.case_id || ws.case_series_id) return reject(kScopeRejected);
    } else if (ws.scope_kind == "case") {
        if (!ws.case_id || ws.case_series_id) return reject(kScopeRejected);
        auto n = scalar_int(txn,
                            "SELECT COUNT(*) FROM workbench_workspaces w JOIN case_files c ON c.id = w.case_id "
                            "AND c.data_space_id = w.data_space_id AND c.archived_at IS NULL WHERE w.data_space_id = ?1 "
                            "AND w.scope_kind = 'case' AND w.case_id = ?2 AND w.archived_at IS NULL",
                            space, *ws.case_id);
        if (!n) return db_failure();
        // The count must be exactly 1. An archived case gives 0, and two live workspaces on the
        // same case give 2; both are refused, since the case would not determine a single
        // workspace.
        if (n->value_or(0) != 1) return reject(kScopeRejected);
    } else if (ws.scope_kind == "case_series") {
        if (ws.case_id || !ws.case_series_id) return reject(kScopeRejected);
        auto n = scalar_int(txn,
                            "SELECT COUNT(*) FROM workbench_workspaces w JOIN case_series s ON s.id = w.case_series_id "
                            "AND s.data_space_id = w.data_space_id AND s.archived_at IS NULL WHERE w.data_space_id = ?1 "
                            "AND w.scope_kind = 'case_series' AND w.case_series_id = ?2 AND w.archived_at IS NULL",
                            space, *ws.case_series_id);
        if (!n) return db_failure();
        if (n->value_or(0) != 1) return reject(kScopeRejected);
    } else {
        return reject(kScopeRejected);
    }
    // Any difference is stale, in either direction: with 5 stored, both 4 and 6 are refused. As
    // this follows the scope checks, an archived workspace reports the scope code even if the
    // revision is old as well.
    if (ws.revision != in.expected_workspace_revision) return reject(kRevisionStale);

    // The one principal of the data space.
    std::string principal;
    {
        auto stmt = txn.prepare("SELECT id FROM execution_principals WHERE data_space_id = ?1 ORDER BY created_at, id");
        if (!stmt || !stmt->bind(1, space)) return db_failure();
        int count = 0;
        while (true) {
            auto row = stmt->step();
            if (!row) return db_failure();
            if (!*row) break;
            // Only the first id is kept, but all rows are counted, so that zero principals and two
            // principals are both refused rather than one being picked.
            if (++count == 1) principal = stmt->column_text(0);
        }
        if (count != 1) return reject(kScopeRejected);
    }

    // The session, on the conversation it was most recently attached to.
    std::string conversation_id, conversation_workspace, purpose, session_state;
    int64_t session_revision = 0;
    {
        // The subquery takes the highest attach_order within the conversation. If session A was
        // attached at 1 and B at 2, a request for A finds no row and is refused, although A still
        // points to the conversation.
        auto stmt = txn.prepare(
            "SELECT conversation.id, conversation.workspace_id, conversation.purpose, session.state, session.revision "
            "FROM agent_sessions session "
            "JOIN workbench_conversations conversation ON conversation.id = session.conversation_id "
            "AND conversation.data_space_id = session.data_space_id AND conversation.archived_at IS NULL "
            "AND conversation.purpose IN ('user', 'system') "
            "JOIN workbench_conversation_sessions attached ON attached.conversation_id = conversation.id "
            "AND attached.session_id = session.id AND attached.attach_order = (SELECT MAX(attach_order) FROM "
            "workbench_conversation_sessions WHERE conversation_id = conversation.id) "
            "WHERE session.id = ?1 AND session.data_space_id = ?2");
        if (!stmt || !stmt->bind(1, in.session_id) || !stmt->bind(2, space)) return db_failure();
        int count = 0;
        while (true) {
            auto row = stmt->step();
            if (!row) return db_failure();
            if (!*row) break;
            if (++count == 1) {
                conversation_id = stmt->column_text(0);
                conversation_workspace = stmt->column_text(1);
                purpose = stmt->column_text(2);
                session_state = stmt->column_text(3);
                session_revision = stmt->column_int64(4);
            }
        }
        if (count != 1) return reject(kIdentityRejected);
    }
    // The session is genuine but belongs to another workspace, so this is a scope rejection and
    // not an identity one.
    if (conversation_workspace != in.workspace_id) return reject(kScopeRejected);

    // A control on a system conversation must be backed by a remote task. The request id has to be
    // the id of a running task of the matching kind that needs no approval, on an active binding
    // of the same revision, mapped to this workspace and conversation, under a scope snapshot that
    // has not expired and lists the task.queue capability. A follow-up has no task kind and is
    // refused outright.
    if (purpose == "system") {
        if (in.action == WorkbenchControlAction::follow_up) return reject(kIdentityRejected);
        // The last branch stands for resume alone, because follow_up has already returned; a new
        // action would silently be treated as resume here.
        const char* kind = in.action == WorkbenchControlAction::pause    ? "pause_run"
                           : in.action == WorkbenchControlAction::cancel ? "cancel_run"
                           : in.action == WorkbenchControlAction::steer  ? "steer_run"
                                                                         : "resume_run";
        auto exists = scalar_int(
            txn,
            "SELECT EXISTS(SELECT 1 FROM remote_task_queue task "
            "JOIN remote_channel_bindings channel ON channel.id = task.binding_id "
            "AND channel.binding_revision = task.binding_revision AND channel.data_space_id = ?1 "
            "AND channel.state = 'active' "
            "JOIN remote_scope_snapshots scope ON scope.snapshot_id = task.scope_snapshot_id "
            "AND scope.binding_id = channel.id AND scope.binding_revision = channel.binding_revision "
            "AND scope.data_space_id = channel.data_space_id "
            "JOIN remote_transport_conversations mapping ON mapping.id = task.transport_conversation_mapping_id "
            "AND mapping.binding_id = task.binding_id AND mapping.binding_revision = task.binding_revision "
            "AND mapping.data_space_id = channel.data_space_id "
            "WHERE task.id = ?2 AND task.task_kind = ?3 AND task.state = 'running' "
            "AND task.approval_state = 'not_required' AND mapping.workspace_id = ?4 "
            "AND mapping.workbench_conversation_id = ?5 AND scope.expires_at > ?6 "
            "AND EXISTS(SELECT 1 FROM json_each(scope.capabilities_json) WHERE value = 'task.queue'))",
            space, in.request_id, std::string(kind), in.workspace_id, conversation_id, core::now_rfc3339(clock));
        if (!exists) return db_failure();
        if (exists->value_or(0) != 1) return reject(kIdentityRejected);
    }

    const bool resume = in.action == WorkbenchControlAction::resume;
    // Resume needs a paused session, and every other action an active one.
    if (session_state != (resume ? "paused" : "active")) return reject(kIdentityRejected);

    // The latest epoch of the session binds the run.
    std::string run_id, run_state, run_principal, run_snapshot, epoch_snapshot, envelope_json, provenance,
        workspace_fp, source_fp;
    int64_t run_epoch = 0, scope_revision = 0;
    {
        // Only the newest epoch is read, and the request is then compared with it. With epochs 1
        // to 3 stored, a request that names epoch 2 is read against 3 and refused, so a control
        // meant for an earlier run cannot hit the current one.
        auto stmt = txn.prepare(
            "SELECT epoch.run_id, epoch.run_epoch, run.state, run.principal_id, run.capability_snapshot_id, "
            "epoch.capability_snapshot_id, run.envelope_json, epoch.runtime_provenance_id, epoch.scope_revision, "
            "epoch.workspace_fingerprint, epoch.source_fingerprint FROM agent_run_epochs epoch "
            "JOIN agent_runs run ON run.id = epoch.run_id AND run.session_id = epoch.session_id "
            "AND run.data_space_id = ?2 "
            "JOIN capability_snapshots capability ON capability.id = run.capability_snapshot_id "
            "AND capability.data_space_id = ?2 "
            "WHERE epoch.session_id = ?1 ORDER BY epoch.run_epoch DESC LIMIT 1");
        if (!stmt || !stmt->bind(1, in.session_id) || !stmt->bind(2, space)) return db_failure();
        auto row = stmt->step();
        if (!row) return db_failure();
        if (!*row) return reject(kIdentityRejected);
        run_id = stmt->column_text(0);
        run_epoch = stmt->column_int64(1);
        run_state = stmt->column_text(2);
        run_principal = stmt->column_text(3);
        run_snapshot = stmt->column_text(4);
        epoch_snapshot = stmt->column_text(5);
        envelope_json = stmt->column_text(6);
        provenance = stmt->column_text(7);
        scope_revision = stmt->column_int64(8);
        workspace_fp = stmt->column_text(9);
        source_fp = stmt->column_text(10);
    }
    // The epoch must carry the same capability snapshot as its run, and the run state must allow
    // the action; a mismatch in any part gives the same identity code.
    if (run_id != in.run_id || run_epoch != in.run_epoch || run_principal != principal ||
        run_snapshot != epoch_snapshot || !run_state_allows_action(in.action, run_state)) {
        return reject(kIdentityRejected);
    }

    // The stored envelope must name the same run, scope and conversation.
    const Json envelope = Json::parse(envelope_json, nullptr, false);
    if (!envelope.is_object()) return reject(kIdentityRejected);
    // Paths that start with a slash are looked up as JSON Pointers, the others as top-level keys.
    // The paths are views of string literals, while the values are owned copies.
    std::vector<std::pair<std::string_view, std::string>> items = {
        {"run_id", run_id},
        {"principal_id", principal},
        {"session_id", in.session_id},
        {"/scope/kind", "workspace"},
        {"/scope/workspace/data_space_id", space},
        {"/scope/workspace/workspace_id", in.workspace_id},
        {"/invocation/conversation_id", conversation_id},
        {"capability_snapshot_id", run_snapshot},
        {"/assistant/data_space_id", space},
        {"/assistant/workspace_id", in.workspace_id},
    };
    // Each kind adds the items that only its envelopes have. The final branch can assume a series,
    // since unknown kinds were refused at the workspace step.
    if (ws.scope_kind == "standalone") {
        items.push_back({"/scope/workspace/kind", "standalone"});
        items.push_back({"/assistant/kind", "standalone"});
    } else if (ws.scope_kind == "case") {
        items.push_back({"/scope/workspace/kind", "case"});
        items.push_back({"/scope/workspace/case_id", *ws.case_id});
        items.push_back({"/assistant/kind", "case_module"});
        items.push_back({"/assistant/case_id", *ws.case_id});
    } else {
        items.push_back({"/scope/workspace/kind", "case_series"});
        items.push_back({"/scope/workspace/case_series_id", *ws.case_series_id});
        items.push_back({"/assistant/kind", "case_series_module"});
        items.push_back({"/assistant/case_series_id", *ws.case_series_id});
    }
    for (const auto& [path, value] : items)
        if (!envelope_item_is(envelope, path, value)) return reject(kIdentityRejected);

    ValidatedControl v;
    if (resume) {
        // The dereference presumes that the input checks have already refused a resume without a
        // task id.
        if (!envelope_item_is(envelope, "/invocation/task_id", *in.task_id)) return reject(kIdentityRejected);
        auto task = scalar_int(txn,
                               "SELECT EXISTS(SELECT 1 FROM agent_tasks WHERE id = ?1 AND data_space_id = ?2 "
                               "AND state IN ('pending', 'running'))",
                               *in.task_id, space);
        if (!task) return db_failure();
        if (task->value_or(0) != 1) return reject(kIdentityRejected);
        // The checkpoint must be the session's current head and agree with everything the run
        // would continue from: epoch, session revision, workspace revision and capability
        // snapshot. The join also ties it to its epoch by provenance and both fingerprints. If a
        // checkpoint was taken at scope revision 4 and the workspace is now at 5, nothing matches
        // and the resume is refused.
        auto checkpoint = scalar_int(
            txn,
            "SELECT EXISTS(SELECT 1 FROM legal_context_checkpoint_heads head "
            "JOIN legal_context_checkpoints checkpoint ON checkpoint.session_id = head.session_id "
            "AND checkpoint.checkpoint_revision = head.checkpoint_revision "
            "JOIN agent_run_epochs checkpoint_epoch ON checkpoint_epoch.session_id = checkpoint.session_id "
            "AND checkpoint_epoch.run_epoch = checkpoint.run_epoch "
            "AND checkpoint_epoch.scope_revision = checkpoint.scope_revision "
            "AND checkpoint_epoch.capability_snapshot_id = checkpoint.capability_snapshot_id "
            "AND checkpoint_epoch.runtime_provenance_id = checkpoint.runtime_provenance_id "
            "AND checkpoint_epoch.workspace_fingerprint = checkpoint.workspace_fingerprint "
            "AND checkpoint_epoch.source_fingerprint = checkpoint.source_fingerprint "
            "WHERE checkpoint.session_id = ?1 AND checkpoint.run_epoch = ?2 AND checkpoint.session_revision = ?3 "
            "AND checkpoint.scope_revision = ?4 AND checkpoint.capability_snapshot_id = ?5)",
            in.session_id, in.run_epoch, session_revision, ws.revision, run_snapshot);
        if (!checkpoint) return db_failure();
        if (checkpoint->value_or(0) != 1) return reject(kIdentityRejected);
        // Initialized by position: many neighbouring fields are strings, so swapping two of them
        // would compile and still hand the rebuilder a wrong basis.
        v.resume_basis = ResumeControlBasis{space,       in.workspace_id, ws.revision,   ws.scope_kind,
                                            ws.case_id,  conversation_id, in.session_id, run_id,
                                            run_epoch,   session_revision, run_snapshot, provenance,
                                            scope_revision, workspace_fp, source_fp,    *in.task_id};
    }
    v.run_id = run_id;
    v.session_id = in.session_id;
    v.principal_id = principal;
    v.capability_snapshot_id = run_snapshot;
    // The trimmed text is what gets hashed into the content column, sent to the run and echoed as
    // a message.
    if (in.content) v.content = std::string(core::trim_unicode_whitespace(*in.content));
    v.workspace_revision = ws.revision;
    v.action = in.action;
    return v;
}

namespace {

// A write that changes no value, so a database that cannot be written fails here, before
// validation and dispatch. The row count is not examined by the callers: a missing workspace
// updates 0 rows and is left for validation to refuse.
db::DbResult<int64_t> touch_control_workspace(db::Connection& c, const WorkbenchControlInput& in,
                                              std::string_view space) {
    return c.execute("UPDATE workbench_workspaces SET updated_at = updated_at WHERE id = ?1 AND data_space_id = ?2",
                     in.workspace_id, std::string(space));
}

// An empty optional means that the request id has not been recorded in this data space, which is
// different from a failed read. The row is filled by position, so the column list and the struct
// must keep the same order.
db::DbResult<std::optional<ControlOperationRow>> read_control_row(db::Connection& c, std::string_view space,
                                                                  std::string_view request_id) {
    auto stmt = c.prepare(
        "SELECT workspace_id, workspace_revision, session_id, run_id, run_epoch, principal_id, capability_snapshot_id, "
        "action, payload_sha256, state, outcome_code FROM workbench_control_operations WHERE data_space_id = ?1 "
        "AND request_id = ?2");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto b = stmt->bind(1, std::string(space)); !b) return std::unexpected(b.error());
    if (auto b = stmt->bind(2, std::string(request_id)); !b) return std::unexpected(b.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<ControlOperationRow>{};
    ControlOperationRow r{stmt->column_text(0), stmt->column_int64(1), stmt->column_text(2),
                          stmt->column_text(3), stmt->column_int64(4), stmt->column_text(5),
                          stmt->column_text(6), stmt->column_text(7), stmt->column_text(8),
                          stmt->column_text(9), stmt->column_optional_text(10)};
    return std::optional<ControlOperationRow>{std::move(r)};
}

// Writes the row in state 'prepared' with no outcome, the only state from which
// settle_control_operation will move it. The principal, snapshot and workspace revision come from
// the validated rows rather than from the request.
db::DbResult<void> insert_prepared_row(db::Connection& c, std::string_view space, const WorkbenchControlInput& in,
                                       const ValidatedControl& v, const std::string& payload_hash,
                                       const std::string& now) {
    auto n = c.execute(
        "INSERT INTO workbench_control_operations (data_space_id, request_id, workspace_id, workspace_revision, "
        "session_id, run_id, run_epoch, principal_id, capability_snapshot_id, action, payload_sha256, content_sha256, "
        "state, outcome_code, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
        "'prepared', NULL, ?13, ?14)",
        std::string(space), in.request_id, in.workspace_id, v.workspace_revision, in.session_id, in.run_id,
        in.run_epoch, v.principal_id, v.capability_snapshot_id, std::string(control_action_text(in.action)),
        payload_hash, control_content_sha256(v.content), now, now);
    if (!n) return std::unexpected(n.error());
    return {};
}

// Runs one port call on a thread of its own; false when it failed or did not
// finish within the limit (the call is then abandoned, not awaited).
bool dispatch_within(std::chrono::milliseconds limit, std::function<std::expected<void, std::string>()> call) {
    // The promise is shared with the thread, because after a timeout this function returns while
    // the thread has yet to set its value. The future comes from a promise and not from
    // std::async, so destroying it does not wait.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    try {
        std::thread([done, call = std::move(call)] {
            bool ok = false;
            // An exception that left the thread function would terminate the process, so it is
            // counted as a failed call.
            try {
                ok = call().has_value();
            } catch (...) {
                ok = false;
            }
            done->set_value(ok);
        }).detach();
    } catch (...) {
        // Starting a thread can throw when the system has none to give; the caller then sees the
        // same false as for a call that failed.
        return false;
    }
    // With a limit of 200 ms and a call that takes 300 ms, this returns false at 200 ms. The call
    // still runs to its end and may take effect, which is why callers record "uncertain" rather
    // than a failure.
    if (result.wait_for(limit) != std::future_status::ready) return false;
    return result.get();
}

}  // namespace

// The condition on 'prepared' lets a row be settled once. A second attempt, or one for an unknown
// request id, updates 0 rows and returns false, and an earlier outcome is never overwritten.
db::DbResult<bool> settle_control_operation(db::Connection& c, std::string_view space, std::string_view request_id,
                                            std::string_view state, std::string_view outcome_code,
                                            const core::Clock& clock) {
    auto n = c.execute(
        "UPDATE workbench_control_operations SET state = ?1, outcome_code = ?2, updated_at = ?3 WHERE data_space_id = "
        "?4 AND request_id = ?5 AND state = 'prepared'",
        std::string(state), std::string(outcome_code), core::now_rfc3339(clock), std::string(space),
        std::string(request_id));
    if (!n) return std::unexpected(n.error());
    return *n == 1;
}

// Carries a control through its phases. The error side is the fixed internal code; refusals,
// unavailability and doubt about a dispatch are ordinary outcomes. Once the prepared row is
// committed, a step that fails can leave it prepared, and a repeat of the request id is then
// answered from that row instead of being dispatched again.
std::expected<WorkbenchControlOutcome, std::string> execute_control_operation(
    const WorkbenchControlInput& in, const db::V5Database& database, std::string_view space, WorkbenchControlPort& port,
    ResumeRequestRebuilder& rebuilder, const ControlRunOptions& options) {
    const std::unexpected<std::string> internal{std::string(kControlInternal)};
    const core::Clock& clock = options.clock ? *options.clock : core::system_clock_instance();
    const WorkbenchControlAction action = in.action;
    // The answer for when the control may or may not have reached the run, so the caller must not
    // take it as a refusal.
    const outcome::Uncertain uncertain{action};

    // Phase 1: record.
    if (auto shape = check_control_input_shape(in)) return outcome::Rejected{*shape};
    const std::string payload_hash = control_payload_sha256(in);
    ValidatedControl validated;
    {
        // SQLite takes the write lock at the start of an immediate transaction. Two requests with
        // the same id therefore cannot both find no row and go on to insert and dispatch.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return internal;
        if (!touch_control_workspace(txn->conn(), in, space)) return internal;
        auto stored = read_control_row(txn->conn(), space, in.request_id);
        if (!stored) return internal;
        if (*stored) {
            // The same id with a different payload is a conflict; with the same payload it is a
            // repeat, answered from the stored row. Neither reaches the port, and there is nothing
            // to commit.
            if (!control_row_matches_request(**stored, in, payload_hash)) {
                return outcome::Rejected{std::string(kRequestConflict)};
            }
            return replay_control_outcome(**stored, action);
        }
        auto v = validate_control_request(txn->conn(), space, in, clock);
        if (!v) {
            // A refusal at this point is not recorded, as the insert comes later. The same request
            // id can be sent again and is then validated afresh, unlike a refusal in phase 2.
            if (v.error().code) return outcome::Rejected{*v.error().code};
            return internal;
        }
        validated = std::move(*v);
        if (!insert_prepared_row(txn->conn(), space, in, validated, payload_hash, core::now_rfc3339(clock))) {
            return internal;
        }
        // A follow-up is never dispatched. It is inserted and settled in one transaction, so other
        // connections see the row only in its final state.
        if (action == WorkbenchControlAction::follow_up) {
            auto settled = settle_control_operation(txn->conn(), space, in.request_id, "unavailable",
                                                    kC036Unavailable, clock);
            if (!settled || !*settled) return internal;
            if (!txn->commit()) return internal;
            return outcome::Unavailable{action, std::string(kC036Unavailable), std::nullopt};
        }
        // The commit must come before the dispatch. If the process dies during the call, the
        // prepared row survives and a repeat finds it, where otherwise the run could receive the
        // control twice.
        if (!txn->commit()) return internal;
    }

    if (action != WorkbenchControlAction::resume) {
        // Phase 2: the dispatch happens inside the open write transaction.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return uncertain;
        if (!touch_control_workspace(txn->conn(), in, space)) return uncertain;
        // The write lock was released between the two transactions, so the run may have ended or
        // the workspace moved on. Holding it again from here on keeps other writers from changing
        // the checked rows before the dispatch.
        auto again = validate_control_request(txn->conn(), space, in, clock);
        if (!again) {
            if (!again.error().code) return uncertain;
            // The prepared row already exists, so this refusal is settled in the ledger and a
            // repeat of the request gets it back.
            auto settled = settle_control_operation(txn->conn(), space, in.request_id, "rejected",
                                                    *again.error().code, clock);
            if (!settled || !*settled || !txn->commit()) return uncertain;
            return outcome::Rejected{*again.error().code};
        }
        // Copied into strings that the call can capture by value, since an abandoned call may
        // still be running after this function has returned.
        const std::string run_id = again->run_id, session_id = again->session_id,
                          content = again->content.value_or("");
        std::function<std::expected<void, std::string>()> call;
        // The hub is shared process-wide and outlives every request.
        WorkbenchControlPort* hub = &port;
        if (action == WorkbenchControlAction::pause) call = [hub, run_id] { return hub->pause(run_id); };
        else if (action == WorkbenchControlAction::cancel) call = [hub, run_id] { return hub->cancel(run_id); };
        else call = [hub, run_id, session_id, content] { return hub->steer(run_id, session_id, content); };
        // The write transaction stays open while this waits, so other writers are held up for as
        // long as dispatch_limit. A port call that writes to this database through another
        // connection would itself have to wait for this transaction.
        if (!dispatch_within(options.dispatch_limit, std::move(call))) {
            auto settled = settle_control_operation(txn->conn(), space, in.request_id, "uncertain",
                                                    kDispatchUncertain, clock);
            // The answer is uncertain whether or not this is stored; if it cannot be stored, the
            // row simply stays prepared.
            if (settled && *settled) (void)txn->commit();
            return uncertain;
        }
        auto settled = settle_control_operation(txn->conn(), space, in.request_id, "acknowledged", "accepted", clock);
        // From here on the port has accepted the call, so a failed write must not be reported as a
        // refusal or an internal error.
        if (!settled || !*settled) return uncertain;
        if (action == WorkbenchControlAction::steer) {
            // The message is written in the transaction that acknowledges the control, so the two
            // are stored together or not at all. A row that already exists for the request id is
            // kept as it is.
            auto echo = txn->conn().execute(
                "INSERT INTO workbench_control_messages (data_space_id, request_id, session_id, run_id, run_epoch, "
                "action, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5, 'steer', ?6, ?7) ON CONFLICT "
                "(data_space_id, request_id) DO NOTHING",
                std::string(space), in.request_id, session_id, run_id, in.run_epoch, content,
                core::format_rfc3339(clock.now(), core::Rfc3339Digits::Micros, true));
            if (!echo) return uncertain;
        }
        if (!txn->commit()) return uncertain;
        return outcome::Accepted{action};
    }

    // Phase 2 for resume: rebuild and dispatch with no transaction open.
    if (!validated.resume_basis) return internal;
    // No lock is held while the rebuilder runs, so the stored state can change in the meantime;
    // that is why the request is validated once more before the dispatch.
    RebuildAnswer answer = rebuilder.rebuild(*validated.resume_basis);
    if (auto* not_rebuildable = std::get_if<NotRebuildable>(&answer)) {
        std::optional<std::string> reason;
        // A reason that does not pass the check is dropped and the outcome goes out without one.
        // The same filtered value goes into the ledger code and the answer, so the two agree.
        if (not_rebuildable->reason && is_valid_outcome_reason(*not_rebuildable->reason)) {
            reason = not_rebuildable->reason;
        }
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return internal;
        auto settled = settle_control_operation(txn->conn(), space, in.request_id, "unavailable",
                                                encode_unavailable_outcome_code(kC036Unavailable, reason), clock);
        if (!settled || !*settled) return internal;
        if (!txn->commit()) return internal;
        return outcome::Unavailable{action, std::string(kC036Unavailable), reason};
    }
    RebuiltControlRequest rebuilt = std::move(std::get<RebuiltControlRequest>(answer));
    {
        // This transaction covers the recheck alone and is committed before the host call, so
        // other writers are not held up during a resume, in contrast to the other actions.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return internal;
        if (!touch_control_workspace(txn->conn(), in, space)) return internal;
        auto again = validate_control_request(txn->conn(), space, in, clock);
        if (!again) {
            // The ledger and the answer carry the one identity code here, whatever code the
            // recheck itself returned.
            auto settled = settle_control_operation(txn->conn(), space, in.request_id, "rejected",
                                                    kIdentityRejected, clock);
            if (!settled || !*settled || !txn->commit()) return uncertain;
            return outcome::Rejected{std::string(kIdentityRejected)};
        }
        if (!txn->commit()) return internal;
    }
    WorkbenchControlPort* hub = &port;
    // Shared ownership keeps the rebuilt request alive for a call that outlasts the limit; a
    // reference to a local would dangle once this function returns.
    auto shared = std::make_shared<RebuiltControlRequest>(std::move(rebuilt));
    const bool ok = dispatch_within(options.dispatch_limit, [hub, shared] { return hub->host_control(*shared); });
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return internal;
    // Both results of the dispatch go through this one settle: "acknowledged" with "accepted", or
    // "uncertain" with its own code.
    auto settled = settle_control_operation(txn->conn(), space, in.request_id, ok ? "acknowledged" : "uncertain",
                                            ok ? std::string_view("accepted") : kDispatchUncertain, clock);
    if (!settled || !*settled) return uncertain;
    if (!txn->commit()) return uncertain;
    if (ok) return outcome::Accepted{action};
    return uncertain;
}

// Chooses the rebuilder, runs the operation and pairs its outcome with the identity left in the
// slot. Internal errors are passed on unchanged and carry no identity.
std::expected<ControlRunResult, std::string> run_workbench_control(const WorkbenchControlInput& in,
                                                                   const db::V5Database& database,
                                                                   std::string_view space, WorkbenchControlPort& port,
                                                                   const ApplicationContext* context,
                                                                   const ControlRunOptions& options) {
    // A resume with unusable ids is refused before a rebuilder is made or the database is touched,
    // so it leaves no ledger row.
    if (in.action == WorkbenchControlAction::resume && !check_resume_input(in.request_id, in.task_id)) {
        return ControlRunResult{outcome::Rejected{std::string(kInputRejected)}, std::nullopt};
    }
    // Shared with the context rebuilder, so the slot stays valid for either owner; without that
    // rebuilder it keeps its initial content.
    auto slot = std::make_shared<IdentitySlot>();
    std::unique_ptr<ResumeRequestRebuilder> rebuilder;
    if (context && context->rebuild_resume_request) {
        rebuilder = std::make_unique<ContextResumeRebuilder>(context->rebuild_resume_request, slot);
    } else {
        // The operation takes a rebuilder by reference for every action, so one must exist even if
        // there is no context, the context has no rebuild function, or the action is not a resume.
        rebuilder = std::make_unique<AbsentResumeRebuilder>();
    }
    auto outcome = execute_control_operation(in, database, space, port, *rebuilder, options);
    if (!outcome) return std::unexpected(outcome.error());
    // The identity is copied under the slot's mutex. The lock is declared after the slot and so is
    // released first, before the slot that owns the mutex can go away.
    std::lock_guard lock(slot->mutex);
    return ControlRunResult{std::move(*outcome), slot->identity};
}

}  // namespace qm::run_control
