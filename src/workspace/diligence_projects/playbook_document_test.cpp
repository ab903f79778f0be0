// Confirmed rules written into a project's playbook document.
#include "workspace/diligence_projects/playbook_document.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/core/time.h"
#include "foundation/db/db_test_support.h"
#include "case/materials/source_view_test_support.h"
#include "workspace/workbench/documents.h"
#include "workspace/workbench/workspaces.h"

namespace qm::diligence_projects {
namespace {

// Setting this variable is what turns a run of the test binary into the child that gets killed;
// its value is the database path.
constexpr const char* kKillDbEnv = "QM_PLAYBOOK_KILL_DB";
constexpr const char* kKillArgsEnv = "QM_PLAYBOOK_KILL_ARGS";  // space,workspace,point,rule

// In the child: one rule written on the named database by a process that
// does not survive the named point of the write.
[[maybe_unused]] const bool playbook_kill_child_ran = [] {
    // This runs during static initialisation, before main, so the child never reaches the test
    // runner. In an ordinary run the variable is absent and the initialiser returns at once.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto database = db::testing::open_test_pool(db_path);
    if (!database) std::_Exit(3);
    const std::string args = std::getenv(kKillArgsEnv);
    // The ids are 36-character UUIDs, so the space fills positions 0 to 35, the workspace 37 to
    // 72, and the point starts at 74. For "document" the next comma is at 82 and the rule starts
    // at 83. The rule comes last, so commas inside it would do no harm.
    const std::string space = args.substr(0, 36), workspace = args.substr(37, 36);
    const auto comma = args.find(',', 74);
    const std::string point = args.substr(74, comma - 74), rule = args.substr(comma + 1);
    PlaybookAppendHooks hooks;
    // SIGKILL cannot be caught and runs no destructors or exit handlers, so open connections get
    // no chance to tidy up, as in a real crash. The conditional below assigns it to one hook and
    // leaves the other empty.
    const auto die = [] { ::raise(SIGKILL); };
    (point == "document" ? hooks.after_document_commit : hooks.after_version_save) = die;
    auto appended = append_playbook_entry(*database, space, workspace, rule, std::nullopt, hooks);
    // Reached only if the chosen hook did not end the process. Codes 4 and 5 tell an append that
    // succeeded from one that failed, and the parent accepts neither.
    std::_Exit(appended ? 4 : 5);
}();

class PlaybookDocumentTest : public materials::testing::SourceViewFixture {
protected:
    // The base set-up goes first because the workspace is created from the space, principal and
    // case id that this class does not set itself.
    void SetUp() override {
        SourceViewFixture::SetUp();
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        auto w = workbench::create_workbench_workspace(txn->conn(), "尽调台", space, principal,
                                                       workbench::WorkspaceScope::for_case(case_id));
        ASSERT_TRUE(w) << w.error().text();
        ASSERT_TRUE(txn->commit());
        workspace = w->id;
    }
    // Renders live playbooks as id=version:body joined by "|", so an unwanted second document
    // would show up in a plain string comparison. With none, group_concat gives NULL and COALESCE
    // turns it into an empty string.
    std::string playbooks() {
        return text("SELECT COALESCE(group_concat(id || '=' || current_version || ':' || current_body, '|'), '') FROM "
                    "workbench_documents WHERE workspace_id = '" + workspace +
                    "' AND kind = 'diligence_playbook' AND archived_at IS NULL");
    }
    std::string workspace;
};

TEST_F(PlaybookDocumentTest, EntriesGrowOneDocumentWithinItsLimit) {
    const std::string day = core::now_rfc3339().substr(0, 10);
    // The padding spaces are deliberate: the expected body further down holds the rule without
    // them.
    auto first = append_playbook_entry(database(), space, workspace, " 实缴一律看会计凭证 ", std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = '" + first->document_id + "'"), "团队做法");
    auto second = append_playbook_entry(database(), space, workspace, "关联交易看董事会决议", std::string("上次漏了"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->document_id, first->document_id);
    // Checks both entries in one body, a single blank line between them, and the reason as its own
    // paragraph under the second entry.
    EXPECT_EQ(playbooks(), first->document_id + "=" + std::to_string(second->version) + ":## " + day +
                               "\n实缴一律看会计凭证\n\n## " + day + "\n关联交易看董事会决议\n\n理由：上次漏了");

    // 3990 characters and a 30-character entry would pass the limit: nothing is saved.
    exec("UPDATE workbench_documents SET current_body = '" + std::string(3990, 'x') + "' WHERE id = '" +
         first->document_id + "'");
    const std::string before = playbooks();
    // The entry is "## ", a ten-character date, a line break and 16 letters: 3 + 10 + 1 + 16 = 30.
    // With the two line breaks that join it, 3990 + 2 + 30 gives the 4022 in the message.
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
        // Builds by hand the state that exists right after the first commit of an append: title,
        // kind and scenario are set, but no body has been saved.
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        auto d = workbench::create_workbench_document(txn->conn(), {space, workspace, "团队做法", principal});
        ASSERT_TRUE(d) << d.error().text();
        ASSERT_TRUE(txn->conn().execute(
            "UPDATE workbench_documents SET kind = 'diligence_playbook', scenario = 'diligence' WHERE id = ?", d->id));
        ASSERT_TRUE(txn->commit());
        left = d->id;
    }
    auto appended = append_playbook_entry(database(), space, workspace, "实缴一律看会计凭证", std::nullopt);
    ASSERT_TRUE(appended) << appended.error();
    // The same document id shows the leftover was reused, version 1 shows this was its first save,
    // and the entry stands alone with no blank lines before it.
    EXPECT_EQ(playbooks(), left + "=1:## " + core::now_rfc3339().substr(0, 10) + "\n实缴一律看会计凭证");
}

// A real process killed inside the write: after the restart the playbook is
// one document holding the old body or the new one, and the next rule goes
// into that same document.
TEST_F(PlaybookDocumentTest, AWriteKilledBetweenItsCommitsLeavesAWholePlaybook) {
    const std::string day = core::now_rfc3339().substr(0, 10);
    const std::string old_entry = "## " + day + "\n实缴一律看会计凭证", new_entry = "## " + day + "\n关联交易看董事会决议",
                      next_entry = "## " + day + "\n担保逐笔核对原件";
    // One row per combination of a first or later rule with a kill point, giving the body expected
    // straight after the kill and after one more append.
    struct Case {
        bool existing;
        const char* point;
        std::string body_after_kill, body_after_next;
    };
    const Case cases[] = {
        // The first rule: the new document stays empty and the next rule fills it.
        {false, "document", "", next_entry},
        {false, "version", new_entry, new_entry + "\n\n" + next_entry},
        {true, "document", old_entry, old_entry + "\n\n" + next_entry},
        {true, "version", old_entry + "\n\n" + new_entry, old_entry + "\n\n" + new_entry + "\n\n" + next_entry},
    };
    // The child is a separate process and must open the same database by path, so the path is
    // asked of SQLite itself.
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.existing ? "existing " : "first ") + c.point);
        // Each case starts without a live playbook.
        exec("UPDATE workbench_documents SET archived_at = '2026-01-01T00:00:00Z' WHERE workspace_id = '" + workspace +
             "' AND archived_at IS NULL");
        // Gives the later-rule cases a playbook that already has one saved entry before the child
        // starts.
        if (c.existing) ASSERT_TRUE(append_playbook_entry(database(), space, workspace, "实缴一律看会计凭证", std::nullopt));

        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // The child execs at once instead of working in the forked copy, because SQLite
        // connections must not be carried across a fork. The argument --gtest_list_tests is a
        // backstop: if the static initialiser did not end the process, it would list the tests
        // rather than run them again.
        if (pid == 0) {
            ::setenv(kKillDbEnv, db_path.c_str(), 1);
            ::setenv(kKillArgsEnv, (space + "," + workspace + "," + c.point + ",关联交易看董事会决议").c_str(), 1);
            ::execl("/proc/self/exe", "playbook-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached only when execl itself fails, since a successful exec does not return.
            std::_Exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Requires death by SIGKILL. Any ordinary exit, such as codes 3 to 6, means the write
        // never reached the intended point and the case proves nothing.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

        // MIN reduces the result to one id even if there were several; the group_concat comparison
        // below is what proves that just one live playbook exists.
        const std::string id = text("SELECT COALESCE(MIN(id), '') FROM workbench_documents WHERE workspace_id = '" +
                                    workspace + "' AND kind = 'diligence_playbook' AND archived_at IS NULL");
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE id = '" + id + "'"), "团队做法");
        EXPECT_EQ(text("SELECT group_concat(id || ':' || current_body, '|') FROM workbench_documents WHERE "
                       "workspace_id = '" + workspace + "' AND kind = 'diligence_playbook' AND archived_at IS NULL"),
                  id + ":" + c.body_after_kill);

        // The parent now writes through its own pool, showing that the killed process left neither
        // a lasting lock nor a document the lookup would miss.
        auto next = append_playbook_entry(database(), space, workspace, "担保逐笔核对原件", std::nullopt);
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(next->document_id, id);
        EXPECT_EQ(playbooks(), id + "=" + std::to_string(next->version) + ":" + c.body_after_next);
    }
}

// The rule check comes before the transaction, so even an empty document would be a failure here.
TEST_F(PlaybookDocumentTest, ARefusedRuleCreatesNothing) {
    auto refused = append_playbook_entry(database(), space, workspace, "每节都做风险定级", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "这条规矩与尽调铁律冲突（命中「做风险定级」）。铁律永远压过覆盖层，不能记下。");
    EXPECT_EQ(playbooks(), "");
}

}  // namespace
}  // namespace qm::diligence_projects
