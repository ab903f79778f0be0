/*
 * Checks saving contract results against a real database, from the answer down to the stored rows.
 * The cases cover a first and second version, refusals that must leave the tables untouched, a
 * version insert that fails after the document exists, and a data space with a second principal.
 * The fixture supplies the database, data space and a committed workspace; each case goes through
 * one save helper and then compares rows with SQL.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/core/ids.h"
#include "workspace/workbench/contract_results.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

class ContractResultsTest : public testing::WorkbenchFixture {
protected:
    void SetUp() override {
        WorkbenchFixture::SetUp();
        workspace = committed_workspace();
    }
    // With the defaults this creates a new document: no id is given and the expected revision of 0
    // is not looked at. Passing an id turns the call into a next version, and then the revision
    // must match. An empty in_workspace means the fixture's own workspace.
    std::expected<ContractResultDocument, std::string> save(const std::string& body,
                                                            std::optional<std::string> doc = std::nullopt,
                                                            int64_t expected = 0, std::string title = "买卖合同",
                                                            std::string in_workspace = {}) {
        ContractResultDocumentInput in;
        in.data_space_id = space;
        in.workspace_id = in_workspace.empty() ? workspace : in_workspace;
        in.title = std::move(title);
        in.body = body;
        in.document_id = std::move(doc);
        in.expected_revision = expected;
        return save_contract_result_document(database().pool(), in);
    }
    // Counts archived rows too, so a result of 0 means the document was deleted and not just
    // archived.
    int64_t documents_of_workspace() {
        return count("SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(workspace));
    }
    // Counts over the whole database, not just this workspace, so a version written to any
    // document would show.
    int64_t versions() { return count("SELECT count(*) FROM workbench_document_versions"); }
    std::string workspace;
};

TEST_F(ContractResultsTest, ANewResultAndItsNextVersion) {
    auto created = save("# 买卖合同\n\n第一条 标的");
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->version, 1);
    // Creation leaves the document at revision 1 and storing the first version moves it to 2,
    // while the version number itself starts at 1.
    EXPECT_EQ(created->revision, 2);
    EXPECT_EQ(created->title, "买卖合同");
    EXPECT_EQ(created->body, "# 买卖合同\n\n第一条 标的");
    EXPECT_EQ(text("SELECT title || '|' || current_version || '|' || revision || '|' || current_body FROM "
                   "workbench_documents WHERE id = " + q(created->document_id) + " AND workspace_id = " + q(workspace)),
              "买卖合同|1|2|# 买卖合同\n\n第一条 标的");

    // The next version keeps the stored title; the answer carries the one passed in.
    auto next = save("# 买卖合同（修订）", created->document_id, 2, "修订后的合同");
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->document_id, created->document_id);
    EXPECT_EQ(next->version, 2);
    EXPECT_EQ(next->revision, 3);
    EXPECT_EQ(next->title, "修订后的合同");
    EXPECT_EQ(text("SELECT title || '|' || current_version || '|' || revision FROM workbench_documents WHERE id = " +
                   q(created->document_id)),
              "买卖合同|2|3");
}

TEST_F(ContractResultsTest, StaleOrForeignDocumentsAreRefusedAndNothingIsWritten) {
    auto created = save("初稿");
    ASSERT_TRUE(created) << created.error();
    const std::string other_workspace = committed_workspace();
    const std::string elsewhere = committed_document(other_workspace);
    const std::string moved = "合同成果已变化或不属于当前工作区，请刷新后重试";
    struct Case {
        const char* name;
        std::optional<std::string> doc;
        int64_t expected;
        std::string answer;
    };
    // The created document stands at revision 2, so 1 and 3 test both sides of the match: a number
    // ahead is refused just like one behind.
    const Case cases[] = {
        {"revision one behind", created->document_id, 1, moved},
        {"revision ahead", created->document_id, 3, moved},
        {"document of another workspace", elsewhere, 1, moved},
        {"not an id", std::string("合同"), 2, "合同成果身份无效"},
        {"no such document", core::new_uuid_v4(), 1, "workbench 对象不存在"},
    };
    for (const auto& c : cases) {
        auto r = save("改稿", c.doc, c.expected);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.answer) << c.name;
    }
    // The one version is that of the first save; none of the five refused calls added another.
    EXPECT_EQ(versions(), 1);
    EXPECT_EQ(text("SELECT current_body || '|' || revision FROM workbench_documents WHERE id = " +
                   q(created->document_id)),
              "初稿|2");
}

TEST_F(ContractResultsTest, AFailedFirstVersionLeavesNoEmptyDocument) {
    // The trigger hits the version insert only, so creating the document still commits and the
    // call has to clean up after itself.
    exec("CREATE TRIGGER test_refuse_versions BEFORE INSERT ON workbench_document_versions BEGIN "
         "SELECT RAISE(ABORT, 'version refused'); END");
    auto failed = save("合同正文");
    ASSERT_FALSE(failed);
    // The database's own message must survive the cleanup and reach the caller.
    EXPECT_NE(failed.error().find("version refused"), std::string::npos) << failed.error();
    EXPECT_EQ(documents_of_workspace(), 0);
    EXPECT_EQ(versions(), 0);

    // A next version that fails leaves the existing document as it was.
    exec("DROP TRIGGER test_refuse_versions");
    auto created = save("初稿");
    ASSERT_TRUE(created) << created.error();
    // The trigger goes back in only after the first version is stored, so this time the failure
    // meets a document that the failing call did not create.
    exec("CREATE TRIGGER test_refuse_versions BEFORE INSERT ON workbench_document_versions BEGIN "
         "SELECT RAISE(ABORT, 'version refused'); END");
    ASSERT_FALSE(save("二稿", created->document_id, 2));
    // The last column is 1 while the document is not archived, which shows that the compensation
    // left an existing document alone.
    EXPECT_EQ(text("SELECT current_body || '|' || revision || '|' || (archived_at IS NULL) FROM workbench_documents "
                   "WHERE id = " + q(created->document_id)),
              "初稿|2|1");
}

TEST_F(ContractResultsTest, TheDataSpaceMustHaveExactlyOnePrincipalAndValidIds) {
    // The text is not a UUID, and the refusal comes from parsing it, before a document is created.
    auto bad_workspace = save("正文", std::nullopt, 0, "合同", "工作区");
    ASSERT_FALSE(bad_workspace);
    EXPECT_EQ(bad_workspace.error(), "工作区身份损坏");

    // Adds a second principal to the same data space, after which there is no single author to
    // store the version under.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " +
         q(testing::kT) + ")");
    auto two = save("正文");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "当前 DataSpace principal 不唯一,宿主命令 fail-closed");
    EXPECT_EQ(documents_of_workspace(), 0);
}

}  // namespace
}  // namespace qm::workbench
