/*
 * Runs the document store against the fixture's database and reads the outcome back through the
 * store and through direct SQL. The create and save helpers give each call its own immediate
 * transaction and commit it only on success, so a refused call leaves no rows, which the count
 * checks confirm. Refusals are compared by their full text, because the text shows which check
 * answered first. Archived, orphaned and malformed rows are made by direct SQL, since the
 * functions under test do not produce them.
 */
#include <gtest/gtest.h>

#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

// Adds one live workspace and the transaction helpers to the base fixture, whose data spaces and
// principals the tests use as the home and the foreign side.
class WorkbenchDocumentStoreTest : public testing::WorkbenchFixture {
protected:
    // The base set-up has to come first, as the workspace is built on it. It runs anew for each
    // test, so tests share no workspace.
    void SetUp() override {
        WorkbenchFixture::SetUp();
        workspace = committed_workspace();
    }
    // Hands the refusal back to the test instead of asserting success. On a refusal the
    // transaction goes out of scope without a commit and is rolled back.
    WorkbenchResult<WorkbenchDocument> create(CreateWorkbenchDocumentInput in) {
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto r = create_workbench_document(txn->conn(), in);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // An empty data space or author stands for the fixture's own, which keeps the case tables
    // short. It also means that an empty id cannot be tried through this helper.
    WorkbenchResult<WorkbenchDocumentVersion> save(const std::string& doc, int64_t expected, const std::string& body,
                                                   std::string ds = {}, std::string who = {}) {
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        SaveWorkbenchDocumentVersionInput in;
        in.data_space_id = ds.empty() ? space : ds;
        in.document_id = doc;
        in.expected_revision = expected;
        in.body = body;
        in.author_principal_id = who.empty() ? principal : who;
        auto r = save_workbench_document_version(txn->conn(), in);
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // Folds success into the word "ok", so one comparison covers both outcomes and a save that
    // wrongly succeeds shows up as a text mismatch.
    template <class T>
    static std::string error_of(const WorkbenchResult<T>& r) {
        return r ? std::string("ok") : r.error().text();
    }
    // Joins a document's audit events in id order as action, space and detail, with a bar between
    // events. A document that was created and never saved gives "created {}". The inner query does
    // the ordering, so that the joined text can be compared whole.
    std::string audit_of(const std::string& doc) {
        return text("SELECT group_concat(action || ' ' || detail_json, ' | ') FROM (SELECT * FROM "
                    "workbench_audit_events WHERE subject_kind = 'document' AND subject_id = " + q(doc) + " ORDER BY id)");
    }
    std::string workspace;
};

TEST_F(WorkbenchDocumentStoreTest, CreatesAnEmptyDocumentAtRevisionOneWithItsCreatedEvent) {
    auto d = create({space, workspace, " 起诉状 ", principal});
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_TRUE(core::is_uuid_v4(d->id));
    // The outer spaces survive: the blank check looks at the title but does not trim it.
    EXPECT_EQ(d->title, " 起诉状 ");
    EXPECT_EQ(d->current_version, 0);
    EXPECT_EQ(d->current_body, "");
    EXPECT_EQ(d->revision, 1);
    EXPECT_FALSE(d->archived_at);
    EXPECT_EQ(d->created_at, d->updated_at);

    // create builds its result from the input, so this second read checks that the stored row says
    // the same, down to the timestamp.
    auto loaded = load_workbench_document(database().pool(), space, d->id);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->title, " 起诉状 ");
    EXPECT_EQ(loaded->workspace_id, workspace);
    EXPECT_EQ(loaded->created_at, d->created_at);
    // Version 0 stands for nothing saved yet and has no version row.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_document_versions WHERE document_id = " + q(d->id)), 0);
    EXPECT_EQ(audit_of(d->id), "created {}");
    // Audit text alone does not show the scope, so this ties the single event to the workspace and
    // the principal.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(d->id) +
                    " AND workspace_id = " + q(workspace) + " AND principal_id = " + q(principal)),
              1);
}

// Each case but the unknown principal breaks a single rule; that one also names a missing
// workspace, to show which check comes first.
TEST_F(WorkbenchDocumentStoreTest, CreationRefusals) {
    const std::string archived_ws = committed_workspace(), foreign_ws = committed_workspace({}, other_space, other_principal);
    exec("UPDATE workbench_workspaces SET archived_at = " + q(testing::kT) + " WHERE id = " + q(archived_ws));
    // A well-formed id with no row behind it, so the refusal comes from the lookup and not from
    // parsing.
    const std::string nowhere = core::new_uuid_v4();
    struct Case { std::string name; CreateWorkbenchDocumentInput in; std::string expected; };
    const std::vector<Case> cases = {
        {"blanks", {space, workspace, "   ", principal}, "workbench 非法输入:文稿标题不能为空"},
        {"tabs and ideographic spaces", {space, workspace, "\t\u3000\t", principal}, "workbench 非法输入:文稿标题不能为空"},
        {"empty", {space, workspace, "", principal}, "workbench 非法输入:文稿标题不能为空"},
        {"no such workspace", {space, nowhere, "标题", principal}, "workbench 对象不存在"},
        {"workspace of another data space", {space, foreign_ws, "标题", principal}, "拒绝跨 DataSpace 访问 workbench 对象"},
        {"archived workspace", {space, archived_ws, "标题", principal}, "workbench 对象已归档,拒绝写入"},
        // The principal is checked before the workspace is read.
        {"unknown principal", {space, nowhere, "标题", core::new_uuid_v4()}, "workbench 非法输入:principal 不存在"},
        {"principal of another data space", {space, workspace, "标题", other_principal},
         "拒绝跨 DataSpace 访问 workbench 对象"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(create(c.in)), c.expected) << c.name;
    // No document is created elsewhere in this test, so the whole table must be empty; a row here
    // would mean that a refused call had written.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_documents"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_kind = 'document'"), 0);
}

// Follows one document from revision 1 and version 0 through three accepted saves and one refused
// one, to revision 4 and version 3.
TEST_F(WorkbenchDocumentStoreTest, SavesNumberedVersionsUnderTheRevisionRule) {
    const std::string doc = committed_document(workspace);
    auto first = save(doc, 1, "# 第一稿");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->version, 1);
    EXPECT_EQ(first->body, "# 第一稿");
    EXPECT_FALSE(first->source_run_id);

    auto d = load_workbench_document(database().pool(), space, doc);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->revision, 2);
    EXPECT_EQ(d->current_version, 1);
    EXPECT_EQ(d->current_body, "# 第一稿");
    // The version row and the document row take their time from the same clock reading, so the two
    // are equal and not merely close.
    EXPECT_EQ(d->updated_at, first->created_at);

    // A save prepared on the old revision loses and writes nothing.
    EXPECT_EQ(error_of(save(doc, 1, "迟到的一稿")), "乐观并发冲突:expected_revision=1,当前 revision=2");
    // The same body again is still a new version.
    ASSERT_TRUE(save(doc, 2, "# 第一稿"));

    // This save is written out by hand because the helper would commit before the state could be
    // looked at from outside the transaction.
    auto txn = db::begin_immediate_transaction(database().pool());
    ASSERT_TRUE(txn);
    SaveWorkbenchDocumentVersionInput in{space, doc, 3, "第三稿", principal, "run-1", "session-1"};
    auto third = save_workbench_document_version(txn->conn(), in);
    ASSERT_TRUE(third) << third.error().text();
    // Readers outside the transaction see only what is committed.
    EXPECT_EQ(load_workbench_document(database().pool(), space, doc).value().current_version, 2);
    // Until this commit the pool's reader stays at version 2, although the third save has already
    // returned success.
    ASSERT_TRUE(txn->commit());

    // In SQL, joining text with NULL gives NULL, and group_concat skips NULLs, so without COALESCE
    // the versions saved without a run or session would vanish from the result.
    EXPECT_EQ(text("SELECT group_concat(version || ':' || body || ':' || COALESCE(source_run_id, '-') || ':' || "
                   "COALESCE(source_session_id, '-') || ':' || author_principal_id, ' | ') FROM (SELECT * FROM "
                   "workbench_document_versions WHERE document_id = " + q(doc) + " ORDER BY version)"),
              "1:# 第一稿:-:-:" + principal + " | 2:# 第一稿:-:-:" + principal + " | 3:第三稿:run-1:session-1:" + principal);
    d = load_workbench_document(database().pool(), space, doc);
    ASSERT_TRUE(d);
    // Revision 1 plus three accepted saves. The late save refused above has not moved the counter.
    EXPECT_EQ(d->revision, 4);
    EXPECT_EQ(d->current_version, 3);
    EXPECT_EQ(d->current_body, "第三稿");
    // Only saves have changed this document, so the revision stays one ahead of the version in
    // each event. The refused save has left no event.
    EXPECT_EQ(audit_of(doc),
              "created {} | "
              "version_saved {\"document_kind\":\"workbench_document\",\"revision\":2,\"version\":1} | "
              "version_saved {\"document_kind\":\"workbench_document\",\"revision\":3,\"version\":2} | "
              "version_saved {\"document_kind\":\"workbench_document\",\"revision\":4,\"version\":3}");
}

TEST_F(WorkbenchDocumentStoreTest, ADroppedSaveLeavesNeitherVersionNorAuditRow) {
    const std::string doc = committed_document(workspace);
    {
        // The inner block ends the transaction's life without a commit, which rolls it back.
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        SaveWorkbenchDocumentVersionInput in{space, doc, 1, "正文", principal, std::nullopt, std::nullopt};
        // The save itself must succeed, or the empty tables below would prove nothing about the
        // rollback.
        ASSERT_TRUE(save_workbench_document_version(txn->conn(), in));
    }
    EXPECT_EQ(count("SELECT count(*) FROM workbench_document_versions WHERE document_id = " + q(doc)), 0);
    EXPECT_EQ(audit_of(doc), "created {}");
    EXPECT_EQ(load_workbench_document(database().pool(), space, doc).value().revision, 1);
}

// Some cases break two rules at once, and the expected text then fixes which check comes first.
TEST_F(WorkbenchDocumentStoreTest, SaveRefusalsInTheOrderOfTheChecks) {
    const std::string live = committed_document(workspace);
    const std::string archived = committed_document(workspace);
    // The raised revision makes expected revision 1 stale for this document, so one case can show
    // that archiving is reported ahead of the conflict.
    exec("UPDATE workbench_documents SET archived_at = " + q(testing::kT) + ", revision = 2 WHERE id = " + q(archived));
    const std::string closed_ws = committed_workspace();
    // The document is put in while its workspace is live, as create_workbench_document refuses an
    // archived one; the workspace is archived afterwards.
    const std::string in_closed = committed_document(closed_ws);
    exec("UPDATE workbench_workspaces SET archived_at = " + q(testing::kT) + " WHERE id = " + q(closed_ws));
    const std::string orphan_ws = committed_workspace();
    const std::string orphan = committed_document(orphan_ws);
    // Removes the workspace from under its document, leaving a workspace_id that points to no row,
    // which a save reports as corrupt data.
    db::testing::exec_unguarded(database(), "workbench_workspaces",
                                "DELETE FROM workbench_workspaces WHERE id = " + q(orphan_ws));
    struct Case { std::string name, doc; int64_t expected_revision; std::string ds, who, expected; };
    // Empty strings in the last two id columns select the fixture's own data space and principal
    // through the save helper.
    const std::vector<Case> cases = {
        {"no such document", core::new_uuid_v4(), 1, "", "", "workbench 对象不存在"},
        {"unknown author first", core::new_uuid_v4(), 1, "", core::new_uuid_v4(), "workbench 非法输入:principal 不存在"},
        {"author of another data space", live, 1, "", other_principal, "拒绝跨 DataSpace 访问 workbench 对象"},
        {"archived document of another data space", archived, 2, other_space, other_principal,
         "拒绝跨 DataSpace 访问 workbench 对象"},
        {"archived document with a stale revision", archived, 1, "", "", "workbench 对象已归档,拒绝写入"},
        {"document in an archived workspace", in_closed, 1, "", "", "workbench 对象已归档,拒绝写入"},
        {"workspace row missing", orphan, 1, "", "", "workbench 数据损坏:文稿所属 workspace 缺失"},
        {"revision ahead", live, 5, "", "", "乐观并发冲突:expected_revision=5,当前 revision=1"},
    };
    // The cases share one database, but a refused save changes nothing, so their order does not
    // matter and the live document is still at revision 1 for the last of them.
    for (const auto& c : cases)
        EXPECT_EQ(error_of(save(c.doc, c.expected_revision, "正文", c.ds, c.who)), c.expected) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM workbench_document_versions"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE action = 'version_saved'"), 0);
}

TEST_F(WorkbenchDocumentStoreTest, ARecognitionDraftsSaveSaysTheCaseFactsWereNotTouched) {
    const std::string draft = committed_document(workspace, "（识别稿）合同");
    // This link row is what makes the document a draft; its title plays no part. The check reads
    // the data space and document ids alone, so the job, view and hash values are just fillers.
    db::testing::exec_unguarded(
        database(), "",
        "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
        "source_sha256, created_at, updated_at) VALUES (" + q(space) + ", 'job', 'view', " + q(draft) + ", 'sha', " +
            q(testing::kT) + ", " + q(testing::kT) + ")");
    ASSERT_TRUE(save(draft, 1, "识别正文"));
    // Compares the whole detail, so a missing key, an extra one or a changed order fails the test.
    EXPECT_EQ(text("SELECT detail_json FROM workbench_audit_events WHERE subject_id = " + q(draft) +
                   " AND action = 'version_saved'"),
              "{\"case_facts_updated\":false,\"document_kind\":\"material_recognition_draft\","
              "\"rederive_status\":\"not_connected\",\"revision\":2,\"version\":1}");
}

TEST_F(WorkbenchDocumentStoreTest, LoadsArchivedDocumentsAndRefusesForeignOrBrokenOnes) {
    const std::string doc = committed_document(workspace);
    // Written with a space instead of the T and with an offset of eight hours, so 08:00 local time
    // has to come back as 00:00 UTC. This checks that the parser takes both forms and that the
    // offset is applied.
    exec("UPDATE workbench_documents SET archived_at = '2026-03-01 08:00:00+08:00' WHERE id = " + q(doc));
    auto archived = load_workbench_document(database().pool(), space, doc);
    ASSERT_TRUE(archived) << archived.error().text();
    ASSERT_TRUE(archived->archived_at);
    EXPECT_EQ(core::format_rfc3339(*archived->archived_at), "2026-03-01T00:00:00+00:00");

    // A missing document and a foreign one get different errors, as the row is looked up by id
    // before its data space is compared.
    EXPECT_EQ(error_of(load_workbench_document(database().pool(), space, core::new_uuid_v4())), "workbench 对象不存在");
    EXPECT_EQ(error_of(load_workbench_document(database().pool(), other_space, doc)),
              "拒绝跨 DataSpace 访问 workbench 对象");
    // A date without a time does not parse, and that one bad column is enough to refuse the whole
    // document.
    exec("UPDATE workbench_documents SET created_at = '2026-03-01' WHERE id = " + q(doc));
    auto broken = load_workbench_document(database().pool(), space, doc);
    ASSERT_FALSE(broken);
    // The kind matters as well as the text: an unreadable row is damaged data and not a missing
    // document.
    EXPECT_EQ(broken.error().kind, WorkbenchRepositoryError::Kind::Corrupt);
    EXPECT_TRUE(broken.error().text().starts_with("workbench 数据损坏:非法时间戳:")) << broken.error().text();
}

// Goes around the store with plain SQL, to show that the database itself keeps saved versions from
// being changed or deleted.
TEST_F(WorkbenchDocumentStoreTest, VersionRowsAreAppendOnly) {
    const std::string doc = committed_document(workspace);
    ASSERT_TRUE(save(doc, 1, "正文"));
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto updated = (*conn)->exec("UPDATE workbench_document_versions SET body = 'x' WHERE document_id = " + q(doc));
    // The update must fail outright, not just match no rows; the save above made sure there is a
    // row to hit.
    ASSERT_FALSE(updated);
    EXPECT_NE(updated.error().text().find("workbench_document_versions is append-only"), std::string::npos);
    auto deleted = (*conn)->exec("DELETE FROM workbench_document_versions WHERE document_id = " + q(doc));
    ASSERT_FALSE(deleted);
    EXPECT_NE(deleted.error().text().find("workbench_document_versions is append-only outside governed purge"),
              std::string::npos);
    // A duplicate version number is the database's own refusal.
    auto txn = db::begin_immediate_transaction(database().pool());
    ASSERT_TRUE(txn);
    // Winds the version counter back to 0, so the next save works out version 1 again, which is
    // taken. The revision stays at 2 and matches the save's expectation, so the earlier checks
    // pass and the insert is what fails.
    ASSERT_TRUE(txn->conn().exec("UPDATE workbench_documents SET current_version = 0 WHERE id = " + q(doc)));
    SaveWorkbenchDocumentVersionInput in{space, doc, 2, "再一稿", principal, std::nullopt, std::nullopt};
    auto dup = save_workbench_document_version(txn->conn(), in);
    ASSERT_FALSE(dup);
    // The clash keeps its database code and is not reported as a revision conflict.
    EXPECT_EQ(dup.error().code(), "database");
    EXPECT_TRUE(dup.error().text().starts_with("workbench 数据库操作失败:")) << dup.error().text();
}


TEST_F(WorkbenchDocumentStoreTest, TheWritableWorkspaceGateAndTheWorkspaceDocumentLoad) {
    const std::string closed = committed_workspace(), foreign = committed_workspace({}, other_space, other_principal);
    exec("UPDATE workbench_workspaces SET archived_at = " + q(testing::kT) + " WHERE id = " + q(closed));
    // The same workspace id in upper case, to show that the gate accepts it and finds the row
    // stored in lower case. The cast to unsigned char is needed because toupper is undefined for
    // negative values.
    std::string upper_ws = workspace;
    for (auto& ch : upper_ws) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Gate { std::string ds, ws, expected; };
    // The second case has two malformed ids and expects the data space to be named, since it is
    // parsed first. A missing workspace and a foreign one share one text.
    const std::vector<Gate> gates = {
        {space, upper_ws, "ok"},
        {"space", "workspace", "data_space_id 不是合法 UUID"},
        {space, "workspace", "workspace_id 不是合法 UUID"},
        {space, core::new_uuid_v4(), "工作台不存在或不属于当前 DataSpace"},
        {space, foreign, "工作台不存在或不属于当前 DataSpace"},
        {space, closed, "工作台已在回收站,不能改动其中的文稿"},
    };
    for (const auto& g : gates) {
        auto r = require_writable_workspace(database().pool(), g.ds, g.ws);
        EXPECT_EQ(r ? std::string("ok") : r.error(), g.expected) << g.ws;
        if (r) {
            // For the upper-case input this shows that the returned id is the stored form and not
            // the text passed in.
            EXPECT_EQ(r->workspace_id, workspace);
            EXPECT_EQ(r->data_space_id, space);
        }
    }

    // The second document lies in another workspace of the same data space, so the data space
    // check passes and the workspace check has to refuse it.
    const std::string doc = committed_document(workspace), elsewhere = committed_document(committed_workspace());
    // Commits only if the creation succeeded. A failure is recorded by the EXPECT and gives an
    // empty id, so the lambda never reads a missing document.
    const std::string foreign_doc = [&] {
        auto txn = db::begin_immediate_transaction(database().pool());
        auto d = create_workbench_document(txn->conn(), {other_space, foreign, "他人的文稿", other_principal});
        EXPECT_TRUE(d && txn->commit());
        return d ? d->id : std::string();
    }();
    // Reduces the result to one string, the id after "ok" or the error text, so that the loads
    // below read as a table.
    auto load = [&](const std::string& id) {
        auto r = load_workspace_document(database().pool(), space, workspace, id);
        return r ? "ok " + r->id : r.error();
    };
    EXPECT_EQ(load(doc), "ok " + doc);
    EXPECT_EQ(load("nope"), "document_id 不是合法 UUID");
    EXPECT_EQ(load(core::new_uuid_v4()), "workbench 对象不存在");
    // A foreign document is refused by the data space check before its workspace is compared,
    // hence a different text from the sibling workspace's document below.
    EXPECT_EQ(load(foreign_doc), "拒绝跨 DataSpace 访问 workbench 对象");
    EXPECT_EQ(load(elsewhere), "文稿不属于当前工作台");
    // An archived document still loads; the commands decide what it means.
    exec("UPDATE workbench_documents SET archived_at = " + q(testing::kT) + " WHERE id = " + q(doc));
    // Same answer as before archiving, so a command that must not touch archived documents has to
    // look at archived_at itself.
    EXPECT_EQ(load(doc), "ok " + doc);
}

}  // namespace
}  // namespace qm::workbench
