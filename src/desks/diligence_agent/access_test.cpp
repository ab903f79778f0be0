// The diligence agent's session: the start from the project page, the scope
// check every operation passes, and the watch beside a run.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/cancel.h"
#include "desks/diligence_agent/access.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::diligence_agent {
namespace {

namespace fs = std::filesystem;
using independent_pi::testing::kT;

// Whether a line of the log ends with `tail`.
bool logged(std::string_view tail) {
    // Compares only the end, so whatever the log puts before the message does not matter.
    for (const auto& line : base::recent_log_lines())
        if (line.ends_with(tail)) return true;
    return false;
}

// Each test begins with one diligence project whose material folder exists and is registered, and
// with no session. Starts go through the real database and runtime, so a test brings about a state
// by changing rows or folders directly and then starts or checks again.
class DiligenceSessionTest : public independent_pi::testing::IndependentPiFixture {
protected:
    void SetUp() override {
        // The base fixture comes first: the folder, the command table and the inserts below all
        // use what it sets up.
        IndependentPiFixture::SetUp();
        register_diligence_agent_commands(table);
        state.manage(setup);
        folder = base / "work" / "甲公司材料";
        fs::create_directories(folder);
        project = insert_project("甲公司股权收购尽职调查");
        add_material_root(project, folder);
    }
    void TearDown() override {
        // Both hooks are set through free functions and outlive the fixture object; left in place
        // they would act in the next test.
        independent_pi::set_diligence_scope_hooks({});
        set_session_created_hook_for_tests({});
    }
    // The kind is also written as the scenario. A diligence project gets a null classification,
    // other kinds get 'civil_commercial'.
    std::string insert_project(const std::string& title, const std::string& kind = "diligence") {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
             "created_by_principal_id, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(title) +
             ", " + q(kind) + ", " + q(kind) + ", " + (kind == "diligence" ? "NULL" : "'civil_commercial'") + ", " +
             q(principal) + ", " + q(kT) + ", " + q(kT) + ")");
        return id;
    }
    // Changes only the project's side. The session keeps its old cwd_path, which is how tests make
    // the two disagree.
    void set_root(const fs::path& path) {
        exec("UPDATE material_roots SET canonical_path = " + q(path.string()) + " WHERE owner_id = " + q(project));
    }
    void archive_project() { exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(project)); }
    Access<DiligenceSessionStart> start(const std::string& case_id) {
        return start_diligence_session(database(), setup->installation_id, *runtime, case_id);
    }
    // Uses EXPECT because a function that returns a value cannot use ASSERT; after a failed start
    // the caller gets an empty id.
    std::string started_id(const std::string& case_id) {
        auto s = start(case_id);
        EXPECT_TRUE(s) << (s ? "" : s.error().message);
        return s ? s->session["id"].get<std::string>() : std::string();
    }
    int64_t sessions() { return number("SELECT COUNT(*) FROM independent_pi_sessions"); }
    int64_t bindings() { return number("SELECT COUNT(*) FROM diligence_agent_sessions"); }
    // Expects a refusal. If access is granted after all, the empty string also makes the caller's
    // comparison with a message fail.
    std::string access_error(const std::string& session_id, const std::string& installation = "inst") {
        auto a = check_diligence_session_access(database(), installation, session_id);
        EXPECT_FALSE(a);
        return a ? std::string() : a.error().message;
    }

    // Shared with the managed state, and start() reads the id from it on each call, so a test can
    // change the device by assigning to installation_id. "inst" is also the default of
    // access_error.
    std::shared_ptr<DiligenceAgentSetup> setup = std::make_shared<DiligenceAgentSetup>(DiligenceAgentSetup{"inst"});
    fs::path folder;
    std::string project;
};

TEST_F(DiligenceSessionTest, TheFirstStartCreatesOneSessionAndItsBindingAndLaterStartsReuseThem) {
    // 45 letters and two more characters are longer than the 40 that a session title takes from
    // the project, so the cut falls inside the letters.
    exec("UPDATE case_files SET title = " + q(std::string(45, 'a') + "之后") + " WHERE id = " + q(project));
    auto first = start(project);
    ASSERT_TRUE(first) << first.error().message;
    const auto& view = first->session;
    EXPECT_EQ(view["title"], "尽调 · " + std::string(40, 'a'));
    EXPECT_EQ(view["sessionFile"], "");
    EXPECT_EQ(view["caseId"], project);
    EXPECT_EQ(view["running"], false);
    EXPECT_EQ(first->case_id, project);
    // The temporary directory may itself lie behind a link, so the stored path is compared with
    // the canonical one.
    EXPECT_EQ(fs::path(view["cwdPath"].get<std::string>()), fs::canonical(folder));
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(bindings(), 1);
    const std::string id = view["id"];
    EXPECT_EQ(text("SELECT installation_id FROM diligence_agent_sessions WHERE session_id = " + q(id)), "inst");
    // Equal only because write_session takes the time once for both inserts.
    EXPECT_EQ(text("SELECT created_at FROM diligence_agent_sessions"),
              text("SELECT created_at FROM independent_pi_sessions"));

    // An old date as a marker: any update by the second start would replace it with the current
    // time.
    exec("UPDATE independent_pi_sessions SET updated_at = '2020-01-01T00:00:00+00:00'");
    // The id is wrapped in spaces, so this also shows that the trimmed id finds the existing
    // binding and does not create a second one.
    auto again = start("  " + project + " ");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->session["id"], id);
    EXPECT_EQ(again->case_id, project);
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(bindings(), 1);
    EXPECT_EQ(text("SELECT updated_at FROM independent_pi_sessions"), "2020-01-01T00:00:00+00:00");  // nothing written
}

// "尽" takes three bytes, so the title has 41 characters in 123 bytes. Keeping 40 characters means
// 120 bytes; a cut at 40 bytes would end inside the fourteenth character.
TEST_F(DiligenceSessionTest, TitlesCountCharactersNotBytes) {
    std::string title;
    for (int i = 0; i < 41; ++i) title += "尽";
    exec("UPDATE case_files SET title = " + q(title) + " WHERE id = " + q(project));
    auto s = start(project);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->session["title"], "尽调 · " + title.substr(0, 40 * 3));
}

// Each row fails for a single reason: the litigation project has a usable folder, for example, so
// only its kind is in the way. other_space is a fresh id that names no project, and the blank id
// is trimmed to nothing and finds none either.
TEST_F(DiligenceSessionTest, ProjectsThatCannotHaveAnAgentAreRefusedBeforeAnythingIsWritten) {
    const std::string litigation = insert_project("张三借款案", "litigation");
    add_material_root(litigation, folder);
    const std::string no_folder = insert_project("乙公司尽调");
    const std::string other_space = core::new_uuid_v4();
    // case_id is a function so that it runs when its row is reached. Archiving the shared project
    // is therefore put off until the last row.
    struct Row {
        std::function<std::string()> case_id;
        std::string message;
    } rows[] = {
        {[&] { return litigation; }, "这个项目不是尽调项目，不能打开尽调 Agent。"},
        {[&] { return no_folder; }, "这个尽调项目还没有登记材料文件夹。"},
        {[&] { return other_space; }, "这个尽调项目不存在或不属于当前数据空间。"},
        {[&] { return std::string("  "); }, "这个尽调项目不存在或不属于当前数据空间。"},
        {[&] { archive_project(); return project; }, "这个尽调项目已归档，不能继续使用 Agent。"},
    };
    for (const auto& row : rows) {
        auto s = start(row.case_id());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, row.message);
        EXPECT_EQ(s.error().kind, AccessErrorKind::Denied);
    }
    // Counted after all rows: none of the refusals left a session or a binding behind.
    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(bindings(), 0);
}

TEST_F(DiligenceSessionTest, AKindOtherThanDiligenceIsNamedEvenWhenTheProjectIsArchived) {
    const std::string litigation = insert_project("张三借款案", "litigation");
    exec("UPDATE case_files SET archived_at = " + q(kT) + " WHERE id = " + q(litigation));
    // The row is built by hand with both an archive time and a folder, so the result depends on
    // the order of the checks alone.
    auto checked = check_diligence_project_row(DiligenceProjectRow{"x", "litigation", std::string(kT), "/tmp"});
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, "这个项目不是尽调项目，不能打开尽调 Agent。");
}

TEST_F(DiligenceSessionTest, ABlankInstallationIsRefusedFirst) {
    // The second value is the full-width space, which a trim limited to ASCII would leave in place
    // and so accept as a device id.
    for (const char* blank : {" \t", "\u3000"}) {
        setup->installation_id = blank;
        auto s = start(project);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "无法核对当前设备身份，请重新打开软件。");
    }
    EXPECT_EQ(sessions(), 0);
}

// The wrapping mixes full-width spaces with a no-break space. Matching the first session's id
// shows that the lookup used the trimmed text.
TEST_F(DiligenceSessionTest, AnIdWrappedInFullWidthSpacesNamesTheSameProject) {
    const std::string id = started_id(project);
    auto again = start("\u3000" + project + "\u00a0\u3000");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->session["id"], id);
    EXPECT_EQ(again->case_id, project);
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(bindings(), 1);
}

TEST_F(DiligenceSessionTest, AFolderThatCannotBeUsedSendsTheLawyerBackToTheProjectPage) {
    // The path is still registered, so the project row passes its check and the refusal comes from
    // resolving the folder, before a transaction is opened.
    fs::remove_all(folder);
    auto s = start(project);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "尽调项目的材料文件夹不可用，请在项目页重新指定。");
    EXPECT_EQ(sessions(), 0);
}

TEST_F(DiligenceSessionTest, AMovedFolderIsWrittenIntoTheSessionUnlessARunIsActive) {
    const std::string id = started_id(project);
    const fs::path moved = base / "work" / "新材料";
    fs::create_directories(moved);
    // The project now points to the new folder while the session still holds the old one, which
    // write_session treats as a move.
    set_root(moved);
    exec("UPDATE independent_pi_sessions SET updated_at = '2020-01-01T00:00:00+00:00'");
    {
        // The lock is released at the end of this block, because start() takes the same mutex when
        // it looks for an active run.
        std::lock_guard lock(runtime->mu);
        // The start only asks whether the id is present, so a null run is enough to look busy.
        runtime->active_runs.emplace(id, nullptr);
    }
    auto busy = start(project);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message, "Agent 正在运行，请先停止再重新打开");
    // The refusal comes before the update, so the session still has its old folder.
    EXPECT_EQ(fs::path(*text("SELECT cwd_path FROM independent_pi_sessions")), fs::canonical(folder));
    {
        std::lock_guard lock(runtime->mu);
        runtime->active_runs.clear();
    }
    auto s = start(project);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->session["id"], id);
    EXPECT_EQ(fs::path(*text("SELECT cwd_path FROM independent_pi_sessions")), fs::canonical(moved));
    // The marker date is gone, so the move was written to the existing row; the count below
    // confirms that no second session was made.
    EXPECT_NE(text("SELECT updated_at FROM independent_pi_sessions"), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(sessions(), 1);
}

TEST_F(DiligenceSessionTest, AnArchivedSessionIsReopenedInItsOwnFolder) {
    const std::string id = started_id(project);
    exec("UPDATE independent_pi_sessions SET archived = 1, updated_at = '2020-01-01T00:00:00+00:00'");
    // The scope check refuses the archived session, while the start that follows reopens it: only
    // the project page brings it back.
    EXPECT_EQ(access_error(id), "尽调 Agent 会话与项目绑定不一致，请从项目页重新打开。");
    auto s = start(project);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(number("SELECT archived FROM independent_pi_sessions"), 0);
    EXPECT_NE(text("SELECT updated_at FROM independent_pi_sessions"), "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(fs::path(*text("SELECT cwd_path FROM independent_pi_sessions")), fs::canonical(folder));
}

TEST_F(DiligenceSessionTest, ABindingWhoseSessionBelongsToAnotherProjectIsRefusedOnEveryStart) {
    const std::string id = started_id(project);
    exec("UPDATE independent_pi_sessions SET case_id = " + q(core::new_uuid_v4()));
    // The second round shows that a refusal neither repairs the session nor replaces it with a new
    // one; the count stays at one.
    for (int i = 0; i < 2; ++i) {
        auto s = start(project);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, "尽调 Agent 会话与项目绑定不一致，请从项目页重新打开。");
    }
    EXPECT_EQ(sessions(), 1);
    (void)id;
}

TEST_F(DiligenceSessionTest, ABindingThatCannotBeWrittenLeavesNeitherRow) {
    // The trigger lets the session insert succeed and fails the binding insert after it, so an
    // empty session table proves the rollback.
    exec("CREATE TRIGGER refuse_binding BEFORE INSERT ON diligence_agent_sessions "
         "BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END");
    auto s = start(project);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, AccessErrorKind::Unreadable);
    EXPECT_EQ(s.error().message, "暂时无法核对尽调项目的 Agent 会话，请稍后重试。");
    EXPECT_EQ(sessions(), 0);
    EXPECT_EQ(bindings(), 0);
    // The user's message is the same for all unreadable steps; only the log tells that the binding
    // insert failed.
    EXPECT_TRUE(logged("[diligence-agent] session access unreadable: binding_create"));
    exec("DROP TRIGGER refuse_binding");
    // With the trigger gone the same project starts normally, so the failed attempt left nothing
    // in the way.
    started_id(project);
    EXPECT_EQ(sessions(), 1);
    EXPECT_EQ(bindings(), 1);
}

TEST_F(DiligenceSessionTest, TheCommandAnswersTheSessionViewAndTheProjectId) {
    // Goes through the registered command, so the JSON field names and the managed state are
    // tested along with the start itself.
    commands::CommandRequest request{"start_diligence_session_v5",
                                     commands::CommandPayload::json({{"caseId", " " + project + " "}}), {}};
    auto ok = commands::call_command(table, state, std::move(request));
    const auto body = json_of(ok);
    EXPECT_EQ(body["caseId"], project);
    EXPECT_EQ(body["session"]["caseId"], project);
    // The title comes from the linked project and is not the session's own, which carries a
    // prefix.
    EXPECT_EQ(body["session"]["caseTitle"], "甲公司股权收购尽职调查");
    archive_project();
    commands::CommandRequest archived{"start_diligence_session_v5", commands::CommandPayload::json({{"caseId", project}}), {}};
    EXPECT_EQ(error_of(commands::call_command(table, state, std::move(archived))), "这个尽调项目已归档，不能继续使用 Agent。");
}

// ---------------------------------------------------------------- the scope check

TEST_F(DiligenceSessionTest, ASessionWithoutBindingIsNotADiligenceSession) {
    const std::string free = insert_session(folder);
    // Two layers: the call succeeds, and the optional inside is empty. An ordinary session in the
    // same folder is not an error.
    auto a = check_diligence_session_access(database(), "inst", free);
    ASSERT_TRUE(a);
    EXPECT_FALSE(*a);
}

// Every row starts from a session that passes, changes one thing and expects the message of the
// check that notices it. Two rows change nothing and only ask with a different device id.
TEST_F(DiligenceSessionTest, TheScopeCheckRefusesEveryWayOutOfTheProject) {
    struct Row {
        std::string what;
        std::function<void(const std::string& id)> change;
        std::string installation;
        std::string message;
    } rows[] = {
        {"blank device", [](const std::string&) {}, "  ", "无法核对当前设备身份，请重新打开软件。"},
        {"other device", [](const std::string&) {}, "other", "尽调 Agent 会话不属于当前设备。"},
        {"two personal spaces",
         [&](const std::string&) {
             // The bound space still exists, but the check wants it to be the only personal one.
             exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(core::new_uuid_v4()) + ", 'personal', " +
                  q(kT) + ")");
         },
         "inst", "尽调 Agent 会话不属于当前数据空间。"},
        {"archived project", [&](const std::string&) { archive_project(); }, "inst", "这个尽调项目已归档，不能继续使用 Agent。"},
        {"session of no project",
         [&](const std::string&) { exec("UPDATE independent_pi_sessions SET case_id = NULL"); }, "inst",
         "尽调 Agent 会话与项目绑定不一致，请从项目页重新打开。"},
        {"folder deleted", [&](const std::string&) { fs::remove_all(folder); }, "inst",
         "尽调项目的材料文件夹找不到了，请重新指定。"},
        {"folder replaced by a file",
         [&](const std::string&) {
             fs::remove_all(folder);
             // The path still resolves, so the refusal comes from the directory test and not from
             // the missing-path case.
             std::ofstream(folder) << "x";
         },
         "inst", "尽调项目的材料位置不是文件夹，请重新指定。"},
        {"relative folder", [&](const std::string&) { set_root("材料"); }, "inst", "尽调项目的材料文件夹不可用，请重新指定。"},
        {"project folder moved elsewhere",
         [&](const std::string&) {
             fs::create_directories(base / "work" / "别处");
             set_root(base / "work" / "别处");
         },
         "inst", "尽调 Agent 的工作目录与项目材料文件夹不一致，请从项目页重新打开。"},
        {"session row gone",
         [&](const std::string& id) {
             // The binding would cascade; keep it by dropping the reference first.
             exec("PRAGMA foreign_keys = OFF");
             // This row comes last because foreign keys are not switched on again within the loop.
             exec("DELETE FROM independent_pi_sessions WHERE id = " + q(id));
         },
         "inst", "尽调 Agent 会话不存在，请从项目页重新打开。"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Puts back whatever the row before may have changed, so no row depends on another.
        exec("DELETE FROM diligence_agent_sessions");
        exec("DELETE FROM independent_pi_sessions");
        exec("DELETE FROM data_spaces WHERE kind = 'personal' AND id <> " + q(space));
        exec("UPDATE case_files SET archived_at = NULL WHERE id = " + q(project));
        // Also removes the plain file that one row leaves here; create_directories could not make
        // a folder in its place.
        fs::remove_all(folder);
        fs::create_directories(folder);
        set_root(folder);
        const std::string id = started_id(project);
        // Makes sure the session is in scope beforehand, so the refusal that follows is due to the
        // change.
        ASSERT_TRUE(check_diligence_session_access(database(), "inst", id));
        row.change(id);
        EXPECT_EQ(access_error(id, row.installation), row.message);
    }
}

TEST_F(DiligenceSessionTest, AWorkingFolderReachedThroughALinkIsTheSameFolder) {
    const std::string id = started_id(project);
    const fs::path link = base / "work" / "链接";
    fs::create_directory_symlink(folder, link);
    // The stored path now differs from the project's in two ways, the link and the trailing slash.
    // Resolving both sides before comparing removes both differences.
    exec("UPDATE independent_pi_sessions SET cwd_path = " + q(link.string() + "/"));
    auto a = check_diligence_session_access(database(), "inst", id);
    ASSERT_TRUE(a) << a.error().message;
    ASSERT_TRUE(*a);
    EXPECT_EQ((*a)->binding.case_id, project);
}

TEST_F(DiligenceSessionTest, AnUnreadableDatabaseNamesOnlyTheStep) {
    const std::string id = started_id(project);
    // With its table renamed, the binding query cannot be prepared, and the check stops at its
    // very first step.
    exec("ALTER TABLE diligence_agent_sessions RENAME TO diligence_agent_sessions_away");
    auto a = check_diligence_session_access(database(), "inst", id);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind, AccessErrorKind::Unreadable);
    EXPECT_EQ(a.error().message, "暂时无法核对尽调项目的 Agent 会话，请稍后重试。");
    EXPECT_TRUE(logged("[diligence-agent] session access unreadable: binding_read"));
    exec("ALTER TABLE diligence_agent_sessions_away RENAME TO diligence_agent_sessions");
}

TEST_F(DiligenceSessionTest, TheIndependentAgentVerifiesDiligenceSessionsThroughTheHooks) {
    const std::string id = started_id(project);
    // With no hooks installed a bound session cannot be verified, and it is refused instead of
    // being treated as an ordinary one.
    EXPECT_EQ(independent_pi::resolve_session_scope(database(), id).error(), std::string(kAccessUnreadable));
    independent_pi::set_diligence_scope_hooks(make_diligence_scope_hooks("inst"));
    auto scope = independent_pi::resolve_session_scope(database(), id);
    ASSERT_TRUE(scope) << scope.error();
    ASSERT_TRUE(*scope);
    EXPECT_EQ((*scope)->kind, independent_pi::SessionScopeKind::Diligence);
    EXPECT_EQ((*scope)->diligence_case_id, project);
    archive_project();
    EXPECT_EQ(independent_pi::resolve_session_scope(database(), id).error(), "这个尽调项目已归档，不能继续使用 Agent。");
    // Uses the same folder as the diligence session but has no binding, so it comes back without a
    // scope: the binding decides, not the folder.
    const std::string free = insert_session(folder);
    auto unscoped = independent_pi::resolve_session_scope(database(), free);
    ASSERT_TRUE(unscoped);
    EXPECT_FALSE(*unscoped);
}

// ---------------------------------------------------------------- the watch

TEST(DiligenceAccessTolerance, UnreadPassesAreToleratedForFiveMinutesAndDenialsAtOnce) {
    using namespace std::chrono;
    // Times are passed in and never taken from the clock, so five minutes are tested without
    // waiting.
    const auto t0 = steady_clock::time_point{} + hours(1);
    const DiligenceAccessError unread{AccessErrorKind::Unreadable, std::string(kAccessUnreadable)};
    AccessTolerance state;
    // Passes at 0, 15 and so on up to 240 seconds, the rhythm of the real watch; the limit counts
    // from the first of them.
    for (int i = 0; i <= 16; ++i) EXPECT_FALSE(tolerate_transient_access_failure(state, unread, t0 + seconds(15 * i)));
    EXPECT_FALSE(tolerate_transient_access_failure(state, unread, t0 + seconds(300)));  // exactly 300 is not enough
    auto stopped = tolerate_transient_access_failure(state, unread, t0 + seconds(301));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, "暂时无法核对尽调项目的 Agent 会话，请稍后重试。（已连续超过 5 分钟无法核对，已停止运行）");

    AccessTolerance recovering;
    EXPECT_FALSE(tolerate_transient_access_failure(recovering, unread, t0));
    EXPECT_FALSE(tolerate_transient_access_failure(recovering, unread, t0 + seconds(240)));
    // One pass in scope clears the series. Without that, the failure at 400 seconds would already
    // be more than 300 after t0.
    EXPECT_FALSE(tolerate_transient_access_failure(recovering, std::nullopt, t0 + seconds(255)));
    EXPECT_FALSE(recovering.first_unverified_at);
    EXPECT_FALSE(tolerate_transient_access_failure(recovering, unread, t0 + seconds(400)));  // a new series
    EXPECT_FALSE(tolerate_transient_access_failure(recovering, unread, t0 + seconds(700)));
    // The new series began at 400, so 700 is exactly 300 seconds later and still tolerated, while
    // 701 is over the limit.
    EXPECT_TRUE(tolerate_transient_access_failure(recovering, unread, t0 + seconds(701)));

    AccessTolerance denied;
    EXPECT_FALSE(tolerate_transient_access_failure(denied, unread, t0));
    // Comes at the same instant as the unread pass before it: a denial does not wait for the five
    // minutes, and its message is returned unchanged.
    auto d = tolerate_transient_access_failure(denied, DiligenceAccessError{AccessErrorKind::Denied, "不行"}, t0);
    EXPECT_EQ(d, "不行");
}

TEST_F(DiligenceSessionTest, TheWatchEndsWithTheReasonTheScopeNoLongerHolds) {
    const std::string id = started_id(project);
    struct Row {
        std::function<void()> change;
        std::string message;
    } rows[] = {
        {[&] { archive_project(); }, "这个尽调项目已归档，不能继续使用 Agent。"},
        {[&] { exec("DELETE FROM diligence_agent_sessions"); }, "尽调 Agent 会话绑定已丢失，请从项目页重新打开。"},
    };
    // The changes add up: in the second round the project is still archived, but the missing
    // binding is noticed first and gives the message.
    for (const auto& row : rows) {
        row.change();
        core::CancelToken closed;
        // The token is never cancelled, so only a denial can end the call. It comes on the first
        // pass, before the wait.
        EXPECT_EQ(watch_diligence_session_access(database(), "inst", id, closed, std::chrono::milliseconds(1)),
                  row.message);
    }
}

TEST_F(DiligenceSessionTest, TheWatchEndsQuietlyWhenTheRunEnds) {
    const std::string id = started_id(project);
    core::CancelToken closed;
    // Starts with a value, so an empty result at the end shows that the watch returned and found
    // nothing to report.
    std::optional<std::string> result = "not yet";
    std::thread watcher([&] { result = watch_diligence_session_access(database(), "inst", id, closed); });
    // May arrive before, during or after the first pass; in each case the watch returns nothing.
    closed.cancel();  // the period is the real one: only the cancel can end the wait
    // The result is written by the other thread and may be read only after the join.
    watcher.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace qm::diligence_agent
