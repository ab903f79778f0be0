/*
 * Checks that a prep-pack job survives one death of its worker process and is given up after the
 * second. The test forks and executes its own binary again with the database path in an
 * environment variable; a static initializer in the new process sees the variable, claims the
 * queued job and kills itself inside the runner. The parent then runs recovery on the same
 * database file and reads the row.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/db/db_test_support.h"
#include "desks/hearing/hearing_test_support.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/slow_line_worker.h"

namespace qm::hearing {
namespace {

constexpr const char* kKillDbEnv = "QM_HEARING_SLOW_KILL_DB";

// In the child: the worker claims the prep-pack job and the process is
// killed while the job runs.
[[maybe_unused]] const bool kill_child_ran = [] {
    // An ordinary test start has no such variable and must leave at once; with it, the process
    // ends inside this initializer and no test runs.
    const char* db_path = std::getenv(kKillDbEnv);
    if (!db_path) return false;
    auto pool = db::testing::open_test_pool(db_path);
    if (!pool) std::_Exit(3);
    auto database = std::make_shared<db::V5Database>(std::move(*pool));
    HearingSlowLineWorker worker(database, [](const ClaimedHearingSlowJob&) -> HearingSlowRunResult {
        ::raise(SIGKILL);
        return {};
    });
    worker.run_once();
    // Reached when no job was claimed, so the parent's SIGKILL assertion fails and prints the wait
    // status.
    std::_Exit(4);
}();

class SlowLineKill : public testing::HearingFixture {
protected:
    // A worker process that dies in the middle of the run.
    void killed_run() {
        // The child gets the file's path, not the connection: an SQLite connection must not be
        // carried across a fork.
        const std::string db_path = text("SELECT file FROM pragma_database_list WHERE name = 'main'");
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kKillDbEnv, db_path.c_str(), 1);
            ::execl("/proc/self/exe", "hearing-slow-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
            std::_Exit(6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
};

TEST_F(SlowLineKill, AKilledPrepPackRunIsRequeuedOnceThenGivenUp) {
    const std::string case_id = add_case();
    ok("start_hearing_prep_pack", {{"input", {{"caseId", case_id}, {"ourSide", "defendant"}}}});
    killed_run();
    EXPECT_EQ(text("SELECT state FROM hearing_slow_jobs"), "running");
    // Without a runner this worker claims nothing, so the changes seen below come from recover()
    // alone.
    HearingSlowLineWorker restarted(db_, nullptr);
    restarted.recover();
    EXPECT_EQ(text("SELECT state || ':' || error_code FROM hearing_slow_jobs"), "queued:worker_restart_interrupted");
    EXPECT_EQ(ok("get_hearing_prep_pack_status", {{"caseId", case_id}})["state"], "generating");
    killed_run();
    restarted.recover();
    EXPECT_EQ(text("SELECT state || ':' || error_code FROM hearing_slow_jobs"), "failed:worker_restart_retry_exhausted");
    const auto status = ok("get_hearing_prep_pack_status", {{"caseId", case_id}});
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["errorMessage"], "上一次生成反复中断，已停止。请点重试。");
}

}  // namespace
}  // namespace qm::hearing
