// Confirmed rules written into a project's playbook document.
#include "diligence_projects/playbook_document.h"

#include <gtest/gtest.h>

#include "core/time.h"
#include "materials/source_view_test_support.h"
#include "workbench/documents.h"
#include "workbench/workspaces.h"

namespace qm::diligence_projects {
namespace {

// Adds a workspace bound to the fixture's case, which the playbook entries are written to. Tests
// start with that workspace and no playbook document in it.
class PlaybookDocumentTest : public materials::testing::SourceViewFixture {
protected:
    void SetUp() override {
        // The base set-up has to run first, because the transaction and the workspace are built on
        // its pool, space, principal and case.
        SourceViewFixture::SetUp();
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(txn->conn(), "尽调台", space, principal,
                                                       workbench::WorkspaceScope::for_case(case_id));
        ASSERT_TRUE(w) << w.error().text();
        ASSERT_TRUE(txn->commit());
        workspace = w->id;
    }
    // Folds the workspace's unarchived playbooks into one string, "id=version:body" joined by "|",
    // and empty when there is none. One comparison therefore covers the number of documents, the
    // version and the text; a second document would show up after a "|".
    std::string playbooks() {
        return text("SELECT COALESCE(group_concat(id || '=' || current_version || ':' || current_body, '|'), '') FROM "
                    "workbench_documents WHERE workspace_id = '" + workspace +
                    "' AND kind = 'diligence_playbook' AND archived_at IS NULL");
    }
    std::string workspace;
};

TEST_F(PlaybookDocumentTest, EntriesGrowOneDocumentWithinItsLimit) {
    // The date part of the timestamp, ten characters, which heads every entry.
    const std::string day = core::now_rfc3339().substr(0, 10);
    auto first = append_playbook_entry(database(), space, workspace, " 实缴一律看会计凭证 ", std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = '" + first->document_id + "'"), "团队做法");
    auto second = append_playbook_entry(database(), space, workspace, "关联交易看董事会决议", std::string("上次漏了"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->document_id, first->document_id);
    // Entries are parted by a blank line, a reason forms a paragraph of its own, and the blanks
    // around the first rule are gone.
    EXPECT_EQ(playbooks(), first->document_id + "=" + std::to_string(second->version) + ":## " + day +
                               "\n实缴一律看会计凭证\n\n## " + day + "\n关联交易看董事会决议\n\n理由：上次漏了");

    // 3990 characters and a 30-character entry would pass the limit: nothing is saved.
    exec("UPDATE workbench_documents SET current_body = '" + std::string(3990, 'x') + "' WHERE id = '" +
         first->document_id + "'");
    const std::string before = playbooks();
    // The entry is "## ", ten characters of date, a line break and 16 letters, 30 in all. With the
    // two line breaks that part it from the old text, 3990 + 2 + 30 gives the 4022 in the message.
    auto refused = append_playbook_entry(database(), space, workspace, std::string(16, 'y'), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "团队做法全文最长 4000 字，追加后将达到 4022 字。请先整理现有条目再追加。");
    EXPECT_EQ(playbooks(), before);
}

// A process that ended between creating the document and saving its first
// version left an empty playbook: the next rule fills it.
TEST_F(PlaybookDocumentTest, AnEmptyPlaybookLeftBehindIsFilled) {
    std::string left;
    {
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        auto d = workbench::create_workbench_document(txn->conn(), {space, workspace, "团队做法", principal});
        ASSERT_TRUE(d) << d.error().text();
        // Marks the document as a playbook without saving any text, which leaves it in the
        // half-finished state described above.
        ASSERT_TRUE(txn->conn().execute(
            "UPDATE workbench_documents SET kind = 'diligence_playbook', scenario = 'diligence' WHERE id = ?", d->id));
        ASSERT_TRUE(txn->commit());
        left = d->id;
    }
    auto appended = append_playbook_entry(database(), space, workspace, "实缴一律看会计凭证", std::nullopt);
    ASSERT_TRUE(appended) << appended.error();
    // The same id shows that no second document was made, "=1" that this is the first version, and
    // the text starts without a separator because nothing stood before it.
    EXPECT_EQ(playbooks(), left + "=1:## " + core::now_rfc3339().substr(0, 10) + "\n实缴一律看会计凭证");
}

TEST_F(PlaybookDocumentTest, ARefusedRuleCreatesNothing) {
    auto refused = append_playbook_entry(database(), space, workspace, "每节都做风险定级", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "这条规矩与尽调铁律冲突（命中「做风险定级」）。铁律永远压过覆盖层，不能记下。");
    // The set-up creates no playbook, so an empty result means the refusal came before any
    // document was made.
    EXPECT_EQ(playbooks(), "");
}

}  // namespace
}  // namespace qm::diligence_projects
