/*
 * Permanently removes an item from the recycle bin, which here is carried out for hearing
 * sessions. One transaction covers the whole purge: read the session, check that it is deleted and
 * at the expected revision, archive its assistant conversation, delete dependent rows, delete the
 * session, confirm that it is gone, and commit. Any return before the commit leaves the
 * transaction uncommitted. Refusals that depend on the item's state come back as a PurgeOutcome,
 * while invalid requests, missing targets and database failures come back as error text.
 */
#include "host_services/deleted_item_purge.h"

#include <optional>

#include "base/diagnostic_log.h"
#include "core/ids.h"
#include "core/utf8.h"
#include "db/database.h"
#include "host_services/deleted_items_list.h"
#include "workbench/conversations.h"

namespace qm::host_services {

namespace {

// Texts shown to the caller. For begin, read and commit failures the underlying database error
// goes to the diagnostic log only.
constexpr std::string_view kBeginFailed = "无法开始彻底删除事务";
constexpr std::string_view kReadFailed = "读取彻底删除对象失败";
constexpr std::string_view kNotFound = "彻底删除对象不存在或不属于当前 DataSpace";
// This text and kChanged travel inside a blocked or conflict outcome, unlike the others, which are
// returned as errors.
constexpr std::string_view kNotInBin = "该记录不在回收站，无法彻底删除。";
constexpr std::string_view kChanged = "对象状态或 revision 已变化，请刷新回收站后重试。";
constexpr std::string_view kCommitFailed = "提交彻底删除事务失败";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

void hearing_step_failed(std::string_view step, const std::string& error) {
    base::append_diagnostic_log_line("[deleted-items] operation=hearing_session_purge status=failed step=" +
                                     std::string(step) + " error=" + error);
}

}  // namespace

std::string_view PurgeOutcome::status_text() const {
    switch (status) {
        case Status::Purged: return "purged";
        case Status::PurgedWithCleanupPending: return "purgedWithCleanupPending";
        case Status::Blocked: return "blocked";
        case Status::Conflict: break;
    }
    // Conflict shares this final return, so the function has a value to give on every path. With
    // no default case, a compiler can warn when a new status is left out.
    return "conflict";
}

PurgeResult purge_hearing_session(db::Pool& pool, std::string_view ds, std::string_view id, int64_t expected) {
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // change the session between the checks and the deletes.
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
        // The lambda returns a DbResult so that QM_TRY can pass on database errors, which the
        // outer function then logs and replaces with its own text. False means that no row matched
        // the ID in this data space.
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
    // The bin check comes before the revision check, so a session that is not deleted is reported
    // as blocked even if the revision is also stale. A deleted session at revision 5 with 4
    // expected gives a conflict.
    if (!deleted_at) return PurgeOutcome::blocked(std::string(kNotInBin));
    if (revision != expected) return PurgeOutcome::conflict(std::string(kChanged));

    // A conversation ID made up only of whitespace counts as no conversation.
    if (conversation && !core::trim_unicode_whitespace(*conversation).empty()) {
        auto space = core::parse_uuid_detailed(ds);
        if (!space) return fail("庭审助手对话 DataSpace identity 非法:" + space.error().message);
        auto conv = core::parse_uuid_detailed(*conversation);
        if (!conv) return fail("庭审助手对话 identity 非法:" + conv.error().message);
        // The conversation is archived, not deleted, and on this transaction's connection, so the
        // archiving is committed only together with the deletes.
        if (auto archived = workbench::archive_workbench_conversation(conn, *space, *conv); !archived) {
            using K = workbench::WorkbenchRepositoryError::Kind;
            // A conversation that does not exist or is already archived needs no further work and
            // must not stop the purge. Any other error ends it.
            if (archived.error().kind != K::NotFound && archived.error().kind != K::Archived) {
                hearing_step_failed("archive_conversation", archived.error().text());
                return fail("开庭卡片助手对话归档失败，事务已回滚，请重试。");
            }
        }
    }

    constexpr std::string_view kDeleteFailed = "开庭卡片彻底删除失败，事务已回滚，请重试。";
    const std::string session(id), space(ds);
    // Turns a result into a bool and logs the named step on failure. The row count is ignored, so
    // deleting zero rows counts as success; a session without turns or state can still be purged.
    auto step = [&](std::string_view name, db::DbResult<int64_t> done) {
        if (done) return true;
        hearing_step_failed(name, done.error().text());
        return false;
    };
    // The && chain stops at the first failure, and the later DELETE statements are then never run.
    // Slow jobs are matched by case and by slot_key, which holds the session ID. The session row
    // goes last and repeats the deleted and revision conditions.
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
        // Since the step helper accepts zero deleted rows, this count is what reveals a session
        // row that the guarded DELETE did not match. Returning a conflict here skips the commit,
        // so the dependent rows deleted above are not lost.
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

PurgeResult purge_deleted_item(db::Pool& pool, std::string_view data_space_id, std::string_view principal_id,
                               std::string_view object_type, std::string_view item_id, int64_t expected_revision) {
    (void)principal_id;
    // Surrounding whitespace is refused instead of trimmed: " abc" is an invalid request, not a
    // request for "abc".
    if (expected_revision <= 0 || item_id.empty() || core::trim_unicode_whitespace(item_id) != item_id) {
        return fail("彻底删除请求无效");
    }
    if (object_type == kHearingSessionItem) return purge_hearing_session(pool, data_space_id, item_id, expected_revision);
    if (object_type == kCaseFileItem || object_type == kDocumentItem || object_type == kWorkspaceItem ||
        object_type == kContractReviewItem) {
        // Their governed purges are not part of this program yet.
        return fail("彻底删除当前不可用。");
    }
    // An unknown object type is a blocked outcome, whereas the four known types above return an
    // error.
    return PurgeOutcome::blocked("该对象不在回收站的彻底删除范围内。");
}

}  // namespace qm::host_services
