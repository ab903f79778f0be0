// The record of one master-timeline run ("时间轴大师"): everything the wizard
// knows about a run lives in `RunState`, kept as `state.json` in the run's
// folder, so a run survives restarts and can be resumed, cancelled or read
// at any moment. This header holds the record, its phases, the setters that
// move a run and the argument records of the four commands.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::master_timeline {

using core::Json;

// In the order of the dialogue; the last four are terminal.
enum class RunPhase {
    select_materials,
    select_spans,
    select_style,
    awaiting_model_classify,
    select_parts,
    awaiting_model_extract,
    select_emphasis,
    rendering,
    completed,
    failed,
    failed_with_reason,
    cancelled,
};
std::string_view phase_text(RunPhase phase);
std::optional<RunPhase> phase_of_text(std::string_view text);
bool is_terminal(RunPhase phase);

// The chart styles, and the one style that has the emphasis round.
inline constexpr std::string_view kDefaultStyle = "松烟风";
inline constexpr std::string_view kDottedStyle = "点阵风";
inline constexpr std::string_view kLineStyle = "白描";

struct MaterialFile {
    std::string path;  // as the case's material list gives it
    std::string text;  // recognised text
};

struct SkippedRound {
    std::uint8_t round = 0;
    std::string reason;
};

struct RunState {
    std::uint32_t schema_version = 1;
    std::string run_id, case_file_id;
    RunPhase phase = RunPhase::select_materials;
    std::string progress;
    std::optional<std::string> error;
    std::string created_at, updated_at;
    std::vector<MaterialFile> files;
    std::vector<Json> pick_r1;
    std::optional<std::vector<std::int64_t>> picked_files;
    std::vector<Json> pick_r2;
    std::string span_note;
    std::optional<std::vector<std::int64_t>> picked_spans;
    std::vector<SkippedRound> skipped;
    std::optional<std::string> style;
    std::vector<std::string> sentences, origin;
    Json blocks;  // block name -> [first, end); null when the file had none
    std::optional<std::vector<Json>> verdicts;
    std::optional<Json> classify_checkpoint;
    std::optional<std::vector<Json>> parts;
    std::optional<std::vector<std::int64_t>> events;
    std::optional<std::vector<std::int64_t>> picked_part_ids;
    std::optional<std::vector<Json>> skeleton, items;
    std::optional<std::int32_t> cap, cap_title;
    std::optional<std::string> title, emphasis, emphasis_source;
    std::uint32_t redo_classify = 0, redo_extract = 0;
    std::optional<std::string> completed_view_id;
    std::optional<Json> assembled_map;
};

// The record as its file holds it, keys in the record's fixed order.
Json run_state_to_json(const RunState& run);
// Missing required keys, wrong types and unknown phases fail with the
// reader's message; unknown keys are dropped.
std::expected<RunState, std::string> run_state_from_json(const Json& value);

// A new record of a case over the given material texts, in round 1.
RunState new_run_record(std::string_view case_file_id, std::vector<MaterialFile> materials);

void touch_run(RunState& run);
void mark_run_completed(RunState& run, std::string_view view_id);
void mark_run_rejected(RunState& run, std::string_view reason);
void mark_run_cancelled(RunState& run);
// In memory only; the store's fail_run_and_save also saves.
void fail_run(RunState& run, std::string_view reason);

// {picked_files, pick_r1, picked_spans, pick_r2, origin, sentences}: what the
// scope test of a sentence looks at.
Json selection_object(const RunState& run);

// The arguments of the four commands (each under the key `input`).
struct MasterTimelineStartInput {
    std::string case_file_id;
};
struct MasterTimelineAdvanceInput {
    std::string run_id;
    std::vector<std::string> selected_ids;
    std::optional<Json> verdicts, parts, items;
    std::optional<std::string> title;
};
struct MasterTimelineCancelInput {
    std::string run_id;
};
struct MasterTimelineGetInput {
    std::string case_file_id;
    std::optional<std::string> run_id;
};
// From an object by key, or from an array holding the members in order.
std::expected<MasterTimelineStartInput, std::string> start_input_from_json(const Json& value);
std::expected<MasterTimelineAdvanceInput, std::string> advance_input_from_json(const Json& value);
std::expected<MasterTimelineCancelInput, std::string> cancel_input_from_json(const Json& value);
std::expected<MasterTimelineGetInput, std::string> get_input_from_json(const Json& value);

}  // namespace qm::master_timeline
