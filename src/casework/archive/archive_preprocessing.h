// The process-wide registry of live archive-preprocessing jobs (the AI
// sorting of a case's materials before an archive volume is built), and the
// text shown for the check whether a checkpoint's sources are still current.
// The run itself lives in archive_sorting: its start command registers a
// LivePreprocessJob here and the run drives that job to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/error.h"
#include "foundation/core/json.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"

namespace qm::archive {

inline constexpr std::chrono::seconds kPreprocessJobRetention{600};
inline constexpr std::size_t kMaxLivePreprocessJobs = 8;

// The first four stages are working stages, the last four are final.
enum class PreprocessStage { Queued = 0, Reading, AskingModel, Validating, Partial, Done, Cancelled, Failed };

std::string_view preprocess_stage_name(PreprocessStage stage);  // "queued" ... "failed"
inline bool preprocess_stage_final(PreprocessStage stage) { return static_cast<int>(stage) > 3; }

// What the wizard sees of a job; its JSON keys keep this order.
struct PreprocessProgress {
    std::string job_id, case_id, plan_revision;
    PreprocessStage stage = PreprocessStage::Queued;
    std::uint64_t read = 0, total = 0, skipped = 0;
    std::uint64_t planned_batches = 0, completed_batches = 0, failed_batches = 0, pending_batches = 0;
    std::uint64_t windows_sent = 0;
    bool from_cache = false, model_used = false;
    std::vector<std::string> notes;
    bool finished = false;
    core::Json image_groups = core::Json::array();
};

core::Json preprocess_progress_json(const PreprocessProgress& progress);

// The counters and notes a run leaves when it ends.
struct PreprocessFinalCounts {
    std::vector<std::string> notes;
    bool from_cache = false;
    std::uint64_t skipped = 0, windows_sent = 0, planned = 0, completed = 0, failed = 0, pending = 0;
};

// A copy of a job's progress and, only once it ended as partial or done,
// its suggestions (a JSON array of per-file suggestions).
struct PreprocessSnapshot {
    PreprocessProgress progress;
    core::Json suggestions = core::Json::array();
};

// One preprocessing job, shared by the registry, the commands and the run.
// Every setter does nothing on a final job and answers whether it was final,
// so a closed job's progress is frozen.
class LivePreprocessJob {
public:
    explicit LivePreprocessJob(const core::Clock& clock = core::system_clock_instance())
        : LivePreprocessJob({}, {}, {}, 0, clock) {}
    LivePreprocessJob(std::string job_id, std::string case_id, std::string plan_revision, std::uint64_t total,
                      const core::Clock& clock = core::system_clock_instance());
    virtual ~LivePreprocessJob() = default;

    const std::string& job_id() const { return job_id_; }
    const std::string& case_id() const { return case_id_; }
    const std::string& plan_revision() const { return plan_revision_; }
    std::uint64_t total() const { return total_; }
    // Raised by the cancel command once the job is closed; the run's waits
    // (the model request among them) take it.
    const core::CancelToken& cancel_token() const { return token_; }

    PreprocessStage stage() const;
    // Closes the job once: the first call wins, later ones only learn that
    // it was final. Partial and done keep the suggestions; cancelled and
    // failed drop them and the screenshot groups.
    bool close(PreprocessStage stage, std::optional<core::Json> suggestions = std::nullopt);
    // The monotonic instant of the close; none while the job runs.
    std::optional<core::SteadyTime> finished_at() const;
    const core::Clock& clock() const { return clock_; }

    bool set_stage(PreprocessStage stage);  // a working stage
    bool set_final_counts(const PreprocessFinalCounts& counts);
    bool set_notes(std::vector<std::string> notes);
    // The run's other progress changes (read count, windows, groups...).
    bool update_progress(const std::function<void(PreprocessProgress&)>& change);

    PreprocessSnapshot snapshot() const;

private:
    struct State {
        PreprocessProgress progress;
        std::optional<core::Json> suggestions;
        std::optional<core::SteadyTime> finished_at;
    };
    std::string job_id_, case_id_, plan_revision_;
    std::uint64_t total_ = 0;
    core::CancelToken token_;
    const core::Clock& clock_;
    mutable core::PoisonableMutex<State> state_;
};

using LivePreprocessJobHandle = std::shared_ptr<LivePreprocessJob>;

// True once at least 600 whole seconds have passed since the job finished.
bool preprocess_job_expired(const LivePreprocessJob& job);

// Case id, U+001F, job id.
std::string live_preprocess_job_key(std::string_view case_id, std::string_view job_id);

// The registration step of a job's start: expired entries are dropped
// first; with eight entries the first final one in key order makes room;
// with none final the start is refused ("同时最多运行 8 个整理作业，请先取消或等
// 已有作业结束后再开始。").
std::expected<void, core::TextError> register_live_preprocess_job(std::string_view case_id, std::string_view job_id,
                                                                  LivePreprocessJobHandle job);

// "ap_" + the first 8 bytes of SHA-256(case id, 0, plan revision, 0, the
// wall time in nanoseconds as 16 little-endian bytes) in lower-case hex.
std::string mint_preprocess_job_id(std::string_view case_id, std::string_view plan_revision, core::SystemTime now);

// Mints the id, builds the job and registers it.
std::expected<LivePreprocessJobHandle, core::TextError> register_preprocess_job(
    std::string_view case_id, std::string_view plan_revision, std::uint64_t total,
    const core::Clock& clock = core::system_clock_instance());

// A running or recently finished job, or none (also when the registry is
// broken). An expired entry is left where it is.
LivePreprocessJobHandle find_live_preprocess_job(std::string_view case_id, std::string_view job_id);

// The answer of the cancel command.
struct PreprocessCancelResult {
    bool cancelled = false;
    PreprocessStage stage = PreprocessStage::Failed;
    std::string note;
};
core::Json preprocess_cancel_json(const PreprocessCancelResult& result);  // remoteRevoked is always false

// Both ids are trimmed. The job is closed before its token is raised, so a
// run woken by the token always finds it final and reports nothing more.
PreprocessCancelResult cancel_registered_job(std::string_view case_id, std::string_view job_id);

// Where the progress event "archive_preprocess_progress" goes (the app's
// event hub); a failure to deliver is the sink's own business.
using PreprocessEventSink = std::function<void(std::string_view event, core::Json payload)>;

// jobId, caseId, stage, read, total, windowsSent and, only when given, message.
core::Json preprocess_progress_event(const PreprocessProgress& progress, const std::optional<std::string>& message);
void emit_preprocess_progress(const LivePreprocessJob& job, const std::optional<std::string>& message,
                              const PreprocessEventSink& sink);

// The three ends of a run. Each reports only when its close found the job
// still working.
void cancel_preprocess_job(LivePreprocessJob& job, const PreprocessEventSink& sink);
void fail_preprocess_job(LivePreprocessJob& job, std::vector<std::string> notes, const PreprocessEventSink& sink);
void finish_preprocess_job(LivePreprocessJob& job, const PreprocessFinalCounts& counts, PreprocessStage stage,
                           core::Json suggestions, const PreprocessEventSink& sink);

// The poll's withdrawal of a result whose sources changed: no suggestions,
// no groups, the note appended, finished and failed. Only the copy changes.
void withdraw_preprocess_results(PreprocessSnapshot& snapshot, std::string note);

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

// Why a run's result is not published after its last source check: none
// for current sources, else "来源或识别稿已经换版，本次整理结果不再发布，请重新整理："
// + the check's text.
std::optional<std::string> stale_result_message(const SourceCheckOutcome& outcome);

// The note on screenshot groups restored from the cache.
struct CachedImageGrouping {
    std::string merge_status;  // "failed" when the cross-batch summary failed
    bool complete = false;
};
std::optional<std::string> image_group_restore_note(bool has_screenshots, const std::optional<CachedImageGrouping>& cached,
                                                    std::size_t mismatched_groups);
// The note on a grouping that left screenshots out (0: not counted).
std::string image_group_coverage_note(std::size_t ungrouped);

}  // namespace qm::archive
