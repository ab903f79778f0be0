/*
 * Changes a litigation case's primary classification as one domain patch and answers with a JSON
 * receipt. The host variant resolves the data space and principal and hands over to the explicit
 * variant, which checks the principal, then the arguments, then the stored case, and only then
 * authorizes and commits. The revision read together with the stored classification travels in the
 * patch, so the commit is tied to the state that was compared. Failures come back as one text
 * code, without the underlying database message.
 */
#include "case/case_detail/case_detail.h"
#include "case/case_detail/query.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/gateway.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::case_detail {

using core::Json;
using detail::query;

namespace {

using Fail = std::unexpected<std::string>;

// Adds the common prefix, so callers pass the bare code: `stale` becomes
// `case_classification_stale`.
Fail failure(std::string_view code) { return Fail("case_classification_" + std::string(code)); }

// Kinds without a code of their own fall through to `persistence_failed`. The same mapping serves
// both the authorization and the commit.
std::string_view gateway_failure_code(const case_domain::DomainChangeError& e) {
    using K = case_domain::DomainChangeError::Kind;
    if (e.kind == K::ClassificationUnchanged) return "unchanged";
    if (e.kind == K::PrincipalOutsideDataSpace) return "scope_not_found";
    if (e.kind == K::RevisionConflict) return "stale";
    return "persistence_failed";
}

}  // namespace

std::expected<Json, std::string> change_case_classification(db::Pool& pool, std::string_view case_id,
                                                             std::string_view requested) {
    auto space = db::resolve_host_data_space(pool);
    // Both host lookups answer with this one code, so the caller cannot tell which of the two
    // failed.
    if (!space) return Fail(std::string("case_classification_host_unavailable"));
    auto principal_id = db::resolve_host_principal(pool, *space);
    if (!principal_id) return Fail(std::string("case_classification_host_unavailable"));
    return change_case_classification_for(pool, *space, *principal_id, case_id, requested);
}

std::expected<Json, std::string> change_case_classification_for(db::Pool& pool, std::string_view space_id,
                                                                 std::string_view principal, std::string_view case_id,
                                                                 std::string_view requested) {
    const std::string space(space_id), principal_id_text(principal);
    const std::string* principal_id = &principal_id_text;
    auto conn = pool.acquire();
    if (!conn) return failure("persistence_failed");
    db::Connection& c = conn->get();
    std::string principal_space;
    {
        // The principal has to exist in this very data space. One that belongs to another space
        // gives no row and gets the same `scope_not_found` as an unknown id.
        auto stmt = query(c,
                          "SELECT id, data_space_id, kind, installation_id, created_at FROM execution_principals WHERE "
                          "id = ? AND data_space_id = ?",
                          *principal_id, space);
        if (!stmt) return failure("persistence_failed");
        auto row = stmt->step();
        if (!row) return failure("persistence_failed");
        if (!*row) return failure("scope_not_found");
        auto id = core::parse_uuid(stmt->column_text(0));
        auto ps = core::parse_uuid(stmt->column_text(1));
        // A row whose ids or timestamp do not parse is treated as damaged storage, not as bad
        // input. The parsed space id is kept for the comparison with the case's space below.
        if (!id || !ps || !core::parse_rfc3339(stmt->column_text(4))) return failure("persistence_failed");
        principal_space = *ps;
    }
    // Arguments are checked after the principal, so an unknown principal is reported first.
    // Padding is refused and not trimmed: " abc" is invalid input.
    if (case_id.empty() || core::trim_unicode_whitespace(case_id) != case_id) return failure("invalid_input");
    auto target = case_domain::parse_case_classification(requested);
    if (!target) return failure("invalid_input");
    std::string stored;
    int64_t revision = 0;
    {
        // An archived case, another matter kind or a case without a revision row gives no row
        // here. The space is compared afterwards, with the same `scope_not_found`.
        auto stmt = query(c,
                          "SELECT f.data_space_id, f.primary_classification, r.current_revision FROM case_files f JOIN "
                          "case_domain_revisions r ON r.case_file_id = f.id AND r.data_space_id = f.data_space_id WHERE "
                          "f.id = ? AND f.archived_at IS NULL AND f.matter_kind = 'litigation'",
                          case_id);
        if (!stmt) return failure("persistence_failed");
        auto row = stmt->step();
        if (!row) return failure("persistence_failed");
        if (!*row) return failure("scope_not_found");
        if (stmt->column_text(0) != principal_space) return failure("scope_not_found");
        stored = stmt->column_text(1);
        revision = stmt->column_int64(2);
    }
    // Given back before the transaction is opened from the same pool, so this call does not hold
    // one connection while waiting for another. `c` must not be used after this line.
    conn->release();
    auto from = case_domain::parse_case_classification(stored);
    if (!from) return failure("persistence_failed");
    // The parsed values are compared, so asking for the stored classification again ends here
    // before any patch is built.
    if (*from == *target) return failure("unchanged");
    case_domain::DomainPatch patch;
    patch.target_case_id = std::string(case_id);
    patch.expected_revision = revision;
    patch.changes.push_back(case_domain::DomainChange{case_domain::SetCaseClassification{*target}, std::nullopt});
    // The lawyer's own change from the case page: a user authority.
    const case_domain::DomainWriteScope scope{*principal_id, space};
    // Authorized before the transaction begins, so a refused patch does not take the write lock.
    if (auto granted = case_domain::authorize_patch(scope, patch, case_domain::AuthorityGrant::User); !granted)
        return failure(gateway_failure_code(granted.error()));
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return failure("persistence_failed");
    auto committed = case_domain::commit_domain_patch(*txn, scope, patch);
    if (!committed) return failure(gateway_failure_code(committed.error()));
    if (!txn->commit()) return failure("persistence_failed");
    // Built after the commit has succeeded, so a receipt stands for a stored change.
    Json out = Json::object();
    out["caseFileId"] = case_id;
    out["from"] = case_domain::case_classification_text(*from);
    out["to"] = case_domain::case_classification_text(*target);
    out["operationId"] = committed->operation_id;
    out["baseRevision"] = committed->base_revision;
    out["resultRevision"] = committed->result_revision;
    out["committedAt"] = core::format_rfc3339(committed->committed_at);
    return out;
}

}  // namespace qm::case_detail
