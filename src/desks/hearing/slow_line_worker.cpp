/*
 * Drives the hearing slow line from claim to settlement on top of the shared slow-job kit. A pass
 * of run_once claims one due row, reads it again for its payload, calls the runner and closes the
 * row, either with an error code or together with the result the runner wants written. Result and
 * job state commit in one transaction, guarded by the worker id, so a worker that lost the job
 * cannot store its answer. When a settlement itself fails, recover() is the fallback that takes
 * the row out of the running state.
 */
#include "desks/hearing/slow_line_worker.h"

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "desks/hearing/errors.h"
#include "desks/hearing/values.h"

namespace qm::hearing {

namespace la = live_assist;

// The kit calls in this file all take this one description, so its names must agree with the
// columns that pick_hearing_job and run_once spell out in their own SQL.
const la::SlowJobTable& hearing_slow_job_table() {
    // Never destroyed: a worker still recovering as the program exits reads it.
    static const auto* t = new la::SlowJobTable{"hearing_slow_jobs", "case_id", {"payload_json", "input_signature"},
                                                {"run_id", "runtime_session_id", "conversation_id"}, {"not_before"}};
    return *t;
}

namespace {

// Store errors reach the log as one of these fixed texts, chosen by kind alone; the line after the
// switch serves a value outside the enum.
std::string store_error_text(const la::SlowJobStoreError& e) {
    switch (e.kind) {
        case la::SlowJobStoreError::Kind::InvalidInput: return "庭审慢线任务输入无效";
        case la::SlowJobStoreError::Kind::NotFound: return "开庭卡片或案件不存在";
        case la::SlowJobStoreError::Kind::StateChanged: return "庭审慢线任务状态已变化";
        case la::SlowJobStoreError::Kind::CorruptState: return "庭审慢线任务持久化状态损坏";
        case la::SlowJobStoreError::Kind::Persistence: return "庭审慢线任务持久化失败";
    }
    return "庭审慢线任务持久化失败";
}

// The first due job in claim order; its slot a session still out of the
// recycle bin (or the case).
la::SlowJobResult<std::optional<std::string>> pick_hearing_job(db::Connection& txn, std::string_view now) {
    // The hold is compared as text, so not_before and now must share one RFC 3339 form. A job
    // whose session is in the recycle bin is passed over, not failed: its row stays queued. Within
    // a kind the oldest updated_at goes first and the id breaks ties.
    auto stmt = txn.query(
        "SELECT j.id FROM hearing_slow_jobs j WHERE j.state = 'queued' AND (j.not_before IS NULL OR j.not_before <= ?1) "
        "AND (j.slot_key = 'case' OR EXISTS (SELECT 1 FROM hearing_sessions s WHERE s.id = j.slot_key AND "
        "s.data_space_id = j.data_space_id AND s.deleted_at IS NULL)) ORDER BY CASE j.kind WHEN 'evidence_qa' THEN 0 "
        "WHEN 'rebuttal' THEN 1 WHEN 'debate_card' THEN 2 ELSE 3 END, j.updated_at, j.id LIMIT 1",
        now);
    if (!stmt) return std::unexpected(la::SlowJobStoreError::db(stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(la::SlowJobStoreError::db(has.error()));
    // Nothing due is a normal answer, an empty optional; the error side is kept for a failed
    // query.
    if (!*has) return std::optional<std::string>();
    return std::optional<std::string>(stmt->column_text(0));
}

}  // namespace

HearingSlowJobRunner unconnected_hearing_slow_job_runner() {
    // The zero reads do no harm here, because run_once looks at the error code before it looks at
    // the read count.
    return [](const ClaimedHearingSlowJob&) { return HearingSlowRunResult{std::string("runtime_unavailable"), 0, 0}; };
}

HearingSlowLineWorker::HearingSlowLineWorker(std::shared_ptr<db::V5Database> database, HearingSlowJobRunner runner)
    : database_(std::move(database)),
      runner_(std::move(runner)),
      worker_id_(la::new_slow_job_worker_id("hearing-slow:")) {
    // Both callbacks hold this, which is why the worker cannot be copied. loop_ is the last member
    // declared and so the first destroyed, while the runner and database its callbacks use still
    // exist.
    loop_ = std::make_unique<la::SlowLineLoop>(
        "hearing-slow", [this] { recover(); }, [this] { return run_once(); });
}

void HearingSlowLineWorker::start() { loop_->start(); }
void HearingSlowLineWorker::wake() { loop_->wake(); }

void HearingSlowLineWorker::recover() {
    auto done = la::recover_interrupted_slow_jobs(database_->pool(), hearing_slow_job_table(), core::now_rfc3339());
    if (!done) log_hearing_operation_failure("start_recover", store_error_text(done.error()));
}

// Closes the job in one of two ways: without a write-back the kit settles the row by itself; with
// one, the write and the settlement share a transaction. An error return means the row may still
// be running, and the caller then recovers.
std::expected<void, std::string> HearingSlowLineWorker::settle(const std::string& job_id,
                                                              const la::SlowJobClose& close,
                                                              const std::function<bool(db::Connection&)>& write_back) {
    if (!write_back) {
        auto settled = la::settle_slow_job(database_->pool(), hearing_slow_job_table(), job_id, worker_id_, close);
        if (!settled) return std::unexpected(store_error_text(settled.error()));
        return {};
    }
    // Held in an optional so that the failure branch below can end the transaction early, before
    // the function returns.
    std::optional<db::WriteTxn> txn;
    {
        auto begun = db::begin_immediate_transaction(database_->pool());
        if (!begun) return std::unexpected(begun.error().text());
        txn.emplace(std::move(*begun));
    }
    // The job must still be this worker's before its result is written.
    auto mine = la::slow_job_has_parked_request(txn->conn(), hearing_slow_job_table(), job_id, worker_id_);
    // Only the success of this lookup counts here, as proof of ownership; its answer about a
    // parked request is not read.
    if (!mine) return std::unexpected(store_error_text(mine.error()));
    la::SlowJobClose closing = close;
    if (!write_back(txn->conn())) {
        // The open transaction holds SQLite's write lock. It must end before settle_slow_job
        // writes through the pool, or that second writer would be blocked by this one.
        txn.reset();
        // Only the outcome changes; the tool call count of the run stays in the copy.
        closing.succeeded = false;
        closing.error_code = "persistence_failed";
        auto settled = la::settle_slow_job(database_->pool(), hearing_slow_job_table(), job_id, worker_id_, closing);
        if (!settled) return std::unexpected(store_error_text(settled.error()));
        return {};
    }
    auto settled = la::settle_slow_job_in(txn->conn(), hearing_slow_job_table(), job_id, worker_id_, closing,
                                          core::now_rfc3339());
    if (!settled) return std::unexpected(store_error_text(settled.error()));
    if (auto c = txn->commit(); !c) return std::unexpected(c.error().text());
    return {};
}

// True means that a job was claimed and dealt with, even if it ended in an error; false means
// there was nothing to do, no runner, or a failed claim.
bool HearingSlowLineWorker::run_once() {
    if (!runner_) return false;
    auto& pool = database_->pool();
    auto claimed = la::claim_next_slow_job(pool, hearing_slow_job_table(), worker_id_, &pick_hearing_job);
    if (!claimed) {
        log_hearing_operation_failure("claim_next_hearing_slow_job", store_error_text(claimed.error()));
        return false;
    }
    if (!*claimed) return false;
    ClaimedHearingSlowJob job;
    job.id = **claimed;
    std::string kind_code, payload_text;
    // Run on the spot as a lambda so that every way the read can fail ends in the single branch
    // below, and so that its connection goes back to the pool before the runner starts a long run.
    auto reread = [&]() -> std::expected<void, std::string> {
        if (reread_fault)
            if (auto fault = reread_fault()) return std::unexpected(std::move(*fault));
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto stmt = conn->get().query(
            "SELECT case_id, slot_key, kind, payload_json, data_space_id FROM hearing_slow_jobs WHERE id = ?1", job.id);
        if (!stmt) return std::unexpected(stmt.error().text());
        auto has = stmt->step();
        if (!has) return std::unexpected(has.error().text());
        if (!*has) return std::unexpected(std::string("claimed job row missing"));
        job.case_id = stmt->column_text(0);
        job.slot_key = stmt->column_text(1);
        kind_code = stmt->column_text(2);
        payload_text = stmt->column_text(3);
        job.data_space_id = stmt->column_text(4);
        return {};
    }();
    la::SlowJobClose close;
    if (!reread) {
        // A claimed job is settled whatever happens, so it is not left running
        // until the next start.
        log_hearing_operation_failure("claim_next_hearing_slow_job", reread.error());
        close.error_code = "persistence_failed";
        if (auto settled = settle(job.id, close, {}); !settled) {
            log_hearing_operation_failure("dispatch_settlement", settled.error());
            recover();
        }
        return true;
    }
    std::function<bool(db::Connection&)> write_back;
    std::function<void()> after_settled;
    const auto kind = parse_slow_job_kind(kind_code);
    auto payload = core::parse_json(payload_text);
    // An unknown kind or unreadable payload is closed as execution_failed without calling the
    // runner.
    if (!kind || !payload) {
        close.error_code = "execution_failed";
    } else {
        job.kind = *kind;
        job.payload = std::move(*payload);
        const HearingSlowRunResult r = runner_(job);
        close.tool_call_count = r.tool_calls;
        // The order matters: a reported error wins, then a run without verified reads is refused.
        // A result with 3 tool calls and 0 reads ends as evidence_required, and its write_back is
        // dropped.
        if (r.error_code) {
            close.error_code = la::slow_job_settlement_code(*r.error_code);
        } else if (r.material_reads == 0) {
            close.error_code = "evidence_required";
        } else {
            close.succeeded = true;
            write_back = r.write_back;
            after_settled = r.after_settled;
        }
    }
    if (auto settled = settle(job.id, close, write_back); !settled) {
        log_hearing_operation_failure("dispatch_settlement", settled.error());
        recover();
    } else if (after_settled && write_back) {
        // Called after the settlement so that a request it schedules meets a settled job, not one
        // still marked as running by this worker.
        after_settled();
    }
    return true;
}

}  // namespace qm::hearing
