// The process-wide registry of live archive-preprocessing jobs (the AI
// sorting of a case's materials before an archive volume is built), and the
// text shown for the check whether a checkpoint's sources are still current.
// The preprocessing itself lives with its own subsystem, which derives its
// job from LivePreprocessJob and registers it at start.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sync.h"
#include "core/time.h"

namespace qm::archive {

inline constexpr std::chrono::seconds kPreprocessJobRetention{600};
inline constexpr std::size_t kMaxLivePreprocessJobs = 8;

class LivePreprocessJob {
public:
    explicit LivePreprocessJob(const core::Clock& clock = core::system_clock_instance()) : clock_(clock) {}
    virtual ~LivePreprocessJob() = default;

    // The job reached a final state now (the first call counts).
    void mark_finished();
    // The monotonic instant of the final state; none while the job runs.
    std::optional<core::SteadyTime> finished_at() const;
    const core::Clock& clock() const { return clock_; }

private:
    struct State {
        std::optional<core::SteadyTime> finished_at;
    };
    const core::Clock& clock_;
    mutable core::PoisonableMutex<State> state_;
};

using LivePreprocessJobHandle = std::shared_ptr<LivePreprocessJob>;

// True once at least 600 whole seconds have passed since the job finished.
bool preprocess_job_expired(const LivePreprocessJob& job);

// Case id, U+001F, job id.
std::string live_preprocess_job_key(std::string_view case_id, std::string_view job_id);

// The registration step of a job's start: with more than seven entries a
// finished job's entry makes room; with none finished the start is refused
// ("同时最多运行 8 个整理作业，请先取消或等已有作业结束后再开始。").
std::expected<void, core::TextError> register_live_preprocess_job(std::string_view case_id, std::string_view job_id,
                                                                  LivePreprocessJobHandle job);

// A running or recently finished job, or none (also when the registry is
// broken). An expired entry is left where it is.
LivePreprocessJobHandle find_live_preprocess_job(std::string_view case_id, std::string_view job_id);

// Removes every entry (for tests and the registry owner's shutdown).
void clear_live_preprocess_jobs();

// The outcome of checking whether a saved checkpoint's sources are current.
struct SourceCheckOutcome {
    enum class Kind { Current, Changed, NotCheckable };
    Kind kind = Kind::Current;
    std::string text;  // the change, or the reason the check failed
};

// None for current sources; the change unchanged; "暂时无法核对来源是否换版："
// + the reason when the check failed.
std::optional<std::string> checkpoint_source_check_message(const SourceCheckOutcome& outcome);

}  // namespace qm::archive
