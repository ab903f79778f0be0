/*
 * Records the repayments of an enforcement case with their evidence and allocations, and later
 * adds links to them, confirms legacy rows or marks rows deleted. A change first checks its fields
 * without the database, then opens a write transaction in which principal, case, references and
 * stored row are checked before anything is written. A stored row is guarded by its revision: the
 * caller sends the one it saw, and the UPDATE tests it again and raises it by one. Every early
 * return leaves the transaction uncommitted, so a row and its links are stored together or not at
 * all.
 */
#include "enforcement/execution_ledgers/repayments.h"

#include <array>
#include <limits>

#include "case/case_domain/vocabulary.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "enforcement/execution_ledgers/ledger_internal.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_ledgers {

using detail::exists;
using detail::row_of;
using Kind = ExecutionRepaymentError::Kind;

namespace {

// These texts are stored as they are and compared exactly, without trimming or folding of case.
constexpr std::array<std::string_view, 5> kChannels = {"court_disbursement", "direct_payment", "third_party_payment",
                                                       "other", "unspecified"};
constexpr std::array<std::string_view, 4> kPerformanceKinds = {"enforcement_collection", "settlement_performance",
                                                               "voluntary_performance", "other"};
// "other" has a special role: it is the one bucket an allocation may use without naming an
// obligation.
constexpr std::array<std::string_view, 4> kBuckets = {"principal", "interest", "fee", "other"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view v) {
    for (auto s : set)
        if (s == v) return true;
    return false;
}

// An absent value passes, but a present empty one is not treated as absent. Ids are stored as
// sent, so a padded one would never match its row.
bool absent_or_trimmed(const std::optional<std::string>& s) { return !s || case_domain::is_trimmed_non_empty(*s); }

// Returns the unexpected part alone, so the same call serves functions with different result
// types.
std::unexpected<ExecutionRepaymentError> fail(Kind k) { return std::unexpected(ExecutionRepaymentError{k}); }

// Copies from a value that is still needed; the overload below moves out of one that is not. Both
// turn an absent value into null so that the key stays in the JSON.
core::Json opt(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }
core::Json opt(std::optional<std::string>&& v) { return v ? core::Json(std::move(*v)) : core::Json(nullptr); }

// Three outcomes: a database error, an empty optional when the id is not in this space and case,
// or the row. Deleted rows are returned too; the read-back after a deletion depends on that.
db::DbResult<std::optional<ExecutionRepayment>> read_repayment(db::Connection& conn, std::string_view space,
                                                               std::string_view case_id, std::string_view id) {
    // The column list and the indexes in read_repayment_row must keep the same order.
    auto st = conn.prepare("SELECT " + std::string(detail::kRepaymentColumns) +
                           " FROM execution_repayments WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(id, space, case_id); !b) return std::unexpected(b.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<ExecutionRepayment>();
    return std::optional(detail::read_repayment_row(*st));
}

// Every reference of a receipt inside the transaction; false is "not in
// scope". `refuse_case_level` refuses a receipt without procedure while the
// case has a current one.
db::DbResult<bool> validate_repayment_references(db::Connection& txn, std::string_view space, std::string_view case_id,
                                                 const std::optional<std::string>& procedure_id,
                                                 const std::optional<std::string>& payer,
                                                 const std::optional<std::string>& payee,
                                                 const std::vector<ExecutionRepaymentEvidenceInput>& evidence,
                                                 const std::vector<ExecutionRepaymentAllocationInput>& allocations,
                                                 bool refuse_case_level) {
    // Read inside the caller's transaction, so the procedure cannot change between this check and
    // the write.
    auto current = current_enforcement_procedure(txn, space, case_id);
    if (!current) return std::unexpected(current.error());
    if (procedure_id) {
        // A procedure that exists but is not the current one is refused, as is any procedure while
        // the case has none.
        if (!*current || **current != *procedure_id) return false;
    } else {
        // New receipts and reviews ask for this refusal. A supplement does not, so a receipt
        // recorded before the case had a procedure can still gain evidence.
        if (refuse_case_level && *current) return false;
        // Parties and allocations hang on a procedure; a receipt without one carries evidence at
        // most.
        if (payer || payee || !allocations.empty()) return false;
    }
    // Pointers avoid copying the two optionals; a party that was not given is skipped.
    for (const auto* party : {&payer, &payee}) {
        if (!*party) continue;
        auto found = exists(txn, "SELECT 1 FROM party_entities WHERE id = ?1 AND data_space_id = ?2 AND case_file_id = ?3",
                            **party, space, case_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return false;
    }
    for (const auto& e : evidence) {
        // The view must belong to the named document link and still have the named revision. If
        // the caller saw revision 3 and the view is now at 4, no row matches. The link itself must
        // be in this case and not unlinked.
        auto found = exists(txn,
                            "SELECT 1 FROM source_views v JOIN document_links l ON l.id = v.document_link_id "
                            "AND l.data_space_id = v.data_space_id WHERE v.id = ?1 AND v.data_space_id = ?2 "
                            "AND v.document_link_id = ?3 AND v.revision = ?4 AND v.state = 'active' "
                            "AND v.quality_state = 'verified' AND l.case_file_id = ?5 AND l.unlinked_at IS NULL",
                            e.source_view_id, space, e.document_link_id, e.source_view_revision, case_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return false;
    }
    for (const auto& a : allocations) {
        // Nothing to look up: the input check has already held such an allocation to the bucket
        // "other".
        if (!a.obligation_id) continue;
        // The obligation must be confirmed and belong to the receipt's own procedure. A procedure
        // is present by now, since allocations without one were refused above.
        auto found = exists(txn,
                            "SELECT 1 FROM enforcement_obligations WHERE id = ?1 AND data_space_id = ?2 "
                            "AND case_file_id = ?3 AND procedure_id IS ?4 AND review_state = 'confirmed'",
                            *a.obligation_id, space, case_id, procedure_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return false;
    }
    return true;
}

// Resolving the host happened before; the field checks too. Opens the
// transaction and checks the principal and the case.
std::expected<db::WriteTxn, ExecutionRepaymentError> open_checked(const db::V5Database& database,
                                                                  const LedgerScope& scope, std::string_view case_id) {
    // An immediate transaction takes the write lock at its start, so what the checks below read
    // still holds when the caller writes.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return fail(Kind::PersistenceFailed);
    auto local = is_local_user_principal(txn->conn(), scope.principal_id, scope.data_space_id);
    if (!local) return fail(Kind::PersistenceFailed);
    // An unknown principal and a case that is not confirmed get the same answer, so the caller
    // cannot tell from it which of the two failed.
    if (!*local) return fail(Kind::ScopeNotFound);
    auto confirmed = workbench_messages::is_confirmed_enforcement_case(txn->conn(), scope.data_space_id, case_id);
    if (!confirmed) return fail(Kind::PersistenceFailed);
    if (!*confirmed) return fail(Kind::ScopeNotFound);
    // Handed on still open; the caller has to commit it for its writes to last.
    return std::move(*txn);
}

// A change to one stored repayment starts here: the checked transaction and
// the row as stored (which may be deleted; the caller judges).
struct OpenedRepayment {
    db::WriteTxn txn;
    ExecutionRepayment stored;
};

std::expected<OpenedRepayment, ExecutionRepaymentError> open_repayment(const db::V5Database& database,
                                                                       const LedgerScope& scope,
                                                                       std::string_view case_id,
                                                                       std::string_view repayment_id) {
    auto txn = open_checked(database, scope, case_id);
    if (!txn) return std::unexpected(txn.error());
    // Reading after the transaction has begun is what makes the later comparison of revisions
    // meaningful.
    auto row = read_repayment(txn->conn(), scope.data_space_id, case_id, repayment_id);
    if (!row) return fail(Kind::PersistenceFailed);
    // A repayment of another case or space is reported like one that does not exist.
    if (!*row) return fail(Kind::ScopeNotFound);
    return OpenedRepayment{std::move(*txn), std::move(**row)};
}

// Rows go in by input order and share one time. load_repayment_links sorts by time and then by
// random id, so a read-back may list them in another order than the returned vector.
db::DbResult<std::vector<ExecutionRepaymentEvidence>> insert_evidence(
    db::Connection& txn, const LedgerScope& scope, std::string_view case_id, std::string_view repayment_id,
    const std::vector<ExecutionRepaymentEvidenceInput>& items, const std::string& now) {
    std::vector<ExecutionRepaymentEvidence> out;
    for (const auto& e : items) {
        // One value feeds both the INSERT and the result, so the caller gets the id and time that
        // were stored.
        ExecutionRepaymentEvidence row{core::new_uuid_v4(), e.document_link_id, e.source_view_id,
                                       e.source_view_revision, now};
        auto done = txn.execute(
            "INSERT INTO execution_repayment_evidence (id, data_space_id, case_file_id, repayment_id, document_link_id, "
            "source_view_id, source_view_revision, created_by_principal_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            row.id, scope.data_space_id, case_id, repayment_id, row.document_link_id, row.source_view_id,
            row.source_view_revision, scope.principal_id, now);
        // Rows inserted before the failure are still in the transaction, so the caller must not
        // commit after an error.
        if (!done) return std::unexpected(done.error());
        out.push_back(std::move(row));
    }
    return out;
}

// Inserts without checking: limits, buckets, sums and obligations must have been verified by the
// caller. An absent obligation is stored as null.
db::DbResult<std::vector<ExecutionRepaymentAllocation>> insert_allocations(
    db::Connection& txn, const LedgerScope& scope, std::string_view case_id, std::string_view repayment_id,
    const std::vector<ExecutionRepaymentAllocationInput>& items, const std::string& now) {
    std::vector<ExecutionRepaymentAllocation> out;
    for (const auto& a : items) {
        ExecutionRepaymentAllocation row{core::new_uuid_v4(), a.obligation_id, a.bucket_kind, a.amount_minor, now};
        auto done = txn.execute(
            "INSERT INTO execution_repayment_allocations (id, data_space_id, case_file_id, repayment_id, obligation_id, "
            "bucket_kind, amount_minor, created_by_principal_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            row.id, scope.data_space_id, case_id, repayment_id, row.obligation_id, row.bucket_kind, row.amount_minor,
            scope.principal_id, now);
        if (!done) return std::unexpected(done.error());
        out.push_back(std::move(row));
    }
    return out;
}

// After a change: the row and all its links, then the commit.
RepaymentResult read_back_and_commit(db::WriteTxn& txn, std::string_view space, std::string_view case_id,
                                     std::string_view id) {
    auto row = read_repayment(txn.conn(), space, case_id, id);
    // The row was changed a moment ago in this transaction, so its absence now is a failure of the
    // store and not a wrong id.
    if (!row || !*row) return fail(Kind::PersistenceFailed);
    // Loads the earlier links along with the new ones; the caller gets the full lists, not just
    // what it added.
    auto links = load_repayment_links(txn.conn(), space, case_id, id);
    if (!links) return fail(Kind::PersistenceFailed);
    ExecutionRepayment out = std::move(**row);
    out.evidence = std::move(links->evidence);
    out.allocations = std::move(links->allocations);
    // The commit stands last, so a result is never returned for a change that was not stored.
    if (auto c = txn.commit(); !c) return fail(Kind::PersistenceFailed);
    return out;
}

// The end of a guarded update that adds links: no row updated means another
// writer came first; otherwise the new links, the read-back and the commit.
RepaymentResult finish_linked_update(db::WriteTxn& txn, const LedgerScope& scope, std::string_view case_id,
                                     std::string_view id, const db::DbResult<int64_t>& updated,
                                     const std::vector<ExecutionRepaymentEvidenceInput>& evidence,
                                     const std::vector<ExecutionRepaymentAllocationInput>& allocations,
                                     const std::string& now) {
    if (!updated) return fail(Kind::PersistenceFailed);
    // Tested before the links are inserted, so a stale request adds none.
    if (*updated == 0) return fail(Kind::Stale);
    // The returned rows are dropped here because the read-back below fetches them again.
    if (!insert_evidence(txn.conn(), scope, case_id, id, evidence, now)) return fail(Kind::PersistenceFailed);
    if (!insert_allocations(txn.conn(), scope, case_id, id, allocations, now)) return fail(Kind::PersistenceFailed);
    return read_back_and_commit(txn, scope.data_space_id, case_id, id);
}

// Shared by all four changes. Runs before the database is touched, so malformed ids are reported
// as invalid input and not as an unknown scope.
bool scope_fields_ok(const LedgerScope& scope, std::string_view case_id) {
    return case_domain::is_trimmed_non_empty(scope.data_space_id) && case_domain::is_trimmed_non_empty(scope.principal_id) &&
           case_domain::is_trimmed_non_empty(case_id);
}

}  // namespace

std::string ExecutionRepaymentError::text() const {
    switch (kind) {
        case Kind::InvalidInput: return "execution_repayment_invalid_input: 还款输入无效";
        case Kind::ScopeNotFound: return "execution_repayment_scope_not_found: 执行案件或还款记录不存在";
        case Kind::Stale: return "execution_repayment_stale: 还款记录已变化，请刷新后重试";
        // Leaves the switch for the return below, which carries a bare code with no sentence after
        // it. The underlying database error is not passed on.
        case Kind::PersistenceFailed: break;
    }
    return "execution_repayment_persistence_failed";
}

// Takes the repayment by value and empties it field by field; a caller that still needs its own
// passes a copy.
core::Json execution_repayment_json(ExecutionRepayment r) {
    // Created as arrays so that a repayment without links gives [] and not null.
    core::Json evidence = core::Json::array(), allocations = core::Json::array();
    for (auto& e : r.evidence) {
        core::Json j = core::Json::object();
        j["id"] = std::move(e.id);
        j["documentLinkId"] = std::move(e.document_link_id);
        j["sourceViewId"] = std::move(e.source_view_id);
        j["sourceViewRevision"] = std::move(e.source_view_revision);
        j["createdAt"] = std::move(e.created_at);
        evidence.push_back(std::move(j));
    }
    for (auto& a : r.allocations) {
        core::Json j = core::Json::object();
        j["id"] = std::move(a.id);
        j["obligationId"] = opt(std::move(a.obligation_id));
        j["bucketKind"] = std::move(a.bucket_kind);
        j["amountMinor"] = std::move(a.amount_minor);
        j["createdAt"] = std::move(a.created_at);
        allocations.push_back(std::move(j));
    }
    core::Json j = core::Json::object();
    j["id"] = std::move(r.id);
    j["caseFileId"] = std::move(r.case_file_id);
    j["procedureId"] = opt(std::move(r.procedure_id));
    j["paidOn"] = std::move(r.paid_on);
    j["amountMinor"] = std::move(r.amount_minor);
    j["payerPartyId"] = opt(std::move(r.payer_party_id));
    j["payeePartyId"] = opt(std::move(r.payee_party_id));
    j["channel"] = std::move(r.channel);
    j["performanceKind"] = std::move(r.performance_kind);
    j["confirmationState"] = std::move(r.confirmation_state);
    j["note"] = opt(std::move(r.note));
    j["revision"] = std::move(r.revision);
    j["createdAt"] = std::move(r.created_at);
    j["updatedAt"] = std::move(r.updated_at);
    // Null for a live repayment. A deleted one can be converted as well and shows its time here.
    j["deletedAt"] = opt(std::move(r.deleted_at));
    j["evidence"] = std::move(evidence);
    j["allocations"] = std::move(allocations);
    return j;
}

bool is_repayment_channel(std::string_view text) { return one_of(kChannels, text); }
bool is_repayment_performance_kind(std::string_view text) { return one_of(kPerformanceKinds, text); }

// Absent and blank notes both become absent, so no empty note is stored. An error is returned for
// a note that is too long, which is never cut.
std::expected<std::optional<std::string>, ExecutionRepaymentError> normalize_repayment_note(
    const std::optional<std::string>& note) {
    if (!note) return std::optional<std::string>();
    const std::string_view t = core::trim_unicode_whitespace(*note);
    if (t.empty()) return std::optional<std::string>();
    // The size is in UTF-8 bytes after trimming: 333 characters of three bytes make 999 and pass,
    // 334 make 1002 and do not.
    if (t.size() > 1000) return fail(Kind::InvalidInput);
    return std::optional<std::string>(std::string(t));
}

// Checks the lists by themselves, without the database. The bound is the amount that the
// allocations may use up at most.
bool validate_repayment_link_inputs(int64_t bound, const std::vector<ExecutionRepaymentEvidenceInput>& evidence,
                                    const std::vector<ExecutionRepaymentAllocationInput>& allocations) {
    // The limits apply to one request; links that the repayment already has are not counted.
    if (evidence.size() > 50 || allocations.size() > 100) return false;
    for (size_t i = 0; i < evidence.size(); ++i) {
        const auto& e = evidence[i];
        if (!case_domain::is_trimmed_non_empty(e.document_link_id) || !case_domain::is_trimmed_non_empty(e.source_view_id) ||
            e.source_view_revision < 0)
            return false;
        // The same view at the same revision may appear once; at another revision it is a
        // different piece of evidence. With 50 items at most, comparing pairs costs 1225
        // comparisons.
        for (size_t j = 0; j < i; ++j)
            if (evidence[j].source_view_id == e.source_view_id &&
                evidence[j].source_view_revision == e.source_view_revision)
                return false;
    }
    if (allocations.empty()) return true;
    int64_t sum = 0;
    for (const auto& a : allocations) {
        // Amounts below 1 are refused, so no negative entry can offset another and bring the sum
        // under the bound.
        if (!one_of(kBuckets, a.bucket_kind) || a.amount_minor < 1) return false;
        // Without an obligation the bucket must be "other": null with "fee" is refused, null with
        // "other" passes. With an obligation any known bucket will do, but the id must be well
        // formed.
        if (!a.obligation_id ? a.bucket_kind != "other" : !case_domain::is_trimmed_non_empty(*a.obligation_id)) return false;
        // A wrapped sum could turn negative and slip under the bound, so an overflow ends the
        // check.
        if (__builtin_add_overflow(sum, a.amount_minor, &sum)) return false;
    }
    // A part may stay unallocated. With a bound of 1000, 600 and 300 pass, 600 and 400 pass, 600
    // and 401 do not.
    return sum <= bound;
}

// The principal must be registered in this very space and be of the kind local_user; other kinds
// get false.
db::DbResult<bool> is_local_user_principal(db::Connection& txn, std::string_view principal_id,
                                           std::string_view space) {
    return exists(txn, "SELECT 1 FROM execution_principals WHERE id = ?1 AND data_space_id = ?2 AND kind = 'local_user'",
                  principal_id, space);
}

// The latest focus event of the case picks one procedure, which must then pass every other
// condition. If it fails one, the answer is empty; an earlier focus is not tried instead.
db::DbResult<std::optional<std::string>> current_enforcement_procedure(db::Connection& conn, std::string_view space,
                                                                       std::string_view case_id) {
    // Latest means the highest result_revision, then the later created_at. IS NOT keeps rows whose
    // lifecycle_state is null, which a plain inequality would drop. A procedure without any status
    // event yields null in the last subquery and so does not count as active.
    auto r = row_of(conn,
                    "SELECT p.id FROM procedures p WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 "
                    "AND p.domain = 'enforcement' AND p.assertion_status = 'confirmed' "
                    "AND p.lifecycle_state IS NOT 'completed' "
                    "AND p.id = (SELECT f.procedure_id FROM case_focus_events f WHERE f.data_space_id = ?1 "
                    "AND f.case_file_id = ?2 ORDER BY f.result_revision DESC, f.created_at DESC LIMIT 1) "
                    "AND (SELECT e.state FROM domain_object_status_events e WHERE e.data_space_id = ?1 "
                    "AND e.case_file_id = ?2 AND e.object_type = 'procedure' AND e.object_id = p.id "
                    "ORDER BY e.result_revision DESC, e.created_at DESC LIMIT 1) = 'active' LIMIT 1",
                    space, case_id);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<std::string>();
    return (**r)[0];
}

// Does not test whether the repayment exists: an unknown id gives two empty lists, not an error.
db::DbResult<RepaymentLinks> load_repayment_links(db::Connection& conn, std::string_view space,
                                                  std::string_view case_id, std::string_view repayment_id) {
    RepaymentLinks out;
    // Follows the table name directly, so it begins with a blank and the alias l. The id breaks
    // ties between links of one request, which share their time, and keeps the order stable
    // between reads.
    const std::string where =
        " l WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.repayment_id = ?3 ORDER BY l.created_at, l.id";
    auto evidence = detail::each_row(
        conn, "SELECT " + std::string(detail::kEvidenceColumns) + " FROM execution_repayment_evidence" + where,
        [&](const db::Statement& st) { out.evidence.push_back(detail::read_evidence_row(st, 0)); }, space, case_id,
        repayment_id);
    if (!evidence) return std::unexpected(evidence.error());
    auto allocations = detail::each_row(
        conn, "SELECT " + std::string(detail::kAllocationColumns) + " FROM execution_repayment_allocations" + where,
        [&](const db::Statement& st) { out.allocations.push_back(detail::read_allocation_row(st, 0)); }, space, case_id,
        repayment_id);
    if (!allocations) return std::unexpected(allocations.error());
    return out;
}

// Stores a new receipt, confirmed from the start, and returns the values it wrote without reading
// them back.
RepaymentResult create_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                           const CreateExecutionRepaymentInput& in, const LedgerWriteHooks& hooks) {
    // The input wraps this field so that decoding can tell a null from a missing key; from here on
    // just the value matters.
    const auto& procedure = in.procedure_id.value;
    if (!scope_fields_ok(scope, in.case_file_id) || !absent_or_trimmed(procedure) || in.amount_minor <= 0 ||
        !detail::parses_as_calendar_date(in.paid_on) || !absent_or_trimmed(in.payer_party_id) ||
        !absent_or_trimmed(in.payee_party_id) || !is_repayment_channel(in.channel) ||
        !is_repayment_performance_kind(in.performance_kind))
        return fail(Kind::InvalidInput);
    // The same rule is in validate_repayment_references, where it would come out as ScopeNotFound.
    // Testing it here reports the contradiction as invalid input.
    if (!procedure && (in.payer_party_id || in.payee_party_id || !in.allocations.empty()))
        return fail(Kind::InvalidInput);
    auto note = normalize_repayment_note(in.note);
    if (!note) return std::unexpected(note.error());
    // The amount is known from the request, so the bound can be tested before a transaction is
    // opened.
    if (!validate_repayment_link_inputs(in.amount_minor, in.evidence, in.allocations)) return fail(Kind::InvalidInput);

    auto txn = open_checked(database, scope, in.case_file_id);
    if (!txn) return std::unexpected(txn.error());
    db::Connection& c = txn->conn();
    // The last argument refuses a receipt without procedure while the case has a current one; the
    // caller then has to name it.
    auto refs = validate_repayment_references(c, scope.data_space_id, in.case_file_id, procedure, in.payer_party_id,
                                              in.payee_party_id, in.evidence, in.allocations, true);
    if (!refs) return fail(Kind::PersistenceFailed);
    if (!*refs) return fail(Kind::ScopeNotFound);

    ExecutionRepayment r;
    r.id = core::new_uuid_v4();
    // One time for the receipt and its links, so created_at and updated_at are equal until the
    // first change.
    const std::string now = core::now_rfc3339();
    r.case_file_id = in.case_file_id;
    r.procedure_id = procedure;
    r.paid_on = in.paid_on;
    r.amount_minor = in.amount_minor;
    r.payer_party_id = in.payer_party_id;
    r.payee_party_id = in.payee_party_id;
    r.channel = in.channel;
    r.performance_kind = in.performance_kind;
    r.confirmation_state = "confirmed";
    r.note = *note;
    r.revision = 1;
    r.created_at = r.updated_at = now;
    // Revision 1 and 'confirmed' are written into the SQL as well as into r. They must agree,
    // because r is what the caller gets. The principal is bound twice, as creator and as
    // confirmer.
    auto inserted = c.execute(
        "INSERT INTO execution_repayments (id, data_space_id, case_file_id, paid_on, amount_minor, note, "
        "created_by_principal_id, revision, created_at, updated_at, procedure_id, payer_party_id, payee_party_id, "
        "channel, performance_kind, confirmation_state, confirmed_by_principal_id) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?, ?, 'confirmed', ?)",
        r.id, scope.data_space_id, r.case_file_id, r.paid_on, r.amount_minor, r.note, scope.principal_id, now, now,
        r.procedure_id, r.payer_party_id, r.payee_party_id, r.channel, r.performance_kind, scope.principal_id);
    if (!inserted) return fail(Kind::PersistenceFailed);
    // Comes after the receipt's own row, whose id the links carry.
    auto evidence = insert_evidence(c, scope, r.case_file_id, r.id, in.evidence, now);
    if (!evidence) return fail(Kind::PersistenceFailed);
    auto allocations = insert_allocations(c, scope, r.case_file_id, r.id, in.allocations, now);
    if (!allocations) return fail(Kind::PersistenceFailed);
    // Runs when everything is written but not yet committed, and not at all when an earlier step
    // failed.
    if (hooks.before_commit) hooks.before_commit();
    if (auto done = txn->commit(); !done) return fail(Kind::PersistenceFailed);
    // Unlike the other changes, which read back, this returns the links in the order of the
    // request.
    r.evidence = std::move(*evidence);
    r.allocations = std::move(*allocations);
    return r;
}

// Adds evidence or allocations to a confirmed repayment. Its amount, date, parties and procedure
// stay as they are; revision and updated_at change.
RepaymentResult supplement_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                               const SupplementExecutionRepaymentInput& in) {
    // The stored amount is not known yet, so the largest int64 stands in as the bound and the call
    // checks form and overflow. The real bound follows below. A request that adds nothing is
    // refused.
    if (!scope_fields_ok(scope, in.case_file_id) || !case_domain::is_trimmed_non_empty(in.repayment_id) || in.expected_revision <= 0 ||
        (in.evidence.empty() && in.allocations.empty()) ||
        !validate_repayment_link_inputs(std::numeric_limits<int64_t>::max(), in.evidence, in.allocations))
        return fail(Kind::InvalidInput);
    auto opened = open_repayment(database, scope, in.case_file_id, in.repayment_id);
    if (!opened) return std::unexpected(opened.error());
    db::Connection& c = opened->txn.conn();
    const std::string& space = scope.data_space_id;
    const ExecutionRepayment& stored = opened->stored;
    // Deleted, unconfirmed or changed since the caller read it: all three mean that the caller's
    // view is out of date.
    if (stored.deleted_at || stored.confirmation_state != "confirmed" || stored.revision != in.expected_revision)
        return fail(Kind::Stale);
    // Tested ahead of the reference check, which would refuse the same request as ScopeNotFound.
    if (!stored.procedure_id && !in.allocations.empty()) return fail(Kind::InvalidInput);
    // Procedure and parties come from the stored row and are checked again, so a repayment whose
    // procedure is no longer current cannot be supplemented.
    auto refs = validate_repayment_references(c, space, in.case_file_id, stored.procedure_id, stored.payer_party_id,
                                              stored.payee_party_id, in.evidence, in.allocations, false);
    if (!refs) return fail(Kind::PersistenceFailed);
    if (!*refs) return fail(Kind::ScopeNotFound);
    // Duplicates within the request were refused above; this finds evidence that the repayment
    // already has.
    for (const auto& e : in.evidence) {
        auto again = exists(c,
                            "SELECT 1 FROM execution_repayment_evidence WHERE data_space_id = ?1 AND case_file_id = ?2 "
                            "AND repayment_id = ?3 AND source_view_id = ?4 AND source_view_revision = ?5",
                            space, in.case_file_id, in.repayment_id, e.source_view_id, e.source_view_revision);
        if (!again) return fail(Kind::PersistenceFailed);
        if (*again) return fail(Kind::InvalidInput);
    }
    // Old and new allocations together must fit the amount. COALESCE gives 0 when there are none
    // yet, since SUM over no rows is null.
    auto sum = row_of(c,
                      "SELECT COALESCE(SUM(amount_minor), 0) FROM execution_repayment_allocations WHERE data_space_id = ?1 "
                      "AND case_file_id = ?2 AND repayment_id = ?3",
                      space, in.case_file_id, in.repayment_id);
    if (!sum || !*sum) return fail(Kind::PersistenceFailed);
    // The helper returns columns as optional text, hence the conversion.
    int64_t total = std::stoll((**sum)[0].value_or("0"));
    for (const auto& a : in.allocations)
        if (__builtin_add_overflow(total, a.amount_minor, &total)) return fail(Kind::InvalidInput);
    // With an amount of 1000 and 600 already allocated, a further 400 brings the total to 1000 and
    // passes; 401 is refused.
    if (total > stored.amount_minor) return fail(Kind::InvalidInput);

    const std::string now = core::now_rfc3339();
    // Repeats the state and revision tests of above in the WHERE clause, so the write itself
    // cannot touch a row in another state. With expected revision 3 the row moves to 4, and a
    // second request that still says 3 is stale.
    auto updated = c.execute(
        "UPDATE execution_repayments SET revision = revision + 1, updated_at = ?1 WHERE id = ?2 AND data_space_id = ?3 "
        "AND case_file_id = ?4 AND deleted_at IS NULL AND confirmation_state = 'confirmed' AND revision = ?5",
        now, in.repayment_id, space, in.case_file_id, in.expected_revision);
    return finish_linked_update(opened->txn, scope, in.case_file_id, in.repayment_id, updated, in.evidence,
                                in.allocations, now);
}

// Turns a legacy row into a confirmed repayment by giving it procedure, parties, channel and
// performance kind. Amount, date and note are kept as stored.
RepaymentResult review_legacy_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                                  const ReviewLegacyExecutionRepaymentInput& in) {
    // The procedure is required here, unlike in a new receipt, so a review cannot end in a
    // repayment without one.
    if (!scope_fields_ok(scope, in.case_file_id) || !case_domain::is_trimmed_non_empty(in.repayment_id) ||
        !case_domain::is_trimmed_non_empty(in.procedure_id) || in.expected_revision <= 0 || !absent_or_trimmed(in.payer_party_id) ||
        !absent_or_trimmed(in.payee_party_id) || !is_repayment_channel(in.channel) ||
        !is_repayment_performance_kind(in.performance_kind))
        return fail(Kind::InvalidInput);
    auto opened = open_repayment(database, scope, in.case_file_id, in.repayment_id);
    if (!opened) return std::unexpected(opened.error());
    db::Connection& c = opened->txn.conn();
    const std::string& space = scope.data_space_id;
    const ExecutionRepayment& stored = opened->stored;
    // Once reviewed, a row is 'confirmed', so a second review is answered as stale even if it
    // sends the new revision.
    if (stored.deleted_at || stored.confirmation_state != "legacy_unreviewed" ||
        stored.revision != in.expected_revision)
        return fail(Kind::Stale);
    // Has to wait until the row is read, because the bound is the stored amount and not a value of
    // the request.
    if (!validate_repayment_link_inputs(stored.amount_minor, in.evidence, in.allocations))
        return fail(Kind::InvalidInput);
    auto refs = validate_repayment_references(c, space, in.case_file_id, in.procedure_id, in.payer_party_id,
                                              in.payee_party_id, in.evidence, in.allocations, true);
    if (!refs) return fail(Kind::PersistenceFailed);
    if (!*refs) return fail(Kind::ScopeNotFound);
    const std::string now = core::now_rfc3339();
    // Parties that are absent from the request are written as null, replacing what the row had.
    // The reviewer is stored as confirmer; the creator stays as it was.
    auto updated = c.execute(
        "UPDATE execution_repayments SET procedure_id = ?1, payer_party_id = ?2, payee_party_id = ?3, channel = ?4, "
        "performance_kind = ?5, confirmation_state = 'confirmed', confirmed_by_principal_id = ?6, "
        "revision = revision + 1, updated_at = ?7 WHERE id = ?8 AND data_space_id = ?9 AND case_file_id = ?10 "
        "AND deleted_at IS NULL AND confirmation_state = 'legacy_unreviewed' AND revision = ?11",
        in.procedure_id, in.payer_party_id, in.payee_party_id, in.channel, in.performance_kind, scope.principal_id, now,
        in.repayment_id, space, in.case_file_id, in.expected_revision);
    return finish_linked_update(opened->txn, scope, in.case_file_id, in.repayment_id, updated, in.evidence,
                                in.allocations, now);
}

// Marks the repayment deleted and keeps the row and its links, so the result can still show them.
RepaymentResult delete_execution_repayment(const db::V5Database& database, const LedgerScope& scope,
                                           const DeleteExecutionRepaymentInput& in) {
    if (!scope_fields_ok(scope, in.case_file_id) || !case_domain::is_trimmed_non_empty(in.repayment_id) || in.expected_revision <= 0)
        return fail(Kind::InvalidInput);
    auto opened = open_repayment(database, scope, in.case_file_id, in.repayment_id);
    if (!opened) return std::unexpected(opened.error());
    db::Connection& c = opened->txn.conn();
    const std::string& space = scope.data_space_id;
    const ExecutionRepayment& stored = opened->stored;
    auto current = current_enforcement_procedure(c, space, in.case_file_id);
    if (!current) return fail(Kind::PersistenceFailed);
    // A repayment with a procedure can be deleted while that procedure is the current one; if the
    // case has none, the comparison with an empty optional refuses it. One without procedure is
    // not bound by this. A legacy row is answered with ScopeNotFound here, not with Stale.
    if (stored.confirmation_state != "confirmed" || (stored.procedure_id && stored.procedure_id != *current))
        return fail(Kind::ScopeNotFound);
    // Deleting twice ends here: the first deletion set deleted_at and also raised the revision.
    if (stored.deleted_at || stored.revision != in.expected_revision) return fail(Kind::Stale);
    const std::string now = core::now_rfc3339();
    // ?1 is used for both times, so deleted_at and updated_at are equal after a deletion.
    auto updated = c.execute(
        "UPDATE execution_repayments SET deleted_at = ?1, deleted_by_principal_id = ?2, updated_at = ?1, "
        "revision = revision + 1 WHERE id = ?3 AND data_space_id = ?4 AND case_file_id = ?5 AND deleted_at IS NULL "
        "AND revision = ?6",
        now, scope.principal_id, in.repayment_id, space, in.case_file_id, in.expected_revision);
    if (!updated) return fail(Kind::PersistenceFailed);
    if (*updated == 0) return fail(Kind::Stale);
    // Works on a deleted row because read_repayment does not filter by deleted_at; the caller
    // receives it with that time set.
    return read_back_and_commit(opened->txn, space, in.case_file_id, in.repayment_id);
}

namespace detail {

// Indexes follow detail::kRepaymentColumns. A column added in the middle shifts all later ones, so
// list and reader must change together. The links are not part of the row and stay empty.
ExecutionRepayment read_repayment_row(const db::Statement& st) {
    ExecutionRepayment r;
    r.id = st.column_text(0);
    r.case_file_id = st.column_text(1);
    r.procedure_id = st.column_optional_text(2);
    r.paid_on = st.column_text(3);
    r.amount_minor = st.column_int64(4);
    r.payer_party_id = st.column_optional_text(5);
    r.payee_party_id = st.column_optional_text(6);
    r.channel = st.column_text(7);
    r.performance_kind = st.column_text(8);
    r.confirmation_state = st.column_text(9);
    r.note = st.column_optional_text(10);
    r.revision = st.column_int64(11);
    r.created_at = st.column_text(12);
    r.updated_at = st.column_text(13);
    r.deleted_at = st.column_optional_text(14);
    return r;
}

// Reads five columns starting at `first`, so the same reader also fits a query that selects other
// columns before them. The values fill the struct by position, so its field order matters too.
ExecutionRepaymentEvidence read_evidence_row(const db::Statement& st, int first) {
    return {st.column_text(first), st.column_text(first + 1), st.column_text(first + 2), st.column_int64(first + 3),
            st.column_text(first + 4)};
}

// Same layout rule as for evidence; the second column may be null, for an allocation without
// obligation.
ExecutionRepaymentAllocation read_allocation_row(const db::Statement& st, int first) {
    return {st.column_text(first), st.column_optional_text(first + 1), st.column_text(first + 2),
            st.column_int64(first + 3), st.column_text(first + 4)};
}

}  // namespace detail

}  // namespace qm::execution_ledgers
