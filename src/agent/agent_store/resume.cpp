// Resuming a paused run: the paused source proven intact, then either the
// workbench's view of it or the live session's queued resumption.
#include <fmt/format.h>
#include <sodium.h>

#include "agent/agent_store/checkpoints.h"
#include "agent/agent_store/continuation_queue.h"
#include "agent/agent_store/resume.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/db/read_txn.h"

namespace qm::agent_store {

namespace {

// The limit is in bytes, not characters: 512 pass and 513 do not.
bool bounded_identifier(std::string_view s) { return !detail::blank(s) && s.size() <= 512; }

// The initialiser is positional, so the order must follow the fields of ProjectionBinding. Two
// swapped ids would still compile and only fail later, as a binding that does not match. The
// flow's identifiers and counter are left out because nothing durable is compared with them.
ProjectionBinding expectation_of(const DurableResumeIdentity& id) {
    return ProjectionBinding{id.run_id,
                             id.session_id,
                             id.capability_snapshot_id,
                             id.runtime_provenance_id,
                             id.workspace_fingerprint,
                             id.source_fingerprint,
                             id.run_epoch,
                             id.session_revision,
                             id.scope_revision};
}

}  // namespace

// All conditions sit in one statement, so they are judged against the same state of the database.
// If a session has epochs 1 and 2, asking for epoch 1 gives false even when that run is paused,
// because MAX(run_epoch) is 2. A head checkpoint from an older session revision gives false as
// well.
db::DbResult<bool> is_paused_resume_source(db::Connection& conn, std::string_view run_id, std::string_view session_id,
                                           int64_t run_epoch) {
    auto s = QM_TRY(conn.prepare(
        "SELECT EXISTS (SELECT 1 FROM agent_runs r "
        "JOIN agent_sessions s ON s.id = r.session_id "
        "JOIN agent_run_epochs e ON e.run_id = r.id AND e.session_id = s.id AND e.run_epoch = ?3 "
        "JOIN legal_context_checkpoint_heads h ON h.session_id = s.id "
        "JOIN legal_context_checkpoints c ON c.session_id = h.session_id AND c.checkpoint_revision = h.checkpoint_revision "
        "WHERE r.id = ?1 AND r.session_id = ?2 AND r.state = 'paused' AND s.state = 'paused' "
        "AND e.run_epoch = (SELECT MAX(x.run_epoch) FROM agent_run_epochs x WHERE x.session_id = s.id) "
        "AND c.run_epoch = ?3 AND c.session_revision = s.revision)"));
    QM_TRY(s.bind(1, run_id));
    QM_TRY(s.bind(2, session_id));
    QM_TRY(s.bind(3, run_epoch));
    // SELECT EXISTS yields exactly one row, 0 or 1, so a source that does not qualify is a normal
    // false and not a missing row.
    QM_TRY(s.step_row());
    // The value is taken before reset(), after which the row can no longer be read.
    const bool yes = s.column_int64(0) != 0;
    s.reset();
    return yes;
}

std::expected<void, std::string> check_resume_identity(const DurableResumeIdentity& id) {
    // A session revision of 0 is valid, while the epoch, the scope revision and the flow counter
    // start at 1. A default-constructed identity therefore fails here.
    bool ok = id.run_epoch >= 1 && id.session_revision >= 0 && id.scope_revision >= 1 && id.flow_counter >= 1;
    for (std::string_view s : {std::string_view(id.session_id), std::string_view(id.run_id),
                               std::string_view(id.capability_snapshot_id), std::string_view(id.runtime_provenance_id),
                               std::string_view(id.workspace_fingerprint), std::string_view(id.source_fingerprint)})
        ok = ok && bounded_identifier(s);
    for (const auto& s : id.flow_identifiers) ok = ok && bounded_identifier(s);
    if (!ok) return std::unexpected(std::string("resume durable identity 不完整"));
    return {};
}

// The checks run from cheap to costly: the identity's bounds, the page label, the paused state,
// then the checkpoint and the projection, each proven against the same expectation. The Database
// kind comes only from the label and paused-state queries; from the checkpoint on, every failure
// is a Refused with a "stale" text, database errors included.
std::expected<WorkbenchResumeSource, ResumeSourceError> load_workbench_resume_source(const db::V5Database& database,
                                                                                     const DurableResumeIdentity& id) {
    using RK = ResumeSourceError::Kind;
    auto refused = [](std::string t) { return std::unexpected(ResumeSourceError{RK::Refused, std::move(t)}); };
    auto dbfail = [](const db::DbError& e) { return ResumeSourceError{RK::Database, e.text()}; };
    if (auto ok = check_resume_identity(id); !ok) return refused(ok.error());
    {
        // The block gives the connection back before the read transactions below take theirs from
        // the pool.
        auto conn = QM_TRY_MAP(database.acquire(), dbfail);
        auto s = QM_TRY_MAP(conn->prepare("SELECT history_label FROM agent_run_page_labels "
                                          "WHERE session_id = ?1 AND run_epoch = ?2 AND run_id = ?3"),
                            dbfail);
        QM_TRY_MAP(s.bind(1, id.session_id), dbfail);
        QM_TRY_MAP(s.bind(2, id.run_epoch), dbfail);
        QM_TRY_MAP(s.bind(3, id.run_id), dbfail);
        // A turn without a label row goes on like one labelled "general"; any other label ends the
        // resume here.
        if (QM_TRY_MAP(s.step(), dbfail)) {
            const std::string label = s.column_text(0);
            s.reset();
            if (label != "general") {
                base::append_diagnostic_log_line(fmt::format(
                    "[workbench-resume] execution_page_turn_not_resumable session={} epoch={} label={}", id.session_id,
                    id.run_epoch, label));
                // The third value sets page_turn, which lets the caller tell this refusal from the
                // others without reading its text.
                return std::unexpected(
                    ResumeSourceError{RK::Refused, "执行页的这轮对话不能暂停后续跑，请在执行页重新发问", true});
            }
        }
        const bool paused = QM_TRY_MAP(is_paused_resume_source(conn.get(), id.run_id, id.session_id, id.run_epoch), dbfail);
        if (!paused) return refused("resume requires durable paused run/session/checkpoint");
    }
    const ProjectionBinding expectation = expectation_of(id);
    WorkbenchResumeSource source;
    source.expectation = expectation;
    {
        auto checkpoint_stale = [&](const CheckpointError& e) { return refused("resume checkpoint stale:" + e.text()); };
        // Binding, revision and checkpoint are read in one transaction and so from one snapshot.
        // In separate reads, a checkpoint could be loaded for a session that had moved on since
        // its revision was checked.
        auto txn = db::ReadTxn::begin(database.pool());
        if (!txn) return checkpoint_stale(CheckpointError{CheckpointError::Kind::Database, txn.error().text()});
        if (auto b = verify_projection_binding(txn->conn(), expectation); !b)
            return checkpoint_stale(CheckpointError{CheckpointError::Kind::BindingFailed, b.error().text()});
        if (auto r = check_session_revision(txn->conn(), expectation); !r)
            return checkpoint_stale(CheckpointError{CheckpointError::Kind::BindingFailed, r.error().text()});
        auto checkpoint = load_latest_legal_context_checkpoint(txn->conn(), expectation);
        if (!checkpoint) return checkpoint_stale(checkpoint.error());
        source.checkpoint = std::move(*checkpoint);
    }
    {
        auto projection_stale = [&](const PiSessionProjectionError& e) {
            return refused("resume projection stale:" + e.text());
        };
        // This is a new transaction with a snapshot of its own, so the binding and the revision
        // are proven again before the projection is loaded.
        auto txn = db::ReadTxn::begin(database.pool());
        if (!txn) return projection_stale(PiSessionProjectionError{PiSessionProjectionError::Kind::Database, txn.error().text()});
        if (auto b = verify_projection_binding(txn->conn(), expectation); !b) return projection_stale(b.error());
        if (auto r = check_session_revision(txn->conn(), expectation); !r) return projection_stale(r.error());
        auto projection = load_session_projection(txn->conn(), expectation);
        if (!projection) return projection_stale(projection.error());
        source.projection = std::move(*projection);
    }
    const Json& messages = source.projection["messages"];
    // Exactly 200 messages pass and 201 are refused, before any of them is copied.
    if (messages.size() > 200) return refused("resume durable history 超出安全上限,请新开任务");
    std::vector<std::pair<std::string, std::string>> history;
    history.reserve(messages.size());
    // Each message must hold role and content as strings, because the conversion throws on another
    // type.
    for (const auto& m : messages) history.emplace_back(m["role"].get<std::string>(), m["content"].get<std::string>());
    auto bounded = bound_resume_history(history);
    if (!bounded) return refused(bounded.error());
    // Only the history is replaced by its bounded form; the projection keeps the messages as
    // loaded.
    source.history = std::move(*bounded);
    return source;
}

// Works in two stages: a read transaction proves the source, then the continuation is queued and
// claimed. The checks must stay first, so that a stale request leaves nothing in the queue.
std::expected<ClaimedContinuation, std::string> claim_live_resume(const db::V5Database& database,
                                                                  const std::filesystem::path& master_key_path,
                                                                  const LiveResumeRequest& request) {
    // Texts that come from lower layers are sanitized before they leave; the fixed messages below
    // are returned as they are.
    auto failure = [](std::string text) { return std::unexpected(base::sanitize_log_message(text)); };
    const ProjectionBinding& e = request.expectation;
    {
        auto txn = db::ReadTxn::begin(database.pool());
        if (!txn) return failure(CheckpointError{CheckpointError::Kind::Database, txn.error().text()}.text());
        if (auto b = verify_projection_binding(txn->conn(), e); !b)
            return failure(CheckpointError{CheckpointError::Kind::BindingFailed, b.error().text()}.text());
        if (auto r = check_session_revision(txn->conn(), e); !r)
            return failure(CheckpointError{CheckpointError::Kind::BindingFailed, r.error().text()}.text());
        auto checkpoint = load_latest_legal_context_checkpoint(txn->conn(), e);
        if (!checkpoint) return failure(checkpoint.error().text());
        // The live session must have started from the newest checkpoint. If it asks for revision 3
        // and the latest is 4, it is refused. The request also carries the session id twice, and
        // both must agree.
        if (checkpoint->checkpoint_revision != request.checkpoint_revision || request.session_id != e.session_id)
            return std::unexpected(std::string("resume checkpoint revision/session 已失效"));
        // Uses the transaction's own connection, so the paused state belongs to the same snapshot
        // as the checkpoint just loaded.
        auto paused = is_paused_resume_source(txn->conn(), e.run_id, e.session_id, e.run_epoch);
        if (!paused) return failure(paused.error().text());
        if (!*paused) return std::unexpected(std::string("resume 只接受 run/session/checkpoint 一致的 paused source"));
        // The task id must exist within the given data space; one found elsewhere counts as
        // missing. Only the presence of a row matters, and the error case is kept apart from an
        // empty result.
        auto task = txn->conn().prepare("SELECT 1 FROM agent_tasks WHERE id = ?1 AND data_space_id = ?2");
        if (!task) return failure(task.error().text());
        if (auto b = task->bind(1, request.task_id); !b) return failure(b.error().text());
        if (auto b = task->bind(2, request.data_space_id); !b) return failure(b.error().text());
        auto found = task->step();
        if (!found) return failure(found.error().text());
        if (!*found) return std::unexpected(std::string("resume task 不存在于当前 DataSpace"));
    }
    // The read transaction has ended with the block above, so it is not held open while the queue
    // is written. From here on the context holds a key in memory.
    auto ctx = prepare_continuation_context(database.pool(), master_key_path);
    if (!ctx) return failure(ctx.error().text());
    auto id = enqueue_continuation(*ctx, request.validated_envelope, request.turn, request.task_id, e.session_revision,
                                   request.expected_next_run_epoch, ContinuationKind::resume);
    // When queueing fails, its error is carried into `claimed` instead of being returned at once,
    // so both outcomes pass through the wipe below.
    auto claimed = id ? claim_continuation(*ctx, *id) : std::unexpected(id.error());
    // The key is no longer needed once the claim has been tried. sodium_memzero is used because a
    // plain memset may be optimised away. A return added between preparing the context and this
    // line would leave the key in memory.
    sodium_memzero(ctx->key.data(), ctx->key.size());
    if (!claimed) return failure(claimed.error().text());
    return std::move(*claimed);
}

}  // namespace qm::agent_store
