/*
 * Decides whether a queued remote task may run, must wait for approval, or is to be ended. The
 * checks go from approval to binding, stored command, write grant, AI provenance, capabilities and
 * skill grant, and the first that fails settles the outcome. A refusal ends the task in the queue
 * with a code and yields Closed, whereas a database error is returned to the caller as an error.
 * The provenance check is a function of its own, and admission calls it for message tasks.
 */
#include "channels/feishu_bot/governed_admission.h"

#include <optional>
#include <vector>

#include "foundation/core/time.h"
#include "channels/feishu_bot/governed_worker.h"
#include "channels/feishu_bot/remote_message_task.h"
#include "channels/feishu_bot/remote_task_command.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;

RemoteBridgeError db_failure(const db::DbError& e) { return {BK::Database, e.text()}; }

// What a task of the kind needs of its scope, in the order it is asked.
std::vector<std::string_view> admission_capabilities(std::string_view kind) {
    // Approving a restricted action needs three capabilities; other kinds need their own plus
    // "task.queue". The first one missing is the one that refuses the task.
    if (kind == "approve_restricted_action") return {"restricted.approve", "task.approve", "task.queue"};
    return {required_capability(kind), "task.queue"};
}

}  // namespace

// Compares the provider, model and runtime recorded in a snapshot with those the source reports
// now for the same data space. A difference in one of the three is a ScopeViolation; a source that
// is unset or reports the engine unavailable gives EngineUnavailable, so callers can tell the two
// apart.
BindingResult<void> verify_scope_snapshot_provenance(const db::V5Database& database,
                                                     const RemoteProvenanceSource& provenance,
                                                     std::string_view snapshot_id) {
    std::string data_space_id;
    std::optional<std::string> provider, model, runtime;
    {
        // The block copies the columns out and gives the connection back before the provenance
        // source is called.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        // julianday compares the expiry as a point in time, so differing text forms or offsets do
        // not matter. An expiry it cannot parse becomes NULL, and the row is then not matched.
        auto q = (*conn)->query(
            "SELECT data_space_id, provider_provenance, model_provenance, runtime_provenance FROM remote_scope_snapshots "
            "WHERE snapshot_id = ?1 AND scope_kind = 'selected' AND julianday(expires_at) > julianday(?2)",
            std::string(snapshot_id), core::now_rfc3339());
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        // An unknown snapshot, one whose scope is not 'selected' and an expired one all end here,
        // with the same error.
        if (!*row) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
        data_space_id = q->column_text(0);
        provider = q->column_optional_text(1);
        model = q->column_optional_text(2);
        runtime = q->column_optional_text(3);
    }
    if (!provenance) return std::unexpected(RemoteBridgeError{BK::EngineUnavailable, {}});
    auto current = provenance(data_space_id);
    if (!current) {
        if (current.error().code == kEngineUnavailableCode)
            return std::unexpected(RemoteBridgeError{BK::EngineUnavailable, {}});
        return std::unexpected(RemoteBridgeError{BK::Domain, current.error().message});
    }
    // A provenance stored as null equals nothing.
    if (!provider || !model || !runtime || *provider != current->provider_provenance ||
        *model != current->model_provenance || *runtime != current->runtime_provenance)
        return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    return {};
}

BindingResult<GovernedTaskAdmission> admit_governed_remote_task(const db::V5Database& database,
                                                                const RemoteProvenanceSource& provenance,
                                                                const RemoteTask& task) {
    // Ends the task with the given state and code. Closed is returned only if that succeeded;
    // otherwise the caller gets the error.
    auto close = [&](std::string_view state, std::string_view code) -> BindingResult<GovernedTaskAdmission> {
        auto ended = terminate_queued_remote_task(database, task, state, code);
        if (!ended) return std::unexpected(ended.error());
        return GovernedTaskAdmission::Closed;
    };
    // Turns a failed check into an outcome. A database error says nothing about the task's rights,
    // so it is passed on and the task is not ended; other errors close it as rejected by scope.
    auto refused = [&](const RemoteBridgeError& e) -> BindingResult<GovernedTaskAdmission> {
        if (e.kind == BK::Database) return std::unexpected(e);
        return close("failed", "remote_scope_rejected");
    };

    // The lawyer's decision comes first: a task still waiting for it is
    // looked at no further.
    if (task.approval_state == "pending") return GovernedTaskAdmission::AwaitingApproval;
    if (task.approval_state == "rejected") return close("cancelled", "remote_approval_rejected");
    // An approval state not known here counts as invalid input, so a new value does not slip
    // through as approved.
    if (task.approval_state != "approved" && task.approval_state != "not_required")
        return close("failed", "remote_input_invalid");

    // The binding, active at the task's revision on this transport.
    std::optional<std::string> command_json;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_failure(conn.error()));
        bool bound = false;
        {
            auto q = (*conn)->query(
                "SELECT binding_revision, state, transport FROM remote_channel_bindings WHERE id = ?1", task.binding_id);
            if (!q) return std::unexpected(db_failure(q.error()));
            auto row = q->step();
            if (!row) return std::unexpected(db_failure(row.error()));
            // The row test comes first, so columns are read only when a row exists. A binding that
            // is missing, inactive, on another revision or on another transport gives the same
            // result.
            bound = *row && q->column_int64(0) == task.binding_revision && q->column_text(1) == "active" &&
                    q->column_text(2) == "feishu";
        }
        if (!bound) {
            // Gives the connection back before close, which works on the database itself. The
            // statement that used it has already ended with the inner block.
            conn = std::unexpected(db::DbError{});
            return close("cancelled", "remote_binding_inactive");
        }
        // The command as stored with the task.
        auto q = (*conn)->query(
            "SELECT command_payload_json FROM remote_task_queue WHERE id = ?1 AND binding_id = ?2 "
            "AND binding_revision = ?3 AND scope_snapshot_id = ?4",
            task.id, task.binding_id, task.binding_revision, task.scope_snapshot_id);
        if (!q) return std::unexpected(db_failure(q.error()));
        auto row = q->step();
        if (!row) return std::unexpected(db_failure(row.error()));
        // A missing row and a null payload both leave command_json empty, and the check after the
        // block closes the task for either.
        if (*row) command_json = q->column_optional_text(0);
    }
    if (!command_json) return close("failed", "remote_input_invalid");
    // Read as every reader of the queue reads it: parsed and validated.
    auto command = decode_remote_task_command(*command_json);
    // The kind inside the command must equal the task's column, because later checks use both:
    // capabilities are chosen by task.task_kind, the skill grant by command->kind.
    if (!command || !validate_remote_task_command(*command) || task_kind(*command) != task.task_kind)
        return close("failed", "remote_input_invalid");

    // The write grant in force is the one the task was queued under.
    auto grant = load_active_write_grant(database, task.binding_id);
    if (!grant) return refused(grant.error());
    // Another grant may have replaced the old one since the task was queued. An active grant is
    // therefore not enough: binding, revision and snapshot must all match the task's.
    if (grant->binding_id != task.binding_id || grant->binding_revision != task.binding_revision ||
        grant->scope_snapshot_id != task.scope_snapshot_id)
        return close("failed", "remote_scope_rejected");

    // A task that asks the AI: the provider, model and runtime still those
    // the grant was confirmed under.
    if (is_message_kind(task.task_kind)) {
        if (auto same = verify_scope_snapshot_provenance(database, provenance, task.scope_snapshot_id); !same) {
            // Handled before refused, which would otherwise record an unavailable engine as a
            // scope rejection.
            if (same.error().kind == BK::EngineUnavailable) return close("failed", "remote_engine_unavailable");
            return refused(same.error());
        }
    }

    // Each capability is loaded separately against the task's own snapshot. A plain task takes two
    // passes, an approval of a restricted action three.
    for (std::string_view capability : admission_capabilities(task.task_kind)) {
        auto scope = load_active_remote_scope(database, task.binding_id, task.binding_revision, task.scope_snapshot_id,
                                              capability);
        if (!scope) return refused(scope.error());
    }

    // Here the command's text names the skill, and a grant for that skill is needed on top of the
    // capabilities.
    if (command->kind == RemoteTaskKind::RunGovernedSkill) {
        auto skill = load_scope_skill_grant(database, task.binding_id, task.binding_revision, task.scope_snapshot_id,
                                            command->text);
        if (!skill) return refused(skill.error());
    }
    return GovernedTaskAdmission::Admitted;
}

}  // namespace qm::feishu_bot
