/*
 * Checks cancel_analysis_jobs_on_shutdown against a scripted job port, with no database, worker or
 * real waiting. FakeJobs hands out prepared listings in turn and records the calls it gets, while
 * CountingClock records the sleeps, so a test can compare the exact order of calls, log lines and
 * waits. CategoryRun supplies the env that ties the clock and the log sink together.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "case/analysis_jobs/job_shutdown.h"
#include "app/window/shutdown_coordinator.h"

namespace qm::window {
namespace {

using analysis_jobs::RunningAnalysisJob;

// Sleeps only count; the listings the test queues decide when jobs settle.
class CountingClock final : public ShutdownClock {
public:
    std::chrono::steady_clock::time_point now() override { return {}; }
    void sleep_for(std::chrono::milliseconds d) override { slept.push_back(d); }
    std::vector<std::chrono::milliseconds> slept;
};

class FakeJobs final : public analysis_jobs::AnalysisJobShutdownPort {
public:
    // Needs at least one entry before the first call, since front() on an empty deque is
    // undefined. The last entry stays and is returned again, so a polling loop may ask more often
    // than the script is long.
    std::deque<std::expected<std::vector<RunningAnalysisJob>, std::string>> listings;
    std::vector<std::string> refuse;  // job ids whose request fails
    std::vector<std::string> calls;

    std::expected<std::vector<RunningAnalysisJob>, std::string> list_running_analysis_jobs() override {
        calls.push_back("list");
        auto next = listings.front();
        if (listings.size() > 1) listings.pop_front();
        return next;
    }
    std::expected<void, std::string> request_analysis_job_cancel(const RunningAnalysisJob& job) override {
        calls.push_back("cancel " + job.job_id + "@" + std::to_string(job.task_revision));
        // The call is recorded before the refusal is decided, so a refused job still shows up in
        // `calls`.
        if (std::find(refuse.begin(), refuse.end(), job.job_id) != refuse.end()) {
            return std::unexpected(std::string("terminal task cannot transition"));
        }
        return {};
    }
    void wake_analysis_worker() override { calls.push_back("wake"); }
};

struct CategoryRun {
    CountingClock clock;
    std::vector<std::string> lines;
    // The log hook captures `this` and the env points at `clock`, so the run must stay in place
    // and outlive the env.
    ShutdownCategoryEnv env() {
        ShutdownCategoryEnv e;
        e.clock = &clock;
        e.log = [this](std::string line) { lines.push_back(std::move(line)); };
        return e;
    }
};

const RunningAnalysisJob kJobA{"ds", "job-a", 3};
const RunningAnalysisJob kJobB{"ds", "job-b", 5};
const RunningAnalysisJob kJobC{"ds", "job-c", 1};

TEST(AnalysisJobsShutdownCategory, EveryJobIsAskedInListOrderAndTheCategoryWaitsUntilTheyLeaveRunning) {
    FakeJobs jobs;
    jobs.refuse = {"job-a"};
    // A refused job still runs for a while; a job that starts meanwhile is
    // not waited for.
    jobs.listings = {std::vector{kJobA, kJobB}, std::vector{kJobA, kJobC}, std::vector{kJobC}};
    CategoryRun run;
    // The first listing fixes the awaited set as job-a and job-b. The second still holds job-a,
    // which costs one 50 ms sleep; the third holds only job-c, which is not in the set, so the
    // category settles with count=2.
    ASSERT_TRUE(cancel_analysis_jobs_on_shutdown(&jobs, run.env()));
    EXPECT_EQ(jobs.calls,
              (std::vector<std::string>{"list", "cancel job-a@3", "cancel job-b@5", "wake", "list", "list"}));
    EXPECT_EQ(run.lines, (std::vector<std::string>{"[lifecycle] analysis jobs status=cancelling count=2",
                                                   "[lifecycle] analysis jobs status=cancel_request_failed",
                                                   "[lifecycle] analysis jobs status=settled count=2"}));
    EXPECT_EQ(run.clock.slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)}));
}

TEST(AnalysisJobsShutdownCategory, NothingRunningNoDatabaseAndFailedListings) {
    CategoryRun idle;
    FakeJobs none;
    none.listings = {std::vector<RunningAnalysisJob>{}};
    ASSERT_TRUE(cancel_analysis_jobs_on_shutdown(&none, idle.env()));
    EXPECT_EQ(idle.lines, (std::vector<std::string>{"[lifecycle] analysis jobs status=not_running"}));
    EXPECT_EQ(none.calls, (std::vector<std::string>{"list"}));

    // Before the setup registered the database there is nothing to stop.
    CategoryRun early;
    EXPECT_TRUE(cancel_analysis_jobs_on_shutdown(nullptr, early.env()));
    EXPECT_TRUE(early.lines.empty());

    const std::string failed = "active_analysis_job_query_failed";
    FakeJobs broken;
    broken.listings = {std::unexpected(failed)};
    CategoryRun first;
    EXPECT_EQ(cancel_analysis_jobs_on_shutdown(&broken, first.env()).error(), failed);
    EXPECT_TRUE(first.lines.empty());

    FakeJobs broken_later;
    // The first listing succeeds and the one inside the wait loop fails, so the error comes back
    // after the cancel request and the wake-up have gone out.
    broken_later.listings = {std::vector{kJobA}, std::unexpected(failed)};
    CategoryRun later;
    EXPECT_EQ(cancel_analysis_jobs_on_shutdown(&broken_later, later.env()).error(), failed);
}

}  // namespace
}  // namespace qm::window
