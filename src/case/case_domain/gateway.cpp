/*
 * Commits a patch of case changes as one new domain revision. commit_domain_patch does its checks
 * and planning before its first write, then ties the journal row, anchors, changes, receipts,
 * audit event and invalidation together by one operation id. Later steps can still fail after rows
 * were written, so the caller's transaction has to be dropped on error.
 * commit_domain_patch_standalone supplies that transaction itself, and commit_user_confirmed_patch
 * puts a narrower gate in front of the same path.
 */
#include "case/case_domain/gateway.h"

#include <fmt/format.h>

#include <set>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"

namespace qm::case_domain {
namespace {

using DErr = DomainChangeError;

DErr db_err(const db::DbError& e) { return DErr::database(e); }

// NotInCaseFile carries the anchor's id instead of a message, so the caller can tell which anchor
// belongs elsewhere.
DErr from_anchor_error(const EvidenceAnchorError& e) {
    switch (e.kind) {
        case EvidenceAnchorError::Kind::Invalid: return DErr::invalid_evidence(e.message);
        case EvidenceAnchorError::Kind::NotInCaseFile: return DErr{DErr::Kind::EvidenceCrossesCase, 0, 0, e.anchor_id};
        case EvidenceAnchorError::Kind::Corrupt: return DErr::corrupt(e.message);
        case EvidenceAnchorError::Kind::Database: return DErr{DErr::Kind::Database, 0, 0, e.message};
    }
    // Reached only by a kind the switch does not list; it is reported as corrupt data.
    return DErr::corrupt(e.text());
}

// Text that does not parse as a UUID is kept unchanged. Only the scope's ids go through here; the
// ids in authorities and in the stored revision row are compared as they stand, so they must
// already be in canonical form.
std::string canonical_id(const std::string& id) { return core::parse_uuid(id).value_or(id); }

// Checks that need no database, returning the first failure. The commit relies on them: a patch
// that passes has at least one change, so changes.front() is valid, and an undo is the sole
// change.
DomainResult<void> validate_domain_patch(const DomainPatch& patch) {
    if (core::trim_copy(patch.target_case_id).empty())
        return std::unexpected(DErr::invalid_patch("target_case_id 不能为空"));
    if (patch.expected_revision < 1) return std::unexpected(DErr::invalid_patch("expected_revision 必须大于等于 1"));
    const bool has_undo = std::any_of(patch.changes.begin(), patch.changes.end(), [](const DomainChange& c) {
        return std::holds_alternative<UndoOperation>(c.body);
    });
    if (has_undo && patch.changes.size() != 1)
        return std::unexpected(DErr::invalid_patch("undo 必须作为单独的原子 operation 提交"));
    if (patch.changes.empty()) return std::unexpected(DErr::invalid_patch("changes 不能为空"));
    return {};
}

// The grant an authority must hold for this change under the patch's origin.
bool admitted_by_origin(const DomainWriteAuthority& a, ChangeOrigin origin, const ChangeLockFlags& f,
                        const DomainChange& change, const std::optional<StagingBinding>& staging) {
    // True when the change confirms, locks or moves the focus, effects that weaker origins may not
    // have on their own.
    const bool any = f.confirmed || f.user_locked || f.sets_focus;
    switch (origin) {
        case ChangeOrigin::user: return a.grant() == AuthorityGrant::User;
        case ChangeOrigin::ai:
            // An AI change with such an effect needs the AiConfirmed grant and an authority
            // without staging. Any other AI change must be candidate-only, under an AiCandidate
            // grant bound to the same staging as this commit.
            if (any) return a.grant() == AuthorityGrant::AiConfirmed && !a.staging();
            return a.grant() == AuthorityGrant::AiCandidate && is_candidate_only_change(change) &&
                   a.staging() == staging;
        case ChangeOrigin::formal_document:
        case ChangeOrigin::corroborated_materials:
            // The lawyer's own confirmation against exact evidence may lock the fact.
            if (a.grant() == AuthorityGrant::ExactEvidence) return a.staging() == staging;
            // Without exact evidence the System grant still serves, but not for a change that
            // locks the fact.
            return !f.user_locked && a.grant() == AuthorityGrant::System;
        case ChangeOrigin::deterministic_rule: return !f.user_locked && a.grant() == AuthorityGrant::System;
        case ChangeOrigin::filename:
        // Stricter than deterministic_rule: here a confirmation or a focus change is refused as
        // well as a lock.
        case ChangeOrigin::legacy_ai: return !any && a.grant() == AuthorityGrant::System;
        case ChangeOrigin::legacy_user: return a.grant() == AuthorityGrant::System;
        case ChangeOrigin::migration: return false;
    }
    return false;
}

// Bytes that are not valid UTF-8 are replaced in the output; the strict handler would throw in the
// middle of the commit.
std::string audit_detail(const std::vector<std::string>& authority_ids, size_t evidence_count, ChangeOrigin origin,
                         int64_t result_revision) {
    core::Json j = core::Json::object();
    j["authority_ids"] = authority_ids;
    j["evidence_count"] = evidence_count;
    j["origin"] = change_origin_text(origin);
    j["result_revision"] = result_revision;
    return j.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

}  // namespace

DomainResult<DomainCommitOutcome> commit_domain_patch(db::WriteTxn& txn, const DomainWriteScope& scope,
                                                      const DomainPatch& patch,
                                                      const std::optional<StagingBinding>& staging,
                                                      const std::optional<ObjectEvidenceMap>& object_evidence,
                                                      const core::Clock& clock) {
    db::Connection& conn = txn.conn();
    QM_TRY(validate_domain_patch(patch));
    const std::string scope_space = canonical_id(scope.data_space_id);
    const std::string scope_principal = canonical_id(scope.principal_id);

    std::string space;
    {
        // The row is looked up by case alone, not by the scope's data space, so a case in another
        // space gets its own error instead of passing for a missing one. A missing and an archived
        // case share one message.
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT r.data_space_id, r.current_revision FROM case_domain_revisions r "
                                            "JOIN case_files case_file ON case_file.id = r.case_file_id "
                                            "AND case_file.data_space_id = r.data_space_id "
                                            "WHERE r.case_file_id = ?1 AND case_file.archived_at IS NULL"),
                               db_err);
        QM_TRY_MAP(stmt.bind(1, patch.target_case_id), db_err);
        if (!QM_TRY_MAP(stmt.step(), db_err)) return std::unexpected(DErr::invalid_patch("目标案件不存在或已归档"));
        space = stmt.column_text(0);
        const int64_t current = stmt.column_int64(1);
        if (space != scope_space) return std::unexpected(DErr{DErr::Kind::PrincipalOutsideDataSpace, 0, 0, {}});
        // A patch written against revision 4 is refused with conflict(4, 5) once the case stands
        // at 5.
        if (current != patch.expected_revision)
            return std::unexpected(DErr::conflict(patch.expected_revision, current));
    }
    if (patch.origin == ChangeOrigin::migration) return std::unexpected(DErr::authority_rejected());
    // Looking at the first change is enough, since validation lets an undo through only when it is
    // alone.
    const bool has_undo = std::holds_alternative<UndoOperation>(patch.changes.front().body);
    if (patch.origin != ChangeOrigin::user && has_undo)
        return std::unexpected(DErr::invalid_patch("撤回 operation 必须来自用户动作"));

    // One clock reading judges every authority in the patch at the same instant; they are checked
    // once more when consumed.
    const auto checked_at = clock.now();
    std::vector<const DomainWriteAuthority*> consumed;
    std::set<std::string> seen;
    for (const auto& change : patch.changes) {
        const auto flags = QM_TRY(change_lock_flags(change));
        const DomainWriteAuthority* a = change_authority(change);
        if (!a) return std::unexpected(DErr::authority_rejected());
        const auto [kind, targets] = QM_TRY(authority_targets(change));
        // The authority must match this exact change: who, where, at which revision, from which
        // origin, for which kind and targets, and under the same staging. Expiry is strict, so an
        // authority is already refused at the instant of expires_at. A mismatch gives the same
        // rejection whichever part failed.
        const bool bound = a->principal_id() == scope_principal && a->data_space_id() == scope_space &&
                           a->case_file_id() == patch.target_case_id &&
                           a->expected_revision() == patch.expected_revision && a->origin() == patch.origin &&
                           a->operation_kind() == kind && a->targets() == targets && a->staging() == staging &&
                           checked_at < a->expires_at();
        if (!bound) return std::unexpected(DErr::authority_rejected());
        {
            // A receipt means an earlier operation has already used this authority.
            auto stmt = QM_TRY_MAP(
                conn.prepare("SELECT count(*) FROM domain_write_authority_receipts WHERE authority_id = ?1"), db_err);
            QM_TRY_MAP(stmt.bind(1, a->id()), db_err);
            QM_TRY_MAP(stmt.step_row(), db_err);
            if (stmt.column_int64(0) > 0) return std::unexpected(DErr::authority_rejected());
        }
        if (!admitted_by_origin(*a, patch.origin, flags, change, staging))
            return std::unexpected(DErr::authority_rejected());
        // Receipts for this patch are written only near the end, so the query above cannot see two
        // changes sharing one authority; the set catches that.
        if (!seen.insert(a->id()).second) return std::unexpected(DErr::authority_rejected());
        consumed.push_back(a);
    }

    // The two user origins may commit without evidence, but anchors they do bring are still
    // verified below.
    const bool evidence_exempt = patch.origin == ChangeOrigin::user || patch.origin == ChangeOrigin::legacy_user;
    const bool any_forward = std::any_of(patch.changes.begin(), patch.changes.end(), [](const DomainChange& c) {
        return !std::holds_alternative<UndoOperation>(c.body);
    });
    if (!evidence_exempt && patch.evidence.empty() && any_forward)
        return std::unexpected(DErr::invalid_evidence("非用户来源领域写入必须携带精确 EvidenceAnchor"));
    auto verified = QM_TRY_MAP(verify_evidence_anchors(conn, space, patch.target_case_id, patch.evidence),
                               from_anchor_error);

    // Planning reads the case's present state to work out the inverse changes, so it has to run
    // before the changes are applied. A commit with staging is planned as a replay of AI
    // candidates.
    auto plan = QM_TRY(plan_domain_changes(patch.changes, conn, space, patch.target_case_id, staging.has_value()));

    const int64_t result_revision = patch.expected_revision + 1;
    // This instant dates the revision, the journal, the audit event and the outcome; receipts take
    // their own later time.
    const auto committed = clock.now();
    const std::string committed_at = core::format_rfc3339(committed);
    const std::string operation_id = core::new_uuid_v4();
    // The inverse changes are stored with the operation because the state they restore is
    // overwritten below.
    StoredOperationPayload payload;
    payload.schema_version = 1;
    payload.forward_kinds = plan.forward_kinds;
    payload.inverse_changes = plan.inverse_changes;
    payload.undo_of_operation_id = plan.undo_of_operation_id;
    payload.classification_changes = plan.classification_changes;
    const std::string payload_json = stored_payload_to_text(payload);

    {
        // The WHERE clause repeats the expected revision, so RETURNING gives a row only if the
        // case still stands there: expecting 4, the row moves to 5, otherwise nothing is updated.
        auto stmt = QM_TRY_MAP(conn.prepare("UPDATE case_domain_revisions SET current_revision = ?1, updated_at = ?2 "
                                            "WHERE case_file_id = ?3 AND data_space_id = ?4 AND current_revision = ?5 "
                                            "RETURNING current_revision"),
                               db_err);
        QM_TRY_MAP(stmt.bind(1, result_revision), db_err);
        QM_TRY_MAP(stmt.bind(2, committed_at), db_err);
        QM_TRY_MAP(stmt.bind(3, patch.target_case_id), db_err);
        QM_TRY_MAP(stmt.bind(4, space), db_err);
        QM_TRY_MAP(stmt.bind(5, patch.expected_revision), db_err);
        const bool row = QM_TRY_MAP(stmt.step(), db_err);
        // The column has to be read while the row is current, before the statement is run to its
        // end and reset.
        const bool advanced = row && stmt.column_int64(0) == result_revision;
        if (row) QM_TRY_MAP(stmt.run(), db_err);
        stmt.reset();
        if (!advanced) {
            // The update matched nothing, so the revision is read again to name the actual one in
            // the conflict.
            auto read = QM_TRY_MAP(conn.prepare("SELECT current_revision FROM case_domain_revisions "
                                                "WHERE case_file_id = ?1 AND data_space_id = ?2"),
                                   db_err);
            QM_TRY_MAP(read.bind(1, patch.target_case_id), db_err);
            QM_TRY_MAP(read.bind(2, space), db_err);
            QM_TRY_MAP(read.step_row(), db_err);
            return std::unexpected(DErr::conflict(patch.expected_revision, read.column_int64(0)));
        }
    }

    // The journal row comes before the anchors, changes and receipts that carry its operation id.
    // An undo is journalled as an operation of its own, with its own revision step.
    QM_TRY_MAP(conn.execute("INSERT INTO domain_operations (id, data_space_id, case_file_id, base_revision, "
                            "result_revision, operation_kind, payload_json, principal_id, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            operation_id, space, patch.target_case_id, patch.expected_revision, result_revision,
                            std::string_view(plan.undo_of_operation_id ? "domain_operation_undone"
                                                                       : "domain_patch_committed"),
                            payload_json, scope_principal, committed_at),
               db_err);

    for (const auto& anchor : verified) {
        QM_TRY_MAP(persist_evidence_anchor(conn, space, patch.target_case_id, operation_id, anchor, committed_at),
                   from_anchor_error);
    }

    // The context refers to verified and object_evidence without copying them, so verified must
    // stay intact until the changes are applied.
    const ChangeApplyContext ctx{conn,          space,           patch.target_case_id, operation_id, result_revision,
                                 committed_at,  scope_principal, patch.origin,         verified,     object_evidence};
    // Stops at the first failure, with the revision already advanced and earlier changes applied
    // inside the transaction.
    for (const auto& planned : plan.changes) QM_TRY(apply_domain_change(ctx, planned));

    std::vector<std::string> authority_ids;
    for (const auto* a : consumed) {
        const auto now = clock.now();
        // Time has passed since the first check, so an authority that expired during planning or
        // applying is refused here, after rows were written.
        if (!(now < a->expires_at())) return std::unexpected(DErr::authority_rejected());
        // This row is what blocks reuse in later patches. It shares the transaction with the
        // changes, so a rollback also leaves the authority unconsumed.
        QM_TRY_MAP(conn.execute("INSERT INTO domain_write_authority_receipts (authority_id, operation_id, consumed_at) "
                                "VALUES (?, ?, ?)",
                                a->id(), operation_id, core::format_rfc3339(now)),
                   db_err);
        authority_ids.push_back(a->id());
    }

    QM_TRY_MAP(conn.execute("INSERT INTO domain_audit_events (id, data_space_id, case_file_id, operation_id, "
                            "event_kind, principal_id, detail_json, occurred_at) "
                            "VALUES (?, ?, ?, ?, 'domain_patch_committed', ?, ?, ?)",
                            core::new_uuid_v4(), space, patch.target_case_id, operation_id, scope_principal,
                            audit_detail(authority_ids, verified.size(), patch.origin, result_revision), committed_at),
               db_err);
    QM_TRY_MAP(conn.execute("INSERT INTO case_projection_invalidations (id, data_space_id, case_file_id, operation_id, "
                            "invalidated_revision, reason, created_at) VALUES (?, ?, ?, ?, ?, 'domain_change', ?)",
                            core::new_uuid_v4(), space, patch.target_case_id, operation_id, result_revision,
                            committed_at),
               db_err);
    // A failed refresh fails the whole commit, and it is reported as corrupt whatever its cause.
    auto refreshed = refresh_active_case_projection_if_present(conn, patch.target_case_id, result_revision);
    if (!refreshed) return std::unexpected(DErr::corrupt(refreshed.error().text()));

    DomainCommitOutcome outcome;
    outcome.operation_id = operation_id;
    // Moved only now, because the apply context and the audit's evidence count needed it above.
    outcome.evidence = std::move(verified);
    outcome.base_revision = patch.expected_revision;
    outcome.result_revision = result_revision;
    outcome.committed_at = committed;
    return outcome;
}

DomainResult<DomainCommitOutcome> commit_domain_patch_standalone(const db::V5Database& db,
                                                                 const DomainWriteScope& scope,
                                                                 const DomainPatch& patch, const core::Clock& clock) {
    // The immediate transaction takes the write lock at the start, so no other writer can slip in
    // between the revision check and the update. An error returns before commit() and drops the
    // transaction.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(db), db_err);
    auto outcome = QM_TRY(commit_domain_patch(txn, scope, patch, std::nullopt, std::nullopt, clock));
    QM_TRY_MAP(txn.commit(), db_err);
    return outcome;
}

DomainResult<DomainCommitOutcome> commit_user_confirmed_patch(db::WriteTxn& txn, const DomainWriteScope& scope,
                                                              const DomainPatch& patch, const core::Clock& clock) {
    // Each failed condition ends in the same rejection. A patch that passes still goes through the
    // full authority checks of the commit.
    const auto admitted = [&] {
        if (patch.changes.size() != 1) return false;
        const DomainWriteAuthority* a = change_authority(patch.changes.front());
        // The second way in beside AI origin: an ExactEvidence grant on a change from corroborated
        // materials. A missing authority under AI origin is not caught here but by the commit
        // itself.
        const bool exact = a && a->grant() == AuthorityGrant::ExactEvidence &&
                           patch.origin == ChangeOrigin::corroborated_materials;
        if (patch.origin != ChangeOrigin::ai && !exact) return false;
        const auto* f = std::get_if<FactAssertion>(&patch.changes.front().body);
        if (!f || f->assertion_status != AssertionStatus::confirmed || !f->user_locked) return false;
        if (!f->edit_reason || !is_trimmed_non_empty(*f->edit_reason)) return false;
        if (!f->read_set || validate_read_set(*f->read_set)) return false;
        // The subject is either exactly "case" or starts with "row:"; "row:12" passes, "arrow:12"
        // does not.
        return f->subject == "case" || f->subject.rfind("row:", 0) == 0;
    }();
    if (!admitted) return std::unexpected(DErr::authority_rejected());
    // With no staging passed, an authority bound to a staging fails the commit's equality check.
    return commit_domain_patch(txn, scope, patch, std::nullopt, std::nullopt, clock);
}

}  // namespace qm::case_domain
