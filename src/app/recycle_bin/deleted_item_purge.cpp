/*
 * Deletes one recycle-bin item for good. purge_deleted_item checks the request and dispatches by
 * object type; hearing sessions, standalone documents and contract reviews are purged here, the
 * other types elsewhere. The three purges share one path: begin an immediate transaction, read the
 * target, check that it is in the bin at the expected revision, delete, commit. A return before
 * the commit drops the transaction and undoes its deletions. A contract review also has a file on
 * disk, which is moved aside before the row is deleted and given up only after the commit.
 */
#include "app/recycle_bin/deleted_item_purge.h"

#include <cerrno>
#include <filesystem>
#include <optional>

#include "foundation/base/diagnostic_log.h"
#include "casework/contract_review/history.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "app/recycle_bin/case_purge.h"
#include "app/recycle_bin/deleted_items_list.h"
#include "app/recycle_bin/purge_files.h"
#include "app/recycle_bin/purge_scope.h"
#include "app/recycle_bin/workspace_purge.h"
#include "workspace/workbench/conversations.h"

namespace qm::recycle_bin {

namespace {

// Answer texts shared by the purges below. kNotInBin goes with a blocked outcome, kChanged with a
// conflict, and the others with an error.
constexpr std::string_view kBeginFailed = "无法开始彻底删除事务";
constexpr std::string_view kReadFailed = "读取彻底删除对象失败";
constexpr std::string_view kNotFound = "彻底删除对象不存在或不属于当前 DataSpace";
constexpr std::string_view kNotInBin = "该记录不在回收站，无法彻底删除。";
constexpr std::string_view kChanged = "对象状态或 revision 已变化，请刷新回收站后重试。";
constexpr std::string_view kCommitFailed = "提交彻底删除事务失败";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Keeps the technical cause and the failed step in the diagnostic log, because the caller gets
// only a general text.
void hearing_step_failed(std::string_view step, const std::string& error) {
    base::append_diagnostic_log_line("[deleted-items] operation=hearing_session_purge status=failed step=" +
                                     std::string(step) + " error=" + error);
}

}  // namespace

// These strings go into the JSON answer. Conflict leaves the switch and shares the final return,
// so the function has a value on every path.
std::string_view PurgeOutcome::status_text() const {
    switch (status) {
        case Status::Purged: return "purged";
        case Status::PurgedWithCleanupPending: return "purgedWithCleanupPending";
        case Status::Blocked: return "blocked";
        case Status::Conflict: break;
    }
    return "conflict";
}

core::Json purge_outcome_json(const PurgeOutcome& outcome) {
    core::Json j{{"status", outcome.status_text()}};
    if (outcome.status != PurgeOutcome::Status::Purged) j["reason"] = outcome.reason;
    return j;
}

PurgeResult purge_hearing_session(db::Pool& pool, std::string_view ds, std::string_view id, int64_t expected) {
    // The immediate transaction takes the write lock before the first read, so the state and
    // revision checked below cannot be changed by another writer before the deletes run.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) {
        hearing_step_failed("begin", txn.error().text());
        return fail(kBeginFailed);
    }
    db::Connection& conn = txn->conn();
    std::optional<std::string> deleted_at, conversation;
    int64_t revision = 0;
    std::string case_id;
    {
        // Separates three results: a database error, false when this data space has no such row,
        // and true with the locals filled. As a lambda it lets QM_TRY leave the read without
        // leaving the purge, so the error can be logged first.
        auto read = [&]() -> db::DbResult<bool> {
            auto stmt = QM_TRY(conn.query("SELECT deleted_at, assistant_conversation_id, revision, case_id "
                                          "FROM hearing_sessions WHERE id = ?1 AND data_space_id = ?2",
                                          id, ds));
            if (!QM_TRY(stmt.step())) return false;
            deleted_at = stmt.column_optional_text(0);
            conversation = stmt.column_optional_text(1);
            revision = QM_TRY(stmt.get<int64_t>(2));
            case_id = QM_TRY(stmt.get<std::string>(3));
            return true;
        };
        auto found = read();
        if (!found) {
            hearing_step_failed("read_target", found.error().text());
            return fail(kReadFailed);
        }
        if (!*found) return fail(kNotFound);
    }
    // The bin check comes before the revision check: a live session at revision 5, requested with
    // 4, is answered as blocked and not as a conflict.
    if (!deleted_at) return PurgeOutcome::blocked(std::string(kNotInBin));
    if (revision != expected) return PurgeOutcome::conflict(std::string(kChanged));

    // A null or blank conversation id means there is nothing to archive. Otherwise both ids must
    // parse as UUIDs, and a malformed one ends the purge before a row is deleted.
    if (conversation && !core::trim_unicode_whitespace(*conversation).empty()) {
        auto space = core::parse_uuid_detailed(ds);
        if (!space) return fail("庭审助手对话 DataSpace identity 非法:" + space.error().message);
        auto conv = core::parse_uuid_detailed(*conversation);
        if (!conv) return fail("庭审助手对话 identity 非法:" + conv.error().message);
        // Archiving runs on this transaction's connection, so it is undone together with the
        // deletes if a later step fails. A conversation that is missing or already archived is
        // accepted, since the session could otherwise never be purged.
        if (auto archived = workbench::archive_workbench_conversation(conn, *space, *conv); !archived) {
            using K = workbench::WorkbenchRepositoryError::Kind;
            if (archived.error().kind != K::NotFound && archived.error().kind != K::Archived) {
                hearing_step_failed("archive_conversation", archived.error().text());
                return fail("开庭卡片助手对话归档失败，事务已回滚，请重试。");
            }
        }
    }

    constexpr std::string_view kDeleteFailed = "开庭卡片彻底删除失败，事务已回滚，请重试。";
    const std::string session(id), space(ds);
    // Logs a failed step and says whether to go on. The row count is ignored, so a session without
    // turns or slow jobs passes.
    auto step = [&](std::string_view name, db::DbResult<int64_t> done) {
        if (done) return true;
        hearing_step_failed(name, done.error().text());
        return false;
    };
    // The && chain stops at the first failure, and the deletes after it are not run. Dependent
    // rows go first and the session row last, with the bin and revision conditions repeated on it.
    // Slow jobs are matched by case and by a slot_key equal to the session id.
    const bool deleted =
        step("delete_slow_jobs", conn.execute("DELETE FROM hearing_slow_jobs WHERE data_space_id = ?1 "
                                              "AND case_id = ?2 AND slot_key = ?3",
                                              space, case_id, session)) &&
        step("delete_state", conn.execute("DELETE FROM hearing_state WHERE data_space_id = ?1 AND session_id = ?2",
                                          space, session)) &&
        step("delete_opposing_points", conn.execute("DELETE FROM hearing_opposing_points WHERE data_space_id = ?1 "
                                                    "AND session_id = ?2",
                                                    space, session)) &&
        step("delete_turns", conn.execute("DELETE FROM hearing_turns WHERE data_space_id = ?1 AND session_id = ?2",
                                          space, session)) &&
        step("delete_session", conn.execute("DELETE FROM hearing_sessions WHERE id = ?1 AND data_space_id = ?2 "
                                            "AND deleted_at IS NOT NULL AND revision = ?3",
                                            session, space, expected));
    if (!deleted) return fail(kDeleteFailed);
    {
        // The guarded delete may match no row without being an error, so the session is counted
        // again. A count of 1 means that the guard did not match; returning without a commit also
        // brings back the child rows deleted above.
        auto stmt = conn.query("SELECT count(*) FROM hearing_sessions WHERE id = ?1 AND data_space_id = ?2", id, ds);
        if (!stmt || !stmt->step_row()) {
            hearing_step_failed("count_remaining", stmt ? "no row" : stmt.error().text());
            return fail(kDeleteFailed);
        }
        if (stmt->column_int64(0) > 0) return PurgeOutcome::conflict(std::string(kChanged));
    }
    if (auto c = txn->commit(); !c) {
        hearing_step_failed("commit", c.error().text());
        return fail(kCommitFailed);
    }
    return PurgeOutcome::purged();
}

// The deletion is driven by rows: an authorization and a scope entry naming the document are
// written first, and delete_case_workbench_rows then gets only the authorization id. Both rows
// must be in place before it runs.
PurgeResult purge_standalone_document(db::Pool& pool, std::string_view ds, std::string_view principal,
                                      std::string_view id, int64_t expected) {
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(kBeginFailed);
    db::Connection& conn = txn->conn();
    {
        std::string scope_kind, purpose;
        std::optional<std::string> case_id, archived_at;
        int64_t revision = 0;
        auto read = [&]() -> db::DbResult<bool> {
            // The join supplies the workspace's purpose and scope, which decide whether the
            // document may be purged alone. A document without a workspace row in the same data
            // space reads as not found.
            auto st = QM_TRY(conn.query("SELECT ws.scope_kind, ws.case_id, ws.workspace_purpose, doc.archived_at, "
                                        "doc.revision FROM workbench_documents doc JOIN workbench_workspaces ws ON "
                                        "ws.id = doc.workspace_id AND ws.data_space_id = doc.data_space_id "
                                        "WHERE doc.id = ?1 AND doc.data_space_id = ?2",
                                        id, ds));
            if (!QM_TRY(st.step())) return false;
            scope_kind = QM_TRY(st.get<std::string>(0));
            case_id = st.column_optional_text(1);
            purpose = QM_TRY(st.get<std::string>(2));
            archived_at = st.column_optional_text(3);
            revision = QM_TRY(st.get<int64_t>(4));
            return true;
        };
        auto found = read();
        if (!found) return fail(kReadFailed);
        if (!*found) return fail(kNotFound);
        // Fixed properties are checked before changing ones. An internal or case workspace gives a
        // blocked outcome, because refreshing the list would not help; a document outside the bin
        // or at another revision gives a conflict.
        if (purpose != "user") return PurgeOutcome::blocked("这是系统内部工作区，不在回收站的彻底删除范围内。");
        // Either sign of a case is enough to refuse: a scope other than standalone, or a case id
        // on a standalone scope.
        if (scope_kind != "standalone" || case_id)
            return PurgeOutcome::blocked("案件内的文稿随案件一起彻底删除，不单独删除。");
        if (!archived_at || revision != expected) return PurgeOutcome::conflict(std::string(kChanged));
    }
    // A new id ties the authorization, the scope entry and the deletion to this one purge. Both
    // rows belong to the transaction, so the early returns below leave neither behind.
    const std::string auth = core::new_uuid_v4();
    if (auto a = insert_purge_authorization(conn, auth, ds, id, "workbench_document", principal); !a)
        return fail(a.error());
    if (!conn.execute("INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, subject_kind, "
                      "subject_id) VALUES (?1, ?2, 'document', ?3)",
                      auth, ds, id))
        return fail("冻结独立文稿删除范围失败");
    {
        // One reference from material_workspace_documents is enough to block. The check stands
        // before the deletion, so a document that a case analysis still uses keeps its rows.
        auto st = conn.query("SELECT count(*) FROM material_workspace_documents WHERE data_space_id = ?1 AND "
                             "document_id = ?2",
                             ds, id);
        if (!st || !st->step_row()) return fail("检查独立文稿共享引用失败");
        if (st->column_int64(0) > 0)
            return PurgeOutcome::blocked("该文稿仍被某个案件分析引用，无法安全彻底删除。请先在对应案件保留所需内容；"
                                         "若界面无入口，请通过反馈入口联系维护者处理。");
    }
    if (auto d = delete_case_workbench_rows(conn, auth); !d) {
        base::append_diagnostic_log_line("[deleted-items] operation=document_purge status=failed detail=" + d.error());
        return fail("文稿彻底删除失败，事务已回滚");
    }
    // Has the last word before the commit: a kind other than Passed ends the purge with its text,
    // and the deletions are rolled back.
    const StandaloneFinish finished = finish_standalone_purge(conn, auth, "document_purge");
    if (finished.kind != StandaloneFinish::Kind::Passed) return fail(finished.text);
    if (!txn->commit()) return fail(kCommitFailed);
    return PurgeOutcome::purged();
}

// Joins a row delete with a file delete that the transaction does not cover. The copy is moved to
// a staging name, the row is deleted and committed, and only then is the record's folder removed.
// A failure before the commit can therefore put the copy back, and a failed removal after it costs
// only leftover files.
PurgeResult purge_contract_review_record(db::Pool& pool, std::string_view ds, std::string_view id, int64_t expected) {
    namespace fs = std::filesystem;
    // The root may be absent; the sweep, the journal replay and the folder removal are then
    // skipped. It becomes mandatory at require_appdata_root, when a copy is present on disk.
    const std::optional<fs::path> root = purge_data_root(pool);
    // Orphan copy folders and stale residues first; its failure only means
    // they wait for the next sweep.
    if (root) (void)contract_review::sweep_contract_review_copies(pool, *root);
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(kBeginFailed);
    db::Connection& conn = txn->conn();
    auto log_step = [](std::string_view step, const std::string& error) {
        base::append_diagnostic_log_line("[deleted-items] operation=contract_review_purge status=failed step=" +
                                         std::string(step) + " error=" + error);
    };
    // Copies a stopped purge left aside: put back or deleted first.
    if (root) {
        // The replay uses this transaction's connection. Its failure is logged and does not stop
        // the purge.
        if (auto replayed = replay_purge_staging_journal(conn, *root); !replayed)
            log_step("replay_staging_journal", replayed.error());
    }
    std::optional<StagedFiles> staged;  // dropped before the transaction: back before the rollback
    std::optional<std::string> copy;
    {
        std::optional<std::string> deleted_at;
        int64_t revision = 0;
        auto read = [&]() -> db::DbResult<bool> {
            auto st = QM_TRY(conn.query("SELECT managed_copy_path, deleted_at, revision FROM contract_review_records "
                                        "WHERE id = ?1 AND data_space_id = ?2",
                                        id, ds));
            if (!QM_TRY(st.step())) return false;
            copy = st.column_optional_text(0);
            deleted_at = st.column_optional_text(1);
            revision = QM_TRY(st.get<int64_t>(2));
            return true;
        };
        auto found = read();
        if (!found) {
            log_step("read_target", found.error().text());
            return fail(kReadFailed);
        }
        if (!*found) return fail(kNotFound);
        if (!deleted_at) return PurgeOutcome::blocked(std::string(kNotInBin));
        if (revision != expected) return PurgeOutcome::conflict(std::string(kChanged));
    }
    if (copy && !core::trim_unicode_whitespace(*copy).empty()) {
        std::error_code ec;
        // symlink_status looks at the entry itself and does not follow a link, so a link whose
        // target is gone still counts as present. A copy that no longer exists is skipped, and its
        // row can still be purged.
        if (fs::symlink_status(*copy, ec).type() != fs::file_type::not_found && !ec) {
            const fs::path data_root = QM_TRY(require_appdata_root(root));
            // The path comes from a stored row, so it is resolved against the contract-review
            // folder before a file is moved. A path that does not resolve there ends the purge
            // with the row intact.
            auto resolved = resolve_managed_file(data_root, kContractReviewFolder, *copy);
            if (!resolved) return fail("受管合同副本路径越出 AppData，拒绝彻底删除");
            // The entry names the file together with the table and id of its row, because the fate
            // of the copy depends on whether that row survives.
            auto moved = stage_managed_files(data_root, {{*resolved, StagedRowTable::ContractReviewRecord,
                                                          std::string(id)}});
            if (!moved) {
                // Error number 0 is answered as a missing parent folder. EACCES and EPERM get the
                // text about a file held by another program, other numbers the general retry text,
                // and both texts are followed by file_in_use_hint.
                const int e = moved.error().error_number;
                if (e == 0) return fail("受管合同副本缺少父目录，拒绝彻底删除");
                return fail(std::string(e == EACCES || e == EPERM
                                            ? "受管合同副本无法删除(可能被其它程序占用),彻底删除已取消,请关闭占用后重试。"
                                            : "受管合同副本删除失败,彻底删除已取消,请稍后重试。") +
                            file_in_use_hint(e));
            }
            staged.emplace(std::move(*moved));
        }
    }
    auto removed = conn.execute("DELETE FROM contract_review_records WHERE id = ?1 AND data_space_id = ?2 AND "
                                "deleted_at IS NOT NULL AND revision = ?3",
                                id, ds, expected);
    if (!removed) {
        log_step("delete_row", removed.error().text());
        return fail("合同审查记录彻底删除失败，事务已回滚");
    }
    // With 0 rows deleted the state has changed; this return drops the staged files and then the
    // transaction, so the copy and the row both stay.
    if (*removed != 1) return PurgeOutcome::conflict(std::string(kChanged));
    if (!txn->commit()) return fail(kCommitFailed);
    // The staged copy keeps its staging name inside the record's folder,
    // which goes whole; what stays is deleted by the next replay.
    if (staged) staged->release();
    // The record id becomes a folder name, so an id with a slash is not used to build a path. The
    // folder is removed even when no copy was staged.
    if (root && id.find('/') == std::string_view::npos) {
        auto folder = resolve_managed_folder(*root, std::string(kContractReviewFolder) + "/" + std::string(id));
        if (folder) {
            std::error_code ec;
            fs::remove_all(*folder, ec);
            // The row is already gone for good, so a failed removal must not be reported as a
            // failed purge. It gives the cleanup-pending status instead.
            if (ec && ec != std::errc::no_such_file_or_directory) {
                base::append_diagnostic_log_line(
                    "[deleted-items] operation=contract_review_purge status=cleanup_pending code=remove_dir_failed");
                return PurgeOutcome{PurgeOutcome::Status::PurgedWithCleanupPending,
                                    "记录已彻底删除，但本机副本文件暂时未能清理（可能被其它程序占用）。软件会在下次启动或下次操作时自动清理，无需手动重试。"};
            }
        }
    }
    return PurgeOutcome::purged();
}

PurgeResult purge_deleted_item(db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
                               std::string_view object_type, std::string_view item_id, int64_t expected_revision) {
    // An id with surrounding whitespace is rejected and not trimmed, so the id that was checked is
    // exactly the one bound in the SQL. An empty id and a revision of 0 fail the same way, before
    // the database is touched.
    if (expected_revision <= 0 || item_id.empty() || core::trim_unicode_whitespace(item_id) != item_id) {
        return fail("彻底删除请求无效");
    }
    if (object_type == kCaseFileItem)
        return purge_case_file(pool, data_space_id, principal_id, item_id, expected_revision);
    // This call and the contract-review one pass no principal, because those purges write no
    // authorization row.
    if (object_type == kHearingSessionItem) return purge_hearing_session(pool, data_space_id, item_id, expected_revision);
    if (object_type == kDocumentItem)
        return purge_standalone_document(pool, data_space_id, principal_id, item_id, expected_revision);
    if (object_type == kWorkspaceItem)
        return purge_standalone_workspace(pool, data_space_id, principal_id, item_id, expected_revision);
    if (object_type == kContractReviewItem)
        return purge_contract_review_record(pool, data_space_id, item_id, expected_revision);
    // An unknown type is a blocked outcome here, whereas restore_deleted_item answers it with an
    // error.
    return PurgeOutcome::blocked("该对象不在回收站的彻底删除范围内。");
}

}  // namespace qm::recycle_bin
