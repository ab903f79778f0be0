// The slow-line job kit shared by hearing assistance and client
// consultation: a durable job row per slot whose new input, while it runs,
// is parked in `queued_*` columns; the claim under the worker's id, the
// settlement (close, or promote the parked input), the recovery of jobs an
// earlier process left running, and the worker loop that drives them. Each
// subsystem keeps its own table (described by `SlowJobTable`) and texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/sync.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::live_assist {

// The shape of one subsystem's job table. Every column of `input_columns`
// has its parked twin named "queued_" + column; a parked request is a
// non-NULL `queued_input_signature`.
struct SlowJobTable {
    std::string table;                       // "consultation_slow_line_jobs"
    std::string owner_column;                // what change announcements name: "consultation_id", "case_id"
    std::vector<std::string> input_columns;  // {"trigger", "input_signature", "frozen_relationship"}
    std::vector<std::string> run_columns;    // {"run_id", "session_id", "conversation_id"}
    std::vector<std::string> cleared_on_close;  // set NULL when a job succeeds or fails ({"not_before"})
};

// The failures of the kit's steps; each subsystem shows its own texts.
struct SlowJobStoreError {
    enum class Kind { InvalidInput, NotFound, StateChanged, CorruptState, Persistence };
    Kind kind = Kind::Persistence;
    std::optional<db::DbError> cause;
    static SlowJobStoreError of(Kind k) { return {k, std::nullopt}; }
    static SlowJobStoreError db(db::DbError e) { return {Kind::Persistence, std::move(e)}; }
};
template <class T>
using SlowJobResult = std::expected<T, SlowJobStoreError>;

// 1 to 64 characters of a-z, 0-9 and "_" (the tables' CHECK on error_code).
bool is_slow_job_error_code(std::string_view code);
// A run's own code when it has that form, otherwise "execution_failed".
std::string slow_job_settlement_code(std::string_view run_code);
// The worker id trimmed; none when it is empty, longer than 128 characters
// or holds a control character.
std::optional<std::string> checked_slow_job_worker_id(std::string_view worker_id);
// `prefix` + a new UUID v4 ("consultation-slow:…", "hearing-slow:…").
std::string new_slow_job_worker_id(std::string_view prefix);

inline constexpr std::string_view kRestartInterrupted = "worker_restart_interrupted";
inline constexpr std::string_view kRestartRetryExhausted = "worker_restart_retry_exhausted";

// Repairs every 'running' job in one transaction: a parked request becomes
// the queued input (recovery count 0); otherwise a first interruption is
// queued again with "worker_restart_interrupted" (count 1) and a second
// fails with "worker_restart_retry_exhausted". The owners of the repaired
// rows, in the order read, for the change announcements after the commit.
SlowJobResult<std::vector<std::string>> recover_interrupted_slow_jobs(db::Pool& pool, const SlowJobTable& table,
                                                                      std::string_view now);

// Picks the job to claim inside the claim's transaction (its own order and
// filters), reading what it needs of the row; none when nothing is queued.
using SlowJobPick =
    std::function<SlowJobResult<std::optional<std::string>>(db::Connection& txn, std::string_view now)>;

// Claims the picked job for `worker_id`: 'running', the worker's id,
// attempt_count + 1, error_code NULL, started_at now, finished_at NULL;
// `StateChanged` unless exactly that queued row changed. The job id, or none.
SlowJobResult<std::optional<std::string>> claim_next_slow_job(db::Pool& pool, const SlowJobTable& table,
                                                              std::string_view worker_id, const SlowJobPick& pick);

// How a run ends when no request is parked behind it.
struct SlowJobClose {
    bool succeeded = false;
    std::optional<std::string> error_code;  // must pass is_slow_job_error_code when set
    std::int64_t tool_call_count = 0;
    // Values for `run_columns`, in order; none leaves what the run recorded.
    std::optional<std::vector<std::optional<std::string>>> run_values;
};
enum class SlowJobSettled { Closed, Promoted };

// Inside the caller's open transaction: a request parked on the job (still
// running under `worker_id`) is promoted to the queued input whatever the
// outcome; otherwise the job closes as `close` says. `StateChanged` when the
// job is no longer running under this worker.
SlowJobResult<SlowJobSettled> settle_slow_job_in(db::Connection& txn, const SlowJobTable& table,
                                                 std::string_view job_id, std::string_view worker_id,
                                                 const SlowJobClose& close, std::string_view now);
// The same in a transaction of its own.
SlowJobResult<SlowJobSettled> settle_slow_job(db::Pool& pool, const SlowJobTable& table, std::string_view job_id,
                                              std::string_view worker_id, const SlowJobClose& close);

// True when a request is parked on the job while it runs under `worker_id`;
// `StateChanged` when it no longer does.
SlowJobResult<bool> slow_job_has_parked_request(db::Connection& txn, const SlowJobTable& table,
                                                std::string_view job_id, std::string_view worker_id);

// The background loop of one slow line: recovery once, then cycles; after
// a cycle that handled a job the next starts at once, otherwise it waits for
// `idle_wait` or a wake-up (one pending wake-up is kept). Cycles never
// overlap. It runs on a thread of its own until the process ends (or, for
// tests, until stopped).
class SlowLineLoop {
public:
    using Recover = std::function<void()>;
    // True when a job was claimed and closed; false or an error otherwise.
    using Cycle = std::function<bool()>;

    SlowLineLoop(std::string thread_name, Recover recover, Cycle cycle,
                 std::chrono::milliseconds idle_wait = std::chrono::seconds(15));
    ~SlowLineLoop();
    SlowLineLoop(const SlowLineLoop&) = delete;
    SlowLineLoop& operator=(const SlowLineLoop&) = delete;

    void start();
    void wake();
    // One cycle under the cycle lock (the loop's own cycles use it too).
    bool run_cycle();
    // Ends the loop and waits for it (tests; the program never stops it).
    void stop();

private:
    void loop();

    std::string thread_name_;
    Recover recover_;
    Cycle cycle_;
    std::chrono::milliseconds idle_wait_;
    core::WakeSignal wake_;
    core::CancelToken stop_;
    std::mutex cycle_lock_;
    core::NamedThread thread_;
    std::mutex start_mu_;
};

}  // namespace qm::live_assist
