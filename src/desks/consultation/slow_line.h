// The consultation's slow line: one durable job per consultation, queued by
// the front end and run by one background worker that checks the cause of
// action and the statutes with an agent run, then writes the verified
// result back unless the lawyer set those fields by hand or the input
// changed meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "foundation/commands/event_hub.h"
#include "desks/consultation/records.h"
#include "models/live_assist/slow_jobs.h"

namespace qm::consultation {

enum class ConsultationSlowLineTrigger { fast_ready, new_opposing_party, relationship_changed, manual_deep };
std::string_view slow_line_trigger_text(ConsultationSlowLineTrigger t);
std::optional<ConsultationSlowLineTrigger> parse_slow_line_trigger(std::string_view text);

struct ScheduleConsultationSlowLineInput {
    std::string consultation_id;
    ConsultationSlowLineTrigger trigger = ConsultationSlowLineTrigger::fast_ready;
};

enum class SlowLineJobError { InvalidInput, ConsultationNotFound, StateChanged, CorruptState, Persistence };
std::string_view slow_line_job_error_text(SlowLineJobError e);

const live_assist::SlowJobTable& consultation_slow_line_table();

std::optional<std::string> collapse_optional_whitespace(const std::optional<std::string>& text);
std::string consultation_slow_line_input_signature(const std::optional<std::string>& cause_of_action,
                                                   const std::optional<std::string>& opposing_party,
                                                   const std::optional<std::string>& provisional_relationship,
                                                   const std::optional<std::string>& verified_cause);
// (signature, frozen relationship) of an unarchived consultation, inside
// the caller's transaction.
std::expected<std::pair<std::string, std::optional<std::string>>, SlowLineJobError> load_consultation_slow_line_input(
    db::Connection& txn, std::string_view data_space_id, std::string_view consultation_id);

// The claimed job handed to the run.
struct ConsultationSlowLineJob {
    std::string id, data_space_id, consultation_id;
    ConsultationSlowLineTrigger trigger = ConsultationSlowLineTrigger::fast_ready;
    std::string input_signature;
    std::optional<std::string> frozen_relationship;
    std::uint32_t attempt = 0;
};

struct ConsultationSlowLineRunResult {
    std::string verified_cause_of_action;
    Json statutes;
    std::optional<std::string> claim_amount, opposing_party;
    std::string run_id, session_id, conversation_id;
    std::uint32_t tool_call_count = 0, governed_evidence_count = 0;
};
struct SlowLineRunError {
    std::string code, message;
};
using SlowLineRunOutcome = std::expected<ConsultationSlowLineRunResult, SlowLineRunError>;

// Runs one claimed job (the agent run in the program, a script in tests).
class ConsultationSlowLineExecutor {
public:
    virtual ~ConsultationSlowLineExecutor() = default;
    virtual SlowLineRunOutcome execute(const ConsultationSlowLineJob& job) = 0;
};

// The one background consumer of the job table, as managed state `worker`.
class ConsultationSlowLineWorker {
public:
    using ChangeCallback = std::function<void(const std::string& consultation_id)>;
    ConsultationSlowLineWorker(db::V5Database database, std::shared_ptr<ConsultationSlowLineExecutor> executor,
                               ChangeCallback change_callback,
                               std::chrono::milliseconds idle_wait = std::chrono::seconds(15));
    ~ConsultationSlowLineWorker();

    const std::string& worker_id() const { return worker_id_; }
    void start();
    void wake();
    void change(const std::string& consultation_id) const;
    // Repairs every running job; the number repaired.
    std::expected<std::size_t, SlowLineJobError> recover_interrupted_jobs();
    // One cycle: true when a job was claimed and closed.
    std::expected<bool, SlowLineJobError> run_once();
    void stop();  // tests

private:
    std::expected<std::optional<ConsultationSlowLineJob>, SlowLineJobError> claim_next_job();
    std::expected<void, SlowLineJobError> write_back_run_result(const ConsultationSlowLineJob& job,
                                                                const ConsultationSlowLineRunResult& result);

    db::V5Database database_;
    std::shared_ptr<ConsultationSlowLineExecutor> executor_;
    ChangeCallback change_;
    std::string worker_id_;
    live_assist::SlowLineLoop loop_;
};

// The emitting change callback: "case-data-changed" with scope "processing".
ConsultationSlowLineWorker::ChangeCallback slow_line_change_callback(commands::EventHub* app);

std::expected<Json, SlowLineJobError> schedule_consultation_slow_line(db::Pool& pool, std::string_view data_space_id,
                                                                      const ScheduleConsultationSlowLineInput& input,
                                                                      ConsultationSlowLineWorker* worker);
// The job's view, or null when the consultation has none.
std::expected<Json, SlowLineJobError> get_consultation_slow_line_job(db::Pool& pool, std::string_view data_space_id,
                                                                     std::string_view consultation_id);

}  // namespace qm::consultation

namespace qm::consultation {

// The executor while the agent run of the slow line is not connected: each
// claimed job ends with "slow_line_not_connected".
std::shared_ptr<ConsultationSlowLineExecutor> unconnected_slow_line_executor();

}  // namespace qm::consultation
