/*
 * Drives creation, lookup, listing, archive and the commands around them against a shared business
 * database, with folders made in a temporary home. The fixture resolves a data space and a
 * principal and registers the commands; its tests then call the functions or send commands by name
 * and compare the answers with rows read through SQL. States that a worker or an OCR run would
 * leave are written straight into the tables, since no worker runs here. A static initializer lets
 * the same binary act as a child process that dies in the middle of a creation. Tests outside the
 * fixture check plain functions on tables of cases.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <tuple>
#include <chrono>
#include <cstdio>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/time.h"

#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "foundation/db/local_identity.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "fs_test_support.h"
#include "case/materials/coverage_units.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::diligence_projects {
namespace {

namespace fs = std::filesystem;

// The helpers and the fixture go through this one handle, so rows written by a command are seen by
// the SQL checks.
db::V5Database& database() { return db::testing::shared_business_database(); }

// Set in the forked child alone, just before it starts the binary again. Its presence is what
// turns that process into the one that gets killed.
constexpr const char* kKillDbEnv = "QM_DILIGENCE_CREATE_KILL_DB";
constexpr const char* kKillArgsEnv = "QM_DILIGENCE_CREATE_KILL_ARGS";  // space,principal,folder

// In the child: a creation on the named database that the process does not
// survive past its first transaction.
[[maybe_unused]] const bool create_kill_child_ran = [] {
    // Runs during static initialization, before main, so Google Test does not start in the child.
    // In an ordinary run the variable is missing and the initializer returns at once.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    if (!pool) std::_Exit(3);
    const std::string args = std::getenv(kKillArgsEnv);
    // A UUID has 36 characters: the space takes 0 to 35, a comma stands at 36, the principal takes
    // 37 to 72, the next comma stands at 73 and the folder starts at 74. The folder comes last and
    // is taken whole, so commas in its path do no harm.
    const std::string space = args.substr(0, 36), principal = args.substr(37, 36), folder = args.substr(74);
    CreateDiligenceProjectHooks hooks;
    // SIGKILL cannot be caught, so no destructor and no cleanup runs after the committed
    // registration, as in a real crash.
    hooks.after_register = [] { ::raise(SIGKILL); };
    auto view = create_diligence_project(*pool, space, principal, {"甲公司", folder, {}, {}}, hooks);
    // Reached only if the hook did not end the process. Codes 4 and 5 tell a finished creation
    // from a refused one, and the parent accepts neither, since it waits for a death by signal.
    std::_Exit(view ? 4 : 5);
}();

// Reads the first column of the first row. A statement that does not prepare, a failed step and an
// empty result all fail the expectation, which prints the SQL.
std::int64_t count(const std::string& sql) {
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_int64(0);
}

// The text counterpart of count: the query has to give a row, so a lookup that finds nothing fails
// with its SQL shown.
std::string text_of(const std::string& sql) {
    auto conn = database().acquire();
    auto st = conn.value()->prepare_uncached(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->column_text(0);
}

// Makes the missing parent folders first, so a test can name a nested file directly. Binary mode
// keeps the bytes as given.
void write(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Each test gets its own instance, with its own temporary home, command table and wake counter.
// create() goes to the function directly, call() through the command table; a test picks the road
// whose answer it wants to check.
class Projects : public ::testing::Test {
protected:
    void SetUp() override {
        // The space and the principal resolved below depend on a local identity, so it is ensured
        // first.
        ASSERT_TRUE(db::ensure_local_identity(database().pool(), core::new_uuid_v4()));
        space = db::resolve_host_data_space(database().pool()).value();
        principal = db::resolve_host_principal(database().pool(), space).value();
        // Commands take their services from this managed state, so the database, the live
        // projection and the wake callback are put there before any command is called.
        state.manage(std::make_shared<db::V5Database>(database()));
        state.manage(live);
        // Stands in for the worker: a wake raises a counter and starts nothing, so queued jobs
        // stay queued for the checks.
        state.manage(std::make_shared<DiligenceWorkerWake>(DiligenceWorkerWake{[this] { ++wakes; }}));
        register_diligence_project_commands(table);
    }

    // Calls the function and not the command, so it wakes nobody: after create() the counter is
    // still 0, which later tests rely on. The base date is left out.
    std::expected<DiligenceProjectView, DiligenceError> create(std::string target, const fs::path& folder,
                                                               std::optional<std::string> deal = std::nullopt) {
        return create_diligence_project(database(), space, principal,
                                        CreateDiligenceProjectInput{std::move(target), folder.string(), deal, {}});
    }

    // Wraps a command's answer so that a test can read the error or the JSON without first asking
    // which of the two it is.
    struct Answer {
        commands::CommandAnswer answer;
        bool is_error() const { return !answer.ok(); }
        // Empty for a successful answer, the bare text for an error that is a string, and the
        // whole body for an error of another shape.
        std::string error_text() const {
            const auto* e = answer.error();
            if (!e) return {};
            if (const auto* t = std::get_if<std::string>(&e->value)) return *t;
            return answer.body();
        }
        // Gives a null value when the answer carries no JSON, so comparing it fails as an
        // expectation and does not read through a null pointer.
        core::Json json() const { return answer.json() ? *answer.json() : core::Json(); }
    };
    // Sends the command without any header, so it counts as coming from no particular host. The
    // test of the window page builds its request by hand for that reason.
    Answer call(std::string name, core::Json args) {
        commands::CommandRequest request{std::move(name), commands::CommandPayload::json(std::move(args)), {}};
        return {commands::call_command(table, state, std::move(request))};
    }

    // A litigation case holding `folder` as its material root.
    std::string litigation_case_on(const fs::path& folder) {
        const std::string id = core::new_uuid_v4();
        // The folder must exist already, since canonical throws on a missing path.
        const std::string canonical = fs::canonical(folder).string();
        // Written by SQL and not by a reservation, so no conflict check runs here. The file
        // identity is made up and differs from the real one, so a conflict found later comes from
        // the path.
        db::testing::exec_on(
            database(),
            "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
            "created_by_principal_id, created_at, updated_at) VALUES ('" + id + "', '" + space +
                "', '乙案', 'litigation', 'litigation', 'civil_commercial', '" + principal +
                "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z');"
                "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
                "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space +
                "', 'case', '" + id + "', '" + canonical + "', '" + canonical + "', 'linux:9:9', "
                "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        return id;
    }

    std::string space, principal;
    testing::TempDir home;
    // Shared, because the managed state holds it as well.
    std::shared_ptr<workbench_events::WorkbenchLiveProjection> live =
        std::make_shared<workbench_events::WorkbenchLiveProjection>();
    commands::ManagedState state;
    commands::CommandTable table;
    // Raised by the callback from SetUp. Tests that ask about one action reset it or know its
    // value before.
    int wakes = 0;
};

// Follows one creation through the tables it writes: case, workspace, root, checklist, task, job,
// observations and the recorded operation.
TEST_F(Projects, CreationTrimsTheNameEverywhereAndQueuesTheIndexJob) {
    const fs::path folder = home / "dataroom";
    write(folder / "营业执照.pdf", "%PDF-1.4 license");
    write(folder / "合同/采购合同..docx", "contract");
    write(folder / "财务/a\\b.xlsx", "sheet");
    // The name and the deal type are padded and the folder ends in a separator, so one call covers
    // the trimming and both forms of the path.
    auto view = create("  甲公司  ", folder / "", std::string(" 股权收购 "));
    ASSERT_TRUE(view) << diligence_error_code(view.error());
    const std::string id = view->project_id;
    EXPECT_EQ(view->target_name, "甲公司");
    EXPECT_EQ(view->deal_type, "股权收购");
    EXPECT_EQ(view->revision, 1);
    EXPECT_EQ(view->workspace_revision, 1);
    EXPECT_FALSE(view->archived_at);
    // The view gives the canonical path without the trailing separator, while the root row checked
    // below keeps the folder as typed.
    EXPECT_EQ(view->material_path, fs::canonical(folder).string());
    EXPECT_EQ(text_of("SELECT title FROM case_files WHERE id = '" + id + "'"), "甲公司");
    EXPECT_EQ(text_of("SELECT title FROM workbench_workspaces WHERE case_id = '" + id + "'"), "甲公司");
    EXPECT_EQ(text_of("SELECT display_path FROM material_roots WHERE owner_id = '" + id + "'"), (folder / "").string());
    // The first checklist round is seeded in the registration itself, so its 34 items are there as
    // soon as creation returns.
    EXPECT_EQ(count("SELECT COUNT(*) FROM diligence_round_item WHERE case_id = '" + id + "'"), 34);

    const std::string job = " FROM analysis_jobs WHERE owner_kind = 'case_file' AND owner_id = '" + id + "'";
    // One query with the whole condition: a second job or one wrong column makes the count differ
    // from 1.
    EXPECT_EQ(count("SELECT COUNT(*)" + job + " AND goal = 'diligence_material_index_v1' AND state = 'queued' AND "
                    "provider_id = 'quillmark-host' AND model_id = 'deterministic-material-index-v1' AND "
                    "context_window_tokens = 1 AND max_output_tokens = 1 AND "
                    "capability_catalog_revision = 'diligence-material-index-v1'"),
              1);
    // Joins the task through the job, which proves that the id written into the task row is the
    // one the job carries.
    EXPECT_EQ(text_of("SELECT t.title FROM agent_tasks t JOIN analysis_jobs j ON j.agent_task_id = t.id WHERE "
                      "j.owner_id = '" + id + "'"),
              "尽调材料索引：甲公司");
    // rfind with position 0 looks for the prefix at the start alone; the UUID after it differs in
    // each run.
    EXPECT_EQ(text_of("SELECT capability_snapshot_id" + job).rfind("diligence-index-", 0), 0u);
    // Two dots inside a name and a backslash are ordinary names on this system.
    EXPECT_EQ(count("SELECT COUNT(*) FROM prelink_material_observations WHERE material_root_id = '" +
                    view->material_root_id + "'"),
              3);
    // One recorded operation, although the creation runs in several transactions.
    EXPECT_EQ(count("SELECT COUNT(*) FROM domain_operations WHERE case_file_id = '" + id +
                    "' AND operation_kind = 'diligence_project_created'"),
              1);
}

// Each refusal has to come before the first write, so the number of cases is the same before and
// after the whole table.
TEST_F(Projects, RefusalsWriteNothing) {
    const fs::path folder = home / "room";
    fs::create_directories(folder);
    write(home / "file.pdf", "x");
    // The link leads to a valid folder, so its refusal is due to the link itself and not to what
    // lies behind it.
    fs::create_directory_symlink(folder, home / "link");
    // Compared with a count taken beforehand and not with zero, so cases that already exist do not
    // matter.
    const auto cases_before = count("SELECT COUNT(*) FROM case_files");
    // The blank target uses U+3000, which trimming by ASCII blanks alone would leave standing. A
    // deal type of two spaces and an empty one are both refused, while an absent one passes in the
    // other rows.
    struct Case {
        const char* name;
        std::string target;
        fs::path path;
        std::optional<std::string> deal;
        DiligenceError expected;
    } cases[] = {
        {"blank target", " \u3000", folder, {}, DiligenceError::invalid_input},
        {"blank deal type", "甲公司", folder, std::string("  "), DiligenceError::invalid_input},
        {"empty deal type", "甲公司", folder, std::string(""), DiligenceError::invalid_input},
        {"a file", "甲公司", home / "file.pdf", {}, DiligenceError::directory_invalid},
        {"missing folder", "甲公司", home / "missing", {}, DiligenceError::directory_invalid},
        {"a link", "甲公司", home / "link", {}, DiligenceError::directory_invalid},
    };
    // ASSERT_FALSE comes first because error() may be read only when the result holds no view.
    for (const auto& c : cases) {
        auto r = create(c.target, c.path, c.deal);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.expected) << c.name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files"), cases_before);
}

// A folder belongs to one active case at a time, whatever kind of case that is.
TEST_F(Projects, AFolderOfAnActiveCaseIsTakenUntilThatCaseIsArchived) {
    const fs::path folder = home / "shared";
    fs::create_directories(folder / "inner");
    const auto other = litigation_case_on(folder);
    EXPECT_EQ(create("甲公司", folder).error(), DiligenceError::material_root_conflict);
    // A folder inside the taken one is refused as well: the conflict covers nested folders, not
    // just equal paths.
    EXPECT_EQ(create("甲公司", folder / "inner").error(), DiligenceError::material_root_conflict);
    // The case row is inserted before the root is reserved, so a count of 0 proves that the
    // refused registration was rolled back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'diligence'"), 0);
    // Only the case is marked as archived and its root row stays, so the reservation goes by the
    // state of the owning case.
    db::testing::exec_on(database(), "UPDATE case_files SET archived_at = '2026-02-01T00:00:00Z' WHERE id = '" +
                                         other + "'");
    EXPECT_TRUE(create("甲公司", folder));
}

// Goes through the command table, so it also covers decoding, the error prefix and the waking of
// the worker, which direct calls leave out.
TEST_F(Projects, CommandsCreateListAndArchive) {
    const fs::path folder = home / "empty";
    fs::create_directories(folder);
    auto created = call("create_diligence_project_v5",
                        core::Json{{"input", {{"targetName", "  甲公司  "}, {"materialPath", folder.string()}}}});
    ASSERT_FALSE(created.is_error()) << created.error_text();
    // The creation command wakes the worker once, after the job is queued.
    EXPECT_EQ(wakes, 1);
    const core::Json view = created.json();
    const std::string id = view["projectId"].get<std::string>();
    EXPECT_EQ(view["targetName"], "甲公司");
    EXPECT_TRUE(view["dealType"].is_null());
    // An empty folder: the project and its queued job.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_jobs WHERE owner_id = '" + id + "' AND state = 'queued'"), 1);

    // The unknown key x makes the whole input refused, even though name and folder are valid.
    auto refused = call("create_diligence_project_v5",
                        core::Json{{"input", {{"targetName", "乙"}, {"materialPath", folder.string()}, {"x", 1}}}});
    EXPECT_TRUE(refused.is_error());
    // The input may also be an array, read by position: name, folder, deal type, base date. The
    // blank deal type gives invalid_input, which shows that the array was decoded and reached the
    // checks.
    auto blank = call("create_diligence_project_v5",
                      core::Json{{"input", core::Json::array({"乙公司", folder.string(), "  ", nullptr})}});
    EXPECT_EQ(blank.error_text(), "diligence_project_invalid_input");

    auto listed = call("list_diligence_projects_v5", core::Json{{"includeArchived", false}});
    ASSERT_FALSE(listed.is_error());
    ASSERT_EQ(listed.json().size(), 1u);
    // The list entry equals the view from the creation in every key, so indexing did not change
    // the project's revision or update time.
    EXPECT_EQ(listed.json()[0], view);

    // The project stands at revision 1, so 0 is stale. Nothing is written, and the right revision
    // still works further down.
    auto stale = call("archive_diligence_project_v5", core::Json{{"projectId", id}, {"expectedRevision", 0}});
    EXPECT_EQ(stale.error_text(), "diligence_project_stale_revision");
    // The archive compares the id as given, so a trailing blank finds no row. The lookup function
    // would call the same id invalid input.
    auto padded = call("archive_diligence_project_v5", core::Json{{"projectId", id + " "}, {"expectedRevision", 1}});
    EXPECT_EQ(padded.error_text(), "diligence_project_not_found");
    auto archived = call("archive_diligence_project_v5", core::Json{{"projectId", id}, {"expectedRevision", 1}});
    ASSERT_FALSE(archived.is_error()) << archived.error_text();
    // Case and workspace each move from 1 to 2, since both are archived in the same transaction.
    EXPECT_EQ(archived.json()["revision"], 2);
    EXPECT_EQ(archived.json()["workspaceRevision"], 2);
    // Both times come from one value, so they are equal and not merely close.
    EXPECT_EQ(archived.json()["archivedAt"], archived.json()["updatedAt"]);
    // Revision 2 is the current one, so the refusal comes from the archive mark, which is looked
    // at before the revision.
    auto again = call("archive_diligence_project_v5", core::Json{{"projectId", id}, {"expectedRevision", 2}});
    EXPECT_EQ(again.error_text(), "diligence_project_state_conflict");

    EXPECT_EQ(call("list_diligence_projects_v5", core::Json{{"includeArchived", false}}).json().size(), 0u);
    EXPECT_EQ(call("list_diligence_projects_v5", core::Json{{"includeArchived", true}}).json().size(), 1u);
    // The archived project's folder is free again.
    EXPECT_TRUE(create("丙公司", folder));
}

// A created project counts one use for the usage reports; a refused
// creation counts nothing.
TEST_F(Projects, ACreatedProjectCountsOneUse) {
    std::vector<std::string> counted;
    // SetUp registers no usage counter, so this test adds one. The callback holds a reference to
    // the local vector, which lives until the end of the test.
    state.manage(std::make_shared<commands::FeatureUsageCounter>(
        commands::FeatureUsageCounter{[&](std::string_view key) { counted.emplace_back(key); }}));
    const fs::path folder = home / "counted";
    fs::create_directories(folder);
    // A blank name is refused by the creation itself, after decoding, so an empty list shows that
    // counting waits for success.
    auto blank = call("create_diligence_project_v5",
                      core::Json{{"input", {{"targetName", "  "}, {"materialPath", folder.string()}}}});
    EXPECT_TRUE(blank.is_error());
    EXPECT_TRUE(counted.empty());
    auto created = call("create_diligence_project_v5",
                        core::Json{{"input", {{"targetName", "甲公司"}, {"materialPath", folder.string()}}}});
    ASSERT_FALSE(created.is_error()) << created.error_text();
    // Compares the whole list, so a second count or another key would fail too.
    EXPECT_EQ(counted, std::vector<std::string>{"action:diligence_project_create"});
}

// A request marked as coming from the window may name just a folder that was granted before;
// without the mark the other tests need no grant.
TEST_F(Projects, TheWindowsPageMayRegisterOnlyAPickedFolder) {
    const fs::path folder = home / "picked";
    fs::create_directories(folder);
    // Built by hand because call() sends no headers. The same request is sent twice, so the grant
    // is the one difference between the two answers.
    commands::CommandRequest request{
        "create_diligence_project_v5",
        commands::CommandPayload::json(
            core::Json{{"input", {{"targetName", "甲公司"}, {"materialPath", folder.string()}}}}),
        {{"x-quillmark-host", "window"}}};
    Answer refused{commands::call_command(table, state, request)};
    // The folder exists and is readable, and the answer is still the general one for an invalid
    // folder.
    EXPECT_EQ(refused.error_text(), "diligence_project_directory_invalid");
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'diligence'"), 0);
    commands::path_grants().grant_read(folder);
    Answer granted{commands::call_command(table, state, request)};
    EXPECT_FALSE(granted.is_error()) << granted.error_text();
    // The grants are reached through a global function and not through the fixture, so they would
    // outlive this test if left in place.
    commands::path_grants().clear();
}

// Covers the three ways a lookup ends without a project: an id that is no proper id, an id nobody
// has, and a project with a missing part.
TEST_F(Projects, LookupRefusesBlankAndPaddedIdsAndMissesIncompleteProjects) {
    EXPECT_EQ(load_diligence_project(database(), space, "").error(), DiligenceError::invalid_input);
    EXPECT_EQ(load_diligence_project(database(), space, "abc ").error(), DiligenceError::invalid_input);
    EXPECT_EQ(load_diligence_project(database(), space, core::new_uuid_v4()).error(), DiligenceError::not_found);
    const fs::path folder = home / "p";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    // The project select joins the profile with an inner join, so deleting that one row hides the
    // project from lookup and list while the case row stays.
    db::testing::exec_on(database(), "DELETE FROM diligence_profile WHERE case_id = '" + view->project_id + "'");
    EXPECT_EQ(load_diligence_project(database(), space, view->project_id).error(), DiligenceError::not_found);
    EXPECT_TRUE(list_diligence_projects(database(), space, true)->empty());
    // The archive still finds it, commits, and cannot read it back.
    EXPECT_EQ(archive_diligence_project(database(), space, principal, view->project_id, 1).error(),
              DiligenceError::not_found);
    // Proves that the not_found above came after the commit: the archive mark is in the table.
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE id = '" + view->project_id + "' AND archived_at IS NOT NULL"),
              1);
}

// Two projects share an update time and the third is newer, so both sort keys take part in the
// result.
TEST_F(Projects, ListOrdersByLastUpdateThenId) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const fs::path folder = home / ("f" + std::to_string(i));
        fs::create_directories(folder);
        ids.push_back(create("公司" + std::to_string(i), folder)->project_id);
    }
    // The times are set by hand, because three creations in quick succession need not differ in
    // the recorded time.
    db::testing::exec_on(database(), "UPDATE case_files SET updated_at = '2026-01-01T00:00:00Z' WHERE id IN ('" +
                                         ids[0] + "', '" + ids[1] + "'); UPDATE case_files SET updated_at = "
                                         "'2026-03-01T00:00:00Z' WHERE id = '" + ids[2] + "'");
    auto list = list_diligence_projects(database(), space, false);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].project_id, ids[2]);
    // The ids are random, so which of the two equal ones comes first is worked out with min and
    // max and not by the order of creation.
    EXPECT_EQ((*list)[1].project_id, std::min(ids[0], ids[1]));
    EXPECT_EQ((*list)[2].project_id, std::max(ids[0], ids[1]));
}

// Reads the status of a fresh project, then tries pause and stop, checking after each step the
// answer, the rows and the wakes.
TEST_F(Projects, DetailFollowsTheIndexJobAndTheControlsActOnIt) {
    const fs::path folder = home / "room";
    write(folder / "a.txt", "甲公司章程");
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    auto detail = call("get_diligence_project_v5", core::Json{{"projectId", id}});
    ASSERT_FALSE(detail.is_error()) << detail.error_text();
    const core::Json processing = detail.json()["processing"];
    // The number of keys is fixed, so a field added to or dropped from the status shows up here;
    // the names themselves are checked in the counting test.
    EXPECT_EQ(processing.size(), 27u);
    EXPECT_EQ(processing["state"], "queued");
    // A queued job can be stopped but not paused, since nothing is running yet.
    EXPECT_TRUE(processing["canStop"]);
    EXPECT_FALSE(processing["canPause"]);
    // Processing has not begun, so its time is exactly 0 and needs no tolerance.
    EXPECT_EQ(processing["processingDurationMs"], 0);
    EXPECT_TRUE(detail.json()["tsSummary"].is_null());
    // The project part of the detail is the same JSON as the view returned by the creation.
    EXPECT_EQ(detail.json()["project"], diligence_project_view_json(*view));

    // A queued job cannot be paused; nothing is recorded and nobody woken.
    auto paused = call("pause_diligence_processing_v5", core::Json{{"projectId", id}});
    EXPECT_EQ(paused.error_text(), "AnalysisJob 当前状态不允许该动作");
    EXPECT_EQ(wakes, 0);
    const std::string job = processing["jobId"].get<std::string>();
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_job_control_operations WHERE analysis_job_id = '" + job + "'"), 0);

    // Stop cancels a queued job at once; a second stop changes nothing.
    for (int i = 0; i < 2; ++i) {
        auto stopped = call("cancel_diligence_processing_v5", core::Json{{"projectId", id}});
        ASSERT_FALSE(stopped.is_error()) << stopped.error_text();
        EXPECT_TRUE(stopped.json().is_null());
    }
    // Each stop wakes the worker, even the second one, which changes nothing. The refused pause
    // above did not.
    EXPECT_EQ(wakes, 2);
    // Two calls and one row: the repeated stop records no second request.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_job_cancel_requests WHERE analysis_job_id = '" + job + "'"), 1);
    const core::Json after = call("get_diligence_project_v5", core::Json{{"projectId", id}}).json()["processing"];
    EXPECT_EQ(after["state"], "cancelled");
    // A cancelled round can be continued but no longer stopped.
    EXPECT_TRUE(after["canContinue"]);
    EXPECT_FALSE(after["canStop"]);

    // A project without a job of its own.
    auto missing = call("cancel_diligence_processing_v5", core::Json{{"projectId", core::new_uuid_v4()}});
    EXPECT_EQ(missing.error_text(), "diligence_project_not_found");
}

// The submission's own order decides: the owner is looked at before the
// job's state, so a queued job of an archived project is refused for its owner.
TEST_F(Projects, PauseOfAnArchivedProjectsQueuedJobIsRefusedForItsOwner) {
    // The folder is empty, which is enough: creation queues a job even without any material.
    const fs::path folder = home / "archived";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    ASSERT_TRUE(archive_diligence_project(database(), space, principal, view->project_id, view->revision));
    // Both commands would also have to refuse because of the queued state. The text about the
    // owner shows which check comes first.
    for (const char* command : {"pause_diligence_processing_v5", "resume_diligence_processing_v5"})
        EXPECT_EQ(call(command, core::Json{{"projectId", view->project_id}}).error_text(),
                  "AnalysisJob owner 已归档或不可用")
            << command;
    // Neither the creation and archive, which were called directly, nor the two refused commands
    // wake the worker.
    EXPECT_EQ(wakes, 0);
}

// A database failure is answered by its code; the commands log nothing.
TEST_F(Projects, ADatabaseFailureWritesNoLogLine) {
    const fs::path folder = home / "broken";
    fs::create_directories(folder);
    auto kept = create("甲公司", folder);
    ASSERT_TRUE(kept);
    // The log is shared with whatever ran before, so a line with a fresh id marks where this test
    // begins.
    const std::string marker = "database failure test " + core::new_uuid_v4();
    base::append_diagnostic_log_line(marker);
    // Renaming the table makes each statement that names it fail, while the connection keeps
    // working. Creation, list and lookup all need the profile table.
    db::testing::exec_on(database(), "ALTER TABLE diligence_profile RENAME TO diligence_profile_gone");
    const fs::path other = home / "other";
    fs::create_directories(other);
    EXPECT_EQ(create("乙公司", other).error(), DiligenceError::persistence_failed);
    EXPECT_EQ(list_diligence_projects(database(), space, true).error(), DiligenceError::persistence_failed);
    EXPECT_EQ(load_diligence_project(database(), space, kept->project_id).error(), DiligenceError::persistence_failed);
    // The archive's own select does not name the profile, but the view it returns does, so it too
    // ends in a database failure.
    EXPECT_EQ(archive_diligence_project(database(), space, principal, kept->project_id, kept->revision).error(),
              DiligenceError::persistence_failed);
    const auto lines = base::recent_log_lines();
    auto after = std::find_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(marker) != std::string::npos; });
    // If the marker had been pushed out of the recent lines, the loop below would check nothing
    // and pass, so its presence is required first.
    ASSERT_NE(after, lines.end());
    // Starts one past the marker, so lines of earlier tests with the same tag are not counted
    // against this one.
    for (++after; after != lines.end(); ++after) EXPECT_EQ(after->find("[diligence-project]"), std::string::npos) << *after;
}

// A finished job is a final state: stop is refused with the message of the state change and not
// passed over as it is for a cancelled one.
TEST_F(Projects, StopOfAFinishedJobIsRefused) {
    const fs::path folder = home / "done";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    // As the worker leaves a finished index.
    db::testing::exec_unguarded(database(), "analysis_jobs",
                                "UPDATE analysis_jobs SET state = 'succeeded', terminal_at = "
                                "'2026-01-02T00:00:00Z', publication_fence_state = 'closed', "
                                "publication_fence_revision = publication_fence_revision + 1 WHERE owner_id = '" +
                                    view->project_id + "'");
    auto stopped = call("cancel_diligence_processing_v5", core::Json{{"projectId", view->project_id}});
    EXPECT_EQ(stopped.error_text(), "terminal task cannot transition");
    const core::Json p = call("get_diligence_project_v5", core::Json{{"projectId", view->project_id}}).json()["processing"];
    // The finished round is itself the project's newest job here, and it counts as a completed
    // index.
    EXPECT_TRUE(p["indexEverCompleted"]);
    EXPECT_FALSE(p["canResume"]);
}

// The detail must work without any job row: the state is then derived, and the number of materials
// comes from the observed files.
TEST_F(Projects, ProjectWithoutJobIsNotStartedWithItsObservedFiles) {
    const fs::path folder = home / "nojob";
    write(folder / "a.pdf", "一");
    write(folder / "b/c.docx", "二");
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    // Creation queued a job, so it is taken away again. The inventory and the observations stay.
    db::testing::exec_on(database(), "DELETE FROM analysis_jobs WHERE owner_id = '" + view->project_id + "'");
    const core::Json p = call("get_diligence_project_v5", core::Json{{"projectId", view->project_id}}).json()["processing"];
    EXPECT_EQ(p["state"], "not_started");
    EXPECT_TRUE(p["jobId"].is_null());
    // Two files were written, one of them in a subfolder, and both were observed when the project
    // was created.
    EXPECT_EQ(p["totalMaterialCount"], 2);
    EXPECT_FALSE(p["canStop"]);
    EXPECT_TRUE(p["failures"].empty());
    // Resume needs a job to act on. Without one the answer is not_found, although the project
    // exists.
    auto paused = call("resume_diligence_processing_v5", core::Json{{"projectId", view->project_id}});
    EXPECT_EQ(paused.error_text(), "diligence_project_not_found");
}

// The status of the project's newest index job, read from rows as the
// worker, the OCR runs and the card index leave them.
TEST_F(Projects, DetailCountsTheNewestJobsMaterialsPagesCardsAndFailures) {
    // The folder stays empty on purpose, so that the counts below come solely from the rows this
    // test inserts.
    const fs::path folder = home / "counted";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    // The job queued by the creation serves as a template: the jobs added below copy its owner,
    // root and snapshot columns.
    const std::string first = text_of("SELECT id FROM analysis_jobs WHERE owner_id = '" + id + "'");
    // The first argument is the table passed on to exec_unguarded; some inserts below give an
    // empty name.
    auto exec = [&](const std::string& table, const std::string& sql) { db::testing::exec_unguarded(database(), table, sql); };
    // The first job finished long ago; two rounds were created at the same
    // instant after it, and of those the greater id is the project's job.
    exec("analysis_jobs", "UPDATE analysis_jobs SET state = 'succeeded', terminal_at = '2025-01-02T00:00:00Z', "
                          "created_at = '2025-01-01T00:00:00Z', publication_fence_state = 'closed' WHERE id = '" + first + "'");
    // phase_worker fills two columns at once, phase and active_worker_id. It, started and terminal
    // are pieces of SQL that bring their own quotes, so NULL can be passed as well.
    auto job = [&](const std::string& job_id, const std::string& state, const std::string& phase_worker,
                   const std::string& started, const std::string& terminal) {
        exec("analysis_jobs",
             "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
             "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, phase, active_worker_id, "
             "created_at, updated_at, terminal_at, publication_fence_state, processing_started_at) SELECT '" + job_id +
                 "', data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, scan_generation, goal, "
                 "skill_set_snapshot_id, skill_revisions_json, '" + state + "', " + phase_worker +
                 ", '2026-06-01T00:00:00Z', '2026-06-01T00:00:00Z', " + terminal + ", 'open', " + started +
                 " FROM analysis_jobs WHERE id = '" + first + "'");
    };
    // Both new jobs have the same creation time, so the id decides: "job-b" is greater than
    // "job-a" and becomes the project's job. Had job-a been chosen, the state would be failed and
    // the counts different.
    job("job-b", "running", "'extracting', 'worker-1'", "'2026-06-01T00:00:01.500Z'", "NULL");
    job("job-a", "failed", "NULL, NULL", "'2026-06-01T00:00:01Z'", "'2026-06-01T00:00:09Z'");

    // reason and view are pieces of SQL with their own quotes. Of job-b the required source_view
    // rows are c1, c2, f1, f2, x1, x2, x4 and p1, which gives the total of 8; f3, x3 and c3 are
    // not required, t1 is of another kind and a1 belongs to job-a.
    struct Item {
        const char* unit;
        const char* job;
        const char* kind;
        const char* state;
        int required;
        const char* reason;
        const char* view;
    } items[] = {
        {"c1", "job-b", "source_view", "completed", 1, "NULL", "'sv-1'"},
        {"c2", "job-b", "source_view", "partial", 1, "NULL", "'sv-2'"},
        {"c3", "job-b", "source_view", "completed", 0, "NULL", "'sv-1'"},  // pages of sv-1 count twice
        {"f1", "job-b", "source_view", "failed", 1, "'ocr_deterministic_reject'", "NULL"},
        {"f2", "job-b", "source_view", "failed", 1, "'ocr_timeout'", "NULL"},
        {"f3", "job-b", "source_view", "failed", 0, "'ocr_deterministic_reject'", "NULL"},
        {"x1", "job-b", "source_view", "excluded", 1, "'excluded:user:manual'", "NULL"},
        {"x2", "job-b", "source_view", "not_applicable", 1, "NULL", "NULL"},
        {"x3", "job-b", "source_view", "excluded", 0, "'excluded:user:manual'", "NULL"},
        {"x4", "job-b", "source_view", "excluded", 1, "'excluded:unsupported'", "NULL"},
        {"p1", "job-b", "source_view", "pending", 1, "NULL", "NULL"},
        {"t1", "job-b", "text", "completed", 1, "NULL", "'sv-1'"},
        {"a1", "job-a", "source_view", "completed", 1, "NULL", "'sv-2'"},
    };
    for (const Item& it : items)
        exec("coverage_items",
             "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
             "state, required, reason_code, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" +
                 it.job + "', " + it.view + ", 'units/" + it.unit + "', '" + it.kind + "', '" + it.state + "', " +
                 std::to_string(it.required) + ", " + it.reason + ", '2026-06-01T00:00:00Z')");
    // sv-1 has 3 pages and is used by c1 and c3, sv-2 has 2 and is used by c2: 3 + 3 + 2 = 8. The
    // 9 pages of sv-3 belong to no item and must not appear, nor does the text row t1 add pages.
    for (const auto& [view_id, pages] : {std::pair{"sv-1", 3}, std::pair{"sv-2", 2}, std::pair{"sv-3", 9}})
        for (int page = 1; page <= pages; ++page)
            exec("", "INSERT INTO source_view_pages (source_view_id, data_space_id, page_number, content_sha256, "
                     "created_at) VALUES ('" + std::string(view_id) + "', '" + space + "', " + std::to_string(page) +
                         ", '" + std::string(64, 'a') + "', '2026-06-01T00:00:00Z')");
    // The last number says whether the pages were reused. New pages of job-b are 4 + 1 = 5 and
    // reused ones 7; the 100 pages of job-a stay out.
    for (const auto& [job_id, pages, reused] : {std::tuple{"job-b", 4, 0}, std::tuple{"job-b", 1, 0},
                                                std::tuple{"job-b", 7, 1}, std::tuple{"job-a", 100, 0}})
        exec("", "INSERT INTO ocr_execution_attempts (id, data_space_id, analysis_job_id, source_sha256, provider_id, "
                 "engine_id, attempt_index, attempted, outcome, timeout_seconds, elapsed_ms, created_at, page_count, "
                 "reused) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', '" + job_id + "', '" +
                     std::string(64, 'b') + "', 'ocr', 'engine', 0, 1, 'ok', 30, 5, '2026-06-01T00:00:00Z', " +
                     std::to_string(pages) + ", " + std::to_string(reused) + ")");
    // Cards: on link-1 the locked older card is current, not the newer failed
    // one; link-2 holds one failed card; another project's card is not counted.
    struct Card {
        // An empty project name stands for the project under test, whose id is not known when the
        // table is written.
        const char *card, *project, *link, *status, *updated;
        int locked;
    } cards[] = {
        {"k1", "", "link-1", "ok", "2026-01-01T00:00:00Z", 1},
        {"k2", "", "link-1", "failed", "2026-02-01T00:00:00Z", 0},
        {"k3", "", "link-2", "failed", "2026-01-01T00:00:00Z", 0},
        {"k4", "other-project", "link-3", "ok", "2026-01-01T00:00:00Z", 0},
    };
    // A card with status ok gets a summary and no error, a failed one the reverse, so the rows
    // have the shape of real cards.
    for (const Card& c : cards)
        exec("diligence_material_index", "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
                 "source_view_revision, summary, status, error, created_at, updated_at, model_version, user_locked) "
                 "VALUES ('" + std::string(c.card) + "', '" + space + "', '" + (*c.project ? c.project : id) + "', '" +
                     c.link + "', 'sv-" + c.card + "', 1, " + (c.status == std::string("ok") ? "'摘要', 'ok', NULL" : "NULL, 'failed', '读不出'") + ", '" + c.updated + "', '" +
                     c.updated + "', 'diligence-index-card-v1', " + std::to_string(c.locked) + ")");
    // 21 failures a second apart, two more at one instant, one of another job.
    auto failure = [&](const std::string& job_id, const std::string& failure_id, const std::string& at) {
        // The failure id is repeated inside the message, so the order of the answer can be read
        // from the messages.
        exec("", "INSERT INTO analysis_job_failures (id, data_space_id, analysis_job_id, job_revision, phase, "
                 "reason_code, message, created_at) VALUES ('" + failure_id + "', '" + space + "', '" + job_id +
                     "', 0, 'extracting', 'ocr_timeout', '失败 " + failure_id + "', '" + at + "')");
    };
    // i runs from 0 to 20, so these are 21 rows; with the two ties job-b has 23, three more than
    // the answer holds.
    for (int i = 0; i <= 20; ++i) {
        char at[32];
        std::snprintf(at, sizeof at, "2026-06-01T00:01:%02dZ", i);
        failure("job-b", "f-" + std::to_string(i), at);
    }
    failure("job-b", "tie-a", "2026-06-01T00:01:30Z");
    failure("job-b", "tie-b", "2026-06-01T00:01:30Z");
    // Later than every failure of job-b, so it would stand first if failures of another job were
    // let in.
    failure("job-a", "other-job", "2026-06-01T00:01:59Z");

    // Asks again on each call, so the same lambda shows the status after each change of the job
    // row.
    auto processing = [&] {
        auto detail = call("get_diligence_project_v5", core::Json{{"projectId", id}});
        EXPECT_FALSE(detail.is_error()) << detail.error_text();
        return detail.json()["processing"];
    };
    // The processing time of a running job depends on the clock, so the call is enclosed by two
    // readings that bound it from both sides.
    const auto before = std::chrono::system_clock::now();
    const core::Json p = processing();
    const auto after = std::chrono::system_clock::now();
    std::vector<std::string> keys;
    for (const auto& item : p.items()) keys.push_back(item.key());
    // Compares names and order together, so a field moved to another place fails as well.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "jobId", "state", "phase", "totalMaterialCount", "completedMaterialCount",
                        "processedMaterialCount", "failedMaterialCount", "excludedMaterialCount", "partialMaterialCount",
                        "pageCount", "ocrNewPageCount", "ocrReusedPageCount", "indexOkCount", "indexFailedCount",
                        "queueDurationMs", "processingDurationMs", "processingStartedAt", "canPause", "canResume",
                        "canStop", "canContinue", "stopping", "retryFailedAvailable", "deterministicFailedCount",
                        "skippedMaterialCount", "indexEverCompleted", "failures"}));
    EXPECT_EQ(p["jobId"], "job-b");
    EXPECT_EQ(p["state"], "running");
    EXPECT_EQ(p["phase"], "extracting");
    // Completed is c1 and partial is c2, which together give processed 2. Failed is f1 and f2, of
    // which f1 alone is deterministic; excluded is x1, x2 and x4. Skipped is x1 and x3, the rows
    // excluded by the user, whether required or not. One card is ok, k1, and one failed, k3.
    const std::pair<const char*, std::int64_t> counts[] = {
        {"totalMaterialCount", 8},     {"completedMaterialCount", 1}, {"processedMaterialCount", 2},
        {"failedMaterialCount", 2},    {"excludedMaterialCount", 3},  {"partialMaterialCount", 1},
        {"pageCount", 8},              {"ocrNewPageCount", 5},        {"ocrReusedPageCount", 7},
        {"indexOkCount", 1},           {"indexFailedCount", 1},       {"deterministicFailedCount", 1},
        {"skippedMaterialCount", 2},
    };
    for (const auto& [key, expected] : counts) EXPECT_EQ(p[key], expected) << key;
    EXPECT_TRUE(p["indexEverCompleted"]);  // the first job, not the current one
    EXPECT_EQ(p["processingStartedAt"], "2026-06-01T00:00:01.500Z");

    // At most 20 failures are returned, the newest first.
    ASSERT_EQ(p["failures"].size(), 20u);
    std::vector<std::string> messages;
    for (const auto& f : p["failures"]) messages.push_back(f["message"].get<std::string>());
    EXPECT_EQ(messages[0], "失败 tie-b");
    EXPECT_EQ(messages[1], "失败 tie-a");
    // After the two ties come f-20 down to f-3: position 2 holds 22 - 2 = 20 and position 19 holds
    // 22 - 19 = 3. f-0 to f-2 fall off the end.
    for (int k = 2; k < 20; ++k) EXPECT_EQ(messages[k], "失败 f-" + std::to_string(22 - k)) << k;
    EXPECT_EQ(p["failures"][0]["reasonCode"], "ocr_timeout");

    // Queued 1.5 s; running since then, up to now.
    const auto started = *core::parse_rfc3339("2026-06-01T00:00:01.500Z");
    auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    // Created at 00:00:00 and started at 00:00:01.500, so the wait is fixed at 1500 and no longer
    // depends on the clock.
    EXPECT_EQ(p["queueDurationMs"], 1500);
    EXPECT_GE(p["processingDurationMs"].get<std::int64_t>(), ms(before - started));
    EXPECT_LE(p["processingDurationMs"].get<std::int64_t>(), ms(after - started));

    // Ended: the processing time runs to the end; not yet started: no
    // processing time, and the queue time runs to now.
    exec("analysis_jobs", "UPDATE analysis_jobs SET state = 'failed', phase = NULL, active_worker_id = NULL, "
                          "terminal_at = '2026-06-01T00:01:00.250Z' WHERE id = 'job-b'");
    const core::Json ended = processing();
    EXPECT_EQ(ended["queueDurationMs"], 1500);
    // From 00:00:01.500 to 00:01:00.250 are 58.750 seconds.
    EXPECT_EQ(ended["processingDurationMs"], 58750);
    EXPECT_TRUE(ended["retryFailedAvailable"]);  // two failed, one of them deterministic
    // Clears the start and the end together, because a queued job has neither. The creation time
    // stays and now marks the beginning of the wait.
    exec("analysis_jobs", "UPDATE analysis_jobs SET state = 'queued', terminal_at = NULL, processing_started_at = NULL "
                          "WHERE id = 'job-b'");
    const auto queued_before = std::chrono::system_clock::now();
    const core::Json queued = processing();
    const auto created = *core::parse_rfc3339("2026-06-01T00:00:00Z");
    EXPECT_EQ(queued["processingDurationMs"], 0);
    EXPECT_TRUE(queued["processingStartedAt"].is_null());
    // Only a lower bound is checked: the wait is measured up to a moment after queued_before was
    // read.
    EXPECT_GE(queued["queueDurationMs"].get<std::int64_t>(), ms(queued_before - created));
    // A start before the creation (a clock set back) is no negative time.
    exec("analysis_jobs", "UPDATE analysis_jobs SET processing_started_at = '2026-05-31T23:59:59Z' WHERE id = 'job-b'");
    // The start lies one second before the creation, which would give -1000; the result is held at
    // 0.
    EXPECT_EQ(processing()["queueDurationMs"], 0);
}

// Pause needs a running job with an open fence; stop also accepts queued, awaiting_provider and
// paused ones. Continue is offered for failed and cancelled jobs. A requested cancel turns all of
// that off and shows as stopping while the job still runs.
TEST(ProcessingFlags, FollowStateAndFence) {
    struct Case {
        const char* state;
        const char* fence;
        // Retry depends on both numbers: 2 failed with 1 deterministic leaves one worth retrying,
        // 2 with 2 leaves none. In the partial row with a requested cancel the fence refuses it
        // although none of the failures is deterministic.
        std::int64_t failed, deterministic;
        bool pause, resume, stop, cont, stopping, retry;
    } cases[] = {
        {"queued", "open", 0, 0, false, false, true, false, false, false},
        {"running", "open", 0, 0, true, false, true, false, false, false},
        {"running", "cancel_requested", 0, 0, false, false, false, false, true, false},
        {"awaiting_provider", "open", 0, 0, false, true, true, false, false, false},
        {"paused", "open", 0, 0, false, true, true, false, false, false},
        {"paused", "closed", 0, 0, false, false, false, false, false, false},
        {"partial", "closed", 2, 1, false, true, false, false, false, true},
        {"partial", "cancel_requested", 2, 0, false, false, false, false, false, false},
        {"failed", "closed", 1, 0, false, true, false, true, false, true},
        {"failed", "open", 2, 2, false, true, false, true, false, false},
        {"cancelled", "closed", 1, 0, false, false, false, true, false, true},
        {"succeeded", "closed", 0, 0, false, false, false, false, false, false},
        {"running", "legacy_unbound", 0, 0, false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const auto f = diligence_processing_flags(c.state, c.fence, c.failed, c.deterministic);
        // State alone would not tell the rows apart, as running and paused appear several times,
        // so the fence is part of the label.
        const std::string label = std::string(c.state) + "/" + c.fence;
        EXPECT_EQ(f["canPause"], c.pause) << label;
        EXPECT_EQ(f["canResume"], c.resume) << label;
        EXPECT_EQ(f["canStop"], c.stop) << label;
        EXPECT_EQ(f["canContinue"], c.cont) << label;
        EXPECT_EQ(f["stopping"], c.stopping) << label;
        EXPECT_EQ(f["retryFailedAvailable"], c.retry) << label;
    }
}

// Walks through the refusals first, then stops the first job and rescans with a second file
// present.
TEST_F(Projects, RescanRefusesBesideAnActiveJobAndQueuesOneRoundForNewFiles) {
    const fs::path folder = home / "rescan";
    write(folder / "a.pdf", "一");
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    // The project id is taken by value, since the calls pass blanks, an unknown id and a padded id
    // as well as the real one.
    auto rescan = [&](std::string project) {
        return call("rescan_and_index_diligence_materials_v5", core::Json{{"input", {{"projectId", project}}}});
    };
    // A blank id is invalid input, while a proper id that nobody has is not found.
    EXPECT_EQ(rescan("   ").error_text(), "diligence_project_invalid_input");
    EXPECT_EQ(rescan(core::new_uuid_v4()).error_text(), "diligence_project_not_found");
    // The unknown key extra is refused even beside a valid project id.
    EXPECT_TRUE(call("rescan_and_index_diligence_materials_v5",
                     core::Json{{"input", {{"projectId", id}, {"extra", 1}}}})
                    .is_error());

    // Counts the matching lines in the shared log, so the check below asks for one more than
    // before and not for an exact number.
    const auto rejected = [] {
        const auto lines = base::recent_log_lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("[diligence-index-incr] action=rescan_rejected reason=active_job") != std::string::npos;
        });
    };
    const auto before = rejected();
    // The job queued by the creation is still active. The client gets the state_conflict code
    // followed by a colon and the text for an active material job.
    EXPECT_EQ(rescan(id).error_text(),
              "diligence_project_state_conflict:已有排队或正在处理的材料任务，请等这一轮结束或先停止后再检查新材料");
    EXPECT_EQ(rejected(), before + 1);

    // A cancelled job no longer counts as active, which clears the way for the next round.
    ASSERT_FALSE(call("cancel_diligence_processing_v5", core::Json{{"projectId", id}}).is_error());
    write(folder / "b.docx", "二");
    // The stop has just woken the worker, so the counter is reset to see the rescan's wake alone.
    wakes = 0;
    // The rescan trims the id, unlike the lookup, which refuses a padded one.
    auto queued = rescan("  " + id + " ");
    ASSERT_FALSE(queued.is_error()) << queued.error_text();
    const core::Json r = queued.json();
    EXPECT_EQ(r["projectId"], id);
    EXPECT_EQ(r["scanCompleteness"], "complete");
    // No card exists yet: both files are still to be indexed.
    EXPECT_EQ(r["addedCount"], 2);
    EXPECT_EQ(r["modifiedCount"], 0);
    ASSERT_TRUE(r["jobId"].is_string());
    EXPECT_EQ(wakes, 1);
    // The log line names the status and the completeness.
    const std::string scanned = "[diligence-index-incr] 补扫 status=Rescanned completeness=Complete gen=" +
                                std::to_string(r["scanGeneration"].get<std::int64_t>()) + " added=";
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.find(scanned) != std::string::npos; }))
        << scanned;
    // The stored job carries the generation reported in the answer, so the round is bound to the
    // inventory that the rescan produced.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_jobs WHERE owner_id = '" + id + "' AND state = 'queued' AND id = '" +
                    r["jobId"].get<std::string>() + "' AND scan_generation = " +
                    std::to_string(r["scanGeneration"].get<std::int64_t>())),
              1);
    // The round just queued is itself active now, so an immediate third attempt is refused.
    EXPECT_TRUE(rescan(id).is_error());
}

// Both rescans may find no active job when they look first. The second look under the write lock
// must let just one of them queue.
TEST_F(Projects, TwoRescansAtOnceQueueOneRound) {
    const fs::path folder = home / "race";
    write(folder / "a.pdf", "一");
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    // Without this the job from the creation would still be queued and both threads would be
    // refused.
    ASSERT_TRUE(cancel_diligence_processing(database(), space, view->project_id));
    // Filled with not_found, an error that the check below does not accept, so a thread that left
    // its place unwritten would be noticed.
    std::vector<std::expected<DiligenceRescanResult, DiligenceError>> results(2, std::unexpected(DiligenceError::not_found));
    {
        // jthread joins in its destructor, so leaving the block guarantees that both results are
        // written before they are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // Each thread writes its own element and the vector does not grow, so the results
                // need no lock.
                results[i] = rescan_and_index_diligence_materials(database(), view->project_id, space, principal);
            });
    }
    int queued = 0;
    for (const auto& r : results) {
        // The loser may be refused or may succeed without a job id; both are accepted, as long as
        // one round is queued.
        if (r && r->job_id) ++queued;
        if (!r) {
            EXPECT_EQ(r.error(), DiligenceError::active_material_job);
        }
    }
    EXPECT_EQ(queued, 1);
    // The table is asked too, since a second queued job could exist without either result
    // reporting it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM analysis_jobs WHERE owner_id = '" + view->project_id +
                    "' AND state = 'queued'"),
              1);
}

// Uses the entry point that material actions call for a new round; its answer is a kind and not
// one of the project errors.
TEST_F(Projects, ForcedReRecognitionRoadQueuesTheProjectsIndexRound) {
    const fs::path folder = home / "reocr";
    write(folder / "a.pdf", "一");
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    using K = material_actions::DiligenceIndexRoundStart::Kind;
    int woken = 0;
    const std::function<void()> wake = [&] { ++woken; };
    // The creation's job is still queued, so the call starts nothing and must not wake anyone.
    EXPECT_EQ(start_diligence_index_round(database(), space, view->project_id, wake).kind, K::round_under_way);
    ASSERT_TRUE(cancel_diligence_processing(database(), space, view->project_id));
    EXPECT_EQ(start_diligence_index_round(database(), space, view->project_id, wake).kind, K::queued);
    // Of the two calls so far only the one that queued a round has called wake.
    EXPECT_EQ(woken, 1);
    // Failure is reported inside the result, with the same code a command would give for an
    // unknown project.
    const auto missing = start_diligence_index_round(database(), space, core::new_uuid_v4(), wake);
    EXPECT_EQ(missing.kind, K::failed);
    EXPECT_EQ(missing.error_code, "diligence_project_not_found");
}

// An edit must name the revision it is based on, change at least one field and keep to the length
// limit. The refusals come first, and the revision is checked after them.
TEST_F(Projects, ProfileEditsAreGovernedAndBounded) {
    const fs::path folder = home / "profile";
    fs::create_directories(folder);
    auto view = create("甲公司", folder, std::string("股权收购"));
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    // Adds the project id to the fields of each row, so the table holds only what differs.
    auto update = [&](core::Json fields) {
        fields["projectId"] = id;
        return call("update_diligence_profile_v5", core::Json{{"input", std::move(fields)}});
    };
    // Repeats a character of three bytes, so the limit is tested in characters: 80 of them are 240
    // bytes and still accepted.
    auto repeat = [](std::string_view unit, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += unit;
        return out;
    };
    // A field given as null counts as not given, so a row with nothing but nulls is refused like
    // an empty one. The stale row is valid apart from its revision.
    struct Case {
        const char* name;
        core::Json fields;
        std::string expected;
    } refusals[] = {
        {"no field", {{"expectedRevision", 1}}, "diligence_profile_invalid_input"},
        {"all null", {{"expectedRevision", 1}, {"targetName", nullptr}, {"dealType", nullptr}},
         "diligence_profile_invalid_input"},
        {"blank target", {{"expectedRevision", 1}, {"targetName", "   "}}, "diligence_profile_invalid_input"},
        {"81 characters", {{"expectedRevision", 1}, {"targetName", repeat("甲", 81)}}, "diligence_profile_invalid_input"},
        {"stale", {{"expectedRevision", 0}, {"reviewFocus", "股权"}}, "diligence_profile_stale_revision"},
    };
    for (const auto& c : refusals) EXPECT_EQ(update(c.fields).error_text(), c.expected) << c.name;
    // tsSummary is not a field of this input, so the request is refused although the revision is
    // right.
    EXPECT_TRUE(call("update_diligence_profile_v5",
                     core::Json{{"input", {{"projectId", id}, {"expectedRevision", 1}, {"tsSummary", "x"}}}})
                    .is_error());
    EXPECT_EQ(call("update_diligence_profile_v5",
                   core::Json{{"input", {{"projectId", " " + id}, {"expectedRevision", 1}, {"dealType", "x"}}}})
                  .error_text(),
              "diligence_profile_invalid_input");
    // None of the refused edits moved the revision, so the first accepted one can still expect 1.
    EXPECT_EQ(count("SELECT current_revision FROM case_domain_revisions WHERE case_file_id = '" + id + "'"), 1);

    // The name is trimmed before it is measured: 80 characters with blanks around them pass. A
    // blank deal type clears the stored value here, whereas at creation it is refused. The base
    // date is free text and need not be a date in digits.
    auto edited = update({{"expectedRevision", 1}, {"targetName", "  " + repeat("乙", 80) + " "}, {"dealType", "  "},
                          {"baseDate", "二〇二六年六月三十日"}});
    ASSERT_FALSE(edited.is_error()) << edited.error_text();
    EXPECT_EQ(edited.json()["revision"], 2);
    EXPECT_EQ(edited.json()["targetName"], repeat("乙", 80));
    EXPECT_TRUE(edited.json()["dealType"].is_null());
    EXPECT_EQ(edited.json()["baseDate"], "二〇二六年六月三十日");
    // The case title follows the target name, so the two do not drift apart after an edit.
    EXPECT_EQ(text_of("SELECT title FROM case_files WHERE id = '" + id + "'"), repeat("乙", 80));
    // The same revision again: the first edit won.
    EXPECT_EQ(update({{"expectedRevision", 1}, {"reviewFocus", "劳动"}}).error_text(), "diligence_profile_stale_revision");
    auto focus = update({{"expectedRevision", 2}, {"reviewFocus", "劳动用工"}});
    ASSERT_FALSE(focus.is_error());
    // The focus was the only field sent, and the name from the edit before is still there: fields
    // left out keep their values.
    EXPECT_EQ(focus.json()["revision"], 3);
    EXPECT_EQ(focus.json()["targetName"], repeat("乙", 80));
    // The profile's own revision has moved along with that of the case, from 1 to 3 in two edits.
    EXPECT_EQ(count("SELECT revision FROM diligence_profile WHERE case_id = '" + id + "'"), 3);
}

// A retry clears the enrichment error of a card so that it is tried again. The five cards cover a
// transient error on both model lines and the three reasons to leave a card alone: permanent,
// locked, and not the current card of its link.
TEST_F(Projects, RetryResetsOnlyTransientErrorsOfCurrentUnlockedCards) {
    const fs::path folder = home / "cards";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    struct Card {
        const char *card, *link, *error, *model, *updated;
        int locked;
    } cards[] = {
        {"c-transient", "l1", "[transient:2] 超时", "deterministic-material-index-v1", "2026-01-02T00:00:00Z", 0},
        {"c-permanent", "l2", "[permanent] 受管材料正文为空", "deterministic-material-index-v1", "2026-01-02T00:00:00Z", 0},
        {"c-locked", "l3", "[transient:1] 超时", "deterministic-material-index-v1", "2026-01-02T00:00:00Z", 1},
        {"c-enriched", "l4", "[transient:1] 超时", "diligence-index-card-v1", "2026-01-02T00:00:00Z", 0},
        // The older card of l1 is not its current one.
        {"c-old", "l1", "[transient:1] 超时", "deterministic-material-index-v1", "2026-01-01T00:00:00Z", 0},
    };
    // The cards have status ok and an error in enrichment_error: indexing itself worked and only
    // the later enrichment failed.
    for (const auto& c : cards)
        db::testing::exec_unguarded(
            database(), "diligence_material_index",
            "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
            "source_view_revision, summary, status, error, created_at, updated_at, model_version, user_locked, "
            "enrichment_error) VALUES ('" + std::string(c.card) + "', '" + space + "', '" + id + "', '" + c.link +
                "', 'sv-" + c.card + "', 1, '摘要', 'ok', NULL, '" + c.updated + "', '" + c.updated + "', '" + c.model +
                "', " + std::to_string(c.locked) + ", '" + c.error + "')");
    auto retry = [&](core::Json input) {
        input["projectId"] = id;
        return call("retry_diligence_index_card_enrichment_v5", core::Json{{"input", std::move(input)}});
    };
    // An empty list means no card. It must not be read as a missing list, which means all of them.
    EXPECT_EQ(retry({{"documentLinkIds", core::Json::array()}}).json(), 0);
    // l2 holds a permanent error and l3 a locked card, so naming them explicitly does not get past
    // the rules.
    EXPECT_EQ(retry({{"documentLinkIds", {"l2", "l3"}}}).json(), 0);
    auto all = retry(core::Json::object());
    ASSERT_FALSE(all.is_error()) << all.error_text();
    // c-transient and c-enriched. The older card of l1 also has a transient error but is not
    // counted.
    EXPECT_EQ(all.json(), 2);
    // Joins both columns into one text with "-" for NULL, so a cleared error and an unchanged
    // model line are checked together.
    auto card = [&](const char* card_id) {
        return text_of("SELECT COALESCE(enrichment_error, '-') || '|' || model_version FROM diligence_material_index "
                       "WHERE id = '" + std::string(card_id) + "'");
    };
    EXPECT_EQ(card("c-transient"), "-|deterministic-material-index-v1");
    EXPECT_EQ(card("c-enriched"), "-|diligence-index-card-v1");
    EXPECT_EQ(card("c-permanent"), "[permanent] 受管材料正文为空|deterministic-material-index-v1");
    EXPECT_EQ(card("c-locked"), "[transient:1] 超时|deterministic-material-index-v1");
    EXPECT_EQ(card("c-old"), "[transient:1] 超时|deterministic-material-index-v1");
    // The first retry removed the errors it could act on, so a second one finds nothing left.
    EXPECT_EQ(retry(core::Json::object()).json(), 0);
    EXPECT_EQ(call("retry_diligence_index_card_enrichment_v5",
                   core::Json{{"input", {{"projectId", core::new_uuid_v4()}}}})
                  .error_text(),
              "diligence_project_not_found");
}

// Skipping turns a failed item into one excluded by the user, and restoring turns it back. Both
// address a material by its relative path.
TEST_F(Projects, UnreadMaterialsAreSkippedAndRestoredByPath) {
    const fs::path folder = home / "skip";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    const std::string job = text_of("SELECT id FROM analysis_jobs WHERE owner_id = '" + id + "'");
    // reason is a piece of SQL with its own quotes, so that ci-2 can have none at all.
    struct Item {
        const char *id, *path, *state, *reason;
    } items[] = {
        {"ci-1", "扫描/营业执照.pdf", "failed", "'ocr_deterministic_reject'"},
        {"ci-2", "财务/a\\b.pdf", "failed", "NULL"},
        {"ci-3", "系统排除.pdf", "excluded", "'configured_ignored_directory'"},
    };
    // The unit reference is built from the path by the same helper the inventory side uses, so the
    // commands can find the row from a path.
    for (const auto& it : items)
        db::testing::exec_unguarded(
            database(), "coverage_items",
            "INSERT INTO coverage_items (id, data_space_id, analysis_job_id, source_view_id, unit_ref, coverage_kind, "
            "state, required, reason_code, updated_at) VALUES ('" + std::string(it.id) + "', '" + space + "', '" + job +
                "', NULL, '" + materials::prelink_unit_ref(it.path) + "', 'source_view', '" + it.state + "', 1, " +
                it.reason + ", '2026-01-01T00:00:00Z')");
    auto skip = [&](core::Json input) {
        input["projectId"] = id;
        return call("skip_diligence_unread_materials_v5", core::Json{{"input", std::move(input)}});
    };
    // One more than the limit of 800. The paths are all the same, so the limit applies to the
    // entries as sent and not to different paths.
    std::vector<std::string> many(801, "a.pdf");
    // The last row mixes a path that exists with one that does not, and the whole request is
    // refused for the second.
    struct Case {
        const char* name;
        core::Json input;
        std::string expected;
    } refusals[] = {
        {"nothing chosen", core::Json::object(), "请选择要跳过的材料"},
        {"801 paths", {{"relativePaths", many}}, "一次最多跳过 800 份"},
        {"dot-dot segment", {{"relativePaths", {"a/../b"}}}, "材料路径无效"},
        {"absolute", {{"relativePaths", {"/etc/passwd"}}}, "材料路径无效"},
        {"one unmatched", {{"relativePaths", {"扫描/营业执照.pdf", "没有这份.pdf"}}}, "没有找到这份没读出来的材料"},
    };
    for (const auto& c : refusals) EXPECT_EQ(skip(c.input).error_text(), c.expected) << c.name;
    // Both failed items are untouched: a request with one unmatched path does not skip the others
    // halfway.
    EXPECT_EQ(count("SELECT COUNT(*) FROM coverage_items WHERE analysis_job_id = '" + job + "' AND state = 'failed'"), 2);

    // A backslash is part of a name here.
    auto one = skip({{"relativePaths", {"财务/a\\b.pdf"}}});
    ASSERT_FALSE(one.is_error()) << one.error_text();
    EXPECT_EQ(one.json()["skippedCount"], 1);
    // ci-2 had no reason, so "unread" takes its place behind the prefix. The item is also no
    // longer required.
    EXPECT_EQ(text_of("SELECT reason_code || '|' || required FROM coverage_items WHERE id = 'ci-2'"),
              "excluded:user:unread|0");
    // Already skipped is passed over; the rest goes with allUnread.
    EXPECT_EQ(skip({{"relativePaths", {"财务/a\\b.pdf"}}}).json()["skippedCount"], 0);
    // ci-1 is the one failed item left. ci-3 was excluded by the system and is not touched by
    // allUnread.
    EXPECT_EQ(skip({{"allUnread", true}}).json()["skippedCount"], 1);
    // The original reason is kept behind the prefix, so a restore can bring it back.
    EXPECT_EQ(text_of("SELECT reason_code FROM coverage_items WHERE id = 'ci-1'"),
              "excluded:user:ocr_deterministic_reject");

    auto restore = [&](std::string path) {
        return call("restore_diligence_skipped_material_v5",
                    core::Json{{"input", {{"projectId", id}, {"relativePath", std::move(path)}}}});
    };
    // The item is excluded, but not by the user, so restoring cannot undo a rule of the system.
    EXPECT_EQ(restore("系统排除.pdf").error_text(), "这份材料不在已跳过清单里");
    EXPECT_EQ(restore("a/./b").error_text(), "材料路径无效");
    auto back = restore("财务/a\\b.pdf");
    ASSERT_FALSE(back.is_error()) << back.error_text();
    EXPECT_EQ(back.json()["restoredCount"], 1);
    // The prefix is taken off again and the item is failed and required as before. Its reason is
    // now "unread" and not NULL, because the skip had put that word in.
    EXPECT_EQ(text_of("SELECT state || '|' || reason_code || '|' || required FROM coverage_items WHERE id = 'ci-2'"),
              "failed|unread|1");
}

// A path is judged by its segments between slashes: empty ones, "." and ".." are refused, wherever
// they stand.
TEST(MaterialPaths, TheSystemsOwnNamesOnly) {
    // Dots inside a segment, a backslash and a colon after a letter are plain characters on this
    // system, so "a..b/c" has two ordinary segments.
    for (const char* ok : {"a.pdf", "合同/采购合同..docx", "a\\b.pdf", "X:报告.pdf", "a..b/c"})
        EXPECT_TRUE(is_safe_material_relative_path(ok)) << ok;
    for (const char* bad : {"", "  ", "/a", "a/../b", "a/./b", "a//b", "a/", "..", "."})
        EXPECT_FALSE(is_safe_material_relative_path(bad)) << bad;
    // The length is given explicitly; without it the string would end at the zero byte and be the
    // valid name "a".
    EXPECT_FALSE(is_safe_material_relative_path(std::string("a\0b", 3)));
    EXPECT_FALSE(is_safe_material_relative_path(std::string(4097, 'a')));
}

// Dismissing the mark clears duplicate_of and locks the card, so the user's decision counts as a
// manual correction.
TEST_F(Projects, DismissingADuplicateMarkLocksTheCard) {
    const fs::path folder = home / "dup";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    // The card points to link-0 as its original and also has a transient enrichment error, so the
    // answer shows which of the two the command changes.
    db::testing::exec_unguarded(
        database(), "diligence_material_index",
        "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
        "source_view_revision, summary, status, error, created_at, updated_at, model_version, user_locked, "
        "duplicate_of, enrichment_error) VALUES ('card-1', '" + space + "', '" + id + "', 'link-1', 'sv-1', 1, "
        "'营业执照复印件', 'ok', NULL, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', "
        "'diligence-index-card-v1', 0, 'link-0', '[transient:2] 模型超时')");
    // The card row holds no path. The relativePath checked below comes from this binding of its
    // source view.
    db::testing::exec_unguarded(database(), "source_view_source_bindings",
                                "INSERT INTO source_view_source_bindings (source_view_id, data_space_id, "
                                "material_root_id, material_observation_id, source_ref, relative_path, created_at) "
                                "VALUES ('sv-1', '" + space + "', '" + view->material_root_id +
                                    "', 'obs-1', 'source:1', '证照/营业执照.pdf', '2026-01-01T00:00:00Z')",
                                true);
    auto dismiss = [&](std::string project, std::string card) {
        return call("dismiss_diligence_content_duplicate_v5",
                    core::Json{{"input", {{"projectId", std::move(project)}, {"indexId", std::move(card)}}}});
    };
    // A padded card id is invalid input, while a proper id without a card is not found.
    EXPECT_EQ(dismiss(id, "card-1 ").error_text(), "diligence_duplicate_invalid_input");
    EXPECT_EQ(dismiss(id, "card-9").error_text(), "diligence_duplicate_not_found");
    auto done = dismiss(id, "card-1");
    ASSERT_FALSE(done.is_error()) << done.error_text();
    const core::Json card = done.json();
    // The answer is a full card, so the caller need not read it again after the change.
    EXPECT_EQ(card.size(), 27u);
    EXPECT_TRUE(card["duplicateOf"].is_null());
    EXPECT_TRUE(card["userLocked"]);
    EXPECT_EQ(card["relativePath"], "证照/营业执照.pdf");
    EXPECT_EQ(card["modelLine"], "diligence-index-card-v1");
    // The tag in brackets is taken off the text for display, and its meaning comes back as the
    // separate flag enrichmentRetryable.
    EXPECT_EQ(card["enrichmentError"], "模型超时");
    EXPECT_TRUE(card["enrichmentRetryable"]);
    EXPECT_EQ(card["status"], "ok");
    EXPECT_FALSE(card["skipped"]);
}

// A correction needs the case revision it is based on, advances that revision and locks the card.
// The three cards stand for the states ok, failed and pending.
TEST_F(Projects, CorrectionsAreGovernedAndLockTheCard) {
    const fs::path folder = home / "correct";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    const std::string id = view->project_id;
    // summary and error are pieces of SQL that carry their own quotes or NULL.
    struct Card {
        const char *card, *status, *summary, *error;
    } cards[] = {
        {"ok-card", "ok", "'章程'", "NULL"},
        {"failed-card", "failed", "NULL", "'ocr_failed'"},
        {"pending-card", "pending", "NULL", "NULL"},
    };
    for (const auto& c : cards)
        db::testing::exec_unguarded(
            database(), "diligence_material_index",
            "INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
            "source_view_revision, summary, status, error, created_at, updated_at, model_version, user_locked) VALUES "
            "('" + std::string(c.card) + "', '" + space + "', '" + id + "', 'l-" + c.card + "', 'sv-" + c.card +
                "', 1, " + c.summary + ", '" + c.status + "', " + c.error +
                ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', 'deterministic-material-index-v1', 0)");
    // Read by correct() at each call through the reference, so raising it after a success is
    // enough for the calls that follow.
    std::int64_t revision = 1;
    // expected replaces the current revision for a single call, which the stale case and the last
    // correction use.
    auto correct = [&](const char* card, core::Json fields, std::optional<std::int64_t> expected = std::nullopt) {
        fields["projectId"] = id;
        fields["indexId"] = card;
        fields["expectedRevision"] = expected.value_or(revision);
        return call("update_diligence_index_card_v5", core::Json{{"input", std::move(fields)}});
    };
    // A failed card has no summary, so a correction without one is refused: it would become ok
    // with nothing to show. A pending card cannot be corrected at all, and key fields must parse
    // as JSON.
    struct Case {
        const char* name;
        const char* card;
        core::Json fields;
        std::string expected;
    } refusals[] = {
        {"nothing given", "ok-card", core::Json::object(), "diligence_index_card_invalid_input"},
        {"blank subject", "ok-card", {{"subject", "  "}}, "diligence_index_card_invalid_input"},
        {"unknown type", "ok-card", {{"materialType", "Assets"}}, "diligence_index_card_invalid_input"},
        {"bad importance", "ok-card", {{"importance", "urgent"}}, "diligence_index_card_invalid_input"},
        {"bad key fields", "ok-card", {{"keyFieldsJson", "{oops"}}, "diligence_index_card_invalid_input"},
        {"failed without summary", "failed-card", {{"importance", "high"}}, "diligence_index_card_invalid_input"},
        {"pending", "pending-card", {{"importance", "high"}}, "diligence_index_card_state_conflict"},
        {"no such card", "none", {{"importance", "high"}}, "diligence_index_card_not_found"},
    };
    for (const auto& c : refusals) EXPECT_EQ(correct(c.card, c.fields).error_text(), c.expected) << c.name;
    // Valid apart from the revision, so the answer comes from that check alone.
    EXPECT_EQ(correct("ok-card", {{"importance", "high"}}, 0).error_text(), "diligence_index_card_stale_revision");
    // Eight refusals and a stale call have not moved the revision.
    EXPECT_EQ(count("SELECT current_revision FROM case_domain_revisions WHERE case_file_id = '" + id + "'"), 1);

    auto importance = correct("ok-card", {{"importance", "high"}, {"keyFieldsJson", R"({"b":1, "a":{"d":2,"c":3}})"}});
    ASSERT_FALSE(importance.is_error()) << importance.error_text();
    EXPECT_EQ(importance.json()["importance"], "high");
    EXPECT_EQ(importance.json()["summary"], "章程");
    EXPECT_TRUE(importance.json()["userLocked"]);
    // Key fields are stored in one fixed form: keys in order on both levels and no blanks, so
    // equal contents give equal text.
    EXPECT_EQ(importance.json()["keyFieldsJson"], R"({"a":{"c":3,"d":2},"b":1})");
    EXPECT_EQ(count("SELECT current_revision FROM case_domain_revisions WHERE case_file_id = '" + id + "'"), 2);
    revision = 2;
    // The summary is what makes this correction of a failed card acceptable; it is trimmed like
    // the other texts.
    auto failed = correct("failed-card", {{"summary", " 扫描件无法识别，人工摘要 "}, {"materialType", "other"}});
    ASSERT_FALSE(failed.is_error()) << failed.error_text();
    // A summary written by hand turns the failed card into an ok one and clears its error.
    EXPECT_EQ(failed.json()["status"], "ok");
    EXPECT_TRUE(failed.json()["error"].is_null());
    EXPECT_EQ(failed.json()["summary"], "扫描件无法识别，人工摘要");

    // A card without a readable content version announces nothing to the
    // team and says so in the log.
    int announced = 0;
    // The writer counts calls and returns nothing. It holds a reference to the local counter, so
    // it must be gone before the test ends.
    diligence::install_team_event_writer([&](db::Pool&, const diligence::TeamEvent&) -> std::optional<std::string> {
        ++announced;
        return std::nullopt;
    });
    // Expects 3 explicitly: two corrections have succeeded since revision 1, while the variable
    // still says 2.
    auto subject = correct("ok-card", {{"subject", "甲公司"}}, 3);
    // Removed before the next ASSERT, which could leave the test early and keep a callback into a
    // local variable that no longer exists.
    diligence::install_team_event_writer(nullptr);
    ASSERT_FALSE(subject.is_error()) << subject.error_text();
    EXPECT_EQ(announced, 0);
    const auto lines = base::recent_log_lines();
    ASSERT_FALSE(lines.empty());
    // Looks at the very last line, so nothing else may be logged after the correction.
    EXPECT_NE(lines.back().find("[team-events] index card source_sha256 lookup missed after correct"),
              std::string::npos)
        << lines.back();
}

// Creates a whole project and then removes what follows the registration, which gives the
// interrupted state without ending a process.
TEST_F(Projects, AProjectLeftWithoutInventoryGetsItsRoundFromARescan) {
    const fs::path folder = home / "interrupted";
    write(folder / "a.pdf", "一");
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view);
    // What an end between registration and inventory leaves: the project alone.
    for (const char* table : {"analysis_jobs", "prelink_material_observations", "material_inventory_items",
                              "material_inventory_scans"}) {
        // The items have no root column and are found through their scans, so they must be deleted
        // before the scans. The array above keeps that order.
        const std::string where = std::string(table) == "analysis_jobs"
                                      ? "owner_id = '" + view->project_id + "'"
                                  : std::string(table) == "material_inventory_items"
                                      ? "scan_id IN (SELECT id FROM material_inventory_scans WHERE material_root_id = '" +
                                            view->material_root_id + "')"
                                      : "material_root_id = '" + view->material_root_id + "'";
        db::testing::exec_unguarded(database(), table, "DELETE FROM " + std::string(table) + " WHERE " + where);
    }
    // The list needs the registration rows alone, so the project is shown although it has neither
    // inventory nor job.
    auto listed = list_diligence_projects(database(), space, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const core::Json p = call("get_diligence_project_v5", core::Json{{"projectId", view->project_id}}).json()["processing"];
    EXPECT_EQ(p["state"], "not_started");
    // The rescan finds no job and makes the first inventory and the first round itself.
    auto rescanned = rescan_and_index_diligence_materials(database(), view->project_id, space, principal);
    ASSERT_TRUE(rescanned) << diligence_error_code(rescanned.error());
    EXPECT_EQ(rescanned->scan_completeness, "complete");
    EXPECT_TRUE(rescanned->job_id);
}

// The process killed between the registration and the first inventory:
// after the restart the project is listed, not started, and a rescan
// queues its round.
TEST_F(Projects, AKillBetweenRegistrationAndInventoryLeavesAListedProjectThatARescanStarts) {
    // The child works on the same file, so the folder is made before the fork.
    const fs::path folder = home / "killed";
    write(folder / "营业执照.pdf", "%PDF-1.4 license");
    // Asks SQLite for the path of the open main database, so the child can open the same file.
    const std::string db_path = text_of("SELECT file FROM pragma_database_list WHERE name = 'main'");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sets the variables and starts the same binary afresh, so the initializer runs in a
    // new process image and not in a copy of this one. The option to list the tests keeps it from
    // running any if the initializer should return.
    if (pid == 0) {
        ::setenv(kKillDbEnv, db_path.c_str(), 1);
        ::setenv(kKillArgsEnv, (space + "," + principal + "," + folder.string()).c_str(), 1);
        ::execl("/proc/self/exe", "diligence-create-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        // Reached only when starting the binary failed; the code 6 then shows up in the parent's
        // message.
        std::_Exit(6);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Death by SIGKILL proves that the hook was reached after the commit. An exit with 3 to 6
    // means the child ended at another point.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // This process sees the child's committed registration through its own connection, although
    // the child closed nothing properly.
    auto listed = list_diligence_projects(database(), space, false);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const std::string id = listed->front().project_id;
    EXPECT_EQ(listed->front().target_name, "甲公司");
    EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + id + "'"), 0);
    // No scan row exists: the kill came before the first inventory and not during it.
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE material_root_id = '" +
                    listed->front().material_root_id + "'"),
              0);
    const core::Json p = call("get_diligence_project_v5", core::Json{{"projectId", id}}).json()["processing"];
    EXPECT_EQ(p["state"], "not_started");
    auto rescanned = rescan_and_index_diligence_materials(database(), id, space, principal);
    // The rescan works with the data the dead process left; nothing has to be repaired first.
    ASSERT_TRUE(rescanned) << diligence_error_code(rescanned.error());
    ASSERT_TRUE(rescanned->job_id);
    EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + id + "' AND state = 'queued'"), 1);
    // The title is built from the target name that the child stored, so the task belongs to the
    // round of this project.
    EXPECT_EQ(text_of("SELECT title FROM agent_tasks WHERE id = (SELECT agent_task_id FROM analysis_jobs WHERE id = '" +
                      *rescanned->job_id + "')"),
              "尽调材料索引：甲公司");
}

TEST(MaterialChanges, CountsAgainstIndexedCards) {
    const std::string h1(64, 'a'), h2(64, 'b');
    const std::vector<PathAndHash> cards{{"合同/a.pdf", h1}, {"b.pdf", h1}, {"gone.pdf", h2}, {"gone.pdf", h1}};
    const std::vector<PathAndHash> inventory{{"合同/a.pdf", h1}, {"b.pdf", h2}, {"new.pdf", h1}, {"new2.pdf", h2}};
    const auto c = count_material_changes(inventory, cards);
    EXPECT_EQ(c.unchanged, 1);
    EXPECT_EQ(c.modified, 1);
    EXPECT_EQ(c.added, 2);
    EXPECT_EQ(c.missing, 1);
}

// The kind and the number of the attempt are read from a tag at the start of the text. Whatever is
// neither blank nor properly marked as permanent counts as transient, so it can be retried.
TEST(EnrichmentErrors, ClassifyByTheirTag) {
    // A number that cannot be used falls back to attempt 1: zero, a negative one, one beyond 32
    // bits or no number at all. "[permanent]" with nothing after it is not accepted as the tag,
    // and a text without a tag is a first transient attempt too.
    struct Case {
        std::optional<std::string> text;
        EnrichmentErrorKind kind;
        std::uint32_t attempt;
    } cases[] = {
        {std::nullopt, EnrichmentErrorKind::none, 0},
        {"  ", EnrichmentErrorKind::none, 0},
        {"[transient:2] 超时", EnrichmentErrorKind::transient, 2},
        {"[transient:+3] x", EnrichmentErrorKind::transient, 3},
        {"[transient:0] x", EnrichmentErrorKind::transient, 1},
        {"[transient:-1] x", EnrichmentErrorKind::transient, 1},
        {"[transient:99999999999] x", EnrichmentErrorKind::transient, 1},
        {"[transient:x", EnrichmentErrorKind::transient, 1},
        {"[permanent] 受管材料正文为空", EnrichmentErrorKind::permanent, 0},
        {"[permanent]", EnrichmentErrorKind::transient, 1},
        {"模型超时", EnrichmentErrorKind::transient, 1},
    };
    for (const auto& c : cases) {
        const auto got = classify_enrichment_error(c.text);
        // The first case has no text, so the label puts in a substitute; reading the empty
        // optional would throw.
        EXPECT_EQ(got.kind, c.kind) << c.text.value_or("(none)");
        EXPECT_EQ(got.attempt, c.attempt) << c.text.value_or("(none)");
    }
}

// A card that is ok but has a transient enrichment error can still count as indexed when it was
// updated very recently. The window ends at 60 seconds.
TEST(IndexedCards, RecencyAndIndexedRule) {
    const auto now = *core::parse_rfc3339("2026-05-01T08:01:00Z");
    // 08:00:01 is 59 seconds before now and recent, 08:00:00 is exactly 60 and no longer is.
    EXPECT_TRUE(is_recently_updated("2026-05-01T08:00:01Z", now));
    EXPECT_FALSE(is_recently_updated("2026-05-01T08:00:00Z", now));
    // A time after now counts as recent, and a blank in place of the T is read as well. A text
    // that is no time, or none at all, is not recent.
    EXPECT_TRUE(is_recently_updated("2026-05-01 08:05:00Z", now));
    EXPECT_FALSE(is_recently_updated("gestern", now));
    EXPECT_FALSE(is_recently_updated(std::nullopt, now));
    // One hour and one minute before now, well outside the window, so recency plays no part until
    // the last line.
    const std::optional<std::string> old = "2026-05-01T07:00:00Z";
    const std::optional<std::string> det = "deterministic-material-index-v1", llm = "diligence-index-card-v1";
    // A failed card does not count even with the second argument set, while an ok card with it set
    // counts in spite of its transient error.
    EXPECT_FALSE(index_card_counts_as_indexed("failed", true, det, std::nullopt, old, now));
    EXPECT_TRUE(index_card_counts_as_indexed("ok", true, det, "[transient:1] x", old, now));
    EXPECT_TRUE(index_card_counts_as_indexed("ok", false, det, std::nullopt, old, now));
    // A permanent error will not be retried, so the card counts as done with what it has.
    EXPECT_TRUE(index_card_counts_as_indexed("ok", false, det, "[permanent] x", old, now));
    // This line and the next differ only in the update time: 30 seconds before now makes the same
    // card count.
    EXPECT_FALSE(index_card_counts_as_indexed("ok", false, llm, "[transient:2] x", old, now));
    EXPECT_TRUE(index_card_counts_as_indexed("ok", false, llm, "[transient:2] x", "2026-05-01T08:00:30Z", now));
}

// Starts from one model that passes and spoils one field at a time, so each refusal has a single
// cause.
TEST(FrozenModel, RefusesWhatNoJobCanRunWith) {
    FrozenModelFields good;
    good.provider_id = "p";
    good.model_id = "m";
    good.model_name = "M";
    good.model_api = "openai-completions";
    good.context_window_tokens = 10;
    // Equal to the window, the largest value allowed; the second case goes one above it.
    good.max_tokens = 10;
    good.catalog_revision = "r";
    good.thinking_levels = {"low", "high"};
    auto ok = new_frozen_pi_catalog_model(good);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->input_tokenizer_id, "o200k_base");
    // A SHA-256 written in hex has 64 digits.
    EXPECT_EQ(ok->input_tokenizer_sha256.size(), 64u);
    struct Case {
        const char* name;
        // The lambdas capture nothing and so convert to plain function pointers, which lets the
        // table hold them.
        void (*spoil)(FrozenModelFields&);
    } cases[] = {
        {"max tokens 0", [](FrozenModelFields& f) { f.max_tokens = 0; }},
        {"above the window", [](FrozenModelFields& f) { f.max_tokens = 11; }},
        {"no text input", [](FrozenModelFields& f) { f.supports_text_input = false; }},
        {"repeated level", [](FrozenModelFields& f) { f.thinking_levels = {"low", "low"}; }},
        {"blank level", [](FrozenModelFields& f) { f.thinking_levels = {" "}; }},
        {"blank provider", [](FrozenModelFields& f) { f.provider_id = " "; }},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so an earlier change does not carry over and hide which
        // field was refused.
        auto f = good;
        c.spoil(f);
        EXPECT_FALSE(new_frozen_pi_catalog_model(f)) << c.name;
    }
    // The fixed model of the index job has to pass the same checks; otherwise no index job could
    // be queued.
    auto indexer = deterministic_index_catalog_model("quillmark-host", "deterministic-material-index-v1");
    ASSERT_TRUE(indexer);
    EXPECT_EQ(indexer->model_name, "deterministic-material-index-v1");
    EXPECT_EQ(indexer->max_tokens, 1u);
}

}  // namespace
}  // namespace qm::diligence_projects

namespace qm::diligence_projects {
namespace {

// Sends bad input to the three commands around the card list, then good input to a project without
// a single card.
TEST_F(Projects, TheCardListCommandsCheckTheirInputAndAnswerAProjectWithoutCards) {
    const fs::path folder = home / "empty-room";
    fs::create_directories(folder);
    auto view = create("甲公司", folder);
    ASSERT_TRUE(view) << diligence_error_code(view.error());
    const std::string id = view->project_id;
    // Puts in the real project id unless the row brings its own, which the rows with a padded,
    // unknown or empty id do.
    auto input = [&](core::Json fields) {
        fields["projectId"] = fields.contains("projectId") ? fields["projectId"] : core::Json(id);
        return core::Json{{"input", std::move(fields)}};
    };
    // One character over the limit: 256 are accepted further down.
    const std::string long_subject(257, 'a');
    // Both ends of the page size are covered, 0 and 101. A project that does not exist gives
    // not_found under the prefix of the cards, not that of the projects.
    struct Case {
        std::string command;
        core::Json fields;
        std::string error;
    } refused[] = {
        {"list_diligence_index_cards_v5", {{"page", 0}}, "diligence_index_card_invalid_input"},
        {"list_diligence_index_cards_v5", {{"pageSize", 0}}, "diligence_index_card_invalid_input"},
        {"list_diligence_index_cards_v5", {{"pageSize", 101}}, "diligence_index_card_invalid_input"},
        {"list_diligence_index_cards_v5", {{"subject", long_subject}}, "diligence_index_card_invalid_input"},
        {"list_diligence_index_cards_v5", {{"materialType", "Litigation"}}, "diligence_index_card_invalid_input"},
        {"list_diligence_index_cards_v5", {{"projectId", " " + id}}, "diligence_index_card_invalid_input"},
        {"list_diligence_index_cards_v5", {{"projectId", core::new_uuid_v4()}}, "diligence_index_card_not_found"},
        {"locate_diligence_index_card_v5", {{"documentLinkId", ""}}, "diligence_index_card_invalid_input"},
        {"locate_diligence_index_card_v5", {{"documentLinkId", "x"}, {"pageSize", 101}},
         "diligence_index_card_invalid_input"},
        {"count_diligence_index_card_facets_v5", {{"projectId", ""}}, "diligence_index_card_invalid_input"},
    };
    for (const auto& c : refused) {
        auto answer = call(c.command, input(c.fields));
        EXPECT_EQ(answer.error_text(), c.error) << c.command << " " << c.fields.dump();
    }
    // A value of the wrong type is refused before the command runs.
    auto mistyped = call("list_diligence_index_cards_v5", input({{"page", "1"}}));
    ASSERT_TRUE(mistyped.is_error());
    // The prefix belongs to the command's own errors, so its absence shows that decoding refused
    // the text "1" for a number.
    EXPECT_FALSE(mistyped.error_text().starts_with("diligence_index_card_")) << mistyped.error_text();

    // Uses the largest page size and the longest subject allowed. A material type of blanks is no
    // error and means no filter.
    auto page = call("list_diligence_index_cards_v5",
                     input({{"pageSize", 100}, {"subject", std::string(256, 'a')}, {"materialType", "  "}}));
    ASSERT_FALSE(page.is_error()) << page.error_text();
    // Compares the serialized text, so the order of the keys is part of the check.
    EXPECT_EQ(page.json().dump(), R"({"items":[],"total":0,"page":1,"pageSize":100})");
    auto located = call("locate_diligence_index_card_v5", input({{"documentLinkId", "no-such-link"}}));
    ASSERT_FALSE(located.is_error()) << located.error_text();
    // A link without a card is a normal answer with found set to false. Page 1 and a size of 50
    // are what applies when the input names neither.
    EXPECT_EQ(located.json().dump(),
              R"({"documentLinkId":"no-such-link","found":false,"page":1,"pageSize":50,"total":0})");
    auto facets = call("count_diligence_index_card_facets_v5", input(core::Json::object()));
    ASSERT_FALSE(facets.is_error()) << facets.error_text();
    // A project without cards gets zeros and empty lists, not missing keys.
    EXPECT_EQ(facets.json().dump(),
              R"({"total":0,"unreviewedCount":0,"failedCount":0,"partialCount":0,"duplicateCount":0,)"
              R"("skippedCount":0,"subjects":[],"materialTypes":[]})");
}

}  // namespace
// The ids are checked first, then the project, then the material, and the error shows how far a
// request got.
TEST_F(Projects, PreviewRefusesMadeUpIdsOtherCasesAndMaterialsOutsideTheInventory) {
    const fs::path folder = home / "preview";
    fs::create_directories(folder);
    auto project = create("甲公司", folder);
    ASSERT_TRUE(project);
    const std::string id = project->project_id;
    // Put on the same folder by SQL, past the reservation that would refuse it. It exists, but as
    // a litigation case, so the preview must treat it as no project.
    const std::string litigation = litigation_case_on(home / "preview");
    struct Case {
        std::string project, link, error;
    } cases[] = {
        {id, "coverage:abc", "diligence_material_preview_invalid"},
        {id, "unindexed:abc", "diligence_material_preview_invalid"},
        {id, "link ", "diligence_material_preview_invalid"},
        {id + " ", "link", "diligence_material_preview_invalid"},
        {"", "link", "diligence_material_preview_invalid"},
        {litigation, "link", "diligence_project_not_found"},
        {core::new_uuid_v4(), "link", "diligence_project_not_found"},
    };
    // The error message prints both ids, since several rows share the same expected text.
    for (const auto& c : cases) {
        auto answer = call("get_diligence_material_preview_v5",
                           core::Json{{"projectId", c.project}, {"documentLinkId", c.link}});
        EXPECT_EQ(answer.error_text(), c.error) << c.project << " / " << c.link;
    }
    // The prefixes count only at the start: this id goes on to the material
    // lookup, which finds nothing of that link in the project's inventory.
    auto inner = call("get_diligence_material_preview_v5",
                      core::Json{{"projectId", id}, {"documentLinkId", "x-coverage:abc"}});
    // Only the beginning is compared: what matters is that the error comes from the material
    // lookup and no longer from the check of the id.
    EXPECT_TRUE(inner.error_text().starts_with("case_material_access_")) << inner.error_text();
}

// A document can be read as an artifact when it belongs to the project's workspace, has a saved
// version, has text, is not archived and is not the copy of a material.
TEST_F(Projects, ArtifactsAreTheSavedDocumentsOfTheProjectsWorkspace) {
    const fs::path folder = home / "artifacts";
    fs::create_directories(folder);
    auto project = create("甲公司", folder);
    ASSERT_TRUE(project);
    const std::string id = project->project_id;
    // extra fills the two columns kind and archived_at with SQL, so the default leaves both NULL.
    auto document = [&](std::string body, int version, std::string extra = "NULL, NULL") {
        const std::string doc = core::new_uuid_v4();
        db::testing::exec_on(database(), "INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, "
                                         "current_version, current_body, kind, archived_at, created_at, updated_at) "
                                         "VALUES ('" + doc + "', '" + space + "', '" + project->workspace_id +
                                             "', '尽调报告', " + std::to_string(version) + ", '" + body + "', " +
                                             extra + ", '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        return doc;
    };
    auto read = [&](const std::string& project_id, const std::string& item) {
        return call("read_diligence_artifact_v5", core::Json{{"input", {{"projectId", project_id}, {"itemId", item}}}});
    };

    // Blank lines stand around the heading to show that the text is returned as stored and not
    // trimmed.
    const std::string saved = document("\n# 结论\n\n", 2);
    auto answer = read(id, saved);
    ASSERT_FALSE(answer.is_error()) << answer.error_text();
    // A document without a kind is reported as workbench_document; the playbook below keeps the
    // kind it has.
    EXPECT_EQ(answer.json().dump(), core::Json({{"itemId", saved}, {"title", "尽调报告"}, {"markdown", "\n# 结论\n\n"},
                                                {"kind", "workbench_document"}})
                                        .dump());
    const std::string playbook = document("团队做法", 1, "'diligence_playbook', NULL");
    EXPECT_EQ(read(id, playbook).json()["kind"], "diligence_playbook");

    // Each of these four misses one condition: no text but blanks, version 0, an archive time,
    // and, for the last, a row that ties it to a material.
    const std::string blank = document(" \n ", 1);
    const std::string unsaved = document("草稿", 0);
    const std::string archived = document("旧稿", 1, "NULL, '2026-01-02T00:00:00Z'");
    const std::string copy = document("材料副本", 1);
    // The row makes the document the workspace copy of a source view. The document itself would
    // otherwise pass.
    db::testing::exec_unguarded(database(), "material_workspace_documents",
                                "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, "
                                "source_view_id, document_id, source_sha256, created_at, updated_at) VALUES ('" + space + "', '" +
                                    core::new_uuid_v4() + "', '" + core::new_uuid_v4() + "', '" + copy + "', '" +
                                    std::string(64, 'a') + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    for (const auto& item : {blank, unsaved, archived, copy, core::new_uuid_v4()})
        EXPECT_EQ(read(id, item).error_text(), "diligence_artifact_not_found") << item;
    EXPECT_EQ(read(id, saved + " ").error_text(), "diligence_artifact_invalid_input");
    // The document is real but the project is not, and the answer still speaks of the artifact.
    EXPECT_EQ(read(core::new_uuid_v4(), saved).error_text(), "diligence_artifact_not_found");
    // Decoding: a missing or unknown key is refused before anything is read.
    EXPECT_TRUE(call("read_diligence_artifact_v5", core::Json{{"input", {{"projectId", id}}}}).is_error());
    auto extra = call("read_diligence_artifact_v5",
                      core::Json{{"input", {{"projectId", id}, {"itemId", saved}, {"x", 1}}}});
    // The message names the input type, which shows that the unknown key was refused while
    // decoding and not by the command.
    EXPECT_TRUE(extra.error_text().find("ReadDiligenceArtifactInput") != std::string::npos) << extra.error_text();
}

}  // namespace qm::diligence_projects
