/*
 * Brings one recycle-bin item back by clearing its archive or deletion mark and advancing its
 * revision. restore_deleted_item validates the request, picks a handler by object type and owns
 * the transaction the handlers write through. Diligence projects are the exception: their handler
 * takes the pool and commits a transaction of its own. A handler ends with a restored outcome, a
 * conflict with a reason, or an error text. Only a restored outcome is committed, so a handler may
 * stop halfway and rely on the rollback.
 */
#include "app/recycle_bin/deleted_item_restore.h"

#include <optional>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/projection.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "app/recycle_bin/deleted_items_list.h"
#include "workspace/workbench/audit.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workspaces.h"

namespace qm::recycle_bin {

namespace {

using Outcome = std::expected<RestoreOutcome, std::string>;
using WbError = workbench::WorkbenchRepositoryError;

// Answer texts. kChanged and kScopeChanged go with a conflict, the others with an error.
constexpr std::string_view kInvalid = "恢复请求无效";
constexpr std::string_view kNotFound = "恢复对象不存在或不属于当前 DataSpace";
constexpr std::string_view kCaseFailed = "案件恢复失败，请稍后重试";
constexpr std::string_view kDiligenceFailed = "尽调项目恢复失败，请稍后重试";
constexpr std::string_view kWorkbenchFailed = "工作台恢复失败，请稍后重试";
constexpr std::string_view kContractTask =
    "这是合同审查 / 起草的内部临时记录，不能恢复；审查结果请到「合同审查历史」查看";
constexpr std::string_view kChanged = "对象状态或 revision 已变化，请刷新回收站后重试。";
constexpr std::string_view kScopeChanged = "对象状态、所属范围或 revision 已变化，请刷新回收站后重试。";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }
RestoreOutcome changed() { return RestoreOutcome::conflict(std::string(kChanged)); }

// The prefix ends in "operation=", so the text passed in must begin with the operation's name, as
// in "restore status=failed".
void log_line(std::string text) { base::append_diagnostic_log_line("[deleted-items] operation=" + std::move(text)); }

// Turns a case-domain error into an answer. A revision conflict and a corrupt case both become a
// conflict that asks for a refresh; a missing case and the remaining kinds become errors.
Outcome case_error(const case_domain::CaseDomainError& e) {
    using K = case_domain::CaseDomainError::Kind;
    switch (e.kind) {
        case K::NotFound: return fail(kNotFound);
        case K::RevisionConflict:
        case K::Corrupt: return changed();
        default: return fail(kCaseFailed);
    }
}

Outcome workbench_error(const WbError& e) {
    using K = WbError::Kind;
    // A row of another data space is answered like a missing one, so the answer does not reveal
    // that it exists. RestoreConflict passes on its own detail, for instance that the workspace is
    // still in the bin, where the revision and archive kinds share one general text.
    switch (e.kind) {
        case K::NotFound:
        case K::CrossDataSpace: return fail(kNotFound);
        case K::RevisionConflict:
        case K::Archived: return RestoreOutcome::conflict(std::string(kScopeChanged));
        case K::RestoreConflict: return RestoreOutcome::conflict(e.detail);
        default: return fail(kWorkbenchFailed);
    }
}

// ---- cases of kind litigation or consultation

Outcome restore_case(db::Connection& conn, std::string_view ds, std::string_view principal, std::string_view id,
                     int64_t expected) {
    std::string kind;
    std::optional<std::string> archived_at;
    {
        // Reads the kind again inside the write transaction, since the dispatcher read it earlier
        // on a separate connection. The filter admits two kinds, so a diligence project is not
        // found here.
        auto read = [&]() -> db::DbResult<bool> {
            auto stmt = QM_TRY(conn.prepare("SELECT matter_kind, archived_at FROM case_files WHERE id = ?1 "
                                            "AND data_space_id = ?2 AND matter_kind IN ('litigation', 'consultation')"));
            QM_TRY(stmt.bind_all(id, ds));
            if (!QM_TRY(stmt.step())) return false;
            kind = QM_TRY(stmt.get<std::string>(0));
            archived_at = stmt.column_optional_text(1);
            return true;
        };
        auto found = read();
        if (!found) return fail(kCaseFailed);
        if (!*found) return fail(kNotFound);
    }
    const std::string now = core::now_rfc3339();
    // Consultations take a shorter path: the archive mark read above is enough, and neither
    // load_case_file nor the projection refresh is called.
    if (kind == "consultation") {
        if (!archived_at) return changed();
        // The domain revision is advanced with the expected value before case_files is touched, so
        // an outdated request ends here as a conflict.
        if (auto a = case_domain::advance_case_domain_revision(conn, ds, id, principal, "case_file_restored", now,
                                                               expected);
            !a) {
            return case_error(a.error());
        }
        auto n = conn.execute("UPDATE case_files SET archived_at = NULL, updated_at = ?1 WHERE id = ?2 "
                              "AND data_space_id = ?3 AND archived_at IS NOT NULL AND matter_kind = 'consultation'",
                              now, id, ds);
        if (!n) return fail(kCaseFailed);
        // When no row matches, the answer is a conflict, and the revision advanced above is rolled
        // back with it.
        return *n == 1 ? RestoreOutcome::done() : changed();
    }
    // A litigation case is loaded through the case domain first, so one that cannot be loaded is
    // refused before anything is written.
    auto loaded = case_domain::load_case_file(conn, ds, id);
    if (!loaded) return case_error(loaded.error());
    if (!loaded->archived_at) return changed();
    auto advanced =
        case_domain::advance_case_domain_revision(conn, ds, id, principal, "case_file_restored", now, expected);
    if (!advanced) return case_error(advanced.error());
    auto n = conn.execute("UPDATE case_files SET archived_at = NULL, updated_at = ?1 WHERE id = ?2 "
                          "AND data_space_id = ?3 AND archived_at IS NOT NULL",
                          now, id, ds);
    if (!n) return fail(kCaseFailed);
    // The archive mark was seen in this same write transaction, so another writer cannot explain a
    // count other than 1. It is answered as a failure and not as a conflict.
    if (*n != 1) return fail(kCaseFailed);
    // The refresh receives the first value returned by the revision advance and runs in the same
    // transaction. If it fails, the case stays archived, so a restored case is not left with an
    // outdated projection.
    if (auto r = case_domain::refresh_active_case_projection_if_present(conn, id, advanced->first); !r) {
        return fail(kCaseFailed);
    }
    // Reads the case back before the caller commits; if it cannot be loaded in its active state,
    // the whole restore is undone.
    if (auto back = case_domain::load_case_file(conn, ds, id); !back) return case_error(back.error());
    return RestoreOutcome::done();
}

// ---- diligence projects, in their own transaction

enum class DiligenceError { invalid_input, not_found, stale_revision, state_conflict, persistence_failed };

// Gives the reason code for the log line; the answers themselves use the texts at the top.
std::string_view diligence_code(DiligenceError e) {
    switch (e) {
        case DiligenceError::invalid_input: return "invalid_input";
        case DiligenceError::not_found: return "not_found";
        case DiligenceError::stale_revision: return "stale_revision";
        case DiligenceError::state_conflict: return "state_conflict";
        case DiligenceError::persistence_failed: break;
    }
    return "persistence_failed";
}

// A project's state together with its workspace. When the project has no workspace, workspace_id
// is empty and workspace_revision is 0.
struct DiligenceState {
    int64_t revision = 0;
    std::optional<std::string> archived_at;
    std::optional<std::string> workspace_id;
    int64_t workspace_revision = 0;
};

// The project's revision comes from case_domain_revisions and not from case_files. The left join
// keeps a project without a workspace in the result. Of several workspaces the one with the
// earliest created_at is taken, and on a tie the one whose id sorts first.
constexpr std::string_view kDiligenceStateSql =
    "SELECT r.current_revision, c.archived_at, w.id, w.revision FROM case_files c "
    "JOIN case_domain_revisions r ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id "
    "LEFT JOIN workbench_workspaces w ON w.scope_kind = 'case' AND w.case_id = c.id "
    "AND w.data_space_id = c.data_space_id "
    "WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.matter_kind = 'diligence' AND c.scenario = 'diligence' "
    "AND c.primary_classification IS NULL ORDER BY w.created_at, w.id LIMIT 1";

// An empty optional means that this data space has no such diligence project, which is kept apart
// from a database error. The function serves the check inside the restore transaction and also the
// read-back after the commit.
std::expected<std::optional<DiligenceState>, DiligenceError> read_diligence_state(db::Connection& conn,
                                                                                   std::string_view ds,
                                                                                   std::string_view id) {
    auto read = [&]() -> db::DbResult<std::optional<DiligenceState>> {
        auto stmt = QM_TRY(conn.prepare(kDiligenceStateSql));
        QM_TRY(stmt.bind_all(id, ds));
        if (!QM_TRY(stmt.step())) return std::nullopt;
        DiligenceState s;
        s.revision = QM_TRY(stmt.get<int64_t>(0));
        s.archived_at = stmt.column_optional_text(1);
        s.workspace_id = stmt.column_optional_text(2);
        s.workspace_revision = stmt.column_optional_int64(3).value_or(0);
        return s;
    };
    auto r = read();
    if (!r) return std::unexpected(DiligenceError::persistence_failed);
    return *r;
}

// Restores the project and its workspace together: the domain revision advances, the archive mark
// of the case is cleared, then the workspace is restored. A failure before the commit leaves both
// in the bin.
std::expected<void, DiligenceError> restore_diligence_project(db::Pool& pool, std::string_view ds,
                                                              std::string_view principal, std::string_view id,
                                                              int64_t expected) {
    using E = DiligenceError;
    {
        // The principal is checked in a block of its own, so the borrowed connection is released
        // before the transaction asks the pool for one.
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(E::persistence_failed);
        auto stmt = conn->get().query("SELECT count(*) FROM execution_principals WHERE id = ?1 AND data_space_id = ?2",
                                      principal, ds);
        if (!stmt || !stmt->step_row()) return std::unexpected(E::persistence_failed);
        if (stmt->column_int64(0) != 1) return std::unexpected(E::not_found);
    }
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return std::unexpected(E::persistence_failed);
    db::Connection& conn = txn->conn();
    auto state = read_diligence_state(conn, ds, id);
    if (!state) return std::unexpected(state.error());
    if (!*state) return std::unexpected(E::not_found);
    // The archive mark is checked before the revision. A project archived at revision 7 and
    // requested with 6 gives stale_revision; one that is already active gives state_conflict,
    // whatever revision was sent. Both reach the caller as the same conflict.
    if (!(*state)->archived_at) return std::unexpected(E::state_conflict);
    if ((*state)->revision != expected) return std::unexpected(E::stale_revision);

    const std::string now = core::now_rfc3339();
    if (!case_domain::advance_case_domain_revision(conn, ds, id, principal, "diligence_project_restored", now,
                                                   expected)) {
        return std::unexpected(E::stale_revision);
    }
    if (!conn.execute("UPDATE case_files SET archived_at = NULL, updated_at = ?1 WHERE id = ?2 AND data_space_id = ?3 "
                      "AND matter_kind = 'diligence' AND archived_at IS NOT NULL",
                      now, id, ds)) {
        return std::unexpected(E::persistence_failed);
    }
    const auto space = core::parse_uuid(ds);
    const auto who = core::parse_uuid(principal);
    const auto workspace = core::parse_uuid((*state)->workspace_id.value_or(""));
    // The three ids must parse before the workspace can be restored. A failure here also rolls
    // back the two case changes made above.
    if (!space || !who || !workspace) return std::unexpected(E::persistence_failed);
    // The workspace counts revisions on its own, so it gets the value read earlier in this
    // transaction; the caller's expected revision applies to the project alone.
    if (!workbench::restore_workbench_workspace(conn, *space, *who, *workspace, (*state)->workspace_revision)) {
        return std::unexpected(E::persistence_failed);
    }
    if (!txn->commit()) return std::unexpected(E::persistence_failed);
    return {};
}

Outcome restore_diligence(db::Pool& pool, std::string_view ds, std::string_view principal, std::string_view id,
                          int64_t expected) {
    if (auto done = restore_diligence_project(pool, ds, principal, id, expected); !done) {
        // Conflicts, invalid input and missing rows are expected answers and return without a log
        // entry. Only persistence_failed leaves the switch and is logged.
        switch (done.error()) {
            case DiligenceError::stale_revision:
            case DiligenceError::state_conflict: return changed();
            case DiligenceError::invalid_input: return fail(kInvalid);
            case DiligenceError::not_found: return fail(kNotFound);
            case DiligenceError::persistence_failed: break;
        }
        log_line("restore_diligence status=failed reason_code=" + std::string(diligence_code(done.error())));
        return fail(kDiligenceFailed);
    }
    // The restore is committed: a failed read-back is logged, and the answer
    // still says what happened.
    auto conn = pool.acquire();
    // Stays empty when the project is read back without an archive mark. A missing project and one
    // that is still archived are logged with the same detail.
    std::optional<std::string> problem;
    if (!conn) {
        problem = conn.error().text();
    } else {
        auto state = read_diligence_state(conn->get(), ds, id);
        if (!state) problem = "persistence_failed";
        else if (!*state || (*state)->archived_at) problem = "not_found";
    }
    if (problem) log_line("restore_diligence status=failed step=read_back detail=" + *problem);
    return RestoreOutcome::done();
}

// ---- hearing sessions

Outcome restore_hearing_session(db::Connection& conn, std::string_view ds, std::string_view id, int64_t expected) {
    std::optional<std::string> deleted_at, case_archived_at;
    int64_t revision = 0;
    // The join brings in the archive mark of the case, because a session may return only to an
    // active case. A session without a case row in the same data space reads as not found.
    auto read = [&]() -> db::DbResult<bool> {
        auto stmt = QM_TRY(conn.prepare(
            "SELECT hearing.deleted_at, hearing.revision, c.archived_at FROM hearing_sessions hearing "
            "JOIN case_files c ON c.id = hearing.case_id AND c.data_space_id = hearing.data_space_id "
            "WHERE hearing.id = ?1 AND hearing.data_space_id = ?2"));
        QM_TRY(stmt.bind_all(id, ds));
        if (!QM_TRY(stmt.step())) return false;
        deleted_at = stmt.column_optional_text(0);
        revision = QM_TRY(stmt.get<int64_t>(1));
        case_archived_at = stmt.column_optional_text(2);
        return true;
    };
    auto found = read();
    if (!found) {
        log_line("restore status=failed step=read_hearing_session error=" + found.error().text());
        return fail("开庭卡片恢复失败:" + found.error().text());
    }
    if (!*found) return fail(kNotFound);
    // Checked before the session's own state, so the advice to restore the case first is given
    // even when the revision is outdated too.
    if (case_archived_at) return fail("该开庭卡片所属案件已在回收站，请先恢复案件。");
    if (!deleted_at || revision != expected) return changed();
    // The new revision is one above the expected one: a session restored with 4 is stored at 5,
    // and repeating the request with 4 gives a conflict. The WHERE clause repeats the checks made
    // above.
    auto n = conn.execute("UPDATE hearing_sessions SET deleted_at = NULL, revision = revision + 1, updated_at = ?1 "
                          "WHERE id = ?2 AND data_space_id = ?3 AND deleted_at IS NOT NULL AND revision = ?4",
                          core::now_rfc3339(), id, ds, expected);
    if (!n) {
        log_line("restore status=failed step=restore_hearing_session error=" + n.error().text());
        return fail("开庭卡片恢复失败:" + n.error().text());
    }
    return *n == 1 ? RestoreOutcome::done() : changed();
}

// ---- workbench workspaces and documents

struct WorkbenchIds {
    std::string ds, principal, item;
};
// Parses the three ids before a workbench function or query sees them, and later code uses the
// returned form instead of the caller's text. Each malformed id has its own error text.
std::expected<WorkbenchIds, std::string> parse_ids(std::string_view ds, std::string_view principal,
                                                   std::string_view item) {
    auto space = core::parse_uuid(ds);
    if (!space) return fail("DataSpace identity 非法");
    auto who = core::parse_uuid(principal);
    if (!who) return fail("principal identity 非法");
    auto id = core::parse_uuid(item);
    if (!id) return fail("恢复对象 identity 非法");
    return WorkbenchIds{*space, *who, *id};
}

// Fails with the contract-task text when the workspace is one.
std::expected<void, std::string> refuse_contract_task(db::Connection& conn, const std::string& ds,
                                                      const std::string& workspace_id) {
    // A contract task is recognised by its row in contract_task_workspaces, not by the workspace's
    // own columns. A failed query also refuses the restore, so an unanswered question does not
    // count as a no.
    auto stmt = conn.query("SELECT 1 FROM contract_task_workspaces WHERE workspace_id = ?1 AND data_space_id = ?2",
                           workspace_id, ds);
    if (!stmt) return fail(kWorkbenchFailed);
    auto row = stmt->step();
    if (!row) return fail(kWorkbenchFailed);
    if (*row) return fail(kContractTask);
    return {};
}

Outcome restore_workspace(db::Connection& conn, std::string_view ds, std::string_view principal,
                          std::string_view item, int64_t expected) {
    const WorkbenchIds ids = QM_TRY(parse_ids(ds, principal, item));
    {
        // Limits restoring to user workspaces; one with another purpose is answered like a missing
        // one. The archive mark and revision are not checked here but left to
        // restore_workbench_workspace, which gets the expected revision.
        auto stmt = conn.query("SELECT 1 FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 "
                               "AND workspace_purpose = 'user'",
                               ids.item, ids.ds);
        if (!stmt) return fail(kWorkbenchFailed);
        auto row = stmt->step();
        if (!row) return fail(kWorkbenchFailed);
        if (!*row) return fail(kNotFound);
    }
    QM_TRY(refuse_contract_task(conn, ids.ds, ids.item));
    if (auto r = workbench::restore_workbench_workspace(conn, ids.ds, ids.principal, ids.item, expected); !r) {
        return workbench_error(r.error());
    }
    return RestoreOutcome::done();
}

Outcome restore_document(db::Connection& conn, std::string_view ds, std::string_view principal,
                         std::string_view item, int64_t expected) {
    const WorkbenchIds ids = QM_TRY(parse_ids(ds, principal, item));
    std::string workspace_id;
    {
        // Finds the owning workspace first, because the contract-task check below works on a
        // workspace id. The purpose filter hides documents of internal workspaces as not found.
        auto stmt = conn.query("SELECT doc.workspace_id FROM workbench_documents doc JOIN workbench_workspaces w "
                               "ON w.id = doc.workspace_id AND w.data_space_id = doc.data_space_id "
                               "WHERE doc.id = ?1 AND doc.data_space_id = ?2 AND w.workspace_purpose = 'user'",
                               ids.item, ids.ds);
        if (!stmt) return fail(kWorkbenchFailed);
        auto row = stmt->step();
        if (!row) return fail(kWorkbenchFailed);
        if (!*row) return fail(kNotFound);
        workspace_id = stmt->column_text(0);
    }
    QM_TRY(refuse_contract_task(conn, ids.ds, workspace_id));
    // Unlike restore_workspace, this handler updates the row itself, so the principal, data space,
    // archive mark and revision are verified here one by one before the write.
    if (auto who = workbench::verify_workbench_principal(conn, ids.ds, ids.principal); !who) {
        return workbench_error(who.error());
    }
    auto doc = workbench::load_workbench_document_row(conn, ids.item);
    if (!doc) return workbench_error(doc.error());
    if (!*doc) return workbench_error(WbError::not_found());
    // The row was loaded by id alone, so its data space must be compared separately.
    if ((*doc)->data_space_id != ids.ds) return workbench_error(WbError::cross_data_space());
    // Checks made here build a WbError as well, so they pass through workbench_error and are
    // answered like errors of the workbench functions. This one becomes a conflict that carries
    // its own detail.
    if (!(*doc)->archived_at) return workbench_error(WbError::restore_conflict("文稿当前未归档"));
    if ((*doc)->revision != expected) return workbench_error(WbError::revision_conflict(expected, (*doc)->revision));

    const auto ws_id = core::parse_uuid((*doc)->workspace_id);
    if (!ws_id) return fail(kWorkbenchFailed);
    auto ws = workbench::load_workbench_workspace(conn, *ws_id);
    if (!ws) return workbench_error(ws.error());
    if (!*ws) return workbench_error(WbError::corrupt("文稿所属 workspace 缺失"));
    if ((*ws)->data_space_id != ids.ds) return workbench_error(WbError::cross_data_space());
    // A document may not return to a workspace that is still in the bin; the workspace has to be
    // restored first.
    if ((*ws)->archived_at) return workbench_error(WbError::restore_conflict("所属工作台仍在回收站"));

    auto n = conn.execute("UPDATE workbench_documents SET archived_at = NULL, revision = revision + 1, updated_at = ?1 "
                          "WHERE id = ?2 AND data_space_id = ?3 AND revision = ?4 AND archived_at IS NOT NULL",
                          core::now_rfc3339(), ids.item, ids.ds, expected);
    if (!n) return workbench_error(WbError::database(n.error()));
    // The UPDATE repeats the revision and archive conditions, so a count other than 1 means that
    // the row no longer matched what was loaded.
    if (*n != 1) return workbench_error(WbError::revision_conflict(expected, (*doc)->revision));
    workbench::WorkbenchAuditEvent event;
    event.data_space_id = ids.ds;
    event.workspace_id = (*doc)->workspace_id;
    event.subject_kind = "document";
    event.subject_id = ids.item;
    event.action = "restored";
    // The UPDATE added 1 to a row that stood at the expected revision, so this is the stored
    // value: a request with 3 is recorded as 4.
    event.detail = core::Json{{"revision", expected + 1}};
    event.principal_id = ids.principal;
    // The audit event is part of the restore. If it cannot be recorded, the error return rolls the
    // document back into the bin.
    if (auto r = workbench::record_workbench_audit_event(conn, event); !r) return workbench_error(r.error());
    return RestoreOutcome::done();
}

// ---- contract review records

Outcome restore_contract_review(db::Connection& conn, std::string_view ds, std::string_view id, int64_t expected) {
    // One guarded UPDATE makes the check and the change together. It cannot tell a missing record
    // from one outside the bin or at another revision, so each of these gives a conflict. Only the
    // row changes; the managed copy is not touched.
    auto n = conn.execute("UPDATE contract_review_records SET deleted_at = NULL, revision = revision + 1 "
                          "WHERE id = ?1 AND data_space_id = ?2 AND deleted_at IS NOT NULL AND revision = ?3",
                          id, ds, expected);
    if (!n) return fail("合同审查记录恢复失败，请稍后重试");
    return *n == 1 ? RestoreOutcome::done() : changed();
}

}  // namespace

std::expected<RestoreOutcome, std::string> restore_deleted_item(db::Pool& pool, std::string_view data_space_id,
                                                                std::string_view principal_id,
                                                                std::string_view object_type,
                                                                std::string_view item_id, int64_t expected_revision) {
    // Rejects a bad request before the database is used. The id is compared with its trimmed form
    // and not corrected, so one with a trailing space fails.
    if (expected_revision <= 0 || item_id.empty() || core::trim_unicode_whitespace(item_id) != item_id) {
        return fail(kInvalid);
    }
    if (object_type == kCaseFileItem) {
        // The kind is read before a transaction exists, because it decides who opens one: a
        // diligence project needs the pool, the other kinds share the transaction below. The
        // connection belongs to the lambda and is released when it returns.
        std::optional<std::string> kind;
        bool found = false;
        auto read = [&]() -> db::DbResult<void> {
            auto conn = QM_TRY(pool.acquire());
            auto stmt = QM_TRY(conn->query("SELECT matter_kind FROM case_files WHERE id = ?1 AND data_space_id = ?2",
                                           item_id, data_space_id));
            found = QM_TRY(stmt.step());
            if (found) kind = stmt.column_optional_text(0);
            return {};
        };
        if (auto ok = read(); !ok) {
            log_line("restore status=failed step=read_matter_kind error=" + ok.error().text());
            return fail(kCaseFailed);
        }
        // A null matter_kind leaves the optional empty, which differs from the three names and so
        // counts as not found.
        if (!found || (kind != "litigation" && kind != "consultation" && kind != "diligence")) return fail(kNotFound);
        if (kind == "diligence") return restore_diligence(pool, data_space_id, principal_id, item_id, expected_revision);
    }
    // The write lock is taken before a handler reads, so what it checks stays true until its
    // update.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("无法开始恢复事务");
    db::Connection& conn = txn->conn();
    Outcome outcome;
    if (object_type == kCaseFileItem) {
        outcome = restore_case(conn, data_space_id, principal_id, item_id, expected_revision);
    } else if (object_type == kHearingSessionItem) {
        outcome = restore_hearing_session(conn, data_space_id, item_id, expected_revision);
    } else if (object_type == kWorkspaceItem) {
        outcome = restore_workspace(conn, data_space_id, principal_id, item_id, expected_revision);
    } else if (object_type == kDocumentItem) {
        outcome = restore_document(conn, data_space_id, principal_id, item_id, expected_revision);
    } else if (object_type == kContractReviewItem) {
        outcome = restore_contract_review(conn, data_space_id, item_id, expected_revision);
    } else {
        // Nothing has been written at this point, so dropping the transaction has no effect on the
        // data.
        return fail("未知回收站对象类型");
    }
    if (!outcome) return outcome;
    // A conflict is rolled back when the transaction is dropped.
    if (outcome->restored && !txn->commit()) return fail("提交恢复事务失败");
    return outcome;
}

}  // namespace qm::recycle_bin
