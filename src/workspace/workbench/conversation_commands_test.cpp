/*
 * Drives the conversation commands by name, as a client would, and checks both the JSON answer and
 * the rows left behind. The fixture starts with more than one data space, which the first case
 * relies on; the other cases call leave_one_data_space before anything else, since the commands
 * refuse until then. Runs are inserted directly into the agent tables, because the archive rule
 * depends on run states that these commands do not produce.
 */
#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "workspace/workbench/commands.h"
#include "workspace/workbench/conversation_list.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

using testing::kT;

class WorkbenchConversationCommandsTest : public testing::WorkbenchCommandsFixture {
protected:
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        workspace = committed_workspace();
    }
    // Creates through the command, not the store, and decodes the answer. It returns a value, so
    // gtest's ASSERT macros cannot be used; on a failed decode it reports and returns an empty
    // summary.
    WorkbenchConversationSummary created() {
        auto answer = call("workbench_create_conversation_v5", {{"workspaceId", workspace}});
        EXPECT_TRUE(answer.ok()) << answer.body();
        auto summary = core::decode_json<WorkbenchConversationSummary>(*answer.json());
        EXPECT_TRUE(summary);
        return summary ? *summary : WorkbenchConversationSummary{};
    }
    // Written through the store, in a transaction of its own. The commit sits in the same
    // condition as the creation, so it is attempted only when the creation succeeded.
    std::string system_conversation() {
        auto txn = db::begin_immediate_transaction(database().pool());
        auto c = create_system_conversation(txn->conn(), "庭审慢线", space, workspace, principal);
        EXPECT_TRUE(c && txn->commit());
        return c ? c->id : std::string();
    }
    // A run of the conversation's current session in `state`, as the agent
    // store would have left it.
    std::string run_in(const WorkbenchConversationSummary& c, const std::string& run_state) {
        const std::string run = core::new_uuid_v4();
        // Fills both fingerprint columns of the epoch row; the archive rule does not read them.
        const std::string h(64, 'a');
        db::testing::exec_unguarded(
            database(), "agent_runs",
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
            "envelope_json, state, created_at, updated_at) VALUES (" + q(run) + ", " + q(space) + ", " + q(principal) +
                ", " + q(c.sessionId) + ", 'cap', '{}', " + q(run_state) + ", " + q(kT) + ", " + q(kT) + ")",
            true);
        // The epoch row ties the run to the session. The archive check joins through it, so a run
        // without one would go unseen and hold nothing back.
        db::testing::exec_unguarded(
            database(), "agent_run_epochs",
            "INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
            "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
            "workspace_fingerprint, source_fingerprint, created_at) VALUES (" + q(run) + ", " + q(c.sessionId) +
                ", " + std::to_string(++epochs) + ", 4, 'cap', 'prov', 0, 0, " + q(h) + ", " + q(h) + ", " + q(kT) + ")",
            true);
        return run;
    }
    // Moves an existing run to another state in place, leaving its epoch row and so its tie to the
    // conversation unchanged.
    void set_run_state(const std::string& run, const std::string& run_state) {
        db::testing::exec_unguarded(database(), "agent_runs",
                                    "UPDATE agent_runs SET state = " + q(run_state) + " WHERE id = " + q(run), true);
    }
    core::Json args(const std::string& conversation) {
        return {{"workspaceId", workspace}, {"conversationId", conversation}};
    }
    std::string error_of(const commands::CommandAnswer& answer) {
        EXPECT_FALSE(answer.ok());
        return answer.body();
    }
    // An error answer's body is a JSON string, so the expected text needs its quotes. This adds no
    // escaping and suits only texts that need none.
    static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

    std::string workspace;
    int epochs = 0;
};

// leave_one_data_space is deliberately not called here. Each command must refuse when resolving
// the data space, before it looks at the workspace or the conversation.
TEST_F(WorkbenchConversationCommandsTest, WithTwoDataSpacesNoCommandChooses) {
    const std::string text = quoted("v5 data_space 不唯一,宿主命令 fail-closed");
    // This id matches no conversation, yet the answer is about the data space, which shows which
    // check comes first.
    const std::string any = core::new_uuid_v4();
    EXPECT_EQ(error_of(call("workbench_create_conversation_v5", {{"workspaceId", workspace}})), text);
    EXPECT_EQ(error_of(call("workbench_select_conversation_v5", args(any))), text);
    EXPECT_EQ(error_of(call("workbench_archive_conversation_v5", args(any))), text);
    auto renamed = args(any);
    renamed["title"] = "标题";
    EXPECT_EQ(error_of(call("workbench_rename_conversation_v5", renamed)), text);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversations"), 0);
}

TEST_F(WorkbenchConversationCommandsTest, CreateAndSelectMoveTheCurrentConversation) {
    leave_one_data_space();
    // Declarators in one statement are initialised from left to right, so the three are created in
    // the order of their names, and the third gets the number 3 in its title.
    const auto first = created(), second = created(), third = created();
    EXPECT_EQ(third.title, "新对话 3");
    auto listed = [&] { return list_workbench_conversations(database().pool(), space, workspace).value(); };
    // The current conversation is the last entry of the list, and creating one makes it current.
    EXPECT_EQ(listed().back(), third);

    auto selected = call("workbench_select_conversation_v5", args(first.conversationId));
    ASSERT_TRUE(selected.ok()) << selected.body();
    EXPECT_EQ(selected.body(), "null");
    // Selecting the first moves it to the end, while the other two keep their order.
    EXPECT_EQ(listed(), (std::vector<WorkbenchConversationSummary>{second, third, first}));
    // Selecting the current one again writes it again.
    ASSERT_TRUE(call("workbench_select_conversation_v5", args(first.conversationId)).ok());
    // Two of the three events come from the select calls above; the remaining one was written when
    // the conversation was created.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_audit_events WHERE action = 'selected' AND subject_id = " +
                    q(first.conversationId)),
              3);
}

TEST_F(WorkbenchConversationCommandsTest, OnlyActiveUserConversationsAreManaged) {
    leave_one_data_space();
    const auto archived = created();
    ASSERT_TRUE(call("workbench_archive_conversation_v5", args(archived.conversationId)).ok());
    // One text covers all four cases, so the answer does not tell a system conversation from an
    // archived, malformed or unknown one.
    const std::string not_user = quoted("对话不存在、已归档或不属于用户会话");
    struct Case {
        std::string name, conversation;
    };
    const std::vector<Case> cases = {
        {"system conversation", system_conversation()},
        {"archived conversation", archived.conversationId},
        {"id not a UUID", "conv-1"},
        {"unknown id", core::new_uuid_v4()},
    };
    for (const auto& c : cases) {
        auto rename = args(c.conversation);
        rename["title"] = "标题";
        EXPECT_EQ(error_of(call("workbench_select_conversation_v5", args(c.conversation))), not_user) << c.name;
        EXPECT_EQ(error_of(call("workbench_archive_conversation_v5", args(c.conversation))), not_user) << c.name;
        EXPECT_EQ(error_of(call("workbench_rename_conversation_v5", rename)), not_user) << c.name;
    }
    // A stored id given in upper case is not the stored text.
    const auto live = created();
    // The existence check compares texts before the id is parsed, so this spelling is refused
    // although it names the same UUID.
    std::string upper = live.conversationId;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(error_of(call("workbench_select_conversation_v5", args(upper))), not_user);

    // An archived workspace: every command answers the gate's text.
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(workspace));
    const std::string gate = quoted("工作台已归档，不能管理对话");
    auto rename = args(live.conversationId);
    rename["title"] = "标题";
    EXPECT_EQ(error_of(call("workbench_create_conversation_v5", {{"workspaceId", workspace}})), gate);
    EXPECT_EQ(error_of(call("workbench_select_conversation_v5", args(live.conversationId))), gate);
    EXPECT_EQ(error_of(call("workbench_archive_conversation_v5", args(live.conversationId))), gate);
    EXPECT_EQ(error_of(call("workbench_rename_conversation_v5", rename)), gate);
}

TEST_F(WorkbenchConversationCommandsTest, ArchiveWaitsUntilEveryRunHasFinished) {
    leave_one_data_space();
    const std::string busy = quoted("当前对话仍有任务在运行，不能归档");
    // Runs all nine pairs of an unfinished and a finished state, each on a new conversation, so no
    // pair is affected by runs of an earlier one.
    for (const std::string unfinished : {"accepted", "running", "paused"}) {
        for (const std::string finished : {"completed", "failed", "cancelled"}) {
            const auto c = created();
            run_in(c, "completed");  // a finished run never holds the archive
            // Sits beside the completed run on the same session: one unfinished run is enough to
            // refuse.
            const std::string run = run_in(c, unfinished);
            EXPECT_EQ(error_of(call("workbench_archive_conversation_v5", args(c.conversationId))), busy)
                << unfinished;
            // The refusal must also leave the row unarchived, not just answer with an error.
            EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversations WHERE archived_at IS NOT NULL AND id = " +
                            q(c.conversationId)),
                      0);
            // Only the run's state changes between the two calls, so the success that follows is
            // due to that alone.
            set_run_state(run, finished);
            auto archived = call("workbench_archive_conversation_v5", args(c.conversationId));
            EXPECT_TRUE(archived.ok()) << unfinished << " then " << finished << ": " << archived.body();
        }
    }
    // An unfinished run of another conversation does not hold this one.
    const auto other = created(), mine = created();
    run_in(other, "running");
    EXPECT_TRUE(call("workbench_archive_conversation_v5", args(mine.conversationId)).ok());
    // The second conversation was created last and has now been archived, so the one with the
    // running run is back at the end of the list.
    EXPECT_EQ(list_workbench_conversations(database().pool(), space, workspace).value().back(), other);
}

TEST_F(WorkbenchConversationCommandsTest, RenameTrimsMarksManualAndAnswersTheEntry) {
    leave_one_data_space();
    const auto c = created();
    const std::string invalid = quoted("workbench 非法输入:conversation 标题无效（须为 1–80 个字符且不含控制字符）");
    std::string eighty;
    // Each of these characters takes three bytes in UTF-8, so the title is 240 bytes long; it
    // passes because the limit of 80 counts characters.
    for (int i = 0; i < 80; ++i) eighty += "字";
    struct Case {
        std::string name, title, stored;  // empty stored: refused
        int64_t chars = 0;
    };
    // The ideographic space U+3000 is trimmed like an ordinary blank. A blank inside stays and is
    // counted, so "第一 稿" gives 4. A title of blanks alone is empty after trimming and is refused.
    // U+0085 is a control character outside ASCII, so the rule has to look beyond the low codes.
    const std::vector<Case> cases = {
        {"blanks around", "  起诉状 \u3000", "起诉状", 3},
        {"eighty characters", eighty, eighty, 80},
        {"blank inside", "第一 稿", "第一 稿", 4},
        {"eighty-one characters", eighty + "字", ""},
        {"only blanks", " \t ", ""},
        {"tab inside", "第一\t稿", ""},
        {"U+0085 inside", "第一\u0085稿", ""},
    };
    for (const auto& k : cases) {
        auto a = args(c.conversationId);
        a["title"] = k.title;
        auto answer = call("workbench_rename_conversation_v5", a);
        // An empty stored title marks a case that must be refused, and the checks on stored rows
        // are then skipped.
        if (k.stored.empty()) {
            EXPECT_EQ(error_of(answer), invalid) << k.name;
            continue;
        }
        ASSERT_TRUE(answer.ok()) << k.name << ": " << answer.body();
        // The answer must carry the trimmed title and the session the conversation was created
        // with, which a rename does not change.
        EXPECT_EQ(answer.body(), core::to_json_text(core::encode_json(
                                     WorkbenchConversationSummary{c.conversationId, c.sessionId, k.stored})))
            << k.name;
        EXPECT_EQ(text("SELECT title || '|' || title_origin FROM workbench_conversations WHERE id = " +
                       q(c.conversationId)),
                  k.stored + "|manual")
            << k.name;
        // All cases rename the same conversation, so the newest event is the one that belongs to
        // this step.
        EXPECT_EQ(text("SELECT detail_json FROM workbench_audit_events WHERE action = 'renamed' ORDER BY id DESC LIMIT 1"),
                  "{\"title_chars\":" + std::to_string(k.chars) + "}")
            << k.name;
    }
    // Three of the seven titles are accepted; the four refused ones must not leave an audit event.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_audit_events WHERE action = 'renamed'"), 3);
}

}  // namespace
}  // namespace qm::workbench
