/*
 * Loads the shell snapshot from a seeded database and checks what does not depend on runs: refused
 * workspaces, the encoded scope, items and the opened document, conflict candidates and the
 * conversation list. The tests seed rows through the fixture's helpers and use direct SQL where a
 * state or time must be exact. They then load the snapshot and compare fields, encoded JSON or the
 * error text. A loaded snapshot does not follow later changes, so a test that alters a row loads
 * again before checking.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "foundation/core/ids.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/snapshot.h"
#include "workspace/workbench/snapshot_test_fixture.h"

namespace qm::workbench {
namespace {

using testing::kT;

using SnapshotTest = testing::SnapshotFixture;

// Covers one refusal per row: a bad id, an archived, foreign or unknown workspace, a damaged or
// archived case, and a case with two workspaces. Each must give an error and no partial snapshot.
TEST_F(SnapshotTest, BrokenOrForeignWorkspacesAreRefusedWhole) {
    const std::string archived = committed_workspace();
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(archived));
    const std::string foreign = committed_workspace({}, other_space, other_principal);

    const std::string enforcement_case = insert_case();
    // Cases that the case store itself would never write.
    auto damage = [](const std::string& sql) { db::testing::exec_unguarded(database(), "case_files", sql, true); };
    // An enforcement case needs a classification, so clearing it breaks the pair of fields while
    // the scenario stays valid.
    damage("UPDATE case_files SET scenario = 'enforcement', primary_classification = NULL WHERE id = " +
           q(enforcement_case));
    const std::string consultation_case = insert_case("consultation");
    // The opposite fault: the classification is a valid value, but a consultation case must not
    // have one.
    damage("UPDATE case_files SET primary_classification = 'civil_commercial' WHERE id = " + q(consultation_case));
    const std::string broken_scenario_case = insert_case();
    damage("UPDATE case_files SET scenario = 'other' WHERE id = " + q(broken_scenario_case));
    const std::string bad_classification_case = insert_case();
    damage("UPDATE case_files SET primary_classification = 'maritime' WHERE id = " + q(bad_classification_case));
    const std::string twice = insert_case();
    // The first of two active workspaces on this case. The second is committed inside the table
    // below, which is why the expected text ends in "(2)".
    committed_workspace(WorkspaceScope::for_case(twice));
    const std::string archived_case = insert_case();
    // The workspace is bound while the case is still live and the case is archived afterwards. The
    // workspace itself stays active, so the refusal comes from its case.
    const std::string on_archived_case = committed_workspace(WorkspaceScope::for_case(archived_case));
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(archived_case));

    struct Case {
        std::string workspace, text;
    };
    // The workspaces on damaged cases are committed while this list is built, after the damage is
    // done. The foreign workspace and the random id expect the same text, so the message does not
    // reveal that a workspace exists in another data space.
    const std::vector<Case> cases = {
        {"not-a-uuid", "workspace_id 不是合法 UUID"},
        {archived, "工作台已归档,snapshot fail-closed"},
        {foreign, "工作台不存在或跨 DataSpace,snapshot fail-closed"},
        {core::new_uuid_v4(), "工作台不存在或跨 DataSpace,snapshot fail-closed"},
        {committed_workspace(WorkspaceScope::for_case(enforcement_case)),
         "工作台绑定诉讼/执行案件缺少分类,snapshot fail-closed"},
        {committed_workspace(WorkspaceScope::for_case(consultation_case)),
         "尽调工作台不得携带诉讼分类,snapshot fail-closed"},
        {committed_workspace(WorkspaceScope::for_case(broken_scenario_case)),
         "工作台绑定案件场景损坏,snapshot fail-closed"},
        {committed_workspace(WorkspaceScope::for_case(bad_classification_case)),
         "工作台绑定案件分类损坏,snapshot fail-closed"},
        {committed_workspace(WorkspaceScope::for_case(twice)), "workbench_scope_ambiguous: 当前 scope 的活动工作台不唯一(2)"},
        {on_archived_case, "工作台绑定案件不存在、已归档或跨 DataSpace"},
    };
    for (const auto& c : cases) {
        auto s = snapshot(c.workspace);
        // Stops at the first workspace that loads after all and prints the error that was expected
        // of it, which tells the rows apart.
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error(), c.text);
    }
    // The workspace is a valid one, so the error can come from the data space id alone.
    EXPECT_EQ(load_workbench_shell_snapshot(pool(), "x", committed_workspace(), std::nullopt, std::nullopt).error(),
              "data_space_id 不是合法 UUID");
}

TEST_F(SnapshotTest, TheScopeCarriesTheCaseAsStoredAndAStandaloneWorkspaceItsMarkersOnlyWhenPresent) {
    const std::string case_id = insert_case();
    const std::string on_case = committed_workspace(WorkspaceScope::for_case(case_id));
    auto s = snapshot(on_case);
    ASSERT_TRUE(s) << s.error();
    const core::Json j = core::encode_json(*s);
    // The expected text is parsed and dumped again, so both sides have the same formatting and the
    // comparison is about keys, their order and values.
    EXPECT_EQ(j["scope"].dump(), core::Json::parse(R"({"kind":"case","dataSpaceId":")" + space + R"(","workspaceId":")" +
                                                   on_case + R"(","caseId":")" + case_id +
                                                   R"(","caseClassification":"civil_commercial","matterKind":"litigation","scenario":"litigation","caseSeriesId":null})")
                                     .dump());
    EXPECT_EQ(j["scopeKind"], "case");
    EXPECT_EQ(j["caseId"], case_id);
    EXPECT_TRUE(j["caseSeriesId"].is_null());

    const std::string plain = committed_workspace();
    auto bare = core::encode_json(snapshot(plain).value());
    // The two markers are left out when the workspace has none, whereas the case id stays as null.
    EXPECT_FALSE(bare["scope"].contains("workspaceKind"));
    EXPECT_FALSE(bare["scope"].contains("draftingDocType"));
    EXPECT_TRUE(bare["scope"]["caseId"].is_null());
    EXPECT_TRUE(bare["sessions"].empty());
    EXPECT_EQ(bare["activeSessionId"], "");
    EXPECT_TRUE(bare["items"].empty());
    EXPECT_TRUE(bare["selectedItemId"].is_null());
    EXPECT_TRUE(bare["artifact"].is_null());
    EXPECT_EQ(bare["schemaVersion"], 4);

    // Adds the marker to the same workspace; the next load shows "research" while the scope kind
    // remains "standalone".
    exec("INSERT INTO workbench_workspace_kinds (data_space_id, workspace_id, kind, created_at) VALUES (" + q(space) +
         ", " + q(plain) + ", 'research', " + q(kT) + ")");
    auto marked = core::encode_json(snapshot(plain).value());
    EXPECT_EQ(marked["scope"]["workspaceKind"], "research");
    EXPECT_EQ(marked["scopeKind"], "standalone");
    std::vector<std::string> keys;
    for (const auto& [k, v] : marked.items()) keys.push_back(k);
    // Compared as a sequence, so moving a top-level key fails the test just as adding or dropping
    // one does.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "scope", "scopeKind", "dataSpaceId", "workspaceId",
                                              "workspaceRevision", "caseId", "caseSeriesId", "title", "items", "folders",
                                              "selectedItemId", "material", "artifact", "sessions", "activeSessionId",
                                              "permissionMode", "visualCapability", "availableQuickActions",
                                              "generatedAt"}));
    // With no session there is no run to read from, so mode and provider are "unknown" and the
    // options are empty.
    EXPECT_EQ(marked["permissionMode"].dump(), R"({"current":"unknown","options":[]})");
    EXPECT_EQ(marked["visualCapability"].dump(), R"({"requested":false,"supported":false,"providerLabel":"unknown"})");
    EXPECT_TRUE(marked["availableQuickActions"].empty());
}

TEST_F(SnapshotTest, ItemsAreNewestFirstAndTheNewestIsOpenedUnlessAnotherOfTheWorkspaceIsAskedFor) {
    const std::string workspace = committed_workspace();
    const std::string older = committed_document(workspace, "起诉状");
    const std::string newer = committed_document(workspace, "答辩状");
    // The times put the artifact, dated the 3rd, between the two documents of the 2nd and the 4th.
    // It is created after both, so creation order would give a different list.
    set_document(older, "# 起诉状\n", "2026-01-02T00:00:00+00:00");
    set_document(newer, "# 答辩状\n", "2026-01-04T00:00:00+00:00");
    const std::string artifact = artifact_with_body(workspace, "# 风险报告\n正文", "2026-01-03T00:00:00+00:00");
    // A real document in another workspace, so asking for it below tests where it belongs and not
    // whether it exists.
    const std::string elsewhere = committed_document(committed_workspace(), "别处");

    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->items.size(), 3u);
    EXPECT_EQ(s->items[0].id, newer);
    EXPECT_EQ(s->items[1].id, artifact);
    EXPECT_EQ(s->items[2].id, older);
    EXPECT_TRUE(s->items[0].referenceable);
    // Documents and artifacts share one list, but of the two only the document can be referenced.
    EXPECT_FALSE(s->items[1].referenceable);
    // No item was asked for, so the newest one is selected and its body is loaded as the artifact.
    EXPECT_EQ(s->selected_item_id, newer);
    ASSERT_TRUE(s->artifact);
    EXPECT_EQ(s->artifact->kind, "workbench_document");
    EXPECT_EQ(s->artifact->markdown, "# 答辩状\n");
    EXPECT_TRUE(s->artifact->editable);
    EXPECT_EQ(core::encode_json(s->items[0]).dump(),
              core::Json::parse(R"({"id":")" + newer +
                                R"(","kind":"artifact","title":"答辩状","memberCaseId":null,"status":"ready","lastError":null,"referenceable":true,"imageOnlyDocx":false})")
                  .dump());

    // Asking for an item from elsewhere fails the load; it does not fall back to the newest item.
    EXPECT_EQ(snapshot(workspace, elsewhere).error(), "workbench_item_scope_rejected:条目不属于当前工作区");
    // An archived document is no longer an item.
    exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(older));
    // This document could be opened before it was archived. Now it gets the same refusal as a
    // foreign one, although other items remain in the workspace.
    EXPECT_EQ(snapshot(workspace, older).error(), "workbench_item_scope_rejected:条目不属于当前工作区");
}

TEST_F(SnapshotTest, AnOpenedDocumentShowsOnlyItsPendingConflictsOfTheCurrentRevision) {
    const std::string workspace = committed_workspace();
    const std::string document = committed_document(workspace);
    // Sets the revision that the candidates are measured against: one recorded at 3 is current,
    // one at 2 is out of date.
    exec("UPDATE workbench_documents SET revision = 3 WHERE id = " + q(document));
    // Writes one candidate whose `actual` is the document revision it met. The base revision is 1
    // for both, so `actual` decides which is shown. The hash column is filled with the request's
    // first letter, which keeps the two rows distinct.
    auto candidate = [&](const std::string& request, int64_t actual) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_document_conflict_candidates (id, data_space_id, workspace_id, document_id, "
             "principal_id, request_id, payload_sha256, base_revision, actual_revision, proposed_body, created_at) "
             "VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", " + q(document) + ", " + q(principal) + ", " +
             q(request) + ", " + q(std::string(64, request[0])) + ", 1, " + std::to_string(actual) + ", '没写进去的正文', " +
             q(kT) + ")");
        return id;
    };
    const std::string current = candidate("a", 3);
    // Its id is not kept, since the candidate must simply not appear: revision 2 is behind the
    // document's 3.
    candidate("b", 2);
    auto s = snapshot(workspace, document);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->artifact->conflict_candidates.size(), 1u);
    EXPECT_EQ(s->artifact->conflict_candidates[0].id, current);
    EXPECT_EQ(s->artifact->conflict_candidates[0].proposed_body, "没写进去的正文");
    EXPECT_EQ(s->artifact->revision, 3);
}

TEST_F(SnapshotTest, ConversationsListInUseOrderWithTheirLastSessionAndTheLastIsActive) {
    leave_one_data_space();
    const std::string workspace = committed_workspace();
    auto first = create_user_conversation(pool(), space, workspace).value();
    auto second = create_user_conversation(pool(), space, workspace).value();
    // A conversation with no session, and one that a hearing uses, are not listed.
    auto txn = db::begin_immediate_transaction(pool());
    // Uses the lower-level insert, which adds the conversation without a session;
    // create_user_conversation() would have made one.
    auto bare = insert_workbench_conversation(txn->conn(), principal, space, workspace, "空对话", ConversationPurpose::User);
    ASSERT_TRUE(bare);
    // Committed before the writes below, because an immediate transaction holds the write lock
    // until it ends.
    ASSERT_TRUE(txn->commit());
    const std::string case_id = insert_case();
    const std::string on_case = committed_workspace(WorkspaceScope::for_case(case_id));
    auto hearing = create_user_conversation(pool(), space, on_case).value();
    auto ordinary = create_user_conversation(pool(), space, on_case).value();
    // Ties the first conversation of the case workspace to a hearing. The row differs from an
    // ordinary conversation in nothing else, so this link is what hides it.
    exec("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, assistant_conversation_id, "
         "started_at, created_at, updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) +
         ", 1, '第一次开庭', 'plaintiff', " + q(hearing.conversationId) + ", " + q(kT) + ", " + q(kT) + ", " + q(kT) + ")");

    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    // Three conversations exist in this workspace, and the one without a session is left out.
    ASSERT_EQ(s->sessions.size(), 2u);
    EXPECT_EQ(s->sessions[0].conversation_id, first.conversationId);
    EXPECT_EQ(s->sessions[1].conversation_id, second.conversationId);
    EXPECT_EQ(s->sessions[1].label, "新对话 2");
    // The last in the list is active. Since the list runs from least to most recently used, that
    // is the second conversation until the first is selected.
    EXPECT_EQ(s->active_session_id, second.sessionId);
    EXPECT_EQ(s->sessions[1].session_state, "active");

    // Selecting the first makes it the most recently used, so it is active.
    ASSERT_TRUE(call("workbench_select_conversation_v5",
                     {{"workspaceId", workspace}, {"conversationId", first.conversationId}}).ok());
    // Loads again, because `s` still holds the state from before the selection.
    EXPECT_EQ(snapshot(workspace)->active_session_id, first.sessionId);

    auto on_case_snapshot = snapshot(on_case);
    ASSERT_TRUE(on_case_snapshot) << on_case_snapshot.error();
    ASSERT_EQ(on_case_snapshot->sessions.size(), 1u);
    EXPECT_EQ(on_case_snapshot->sessions[0].conversation_id, ordinary.conversationId);
}

}  // namespace
}  // namespace qm::workbench
