/*
 * Moves slow jobs through the states queued, running, succeeded and failed, in whichever table a
 * `SlowJobTable` describes, and runs the thread that works on them. A claim stamps a queued row
 * with a worker id; settlement then needs that same id to close the row or to promote the request
 * parked in its `queued_` columns. Recovery puts right the rows a stopped process left running.
 * `SlowLineLoop` knows nothing of the tables: it calls the recovery callback once, then the cycle
 * callback until it is stopped.
 */
#include "models/live_assist/slow_jobs.h"

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::live_assist {

namespace {

using Kind = SlowJobStoreError::Kind;

std::unexpected<SlowJobStoreError> fail(Kind k) { return std::unexpected(SlowJobStoreError::of(k)); }
std::unexpected<SlowJobStoreError> fail(db::DbError e) { return std::unexpected(SlowJobStoreError::db(std::move(e))); }

// Quotes a name for SQL, which matters for a column called `trigger`, an SQL keyword. The name
// itself must hold no double quote.
std::string q(std::string_view column) { return "\"" + std::string(column) + "\""; }

// "a = NULL, b = NULL" for the columns given.
std::string nulls(const std::vector<std::string>& columns) {
    std::string out;
    // The last entry ends in a comma too, so the caller must add another assignment after it or
    // cut the comma off.
    for (const auto& c : columns) out += q(c) + " = NULL, ";
    return out;
}

std::string queued_nulls(const SlowJobTable& t) {
    std::string out;
    for (const auto& c : t.input_columns) out += q("queued_" + c) + " = NULL, ";
    return out;
}

// The promotion of a parked request into the job's own columns.
std::string promote_sql(const SlowJobTable& t) {
    // The right-hand sides of an UPDATE read the row as it was before, so the `queued_` values can
    // be copied and set to NULL in one statement.
    std::string sql = "UPDATE " + q(t.table) + " SET state = 'queued', ";
    for (const auto& c : t.input_columns) sql += q(c) + " = " + q("queued_" + c) + ", ";
    sql += queued_nulls(t) + nulls(t.run_columns) +
           "active_worker_id = NULL, recovery_count = 0, tool_call_count = 0, error_code = NULL, started_at = NULL, "
           "finished_at = NULL, updated_at = ?3 WHERE id = ?1 AND state = 'running' AND active_worker_id = ?2";
    return sql;
}

}  // namespace

bool is_slow_job_error_code(std::string_view code) {
    if (code.empty() || code.size() > 64) return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

std::string slow_job_settlement_code(std::string_view run_code) {
    return is_slow_job_error_code(run_code) ? std::string(run_code) : std::string("execution_failed");
}

// The limit of 128 counts Unicode scalars, not bytes, and control characters are refused. The
// trimmed id is what a claim stores, and settlement compares its argument untrimmed, so a worker
// called " w1 " must settle as "w1".
std::optional<std::string> checked_slow_job_worker_id(std::string_view worker_id) {
    const std::string_view id = core::trim_unicode_whitespace(worker_id);
    if (id.empty() || core::count_scalars(id) > 128) return std::nullopt;
    for (auto step : core::Utf8Scalars(id))
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) return std::nullopt;
    return std::string(id);
}

std::string new_slow_job_worker_id(std::string_view prefix) { return std::string(prefix) + core::new_uuid_v4(); }

// Treats all running rows as interrupted, whoever their worker is, so it must run before a worker
// of this process claims a job. The result has one entry per job: an owner with two running jobs
// appears twice.
SlowJobResult<std::vector<std::string>> recover_interrupted_slow_jobs(db::Pool& pool, const SlowJobTable& t,
                                                                      std::string_view now) {
    // The write lock is taken before the read, so the rows listed are the same rows that the
    // UPDATE changes.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(txn.error());
    std::vector<std::string> owners;
    {
        auto stmt = (*txn)->query("SELECT " + q(t.owner_column) + " FROM " + q(t.table) + " WHERE state = 'running'");
        if (!stmt) return fail(stmt.error());
        while (true) {
            auto row = stmt->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            auto owner = stmt->get<std::string>(0);
            if (!owner) return fail(owner.error());
            owners.push_back(std::move(*owner));
        }
    }
    constexpr std::string_view parked = "queued_input_signature IS NOT NULL";
    std::string sql = "UPDATE " + q(t.table) + " SET ";
    // Three cases, judged on the old row: a parked request is queued with count 0; without one,
    // count 0 is queued again with count 1; a higher count fails. So a request survives one
    // restart and fails at the second. The CASE conditions in the other assignments must stay in
    // step with this one.
    sql += "state = CASE WHEN " + std::string(parked) + " OR recovery_count = 0 THEN 'queued' ELSE 'failed' END, ";
    for (const auto& c : t.input_columns)
        sql += q(c) + " = CASE WHEN " + std::string(parked) + " THEN " + q("queued_" + c) + " ELSE " + q(c) + " END, ";
    sql += "error_code = CASE WHEN " + std::string(parked) + " THEN NULL WHEN recovery_count = 0 THEN '" +
           std::string(kRestartInterrupted) + "' ELSE '" + std::string(kRestartRetryExhausted) + "' END, ";
    sql += "finished_at = CASE WHEN " + std::string(parked) + " OR recovery_count = 0 THEN NULL ELSE ?1 END, ";
    sql += "recovery_count = CASE WHEN " + std::string(parked) + " THEN 0 ELSE 1 END, ";
    sql += queued_nulls(t) + nulls(t.run_columns) +
           "active_worker_id = NULL, started_at = NULL, updated_at = ?1 WHERE state = 'running'";
    auto changed = (*txn)->execute(sql, now);
    if (!changed) return fail(changed.error());
    // A different count means the list of owners does not match what was changed, so the function
    // leaves before the commit.
    if (*changed != static_cast<std::int64_t>(owners.size())) return fail(Kind::CorruptState);
    if (auto done = txn->commit(); !done) return fail(done.error());
    return owners;
}

SlowJobResult<std::optional<std::string>> claim_next_slow_job(db::Pool& pool, const SlowJobTable& t,
                                                              std::string_view worker_id, const SlowJobPick& pick) {
    const auto worker = checked_slow_job_worker_id(worker_id);
    if (!worker) return fail(Kind::InvalidInput);
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(txn.error());
    const std::string now = core::now_rfc3339();
    // The picker runs inside the write transaction, so the row it chooses cannot be taken by
    // another claim before the UPDATE below.
    auto picked = pick(txn->conn(), now);
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return std::optional<std::string>();
    auto changed = (*txn)->execute("UPDATE " + q(t.table) +
                                       " SET state = 'running', active_worker_id = ?1, attempt_count = attempt_count "
                                       "+ 1, error_code = NULL, started_at = ?2, finished_at = NULL, updated_at = ?2 "
                                       "WHERE id = ?3 AND state = 'queued'",
                                   *worker, now, **picked);
    if (!changed) return fail(changed.error());
    // No row was changed: the picked id does not exist or is no longer queued.
    if (*changed != 1) return fail(Kind::StateChanged);
    if (auto done = txn->commit(); !done) return fail(done.error());
    return picked;
}

SlowJobResult<bool> slow_job_has_parked_request(db::Connection& txn, const SlowJobTable& t, std::string_view job_id,
                                                std::string_view worker_id) {
    auto stmt = txn.query("SELECT queued_input_signature FROM " + q(t.table) +
                              " WHERE id = ?1 AND state = 'running' AND active_worker_id = ?2",
                          job_id, worker_id);
    if (!stmt) return fail(stmt.error());
    auto row = stmt->step();
    if (!row) return fail(row.error());
    // No row means the job is not running under this worker, which is an error; `false` is kept
    // for a job that is held but has nothing parked.
    if (!*row) return fail(Kind::StateChanged);
    auto sig = stmt->get<std::optional<std::string>>(0);
    if (!sig) return fail(sig.error());
    return sig->has_value();
}

// Works in the caller's transaction and does not commit, so the caller can store its own results
// together with the settlement. On an error the caller must not commit.
SlowJobResult<SlowJobSettled> settle_slow_job_in(db::Connection& txn, const SlowJobTable& t, std::string_view job_id,
                                                 std::string_view worker_id, const SlowJobClose& close,
                                                 std::string_view now) {
    if (close.error_code && !is_slow_job_error_code(*close.error_code)) return fail(Kind::InvalidInput);
    const bool parked = QM_TRY(slow_job_has_parked_request(txn, t, job_id, worker_id));
    db::DbResult<std::int64_t> changed = 0;
    if (parked) {
        // Nothing of `close` is written here: its outcome belongs to a request that the parked one
        // replaces.
        changed = txn.execute(promote_sql(t), job_id, worker_id, now);
    } else {
        std::string sql = "UPDATE " + q(t.table) + " SET state = ?4, active_worker_id = NULL, tool_call_count = ?5, "
                          "error_code = ?6, finished_at = ?3, updated_at = ?3, " + nulls(t.cleared_on_close);
        if (close.run_values) {
            if (close.run_values->size() != t.run_columns.size()) return fail(Kind::InvalidInput);
            // Run values take the parameters after the six fixed ones: with three run columns
            // these are ?7, ?8 and ?9. They are bound in a loop below with the same offset, so a
            // new fixed parameter must move both.
            for (std::size_t i = 0; i < t.run_columns.size(); ++i)
                sql += q(t.run_columns[i]) + " = ?" + std::to_string(7 + i) + ", ";
        }
        // Cuts the last ", ", which is there even when both optional lists are empty.
        sql.resize(sql.size() - 2);
        sql += " WHERE id = ?1 AND state = 'running' AND active_worker_id = ?2";
        auto stmt = txn.prepare(sql);
        if (!stmt) return fail(stmt.error());
        auto bound = stmt->bind_all(job_id, worker_id, now, std::string_view(close.succeeded ? "succeeded" : "failed"),
                                    close.tool_call_count, close.error_code);
        if (!bound) return fail(bound.error());
        if (close.run_values)
            for (std::size_t i = 0; i < close.run_values->size(); ++i)
                if (auto b = stmt->bind(static_cast<int>(7 + i), (*close.run_values)[i]); !b) return fail(b.error());
        changed = stmt->run();
    }
    if (!changed) return fail(changed.error());
    if (*changed != 1) return fail(Kind::StateChanged);
    return parked ? SlowJobSettled::Promoted : SlowJobSettled::Closed;
}

SlowJobResult<SlowJobSettled> settle_slow_job(db::Pool& pool, const SlowJobTable& t, std::string_view job_id,
                                              std::string_view worker_id, const SlowJobClose& close) {
    // Checked before the transaction begins, so a malformed code does not take the write lock.
    if (close.error_code && !is_slow_job_error_code(*close.error_code)) return fail(Kind::InvalidInput);
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(txn.error());
    const auto settled = QM_TRY(settle_slow_job_in(txn->conn(), t, job_id, worker_id, close, core::now_rfc3339()));
    if (auto done = txn->commit(); !done) return fail(done.error());
    return settled;
}

// ---------------------------------------------------------------- loop

SlowLineLoop::SlowLineLoop(std::string thread_name, Recover recover, Cycle cycle, std::chrono::milliseconds idle_wait)
    : thread_name_(std::move(thread_name)),
      recover_(std::move(recover)),
      cycle_(std::move(cycle)),
      idle_wait_(idle_wait) {}

SlowLineLoop::~SlowLineLoop() { stop(); }

// Does nothing while a thread is held. After `stop()` a new thread would end at once, because the
// cancellation is not reset.
void SlowLineLoop::start() {
    std::lock_guard g(start_mu_);
    if (thread_.joinable()) return;
    auto spawned = core::spawn_named_thread(thread_name_, [this] { loop(); });
    if (spawned) thread_ = std::move(*spawned);
}

void SlowLineLoop::wake() { wake_.notify(); }

// The lock keeps two cycles from overlapping when a caller runs one beside the loop's thread. True
// asks the loop for another cycle at once.
bool SlowLineLoop::run_cycle() {
    std::lock_guard g(cycle_lock_);
    return cycle_();
}

// Cancels first so that the loop can end, then waits for it, including a cycle still at work. It
// must not be called from the loop's own thread, which would join itself.
void SlowLineLoop::stop() {
    stop_.cancel();
    std::lock_guard g(start_mu_);
    if (thread_.joinable()) thread_.join();
}

void SlowLineLoop::loop() {
    if (stop_.is_cancelled()) return;
    db::run_in_startup_lane(recover_);
    while (!stop_.is_cancelled()) {
        if (run_cycle()) continue;
        // A wake-up and the end of the idle wait both lead to another cycle, so a job queued
        // without a `wake()` waits about `idle_wait_` at most when the loop is idle.
        if (wake_.wait_for(idle_wait_, stop_) == core::WakeResult::Cancelled) return;
    }
}

}  // namespace qm::live_assist
