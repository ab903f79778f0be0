// The run store: one folder per run in `master-timeline` under the runtime
// folder, holding `state.json` (replaced atomically, so a crash leaves the
// old or the new record) and one resume point per model stage. Also the
// per-run lock every load-check-save of a run goes through, so that a
// cancel made while another command works on the run is never overwritten.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/time.h"
#include "desks/master_timeline/run_state.h"

namespace qm::master_timeline {

namespace fs = std::filesystem;

// `base` is the runtime folder of the data layout.
fs::path run_dir(const fs::path& base, std::string_view run_id);

// Only a lower-case hyphenated UUID is looked up; anything else reads as a
// missing state file ("读不到产线状态：…") without touching the disk.
std::expected<RunState, std::string> load_run(const fs::path& base, std::string_view run_id);
std::expected<void, std::string> save_run(const fs::path& base, const RunState& run);
// fail_run, then save; always an error text (the save's, else the run's).
std::string fail_run_and_save(const fs::path& base, RunState& run, std::string_view reason);

// Open runs of a case, newest first: not terminal, or failed with a
// resume point left.
std::expected<std::vector<RunState>, std::string> list_open_runs(const fs::path& base, std::string_view case_id);
// Closes open runs of a case without progress within `limit`; the count.
std::expected<std::size_t, std::string> sweep_stale_runs(const fs::path& base, std::string_view case_id,
                                                         std::chrono::seconds limit,
                                                         const core::Clock& clock = core::system_clock_instance());
std::expected<RunState, std::string> cancel_run(const fs::path& base, std::string_view run_id);

// Failed runs that still hold classification or extraction progress.
bool is_resumable_failure(const fs::path& base, const RunState& run);

// Resume points of the stages "classify" and "extract".
std::expected<fs::path, std::string> stage_checkpoint_path(const fs::path& base, std::string_view run_id,
                                                           std::string_view stage);
std::expected<std::optional<Json>, std::string> read_stage_checkpoint(const fs::path& base, std::string_view run_id,
                                                                      std::string_view stage);
bool has_stage_checkpoint(const fs::path& base, std::string_view run_id, std::string_view stage);
std::expected<void, std::string> write_stage_checkpoint(const fs::path& base, std::string_view run_id,
                                                        std::string_view stage, const Json& data);
std::expected<void, std::string> clear_stage_checkpoint(const fs::path& base, std::string_view run_id,
                                                        std::string_view stage);

// The process-wide lock of one run. Held around a load, its checks and the
// save that follows; never across a model call.
std::unique_lock<std::mutex> lock_run(std::string_view run_id);

}  // namespace qm::master_timeline
