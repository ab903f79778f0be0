// The start of a run's model stage: at most one background task per run and
// stage in the process, started by every advance and read of a run that
// waits for the model. The classification stage opens with the host's gate:
// a selection without a single time expression fails at once, no model asked.
#pragma once

#include <expected>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "desks/master_timeline/run_state.h"

namespace qm::master_timeline {

enum class TimelineStage { Classify, Extract };

struct TimelineModelRoad;

// True when a task was started; false when the run does not wait for a
// stage or that stage is already running in this process. Without a model
// road a run past the classification gate waits in its stage.
bool start_pending_stage(const std::filesystem::path& base, std::string_view run_id,
                         std::shared_ptr<const TimelineModelRoad> road = nullptr, std::uint32_t retry_limit = 3);
// The body of the task: the stage of the run's current phase; the reloaded
// run or the stage's failure.
std::expected<RunState, std::string> run_pending_stage(const std::filesystem::path& base, std::string_view run_id,
                                                       std::shared_ptr<const TimelineModelRoad> road = nullptr,
                                                       std::uint32_t retry_limit = 3);

}  // namespace qm::master_timeline
