/*
 * Runs purges against a test database and real files below the data root, then checks which rows
 * and files are gone and which are untouched. PurgeTest seeds rows straight into the tables and
 * takes text snapshots of a case, so a refused purge can be compared with the state before it.
 * CourtFilesTest adds attachments on disk, whose files are moved aside during a purge and either
 * removed or put back. For the crash test this binary starts itself again with two environment
 * variables set, and the copy dies in the middle of a purge. Items have to be archived or marked
 * deleted before a purge accepts them, and the revision passed must match the stored one.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/db/db_test_support.h"
#include "app/recycle_bin/case_purge.h"
#include "app/recycle_bin/case_purge_plan.h"
#include "app/recycle_bin/deleted_item_purge.h"
#include "app/recycle_bin/deleted_items_test_support.h"
#include "app/recycle_bin/purge_files.h"

namespace qm::recycle_bin::testing {
namespace {

namespace fs = std::filesystem;
using workbench::WorkspaceScope;

// The crash test sets both variables for its child process. The presence of this one alone
// switches the binary into the child's role.
constexpr const char* kKillDbEnv = "QM_CASE_PURGE_KILL_DB";
constexpr const char* kKillArgsEnv = "QM_CASE_PURGE_KILL_ARGS";  // space,principal,case

// In the child: the purge of the named case at revision 2, killed once its
// court-delivery files are moved aside.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This initializer runs before main, so the child does its purge and ends without reaching the
    // test runner. In an ordinary run the variable is unset and the initializer returns at once.
    const char* path = std::getenv(kKillDbEnv);
    if (!path) return false;
    auto pool = db::testing::open_test_pool(path);
    // The exit codes tell the failures of the child apart: 3 when the database does not open, 4
    // when the purge returns without being killed, 6 when the exec itself fails. The parent prints
    // the raw wait status, so code 3 shows up as 768 on Linux.
    if (!pool) std::_Exit(3);
    const std::string args = std::getenv(kKillArgsEnv);
    // Splits at the first two commas. For "ds,p,c" a is 2 and b is 4, which gives "ds", "p" and
    // "c"; the first two parts must not contain a comma themselves.
    const auto a = args.find(','), b = args.find(',', a + 1);
    CasePurgeHooks hooks;
    // SIGKILL cannot be caught, so no destructor, rollback or file put-back runs in the child.
    // What remains on disk is what a crash at this point leaves.
    hooks.after_staging = [] { ::raise(SIGKILL); };
    (void)purge_case_file(pool->pool(), args.substr(0, a), args.substr(a + 1, b - a - 1), args.substr(b + 1), 2,
                          hooks);
    std::_Exit(4);
}();

constexpr const char* kAt = "2026-01-02T00:00:00+00:00";

// Rows are written directly into the tables, so a test can fill the tables of many features
// without running those features. The values in a Row are pasted into the SQL as they stand: text
// has to go through q() or carry its own quotes, and numbers are written bare.
class PurgeTest : public DeletedItemsFixture {
protected:
    using Row = std::map<std::string, std::string>;  // column -> SQL literal

    // Inserts a row; every NOT NULL column without a default that `row`
    // leaves out gets a plain value of its type.
    void seed(const std::string& table, Row row, bool unguarded = false) {
        auto conn = pool().acquire();
        // A failed ASSERT here leaves only this helper. The test is marked as failed but carries
        // on with its next statement.
        ASSERT_TRUE(conn);
        auto info = (*conn)->query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table);
        ASSERT_TRUE(info) << table;
        while (*info->step()) {
            const std::string name = info->column_text(0), type = info->column_text(1);
            // SQLite does not report a text primary key as NOT NULL unless it is declared so.
            // Without this flag such an id would be skipped below and stored as NULL.
            const bool key = name == "id" && info->column_int64(4) > 0;
            // A value from the caller wins. Otherwise a column is left to the database when it is
            // nullable or has a default, unless it is the id key.
            if (row.contains(name) || (!key && (info->column_int64(2) == 0 || !info->column_is_null(3)))) continue;
            // Name rules come before the type rule, so an integer column whose name ends in _at
            // would get the timestamp text. A plain integer column gets 1, and other columns get
            // their name plus eight random characters, such as title-1a2b3c4d, so that rows do not
            // collide on unique columns.
            if (name == "data_space_id") row[name] = q(ds);
            else if (name.ends_with("_at")) row[name] = q(kAt);
            else if (name == "id") row[name] = q(core::new_uuid_v4());
            else if (name.find("sha256") != std::string::npos || name.ends_with("_digest") || name.ends_with("_hash") ||
                     name.ends_with("_ref"))
                row[name] = q(std::string(64, 'a'));
            else if (name == "cipher") row[name] = "'xchacha20poly1305-v1'";
            else if (name == "nonce") row[name] = q(std::string(24, 'n'));
            else if (type.find("INT") != std::string::npos) row[name] = "1";
            else row[name] = q(name + "-" + core::new_uuid_v4().substr(0, 8));
        }
        // Both lists are built in the same pass over the map, so names and values stay in step:
        // columns "a, b" go with values "1, 2".
        std::string cols, vals;
        for (const auto& [k, v] : row) {
            cols += (cols.empty() ? "" : ", ") + k;
            vals += (vals.empty() ? "" : ", ") + v;
        }
        const std::string sql = "INSERT INTO " + table + " (" + cols + ") VALUES (" + vals + ")";
        // Overwriting conn with an error lets go of the pooled connection before exec_unguarded
        // works on the same database.
        if (unguarded) {
            // A row its own subsystem writes through checks of its own.
            conn = std::unexpected(db::DbError::other("released"));
            db::testing::exec_unguarded(*db_, table, sql);
            return;
        }
        auto done = (*conn)->execute(sql);
        ASSERT_TRUE(done) << table << ": " << done.error().text();
    }

    // The result has two levels. An error carries the text of a failure or of a target that cannot
    // be purged, while a value carries a status such as purged, conflict or blocked, with its
    // reason.
    PurgeResult purge(const std::string& type, const std::string& id, int64_t revision) {
        return purge_deleted_item(pool(), ds, principal, type, id, revision);
    }
    fs::path root() { return *purge_data_root(pool()); }

    // Holds the ids by which a test finds the seeded rows again, both to add sharing between two
    // cases and to look for leftovers once the case itself is gone.
    struct SeededCase {
        std::string id, workspace, document, conversation, session, run, job, task, artifact, link, version, view;
    };
    // An archived case with rows in the tables of many features: domain,
    // workbench and agent runtime, analysis and tasks, materials and
    // recognition, hearings, reminders, work logs.
    SeededCase seeded_case(const std::string& title) {
        // Parents go in before the rows that name them: workspace, conversation, session, then
        // what hangs on the session; likewise document, link, version, view. Keep that order when
        // adding tables, so that references point at existing rows.
        SeededCase s;
        s.id = add_case(title);
        s.workspace = add_workspace(WorkspaceScope::for_case(s.id), title + "工作台");
        s.document = add_document(s.workspace, title + "文稿");
        s.conversation = core::new_uuid_v4();
        seed("workbench_conversations", {{"id", q(s.conversation)}, {"workspace_id", q(s.workspace)}});
        s.session = core::new_uuid_v4();
        seed("agent_sessions", {{"id", q(s.session)}, {"conversation_id", q(s.conversation)}, {"state", "'active'"}});
        seed("workbench_conversation_sessions", {{"conversation_id", q(s.conversation)}, {"session_id", q(s.session)}});
        seed("agent_session_snapshots", {{"session_id", q(s.session)}});
        s.job = add_job(s.id);
        // add_job returns the job's id, and the agent task belonging to it is read back from the
        // job row.
        s.task = text("SELECT agent_task_id FROM analysis_jobs WHERE id = " + q(s.job));
        seed("analysis_job_failures", {{"analysis_job_id", q(s.job)}});
        seed("agent_continuation_queue", {{"task_id", q(s.task)}, {"session_id", q(s.session)}, {"kind", "'follow_up'"},
});
        const std::string file = core::new_uuid_v4();
        // A UUID has 36 characters; without its 4 hyphens 32 hex digits remain, and doubled they
        // make a 64-digit value that differs for each document.
        std::string hex = file;
        std::erase(hex, '-');
        seed("documents", {{"id", q(file)}, {"extracted_text_sha256", q(hex + hex)}});
        s.link = "link-" + core::new_uuid_v4();
        seed("document_links", {{"id", q(s.link)}, {"case_file_id", q(s.id)}, {"document_id", q(file)}});
        s.version = core::new_uuid_v4();
        seed("document_content_versions", {{"id", q(s.version)}, {"document_link_id", q(s.link)},
                                           {"document_id", q(file)},
                                           {"source_sha256", q(std::string(64, 'a'))},
                                           {"verification_state", "'verified'"}});
        s.view = core::new_uuid_v4();
        seed("source_views", {{"id", q(s.view)}, {"document_link_id", q(s.link)}, {"content_version_id", q(s.version)},
                              {"state", "'active'"}, {"quality_state", "'verified'"}, {"activated_at", q(kAt)}});
        s.artifact = core::new_uuid_v4();
        // The artifact has the same source digest as the content versions of all seeded cases. The
        // shared-recognition test depends on this equality: it breaks it to get a block and
        // restores it to get a handover.
        seed("ocr_artifacts", {{"id", q(s.artifact)}, {"content_version_id", q(s.version)},
                               {"source_sha256", q(std::string(64, 'a'))}, {"verification_state", "'verified'"}});
        seed("source_view_provenance",
             {{"source_view_id", q(s.view)}, {"ocr_artifact_id", q(s.artifact)}, {"origin", "'new_ocr'"}});
        const std::string hearing = add_hearing(s.id);
        seed("hearing_state", {{"session_id", q(hearing)}});
        const std::string reminder = core::new_uuid_v4();
        seed("reminders", {{"id", q(reminder)}, {"case_file_id", q(s.id)}});
        seed("reminder_occurrences", {{"reminder_id", q(reminder)}, {"disclosure_level", "'full'"}});
        archive_row(s.id);
        // Fixes the revision at 2 whatever the steps above did to it, so tests can pass 2 as the
        // matching revision and 1 as a stale one.
        exec("UPDATE case_domain_revisions SET current_revision = 2 WHERE case_file_id = " + q(s.id));
        return s;
    }

    // Every table with a case key column, with that column.
    std::vector<std::pair<std::string, std::string>> case_keyed_tables() {
        // The tables are taken from the live schema, so a new table with one of these three
        // columns joins the checks without a change here. A table with two of the columns is
        // listed once for each.
        std::vector<std::pair<std::string, std::string>> out;
        auto conn = pool().acquire();
        auto st = (*conn)->query(
            "SELECT m.name, c.name FROM sqlite_master m JOIN pragma_table_info(m.name) c WHERE m.type = 'table' "
            "AND c.name IN ('case_file_id', 'case_id', 'local_case_id') AND m.name NOT LIKE 'sqlite_%' "
            "ORDER BY m.name");
        while (*st->step()) out.emplace_back(st->column_text(0), st->column_text(1));
        return out;
    }
    // Every row of the case in every case-keyed table, as text.
    std::string rows_of(const std::string& case_id) {
        // Builds one comparable text from the case's rows. Row id order keeps two snapshots of
        // unchanged data identical, and the ∅ mark keeps NULL apart from an empty string. Rows
        // tied to the case only through a session or conversation do not appear here and need
        // counts of their own.
        std::string out;
        for (const auto& [table, column] : case_keyed_tables()) {
            auto conn = pool().acquire();
            // Table and column names cannot be bound as parameters, so they are joined into the
            // text; they come from the schema query above.
            auto st = (*conn)->query("SELECT * FROM \"" + table + "\" WHERE " + column + " = ?1 ORDER BY rowid", case_id);
            if (!st) continue;  // a table without rowid
            while (*st->step()) {
                out += table + ":";
                for (int i = 0; i < st->column_count(); ++i) out += st->column_optional_text(i).value_or("∅") + "|";
                out += "\n";
            }
        }
        return out;
    }
};

TEST_F(PurgeTest, ACasePurgeLeavesNothingOfTheCaseAndTheOtherCaseWhole) {
    const SeededCase a = seeded_case("甲诉乙"), b = seeded_case("丙诉丁");
    const std::string b_before = rows_of(b.id);
    // Without this check, the later expectation that nothing of the case remains would also pass
    // if the seeding had written nothing.
    ASSERT_NE(rows_of(a.id), "");
    EXPECT_EQ(listed(a.id)["canPurge"], true);

    // The case stands at revision 2, so 1 is stale. That is an ordinary conflict answer with a
    // reason, not an error.
    auto stale = purge("case_file", a.id, 1);
    ASSERT_TRUE(stale) << stale.error();
    EXPECT_EQ(purge_outcome_json(*stale).dump(),
              Json({{"status", "conflict"}, {"reason", "对象状态或 revision 已变化，请刷新回收站后重试。"}}).dump());

    // This purge goes through the named command with JSON arguments instead of the purge helper,
    // so the argument names and the answer's form are covered as well.
    const Json done = ok("purge_deleted_item_v5", Json{{"objectType", "case_file"}, {"itemId", a.id},
                                                        {"expectedRevision", 2}});
    EXPECT_EQ(done.dump(), Json({{"status", "purged"}}).dump());
    EXPECT_EQ(rows_of(a.id), "");
    // Rows that hang on a workspace, conversation or session may lack a case column, so they are
    // looked up by their own ids.
    for (const auto& [table, key] : std::vector<std::pair<std::string, std::string>>{
             {"workbench_workspaces", a.workspace}, {"workbench_documents", a.document},
             {"workbench_conversations", a.conversation}, {"agent_sessions", a.session},
             {"analysis_jobs", a.job}, {"agent_tasks", a.task}, {"ocr_artifacts", a.artifact},
             {"source_views", a.view}})
        EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE id = " + q(key)), 0) << table;
    EXPECT_EQ(count("SELECT count(*) FROM agent_session_snapshots WHERE session_id = " + q(a.session)), 0);
    EXPECT_EQ(rows_of(b.id), b_before);
    EXPECT_EQ(count("SELECT count(*) FROM agent_session_snapshots WHERE session_id = " + q(b.session)), 1);
    EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
    // The four counts are added up, and since none can be negative, a sum of 0 proves each table
    // empty. The purge's working rows must not outlive it, and under the register's seeded
    // disposition no audit residual is kept.
    EXPECT_EQ(count("SELECT (SELECT count(*) FROM case_purge_authorizations) + (SELECT count(*) FROM "
                    "case_purge_workbench_scope) + (SELECT count(*) FROM case_purge_task_scope) + (SELECT count(*) "
                    "FROM case_purge_audit_residuals)"),
              0);
    EXPECT_TRUE(listed(a.id).is_null());
    // A second purge finds nothing in the bin.
    EXPECT_EQ(purge("case_file", a.id, 2)->status_text(), "conflict");
}

TEST_F(PurgeTest, AnEmptyCaseRunsEveryStatementAndARetainingRegisterKeepsOnlyCounts) {
    // Pins the size of the delete list: adding or dropping a statement has to be matched here. The
    // case row itself must come last, after the rows that refer to it.
    EXPECT_EQ(CASE_PURGE_DELETE_STATEMENTS.size(), 200u);
    EXPECT_EQ(CASE_PURGE_DELETE_STATEMENTS.back(), "DELETE FROM case_files WHERE data_space_id = ? AND id = ?");
    const std::string c = add_case("空案");
    archive_row(c);
    exec("UPDATE case_purge_policies SET audit_disposition = 'retain_sanitized_residual'");
    // Both counts have to be taken before the purge, because the rows they count go with the case.
    const int64_t operations = count("SELECT count(*) FROM domain_operations WHERE case_file_id = " + q(c));
    const int64_t audit = count("SELECT count(*) FROM domain_audit_events WHERE case_file_id = " + q(c));
    auto done = purge("case_file", c, revision(c));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status_text(), "purged");
    // The text is compared exactly, with keys in alphabetical order and no spaces. With 2
    // operations and 1 audit event it would hold "domain_audit_events":1 and
    // "domain_operations":2, and the other four counts are 0 for a case without analysis.
    EXPECT_EQ(text("SELECT source_table_counts_json FROM case_purge_audit_residuals"),
              "{\"analysis_checkpoints\":0,\"analysis_job_assistant_sessions\":0,\"analysis_job_failures\":0,"
              "\"domain_audit_events\":" +
                  std::to_string(audit) + ",\"domain_operations\":" + std::to_string(operations) +
                  ",\"source_view_revisions\":0}");
}

TEST_F(PurgeTest, TheRegisterAndTheTargetDecideFirst) {
    const std::string c = add_case("甲");
    // The case is not archived yet, so it is not in the bin and the purge answers with a conflict.
    auto active = purge("case_file", c, 1);
    EXPECT_EQ(active->status_text(), "conflict");
    archive_row(c);
    exec("UPDATE case_purge_policies SET audit_disposition = 'export_then_delete'");
    EXPECT_EQ(purge("case_file", c, 1)->reason, "彻底删除：待作者确认审计处置");
    exec("DELETE FROM case_purge_policies");
    EXPECT_EQ(purge("case_file", c, 1)->reason, "彻底删除登记缺失，当前不可执行。");
    // After three refused purges the case row must still be there.
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE id = " + q(c)), 1);
}

TEST_F(PurgeTest, SharedDataBlocksThePurgeAndNothingIsDeleted) {
    const SeededCase a = seeded_case("甲诉乙"), b = seeded_case("丙诉丁");
    const std::string before = rows_of(a.id);
    // Expects a blocked status with the given start of the reason and an unchanged snapshot. The
    // callers add one sharing row, run this and take the row out again, so the next reason is met
    // on its own.
    auto blocked = [&](const std::string& reason_start) {
        auto r = purge("case_file", a.id, 2);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status_text(), "blocked");
        EXPECT_TRUE(r->reason.starts_with(reason_start)) << r->reason;
        EXPECT_EQ(rows_of(a.id), before);
    };

    // A session also bound to another workspace's conversation.
    seed("workbench_conversation_sessions",
         {{"conversation_id", q(b.conversation)}, {"session_id", q(a.session)}, {"attach_order", "2"}});
    blocked("该案件工作台与其他工作台共享 AI 会话");
    exec("DELETE FROM workbench_conversation_sessions WHERE conversation_id = " + q(b.conversation) +
         " AND session_id = " + q(a.session));

    // A document another case's analysis uses.
    seed("material_workspace_documents", {{"analysis_job_id", q(b.job)}, {"source_view_id", q(b.view)},
                                          {"document_id", q(a.document)}});
    blocked("该案件工作台文稿仍被其他案件或独立分析引用");
    exec("DELETE FROM material_workspace_documents WHERE document_id = " + q(a.document));

    // A recognition result another case reuses: blocked while the digests
    // differ, and named by that case's title.
    const std::string reuse = core::new_uuid_v4();
    // The view belongs to the second case, but its provenance below names the first case's
    // artifact. That single row is the one place the expected reason counts.
    seed("source_views", {{"id", q(reuse)}, {"document_link_id", q(b.link)}, {"content_version_id", q(b.version)},
                          {"state", "'retired'"}, {"quality_state", "'verified'"}, {"retired_at", q(kAt)}});
    seed("source_view_provenance",
         {{"source_view_id", q(reuse)}, {"ocr_artifact_id", q(a.artifact)}, {"origin", "'reused_ocr'"}});
    db::testing::exec_unguarded(*db_, "document_content_versions",
                                "UPDATE document_content_versions SET source_sha256 = '" + std::string(64, 'b') +
                                    "' WHERE id = " + q(b.version));
    {
        auto r = purge("case_file", a.id, 2);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->reason,
                  "本案的文字识别成果正被其他案件复用（《丙诉丁》），共 1 处。彻底删除本案会让那些案件的识别记录失效，所以这次没有删。"
                  "如果那些案件本来也要删，可以先把它们彻底删除，再回来删本案；如果它们还在办，请先保留本案。");
        EXPECT_EQ(rows_of(a.id), before);
    }
    // Same digest: handed over to the other case, and the purge goes on.
    db::testing::exec_unguarded(*db_, "document_content_versions",
                                "UPDATE document_content_versions SET source_sha256 = '" + std::string(64, 'a') +
                                    "' WHERE id = " + q(b.version));
    auto done = purge("case_file", a.id, 2);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status_text(), "purged");
    // The artifact survives the purge of its first case because it now hangs on the other case's
    // content version.
    EXPECT_EQ(text("SELECT content_version_id FROM ocr_artifacts WHERE id = " + q(a.artifact)), b.version);
    EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

TEST_F(PurgeTest, NoDeleteOutsideAPurgePassesAGuard) {
    const SeededCase a = seeded_case("甲诉乙");
    struct Guard {
        std::string path, sql, text;
    };
    // These are plain deletes outside a purge, and each has to fail with the guard's own text, so
    // an unrelated error does not pass. The first field only labels a failure.
    for (const Guard& g : {
             Guard{"C1", "DELETE FROM domain_operations WHERE case_file_id = " + q(a.id),
                   "domain_operations is append-only outside governed purge"},
             Guard{"C2", "DELETE FROM analysis_job_failures WHERE analysis_job_id = " + q(a.job),
                   "analysis job failures are append-only outside governed purge"},
             Guard{"S1", "DELETE FROM agent_session_snapshots WHERE session_id = " + q(a.session),
                   "agent session snapshots are append-only outside governed purge"},
             Guard{"M6", "DELETE FROM agent_continuation_queue WHERE task_id = " + q(a.task),
                   "agent continuation queue is durable outside governed purge"},
         }) {
        auto conn = pool().acquire();
        auto done = (*conn)->execute(g.sql);
        ASSERT_FALSE(done) << g.path;
        EXPECT_NE(done.error().text().find(g.text), std::string::npos) << g.path << ": " << done.error().text();
    }
    // A scope row outside the authorized subject, and any change of one.
    auto conn = pool().acquire();
    auto txn = db::begin_immediate_transaction(pool());
    ASSERT_TRUE(txn);
    // The authorization covers one document, whose id goes into case_file_id although the subject
    // is not a case. The scope row that follows names the workspace instead, which is what the
    // guard must refuse.
    ASSERT_TRUE(txn->conn().execute("INSERT INTO case_purge_authorizations (authorization_id, data_space_id, "
                                    "case_file_id, policy_version, principal_id, created_at, subject_kind) VALUES "
                                    "('auth', ?1, ?2, 1, ?3, ?4, 'workbench_document')",
                                    ds, a.document, principal, kAt));
    auto crossed = txn->conn().execute("INSERT INTO case_purge_workbench_scope (authorization_id, data_space_id, "
                                       "subject_kind, subject_id) VALUES ('auth', ?1, 'workspace', ?2)",
                                       ds, a.workspace);
    ASSERT_FALSE(crossed);
    EXPECT_NE(crossed.error().text().find("case purge workbench scope crosses authorized purge subject"),
              std::string::npos);
}

TEST_F(PurgeTest, StandaloneWorkspacesAndDocumentsGoAloneCaseOnesWithTheirCase) {
    const std::string c = add_case("甲");
    const std::string case_ws = add_workspace(WorkspaceScope::for_case(c));
    const std::string case_doc = add_document(case_ws);
    archive_workbench("workbench_documents", case_doc, kAt);
    archive_workbench("workbench_workspaces", case_ws, kAt);
    // The revision is the current one, so the refusal comes from the workspace's scope. The text
    // is the same one the list shows as its purge reason.
    EXPECT_EQ(purge("workbench_workspace", case_ws, 2)->reason,
              "案件工作台会随案件一起彻底删除，不单独删除。请在回收站中彻底删除对应案件。");
    EXPECT_EQ(purge("workbench_document", case_doc, 2)->reason, "案件内的文稿随案件一起彻底删除，不单独删除。");

    const std::string ws = add_workspace(WorkspaceScope{}, "独立台");
    const std::string kept = add_document(ws, "留下"), gone = add_document(ws, "删掉");
    archive_workbench("workbench_documents", gone, kAt);
    // The row names a job and a view that do not exist, since only its reference to the document
    // matters; it is therefore written through the unguarded helper.
    db::testing::exec_unguarded(*db_, "",
                                "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, "
                                "source_view_id, document_id, source_sha256, created_at, updated_at) VALUES (" + q(ds) +
                                    ", 'job', 'view', " + q(gone) + ", '" + std::string(64, 'a') + "', " + q(kAt) +
                                    ", " + q(kAt) + ")");
    EXPECT_EQ(purge("workbench_document", gone, 2)->status_text(), "blocked");
    exec("DELETE FROM material_workspace_documents WHERE document_id = " + q(gone));
    // The blocking row is already gone, so the conflict comes from the stale revision alone.
    EXPECT_EQ(purge("workbench_document", gone, 1)->status_text(), "conflict");
    auto doc = purge("workbench_document", gone, 2);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->status_text(), "purged");
    EXPECT_EQ(count("SELECT count(*) FROM workbench_documents WHERE id = " + q(kept)), 1);
    // Purging a standalone document a second time is an error, whereas a second purge of a case
    // answers with a conflict.
    EXPECT_EQ(purge("workbench_document", gone, 2).error(), "彻底删除对象不存在或不属于当前 DataSpace");

    // The workspace with its remaining document, conversation and session.
    const std::string conversation = core::new_uuid_v4(), session = core::new_uuid_v4();
    seed("workbench_conversations", {{"id", q(conversation)}, {"workspace_id", q(ws)}});
    seed("agent_sessions", {{"id", q(session)}, {"conversation_id", q(conversation)}, {"state", "'active'"}});
    seed("agent_session_snapshots", {{"session_id", q(session)}});
    archive_workbench("workbench_workspaces", ws, kAt);
    EXPECT_EQ(purge("workbench_workspace", ws, 1)->status_text(), "conflict");
    auto done = purge("workbench_workspace", ws, 2);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status_text(), "purged");
    EXPECT_EQ(count("SELECT (SELECT count(*) FROM workbench_workspaces WHERE id = " + q(ws) +
                    ") + (SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(ws) +
                    ") + (SELECT count(*) FROM agent_session_snapshots WHERE session_id = " + q(session) + ")"),
              0);
    // The case's archived workspace must survive the purge of the standalone one.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE id = " + q(case_ws)), 1);
    EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
}

TEST_F(PurgeTest, AContractReviewGoesWithItsManagedCopy) {
    const std::string r = add_contract_review("租赁合同");
    // A managed copy lives in a folder named after its record, and the purge takes the whole
    // folder, not just the file.
    const fs::path folder = root() / "contract-review-records" / r;
    fs::create_directories(folder);
    std::ofstream(folder / "copy.docx") << "合同";
    exec("UPDATE contract_review_records SET deleted_at = " + q(kAt) + ", managed_copy_path = " +
         q((folder / "copy.docx").string()) + " WHERE id = " + q(r));
    // Marking the record deleted by a direct update leaves its revision at 1, so here 2 is the
    // wrong number and 1 the right one.
    EXPECT_EQ(purge("contract_review_record", r, 2)->status_text(), "conflict");
    auto done = purge("contract_review_record", r, 1);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status_text(), "purged");
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(count("SELECT count(*) FROM contract_review_records WHERE id = " + q(r)), 0);

    // A copy outside its folder refuses and keeps the record.
    const std::string outside = add_contract_review("买卖合同");
    // The file lies below the data root but not in the record's own folder, and that is enough for
    // a refusal.
    std::ofstream(root() / "elsewhere.docx") << "x";
    exec("UPDATE contract_review_records SET deleted_at = " + q(kAt) + ", managed_copy_path = " +
         q((root() / "elsewhere.docx").string()) + " WHERE id = " + q(outside));
    EXPECT_EQ(purge("contract_review_record", outside, 1).error(), "受管合同副本路径越出 AppData，拒绝彻底删除");
    EXPECT_EQ(count("SELECT count(*) FROM contract_review_records WHERE id = " + q(outside)), 1);
}

// Before a contract review is purged, orphan copy folders that have been
// idle for ten minutes go too; a young one (an insert still under way) stays.
TEST_F(PurgeTest, AContractReviewPurgeSweepsIdleOrphanCopies) {
    const std::string r = add_contract_review("租赁合同");
    exec("UPDATE contract_review_records SET deleted_at = " + q(kAt) + " WHERE id = " + q(r));
    // The folder names have the 36 characters of a UUID but match no record, which makes both
    // folders orphans.
    const fs::path idle = root() / "contract-review-records" / std::string(36, 'a');
    const fs::path young = root() / "contract-review-records" / std::string(36, 'b');
    for (const auto& folder : {idle, young}) {
        fs::create_directories(folder);
        std::ofstream(folder / "copy.docx") << "x";
    }
    // The time is set after the file is written, because creating a file inside a folder renews
    // the folder's own time. One hour is well past the ten minutes, while the other folder keeps
    // its fresh time.
    fs::last_write_time(idle, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto done = purge("contract_review_record", r, 1);
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(fs::exists(idle));
    EXPECT_TRUE(fs::exists(young));
}

// Adds real files for a case's attachments, so tests can follow them through being moved aside,
// removed and put back.
class CourtFilesTest : public PurgeTest {
protected:
    // A court-delivery attachment of the case's workspace with its file and
    // derived text.
    std::pair<fs::path, fs::path> court_delivery(const SeededCase& c, const std::string& name) {
        const fs::path inbox = root() / "court-delivery-inbox" / c.id, views = root() / "source-views" / "derived";
        fs::create_directories(inbox);
        fs::create_directories(views);
        std::ofstream(inbox / name) << "判决书";
        std::ofstream(views / (name + ".md")) << "判决书文字";
        // canonical_path is the full path, while derived_text_ref is relative to the source-views
        // folder: derived/x.pdf.md stands for source-views/derived/x.pdf.md. The two digests are
        // filler and do not match the files' contents.
        seed("workspace_attachments",
             {{"workspace_id", q(c.workspace)}, {"canonical_path", q((inbox / name).string())},
              {"origin_kind", "'court_delivery'"}, {"access_state", "'accessible'"}, {"extraction_status", "'ready'"},
              {"derived_text_ref", q("derived/" + name + ".md")}, {"derived_text_sha256", q(std::string(64, 'c'))},
              {"source_sha256", q(std::string(64, 'd'))}},
             true);
        return {inbox / name, views / (name + ".md")};
    }
    std::vector<std::string> staging_names() {
        // Searches the whole data root for names with the staging prefix. An empty list means that
        // no file was left aside after a purge ended.
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root()))
            if (e.path().filename().string().starts_with(".quillmark-purge-")) out.push_back(e.path().string());
        return out;
    }
};

TEST_F(CourtFilesTest, CourtFilesGoAfterTheCommitAndComeBackOnARefusal) {
    const SeededCase a = seeded_case("甲诉乙"), b = seeded_case("丙诉丁");
    const auto [file, derived] = court_delivery(a, "判决书.pdf");
    // Refused after staging: the files are back under their own names.
    seed("workbench_conversation_sessions",
         {{"conversation_id", q(b.conversation)}, {"session_id", q(a.session)}, {"attach_order", "2"}});
    // The shared session blocks the purge, and the attachment must be back in place afterwards.
    auto refused = purge("case_file", a.id, 2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status_text(), "blocked");
    EXPECT_TRUE(fs::exists(file));
    exec("DELETE FROM workbench_conversation_sessions WHERE conversation_id = " + q(b.conversation) +
         " AND session_id = " + q(a.session));

    // A row the deletions leave behind fails the self-check after staging.
    exec("CREATE TRIGGER keep_the_job BEFORE DELETE ON analysis_jobs WHEN OLD.id = " + q(a.job) +
         " BEGIN SELECT RAISE(IGNORE); END");
    // RAISE(IGNORE) makes SQLite skip that one row without an error, so the delete appears to
    // succeed while the job stays. Only the check after the deletions can notice it, and the rows
    // and files must then be restored.
    EXPECT_EQ(purge("case_file", a.id, 2).error(), "彻底删除后发现仍有关联数据残留，已撤销本次删除，什么都没有删掉");
    EXPECT_TRUE(fs::exists(file) && fs::exists(derived));
    EXPECT_EQ(staging_names(), std::vector<std::string>{});
    // With the trigger still there, the purge below would fail the same check again.
    exec("DROP TRIGGER keep_the_job");

    auto done = purge("case_file", a.id, 2);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status_text(), "purged");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(derived));
    EXPECT_EQ(staging_names(), std::vector<std::string>{});
    // The staging journal goes too, so a later start finds nothing to replay.
    EXPECT_FALSE(fs::exists(root() / std::string(kStagingJournalName)));
}

TEST_F(CourtFilesTest, AFileOutsideItsFolderOrBehindALinkRefuses) {
    const SeededCase a = seeded_case("甲诉乙");
    const auto [file, derived] = court_delivery(a, "裁定书.pdf");
    (void)derived;
    qm::testing::TempDir outside;
    std::ofstream(outside.path() / "x.pdf") << "x";
    // The regular file has to go first, since a symlink cannot be created over an existing name.
    // The stored path still looks as if it lay inside the managed folder, but it leads to a
    // directory outside the data root.
    fs::remove(file);
    fs::create_symlink(outside.path() / "x.pdf", file);
    EXPECT_EQ(purge("case_file", a.id, 2).error(), "法院受管附件路径越出 AppData，拒绝彻底删除");
    // Removes the link and not its target, so the attachment row now names a file that does not
    // exist.
    fs::remove(file);
    // A missing file is passed over.
    auto done = purge("case_file", a.id, 2);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status_text(), "purged");

    // The hint is given for a busy file, where closing another program may help, and is empty for
    // a missing one.
    EXPECT_EQ(file_in_use_hint(EBUSY), "（该文件可能正被其他程序打开，请关闭 Word / PDF 阅读器等后重试）");
    EXPECT_EQ(file_in_use_hint(ENOENT), "");
    EXPECT_FALSE(resolve_managed_folder(root(), "../x"));
}

TEST_F(CourtFilesTest, AKilledPurgeLeavesTheCaseInTheBinWithEveryRowAndFile) {
    const SeededCase a = seeded_case("甲诉乙");
    const auto [file, derived] = court_delivery(a, "判决书.pdf");
    const std::string before = rows_of(a.id);
    const fs::path db_path = db::testing::fresh_layout(dir_).database_path;
    const pid_t pid = ::fork();
    // The child replaces itself with a fresh copy of this binary, so it does not go on using the
    // database connections inherited through fork. The list-tests flag is a fallback: if the
    // start-up code did not take over, the copy would list the tests and exit instead of running
    // the suite again.
    if (pid == 0) {
        ::setenv(kKillDbEnv, db_path.c_str(), 1);
        ::setenv(kKillArgsEnv, (ds + "," + principal + "," + a.id).c_str(), 1);
        ::execl("/proc/self/exe", "case-purge-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_FALSE(fs::exists(file));  // it died with the files aside
    // One entry is the attachment and the other its derived text.
    EXPECT_EQ(staging_names().size(), 2u);

    // As after a restart: the journal is replayed at start-up.
    db_.reset();
    // The old database object is dropped before the file is opened again, as in a new process. The
    // killed purge had not committed, so SQLite discards its changes.
    auto reopened = db::testing::open_test_pool(db_path);
    ASSERT_TRUE(reopened);
    // pool() and the helpers built on it work through db_, so the reopened database has to take
    // its place before the replay and the checks below.
    db_ = std::make_shared<db::V5Database>(std::move(*reopened));
    auto replayed = replay_purge_staging_journal(pool(), root());
    ASSERT_TRUE(replayed) << replayed.error();
    // The replay reports how many files it put back, here the attachment and its derived text.
    EXPECT_EQ(*replayed, 2);
    EXPECT_TRUE(fs::exists(file) && fs::exists(derived));
    EXPECT_EQ(staging_names(), std::vector<std::string>{});
    // Rows and files must agree again: the snapshot matches the one taken before the fork, and the
    // case is still listed in the bin.
    EXPECT_EQ(rows_of(a.id), before);
    EXPECT_FALSE(listed(a.id).is_null());
}

}  // namespace
}  // namespace qm::recycle_bin::testing
