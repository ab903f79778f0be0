/*
 * Checks workspace creation through its command and, for crashes, by calling the function in a
 * separate process. One helper compares an answered workspace with the rows it should have left,
 * and another counts rows over the tables a creation touches, so a refused or broken creation can
 * be shown to leave nothing. For the crash test this binary starts itself again: environment
 * variables turn the new process into a creation that halts after a chosen write, reports through
 * a pipe and waits to be killed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/commands/feature_usage.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workbench/ai_workspace_commands.h"
#include "workspace/workbench/ai_workspaces.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

// The database path doubles as the switch: when it is set, the process acts as the child. The
// other two are read only after it, so all three must be set together.
constexpr const char* kKillDbEnv = "QM_AI_WORKSPACE_KILL_DB";
constexpr const char* kKillFdEnv = "QM_AI_WORKSPACE_KILL_FD";
constexpr const char* kKillWriteEnv = "QM_AI_WORKSPACE_KILL_WRITE";

// In the child: a creation that tells the parent once it has made the
// chosen write and then waits, inside its transaction, to be killed.
[[maybe_unused]] const bool kill_child_ran = [] {
    // This runs while globals are initialised, before main and so before any test. In an ordinary
    // run the variable is absent and the initialiser ends here.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    // Each way out of the child has its own exit code, from 3 to 7, so the status the parent
    // prints tells how far it got. _Exit also skips destructors and exit handlers.
    if (!pool) std::_Exit(3);
    // The descriptor number stays valid across the exec because pipe() does not set close-on-exec.
    const int fd = std::atoi(std::getenv(kKillFdEnv));
    const auto stop_at = static_cast<AiWorkspaceWrite>(std::atoi(std::getenv(kKillWriteEnv)));
    // No single kind makes every write. Only research writes the kind marker, and only writing
    // takes a document type and a first document, so the kind follows from the write to stop at.
    const bool research = stop_at == AiWorkspaceWrite::KindMarker;
    AiWorkspaceCreateHooks hooks;
    hooks.after_write = [&](AiWorkspaceWrite write) {
        if (write != stop_at) return;
        // The byte is sent from inside the hook, so when the parent reads it the chosen write has
        // been made and the commit has not.
        if (::write(fd, "k", 1) != 1) std::_Exit(4);
        // pause() returns after a handled signal, so the loop keeps the transaction open until
        // SIGKILL.
        for (;;) ::pause();
    };
    auto r = create_ai_workspace(pool->pool(),
                                 research ? ai_workspace::AiWorkspaceKind::research : ai_workspace::AiWorkspaceKind::writing,
                                 "被中断的工作区", research ? std::nullopt : std::optional<std::string_view>("civil_complaint"),
                                 hooks);
    // Reached only if the hook never stopped the creation: 5 when it went through, 6 when it was
    // refused.
    std::_Exit(r ? 5 : 6);
}();

// Repeats whole strings, not bytes: 80 times the three-byte character 字 is 240 bytes but 80
// characters, which is what the title limit counts.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Registers the real commands and records each usage key, so a test can see both the rows of a
// creation and whether it was counted.
class AiWorkspaceCommandsTest : public testing::WorkbenchCommandsFixture {
protected:
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        register_ai_workspace_commands(table);
        state.manage(std::make_shared<commands::FeatureUsageCounter>(
            commands::FeatureUsageCounter{[this](std::string_view key) { counted.emplace_back(key); }}));
    }
    // Every row a creation writes, over the whole database.
    int64_t rows_written() {
        // The count covers whole tables and not one workspace, so it also catches rows left
        // without their workspace. It includes the audit events, which have to vanish along with
        // the rest.
        int64_t n = 0;
        for (const char* table : {"workbench_workspaces", "workbench_workspace_kinds", "workbench_workspace_doc_types",
                                  "workbench_documents", "workbench_conversations", "workbench_conversation_sessions",
                                  "agent_sessions", "workbench_audit_events"})
            n += count(std::string("SELECT COUNT(*) FROM ") + table);
        return n;
    }
    // The rows of one answered workspace, checked against what it asked for.
    void expect_created(const core::Json& summary, const std::string& title, bool research,
                        const std::optional<std::string>& doc_type) {
        std::vector<std::string> keys;
        for (const auto& item : summary.items()) keys.push_back(item.key());
        std::vector<std::string> expected_keys = {"workspaceId", "scopeKind", "title", "revision", "createdAt",
                                                  "lastModifiedAt"};
        if (doc_type) expected_keys.push_back("docType");
        // The order of the keys is compared as well as their names, and a workspace without a type
        // must leave docType out instead of sending null.
        EXPECT_EQ(keys, expected_keys);
        const std::string w = summary.value("workspaceId", "");
        EXPECT_EQ(core::parse_uuid(w).value_or(""), w);
        EXPECT_EQ(summary.value("scopeKind", ""), "standalone");
        EXPECT_EQ(summary.value("title", ""), title);
        EXPECT_EQ(summary.value("revision", 0), 1);
        // The two defaults differ so that the check fails if both times are missing.
        EXPECT_EQ(summary.value("createdAt", ""), summary.value("lastModifiedAt", "-"));
        if (doc_type) {
            EXPECT_EQ(summary.value("docType", ""), *doc_type);
        }

        const std::string created_at = summary.value("createdAt", "");
        // The stored times must match the answered text exactly, which ties the row to the
        // summary.
        EXPECT_EQ(text("SELECT scope_kind || '|' || title || '|' || revision || '|' || created_at || '|' || updated_at "
                       "FROM workbench_workspaces WHERE id = " + q(w) + " AND data_space_id = " + q(space)),
                  "standalone|" + title + "|1|" + created_at + "|" + created_at);
        EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_workspace_kinds WHERE workspace_id = " + q(w) +
                        " AND kind = 'research' AND created_at = " + q(created_at)),
                  research ? 1 : 0);
        // The count above looks for the right marker; this one has no further condition, so an
        // extra row of another kind or time would show.
        EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_workspace_kinds WHERE workspace_id = " + q(w)), research ? 1 : 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_workspace_doc_types WHERE workspace_id = " + q(w)),
                  doc_type ? 1 : 0);
        if (doc_type) {
            EXPECT_EQ(text("SELECT doc_type || '|' || created_at FROM workbench_workspace_doc_types WHERE workspace_id = " +
                           q(w)),
                      *doc_type + "|" + created_at);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_documents WHERE workspace_id = " + q(w)), research ? 0 : 1);
        if (!research) {
            // The expected text reads as version 0, an empty body, revision 1 and not archived: a
            // new document has no saved version yet.
            EXPECT_EQ(text("SELECT title || '|' || current_version || '|' || current_body || '|' || revision || '|' || "
                           "(archived_at IS NULL) FROM workbench_documents WHERE workspace_id = " + q(w)),
                      "新文稿|0||1|1");
        }

        // The id read next is only meaningful with exactly one row. A failed ASSERT here leaves
        // this helper, not the test that called it.
        ASSERT_EQ(count("SELECT COUNT(*) FROM workbench_conversations WHERE workspace_id = " + q(w)), 1);
        const std::string conversation = text("SELECT id FROM workbench_conversations WHERE workspace_id = " + q(w));
        EXPECT_EQ(text("SELECT title || '|' || purpose || '|' || (archived_at IS NULL) FROM workbench_conversations "
                       "WHERE id = " + q(conversation)),
                  "新对话|user|1");
        ASSERT_EQ(count("SELECT COUNT(*) FROM workbench_conversation_sessions WHERE conversation_id = " +
                        q(conversation)),
                  1);
        const std::string session = text("SELECT session_id FROM workbench_conversation_sessions WHERE attach_order = 1 "
                                         "AND conversation_id = " + q(conversation));
        EXPECT_EQ(core::parse_uuid(session).value_or(""), session);
        // The link is checked from the session's side too: it has to name the same space and
        // conversation that the attachment led from.
        EXPECT_EQ(text("SELECT data_space_id || '|' || conversation_id || '|' || state FROM agent_sessions WHERE id = " +
                       q(session)),
                  space + "|" + conversation + "|active");

        // Ordering by id gives the order of writing. The two markers and the agent session row add
        // no event of their own, so research differs from writing only by the missing document.
        const std::string trail =
            research ? "workspace:created,conversation:created,conversation:session_attached"
                     : "workspace:created,document:created,conversation:created,conversation:session_attached";
        EXPECT_EQ(text("SELECT group_concat(subject_kind || ':' || action, ',' ORDER BY id) FROM workbench_audit_events "
                       "WHERE workspace_id = " + q(w)),
                  trail);
        // Counts events recorded under another principal or space, of which there must be none.
        EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_audit_events WHERE workspace_id = " + q(w) +
                        " AND (principal_id <> " + q(principal) + " OR data_space_id <> " + q(space) + ")"),
                  0);
    }

    // Usage keys in the order they were counted.
    std::vector<std::string> counted;
};

TEST_F(AiWorkspaceCommandsTest, EachRequestIsAnsweredAndWritesWhatItsKindAsks) {
    leave_one_data_space();
    const std::string title80 = repeat("字", 80);
    const std::string kind_invalid = "ai_workspace_kind_invalid: 工作区种类只能是 writing 或 research";
    const std::string title_invalid = "ai_workspace_title_invalid: 工作区标题须为 1 至 80 个可见字符";
    const core::Json none;  // null: the same as an absent key
    // Each case holds the request and what should come of it. `counts` is separate from `error`
    // because a refused request can still be counted as used.
    struct Case {
        std::string name;
        core::Json args;
        std::string error = {};  // empty: created
        std::string title = {};
        bool research = false;
        std::optional<std::string> doc_type = std::nullopt;
        bool counts = true;
    };
    // Usage is counted once the kind has been read as writing, before the title and the type are
    // checked. So 81 characters or an unknown type still count, while a bad kind and any research
    // request do not.
    const std::vector<Case> cases = {
        {"plain writing", {{"title", " 起诉状草稿 "}}, "", "起诉状草稿"},
        {"writing with a document type", {{"title", "民事起诉状"}, {"kind", "writing"}, {"docType", " civil_complaint "}},
         "", "民事起诉状", false, "civil_complaint"},
        {"null kind and type", {{"title", "草稿"}, {"kind", none}, {"docType", none}}, "", "草稿"},
        {"blank kind", {{"title", "草稿二"}, {"kind", "  "}, {"docType", ""}}, "", "草稿二"},
        {"research with spaces", {{"title", "类案检索"}, {"kind", " research "}}, "", "类案检索", true, std::nullopt, false},
        {"research with a blank type", {{"title", "法条研究"}, {"kind", "research"}, {"docType", " "}}, "", "法条研究", true,
         std::nullopt, false},
        {"80 characters", {{"title", title80}}, "", title80},
        {"capital Research", {{"title", "研究"}, {"kind", "Research"}}, kind_invalid, "", false, std::nullopt, false},
        {"81 characters", {{"title", title80 + "字"}}, title_invalid},
        {"blank title", {{"title", "   "}}, title_invalid},
        {"tab inside the title", {{"title", "起诉\t状"}}, title_invalid},
        {"research with a type", {{"title", "研究"}, {"kind", "research"}, {"docType", "civil_complaint"}},
         "ai_workspace_doc_type_invalid: 研究会话不能带文种", "", false, std::nullopt, false},
        {"entry card", {{"title", "合同"}, {"docType", "contract"}},
         "ai_workspace_doc_type_invalid: 文种「contract」是入口卡，不建工作区"},
        {"unknown type", {{"title", "文书"}, {"docType", " unknown "}}, "ai_workspace_doc_type_invalid: 未知文种「unknown」"},
    };
    int64_t created = 0, writing = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t before = rows_written();
        // Only the growth is compared, since the keys of earlier cases stay in the list.
        const std::size_t counted_before = counted.size();
        auto answer = call("create_ai_workspace_v5", c.args);
        if (c.error.empty()) {
            ASSERT_TRUE(answer.ok()) << answer.body();
            ASSERT_NE(answer.json(), nullptr);
            expect_created(*answer.json(), c.title, c.research, c.doc_type);
            ++created;
        } else {
            ASSERT_FALSE(answer.ok());
            // An error body is the message as a JSON string, so the expected text is dumped the
            // same way to get its quotes.
            EXPECT_EQ(answer.body(), core::Json(c.error).dump());
            EXPECT_EQ(rows_written(), before);
        }
        EXPECT_EQ(counted.size() - counted_before, c.counts ? 1u : 0u);
        if (c.counts) ++writing;
    }
    // The totals cover what single cases could miss: 7 of the 14 requests create a workspace and
    // 10 are counted, the five writing creations and the five refusals of a title or type.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_workspaces"), created);
    EXPECT_EQ(static_cast<int64_t>(counted.size()), writing);
    for (const auto& key : counted) EXPECT_EQ(key, "action:standalone_workspace_create");
}

TEST_F(AiWorkspaceCommandsTest, WithoutOneDataSpaceAndOnePrincipalNothingIsWritten) {
    const core::Json args{{"title", "起诉状"}, {"docType", "civil_complaint"}};
    // The fixture starts with more than one data space, and leave_one_data_space() has not run
    // yet, so scope resolution stops at its first step.
    auto two_spaces = call("create_ai_workspace_v5", args);
    ASSERT_FALSE(two_spaces.ok());
    EXPECT_EQ(two_spaces.body(), "\"v5 data_space 不唯一,宿主命令 fail-closed\"");

    leave_one_data_space();
    // Now the space is unique but has a second principal, so the refusal comes from the next step.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " +
         q(testing::kT) + ")");
    auto two_principals = call("create_ai_workspace_v5", args);
    ASSERT_FALSE(two_principals.ok());
    EXPECT_EQ(two_principals.body(), "\"当前 DataSpace principal 不唯一,宿主命令 fail-closed\"");
    auto research = call("create_ai_workspace_v5", {{"title", "研究"}, {"kind", "research"}});
    EXPECT_EQ(research.body(), "\"当前 DataSpace principal 不唯一,宿主命令 fail-closed\"");
    EXPECT_EQ(rows_written(), 0);
}

TEST_F(AiWorkspaceCommandsTest, ASessionThatCannotBeCreatedTakesTheWholeWorkspaceWithIt) {
    leave_one_data_space();
    // The trigger fails the session insert, by which time the workspace, its conversation and its
    // marker or document are already written. Zero rows afterwards therefore shows a rollback and
    // not an early refusal.
    exec("CREATE TRIGGER refuse_sessions BEFORE INSERT ON agent_sessions BEGIN SELECT RAISE(ABORT, 'no sessions'); END");
    for (const char* kind : {"writing", "research"}) {
        SCOPED_TRACE(kind);
        auto answer = call("create_ai_workspace_v5", {{"title", "起诉状"}, {"kind", kind}});
        ASSERT_FALSE(answer.ok());
        // The body opens with a quote because it is a JSON string. The database's own message has
        // to follow the prefix, as the next check shows.
        EXPECT_TRUE(answer.body().starts_with("\"创建 AI 工作区 session 失败:")) << answer.body();
        EXPECT_NE(answer.body().find("no sessions"), std::string::npos) << answer.body();
        EXPECT_EQ(rows_written(), 0);
    }
    exec("DROP TRIGGER refuse_sessions");
    // With the trigger gone the same database takes a creation at once, so the failed ones left no
    // transaction open.
    auto answer = call("create_ai_workspace_v5", {{"title", "起诉状"}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    expect_created(*answer.json(), "起诉状", false, std::nullopt);
}

TEST_F(AiWorkspaceCommandsTest, AProcessKilledBetweenAnyTwoWritesLeavesNothing) {
    leave_one_data_space();
    // The child has to open the same file, so SQLite is asked for the path of the main database.
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    for (const AiWorkspaceWrite write :
         {AiWorkspaceWrite::Workspace, AiWorkspaceWrite::KindMarker, AiWorkspaceWrite::DocTypeMarker,
          AiWorkspaceWrite::Document, AiWorkspaceWrite::Conversation, AiWorkspaceWrite::Session,
          AiWorkspaceWrite::Attachment}) {
        SCOPED_TRACE(static_cast<int>(write));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t pid = ::fork();
        // The child replaces itself with a fresh run of this binary, because SQLite connections
        // must not be carried across a fork. Should the switch in the environment not take effect,
        // --gtest_list_tests makes it print the test names and not run the tests again.
        if (pid == 0) {
            ::close(fds[0]);
            ::setenv(kKillDbEnv, db_path.c_str(), 1);
            ::setenv(kKillFdEnv, std::to_string(fds[1]).c_str(), 1);
            ::setenv(kKillWriteEnv, std::to_string(static_cast<int>(write)).c_str(), 1);
            ::execl("/proc/self/exe", "ai-workspace-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached only if execl fails; leaving at once keeps the copied process from going on
            // with the parent's tests.
            std::_Exit(7);
        }
        ::close(fds[1]);
        // The parent has closed its own write end, so if the child dies early, read() returns 0
        // here and does not block for good.
        char byte = 0;
        const ssize_t got = ::read(fds[0], &byte, 1);
        ::close(fds[0]);
        // The child is stopped inside its transaction, just after that write.
        EXPECT_EQ(got, 1);
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that ended by itself shows up here as an exit and not a signal, and the printed
        // status holds its code.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
        // The parent reads through its own connections, so it sees what any later user of the
        // database would: the killed transaction has left no rows.
        EXPECT_EQ(rows_written(), 0);
    }
    // The database is not left locked: the next creation goes through whole.
    auto answer = call("create_ai_workspace_v5", {{"title", "起诉状"}, {"docType", "civil_complaint"}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    expect_created(*answer.json(), "起诉状", false, "civil_complaint");
}

}  // namespace
}  // namespace qm::workbench
