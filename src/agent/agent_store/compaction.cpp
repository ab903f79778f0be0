// Compactions of a session's history: a summary that folds the older
// messages, committed exactly once like every other protocol event.
#include <fmt/format.h>

#include "agent/agent_store/run_events.h"
#include "agent/agent_store/session_projection.h"
#include "agent/agent_store/store_internal.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {

using PK = PiSessionProjectionError::Kind;

namespace {

PiSessionProjectionError pdb(const db::DbError& e) { return {PK::Database, e.text()}; }
PiSessionProjectionError invalid(std::string t) { return {PK::InvalidInput, std::move(t)}; }

// The placeholders are fixed: ?2 to ?6 belong to this fragment, ?1 is the session id in the
// surrounding query, and a query's own values start at ?7. The alias e must name agent_run_epochs.
constexpr std::string_view kSameBinding =
    "e.capability_snapshot_id = ?2 AND e.runtime_provenance_id = ?3 AND e.scope_revision = ?4 "
    "AND e.workspace_fingerprint = ?5 AND e.source_fingerprint = ?6";

// Fills ?1 to ?6 in the order kSameBinding expects. The run epoch is left out, so a query matches
// compactions of other epochs that ran under the same snapshot, provenance, scope and
// fingerprints.
db::DbResult<void> bind_binding(db::Statement& s, const ProjectionBinding& b) {
    QM_TRY(s.bind(1, b.session_id));
    QM_TRY(s.bind(2, b.capability_snapshot_id));
    QM_TRY(s.bind(3, b.runtime_provenance_id));
    QM_TRY(s.bind(4, b.scope_revision));
    QM_TRY(s.bind(5, b.workspace_fingerprint));
    QM_TRY(s.bind(6, b.source_fingerprint));
    return {};
}

}  // namespace

// Hashes the proposal as it was handed in, before commit_compaction caps the summary. Two
// proposals that differ just in text beyond the cap therefore have different hashes, and the
// second conflicts with the first one's receipt. Adding or renaming a key here changes the hash,
// so receipts already stored would no longer match their replays.
std::expected<std::string, PiSessionProjectionError> compaction_payload_hash(const CompactionProposal& p) {
    Json j = Json::object();
    j["event_id"] = p.event_id;
    j["summary_schema_version"] = p.summary_schema_version;
    j["summary"] = p.summary;
    j["folded_through_revision"] = p.folded_through_revision;
    auto text = detail::dump_strict(j);
    if (!text) return std::unexpected(PiSessionProjectionError{PK::Serialization, text.error()});
    return core::sha256_hex(*text);
}

// Works inside the caller's transaction and does not commit it. An error after the session update
// leaves writes pending, so the caller must roll back on failure. The receipt lookup comes before
// the revision check: a caller repeating a proposal at base 7 finds the session already at 8, and
// gets replayed with 8 instead of a revision conflict.
std::expected<CommitOutcome, PiSessionProjectionError> commit_compaction(db::Connection& txn, const ProjectionBinding& e,
                                                                         const CompactionProposal& p) {
    // The capped text is what gets checked, stored and hashed into summary_sha256; the payload
    // hash covers the uncapped p.summary.
    const std::string summary = cap_summary_text(p.summary);
    const int64_t base = e.session_revision;
    const int64_t through = p.folded_through_revision;
    // The boundary must lie in 1..base, so a compaction can fold up to the current revision but
    // not past it, and a session at revision 0 has nothing to fold.
    if (!is_safe_identifier(p.event_id) || p.summary_schema_version != 1 || !is_safe_summary_text(summary) ||
        through < 1 || through > base)
        return std::unexpected(invalid("compaction proposal 无效或超出资源边界"));
    QM_TRY(verify_projection_binding(txn, e));
    const std::string payload_hash = QM_TRY(compaction_payload_hash(p));

    // A receipt of this event: the same proposal again, or a conflict.
    if (const auto r = QM_TRY_MAP(detail::find_event_receipt(txn, e.session_id, e.run_epoch, p.event_id), pdb)) {
        // The counts mirror the constants 0, 0, 0, 1 in the receipt insert below; change both
        // together, or a true replay is reported as a conflict.
        const bool same = r->base_revision == base && r->payload_hash == payload_hash && r->event_kind == "compaction" &&
                          r->message_count == 0 && r->tool_receipt_count == 0 && r->artifact_ref_count == 0 &&
                          r->compaction_count == 1;
        if (!same) return std::unexpected(PiSessionProjectionError{PK::ReplayConflict, {}});
        return CommitOutcome{CommitOutcomeKind::replayed, r->committed_revision};
    }
    QM_TRY(check_session_revision(txn, e));

    // The folded range continues the latest compaction made under this binding.
    int64_t folded_from = 1;
    {
        // Picks the furthest boundary, and among equal boundaries the most recent compaction. With
        // no row the range starts at revision 1.
        auto s = QM_TRY_MAP(txn.prepare("SELECT c.folded_through_revision, c.folded_from_revision "
                                        "FROM agent_session_compactions c JOIN agent_run_epochs e "
                                        "ON e.session_id = c.session_id AND e.run_epoch = c.run_epoch "
                                        "WHERE c.session_id = ?1 AND " + std::string(kSameBinding) +
                                        " ORDER BY c.folded_through_revision DESC, c.target_revision DESC LIMIT 1"),
                            pdb);
        QM_TRY_MAP(bind_binding(s, e), pdb);
        if (QM_TRY_MAP(s.step(), pdb)) {
            const int64_t prev_through = s.column_int64(0), prev_from = s.column_int64(1);
            s.reset();
            // Suppose the latest compaction folded 1..10. A boundary of 8 is refused as
            // BoundaryExists, 15 folds 11..15, and 10 goes to the count below.
            if (through < prev_through) return std::unexpected(PiSessionProjectionError{PK::BoundaryExists, {}});
            if (through > prev_through) {
                folded_from = prev_through + 1;
            } else {
                // At an equal boundary the run epoch decides. If this epoch already folded through
                // it, nothing is written and the revision stays at base; no receipt is left
                // either. If the earlier row belongs to another epoch, this one records the same
                // range again, 1..10 in the example, by taking over its start.
                auto same = QM_TRY_MAP(txn.prepare("SELECT COUNT(*) FROM agent_session_compactions c "
                                                   "JOIN agent_run_epochs e ON e.session_id = c.session_id "
                                                   "AND e.run_epoch = c.run_epoch WHERE c.session_id = ?1 AND " +
                                                   std::string(kSameBinding) +
                                                   " AND c.run_epoch = ?7 AND c.folded_through_revision = ?8"),
                                       pdb);
                QM_TRY_MAP(bind_binding(same, e), pdb);
                QM_TRY_MAP(same.bind(7, e.run_epoch), pdb);
                QM_TRY_MAP(same.bind(8, through), pdb);
                QM_TRY_MAP(same.step_row(), pdb);
                const int64_t n = same.column_int64(0);
                same.reset();
                if (n > 0) return CommitOutcome{CommitOutcomeKind::boundary_not_advanced, base};
                folded_from = prev_from;
            }
        }
    }
    {
        // The boundary has to be the revision of exactly one stored message. The range check above
        // is not enough, because a compaction uses up a revision number while the inserts here add
        // no message row for it.
        auto s = QM_TRY_MAP(txn.prepare("SELECT COUNT(*) FROM agent_session_messages WHERE session_id = ?1 AND revision = ?2"),
                            pdb);
        QM_TRY_MAP(s.bind(1, e.session_id), pdb);
        QM_TRY_MAP(s.bind(2, through), pdb);
        QM_TRY_MAP(s.step_row(), pdb);
        const int64_t n = s.column_int64(0);
        s.reset();
        if (n != 1) return std::unexpected(invalid("compaction 边界不是一条真实持久消息"));
    }

    const int64_t committed = base + 1;
    const std::string now = detail::now();
    // Compare-and-set on the revision: with base 7 the row moves to 8 if it still holds 7,
    // otherwise no row changes and the commit is refused.
    const int64_t moved = QM_TRY_MAP(txn.execute("UPDATE agent_sessions SET revision = ?1, updated_at = ?2 "
                                                 "WHERE id = ?3 AND revision = ?4",
                                                 committed, now, e.session_id, base),
                                     pdb);
    if (moved != 1) {
        QM_TRY(check_session_revision(txn, e));  // names the stored revision, or the missing session
        // Reached when the recheck finds no mismatch although the update did not change exactly
        // one row; success must not be reported then.
        return std::unexpected(PiSessionProjectionError{PK::RevisionConflict, {}, base, base});
    }
    // This row is what a later replay is compared with, so it shares the transaction with the
    // compaction it vouches for.
    QM_TRY_MAP(txn.execute("INSERT INTO pi_protocol_event_receipts (session_id, run_epoch, base_revision, event_id, "
                           "committed_revision, event_kind, expected_message_count, expected_tool_receipt_count, "
                           "expected_artifact_ref_count, expected_compaction_count, payload_hash, committed_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, 'compaction', 0, 0, 0, 1, ?6, ?7)",
                           e.session_id, e.run_epoch, base, p.event_id, committed, payload_hash, now),
               pdb);
    // ?3 fills both source_revision and protocol_base_revision, since both are the base;
    // target_revision is the new revision.
    QM_TRY_MAP(txn.execute("INSERT INTO agent_session_compactions (session_id, run_epoch, source_revision, "
                           "target_revision, protocol_base_revision, event_id, summary_schema_version, summary, "
                           "summary_sha256, folded_through_revision, created_at, folded_from_revision) "
                           "VALUES (?1, ?2, ?3, ?4, ?3, ?5, 1, ?6, ?7, ?8, ?9, ?10)",
                           e.session_id, e.run_epoch, base, committed, p.event_id, summary, core::sha256_hex(summary),
                           through, detail::now(), folded_from),
               pdb);
    NewRunEvent event{payload::Compaction{base, committed}, e.session_id, std::nullopt, std::nullopt,
                      RunEventPersistence::durable};
    if (auto appended = append_run_event(txn, e.run_id, event); !appended)
        return std::unexpected(invalid(appended.error().text()));
    // The projection is built at the new revision and after the inserts, through the same
    // connection, so it can see the rows just written. Loading it with e would ask for the old
    // revision.
    ProjectionBinding at = e;
    at.session_revision = committed;
    const Json projection = QM_TRY(load_session_projection(txn, at));
    QM_TRY(insert_session_projection(txn, at, projection, base, p.event_id));
    return CommitOutcome{CommitOutcomeKind::committed, committed};
}

// Commits a compaction for a running session and keeps its in-memory revision in step with the
// database. The lock is held from reading the expectation to updating it, so two callers on the
// same session cannot both start from the same revision.
std::expected<uint64_t, std::string> commit_live_compaction(LiveProjectionSession& session, std::string_view event_id,
                                                            std::string_view summary, uint64_t folded_through) {
    // Checked before the cast below, which would turn a value above INT64_MAX into a negative
    // boundary.
    if (folded_through > static_cast<uint64_t>(INT64_MAX)) return std::unexpected(std::string("compaction host revision 溢出"));
    const CompactionProposal proposal{std::string(event_id), std::string(summary), static_cast<int64_t>(folded_through), 1};
    std::lock_guard<std::mutex> lock(session.mu);
    // A scoped history is not written to the database: the call logs the boundary and answers with
    // the unchanged revision, so the caller sees success without a new compaction.
    if (session.scoped_history) {
        base::append_diagnostic_log_line(
            fmt::format("[pi-compaction] scoped_history_not_persisted folded={}", proposal.folded_through_revision));
        if (session.expectation.session_revision < 0)
            return std::unexpected(std::string("scoped_history compaction revision 溢出"));
        return static_cast<uint64_t>(session.expectation.session_revision);
    }
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can move
    // the session between the checks and the update.
    auto txn = db::begin_immediate_transaction(session.database);
    if (!txn) return std::unexpected(txn.error().text());
    auto outcome = commit_compaction(txn->conn(), session.expectation, proposal);
    if (!outcome) return std::unexpected(outcome.error().text());  // the transaction rolls back
    if (auto done = txn->commit(); !done) return std::unexpected(done.error().text());
    if (outcome->kind == CommitOutcomeKind::boundary_not_advanced)
        base::append_diagnostic_log_line(
            fmt::format("[pi-compaction] boundary_not_advanced folded={} ", proposal.folded_through_revision));
    // Set after the commit has succeeded; any earlier and a failed commit would leave the
    // expectation ahead of the stored revision. For boundary_not_advanced the outcome carries the
    // base, so the value stays the same.
    session.expectation.session_revision = outcome->revision;
    if (outcome->revision < 0) return std::unexpected(std::string("compaction committed revision 溢出"));
    return static_cast<uint64_t>(outcome->revision);
}

}  // namespace qm::agent_store
