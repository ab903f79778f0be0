// The material recognition stage of an analysis job: every accessible
// material of the job's inventory generation gets a coverage item, and each
// one that needs it is recognised (its own text, the OCR route with its
// artifact cache and audit ledger, or a requested transcription) and handed
// to materialisation, several at once, with outcomes recorded in path order.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis_jobs/analysis_job.h"
#include "core/time.h"
#include "db/pool.h"
#include "materials/materialisation.h"
#include "materials/source_view_production.h"
#include "settings/settings_record.h"

namespace qm::recognition {

// One material of the inventory generation, as the stage lists it.
struct MaterialRecord {
    std::string observation_id;
    std::string source_ref;
    std::optional<std::string> document_link_id;
    std::string relative_path;
    std::string file_name;
    std::string source_sha256;
    int64_t byte_size = 0;
    std::optional<std::string> modified_at;
};

// The stage's failures, shown by their texts.
struct RecognitionError {
    enum class Kind { Database, SourcePreparation, OwnerCaseArchived, ObservingNoProgress, Execution };
    Kind kind = Kind::SourcePreparation;
    std::string detail;
    std::string text() const;

    static RecognitionError database(std::string t) { return {Kind::Database, std::move(t)}; }
    static RecognitionError source(std::string t) { return {Kind::SourcePreparation, std::move(t)}; }
    static RecognitionError archived() { return {Kind::OwnerCaseArchived, {}}; }
    static RecognitionError no_progress() { return {Kind::ObservingNoProgress, {}}; }
    static RecognitionError execution(std::string t) { return {Kind::Execution, std::move(t)}; }
    static RecognitionError of(const materials::InitialAnalysisError& e);
};

// What the analysis worker lends the stage: its safe-boundary checks and
// closings. Each answers true when the job must stop now.
class StageHooks {
public:
    virtual ~StageHooks() = default;
    // The archived case first, then a cancel request; true: the run stops.
    virtual std::expected<bool, RecognitionError> cancellation_check() = 0;
    // Carries out a requested pause; true when the job is now paused.
    virtual std::expected<bool, RecognitionError> apply_pause_at_safe_boundary() = 0;
    virtual std::expected<void, RecognitionError> stop_archived_case_job() = 0;
    // The job's inventory generation has no accessible material.
    virtual std::expected<void, RecognitionError> close_without_analysable_material() = 0;
    // The job's id left `active_job_ids` and the worker was woken (after an archived stop).
    virtual void release_job_slot() {}
    // One material's outcome was recorded (for the progress the front end shows).
    virtual void material_recorded(const MaterialRecord&, std::string_view /*coverage_state*/) {}
};

// The stage's services. `manager` carries the pool, the extraction port, the
// artifact cache and the link service; `ocr` runs one engine on one file.
struct RecognitionServices {
    materials::MaterialPipelineManager* manager = nullptr;
    std::shared_ptr<materials::OcrPort> ocr;
    // The settings in force (the engine chain, the local box, the concurrency).
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    // Which keyed OCR engines have a ready, verified key ("ocr.paddle_vl", "ocr.mineru").
    std::function<bool(std::string_view provider_id)> engine_key_ready;
    // Transcribes a recording (null: no speech-to-text channel).
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> transcribe;
    // Whether a ready unlock password is stored for a content (null: none is).
    std::function<bool(std::string_view data_space_id, std::string_view source_sha256)> ready_material_password;
    // Firm collaboration in use ("所内协同" then holds only its own files).
    bool firm_collab_in_use = false;
    const core::Clock* clock = &core::system_clock_instance();
};

// Runs the stage once for the running job. True: stop (paused, archived,
// cancelled, no material); false: go on to the next phase.
std::expected<bool, RecognitionError> run_material_recognition_stage(const RecognitionServices& services,
                                                                     const analysis_jobs::AnalysisJob& job,
                                                                     StageHooks& hooks);

// ---------------------------------------------------------------- the parts, for callers and tests

// 4 when the user's own box is the configured engine, 8 otherwise.
std::size_t recognition_concurrency_limit(const std::expected<settings::Settings, std::string>& settings);

// Runs `work` for each position with at most `limit` running at once and at
// most `window` running or finished but undelivered, and hands the results to
// `deliver` strictly in position order on the calling thread. `deliver`
// answers false to stop: nothing more starts, running work is waited for.
// Work runs on the shared worker pool; the caller only waits on completions.
void run_ordered_bounded(std::size_t count, std::size_t limit, std::size_t window,
                         const std::function<void(std::size_t position, const std::atomic<bool>& stop)>& work,
                         const std::function<bool(std::size_t position)>& deliver, std::atomic<bool>& stop);

// The folder rule of a material path, or none.
std::optional<std::string> material_output_folder_reason(std::string_view relative_path, bool firm_collab_in_use);
bool is_ignored_material_folder(std::string_view name);
bool is_under_revoked_preexcluded_folder(std::string_view relative_path, const std::vector<std::string>& folders);

// "audio:" + root + ":" + path.
std::string audio_request_key(std::string_view material_root_id, std::string_view relative_path);
std::string transcription_request_url(std::string_view endpoint);

// The cache identity of a production OCR result of `engine_id` on a content.
std::optional<materials::OcrExecutionIdentity> ocr_artifact_identity(std::string_view engine_id,
                                                                      std::string_view source_sha256,
                                                                      const std::optional<std::string>& forced_token);
std::string summarize_ocr_provider_failures(const std::vector<std::string>& failures);
std::string material_failure_code(const RecognitionError& failure);
std::optional<std::string> ocr_provider_in_error(std::string_view text);

// The file still is the one the scan saw, and lies inside its root.
std::expected<void, std::string> verify_material_unchanged(const std::filesystem::path& path,
                                                           std::string_view expected_sha256, int64_t expected_size);
std::expected<std::filesystem::path, std::string> resolve_material_path(const std::filesystem::path& root,
                                                                        std::string_view relative_path);
std::int64_t count_page_markers(std::string_view text);

}  // namespace qm::recognition
