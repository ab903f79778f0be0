// The durable case workflow outbox: events enqueued with a case's own writes,
// claimed under a lease by one worker at a time, then completed or retried.
// Every change after the enqueue is one guarded statement, so a worker whose
// lease ran out (or whose row changed meanwhile) can no longer write.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::analysis_jobs {

enum class CaseWorkflowEventKind { material_inventory_scan_requested, material_inventory_updated, initial_analysis_requested };
enum class CaseWorkflowEventState { pending, claimed, dispatched, failed };
enum class CaseWorkflowErrorCode { scan_root_unavailable, inventory_seal_failed, analysis_handoff_failed };

std::string_view to_text(CaseWorkflowEventKind kind);
std::string_view to_text(CaseWorkflowEventState state);
std::string_view to_text(CaseWorkflowErrorCode code);
std::optional<CaseWorkflowEventKind> parse_case_workflow_event_kind(std::string_view text);
std::optional<CaseWorkflowEventState> parse_case_workflow_event_state(std::string_view text);
std::optional<CaseWorkflowErrorCode> parse_case_workflow_error_code(std::string_view text);

struct NewCaseWorkflowEvent {
    std::string data_space_id;
    std::string case_file_id;
    CaseWorkflowEventKind event_kind = CaseWorkflowEventKind::material_inventory_scan_requested;
    std::string subject_ref;
    std::string input_revision;
    std::optional<std::string> input_sha256;
    std::string idempotency_key;
    std::string correlation_id;
    std::optional<std::string> causation_id;
};

struct CaseWorkflowEvent {
    std::string id;
    std::string data_space_id;
    std::string case_file_id;
    std::string subject_ref;
    std::string input_revision;
    std::string idempotency_key;
    std::string correlation_id;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> input_sha256;
    std::optional<std::string> causation_id;
    std::optional<std::string> claimed_by;
    std::optional<std::string> lease_expires_at;
    std::optional<std::string> next_attempt_at;
    int64_t attempt_count = 0;
    int64_t revision = 0;
    CaseWorkflowEventKind event_kind = CaseWorkflowEventKind::material_inventory_scan_requested;
    CaseWorkflowEventState state = CaseWorkflowEventState::pending;
    std::optional<CaseWorkflowErrorCode> last_error_code;
};

struct CaseWorkflowOutboxError {
    enum class Kind { invalid_input, idempotency_conflict, claim_lost, corrupt, database };
    Kind kind = Kind::database;
    std::string detail;  // the field name (invalid input) or the reason (corrupt)
    db::DbError db;      // database only

    std::string text() const;
    static CaseWorkflowOutboxError invalid(std::string field) { return {Kind::invalid_input, std::move(field), {}}; }
    static CaseWorkflowOutboxError corrupt(std::string reason) { return {Kind::corrupt, std::move(reason), {}}; }
    static CaseWorkflowOutboxError database(db::DbError e) { return {Kind::database, {}, std::move(e)}; }
};

template <typename T>
using OutboxResult = std::expected<T, CaseWorkflowOutboxError>;

inline constexpr std::string_view kOutboxWorkerIdPrefix = "workflow-outbox-worker:";

// The field rules, exposed for the producers that build the values.
bool is_durable_token(std::string_view value);
bool is_prefixed_durable_token(std::string_view value, std::string_view prefix);
bool is_outbox_worker_id(std::string_view value);

// The outbox's timestamp form: UTC, three fraction digits, "Z".
std::string outbox_timestamp(core::SystemTime t);

// Runs on the caller's open write transaction; returns the stored event,
// new or already present under the same idempotency key with equal facts.
OutboxResult<CaseWorkflowEvent> enqueue_case_workflow_event(db::Connection& txn, const NewCaseWorkflowEvent& event,
                                                            const core::Clock& clock = core::system_clock_instance());

OutboxResult<std::optional<CaseWorkflowEvent>> claim_next_due_outbox_event(
    db::Pool& pool, std::string_view data_space_id, std::string_view worker_id, std::chrono::milliseconds lease_ttl,
    const core::Clock& clock = core::system_clock_instance());

OutboxResult<std::optional<CaseWorkflowEvent>> claim_outbox_event(
    db::Pool& pool, std::string_view data_space_id, std::string_view event_id, std::string_view worker_id,
    std::chrono::milliseconds lease_ttl, const core::Clock& clock = core::system_clock_instance());

OutboxResult<CaseWorkflowEvent> renew_outbox_lease(db::Pool& pool, std::string_view data_space_id,
                                                   std::string_view event_id, std::string_view worker_id,
                                                   int64_t expected_revision, std::chrono::milliseconds lease_ttl,
                                                   const core::Clock& clock = core::system_clock_instance());

OutboxResult<CaseWorkflowEvent> complete_outbox_event(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view event_id, std::string_view worker_id,
                                                      int64_t expected_revision,
                                                      const core::Clock& clock = core::system_clock_instance());

OutboxResult<CaseWorkflowEvent> schedule_outbox_retry(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view event_id, std::string_view worker_id,
                                                      int64_t expected_revision, core::SystemTime next_attempt_at,
                                                      CaseWorkflowErrorCode error_code,
                                                      const core::Clock& clock = core::system_clock_instance());

// Makes every failed analysis hand-off ("initial_analysis_requested") due at
// once, in every data space: the hand-off waits for an AI service, and one
// that has just been enabled should not wait out the back-off. Answers how
// many events were brought forward.
OutboxResult<int64_t> bring_forward_failed_analysis_handoffs(db::Pool& pool,
                                                             const core::Clock& clock = core::system_clock_instance());

// Checks a row selected with the outbox's column list (any order, by name).
OutboxResult<CaseWorkflowEvent> decode_case_workflow_event(const db::Statement& row);

// Back-off after a failed dispatch: 15 s doubled per attempt, capped at 30 min.
std::chrono::seconds outbox_retry_delay(int64_t attempt_count);

// The identity and settings of one worker that runs claimed events. The
// dispatch is the import's work for the event (it must be safe to run twice).
struct CaseWorkflowOutboxWorker {
    db::Pool* pool = nullptr;
    std::string worker_id;  // "workflow-outbox-worker:case-import:<uuid>"
    std::chrono::milliseconds lease_ttl{60'000};
    std::chrono::milliseconds heartbeat_period{15'000};
    const core::Clock* clock = &core::system_clock_instance();
    std::function<std::expected<void, std::string>(const CaseWorkflowEvent&)> dispatch;
};

// A worker with a fresh id and the standard lease (60 s) and heartbeat (15 s).
CaseWorkflowOutboxWorker make_case_import_outbox_worker(db::Pool& pool);

// A persistence failure of the run, labelled by the step that failed.
struct OutboxRunFailure {
    std::string operation;  // "outbox_renew_before_dispatch", "outbox_complete", ...
    std::string error;      // the outbox error's text
    // "[case-import] operation=… status=failed reason_code=persistence_failed error=…"
    std::string diagnostic_line() const;
};

// Renews the lease, keeps it alive while the dispatch runs, then completes
// the event or schedules its retry with the back-off. A lease lost on the
// way writes nothing: the event is taken again once the lease runs out.
std::expected<void, OutboxRunFailure> run_claimed_outbox_event(const CaseWorkflowOutboxWorker& worker,
                                                               const CaseWorkflowEvent& event);

// Claims the given event if it is due and runs it; nothing to do is success.
std::expected<void, OutboxRunFailure> claim_and_dispatch_outbox_event(const CaseWorkflowOutboxWorker& worker,
                                                                      std::string_view data_space_id,
                                                                      std::string_view event_id);

}  // namespace qm::analysis_jobs
