/*
 * Turns the result of a document save into what callers see: factories fill an outcome, to_json
 * writes it out, and two parallel switches give the sentence and the short code of a refusal. The
 * same refusals serve load_workspace_scope, which reads a workspace row, compares it with the
 * scope the writer expects and hands back the revision or a SaveRejection. The request id check
 * stands apart and touches no database. Nothing here keeps state between calls, but the kind
 * texts, the codes and the codes quoted inside the sentences must be changed together.
 */
#include "workspace/workbench/save_outcomes.h"

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/saves_internal.h"

namespace qm::workbench {

namespace {

using Kind = SaveWorkbenchDocumentVersionOutcome::Kind;

// Counted in UTF-8 bytes, not characters: an id of Chinese characters at three bytes each reaches
// the limit after 53 of them (159 bytes).
constexpr size_t kMaxRequestIdBytes = 160;

// U+00A0 lies just past the second range, so a no-break space is no control character here; it is
// refused at the ends of an id by the trim check and accepted in the middle.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

SaveWorkbenchDocumentVersionOutcome SaveWorkbenchDocumentVersionOutcome::saved(int64_t version, int64_t revision) {
    SaveWorkbenchDocumentVersionOutcome o;
    o.kind = Kind::Saved;
    o.version = version;
    o.revision = revision;
    return o;
}

// Takes the candidate by value and moves it in, so a caller that passes an rvalue avoids copying a
// body that may be megabytes long.
SaveWorkbenchDocumentVersionOutcome SaveWorkbenchDocumentVersionOutcome::stale(
    int64_t expected, int64_t actual, WorkbenchDocumentConflictCandidateView candidate) {
    SaveWorkbenchDocumentVersionOutcome o;
    o.kind = Kind::StaleConflict;
    o.expected_revision = expected;
    o.actual_revision = actual;
    o.candidate = std::move(candidate);
    return o;
}

// Both numbers are revisions of the workspace here, whereas stale() puts document revisions into
// the same two fields.
SaveWorkbenchDocumentVersionOutcome SaveWorkbenchDocumentVersionOutcome::workspace_revision_conflict(int64_t expected,
                                                                                                  int64_t actual) {
    SaveWorkbenchDocumentVersionOutcome o;
    o.kind = Kind::WorkspaceRevisionConflict;
    o.expected_revision = expected;
    o.actual_revision = actual;
    return o;
}

// For the kinds that carry no data. Saved built this way would report version 0 and revision 0,
// and StaleConflict would have no candidate.
SaveWorkbenchDocumentVersionOutcome SaveWorkbenchDocumentVersionOutcome::of(Kind kind) {
    SaveWorkbenchDocumentVersionOutcome o;
    o.kind = kind;
    return o;
}

// The kind goes in first and the other keys follow in the order they are assigned; the tests
// compare the dumped text, so reordering these assignments changes the result.
core::Json SaveWorkbenchDocumentVersionOutcome::to_json() const {
    core::Json out{{"kind", save_outcome_kind_text(kind)}};
    switch (kind) {
        case Kind::Saved:
            out["version"] = version;
            out["revision"] = revision;
            break;
        case Kind::StaleConflict:
            out["expectedRevision"] = expected_revision;
            out["actualRevision"] = actual_revision;
            // The key is written even when no candidate is set, so a reader of a stale conflict
            // can count on finding it.
            out["candidate"] = candidate ? core::encode_json(*candidate) : core::Json();
            break;
        case Kind::WorkspaceRevisionConflict:
            out["expectedRevision"] = expected_revision;
            out["actualRevision"] = actual_revision;
            break;
        // The refusals end here with the kind alone. A new kind that carries data needs its own
        // case, or its fields are dropped without notice.
        default: break;
    }
    return out;
}

// These texts are not the refusal codes: WorkspaceArchivedRejected is
// "workspace_archived_rejected" here but "workspace_archived" in describe_save_rejection.
std::string_view save_outcome_kind_text(Kind kind) {
    switch (kind) {
        case Kind::Saved: return "saved";
        case Kind::StaleConflict: return "stale_conflict";
        case Kind::WorkspaceRevisionConflict: return "workspace_revision_conflict";
        case Kind::WorkspaceArchivedRejected: return "workspace_archived_rejected";
        case Kind::DocumentArchivedRejected: return "document_archived_rejected";
        case Kind::BodyTooLargeRejected: return "body_too_large_rejected";
        case Kind::ConflictCandidateLimitRejected: return "conflict_candidate_limit_rejected";
        case Kind::IdempotencyConflict: return "idempotency_conflict";
        case Kind::ScopeRejected: return "scope_rejected";
    }
    // Reached for a value outside the enumerators. The switch has no default label, so a
    // compiler's switch warning can point out an enumerator that was left out.
    return "scope_rejected";
}

std::string save_conflict_message(Kind kind, std::string_view subject) {
    // A std::string copy, because the sentences are joined with operator+, which does not take a
    // string_view in C++23.
    const std::string s(subject);
    switch (kind) {
        case Kind::StaleConflict: return "文稿已被人改过，这次没有覆盖原文。（stale_conflict）";
        case Kind::WorkspaceRevisionConflict:
            return "工作台刚刚有改动，" + s + "没有写入。请再试一次。（workspace_revision_conflict）";
        case Kind::WorkspaceArchivedRejected: return "工作台已归档，" + s + "没有写入。（workspace_archived）";
        case Kind::DocumentArchivedRejected: return "文稿已归档，" + s + "没有写入。（document_archived）";
        case Kind::BodyTooLargeRejected: return s + "超过长度上限，没有写入。（body_too_large）";
        case Kind::ConflictCandidateLimitRejected:
            return "待处理的冲突稿太多，" + s + "没有写入。（conflict_candidate_limit）";
        case Kind::IdempotencyConflict: return "这次保存和上一次请求对不上，" + s + "没有写入。（idempotency_conflict）";
        case Kind::ScopeRejected: return "当前工作台已失效，" + s + "没有写入。（scope_rejected）";
        // Leaves the switch for the general sentence below, which also answers a value outside the
        // enumerators.
        case Kind::Saved: break;
    }
    return s + "没有保存成功。请稍后再试；如问题持续，请查看运行轨迹。（save_rejected）";
}

// The code chosen here must equal the one in brackets at the end of the sentence from
// save_conflict_message, since both go into the same SaveRejection.
SaveRejection describe_save_rejection(std::string_view subject, Kind kind) {
    std::string code;
    switch (kind) {
        case Kind::Saved: code = "save_rejected"; break;
        case Kind::StaleConflict: code = "stale_conflict"; break;
        case Kind::WorkspaceRevisionConflict: code = "workspace_revision_conflict"; break;
        case Kind::WorkspaceArchivedRejected: code = "workspace_archived"; break;
        case Kind::DocumentArchivedRejected: code = "document_archived"; break;
        case Kind::BodyTooLargeRejected: code = "body_too_large"; break;
        case Kind::ConflictCandidateLimitRejected: code = "conflict_candidate_limit"; break;
        case Kind::IdempotencyConflict: code = "idempotency_conflict"; break;
        case Kind::ScopeRejected: code = "scope_rejected"; break;
    }
    return SaveRejection{save_conflict_message(kind, subject), std::move(code)};
}

bool is_well_formed_request_id(std::string_view request_id) {
    // The length test comes first, so the two scans below read at most 160 bytes.
    if (request_id.empty() || request_id.size() > kMaxRequestIdBytes) return false;
    // Trimming can only shorten the text, so a changed size means white space at an end, Unicode
    // spaces included.
    if (core::trim_unicode_whitespace(request_id).size() != request_id.size()) return false;
    // Malformed UTF-8 is refused along with control characters. This also catches a tab inside the
    // id, which trimming leaves alone: "a\tb" fails here, " a" fails above.
    for (const core::Utf8Step step : core::Utf8Scalars(request_id))
        if (!step.valid || is_control(step.scalar)) return false;
    return true;
}

std::expected<int64_t, SaveRejection> load_workspace_scope(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           const ExpectedWorkspaceScope& expected,
                                                           std::string_view subject) {
    // The result has two layers: the outer one is empty when the read failed, the inner one when
    // no such row exists in the data space.
    auto row = saves_internal::read_workspace_scope_row(conn, data_space_id, workspace_id);
    if (!row)
        return std::unexpected(
            SaveRejection{"读取工作台状态失败，请稍后再试。（workspace_read_failed）", "workspace_read_failed"});
    if (!*row) return std::unexpected(describe_save_rejection(subject, Kind::ScopeRejected));
    const saves_internal::WorkspaceScopeRow& w = **row;
    if (w.archived_at) return std::unexpected(describe_save_rejection(subject, Kind::WorkspaceArchivedRejected));
    // Optionals are compared whole: an expected scope without a case does not match a workspace
    // that has one, so leaving an id out is no wildcard.
    if (w.scope_kind != expected.scope_kind || w.case_id != expected.case_id ||
        w.case_series_id != expected.case_series_id)
        return std::unexpected(describe_save_rejection(subject, Kind::ScopeRejected));
    return w.revision;
}

// Borrows a connection for the one check. Failing to get one is answered with the same code as a
// failed read, so callers handle a single case.
std::expected<int64_t, SaveRejection> load_workspace_scope(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view workspace_id,
                                                           const ExpectedWorkspaceScope& expected,
                                                           std::string_view subject) {
    auto conn = pool.acquire();
    if (!conn)
        return std::unexpected(
            SaveRejection{"读取工作台状态失败，请稍后再试。（workspace_read_failed）", "workspace_read_failed"});
    return load_workspace_scope(conn->get(), data_space_id, workspace_id, expected, subject);
}

}  // namespace qm::workbench
