/*
 * Works through the learning jobs stored in assistant_style_profile_jobs on one background thread.
 * run_cycle claims a queued row in one transaction, runs the learning after that transaction has
 * ended, and has settle_style_profile_job move the row to succeeded, failed or back to queued in a
 * second one. Newer input for a running job waits in the row's queued_ columns and takes the row
 * over at settlement or recovery. The worker id written by the claim lets the settlement recognise
 * its own row. Recovery must run before the first claim, since it treats every running row as left
 * over.
 */
#include "workspace/assistant_style_profile/learner.h"

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"

namespace qm::assistant_style_profile {

namespace {

using Fail = std::unexpected<std::string>;
Fail fail(std::string_view prefix, const db::DbError& e) { return Fail(std::string(prefix) + e.text()); }

// The limit of 128 counts bytes, not characters. Control characters are refused, including DEL and
// the range up to 0x9f.
bool valid_learner_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (auto step : core::Utf8Scalars(id))
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) return false;
    return true;
}

// "credential_unavailable" passes, while an upper-case letter, a space or a hyphen is refused.
bool valid_error_code(std::string_view code) {
    if (code.empty() || code.size() > 64) return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// One malformed element rejects the whole list; an empty array is valid and gives no references.
std::expected<std::vector<StyleEvidenceRef>, std::string> parse_refs(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed || !parsed->is_array()) return Fail("写作风格学习文稿引用损坏");
    std::vector<StyleEvidenceRef> out;
    for (const auto& e : *parsed) {
        if (!e.is_object()) return Fail("写作风格学习文稿引用损坏");
        const auto id = e.find("documentId"), v = e.find("version"), h = e.find("bodySha256");
        if (id == e.end() || !id->is_string() || v == e.end() || !v->is_number_integer() || h == e.end() ||
            !h->is_string())
            return Fail("写作风格学习文稿引用损坏");
        out.push_back({id->get<std::string>(), v->get<int64_t>(), h->get<std::string>()});
    }
    return out;
}

}  // namespace

std::expected<void, std::string> recover_style_profile_jobs(db::Pool& pool, std::string_view now) {
    auto conn = pool.acquire();
    if (!conn) return Fail(conn.error().text());
    // SQL evaluates every right-hand side against the old row, so clearing the queued_ columns
    // does not disturb the COALESCE calls. Without parked input, recovery_count 0 gives 'queued'
    // and count 1, and the next interruption finds 1 and gives 'failed' with a finish time. Parked
    // input is queued with the count back at 0.
    auto r = conn->get().execute(
        "UPDATE assistant_style_profile_jobs SET "
        "state = CASE WHEN queued_input_signature IS NOT NULL OR recovery_count = 0 THEN 'queued' ELSE 'failed' END, "
        "\"trigger\" = COALESCE(queued_trigger, \"trigger\"), "
        "input_signature = COALESCE(queued_input_signature, input_signature), "
        "evidence_refs_json = COALESCE(queued_evidence_refs_json, evidence_refs_json), "
        "document_count = COALESCE(queued_document_count, document_count), "
        "adoption_count = COALESCE(queued_adoption_count, adoption_count), "
        "error_code = CASE WHEN queued_input_signature IS NOT NULL THEN NULL WHEN recovery_count = 0 THEN "
        "'worker_restart_interrupted' ELSE 'worker_restart_retry_exhausted' END, "
        "finished_at = CASE WHEN queued_input_signature IS NULL AND recovery_count = 1 THEN ?1 ELSE NULL END, "
        "recovery_count = CASE WHEN queued_input_signature IS NOT NULL THEN 0 ELSE 1 END, "
        "queued_trigger = NULL, queued_input_signature = NULL, queued_evidence_refs_json = NULL, "
        "queued_document_count = NULL, queued_adoption_count = NULL, active_worker_id = NULL, started_at = NULL, "
        "updated_at = ?1 WHERE state = 'running'",
        now);
    if (!r) return Fail(r.error().text());
    return {};
}

// Missing credentials count as success with a code, so the settlement does not spend a retry on
// them.
StyleJobSettlement style_job_settlement(const StyleLearningResult& result) {
    if (!result) return {false, result.error().code};
    if (*result == StyleLearningOutcome::CredentialUnavailable) return {true, std::string("credential_unavailable")};
    return {true, std::nullopt};
}

// Parked input comes first and requeues the row whatever the result was. Otherwise a failure on
// the first attempt is requeued, and anything else ends the job.
std::expected<void, std::string> settle_style_profile_job(db::Pool& pool, std::string_view learner_id,
                                                          const ClaimedStyleProfileJob& job,
                                                          const StyleJobSettlement& result) {
    if (result.code && !valid_error_code(*result.code)) return Fail("写作风格学习错误代码无效");
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail("开始结算写作风格任务失败：", txn.error());
    db::Connection& c = txn->conn();
    bool parked = false;
    {
        // The inner block closes this statement before the row is updated.
        auto stmt = c.query("SELECT queued_input_signature FROM assistant_style_profile_jobs WHERE id = ?1 AND state = "
                            "'running' AND active_worker_id = ?2",
                            job.id, learner_id);
        if (!stmt) return fail("读取写作风格结算状态失败：", stmt.error());
        auto row = stmt->step();
        if (!row) return fail("读取写作风格结算状态失败：", row.error());
        // With no matching row parked stays false, and the guarded update below then changes
        // nothing and is reported as a changed state.
        if (*row) {
            auto sig = stmt->get<std::optional<std::string>>(0);
            if (!sig) return fail("读取写作风格结算状态失败：", sig.error());
            parked = sig->has_value();
        }
    }
    const std::string now = core::now_rfc3339();
    // Shared by all three updates, so each of them must bind the job id as ?1 and the learner id
    // as ?2.
    constexpr std::string_view guard = " WHERE id = ?1 AND state = 'running' AND active_worker_id = ?2";
    db::DbResult<int64_t> changed = 0;
    std::string_view prefix;
    // The finished run's result is not recorded here, as the row now describes different input;
    // the recovery count starts again at 0 for it.
    if (parked) {
        prefix = "接续排队写作风格任务失败：";
        changed = c.execute(
            "UPDATE assistant_style_profile_jobs SET state = 'queued', \"trigger\" = queued_trigger, input_signature = "
            "queued_input_signature, evidence_refs_json = queued_evidence_refs_json, document_count = "
            "queued_document_count, adoption_count = queued_adoption_count, queued_trigger = NULL, "
            "queued_input_signature = NULL, queued_evidence_refs_json = NULL, queued_document_count = NULL, "
            "queued_adoption_count = NULL, active_worker_id = NULL, recovery_count = 0, error_code = NULL, "
            "started_at = NULL, finished_at = NULL, updated_at = ?3" + std::string(guard),
            job.id, learner_id, now);
    } else if (!result.succeeded && job.attempt < 2) {
        prefix = "重试写作风格任务失败：";
        changed = c.execute("UPDATE assistant_style_profile_jobs SET state = 'queued', active_worker_id = NULL, "
                            "error_code = ?4, started_at = NULL, finished_at = NULL, updated_at = ?3" +
                                std::string(guard),
                            job.id, learner_id, now, result.code);
    } else {
        prefix = "结算写作风格任务失败：";
        changed = c.execute("UPDATE assistant_style_profile_jobs SET state = ?5, active_worker_id = NULL, error_code = "
                            "?4, finished_at = ?3, updated_at = ?3" + std::string(guard),
                            job.id, learner_id, now, result.code,
                            std::string_view(result.succeeded ? "succeeded" : "failed"));
    }
    if (!changed) return fail(prefix, changed.error());
    // Zero rows means that the job is no longer running under this learner. Returning here leaves
    // the transaction uncommitted.
    if (*changed != 1) return Fail("写作风格学习任务状态已变化");
    // The checkpoints move in the same transaction as the job's state, so both are stored or
    // neither. With parked input they stay put, because the row still has a run ahead of it.
    if (result.succeeded && !parked) {
        auto r = c.execute(
            "UPDATE assistant_style_profiles SET last_document_checkpoint = ?1, last_adoption_checkpoint = ?2, "
            "last_learned_at = COALESCE(last_learned_at, ?3), updated_at = ?3 WHERE data_space_id = ?4",
            job.document_count, job.adoption_count, now, job.data_space_id);
        if (!r) return fail("保存写作风格学习进度失败：", r.error());
    }
    if (auto done = txn->commit(); !done) return fail("提交写作风格任务结算失败：", done.error());
    return {};
}

// Starts no thread. The fresh id keeps this learner from settling rows that were claimed by
// another one.
StyleProfileLearner::StyleProfileLearner(db::V5Database database, base::V5Paths paths, StyleLearningModel model,
                                         std::chrono::milliseconds idle_wait)
    : database_(std::move(database)),
      paths_(std::move(paths)),
      model_(std::move(model)),
      idle_wait_(idle_wait),
      id_("assistant-style:" + core::new_uuid_v4()) {}

// The thread must be joined before the members go, as destroying a joinable std::thread ends the
// process.
StyleProfileLearner::~StyleProfileLearner() { stop(); }

std::expected<bool, std::string> StyleProfileLearner::run_cycle() {
    if (!valid_learner_id(id_)) return Fail("写作风格学习 worker 身份无效");
    db::Pool& pool = database_.pool();
    ClaimedStyleProfileJob job;
    std::string refs_json, trigger_text;
    {
        // The immediate transaction takes the write lock before the SELECT, so no other connection
        // can claim the same row between the read and the update.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return fail("开始领取写作风格任务失败：", txn.error());
        db::Connection& c = txn->conn();
        auto read = [&]() -> db::DbResult<bool> {
            // The row with the oldest updated_at goes first. A requeued job gets a new updated_at
            // and so lines up behind those already waiting.
            auto stmt = QM_TRY(c.query(
                "SELECT id, data_space_id, \"trigger\", input_signature, evidence_refs_json, document_count, "
                "adoption_count, attempt_count FROM assistant_style_profile_jobs WHERE state = 'queued' ORDER BY "
                "updated_at, id LIMIT 1"));
            if (!QM_TRY(stmt.step())) return false;
            job.id = QM_TRY(stmt.get<std::string>(0));
            job.data_space_id = QM_TRY(stmt.get<std::string>(1));
            trigger_text = QM_TRY(stmt.get<std::string>(2));
            job.input_signature = QM_TRY(stmt.get<std::string>(3));
            refs_json = QM_TRY(stmt.get<std::string>(4));
            job.document_count = QM_TRY(stmt.get<int64_t>(5));
            job.adoption_count = QM_TRY(stmt.get<int64_t>(6));
            // The row still holds the count from before this claim, and the update below adds the
            // same one: a stored 0 becomes attempt 1.
            job.attempt = static_cast<uint32_t>(QM_TRY(stmt.get<int64_t>(7)) + 1);
            return true;
        };
        auto found = read();
        if (!found) return fail("读取待领取写作风格任务失败：", found.error());
        if (!*found) {
            if (auto done = txn->commit(); !done) return Fail(done.error().text());
            return false;
        }
        const std::string now = core::now_rfc3339();
        auto claimed = c.execute(
            "UPDATE assistant_style_profile_jobs SET state = 'running', active_worker_id = ?1, attempt_count = "
            "attempt_count + 1, error_code = NULL, started_at = ?2, finished_at = NULL, updated_at = ?2 WHERE id = ?3 "
            "AND state = 'queued'",
            id_, now, job.id);
        if (!claimed) return fail("领取写作风格任务失败：", claimed.error());
        if (*claimed != 1) return Fail("写作风格学习任务状态已变化");
        // Committing here releases the write lock before the learning, which may take long,
        // begins.
        if (auto done = txn->commit(); !done) return Fail(done.error().text());
    }
    job.evidence = QM_TRY(parse_refs(refs_json));
    const auto trigger = parse_style_learning_trigger(trigger_text);
    if (!trigger) return Fail("写作风格学习任务触发损坏");
    job.trigger = *trigger;
    const auto result = run_style_learning(pool, paths_, job, model_);
    // A failed learning run is recorded on the job and is not an error of the cycle; only a
    // settlement that fails is passed on.
    QM_TRY(settle_style_profile_job(pool, id_, job, style_job_settlement(result)));
    return true;
}

void StyleProfileLearner::start() {
    std::lock_guard lock(mu_);
    // A second start does nothing while a thread is held; stop has to join it first.
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { loop(); });
}

void StyleProfileLearner::stop() {
    {
        std::lock_guard lock(mu_);
        // Set under the mutex, so the loop cannot miss it between testing the condition and going
        // to sleep. A cycle in progress is not interrupted, and the join waits for it.
        stopping_ = true;
    }
    cv_.notify_all();
    // A thread cannot join itself, so a call from the loop's own thread only sets the flag.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void StyleProfileLearner::wake() {
    {
        std::lock_guard lock(mu_);
        // The flag outlasts the notification: a wake during a running cycle makes the next wait
        // return at once.
        woken_ = true;
    }
    cv_.notify_all();
}

void StyleProfileLearner::loop() {
    // A failed recovery leaves those rows for the next start; the loop goes on.
    db::run_in_startup_lane([this] { (void)recover_style_profile_jobs(database_.pool(), core::now_rfc3339()); });
    while (true) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        auto handled = run_cycle();
        // A settled job leads straight to the next, which drains the queue. An empty queue and a
        // failed cycle both fall through to the wait, so a lasting error is retried at the idle
        // pace and not in a tight loop.
        if (handled && *handled) continue;
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, idle_wait_, [&] { return stopping_ || woken_; });
        // Cleared while the lock is still held, so a later wake counts for the next wait.
        woken_ = false;
        if (stopping_) return;
    }
}

}  // namespace qm::assistant_style_profile
