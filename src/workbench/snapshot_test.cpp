/*
 * Tests the workbench snapshot and its commands against a test database and a temporary directory
 * for artifact bodies. The helpers write rows with chosen times, because item order and the
 * default selection follow those times. Tests of refusals and list contents call the loader
 * directly with the fixture's data space, while those of editor panels and workspace lookup go
 * through the command table, which finds the space itself; the conversation test does both.
 * Refusal texts are compared word for word, so rewording one in the loaders fails here.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ids.h"
#include "db/db_test_support.h"
#include "workbench/artifact_commands.h"
#include "workbench/artifact_content.h"
#include "workbench/artifact_versions.h"
#include "workbench/conversations.h"
#include "workbench/snapshot.h"
#include "workbench/snapshot_commands.h"
#include "workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

namespace fs = std::filesystem;
using testing::kT;

class SnapshotTest : public testing::WorkbenchCommandsFixture {
protected:
    // The base set-up comes first because the registrations need its command table. The snapshot
    // commands look up `paths` in the managed state and would end before loading anything without
    // it.
    void SetUp() override {
        WorkbenchCommandsFixture::SetUp();
        register_workbench_snapshot_commands(table);
        register_workbench_artifact_commands(table);
        paths = db::testing::fresh_layout(dir);
        fs::create_directories(paths.artifacts_dir);
        state.manage(std::make_shared<base::V5Paths>(paths));
    }
    db::Pool& pool() { return database().pool(); }
    // Calls the loader and not a command, so the editor step does not run: a document's panel has
    // its text, an artifact's has none.
    std::expected<WorkbenchShellSnapshot, std::string> snapshot(const std::string& workspace,
                                                                std::optional<std::string> item = std::nullopt) {
        return load_workbench_shell_snapshot(pool(), space, workspace, item);
    }
    // Writes the row first, then the body as a managed file, then a version that records the
    // file's locator, hash and size. That single append is why a new artifact shows revision 1.
    // `at` decides its place in the item list.
    std::string artifact_with_body(const std::string& workspace, const std::string& body, const std::string& at = kT) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_artifacts (id, data_space_id, workspace_id, kind, title, created_at, updated_at) "
             "VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", 'report', '风险报告', " + q(kT) + ", " +
             q(at) + ")");
        auto c = write_managed_artifact_content(paths, id, body).value();
        auto txn = db::begin_immediate_transaction(pool());
        // EXPECT and not ASSERT, because gtest's ASSERT macros only compile in functions that
        // return void.
        EXPECT_TRUE(txn);
        EXPECT_TRUE(append_workbench_artifact_version(txn->conn(), space, id, principal, c.content_locator,
                                                      c.content_sha256, c.byte_size, std::nullopt));
        EXPECT_TRUE(txn->commit());
        // The version append moves updated_at; put it where the test wants it.
        exec("UPDATE workbench_artifacts SET updated_at = " + q(at) + " WHERE id = " + q(id));
        return id;
    }
    void set_document(const std::string& id, const std::string& body, const std::string& at) {
        exec("UPDATE workbench_documents SET current_body = " + q(body) + ", updated_at = " + q(at) + " WHERE id = " +
             q(id));
    }

    // The text a command refused with.
    static std::string error_of(const commands::CommandAnswer& answer) {
        EXPECT_FALSE(answer.ok());
        // A failure's body is a JSON string, so parsing it removes the quotes and escapes before
        // the comparison.
        return core::Json::parse(answer.body()).get<std::string>();
    }
    static core::Json json_of(const commands::CommandAnswer& answer) {
        EXPECT_TRUE(answer.ok()) << answer.body();
        // An answer without JSON becomes a null value, so a refused command shows as failed
        // expectations and not as a crash here.
        return answer.json() ? *answer.json() : core::Json();
    }

    qm::testing::TempDir dir;
    base::V5Paths paths;
};

// Each entry breaks one rule, and the loader has to answer with an error instead of a record with
// gaps. All damage is done before the first snapshot, partly after the workspace was bound,
// because the loader judges the rows as they are stored when it reads.
TEST_F(SnapshotTest, BrokenOrForeignWorkspacesAreRefusedWhole) {
    const std::string archived = committed_workspace();
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(archived));
    const std::string foreign = committed_workspace({}, other_space, other_principal);

    const std::string enforcement_case = insert_case();
    // Cases that the case store itself would never write.
    auto damage = [](const std::string& sql) { db::testing::exec_unguarded(database(), "case_files", sql, true); };
    damage("UPDATE case_files SET scenario = 'enforcement', primary_classification = NULL WHERE id = " +
           q(enforcement_case));
    const std::string consultation_case = insert_case("consultation");
    // The reverse of the enforcement case above, which is refused for lacking a classification: a
    // consultation must not have one, so even a value that is valid elsewhere is refused.
    damage("UPDATE case_files SET primary_classification = 'civil_commercial' WHERE id = " + q(consultation_case));
    const std::string broken_scenario_case = insert_case();
    damage("UPDATE case_files SET scenario = 'other' WHERE id = " + q(broken_scenario_case));
    const std::string bad_classification_case = insert_case();
    damage("UPDATE case_files SET primary_classification = 'maritime' WHERE id = " + q(bad_classification_case));
    const std::string twice = insert_case();
    // The first of two active workspaces on this case. The list below commits the second, which
    // gives the 2 in the expected text.
    committed_workspace(WorkspaceScope::for_case(twice));
    const std::string archived_case = insert_case();
    // Bound while the case is still active. Archiving the case afterwards leaves the workspace
    // itself active, so the refusal comes from the case alone.
    const std::string on_archived_case = committed_workspace(WorkspaceScope::for_case(archived_case));
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(archived_case));

    struct Case {
        std::string workspace, text;
    };
    // A workspace of another data space and an id that exists nowhere give the same text, so the
    // answer does not tell them apart. Building this list also commits the workspaces it names,
    // before the loop takes its first snapshot.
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
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error(), c.text);
    }
    // The workspace is a good one, so only the malformed data space id can cause this refusal.
    EXPECT_EQ(load_workbench_shell_snapshot(pool(), "x", committed_workspace(), std::nullopt).error(),
              "data_space_id 不是合法 UUID");
}

// Shows both ways an unset value is written: `caseId` and `caseSeriesId` stay in the scope as
// null, while `workspaceKind` and `draftingDocType` are left out.
TEST_F(SnapshotTest, TheScopeCarriesTheCaseAsStoredAndAStandaloneWorkspaceItsMarkersOnlyWhenPresent) {
    const std::string case_id = insert_case();
    const std::string on_case = committed_workspace(WorkspaceScope::for_case(case_id));
    auto s = snapshot(on_case);
    ASSERT_TRUE(s) << s.error();
    const core::Json j = core::encode_json(*s);
    // Comparing dumps checks key order as well as values, since core::Json keeps insertion order,
    // as the key list at the end shows. Parsing the expected text first gives both sides the same
    // spacing.
    EXPECT_EQ(j["scope"].dump(), core::Json::parse(R"({"kind":"case","dataSpaceId":")" + space + R"(","workspaceId":")" +
                                                   on_case + R"(","caseId":")" + case_id +
                                                   R"(","caseClassification":"civil_commercial","matterKind":"litigation","scenario":"litigation","caseSeriesId":null})")
                                     .dump());
    EXPECT_EQ(j["scopeKind"], "case");
    EXPECT_EQ(j["caseId"], case_id);
    EXPECT_TRUE(j["caseSeriesId"].is_null());

    const std::string plain = committed_workspace();
    auto bare = core::encode_json(snapshot(plain).value());
    EXPECT_FALSE(bare["scope"].contains("workspaceKind"));
    EXPECT_FALSE(bare["scope"].contains("draftingDocType"));
    EXPECT_TRUE(bare["scope"]["caseId"].is_null());
    EXPECT_TRUE(bare["sessions"].empty());
    EXPECT_EQ(bare["activeSessionId"], "");
    EXPECT_TRUE(bare["items"].empty());
    EXPECT_TRUE(bare["selectedItemId"].is_null());
    EXPECT_TRUE(bare["artifact"].is_null());
    EXPECT_EQ(bare["schemaVersion"], 4);

    // The marker lives in a table of its own. Adding the row makes `workspaceKind` appear, while
    // the scope kind stays "standalone".
    exec("INSERT INTO workbench_workspace_kinds (data_space_id, workspace_id, kind, created_at) VALUES (" + q(space) +
         ", " + q(plain) + ", 'research', " + q(kT) + ")");
    auto marked = core::encode_json(snapshot(plain).value());
    EXPECT_EQ(marked["scope"]["workspaceKind"], "research");
    EXPECT_EQ(marked["scopeKind"], "standalone");
    std::vector<std::string> keys;
    for (const auto& [k, v] : marked.items()) keys.push_back(k);
    // Adding, dropping or moving a field of the snapshot's JsonRecord fails here. This workspace
    // has no items, so the list also shows that `selectedItemId` and `artifact` are written when
    // null.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "scope", "scopeKind", "dataSpaceId", "workspaceId",
                                              "workspaceRevision", "caseId", "caseSeriesId", "title", "items",
                                              "selectedItemId", "artifact", "sessions", "activeSessionId",
                                              "generatedAt"}));
}

// The artifact's time lies between those of the two documents. The order newer (4 January),
// artifact (3 January), older (2 January) therefore only comes out when both kinds are sorted
// together by `updated_at`, not one kind after the other.
TEST_F(SnapshotTest, ItemsAreNewestFirstAndTheNewestIsOpenedUnlessAnotherOfTheWorkspaceIsAskedFor) {
    const std::string workspace = committed_workspace();
    const std::string older = committed_document(workspace, "起诉状");
    const std::string newer = committed_document(workspace, "答辩状");
    set_document(older, "# 起诉状\n", "2026-01-02T00:00:00+00:00");
    set_document(newer, "# 答辩状\n", "2026-01-04T00:00:00+00:00");
    const std::string artifact = artifact_with_body(workspace, "# 风险报告\n正文", "2026-01-03T00:00:00+00:00");
    // Same data space but another workspace: sharing the space is not enough for an item to be
    // selectable.
    const std::string elsewhere = committed_document(committed_workspace(), "别处");

    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->items.size(), 3u);
    EXPECT_EQ(s->items[0].id, newer);
    EXPECT_EQ(s->items[1].id, artifact);
    EXPECT_EQ(s->items[2].id, older);
    EXPECT_TRUE(s->items[0].referenceable);
    EXPECT_FALSE(s->items[1].referenceable);
    EXPECT_EQ(s->selected_item_id, newer);
    ASSERT_TRUE(s->artifact);
    EXPECT_EQ(s->artifact->kind, "workbench_document");
    EXPECT_EQ(s->artifact->markdown, "# 答辩状\n");
    EXPECT_TRUE(s->artifact->editable);
    EXPECT_EQ(core::encode_json(s->items[0]).dump(),
              core::Json::parse(R"({"id":")" + newer +
                                R"(","kind":"artifact","title":"答辩状","memberCaseId":null,"status":"ready","lastError":null,"referenceable":true,"imageOnlyDocx":false})")
                  .dump());

    EXPECT_EQ(snapshot(workspace, elsewhere).error(), "workbench_item_scope_rejected:条目不属于当前工作区");
    // An archived document is no longer an item.
    exec("UPDATE workbench_documents SET archived_at = " + q(kT) + " WHERE id = " + q(older));
    EXPECT_EQ(snapshot(workspace, older).error(), "workbench_item_scope_rejected:条目不属于当前工作区");
}

// Both candidates have base revision 1 and differ in the revision they met. The document is at 3,
// so the candidate with actual revision 3 is listed and the one with 2 is left out.
TEST_F(SnapshotTest, AnOpenedDocumentShowsOnlyItsPendingConflictsOfTheCurrentRevision) {
    const std::string workspace = committed_workspace();
    const std::string document = committed_document(workspace);
    exec("UPDATE workbench_documents SET revision = 3 WHERE id = " + q(document));
    auto candidate = [&](const std::string& request, int64_t actual) {
        const std::string id = core::new_uuid_v4();
        // The status is left to the column's default. The hash is filler of the length of a
        // SHA-256 in hex: request "a" gives 64 times "a", so it differs between the two requests.
        exec("INSERT INTO workbench_document_conflict_candidates (id, data_space_id, workspace_id, document_id, "
             "principal_id, request_id, payload_sha256, base_revision, actual_revision, proposed_body, created_at) "
             "VALUES (" + q(id) + ", " + q(space) + ", " + q(workspace) + ", " + q(document) + ", " + q(principal) + ", " +
             q(request) + ", " + q(std::string(64, request[0])) + ", 1, " + std::to_string(actual) + ", '没写进去的正文', " +
             q(kT) + ")");
        return id;
    };
    const std::string current = candidate("a", 3);
    candidate("b", 2);
    auto s = snapshot(workspace, document);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->artifact->conflict_candidates.size(), 1u);
    EXPECT_EQ(s->artifact->conflict_candidates[0].id, current);
    EXPECT_EQ(s->artifact->conflict_candidates[0].proposed_body, "没写进去的正文");
    EXPECT_EQ(s->artifact->revision, 3);
}

// Creation counts as use, so the conversation created last is listed last and its session is the
// active one until another is selected.
TEST_F(SnapshotTest, ConversationsListInUseOrderWithTheirLastSessionAndTheLastIsActive) {
    // Commands look up the host's data space themselves instead of being given one, so the tests
    // that go through `call` first leave a single space.
    leave_one_data_space();
    const std::string workspace = committed_workspace();
    auto first = create_user_conversation(pool(), space, workspace).value();
    auto second = create_user_conversation(pool(), space, workspace).value();
    // A conversation with no session, and one that a hearing uses, are not listed.
    auto txn = db::begin_immediate_transaction(pool());
    // Inserted without create_user_conversation, so no agent session is attached. Its purpose is
    // User like the others, which leaves the missing session as the reason it is not listed.
    auto bare = insert_workbench_conversation(txn->conn(), principal, space, workspace, "空对话", ConversationPurpose::User);
    ASSERT_TRUE(bare);
    ASSERT_TRUE(txn->commit());
    const std::string case_id = insert_case();
    const std::string on_case = committed_workspace(WorkspaceScope::for_case(case_id));
    auto hearing = create_user_conversation(pool(), space, on_case).value();
    auto ordinary = create_user_conversation(pool(), space, on_case).value();
    // The reference in `assistant_conversation_id` is what takes the first conversation off the
    // list; it was created just like the ordinary one, which remains as the only entry.
    exec("INSERT INTO hearing_sessions (id, data_space_id, case_id, seq, title, our_side, assistant_conversation_id, "
         "started_at, created_at, updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(space) + ", " + q(case_id) +
         ", 1, '第一次开庭', 'plaintiff', " + q(hearing.conversationId) + ", " + q(kT) + ", " + q(kT) + ", " + q(kT) + ")");

    auto s = snapshot(workspace);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(s->sessions.size(), 2u);
    EXPECT_EQ(s->sessions[0].conversation_id, first.conversationId);
    EXPECT_EQ(s->sessions[1].conversation_id, second.conversationId);
    EXPECT_EQ(s->sessions[1].label, "新对话 2");
    EXPECT_EQ(s->active_session_id, second.sessionId);
    EXPECT_EQ(s->sessions[1].session_state, "active");

    // Selecting the first makes it the most recently used, so it is active.
    ASSERT_TRUE(call("workbench_select_conversation_v5",
                     {{"workspaceId", workspace}, {"conversationId", first.conversationId}}).ok());
    EXPECT_EQ(snapshot(workspace)->active_session_id, first.sessionId);

    auto on_case_snapshot = snapshot(on_case);
    ASSERT_TRUE(on_case_snapshot) << on_case_snapshot.error();
    ASSERT_EQ(on_case_snapshot->sessions.size(), 1u);
    EXPECT_EQ(on_case_snapshot->sessions[0].conversation_id, ordinary.conversationId);
}

TEST_F(SnapshotTest, TheCommandsOpenAnArtifactForTheEditorAndSayWhyOneCannotBeEdited) {
    leave_one_data_space();
    const std::string workspace = committed_workspace();
    const std::string artifact = artifact_with_body(workspace, "# 风险报告\n正文", "2026-01-03T00:00:00+00:00");
    // Three spaces: whitespace alone counts as an empty body. The command still succeeds and
    // selects the artifact, but as read-only. Being a day older than the other, it is opened only
    // on request.
    const std::string blank = artifact_with_body(workspace, "   ", "2026-01-02T00:00:00+00:00");

    auto shown = call("workbench_shell_snapshot_v5", {{"workspaceId", workspace}});
    ASSERT_TRUE(shown.ok()) << shown.body();
    const core::Json panel = json_of(shown)["artifact"];
    // An editable panel has no `readOnlyReason` key at all. The markdown shows that the editor
    // step ran, since the loader alone gives an artifact no text.
    EXPECT_EQ(panel.dump(), core::Json::parse(R"({"id":")" + artifact +
                                              R"(","kind":"workbench_artifact","editable":true,"title":"风险报告","revision":1,"markdown":"# 风险报告\n正文","conflictCandidates":[]})")
                                .dump());

    auto other = call("workbench_select_item_v5", {{"workspaceId", workspace}, {"itemId", blank}});
    ASSERT_TRUE(other.ok()) << other.body();
    EXPECT_EQ(json_of(other)["selectedItemId"], blank);
    EXPECT_FALSE(json_of(other)["artifact"]["editable"].get<bool>());
    EXPECT_EQ(json_of(other)["artifact"]["readOnlyReason"], "成果正文为空，无法编辑。");

    // A save moves the revision the editor starts from.
    ASSERT_TRUE(call("save_workbench_artifact_version_v5", {{"workspaceId", workspace},
                                                             {"artifactId", artifact},
                                                             {"expectedVersion", 1},
                                                             {"body", "# 风险报告\n第二版"}})
                    .ok());
    // The save named version 1 and appended version 2. Selecting the artifact again returns that 2
    // with the new text, and it is the number the next save has to name.
    auto again = call("workbench_select_item_v5", {{"workspaceId", workspace}, {"itemId", artifact}});
    EXPECT_EQ(json_of(again)["artifact"]["revision"], 2);
    EXPECT_EQ(json_of(again)["artifact"]["markdown"], "# 风险报告\n第二版");

    auto refused = call("workbench_select_item_v5", {{"workspaceId", workspace}, {"itemId", core::new_uuid_v4()}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_of(refused), "workbench_item_scope_rejected:条目不属于当前工作区");
}

// The lookup answers only when exactly one active workspace fits; none and several are refused
// with different texts, the latter with the count.
TEST_F(SnapshotTest, ACaseResolvesToItsOneActiveWorkspace) {
    leave_one_data_space();
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    auto found = call("resolve_workbench_workspace_v5", {{"scopeKind", "case"}, {"ownerId", case_id}});
    ASSERT_TRUE(found.ok()) << found.body();
    EXPECT_EQ(json_of(found).dump(), core::Json::parse(R"({"workspaceId":")" + workspace + R"(","scopeKind":"case","ownerId":")" +
                                                     case_id + R"(","title":"工作台","revision":1})")
                                       .dump());

    const std::string twice = insert_case();
    committed_workspace(WorkspaceScope::for_case(twice));
    committed_workspace(WorkspaceScope::for_case(twice));
    const std::string archived_case = insert_case("litigation", true);
    // This case has a workspace too, so its "not found" below does not come from a missing one.
    committed_workspace(WorkspaceScope::for_case(archived_case));
    // Still a well-formed UUID, so it passes the format check and fails at the lookup: ids are
    // matched letter for letter and the stored ones are lowercase.
    std::string upper = case_id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        std::string kind, owner, text;
    };
    // "case_series" with an underscore is refused as an unknown kind. The valid "case-series" with
    // a case's id finds nothing, because an owner is searched only within the kind given.
    const std::vector<Case> cases = {
        {"case_series", case_id, "workbench_scope_kind_invalid: 只允许 case 或 case-series"},
        {"case", "12345", "workbench owner id 不是有效 UUID"},
        {"case", upper, "workbench_scope_not_found: 当前 scope 没有活动工作台"},
        {"case", archived_case, "workbench_scope_not_found: 当前 scope 没有活动工作台"},
        {"case-series", case_id, "workbench_scope_not_found: 当前 scope 没有活动工作台"},
        {"case", twice, "workbench_scope_ambiguous: 当前 scope 的活动工作台不唯一(2)"},
    };
    for (const auto& c : cases) {
        auto r = call("resolve_workbench_workspace_v5", {{"scopeKind", c.kind}, {"ownerId", c.owner}});
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(error_of(r), c.text);
    }
}

}  // namespace
}  // namespace qm::workbench
