// The commands of the workbench screen: the shell snapshot with the
// window's surface, the selection bound to that surface, the workspace
// resolution, the conversation list, live overlays and the principal that
// court deliveries are shown to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/agent_store/agent_store.h"
#include "workspace/workbench/conversations.h"
#include "workspace/workbench/snapshot_test_fixture.h"
#include "runs/live_session/live_projection.h"
#include "workspace/workbench/surface_registry.h"
#include "runs/workbench_snapshot/workbench_snapshot.h"

namespace qm::workbench_snapshot {
namespace {

using workbench::create_user_conversation;
using workbench::WorkspaceScope;
using workbench::testing::kT;
using workbench::testing::TurnSeeder;

// Drives the registered commands through the command table and checks the results in three places:
// the JSON answer, the database and the process-wide surface registry. SetUp fills the table and
// the managed state, and shell and select are thin wrappers round call, which stamps the request
// with a window label. That label ties the commands together: a selection is accepted for a
// workspace once shell has drawn it in the same window, so tests call shell before select. Runs
// are rows written by TurnSeeder; nothing here starts one through the hub.
class SnapshotCommandsTest : public workbench::testing::SnapshotFixture {
protected:
    void SetUp() override {
        SnapshotFixture::SetUp();
        register_workbench_snapshot_commands(table);
        hub = std::make_shared<live_session::WorkbenchRunHub>(nullptr, nullptr);
        projection = std::make_shared<live_session::WorkbenchLiveProjection>();
        state.manage(hub);
        // The fixture keeps its own pointer to the projection it hands over, so a test can
        // register a live entry in the very object the snapshot command reads, and look at its
        // size afterwards.
        state.manage(projection);
    }
    // A command from this test's own window, so that tests never share a surface.
    commands::CommandAnswer call(const std::string& name, core::Json args, const std::string& from = {}) {
        commands::CommandRequest request{name, commands::CommandPayload::json(std::move(args)), {}};
        // An empty from stands for this test's own window. The helper therefore can't send an
        // empty label; a test for that has to build the request itself.
        request.window_label = from.empty() ? window : from;
        return commands::call_command(table, state, std::move(request));
    }
    commands::CommandAnswer shell(const std::string& workspace, const std::string& from = {}) {
        return call("workbench_shell_snapshot_v5", {{"workspaceId", workspace}}, from);
    }
    commands::CommandAnswer select(const std::string& workspace, const std::string& item, const std::string& from = {}) {
        return call("workbench_select_item_v5", {{"workspaceId", workspace}, {"itemId", item}}, from);
    }
    // A workspace bound to a case needs this row before its shell snapshot is answered; a
    // workspace without a case does not. It is a plain insert, so a test that moves the revision
    // later does it with an UPDATE.
    void domain_revision(const std::string& case_id, int64_t revision) {
        exec("INSERT INTO case_domain_revisions (data_space_id, case_file_id, current_revision, updated_at) VALUES (" +
             q(space) + ", " + q(case_id) + ", " + std::to_string(revision) + ", " + q(kT) + ")");
    }

    // googletest builds a new fixture object per test, so the label is new per test as well. That
    // matters because the surface registry is shared by the whole process and outlives a single
    // test.
    std::string window = "window-" + core::new_uuid_v4();
    std::shared_ptr<live_session::WorkbenchRunHub> hub;
    std::shared_ptr<live_session::WorkbenchLiveProjection> projection;
};

TEST_F(SnapshotCommandsTest, TheCommandsOpenAnArtifactForTheEditorAndSayWhyOneCannotBeEdited) {
    // The requests name a workspace but no data space, so the fixture's other space has to go
    // before the first command runs.
    leave_one_data_space();
    const std::string workspace = committed_workspace();
    const std::string artifact = artifact_with_body(workspace, "# 风险报告\n正文", "2026-01-03T00:00:00+00:00");
    // The body is three spaces, not an empty string: a body of nothing but whitespace must count
    // as empty too. Its date is a day before the other artifact's, and it is the later one that
    // the first snapshot opens without being asked.
    const std::string blank = artifact_with_body(workspace, "   ", "2026-01-02T00:00:00+00:00");

    auto shown = call("workbench_shell_snapshot_v5", {{"workspaceId", workspace}});
    ASSERT_TRUE(shown.ok()) << shown.body();
    const core::Json panel = json_of(shown)["artifact"];
    // Parsing the literal and dumping it again brings both sides to the same written form, so the
    // comparison covers the whole panel: an added, missing or changed field fails it, not just a
    // wrong value.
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
    // The save passed expectedVersion 1, the revision the first panel reported. Selecting the
    // artifact again must read the stored state afresh and give 2 with the new text; an editor
    // still holding 1 would be working from the old version.
    auto again = call("workbench_select_item_v5", {{"workspaceId", workspace}, {"itemId", artifact}});
    EXPECT_EQ(json_of(again)["artifact"]["revision"], 2);
    EXPECT_EQ(json_of(again)["artifact"]["markdown"], "# 风险报告\n第二版");

    // The window still has its surface here, so an id that names nothing is refused for the item
    // and not for the surface.
    auto refused = call("workbench_select_item_v5", {{"workspaceId", workspace}, {"itemId", core::new_uuid_v4()}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(error_of(refused), "workbench_item_scope_rejected:条目不属于当前工作区");
}

// The answer depends on how many active workspaces the scope has: one gives its record, none gives
// not_found, and more give ambiguous with the number found. The command never picks one of
// several.
TEST_F(SnapshotCommandsTest, ACaseResolvesToItsOneActiveWorkspace) {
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
    // The workspace made for this case is not archived itself. The refusal must come from the
    // archived state of the case, which is enough to leave the scope without an active workspace.
    const std::string archived_case = insert_case("litigation", true);
    committed_workspace(WorkspaceScope::for_case(archived_case));
    // In upper case the id is still a well-formed UUID, so it passes the format check, yet it
    // finds nothing because the lookup does not fold case. The cast to unsigned char is needed
    // because std::toupper is undefined for negative char values.
    std::string upper = case_id;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    struct Case {
        std::string kind, owner, text;
    };
    // The first two rows fail on the form of the arguments, the rest in the lookup. An underscore
    // in the kind is refused even though the owner exists, while the correct spelling case-series
    // with a case's id is a valid question that finds no workspace. The 2 in the last text is the
    // count of workspaces made for that case above.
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

TEST_F(SnapshotCommandsTest, EveryInconsistencyRefusesTheScreenAndItsWindowLosesItsSurface) {
    const std::string good = committed_workspace();
    const std::string archived = committed_workspace();
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(archived));
    // This row contradicts itself: its kind is standalone, yet it carries a case id, and a random
    // one at that. It goes in through exec_unguarded, as does the classification change further
    // down, because both set up states that the snapshot has to catch when it reads them.
    const std::string broken = core::new_uuid_v4();
    db::testing::exec_unguarded(database(), "",
                                "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, "
                                "created_at, updated_at) VALUES (" + q(broken) + ", " + q(space) +
                                    ", 'standalone', " + q(core::new_uuid_v4()) + ", '坏', " + q(kT) + ", " + q(kT) + ")",
                                true);
    const std::string twice = insert_case();
    committed_workspace(WorkspaceScope::for_case(twice));
    // The snapshot is asked for by workspace id, so there is no doubt which one is meant. It must
    // still be refused, because the case has two active workspaces.
    const std::string second_of_case = committed_workspace(WorkspaceScope::for_case(twice));
    const std::string consultation = insert_case("consultation");
    db::testing::exec_unguarded(database(), "case_files",
                                "UPDATE case_files SET primary_classification = 'civil_commercial' WHERE id = " +
                                    q(consultation),
                                true);
    // Neither this case nor the one with two workspaces gets a domain revision. Both are
    // nevertheless refused with the snapshot's own message, which shows that the snapshot's checks
    // come before the surface is bound.
    const std::string on_consultation = committed_workspace(WorkspaceScope::for_case(consultation));
    // A workspace of the other data space, left as it is when that space goes.
    const std::string foreign = core::new_uuid_v4();
    exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES (" +
         q(foreign) + ", " + q(other_space) + ", 'standalone', '别处', " + q(kT) + ", " + q(kT) + ")");
    // A real document, but in a workspace that is neither good nor another, so selecting it in
    // good can never succeed. Its use is in which error comes back: workbench_item_scope_rejected
    // means the window still has its surface, workbench_surface_scope_rejected means the surface
    // is gone.
    const std::string elsewhere = committed_document(committed_workspace());
    // The host's one data space; the foreign workspace keeps naming the other.
    leave_one_data_space();
    const std::string another = committed_workspace();

    ASSERT_TRUE(shell(good).ok());
    // A selection that works, so that the refusals below can't be put down to a workspace that
    // never accepted any.
    ASSERT_TRUE(select(good, committed_document(good)).ok());
    struct Case {
        std::string workspace, text;
    };
    const std::vector<Case> cases = {
        {archived, "工作台已归档,snapshot fail-closed"},
        {foreign, "工作台不存在或跨 DataSpace,snapshot fail-closed"},
        {broken, "工作台 scope 绑定损坏,snapshot fail-closed"},
        {second_of_case, "workbench_scope_ambiguous: 当前 scope 的活动工作台不唯一(2)"},
        {on_consultation, "尽调工作台不得携带诉讼分类,snapshot fail-closed"},
        {"not-a-uuid", "workspace_id 不是合法 UUID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // After a failed snapshot the window's selection in its old workspace is refused too.
        ASSERT_TRUE(shell(good).ok());
        // The surface of good is redrawn at the start of each pass. Without that, the loss caused
        // by one row would make the following rows pass whatever their own snapshot did.
        EXPECT_EQ(error_of(shell(c.workspace)), c.text);
        EXPECT_EQ(error_of(select(good, elsewhere)), "workbench_surface_scope_rejected");
    }
    // Losing the surface is not lasting: one good snapshot restores it, and the same selection is
    // again refused for the item instead of the surface.
    ASSERT_TRUE(shell(good).ok());
    EXPECT_EQ(error_of(select(good, elsewhere)), "workbench_item_scope_rejected:条目不属于当前工作区");
    // Another workspace than the window's, or a window that never drew one.
    EXPECT_EQ(error_of(select(another, elsewhere)), "workbench_surface_scope_rejected");
    EXPECT_EQ(error_of(select(good, elsewhere, "window-" + core::new_uuid_v4())), "workbench_surface_scope_rejected");
}

TEST_F(SnapshotCommandsTest, TheSurfaceHoldsThePrincipalTheCaseAndItsDomainRevision) {
    leave_one_data_space();
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    // A case without a domain revision is no surface, though its snapshot was built.
    EXPECT_EQ(error_of(shell(workspace)), "workbench_surface_scope_rejected");
    EXPECT_FALSE(workbench::WorkbenchSurfaceRegistry::shared().find(window));
    domain_revision(case_id, 4);
    ASSERT_TRUE(shell(workspace).ok());
    const auto first = workbench::WorkbenchSurfaceRegistry::shared().find(window);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->principal_id, principal);
    EXPECT_EQ(first->case_id, case_id);
    // The 4 comes from the row inserted above. A new workspace starts at revision 1, so the two
    // numbers can't be mistaken for each other.
    EXPECT_EQ(first->surface_revision, 4);
    ASSERT_TRUE(shell(workspace).ok());
    // Each snapshot draws a new epoch; a selection keeps it.
    const auto second = workbench::WorkbenchSurfaceRegistry::shared().find(window);
    EXPECT_NE(first->surface_epoch, second->surface_epoch);
    ASSERT_TRUE(select(workspace, committed_document(workspace)).ok());
    EXPECT_EQ(workbench::WorkbenchSurfaceRegistry::shared().find(window)->surface_epoch, second->surface_epoch);
    // A re-read after a change notice keeps the surface, and picks up the new revision;
    // kept for another workspace it is a new surface all the same.
    exec("UPDATE case_domain_revisions SET current_revision = 5 WHERE case_file_id = " + q(case_id));
    ASSERT_TRUE(call("workbench_shell_snapshot_v5", {{"workspaceId", workspace}, {"keepSurface", true}}).ok());
    const auto kept = workbench::WorkbenchSurfaceRegistry::shared().find(window);
    EXPECT_EQ(kept->surface_epoch, second->surface_epoch);
    EXPECT_EQ(kept->surface_revision, 5);
    const std::string other_case = insert_case();
    const std::string other = committed_workspace(WorkspaceScope::for_case(other_case));
    // The other case needs its own domain revision. Without one this snapshot would be refused,
    // and the comparison of epochs below would never be reached.
    domain_revision(other_case, 1);
    ASSERT_TRUE(call("workbench_shell_snapshot_v5", {{"workspaceId", other}, {"keepSurface", true}}).ok());
    EXPECT_NE(workbench::WorkbenchSurfaceRegistry::shared().find(window)->surface_epoch, second->surface_epoch);
}

TEST_F(SnapshotCommandsTest, CourtDeliveriesStayVisibleWithoutALiveRunAndAnotherPrincipalsRunHidesThem) {
    leave_one_data_space();
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    domain_revision(case_id, 1);
    // The attachment is bound to both a case and a principal. The case stays the same through the
    // test; what changes between the two snapshots is the principal of the surface.
    Attachment delivered;
    delivered.origin_kind = "court_delivery";
    delivered.managed_case_id = case_id;
    delivered.managed_principal_id = principal;
    delivered.display_name = "送达/判决书.pdf";
    const std::string id = attachment(workspace, delivered);
    auto ids = [&](const core::Json& s) {
        std::vector<std::string> out;
        for (const auto& i : s["items"]) out.push_back(i["id"].get<std::string>());
        return out;
    };
    // No run is going: the surface is the data space's principal's, so the
    // delivery is shown and can be opened.
    const core::Json idle = json_of(shell(workspace));
    EXPECT_EQ(ids(idle), std::vector<std::string>{id});
    EXPECT_EQ(workbench::WorkbenchSurfaceRegistry::shared().find(window)->principal_id, principal);
    EXPECT_EQ(json_of(select(workspace, id))["material"]["document"]["id"], id);

    // A run of another principal is going in the workspace: the surface is
    // that principal's, and the delivery is hidden from it.
    const auto conversation = create_user_conversation(pool(), space, workspace).value();
    // The stranger belongs to the same data space, so the delivery is hidden because of the
    // principal alone and not because of a boundary between spaces.
    const std::string stranger = core::new_uuid_v4();
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(stranger) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    // The seeder is built with the data space's own principal; the last argument of open_run
    // replaces it for this one run.
    TurnSeeder seed(database(), space, principal);
    seed.open_run(conversation.sessionId, 1, "running",
                  TurnSeeder::envelope(space, workspace, case_id, "r", conversation.sessionId), kT,
                  R"({"provider_id":"deepseek"})", stranger);
    const core::Json busy = json_of(shell(workspace));
    // A hidden delivery is left out of the list altogether, not shown in a locked form. It was the
    // only item, so the list is empty.
    EXPECT_TRUE(ids(busy).empty());
    EXPECT_EQ(workbench::WorkbenchSurfaceRegistry::shared().find(window)->principal_id, stranger);
}

TEST_F(SnapshotCommandsTest, ARunningTurnShowsItsLiveOverlayUntilItEnds) {
    leave_one_data_space();
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    domain_revision(case_id, 1);
    const auto conversation = create_user_conversation(pool(), space, workspace).value();
    TurnSeeder seed(database(), space, principal);
    const auto run = seed.open_run(conversation.sessionId, 1, "running",
                                   TurnSeeder::envelope(space, workspace, case_id, "r", conversation.sessionId), kT);
    // The overlay entry is built from an envelope, while the snapshot starts from the database.
    // The run, session, principal and scope here repeat those of the seeded row so that the entry
    // and the run belong together.
    agent_store::AgentRunEnvelope envelope;
    envelope.run_id = run.run_id;
    envelope.session_id = run.session_id;
    envelope.principal_id = principal;
    envelope.scope.value = case_domain::WorkspaceScope{case_domain::CaseWorkspaceScope{space, workspace, case_id}};
    const auto context = live_session::live_projection_context(envelope, run.run_id + ":1");
    ASSERT_TRUE(context);
    ASSERT_TRUE(live_session::register_live_projection_entry(*projection, *context, 1));

    const core::Json live = json_of(shell(workspace));
    ASSERT_EQ(live["sessions"].size(), 1u);
    EXPECT_EQ(live["sessions"][0]["run"]["state"], "running");
    EXPECT_EQ(live["sessions"][0]["liveOverlay"]["runId"], run.run_id);
    // The request id is the one given to live_projection_context above, the run id followed by
    // \":1\", and it comes back unchanged.
    EXPECT_EQ(live["sessions"][0]["liveOverlay"]["requestId"], run.run_id + ":1");

    // The run ended: no overlay, and the entry is gone for good.
    exec("UPDATE agent_runs SET state = 'completed' WHERE id = " + q(run.run_id));
    const core::Json done = json_of(shell(workspace));
    // The stored state completed is shown to the page as succeeded.
    EXPECT_EQ(done["sessions"][0]["run"]["state"], "succeeded");
    EXPECT_TRUE(done["sessions"][0]["liveOverlay"].is_null());
    // Nothing but the snapshot has touched the projection since the run ended, so it was the
    // snapshot that removed the entry. Drawing the screen is thus not a pure read: it also clears
    // the overlay of a run that is over.
    EXPECT_EQ(projection->size(), 0u);
}

TEST_F(SnapshotCommandsTest, TheConversationListIsTheSnapshotsSessions) {
    leave_one_data_space();
    const std::string workspace = committed_workspace();
    const auto first = create_user_conversation(pool(), space, workspace).value();
    const auto second = create_user_conversation(pool(), space, workspace).value();
    // The conversation created first is given the latest time, so order of creation and order of
    // use disagree and the expected list can only come from the latter.
    exec("UPDATE workbench_conversations SET updated_at = '2099-01-01T00:00:00+00:00' WHERE id = " +
         q(first.conversationId));
    const core::Json listed = json_of(call("workbench_list_conversations_v5", {{"workspaceId", workspace}}));
    const std::string entry = R"({"conversationId":"%c","sessionId":"%s","title":"%t"})";
    // Works on a copy of the template and fills the three markers in turn. The ids hold no percent
    // sign, so a value put in earlier can't be taken for a later marker.
    auto of = [&](const workbench::WorkbenchConversationSummary& c, const std::string& title) {
        std::string e = entry;
        e.replace(e.find("%c"), 2, c.conversationId);
        e.replace(e.find("%s"), 2, c.sessionId);
        e.replace(e.find("%t"), 2, title);
        return e;
    };
    // Least recently used first: the last is the current one.
    EXPECT_EQ(listed.dump(), "[" + of(second, "新对话 2") + "," + of(first, "新对话 1") + "]");
    exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(workspace));
    // The list refuses an archived workspace and a malformed id in the same words as the shell
    // snapshot. Unlike a selection it needs no surface: no snapshot is drawn in this test.
    EXPECT_EQ(error_of(call("workbench_list_conversations_v5", {{"workspaceId", workspace}})),
              "工作台已归档,snapshot fail-closed");
    EXPECT_EQ(error_of(call("workbench_list_conversations_v5", {{"workspaceId", "x"}})), "workspace_id 不是合法 UUID");
}

}  // namespace
}  // namespace qm::workbench_snapshot
