/*
 * Carries out a decision to merge or discard a conflict candidate and tells the rest of the
 * application about a merge. The public function rejects malformed input, then hands over to an
 * internal step that does all checks and writes in one immediate transaction. That step first
 * looks for an earlier answer to the same request id, then checks workspace, document, candidate
 * and revision in that order, and the first check that fails decides the outcome. It also reports
 * whether it wrote anything, so that notices go out after the commit and not for a replay.
 */
#include "workspace/workbench/conflicts.h"

#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/records.h"
#include "workspace/workbench/save_outcomes.h"
#include "workspace/workbench/saves_internal.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::workbench {

namespace {

using Outcome = ResolveWorkbenchDocumentConflictOutcome;
using Kind = Outcome::Kind;
using Result = std::expected<Outcome, std::string>;
using namespace saves_internal;

std::unexpected<std::string> fail(std::string_view prefix, const db::DbError& e) {
    return std::unexpected(std::string(prefix) + e.text());
}

// These words are the "kind" values in the JSON, so changing one changes what callers read. The
// last return only serves a value outside the enum.
std::string_view kind_text(Kind kind) {
    switch (kind) {
        case Kind::Merged: return "merged";
        case Kind::Discarded: return "discarded";
        case Kind::WorkspaceRevisionConflict: return "workspace_revision_conflict";
        case Kind::DocumentRevisionConflict: return "document_revision_conflict";
        case Kind::WorkspaceArchivedRejected: return "workspace_archived_rejected";
        case Kind::DocumentArchivedRejected: return "document_archived_rejected";
        case Kind::CandidateAlreadyResolved: return "candidate_already_resolved";
        case Kind::IdempotencyConflict: return "idempotency_conflict";
        case Kind::ScopeRejected: return "scope_rejected";
    }
    return "scope_rejected";
}

// A decision stored for the request id.
struct ResolutionRow {
    // For a merge resolved_document_version holds the version it created; for a discard it is
    // null, and the replay relies on that difference.
    std::string conflict_candidate_id, principal_id, action;
    int64_t base_workspace_revision = 0, base_document_revision = 0;
    std::optional<int64_t> resolved_document_version;
    int64_t resolved_document_revision = 0;
};

// The stored outcome when the repeat asks for exactly what was decided.
Outcome replay_conflict_resolution(const ResolutionRow& row, std::string_view principal, const ConflictDecision& d) {
    // The request id is bound to its full decision: principal, candidate, action and both
    // revisions. If m1 merged at document revision 2, a repeat of m1 with revision 3 is an
    // idempotency conflict, not a second merge.
    if (row.principal_id != principal || row.conflict_candidate_id != d.candidate_id || row.action != d.action ||
        row.base_workspace_revision != d.expected_workspace_revision || row.base_document_revision != d.expected_revision)
        return Outcome::of(Kind::IdempotencyConflict);
    // Action and version must agree: a discard without a version, a merge with one.
    if (row.action == "discard" && !row.resolved_document_version)
        return Outcome::of(Kind::Discarded, row.resolved_document_revision);
    if (row.action == "merge" && row.resolved_document_version)
        return Outcome::of(Kind::Merged, *row.resolved_document_version, row.resolved_document_revision);
    // A stored row whose action and version do not fit together is not replayed as a success.
    return Outcome::of(Kind::IdempotencyConflict);
}

// The outcome, and whether this call wrote the decision (a replay did not).
struct Decided {
    Outcome outcome;
    bool written = false;
};

// An early return leaves the transaction uncommitted, so a refusal stores nothing. Only the last
// return sets `written`.
std::expected<Decided, std::string> decide(db::Pool& pool, const ConflictDecision& d) {
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("开启冲突处理事务失败:", txn.error());
    db::Connection& c = txn->conn();
    const std::string principal = QM_TRY(resolve_single_principal(c, d.data_space_id));

    // The lookup is scoped to data space, workspace and document, so the same request id used on
    // another document does not count as a repeat.
    auto read_stored = [&]() -> db::DbResult<std::optional<ResolutionRow>> {
        auto s = QM_TRY(c.query(
            "SELECT conflict_candidate_id, principal_id, action, base_workspace_revision, base_document_revision, "
            "resolved_document_version, resolved_document_revision FROM workbench_document_conflict_resolutions WHERE "
            "data_space_id = ? AND workspace_id = ? AND document_id = ? AND request_id = ?",
            d.data_space_id, d.workspace_id, d.document_id, d.request_id));
        if (!QM_TRY(s.step())) return std::nullopt;
        ResolutionRow row;
        row.conflict_candidate_id = QM_TRY(s.get<std::string>(0));
        row.principal_id = QM_TRY(s.get<std::string>(1));
        row.action = QM_TRY(s.get<std::string>(2));
        row.base_workspace_revision = QM_TRY(s.get<int64_t>(3));
        row.base_document_revision = QM_TRY(s.get<int64_t>(4));
        row.resolved_document_version = QM_TRY(s.get<std::optional<int64_t>>(5));
        row.resolved_document_revision = QM_TRY(s.get<int64_t>(6));
        return row;
    };
    auto stored = read_stored();
    if (!stored) return fail("复核工作台冲突处理幂等键失败:", stored.error());
    // Must come before the checks below. After a merge from revision 2 the document is at 3 and
    // the candidate is decided, so a repeat of the same request would otherwise be refused instead
    // of getting its first answer.
    if (*stored) {
        Outcome replayed = replay_conflict_resolution(**stored, principal, d);
        if (auto done = txn->commit(); !done) return fail("提交工作台冲突处理重放失败:", done.error());
        return Decided{replayed};
    }

    // The fence answers with a refusal or with nothing. A moved workspace returns both revisions,
    // so that the caller can see how far its view is behind; a refusal that is neither archiving
    // nor a revision conflict becomes a scope rejection.
    if (auto refused = QM_TRY(fence_workspace_for_write(c, d.data_space_id, d.workspace_id, d.expected_workspace_revision,
                                                        "获取工作台冲突处理写栅栏失败:", "复核工作台冲突处理边界失败:"))) {
        if (refused->kind == WorkspaceFenceRefusal::Kind::WorkspaceArchived)
            return Decided{Outcome::of(Kind::WorkspaceArchivedRejected)};
        if (refused->kind == WorkspaceFenceRefusal::Kind::WorkspaceRevisionConflict)
            return Decided{
                Outcome::of(Kind::WorkspaceRevisionConflict, d.expected_workspace_revision, refused->actual_revision)};
        return Decided{Outcome::of(Kind::ScopeRejected)};
    }

    auto document = read_document_boundary(c, d.data_space_id, d.document_id);
    if (!document) return fail("复核工作台文稿边界失败:", document.error());
    // A document in another workspace of the same data space gets the same answer as one that does
    // not exist.
    if (!*document || (*document)->workspace_id != d.workspace_id) return Decided{Outcome::of(Kind::ScopeRejected)};
    if ((*document)->archived_at) return Decided{Outcome::of(Kind::DocumentArchivedRejected)};

    // The candidate must belong to this document and this principal. The 'pending' status does not
    // mean that it is still open, because a decision leaves the candidate row as it is; the query
    // below finds that out.
    auto read_body = [&]() -> db::DbResult<std::optional<std::string>> {
        auto s = QM_TRY(c.query(
            "SELECT proposed_body FROM workbench_document_conflict_candidates WHERE id = ? AND data_space_id = ? AND "
            "workspace_id = ? AND document_id = ? AND principal_id = ? AND status = 'pending'",
            d.candidate_id, d.data_space_id, d.workspace_id, d.document_id, principal));
        if (!QM_TRY(s.step())) return std::nullopt;
        return QM_TRY(s.get<std::string>(0));
    };
    auto proposed = read_body();
    if (!proposed) return fail("读取工作台冲突候选失败:", proposed.error());
    if (!*proposed) return Decided{Outcome::of(Kind::ScopeRejected)};

    // Asks by candidate and not by request id, so a decision made under another request closes the
    // candidate too.
    auto read_decided = [&]() -> db::DbResult<bool> {
        auto s = QM_TRY(c.query(
            "SELECT EXISTS (SELECT 1 FROM workbench_document_conflict_resolutions WHERE conflict_candidate_id = ?)",
            d.candidate_id));
        QM_TRY(s.step_row());
        return QM_TRY(s.get<int64_t>(0)) != 0;
    };
    auto decided = read_decided();
    if (!decided) return fail("复核工作台冲突候选状态失败:", decided.error());
    if (*decided) return Decided{Outcome::of(Kind::CandidateAlreadyResolved)};
    // Checked after the candidate: a closed candidate is reported as resolved even if the document
    // has moved as well.
    if ((*document)->revision != d.expected_revision)
        return Decided{Outcome::of(Kind::DocumentRevisionConflict, d.expected_revision, (*document)->revision)};

    const bool merge = d.action == "merge";
    std::optional<int64_t> version;
    // A merge at revision 2 ends at 3, as the save raises it by one; a discard stays at 2. The
    // number goes both into the stored row and into the outcome, so a replay repeats it exactly.
    const int64_t resolved_revision = merge ? d.expected_revision + 1 : d.expected_revision;
    if (merge) {
        SaveWorkbenchDocumentVersionInput input;
        input.data_space_id = std::string(d.data_space_id);
        input.document_id = std::string(d.document_id);
        input.expected_revision = d.expected_revision;
        input.body = **proposed;
        input.author_principal_id = principal;
        // Runs on this transaction's connection, so the new version and the decision row are
        // committed together or not at all.
        auto saved = save_workbench_document_version(c, input);
        if (!saved) return std::unexpected(saved.error().text());
        version = saved->version;
        // A merged overview report document is the lawyer's edit as much as a
        // save is: the report chain follows it, or it would keep pointing at
        // the text the merge replaced.
        QM_TRY(record_edited_overview_version(c, d.data_space_id, d.workspace_id, d.document_id, *version,
                                              core::sha256_hex(**proposed)));
    }
    // The expected revisions are stored as the base revisions because the replay compares a repeat
    // with them. `version` is still empty for a discard and is stored as null.
    auto inserted = c.execute(
        "INSERT INTO workbench_document_conflict_resolutions (id, data_space_id, workspace_id, document_id, "
        "conflict_candidate_id, principal_id, request_id, action, base_workspace_revision, base_document_revision, "
        "resolved_document_version, resolved_document_revision, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
        "?)",
        core::new_uuid_v4(), d.data_space_id, d.workspace_id, d.document_id, d.candidate_id, principal, d.request_id,
        d.action, d.expected_workspace_revision, d.expected_revision, version, resolved_revision, core::now_rfc3339());
    if (!inserted) return fail("持久化工作台冲突处理结果失败:", inserted.error());
    // A failed commit returns an error and not a merged outcome, so no notice is sent for text
    // that was not stored.
    if (auto done = txn->commit(); !done) return fail("提交工作台冲突处理失败:", done.error());
    return Decided{merge ? Outcome::of(Kind::Merged, *version, resolved_revision)
                         : Outcome::of(Kind::Discarded, resolved_revision),
                   true};
}

}  // namespace

// The meaning of `a` and `b` depends on the kind: version and revision for a merge, revision alone
// for a discard, expected and actual for the two conflicts. The other kinds ignore them, and the
// fields stay 0.
Outcome ResolveWorkbenchDocumentConflictOutcome::of(Kind kind, int64_t a, int64_t b) {
    Outcome o;
    o.kind = kind;
    switch (kind) {
        case Kind::Merged:
            o.version = a;
            o.revision = b;
            break;
        case Kind::Discarded: o.revision = a; break;
        case Kind::WorkspaceRevisionConflict:
        case Kind::DocumentRevisionConflict:
            o.expected_revision = a;
            o.actual_revision = b;
            break;
        default: break;
    }
    return o;
}

core::Json ResolveWorkbenchDocumentConflictOutcome::to_json() const {
    core::Json out{{"kind", kind_text(kind)}};
    switch (kind) {
        case Kind::Merged:
            out["version"] = version;
            out["revision"] = revision;
            break;
        case Kind::Discarded: out["revision"] = revision; break;
        case Kind::WorkspaceRevisionConflict:
        case Kind::DocumentRevisionConflict:
            out["expectedRevision"] = expected_revision;
            out["actualRevision"] = actual_revision;
            break;
        default: break;
    }
    return out;
}

Result resolve_workbench_document_conflict(db::Pool& pool, commands::EventHub* app, const ConflictDecision& d) {
    QM_TRY(parse_uuid_field(d.data_space_id, "data_space_id"));
    QM_TRY(parse_uuid_field(d.workspace_id, "workspace_id"));
    QM_TRY(parse_uuid_field(d.document_id, "document_id"));
    QM_TRY(parse_uuid_field(d.candidate_id, "candidate_id"));
    // Revisions below 1 are refused without opening a transaction. The action is compared exactly,
    // so "Merge" is rejected.
    if (d.expected_workspace_revision < 1 || d.expected_revision < 1 || (d.action != "merge" && d.action != "discard") ||
        !is_well_formed_request_id(d.request_id))
        return Outcome::of(Kind::ScopeRejected);

    const Decided decided = QM_TRY(decide(pool, d));
    const Outcome& outcome = decided.outcome;
    // A discard changes no text and a replay changes nothing, so neither sends a notice. The
    // overview notice goes first, then the workspace event.
    if (decided.written && outcome.kind == Kind::Merged) {
        notify_overview_report_saved(pool, app, d.data_space_id, d.workspace_id, d.document_id);
        auto case_id = QM_TRY(load_workspace_case_id(pool, d.data_space_id, d.workspace_id));
        workbench_events::emit_workbench_event(app, std::move(case_id), std::string(d.workspace_id), "artifacts");
    }
    return outcome;
}

}  // namespace qm::workbench
