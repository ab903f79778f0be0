/*
 * Runs the artifact save, append and load functions, and the host command above them, against a
 * real database and real files in a temporary directory. The fixture seeds versions through the
 * append step, saves through the public function and collects hub events, so a test can compare
 * rows, files, audit entries and announcements after each call. Races and crashes are staged
 * through the save's hooks: one test nests a second save inside the first, another starts this
 * same binary again as a child that kills itself before the commit. Several tests rely on the
 * order of the save's steps, above all that the file is written before the transaction.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/commands/event_hub.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/db_test_support.h"
#include "workspace/workbench/artifact_commands.h"
#include "workspace/workbench/artifact_content.h"
#include "workspace/workbench/artifact_versions.h"
#include "workspace/workbench/workbench_test_fixture.h"

namespace qm::workbench {
namespace {

namespace fs = std::filesystem;
using testing::kT;

// Its presence decides whether a process is the child: the initializer below does nothing unless
// this variable is set.
constexpr const char* kKillDbEnv = "QM_WORKBENCH_ARTIFACT_KILL_DB";
constexpr const char* kKillRootEnv = "QM_WORKBENCH_ARTIFACT_KILL_ROOT";
constexpr const char* kKillIdsEnv = "QM_WORKBENCH_ARTIFACT_KILL_IDS";  // space,workspace,artifact

// In the child: a save from version 3 that dies after its version row is
// written and before the commit.
[[maybe_unused]] const bool kill_child_ran = [] {
    // Runs during static initialization, before main, so the child never reaches its test runner.
    // In an ordinary run the variable is absent and this returns false at once.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    // Each exit code marks one way of not being killed: 3 the pool did not open, 4 the save
    // returned an outcome, 5 it returned an error, 6 the exec itself failed.
    if (!pool) std::_Exit(3);
    const db::V5Database database(std::move(*pool));
    const base::V5Paths paths = base::build_v5_paths(std::getenv(kKillRootEnv), base::AppVariant::Stable);
    const std::string ids = std::getenv(kKillIdsEnv);
    // A UUID in text form has 36 characters and a comma follows each of the first two, so the
    // parts start at 0, 37 and 74.
    const std::string space = ids.substr(0, 36), workspace = ids.substr(37, 36), artifact = ids.substr(74, 36);
    ArtifactSaveHooks hooks;
    // SIGKILL cannot be caught and runs no destructors, so neither the commit nor an orderly
    // rollback takes place.
    hooks.before_commit = [] { ::raise(SIGKILL); };
    auto r = save_workbench_artifact_version(database, paths, nullptr, space, workspace, artifact, "# 第四版\n", 3, hooks);
    // Leaves without static destructors or the test runner. Getting here at all means that the
    // hook did not fire.
    std::_Exit(r ? 4 : 5);
}();

// Holds one workspace of one case as the default target. Helpers read the `workspace` member at
// call time, so a test that reassigns it redirects later inserts and saves.
class ArtifactVersionsTest : public testing::WorkbenchFixture {
protected:
    // The base fixture goes first, because the case and the workspace are inserted into its
    // database. The subscription comes last and therefore hears nothing of this preparation.
    void SetUp() override {
        WorkbenchFixture::SetUp();
        paths = db::testing::fresh_layout(dir);
        fs::create_directories(paths.artifacts_dir);
        case_id = insert_case();
        workspace = committed_workspace(WorkspaceScope::for_case(case_id));
        // The callback and taken_events lock the same mutex, so the event list is not touched
        // without it while a test runs.
        subscription = hub.subscribe([this](const std::string& name, const core::Json& payload) {
            std::lock_guard lock(mu);
            events.push_back(core::Json{{"name", name}, {"payload", payload}});
        });
    }

    // Leaves current_version to the schema's default, so the first seeded version gets number 1
    // and an artifact without seeds has no version at all.
    std::string insert_artifact(const std::string& kind = "report", std::string in_workspace = {}) {
        if (in_workspace.empty()) in_workspace = workspace;
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_artifacts (id, data_space_id, workspace_id, kind, title, created_at, updated_at) "
             "VALUES (" + q(id) + ", " + q(space) + ", " + q(in_workspace) + ", " + q(kind) + ", '风险报告', " + q(kT) +
             ", " + q(kT) + ")");
        return id;
    }
    // A version through the repository step; its file written by the
    // managed writer, or by hand under `file_name`.
    ManagedArtifactContent seed_version(const std::string& artifact, const std::string& body,
                                        const std::string& file_name = {},
                                        std::optional<std::string> run = std::nullopt) {
        // Both branches end with a locator, digest and size that match the file, so a seeded
        // version passes verification until a test alters it.
        ManagedArtifactContent c;
        if (file_name.empty()) {
            c = write_managed_artifact_content(paths, artifact, body).value();
        } else {
            // Writing by hand lets a test pick the file name, and with it the extension, such as
            // page.HTML.
            qm::testing::write_file(paths.artifacts_dir / artifact / file_name, body);
            c = {artifact + "/" + file_name, core::sha256_hex(body), static_cast<int64_t>(body.size())};
        }
        // Appends directly instead of saving, so the editability checks do not apply: charts, HTML
        // files and versions of active runs can be seeded, and no hub event is sent.
        auto txn = db::begin_immediate_transaction(database().pool());
        EXPECT_TRUE(txn);
        auto n = append_workbench_artifact_version(txn->conn(), space, artifact, principal, c.content_locator,
                                                   c.content_sha256, c.byte_size, run);
        EXPECT_TRUE(n) << n.error().text();
        EXPECT_TRUE(txn->commit());
        return c;
    }
    // An artifact at version `versions`, each version's body "# 第N版\n".
    std::string seeded_artifact(int versions = 3, const std::string& kind = "report") {
        // After the loop `last` describes the newest version's file, which the tampering cases use
        // to find it on disk. Three versions give bodies numbered 1 to 3 and a counter at 3.
        const std::string id = insert_artifact(kind);
        for (int v = 1; v <= versions; ++v) last = seed_version(id, "# 第" + std::to_string(v) + "版\n");
        return id;
    }
    // Saves into the current `workspace` with the fixture's hub attached, so a successful call
    // also leaves an event to be collected.
    std::expected<ArtifactSaveOutcome, std::string> save(const std::string& artifact, const std::string& body,
                                                         int64_t expected, const ArtifactSaveHooks& hooks = {}) {
        return save_workbench_artifact_version(database(), paths, &hub, space, workspace, artifact, body, expected,
                                               hooks);
    }
    // Names are built as artifact/file, the same form as a stored content_locator, so the result
    // can be compared with referenced(). An artifact without a directory gives an empty set
    // through the error code instead of an exception.
    std::set<std::string> files_of(const std::string& artifact) {
        std::set<std::string> names;
        std::error_code ec;
        for (auto it = fs::directory_iterator(paths.artifacts_dir / artifact, ec); !ec && it != fs::directory_iterator();
             ++it)
            names.insert(artifact + "/" + it->path().filename().string());
        return names;
    }
    // What the version rows point at. A file in files_of() but not in this set was written by a
    // save that did not commit.
    std::set<std::string> referenced(const std::string& artifact) {
        std::set<std::string> names;
        auto conn = database().acquire();
        auto st = conn.value()->query("SELECT content_locator FROM workbench_artifact_versions WHERE artifact_id = ?",
                                      artifact);
        while (st->step().value_or(false)) names.insert(st->column_text(0));
        return names;
    }
    int64_t current_version(const std::string& artifact) {
        return count("SELECT current_version FROM workbench_artifacts WHERE id = " + q(artifact));
    }
    // Returns the list and empties it in one locked step. Calling it without using the result
    // discards earlier events, so that a later count covers one action.
    std::vector<core::Json> taken_events() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }
    // The session and snapshot ids are fresh UUIDs for which no rows are made here; the tests
    // depend on nothing but the run's id and state.
    void insert_run(const std::string& run, const std::string& state) {
        db::testing::exec_unguarded(
            database(), "agent_runs",
            "INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
            "envelope_json, state, created_at, updated_at) VALUES (" + q(run) + ", " + q(space) + ", " + q(principal) +
                ", " + q(core::new_uuid_v4()) + ", " + q(core::new_uuid_v4()) + ", '{}', " + q(state) + ", " + q(kT) +
                ", " + q(kT) + ")");
    }

    qm::testing::TempDir dir;
    base::V5Paths paths;
    commands::EventHub hub;
    std::uint64_t subscription = 0;
    std::mutex mu;
    std::vector<core::Json> events;
    // Tests may replace `workspace` midway; `case_id` stays that of the workspace made in SetUp.
    std::string case_id, workspace;
    // Set by seeded_artifact alone; a direct seed_version call returns its content but leaves this
    // unchanged.
    ManagedArtifactContent last;
};

// Starts at 3, so the save must give 4. Row, file, audit trail and event are each checked, since a
// save has to leave all four in agreement.
TEST_F(ArtifactVersionsTest, ASaveAtTheCurrentVersionAddsTheNextAndOneBehindItIsStale) {
    const std::string artifact = seeded_artifact(3);
    taken_events();
    auto saved = save(artifact, "# 第四版\n律师改过。", 3);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->to_json().dump(), R"({"kind":"saved","version":4,"revision":4})");
    EXPECT_EQ(current_version(artifact), 4);
    // The recorded size is a byte count, hence std::string::size() on the UTF-8 text. A save by
    // hand passes no run, so source_run_id is null and reads as 'none'.
    EXPECT_EQ(text("SELECT content_sha256 || '|' || byte_size || '|' || ifnull(source_run_id, 'none') FROM "
                   "workbench_artifact_versions WHERE artifact_id = " + q(artifact) + " AND version = 4"),
              core::sha256_hex("# 第四版\n律师改过。") + "|" +
                  std::to_string(std::string("# 第四版\n律师改过。").size()) + "|none");
    const std::string locator = text("SELECT content_locator FROM workbench_artifact_versions WHERE artifact_id = " +
                                     q(artifact) + " AND version = 4");
    EXPECT_EQ(core::read_file(paths.artifacts_dir / locator).value_or(""), "# 第四版\n律师改过。");
    // The inner ORDER BY fixes the order that group_concat joins in: one event per version, the
    // three seeds and then the save.
    EXPECT_EQ(text("SELECT group_concat(detail_json, ';') FROM (SELECT detail_json FROM workbench_audit_events WHERE "
                   "subject_kind = 'artifact' AND subject_id = " + q(artifact) +
                   " AND action = 'version_appended' ORDER BY rowid)"),
              R"({"version":1};{"version":2};{"version":3};{"version":4})");
    // Seeding sends nothing and the list was emptied beforehand, so exactly one event must come
    // from the save.
    const auto sent = taken_events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), core::Json({{"name", "workbench-event"},
                                          {"payload",
                                           {{"kind", "case-data-changed"},
                                            {"caseFileId", case_id},
                                            {"workspaceId", workspace},
                                            {"scope", "artifacts"}}}})
                                  .dump());

    // The editor still on version 2 (or on 3, after that save) is told both numbers; nothing is written.
    const auto before = files_of(artifact);
    // Saving from 2 and from 3 while the artifact is at 4 covers both an old editor and one that
    // has just been overtaken.
    for (int64_t behind : {2, 3}) {
        auto stale = save(artifact, "# 旧稿\n", behind);
        ASSERT_TRUE(stale) << stale.error();
        EXPECT_EQ(stale->to_json().dump(),
                  R"({"kind":"stale","expectedRevision":)" + std::to_string(behind) + R"(,"actualRevision":4})");
    }
    // The version comparison comes before the body is written, so a stale save found there leaves
    // no loose file, unlike one that loses inside the transaction.
    EXPECT_EQ(files_of(artifact), before);
    EXPECT_EQ(current_version(artifact), 4);
    EXPECT_TRUE(taken_events().empty());
}

TEST_F(ArtifactVersionsTest, AWorkspaceWithoutACaseIsAnnouncedWithANullCase) {
    // Replaces the workspace of SetUp with one that has no case, before the artifact is inserted,
    // so that artifact and save agree on it.
    workspace = committed_workspace();
    const std::string artifact = insert_artifact("completed_document");
    seed_version(artifact, "初稿");
    taken_events();
    ASSERT_TRUE(save(artifact, "二稿", 1));
    const auto sent = taken_events();
    ASSERT_EQ(sent.size(), 1u);
    // The key must be present with a null value, so a page can tell "no case" from a payload of
    // another shape.
    EXPECT_TRUE(sent[0]["payload"]["caseFileId"].is_null());
    // Without an app handle nothing is announced, and the save still succeeds.
    auto quiet = save_workbench_artifact_version(database(), paths, nullptr, space, workspace, artifact, "三稿", 2);
    // The previous save made version 2, so this one starts from 2 and gives 3.
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_EQ(quiet->version, 3);
    EXPECT_TRUE(taken_events().empty());
}

// Tests the limit from both sides. The first save must also be accepted from version 1 so that the
// second, started from 2, can fail on nothing but its size.
TEST_F(ArtifactVersionsTest, TwentyMebibytesAreSavedOneByteMoreIsRefused) {
    const std::string artifact = seeded_artifact(1);
    // 20 × 1024 × 1024 = 20971520 bytes. With an ASCII letter, characters and bytes are the same
    // count.
    const std::string limit(20971520, 'x');
    auto saved = save(artifact, limit, 1);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->version, 2);
    const auto files = files_of(artifact);
    auto refused = save(artifact, limit + "x", 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "成果正文超过 20MB，无法保存");
    // The size check runs before any query or write, so the refused body must not appear on disk.
    EXPECT_EQ(files_of(artifact), files);
}

// Each row changes one condition and leaves the rest valid, so the text it expects identifies the
// check that refused. The loop then proves that neither the files nor the counter moved.
TEST_F(ArtifactVersionsTest, RefusedSavesAnswerTheirTextAndChangeNothing) {
    struct Case {
        std::string name;
        // Prepares the artifact; gives the artifact id and the expected version to save from.
        std::function<std::pair<std::string, int64_t>()> setup;
        // `expected` is compared whole, so a case that stops at a different check fails even
        // though the save was refused.
        std::string body, expected;
    };
    const std::vector<Case> cases = {
        {"expected version 0", [&] { return std::pair{seeded_artifact(1), int64_t{0}}; }, "x", "成果版本无效"},
        {"blank body", [&] { return std::pair{seeded_artifact(1), int64_t{1}}; }, " \n\t\u3000", "成果正文为空，无法保存"},
        {"unknown artifact", [&] { return std::pair{core::new_uuid_v4(), int64_t{1}}; }, "x", "成果不存在或不属于当前工作台"},
        {"artifact of another workspace", [&] {
             // The artifact exists and has version 1, but save() names the loop's workspace, so
             // the join finds no row and the answer equals that for an unknown id.
             const std::string elsewhere = committed_workspace();
             const std::string id = insert_artifact("report", elsewhere);
             seed_version(id, "x");
             return std::pair{id, int64_t{1}}; }, "y", "成果不存在或不属于当前工作台"},
        {"archived artifact", [&] {
             const std::string id = seeded_artifact(1);
             // Archived after seeding, because the append step refuses to write to an archived
             // artifact.
             exec("UPDATE workbench_artifacts SET archived_at = " + q(kT) + " WHERE id = " + q(id));
             return std::pair{id, int64_t{1}}; }, "y", "工作台或成果已归档，无法保存"},
        {"archived workspace", [&] {
             const std::string id = seeded_artifact(1);
             // Archives the workspace made for this case alone; the loop creates another before
             // the next setup, so later cases are unaffected.
             exec("UPDATE workbench_workspaces SET archived_at = " + q(kT) + " WHERE id = " + q(workspace));
             return std::pair{id, int64_t{1}}; }, "y", "工作台或成果已归档，无法保存"},
        {"current version row missing", [&] {
             const std::string id = insert_artifact();
             // Moves the counter by hand to 1 with no version row behind it. The expected version
             // matches, so the save gets past the stale check and stops at the missing row.
             exec("UPDATE workbench_artifacts SET current_version = 1 WHERE id = " + q(id));
             return std::pair{id, int64_t{1}}; }, "y", "成果当前版本不存在"},
        {"a paused run made a version", [&] {
             const std::string id = insert_artifact();
             const std::string run = core::new_uuid_v4();
             // A paused run can resume and write again, so it holds the artifact just as a running
             // one does.
             insert_run(run, "paused");
             seed_version(id, "运行中", {}, run);
             return std::pair{id, int64_t{1}}; }, "y", "助手正在生成这份成果，请等当前任务结束后再保存。"},
        {"an HTML version", [&] {
             const std::string id = insert_artifact();
             // The upper-case extension shows that the comparison is made after lower-casing.
             seed_version(id, "<p>x</p>", "page.HTML");
             return std::pair{id, int64_t{1}}; }, "y", "这是 HTML 成果，不能当 Markdown 文稿编辑。"},
        {"a chart", [&] {
             // The managed writer gives this file the same kind of name as the editable reports
             // get, so the refusal comes from the kind "chart".
             const std::string id = insert_artifact("chart");
             seed_version(id, "x");
             return std::pair{id, int64_t{1}}; }, "y", "这类运行成果目前只支持阅读和导出，不能在这里编辑。"},
        {"current file altered", [&] {
             const std::string id = seeded_artifact(2);
             // The replacement has as many bytes as version 2, since one digit stands for another.
             // The size still matches and only the digest gives the change away.
             qm::testing::write_file(paths.artifacts_dir / last.content_locator, "# 第9版\n");
             return std::pair{id, int64_t{2}}; }, "y", "受管产物版本摘要不匹配"},
        {"current file truncated", [&] {
             const std::string id = seeded_artifact(2);
             // Here the length is wrong as well, yet the reader answers with the same digest text.
             fs::resize_file(paths.artifacts_dir / last.content_locator, 3);
             return std::pair{id, int64_t{2}}; }, "y", "受管产物版本摘要不匹配"},
        {"current file made a link", [&] {
             const std::string id = seeded_artifact(2);
             const fs::path outside = dir.path() / "outside.md";
             // The link's target has the very bytes of version 2, so digest and size would agree.
             // The refusal must come from the path being a symbolic link.
             qm::testing::write_file(outside, "# 第2版\n");
             fs::remove(paths.artifacts_dir / last.content_locator);
             fs::create_symlink(outside, paths.artifacts_dir / last.content_locator);
             return std::pair{id, int64_t{2}}; }, "y", "受管产物路径不安全"},
    };
    for (const auto& c : cases) {
        // Assigned before setup runs; the setups capture the fixture by reference and so see this
        // workspace.
        workspace = committed_workspace(WorkspaceScope::for_case(insert_case()));
        const auto [artifact, expected] = c.setup();
        const auto files = files_of(artifact);
        // An unknown artifact has no row, so max() is null and becomes -1. That gives a value to
        // compare before and after, even for the case without an artifact.
        const int64_t version = count("SELECT ifnull(max(current_version), -1) FROM workbench_artifacts WHERE id = " +
                                      q(artifact));
        auto r = save(artifact, c.body, expected);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
        EXPECT_EQ(files_of(artifact), files) << c.name;
        EXPECT_EQ(count("SELECT ifnull(max(current_version), -1) FROM workbench_artifacts WHERE id = " + q(artifact)),
                  version) << c.name;
    }
    // Ids are parsed first, each named.
    EXPECT_EQ(save_workbench_artifact_version(database(), paths, &hub, "x", workspace, core::new_uuid_v4(), "b", 1)
                  .error(),
              "data_space_id 不是合法 UUID");
    // The artifact id is malformed too, but the workspace is parsed first and is the one named.
    EXPECT_EQ(save_workbench_artifact_version(database(), paths, &hub, space, "x", "y", "b", 1).error(),
              "workspace_id 不是合法 UUID");
    EXPECT_EQ(save_workbench_artifact_version(database(), paths, &hub, space, workspace, "y", "b", 1).error(),
              "artifact_id 不是合法 UUID");
    // A finished run no longer holds the artifact.
    const std::string artifact = insert_artifact();
    const std::string run = core::new_uuid_v4();
    // "completed" is not among the states accepted, running and paused, so the save goes through
    // although a run made the version.
    insert_run(run, "completed");
    seed_version(artifact, "# 运行成果\n", {}, run);
    EXPECT_TRUE(save(artifact, "# 律师改稿\n", 1));
}

// Stages the race in one thread and without timing: the second save runs inside the first one's
// hook, at the point where the first has passed the version check but holds no transaction.
TEST_F(ArtifactVersionsTest, OfTwoSavesRacingFromVersionThreeOneWinsAndTheArtifactEndsAtFour) {
    const std::string artifact = seeded_artifact(3);
    std::expected<ArtifactSaveOutcome, std::string> winner;
    ArtifactSaveHooks hooks;
    // The other save runs whole after this one has written its file and passed every check.
    hooks.after_file_written = [&] { winner = save(artifact, "# 乙的第四版\n", 3); };
    auto loser = save(artifact, "# 甲的第四版\n", 3, hooks);
    ASSERT_TRUE(winner) << winner.error();
    EXPECT_EQ(*winner, ArtifactSaveOutcome::saved(4));
    ASSERT_FALSE(loser);
    // The loser's append reads 4 and gives 5, which is not 3 + 1, so it is an error and not a
    // stale outcome. The compare-and-set itself succeeded there, so no race flag was raised.
    EXPECT_EQ(loser.error(), "成果版本推进结果异常");
    EXPECT_EQ(current_version(artifact), 4);
    // Three seeds and the winner. The loser had inserted a fifth row and a fifth audit event, and
    // both went with its dropped transaction.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_artifact_versions WHERE artifact_id = " + q(artifact)), 4);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(artifact)), 4);
    // Both files were written; the loser's stays, referenced by nothing.
    const auto files = files_of(artifact), rows = referenced(artifact);
    // Three seeded files and one from each save. A lost save costs a leftover file, not a wrong
    // row.
    EXPECT_EQ(files.size(), 5u);
    std::vector<std::string> loose;
    for (const auto& f : files)
        if (!rows.contains(f)) loose.push_back(f);
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(core::read_file(paths.artifacts_dir / loose[0]).value_or(""), "# 甲的第四版\n");
    // The loser's editor, once told, saves from version 4.
    EXPECT_EQ(save(artifact, "# 甲的第五版\n", 4).value_or(ArtifactSaveOutcome::stale(0, 0)), ArtifactSaveOutcome::saved(5));
}

// Covers the path on which the counter's update itself changes no row. An ordinary competing save
// does not lead there, because the append reads the counter under the write lock, so a trigger has
// to provoke it.
TEST_F(ArtifactVersionsTest, AVersionCounterThatDoesNotMoveIsAnsweredStaleByTheErrorsFlag) {
    const std::string artifact = seeded_artifact(3);
    // The compare-and-set finds no row to move: the save is told where the artifact is now.
    exec("CREATE TRIGGER hold_artifact_version BEFORE UPDATE OF current_version ON workbench_artifacts WHEN OLD.id = " +
         q(artifact) + " BEGIN SELECT RAISE(IGNORE); END");
    // RAISE(IGNORE) in a BEFORE trigger makes SQLite skip the row without an error, so the update
    // reports zero changes and the append returns lost_version_race.
    auto held = save(artifact, "# 第四版\n", 3);
    exec("DROP TRIGGER hold_artifact_version");
    ASSERT_TRUE(held) << held.error();
    // Both numbers are 3: the trigger held the counter still, and the answer is read back from the
    // database instead of being derived from the expected version.
    EXPECT_EQ(*held, ArtifactSaveOutcome::stale(3, 3));
    EXPECT_EQ(current_version(artifact), 3);

    // The flag decides, not the words: the race keeps its sentence, and a
    // corruption worded alike is still corruption.
    const auto race = WorkbenchRepositoryError::lost_version_race("artifact 版本推进失败");
    // Text and code are the same as for real corruption, so a caller that looked at either would
    // mistake one for the other. The flag is the sole difference.
    EXPECT_TRUE(race.version_race);
    EXPECT_EQ(race.text(), "workbench 数据损坏:artifact 版本推进失败");
    EXPECT_EQ(race.code(), "corrupt");
    EXPECT_FALSE(WorkbenchRepositoryError::corrupt("artifact 版本推进失败").version_race);
}

// Shows what a crash leaves at the worst moment, with the file written and the row inserted but
// not committed.
TEST_F(ArtifactVersionsTest, AKillBetweenTheFileAndTheCommitLeavesTheOldVersionAndOneLooseFile) {
    const std::string artifact = seeded_artifact(3);
    // The child is a separate process and opens the database by its file name, so it needs the
    // path of the main database.
    const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
    // The fork is followed at once by exec, so the child does not go on using SQLite connections
    // inherited from the parent, which SQLite does not support.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kKillDbEnv, db_path.c_str(), 1);
        ::setenv(kKillRootEnv, paths.app_root.c_str(), 1);
        ::setenv(kKillIdsEnv, (space + "," + workspace + "," + artifact).c_str(), 1);
        ::execl("/proc/self/exe", "artifact-save-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        // Reached only when execl fails, as a successful call does not return. If the child's
        // initializer did not take over, --gtest_list_tests would list the names and end normally,
        // which the signal check below rejects.
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by this signal proves that the child reached the before_commit hook; each other way
    // out ends with an ordinary exit status.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // SQLite discards the dead process's uncommitted transaction, so counter, rows and audit
    // events all still stand at 3.
    EXPECT_EQ(current_version(artifact), 3);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_artifact_versions WHERE artifact_id = " + q(artifact)), 3);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events WHERE subject_id = " + q(artifact)), 3);
    const auto files = files_of(artifact), rows = referenced(artifact);
    // Three seeded files and the one the child had written before it opened its transaction.
    ASSERT_EQ(files.size(), 4u);
    std::vector<std::string> loose;
    for (const auto& f : files)
        if (!rows.contains(f)) loose.push_back(f);
    ASSERT_EQ(loose.size(), 1u);
    EXPECT_EQ(core::read_file(paths.artifacts_dir / loose[0]).value_or(""), "# 第四版\n");

    // Saving the same text again from 3 works, so the dead process left no lock and no used-up
    // version number behind.
    auto next = save(artifact, "# 第四版\n", 3);
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(*next, ArtifactSaveOutcome::saved(4));
    // The count rises from 4 to 5: the retry writes a file of its own and does not adopt the loose
    // one, although their contents are equal.
    EXPECT_EQ(files_of(artifact).size(), 5u);
}

// Calls the append step directly, where its own checks are the only guard, since the save's
// earlier checks would stop most of these inputs before it.
TEST_F(ArtifactVersionsTest, TheRepositoryStepRefusesBadInputOtherSpacesAndArchivedArtifacts) {
    const std::string artifact = seeded_artifact(1);
    const std::string digest = core::sha256_hex("x");
    auto append = [&](const std::string& ds, const std::string& who, const std::string& id, const std::string& locator,
                      const std::string& sha, int64_t size) {
        // Nothing commits this transaction, so it is dropped on return. Even an append that
        // wrongly succeeded would not change the artifact for the next row.
        auto txn = db::begin_immediate_transaction(database().pool());
        return append_workbench_artifact_version(txn->conn(), ds, id, who, locator, sha, size, std::nullopt);
    };
    struct Case {
        std::string name;
        WorkbenchResult<int64_t> result;
        std::string expected;
    };
    // The two cross-space rows share one text but stop at different checks. `other_principal` with
    // `space` fails the principal check; with `other_space` it passes that one and fails when the
    // artifact's own space is compared.
    const std::vector<Case> cases = {
        {"traversal", append(space, principal, artifact, "../x.md", digest, 1), "workbench 非法输入:content_locator 不得包含路径穿越"},
        {"digest", append(space, principal, artifact, "a/x.md", "ABC", 1), "workbench 非法输入:content_sha256 必须是 64 位小写十六进制"},
        {"size", append(space, principal, artifact, "a/x.md", digest, -1), "workbench 非法输入:byte_size 不能为负"},
        {"principal of the other space", append(space, other_principal, artifact, "a/x.md", digest, 1),
         "拒绝跨 DataSpace 访问 workbench 对象"},
        {"unknown principal", append(space, core::new_uuid_v4(), artifact, "a/x.md", digest, 1), "workbench 非法输入:principal 不存在"},
        {"unknown artifact", append(space, principal, core::new_uuid_v4(), "a/x.md", digest, 1), "workbench 对象不存在"},
        {"other space", append(other_space, other_principal, artifact, "a/x.md", digest, 1), "拒绝跨 DataSpace 访问 workbench 对象"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result) << c.name;
        EXPECT_EQ(c.result.error().text(), c.expected) << c.name;
    }
    exec("UPDATE workbench_artifacts SET archived_at = " + q(kT) + " WHERE id = " + q(artifact));
    // All arguments are valid here, so the archive stamp is what refuses the append.
    EXPECT_EQ(append(space, principal, artifact, "a/x.md", digest, 1).error().text(), "workbench 对象已归档,拒绝写入");
    EXPECT_EQ(current_version(artifact), 1);
    // Version rows are append-only.
    auto conn = database().acquire();
    // Goes around the repository with plain SQL to show that the schema itself forbids changing a
    // version. The byte_size of a row can be relied on when its file is verified.
    auto changed = conn.value()->exec("UPDATE workbench_artifact_versions SET byte_size = 0 WHERE artifact_id = " +
                                      q(artifact));
    ASSERT_FALSE(changed);
    // Searches for the message inside the text, because the database layer may put words of its
    // own around it.
    EXPECT_NE(changed.error().text().find("workbench_artifact_versions is append-only"), std::string::npos);
}

// Needs no database: kind, locator and the run flag fully decide the answer. Rows that break
// several rules at once fix the order of the checks.
TEST(ArtifactEditability, KindAndExtensionDecideInOrder) {
    struct Case {
        std::string kind, locator;
        bool active;
        std::string expected;
    };
    const std::string html = "这是 HTML 成果，不能当 Markdown 文稿编辑。";
    const std::string visual = "这是可视化或二进制成果，不能在工作台里当文稿编辑。";
    const std::string other = "这类运行成果目前只支持阅读和导出，不能在这里编辑。";
    // "a/.md" is refused because a leading dot starts no extension, while "a/.x.md" is editable
    // because its last dot is not the first character. "a.md/b" shows that a directory's dot is
    // not counted.
    const std::vector<Case> cases = {
        {"report", "a/b.md", true, "助手正在生成这份成果，请等当前任务结束后再编辑。"},
        {"report", "a/b.md", false, "ok"},
        {"legacy_full_report", "a/b.MarkDown", false, "ok"},
        {"completed_document", "a/b.txt", false, "ok"},
        {"report", "a/b.HTM", false, html},
        {"chart", "a/b.html", false, html},
        {"report", "a/b.PNG", false, visual},
        {"report", "a\\b.docx", false, visual},
        {"report", "a/b.zip", false, visual},
        {"chart", "a/b.md", false, other},
        {"report", "a/b", false, other},
        {"report", "a.md/b", false, other},
        {"report", "a/b.csv", false, other},
        {"chart", "a/b.zip", false, visual},
        {"legacy_case_report", "a/b.PNG", false, visual},
        {"chart", "a/b.zip", true, "助手正在生成这份成果，请等当前任务结束后再编辑。"},
        {"report", "a/.md", false, other},
        {"report", "a/.x.md", false, "ok"},
    };
    for (const auto& c : cases) {
        auto r = check_artifact_editable(c.kind, c.locator, c.active);
        // Success carries no value, so it is mapped to "ok" to let one comparison serve both
        // results.
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.kind << " " << c.locator;
    }
    EXPECT_EQ(artifact_locator_extension("x/Y.TxT").value_or(""), "txt");
    EXPECT_FALSE(artifact_locator_extension("x.d/y"));
    EXPECT_FALSE(artifact_locator_extension("x/y."));
    EXPECT_FALSE(artifact_locator_extension("x/.txt"));
    // The byte 0xFF never occurs in UTF-8, so the whole locator is rejected although it ends in
    // .md.
    EXPECT_FALSE(artifact_locator_extension(std::string("x/\xff.md")));
}

// Each case goes through the same loop: an empty expected_reason means the text must be handed
// out, any other means that every field for editing must have been cleared.
TEST_F(ArtifactVersionsTest, OpeningForEditingGivesTheTextOrTheReason) {
    struct Case {
        std::string name;
        std::function<std::string()> setup;  // gives the artifact id
        std::string expected_reason;          // empty: editable
    };
    // 1024 × 1024 = 1048576 bytes, the largest body that may be opened. It is far below the
    // 20971520 a save accepts, so a saved artifact can be too large to reopen.
    const std::string one_mib(1048576, 'a');
    const std::vector<Case> cases = {
        {"editable", [&] { return seeded_artifact(2); }, ""},
        {"exactly 1 MiB", [&] { const std::string id = insert_artifact(); seed_version(id, one_mib); return id; }, ""},
        {"unknown", [&] { return core::new_uuid_v4(); }, "成果不存在或已归档。"},
        {"archived", [&] {
             const std::string id = seeded_artifact(1);
             exec("UPDATE workbench_artifacts SET archived_at = " + q(kT) + " WHERE id = " + q(id));
             return id; }, "成果不存在或已归档。"},
        {"no version", [&] { return insert_artifact(); }, "这份成果还没有可编辑的正文版本。"},
        {"an HTML locator", [&] { const std::string id = insert_artifact(); seed_version(id, "<p>x</p>", "v1.Html"); return id; },
         "这是 HTML 成果，不能当 Markdown 文稿编辑。"},
        {"an active run", [&] {
             const std::string id = insert_artifact();
             const std::string run = core::new_uuid_v4();
             // The state is "running" here and "paused" in the save's table, so between them the
             // tests cover two of the three holding states.
             insert_run(run, "running");
             seed_version(id, "# 生成中\n", {}, run);
             return id; }, "助手正在生成这份成果，请等当前任务结束后再编辑。"},
        {"1 MiB and one byte", [&] { const std::string id = insert_artifact(); seed_version(id, one_mib + "a"); return id; },
         "正文有 1048577 字节，超过工作台可编辑上限 1MB。请用导出查看。"},
        {"file altered", [&] {
             const std::string id = seeded_artifact(1);
             // The loader puts its own words before the reader's message, so the expected reason
             // has both parts.
             qm::testing::write_file(paths.artifacts_dir / last.content_locator, "# 改过\n");
             return id; }, "无法读取成果正文：受管产物版本摘要不匹配"},
        {"non-UTF-8 bytes", [&] { const std::string id = insert_artifact(); seed_version(id, std::string("\xc3\x28 报告")); return id; },
         "成果不是 UTF-8 文本，无法当文稿编辑。"},
        {"blank", [&] { const std::string id = insert_artifact(); seed_version(id, " \n\u3000"); return id; },
         "成果正文为空，无法编辑。"},
    };
    for (const auto& c : cases) {
        const std::string id = c.setup();
        // Starts out as if another text were open, with an old body, editable set and version 7. A
        // field the loader forgot to reset would show up in the checks below.
        WorkbenchSelectedItem item{"workbench_artifact", id, "旧正文", true, std::nullopt, 7};
        auto loaded = load_artifact_for_editing(database().pool(), item, paths.artifacts_dir, space);
        // Holds for the refused cases as well, because a reason shown to the user is not a failure
        // of the call.
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error();
        if (c.expected_reason.empty()) {
            EXPECT_TRUE(item.editable) << c.name;
            EXPECT_FALSE(item.reason) << c.name << ": " << item.reason.value_or("");
            // Must equal the artifact's counter, 2 for the seeded one and 1 for the single large
            // version, so that a save started from this item is not stale.
            EXPECT_EQ(item.expected_version, current_version(id)) << c.name;
            EXPECT_EQ(item.body, c.name == "exactly 1 MiB" ? one_mib : "# 第2版\n") << c.name;
        } else {
            EXPECT_FALSE(item.editable) << c.name;
            EXPECT_EQ(item.reason.value_or(""), c.expected_reason) << c.name;
            EXPECT_EQ(item.body, "") << c.name;
            EXPECT_FALSE(item.expected_version) << c.name;
        }
    }
    // Another space's artifact is not there; an item of another kind is left alone.
    const std::string id = seeded_artifact(1);
    // The id is real but belongs to `space`; asking with `other_space` gives the same reason as an
    // unknown id and so does not reveal that it exists.
    WorkbenchSelectedItem foreign{"workbench_artifact", id};
    ASSERT_TRUE(load_artifact_for_editing(database().pool(), foreign, paths.artifacts_dir, other_space));
    EXPECT_EQ(foreign.reason.value_or(""), "成果不存在或已归档。");
    // Carries the id of a real artifact, so it is the item's kind that keeps the loader from
    // replacing the body.
    WorkbenchSelectedItem document{"workbench_document", id, "文稿正文", true};
    ASSERT_TRUE(load_artifact_for_editing(database().pool(), document, paths.artifacts_dir, space));
    EXPECT_EQ(document.body, "文稿正文");
    EXPECT_TRUE(document.editable);
}

// Adds the command table and the state it draws on, to test the save as the host calls it: JSON
// in, JSON or an error text out.
class ArtifactCommandTest : public ArtifactVersionsTest {
protected:
    void SetUp() override {
        ArtifactVersionsTest::SetUp();
        register_workbench_artifact_commands(table);
        state.manage(std::make_shared<db::V5Database>(database()));
        state.manage(std::make_shared<base::V5Paths>(paths));
        // The hub is a member of the fixture, so the shared_ptr gets a deleter that does nothing;
        // the default one would delete an object that was never allocated with new.
        state.manage(std::shared_ptr<commands::EventHub>(&hub, [](commands::EventHub*) {}));
    }
    // Returns the answer as it stands, so a test can check the exact JSON text along with ok().
    commands::CommandAnswer call(core::Json args) {
        return commands::call_command(
            table, state,
            commands::CommandRequest{"save_workbench_artifact_version_v5", commands::CommandPayload::json(std::move(args)), {}});
    }
    commands::CommandTable table;
    commands::ManagedState state;
};

// The arguments name no data space, so the command has to find the host's single one. The fixture
// has two, which makes the first call a refusal.
TEST_F(ArtifactCommandTest, AnswersTheOutcomeForTheHostsOneDataSpace) {
    const std::string artifact = seeded_artifact(3);
    const core::Json args{{"workspaceId", workspace}, {"artifactId", artifact}, {"expectedVersion", 3}, {"body", "# 第四版\n"}};
    auto two = call(args);
    ASSERT_FALSE(two.ok());
    EXPECT_EQ(two.body(), "\"v5 data_space 不唯一,宿主命令 fail-closed\"");

    // Rows that name the other space are removed before the space itself, leaving exactly one for
    // the command to find.
    db::testing::exec_unguarded(database(), "",
                                "DELETE FROM workbench_audit_events WHERE data_space_id = " + q(other_space) +
                                    "; DELETE FROM execution_principals WHERE data_space_id = " + q(other_space) +
                                    "; DELETE FROM data_spaces WHERE id = " + q(other_space));
    taken_events();
    // The same arguments now succeed, which also shows that the refused call had not used up
    // version 3.
    auto saved = call(args);
    ASSERT_TRUE(saved.ok()) << saved.body();
    EXPECT_EQ(saved.body(), R"({"kind":"saved","version":4,"revision":4})");
    EXPECT_EQ(taken_events().size(), 1u);
    // A stale save is an answer, not an error.
    auto stale = call(args);
    // Sending the arguments a second time still expects 3 while the artifact is at 4. ok() must
    // hold, so the page receives both numbers as data.
    ASSERT_TRUE(stale.ok()) << stale.body();
    EXPECT_EQ(stale.body(), R"({"kind":"stale","expectedRevision":3,"actualRevision":4})");
    // Uses the current version 4, so the blank body is the one thing wrong. The refusal arrives as
    // a JSON string, hence the quotes in the expected text.
    auto blank = call(core::Json{{"workspaceId", workspace}, {"artifactId", artifact}, {"expectedVersion", 4}, {"body", "  "}});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.body(), "\"成果正文为空，无法保存\"");
}

}  // namespace
}  // namespace qm::workbench
