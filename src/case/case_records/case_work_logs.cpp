/*
 * Creates, deletes and lists the work-log entries of a case in SQLite. A create validates and
 * hashes the request, then does the rest in one immediate transaction: it looks for an earlier row
 * with the same request id, checks the revision, advances it, inserts the row and refreshes the
 * projection. A delete only adds a marker row, which the list query then filters out. The entry
 * row serves both as data and as replay ledger, so what a create stores must be enough to rebuild
 * its receipt exactly.
 */
#include "case/case_records/case_work_logs.h"

#include <fmt/format.h>

#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/projection.h"
#include "case/case_domain/vocabulary.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"

namespace qm::case_records {

using Kind = CaseWorkLogError::Kind;
using core::Json;

namespace {

// Counted in Unicode scalars, not bytes: 10,000 Chinese characters take 30,000 bytes in UTF-8 and
// still fit.
constexpr size_t kMaxContentChars = 10'000;

std::unexpected<CaseWorkLogError> fail(Kind k) { return std::unexpected(CaseWorkLogError{k}); }
// Matches the error mapper that QM_TRY_MAP expects. The database detail is dropped here, so
// callers learn only that persistence failed.
CaseWorkLogError persistence(const db::DbError&) { return CaseWorkLogError{Kind::persistence_failed}; }

// Reads t[at] and t[at + 1] without a bounds check, so the caller must have checked the length.
// The maximum is inclusive, and out is written even when the value is too large: "24" with max 23
// sets out to 24 and returns false.
bool two_digits(std::string_view t, size_t at, unsigned max, unsigned& out) {
    if (t[at] < '0' || t[at] > '9' || t[at + 1] < '0' || t[at + 1] > '9') return false;
    out = static_cast<unsigned>((t[at] - '0') * 10 + (t[at + 1] - '0'));
    return out <= max;
}

}  // namespace

std::string_view CaseWorkLogError::code() const {
    switch (kind) {
        case Kind::invalid_input: return "invalid_input";
        case Kind::scope_not_found: return "scope_not_found";
        case Kind::stale_revision: return "stale_revision";
        case Kind::request_conflict: return "request_conflict";
        case Kind::persistence_failed: return "persistence_failed";
    }
    // Reached only if kind holds a value outside the enum; the switch has no default, which lets a
    // compiler warn when a new kind is left out.
    return "persistence_failed";
}

std::string_view CaseWorkLogError::message() const {
    switch (kind) {
        case Kind::invalid_input: return "工作记录输入无效";
        case Kind::scope_not_found: return "案件不存在、已归档或不属于当前数据空间";
        case Kind::stale_revision: return "案件 revision 已变化，请刷新后重试";
        case Kind::request_conflict: return "request id 已绑定到另一条工作记录";
        case Kind::persistence_failed: return "工作记录持久化失败";
    }
    return "工作记录持久化失败";
}

std::string CaseWorkLogError::text() const {
    if (kind == Kind::persistence_failed) return "case_work_log_persistence_failed";
    return fmt::format("case_work_log_{}: {}", code(), message());
}

bool is_work_log_time_text(std::string_view t) {
    // The length test comes first because the indexes after it, and those in two_digits, rely on
    // 16 characters. In "2026-03-02T09:30" the date fills 0 to 9, the hour starts at 11 and the
    // minute at 14.
    if (t.size() != 16 || t[10] != 'T' || t[13] != ':') return false;
    if (!is_calendar_date_text(t.substr(0, 10))) return false;
    unsigned hour = 0, minute = 0;
    return two_digits(t, 11, 23, hour) && two_digits(t, 14, 59, minute);
}

// Changes the request in place: the trimmed content is what gets hashed and stored later. The ids
// are treated differently, as padding around them is refused and not removed. A revision below 1
// is refused before the database is touched.
CaseWorkLogResult<void> validate_case_work_log_request(CreateCaseWorkLogRequest& r) {
    r.content = std::string(core::trim_unicode_whitespace(r.content));
    if (!case_domain::is_trimmed_non_empty(r.request_id) || !case_domain::is_trimmed_non_empty(r.case_file_id))
        return fail(Kind::invalid_input);
    if (r.expected_domain_revision < 1) return fail(Kind::invalid_input);
    if (!is_work_log_time_text(r.occurred_at)) return fail(Kind::invalid_input);
    // Runs on the trimmed text, so content of blanks alone counts as empty and blanks at the ends
    // don't use up the limit.
    if (r.content.empty() || core::count_scalars(r.content) > kMaxContentChars) return fail(Kind::invalid_input);
    return {};
}

// Must be given a validated request, since untrimmed content would hash differently. The request
// id is left out because it is the key the stored hash is looked up by. The expected revision is
// included, so a retry must resend the original number: the same id and content with a refreshed
// revision is a conflict, not a replay.
std::string case_work_log_fingerprint(const CreateCaseWorkLogRequest& r) {
    return core::sha256_hex(core::canonical_json_text(Json{{"caseFileId", r.case_file_id},
                                                           {"content", r.content},
                                                           {"expectedDomainRevision", r.expected_domain_revision},
                                                           {"occurredAt", r.occurred_at}}));
}

// Takes the request by value because validation trims it. Any return before the commit drops the
// transaction, so the revision step, the entry, the case timestamp and the projection are kept
// together or not at all.
CaseWorkLogResult<CaseWorkLogMutationReceipt> create_case_work_log(db::Pool& pool, const CaseTodoScope& scope,
                                                                  CreateCaseWorkLogRequest r) {
    if (!case_domain::is_trimmed_non_empty(scope.data_space_id) ||
        !case_domain::is_trimmed_non_empty(scope.principal_id))
        return fail(Kind::invalid_input);
    QM_TRY(validate_case_work_log_request(r));
    const std::string fingerprint = case_work_log_fingerprint(r);
    // An immediate transaction takes the write lock before the first read. Two creates with the
    // same request id therefore run one after the other, and the revision read below can't change
    // before it is advanced.
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), persistence);
    db::Connection& conn = txn.conn();

    // The ledger first: a replay answers its receipt whatever became of the
    // case or the entry since.
    {
        // Searches by data space and request id, not by case, so an id already used for another
        // case is found and refused as a conflict. The column order must match the get indexes 0
        // to 10 below.
        auto s = QM_TRY_MAP(conn.query("SELECT id, case_file_id, occurred_at, content, source, source_document_id, "
                                       "result_revision, created_at, request_id, request_fingerprint, base_revision "
                                       "FROM case_work_logs WHERE data_space_id = ?1 AND request_id = ?2",
                                       scope.data_space_id, r.request_id),
                            persistence);
        if (QM_TRY_MAP(s.step(), persistence)) {
            CaseWorkLogMutationReceipt stored;
            stored.log.id = QM_TRY_MAP(s.get<std::string>(0), persistence);
            stored.log.case_file_id = QM_TRY_MAP(s.get<std::string>(1), persistence);
            stored.log.occurred_at = QM_TRY_MAP(s.get<std::string>(2), persistence);
            stored.log.content = QM_TRY_MAP(s.get<std::string>(3), persistence);
            stored.log.source = QM_TRY_MAP(s.get<std::string>(4), persistence);
            stored.log.source_document_id = QM_TRY_MAP(s.get<std::optional<std::string>>(5), persistence);
            stored.log.source_revision = QM_TRY_MAP(s.get<int64_t>(6), persistence);
            stored.log.created_at = QM_TRY_MAP(s.get<std::string>(7), persistence);
            stored.request_id = QM_TRY_MAP(s.get<std::string>(8), persistence);
            const std::string stored_fingerprint = QM_TRY_MAP(s.get<std::string>(9), persistence);
            stored.base_revision = QM_TRY_MAP(s.get<int64_t>(10), persistence);
            // The same id counts as a replay only if the whole request matches; otherwise the
            // caller would get a receipt for something it didn't ask for.
            if (stored.log.case_file_id != r.case_file_id || stored_fingerprint != fingerprint)
                return fail(Kind::request_conflict);
            stored.case_file_id = stored.log.case_file_id;
            // The row has no separate receipt columns. Its result revision and creation time each
            // fill two fields, just as the first create uses one value for both, so a replayed
            // receipt equals the first.
            stored.result_revision = stored.log.source_revision;
            stored.committed_at = stored.log.created_at;
            return stored;  // the transaction rolls back as it is dropped
        }
    }

    int64_t base = 0;
    {
        // One joined row proves several things at once: the case exists in this data space, isn't
        // archived and has a revision, and the principal is a local user of the same space. If one
        // of them fails there is no row, and the caller isn't told which.
        auto s = QM_TRY_MAP(conn.query("SELECT r.current_revision FROM case_domain_revisions r "
                                       "JOIN case_files c ON c.id = r.case_file_id AND c.data_space_id = r.data_space_id "
                                       "JOIN execution_principals p ON p.id = ?3 AND p.data_space_id = c.data_space_id "
                                       "AND p.kind = 'local_user' "
                                       "WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL",
                                       r.case_file_id, scope.data_space_id, scope.principal_id),
                            persistence);
        if (!QM_TRY_MAP(s.step(), persistence)) return fail(Kind::scope_not_found);
        base = QM_TRY_MAP(s.get<int64_t>(0), persistence);
    }
    // Has to follow the ledger lookup. A create sent with revision 1 moves the case to 2; its
    // retry still says 1 and would be refused as stale if this check came first.
    if (base != r.expected_domain_revision) return fail(Kind::stale_revision);

    const std::string entry_id = core::new_uuid_v4();
    // This single timestamp goes into the revision step, the entry, the case row and the receipt,
    // which is why committedAt equals the entry's createdAt.
    const std::string now = core::now_rfc3339();
    // The operation record carries a hash of the content and not the text itself; the entry id
    // leads back to the row that holds it.
    const std::string payload = core::canonical_json_text(Json{{"contentSha256", core::sha256_hex(r.content)},
                                                               {"occurredAt", r.occurred_at},
                                                               {"source", "manual"},
                                                               {"workLogId", entry_id}});
    const std::string detail = core::canonical_json_text(Json{{"source", "manual"}, {"workLogId", entry_id}});
    // Runs before the insert because the entry row stores the new revision and the operation id
    // that this call returns.
    auto advanced = case_domain::advance_case_domain_revision(
        conn, scope.data_space_id, r.case_file_id, scope.principal_id, "create_case_work_log", now, base, {},
        case_domain::DomainOperationRecord{payload, "case_work_log_created", detail});
    if (!advanced) {
        using DK = case_domain::CaseDomainError::Kind;
        const DK k = advanced.error().kind;
        // Both a moved and a vanished revision tell the caller to refresh and try again. Other
        // failures can't be cured that way and are reported as persistence errors.
        return fail(k == DK::RevisionConflict || k == DK::NotFound ? Kind::stale_revision : Kind::persistence_failed);
    }
    const auto& [result, operation_id] = *advanced;
    // The request id, fingerprint and both revisions are stored for the replay lookup above. The
    // literal 'manual' and NULL source document must stay in step with the receipt built at the
    // end, or a replay would differ from the first answer.
    QM_TRY_MAP(conn.execute("INSERT INTO case_work_logs (id, data_space_id, case_file_id, request_id, "
                            "request_fingerprint, occurred_at, content, source, source_document_id, "
                            "created_by_principal_id, operation_id, base_revision, result_revision, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, 'manual', NULL, ?, ?, ?, ?, ?)",
                            entry_id, scope.data_space_id, r.case_file_id, r.request_id, fingerprint, r.occurred_at,
                            r.content, scope.principal_id, operation_id, base, result, now),
               persistence);
    QM_TRY_MAP(conn.execute("UPDATE case_files SET updated_at = ?1 WHERE id = ?2 AND data_space_id = ?3 AND "
                            "archived_at IS NULL",
                            now, r.case_file_id, scope.data_space_id),
               persistence);
    // Done before the commit, so a failed refresh also undoes the entry and the new revision. The
    // reason goes to the diagnostic log because the returned error holds only a kind.
    if (auto refreshed = case_domain::refresh_active_case_projection_if_present(conn, r.case_file_id, result);
        !refreshed) {
        base::append_diagnostic_log_line("[case-work-log] rebuild active projection failed: " +
                                         refreshed.error().text());
        return fail(Kind::persistence_failed);
    }
    QM_TRY_MAP(txn.commit(), persistence);

    CaseWorkLogMutationReceipt receipt;
    receipt.request_id = r.request_id;
    receipt.case_file_id = r.case_file_id;
    // Filled by position in the declared order of CaseWorkLogView. Many of its members are
    // strings, so reordering them there would still compile and put values under the wrong names.
    receipt.log = CaseWorkLogView{entry_id, r.case_file_id, r.occurred_at, r.content, "manual", std::nullopt,
                                  result,   now};
    receipt.base_revision = base;
    receipt.result_revision = result;
    receipt.committed_at = now;
    return receipt;
}

// Neither reads nor advances the case revision, and doesn't ask whether the case is archived, so
// entries of an archived case can be deleted too.
CaseWorkLogResult<void> delete_case_work_log(db::Pool& pool, const CaseTodoScope& scope, std::string_view case_file_id,
                                             std::string_view work_log_id) {
    if (core::is_blank(case_file_id) || core::is_blank(work_log_id)) return fail(Kind::invalid_input);
    auto txn = QM_TRY_MAP(db::begin_immediate_transaction(pool), persistence);
    db::Connection& conn = txn.conn();
    {
        // The id may belong to a work-log entry or to a work item with a legacy occurrence time;
        // an ordinary work item doesn't match. Existing markers aren't consulted, so a second
        // delete still finds its entry. The query yields one row holding 0 or 1 even when nothing
        // matches, hence step_row.
        auto s = QM_TRY_MAP(conn.query("SELECT EXISTS (SELECT 1 FROM case_work_logs WHERE data_space_id = ?1 AND "
                                       "case_file_id = ?2 AND id = ?3) OR EXISTS (SELECT 1 FROM work_items WHERE "
                                       "data_space_id = ?1 AND case_file_id = ?2 AND id = ?3 AND "
                                       "legacy_occurred_at IS NOT NULL)",
                                       scope.data_space_id, case_file_id, work_log_id),
                            persistence);
        QM_TRY_MAP(s.step_row(), persistence);
        if (s.column_int64(0) == 0) return fail(Kind::scope_not_found);
    }
    // On a repeated delete OR IGNORE skips the insert, and the call still succeeds without
    // changing the recorded time or principal.
    QM_TRY_MAP(conn.execute("INSERT OR IGNORE INTO case_work_log_deletions (work_log_id, data_space_id, case_file_id, "
                            "deleted_by_principal_id, deleted_at) VALUES (?, ?, ?, ?, ?)",
                            work_log_id, scope.data_space_id, case_file_id, scope.principal_id, core::now_rfc3339()),
               persistence);
    QM_TRY_MAP(txn.commit(), persistence);
    return {};
}

CaseWorkLogResult<std::vector<CaseWorkLogView>> list_case_work_logs(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view case_file_id) {
    // Blank or padded ids are reported as an unknown scope here, while create calls them invalid
    // input.
    if (!case_domain::is_trimmed_non_empty(data_space_id) || !case_domain::is_trimmed_non_empty(case_file_id))
        return fail(Kind::scope_not_found);
    auto conn = QM_TRY_MAP(pool.acquire(), persistence);
    {
        // Checked separately so that an unknown or archived case is an error, while an active case
        // without entries gives an empty list.
        auto s = QM_TRY_MAP(conn->query("SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND "
                                        "archived_at IS NULL",
                                        case_file_id, data_space_id),
                            persistence);
        if (!QM_TRY_MAP(s.step(), persistence)) return fail(Kind::scope_not_found);
    }
    // Both halves must select the same eight columns in the same order, as the loop reads them by
    // index. Legacy sources 'ai' and 'auto' become 'ai'; anything else, NULL included, falls to
    // 'manual'. Times are compared as text, which works for entries made here because
    // YYYY-MM-DDTHH:MM has a fixed width. Ties go to the later created_at, then the greater id, so
    // the order is stable between calls.
    auto s = QM_TRY_MAP(
        conn->query("SELECT id, case_file_id, occurred_at, content, source, source_document_id, revision, created_at "
                    "FROM ("
                    "SELECT l.id, l.case_file_id, l.occurred_at, l.content, l.source, l.source_document_id, "
                    "l.result_revision AS revision, l.created_at FROM case_work_logs l "
                    "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND NOT EXISTS (SELECT 1 FROM "
                    "case_work_log_deletions d WHERE d.data_space_id = l.data_space_id AND d.work_log_id = l.id) "
                    "UNION ALL "
                    "SELECT w.id, w.case_file_id, w.legacy_occurred_at, w.title, "
                    "CASE WHEN w.legacy_source IN ('ai', 'auto') THEN 'ai' ELSE 'manual' END, "
                    "w.legacy_source_document_id, w.source_revision, w.created_at FROM work_items w "
                    "WHERE w.data_space_id = ?1 AND w.case_file_id = ?2 AND w.legacy_occurred_at IS NOT NULL AND "
                    "NOT EXISTS (SELECT 1 FROM case_work_log_deletions d WHERE d.data_space_id = w.data_space_id "
                    "AND d.work_log_id = w.id)"
                    ") ORDER BY occurred_at DESC, created_at DESC, id DESC",
                    data_space_id, case_file_id),
        persistence);
    std::vector<CaseWorkLogView> out;
    while (QM_TRY_MAP(s.step(), persistence)) {
        CaseWorkLogView v;
        v.id = QM_TRY_MAP(s.get<std::string>(0), persistence);
        v.case_file_id = QM_TRY_MAP(s.get<std::string>(1), persistence);
        v.occurred_at = QM_TRY_MAP(s.get<std::string>(2), persistence);
        v.content = QM_TRY_MAP(s.get<std::string>(3), persistence);
        v.source = QM_TRY_MAP(s.get<std::string>(4), persistence);
        v.source_document_id = QM_TRY_MAP(s.get<std::optional<std::string>>(5), persistence);
        v.source_revision = QM_TRY_MAP(s.get<int64_t>(6), persistence);
        v.created_at = QM_TRY_MAP(s.get<std::string>(7), persistence);
        out.push_back(std::move(v));
    }
    return out;
}

// Converts to the older list form by position: case_file_id lands in case_id, and source_revision
// is dropped.
CaseLogEntry case_log_entry(const CaseWorkLogView& v) {
    return CaseLogEntry{v.id, v.case_file_id, v.occurred_at, v.content, v.source, v.source_document_id, v.created_at};
}

}  // namespace qm::case_records
