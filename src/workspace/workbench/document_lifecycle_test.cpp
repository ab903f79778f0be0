/*
 * Tests renaming and archiving through the pool-level commands, and the repository archive on its
 * own inside a transaction. Helpers reduce each command's result to "ok" or its error text, and
 * each document row and audit trail to one string, so most checks are string comparisons. Many
 * tests look at the row and trail again after a refusal, because an error alone does not show that
 * nothing was written.
 */
#include <gtest/gtest.h>

#include "foundation/db/db_test_support.h"
#include "workspace/workbench/document_lifecycle.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

// Each test gets its own live workspace with one document in it, titled "文稿" at revision 1.
class WorkbenchDocumentLifecycleTest : public testing::WorkbenchFixture {
protected:
    void SetUp() override {
        WorkbenchFixture::SetUp();
        workspace = committed_workspace();
        doc = committed_document(workspace);
    }
    // An empty `id` or `ws` means the fixture's document or workspace, so a test names only what
    // differs.
    std::string rename(const std::string& title, std::string id = {}, std::string ws = {}) {
        auto r = rename_workspace_document(database().pool(), space, ws.empty() ? workspace : ws, id.empty() ? doc : id,
                                           title);
        return r ? "ok" : r.error();
    }
    std::string archive(std::string id = {}, std::string ws = {}) {
        auto r = archive_workspace_document(database().pool(), space, ws.empty() ? workspace : ws, id.empty() ? doc : id);
        return r ? "ok" : r.error();
    }
    // Title, revision and an archived flag joined by bars: "文稿|1|0" is a fresh document and
    // "文稿|2|1" the same one once archived.
    std::string row(const std::string& id) {
        return text("SELECT title || '|' || revision || '|' || (archived_at IS NOT NULL) FROM workbench_documents "
                    "WHERE id = " + q(id));
    }
    // Leaves out the created event, so an untouched document gives an empty string. Events are
    // joined in id order.
    std::string trail(const std::string& id) {
        return text("SELECT COALESCE(group_concat(action || ' ' || detail_json, ' | '), '') FROM (SELECT * FROM "
                    "workbench_audit_events WHERE subject_id = " + q(id) + " AND action <> 'created' ORDER BY id)");
    }
    std::string workspace, doc;
};

// Runs the titles one after another on the same document, so each accepted rename builds on the
// revision left by the one before.
TEST_F(WorkbenchDocumentLifecycleTest, TitleRule) {
    // Eighty characters but 240 bytes in UTF-8, so a limit counted in bytes would refuse it.
    const std::string eighty = [] { std::string s; for (int i = 0; i < 80; ++i) s += "文"; return s; }();
    struct Case { std::string title; std::string stored; };  // stored empty: refused
    // Blanks at the ends are trimmed, U+3000 included, and a title of blanks alone is refused.
    // Inside a title, a newline, U+007F and U+0085 are control characters and refused, while
    // U+00A0 is not one and stays.
    const std::vector<Case> cases = {
        {"   ", ""},
        {"\u3000\u3000", ""},
        {"\t", ""},
        {" 起诉状 ", "起诉状"},
        {"\u3000答辩状\u3000", "答辩状"},
        {eighty, eighty},
        {eighty + "文", ""},
        {"第一行\n第二行", ""},
        {"标\u0085题", ""},
        {"标\u007f题", ""},
        {"标\u00a0题", "标\u00a0题"},
    };
    // Tracks the expected revision: it starts at the document's first and rises only for accepted
    // titles. Four of the cases succeed, so it ends at 5.
    int64_t revision = 1;
    for (const auto& c : cases) {
        const std::string answer = rename(c.title);
        if (c.stored.empty()) {
            EXPECT_EQ(answer, "workbench 非法输入:文稿标题无效（须为 1–80 个字符且不含控制字符）") << c.title;
            continue;
        }
        EXPECT_EQ(answer, "ok") << c.title;
        ++revision;
        EXPECT_EQ(row(doc), c.stored + "|" + std::to_string(revision) + "|0") << c.title;
    }
    // The same title again still raises the revision and is audited.
    EXPECT_EQ(rename("标\u00a0题"), "ok");
    EXPECT_EQ(row(doc), "标\u00a0题|" + std::to_string(revision + 1) + "|0");
    // The oldest rename event belongs to "起诉状": three characters after trimming, and revision 2.
    // The keys come out in alphabetical order, not in the order the code lists them.
    EXPECT_EQ(text("SELECT detail_json FROM workbench_audit_events WHERE subject_id = " + q(doc) +
                   " AND action = 'renamed' ORDER BY id LIMIT 1"),
              "{\"revision\":2,\"title_chars\":3}");
    // The totals agree because `revision` began at 1 and was not raised for the extra rename: four
    // renames in the loop and one after it make 5 events.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(doc) + " AND action = 'renamed'"),
              revision);
}

// Covers the order of the checks: workspace first, then the document's place in it, then its
// archive state.
TEST_F(WorkbenchDocumentLifecycleTest, ArchiveThenRenameAndTheGates) {
    const std::string other_ws = committed_workspace(), elsewhere = committed_document(other_ws);
    EXPECT_EQ(rename("新标题", elsewhere), "文稿不属于当前工作台");
    EXPECT_EQ(archive(elsewhere), "文稿不属于当前工作台");
    // Both refusals above must have left the other workspace's document as it was.
    EXPECT_EQ(row(elsewhere), "文稿|1|0");
    EXPECT_EQ(rename("新标题", core::new_uuid_v4()), "workbench 对象不存在");
    EXPECT_EQ(rename("新标题", "doc"), "document_id 不是合法 UUID");

    EXPECT_EQ(archive(), "ok");
    // Archiving raises the revision from 1 to 2 and keeps the title.
    EXPECT_EQ(row(doc), "文稿|2|1");
    EXPECT_EQ(trail(doc), "archived {\"revision\":2}");
    // A second archive gets the command's own recycle-bin text, while a rename of the same
    // document gets the repository's archived text.
    EXPECT_EQ(archive(), "该文稿已在回收站");
    EXPECT_EQ(rename("新标题"), "workbench 对象已归档,拒绝写入");
    EXPECT_EQ(trail(doc), "archived {\"revision\":2}");

    // A workspace in the recycle bin is refused at the gate, before the title is looked at.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(testing::kT) + " WHERE id = " + q(other_ws));
    // The blank title would be refused as well, so the workspace text shows which check comes
    // first.
    EXPECT_EQ(rename("   ", elsewhere, other_ws), "工作台已在回收站,不能改动其中的文稿");
    EXPECT_EQ(archive(elsewhere, other_ws), "工作台已在回收站,不能改动其中的文稿");
    EXPECT_EQ(rename("新标题", doc, core::new_uuid_v4()), "工作台不存在或不属于当前 DataSpace");
}

// The fixture already has one principal in this data space; the inserted row makes two, and
// neither command may pick one.
TEST_F(WorkbenchDocumentLifecycleTest, ASecondPrincipalFailsClosedBeforeAnyWrite) {
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(testing::kT) + ")");
    EXPECT_EQ(rename("新标题"), "当前 DataSpace principal 不唯一或缺失,宿主命令 fail-closed");
    EXPECT_EQ(archive(), "当前 DataSpace principal 不唯一或缺失,宿主命令 fail-closed");
    EXPECT_EQ(row(doc), "文稿|1|0");
    EXPECT_EQ(trail(doc), "");
}


// Calls the repository archive directly, with an explicit principal and expected revision, to
// reach states that the command's gate would turn away earlier.
TEST_F(WorkbenchDocumentLifecycleTest, TheRepositoryArchiveInTheCallersTransaction) {
    const std::string closed_ws = committed_workspace(), in_closed = committed_document(closed_ws);
    // The workspace is archived after its document was committed, which leaves a live document in
    // an archived workspace.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(testing::kT) + " WHERE id = " + q(closed_ws));
    const std::string orphan_ws = committed_workspace(), orphan = committed_document(orphan_ws);
    // Leaves a document whose workspace row no longer exists, for the corruption case.
    db::testing::exec_unguarded(database(), "workbench_workspaces",
                                "DELETE FROM workbench_workspaces WHERE id = " + q(orphan_ws));
    const std::string gone = committed_document(workspace);
    // Archived and at revision 2, while its case expects 1, so two checks could refuse it; the
    // archived one must win.
    exec("UPDATE workbench_documents SET archived_at = " + q(testing::kT) + ", revision = 2 WHERE id = " + q(gone));
    struct Case { std::string name, ds, who, id; int64_t expected; std::string answer; };
    // The order matters for `doc`: the stale case needs it still live at revision 1, so its
    // successful archive comes last.
    const std::vector<Case> cases = {
        {"unknown principal", space, core::new_uuid_v4(), doc, 1, "workbench 非法输入:principal 不存在"},
        {"no such document", space, principal, core::new_uuid_v4(), 1, "workbench 对象不存在"},
        {"document of another data space", other_space, other_principal, doc, 1, "拒绝跨 DataSpace 访问 workbench 对象"},
        {"already archived, stale revision too", space, principal, gone, 1, "workbench 对象已归档,拒绝写入"},
        {"stale revision", space, principal, doc, 2, "乐观并发冲突:expected_revision=2,当前 revision=1"},
        {"workspace row missing", space, principal, orphan, 1, "workbench 数据损坏:文稿所属 workspace 缺失"},
        {"document of an archived workspace", space, principal, in_closed, 1, "ok"},
        {"live document", space, principal, doc, 1, "ok"},
    };
    for (const auto& c : cases) {
        // Every case has its own transaction. A refused one leaves the scope without a commit, so
        // it cannot affect the next.
        auto txn = db::begin_immediate_transaction(database().pool());
        ASSERT_TRUE(txn);
        auto r = archive_workbench_document(txn->conn(), c.ds, c.who, c.id, c.expected);
        EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.answer) << c.name;
        if (r) {
            ASSERT_TRUE(txn->commit());
        }
    }
    EXPECT_EQ(row(in_closed), "文稿|2|1");
    EXPECT_EQ(row(doc), "文稿|2|1");
    EXPECT_EQ(row(orphan), "文稿|1|0");
    // The call is given no workspace id; the event must take it from the document's row.
    EXPECT_EQ(text("SELECT workspace_id || ' ' || principal_id FROM workbench_audit_events WHERE subject_id = " +
                   q(in_closed) + " AND action = 'archived'"),
              closed_ws + " " + principal);
    // Two cases succeeded. The document archived by plain SQL adds no event, so it does not count
    // here.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE action = 'archived' AND subject_kind = 'document'"), 2);
}

// The document is read again under the write lock on the transaction's own
// connection: with a pool of one connection, which the transaction holds,
// the archive still goes through.
TEST_F(WorkbenchDocumentLifecycleTest, ArchivingNeedsNoSecondConnectionInsideItsTransaction) {
    // Asks SQLite for the path of the open main database, so that a second pool can be opened on
    // the same file.
    const std::string file = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    // A pool of size one: any call that asked it for another connection during the transaction
    // could not be served.
    auto single = db::testing::open_test_pool(file, 1);
    ASSERT_TRUE(single) << single.error().text();
    auto archived = archive_workspace_document(single->pool(), space, workspace, doc);
    ASSERT_TRUE(archived) << archived.error();
    // Read through the fixture's own pool, which shows that the archive was committed to the
    // shared file.
    EXPECT_EQ(text("SELECT archived_at IS NOT NULL FROM workbench_documents WHERE id = " + q(doc)), "1");
}

}  // namespace
}  // namespace qm::workbench
