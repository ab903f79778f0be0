/*
 * Keeps one job row per consultation and moves it through queued, running, succeeded and failed.
 * Scheduling compares a hash of the consultation's present input with the hash on the row, then
 * inserts, requeues, parks or leaves the job, and wakes the worker. The worker claims a queued
 * row, hands it to the executor outside any transaction, and closes it with either an error code
 * or a write-back. Because the input may change during the run, the write-back hashes it again and
 * touches the consultation only if both hashes agree. The job row is the shared state between the
 * two sides, so both change it inside database transactions or through the shared slow-job
 * functions.
 */
#include "desks/consultation/slow_line.h"

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::consultation {

namespace {

// Indexed by the enum's numeric value, so the order here must match ConsultationSlowLineTrigger.
// The texts are also stored in job rows: after a rename, old rows no longer parse and are reported
// as CorruptState.
constexpr std::string_view kTriggers[] = {"fast_ready", "new_opposing_party", "relationship_changed", "manual_deep"};
using Err = SlowLineJobError;
// The result converts to a std::expected of whatever value type the caller returns, so one helper
// serves each function with this error type.
std::unexpected<Err> fail(Err e) { return std::unexpected(e); }

// The switch has no default, so a compiler can warn when a new kind is added. The return after it
// covers a value outside the enum and treats it as a persistence failure.
Err from_kit(const live_assist::SlowJobStoreError& e) {
    switch (e.kind) {
        case live_assist::SlowJobStoreError::Kind::InvalidInput: return Err::InvalidInput;
        case live_assist::SlowJobStoreError::Kind::NotFound: return Err::ConsultationNotFound;
        case live_assist::SlowJobStoreError::Kind::StateChanged: return Err::StateChanged;
        case live_assist::SlowJobStoreError::Kind::CorruptState: return Err::CorruptState;
        case live_assist::SlowJobStoreError::Kind::Persistence: return Err::Persistence;
    }
    return Err::Persistence;
}

// One row as text, with state and trigger not yet checked. The queued_ fields hold a request that
// arrived during a run; they are empty when none is parked.
struct JobRow {
    std::string id, data_space_id, consultation_id, state, trigger, input_signature, updated_at;
    std::optional<std::string> frozen_relationship, queued_trigger, queued_input_signature, error_code;
    std::int64_t attempt_count = 0;
};

// The order is a contract with read_job, which reads by position. "trigger" is quoted because it
// is an SQL keyword.
constexpr std::string_view kJobColumns =
    "id, data_space_id, consultation_id, state, \"trigger\", input_signature, updated_at, frozen_relationship, "
    "queued_trigger, queued_input_signature, error_code, attempt_count";

// Column numbers follow kJobColumns, so a column added in the middle there shifts the later
// numbers here. The first column that fails to read ends the function with its error.
db::DbResult<JobRow> read_job(db::Statement& st) {
    JobRow r;
    r.id = QM_TRY(st.get<std::string>(0));
    r.data_space_id = QM_TRY(st.get<std::string>(1));
    r.consultation_id = QM_TRY(st.get<std::string>(2));
    r.state = QM_TRY(st.get<std::string>(3));
    r.trigger = QM_TRY(st.get<std::string>(4));
    r.input_signature = QM_TRY(st.get<std::string>(5));
    r.updated_at = QM_TRY(st.get<std::string>(6));
    r.frozen_relationship = QM_TRY(st.get<std::optional<std::string>>(7));
    r.queued_trigger = QM_TRY(st.get<std::optional<std::string>>(8));
    r.queued_input_signature = QM_TRY(st.get<std::optional<std::string>>(9));
    r.error_code = QM_TRY(st.get<std::optional<std::string>>(10));
    r.attempt_count = QM_TRY(st.get<std::int64_t>(11));
    return r;
}

// There are three outcomes: an error when the database fails, an empty optional when the
// consultation has no job, and the row otherwise. Callers must test both layers.
std::expected<std::optional<JobRow>, Err> load_job(db::Connection& c, std::string_view space, std::string_view id) {
    auto st = c.query("SELECT " + std::string(kJobColumns) +
                          " FROM consultation_slow_line_jobs WHERE data_space_id = ?1 AND consultation_id = ?2 LIMIT 1",
                      space, id);
    if (!st) return fail(Err::Persistence);
    auto row = st->step();
    if (!row) return fail(Err::Persistence);
    if (!*row) return std::optional<JobRow>();
    auto r = read_job(*st);
    if (!r) return fail(Err::Persistence);
    return std::optional<JobRow>(std::move(*r));
}

// Refuses a row whose trigger, or parked trigger, is not in kTriggers, so a caller never receives
// a trigger name that this code cannot parse. The state text is passed on unchecked. Absent
// optional values become JSON null and their keys stay present.
std::expected<Json, Err> job_view(const JobRow& r) {
    if (!parse_slow_line_trigger(r.trigger) || (r.queued_trigger && !parse_slow_line_trigger(*r.queued_trigger)))
        return fail(Err::CorruptState);
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"jobId", r.id},
                {"consultationId", r.consultation_id},
                {"state", r.state},
                {"trigger", r.trigger},
                {"inputSignature", r.input_signature},
                {"queuedTrigger", opt(r.queued_trigger)},
                {"queuedInputSignature", opt(r.queued_input_signature)},
                {"errorCode", opt(r.error_code)},
                {"updatedAt", r.updated_at}};
}

}  // namespace

// Does no range check: the value must be one of the declared enumerators.
std::string_view slow_line_trigger_text(ConsultationSlowLineTrigger t) { return kTriggers[static_cast<int>(t)]; }

// The match is exact, including case. The index found becomes the enum value, so
// "new_opposing_party" at index 1 gives the enumerator with value 1.
std::optional<ConsultationSlowLineTrigger> parse_slow_line_trigger(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kTriggers); ++i)
        if (kTriggers[i] == text) return static_cast<ConsultationSlowLineTrigger>(i);
    return std::nullopt;
}

std::string_view slow_line_job_error_text(SlowLineJobError e) {
    switch (e) {
        case Err::InvalidInput: return "慢线任务输入无效";
        case Err::ConsultationNotFound: return "咨询不存在或不属于当前数据空间";
        case Err::StateChanged: return "慢线任务状态已变化";
        case Err::CorruptState: return "慢线任务持久化状态损坏";
        case Err::Persistence: return "慢线任务持久化失败";
    }
    return "慢线任务持久化失败";
}

// Describes the job table to the shared slow-job functions. The columns in the first list each
// have a queued_ twin in the statements below. The second list has the order in which
// write_back_run_result fills its run values; change both together.
const live_assist::SlowJobTable& consultation_slow_line_table() {
    // Never destroyed: a worker still recovering as the program exits reads it.
    static const auto* table = new live_assist::SlowJobTable{"consultation_slow_line_jobs", "consultation_id",
                                                             {"trigger", "input_signature", "frozen_relationship"},
                                                             {"run_id", "session_id", "conversation_id"},
                                                             {}};
    return *table;
}

// Trims the text and turns each inner run of Unicode whitespace into one plain space, so "  Zhang
// San " becomes "Zhang San". Missing, empty and blank text all come back as nullopt, which lets
// callers treat them alike.
std::optional<std::string> collapse_optional_whitespace(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string out, piece;
    for (auto step : core::Utf8Scalars(*text)) {
        if (core::is_unicode_whitespace(step.scalar)) {
            // An empty piece means leading or repeated whitespace, which adds nothing. The space
            // is written before a word rather than after it, so none is left at the end.
            if (!piece.empty()) {
                if (!out.empty()) out += ' ';
                out += piece;
                piece.clear();
            }
        } else {
            core::append_utf8(piece, step.scalar);
        }
    }
    // Text that ends without whitespace still has its last word in piece.
    if (!piece.empty()) {
        if (!out.empty()) out += ' ';
        out += piece;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Hashes the four fields that decide whether a run's input is still current. Whitespace is
// normalised first, so "Zhang  San" and "Zhang San" give the same signature, as do a null and a
// blank field. Changing a key, the normalisation or the version label gives new hashes, and jobs
// already stored would then look as if their input had changed.
std::string consultation_slow_line_input_signature(const std::optional<std::string>& cause,
                                                   const std::optional<std::string>& opposing,
                                                   const std::optional<std::string>& provisional,
                                                   const std::optional<std::string>& verified) {
    const auto v = [](const std::optional<std::string>& t) {
        auto n = collapse_optional_whitespace(t);
        return n ? Json(*n) : Json(nullptr);
    };
    const Json input{{"causeOfAction", v(cause)},
                     {"opposingParty", v(opposing)},
                     {"provisionalLegalRelationship", v(provisional)},
                     {"verifiedCauseOfAction", v(verified)}};
    // The label keeps these hashes apart from other uses of SHA-256 over similar JSON. The zero
    // byte ends it and is pushed separately, since a string built from a literal would stop at it.
    std::string bytes = "consultation-slow-line-input:v1";
    bytes.push_back('\0');
    bytes += core::to_json_text(input);
    return core::sha256_hex(bytes);
}

// Reads the consultation and returns its signature with the normalised provisional relationship. A
// consultation that is archived, of another kind or in another data space gives the same
// ConsultationNotFound as one that does not exist. Use the connection of the open transaction, so
// that the signature matches the state that transaction acts on.
std::expected<std::pair<std::string, std::optional<std::string>>, SlowLineJobError> load_consultation_slow_line_input(
    db::Connection& c, std::string_view space, std::string_view id) {
    auto st = c.query("SELECT state.provisional_legal_relationship, state.opposing_party, state.cause_of_action, "
                      "state.verified_cause_of_action FROM consultation_state AS state JOIN case_files AS case_file ON "
                      "case_file.id = state.case_id AND case_file.data_space_id = state.data_space_id WHERE "
                      "state.data_space_id = ?1 AND state.case_id = ?2 AND case_file.matter_kind = 'consultation' AND "
                      "case_file.scenario = 'consultation' AND case_file.archived_at IS NULL LIMIT 1",
                      space, id);
    if (!st) return fail(Err::Persistence);
    auto row = st->step();
    if (!row) return fail(Err::Persistence);
    if (!*row) return fail(Err::ConsultationNotFound);
    auto rel = st->get<std::optional<std::string>>(0);
    auto opp = st->get<std::optional<std::string>>(1);
    auto cause = st->get<std::optional<std::string>>(2);
    auto verified = st->get<std::optional<std::string>>(3);
    if (!rel || !opp || !cause || !verified) return fail(Err::Persistence);
    // The select order differs from the signature's parameter order. All four have the same type,
    // so a swapped pair would compile and silently change the hash.
    return std::pair{consultation_slow_line_input_signature(*cause, *opp, *rel, *verified),
                     collapse_optional_whitespace(*rel)};
}

// ---------------------------------------------------------------- queue

std::expected<Json, SlowLineJobError> schedule_consultation_slow_line(db::Pool& pool, std::string_view space,
                                                                      const ScheduleConsultationSlowLineInput& in,
                                                                      ConsultationSlowLineWorker* worker) {
    // Kept to tell later whether the visible job changed. The inner block ends the hold on this
    // connection before the transaction takes one from the same pool.
    std::optional<Json> before;
    {
        auto conn = pool.acquire();
        if (!conn) return fail(Err::Persistence);
        auto row = QM_TRY(load_job(conn->get(), space, in.consultation_id));
        if (row) before = QM_TRY(job_view(*row));
    }
    if (!core::is_uuid(in.consultation_id)) return fail(Err::InvalidInput);
    // Taking the write lock before reading keeps another writer from changing the job or the
    // consultation between the decision and the update.
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return fail(Err::Persistence);
    db::Connection& c = txn->conn();
    const auto [signature, frozen] = QM_TRY(load_consultation_slow_line_input(c, space, in.consultation_id));
    const auto job = QM_TRY(load_job(c, space, in.consultation_id));
    const std::string now = core::now_rfc3339();
    const std::string trigger(slow_line_trigger_text(in.trigger));
    const bool manual = in.trigger == ConsultationSlowLineTrigger::manual_deep;
    // Requeue resets the row for a new run, while Park notes the request beside a run in progress.
    // For example, a running job with the same signature ignores fast_ready but parks manual_deep,
    // and with a different signature it parks either.
    enum class Action { Insert, Requeue, Park, Nothing } action = Action::Nothing;
    if (!job) {
        action = Action::Insert;
    } else {
        const bool same = job->input_signature == signature;
        // A queued job with the same signature keeps its first trigger, even when the new one is
        // manual_deep, because the waiting run already covers the request.
        if (job->state == "queued") action = same ? Action::Nothing : Action::Requeue;
        else if (job->state == "running") action = (!same || manual) ? Action::Park : Action::Nothing;
        else if (job->state == "succeeded") action = (!same || manual) ? Action::Requeue : Action::Nothing;
        else if (job->state == "failed")
            action = (job->error_code == std::optional<std::string>("input_changed") || manual) ? Action::Requeue
                                                                                                 : Action::Nothing;
        else action = same ? Action::Nothing : Action::Requeue;
    }
    // Starts as a success value, so the Nothing case passes the check after the switch.
    db::DbResult<std::int64_t> done = 0;
    switch (action) {
        case Action::Insert:
            done = c.execute("INSERT INTO consultation_slow_line_jobs (id, data_space_id, consultation_id, state, "
                             "\"trigger\", input_signature, frozen_relationship, attempt_count, recovery_count, "
                             "tool_call_count, created_at, updated_at) VALUES (?1, ?2, ?3, 'queued', ?4, ?5, ?6, 0, 0, "
                             "0, ?7, ?7)",
                             core::new_uuid_v4(), space, in.consultation_id, trigger, signature, frozen, now);
            break;
        case Action::Requeue:
            // Clears the traces of the former run, its worker and any parked request, so the row
            // looks newly queued. attempt_count is left alone and goes on counting over the life
            // of the job.
            done = c.execute("UPDATE consultation_slow_line_jobs SET state = 'queued', \"trigger\" = ?1, "
                             "input_signature = ?2, frozen_relationship = ?3, queued_trigger = NULL, "
                             "queued_input_signature = NULL, queued_frozen_relationship = NULL, run_id = NULL, "
                             "session_id = NULL, conversation_id = NULL, active_worker_id = NULL, recovery_count = 0, "
                             "tool_call_count = 0, error_code = NULL, started_at = NULL, finished_at = NULL, "
                             "updated_at = ?4 WHERE id = ?5",
                             trigger, signature, frozen, now, job->id);
            break;
        case Action::Park:
            // The row's own input_signature must stay as it is, since it belongs to the run in
            // progress. A second parked request overwrites the first, so the latest one stands.
            done = c.execute("UPDATE consultation_slow_line_jobs SET queued_trigger = ?1, queued_input_signature = ?2, "
                             "queued_frozen_relationship = ?3, updated_at = ?4 WHERE id = ?5",
                             trigger, signature, frozen, now, job->id);
            break;
        case Action::Nothing: break;
    }
    if (!done) return fail(Err::Persistence);
    // Read back inside the transaction, so the view shows exactly what is about to be committed.
    // No row at this point contradicts the steps above, hence CorruptState.
    const auto after = QM_TRY(load_job(c, space, in.consultation_id));
    if (!after) return fail(Err::CorruptState);
    if (!txn->commit()) return fail(Err::Persistence);
    const Json view = QM_TRY(job_view(*after));
    if (worker) {
        // With Nothing, updated_at stays the same and no change is announced unless another writer
        // touched the row since the first read. The wake does not depend on this: a job that was
        // already queued still wakes the worker.
        if (!before || (*before)["updatedAt"] != view["updatedAt"]) worker->change(in.consultation_id);
        if (after->state == "queued" || after->state == "running") worker->wake();
    }
    return view;
}

// Having no job is a normal answer and gives JSON null, not ConsultationNotFound. The function
// does not check whether the consultation exists.
std::expected<Json, SlowLineJobError> get_consultation_slow_line_job(db::Pool& pool, std::string_view space,
                                                                     std::string_view id) {
    auto conn = pool.acquire();
    if (!conn) return fail(Err::Persistence);
    auto row = QM_TRY(load_job(conn->get(), space, id));
    if (!row) return Json(nullptr);
    return job_view(*row);
}

// ---------------------------------------------------------------- worker

ConsultationSlowLineWorker::ChangeCallback slow_line_change_callback(commands::EventHub* app) {
    return [app](const std::string& id) { workbench_events::emit_workbench_event(app, id, std::nullopt, "processing"); };
}

// loop_ is declared last in the class, so the members its two callbacks use are built before it
// and destroyed after it. The second callback reports true only after a job was closed; an error
// counts as no work, the same as an empty queue.
ConsultationSlowLineWorker::ConsultationSlowLineWorker(db::V5Database database,
                                                       std::shared_ptr<ConsultationSlowLineExecutor> executor,
                                                       ChangeCallback change_callback,
                                                       std::chrono::milliseconds idle_wait)
    : database_(std::move(database)),
      executor_(std::move(executor)),
      change_(std::move(change_callback)),
      worker_id_(live_assist::new_slow_job_worker_id("consultation-slow:")),
      loop_(
          "consult-slow", [this] { (void)recover_interrupted_jobs(); },
          [this] {
              auto handled = run_once();
              return handled && *handled;
          },
          idle_wait) {}

// Stops the loop while the members its callbacks reach through this still exist.
ConsultationSlowLineWorker::~ConsultationSlowLineWorker() { loop_.stop(); }

void ConsultationSlowLineWorker::start() { loop_.start(); }
void ConsultationSlowLineWorker::wake() { loop_.wake(); }
void ConsultationSlowLineWorker::stop() { loop_.stop(); }
// An empty callback is allowed, which lets the worker run without a front end.
// schedule_consultation_slow_line calls this too, so the callback can run on a thread other than
// the worker's.
void ConsultationSlowLineWorker::change(const std::string& id) const {
    if (change_) change_(id);
}

// Runs through the loop's first callback and again when a job could not be closed. Each affected
// consultation is announced once the repair has returned, so a listener that reloads sees the
// repaired state.
std::expected<std::size_t, SlowLineJobError> ConsultationSlowLineWorker::recover_interrupted_jobs() {
    auto owners = live_assist::recover_interrupted_slow_jobs(database_.pool(), consultation_slow_line_table(),
                                                             core::now_rfc3339());
    if (!owners) return fail(from_kit(owners.error()));
    for (const auto& id : *owners) change(id);
    return owners->size();
}

// The shared claim function decides how a row is taken; pick only names the candidate. The full
// row travels out through picked_row, because the claim works with the id alone.
std::expected<std::optional<ConsultationSlowLineJob>, SlowLineJobError> ConsultationSlowLineWorker::claim_next_job() {
    std::optional<JobRow> picked_row;
    const auto pick = [&](db::Connection& c, std::string_view) -> live_assist::SlowJobResult<std::optional<std::string>> {
        // The longest unchanged job goes first, with the id settling ties. Requeueing sets
        // updated_at, so a consultation asked for again goes to the back and cannot hold up the
        // others.
        auto st = c.query("SELECT " + std::string(kJobColumns) +
                          " FROM consultation_slow_line_jobs WHERE state = 'queued' ORDER BY updated_at, id LIMIT 1");
        if (!st) return std::unexpected(live_assist::SlowJobStoreError::db(st.error()));
        auto row = st->step();
        if (!row) return std::unexpected(live_assist::SlowJobStoreError::db(row.error()));
        if (!*row) return std::optional<std::string>();
        auto r = read_job(*st);
        if (!r) return std::unexpected(live_assist::SlowJobStoreError::db(r.error()));
        picked_row = std::move(*r);
        return std::optional<std::string>(picked_row->id);
    };
    auto claimed = live_assist::claim_next_slow_job(database_.pool(), consultation_slow_line_table(), worker_id_, pick);
    if (!claimed) return fail(from_kit(claimed.error()));
    if (!*claimed) return std::optional<ConsultationSlowLineJob>();
    const auto trigger = parse_slow_line_trigger(picked_row->trigger);
    // picked_row was read before the claim, so this attempt is the stored count plus one. The
    // upper bound keeps that sum within 32 bits: 4294967294 still passes and gives 4294967295.
    if (!trigger || picked_row->attempt_count < 0 || picked_row->attempt_count >= 0xffffffffLL)
        return fail(Err::CorruptState);
    return std::optional<ConsultationSlowLineJob>(ConsultationSlowLineJob{
        picked_row->id, picked_row->data_space_id, picked_row->consultation_id, *trigger, picked_row->input_signature,
        picked_row->frozen_relationship, static_cast<std::uint32_t>(picked_row->attempt_count + 1)});
}

// False means the queue was empty. True means a job was closed, including one closed as failed; an
// error means claiming or closing did not work.
std::expected<bool, SlowLineJobError> ConsultationSlowLineWorker::run_once() {
    auto claimed = QM_TRY(claim_next_job());
    if (!claimed) return false;
    const ConsultationSlowLineJob job = std::move(*claimed);
    // Announced before the run, which may take long, so listeners can show the job as running.
    change(job.consultation_id);
    const SlowLineRunOutcome outcome = executor_->execute(job);
    std::expected<void, SlowLineJobError> step;
    // Closes the job as failed with no tool calls and no run values. It works through the pool,
    // unlike the write-back, which settles on its own transaction's connection.
    const auto finish = [&](std::string code) -> std::expected<void, SlowLineJobError> {
        live_assist::SlowJobClose close{false, std::move(code), 0, std::nullopt};
        auto settled = live_assist::settle_slow_job(database_.pool(), consultation_slow_line_table(), job.id,
                                                    worker_id_, close);
        if (!settled) return fail(from_kit(settled.error()));
        return {};
    };
    // The order picks the reported code: the run's own failure first, then missing evidence, then
    // a malformed result. A run with neither evidence nor a cause of action therefore ends as
    // evidence_required.
    if (!outcome) step = finish(live_assist::slow_job_settlement_code(outcome.error().code));
    else if (outcome->governed_evidence_count == 0) step = finish("evidence_required");
    else if (!outcome->statutes.is_array() || core::trim_unicode_whitespace(outcome->verified_cause_of_action).empty())
        step = finish("protocol_failed");
    else step = write_back_run_result(job, *outcome);
    // The job could not be closed and may still be marked running, which would keep it from being
    // claimed. Recovery deals with that; its own result is dropped so the caller gets the first
    // error.
    if (!step) {
        (void)recover_interrupted_jobs();
        return std::unexpected(step.error());
    }
    change(job.consultation_id);
    return true;
}

// Stores the result and closes the job in one transaction, so neither can be saved without the
// other. Each early return comes before the commit.
std::expected<void, SlowLineJobError> ConsultationSlowLineWorker::write_back_run_result(
    const ConsultationSlowLineJob& job, const ConsultationSlowLineRunResult& result) {
    const auto& table = consultation_slow_line_table();
    auto txn = db::begin_immediate_transaction(database_.pool());
    if (!txn) return fail(Err::Persistence);
    db::Connection& c = txn->conn();
    auto parked = live_assist::slow_job_has_parked_request(c, table, job.id, worker_id_);
    if (!parked) return fail(from_kit(parked.error()));
    const auto [signature, frozen] = QM_TRY(load_consultation_slow_line_input(c, job.data_space_id, job.consultation_id));
    (void)frozen;
    const std::string now = core::now_rfc3339();
    // Suppose the opposing party was edited during the run: the signatures differ, the
    // consultation is left untouched, and the job closes as input_changed, which a later request
    // with any trigger requeues.
    const bool unchanged = signature == job.input_signature;
    if (unchanged) {
        auto st = c.query("SELECT verified_cause_of_action, statutes_json, cause_of_action, manual_edit_flags_json, "
                          "revision, claim_amount, opposing_party FROM consultation_state WHERE data_space_id = ?1 AND "
                          "case_id = ?2",
                          job.data_space_id, job.consultation_id);
        if (!st) return fail(Err::Persistence);
        auto row = st->step();
        if (!row || !*row) return fail(Err::Persistence);
        auto verified = st->get<std::optional<std::string>>(0);
        auto statutes = st->get<std::string>(1);
        auto cause = st->get<std::optional<std::string>>(2);
        auto flags_text = st->get<std::string>(3);
        auto revision = st->get<std::int64_t>(4);
        auto amount = st->get<std::optional<std::string>>(5);
        auto opposing = st->get<std::optional<std::string>>(6);
        if (!verified || !statutes || !cause || !flags_text || !revision || !amount || !opposing)
            return fail(Err::Persistence);
        const auto flags = parse_manual_edit_flags(*flags_text);
        if (!flags) return fail(Err::CorruptState);
        const std::string run_cause(core::trim_unicode_whitespace(result.verified_cause_of_action));
        // Fields flagged as edited by hand keep their stored value. Without the flag, both cause
        // fields and the statutes take the run's value even where text was already stored.
        const auto new_verified = flags->verified_cause_of_action ? *verified : std::optional<std::string>(run_cause);
        const std::string new_statutes = flags->statutes ? *statutes : core::to_json_text(result.statutes);
        const auto new_cause = flags->cause_of_action ? *cause : std::optional<std::string>(run_cause);
        // Unlike the causes, these fields are only filled when blank. A stored "5000" survives a
        // run that found "8000", while a blank field becomes "8000". If both are blank the stored
        // value returns unchanged, so the comparisons below see no difference.
        const auto keep_or_fill = [](bool flag, const std::optional<std::string>& stored,
                                     const std::optional<std::string>& run) {
            if (flag || core::trimmed_or_none(stored)) return stored;
            if (auto t = core::trimmed_or_none(run)) return t;
            return stored;
        };
        const auto new_amount = keep_or_fill(flags->claim_amount, *amount, result.claim_amount);
        const auto new_opposing = keep_or_fill(flags->opposing_party, *opposing, result.opposing_party);
        // The revision read above guards the update: if it no longer matches, no row is hit and
        // the function reports StateChanged instead of overwriting newer data.
        auto n = c.execute("UPDATE consultation_state SET verified_cause_of_action = ?1, statutes_json = ?2, "
                           "cause_of_action = ?3, claim_amount = ?4, opposing_party = ?5, revision = revision + 1, "
                           "updated_at = ?6 WHERE data_space_id = ?7 AND case_id = ?8 AND revision = ?9",
                           new_verified, new_statutes, new_cause, new_amount, new_opposing, now, job.data_space_id,
                           job.consultation_id, *revision);
        if (!n) return fail(Err::Persistence);
        if (*n != 1) return fail(Err::StateChanged);
        // The column name goes straight into the SQL text, so pass literals only, as the calls
        // below do. Each call raises the profile revision by one: a run that sets the cause and
        // fills the amount raises it by two.
        const auto profile = [&](std::string_view column, const std::optional<std::string>& value) -> bool {
            return c
                .execute("UPDATE consultation_profile SET " + std::string(column) +
                             " = ?1, revision = revision + 1, updated_at = ?2 WHERE data_space_id = ?3 AND case_id = ?4",
                         value, now, job.data_space_id, job.consultation_id)
                .has_value();
        };
        // The cause is copied to the profile whenever it is not flagged, even if equal. The other
        // two are copied only when their value changed.
        if (!flags->cause_of_action && !profile("cause_of_action", new_cause)) return fail(Err::Persistence);
        if (new_amount != *amount && !profile("claim_amount", new_amount)) return fail(Err::Persistence);
        if (new_opposing != *opposing && !profile("opposing_party", new_opposing)) return fail(Err::Persistence);
    }
    live_assist::SlowJobClose close;
    // A run whose input changed closes as failed but still records its tool calls and run ids, so
    // it can be traced.
    close.succeeded = unchanged;
    if (!unchanged) close.error_code = "input_changed";
    close.tool_call_count = result.tool_call_count;
    close.run_values = std::vector<std::optional<std::string>>{result.run_id, result.session_id, result.conversation_id};
    auto settled = live_assist::settle_slow_job_in(c, table, job.id, worker_id_, close, now);
    if (!settled) return fail(from_kit(settled.error()));
    if (!txn->commit()) return fail(Err::Persistence);
    return {};
}

}  // namespace qm::consultation

namespace qm::consultation {

namespace {
// Fails at once without touching the job, so run_once takes its failure branch and closes the job,
// and the queue keeps moving.
class UnconnectedExecutor final : public ConsultationSlowLineExecutor {
public:
    SlowLineRunOutcome execute(const ConsultationSlowLineJob&) override {
        return std::unexpected(SlowLineRunError{"slow_line_not_connected", "接谈慢线的法律检索运行尚未接入"});
    }
};
}  // namespace

std::shared_ptr<ConsultationSlowLineExecutor> unconnected_slow_line_executor() {
    return std::make_shared<UnconnectedExecutor>();
}

}  // namespace qm::consultation
