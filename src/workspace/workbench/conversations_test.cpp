/*
 * Exercises the conversation functions against the fixture's database: inserting, attaching
 * sessions, selecting, archiving, listing, and the user and remote creation paths. Repository
 * calls take a connection and run through in_txn, which commits only a successful result, while
 * create_user_conversation is given the pool and no caller transaction. After a call, the tests
 * read rows and audit events back with plain SQL, so the answer and what was stored are checked
 * separately. Refusals are compared by their exact text, so rewording an error message means
 * changing the expectation here too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/core/ids.h"
#include "foundation/db/database.h"
#include "workspace/workbench/conversation_list.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

using testing::kT;

// Each test starts with one committed, live workspace in the fixture's `space`. Other workspaces,
// archived or foreign, are made inside the tests that need them.
class WorkbenchConversationsTest : public testing::WorkbenchFixture {
protected:
    void SetUp() override {
        WorkbenchFixture::SetUp();
        workspace = committed_workspace();
    }
    // A committed conversation inserted through the repository.
    std::string committed_conversation(const std::string& ws, ConversationPurpose purpose = ConversationPurpose::User,
                                       const std::string& title = "对话") {
        // The checks here are EXPECT and not ASSERT because a fatal assertion needs a function
        // returning void. Streaming c.error() is fine even on success: the message operand is
        // evaluated only when the expectation fails.
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto c = insert_workbench_conversation(txn->conn(), principal, space, ws, title, purpose);
        EXPECT_TRUE(c) << c.error().text();
        EXPECT_TRUE(txn->commit());
        // An empty id after a failed insertion lets the calling test run on; the failure itself
        // has already been recorded above.
        return c ? c->id : std::string();
    }
    // Runs `write` in a transaction that is committed only when it succeeds.
    template <class F>
    auto in_txn(F write) {
        // BEGIN IMMEDIATE takes the write lock at once, so `write` reads and updates under the
        // same lock. The result type of `write` must be testable as a bool, because that decides
        // the commit.
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto r = write(txn->conn());
        if (r) {
            EXPECT_TRUE(txn->commit());
        }
        return r;
    }
    // The conversation's audit trail as one line, oldest event first. Each action is followed
    // directly by its detail JSON, with a space between events, as in "created{} selected{}".
    // COALESCE turns the null that group_concat gives for no rows into an empty string.
    std::string actions(const std::string& conversation) {
        return text("SELECT COALESCE(group_concat(action || detail_json, ' '), '') FROM (SELECT action, detail_json "
                    "FROM workbench_audit_events WHERE subject_kind = 'conversation' AND subject_id = " +
                    q(conversation) + " ORDER BY id)");
    }
    // Sets archived_at by SQL alone, without going through a repository function, so a test can
    // put a workspace in that state whatever the archive command would check.
    void archive_workspace(const std::string& ws) {
        exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(ws));
    }
    std::string workspace;
};

// Insertion is first tried with one wrong input at a time, then with valid input whose title has
// blanks around it.
TEST_F(WorkbenchConversationsTest, InsertStoresTheTitleAsGivenAndRefusesWhatItMust) {
    const std::string archived_ws = committed_workspace();
    archive_workspace(archived_ws);
    const std::string foreign_ws = committed_workspace({}, other_space, other_principal);
    struct Case {
        std::string name, who, ws, title, text;
    };
    // Each case departs from a valid call in a single argument, so its text can be traced to one
    // check. The blank title mixes a space, a tab and U+3000, the ideographic space, so a check
    // limited to ASCII blanks would let it through.
    const std::vector<Case> cases = {
        {"blank title", principal, workspace, " \t\u3000", "workbench 非法输入:conversation 标题不能为空"},
        {"unknown principal", core::new_uuid_v4(), workspace, "对话", "workbench 非法输入:principal 不存在"},
        {"principal of another data space", other_principal, workspace, "对话", "拒绝跨 DataSpace 访问 workbench 对象"},
        {"missing workspace", principal, core::new_uuid_v4(), "对话", "workbench 对象不存在"},
        {"workspace of another data space", principal, foreign_ws, "对话", "拒绝跨 DataSpace 访问 workbench 对象"},
        {"archived workspace", principal, archived_ws, "对话", "workbench 对象已归档,拒绝写入"},
    };
    for (const auto& c : cases) {
        // The data space argument stays `space` in all cases; only the principal, workspace and
        // title vary.
        auto r = in_txn([&](db::Connection& conn) {
            return insert_workbench_conversation(conn, c.who, space, c.ws, c.title, ConversationPurpose::User);
        });
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    // Must run before the first successful insertion below, since it counts the whole table to
    // show that no refusal left a row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversations"), 0);

    const std::string id = committed_conversation(workspace, ConversationPurpose::User, "  对话 ");
    // SQLite comparisons yield 1 or 0, so the last two fields read as flags: created_at equals
    // updated_at, and the row is not archived. The blanks around the title must come back
    // untouched.
    EXPECT_EQ(text("SELECT title || '|' || purpose || '|' || title_origin || '|' || (created_at = updated_at) || '|' || "
                   "(archived_at IS NULL) FROM workbench_conversations WHERE id = " + q(id)),
              "  对话 |user|auto|1|1");
    // The insertion records its own audit event; the test never writes one.
    EXPECT_EQ(actions(id), "created{}");
    // A slow line's conversation keeps a leading blank too.
    auto slow = in_txn([&](db::Connection& conn) {
        return create_system_conversation(conn, " 庭审慢线", space, workspace, principal);
    });
    ASSERT_TRUE(slow) << slow.error().text();
    EXPECT_EQ(text("SELECT title || '|' || purpose FROM workbench_conversations WHERE id = " + q(slow->id)),
              " 庭审慢线|system");
}

// Follows one conversation through orders 1, 2, 7, 8 and 9, with refused calls in between to show
// that they use up no order.
TEST_F(WorkbenchConversationsTest, AttachingCountsOnFromTheHighestOrderAndRecordsIt) {
    const std::string id = committed_conversation(workspace);
    // An empty `ds` stands for the fixture's own data space, so only the cross-space call has to
    // name one.
    auto attach = [&](const std::string& session, const std::string& ds = {}) {
        return in_txn([&](db::Connection& conn) {
            return attach_conversation_session(conn, ds.empty() ? space : ds, id, session);
        });
    };
    auto first = attach("s-1");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->attach_order, 1);
    // A session binds to a conversation once. The refused repeat takes no number, which is why s-2
    // gets order 2 and not 3.
    auto twice = attach("s-1");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), "该 session 已绑定到此 conversation");
    EXPECT_EQ(attach("s-2").value().attach_order, 2);
    // The next order is the largest stored plus one, whatever the gaps.
    exec("INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
         "VALUES (" + q(id) + ", 's-7', 7, " + q(kT) + ")");
    // Counting rows would give 4 here, as three are stored; the highest order, 7, plus one gives
    // 8.
    EXPECT_EQ(attach("s-8").value().attach_order, 8);
    // The same session is refused under the other data space and then accepted under the right
    // one, so the refusal left neither a binding nor a used order behind.
    EXPECT_EQ(attach("s-9", other_space).error().text(), "拒绝跨 DataSpace 访问 workbench 对象");
    EXPECT_EQ(attach("s-9").value().attach_order, 9);
    EXPECT_EQ(
        actions(id),
        "created{} session_attached{\"attach_order\":1} session_attached{\"attach_order\":2} "
        "session_attached{\"attach_order\":8} session_attached{\"attach_order\":9}");
    // The attach call is given no principal, yet its event must carry the data space's principal.
    EXPECT_EQ(text("SELECT principal_id FROM workbench_audit_events WHERE action = 'session_attached' LIMIT 1"),
              principal);
    auto missing = in_txn([&](db::Connection& conn) {
        return attach_conversation_session(conn, space, core::new_uuid_v4(), "s-1");
    });
    EXPECT_EQ(missing.error().text(), "workbench 对象不存在");
}

// Walks a conversation through select and archive, then repeats each operation to show that
// archiving cannot be followed by further changes.
TEST_F(WorkbenchConversationsTest, SelectAndArchiveCheckTheirScopeAndArchivedIsFinal) {
    const std::string id = committed_conversation(workspace);
    const std::string other_ws = committed_workspace();
    const std::string elsewhere = committed_conversation(other_ws);
    // The binding is made before archiving so that the count near the end can show it survives.
    ASSERT_TRUE(in_txn([&](db::Connection& c) { return attach_conversation_session(c, space, id, "s-1"); }));

    auto select = [&](const std::string& ws, const std::string& conv) {
        return in_txn([&](db::Connection& c) { return select_workbench_conversation(c, space, ws, conv); });
    };
    auto archive = [&](const std::string& conv) {
        return in_txn([&](db::Connection& c) { return archive_workbench_conversation(c, space, conv); });
    };
    auto selected = select(workspace, id);
    ASSERT_TRUE(selected) << selected.error().text();
    // Greater or equal, because creation and selection can fall on the same clock reading.
    EXPECT_GE(selected->updated_at, selected->created_at);
    // The stored text is parsed and formatted again before comparing, so both sides have the same
    // spelling. This shows that the returned time is the one written to the row.
    EXPECT_EQ(core::format_rfc3339(selected->updated_at),
              core::format_rfc3339(parse_rfc3339_time(text("SELECT updated_at FROM workbench_conversations WHERE id = " +
                                                           q(id)))
                                       .value()));
    // This conversation is in the same data space but in another workspace. The answer is still
    // the cross-data-space text, so that message also covers a workspace mismatch.
    EXPECT_EQ(select(workspace, elsewhere).error().text(), "拒绝跨 DataSpace 访问 workbench 对象");
    EXPECT_EQ(select(workspace, core::new_uuid_v4()).error().text(), "workbench 对象不存在");

    ASSERT_TRUE(archive(id));
    // The two refused selections above left no event; only the successful one appears between the
    // attachment and the archive.
    EXPECT_EQ(actions(id), "created{} session_attached{\"attach_order\":1} selected{} archived{}");
    // Everything after is refused the same way; the row and its binding stay.
    EXPECT_EQ(select(workspace, id).error().text(), "workbench 对象已归档,拒绝写入");
    EXPECT_EQ(archive(id).error().text(), "workbench 对象已归档,拒绝写入");
    EXPECT_EQ(in_txn([&](db::Connection& c) { return attach_conversation_session(c, space, id, "s-2"); })
                  .error()
                  .text(),
              "workbench 对象已归档,拒绝写入");
    auto conn = database().acquire();
    auto row = load_workbench_conversation(conn->get(), id);
    // Two levels are tested: whether the load succeeded, and whether it found a row.
    ASSERT_TRUE(row && *row);
    EXPECT_TRUE((*row)->archived_at);
    // Archiving stamps both columns with the same time, so the two must be equal and not merely
    // close.
    EXPECT_EQ((*row)->archived_at, (*row)->updated_at);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversation_sessions WHERE conversation_id = " + q(id)), 1);

    archive_workspace(other_ws);
    // The conversation itself was never archived; its workspace alone is enough to refuse the
    // selection.
    EXPECT_EQ(select(other_ws, elsewhere).error().text(), "workbench 对象已归档,拒绝写入");
}

// Titles are numbered per workspace over user conversations. The system conversation is inserted
// first so that counting it would already make the first title wrong.
TEST_F(WorkbenchConversationsTest, NewUserConversationsAreNumberedOverArchivedOnesButNotSystemOnes) {
    committed_conversation(workspace, ConversationPurpose::System, "远程对话");
    auto first = create_user_conversation(database().pool(), space, workspace);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->title, "新对话 1");
    EXPECT_TRUE(core::is_uuid_v4(first->sessionId));
    // The link is checked from the session's side as well: its agent_sessions row must point back
    // to the new conversation.
    EXPECT_EQ(text("SELECT conversation_id FROM agent_sessions WHERE id = " + q(first->sessionId)),
              first->conversationId);
    // One creation leaves three events in this order, so a new user conversation is already
    // attached and selected when the call returns.
    EXPECT_EQ(actions(first->conversationId), "created{} session_attached{\"attach_order\":1} selected{}");
    EXPECT_EQ(text("SELECT (updated_at >= created_at) FROM workbench_conversations WHERE id = " +
                   q(first->conversationId)),
              "1");

    auto second = create_user_conversation(database().pool(), space, workspace).value();
    auto third = create_user_conversation(database().pool(), space, workspace).value();
    // With the second archived, two user conversations are live besides the system one. Numbering
    // over the live ones would give 3 and repeat the third title; the expected 4 shows that an
    // archived conversation keeps its number.
    exec("UPDATE workbench_conversations SET archived_at = " + q(kT) + " WHERE id = " + q(second.conversationId));
    auto fourth = create_user_conversation(database().pool(), space, workspace);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->title, "新对话 4");
    // The newest is the current one: last of the list, which leaves out archived and system conversations.
    const std::vector<WorkbenchConversationSummary> expected = {*first, third, *fourth};
    // Compares whole summaries in order, so a missing entry, an extra one or a changed order each
    // fail.
    EXPECT_EQ(list_workbench_conversations(database().pool(), space, workspace).value(), expected);
    // Pins the JSON text itself: the key names, their order, and the title written as plain UTF-8
    // without escapes.
    EXPECT_EQ(core::to_json_text(core::encode_json(*fourth)),
              "{\"conversationId\":\"" + fourth->conversationId + "\",\"sessionId\":\"" + fourth->sessionId +
                  "\",\"title\":\"新对话 4\"}");
}

// Four creations race on one workspace. Distinct numbers require that choosing the number and
// inserting the row cannot interleave with another creation.
TEST_F(WorkbenchConversationsTest, ConcurrentCreationsNeverShareANumber) {
    // Sized before the threads start, because each thread keeps a reference to its own element. No
    // two threads touch the same string, so no lock is needed.
    std::vector<std::string> titles(4);
    std::vector<std::thread> threads;
    for (auto& title : titles)
        threads.emplace_back([&] {
            auto made = create_user_conversation(database().pool(), space, workspace);
            // A failed creation puts its error text in the slot, so the comparison below shows the
            // reason and not just a missing title.
            title = made ? made->title : made.error();
        });
    // All threads must be joined before the titles are read or sorted.
    for (auto& t : threads) t.join();
    // Which thread gets which number is not fixed. Sorting by bytes is enough here, as the titles
    // differ only in one final digit.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"新对话 1", "新对话 2", "新对话 3", "新对话 4"}));
}

// The pool-level creation answers plain text errors, and a refusal must leave neither a
// conversation nor a session.
TEST_F(WorkbenchConversationsTest, TheWorkspaceGateAndCreationRefuseWithoutWriting) {
    const std::string archived_ws = committed_workspace();
    archive_workspace(archived_ws);
    const std::string foreign_ws = committed_workspace({}, other_space, other_principal);
    struct Case {
        std::string name, ds, ws, text;
    };
    // The archived case has wording of its own, while a missing or foreign workspace gives the
    // repository's text. Malformed ids are refused by name, so the two UUID cases also show which
    // argument was rejected.
    const std::vector<Case> cases = {
        {"archived workspace", space, archived_ws, "工作台已归档，不能管理对话"},
        {"workspace id not a UUID", space, "ws-1", "workspace_id 不是有效 UUID"},
        {"data space id not a UUID", "x", workspace, "data_space_id 不是有效 UUID"},
        {"missing workspace", space, core::new_uuid_v4(), "workbench 对象不存在"},
        {"workspace of another data space", space, foreign_ws, "拒绝跨 DataSpace 访问 workbench 对象"},
    };
    for (const auto& c : cases) {
        auto r = create_user_conversation(database().pool(), c.ds, c.ws);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversations"), 0);
    // Sessions are counted too, since a creation writes to both tables and could otherwise leave
    // one half behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions"), 0);

    // Two principals in the data space: the creation does not choose one.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    // The workspace and ids are valid here, so the second principal is the only reason left to
    // refuse.
    EXPECT_EQ(create_user_conversation(database().pool(), space, workspace).error(),
              "当前 DataSpace principal 不唯一,宿主命令 fail-closed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversations"), 0);
}

// The remote path runs in the caller's transaction and answers only the conversation id.
TEST_F(WorkbenchConversationsTest, ARemoteChatGetsASystemConversationWithItsSession) {
    auto made = in_txn([&](db::Connection& c) { return create_remote_workbench_conversation(c, space, workspace); });
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(text("SELECT title || '|' || purpose FROM workbench_conversations WHERE id = " + q(*made)),
              "远程对话|system");
    // Unlike a user creation, there is no selected event: the remote conversation does not become
    // the current one.
    EXPECT_EQ(actions(*made), "created{} session_attached{\"attach_order\":1}");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_sessions WHERE conversation_id = " + q(*made)), 1);
    EXPECT_TRUE(list_workbench_conversations(database().pool(), space, workspace).value().empty());

    struct Case {
        std::string name, ds, ws, text;
    };
    const std::string lonely = core::new_uuid_v4();
    // A data space row with no execution principal beside it, which the first case below needs.
    exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(lonely) + ", 'personal', " + q(kT) + ")");
    // Three kinds of answer are pinned: a scope refusal for the lonely data space, a short
    // not-found text for a malformed id, and the repository's own error behind a prefix.
    const std::vector<Case> cases = {
        {"data space without principal", lonely, workspace, "远程访问超出冻结范围"},
        {"workspace id not a UUID", space, "ws-1", "对象不存在"},
        {"missing workspace", space, core::new_uuid_v4(), "bridge workbench failure:workbench 对象不存在"},
    };
    for (const auto& c : cases) {
        auto r = in_txn([&](db::Connection& conn) { return create_remote_workbench_conversation(conn, c.ds, c.ws); });
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
    // The one row is the conversation created at the top; the three refusals added none.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workbench_conversations"), 1);
}

}  // namespace
}  // namespace qm::workbench
