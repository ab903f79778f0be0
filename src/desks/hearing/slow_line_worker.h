// The hearing slow-line worker, one per process: it repairs the jobs an
// earlier process left running, then claims one due job at a time (evidence
// answers first, then rebuttals, debate cards and prep packs), hands it to
// the job runner and settles it; it waits 15 seconds or for a wake-up from
// the scheduling commands.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/db/database.h"
#include "desks/hearing/records.h"
#include "models/live_assist/slow_jobs.h"

namespace qm::hearing {

// The hearing table as the slow-line kit sees it.
const live_assist::SlowJobTable& hearing_slow_job_table();

// The claimed job the runner receives.
struct ClaimedHearingSlowJob {
    std::string id, data_space_id, case_id, slot_key;
    HearingSlowJobKind kind = HearingSlowJobKind::prep_pack;
    core::Json payload;
};

// How a run ended: a code of the failure, or success with the count of
// verified material reads and the tool calls made, and the write of its
// result, made in the settlement's transaction while the job is still this
// worker's (false: the write failed and nothing is kept).
struct HearingSlowRunResult {
    std::optional<std::string> error_code;
    std::int64_t material_reads = 0, tool_calls = 0;
    std::function<bool(db::Connection& txn)> write_back;
    // Called once the result is committed (a debate card asks for the next
    // one when turns came in meanwhile).
    std::function<void()> after_settled;
};
// Runs one job to its end.
using HearingSlowJobRunner = std::function<HearingSlowRunResult(const ClaimedHearingSlowJob&)>;

// The runner while the slow line's agent runs are not connected to the
// runtime: every claimed job ends "runtime_unavailable", so the lawyer sees
// why nothing was generated instead of a job that waits for ever.
HearingSlowJobRunner unconnected_hearing_slow_job_runner();

class HearingSlowLineWorker {
public:
    // Without a runner the worker repairs interrupted jobs and claims none.
    HearingSlowLineWorker(std::shared_ptr<db::V5Database> database, HearingSlowJobRunner runner);
    HearingSlowLineWorker(const HearingSlowLineWorker&) = delete;
    HearingSlowLineWorker& operator=(const HearingSlowLineWorker&) = delete;

    const std::string& worker_id() const { return worker_id_; }
    void start();
    void wake();
    // One claim and run (tests drive the worker with it); true when a job ran.
    bool run_once();
    void recover();
    // Where tests make the second read of a claimed job fail: the error text
    // that read answers instead, none to read as usual. Unset in the program.
    std::function<std::optional<std::string>()> reread_fault;

private:
    std::expected<void, std::string> settle(const std::string& job_id, const live_assist::SlowJobClose& close,
                                            const std::function<bool(db::Connection&)>& write_back);

    std::shared_ptr<db::V5Database> database_;
    HearingSlowJobRunner runner_;
    std::string worker_id_;
    std::unique_ptr<live_assist::SlowLineLoop> loop_;
};

}  // namespace qm::hearing
