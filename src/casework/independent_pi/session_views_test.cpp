// Managing sessions from the side bar, the folder picker's new folder, the
// start facts and the data-root refusal, each over a test's own data.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "casework/independent_pi/session_files.h"
#include "casework/independent_pi/session_views.h"
#include "casework/independent_pi/test_fixture.h"
#include "foundation/settings/settings_store.h"

namespace qm::independent_pi {
namespace {

using testing::kT;
namespace fs = std::filesystem;

class SessionViewsTest : public testing::IndependentPiFixture {
protected:
    // The risk is acknowledged up front, because create_dir refuses everything without it; the
    // test of that refusal takes it back.
    void SetUp() override {
        IndependentPiFixture::SetUp();
        acknowledge();
    }
    // Searches all the recent lines, so a line logged after the wanted one does not hide it.
    bool log_has(const std::string& needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
    // The key alone marks a session as running for the commands, so no real run is needed and the
    // value can be null. The lock ends with this function; delete_session takes the same mutex, so
    // holding it across that call would block for good.
    void mark_running(const std::string& session) {
        std::lock_guard lock(runtime->mu);
        runtime->active_runs.emplace(session, nullptr);
    }
};

TEST_F(SessionViewsTest, RenameTrimsTheTitleAndLeavesUpdatedAtAlone) {
    const std::string session = insert_session(base / "work");
    // The trimmed title must appear both in the answer and in the row, since the view could be
    // right while the stored text is not.
    auto view = json_of(call("independent_pi_rename_session", {{"sessionId", session}, {"title", "  A  "}}));
    EXPECT_EQ(view["title"], "A");
    EXPECT_EQ(view["updatedAt"], kT);
    EXPECT_EQ(text("SELECT title FROM independent_pi_sessions WHERE id = " + q(session)), std::string("A"));

    // Three spaces trim to nothing; the row must still hold "A" afterwards.
    EXPECT_EQ(error_of(call("independent_pi_rename_session", {{"sessionId", session}, {"title", "   "}})),
              "会话名称不能为空");
    EXPECT_EQ(text("SELECT title FROM independent_pi_sessions WHERE id = " + q(session)), std::string("A"));
    // A fresh id that no row has.
    EXPECT_EQ(error_of(call("independent_pi_rename_session", {{"sessionId", core::new_uuid_v4()}, {"title", "B"}})),
              std::string(kSessionNotFound));

    // A running session may still be renamed; its view says it runs.
    mark_running(session);
    auto running = json_of(call("independent_pi_rename_session", {{"sessionId", session}, {"title", "C"}}));
    EXPECT_TRUE(running["running"].get<bool>());
}

TEST_F(SessionViewsTest, PinAndArchiveChangeOnlyTheirFlagAndArchivingARunningSessionIsRefused) {
    const std::string session = insert_session(base / "work");
    // The answer is checked for the other flag and for updated_at too: pinning must neither
    // archive the session nor move it in the list.
    auto pinned = json_of(call("independent_pi_set_pinned", {{"sessionId", session}, {"pinned", true}}));
    EXPECT_TRUE(pinned["pinned"].get<bool>());
    EXPECT_FALSE(pinned["archived"].get<bool>());
    EXPECT_EQ(pinned["updatedAt"], kT);

    mark_running(session);
    EXPECT_EQ(error_of(call("independent_pi_set_archived", {{"sessionId", session}, {"archived", true}})),
              "正在运行的会话不能归档，先停止再归档");
    // The row is read as well, to show that the refusal came before any write.
    EXPECT_EQ(number("SELECT archived FROM independent_pi_sessions WHERE id = " + q(session)), 0);
    // Still marked as running here: only archiving is barred by that, not a change of the pin.
    auto unpinned = json_of(call("independent_pi_set_pinned", {{"sessionId", session}, {"pinned", false}}));
    EXPECT_FALSE(unpinned["pinned"].get<bool>());
    {
        // The block releases the mutex before the next command runs.
        std::lock_guard lock(runtime->mu);
        runtime->active_runs.clear();
    }

    auto archived = json_of(call("independent_pi_set_archived", {{"sessionId", session}, {"archived", true}}));
    EXPECT_TRUE(archived["archived"].get<bool>());
    EXPECT_EQ(archived["updatedAt"], kT);
    // Unarchiving does not look at the running state.
    mark_running(session);
    auto back = json_of(call("independent_pi_set_archived", {{"sessionId", session}, {"archived", false}}));
    EXPECT_FALSE(back["archived"].get<bool>());
    EXPECT_EQ(error_of(call("independent_pi_set_pinned", {{"sessionId", core::new_uuid_v4()}, {"pinned", true}})),
              std::string(kSessionNotFound));
}

TEST_F(SessionViewsTest, DeleteRemovesTheRowAndItsSessionFileButNotTheWorkingFolder) {
    const fs::path cwd = base / "work";
    // Stands for the user's own material in the working folder, which must outlive the session.
    std::ofstream(cwd / "合同.md") << "kept";
    const std::string session = insert_session(cwd);
    const fs::path file = base / "session.jsonl";
    std::ofstream(file) << "{}\n";
    // Points the row at a file outside the working folder, so the removal of one and the survival
    // of the other can be told apart.
    exec("UPDATE independent_pi_sessions SET session_file = " + q(file.string()) + " WHERE id = " + q(session));
    // A failed send that belongs to the session, to see that it does not outlive it.
    exec("INSERT INTO independent_pi_failed_sends (id, session_id, data_space_id, request_id, content, failure_reason, "
         "created_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(session) + ", " + q(space) + ", 'r1', 'm', 'r', " +
         q(kT) + ")");

    mark_running(session);
    EXPECT_EQ(error_of(call("independent_pi_delete_session", {{"sessionId", session}})),
              "正在运行的会话不能删除，先停止再删除");
    // The refused deletion must leave the file in place, not just the row.
    EXPECT_TRUE(fs::exists(file));
    {
        std::lock_guard lock(runtime->mu);
        runtime->active_runs.clear();
    }

    EXPECT_TRUE(call("independent_pi_delete_session", {{"sessionId", session}}).ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(cwd / "合同.md"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions WHERE id = " + q(session)), 0);
    // delete_session runs no statement on this table, so the zero here depends on the database
    // dropping these rows along with their session.
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_failed_sends WHERE session_id = " + q(session)), 0);
    // Deleting twice is not a silent success: the second call finds no row.
    EXPECT_EQ(error_of(call("independent_pi_delete_session", {{"sessionId", session}})), std::string(kSessionNotFound));

    // A session whose file is already gone deletes all the same.
    const std::string orphan = insert_session(cwd);
    // This file is never created, so the check for a regular file fails and the removal is
    // skipped.
    exec("UPDATE independent_pi_sessions SET session_file = " + q((base / "gone.jsonl").string()) + " WHERE id = " +
         q(orphan));
    EXPECT_TRUE(call("independent_pi_delete_session", {{"sessionId", orphan}}).ok());
}

TEST_F(SessionViewsTest, ABoundSessionIsRefusedAndLoggedByEveryManagingCommand) {
    const std::string bound = insert_session(base / "work");
    // The binding set up here is one that cannot be verified, which makes the access check refuse.
    bind_bankruptcy(bound);
    const std::vector<std::pair<std::string, core::Json>> calls = {
        {"independent_pi_rename_session", {{"sessionId", bound}, {"title", "x"}}},
        {"independent_pi_set_pinned", {{"sessionId", bound}, {"pinned", true}}},
        {"independent_pi_set_archived", {{"sessionId", bound}, {"archived", true}}},
        {"independent_pi_delete_session", {{"sessionId", bound}}},
    };
    for (const auto& [name, input] : calls) EXPECT_EQ(error_of(call(name, input)), "无法核对专项会话绑定。") << name;
    EXPECT_TRUE(log_has("[independent-pi] task_session_access_rejected: 无法核对专项会话绑定。"));
    // One row with pinned = 0 proves two things at once: the delete did not remove the session and
    // the pin did not reach it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions WHERE id = " + q(bound) + " AND pinned = 0"), 1);
}

TEST_F(SessionViewsTest, InputsIgnoreUnknownKeysAndNeedTheirRequiredOnes) {
    const std::string session = insert_session(base / "work");
    EXPECT_TRUE(call("independent_pi_set_pinned", {{"sessionId", session}, {"pinned", true}, {"extra", 1}}).ok());
    // Without sessionId the input fails to decode, and the command ends before it asks for the
    // database.
    EXPECT_FALSE(call("independent_pi_delete_session", core::Json::object()).ok());
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_pi_sessions WHERE id = " + q(session)), 1);
}

TEST_F(SessionViewsTest, NewFoldersAreNamedSafelyAndAnExistingFolderIsReturned) {
    const fs::path parent = base / "work";
    // A file and a folder already in the parent, for the two outcomes of a name that is taken: the
    // file is refused, the folder is returned.
    std::ofstream(parent / "笔录.txt") << "x";
    fs::create_directory(parent / "已有");
    struct Case {
        std::string name, text;
    };
    // The length 3 keeps the NUL and the "b" after it in the name; from the plain literal the
    // string would be "a", a valid name. The last row passes the name check and is refused only by
    // the look at the disk.
    const std::vector<Case> refused = {
        {"   ", "请输入文件夹名称"},
        {"..", "文件夹名称无效"},
        {".", "文件夹名称无效"},
        {"a/b", "文件夹名称不能包含路径分隔符"},
        {"a\\b", "文件夹名称不能包含路径分隔符"},
        {std::string("a\0b", 3), "文件夹名称不能包含路径分隔符"},
        {"笔录.txt", "同名文件已存在，换一个名字"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(error_of(call("independent_pi_create_dir", {{"parentPath", parent.string()}, {"name", c.name}})), c.text)
            << c.name;
    EXPECT_FALSE(fs::exists(base / "b"));

    // The name is taken by a folder, so its path comes back as a success.
    EXPECT_EQ(json_of(call("independent_pi_create_dir", {{"parentPath", parent.string()}, {"name", "已有"}})),
              (parent / "已有").string());
    // Both inputs are trimmed: the parent has a leading space and the name has two on each side,
    // yet the answer is the clean path.
    EXPECT_EQ(json_of(call("independent_pi_create_dir", {{"parentPath", " " + parent.string()}, {"name", "  新卷  "}})),
              (parent / "新卷").string());
    EXPECT_TRUE(fs::is_directory(parent / "新卷"));
    // A missing parent is refused and not created.
    EXPECT_EQ(error_of(call("independent_pi_create_dir", {{"parentPath", (base / "missing").string()}, {"name", "x"}})),
              "工作目录不存在");
}

TEST_F(SessionViewsTest, NoNewFolderWithoutTheAcknowledgement) {
    // Takes back what SetUp acknowledged.
    ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        s.independent_pi_acknowledgement.reset();
        return {};
    }));
    // Parent and name are both valid, so the missing acknowledgement is the only ground for
    // refusal.
    EXPECT_EQ(error_of(call("independent_pi_create_dir", {{"parentPath", (base / "work").string()}, {"name", "x"}})),
              "请先确认风险：独立 Pi 可以改你电脑里几乎所有材料");
    EXPECT_FALSE(fs::exists(base / "work" / "x"));
}

TEST_F(SessionViewsTest, TheBootstrapReportsTheStartFacts) {
    fs::create_directories(base / "kb");
    const std::string kb = (base / "kb").string();
    ASSERT_TRUE(settings::update_settings_file([&](settings::Settings& s) -> std::expected<void, std::string> {
        // Padded on purpose: the reported path must come back trimmed.
        s.local_kb_root = "  " + kb + " ";
        // The folder does exist, so the false expected below can only come from this switch.
        s.local_kb_enabled = false;
        return {};
    }));
    auto facts = json_of(call("independent_pi_bootstrap", core::Json::object()));
    EXPECT_EQ(facts["kbPath"], (base / "kb").string());
    EXPECT_FALSE(facts["kbExists"].get<bool>());
    // Written as a literal, so a change of kCurrentRiskRevision has to be made here too.
    EXPECT_EQ(facts["ackRevision"], "2026-10-25");
    EXPECT_EQ(facts["logPath"], (data_root / "logs" / "quillmark.log").string());
    EXPECT_EQ(facts["chatWorkspacePath"], (base / "Documents" / "卷宗台" / "Agent工作区").string());
    // The bootstrap only names the workspace path; asking for the start facts must not create
    // folders.
    EXPECT_FALSE(fs::exists(base / "Documents" / "卷宗台"));
    // Compares the full list in order, so an added, dropped or moved key fails the test.
    std::vector<std::string> keys;
    for (auto it = facts.begin(); it != facts.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"homeDir", "kbPath", "kbExists", "logPath", "piAgentDir", "existingPiAgent",
                                              "appVersion", "ackRevision", "chatWorkspacePath"}));

    // Kept as the first start writes it, under the home folder's "~".
    const qm::testing::ScopedEnv home_env{"HOME", base.string()};
    // With HOME set to the test's base, "~/kb" means the kb folder made at the top. Resetting the
    // switch, rather than setting it to true, checks that a missing one counts as on.
    ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        s.local_kb_root = "~/kb";
        s.local_kb_enabled.reset();
        return {};
    }));
    auto home_kb = json_of(call("independent_pi_bootstrap", core::Json::object()));
    // The path is reported as it was stored; only the existence check expands the "~".
    EXPECT_EQ(home_kb["kbPath"], "~/kb");
    EXPECT_TRUE(home_kb["kbExists"].get<bool>());

    ASSERT_TRUE(settings::update_settings_file([](settings::Settings& s) -> std::expected<void, std::string> {
        // A setting of spaces only is the same as none and gives null, not an empty string.
        s.local_kb_root = "   ";
        s.local_kb_enabled.reset();
        return {};
    }));
    EXPECT_TRUE(json_of(call("independent_pi_bootstrap", core::Json::object()))["kbPath"].is_null());
}

TEST_F(SessionViewsTest, TheDataRootIsRefusedInAnotherLetterCaseAndItsParentIsAccepted) {
    const std::string refused =
        "工作目录不能选在卷宗台自己的数据目录里（那里是卷宗台的数据库、识别稿和加密凭据）。请选一个你自己的资料文件夹";
    // A second spelling of the data root: a folder whose name differs only
    // in letter case, reached through a link, so it exists on this file system.
    std::string upper = data_root.filename().string();
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Guards the test itself: a folder name without lower-case letters would give the same path
    // twice and prove nothing about letter case.
    ASSERT_NE(upper, data_root.filename().string());
    const fs::path cased = data_root.parent_path() / upper;
    // Where the file system tells case apart, this is a separate folder beside the data root, so
    // the refusal must rest on comparing names regardless of case and not on both being one
    // folder.
    fs::create_directories(cased / "v5");
    EXPECT_EQ(validate_agent_working_directory(cased.string()).error(), refused);
    // The rule also covers folders deeper down, and a trailing slash does not get past it.
    EXPECT_EQ(validate_agent_working_directory((cased / "v5").string() + "/").error(), refused);
    EXPECT_TRUE(log_has("[independent-pi] cwd 被拒：落在卷宗台数据目录内 category=app_data_root"));
    // Only the data root and what lies in it are barred; a folder that merely contains it may be
    // chosen.
    EXPECT_TRUE(validate_agent_working_directory(data_root.parent_path().string()).has_value());
}

TEST(BestEffortCanonicalPath, MissingTailsAreKeptOnTheResolvedAncestor) {
    qm::testing::TempDir dir;
    const fs::path real = dir.path() / "real";
    fs::create_directories(real);
    fs::create_directory_symlink(real, dir.path() / "link");
    // The temporary folder may itself be reached through a link, so the expected paths start from
    // its resolved form.
    const fs::path canonical_real = fs::canonical(real);
    EXPECT_EQ(best_effort_canonical_path(dir.path() / "link"), canonical_real);
    // Neither a nor b exists: the link is resolved as the deepest existing part and the rest is
    // added back unchanged, giving real/a/b.
    EXPECT_EQ(best_effort_canonical_path(dir.path() / "link" / "a" / "b"), canonical_real / "a" / "b");
    // A "." in the path is dropped, so the result compares equal to the plain form.
    EXPECT_EQ(best_effort_canonical_path(dir.path() / "link" / "." / "a"), canonical_real / "a");
}

}  // namespace
}  // namespace qm::independent_pi
