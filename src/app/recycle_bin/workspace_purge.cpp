/*
 * Permanently deletes one archived standalone workspace in a single write transaction. It checks
 * the workspace row, records an authorization, freezes the ids of everything below the workspace,
 * looks for references from outside, and then runs the two deletion lists and the closing
 * self-check. Each stage relies on the rows the previous one wrote under the same authorization
 * id, so the order is fixed. Only the last step commits; every earlier return leaves the
 * transaction uncommitted, including its authorization and scope rows.
 */
#include "app/recycle_bin/workspace_purge.h"

#include <optional>
#include <string>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "app/recycle_bin/purge_scope.h"

namespace qm::recycle_bin {

namespace {

// For steps that could not be carried out. Blocked and conflict are ordinary outcomes and do not
// pass through here.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string frozen(std::string_view kind) {
    // Uses the numbered ?1, so any number of copies in one statement share a single parameter.
    // This text suits prepared(), not execute_binding_each, which counts every question mark.
    return "(SELECT subject_id FROM case_purge_workbench_scope WHERE authorization_id = ?1 AND subject_kind = '" +
           std::string(kind) + "')";
}

// ?1 authorization, ?2 data space, ?3 workspace: bound as far as the
// statement has placeholders.
db::DbResult<db::Statement> prepared(db::Connection& txn, const std::string& sql, std::string_view auth,
                                     std::string_view ds, std::string_view workspace) {
    // SQLite reports the highest parameter number as the count. The last check below uses only ?2
    // and ?3, so n is 3 and all three are bound.
    auto st = QM_TRY(txn.prepare(sql));
    const int n = st.parameter_count();
    if (n >= 1) QM_TRY(st.bind(1, auth));
    if (n >= 2) QM_TRY(st.bind(2, ds));
    if (n >= 3) QM_TRY(st.bind(3, workspace));
    return st;
}

}  // namespace

PurgeResult purge_standalone_workspace(db::Pool& pool, std::string_view ds, std::string_view principal,
                                       std::string_view workspace_id, int64_t expected) {
    // An immediate transaction takes the write lock up front, so the state checked below cannot be
    // changed by another writer before the deletes.
    auto opened = db::begin_immediate_transaction(pool);
    if (!opened) return fail("无法开始彻底删除事务");
    db::WriteTxn txn = std::move(*opened);
    db::Connection& conn = txn.conn();

    {
        std::string scope_kind, purpose;
        std::optional<std::string> case_id, archived_at;
        int64_t revision = 0;
        auto read = [&]() -> db::DbResult<bool> {
            auto st = QM_TRY(conn.query("SELECT scope_kind, case_id, workspace_purpose, archived_at, revision FROM "
                                        "workbench_workspaces WHERE id = ?1 AND data_space_id = ?2",
                                        workspace_id, ds));
            // No row is a valid answer, kept apart from a read error. A workspace of another data
            // space looks the same as a missing one.
            if (!QM_TRY(st.step())) return false;
            scope_kind = QM_TRY(st.get<std::string>(0));
            case_id = st.column_optional_text(1);
            purpose = QM_TRY(st.get<std::string>(2));
            archived_at = st.column_optional_text(3);
            revision = QM_TRY(st.get<int64_t>(4));
            return true;
        };
        auto found = read();
        if (!found) return fail("读取彻底删除对象失败");
        if (!*found) return fail("彻底删除对象不存在或不属于当前 DataSpace");
        if (purpose != "user") return PurgeOutcome::blocked("这是系统内部工作区，不在回收站的彻底删除范围内。");
        // A row marked standalone that still carries a case id is turned away too, with the
        // message for case workspaces.
        if (scope_kind != "standalone" || case_id) {
            if (scope_kind == "case_series")
                return PurgeOutcome::blocked("案件组工作台由案件组统一管理，不能在回收站里单独彻底删除。");
            return PurgeOutcome::blocked("案件工作台会随案件一起彻底删除，不单独删除。请在回收站中彻底删除对应案件。");
        }
        // The caller passes the revision it last saw. If it expects 7 and the row is at 8, or the
        // workspace is no longer archived, nothing is written.
        if (!archived_at || revision != expected)
            return PurgeOutcome::conflict("对象状态或 revision 已变化，请刷新回收站后重试。");
    }

    const std::string auth = core::new_uuid_v4();
    if (auto a = insert_purge_authorization(conn, auth, ds, workspace_id, "workbench_workspace", principal); !a)
        return fail(a.error());

    const std::string insert =
        "INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, subject_kind, subject_id) ";
    // Only a database error counts as failure. Inserting no rows is fine, as for a workspace
    // without documents.
    auto freeze = [&](const std::string& sql, std::string message) -> std::expected<void, std::string> {
        auto st = prepared(conn, sql, auth, ds, workspace_id);
        if (!st || !st->run()) return fail(std::move(message));
        return {};
    };
    if (auto f = freeze(insert + "SELECT ?1, data_space_id, 'workspace', id FROM workbench_workspaces WHERE "
                                 "data_space_id = ?2 AND id = ?3 AND scope_kind = 'standalone' AND case_id IS NULL",
                        "冻结独立工作区删除范围失败");
        !f)
        return fail(f.error());
    // Joins on the workspace row frozen just above, so that insert has to come first. The data
    // space must match as well.
    for (const auto& [kind, table] : {std::pair<std::string, std::string>{"document", "workbench_documents"},
                                      {"artifact", "workbench_artifacts"},
                                      {"conversation", "workbench_conversations"}}) {
        const std::string sql = insert + "SELECT ?1, t.data_space_id, '" + kind + "', t.id FROM " + table +
                                " t JOIN case_purge_workbench_scope s ON s.authorization_id = ?1 AND "
                                "s.subject_kind = 'workspace' AND s.subject_id = t.workspace_id AND "
                                "s.data_space_id = t.data_space_id";
        if (auto f = freeze(sql, "冻结独立工作区 " + kind + " 范围失败"); !f) return fail(f.error());
    }
    // Sessions hang on frozen conversations and runs on frozen sessions, so these two inserts
    // cannot be swapped or moved up. One conversation with 2 sessions of 3 runs each adds 1, 2 and
    // 6 scope rows.
    if (auto f = freeze(insert + "SELECT ?1, s.data_space_id, 'session', s.id FROM agent_sessions s JOIN "
                                 "case_purge_workbench_scope c ON c.authorization_id = ?1 AND c.subject_kind = "
                                 "'conversation' AND c.subject_id = s.conversation_id AND c.data_space_id = "
                                 "s.data_space_id",
                        "冻结独立工作区 session 范围失败");
        !f)
        return fail(f.error());
    if (auto f = freeze(insert + "SELECT ?1, r.data_space_id, 'run', r.id FROM agent_runs r JOIN "
                                 "case_purge_workbench_scope c ON c.authorization_id = ?1 AND c.subject_kind = "
                                 "'session' AND c.subject_id = r.session_id AND c.data_space_id = r.data_space_id",
                        "冻结独立工作区 run 范围失败");
        !f)
        return fail(f.error());

    struct Check {
        std::string sql;
        std::string_view failure, reason;
    };
    const std::string sessions = frozen("session");
    // Counts any row that names a frozen session, without comparing workspaces, so a single one
    // blocks the purge.
    auto scoped_session = [&](std::string_view table) {
        return "(SELECT count(*) FROM " + std::string(table) + " WHERE data_space_id = ?2 AND session_id IN " +
               sessions + ")";
    };
    // These look for references from outside the frozen set and need it complete, since NOT IN
    // would otherwise report the workspace's own rows. They must also precede the deletes: the
    // workbench list removes artifact references and material documents by frozen id, whoever else
    // uses them.
    const Check checks[] = {
        {"SELECT count(*) FROM workbench_conversation_sessions WHERE session_id IN " + sessions +
             " AND conversation_id NOT IN " + frozen("conversation"),
         "检查独立工作区共享会话失败",
         "该工作区与其他工作台共享 AI 会话，无法安全彻底删除。请先保留所需内容，并通过反馈入口联系维护者解除共享会话后重试。"},
        {"SELECT (SELECT count(*) FROM workbench_control_operations WHERE data_space_id = ?2 AND session_id IN " +
             sessions + " AND workspace_id NOT IN " + frozen("workspace") +
             ") + (SELECT count(*) FROM workbench_message_operations WHERE data_space_id = ?2 AND session_id IN " +
             sessions + " AND workspace_id NOT IN " + frozen("workspace") + ") + " +
             scoped_session("analysis_job_assistant_sessions") + " + " + scoped_session("analysis_job_stage_sessions") +
             " + " + scoped_session("material_analysis_staging") + " + " + scoped_session("analysis_job_material_maps"),
         "检查独立工作区 Runtime 共享引用失败",
         "该工作区的 AI 会话仍被其他工作台操作或案件分析引用，无法安全彻底删除。请先在相关工作区保留所需内容，并通过反馈入口联系维护者解除 Runtime 共享引用后重试。"},
        {"SELECT count(*) FROM agent_session_artifact_refs WHERE artifact_id IN " + frozen("artifact") +
             " AND session_id NOT IN " + sessions,
         "检查独立工作区产物共享引用失败",
         "该工作区的产物仍被其他工作台会话引用，无法安全彻底删除。请先在相关工作台保留所需内容，并通过反馈入口联系维护者解除共享引用后重试。"},
        {"SELECT count(*) FROM material_workspace_documents WHERE data_space_id = ?2 AND document_id IN " +
             frozen("document"),
         "检查独立工作区文稿共享引用失败",
         "该工作区的文稿仍被某个案件分析引用，无法安全彻底删除。请先在对应案件保留所需内容；若界面无入口，请通过反馈入口联系维护者处理。"},
        {"SELECT (SELECT count(*) FROM execution_lead_research_runs WHERE data_space_id = ?2 AND workspace_id = ?3) + "
         "(SELECT count(*) FROM execution_lead_report_receipts WHERE data_space_id = ?2 AND workspace_id = ?3) + "
         "(SELECT count(*) FROM execution_lead_candidate_receipts WHERE data_space_id = ?2 AND workspace_id = ?3) + "
         "(SELECT count(*) FROM execution_lead_candidate_approvals WHERE data_space_id = ?2 AND workspace_id = ?3) + "
         "(SELECT count(*) FROM execution_lead_candidate_confirmations WHERE data_space_id = ?2 AND workspace_id = ?3)",
         "检查独立工作区尽调结果归属失败",
         "该工作区里还挂着属于某个案件的尽调结果，彻底删除会连带删掉案件资产，因此已阻止。请先在对应案件里保留或转移这些尽调结果后重试。"},
    };
    // The first count above zero decides which reason is shown; later checks are then not run.
    for (const Check& c : checks) {
        auto st = prepared(conn, c.sql, auth, ds, workspace_id);
        if (!st || !st->step_row()) return fail(std::string(c.failure));
        if (st->column_int64(0) != 0) return PurgeOutcome::blocked(std::string(c.reason));
    }

    // Both functions share a signature, so one loop runs them, satellites first. The detailed
    // error goes to the log and the caller gets a fixed text.
    for (auto list : {&delete_workbench_satellite_rows, &delete_case_workbench_rows}) {
        if (auto d = (*list)(conn, auth); !d) {
            base::append_diagnostic_log_line("[deleted-items] operation=workspace_purge status=failed detail=" +
                                             d.error());
            return fail("独立工作区彻底删除失败，事务已回滚");
        }
    }
    // Needs the scope rows that the lists leave in place. Refused and Failed both end as an error
    // carrying their text, before the commit.
    const StandaloneFinish finished = finish_standalone_purge(conn, auth, "workspace_purge");
    if (finished.kind != StandaloneFinish::Kind::Passed) return fail(finished.text);
    if (!txn.commit()) return fail("提交彻底删除事务失败");
    return PurgeOutcome::purged();
}

}  // namespace qm::recycle_bin
