// Analysis jobs: the vocabularies of goal, state and phase, the record read
// from `analysis_jobs`, and the reads and the phase step of a running job.
// Every change names the revision its caller saw (compare-and-set).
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
#include "case/materials/source_view_errors.h"

namespace qm::analysis_jobs {

using materials::PipelineError;

enum class AnalysisJobGoal {
    initial_case_analysis,
    diligence_material_index_v1,
    diligence_checklist_match_v1,
    migration_reanalysis,
    full_case_analysis,
    case_overview,
    timeline_hearing_promote,
};
enum class AnalysisJobState { queued, running, awaiting_provider, paused, partial, succeeded, failed, cancelled };
enum class AnalysisPhase { observing, extracting, analyzing };

std::string_view to_text(AnalysisJobGoal goal);
std::string_view to_text(AnalysisJobState state);
std::string_view to_text(AnalysisPhase phase);
// Exact, case-sensitive; the error is the message ("unknown analysis job goal: x").
std::expected<AnalysisJobGoal, std::string> parse_analysis_job_goal(std::string_view text);
std::expected<AnalysisJobState, std::string> parse_analysis_job_state(std::string_view text);
std::expected<AnalysisPhase, std::string> parse_analysis_phase(std::string_view text);
bool is_terminal(AnalysisJobState state);

struct AnalysisJob {
    std::string id;
    std::string data_space_id;
    std::string agent_task_id;
    std::string owner_kind;
    std::string owner_id;
    std::string material_root_id;
    int64_t scan_generation = 0;
    std::string goal;
    std::string skill_set_snapshot_id;
    std::string skill_revisions_json;
    AnalysisJobState state = AnalysisJobState::queued;
    std::optional<AnalysisPhase> phase;
    std::optional<std::string> active_worker_id;
    int64_t revision = 0;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> terminal_at;
};

// The seventeen record columns, in record order, for readers' SELECTs.
extern const std::string_view kAnalysisJobColumns;

// Decodes a row carrying the record columns (read by name).
std::expected<AnalysisJob, PipelineError> decode_analysis_job(const db::Statement& row);
// The one row a SELECT or RETURNING gave back (none when it gave none); the
// statement is drained.
std::expected<std::optional<AnalysisJob>, PipelineError> take_analysis_job_row(db::Statement& stmt);
// How many cancel requests the job has.
std::expected<int64_t, PipelineError> count_cancel_requests(db::Connection& conn, const AnalysisJob& job);

std::expected<AnalysisJob, PipelineError> fetch_analysis_job(db::Connection& conn, std::string_view job_id,
                                                             std::string_view data_space_id);

// Moves a running job one phase on (observing → extracting → analyzing).
std::expected<AnalysisJob, PipelineError> advance_analysis_job_phase(
    db::Pool& pool, std::string_view job_id, std::string_view data_space_id, std::string_view worker_id,
    int64_t expected_revision, AnalysisPhase target, const core::Clock& clock = core::system_clock_instance());

// The tokenizer every frozen model is counted with, and the digest that
// identifies its data.
inline constexpr std::string_view kInputTokenizerId = "o200k_base";
inline constexpr std::string_view kInputTokenizerVersion = "js-tiktoken@1.0.21";
inline constexpr std::string_view kInputTokenSafetyStrategy = "utf8_byte_ceiling_v1";
std::string_view input_tokenizer_sha256();

// The catalog description of the model a job is frozen to.
struct FrozenPiCatalogModel {
    std::string provider_id;
    std::string model_id;
    std::string model_name;
    std::string model_api;
    bool reasoning = false;
    std::vector<std::string> thinking_levels;
    bool supports_text_input = true;
    bool supports_image_input = false;
    bool supports_tool_calls = false;
    bool supports_strict_tool_sampling = false;
    uint64_t context_window_tokens = 0;
    uint64_t max_tokens = 0;
    std::string catalog_revision;
    std::string input_tokenizer_id;
    std::string input_tokenizer_version;
    std::string input_tokenizer_sha256;
    std::string input_token_safety_strategy;
};
// Compact JSON, keys in declaration order.
std::string frozen_catalog_model_json(const FrozenPiCatalogModel& model);

struct SkillRevisionPin {
    int64_t position = 0;
    std::string skill_id;
    std::string revision_id;
    std::string content_sha256;
};
// Byte-identical to what SQLite's json_group_array(json_object(...)) builds.
std::string skill_pins_json(const std::vector<SkillRevisionPin>& pins);

struct NewAnalysisJob {
    std::string id;
    std::string data_space_id;
    std::string agent_task_id;
    std::string owner_kind;
    std::string owner_id;
    std::string material_root_id;
    std::string goal;
    std::string skill_set_snapshot_id;
    int64_t scan_generation = 0;
    std::string capability_snapshot_id;
    FrozenPiCatalogModel model;
};

struct AnalysisJobManagerError {
    enum class Kind { database, pipeline, missing_provenance, invalid_input };
    Kind kind = Kind::database;
    std::string message;     // database text or invalid-input message
    PipelineError pipeline;  // pipeline only
    std::string text() const;
};

// Creates the job "queued" at revision 0 on the caller's connection (normally
// inside the caller's write transaction); commits nothing itself.
std::expected<void, AnalysisJobManagerError> insert_analysis_job(
    db::Connection& conn, const NewAnalysisJob& job, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::analysis_jobs
