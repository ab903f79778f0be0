// The lawyer's leased controls of an analysis job: pause, resume, retry a
// set of failed units, exclude a set of failed units. Each wish is one row of
// the append-only control ledger, written by the submit; an exclusion takes
// effect inside the submit, the other three are carried out later by the
// analysis worker (job_control_worker.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"

namespace qm::analysis_jobs {

enum class AnalysisJobControlAction { pause, resume, retry_failures, exclude_failures };
enum class AnalysisJobControlState { requested, claimed, applied, rejected };

std::string_view to_text(AnalysisJobControlAction action);
std::string_view to_text(AnalysisJobControlState state);
std::optional<AnalysisJobControlAction> parse_analysis_job_control_action(std::string_view text);
std::optional<AnalysisJobControlState> parse_analysis_job_control_state(std::string_view text);

// Whether a control may be submitted for a job in `state` behind the
// publication fence `fence` (the stored texts).
bool analysis_job_control_allowed(AnalysisJobControlAction action, std::string_view state, std::string_view fence);

struct AnalysisJobControlError {
    enum class Kind {
        invalid_input,
        not_found,
        request_conflict,
        revision_conflict,
        owner_unavailable,
        checkpoint_mismatch,
        invalid_state,
        failure_set_mismatch,
        already_claimed,
        database_failure,
        corrupt_operation,
    };
    Kind kind = Kind::invalid_input;
    // The database's own message for database_failure; otherwise a note for
    // the log (never part of the display text).
    std::string detail;

    // The machine code, e.g. "failure_set_mismatch".
    std::string_view code() const;
    // The fixed display text, e.g. "失败单元与 reasonCode 不精确匹配".
    std::string_view display_text() const;
    // The variant's class name, e.g. "FailureSetMismatch".
    std::string_view class_name() const;
};

struct AnalysisJobControlInput {
    std::string request_id;
    std::string data_space_id;
    std::string principal_id;
    std::string analysis_job_id;
    std::vector<std::string> unit_refs;
    std::optional<std::string> reason_code;
    int64_t expected_job_revision = 0;
    AnalysisJobControlAction action = AnalysisJobControlAction::pause;
};

struct AnalysisJobControlSummary {
    std::string operation_id;
    std::string request_id;
    std::string analysis_job_id;
    std::string requested_at;
    std::optional<std::string> completed_at;
    int64_t expected_job_revision = 0;
    int64_t operation_revision = 0;
    AnalysisJobControlAction action = AnalysisJobControlAction::pause;
    AnalysisJobControlState state = AnalysisJobControlState::requested;
};

// One decoded ledger row (every column but the requesting principal, the
// outcome code and the claim time).
struct AnalysisJobControlOperation {
    std::string id;
    std::string request_id;
    std::string data_space_id;
    std::string analysis_job_id;
    std::string agent_task_id;
    std::string owner_kind;
    std::string owner_id;
    int64_t expected_job_revision = 0;
    AnalysisJobControlAction action = AnalysisJobControlAction::pause;
    std::string payload_sha256;
    std::string checkpoint_id;
    int64_t checkpoint_sequence = 0;
    std::string capability_snapshot_id;
    std::optional<std::string> reason_code;
    std::vector<std::string> unit_refs;
    AnalysisJobControlState state = AnalysisJobControlState::requested;
    std::optional<std::string> claimed_by_worker_id;
    std::optional<std::string> claim_token;
    std::optional<std::string> lease_expires_at;
    std::optional<std::string> dispatch_started_at;
    int64_t dispatch_attempt = 0;
    int64_t operation_revision = 0;
    std::string requested_at;
    std::optional<std::string> completed_at;
};

// Validates, canonicalises and records one control in its own immediate
// write transaction; a replay with the same request id and payload answers
// the stored control in its present state.
std::expected<AnalysisJobControlSummary, AnalysisJobControlError> submit_analysis_job_control_operation(
    db::Pool& pool, const AnalysisJobControlInput& input, const core::Clock& clock = core::system_clock_instance());

std::expected<AnalysisJobControlOperation, AnalysisJobControlError> load_job_control_operation(
    db::Connection& conn, std::string_view data_space_id, std::string_view operation_id);

// Safe ids: not blank, at most 512 bytes of A-Z a-z 0-9 _ . : -.
bool is_safe_control_id(std::string_view text);
// Reason and outcome codes: 1 to 64 characters of a-z 0-9 _ . : -.
bool is_control_code(std::string_view text);
// Sorted by bytes, duplicates dropped; at most 256 "unit:" refs, each a safe
// id with at least one character after the prefix. Anything else is
// invalid_input.
std::expected<std::vector<std::string>, AnalysisJobControlError> canonical_control_unit_refs(
    std::vector<std::string> refs);

// One audit row with a fresh id, on the caller's connection (normally inside
// its write transaction).
std::expected<void, AnalysisJobControlError> insert_job_control_audit_event(
    db::Connection& conn, std::string_view operation_id, std::string_view data_space_id,
    std::string_view analysis_job_id, AnalysisJobControlAction action, std::string_view outcome,
    const std::optional<std::string>& reason_code, std::string_view actor_kind, std::string_view actor_ref,
    std::string_view created_at);

// The job's requested controls, oldest first (requested_at, then id).
std::expected<std::vector<AnalysisJobControlOperation>, AnalysisJobControlError> list_requested_job_controls(
    db::Connection& conn, std::string_view data_space_id, std::string_view analysis_job_id);
// The job's claimed controls whose lease ended at or before `now`, oldest first.
std::expected<std::vector<AnalysisJobControlOperation>, AnalysisJobControlError> list_expired_job_control_claims(
    db::Connection& conn, std::string_view data_space_id, std::string_view analysis_job_id, std::string_view now);
// The bare state text of one control; none when there is no such row.
std::expected<std::optional<std::string>, AnalysisJobControlError> load_job_control_state(
    db::Connection& conn, std::string_view data_space_id, std::string_view operation_id);

}  // namespace qm::analysis_jobs
