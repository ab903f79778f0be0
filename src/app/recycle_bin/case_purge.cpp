/*
 * Permanently deletes one archived case: its rows, its workbench subjects and its court-delivery
 * files. purge_case_file works inside one write transaction. It checks the policy and the
 * revision, freezes the ids to be deleted in scope tables under a fresh authorization, and refuses
 * when something outside the case still depends on them. Files are only moved aside before the
 * rows are deleted, and they go for good after the commit. Two self-checks run between the
 * deletions and the commit, the orphan count first because it reads the frozen scopes, which are
 * cleared before the foreign-key check.
 */
#include "app/recycle_bin/case_purge.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "app/recycle_bin/case_purge_plan.h"
#include "app/recycle_bin/purge_files.h"
#include "app/recycle_bin/purge_scope.h"
#include "case/materials/source_view_activation.h"

namespace qm::recycle_bin {

namespace fs = std::filesystem;

namespace {

// Answers both a case that is not in the bin and one whose revision has moved; the caller can't
// tell the two apart.
constexpr std::string_view kChanged = "对象状态或 revision 已变化，请刷新回收站后重试。";

// The prefix already says status=failed, so this is for failures only, including the replay
// failure that doesn't stop the purge.
void log_line(const std::string& tail) {
    base::append_diagnostic_log_line("[deleted-items] operation=case_purge status=failed " + tail);
}

// Splits a failure in two: the database's own text goes to the log under the step name, and the
// caller gets only the message.
std::unexpected<std::string> step_error(std::string_view step, const db::DbError& error, std::string message) {
    log_line("step=" + std::string(step) + " error=" + error.text());
    return std::unexpected(std::move(message));
}

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The frozen subject ids of one kind under this authorization (?1).
std::string frozen(std::string_view kind) {
    // Yields a parenthesised subquery to be put after IN. The kind is pasted into the SQL text as
    // it stands, so callers pass fixed words; any statement using it must bind the authorization
    // id as ?1.
    return "(SELECT subject_id FROM case_purge_workbench_scope WHERE authorization_id = ?1 AND subject_kind = '" +
           std::string(kind) + "')";
}

// Analysis jobs that belong to someone else than this case (?2 data space,
// ?3 case).
constexpr std::string_view kOtherOwnerJob =
    "SELECT id FROM analysis_jobs WHERE data_space_id = ?2 AND (owner_kind <> 'case_file' OR owner_id <> ?3)";

// Runs a counting query with the fixed numbering ?1 authorization, ?2 data space, ?3 case, and
// returns the first column of its single row.
db::DbResult<int64_t> count_of(db::Connection& txn, const std::string& sql, std::string_view authorization,
                               std::string_view ds, std::string_view case_id) {
    auto st = QM_TRY(txn.prepare(sql));
    // SQLite reports the highest parameter number, not how many are used. A query with only ?2
    // gives 2, so ?1 is bound too and has no effect, while ?3 is left alone because binding past
    // the end is an error.
    const int n = st.parameter_count();
    if (n >= 1) QM_TRY(st.bind(1, authorization));
    if (n >= 2) QM_TRY(st.bind(2, ds));
    if (n >= 3) QM_TRY(st.bind(3, case_id));
    QM_TRY(st.step_row());
    return st.column_int64(0);
}

// Same numbering and binding rule as count_of, for statements that write.
db::DbResult<int64_t> run_with(db::Connection& txn, const std::string& sql, std::string_view authorization,
                               std::string_view ds, std::string_view case_id) {
    auto st = QM_TRY(txn.prepare(sql));
    const int n = st.parameter_count();
    if (n >= 1) QM_TRY(st.bind(1, authorization));
    if (n >= 2) QM_TRY(st.bind(2, ds));
    if (n >= 3) QM_TRY(st.bind(3, case_id));
    return st.run();
}

// Recognition results of this case whose provenance lies with a source view
// of another case (?1 data space, ?2 case).
constexpr std::string_view kReusedElsewhere =
    " FROM source_view_provenance prov"
    " JOIN ocr_artifacts art ON art.id = prov.ocr_artifact_id AND art.data_space_id = ?1"
    " JOIN document_content_versions version ON version.id = art.content_version_id AND version.data_space_id = ?1"
    " JOIN document_links link ON link.id = version.document_link_id AND link.data_space_id = ?1"
    " AND link.case_file_id = ?2"
    " WHERE prov.data_space_id = ?1 AND prov.ocr_artifact_id IS NOT NULL"
    " AND prov.source_view_id NOT IN (SELECT view.id FROM source_views view JOIN document_links own"
    " ON own.id = view.document_link_id AND own.data_space_id = view.data_space_id"
    " WHERE view.data_space_id = ?1 AND own.case_file_id = ?2)";

// The fields are filled by position from the six columns of orphan_query. A new group needs the
// same place here, in that query and in the initializer of step 12.
struct CasePurgeOrphanCounts {
    int64_t analysis_jobs = 0, material_roots = 0, analysis_job_control_operations = 0, agent_tasks = 0,
            material_inventory_rows = 0, workbench_rows = 0;
    // Counts can't be negative, so the sum is 0 exactly when every group is empty.
    int64_t sum() const {
        return analysis_jobs + material_roots + analysis_job_control_operations + agent_tasks +
               material_inventory_rows + workbench_rows;
    }
    // For the log line only: it shows which group still had rows, which the sum alone would hide.
    std::string debug() const {
        return "CasePurgeOrphanCounts { analysis_jobs: " + std::to_string(analysis_jobs) +
               ", material_roots: " + std::to_string(material_roots) +
               ", analysis_job_control_operations: " + std::to_string(analysis_job_control_operations) +
               ", agent_tasks: " + std::to_string(agent_tasks) +
               ", material_inventory_rows: " + std::to_string(material_inventory_rows) +
               ", workbench_rows: " + std::to_string(workbench_rows) + " }";
    }
};

// Builds one SELECT with six columns. The first four are single counts; the fifth adds up four
// inventory and outbox counts, and the sixth adds up the workbench tables and agent runs. It finds
// tasks and workbench children through the frozen scope rows, so it has to run while those still
// exist.
std::string orphan_query() {
    auto cnt = [](const std::string& body) { return "(SELECT count(*) FROM " + body + ")"; };
    return "SELECT " +
           cnt("analysis_jobs WHERE data_space_id = ?2 AND owner_kind = 'case_file' AND owner_id = ?3") + ", " +
           cnt("material_roots WHERE data_space_id = ?2 AND owner_kind = 'case' AND owner_id = ?3") + ", " +
           cnt("analysis_job_control_operations WHERE data_space_id = ?2 AND owner_kind = 'case_file' AND owner_id = "
               "?3") +
           ", " +
           cnt("agent_tasks WHERE data_space_id = ?2 AND id IN (SELECT task_id FROM case_purge_task_scope WHERE "
               "authorization_id = ?1 AND data_space_id = ?2)") +
           ", " +
           cnt("material_inventory_items item WHERE item.data_space_id = ?2 AND item.scan_id IN (SELECT id FROM "
               "material_inventory_scans WHERE data_space_id = ?2 AND case_file_id = ?3)") +
           " + " +
           cnt("material_inventory_rule_overrides WHERE data_space_id = ?2 AND material_root_id IN (SELECT id FROM "
               "material_roots WHERE data_space_id = ?2 AND owner_kind = 'case' AND owner_id = ?3)") +
           " + " + cnt("material_inventory_scans WHERE data_space_id = ?2 AND case_file_id = ?3") + " + " +
           cnt("case_workflow_outbox WHERE data_space_id = ?2 AND case_file_id = ?3") + ", " +
           cnt("workbench_workspaces WHERE data_space_id = ?2 AND scope_kind = 'case' AND case_id = ?3") + " + " +
           cnt("workbench_audit_events WHERE data_space_id = ?2 AND workspace_id IN " + frozen("workspace")) + " + " +
           cnt("workbench_documents WHERE id IN " + frozen("document")) + " + " +
           cnt("workbench_artifacts WHERE id IN " + frozen("artifact")) + " + " +
           cnt("workbench_conversations WHERE id IN " + frozen("conversation")) + " + " +
           cnt("agent_sessions WHERE id IN " + frozen("session")) + " + " +
           cnt("agent_runs WHERE id IN " + frozen("run"));
}

// Accepts a path only if it stays below the folder it is joined to. The test is on the text alone
// and doesn't touch the disk.
bool is_safe_relative(const std::string& ref) {
    const fs::path p(ref);
    // A rooted path has to go because joining it with fs::path would replace the folder instead of
    // extending it.
    if (ref.empty() || p.has_root_path()) return false;
    for (const fs::path& part : p) {
        // Compares whole components, so "a..b/c" passes, while "a/../b" is refused although it
        // would end inside the folder.
        if (part == "..") return false;
    }
    return true;
}

// Keeps the attachment that named the file, because each staging request must name an owning row.
// One attachment can give two entries: its original and its derived text.
struct CourtFile {
    fs::path path;
    std::string attachment_id;
};

}  // namespace

// An unexpected value means that a step failed; blocked and conflict are ordinary outcomes the
// user can act on. Every return before the commit leaves the transaction uncommitted, so the rows
// written for the authorization and the scopes disappear as well.
PurgeResult purge_case_file(db::Pool& pool, std::string_view ds, std::string_view principal,
                            std::string_view case_id, int64_t expected, const CasePurgeHooks& hooks) {
    // 1. The write transaction; files a crashed purge left aside come first.
    auto opened = db::begin_immediate_transaction(pool);
    if (!opened) return step_error("begin_tx", opened.error(), "无法开始彻底删除事务");
    db::WriteTxn txn = std::move(*opened);
    db::Connection& conn = txn.conn();
    // The root may be missing. That matters only to a case with court-delivery rows, for which
    // step 9 insists on it.
    const std::optional<fs::path> root = purge_data_root(conn);
    if (root) {
        // A failed replay is logged and the purge goes on.
        if (auto replayed = replay_purge_staging_journal(conn, *root); !replayed)
            log_line("step=replay_staging_journal error=" + replayed.error());
    }
    // Declared after the transaction: dropped first, so staged files are
    // back before the rollback.
    std::optional<StagedFiles> staged;

    // 2. The policy.
    int64_t policy_version = 0;
    std::string status, disposition;
    {
        auto read = [&]() -> db::DbResult<bool> {
            auto st = QM_TRY(conn.query("SELECT policy_version, status, audit_disposition FROM case_purge_policies "
                                        "WHERE policy_id = 'case_file'"));
            // No policy row is reported as false and becomes a blocked outcome, apart from a
            // failed read, which is an error.
            if (!QM_TRY(st.step())) return false;
            policy_version = QM_TRY(st.get<int64_t>(0));
            status = QM_TRY(st.get<std::string>(1));
            disposition = QM_TRY(st.get<std::string>(2));
            return true;
        };
        auto found = read();
        if (!found) return step_error("read_policy", found.error(), "读取彻底删除登记失败");
        if (!*found) return PurgeOutcome::blocked("彻底删除登记缺失，当前不可执行。");
        // Both conditions are needed: an approved policy with a disposition other than these two
        // is still blocked. Only the first of the two leaves a trace, in step 8.
        if (status != "approved" || (disposition != "retain_sanitized_residual" && disposition != "delete_with_case"))
            return PurgeOutcome::blocked("彻底删除：待作者确认审计处置");
    }

    // 3. The target, in the bin and unchanged since the listing.
    {
        auto read = [&]() -> db::DbResult<std::optional<int64_t>> {
            auto st = QM_TRY(conn.query(
                "SELECT rev.current_revision FROM case_files c JOIN case_domain_revisions rev "
                "ON rev.case_file_id = c.id AND rev.data_space_id = c.data_space_id "
                "WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NOT NULL",
                case_id, ds));
            // An empty optional stands for no archived case with this id in this data space.
            if (!QM_TRY(st.step())) return std::optional<int64_t>{};
            return std::optional<int64_t>(QM_TRY(st.get<int64_t>(0)));
        };
        auto revision = read();
        if (!revision) return step_error("read_target", revision.error(), "读取彻底删除对象失败");
        // If the listing showed revision 7 and the case now stands at 8, the purge ends here and
        // the user has to refresh first.
        if (!*revision || **revision != expected) return PurgeOutcome::conflict(std::string(kChanged));
    }

    // 4. The authorization.
    const std::string auth = core::new_uuid_v4();
    // The authorization id is the key under which the scope rows of the next two steps are
    // written. It is new for each purge, so frozen ids can't mix with those of another one.
    if (auto inserted = conn.execute("INSERT INTO case_purge_authorizations (authorization_id, data_space_id, "
                                     "case_file_id, policy_version, principal_id, created_at, subject_kind) "
                                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'case_file')",
                                     auth, ds, case_id, policy_version, principal, core::now_rfc3339());
        !inserted)
        return step_error("create_authorization", inserted.error(), "建立彻底删除授权失败");

    // 5. The agent tasks only this case's analysis owns, with their subtasks.
    {
        // True for a task that is also used by a job of another case or of an owner that isn't a
        // case. The %s is filled with the task column of the place where the test is used.
        const std::string other = "EXISTS (SELECT 1 FROM analysis_jobs other WHERE other.data_space_id = ?2 AND "
                                  "other.agent_task_id = %s AND (other.owner_kind <> 'case_file' OR "
                                  "other.owner_id <> ?3))";
        auto owned_elsewhere = [&](const std::string& column) {
            std::string s = other;
            s.replace(s.find("%s"), 2, column);
            return s;
        };
        // Starts from the tasks of this case's jobs and walks down parent_task_id. The ownership
        // test is applied at each level, so a shared task is left out and the walk doesn't go on
        // beneath it: with T1 over T2 over T3 and another case's job on T2, only T1 is frozen.
        // UNION drops ids already found, so the recursion ends even if parent links form a loop.
        const std::string sql =
            "WITH RECURSIVE tree(id) AS ("
            "SELECT job.agent_task_id FROM analysis_jobs job WHERE job.data_space_id = ?2 AND job.owner_kind = "
            "'case_file' AND job.owner_id = ?3 AND job.agent_task_id IS NOT NULL AND NOT " +
            owned_elsewhere("job.agent_task_id") +
            " UNION SELECT task.id FROM agent_tasks task JOIN tree ON task.parent_task_id = tree.id "
            "WHERE task.data_space_id = ?2 AND NOT " +
            owned_elsewhere("task.id") +
            ") INSERT INTO case_purge_task_scope (authorization_id, data_space_id, task_id) "
            "SELECT DISTINCT ?1, ?2, id FROM tree WHERE true";
        if (auto done = run_with(conn, sql, auth, ds, case_id); !done) {
            log_line("step=freeze_task_scope error=" + done.error().text());
            return fail("建立任务清理范围失败");
        }
    }

    // 6. The workbench scope, and nothing outside it may depend on it.
    {
        // Runs one freezing statement. It uses PurgeResult so that a failure can be returned
        // directly; the purged() it gives on success only means "go on" and is never passed to the
        // caller.
        auto freeze = [&](std::string_view step, const std::string& sql, std::string message) -> PurgeResult {
            if (auto done = run_with(conn, sql, auth, ds, case_id); !done)
                return step_error(step, done.error(), std::move(message));
            return PurgeOutcome::purged();
        };
        const std::string insert =
            "INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, subject_kind, subject_id) ";
        // The freezing steps depend on each other's rows: workspaces first, then their documents,
        // artifacts and conversations, then the sessions of those conversations, then the runs of
        // those sessions. Run out of order, a step would find an empty scope and freeze nothing,
        // without an error.
        if (auto r = freeze("freeze_workspace_scope",
                            insert + "SELECT ?1, data_space_id, 'workspace', id FROM workbench_workspaces "
                                     "WHERE data_space_id = ?2 AND scope_kind = 'case' AND case_id = ?3",
                            "冻结案件工作台删除范围失败");
            !r)
            return r;
        // The three child kinds differ only in table and kind word, both fixed here, so one
        // statement pattern serves them all.
        for (const auto& [kind, table] : {std::pair<std::string, std::string>{"document", "workbench_documents"},
                                          {"artifact", "workbench_artifacts"},
                                          {"conversation", "workbench_conversations"}}) {
            if (auto r = freeze("freeze_child_scope",
                                insert + "SELECT ?1, t.data_space_id, '" + kind + "', t.id FROM " + table +
                                    " t WHERE t.data_space_id = ?2 AND t.workspace_id IN " + frozen("workspace"),
                                "冻结案件工作台 " + kind + " 范围失败");
                !r)
                return r;
        }
        if (auto r = freeze("freeze_session_scope",
                            insert + "SELECT ?1, s.data_space_id, 'session', s.id FROM agent_sessions s "
                                     "WHERE s.data_space_id = ?2 AND s.conversation_id IN " +
                                frozen("conversation"),
                            "冻结案件工作台 session 范围失败");
            !r)
            return r;
        if (auto r = freeze("freeze_run_scope",
                            insert + "SELECT ?1, r.data_space_id, 'run', r.id FROM agent_runs r "
                                     "WHERE r.data_space_id = ?2 AND r.session_id IN " +
                                frozen("session"),
                            "冻结案件工作台 run 范围失败");
            !r)
            return r;

        // The message is the error text when the query itself fails; the reason is the blocked
        // answer when it counts at least one row.
        struct Check {
            std::string_view step;
            std::string sql;
            std::string_view message, reason;
        };
        const std::string sessions = frozen("session");
        const std::string other_job = std::string(kOtherOwnerJob);
        // Each check counts references that cross the border of the frozen scope: one end is in
        // it, and the other belongs to another conversation, workspace, session or job owner.
        // Deleting the frozen end would take something away from work that stays.
        const Check checks[] = {
            {"check_shared_session",
             "SELECT count(*) FROM workbench_conversation_sessions WHERE session_id IN " + sessions +
                 " AND conversation_id NOT IN " + frozen("conversation"),
             "检查工作台共享会话失败",
             "该案件工作台与其他工作台共享 AI 会话，无法安全彻底删除。请先保留所需内容，并通过反馈入口联系维护者解除共享会话后重试。"},
            {"check_shared_runtime_reference",
             "SELECT (SELECT count(*) FROM workbench_control_operations WHERE data_space_id = ?2 AND session_id IN " +
                 sessions + " AND workspace_id NOT IN " + frozen("workspace") +
                 ") + (SELECT count(*) FROM workbench_message_operations WHERE data_space_id = ?2 AND session_id IN " +
                 sessions + " AND workspace_id NOT IN " + frozen("workspace") +
                 ") + (SELECT count(*) FROM analysis_job_assistant_sessions WHERE data_space_id = ?2 AND session_id "
                 "IN " +
                 sessions + " AND analysis_job_id IN (" + other_job +
                 ")) + (SELECT count(*) FROM material_analysis_staging WHERE data_space_id = ?2 AND session_id IN " +
                 sessions + " AND analysis_job_id IN (" + other_job +
                 ")) + (SELECT count(*) FROM analysis_job_stage_sessions WHERE data_space_id = ?2 AND session_id IN " +
                 sessions + " AND analysis_job_id IN (" + other_job +
                 ")) + (SELECT count(*) FROM analysis_job_material_maps WHERE data_space_id = ?2 AND session_id IN " +
                 sessions + " AND analysis_job_id IN (" + other_job + "))",
             "检查工作台 Runtime 共享引用失败",
             "该案件工作台会话仍被其他工作台操作或其他案件分析引用，无法安全彻底删除。请先在相关工作区保留所需内容，并通过反馈入口联系维护者解除 Runtime 共享引用后重试。"},
            {"check_shared_artifact_reference",
             "SELECT count(*) FROM agent_session_artifact_refs WHERE artifact_id IN " + frozen("artifact") +
                 " AND session_id NOT IN " + sessions,
             "检查工作台产物共享引用失败",
             "该案件工作台产物仍被其他工作台会话引用，无法安全彻底删除。请先在相关工作台保留所需内容，并通过反馈入口联系维护者解除共享引用后重试。"},
            {"check_shared_document_reference",
             "SELECT count(*) FROM material_workspace_documents WHERE data_space_id = ?2 AND document_id IN " +
                 frozen("document") + " AND analysis_job_id IN (" + other_job + ")",
             "检查工作台文稿共享引用失败",
             "该案件工作台文稿仍被其他案件或独立分析引用，无法安全彻底删除。请先在对应工作区重新生成或解除该文稿引用；若界面无入口，请通过反馈入口联系维护者处理。"},
        };
        for (const Check& c : checks) {
            auto n = count_of(conn, c.sql, auth, ds, case_id);
            if (!n) return step_error(c.step, n.error(), std::string(c.message));
            // The first check that finds something decides the answer, so a case with several ties
            // learns of them one at a time.
            if (*n > 0) return PurgeOutcome::blocked(std::string(c.reason));
        }
    }

    // 7. Recognition results another case reuses: handed over when that
    // case's content has the same digest, else the purge is refused.
    {
        // Pairs of a recognition result and the content version of a view in another case that
        // could take it over.
        std::vector<std::pair<std::string, std::string>> pairs;
        {
            // The extra join has to go in before the WHERE, hence the search for " WHERE prov.",
            // which occurs once in the shared text. Within one artifact the order puts active
            // views first and then the newest, which makes the first row the preferred new owner.
            auto st = conn.query("SELECT art.id, reuse.content_version_id" + std::string(kReusedElsewhere).insert(
                                     std::string(kReusedElsewhere).find(" WHERE prov."),
                                     " JOIN source_views reuse ON reuse.id = prov.source_view_id AND "
                                     "reuse.data_space_id = prov.data_space_id") +
                                     " ORDER BY art.id, CASE WHEN reuse.state = 'active' THEN 0 ELSE 1 END, "
                                     "reuse.created_at DESC, reuse.id",
                                 ds, case_id);
            if (!st) return fail("查找识别成果归属交接目标失败: " + st.error().text());
            while (true) {
                auto row = st->step();
                if (!row) return fail("查找识别成果归属交接目标失败: " + row.error().text());
                if (!*row) break;
                pairs.emplace_back(st->column_text(0), st->column_text(1));
            }
        }
        std::set<std::string> handled;
        for (const auto& [artifact, version] : pairs) {
            // Only the first row of each artifact is tried. From (A, v1), (A, v2), (B, v3) the
            // calls are A to v1 and B to v3.
            if (!handled.insert(artifact).second) continue;
            if (auto handed = materials::transfer_ocr_artifact_ownership(conn, ds, artifact, version); !handed)
                return fail(handed.error());
        }
        // The same condition is counted again after the handovers. An artifact whose content
        // version now lies with another case no longer matches, so what is left is what couldn't
        // be handed over.
        int64_t reused = 0;
        {
            auto st = conn.query("SELECT count(*)" + std::string(kReusedElsewhere), ds, case_id);
            if (!st) return fail("检查识别成果跨案件复用失败: " + st.error().text());
            if (auto row = st->step_row(); !row) return fail("检查识别成果跨案件复用失败: " + row.error().text());
            reused = st->column_int64(0);
        }
        if (reused > 0) {
            std::vector<std::string> titles;
            std::string cond(kReusedElsewhere);
            // Joined the same way as above, but going on to the other case itself, since the
            // answer names the cases by title.
            cond.insert(cond.find(" WHERE prov."),
                        " JOIN source_views reuse ON reuse.id = prov.source_view_id AND reuse.data_space_id = "
                        "prov.data_space_id JOIN document_links other_link ON other_link.id = reuse.document_link_id "
                        "AND other_link.data_space_id = reuse.data_space_id JOIN case_files other ON other.id = "
                        "other_link.case_file_id AND other.data_space_id = other_link.data_space_id");
            // Four titles are fetched though at most three are shown; the fourth only tells that
            // there are more.
            auto st = conn.query("SELECT DISTINCT other.title" + cond + " ORDER BY other.title LIMIT 4", ds, case_id);
            if (!st) return fail("读取复用本案识别成果的案件失败: " + st.error().text());
            while (true) {
                auto row = st->step();
                if (!row) return fail("读取复用本案识别成果的案件失败: " + row.error().text());
                if (!*row) break;
                titles.push_back(st->column_text(0));
            }
            std::string list;
            if (!titles.empty()) {
                list = "（";
                for (std::size_t i = 0; i < titles.size() && i < 3; ++i) list += "《" + titles[i] + "》";
                // With two titles both are printed and nothing is added; with four, the first
                // three are printed, followed by this word.
                if (titles.size() == 4) list += "等";
                list += "）";
            }
            // The number counts provenance rows, not cases, so it can be larger than the number of
            // titles listed.
            return PurgeOutcome::blocked("本案的文字识别成果正被其他案件复用" + list + "，共 " + std::to_string(reused) +
                                         " 处。彻底删除本案会让那些案件的识别记录失效，所以这次没有删。如果那些案件本来也要删，"
                                         "可以先把它们彻底删除，再回来删本案；如果它们还在办，请先保留本案。");
        }
    }

    // 8. The sanitized audit residue, when the register asks for it.
    if (disposition == "retain_sanitized_residual") {
        const std::string job = "analysis_job_id IN (SELECT id FROM analysis_jobs WHERE data_space_id = ?1 AND "
                                "owner_kind = 'case_file' AND owner_id = ?2)";
        // Has to be read before the deletions, as it counts the very rows that are about to go.
        // The columns stand in the order of the keys array below, which pairs them by index.
        auto st = conn.query(
            "SELECT (SELECT count(*) FROM analysis_checkpoints WHERE data_space_id = ?1 AND " + job +
                "), (SELECT count(*) FROM analysis_job_assistant_sessions WHERE data_space_id = ?1 AND " + job +
                "), (SELECT count(*) FROM analysis_job_failures WHERE data_space_id = ?1 AND " + job +
                "), (SELECT count(*) FROM domain_audit_events WHERE data_space_id = ?1 AND case_file_id = ?2), "
                "(SELECT count(*) FROM domain_operations WHERE data_space_id = ?1 AND case_file_id = ?2), "
                "(SELECT count(*) FROM source_view_revisions WHERE data_space_id = ?1 AND case_file_id = ?2)",
            ds, case_id);
        if (!st) return step_error("count_audit_residual", st.error(), "读取审计残根范围失败");
        if (auto row = st->step_row(); !row) return step_error("count_audit_residual", row.error(), "读取审计残根范围失败");
        core::Json counts = core::Json::object();
        const char* keys[] = {"analysis_checkpoints", "analysis_job_assistant_sessions", "analysis_job_failures",
                              "domain_audit_events",  "domain_operations",               "source_view_revisions"};
        for (int i = 0; i < 6; ++i) counts[keys[i]] = st->column_int64(i);
        st->reset();
        // The row keeps the data space, the policy version and the six counts, but neither the
        // case id nor the principal, so it doesn't point back to the deleted case.
        if (auto inserted = conn.execute("INSERT INTO case_purge_audit_residuals (residual_id, data_space_id, "
                                         "policy_version, audit_disposition, source_table_counts_json, created_at) "
                                         "VALUES (?1, ?2, ?3, 'retain_sanitized_residual', ?4, ?5)",
                                         core::new_uuid_v4(), ds, policy_version, counts.dump(), core::now_rfc3339());
            !inserted)
            return step_error("insert_audit_residual", inserted.error(), "写入审计残根登记失败");
    }

    // 9. The court-delivery files of the case's workspaces, moved aside.
    {
        struct Row {
            std::string id, canonical_path;
            std::optional<std::string> derived_text_ref;
        };
        std::vector<Row> rows;
        {
            // The order by rowid makes it predictable which attachment is taken as owner when
            // several name the same file.
            auto st = conn.query("SELECT att.id, att.canonical_path, att.derived_text_ref FROM workspace_attachments att "
                                 "JOIN workbench_workspaces ws ON ws.id = att.workspace_id AND ws.data_space_id = "
                                 "att.data_space_id WHERE att.data_space_id = ?1 AND att.origin_kind = "
                                 "'court_delivery' AND ws.case_id = ?2 ORDER BY att.rowid",
                                 ds, case_id);
            if (!st) return step_error("read_court_delivery_scope", st.error(), "读取法院受管附件清理范围失败");
            while (true) {
                auto row = st->step();
                if (!row) return step_error("read_court_delivery_scope", row.error(), "读取法院受管附件清理范围失败");
                if (!*row) break;
                rows.push_back({st->column_text(0), st->column_text(1), st->column_optional_text(2)});
            }
        }
        // Without court-delivery rows the data root isn't needed at all, and staged stays empty.
        if (!rows.empty()) {
            const fs::path data_root = QM_TRY(require_appdata_root(root));
            bool inbox = false, views = false;
            for (auto [folder, present, message] :
                 {std::tuple<std::string_view, bool*, const char*>{kCourtDeliveryFolder, &inbox,
                                                                   "法院受管附件根不可校验，拒绝彻底删除"},
                  {kSourceViewsFolder, &views, "附件派生文本根不可校验，拒绝彻底删除"}}) {
                // A missing folder isn't an error yet: its flag stays false, and only a row that
                // needs the folder fails below. A folder that exists but doesn't resolve ends the
                // purge at once.
                if (!exists_no_follow(data_root / std::string(folder))) continue;
                if (!resolve_managed_folder(data_root, folder)) return fail(message);
                *present = true;
            }
            std::vector<CourtFile> files;
            for (const Row& r : rows) {
                if (!inbox) return fail("法院受管附件根缺失，拒绝彻底删除");
                // Two levels of result: an error refuses the whole purge, while an empty optional
                // means that there is no file to move for this row, and the loop goes on.
                auto own = resolve_court_managed_file(r.canonical_path, data_root, kCourtDeliveryFolder);
                if (!own) return fail(own.error());
                if (*own) files.push_back({**own, r.id});
                if (r.derived_text_ref) {
                    // The reference is tested before it is joined to the source views folder, so
                    // one that leads out of it never reaches the lookup.
                    if (!is_safe_relative(*r.derived_text_ref)) return fail("法院附件派生文本引用越界，拒绝彻底删除");
                    if (!views) return fail("附件派生文本根缺失，拒绝彻底删除");
                    auto text = resolve_court_managed_file(data_root / std::string(kSourceViewsFolder) /
                                                               *r.derived_text_ref,
                                                           data_root, kSourceViewsFolder);
                    if (!text) return fail(text.error());
                    if (*text) files.push_back({**text, r.id});
                }
            }
            std::vector<fs::path> paths;
            for (const auto& f : files) paths.push_back(f.path);
            // std::unique removes only neighbouring duplicates, so the paths must be sorted first:
            // p, q, p becomes p, p, q and then p, q. Without this the same file would be requested
            // twice, and the second move would find it gone.
            sort_paths(paths);
            paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
            std::vector<StagingRequest> requests;
            for (const auto& p : paths) {
                // Takes the first entry with this path. If the attachments in rows 4 and 9 share a
                // file, it is staged once, under the one in row 4.
                const auto owner = std::find_if(files.begin(), files.end(), [&](const CourtFile& f) { return f.path == p; });
                requests.push_back({p, StagedRowTable::WorkspaceAttachment, owner->attachment_id});
            }
            auto moved = stage_managed_files(data_root, requests);
            if (!moved) {
                // An error number of 0 marks a failure that didn't come from the operating system,
                // so there is no system text to add to the message.
                if (moved.error().error_number == 0) return fail("法院受管附件缺少父目录");
                return fail("暂存法院受管附件失败，彻底删除已取消：" + os_error_text(moved.error().error_number) +
                            file_in_use_hint(moved.error().error_number));
            }
            // From here on, leaving the function early also has to bring the files back, and the
            // staged object does that when it is destroyed.
            staged.emplace(std::move(*moved));
        }
    }
    // Called whenever it is set, also when there was nothing to stage. At this point files may
    // have moved, but none of the case's rows have been deleted.
    if (hooks.after_staging) hooks.after_staging();

    // 10. The workbench subjects.
    if (auto d = delete_workbench_satellite_rows(conn, auth); !d) {
        log_line("detail=" + d.error());
        return fail("案件工作台彻底删除失败，事务已回滚");
    }
    // Like the satellite rows before it, this gets only the authorization id and no case id, so it
    // depends on the scope frozen in step 6. Both calls come before foreign-key checks are
    // deferred.
    if (auto d = delete_case_workbench_rows(conn, auth); !d) {
        log_line("detail=" + d.error());
        return fail("案件工作台彻底删除失败，事务已回滚");
    }

    // 11. The case's own rows, the case row last.
    if (auto deferred = conn.exec("PRAGMA defer_foreign_keys = ON"); !deferred) {
        log_line("detail=无法延期案件外键检查:" + deferred.error().text());
        return fail("案件彻底删除失败，事务已回滚");
    }
    // With the checks deferred, SQLite tests foreign keys at the commit instead of after each
    // statement, so rows that refer to each other can go one after the other. The setting ends
    // with the transaction.
    for (std::string_view sql : CASE_PURGE_DELETE_STATEMENTS) {
        auto run = [&]() -> db::DbResult<int64_t> {
            auto st = QM_TRY(conn.prepare(sql));
            // Counts the question marks in the text, so the list must use one mark per value with
            // the case id last. Three marks are bound as data space, data space, case. A number
            // used twice, or a question mark inside a literal, would upset the count.
            const auto marks = static_cast<int>(std::count(sql.begin(), sql.end(), '?'));
            for (int i = 1; i < marks; ++i) QM_TRY(st.bind(i, ds));
            QM_TRY(st.bind(marks, case_id));
            return st.run();
        };
        if (auto done = run(); !done) {
            log_line("detail=案件彻底删除失败:" + std::string(sql) + ":" + done.error().text());
            return fail("案件彻底删除失败，事务已回滚");
        }
    }

    // 12. Nothing of the case may be left.
    {
        // The text doesn't depend on the case, so it is built once and kept for later purges; the
        // ids are bound on each run.
        static const std::string query = orphan_query();
        auto read = [&]() -> db::DbResult<CasePurgeOrphanCounts> {
            auto st = QM_TRY(conn.prepare(query));
            QM_TRY(st.bind(1, auth));
            QM_TRY(st.bind(2, ds));
            QM_TRY(st.bind(3, case_id));
            QM_TRY(st.step_row());
            return CasePurgeOrphanCounts{st.column_int64(0), st.column_int64(1), st.column_int64(2),
                                         st.column_int64(3), st.column_int64(4), st.column_int64(5)};
        };
        auto counts = read();
        if (!counts) return step_error("orphan_self_check", counts.error(), "彻底删除后无法执行孤儿自检");
        // Rows left here mean that the delete list missed something. The user learns that nothing
        // was deleted, and the log gets the count of each group.
        if (counts->sum() != 0) {
            log_line("reason_code=orphan_self_check_failed counts=" + counts->debug());
            return fail("彻底删除后发现仍有关联数据残留，已撤销本次删除，什么都没有删掉");
        }
    }

    // 13. The authorization and its scopes go before the commit.
    if (auto d = conn.execute("DELETE FROM case_purge_workbench_scope WHERE authorization_id = ?1", auth); !d)
        return step_error("clear_workbench_scope", d.error(), "清理工作台删除范围失败");
    // The scopes go before the authorization they belong to, and only now, because the orphan
    // query above still read them through ?1.
    if (auto d = conn.execute("DELETE FROM case_purge_task_scope WHERE authorization_id = ?1", auth); !d)
        return step_error("clear_task_scope", d.error(), "清理任务清理范围失败");
    if (auto d = conn.execute("DELETE FROM case_purge_authorizations WHERE authorization_id = ?1 AND data_space_id = ?2 "
                              "AND case_file_id = ?3",
                              auth, ds, case_id);
        !d)
        return step_error("clear_authorization", d.error(), "清理彻底删除授权失败");

    // 14. No foreign key may dangle, this purge's or an older one.
    {
        // Groups the violations by child and parent table, which keeps the log line short however
        // many rows are affected. The map also sorts the pairs.
        std::map<std::string, int64_t> pairs;
        auto read = [&]() -> db::DbResult<void> {
            auto st = QM_TRY(conn.query("SELECT \"table\", parent FROM pragma_foreign_key_check"));
            while (QM_TRY(st.step())) ++pairs[st.column_text(0) + "->" + st.column_optional_text(1).value_or("")];
            return {};
        };
        if (!read()) return fail("彻底删除后无法完成数据完整性检查，已撤销本次删除，什么都没有删掉");
        if (!pairs.empty()) {
            std::string printed = "{";
            // The comma goes in front of each pair but the first, which is known by the string
            // still being just the brace. Two pairs print as {"a->b": 2, "c->d": 1}.
            for (const auto& [key, n] : pairs)
                printed += (printed.size() > 1 ? ", \"" : "\"") + key + "\": " + std::to_string(n);
            printed += "}";
            log_line("step=foreign_key_check reason_code=dangling_foreign_key pairs=" + printed);
            return fail("彻底删除后发现仍有数据互相关联，已撤销本次删除，什么都没有删掉");
        }
    }

    // 15. Commit; 16. then the staged files go.
    if (auto c = txn.commit(); !c) return step_error("commit_tx", c.error(), "提交彻底删除事务失败");
    // Empty when the case had no court-delivery rows. The files go only after the commit, because
    // until then a failure must still be able to put them back.
    if (staged) {
        // A text returned here comes after the database commit: the rows are already gone, and the
        // error concerns the staged files alone.
        if (auto left = staged->commit()) return fail(*left);
    }
    return PurgeOutcome::purged();
}

}  // namespace qm::recycle_bin
