#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "bankruptcy/commands.h"
#include "bankruptcy/local.h"
#include "bankruptcy/session_start.h"
#include "independent_pi/test_fixture.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A personal data space with two cases whose originals folders are real
// folders of the test, and a local project with one task.
struct LocalTaskSessions : independent_pi::testing::IndependentPiFixture {
    const std::string installation = core::new_uuid_v4();
    std::string case_a, case_b, project_id, task_id;
    fs::path folder_a, folder_b;
    std::vector<std::string> stopped;

    void SetUp() override {
        IndependentPiFixture::SetUp();
        folder_a = base / "work" / "甲案原件";
        folder_b = base / "work" / "乙案原件";
        fs::create_directories(folder_a);
        fs::create_directories(folder_b);
        case_a = insert_case("甲公司破产清算案");
        case_b = insert_case("乙公司破产清算案");
        add_material_root(case_a, fs::canonical(folder_a));
        add_material_root(case_b, fs::canonical(folder_b));
        LocalProjectFields project;
        project.name = "甲公司";
        auto snap = create_local_project(database(), installation, project);
        ASSERT_TRUE(snap) << snap.error();
        project_id = (*snap)["projects"][0]["id"];
        LocalTaskFields task;
        task.name = "债权审查";
        task.status = TaskStatus::InProgress;
        snap = create_local_task(database(), installation, CreateLocalTaskInput{project_id, task});
        ASSERT_TRUE(snap) << snap.error();
        task_id = (*snap)["tasks"][0]["id"];
    }
    std::int64_t revision_of(std::string_view table, const std::string& id) {
        return number("SELECT revision FROM " + std::string(table) + " WHERE id = " + q(id));
    }
    void link(const std::optional<std::string>& case_id) {
        auto done = link_local_project_case(
            database(), installation,
            LinkLocalCaseInput{project_id, revision_of("bankruptcy_local_projects", project_id), case_id},
            [this](const std::string& id) { stopped.push_back(id); });
        ASSERT_TRUE(done) << done.error();
    }
    std::expected<StartedTaskSession, std::string> start() {
        return start_bankruptcy_local_task(database(), installation, project_id, task_id, runtime.get());
    }
    std::string validation_refusal(const std::string& session) {
        auto v = validate_task_session(database(), installation, session);
        EXPECT_FALSE(v) << "validated";
        return v ? std::string() : v.error();
    }
    // The link lock is free when an exclusive hold can be taken at once.
    static bool links_free() {
        std::unique_lock probe(project_link_lock(), std::try_to_lock);
        return probe.owns_lock();
    }
};

TEST_F(LocalTaskSessions, TwoStartsGiveOneSessionInTheOriginalsFolder) {
    auto refused = start();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "请先给本机项目关联一个案件，再开办理会话。");
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions"), 0);

    link(case_a);
    auto first = start();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->session.session.cwd_path, fs::canonical(folder_a).string());
    EXPECT_EQ(first->session.session.case_id, case_a);
    EXPECT_EQ(first->session.session.title, "新会话");
    EXPECT_EQ(first->session.case_title, "甲公司破产清算案");
    EXPECT_FALSE(first->session.running);
    const Json binding = task_session_binding_json(first->binding);
    EXPECT_EQ(binding["accountFingerprint"], "");
    EXPECT_EQ(binding["baseUrl"], "");
    EXPECT_EQ(binding["projectsTableId"], "");
    EXPECT_EQ(binding["projectLinkRevision"], nullptr);
    EXPECT_EQ(binding["origin"], "local");
    EXPECT_EQ(binding["taskRevision"], "1");
    EXPECT_EQ(first->session.session.created_at, first->binding.created_at);

    // The task changes; the second start only brings the revision up to date.
    LocalTaskFields changed;
    changed.name = "债权审查（第二批）";
    auto updated = update_local_task(database(), installation, UpdateLocalTaskInput{task_id, 1, changed});
    ASSERT_TRUE(updated) << updated.error();
    const auto session_row = [&] {
        return text("SELECT title || '|' || cwd_path || '|' || updated_at FROM independent_pi_sessions WHERE id = " +
                    q(first->binding.session_id));
    };
    const auto before = session_row();
    auto second = start();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->binding.session_id, first->binding.session_id);
    EXPECT_EQ(second->binding.task_revision, "2");
    EXPECT_EQ(session_row(), before);
    EXPECT_EQ(number("SELECT COUNT(*) FROM bankruptcy_task_sessions"), 1);

    // Through the command table: the session first, the binding second.
    commands::CommandTable table;
    register_bankruptcy_commands(table);
    commands::ManagedState managed;
    managed.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
    managed.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    managed.manage(runtime);
    auto answer = commands::call_command(
        table, managed,
        commands::CommandRequest{"start_bankruptcy_local_task_v5",
                                 commands::CommandPayload::json(
                                     Json{{"input", Json{{"projectId", project_id}, {"taskId", task_id}}}}),
                                 {}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    const Json body = Json::parse(answer.body());
    EXPECT_EQ(body.begin().key(), "session");
    EXPECT_EQ(body["session"]["id"], first->binding.session_id);
    EXPECT_EQ(body["session"]["caseAvailable"], true);
    EXPECT_EQ(body["binding"]["sessionId"], first->binding.session_id);
}

TEST_F(LocalTaskSessions, ValidationFollowsTheLinkTheTaskAndTheDevice) {
    link(case_a);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string old_session = started->binding.session_id;
    {
        auto v = validate_task_session(database(), installation, old_session);
        ASSERT_TRUE(v && *v) << (v ? "" : v.error());
        EXPECT_EQ((*v)->binding.case_id, case_a);
        ASSERT_TRUE((*v)->context);
        EXPECT_EQ((*v)->context->task_name, "债权审查");
        EXPECT_FALSE(links_free()) << "the validated session holds the links";
    }
    EXPECT_TRUE(links_free());

    // Another device's copy of the data refuses the binding.
    auto foreign = validate_task_session(database(), core::new_uuid_v4(), old_session);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "专项会话不属于当前设备。");

    // Deleting the task stops its session and refuses it; restoring it brings it back.
    auto deleted = delete_local_record(
        database(), installation,
        DeleteLocalInput{LocalRecordKind::Task, task_id, revision_of("bankruptcy_local_tasks", task_id)},
        [this](const std::string& id) { stopped.push_back(id); });
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_EQ(stopped, std::vector<std::string>{old_session});
    EXPECT_EQ(validation_refusal(old_session), "本机任务已被删除，办理会话已停止。");
    EXPECT_TRUE(links_free());
    ASSERT_TRUE(restore_local_record(database(), installation, RestoreLocalInput{LocalRecordKind::Task, task_id}));
    EXPECT_TRUE(validate_task_session(database(), installation, old_session));

    // Linked to another case: the old session is refused, a start makes a second one.
    link(case_b);
    EXPECT_EQ(validation_refusal(old_session), "本机项目关联的案件已变化，办理会话已停止；请从任务页重新打开。");
    auto again = start();
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->binding.session_id, old_session);
    EXPECT_EQ(again->session.session.cwd_path, fs::canonical(folder_b).string());
    EXPECT_EQ(number("SELECT COUNT(*) FROM bankruptcy_task_sessions"), 2);

    // A session moved to another folder of the case, or an archived case, is refused.
    exec("UPDATE independent_pi_sessions SET cwd_path = " + q((base / "work").string()) +
         " WHERE id = " + q(again->binding.session_id));
    EXPECT_EQ(validation_refusal(again->binding.session_id),
              "专项会话工作目录与绑定案件不一致，请从任务页重新打开。");
    exec("UPDATE case_files SET archived_at = " + q(independent_pi::testing::kT) + " WHERE id = " + q(case_b));
    EXPECT_EQ(validation_refusal(again->binding.session_id), "专项绑定案件不存在或已归档。");

    // A session bound to no task is an ordinary agent session, and takes no lock.
    const std::string free_session = insert_session(base / "work");
    auto none = validate_task_session(database(), installation, free_session);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(LocalTaskSessions, WorkingDirectoryComparison) {
    fs::create_directories(folder_a / "子目录");
    struct Case {
        fs::path session;
        std::string refusal;  // empty: passes
    } cases[] = {
        {folder_a, ""},
        {folder_a / "子目录" / "..", ""},
        {folder_a / "子目录", "专项会话工作目录与绑定案件不一致，请从任务页重新打开。"},
        {folder_b, "专项会话工作目录与绑定案件不一致，请从任务页重新打开。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.session.string());
        auto same = verify_session_working_directory(c.session.string(), fs::canonical(folder_a).string());
        EXPECT_EQ(same ? std::string() : same.error(), c.refusal);
    }
}

}  // namespace
}  // namespace qm::bankruptcy
