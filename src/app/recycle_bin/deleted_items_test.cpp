/*
 * Drives the recycle bin through listing, archiving, restoring and purging, and checks both the
 * answers and the rows left in the database. Tests seed cases, workspaces, documents, hearings and
 * reviews through fixture helpers, with raw SQL where a state must be forced. Listing, archiving
 * and restoring are checked through JSON answers, while the purge tests call the purge function
 * directly. A revision number ties the steps together: restore and purge take the number the
 * caller last saw and answer with a conflict when it is stale. Parents matter too, since an item
 * inside a binned case or workspace cannot come back before its parent.
 */
#include <gtest/gtest.h>

#include <map>

#include "case/analysis_jobs/job_cancel_request.h"
#include "app/recycle_bin/deleted_item_purge.h"
#include "app/recycle_bin/deleted_items_test_support.h"

namespace qm::recycle_bin::testing {
namespace {

using workbench::WorkspaceScope;

class DeletedItemsListTest : public DeletedItemsFixture {};

// Archive times rise by one day per item, from 1 March for the litigation case to 9 March for the
// contract review, so the expected order is simply those dates read backwards.
TEST_F(DeletedItemsListTest, ListsEveryKindNewestFirstWithLabelsAndPurgeRules) {
    EXPECT_EQ(ok("list_deleted_items_v5"), Json::array());

    const std::string litigation = add_case("甲诉乙");
    archive_row(litigation, "2026-03-01T00:00:00+00:00");
    const std::string diligence = add_matter("尽调甲", "diligence");
    archive_row(diligence, "2026-03-02T00:00:00+00:00");
    const std::string no_revision = add_matter("无版本", "consultation");
    // Removing the revision row leaves a case that has no number of its own. The list must still
    // show it, with revision 1.
    exec("DELETE FROM case_domain_revisions WHERE case_file_id = " + q(no_revision));
    archive_row(no_revision, "2026-03-03T00:00:00+00:00");

    const std::string active_case = add_case("丙诉丁");
    const std::string hearing = add_hearing(active_case);
    exec("UPDATE hearing_sessions SET deleted_at = '2026-03-04T00:00:00+00:00' WHERE id = " + q(hearing));
    const std::string standalone = add_workspace(WorkspaceScope{}, "独立台");
    const std::string standalone_doc = add_document(standalone, "独立文稿");
    archive_workbench("workbench_documents", standalone_doc, "2026-03-05T00:00:00+00:00");
    archive_workbench("workbench_workspaces", standalone, "2026-03-06T00:00:00+00:00");
    const std::string case_ws = add_workspace(WorkspaceScope::for_case(active_case), "案件台");
    const std::string case_doc = add_document(case_ws, "案件文稿");
    archive_workbench("workbench_documents", case_doc, "2026-03-07T00:00:00+00:00");
    archive_workbench("workbench_workspaces", case_ws, "2026-03-08T00:00:00+00:00");
    const std::string review = add_contract_review("租赁合同");
    exec("UPDATE contract_review_records SET deleted_at = '2026-03-09T00:00:00+00:00' WHERE id = " + q(review));
    // A contract-task workspace and its document never appear.
    const std::string task_ws = add_workspace(WorkspaceScope{}, "合同任务");
    const std::string task_doc = add_document(task_ws);
    exec("INSERT INTO contract_task_workspaces (workspace_id, data_space_id, created_at) VALUES (" + q(task_ws) +
         ", " + q(ds) + ", '2026-01-01T00:00:00+00:00')");
    // These carry the latest date of all, so if either leaked into the list it would sit at the
    // top and push the count past nine.
    archive_workbench("workbench_documents", task_doc, "2026-03-10T00:00:00+00:00");
    archive_workbench("workbench_workspaces", task_ws, "2026-03-10T00:00:00+00:00");

    const Json items = ok("list_deleted_items_v5");
    // Fatal on purpose: the checks below index up to items[7], which needs the full list.
    ASSERT_EQ(items.size(), 9u) << items.dump();
    std::vector<std::string> order;
    for (const auto& i : items) order.push_back(i["id"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{review, case_ws, case_doc, standalone, standalone_doc, hearing,
                                               no_revision, diligence, litigation}));
    // Every key, in order, nulls written.
    EXPECT_EQ(items[0].dump(),
              Json({{"id", review}, {"objectType", "contract_review_record"}, {"title", "租赁合同"},
                    {"scopeLabel", "合同审查历史"}, {"deletedAt", "2026-03-09T00:00:00+00:00"}, {"revision", 1},
                    {"canPurge", true}, {"purgeReason", nullptr}})
                  .dump());
    // Indices follow the order just checked: 1 is the case workspace, 2 its document, 3 the
    // standalone workspace, 4 its document, 5 the hearing, 6 the case without a revision row and 7
    // the diligence project. A case document is labelled with its workspace's title, a hearing
    // with its case's title.
    EXPECT_EQ(items[1]["scopeLabel"], "案件工作台");
    EXPECT_EQ(items[1]["purgeReason"], "案件工作台会随案件一起彻底删除，不单独删除。请在回收站中彻底删除对应案件。");
    EXPECT_EQ(items[2]["scopeLabel"], "案件台");
    EXPECT_EQ(items[2]["purgeReason"], "案件内的文稿随案件一起彻底删除，不单独删除。");
    EXPECT_EQ(items[3]["scopeLabel"], "独立工作");
    EXPECT_EQ(items[3]["canPurge"], true);
    EXPECT_EQ(items[4]["canPurge"], true);
    EXPECT_EQ(items[5]["scopeLabel"], "庭审开庭 · 丙诉丁");
    EXPECT_EQ(items[6]["revision"], 1);
    EXPECT_EQ(items[6]["scopeLabel"], "案件");
    EXPECT_EQ(items[7]["scopeLabel"], "尽调项目");
    EXPECT_EQ(items[7]["canPurge"], true);  // the seeded register allows it

    // The hearing session hides while its case is in the bin.
    archive_row(active_case, "2026-03-11T00:00:00+00:00");
    EXPECT_TRUE(listed(hearing).is_null());
}

// The case is archived once and listed again after every register change, so the purge verdict has
// to be worked out at listing time rather than stored when the case entered the bin.
TEST_F(DeletedItemsListTest, CasePurgeFollowsTheRegister) {
    const std::string c = add_case("甲诉乙");
    archive_row(c);
    struct Row {
        std::string sql;
        bool can;
        Json reason;
    };
    // The statements build on each other and their order matters. The first two change the
    // disposition but not the status, so they must run before the third makes the status pending.
    // The DELETE comes last because an UPDATE after it would find no row to change.
    const std::vector<Row> rows = {
        {"UPDATE case_purge_policies SET audit_disposition = 'retain_sanitized_residual'", true, nullptr},
        {"UPDATE case_purge_policies SET audit_disposition = 'export_then_delete'", false, "彻底删除当前不可用。"},
        {"UPDATE case_purge_policies SET status = 'pending_author_confirmation', audit_disposition = "
         "'pending_author_confirmation', decided_by_principal_id = NULL, decided_at = NULL",
         false, "彻底删除：待作者确认审计处置"},
        {"DELETE FROM case_purge_policies", false, "彻底删除登记缺失，当前不可执行。"},
    };
    for (const auto& row : rows) {
        exec(row.sql);
        const Json item = listed(c);
        EXPECT_EQ(item["canPurge"], row.can) << row.sql;
        EXPECT_EQ(item["purgeReason"], row.reason) << row.sql;
    }
}

class CaseArchiveTest : public DeletedItemsFixture {
protected:
    Json archive(const std::string& id) { return ok("archive_case_file_v5", Json{{"caseFileId", id}}); }

    // Adds a job and claims it for worker "w", which leaves it running. A failed claim is reported
    // but does not stop the test, so the id comes back even then.
    std::string running_job(const std::string& case_id) {
        const std::string id = add_job(case_id);
        auto r = analysis_jobs::claim_analysis_job(pool(), id, ds, 0, "w", analysis_jobs::AnalysisPhase::observing,
                                                   clock_);
        EXPECT_TRUE(r) << r.error().text();
        return id;
    }
    // Joins both columns into one string such as "running:open", so a single comparison checks the
    // job state and its publication fence together.
    std::string job_state(const std::string& id) {
        return text("SELECT state || ':' || publication_fence_state FROM analysis_jobs WHERE id = " + q(id));
    }
};

// One case holds a running job, a queued job and a live projection entry, while a second case
// holds a running job that must stay untouched. That separates cancelling by case from cancelling
// everything.
TEST_F(CaseArchiveTest, ArchivingCancelsTheCaseAnalysisAndEvictsItsLiveEntries) {
    const std::string c = add_case("甲诉乙");
    const std::string other = add_case("丙诉丁");
    const std::string running = running_job(c);
    const std::string queued = add_job(c);
    const std::string elsewhere = running_job(other);
    const std::string ws = add_workspace(WorkspaceScope::for_case(c));
    workbench_events::LiveProjectionKey key{ds, ws, c, "s", "r", "q", 1};
    // The entry must really exist first; otherwise the later check that it is gone would pass
    // without proving an eviction.
    ASSERT_TRUE(projection_->register_entry(key));
    const int64_t before = revision(c);

    const Json answer = archive(c);
    EXPECT_EQ(answer.dump(), Json({{"status", "archived"}, {"caseFileId", c}, {"analysisCancelFailures", Json::array()}})
                                 .dump());
    EXPECT_EQ(revision(c), before + 1);
    // SQLite yields 1 for a true comparison, so this demands the same timestamp in both columns. A
    // NULL archived_at would not give 1.
    EXPECT_EQ(text("SELECT archived_at = updated_at FROM case_files WHERE id = " + q(c)), "1");
    // Setting up the case may have logged operations already, so the newest row is the one taken.
    EXPECT_EQ(text("SELECT operation_kind FROM domain_operations WHERE case_file_id = " + q(c) +
                   " ORDER BY rowid DESC LIMIT 1"),
              "case_file_archived");
    // The two jobs end differently: the running one stays running with a cancel request on its
    // fence, while the queued one is cancelled and closed at once.
    EXPECT_EQ(job_state(running), "running:cancel_requested");
    EXPECT_EQ(job_state(queued), "cancelled:closed");
    EXPECT_EQ(job_state(elsewhere), "running:open");
    EXPECT_FALSE(projection_->entry(key));
    // Two jobs of the case were affected, yet the archive wakes the other side once.
    EXPECT_EQ(shutdown_->wakes, 1);
    EXPECT_EQ(listed(c)["objectType"], "case_file");
    // Archiving a case does not archive its workspace; that row stays active under the binned
    // case.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE archived_at IS NOT NULL"), 0);
}

TEST_F(CaseArchiveTest, RefusalsChangeNothing) {
    const std::string c = add_case("甲诉乙");
    const std::string diligence = add_matter("尽调", "diligence");
    // Surrounding spaces are refused, not trimmed, even when the rest is a real id.
    for (const std::string& bad : std::vector<std::string>{"", "  " + c, c + " "}) {
        EXPECT_EQ(refusal("archive_case_file_v5", Json{{"caseFileId", bad}}), "案件归档请求无效") << bad;
    }
    const std::string not_found = "案件不存在、已归档或不属于当前数据空间";
    // A diligence project exists but cannot be archived by this command, and it gets the same text
    // as an unknown id or a case archived earlier.
    EXPECT_EQ(refusal("archive_case_file_v5", Json{{"caseFileId", diligence}}), not_found);
    EXPECT_EQ(refusal("archive_case_file_v5", Json{{"caseFileId", "case-unknown"}}), not_found);
    archive(c);
    const int64_t after = revision(c);
    EXPECT_EQ(refusal("archive_case_file_v5", Json{{"caseFileId", c}}), not_found);
    EXPECT_EQ(revision(c), after);
    // The single wake belongs to the one successful archive; the refusals before and after it add
    // none.
    EXPECT_EQ(shutdown_->wakes, 1);

    const std::string consultation = add_matter("咨询", "consultation");
    archive(consultation);
    EXPECT_EQ(revision(consultation), 2);
}

TEST_F(CaseArchiveTest, AnUnreadableJobListStillArchives) {
    const std::string c = add_case("甲诉乙");
    // Hiding this table makes the lookup of the case's jobs fail. The archive must still commit
    // and report the trouble as one entry with an empty job id, as no particular job is known.
    exec("ALTER TABLE agent_tasks RENAME TO agent_tasks_gone");
    const Json answer = archive(c);
    exec("ALTER TABLE agent_tasks_gone RENAME TO agent_tasks");
    EXPECT_EQ(answer["analysisCancelFailures"].dump(),
              Json::array({Json{{"analysisJobId", ""}, {"reasonCode", "cancel_job_query_failed"}}}).dump());
    EXPECT_EQ(text("SELECT archived_at IS NOT NULL FROM case_files WHERE id = " + q(c)), "1");
}

class RestoreTest : public DeletedItemsFixture {};

TEST_F(RestoreTest, CasesRestoreOnceAndAStaleRevisionIsAConflict) {
    const std::string changed = "对象状态或 revision 已变化，请刷新回收站后重试。";
    const std::string c = add_case("甲诉乙");
    ok("archive_case_file_v5", Json{{"caseFileId", c}});
    // Archiving moves the revision, so the number is read from the list as a user would see it.
    // One less is a conflict and leaves the case archived; the exact number restores it and raises
    // the revision by one.
    const int64_t shown = listed(c)["revision"].get<int64_t>();
    EXPECT_EQ(restore("case_file", c, shown - 1).dump(), Json({{"status", "conflict"}, {"reason", changed}}).dump());
    EXPECT_EQ(text("SELECT archived_at IS NOT NULL FROM case_files WHERE id = " + q(c)), "1");
    EXPECT_EQ(restore("case_file", c, shown).dump(), Json({{"status", "restored"}}).dump());
    EXPECT_EQ(revision(c), shown + 1);
    EXPECT_TRUE(listed(c).is_null());
    EXPECT_EQ(restore("case_file", c, shown)["status"], "conflict");

    const std::string consultation = add_matter("咨询", "consultation");
    archive_row(consultation);
    EXPECT_EQ(restore("case_file", consultation, 1)["status"], "restored");
    // A restore raises the revision, so 2 follows the 1 just used. The conflict therefore comes
    // from the case no longer being in the bin, not from a stale number.
    EXPECT_EQ(restore("case_file", consultation, 2)["status"], "conflict");

    const std::string bare = add_matter("无版本", "consultation");
    // The list shows such a case with revision 1, but restore needs the stored row and reports the
    // object as missing.
    exec("DELETE FROM case_domain_revisions WHERE case_file_id = " + q(bare));
    archive_row(bare);
    EXPECT_EQ(restore_refusal("case_file", bare, 1), "恢复对象不存在或不属于当前 DataSpace");
}

TEST_F(RestoreTest, RequestsAndKindsAreChecked) {
    const std::string c = add_case("甲诉乙");
    archive_row(c);
    struct Row {
        std::string type, id;
        int64_t revision;
        std::string text;
    };
    // Kind names are case-sensitive, and spaces around an id make the request invalid. A workspace
    // id must be a UUID, whereas a case id such as "case-unknown" passes the format check and
    // fails at the lookup.
    const std::vector<Row> rows = {
        {"case_file", c, 0, "恢复请求无效"},
        {"hearing_session", "", 1, "恢复请求无效"},
        {"workbench_document", c + " ", 1, "恢复请求无效"},
        {"Case_File", c, 1, "未知回收站对象类型"},
        {"workbench_workspace", "not-a-uuid", 1, "恢复对象 identity 非法"},
        {"case_file", "case-unknown", 1, "恢复对象不存在或不属于当前 DataSpace"},
    };
    for (const auto& row : rows) EXPECT_EQ(restore_refusal(row.type, row.id, row.revision), row.text) << row.type;
    // A contract review record that does not exist is a conflict.
    EXPECT_EQ(restore("contract_review_record", core::new_uuid_v4(), 1)["status"], "conflict");
}

TEST_F(RestoreTest, HearingSessionsDocumentsAndWorkspacesFollowTheirScope) {
    const std::string c = add_case("甲诉乙");
    const std::string hearing = add_hearing(c);
    exec("UPDATE hearing_sessions SET deleted_at = '2026-03-01T00:00:00+00:00' WHERE id = " + q(hearing));
    archive_row(c);
    EXPECT_EQ(restore_refusal("hearing_session", hearing, 1), "该开庭卡片所属案件已在回收站，请先恢复案件。");
    // The hearing call below depends on the case being active again, so a failure here ends the
    // test.
    ASSERT_EQ(restore("case_file", c, revision(c))["status"], "restored");
    EXPECT_EQ(restore("hearing_session", hearing, 1)["status"], "restored");
    EXPECT_EQ(count("SELECT revision FROM hearing_sessions WHERE id = " + q(hearing)), 2);

    const std::string ws = add_workspace(WorkspaceScope{});
    const std::string doc = add_document(ws);
    EXPECT_EQ(restore("workbench_document", doc, 1).dump(),
              Json({{"status", "conflict"}, {"reason", "文稿当前未归档"}}).dump());
    archive_workbench("workbench_documents", doc, "2026-03-02T00:00:00+00:00");
    archive_workbench("workbench_workspaces", ws, "2026-03-03T00:00:00+00:00");
    // The same call succeeds once the workspace is back, so the parent alone blocks it here.
    EXPECT_EQ(restore("workbench_document", doc, 2)["reason"], "所属工作台仍在回收站");
    // An upper-case spelling of the id must reach the same workspace. The cast to unsigned char is
    // needed because toupper is undefined for negative values.
    std::string upper = ws;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(restore("workbench_workspace", upper, 2)["status"], "restored");
    EXPECT_EQ(restore("workbench_document", doc, 2)["status"], "restored");
    // The two conflicts for this document must leave no restored event, so exactly one remains
    // from the call that succeeded.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(doc) +
                    " AND action = 'restored'"),
              1);

    const std::string case_ws = add_workspace(WorkspaceScope::for_case(c));
    archive_workbench("workbench_workspaces", case_ws, "2026-03-04T00:00:00+00:00");
    // A new workspace takes the case's scope while the first is archived. A scope holds one active
    // workspace, so the archived one can no longer return.
    add_workspace(WorkspaceScope::for_case(c));
    EXPECT_EQ(restore("workbench_workspace", case_ws, 2)["reason"], "该业务范围已存在活动工作台");

    const std::string task_ws = add_workspace(WorkspaceScope{});
    exec("INSERT INTO contract_task_workspaces (workspace_id, data_space_id, created_at) VALUES (" + q(task_ws) +
         ", " + q(ds) + ", '2026-01-01T00:00:00+00:00')");
    // This workspace was never archived, yet the answer speaks of its kind, so the kind is judged
    // before the archive state.
    EXPECT_EQ(restore_refusal("workbench_workspace", task_ws, 1),
              "这是合同审查 / 起草的内部临时记录，不能恢复；审查结果请到「合同审查历史」查看");
}

// Restoring the project brings back its workspace in the same call, without a separate restore
// request.
TEST_F(RestoreTest, ADiligenceProjectRestoresWithItsWorkspace) {
    const std::string project = add_matter("尽调甲", "diligence");
    const std::string ws = add_workspace(WorkspaceScope::for_case(project));
    archive_row(project);
    archive_workbench("workbench_workspaces", ws, "2026-03-01T00:00:00+00:00");
    EXPECT_EQ(restore("case_file", project, 2)["status"], "conflict");
    EXPECT_EQ(restore("case_file", project, 1)["status"], "restored");
    // Each subquery gives 1 when its row is active, so "11" means both the project and the
    // workspace came back.
    EXPECT_EQ(text("SELECT (SELECT archived_at IS NULL FROM case_files WHERE id = " + q(project) +
                   ") || (SELECT archived_at IS NULL FROM workbench_workspaces WHERE id = " + q(ws) + ")"),
              "11");
    EXPECT_EQ(revision(project), 2);

    // Its workspace already active: the workspace restore refuses.
    archive_row(project);
    // Only the case row was binned again, so the workspace step has nothing to restore and
    // refuses. The case must then stay archived: the pair returns together or not at all.
    EXPECT_EQ(restore_refusal("case_file", project, 2), "尽调项目恢复失败，请稍后重试");
    EXPECT_EQ(text("SELECT archived_at IS NOT NULL FROM case_files WHERE id = " + q(project)), "1");
}

}  // namespace
}  // namespace qm::recycle_bin::testing

namespace qm::recycle_bin::testing {
namespace {

class HearingPurgeTest : public DeletedItemsFixture {
protected:
    // Results come on two levels: malformed requests and missing objects are errors, while
    // blocked, conflict and purged are statuses inside a successful result. Tests must check for
    // success before reading the status.
    PurgeResult purge(const std::string& type, const std::string& id, int64_t revision) {
        return purge_deleted_item(pool(), ds, principal, type, id, revision);
    }
};

TEST_F(HearingPurgeTest, ADeletedSessionGoesWithItsStateAndOnlyIt) {
    const std::string c = add_case("甲诉乙");
    const std::string gone = add_hearing(c), kept = add_hearing(c);
    // Both sessions get a state row, so the later count of one shows that the purge removed the
    // state of its own session and spared the other.
    for (const auto& s : {gone, kept}) {
        exec("INSERT INTO hearing_state (session_id, data_space_id, updated_at) VALUES (" + q(s) + ", " + q(ds) +
             ", '2026-01-02T00:00:00+00:00')");
    }
    // Its assistant conversation no longer exists: accepted as archived.
    exec("UPDATE hearing_sessions SET assistant_conversation_id = " + q(core::new_uuid_v4()) + " WHERE id = " + q(gone));

    // Revision 1 is correct here, so the block comes purely from the session not being in the bin.
    auto not_in_bin = purge("hearing_session", gone, 1);
    ASSERT_TRUE(not_in_bin) << not_in_bin.error();
    EXPECT_EQ(not_in_bin->status_text(), "blocked");
    EXPECT_EQ(not_in_bin->reason, "该记录不在回收站，无法彻底删除。");
    exec("UPDATE hearing_sessions SET deleted_at = '2026-03-01T00:00:00+00:00' WHERE id = " + q(gone));
    // The session is still at revision 1, so 2 is a conflict. Nothing is deleted, which lets the
    // next call with 1 succeed.
    auto stale = purge("hearing_session", gone, 2);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status_text(), "conflict");

    auto done = purge("hearing_session", gone, 1);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->status_text(), "purged");
    EXPECT_EQ(count("SELECT count(*) FROM hearing_sessions WHERE id = " + q(gone)), 0);
    EXPECT_EQ(count("SELECT count(*) FROM hearing_state"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM hearing_sessions WHERE id = " + q(kept)), 1);
    // SQLite returns one row per broken reference, so zero means the purge left no child row
    // pointing at the deleted session.
    EXPECT_EQ(count("SELECT count(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(purge("hearing_session", gone, 1).error(), "彻底删除对象不存在或不属于当前 DataSpace");
}

// No object "x" exists, yet the answers concern the request's form and kind instead of a missing
// object. An unknown kind is a blocked status here, whereas restore refuses the same name
// outright.
TEST_F(HearingPurgeTest, RequestsAreCheckedBeforeAnyRead) {
    EXPECT_EQ(purge("hearing_session", "", 1).error(), "彻底删除请求无效");
    EXPECT_EQ(purge("hearing_session", " x", 1).error(), "彻底删除请求无效");
    EXPECT_EQ(purge("hearing_session", "x", 0).error(), "彻底删除请求无效");
    auto unknown = purge("Case_File", "x", 1);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status_text(), "blocked");
    EXPECT_EQ(unknown->reason, "该对象不在回收站的彻底删除范围内。");
}

}  // namespace
}  // namespace qm::recycle_bin::testing
