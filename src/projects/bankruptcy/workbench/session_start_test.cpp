/*
 * Runs local bankruptcy task sessions against the fixture's database and real folders: starting,
 * validating and listing them, then the progress entries, output files and work drafts that hang
 * on them. The shared fixture leaves its project without a case, so a test that needs a session
 * links one first, then starts it and passes the session id on. Relinking, deleting or archiving
 * between calls shows that a stored binding is judged again on use. Refusals are compared as exact
 * sentences in most places, so a changed wording fails here too. Some checks go through the
 * command table to cover the JSON as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>

#include "projects/bankruptcy/commands.h"
#include "projects/bankruptcy/core/local.h"
#include "projects/bankruptcy/workbench/progress.h"
#include "projects/bankruptcy/workbench/session_start.h"
#include "projects/bankruptcy/workbench/work_drafts.h"
#include "foundation/base/log_test_support.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A personal data space with two cases whose originals folders are real
// folders of the test, and a local project with one task.
struct LocalTaskSessions : independent_pi::testing::IndependentPiFixture {
    // The device identity handed to the calls under test. It is random for each fixture, so a test
    // plays a foreign device by passing another fresh UUID.
    const std::string installation = core::new_uuid_v4();
    std::string case_a, case_b, project_id, task_id;
    fs::path folder_a, folder_b;
    // Session ids reported by the stop callbacks of relinking and deleting. It is not cleared
    // between calls, so a test comparing the whole vector has to count the earlier ones too.
    std::vector<std::string> stopped;

    // Leaves one project with one task and no linked case. The database starts without other
    // projects, so index 0 of each returned snapshot is the record just made. The new task is at
    // revision 1, which later tests rely on as a literal.
    void SetUp() override {
        IndependentPiFixture::SetUp();
        folder_a = base / "work" / "甲案原件";
        folder_b = base / "work" / "乙案原件";
        fs::create_directories(folder_a);
        fs::create_directories(folder_b);
        case_a = insert_case("甲公司破产清算案");
        case_b = insert_case("乙公司破产清算案");
        // The originals folder is stored in canonical form, and the tests expect the session's
        // working directory in that same form. With a symlink somewhere in the temporary path, the
        // plain folder_a would be a different string.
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
    // Reads the revision at the moment of the call, because linking, deleting and registering are
    // refused or accepted by it. The table name goes into the SQL unquoted, so pass a fixed name;
    // only the id is quoted.
    std::int64_t revision_of(std::string_view table, const std::string& id) {
        return number("SELECT revision FROM " + std::string(table) + " WHERE id = " + q(id));
    }
    // Links or relinks the project at its current revision, so it can be called repeatedly in one
    // test. The ASSERT only leaves this helper: after a failed link the calling test runs on with
    // the old case.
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
    // Gives the refusal's sentence. If the session validates after all, the expectation fails and
    // an empty string comes back, so the caller's comparison fails as well. The result dies on
    // return, and with it a hold on the project links.
    std::string validation_refusal(const std::string& session) {
        auto v = validate_task_session(database(), default_cli_locator(), installation, session);
        EXPECT_FALSE(v) << "validated";
        return v ? std::string() : v.error();
    }
    // The link lock is free when an exclusive hold can be taken at once.
    static bool links_free() {
        std::unique_lock probe(project_link_lock(), std::try_to_lock);
        return probe.owns_lock();
    }
};

// A start is idempotent for one task on one case: the first creates the session and its binding,
// later ones find them again. The refused start at the top must leave nothing behind, hence the
// count of agent sessions right after it.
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
    // The binding is checked through its JSON to pin what callers receive: the project link
    // revision is present as null instead of being left out, and the task revision is the text
    // "1", not a number.
    const Json binding = task_session_binding_json(first->binding);
    EXPECT_EQ(binding["accountFingerprint"], "");
    EXPECT_EQ(binding["baseUrl"], "");
    EXPECT_EQ(binding["projectsTableId"], "");
    EXPECT_EQ(binding["projectLinkRevision"], nullptr);
    EXPECT_EQ(binding["origin"], "local");
    EXPECT_EQ(binding["taskRevision"], "1");
    // Session and binding carry the same creation time, as expected of two records that are made
    // together.
    EXPECT_EQ(first->session.session.created_at, first->binding.created_at);

    // The task changes; the second start only brings the revision up to date.
    LocalTaskFields changed;
    // The update names revision 1 and moves the task to 2. The second start must then show "2" in
    // the binding while keeping the session id.
    changed.name = "债权审查（第二批）";
    auto updated = update_local_task(database(), installation, UpdateLocalTaskInput{task_id, 1, changed});
    ASSERT_TRUE(updated) << updated.error();
    // Joins the columns a careless reuse might touch. Since updated_at is among them, an equal
    // string before and after shows that the second start did not write to the agent session's
    // row, not even with the same values.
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
    // The pointer is built with an empty owner, so it refers to the fixture's database without
    // owning it. An ordinary shared_ptr here would delete the database when the managed state goes
    // away, while the fixture still uses it.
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
    // Tests key order as well as content. Sorted keys would put "binding" before "session", so
    // this passes only while the JSON keeps the order in which the answer was built.
    EXPECT_EQ(body.begin().key(), "session");
    EXPECT_EQ(body["session"]["id"], first->binding.session_id);
    EXPECT_EQ(body["session"]["caseAvailable"], true);
    EXPECT_EQ(body["binding"]["sessionId"], first->binding.session_id);
}

// One stored binding is validated again and again while the data around it changes. The steps
// build on each other: the archived case near the end still has the moved working directory from
// the step before.
TEST_F(LocalTaskSessions, ValidationFollowsTheLinkTheTaskAndTheDevice) {
    link(case_a);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string old_session = started->binding.session_id;
    {
        // The braces matter: the validated session holds the link lock until it is destroyed, and
        // the relinking below needs the lock back. The result has two layers, an error or a value,
        // and the value may itself be empty.
        auto v = validate_task_session(database(), default_cli_locator(), installation, old_session);
        ASSERT_TRUE(v && *v) << (v ? "" : v.error());
        EXPECT_EQ((*v)->binding.case_id, case_a);
        ASSERT_TRUE((*v)->context);
        EXPECT_EQ((*v)->context->task_name, "债权审查");
        EXPECT_FALSE(links_free()) << "the validated session holds the links";
    }
    EXPECT_TRUE(links_free());

    // Another device's copy of the data refuses the binding.
    auto foreign = validate_task_session(database(), default_cli_locator(), core::new_uuid_v4(), old_session);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "专项会话不属于当前设备。");

    // Deleting the task stops its session and refuses it; restoring it brings it back.
    auto deleted = delete_local_record(
        database(), installation,
        DeleteLocalInput{LocalRecordKind::Task, task_id, revision_of("bankruptcy_local_tasks", task_id)},
        [this](const std::string& id) { stopped.push_back(id); });
    ASSERT_TRUE(deleted) << deleted.error();
    // Exactly one id is expected, because the first link was made before there was a session to
    // stop.
    EXPECT_EQ(stopped, std::vector<std::string>{old_session});
    EXPECT_EQ(validation_refusal(old_session), "本机任务已被删除，办理会话已停止。");
    EXPECT_TRUE(links_free());
    // Deleting did not destroy the binding: after the restore the same session id validates again,
    // with no new start in between.
    ASSERT_TRUE(restore_local_record(database(), installation, RestoreLocalInput{LocalRecordKind::Task, task_id}));
    EXPECT_TRUE(validate_task_session(database(), default_cli_locator(), installation, old_session));

    // Linked to another case: the old session is refused, a start makes a second one.
    link(case_b);
    // Relinking alone is enough to refuse the old session; no one has to close it. The next start
    // does not adapt the old binding but adds a second one, so two rows remain.
    EXPECT_EQ(validation_refusal(old_session), "本机项目关联的案件已变化，办理会话已停止；请从任务页重新打开。");
    auto again = start();
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->binding.session_id, old_session);
    EXPECT_EQ(again->session.session.cwd_path, fs::canonical(folder_b).string());
    EXPECT_EQ(number("SELECT COUNT(*) FROM bankruptcy_task_sessions"), 2);

    // A session moved to another folder of the case, or an archived case, is refused.
    exec("UPDATE independent_pi_sessions SET cwd_path = " + q((base / "work").string()) +
         " WHERE id = " + q(again->binding.session_id));
    // The stored directory is now the parent of the case folder. It exists and contains the
    // originals, yet it is refused, because the two must be one folder.
    EXPECT_EQ(validation_refusal(again->binding.session_id),
              "专项会话工作目录与绑定案件不一致，请从任务页重新打开。");
    // The working directory is still wrong at this point, but the answer names the archived case.
    // That fixes the order of the checks: the case is examined before the folder.
    exec("UPDATE case_files SET archived_at = " + q(independent_pi::testing::kT) + " WHERE id = " + q(case_b));
    EXPECT_EQ(validation_refusal(again->binding.session_id), "专项绑定案件不存在或已归档。");

    // A session bound to no task is an ordinary agent session, and takes no lock.
    const std::string free_session = insert_session(base / "work");
    auto none = validate_task_session(database(), default_cli_locator(), installation, free_session);
    // An unbound session is a success with an empty value, not an error. Callers must test both
    // layers before using the result.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// The list is worked out from the current state on each read: entries vanish after a relink or an
// archiving without the binding row being removed by the test.
TEST_F(LocalTaskSessions, SessionListShowsOnlyUsableSessions) {
    // Flattens each entry to "session@case" so that a whole list can be compared at once. An error
    // counts as a failed expectation and then looks like an empty list.
    const auto listed = [&] {
        auto entries = list_local_task_sessions(database(), installation);
        EXPECT_TRUE(entries) << entries.error();
        std::vector<std::string> out;
        if (entries)
            for (const auto& e : *entries) out.push_back(e.session_id + "@" + e.case_id);
        return out;
    };
    EXPECT_TRUE(listed().empty());
    link(case_a);
    auto first = start();
    ASSERT_TRUE(first) << first.error();
    const std::string a = first->binding.session_id;
    EXPECT_EQ(listed(), std::vector<std::string>{a + "@" + case_a});
    auto entries = list_local_task_sessions(database(), installation);
    ASSERT_TRUE(entries && entries->size() == 1u);
    EXPECT_EQ(task_session_entry_json(entries->front()),
              (Json{{"baseToken", ""}, {"origin", "local"}, {"projectId", project_id}, {"taskId", task_id},
                    {"sessionId", a}, {"caseId", case_a}}));
    // Relinked: the old session goes from the list, the new one comes.
    link(case_b);
    // The relink by itself empties the list; the new session appears only once it has been
    // started.
    EXPECT_TRUE(listed().empty());
    auto second = start();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(listed(), std::vector<std::string>{second->binding.session_id + "@" + case_b});
    // An archived case, or another device, lists nothing.
    EXPECT_TRUE(list_local_task_sessions(database(), core::new_uuid_v4())->empty());
    exec("UPDATE case_files SET archived_at = " + q(independent_pi::testing::kT) + " WHERE id = " + q(case_b));
    EXPECT_TRUE(listed().empty());
}

// The comparison is between folders, not between strings: a detour through a child folder and back
// passes, while the child itself is refused although its path begins with the case folder's.
TEST_F(LocalTaskSessions, WorkingDirectoryComparison) {
    // The child has to exist, since a path through ".." resolves only over a real folder. It also
    // makes the third case a refusal for being another folder rather than for being missing.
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

// Writes exactly one byte, which is the size of 1 the picked-file test expects. Missing parent
// folders are created, and an existing file is overwritten.
void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

// Covers three layers of refusal. Characters such as a backslash, colon or tab, and an empty path,
// are refused first by sentence; then the shape of the path; then what it leads to on disk. A
// directory and a link to an outside file share one answer.
TEST_F(LocalTaskSessions, CaseFilePathsStayInsideTheCaseFolder) {
    const fs::path root = fs::canonical(folder_a);
    touch(root / "甲" / "a.pdf");
    touch(base / "outside.pdf");
    fs::create_symlink(base / "outside.pdf", root / "link.pdf");
    constexpr std::string_view plain = "请选择案件文件夹内的相对文件路径。";
    constexpr std::string_view shape = "文件路径不能使用绝对路径、空层级或上级目录。";
    constexpr std::string_view escape = "只能选择关联案件文件夹内的文件，不能选择目录或跳出文件夹的链接。";
    struct Case {
        std::string path;
        std::string_view refusal;  // empty: accepted
    } cases[] = {
        {"甲/a.pdf", ""},       {"甲\\a.pdf", plain},  {"c:a.pdf", plain},    {"甲\ta.pdf", plain},
        {"", plain},           {"/甲/a.pdf", shape},   {"甲/a.pdf/", shape},  {"甲//a.pdf", shape},
        {"./甲/a.pdf", shape}, {"甲/../甲/a.pdf", shape}, {"甲", escape},        {"link.pdf", escape},
        {"甲/none.pdf", "所选成果文件不存在或无法读取。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = relative_file(root, c.path);
        EXPECT_EQ(r ? std::string() : r.error(), c.refusal);
        // An accepted path comes back unchanged next to the resolved file.
        if (r) EXPECT_EQ(r->second, c.path);
    }
    // selected_file also takes an absolute path and turns it into one relative to the case folder.
    // It refuses ".." even where the path would end up inside the folder again, as the last check
    // here shows.
    auto absolute = selected_file(root, (root / "甲" / "a.pdf").string());
    ASSERT_TRUE(absolute) << absolute.error();
    EXPECT_EQ(absolute->second, "甲/a.pdf");
    EXPECT_EQ(selected_file(root, (base / "outside.pdf").string()).error(), "只能选择关联案件文件夹内的文件。");
    EXPECT_EQ(selected_file(root, (root / "甲" / ".." / "甲" / "a.pdf").string()).error(), "文件路径不能使用上级目录。");
}

// A task's output folder may be missing, be something other than a folder, be full or be overfull.
// Missing means an empty list; a plain file in its place is an error.
TEST_F(LocalTaskSessions, OutputFolderListing) {
    const fs::path root = fs::canonical(folder_a);
    const TaskProgressScope scope{Origin::Local, project_id, task_id, {}, {}, {}};
    const fs::path out = root / bankruptcy_progress_output_dir(Origin::Local, project_id, task_id);
    auto none = output_files(root, scope);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());

    touch(out);  // a file where the folder should be
    EXPECT_EQ(output_files(root, scope).error(), "本任务产出目录不能跳出关联案件文件夹。");
    // The plain file has to go first, or the folders created by the next line could not be made at
    // that path.
    fs::remove(out);
    // Fills the listing to exactly its limit. Files are spread over ten subfolders, so 57.txt
    // lands in f7, and the listing reaches the count only by descending into them.
    for (std::size_t i = 0; i < kMaxOutputFiles; ++i) touch(out / ("f" + std::to_string(i % 10)) / (std::to_string(i) + ".txt"));
    touch(base / "outside.txt");
    fs::create_symlink(base / "outside.txt", out / "link.txt");
    auto listed = output_files(root, scope);
    ASSERT_TRUE(listed) << listed.error();
    // The link in the folder is neither listed nor counted: with the limit already reached by real
    // files, counting it would have turned this into a refusal.
    EXPECT_EQ(listed->size(), kMaxOutputFiles);
    for (const auto& f : *listed) {
        EXPECT_TRUE(f.relative_path.starts_with(bankruptcy_progress_output_dir(Origin::Local, project_id, task_id) + "/"));
        EXPECT_NE(f.name, "link.txt");
        EXPECT_TRUE(f.modified_at);
    }
    // One file above the limit refuses the whole listing; it is not cut off at the first thousand.
    touch(out / "one-more.txt");
    EXPECT_EQ(output_files(root, scope).error(), "本任务成果超过 1000 个，请整理后重试。");
}

// Files the user picked are described one by one, without reading the task's output folder. To
// prove it, that folder's place is taken by a plain file, which would make a folder listing fail.
TEST_F(LocalTaskSessions, PickedOutputFilesAreListedInTheirOrderWithTheirMetadata) {
    link(case_a);
    const fs::path root = fs::canonical(folder_a);
    touch(root / "甲" / "a.pdf");
    touch(base / "outside.pdf");
    std::ofstream(root / "乙.txt") << "12345";
    // A known modification time, half a second past the minute.
    const timespec times[2] = {{1772359200, 500000000}, {1772359200, 500000000}};
    // The second entry of the array is the modification time. 1772359200 seconds and 500000000
    // nanoseconds must come back as 2026-03-01T10:00:00.500+00:00, so the fraction has to survive
    // as milliseconds.
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "乙.txt").c_str(), times, 0), 0);
    // A file where the output folder should be: listing that folder would fail.
    touch(root / bankruptcy_progress_output_dir(Origin::Local, project_id, task_id));

    commands::CommandTable table;
    register_bankruptcy_commands(table);
    commands::ManagedState managed;
    managed.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
    managed.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    // Sends the picks through the registered command and gives back either the parsed array or the
    // whole error body. That is why refusals below are searched for inside the error instead of
    // being compared with it.
    const auto list = [&](const std::vector<std::string>& picks) -> std::expected<Json, std::string> {
        const Json input{{"source", "local"}, {"projectId", project_id}, {"taskId", task_id}, {"selectedFiles", picks}};
        auto answer = commands::call_command(
            table, managed,
            commands::CommandRequest{"bankruptcy_list_task_output_files",
                                     commands::CommandPayload::json(Json{{"input", input}}), {}});
        if (!answer.ok()) return std::unexpected(answer.body());
        return Json::parse(answer.body());
    };
    const std::string absolute = (root / "甲" / "a.pdf").string();
    // This file's modification time is left out because it is not fixed by the test; the loop
    // below only asks that it be a string.
    const Json a_pdf = {{"relativePath", "甲/a.pdf"}, {"name", "a.pdf"}, {"size", 1}};
    const Json b_txt = {{"relativePath", "乙.txt"}, {"name", "乙.txt"}, {"size", 5},
                        {"modifiedAt", "2026-03-01T10:00:00.500+00:00"}};
    // Picks are neither sorted nor merged: a repeated pick gives a repeated entry and counts
    // towards the limit of 100. One missing file refuses the whole request, even after a good
    // pick.
    struct Case {
        const char* what;
        std::vector<std::string> picks;
        std::vector<Json> listed;  // key subsets, in order
        std::string refusal;       // empty: listed
    } cases[] = {
        {"nothing picked", {}, {}, ""},
        {"the order kept, a repeat repeated", {"乙.txt", absolute, "乙.txt"}, {b_txt, a_pdf, b_txt}, ""},
        {"a hundred picks", std::vector<std::string>(100, "乙.txt"), std::vector<Json>(100, b_txt), ""},
        {"a hundred and one picks", std::vector<std::string>(101, "乙.txt"), {}, "一次最多选择 100 个成果文件。"},
        {"a missing file ends the listing", {"乙.txt", "甲/none.pdf"}, {}, "所选成果文件不存在或无法读取。"},
        {"a pick outside the case folder", {(base / "outside.pdf").string()}, {}, "只能选择关联案件文件夹内的文件。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = list(c.picks);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->is_array());
        ASSERT_EQ(r->size(), c.listed.size());
        for (std::size_t i = 0; i < c.listed.size(); ++i) {
            const Json& entry = (*r)[i];
            EXPECT_EQ(entry.begin().key(), "relativePath");
            EXPECT_TRUE(entry["modifiedAt"].is_string()) << entry.dump();
            // Only the keys named in the expected object are compared, so an entry may carry more.
            for (const auto& [key, value] : c.listed[i].items()) EXPECT_EQ(entry[key], value) << i << " " << key;
        }
    }
}

// Follows an entry from its refusals through storage, the snapshot and the opening of its files to
// a relink. Registering raises the task's revision, so the order of the steps decides which
// revision each later call must name.
TEST_F(LocalTaskSessions, ProgressIsRegisteredAppendOnlyInTheCaseFolder) {
    link(case_a);
    const fs::path root = fs::canonical(folder_a);
    touch(root / "甲" / "A.PDF");
    touch(root / "乙.zip");
    const TaskProgressScope scope{Origin::Local, project_id, task_id, {}, {}, {}};
    // A valid request whose note is padded with ordinary and ideographic spaces, which the stored
    // note must lose. The revision is read on each call, so a request built after an earlier entry
    // is not stale.
    const auto input = [&](std::vector<std::string> files = {}) {
        RegisterTaskProgressInput in;
        in.scope = scope;
        in.note = "\u3000 已审查第一批债权 ";
        in.files = std::move(files);
        in.expected_revision = revision_of("bankruptcy_local_tasks", task_id);
        return in;
    };
    const auto refusal = [&](const RegisterTaskProgressInput& in) {
        auto r = register_task_progress(database(), default_cli_locator(), installation, in);
        EXPECT_FALSE(r) << "registered";
        return r ? std::string() : r.error();
    };
    const auto entries = [&] { return number("SELECT COUNT(*) FROM bankruptcy_task_progress"); };

    // None of the 101 paths exists, yet the answer is about their number: the count is checked
    // before the files are looked up.
    EXPECT_EQ(refusal(input(std::vector<std::string>(101, "nowhere"))), "一次最多登记 100 个成果文件。");
    struct Case {
        const char* what;
        std::function<void(RegisterTaskProgressInput&)> change;
        std::string refusal;
    } cases[] = {
        {"a blank note", [](auto& in) { in.note = " \u3000 "; }, "请填写进展说明，最多 30000 字。"},
        {"an impossible date", [](auto& in) { in.mark_completed = true; in.actual_completion_date = "2025-02-30"; },
         "实际完成日期须是有效的 年-月-日 日期。"},
        {"a one-digit month", [](auto& in) { in.mark_completed = true; in.actual_completion_date = "2025-3-07"; },
         "实际完成日期须是 年-月-日 格式的日期。"},
        {"completed without a date", [](auto& in) { in.mark_completed = true; },
         "请确认实际完成日期后再把任务标为已完成。"},
        {"a date without completion", [](auto& in) { in.actual_completion_date = "2025-03-07"; },
         "只有同时标为已完成时才能登记实际完成日期。"},
        {"a bare report date", [](auto& in) { in.reported_at = "2026-03-01"; }, "实际汇报时间须是明确的日期时刻。"},
        {"a link leaving the case folder", [&](auto& in) {
             // The link is made only when this case runs. It lies in the case folder but leads out
             // of it, so a check of the path text alone would let it through.
             touch(base / "secret.pdf");
             fs::create_symlink(base / "secret.pdf", root / "secret.pdf");
             in.files = {"secret.pdf"};
         }, "只能选择关联案件文件夹内的文件，不能选择目录或跳出文件夹的链接。"},
        {"no revision", [](auto& in) { in.expected_revision.reset(); }, "请刷新任务后再登记进展。"},
        {"a stale revision", [](auto& in) { *in.expected_revision += 5; }, "这条任务刚被修改过，请刷新后重新登记。"},
        {"a session of no task", [&](auto& in) { in.scope.session_id = insert_session(root); },
         "这个会话没有绑定办理任务。"},
    };
    // Each round begins with a fresh valid request and spoils one thing, so the expected sentence
    // can only come from that change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegisterTaskProgressInput in = input();
        c.change(in);
        EXPECT_EQ(refusal(in), c.refusal);
    }
    // None of the refusals may leave an entry behind, including those found late, such as the
    // stale revision.
    EXPECT_EQ(entries(), 0);

    // The same file absolute and relative is stored once; the task's revision
    // moves on, and the task's people binding with it (only the binding of
    // this task at the revision the entry was made on).
    const auto people = [&](const std::string& kind, const std::string& id, int revision) {
        exec("INSERT INTO bankruptcy_record_people(installation_id,account_fingerprint,base_token,project_id,"
             "record_kind,record_id,record_revision) VALUES (" + q(installation) + ",'acct','bascn1'," + q(project_id) +
             "," + q(kind) + "," + q(id) + "," + std::to_string(revision) + ")");
    };
    people("task", task_id, 1);
    people("project", project_id, 1);
    // Three paths name two files, because the absolute one becomes 甲/A.PDF. The stored list puts
    // 乙.zip first, so it does not follow the order in which the files first appear here.
    RegisterTaskProgressInput in = input({(root / "甲" / "A.PDF").string(), "乙.zip", "甲/A.PDF"});
    in.reported_at = "2026-03-01 10:00:00Z";
    auto first = register_task_progress(database(), default_cli_locator(), installation, in);
    ASSERT_TRUE(first) << first.error();
    // The inner ORDER BY puts the project before the task. Starting from revision 1 for both,
    // "project1,task2" shows that only the task's people moved on.
    EXPECT_EQ(text("SELECT group_concat(record_kind || record_revision, ',') FROM (SELECT * FROM "
                   "bankruptcy_record_people ORDER BY record_kind)"),
              "project1,task2");
    // The snapshot shows the latest entry of the task.
    auto snap = read_local_snapshot(database(), installation);
    ASSERT_TRUE(snap) << snap.error();
    const Json& shown = (*snap)["tasks"][0];
    EXPECT_EQ(shown["latestProgressNote"], "已审查第一批债权");
    EXPECT_EQ(shown["latestProgressRegisteredAt"], first->created_at);
    EXPECT_EQ(shown["latestProgressReportedAt"], "2026-03-01T10:00:00+00:00");
    EXPECT_EQ(first->note, "已审查第一批债权");
    EXPECT_EQ(first->files, (std::vector<std::string>{"乙.zip", "甲/A.PDF"}));
    EXPECT_EQ(first->reported_at, "2026-03-01T10:00:00+00:00");
    EXPECT_EQ(text("SELECT files_json FROM bankruptcy_task_progress"), "[\"乙.zip\",\"甲/A.PDF\"]");
    EXPECT_EQ(revision_of("bankruptcy_local_tasks", task_id), 2);
    // Built anew because the first entry took the task from revision 1 to 2; reusing the earlier
    // request would be refused as stale. The blanks around the date must be trimmed before it is
    // stored.
    RegisterTaskProgressInput done = input();
    done.mark_completed = true;
    done.actual_completion_date = " 2026-03-02 ";
    auto second = register_task_progress(database(), default_cli_locator(), installation, done);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(text("SELECT status || actual_completion_date FROM bankruptcy_local_tasks WHERE id = " + q(task_id)),
              "已完成2026-03-02");
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    // Plain SQL bypasses the registering function, so this refusal comes from the database itself:
    // a stored entry cannot be edited this way by other code either.
    auto update = conn->get().exec("UPDATE bankruptcy_task_progress SET note = 'x'");
    ASSERT_FALSE(update);
    EXPECT_NE(update.error().text().find("bankruptcy progress is append-only"), std::string::npos);

    // Opening a file of an entry.
    std::vector<fs::path> opened, revealed;
    using Opened = std::expected<void, platform::OpenerError>;
    // Takes the place of the desktop and records the paths, so the test can see which file would
    // have been opened without launching anything.
    const TaskFileOpener opener{[&](const fs::path& p) -> Opened { opened.push_back(p); return {}; },
                                [&](const fs::path& p) -> Opened { revealed.push_back(p); return {}; }};
    const auto open = [&](const std::string& file, bool reveal) {
        auto r = open_task_progress_file(database(), default_cli_locator(), installation, OpenTaskProgressFileInput{scope, first->id, file, reveal}, opener);
        return r ? std::string() : r.error();
    };
    EXPECT_EQ(open("甲/A.PDF", false), "");
    EXPECT_EQ(opened, std::vector<fs::path>{root / "甲" / "A.PDF"});
    // The archive belongs to the entry but may not be opened directly; showing it in its folder is
    // allowed. A file the entry does not name is refused in both senses of belonging, as the 丙.pdf
    // check shows.
    EXPECT_EQ(open("乙.zip", false), "这种文件请用“在文件夹中显示”后自行打开。");
    EXPECT_EQ(open("乙.zip", true), "");
    EXPECT_EQ(open("丙.pdf", false), "这份文件不在该办理记录中。");
    // A desktop failure answers the command's sentence and logs the kind's index.
    struct Failing {
        bool reveal;
        platform::OpenerErrorKind kind;
        const char *answer, *variant;
    };
    const Failing failing[] = {
        {false, platform::OpenerErrorKind::Launch, "无法打开成果文件。", " error_class=opener variant=Discriminant(0)"},
        {true, platform::OpenerErrorKind::NotFound, "无法在文件夹中显示成果文件。", " error_class=opener variant=Discriminant(2)"},
    };
    // Both actions of the opener fail alike here, so only the reveal flag decides which sentence
    // is given. The mark is taken anew in each round, which keeps the previous round's log line
    // out of the count of one.
    for (const auto& f : failing) {
        const auto refuse = [&](const fs::path&) -> Opened { return std::unexpected(platform::OpenerError{f.kind, "打开失败"}); };
        base::testing::LogMark mark;
        auto r = open_task_progress_file(database(), default_cli_locator(), installation,
                                         OpenTaskProgressFileInput{scope, first->id, "甲/A.PDF", f.reveal},
                                         TaskFileOpener{refuse, refuse});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), f.answer);
        const auto lines = mark.lines_with("op=progress.bankruptcy_open_task_progress_file error_class=opener");
        ASSERT_EQ(lines.size(), 1u) << f.answer;
        // The line ends with the kind's index: the opener's own text stays out of the log.
        EXPECT_TRUE(lines[0].ends_with(std::string("[bankruptcy] operation_failed op=progress.bankruptcy_open_task_progress_file") + f.variant))
            << lines[0];
    }

    // After a relink the entries stay listed, their files belong to the old case.
    link(case_b);
    // The scope is resolved again because the project now stands on the other case. Both entries
    // are still found, newest first, while opening a file compares the entry's own case with the
    // current one.
    auto resolved = resolve_scope(database(), default_cli_locator(), installation, scope);
    ASSERT_TRUE(resolved) << resolved.error();
    auto rows = list_rows(database(), installation, scope, *resolved);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].id, second->id);
    EXPECT_EQ(open("甲/A.PDF", false), "这份成果属于此前关联的案件，请到原案件文件夹中查看。");
    // Writes a row that normal registering would not produce: its file list holds a number instead
    // of a path. That single row makes the whole listing fail instead of being skipped.
    db::testing::exec_unguarded(
        database(), "",
        "INSERT INTO bankruptcy_task_progress (id, installation_id, source, account_fingerprint, base_url, project_id, "
        "task_id, case_id, note, files_json, created_at) VALUES ('bad', " + q(installation) + ", 'local', '', '', " +
            q(project_id) + ", " + q(task_id) + ", 'c', 'n', '[1]', 'z')");
    EXPECT_EQ(list_rows(database(), installation, scope, *resolved).error(), "办理记录中的文件列表无效。");
}

// Pins the key to a fixed value, because drafts are stored and found under it: a different way of
// building it would leave existing drafts unreachable. A new task revision keeps the key, so a
// draft outlives an edit of the task, whereas a new project link revision changes it.
TEST(WorkDraftScope, KeyOfALocalBinding) {
    TaskSessionBinding b;
    b.installation_id = "i1";
    b.session_id = "s1";
    b.project_id = "p1";
    b.task_id = "t1";
    b.case_id = "c1";
    b.origin = Origin::Local;
    b.task_revision = "7";
    b.created_at = "2026-01-01T00:00:00+00:00";
    EXPECT_EQ(work_draft_scope_key(b), "09709b2e25deefa1bd8f619bd0919858b82d6d7355bd32dffed003f45c173ddf");
    b.task_revision = "8";  // not part of the scope
    EXPECT_EQ(work_draft_scope_key(b), "09709b2e25deefa1bd8f619bd0919858b82d6d7355bd32dffed003f45c173ddf");
    b.project_link_revision = 1;
    EXPECT_NE(work_draft_scope_key(b), "09709b2e25deefa1bd8f619bd0919858b82d6d7355bd32dffed003f45c173ddf");
}

// Every save names the revision it was based on, and only a match is written. Of two pages editing
// the same draft, the slower one is refused instead of overwriting the other.
TEST_F(LocalTaskSessions, WorkDraftsAreRevisedByCompareAndSet) {
    link(case_a);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string session = started->binding.session_id;
    const auto save = [&](std::int64_t expected, WorkDraftPayload payload = {"已审查", TaskStatus::InProgress, {"a.pdf"}}) {
        return save_work_draft(database(), installation, SaveWorkDraftInput{session, expected, std::move(payload)});
    };
    // Works for the results of both saving and loading: an empty string stands for success.
    const auto error = [](const auto& r) { return r ? std::string() : r.error(); };

    auto empty = load_work_draft(database(), installation, session);
    ASSERT_TRUE(empty) << empty.error();
    // A draft that was never saved is not an error but revision 0 with a null payload. That is why
    // the first save names 0; repeating it fails, since the draft is then at revision 1.
    EXPECT_EQ(core::encode_json(*empty), (Json{{"revision", 0}, {"payload", nullptr}}));
    ASSERT_TRUE(save(0));
    EXPECT_EQ(error(save(0)), "草稿已在另一个页面更新，请重新打开办理后再编辑。");
    auto second = save(1, WorkDraftPayload{"", TaskStatus::Completed, {}});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->revision, 2);
    EXPECT_EQ(error(save(1)), "草稿已在另一个页面更新，请重新打开办理后再编辑。");
    // Neither end can be a usable revision: a negative one is never handed out, and the largest
    // 64-bit value has no successor for the save to move to.
    for (std::int64_t bad : {std::int64_t{-1}, std::numeric_limits<std::int64_t>::max()})
        EXPECT_EQ(error(save(bad)), "草稿版本无效，请重新打开办理。");
    auto loaded = load_work_draft(database(), installation, session);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(core::encode_json(*loaded),
              (Json{{"revision", 2}, {"payload", Json{{"note", ""}, {"reportedStatus", "已完成"}, {"files", Json::array()}}}}));

    // Pairs of values on both sides of each limit. An empty path is accepted, a NUL inside one is
    // not; the explicit length of 3 is needed there, as a plain literal would end after "a".
    struct Case {
        const char* what;
        WorkDraftPayload payload;
        std::string refusal;  // empty: saved
    } cases[] = {
        {"30000 characters", {std::string(30000, 'x'), TaskStatus::NotStarted, {}}, ""},
        {"30001 characters", {std::string(30001, 'x'), TaskStatus::NotStarted, {}}, "草稿说明最多 30000 字。"},
        {"50 files and an empty path", {"", TaskStatus::Suspended, std::vector<std::string>(50, "")}, ""},
        {"51 files", {"", TaskStatus::Suspended, std::vector<std::string>(51, "f")}, "草稿最多保存 50 个已选文件。"},
        {"a path of 4097", {"", TaskStatus::Suspended, {std::string(4097, 'p')}}, "草稿中的文件路径无效或超过 4096 字符。"},
        {"a NUL", {"", TaskStatus::Suspended, {std::string("a\0b", 3)}}, "草稿中的文件路径无效或超过 4096 字符。"},
    };
    std::int64_t revision = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = save(revision, c.payload);
        EXPECT_EQ(error(r), c.refusal);
        // The revision moves only on success, so a refused save must leave the next one valid.
        // Starting at 2, the two accepted cases bring it to 4.
        if (r) revision = r->revision;
    }
    EXPECT_EQ(revision, 4);

    EXPECT_EQ(error(load_work_draft(database(), installation, std::string(241, 's'))), "办理会话标识无效。");
    EXPECT_EQ(error(load_work_draft(database(), installation, "")), "办理会话标识无效。");
    // Validation lets an unbound session pass with an empty value, but a draft needs a task, so
    // loading turns that into an error.
    EXPECT_EQ(error(load_work_draft(database(), installation, insert_session(base / "work"))),
              "这个会话没有绑定专项任务。");

    // Through the command table an unknown key or an unknown status is refused.
    commands::CommandTable table;
    register_bankruptcy_commands(table);
    commands::ManagedState managed;
    managed.manage(std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database()));
    managed.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{installation}));
    // One payload has a key too many, the other a status text that is not known. Both name the
    // current revision, so neither is turned away merely for being stale.
    for (const Json& payload : {Json{{"note", ""}, {"reportedStatus", "办理中"}, {"files", Json::array()}, {"x", 1}},
                                Json{{"note", ""}, {"reportedStatus", "进行中"}, {"files", Json::array()}}}) {
        auto answer = commands::call_command(
            table, managed,
            commands::CommandRequest{"bankruptcy_save_work_draft",
                                     commands::CommandPayload::json(Json{
                                         {"input", Json{{"sessionId", session}, {"expectedRevision", revision},
                                                        {"payload", payload}}}}),
                                     {}});
        EXPECT_FALSE(answer.ok()) << payload.dump();
    }
    auto answer = commands::call_command(
        table, managed,
        commands::CommandRequest{"bankruptcy_load_work_draft", commands::CommandPayload::json(Json{{"sessionId", session}}),
                                 {}});
    ASSERT_TRUE(answer.ok()) << answer.body();
    // Still 4: the two refused commands did not write.
    EXPECT_EQ(Json::parse(answer.body())["revision"], 4);

    // Damaged rows are refused on load.
    const std::string key = *work_draft_scope_key(started->binding);
    // Goes around the normal write path to store a payload of the wrong shape. Loading must report
    // it rather than hand out a partly filled draft.
    db::testing::exec_unguarded(database(), "",
                                "UPDATE bankruptcy_work_drafts SET payload_json = '{\"note\":1}' WHERE scope_key = '" +
                                    key + "'");
    EXPECT_EQ(error(load_work_draft(database(), installation, session)), "办理草稿格式无效。");
    db::testing::exec_unguarded(database(), "",
                                "UPDATE bankruptcy_work_drafts SET revision = 0 WHERE scope_key = '" + key + "'", true);
    // The payload is still damaged, yet the answer is about the revision, so the revision is
    // checked before the payload is parsed.
    EXPECT_EQ(error(load_work_draft(database(), installation, session)), "办理草稿版本无效。");

    // Another case: the old session is refused, the new one starts without a draft.
    link(case_b);
    // The draft row is still damaged too, but the changed link is reported: the session is
    // validated before its draft is read.
    EXPECT_EQ(error(load_work_draft(database(), installation, session)),
              "本机项目关联的案件已变化，办理会话已停止；请从任务页重新打开。");
    auto reopened = start();
    ASSERT_TRUE(reopened) << reopened.error();
    auto fresh = load_work_draft(database(), installation, reopened->binding.session_id);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->revision, 0);
}

// A local task's review state comes from the stored read of the project's
// own Base (the task found through the read's task mirrors), else from the
// team's standard Base (the task found through the team mirrors).
TEST_F(LocalTaskSessions, LocalTaskReviewFromTheStoredReadOfItsBase) {
    using independent_pi::testing::kT;
    link(case_a);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    const std::string session = started->binding.session_id;
    // Builds one submission that names its project and task by their ids in the Base. The two
    // Bases get different results, 通过 and 退回, so the result found later tells which one was used.
    const auto submission = [](const std::string& project, const std::string& task, const std::string& result) {
        return Json{{"verificationState", "succeeded"},  {"projectIds", {project}}, {"taskIds", {task}},
                    {"confirmedAt", "2026-12-01T08:00:00Z"}, {"reviewResult", result},  {"reviewNote", "材料齐全"}};
    };
    // The stored read of the project's own Base wraps its submissions in "snapshot" and carries
    // the pairing of local and remote task ids with it. The standard Base's read below has the
    // submissions at the top and no pairing, which comes from the sync links table instead.
    const auto own_read = [&](bool mirrored) {
        Json mirrors = Json::array();
        if (mirrored) mirrors.push_back(Json{{"localTaskId", task_id}, {"remoteTaskId", "recT"}});
        return Json{{"snapshot", {{"submissions", {submission("recP", "recT", "通过")}}}}, {"taskMirrors", mirrors}};
    };
    const Json standard_read = {{"submissions", {submission("recSP", "recST", "退回")}}};
    // The fallback has a limit. Without a ready own Base or without its stored read, the standard
    // Base answers; but once the own read is there and lacks the task, the state stays unread and
    // the standard Base is not asked.
    struct Case {
        const char* name;
        std::string account;       // the read cache's account; empty: none
        std::string own_stage;     // the project's own Base; empty: none
        std::optional<Json> own;   // its stored read
        bool standard;             // a ready standard Base with a stored read and mirrors
        std::string status, result;  // status empty: unread
        bool unavailable_logged;
    } cases[] = {
        {"no account", "", "ready", own_read(true), true, "", "", false},
        {"own Base", "fp1", "ready", own_read(true), true, "submitted", "通过", false},
        {"own Base without the task's mirror", "fp1", "ready", own_read(false), true, "", "", false},
        {"own Base without a stored read", "fp1", "ready", std::nullopt, true, "submitted", "退回", false},
        {"own Base not ready", "fp1", "creating", own_read(true), true, "submitted", "退回", false},
        {"standard Base only", "fp1", "", std::nullopt, true, "submitted", "退回", false},
        {"neither", "fp1", "", std::nullopt, false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database and session, so rows of the previous case would otherwise
        // decide the next one.
        for (const char* table : {"bankruptcy_read_cache_identity", "bankruptcy_read_cache", "bankruptcy_project_bases",
                                  "bankruptcy_sync_targets", "bankruptcy_sync_links"})
            exec(std::string("DELETE FROM ") + table);
        if (!c.account.empty())
            exec("INSERT INTO bankruptcy_read_cache_identity(installation_id, account_fingerprint) VALUES (" +
                 q(installation) + ", " + q(c.account) + ")");
        // Without an account the other rows are still written, under fp1. The missing identity row
        // is then the only reason the state stays unread.
        const std::string fp = c.account.empty() ? "fp1" : c.account;
        if (!c.own_stage.empty())
            exec("INSERT INTO bankruptcy_project_bases(installation_id, project_id, account_fingerprint, base_token, "
                 "base_url, stage, remote_project_id, created_at, updated_at) VALUES (" + q(installation) + ", " +
                 q(project_id) + ", " + q(fp) + ", 'tokP', 'https://x.feishu.cn/base/tokP', " + q(c.own_stage) +
                 ", 'recP', " + q(kT) + ", " + q(kT) + ")");
        if (c.own)
            exec("INSERT INTO bankruptcy_read_cache VALUES (" + q(installation) + ", " + q(fp) +
                 ", 'tokP', 'project_collaboration', " + q(project_id) + ", " + q(c.own->dump()) + ", " + q(kT) + ")");
        // A usable standard Base takes three things: a ready target, links from its record ids to
        // the local project and task, and a stored read. The ids recSP and recST have to agree
        // between the links and the submission.
        if (c.standard) {
            exec("INSERT INTO bankruptcy_sync_targets(installation_id, account_fingerprint, base_token, base_url, "
                 "template_version, stage, table_ids_json, created_at, updated_at) VALUES (" + q(installation) + ", " +
                 q(fp) + ", 'tokS', 'https://x.feishu.cn/base/tokS', '1', 'ready', " +
                 q(R"({"projects":"tblP","tasks":"tblT"})") + ", " + q(kT) + ", " + q(kT) + ")");
            for (const auto& [table, record, entity, local] :
                 {std::tuple{"tblP", "recSP", "project", project_id}, std::tuple{"tblT", "recST", "task", task_id}})
                exec(std::string("INSERT INTO bankruptcy_sync_links(base_token, table_id, record_id, installation_id, "
                                 "entity, local_id, created_at, updated_at) VALUES ('tokS', '") + table + "', '" +
                     record + "', " + q(installation) + ", '" + entity + "', " + q(local) + ", " + q(kT) + ", " +
                     q(kT) + ")");
            exec("INSERT INTO bankruptcy_read_cache VALUES (" + q(installation) + ", " + q(fp) +
                 ", 'tokS', 'collaboration', '', " + q(standard_read.dump()) + ", " + q(kT) + ")");
        }
        base::testing::LogMark mark;
        auto validated = validate_task_session(database(), default_cli_locator(), installation, session);
        ASSERT_TRUE(validated) << validated.error();
        ASSERT_TRUE(*validated && (*validated)->context);
        const TaskContextOverview& o = *(*validated)->context;
        // An unread state is an absent value, shown here as an empty string to match the table.
        EXPECT_EQ(o.review_status.value_or(""), c.status);
        EXPECT_EQ(o.review_result.value_or(""), c.result);
        if (!c.status.empty()) {
            EXPECT_EQ(o.submitted_time.value_or(""), "2026-12-01T08:00:00Z");
            EXPECT_EQ(o.review_opinion.value_or(""), "材料齐全");
        }
        EXPECT_EQ(mark.lines_with("[bankruptcy] cached_task_review_unavailable").size(),
                  c.unavailable_logged ? 1u : 0u);
    }
}

// A failed identity read leaves the state unread, reported with its stage.
TEST_F(LocalTaskSessions, LocalTaskReviewUnreadWhenTheAccountCannotBeRead) {
    // The review state is an addition to the session, not a condition for it. With the account
    // table gone, validation must still succeed and leave the state absent.
    link(case_a);
    auto started = start();
    ASSERT_TRUE(started) << started.error();
    exec("DROP TABLE bankruptcy_read_cache_identity");
    base::testing::LogMark mark;
    auto validated = validate_task_session(database(), default_cli_locator(), installation, started->binding.session_id);
    ASSERT_TRUE(validated) << validated.error();
    ASSERT_TRUE(*validated && (*validated)->context);
    EXPECT_FALSE((*validated)->context->review_status);
    // One line names the stage that failed and one says that the review is unavailable. In the
    // cases of the previous test the state could be unread without the second line, so it marks a
    // failure, not a mere absence.
    EXPECT_EQ(mark.lines_with("[bankruptcy] read_cache_failed stage=review_account").size(), 1u);
    EXPECT_EQ(mark.lines_with("[bankruptcy] cached_task_review_unavailable").size(), 1u);
}

}  // namespace
}  // namespace qm::bankruptcy
