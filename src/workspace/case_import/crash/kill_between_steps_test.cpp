// An import killed with SIGKILL between its steps, then the next start: the
// outbox finishes or retries what was committed, nothing half-registered
// remains, and each event and scan exists once. The import runs in a child
// process of this same program (built with the kill points), which dies at
// the point it is told.
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "workspace/case_import/import_seams.h"
#include "workspace/case_import/import_test_support.h"
#include "foundation/db/database.h"

namespace qm::case_import {
namespace {

namespace fs = std::filesystem;

// These variables carry the import's arguments across exec: run_child sets them and the
// initializer below reads them. The database path is also the switch, since a process without it
// carries on as an ordinary test run.
constexpr const char* kDbEnv = "QM_CASE_IMPORT_CRASH_DB";
constexpr const char* kFolderEnv = "QM_CASE_IMPORT_CRASH_FOLDER";
constexpr const char* kSpaceEnv = "QM_CASE_IMPORT_CRASH_SPACE";
constexpr const char* kPrincipalEnv = "QM_CASE_IMPORT_CRASH_PRINCIPAL";

// In the child: import the folder with the stand-in runtime; the kill point
// ends the process before this returns.
[[maybe_unused]] const bool child_ran = [] {
    // This runs during static initialization, before main, so in the child no test is listed or
    // run. The lambda leaves through `_Exit` on every path once the database path is set.
    const char* db_path = std::getenv(kDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    if (!pool) std::_Exit(3);
    auto database = std::make_shared<db::V5Database>(std::move(*pool));
    testing::StandInRuntime runtime;
    const std::string space = std::getenv(kSpaceEnv);
    auto authority =
        std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(&runtime, *database, space));
    CaseImportRegistrationOptions options;
    // The lease is short because the process holding it is about to die. The heartbeat period is a
    // fifth of it, 200 ms against 1000 ms.
    options.lease_ttl = std::chrono::milliseconds(1000);
    options.heartbeat_period = std::chrono::milliseconds(200);
    auto r = register_case_import(database, {runtime.credential_broker(), {}}, space, std::getenv(kPrincipalEnv),
                                  {std::getenv(kFolderEnv), "civil_commercial"}, std::nullopt, authority, options);
    // Codes 0 and 4 both mean that the kill point was not reached. Like 3 for a database that did
    // not open, they are normal exits, so the parent's check for SIGKILL fails on them.
    std::_Exit(r ? 0 : 4);
}();

// Gives each test its own database file, one data space with one principal, and a folder with two
// files, one of them in a subfolder. The database is a file on disk because the child that dies
// and the parent that recovers must open the same one.
class ImportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        paths = db::testing::fresh_layout(dir);
        fs::create_directories(paths.database_path.parent_path());
        fs::copy_file(db::testing::detail::business_template(), paths.database_path);
        auto pool = db::testing::open_test_pool(paths.database_path);
        ASSERT_TRUE(pool) << pool.error().text();
        database = std::make_shared<db::V5Database>(std::move(*pool));
        // The tests call the registration directly and not through the command, so the space and
        // principal that the command would resolve are inserted here. The space goes first because
        // the principal's row refers to it.
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        db::testing::exec_on(*database,
                             "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t +
                                 ");INSERT INTO execution_principals (id, data_space_id, kind, installation_id, "
                                 "created_at) VALUES ('" + principal + "', '" + space + "', 'local_user', '" +
                                 core::new_uuid_v4() + "', " + t + ")");
        folder = home.path() / "王五合同纠纷";
        qm::testing::write_file(folder / "一审" / "起诉状.txt", "原告诉称被告未按合同约定付款，请求判令支付货款。");
        qm::testing::write_file(folder / "证据清单.csv", "序号,名称\n1,合同\n2,发票\n");
    }

    // Runs the import in a child that dies at `point`; the child's status.
    int run_child(const char* point) {
        // The child replaces itself with exec at once, so it opens the database afresh instead of
        // using SQLite connections copied by fork, which must not be carried into a child process.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kDbEnv, paths.database_path.c_str(), 1);
            ::setenv(kFolderEnv, folder.c_str(), 1);
            ::setenv(kSpaceEnv, space.c_str(), 1);
            ::setenv(kPrincipalEnv, principal.c_str(), 1);
            ::setenv("QM_CASE_IMPORT_KILL_AT", point, 1);
            ::execl("/proc/self/exe", "kill-between-steps", "--gtest_list_tests", static_cast<char*>(nullptr));
            // Reached only if exec fails. `_Exit` keeps the forked copy from running the parent's
            // exit handlers or flushing its buffered output a second time.
            std::_Exit(5);
        }
        // The starting value 0 reads as a normal exit, so a wait that fails cannot pass for a
        // death by SIGKILL.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // This is the raw wait status, not an exit code; the caller must take it apart with
        // WIFSIGNALED and WTERMSIG.
        return status;
    }

    // Expects a query that yields a row, as `count(*)` does even when nothing matches: no matches
    // read as 0, while a missing row is reported as a failure with its SQL.
    int64_t count(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(sql);
        EXPECT_TRUE(st && st->step().value_or(false)) << sql;
        return st->column_int64(0);
    }

    qm::testing::TempDir dir, home;
    base::V5Paths paths;
    std::shared_ptr<db::V5Database> database;
    std::string space, principal;
    fs::path folder;
};

// The parameter is the name of a kill point, handed to the child unchanged through the
// environment.
class KillBetweenStepsTest : public ImportFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(KillBetweenStepsTest, TheNextStartLeavesOneCaseOneSealedScanAndOneEventPerKey) {
    const int status = run_child(GetParam());
    // A point that the import never reaches lets the child exit normally. This check then fails,
    // so the test cannot pass without a crash having happened.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The next start: the outbox worker drains with a clock past every lease.
    auto runtime = std::make_shared<testing::StandInRuntime>();
    auto registry = std::make_shared<AnalysisRuntimeRegistry>();
    registry->set(runtime);
    // The child's lease lasts one second of real time, so for a clock two hours ahead it has long
    // run out and the worker can take over the claimed event.
    core::ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(2));
    CaseImportDispatchContext context;
    context.database = database;
    context.durable_authority_resolver = make_durable_authority_resolver(database, registry);
    context.initial_analysis_handoff = hand_off_initial_analysis;
    CaseImportOutboxWorkerOptions options;
    options.lease_ttl = std::chrono::milliseconds(1000);
    options.heartbeat_period = std::chrono::milliseconds(200);
    options.clock = &clock;
    CaseImportOutboxWorker worker(context, options);
    // Dispatching the scan enqueues two further events, so one pass need not be enough. The hour
    // between passes moves the clock on in case a retry was put off.
    for (int pass = 0; pass < 4; ++pass) {
        (void)worker.drain_once();
        clock.advance(std::chrono::hours(1));
    }

    // The kill point's name is not mapped to an expected count. The database itself tells on which
    // side of the registration's commit the child died, and each side has its own checks.
    const int64_t cases = count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'");
    if (cases == 0) {
        // Killed before the commit: nothing of the registration is left.
        for (const char* table : {"material_roots", "workbench_workspaces", "material_inventory_scans", "case_workflow_outbox"})
            EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE data_space_id = '" + space + "'"), 0)
                << table;
    } else {
        ASSERT_EQ(cases, 1);
        EXPECT_EQ(count("SELECT count(*) FROM material_roots WHERE data_space_id = '" + space + "'"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE data_space_id = '" + space + "'"), 1);
        EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE data_space_id = '" + space + "'"), 1);
        // A replay has to finish the scan that was registered, under its own id, and not start a
        // second generation.
        EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE data_space_id = '" + space +
                        "' AND scan_generation = 1 AND state = 'complete'"),
                  1);
        // The three are the scan request from the registration and the two events that
        // dispatch_scan enqueues, the inventory update and the analysis request. Three distinct
        // keys over three rows mean that no replay added a duplicate.
        EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox WHERE data_space_id = '" + space + "'"), 3);
        EXPECT_EQ(count("SELECT count(DISTINCT idempotency_key) FROM case_workflow_outbox WHERE data_space_id = '" +
                        space + "'"),
                  3);
        EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox WHERE data_space_id = '" + space +
                        "' AND state != 'dispatched'"),
                  0);
        // No analysis worker runs in this test, so the job made by the hand-off stays queued and
        // can be counted.
        EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE data_space_id = '" + space + "' AND state = 'queued'"), 1);
    }

    // Importing the folder once more answers one case, whichever state it was in.
    auto authority = std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(runtime.get(), *database, space));
    auto again = register_case_import(database, {runtime->credential_broker(), {}}, space, principal,
                                      {folder.string(), "civil_commercial"}, std::nullopt, authority);
    ASSERT_TRUE(again) << again.error().code();
    // With no case left, this call registers the folder anew and `existing` is false; after a
    // later kill it finds the committed case and `existing` is true.
    EXPECT_EQ(again->existing, cases == 1);
    EXPECT_EQ(again->scan_completeness, "complete");
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'"), 1);
}

// The program's own outbox worker takes the scan's event between the
// registration's commit and the import's own claim, and is still scanning
// when the import's claim finds nothing to do: the answer waits for that
// worker's seal instead of reporting the scan failed.
TEST_F(ImportFixture, AScanTakenByTheProgramsOwnWorkerIsAwaited) {
    auto runtime = std::make_shared<testing::StandInRuntime>();
    auto registry = std::make_shared<AnalysisRuntimeRegistry>();
    registry->set(runtime);
    CaseImportDispatchContext context;
    context.database = database;
    context.durable_authority_resolver = make_durable_authority_resolver(database, registry);
    context.initial_analysis_handoff = hand_off_initial_analysis;
    CaseImportOutboxWorkerOptions worker_options;
    // If the lease ran out while the hook holds the worker, the import's own claim could take the
    // event and the race would not arise; hence 30 seconds here and not one.
    worker_options.lease_ttl = std::chrono::seconds(30);
    worker_options.heartbeat_period = std::chrono::milliseconds(200);
    CaseImportOutboxWorker worker(context, worker_options);

    // Both sides run the same dispatch code and pass the same points on their own threads, so the
    // hook tells them apart by thread id.
    const auto import_thread = std::this_thread::get_id();
    std::mutex m;
    std::condition_variable cv;
    // All three flags are read and written under `m` while the threads run. `stuck` records a wait
    // that timed out, so a missed step fails the test instead of hanging it.
    bool scanning = false, claim_returned = false, stuck = false;
    std::thread program_worker;
    // The hook forces one order: the import commits and waits, the worker starts the scan and
    // waits, the import's claim comes back empty, and then the worker goes on to seal.
    seams::set_hook([&](std::string_view point) {
        std::unique_lock lock(m);
        if (point == "after_commit" && std::this_thread::get_id() == import_thread) {
            // The lock is still held here, so the worker's first hook call blocks until the wait
            // below releases it. Its notification therefore cannot come before the import is
            // waiting.
            program_worker = std::thread([&] { (void)worker.drain_once(); });
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return scanning; })) stuck = true;
        } else if (point == "scan_dispatch_start" && std::this_thread::get_id() != import_thread && !scanning) {
            scanning = true;
            cv.notify_all();
            // Holding the worker here keeps the scan unsealed until the import has passed its
            // first dispatch, which is the moment the test is about.
            if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return claim_returned; })) stuck = true;
        } else if (point == "after_first_dispatch" && std::this_thread::get_id() == import_thread) {
            claim_returned = true;
            cv.notify_all();
        }
    });
    auto authority = std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(runtime.get(), *database, space));
    CaseImportRegistrationOptions options;
    options.lease_ttl = std::chrono::seconds(30);
    options.heartbeat_period = std::chrono::milliseconds(200);
    auto r = register_case_import(database, {runtime->credential_broker(), {}}, space, principal,
                                  {folder.string(), "civil_commercial"}, std::nullopt, authority, options);
    seams::set_hook({});
    // The join comes before the assertions because a failed ASSERT returns at once: destroying a
    // joinable thread ends the program, and the worker may still be using the mutex and flags of
    // this function.
    if (program_worker.joinable()) program_worker.join();
    ASSERT_FALSE(stuck) << "the program's worker never took the event";
    ASSERT_TRUE(scanning);
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(r->scan_completeness, "complete");
    for (const std::string& code : r->warning_codes) EXPECT_NE(code, "inventory_scan_not_sealed");
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE data_space_id = '" + space +
                    "' AND state = 'complete'"),
              1);
}

// The analysis of a small folder can end before the import reads its job
// back: a job that already succeeded was handed over ("queued"), one that
// ended otherwise reports "failed".
TEST_F(ImportFixture, AJobThatEndedBeforeTheAnswerIsRead) {
    // Each pair is the state forced on the job and the hand-off status the import must then
    // answer. A running job counts as handed over too.
    const std::pair<const char*, const char*> cases[] = {
        {"succeeded", "queued"}, {"running", "queued"}, {"partial", "failed"}, {"cancelled", "failed"}};
    // The job's own guards allow these states only through the worker's
    // roads; this test sets them directly.
    std::vector<std::string> guards;
    {
        // The names are collected first and dropped after this block, so the schema does not
        // change under the open query on sqlite_master.
        auto conn = database->acquire();
        auto st = conn.value()->prepare_uncached(
            "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'analysis_jobs'");
        while (st && st->step().value_or(false)) guards.push_back(st->column_text(0));
    }
    // The triggers go only from this test's own copy of the database.
    for (const std::string& g : guards) db::testing::exec_on(*database, "DROP TRIGGER \"" + g + "\"");
    for (const auto& [state, expected] : cases) {
        SCOPED_TRACE(state);
        // Each state needs its own folder; importing the same one again would answer the existing
        // case.
        const fs::path own = home.path() / ("案件-" + std::string(state));
        qm::testing::write_file(own / "起诉状.txt", "原告诉称被告未按合同约定付款，请求判令支付货款。");
        testing::StandInRuntime runtime;
        // The state is copied into a `std::string` because the SQL below is joined with `+`, which
        // does not work between two C strings.
        seams::set_hook([&, state = std::string(state)](std::string_view point) {
            // The update has no WHERE clause, so it also changes the jobs of earlier rounds. That
            // does no harm to the result, because each round checks only its own answer.
            if (point == "after_handoff")
                db::testing::exec_on(*database, "UPDATE analysis_jobs SET state = '" + state + "', phase = " +
                                                    (state == "running" ? "'analyzing', active_worker_id = 'w', terminal_at = NULL"
                                                                       : "NULL, active_worker_id = NULL, terminal_at = updated_at"));
        });
        auto authority = std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(&runtime, *database, space));
        auto r = register_case_import(database, {runtime.credential_broker(), {}}, space, principal,
                                      {own.string(), "civil_commercial"}, std::nullopt, authority, {});
        // Cleared before the assertions, so that a failure does not leave this hook installed for
        // the next test.
        seams::set_hook({});
        ASSERT_TRUE(r) << r.error().code();
        EXPECT_EQ(r->analysis_handoff_status, expected);
        // A job that ended badly shows in the status alone and adds no warning.
        EXPECT_TRUE(r->warning_codes.empty()) << ::testing::PrintToString(r->warning_codes);
    }
}

// At "after_seal_commit" the seal and its follow-up events are committed but dispatch_scan has not
// returned. The replayed event then finds the scan complete and returns without sealing again.
INSTANTIATE_TEST_SUITE_P(Points, KillBetweenStepsTest,
                         ::testing::Values("after_create_case", "before_commit", "after_commit", "after_seal_commit",
                                           "after_first_dispatch", "after_handoff"));

}  // namespace
}  // namespace qm::case_import
