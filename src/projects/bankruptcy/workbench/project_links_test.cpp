/*
 * Tests project links end to end against a fake Feishu tool and a real test database, then the
 * features that depend on them: starting and listing task sessions, submission checks, progress
 * entries, the access watch and the task read. The fixture joins one Base and keeps its content in
 * a JSON value; a test edits that value, calls save() to publish it and later() to get past the
 * caches. Links are changed through the same function the command uses, and sessions are marked as
 * running by hand, so no agent has to run. Two tests need no fixture and check the source digest
 * and the project owner fallback directly.
 */
#include "projects/bankruptcy/workbench/project_links.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <filesystem>

#include "projects/bankruptcy/commands.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/workbench/feishu_task_read.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/progress.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/workbench/task_access.h"
#include "projects/bankruptcy/workbench/task_context.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/log_test_support.h"
#include "foundation/core/hash.h"
#include "fakes/fake_lark_cli.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::FakeLarkCli;

// Counts from 1 within the process. Combined with the process id it keeps tokens apart both
// between tests of one run and between test processes running side by side.
int next_token_number() {
    static std::atomic<int> n{0};
    return ++n;
}

// A joined Base with two projects and a task of the first, and two local
// cases whose originals folders are folders of the test.
struct FeishuProjectLinks : independent_pi::testing::IndependentPiFixture {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    // Points at the fake's executable. The locator below copies this value on each call, so it
    // follows the fixture for the whole test.
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> { return ctx; };
    // Installed as the clock of the Feishu caches in SetUp, which lets a test expire them without
    // waiting.
    core::ManualClock clock;
    const std::string installation = core::new_uuid_v4();
    // Process-wide caches are keyed by the Base token: each test has its own.
    const std::string token = "lnk" + std::to_string(::getpid()) + "x" + std::to_string(next_token_number());
    // Has to be the fingerprint of the user that the fake's plain sign_in() signs in, because the
    // joined row, the links and the expectations are all keyed by it.
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    std::string case_a, case_b, archived;
    fs::path folder_a, folder_b;
    Json feishu;
    // Session ids in the order the stopper was asked to stop them. The stopper only records: a
    // test that needs the run to be over calls mark_stopped itself.
    std::vector<std::string> stopped;
    BankruptcySessionStopper stopper{[this](const std::string& id) { stopped.push_back(id); }};

    // The direct address of the Base, which the tests also expect as the stored base URL of links
    // and sessions.
    std::string link() const { return "https://acme.feishu.cn/base/" + token; }

    void SetUp() override {
        IndependentPiFixture::SetUp();
        // The caches get a raw pointer to a member of this fixture, so TearDown must reset it
        // before the fixture is destroyed.
        set_feishu_cache_clock(&clock);
        folder_a = base_dir() / "甲案原件";
        folder_b = base_dir() / "乙案原件";
        fs::create_directories(folder_a);
        fs::create_directories(folder_b);
        // Two open cases with a folder each, and one archived case that a link must refuse.
        case_a = insert_case("甲公司破产清算案");
        case_b = insert_case("乙公司破产清算案");
        archived = insert_case("已归档案", true);
        // The canonical path is stored because sessions are later compared with the canonical
        // folder; a symlink in the temporary directory would otherwise make equal folders differ.
        add_material_root(case_a, fs::canonical(folder_a));
        add_material_root(case_b, fs::canonical(folder_b));
        fake.sign_in();
        // Mirrors what the fake serves: a list of tables, and fields and records keyed by table
        // id. Tests change it by index, so the order of the entries added below matters.
        feishu = {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        add("tblP", "项目表",
            R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true}])",
            R"([{"record_id":"recP1","项目名称":"甲公司破产"},{"record_id":"recP2","项目名称":"乙公司破产"}])");
        // The relation to the projects table is the second field, and tests reach it as
        // fields["tblT"][1]. The single task recT1 belongs to recP1; recP2 starts without a task.
        add("tblT", "任务表",
            R"([{"field_id":"fT1","name":"任务名称","type":"text"},{"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},{"field_id":"fT3","name":"是否已完成","type":"select"}])",
            R"([{"record_id":"recT1","任务名称":"债权审查","所属项目":[{"id":"recP1"}],"是否已完成":"办理中"}])");
        // The remaining tables carry one text field and no records. tblA also serves later as the
        // wrong target of the project relation.
        const std::pair<const char*, const char*> others[] = {
            {"tblA", "档案表"}, {"tblR", "归档申请"}, {"tblD", "文件起草"}, {"tblS", "发文记录"}};
        for (const auto& [id, name] : others)
            add(id, name, R"([{"field_id":"f1","name":"文件名","type":"text"}])", "[]");
        // The fake must hold the Base before the join, because the preview reads the tables
        // through it.
        save();
        auto preview = preview_join(database().pool(), locate, installation, link());
        ASSERT_TRUE(preview) << preview.error();
        // Joining stores the connection that both link commands require, so without this step they
        // would refuse before reading a project.
        ASSERT_TRUE(confirm_join(database().pool(), locate, installation, *preview));
    }
    // Takes away the pointer to this fixture's clock, which the process-wide caches would
    // otherwise keep after the member is gone.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    fs::path base_dir() const { return base / "work"; }
    // Changes the JSON value in memory; the fake does not see it until save().
    void add(const char* id, const char* name, const char* fields, const char* records) {
        feishu["tables"].push_back({{"table_id", id}, {"name", name}});
        feishu["fields"][id] = Json::parse(fields);
        feishu["records"][id] = Json::parse(records);
    }
    void save() { fake.base(token, feishu); }
    // Past the identity and answer caches.
    void later() { clock.advance(std::chrono::seconds(601)); }

    std::expected<Json, std::string> get(const std::string& project = "recP1") {
        return get_project_case_link(database(), locate, installation, token, project, alice);
    }
    // An absent revision asks for a first link, an absent case for a cleared one; the two are
    // independent, so clearing a project that was never linked is possible too.
    std::expected<Json, std::string> set(std::optional<std::string> case_id, std::optional<std::int64_t> revision,
                                         const std::string& project = "recP1") {
        return set_project_case_link(database(), locate, installation,
                                     SetProjectCaseLinkInput{token, project, alice, std::move(case_id), revision},
                                     &stopper);
    }
    // Starts the task under recP1 as the expected account, so the outcome depends on the project's
    // link, the task on Feishu and the runtime's list of active runs.
    std::expected<StartedTaskSession, std::string> start(const std::string& task = "recT1") {
        return start_bankruptcy_task(database(), locate, installation, StartFeishuTaskInput{"recP1", task, alice, token},
                                     runtime.get());
    }
    // The entry's presence is enough to count as a run, so a null value will do. The runtime's own
    // mutex guards the map, as other code of the runtime may look at it.
    void mark_running(const std::string& session) {
        std::lock_guard lock(runtime->mu);
        runtime->active_runs[session] = nullptr;
    }
    void mark_stopped(const std::string& session) {
        std::lock_guard lock(runtime->mu);
        runtime->active_runs.erase(session);
    }
    // Counts rows without a filter, so a refused change shows up even if it had been written under
    // an unexpected key.
    std::int64_t link_rows() { return number("SELECT COUNT(*) FROM bankruptcy_project_links"); }
    // A local project of this installation on `case_id`, mirrored by recP1.
    std::string mirror_local_project(const std::optional<std::string>& case_id) {
        LocalProjectFields fields;
        fields.name = "本机甲公司";
        auto snap = create_local_project(database(), installation, fields);
        EXPECT_TRUE(snap) << snap.error();
        const std::string id = (*snap)["projects"][0]["id"];
        if (case_id) {
            // A new local project is at revision 1, which the link call expects; the link moves it
            // to 2. Tests that relink the same project afterwards therefore pass 2.
            auto linked = link_local_project_case(database(), installation, LinkLocalCaseInput{id, 1, case_id}, {});
            EXPECT_TRUE(linked) << linked.error();
        }
        // Written straight to the database, since no real sync runs here: a target in the ready
        // stage for this account and Base.
        exec("INSERT INTO bankruptcy_sync_targets (installation_id,account_fingerprint,base_token,base_url,"
             "template_version,stage,created_at,updated_at) VALUES (" + q(installation) + "," + q(alice) + "," +
             q(token) + "," + q(link()) + ",'1','ready'," + q(independent_pi::testing::kT) + "," +
             q(independent_pi::testing::kT) + ")");
        // The row that makes recP1 the mirror of the local project. With it and no stored link,
        // the project's link is derived from the local project.
        exec("INSERT INTO bankruptcy_sync_links (base_token,table_id,record_id,installation_id,entity,local_id,"
             "created_at,updated_at) VALUES (" + q(token) + ",'tblP','recP1'," + q(installation) + ",'project'," + q(id) +
             "," + q(independent_pi::testing::kT) + "," + q(independent_pi::testing::kT) + ")");
        return id;
    }
};

// Walks one project from no link through a first link, a change, a clearing and the conflicts
// between them, checking the answer and the stored row after each step.
TEST_F(FeishuProjectLinks, FirstLinkChangeClearAndConflicts) {
    auto none = get();
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null());
    EXPECT_EQ(require_project_case(database(), installation, alice, link(), "tblP", "recP1").error(),
              "请先给项目关联一个本机案件，再办理任务。");
    // The coded variant is checked beside the plain one, so that sentence and code stay in step
    // for the same state.
    EXPECT_EQ(require_project_case_coded(database(), installation, alice, link(), "tblP", "recP1").error().code,
              kProjectCaseMissing);

    auto first = set(case_a, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : first->items()) keys.push_back(k);
    // Compared as a list and not as a set, so a key that moved would fail as well as one that is
    // missing.
    EXPECT_EQ(keys, (std::vector<std::string>{"installationId", "accountFingerprint", "baseUrl", "projectsTableId",
                                              "projectId", "caseId", "revision", "createdAt", "updatedAt", "caseLabel",
                                              "caseAvailable", "localProjectId"}));
    EXPECT_EQ((*first)["revision"], 1);
    EXPECT_EQ((*first)["caseId"], case_a);
    EXPECT_EQ((*first)["caseLabel"], "甲公司破产清算案");
    EXPECT_EQ((*first)["caseAvailable"], true);
    EXPECT_EQ((*first)["projectsTableId"], "tblP");
    EXPECT_EQ((*first)["baseUrl"], link());
    EXPECT_EQ((*first)["localProjectId"], nullptr);
    // The change must answer exactly what a later read gives, timestamps and label included.
    EXPECT_EQ(*get(), *first);

    const std::string moved = "项目关联已变化，请刷新后重试。";
    // One request and what it should leave behind. revision_after is checked for refused steps as
    // well, to show that they changed nothing.
    struct Step {
        std::optional<std::string> case_id;
        std::optional<std::int64_t> revision;
        std::string answer;  // empty: the link's new revision follows
        std::int64_t revision_after;
    };
    // Traced from revision 1: a second insert is ignored, expecting 1 gives 2, expecting 1 again
    // is stale, expecting 2 clears the case and gives 3, and 9 matches no row. The order counts,
    // as each step starts from the state the previous one left.
    const Step steps[] = {
        {case_a, std::nullopt, moved, 1},  // a second first link
        {case_b, 1, "", 2},
        {case_a, 1, moved, 2},             // stale revision
        {std::nullopt, 2, "", 3},          // cleared: the row stays
        {case_a, 9, moved, 3},
    };
    for (const Step& s : steps) {
        auto done = set(s.case_id, s.revision);
        if (s.answer.empty()) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ((*done)["revision"], s.revision_after);
            EXPECT_EQ((*done)["caseId"], s.case_id ? Json(*s.case_id) : Json(nullptr));
        } else {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), s.answer);
        }
        // Read from the table itself, so the check does not rely on the command's own answer.
        EXPECT_EQ(number("SELECT revision FROM bankruptcy_project_links WHERE project_id='recP1'"), s.revision_after);
    }
    EXPECT_EQ(require_project_case(database(), installation, alice, link(), "tblP", "recP1").error(),
              "请先给项目关联一个本机案件，再办理任务。");
    // A cleared link is no link.
    EXPECT_EQ(require_project_case_coded(database(), installation, alice, link(), "tblP", "recP1").error().code,
              kProjectCaseMissing);

    // Clearing a project never linked stores a row without a case; each
    // project reads only its own link.
    auto cleared = set(std::nullopt, std::nullopt, "recP2");
    ASSERT_TRUE(cleared) << cleared.error();
    EXPECT_EQ((*cleared)["revision"], 1);
    EXPECT_EQ((*cleared)["caseId"], nullptr);
    EXPECT_EQ((*cleared)["caseAvailable"], false);
    // recP1 still shows its own revision 3 although recP2 was just written at 1.
    EXPECT_EQ((*get())["revision"], 3);
    // One row for each project: the cleared link of recP1 was kept, and clearing recP2 inserted
    // one.
    EXPECT_EQ(link_rows(), 2);
}

TEST_F(FeishuProjectLinks, ALinkedCaseArchivedOrGoneLaterIsShownUnavailable) {
    // A case that is deleted after it was linked, as opposed to case_b, which is archived.
    const std::string gone = insert_case("丙公司破产清算案");
    ASSERT_TRUE(set(case_b, std::nullopt, "recP1"));
    ASSERT_TRUE(set(gone, std::nullopt, "recP2"));
    // Both changes bypass the link, which keeps the case id it was given; availability has to be
    // worked out at the time of reading.
    exec("UPDATE case_files SET archived_at=" + q(independent_pi::testing::kT) + " WHERE id=" + q(case_b));
    exec("DELETE FROM case_files WHERE id=" + q(gone));
    struct Case {
        std::string project;
        Json label;
    };
    // The archived case still has its title to show, the deleted one has none. Both end in the
    // same refusal and code when a case is required.
    for (const Case& c : {Case{"recP1", "乙公司破产清算案"}, Case{"recP2", nullptr}}) {
        SCOPED_TRACE(c.project);
        auto shown = get(c.project);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ((*shown)["caseLabel"], c.label);
        EXPECT_EQ((*shown)["caseAvailable"], false);
        EXPECT_EQ(require_project_case(database(), installation, alice, link(), "tblP", c.project).error(),
                  "关联案件不存在或已归档，请重新关联本机案件。");
        EXPECT_EQ(require_project_case_coded(database(), installation, alice, link(), "tblP", c.project).error().code,
                  kProjectCaseUnavailable);
    }
}

TEST_F(FeishuProjectLinks, RefusalsWriteNothing) {
    // The same Base joined under a second account of this installation.
    const std::string bob = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_bob");
    // Copies the joined row for a second account. Without it bob's request would stop at the join
    // check and not reach the comparison with the signed-in user, who is still alice.
    exec("INSERT INTO bankruptcy_joined_bases (installation_id,account_fingerprint,base_token,base_url,"
         "connection_json,created_at,updated_at) SELECT installation_id," + q(bob) +
         ",base_token,base_url,connection_json,created_at,updated_at FROM bankruptcy_joined_bases");
    // A request and its refusal. All requests leave the revision out, so one that slipped through
    // would insert a row and be caught by the count at the end.
    struct Case {
        std::string project;
        std::optional<std::string> case_id;
        std::string fingerprint, token, answer;
    };
    const std::string other_token = token + "z";
    // The refusals come from successive stages: the join check for the other token, then the id
    // format, the visibility of the project and the account, and after these the case id and its
    // state. An archived case and an unknown one share a sentence.
    const Case cases[] = {
        {"recP1", " " + case_a, alice, token, "请选择有效的本机案件。"},
        {"recP1", "", alice, token, "请选择有效的本机案件。"},
        {"recP1", archived, alice, token, "这个案件不存在或已归档，不能关联。"},
        {"recP1", "no-such-case", alice, token, "这个案件不存在或已归档，不能关联。"},
        {"recP9", case_a, alice, token, "当前用户无法读取指定项目，暂时不能办理。"},
        {"rec P1", case_a, alice, token, "项目标识无效。"},
        {std::string(257, 'a'), case_a, alice, token, "项目标识无效。"},
        {"recP1", case_a, bob, token, "飞书账号已变化，请刷新项目后重试。"},
        {"recP1", case_a, alice, other_token, "此账号已退出这张飞书项目表，请重新加入。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project + " " + c.case_id.value_or("-") + " " + c.answer);
        auto done = set_project_case_link(database(), locate, installation,
                                          SetProjectCaseLinkInput{c.token, c.project, c.fingerprint, c.case_id, {}},
                                          &stopper);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.answer);
    }
    // Checked once for the whole list: not one of the refused requests may have left a row.
    EXPECT_EQ(link_rows(), 0);
    // The reading command checks the account the same way.
    EXPECT_EQ(get_project_case_link(database(), locate, installation, token, "recP1", bob).error(),
              "飞书账号已变化，请刷新项目后重试。");
}

// Covers the two sources of a link and their priority: a stored row wins, the mirrored local
// project fills in without one, and a deleted local project gives nothing.
TEST_F(FeishuProjectLinks, AMirroredLocalProjectGivesTheLinkUntilAStoredRowExists) {
    const std::string local = mirror_local_project(case_a);
    auto snapshot = read_local_snapshot(database(), installation);
    ASSERT_TRUE(snapshot) << snapshot.error();
    // Confirms that the rows inserted by the helper are recognised as a sync, so the link found
    // next really comes from the mirror.
    EXPECT_EQ((*snapshot)["projects"][0]["syncedToTeamBase"], true);
    auto mirrored = get();
    ASSERT_TRUE(mirrored) << mirrored.error();
    // Revision 0 marks a link without a stored row; localProjectId names the project it was
    // derived from.
    EXPECT_EQ((*mirrored)["revision"], 0);
    EXPECT_EQ((*mirrored)["caseId"], case_a);
    EXPECT_EQ((*mirrored)["localProjectId"], local);
    EXPECT_EQ((*mirrored)["caseAvailable"], true);
    // Neither form gets through: sending back the 0 that was shown, or asking for a first link.
    // Both stop at the mirrored project before a row is written.
    EXPECT_EQ(set(case_b, 0).error(), "这个项目已同步到团队飞书表，请在本机项目中修改关联案件。");
    EXPECT_EQ(set(case_b, std::nullopt).error(), "这个项目已同步到团队飞书表，请在本机项目中修改关联案件。");
    EXPECT_EQ(link_rows(), 0);
    // A mirrored link is good enough for work on the task, although it cannot be changed here.
    auto required = require_project_case(database(), installation, alice, link(), "tblP", "recP1");
    ASSERT_TRUE(required) << required.error();
    EXPECT_EQ(required->local_project_id, local);

    // A stored row of the same project wins over the mirror and may change.
    exec("INSERT INTO bankruptcy_project_links (installation_id,account_fingerprint,base_url,projects_table_id,"
         "project_id,case_id,revision,created_at,updated_at) VALUES (" + q(installation) + "," + q(alice) + "," +
         q(link()) + ",'tblP','recP1'," + q(case_b) + ",4," + q(independent_pi::testing::kT) + "," +
         q(independent_pi::testing::kT) + ")");
    // The row was inserted at revision 4, so the change expects 4 and gives 5. Its localProjectId
    // is null, which is what lets the change pass where the mirror was refused.
    EXPECT_EQ((*get())["caseId"], case_b);
    auto changed = set(case_a, 4);
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_EQ((*changed)["revision"], 5);
    EXPECT_EQ((*changed)["localProjectId"], nullptr);

    // Without the stored row, a deleted local project gives no link.
    exec("DELETE FROM bankruptcy_project_links");
    // The local project is only marked as deleted and its sync row stays, so the lookup itself
    // must leave such projects out.
    exec("UPDATE bankruptcy_local_projects SET deleted_at=" + q(independent_pi::testing::kT));
    EXPECT_TRUE(get()->is_null());
}

// Follows one task through its sessions: refused without a link, created, reused while nothing
// changes, refused while running with changed content, invalidated by a relink and replaced when
// the case changes.
TEST_F(FeishuProjectLinks, FeishuTaskStartReusesRefusesWhileRunningAndFollowsTheLink) {
    const std::string unlinked = start().error();
    EXPECT_EQ(unlinked, "请先给项目关联一个本机案件，再办理任务。");
    EXPECT_EQ(start("recT9").error(), "当前用户无法读取指定任务。");
    // A blank account is refused with its own sentence, before it could be compared with the
    // signed-in one.
    EXPECT_EQ(start_bankruptcy_task(database(), locate, installation, StartFeishuTaskInput{"recP1", "recT1", " ", token},
                                    runtime.get())
                  .error(),
              "请先刷新任务账号。");
    // The three refusals above must not have left a session behind.
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions"), 0);

    ASSERT_TRUE(set(case_a, std::nullopt));
    auto first = start();
    ASSERT_TRUE(first) << first.error();
    // The session works in the folder of the linked case, which is how the link decides where the
    // task's files go.
    EXPECT_EQ(first->session.session.cwd_path, fs::canonical(folder_a).string());
    EXPECT_EQ(first->session.case_title, "甲公司破产清算案");
    const Json binding = task_session_binding_json(first->binding);
    EXPECT_EQ(binding["origin"], "feishu");
    EXPECT_EQ(binding["accountFingerprint"], alice);
    EXPECT_EQ(binding["baseUrl"], link());
    EXPECT_EQ(binding["projectsTableId"], "tblP");
    // The binding keeps the revision of the link it was opened on. Later checks compare it, so
    // even a relink to the same case is noticed.
    EXPECT_EQ(binding["projectLinkRevision"], 1);
    EXPECT_TRUE(core::is_sha256_hex(first->binding.task_revision));
    const std::string id = first->binding.session_id;

    // Running with nothing changed: reused as it is.
    mark_running(id);
    auto again = start();
    // A running session is handed back when task and link are the same as at its start; only a
    // difference leads to a refusal.
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->binding.session_id, id);
    EXPECT_TRUE(again->session.running);

    // The task changes on Feishu while the session runs.
    feishu["records"]["tblT"][0]["任务名称"] = "债权审查（第二批）";
    save();
    later();
    // A running session cannot take over new task content, so the start is refused and the stored
    // task revision must stay at the old value, as the next line checks.
    EXPECT_EQ(start().error(), "任务已变化，请先停止当前运行，再重新打开。");
    EXPECT_EQ(*text("SELECT task_revision FROM bankruptcy_task_sessions"), first->binding.task_revision);
    mark_stopped(id);
    // Once stopped, the same session is reused and only its task revision is brought up to date.
    auto refreshed = start();
    ASSERT_TRUE(refreshed) << refreshed.error();
    EXPECT_EQ(refreshed->binding.session_id, id);
    EXPECT_NE(refreshed->binding.task_revision, first->binding.task_revision);

    // A relink to the same case stops the running session; its binding is
    // refused until the task is opened again, which reuses the session.
    mark_running(id);
    ASSERT_TRUE(set(case_a, 1));
    // The stopper was asked for this session alone, although the case did not change: each written
    // link moves the revision and so invalidates earlier bindings.
    EXPECT_EQ(stopped, (std::vector<std::string>{id}));
    mark_stopped(id);
    // Uses the binding from before the relink, which holds link revision 1 while the stored link
    // is at 2.
    auto stale = verify_bankruptcy_session_case_link(database(), installation, refreshed->binding);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().text, "项目已更换关联案件，请重新打开办理。");
    auto reopened = start();
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened->binding.session_id, id);
    EXPECT_EQ(reopened->binding.project_link_revision, 2);

    // Another case: a second session in that case's folder; the first stays.
    ASSERT_TRUE(set(case_b, 2));
    // Sessions belong to a case as well as a task, so the old one is not moved to another folder;
    // the task now has two.
    auto moved = start();
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(moved->binding.session_id, id);
    EXPECT_EQ(moved->session.session.cwd_path, fs::canonical(folder_b).string());
    EXPECT_EQ(number("SELECT COUNT(*) FROM bankruptcy_task_sessions"), 2);
}

TEST_F(FeishuProjectLinks, TheSessionListShowsOnlySessionsOnTheCurrentLinkAndRecords) {
    // Expires the caches before each call, so every listing sees the Base as last saved. Without
    // an argument it asks as alice.
    const auto list = [&](std::optional<std::string> fingerprint = std::nullopt) {
        later();
        return list_feishu_task_sessions(database(), locate, installation, token,
                                         fingerprint ? fingerprint : std::optional<std::string>(alice));
    };
    ASSERT_TRUE(set(case_a, std::nullopt));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    // Taken after the start, so the comparison below counts only the calls made by the listing.
    const std::size_t resolves = fake.count({"base", "+url-resolve"});
    auto listed = list();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    // The list reads in display form: the direct Base link needs no resolution.
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), resolves);
    EXPECT_EQ(task_session_entry_json(listed->front()),
              (Json{{"baseToken", token}, {"origin", "feishu"}, {"projectId", "recP1"}, {"taskId", "recT1"},
                    {"sessionId", started->binding.session_id}, {"caseId", case_a}}));
    // Called directly, because the helper would replace an absent account by alice. Without an
    // expected account the list is refused, not returned unfiltered.
    EXPECT_EQ(list_feishu_task_sessions(database(), locate, installation, token, std::nullopt).error(),
              "飞书账号已变化，请刷新后重试。");

    // Relinked: not listed until the task is opened again.
    ASSERT_TRUE(set(case_a, 1));
    // The session is still stored, but it was opened on link revision 1 and the link is now at 2.
    EXPECT_TRUE(list()->empty());
    ASSERT_TRUE(start());
    // Opening the task again binds the session to the current link, which brings it back into the
    // list.
    EXPECT_EQ(list()->size(), 1u);

    // The task moved to another project on Feishu: dropped.
    feishu["records"]["tblT"][0]["所属项目"] = Json::array({Json{{"id", "recP2"}}});
    save();
    // A session whose task no longer belongs to its project is left out silently; the list as a
    // whole still succeeds.
    EXPECT_TRUE(list()->empty());
    // The relation is no longer a link to the projects table.
    feishu["fields"]["tblT"][1]["type"] = "text";
    save();
    // With a text column no membership can be proved for a single task, so the whole list fails
    // where the moved task before was merely dropped.
    EXPECT_EQ(list().error(), "任务所属项目字段已变化，请刷新后重试。");
}

TEST_F(FeishuProjectLinks, AMirrorLinkBindsTheSessionAndTheCheckFollowsTheLocalProject) {
    const std::string local = mirror_local_project(case_a);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    // The session stores 0 as well, so a link that comes from the mirror can be told from a stored
    // row when it is checked.
    EXPECT_EQ(started->binding.project_link_revision, 0);
    EXPECT_EQ(started->binding.case_id, case_a);
    ASSERT_TRUE(verify_bankruptcy_session_case_link(database(), installation, started->binding));
    // Expects revision 2 because the helper's own link call already moved the project from 1 to 2.
    auto relinked = link_local_project_case(database(), installation, LinkLocalCaseInput{local, 2, case_b}, {});
    ASSERT_TRUE(relinked) << relinked.error();
    // The link's revision is 0 before and after, so here it is the changed case that gives the
    // stale binding away.
    auto refused = verify_bankruptcy_session_case_link(database(), installation, started->binding);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "项目已更换关联案件，请重新打开办理。");
}

TEST_F(FeishuProjectLinks, TheCommandsAreRegistered) {
    commands::CommandTable commands_table;
    register_bankruptcy_commands(commands_table);
    commands::ManagedState managed;
    // A shared pointer without ownership: it points at the fixture's database but has an empty
    // owner, so releasing the managed state does not delete it.
    managed.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
    managed.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    // The token "other" was not joined, so reaching this sentence shows that a command was
    // registered, read its arguments and got as far as the join check. No session stopper is
    // managed, which the changing command must tolerate.
    const std::string left = "此账号已退出这张飞书项目表，请重新加入。";
    // The changing command gets its input as an array in field order, with null for an absent
    // revision; the start command gets its input as an object. The codec has to accept both
    // shapes.
    const std::pair<const char*, Json> calls[] = {
        {"bankruptcy_get_project_case_link",
         Json{{"baseToken", "other"}, {"projectId", "recP1"}, {"expectedAccountFingerprint", alice}}},
        {"bankruptcy_set_project_case_link",
         Json{{"input", Json::array({"other", "recP1", alice, case_a, nullptr})}}},
        {"start_bankruptcy_task_v5",
         Json{{"input", Json{{"projectId", "recP1"}, {"taskId", "recT1"}, {"expectedAccountFingerprint", alice},
                             {"baseToken", "other"}}}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto answer = commands::call_command(
            commands_table, managed, commands::CommandRequest{name, commands::CommandPayload::json(args), {}});
        EXPECT_FALSE(answer.ok());
        EXPECT_EQ(error_of(answer), left);
    }
    // An array is matched by position, so two values for five fields must be refused with the
    // expected count; missing trailing fields are not filled in.
    auto short_input = commands::call_command(
        commands_table, managed,
        commands::CommandRequest{"bankruptcy_set_project_case_link",
                                 commands::CommandPayload::json(Json{{"input", Json::array({"", "recP1"})}}), {}});
    EXPECT_FALSE(short_input.ok());
    EXPECT_NE(error_of(short_input).find("struct SetProjectCaseLinkInput with 5 elements"), std::string::npos)
        << error_of(short_input);
}

// ---- reading a task with its project --------------------------------------------------------

TEST_F(FeishuProjectLinks, TaskReadRefusesWhatDoesNotProveTheTaskBelongsToTheProject) {
    // Reads once without a change, to show that the fixture's task is accepted and that each
    // refusal below comes from the change of its case.
    auto ok = read_feishu_task_with_project(ctx, *require_joined(database().pool(), installation, alice, token), "recP1",
                                            "recT1");
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->project_name, "甲公司破产");
    EXPECT_EQ(ok->task_name, "债权审查");
    EXPECT_EQ(ok->status, TaskStatus::InProgress);
    EXPECT_EQ(ok->base_token, token);
    EXPECT_EQ(ok->tasks_table_id, "tblT");

    // An edit of the Base, the ids to ask for and the sentence expected. Cases with an empty edit
    // vary the ids alone.
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string project, task, answer;
    };
    // The relation must be a real link field and point to the projects table: a text column of the
    // same name and a link to tblA fail alike. Only then does it count which project the task
    // names.
    const Case cases[] = {
        {"long id", [](Json&) {}, "recP1", std::string(257, 't'), "项目或任务标识无效。"},
        {"another project", [](Json&) {}, "recP2", "recT1", "指定任务不属于当前项目，不能创建办理会话或提交。"},
        {"text relation",
         [](Json& b) { b["fields"]["tblT"][1] = Json{{"field_id", "fT2"}, {"name", "所属项目"}, {"type", "text"}}; },
         "recP1", "recT1", "任务所属项目字段不是指向当前项目表的真实关联。"},
        {"link elsewhere", [](Json& b) { b["fields"]["tblT"][1]["link_table"] = "tblA"; }, "recP1", "recT1",
         "任务所属项目字段不是指向当前项目表的真实关联。"},
        {"no project", [](Json&) {}, "recP9", "recT1", "当前用户无法读取指定项目。"},
    };
    const Json original = feishu;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the untouched Base, so edits do not add up.
        feishu = original;
        c.change(feishu);
        save();
        later();
        auto read = read_feishu_task_with_project(ctx, *require_joined(database().pool(), installation, alice, token),
                                                  c.project, c.task);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.answer);
        // These are answers about a Base that was read successfully. The flag must stay off, so
        // callers can tell them from a read that failed.
        EXPECT_FALSE(read.error().read_failure);
    }
}

TEST_F(FeishuProjectLinks, TaskReadNamesAndStatusFallBack) {
    // Records as they come from Feishu, with the names and the status expected from them. An empty
    // status means that the text was not understood.
    struct Case {
        Json project_record, task_record;
        std::string project_name, task_name;
        std::optional<TaskStatus> status;
    };
    // The first project has its name under the alternative column 名称, and its task has no name and
    // links two projects, of which the second matches. The second project has no name at all, and
    // its task has a status text outside the known ones, which gives no status instead of a guess.
    const Case cases[] = {
        {Json{{"record_id", "recP1"}, {"名称", "丙公司"}},
         Json{{"record_id", "recT1"}, {"所属项目", Json::array({Json{{"id", "recX"}}, Json{{"id", "recP1"}}})},
              {"是否已完成", "已完成"}},
         "丙公司", "未命名任务", TaskStatus::Completed},
        {Json{{"record_id", "recP1"}},
         Json{{"record_id", "recT1"}, {"任务名称", "审计"}, {"所属项目", Json::array({Json{{"id", "recP1"}}})},
              {"是否已完成", "别的"}},
         "未命名项目", "审计", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project_name);
        // Replaces the records of both tables, so no values of the fixture's own project or task
        // can hide a missing fallback.
        feishu["records"]["tblP"] = Json::array({c.project_record});
        feishu["records"]["tblT"] = Json::array({c.task_record});
        save();
        later();
        auto read = read_feishu_task_with_project(ctx, *require_joined(database().pool(), installation, alice, token),
                                                  "recP1", "recT1");
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->project_name, c.project_name);
        EXPECT_EQ(read->task_name, c.task_name);
        EXPECT_EQ(read->status, c.status);
    }
}

// Pins the exact text behind the digest. Stored task revisions would stop matching if its form
// changed, and unchanged tasks would then look edited.
TEST(TaskSourceDigest, CoversTheSchemaInFieldIdOrderAndTheRecordAsWritten) {
    // Given in reverse order of their ids, while the expected text below lists fT1 first, so the
    // function has to sort them itself.
    const std::vector<FeishuTableField> fields = {
        {"fT2", "所属项目", "link", "tblP", false},
        {"fT1", "任务名称", "text", std::nullopt, true},
    };
    const Json task = Json::parse(R"({"record_id":"recT1","任务名称":"债权审查"})");
    auto digest = compute_task_source_digest("acc", "tok", "tblP", "tblT", "recP1", task, fields);
    ASSERT_TRUE(digest) << digest.error();
    // Keys stand in alphabetical order inside each object, and a field without a target is written
    // with a null link, not left out.
    const std::string expected_text =
        R"({"account":"acc","base":"tok","project":"recP1","projectTable":"tblP","schema":[)"
        R"({"id":"fT1","link":null,"name":"任务名称","primary":true,"type":"text"},)"
        R"({"id":"fT2","link":"tblP","name":"所属项目","primary":false,"type":"link"}],)"
        R"("table":"tblT","task":{"record_id":"recT1","任务名称":"债权审查"}})";
    EXPECT_EQ(*digest, core::sha256_hex(expected_text));
    const std::vector<FeishuTableField> reordered = {fields[1], fields[0]};
    // The order in which Feishu returns the fields must not count as a change of the task.
    EXPECT_EQ(compute_task_source_digest("acc", "tok", "tblP", "tblT", "recP1", task, reordered), digest);
    // The account is part of the digest, so the same task read by another account has a different
    // revision.
    EXPECT_NE(compute_task_source_digest("acc2", "tok", "tblP", "tblT", "recP1", task, fields), digest);
    // A lone 0xff byte is not valid UTF-8 and cannot be written as JSON text; this must come back
    // as an error and not escape as an exception.
    EXPECT_EQ(compute_task_source_digest("acc", "tok", "tblP", "tblT", "recP1", Json("\xff"), fields).error(),
              "无法计算飞书来源摘要。");
}

using Kind = independent_pi::TaskAccessOutcome::Kind;

// A running Feishu task session is held to the task it was opened for: the
// work that writes to the task wants its content unchanged, the watch of a
// turn only its scope.
TEST_F(FeishuProjectLinks, FeishuTaskSessionChecksFollowTheTaskOnFeishu) {
    ASSERT_TRUE(set(case_a, std::nullopt));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->binding.session_id;
    // Stands for a device without the Feishu tool: the locator fails, so the checks below cannot
    // read at all.
    const CliLocator no_cli = []() -> std::expected<FeishuCliContext, std::string> {
        return std::unexpected(std::string("尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。"));
    };

    // The hooks are process-wide, so they are installed for this one call and cleared before the
    // first assertion that could leave the test.
    independent_pi::set_bankruptcy_scope_hooks(make_bankruptcy_scope_hooks(installation, {}, locate));
    auto scope = independent_pi::resolve_session_scope(database(), id);
    independent_pi::set_bankruptcy_scope_hooks({});
    ASSERT_TRUE(scope) << scope.error();
    ASSERT_TRUE(*scope);
    EXPECT_EQ((*scope)->case_id, case_a);
    EXPECT_EQ((*scope)->task_output_folder, bankruptcy_progress_output_dir(Origin::Feishu, "recP1", "recT1"));
    // The turn's block is the task as read now; its review is not read yet.
    const std::string context = (*scope)->task_context.value_or("");
    // Looks for single lines and not for the whole block, so other parts of the context may
    // change. The task version must be the one stored with the session.
    for (const std::string& line : std::vector<std::string>{"项目：甲公司破产\n", "任务：债权审查\n", "状态：办理中\n",
                                   "任务版本：" + started->binding.task_revision + "\n", "共1项，已完成0项，办理中1项。",
                                                            "- 债权审查；状态：办理中；",
                                   "审查状态未读取，可请用户刷新\n"})
        EXPECT_NE(context.find(line), std::string::npos) << line;

    // One edit and the two answers to it: the sentence of the submission check, and the kind and
    // reason of the watch.
    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        std::string submission;  // empty: resolved
        Kind watch;
        std::string reason;
        bool without_cli = false;
    };
    // The two checks part at the edited text, which blocks a submission but lets the turn go on.
    // Moving or removing the task, removing its project or breaking the relation revokes both. A
    // missing tool is merely unreadable for the watch, as it proves nothing about the task.
    const Case cases[] = {
        {"nothing changed", [](Json&) {}, "", Kind::Passed, ""},
        {"the task's text edited", [](Json& b) { b["records"]["tblT"][0]["任务名称"] = "债权审查（补充）"; },
         "任务内容已变化，请从任务页重新打开并核对后继续。", Kind::Passed, ""},
        {"the task moved to another project",
         [](Json& b) { b["records"]["tblT"][0]["所属项目"] = Json::array({Json{{"id", "recP2"}}}); },
         "指定任务不属于当前项目，不能创建办理会话或提交。", Kind::Revoked,
         "指定任务不属于当前项目，不能创建办理会话或提交。"},
        {"the task gone", [](Json& b) { b["records"]["tblT"] = Json::array(); }, "当前用户无法读取指定任务。",
         Kind::Revoked, "当前用户无法读取指定任务。"},
        {"the project gone", [](Json& b) { b["records"]["tblP"].erase(0); }, "当前用户无法读取指定项目。",
         Kind::Revoked, "当前用户无法读取指定项目。"},
        {"the relation no longer a link",
         [](Json& b) { b["fields"]["tblT"][1] = Json{{"field_id", "fT2"}, {"name", "所属项目"}, {"type", "text"}}; },
         "任务所属项目字段不是指向当前项目表的真实关联。", Kind::Revoked,
         "任务所属项目字段不是指向当前项目表的真实关联。"},
        {"no Feishu tool", [](Json&) {}, "尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。", Kind::Unreadable,
         "尚未安装飞书 CLI，请先在飞书协作设置中安装或配置。", true},
    };
    const Json original = feishu;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        feishu = original;
        c.change(feishu);
        save();
        later();
        const CliLocator& use = c.without_cli ? no_cli : locate;
        // Must give the same answer as validate_task_session further down, so both are compared
        // with one expected sentence.
        auto submission = resolve_submission_session(database(), use, installation, id);
        EXPECT_EQ(submission ? std::string() : submission.error(), c.submission);
        if (submission) {
            EXPECT_EQ(submission->binding.session_id, id);
            EXPECT_EQ(submission->case_check.case_id, case_a);
            EXPECT_EQ(submission->task.task_revision, started->binding.task_revision);
        }
        auto validated = validate_task_session(database(), use, installation, id);
        EXPECT_EQ(validated ? std::string() : validated.error(), c.submission);
        // Expires the caches again, so the watch makes its own read and does not use the answer of
        // the checks before it.
        later();
        const auto cycle = feishu_task_access_cycle(database(), use, installation, id);
        EXPECT_EQ(cycle.kind, c.watch) << cycle.reason;
        EXPECT_EQ(cycle.reason, c.reason);
    }
    // Puts the original Base back, so the account change below is the only difference left.
    feishu = original;
    save();

    // Another Feishu user signed in: the scope the session was opened under is gone.
    fake.sign_in({{"openId", "ou_bob"}});
    later();
    EXPECT_EQ(resolve_submission_session(database(), locate, installation, id).error(),
              "飞书账号、项目或任务范围已变化，请从任务页重新打开。");
    // A different user is a definite answer and revokes the session, unlike the missing tool
    // above, although the task itself is unchanged.
    const auto other_user = feishu_task_access_cycle(database(), locate, installation, id);
    EXPECT_EQ(other_user.kind, Kind::Revoked);
    EXPECT_EQ(other_user.reason, "飞书账号、项目或任务范围已变化，请从任务页重新打开。");
    fake.sign_in();
    later();

    // Relinked: the submission check refuses; the turn's Feishu loop leaves
    // the link to the local loop.
    ASSERT_TRUE(set(case_a, 1));
    // The session is bound to link revision 1 and the link is now at 2, while the task on Feishu
    // is the same as at the start.
    EXPECT_EQ(resolve_submission_session(database(), locate, installation, id).error(),
              "项目已更换关联案件，请重新打开办理。");
    EXPECT_EQ(feishu_task_access_cycle(database(), locate, installation, id).kind, Kind::Passed);

    // The Base left on this device.
    exec("DELETE FROM bankruptcy_joined_bases");
    // Without the joined row there is no connection to read the task through, and the watch takes
    // this as the end of access, not as a passing read failure.
    const auto left = feishu_task_access_cycle(database(), locate, installation, id);
    EXPECT_EQ(left.kind, Kind::Revoked);
    EXPECT_EQ(left.reason, "此飞书项目表已退出，请重新加入后从任务页打开办理。");
}

TEST_F(FeishuProjectLinks, SubmissionWorkWantsABoundFeishuSession) {
    // An id that belongs to no session gets a different sentence from a session of a local task,
    // which is checked at the end.
    EXPECT_EQ(resolve_submission_session(database(), locate, installation, core::new_uuid_v4()).error(),
              "这个会话没有绑定专项任务。");
    LocalProjectFields fields;
    fields.name = "本机项目";
    auto snap = create_local_project(database(), installation, fields);
    ASSERT_TRUE(snap) << snap.error();
    const std::string project = (*snap)["projects"][0]["id"];
    // A local task can be opened only with a case, so the new project, still at revision 1, is
    // linked before its task is started.
    ASSERT_TRUE(link_local_project_case(database(), installation, LinkLocalCaseInput{project, 1, case_a}, {}));
    LocalTaskFields task;
    task.name = "本机任务";
    auto with_task = create_local_task(database(), installation, CreateLocalTaskInput{project, task});
    ASSERT_TRUE(with_task) << with_task.error();
    const std::string task_id = (*with_task)["tasks"][0]["id"];
    auto local = start_bankruptcy_local_task(database(), installation, project, task_id, runtime.get());
    ASSERT_TRUE(local) << local.error();
    // Refused before Feishu is asked.
    fake.sign_out();
    // With the user signed out, a call to Feishu would give a sign-in error. Getting this sentence
    // shows that the origin of the session was looked at first.
    EXPECT_EQ(resolve_submission_session(database(), locate, installation, local->binding.session_id).error(),
              "本机任务的办理提交需先连接飞书。");
}

// Progress of a Feishu task, with its session or read afresh without one,
// always ends in the folder of the project's linked case.
TEST_F(FeishuProjectLinks, ProgressScopeOfAFeishuTask) {
    // Adds a task under recP2, which stays unlinked: it serves as the other task, as the task of
    // another project and as the one without a case.
    feishu["records"]["tblT"].push_back(Json{{"record_id", "recT2"}, {"任务名称", "接管"},
                                             {"所属项目", Json::array({Json{{"id", "recP2"}}})}});
    save();
    ASSERT_TRUE(set(case_a, std::nullopt));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->binding.session_id;
    // A valid scope for recT1 in which only the session is optional. The refusals below copy it
    // and spoil one part.
    const auto scope_of = [&](std::optional<std::string> session) {
        TaskProgressScope s;
        s.source = Origin::Feishu;
        s.base_token = token;
        s.project_id = "recP1";
        s.task_id = "recT1";
        s.session_id = std::move(session);
        s.expected_account_fingerprint = alice;
        return s;
    };
    // Both ways must lead to the same folder and link revision: the session brings its binding,
    // while without one the task and link are read anew.
    for (const auto& session : {std::optional<std::string>(id), std::optional<std::string>()}) {
        SCOPED_TRACE(session ? "with the session" : "without a session");
        later();
        auto resolved = resolve_scope(database(), locate, installation, scope_of(session));
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(resolved->case_id, case_a);
        EXPECT_EQ(resolved->case_root, fs::canonical(folder_a));
        EXPECT_EQ(resolved->account_fingerprint, alice);
        EXPECT_EQ(resolved->base_url, link());
        EXPECT_EQ(resolved->projects_table_id, "tblP");
        EXPECT_EQ(resolved->project_link_revision, 1);
    }

    // One change to the valid scope and the refusal it must cause.
    struct Case {
        std::string name;
        std::function<void(TaskProgressScope&)> change;
        std::string refusal;
    };
    // The token is checked for form first. After that a named session must agree with the scope in
    // origin and task, and the account must be the signed-in one. The last two cases drop the
    // session, so the link and the project of the task are judged from the fresh read.
    const Case cases[] = {
        {"a token with a dot", [](TaskProgressScope& s) { s.base_token = "a.b"; },
         "缺少有效飞书项目表范围，请从任务页重新打开。"},
        {"an empty token", [](TaskProgressScope& s) { s.base_token = ""; },
         "缺少有效飞书项目表范围，请从任务页重新打开。"},
        {"a 257-byte token", [](TaskProgressScope& s) { s.base_token = std::string(257, 'b'); },
         "缺少有效飞书项目表范围，请从任务页重新打开。"},
        {"local source on the Feishu session", [](TaskProgressScope& s) { s.source = Origin::Local; },
         "会话与当前任务不一致，请重新打开办理。"},
        {"another task on the session", [](TaskProgressScope& s) { s.task_id = "recT2"; },
         "会话与当前任务不一致，请重新打开办理。"},
        {"another account expected", [](TaskProgressScope& s) { s.expected_account_fingerprint = "acct-other"; },
         "飞书账号已变化，请刷新工作台后重试。"},
        {"an unknown session", [](TaskProgressScope& s) { s.session_id = core::new_uuid_v4(); },
         "这个会话没有绑定办理任务。"},
        {"no session, a project without a case",
         [](TaskProgressScope& s) {
             s.session_id.reset();
             s.project_id = "recP2";
             s.task_id = "recT2";
         },
         "请先为项目关联本机案件。"},
        {"no session, a task of another project",
         [](TaskProgressScope& s) {
             s.session_id.reset();
             s.task_id = "recT2";
         },
         "指定任务不属于当前项目，不能创建办理会话或提交。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TaskProgressScope s = scope_of(id);
        c.change(s);
        later();
        auto resolved = resolve_scope(database(), locate, installation, s);
        EXPECT_EQ(resolved ? std::string() : resolved.error(), c.refusal);
    }

    // Entries, but not the task marked completed here.
    const auto entry = [&](std::optional<std::string> session, bool completed) {
        // Returns an empty string on success, so that entries and refusals can be compared in one
        // line.
        later();
        RegisterTaskProgressInput in;
        in.scope = scope_of(std::move(session));
        in.note = "已核对债权申报材料";
        in.mark_completed = completed;
        if (completed) in.actual_completion_date = "2026-03-07";
        auto r = register_task_progress(database(), locate, installation, in);
        return r ? std::string() : r.error();
    };
    // Refused although session, task and date are valid; the count below shows that this attempt
    // left no entry.
    EXPECT_EQ(entry(id, true), "飞书任务暂不支持在这里标完成。");
    EXPECT_EQ(entry(id, false), "");
    EXPECT_EQ(entry(std::nullopt, false), "");
    // One entry with the session and one without it; both are stored as Feishu progress.
    EXPECT_EQ(number("SELECT COUNT(*) FROM bankruptcy_task_progress WHERE source = 'feishu'"), 2);
    ASSERT_TRUE(set(case_b, 1));
    // The session is still bound to case_a at link revision 1, so an entry through it would land
    // in the folder of the wrong case.
    EXPECT_EQ(entry(id, false), "项目已更换关联案件，请重新打开办理。");

    // Without a session the linked case is required open, with the link
    // check's own sentence and its failure line.
    exec("UPDATE case_files SET archived_at=" + q(independent_pi::testing::kT) + " WHERE id=" + q(case_b));
    // Set just before the call, so the count at the end covers only the lines this call writes.
    base::testing::LogMark mark;
    later();
    auto archived_case = resolve_scope(database(), locate, installation, scope_of(std::nullopt));
    EXPECT_EQ(archived_case ? std::string() : archived_case.error(), "关联案件不存在或已归档，请重新关联本机案件。");
    // Exactly one line: the coded check logs the failure, and the callers above it must not log it
    // a second time.
    EXPECT_EQ(mark.lines_with("[bankruptcy] command_failed op=require_project_case ").size(), 1u);
}

// A Feishu session is checked under the link lock from its first Feishu
// call on, so a link change waits for the whole check.
TEST_F(FeishuProjectLinks, AFeishuSessionIsCheckedUnderTheLinkLock) {
    ASSERT_TRUE(set(case_a, std::nullopt));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    // One entry for each time the check asks for the tool, that is, before each of its Feishu
    // calls.
    std::vector<bool> held;
    const CliLocator watched = [&]() {
        // Asked from another thread: this one may hold the lock shared.
        const bool free = std::async(std::launch::async, [] {
                              // Trying for exclusive ownership fails while the check holds the
                              // lock in shared mode. If it succeeds it is released at once, so the
                              // probe does not block the check it observes.
                              const bool got = project_link_lock().try_lock();
                              if (got) project_link_lock().unlock();
                              return got;
                          }).get();
        // Recorded instead of asserted here, because the locator must go on and return the real
        // context for the check to finish.
        held.push_back(!free);
        return locate();
    };
    later();
    auto validated = validate_task_session(database(), watched, installation, started->binding.session_id);
    ASSERT_TRUE(validated) << validated.error();
    ASSERT_TRUE(*validated);
    // Without a recorded call the count below would be zero for the wrong reason.
    ASSERT_FALSE(held.empty());
    // No call may have found the lock free; a gap would let a link change slip in between reading
    // the task and judging the link.
    EXPECT_EQ(std::count(held.begin(), held.end(), false), 0);
}

// A project whose case comes from the local project it mirrors: progress
// counts that link, and stops once the local project moves on.
TEST_F(FeishuProjectLinks, ProgressFollowsAMirrorLink) {
    const std::string local = mirror_local_project(case_a);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    RegisterTaskProgressInput in;
    in.scope.source = Origin::Feishu;
    in.scope.base_token = token;
    in.scope.project_id = "recP1";
    in.scope.task_id = "recT1";
    // The session is bound to link revision 0, the value of a link that comes from a mirror.
    in.scope.session_id = started->binding.session_id;
    in.note = "已接管印章";
    later();
    auto first = register_task_progress(database(), locate, installation, in);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->case_id, case_a);
    // Changes the case at the local project, which is now at revision 2 after the helper's link.
    // Nothing is written to the stored links, so progress has to look the mirror up again to
    // notice.
    ASSERT_TRUE(link_local_project_case(database(), installation, LinkLocalCaseInput{local, 2, case_b}, {}));
    later();
    EXPECT_EQ(register_task_progress(database(), locate, installation, in).error(),
              "项目已更换关联案件，请重新打开办理。");
}

// The watch beside a turn runs the Feishu check on its own period and stops
// with its reason.
TEST_F(FeishuProjectLinks, TheWatchStopsWhenTheFeishuCheckRevokes) {
    ASSERT_TRUE(set(case_a, std::nullopt));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    // The task moves to another project after the session was opened, which the Feishu check
    // answers with a revocation.
    feishu["records"]["tblT"][0]["所属项目"] = Json::array({Json{{"id", "recP2"}}});
    save();
    later();
    // Stays uncancelled, so the watch can return only because a check ended it.
    core::CancelToken open;
    // The periods are 60 seconds and 20 milliseconds: the long one does not come round within a
    // normal run of the test, so the Feishu check on the short one is what stops the watch.
    EXPECT_EQ(watch_bankruptcy_task_access(database(), locate, installation, started->binding.session_id, open,
                                           TaskAccessPeriods{std::chrono::milliseconds(60'000),
                                                             std::chrono::milliseconds(20)}),
              "指定任务不属于当前项目，不能创建办理会话或提交。");
}

// A session that will not stop is answered after the link is written.
TEST_F(FeishuProjectLinks, ALinkChangeAnswersASessionThatWouldNotStop) {
    ASSERT_TRUE(set(case_a, std::nullopt));
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->binding.session_id;
    struct Case {
        std::string name;
        std::optional<std::string> failure;
    };
    // The same change twice: once with a stopper that reports success and once with one that
    // reports a failure.
    const Case cases[] = {{"stopped", std::nullopt}, {"still running", "停止运行失败：运行没有响应"}};
    std::int64_t revision = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds the test's own token, so the search below cannot stop at a marker that another
        // test wrote into the shared log.
        const std::string marker = "link test: " + c.name + " " + token;
        base::append_diagnostic_log_line(marker);
        std::vector<std::string> asked;
        // The plain stop function is left empty and only the reporting one is set, so the answer
        // has to come from the latter.
        BankruptcySessionStopper reporting{{}, [&](const std::string& session) {
                                               asked.push_back(session);
                                               return c.failure;
                                           }};
        auto changed = set_project_case_link(database(), locate, installation,
                                             SetProjectCaseLinkInput{token, "recP1", alice, case_a, revision},
                                             &reporting);
        EXPECT_EQ(changed ? std::string() : changed.error(), c.failure.value_or(""));
        EXPECT_EQ(asked, (std::vector<std::string>{id}));
        // The revision grows in both rounds, from 1 to 2 and from 2 to 3: the failure is answered,
        // but the link stays written. The increment also gives the next round the revision it must
        // expect.
        EXPECT_EQ(number("SELECT revision FROM bankruptcy_project_links"), ++revision);
        const auto lines = base::recent_log_lines();
        const auto has = [](std::string_view text) {
            return [text](const std::string& line) { return line.find(text) != std::string::npos; };
        };
        // Searched from the newest line backwards, so the range from the end to the marker holds
        // just the lines written since this case began.
        const auto from = std::find_if(lines.rbegin(), lines.rend(), has(marker));
        ASSERT_NE(from, lines.rend());
        // One diagnostic line for the session that did not stop, and none when it did.
        EXPECT_EQ(std::count_if(lines.rbegin(), from, has("[bankruptcy] project_link_cancel error_class=runtime")),
                  c.failure ? 1 : 0);
    }
}

// The read carries what both records say about the task, and counts the
// project's tasks only.
TEST_F(FeishuProjectLinks, TaskReadCarriesTheTaskDetails) {
    // Fills both records with values in the forms a table may hold, so that the read must trim,
    // convert and drop some of them.
    Json& project = feishu["records"]["tblP"][0];
    project["类型"] = "破产清算";
    project["当前阶段"] = " 债权申报 ";
    project["项目负责人"] = Json::array({Json{{"id", "ou_alice"}, {"name", "张三"}}});
    // Key dates as the table writes them: a date, a time in milliseconds
    // (2026-03-10 08:00 in Shanghai), a damaged text; the rest absent.
    project["法院受理日期"] = "2026-01-05";
    project["债权申报截止日"] = 1773100800000;
    project["一债会时间"] = "2026/04/01";
    Json& task = feishu["records"]["tblT"][0];
    task["负责人"] = Json::array({Json{{"id", "ou_bob"}, {"name", "李四"}}});
    // The first person has no id and is kept with the name alone; the second has only a blank name
    // and must be dropped.
    task["经办人"] = Json::array({Json{{"name", "王五"}}, Json{{"name", " "}}});
    task["任务类别"] = "债权申报审核";
    task["任务期限说明"] = "一债会前完成";
    task["任务开始日期"] = "2026-03-01";
    // Written without leading zeros; the read gives 2026-03-07, also in the list of the project's
    // tasks.
    task["计划完成日期"] = "2026-3-7";
    task["成果文件、材料"] = Json::array({Json{{"name", "债权表.xlsx"}, {"size", 2048}}});
    task["其他任务相关资料"] = Json::array({Json{{"name", "申报材料.pdf"}, {"mime_type", "application/pdf"}}});
    // Two more tasks of recP1 and one of recP2; the last must not show up among the project's
    // tasks.
    const std::pair<const char*, const char*> others[] = {
        {"recT2", "recP1"}, {"recT3", "recP1"}, {"recT4", "recP2"}};
    const char* states[] = {"已完成", "挂起", "已完成"};
    // These records have no task name, handler or date, so the list must show the placeholder name
    // and empty values for them.
    for (std::size_t i = 0; i < 3; ++i)
        feishu["records"]["tblT"].push_back(Json{{"record_id", others[i].first},
                                                 {"所属项目", Json::array({Json{{"id", others[i].second}}})},
                                                 {"是否已完成", states[i]}});
    save();
    later();
    auto read = read_feishu_task_with_project(ctx, *require_joined(database().pool(), installation, alice, token),
                                              "recP1", "recT1");
    ASSERT_TRUE(read) << read.error().message;
    // Compared as a whole at the end, so a field that is filled without being expected fails the
    // test too.
    FeishuTaskDetails want;
    want.project_type = "破产清算";
    want.current_stage = "债权申报";
    want.project_owners = {Person{"ou_alice", "张三"}};
    // All six dates are listed in a fixed order, with empty values for the absent ones. The text
    // with slashes is also empty: it is not accepted as a date, and it is not guessed at.
    want.key_dates = {{"法院受理日期", "2026-01-05"},  {"指定管理人日期", std::nullopt},
                      {"发布破产受理公告日期", std::nullopt}, {"债权申报截止日", "2026-03-10"},
                      {"一债会时间", std::nullopt},     {"程序终结日期", std::nullopt}};
    want.task_owners = {Person{"ou_bob", "李四"}};
    want.handlers = {Person{std::nullopt, "王五"}};
    want.category = "债权申报审核";
    want.deadline_notes = "一债会前完成";
    want.start_date = "2026-03-01";
    want.planned_completion_date = "2026-03-07";
    want.outputs = {Attachment{"债权表.xlsx", 2048, std::nullopt}};
    want.others = {Attachment{"申报材料.pdf", std::nullopt, "application/pdf"}};
    using ProjectTask = FeishuTaskDetails::ProjectTask;
    // recT1 is part of the list as well, so the counts in the context block cover the task being
    // worked on.
    want.project_tasks = {ProjectTask{"债权审查", {Person{std::nullopt, "王五"}}, "2026-03-07", TaskStatus::InProgress},
                          ProjectTask{"未命名任务", {}, std::nullopt, TaskStatus::Completed},
                          ProjectTask{"未命名任务", {}, std::nullopt, TaskStatus::Suspended}};
    EXPECT_EQ(read->details, want);

    // The agent's context block carries the project's key dates and the
    // stage they suggest, as a local project's block does.
    const auto at = [](const char* text) { return *core::parse_rfc3339(text); };
    // The day before acceptance on 2026-01-05 allows no inference. On 2026-03-09 the claims
    // deadline is still ahead; on 2026-03-10, the day of the deadline itself, the period already
    // counts as over.
    const std::pair<const char*, const char*> stages[] = {
        {"2026-01-04T12:00:00+08:00", "无法推断"},
        {"2026-03-09T12:00:00+08:00", "已受理"},
        {"2026-03-10T12:00:00+08:00", "申报期满待一债会"},
    };
    for (const auto& [now, stage] : stages) {
        // The same moment is passed to the overview and to the rendering, so the result does not
        // depend on the day the test runs.
        const std::string block =
            render_task_context(feishu_task_context_overview(*read, at(now)), Origin::Feishu, "recP1", "recT1", at(now));
        EXPECT_NE(block.find("\n日期推断阶段（仅为提示，须核实）：" + std::string(stage) + "\n"), std::string::npos) << now;
        EXPECT_NE(block.find("\n法院受理日期：2026-01-05\n指定管理人日期：未填写\n发布破产受理公告日期：未填写\n"
                             "债权申报截止日：2026-03-10\n一债会时间：未填写\n程序终结日期：未填写\n"),
                  std::string::npos)
            << block;
    }
}

TEST(FeishuTaskDetails, ProjectOwnersFallBackToTheResponsibleColumn) {
    const Json owner = Json::array({Json{{"name", "张三"}}});
    const Json responsible = Json::array({Json{{"name", "李四"}}});
    // The responsible column steps in when the owner column is missing and also when it is an
    // empty list, but not beside a filled one. A project with neither has no owners.
    const std::pair<Json, std::vector<std::string>> cases[] = {
        {Json{{"项目负责人", owner}, {"负责人", responsible}}, {"张三"}},
        {Json{{"项目负责人", Json::array()}, {"负责人", responsible}}, {"李四"}},
        {Json{{"负责人", responsible}}, {"李四"}},
        {Json::object(), {}},
    };
    for (const auto& [project, names] : cases) {
        std::vector<std::string> got;
        // Only names are collected, since the people here have no ids; the empty task and task
        // list have no bearing on the owners.
        for (const Person& p : build_task_details(project, Json::object(), {}, "recP1").project_owners)
            got.push_back(p.name);
        EXPECT_EQ(got, names) << project.dump();
    }
}

}  // namespace
}  // namespace qm::bankruptcy
