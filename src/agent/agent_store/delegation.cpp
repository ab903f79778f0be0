// Sub-agent delegation: a child run inside its parent's runtime process,
// one level deep, at most eight per parent over its life; and the closing
// of children that cannot end through a completion.
#include <fmt/format.h>

#include <set>

#include "agent/agent_store/agent_store.h"
#include "agent/agent_store/delegation.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_internal.h"
#include "agent/agent_store/tasks.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"

namespace qm::agent_store {

using detail::blank;
using case_domain::DelegatedTaskInvocation;
using Kind = DelegationError::Kind;

// ParentNotFound and CapabilityExpands carry fixed texts and ignore `detail`. The switch has no
// default, and the last return is reached only by a value outside the enumerators.
std::string DelegationError::text() const {
    switch (kind) {
        case Kind::Database: return "delegation database error:" + detail;
        case Kind::Serialization: return "delegation serialization error:" + detail;
        case Kind::RequestInvalid: return "delegation request invalid:" + detail;
        case Kind::ParentNotFound: return "delegation parent not found";
        case Kind::CapabilityExpands: return "delegation capability/skill set expands parent";
        case Kind::RuntimeValidationFailed: return "delegation runtime validation failed:" + detail;
    }
    return detail;
}

namespace {

// These three are the mappers handed to QM_TRY_MAP, which turn an error of a lower layer into a
// DelegationError. A repository error becomes RuntimeValidationFailed whatever its cause, so
// callers can tell it apart only by its text.
DelegationError dberr(const db::DbError& e) { return DelegationError::database(e); }
DelegationError repo(const RuntimeRepositoryError& e) { return DelegationError::runtime(e.text()); }
DelegationError ser(std::string t) { return DelegationError{Kind::Serialization, std::move(t)}; }

// The task limit counts bytes, not characters: 6,666 Chinese characters of 3 bytes each (19,998)
// fit and 6,667 (20,001) do not. Both depths must be exactly 1, so 0 is refused as well. The
// parent id is not checked here but by the lookup in start_delegated_child_run.
bool valid_request(const DelegationStartRequest& r) {
    return !blank(r.request_id) && !blank(r.delegation_id) && !blank(r.agent) && !blank(r.task) &&
           r.task.size() <= 20'000 && r.depth == 1 && r.manifest_max_depth == 1;
}

// Accepts only a non-empty strict subset of the parent's capabilities, without duplicates. With
// parent {a, b, c}, {a, b} passes, {a, b, c} fails for being as large as the parent's set, and {a,
// a} fails because the set has 1 member and the list 2. A parent with a single capability can
// therefore never delegate.
bool capabilities_narrow(const std::vector<std::string>& requested, const std::vector<std::string>& parent) {
    // Fragments matched anywhere in the lowercased name, so "delegat" stops both "Delegate" and
    // "delegation". A match is refused even when the parent itself holds that capability.
    static constexpr std::string_view forbidden[] = {"domain_patch", "delegat", "permission", "credential",
                                                     "credit_threshold"};
    for (const auto& name : requested) {
        std::string lower = name;
        for (char& ch : lower)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        for (auto f : forbidden)
            if (lower.find(f) != std::string::npos) return false;
    }
    // The size comparison below works on sets, so a duplicate in the parent's list does not make
    // it look larger than it is.
    const std::set<std::string> r(requested.begin(), requested.end());
    const std::set<std::string> p(parent.begin(), parent.end());
    if (r.empty() || r.size() != requested.size() || r.size() >= p.size()) return false;
    for (const auto& name : r)
        if (!p.contains(name)) return false;
    return true;
}

// What the child's envelope may reference, all in the parent's data space.
RunEnvelopeRegistry child_registry(const AgentRunEnvelope& parent, const AgentRunEnvelope& child,
                                   const std::string& space) {
    // The entries come from the parent's and the child's own envelopes, not from the database.
    // validate_run_envelope thus checks that the two agree with each other; the skill set itself
    // is verified later, inside the write transaction.
    RunEnvelopeRegistry reg;
    const auto& inv = std::get<DelegatedTaskInvocation>(child.invocation.value);
    reg.principals[parent.principal_id] = space;
    // No conversation is registered for the child's session: a delegated invocation is rejected
    // when its session has one.
    reg.sessions[child.session_id] = {space, std::nullopt};
    // `false` says there is no usable discrete-credit connector. That flag is read only for an
    // envelope that names a credit policy, which the child's does not.
    reg.capability_snapshots[child.capability_snapshot_id] = {space, false};
    reg.skill_set_snapshots[child.skill_set_snapshot_id] = space;
    reg.tasks[inv.task_id] = space;
    reg.runs[parent.run_id] = {space, parent.credit_threshold_policy_snapshot_id};
    // Maps the derivation to the run it derives from; validation requires this to be the same
    // parent that the invocation names.
    reg.capability_derivations[inv.capability_derivation_id] = parent.run_id;
    if (auto* w = std::get_if<case_domain::WorkspaceScope>(&parent.scope.value)) {
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                reg.workspaces[s.workspace_id] = space;
                // Only a case workspace scope has a case to register. An external projection scope
                // never gets this far and registers no workspace either.
                if constexpr (std::is_same_v<T, case_domain::CaseWorkspaceScope>)
                    reg.cases[s.case_id] = {s.workspace_id, space};
            },
            w->value);
    }
    if (auto* m = std::get_if<case_domain::CaseModuleAssistant>(&parent.assistant.value)) reg.modules.insert(m->module_id);
    return reg;
}

// Reads a JSON array of strings, all or nothing: one element of another type fails the whole list
// instead of being dropped, so a damaged capability list is never taken for a shorter one.
std::expected<std::vector<std::string>, std::string> parse_names(const std::string& text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    if (!parsed->is_array()) return std::unexpected("invalid type: expected a sequence");
    std::vector<std::string> names;
    for (const auto& v : *parsed) {
        if (!v.is_string()) return std::unexpected("invalid type: expected a string");
        names.push_back(v.get<std::string>());
    }
    return names;
}

}  // namespace

// Works in three stages: read the parent, decide everything in memory, then write task, session,
// snapshot and run in one transaction. A refusal in the first two stages leaves the database
// untouched, and in the last one nothing is committed.
std::expected<DelegatedChildRun, DelegationError> start_delegated_child_run(db::Pool& pool,
                                                                            const DelegationStartRequest& request,
                                                                            const SkillSetVerifier& verify) {
    if (!valid_request(request)) return std::unexpected(DelegationError::request_invalid("request id/task/depth/manifest 无效"));

    std::string space, envelope_json, capabilities_json, model_json;
    int64_t children = 0;
    {
        // The connection lives only in this block, so it is given up before the write transaction
        // asks the pool for one.
        auto conn = QM_TRY_MAP(pool.acquire(), dberr);
        // Only an accepted or running parent whose capability snapshot lies in its own data space
        // yields a row. A missing, paused or finished parent all end as ParentNotFound.
        auto stmt = QM_TRY_MAP(
            conn->prepare("SELECT run.data_space_id, run.envelope_json, capability.capabilities_json, "
                          "capability.model_capability_json FROM agent_runs run JOIN capability_snapshots capability "
                          "ON capability.id = run.capability_snapshot_id AND capability.data_space_id = run.data_space_id "
                          "WHERE run.id = ?1 AND run.state IN ('accepted', 'running')"),
            dberr);
        QM_TRY_MAP(stmt.bind(1, request.parent_run_id), dberr);
        if (!QM_TRY_MAP(stmt.step(), dberr)) return std::unexpected(DelegationError{Kind::ParentNotFound, {}});
        // The texts are copied into strings before the reset, after which SQLite's column memory
        // is no longer valid.
        space = stmt.column_text(0);
        envelope_json = stmt.column_text(1);
        capabilities_json = stmt.column_text(2);
        model_json = stmt.column_text(3);
        stmt.reset();
        // The compact envelope writes the member without blanks, so LIKE finds it.
        std::string id_json = QM_TRY_MAP(detail::json_string_strict(request.parent_run_id), ser);
        std::string escaped;
        // In LIKE, `_` matches any character and `%` any run of them, so both are escaped, as is
        // the escape character. The key needs it too: for parent `a_1` the pattern holds
        // `"parent\_run\_id":"a\_1"`. Unescaped, it would also count the children of a parent
        // `ab1`.
        for (char ch : "\"parent_run_id\":" + id_json) {
            if (ch == '%' || ch == '_' || ch == '\\') escaped += '\\';
            escaped += ch;
        }
        // There is no condition on the state, so children that have completed, failed or been
        // cancelled still use up the parent's allowance.
        auto count = QM_TRY_MAP(conn->prepare("SELECT COUNT(*) FROM agent_runs WHERE envelope_json LIKE ?1 ESCAPE '\\'"),
                                dberr);
        QM_TRY_MAP(count.bind(1, "%" + escaped + "%"), dberr);
        QM_TRY_MAP(count.step_row(), dberr);
        children = count.column_int64(0);
        count.reset();
    }
    auto parent = case_domain::parse_agent_run_envelope(envelope_json);
    if (!parent) return std::unexpected(ser(parent.error()));
    // The stored envelope must agree with the row it came from in run id and data space. Refusing
    // a parent that is itself delegated is what keeps delegation one level deep, as the depths in
    // the request are only the caller's word.
    if (parent->run_id != request.parent_run_id || envelope_data_space(*parent) != space || detail::is_delegated(*parent))
        return std::unexpected(DelegationError::request_invalid("child 不得继续委派，且 parent binding 必须一致"));
    auto parent_caps = parse_names(capabilities_json);
    if (!parent_caps) return std::unexpected(ser(parent_caps.error()));
    if (!capabilities_narrow(request.requested_capabilities, *parent_caps))
        return std::unexpected(DelegationError{Kind::CapabilityExpands, {}});
    // `children` counts the runs before this one: with 7 the eighth child may still start, with 8
    // the request is refused.
    if (children > 7) return std::unexpected(DelegationError::request_invalid("parent delegation manifest 已耗尽"));

    // The ids are made before any row exists, because envelope, snapshot, task and run refer to
    // one another and the envelope is validated before the transaction opens.
    const std::string task_id = core::new_uuid_v4(), session_id = core::new_uuid_v4(), run_id = core::new_uuid_v4(),
                      derivation_id = core::new_uuid_v4(), snapshot_id = core::new_uuid_v4();
    auto model = parse_model_capability(model_json);
    if (!model) return std::unexpected(ser(model.error()));
    // The child's snapshot pairs the narrowed capability list with the parent's model capability,
    // unchanged.
    auto snapshot = build_capability_snapshot(snapshot_id, space, request.requested_capabilities, *model);
    if (!snapshot) return std::unexpected(repo(snapshot.error()));

    // Scope, assistant, runtime, permission profile and skill set are taken from the parent, so
    // the child cannot move to another workspace or model. The credit policy stays unset:
    // child_registry registers no policies, and naming one would be rejected as not registered.
    // The same goes for the empty credit derivation, which spares the lookup in that registry.
    AgentRunEnvelope child;
    child.run_id = run_id;
    child.principal_id = parent->principal_id;
    child.scope = parent->scope;
    child.assistant = parent->assistant;
    child.invocation.value = DelegatedTaskInvocation{task_id, parent->run_id, derivation_id, std::nullopt};
    child.series_authority = parent->series_authority;
    child.session_id = session_id;
    child.runtime = parent->runtime;
    child.skill_set_snapshot_id = parent->skill_set_snapshot_id;
    child.context_provider_id = parent->context_provider_id;
    child.capability_snapshot_id = snapshot_id;
    child.permission_profile_id = parent->permission_profile_id;
    // `true` marks the runtime as selected, since it is the parent's and no separate choice is
    // made for the child.
    auto accepted = validate_run_envelope(RunEnvelopeCandidate{child, true}, child_registry(*parent, child, space));
    if (!accepted) return std::unexpected(DelegationError::runtime(std::string(run_envelope_rejection_text(accepted.error()))));

    // An immediate transaction takes SQLite's write lock at its start, so the rows below appear to
    // other connections together or not at all.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), dberr);
    db::Connection& c = txn.conn();
    // A caller's verifier takes the place of the sealed-snapshot check, it does not add to it.
    // Either runs before the first row is written, and the verifier is passed on to
    // create_agent_run as well.
    auto verified = verify ? verify(c, space, child.skill_set_snapshot_id)
                           : verify_sealed_skill_set_snapshot(c, space, child.skill_set_snapshot_id);
    if (!verified) return std::unexpected(DelegationError::runtime(verified.error()));
    const std::string trimmed_task(core::trim_unicode_whitespace(request.task));
    // Only skill-task and module-background parents have a task to hang the child's task under;
    // for other parents it stays empty.
    std::optional<std::string> parent_task;
    if (std::holds_alternative<case_domain::SkillTaskInvocation>(parent->invocation.value) ||
        std::holds_alternative<case_domain::ModuleBackgroundInvocation>(parent->invocation.value))
        parent_task = detail::invocation_task_id(parent->invocation);
    // Task and session are created before the run whose envelope names them. The task's text joins
    // agent and trimmed task: agent "reader" with " list files " gives "reader: list files".
    QM_TRY_MAP(create_agent_task(c, NewAgentTask{task_id, space, parent_task, request.agent + ": " + trimmed_task}), repo);
    QM_TRY_MAP(create_agent_session(c, NewAgentSession{session_id, space, std::nullopt}), repo);
    QM_TRY_MAP(create_agent_run(c, *accepted, *snapshot, verify), repo);
    // 0 is the revision of the task just created. This is its only transition here, and
    // complete_delegated_child_run relies on that when it passes 1; another transition added here
    // would have to change that number too.
    QM_TRY_MAP(transition_agent_task(c, task_id, 0, AgentTaskState::running), repo);
    // Done before the commit, so the run and its task are first seen by others as running.
    QM_TRY_MAP(c.execute("UPDATE agent_runs SET state = 'running', updated_at = ?1 WHERE id = ?2 AND state = 'accepted'",
                         detail::now(), run_id),
               dberr);
    QM_TRY_MAP(txn.commit(), dberr);
    return DelegatedChildRun{request.request_id, request.delegation_id, parent->run_id, task_id, session_id, run_id,
                             snapshot_id, child.skill_set_snapshot_id};
}

// Settles a child that ended by itself: checks that the run is delegated and belongs to this
// parent, then moves task and run to the same outcome in one transaction.
std::expected<void, DelegationError> complete_delegated_child_run(db::Pool& pool, std::string_view child_run_id,
                                                                  std::string_view parent_run_id, bool completed) {
    std::string envelope_json, state;
    {
        auto conn = QM_TRY_MAP(pool.acquire(), dberr);
        auto stmt = QM_TRY_MAP(conn->prepare("SELECT envelope_json, state FROM agent_runs WHERE id = ?1"), dberr);
        QM_TRY_MAP(stmt.bind(1, child_run_id), dberr);
        // An unknown child id is reported with the same kind as an unknown parent.
        if (!QM_TRY_MAP(stmt.step(), dberr)) return std::unexpected(DelegationError{Kind::ParentNotFound, {}});
        envelope_json = stmt.column_text(0);
        state = stmt.column_text(1);
        stmt.reset();
    }
    auto envelope = case_domain::parse_agent_run_envelope(envelope_json);
    if (!envelope) return std::unexpected(ser(envelope.error()));
    auto* inv = std::get_if<DelegatedTaskInvocation>(&envelope->invocation.value);
    if (!inv) return std::unexpected(DelegationError::request_invalid("completion target 不是 delegated run"));
    // Keeps one parent from settling another parent's child by passing its run id.
    if (inv->parent_run_id != parent_run_id)
        return std::unexpected(DelegationError::request_invalid("delegation completion 不属于当前 parent run"));
    // A completion that arrives after a cancellation changes nothing and counts as success, so the
    // cancellation stands. Any other state but running is an error, including a second completion.
    if (state == "cancelled") return {};
    if (state != "running") return std::unexpected(DelegationError::request_invalid("delegated run 不在 running 状态"));

    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), dberr);
    // 1 is the revision left by the single transition from 0 in start_delegated_child_run.
    QM_TRY_MAP(transition_agent_task(txn.conn(), inv->task_id, 1,
                                     completed ? AgentTaskState::completed : AgentTaskState::failed),
               repo);
    // The state was read before this transaction began. The condition on 'running' keeps a run
    // that has left that state since then from being overwritten.
    QM_TRY_MAP(txn->execute("UPDATE agent_runs SET state = ?1, updated_at = ?2 WHERE id = ?3 AND state = 'running'",
                            std::string_view(completed ? "completed" : "failed"), detail::now(), child_run_id),
               dberr);
    QM_TRY_MAP(txn.commit(), dberr);
    return {};
}

// --- closing children ---------------------------------------------------------------------------

std::expected<void, DelegationError> close_delegated_child_run(db::Connection& txn, std::string_view child_run_id,
                                                               const AgentRunEnvelope& envelope,
                                                               DelegatedCloseMode mode) {
    // Runs inside the caller's transaction and never commits. The task is moved first and the run
    // second, so an error can leave the task already changed; the caller has to roll back on
    // failure.
    auto* inv = std::get_if<DelegatedTaskInvocation>(&envelope.invocation.value);
    if (!inv) return std::unexpected(DelegationError::request_invalid("terminal closure target 不是 delegated run"));
    auto task = QM_TRY_MAP(read_agent_task_state(txn, inv->task_id), repo);
    if (!task) return std::unexpected(DelegationError::runtime("delegated child task 不存在"));
    const bool cancel = mode == DelegatedCloseMode::cancel;
    const std::string_view target = cancel ? "cancelled" : "failed";
    // The revision comes from the row just read, not from a fixed number as in a completion,
    // because a child may be closed from either state.
    if (task->state == "pending" || task->state == "running") {
        QM_TRY_MAP(transition_agent_task(txn, inv->task_id, task->revision,
                                         cancel ? AgentTaskState::cancelled : AgentTaskState::failed),
                   repo);
    } else if (task->state == target) {
        // Already closed the same way: the run follows its task.
    } else if (task->state == "cancelled" || task->state == "failed" || task->state == "completed") {
        // The task has already ended in another way. Cancelling a child whose task is completed,
        // for example, is refused, since the run would otherwise end as cancelled beside a
        // completed task.
        return std::unexpected(DelegationError::runtime("delegated child run/task 终态不一致，拒绝覆盖"));
    } else {
        return std::unexpected(DelegationError::runtime("delegated child task 状态损坏:" + task->state));
    }
    const int64_t changed = QM_TRY_MAP(
        txn.execute("UPDATE agent_runs SET state = ?1, updated_at = ?2 WHERE id = ?3 AND state IN ('accepted', 'running')",
                    target, detail::now(), child_run_id),
        dberr);
    // Zero rows means that the run is unknown or no longer accepted or running. This makes closing
    // the same child twice an error, even though its task passes the check above.
    if (changed != 1) return std::unexpected(DelegationError::runtime("delegated child run 终态 CAS 失败"));
    return {};
}

// json_extract raises an error on malformed JSON, which would fail the whole list; json_valid
// leaves such rows out. They are therefore neither closed nor counted as skipped by the callers.
// Oldest runs come first, with the id deciding between equal times.
db::DbResult<std::vector<InflightDelegatedRun>> list_inflight_delegated_runs(db::Connection& conn) {
    auto stmt = QM_TRY(conn.prepare("SELECT id, envelope_json, state FROM agent_runs WHERE state IN ('accepted', 'running') "
                                    "AND json_valid(envelope_json) "
                                    "AND json_extract(envelope_json, '$.invocation.kind') = 'delegated_task' "
                                    "ORDER BY created_at ASC, id ASC"));
    // All rows are collected before returning, so callers can update agent_runs without changing
    // the table under an open SELECT.
    std::vector<InflightDelegatedRun> rows;
    while (QM_TRY(stmt.step())) rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
    return rows;
}

std::expected<uint64_t, DelegationError> close_delegated_children_of_parent(db::Connection& txn,
                                                                            std::string_view parent_run_id,
                                                                            DelegatedCloseMode mode) {
    // Children may be closed only once the parent's own state fits the mode, so the caller must
    // move the parent first, in this same transaction or before it.
    auto stmt = QM_TRY_MAP(txn.prepare("SELECT state FROM agent_runs WHERE id = ?1"), dberr);
    QM_TRY_MAP(stmt.bind(1, parent_run_id), dberr);
    std::optional<std::string> state;
    if (QM_TRY_MAP(stmt.step(), dberr)) state = stmt.column_text(0);
    stmt.reset();
    // An unknown parent leaves `state` empty, which equals none of these strings and so never
    // fits; the message then shows None. A running parent asked to cancel shows Some("running").
    const bool fits = mode == DelegatedCloseMode::cancel ? (state == "paused" || state == "cancelled") : state == "failed";
    if (!fits) {
        std::string shown = "None";
        if (state) shown = "Some(" + detail::json_string_strict(*state).value_or("\"\"") + ")";
        return std::unexpected(DelegationError::runtime("父 run 不是 delegated child 可收口的终态/暂停态:" + shown));
    }
    auto rows = QM_TRY_MAP(list_inflight_delegated_runs(txn), dberr);
    uint64_t closed = 0;
    for (const auto& row : rows) {
        auto envelope = case_domain::parse_agent_run_envelope(row.envelope_json);
        // Without a readable envelope the parent is unknown, so the row is passed over and not
        // treated as an error.
        if (!envelope) continue;
        auto* inv = std::get_if<DelegatedTaskInvocation>(&envelope->invocation.value);
        if (!inv || inv->parent_run_id != parent_run_id) continue;
        // The first child that cannot be closed ends the loop with its error. Siblings closed
        // before it stay changed in the transaction until the caller rolls back.
        QM_TRY(close_delegated_child_run(txn, row.id, *envelope, mode));
        ++closed;
    }
    return closed;
}

// Does not look at the parent's state or at whether a child is still being worked on: each
// delegated run in flight is failed if it can be. It must therefore run before this process starts
// children of its own, as the "[startup]" log line suggests.
std::expected<uint64_t, DelegationError> reconcile_delegated_runs(db::Pool& pool) {
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), dberr);
    db::Connection& c = txn.conn();
    auto rows = QM_TRY_MAP(list_inflight_delegated_runs(c), dberr);
    uint64_t closed = 0, skipped = 0;
    for (const auto& row : rows) {
        auto envelope = case_domain::parse_agent_run_envelope(row.envelope_json);
        if (!envelope || !detail::is_delegated(*envelope)) {
            ++skipped;
            continue;
        }
        // The savepoint confines a failure to one child. If its task was moved but its run could
        // not be, only that change is undone, and the children closed before it stay in the
        // transaction.
        QM_TRY_MAP(c.exec("SAVEPOINT reconcile_delegated_run"), dberr);
        if (close_delegated_child_run(c, row.id, *envelope, DelegatedCloseMode::fail)) {
            QM_TRY_MAP(c.exec("RELEASE reconcile_delegated_run"), dberr);
            ++closed;
        } else {
            QM_TRY_MAP(c.exec("ROLLBACK TO reconcile_delegated_run"), dberr);
            // ROLLBACK TO undoes the changes but leaves the savepoint open, so it still has to be
            // released before the next round opens one of the same name.
            QM_TRY_MAP(c.exec("RELEASE reconcile_delegated_run"), dberr);
            ++skipped;
        }
    }
    QM_TRY_MAP(txn.commit(), dberr);
    // Skipped runs appear only in this log line, written after the commit; the return value does
    // not include them.
    if (skipped > 0) {
        base::append_diagnostic_log_line(
            fmt::format("[startup] 跳过 {} 条损坏或无法确认的 delegated orphan run 候选", skipped));
    }
    return closed;
}

}  // namespace qm::agent_store
