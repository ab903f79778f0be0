// The material recognition stage of an analysis job: every accessible
// material of the job's inventory generation gets a coverage item, and each
// one that needs it is recognised (its own text, the OCR route with its
// artifact cache and audit ledger, or a requested transcription) and handed
// to materialisation, several at once, with outcomes recorded in path order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case/analysis_jobs/analysis_job.h"
#include "foundation/core/time.h"
#include "foundation/db/pool.h"
#include "case/materials/materialisation.h"
#include "case/materials/source_view_production.h"
#include "case/materials/visual_annotation.h"
#include "case/ocr/breaker.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/route_decision.h"
#include "foundation/settings/settings_record.h"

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
    enum class Kind { Database, SourcePreparation, OwnerCaseArchived, ObservingNoProgress, Execution, ProviderAuthority };
    Kind kind = Kind::SourcePreparation;
    std::string detail;
    std::string text() const;

    static RecognitionError database(std::string t) { return {Kind::Database, std::move(t)}; }
    static RecognitionError source(std::string t) { return {Kind::SourcePreparation, std::move(t)}; }
    static RecognitionError archived() { return {Kind::OwnerCaseArchived, {}}; }
    static RecognitionError no_progress() { return {Kind::ObservingNoProgress, {}}; }
    static RecognitionError execution(std::string t) { return {Kind::Execution, std::move(t)}; }
    static RecognitionError provider(std::string t) { return {Kind::ProviderAuthority, std::move(t)}; }
    static RecognitionError of(const materials::InitialAnalysisError& e);
};

// ---------------------------------------------------------------- vision transcription

struct VisionTranscription {
    std::vector<std::string> lines;
    std::string model;  // provider id "/" model id
};
struct VisionTranscriptionDetail {
    std::vector<std::string> lines;
    std::string model;
    std::vector<std::string> uncertain_words;
};
struct VisualAnnotation {
    std::vector<std::string> lines;
    std::string model;
};
using VisionProgressSink = std::function<void(std::string_view provider_id, std::string_view model_id)>;

// The engine port through which vision work is asked for. Every operation
// answers its result or one sentence for the user.
class MaterialRecognitionPort {
public:
    virtual ~MaterialRecognitionPort() = default;
    virtual std::expected<VisualAnnotation, std::string> visual_annotate(const std::string& image,
                                                                         std::string_view media_type,
                                                                         std::string_view question) = 0;
    virtual std::expected<VisionTranscription, std::string> vision_transcribe(const std::string& image,
                                                                              std::string_view media_type,
                                                                              std::string_view instruction);
    virtual std::expected<VisionTranscription, std::string> vision_transcribe_with_progress(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const VisionProgressSink& progress);
    virtual std::expected<VisionTranscriptionDetail, std::string> vision_transcribe_detailed(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const VisionProgressSink& progress);
};

// A pipeline built without the application's vision services.
class OfflineRecognitionPort final : public MaterialRecognitionPort {
public:
    std::expected<VisualAnnotation, std::string> visual_annotate(const std::string&, std::string_view,
                                                                 std::string_view) override;
};

// The application's port over a vision model that answers one picture with
// lines (the gateway's vision calls, with its model choice and credentials).
class ObserverRecognitionPort final : public MaterialRecognitionPort {
public:
    explicit ObserverRecognitionPort(std::shared_ptr<materials::VisionObserver> observer)
        : observer_(std::move(observer)) {}
    std::expected<VisualAnnotation, std::string> visual_annotate(const std::string& image, std::string_view media_type,
                                                                 std::string_view question) override;
    std::expected<VisionTranscription, std::string> vision_transcribe(const std::string& image,
                                                                      std::string_view media_type,
                                                                      std::string_view instruction) override;
    std::expected<VisionTranscription, std::string> vision_transcribe_with_progress(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const VisionProgressSink& progress) override;
    std::expected<VisionTranscriptionDetail, std::string> vision_transcribe_detailed(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const VisionProgressSink& progress) override;

private:
    std::shared_ptr<materials::VisionObserver> observer_;
};

// Each operation of the inner port under one time limit ("识图超时，本次未采用").
class TimeoutRecognitionPort final : public MaterialRecognitionPort {
public:
    TimeoutRecognitionPort(std::shared_ptr<MaterialRecognitionPort> inner, std::chrono::milliseconds limit)
        : inner_(std::move(inner)), limit_(limit) {}
    std::expected<VisualAnnotation, std::string> visual_annotate(const std::string& image, std::string_view media_type,
                                                                 std::string_view question) override;
    std::expected<VisionTranscription, std::string> vision_transcribe(const std::string& image,
                                                                      std::string_view media_type,
                                                                      std::string_view instruction) override;
    std::expected<VisionTranscription, std::string> vision_transcribe_with_progress(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const VisionProgressSink& progress) override;
    std::expected<VisionTranscriptionDetail, std::string> vision_transcribe_detailed(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const VisionProgressSink& progress) override;
    // Whether the last call ran over the time limit (its answer is then
    // "识图超时，本次未采用").
    bool timed_out() const { return timed_out_; }

private:
    std::shared_ptr<MaterialRecognitionPort> inner_;
    std::chrono::milliseconds limit_;
    std::atomic<bool> timed_out_{false};
};

// Time, budget and cancellation of one run, as its caller gives them.
class VisionTranscriptionClock {
public:
    virtual ~VisionTranscriptionClock() = default;
    virtual std::chrono::milliseconds elapsed() const = 0;
    virtual bool is_cancelled() = 0;
    virtual std::optional<std::chrono::milliseconds> remaining() const = 0;
    // Where a page call tells which provider and model it reads with; the
    // sink may outlive the run (a call left behind at its time limit), so it
    // holds what it needs (empty: nothing is told).
    virtual VisionProgressSink progress_sink() const { return {}; }
};

// The pages of one source: what kind it is, how many pages it has, and the
// picture of page n (from 1) with its media type.
struct VisionPagePicture {
    std::string bytes;
    std::string media_type;
};
struct VisionPages {
    enum class Kind { Pdf, Image, PictureOnlyDocx } kind = Kind::Image;
    std::uint64_t page_count = 1;
    std::function<std::expected<VisionPagePicture, std::string>(std::uint64_t page)> picture;
};

struct VisionTranscribedPage {
    std::vector<std::string> lines;
    std::vector<std::string> uncertain_words;
    std::uint64_t page = 1;
};
struct VisionTranscriptionOutcome {
    bool ok = false;
    std::uint64_t elapsed_ms = 0;
    std::string reason_code;
    std::uint64_t attempted_pages = 0, succeeded_pages = 0;
    std::string text;  // the Markdown, or the user message
    std::string model;
    // The first model identifier any page reported, kept on failure too.
    std::string reported_model;
    VisionPages::Kind kind = VisionPages::Kind::Image;
    std::uint64_t page_count = 0;  // the source's pages (pictures), at least 1
};

// The instruction every page is read with; it is part of the artifact's
// configuration digest.
extern const std::string_view kVisionTranscriptionInstruction;
// Lower-case SHA-256 of the prompt version, the instruction and the claimed
// request's id (empty without one), each after a line feed but the last.
std::string vision_config_sha256(std::string_view prompt_version, std::string_view request_id);
// The reserve kept back from the material's time limit for what follows a
// transcription (materialisation, recording).
inline constexpr std::chrono::milliseconds kVisionTimeReserve{60'000};

// Page by page through the port under the process-wide gate of two runs.
VisionTranscriptionOutcome run_vision_transcription(const std::expected<VisionPages, std::string>& pages,
                                                    const std::shared_ptr<MaterialRecognitionPort>& port,
                                                    VisionTranscriptionClock& clock,
                                                    std::string_view scope, std::string_view job);
// The first line of a text the vision model transcribed because OCR failed
// (146 bytes); a reader that sees it knows the text is already the model's.
inline constexpr std::string_view kVisionTranscriptionFirstLine =
    "> AI 看图转写（OCR 未能完成，本段由视觉模型看图写出，未经 OCR 逐字识别；数字、证件号、金额请核对原件）";
std::string compose_vision_transcription_markdown(const std::vector<VisionTranscribedPage>& pages,
                                                  const std::vector<std::string>& notes);
std::vector<std::string> vision_transcription_coverage_notes(std::uint64_t page_count,
                                                             const std::vector<std::uint64_t>& retained,
                                                             const std::vector<std::uint64_t>& blank);
std::optional<std::string> format_pending_check_words(const std::vector<std::uint64_t>& pages);
std::optional<std::string> pending_check_words_line(const std::vector<std::string>& words);
std::string classify_vision_page_failure(std::string_view message);
// A picture file as one page, prepared as every picture for a vision model
// is (`extraction::normalize_image_for_vision`); anything else is refused
// with the reason.
std::expected<VisionPages, std::string> picture_file_pages(const std::filesystem::path& path);
// A PDF's pages rendered in grey at 150 dpi.
std::expected<VisionPages, std::string> pdf_file_pages(const std::filesystem::path& path);
// A PDF's pages, or a picture file as one page.
std::expected<VisionPages, std::string> vision_file_pages(const std::filesystem::path& path);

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
    // One material is now listed as in work, and one material's outcome was
    // recorded (for the progress the front end shows). Called from the
    // threads that recognise and record, several at once.
    virtual void material_started(const MaterialRecord&) {}
    virtual void material_recorded(const MaterialRecord&, std::string_view /*coverage_state*/) {}
    // A recognised material's outcome is being written on `conn`, inside
    // the transaction that records it: what the owner keeps of the
    // material's coverage is written with it, so the material's row reads
    // its new state once that transaction commits. An error undoes the
    // material's outcome as a failed write of it does.
    virtual std::expected<void, RecognitionError> write_recognised_material(db::Connection& /*conn*/,
                                                                            const MaterialRecord&,
                                                                            const std::string& /*source_view_id*/) {
        return {};
    }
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
    // The verified OCR activation of a keyed provider ("ocr.mineru",
    // "ocr.paddle_vl") as its breaker is keyed; none without one (null: no
    // breaker is asked before an engine run; the run still asks its own).
    std::function<std::expected<std::optional<ocr::OcrKeyStamp>, std::string>(std::string_view provider_id)>
        ocr_activation;
    // The keyed engines' breakers (null: the process-wide ones).
    ocr::OcrProviderBreaker* ocr_breaker = nullptr;
    // How the chain order looks at the lanes' free slots (empty members: the
    // process-wide lanes, and the thread sleeps between looks).
    ocr::OcrLaneLook ocr_lanes;
    // Transcribes a recording of the size the scan recorded, with the hot
    // words as its prompt (null: no speech-to-text channel); a cancelled
    // token stops its upload.
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::int64_t recorded_size,
                                                          const std::optional<std::string>& hotwords,
                                                          const core::CancelToken& cancel)>
        transcribe;
    // The hot-word library folder (empty: its seed lists).
    std::filesystem::path hotwords_dir;
    // Whether a ready unlock password is stored for a content (null: none is).
    std::function<bool(std::string_view data_space_id, std::string_view source_sha256)> ready_material_password;
    // Where the unlock action keeps the unlocked copy of a protected PDF of
    // a content (null, or none for unsafe ids: no copy is looked for).
    std::function<std::optional<std::filesystem::path>(std::string_view data_space_id, std::string_view source_sha256)>
        unlocked_pdf_copy_path;
    // Reads pictures when OCR failed for the service's reasons (null: no vision model).
    std::shared_ptr<MaterialRecognitionPort> vision;
    // The pages of a file for the vision model (null: `vision_file_pages`).
    std::function<std::expected<VisionPages, std::string>(const std::filesystem::path&)> vision_pages;
    // Whether firm collaboration is in use ("所内协同" then holds only its
    // own files), asked anew for each material; unset: not in use.
    std::function<bool()> firm_collab_in_use;
    // How often a material in work asks whether its job was cancelled, and
    // how long one material may take before it fails without progress.
    std::chrono::milliseconds cancel_tick{500};
    std::chrono::milliseconds material_time_limit{std::chrono::seconds(1800)};
    // Whether a cancel request stands for the job (null: the job's cancel
    // rows in the business database).
    std::function<std::expected<bool, RecognitionError>(const analysis_jobs::AnalysisJob&)> job_cancel_requested;
    const core::Clock* clock = &core::system_clock_instance();
};

// The unlocked copy of a protected PDF: it counts only when the copy and its
// ".ready" marker beside it are both files.
std::optional<std::filesystem::path> find_unlocked_pdf_copy(const RecognitionServices& services,
                                                            std::string_view data_space_id,
                                                            std::string_view source_sha256);

// The program's own services: the production OCR port over the engine
// clients, the settings file, the credential store's ready keys and the
// speech-to-text client. The manager is the worker's; `vision_model` is the
// gateway's vision model (null: no vision transcription after OCR fails).
RecognitionServices production_recognition_services(
    materials::MaterialPipelineManager* manager, std::shared_ptr<materials::VisionObserver> vision_model = nullptr);

// The recognised text of a pictures-only Word document followed by the
// document's own typed text under its separator line; the text unchanged when
// the document has none.
std::string append_word_native_text(std::string_view text, std::string_view native_text);

// A partly scanned PDF's text: its pages in order, a page drawn as text as
// its text layer reads, each other page as the engines read it from the file
// of those pages alone (`ocr_text`, its pages in the same order). Pages the
// engines' text does not mark go to the first page they read; nothing of it
// is dropped.
std::string merge_text_layer_pages(const std::vector<std::optional<std::string>>& pages, std::string_view ocr_text);

// ---------------------------------------------------------------- due-diligence index rounds

// The query of the queued re-recognition requests that may be claimed now;
// its parameters are the data space, the material root and the case.
std::string claimable_reocr_requests_sql();
// Whether an index card leaves its material out of an index round: an "ok"
// card that is locked, has no enrichment error or a permanent one, or whose
// transient error was written less than 60 seconds before `now`.
bool index_card_settled(std::string_view status, bool user_locked, const std::optional<std::string>& enrichment_error,
                        const std::optional<std::string>& updated_at, core::SystemTime now);
// The materials of an index round: all while the project has no card;
// otherwise those with a claimable re-recognition request and those whose
// path and content have no settled card.
std::expected<std::vector<MaterialRecord>, RecognitionError> narrow_to_materials_needing_index_cards(
    db::Connection& conn, const analysis_jobs::AnalysisJob& job, std::vector<MaterialRecord> materials,
    core::SystemTime now);

// ---------------------------------------------------------------- OCR attempt ledger

// The engines as the ledger names them, in the order of the stage's table.
enum class LedgerEngine : std::uint8_t { Mineru = 0, PaddleVl = 1, Ppocrv6 = 2, TextIn = 3, LocalBox = 4 };

struct OcrAttemptRecord {
    std::string source_sha256;
    std::string outcome;
    std::optional<std::string> error_code, error_message;  // the message is kept to 2048 characters
    std::uint64_t attempt_index = 0;
    std::uint64_t page_count = 0;
    std::uint64_t timeout_seconds = 1;
    std::optional<std::uint64_t> elapsed_ms;  // none: nothing ran
    bool attempted = true;
    bool reused = false;
    LedgerEngine engine = LedgerEngine::Mineru;
};
// One row of the job's ledger, then the mark on the material's coverage
// item (its newest path by content). A value beyond the signed 64-bit range
// writes nothing.
std::expected<void, std::string> record_ocr_execution_attempt(db::Pool& pool, const analysis_jobs::AnalysisJob& job,
                                                              const OcrAttemptRecord& record);
// One row of the job's OCR intervention audit (the effect kept to 2048
// characters).
std::expected<void, std::string> record_ocr_pi_intervention(db::Pool& pool, const analysis_jobs::AnalysisJob& job,
                                                            std::string_view source_sha256, std::string_view signal_code,
                                                            std::string_view action, std::string_view effect);
// The nine outcome words that end an attempt's story.
bool is_settled_attempt_outcome(std::string_view outcome);
// "breaker_open", "timeout" or "failed" for an attempt's failure text.
std::string_view classify_ocr_timing_outcome(std::string_view failure);

// ---------------------------------------------------------------- OCR timing trace

// What one OCR call's progress told of its phases: the milliseconds spent
// in each, the phase under way, chunk and retry counts and the page count
// the engine reported. Shared by the trace and whoever relays the progress.
struct OcrTimingPhases {
    enum class Phase : std::uint8_t { None, GateWait, Submit, Queued, Processing, Download };
    using Instant = std::chrono::steady_clock::time_point;
    std::mutex mu;
    std::optional<std::uint64_t> gate_wait_ms, submit_ms, queued_ms, processing_ms, download_ms;
    Phase current = Phase::None;
    Instant current_since{};
    std::optional<Instant> accepted_at;
    bool waited_since_accepted = false;
    std::uint64_t chunks = 0, retries = 0;
    std::optional<std::uint64_t> engine_pages;
    std::optional<std::uint64_t> last_wait_minute;
    std::uint64_t wait_lines = 0;
};

// The timing log of one OCR attempt: begun before the call, fed with the
// call's progress states, finished once with its outcome ("[ocr-timing]"
// line). A trace dropped unfinished logs itself as "failed" while an
// exception unwinds, "timeout" once the stage has run for its limit, else
// "cancelled".
class OcrTimingTrace {
public:
    using Instant = std::chrono::steady_clock::time_point;
    using Now = std::function<Instant()>;
    OcrTimingTrace(std::string backend, std::string source, Instant stage_start,
                   std::chrono::seconds limit = std::chrono::seconds(1800), Now now = {});
    ~OcrTimingTrace();
    OcrTimingTrace(const OcrTimingTrace&) = delete;
    OcrTimingTrace& operator=(const OcrTimingTrace&) = delete;

    const std::shared_ptr<OcrTimingPhases>& phases() const { return phases_; }
    // One progress state of the call ("gate_wait", "accepted", "submitting",
    // "queued", "processing", "converting", "downloading", "idle", "chunk",
    // "retry"); other words are ignored.
    void apply_progress(std::string_view state, std::optional<std::uint64_t> pages = std::nullopt);
    // Logs the finish line once; later calls do nothing.
    void finish(std::string_view outcome, bool success, std::optional<std::uint64_t> pages = std::nullopt);
    bool finished() const { return finished_; }

private:
    std::string backend_, source_;
    Instant started_, stage_start_;
    std::chrono::seconds limit_;
    Now now_;
    int unwinding_at_start_;
    bool finished_ = false;
    std::shared_ptr<OcrTimingPhases> phases_;
};

// Local midnight of `now`'s day in UTC text (now itself when that midnight
// does not exist).
std::string local_day_start_text(core::SystemTime now);
// Pages a provider recognised (not reused) since `since`, over all jobs.
std::expected<std::int64_t, std::string> provider_pages_since(db::Pool& pool, std::string_view provider_id,
                                                              std::string_view since);
// The process-wide count of MinerU pages used today, refreshed by each run
// of the stage; a failed read keeps the count.
std::int64_t mineru_pages_used_today();
void refresh_mineru_pages_used_today(db::Pool& pool, core::SystemTime now);
// The pages of a successful MinerU run, saturating; a count below 1 adds nothing.
void add_mineru_pages_used_today(std::int64_t pages);
// Brings the free lane's day count to today from the ledger, once a day.
void refresh_textin_pages_today(db::Pool& pool, core::SystemTime now);

// The artifact identity a recording's transcript is kept under: the
// channel ("asr:" + provider), its model and a digest of provider and
// endpoint. None while no speech-to-text channel is configured.
std::optional<materials::OcrExecutionIdentity> transcript_artifact_identity(const settings::Settings& settings,
                                                                            std::string_view source_sha256);

// Runs the stage once for the running job. True: stop (paused, archived,
// cancelled, no material); false: go on to the next phase.
std::expected<bool, RecognitionError> run_material_recognition_stage(const RecognitionServices& services,
                                                                     const analysis_jobs::AnalysisJob& job,
                                                                     StageHooks& hooks);

// ---------------------------------------------------------------- live progress

// Which materials of a running job are being prepared right now, for the
// case page's live line. One process-wide registry behind one lock.
enum class MaterialProgressPhase : int { Reading = 0, Queued = 1, Processing = 2, Converting = 3 };
std::string_view material_progress_phase_name(MaterialProgressPhase phase);

// Held while a material is in work; its release removes the entry (and the
// job's map with its last entry).
class MaterialProgressRegistration {
public:
    MaterialProgressRegistration(std::string job_id, std::string unit_ref)
        : job_id_(std::move(job_id)), unit_ref_(std::move(unit_ref)) {}
    MaterialProgressRegistration(MaterialProgressRegistration&& other) noexcept;
    MaterialProgressRegistration& operator=(MaterialProgressRegistration&&) = delete;
    MaterialProgressRegistration(const MaterialProgressRegistration&) = delete;
    ~MaterialProgressRegistration();

private:
    std::string job_id_, unit_ref_;
    bool held_ = true;
};

// Registers under the last component of `path_or_name`; nothing (and no
// guard) for an empty job, unit or name, or a name holding "..".
std::optional<MaterialProgressRegistration> register_material_progress(std::string_view job_id,
                                                                       std::string_view unit_ref,
                                                                       std::string_view path_or_name);
// "queued", "processing" or "converting" move the phase (any other name
// changes nothing); the detail becomes `detail`.
void set_material_progress_phase(std::string_view job_id, std::string_view unit_ref, std::string_view detail,
                                 std::string_view phase_name);
// A new detail line; the phase falls back to reading.
void set_material_progress_detail(std::string_view job_id, std::string_view unit_ref, std::string_view detail);
// The engine or channel the material is in work with.
void set_material_progress_backend(std::string_view job_id, std::string_view unit_ref, std::string_view label);
// OCR progress statuses that move no phase.
bool is_passive_ocr_status(std::string_view status);
// How the live line names a material the vision model is reading.
inline constexpr std::string_view kVisionProgressLabel = "视觉模型（看图转写）";
// One part of a progress label: its first 120 characters, path separators
// widened to " · ", ".." written "…", trimmed.
std::string sanitize_progress_label_part(std::string_view text);
// The vision model's provider and model of a page in work: the material is
// "processing" under "视觉转写 · <provider> · <model>" (the parts that are
// not empty once sanitised; none: the plain vision label).
void report_vision_progress(std::string_view job_id, std::string_view unit_ref, std::string_view provider,
                            std::string_view model);

// The earliest started live preparation of a job (ties by file name in byte
// order), with the number of the others.
struct LiveSourcePreparation {
    std::string file_name;
    std::string backend_label;
    MaterialProgressPhase phase = MaterialProgressPhase::Reading;
    core::SystemTime started_at{}, phase_started_at{};
    std::int64_t additional_count = 0;
};
std::optional<LiveSourcePreparation> read_live_source_preparation(std::string_view job_id);

// A trustworthy recognised text of exactly this file already in the case:
// an active view of a verified content version with the material's hash,
// bound to its place in the root, whose link still names the same file on
// disk, and not a never-edited partial text of a trusted direct read.
// Failures are the path, identity or database ones; anything else is none.
struct ReusableSourceView {
    std::string source_view_id, document_link_id, document_id, file_identity;
    std::filesystem::path path;
};
std::expected<std::optional<ReusableSourceView>, std::string> find_reusable_source_view(
    db::Pool& pool, const std::filesystem::path& root, const analysis_jobs::AnalysisJob& job,
    const MaterialRecord& material);

// One material of the running job through the per-material path (the
// retry of a failed material): exclusion, skip rules, recognition and
// materialisation. What is not an activation is recorded on the material's
// coverage item as a whole run records it; an activation is left to the
// caller. `Stopped`: a cancel was seen and nothing was recorded.
enum class SingleMaterialOutcome { Activated, NotApplicable, Excluded, Failed, CaseArchived, Stopped };
std::expected<SingleMaterialOutcome, RecognitionError> recognise_single_material(
    const RecognitionServices& services, const analysis_jobs::AnalysisJob& job, const MaterialRecord& material);

// ---------------------------------------------------------------- hot words of a transcription

// A word of at least two characters, trimmed; none otherwise.
std::optional<std::string> normalize_hotword(std::string_view text);
// None for an empty or "#" comment line.
std::optional<std::string> normalize_hotword_line(std::string_view line);
// One word per line (LF or CR LF), a leading byte-order mark dropped.
std::vector<std::string> parse_hotword_text(std::string_view text);
// A UTF-8 word file; anything else is a read failure.
std::expected<std::vector<std::string>, std::string> read_hotword_file(const std::filesystem::path& path);
// legal.txt (or its seed), ai.txt (or its seed), then the other .txt files
// by lower-cased name; never fails (an unreadable folder gives both seeds).
std::vector<std::string> load_hotword_library(const std::filesystem::path& folder);
// Party names, then the user's words, then the library's: duplicates
// dropped, at most 100 words and 1,800 characters joined by ", ".
std::optional<std::string> merge_hotwords(const std::vector<std::string>& party_names,
                                          const std::vector<std::string>& user_words,
                                          const std::vector<std::string>& library_words);
// The settings' own words, split at line ends, "," and "，".
std::vector<std::string> split_user_hotwords(std::string_view text);
// The prompt of a transcription for the job's case: its contacts' names,
// the user's words and, when the built-in words are on, the library (the
// seed files are written when missing; an empty folder path: the seeds).
std::optional<std::string> transcription_hotwords(db::Pool& pool, const analysis_jobs::AnalysisJob& job,
                                                  const std::expected<settings::Settings, std::string>& settings,
                                                  const std::filesystem::path& library_folder);
// The same for a recording of a case (none: no party names), as a
// workbench attachment of the case's workspace is transcribed.
std::optional<std::string> case_transcription_hotwords(db::Pool& pool, std::string_view data_space_id,
                                                       const std::optional<std::string>& case_file_id,
                                                       const std::expected<settings::Settings, std::string>& settings,
                                                       const std::filesystem::path& library_folder);

// ---------------------------------------------------------------- the parts, for callers and tests

// 4 when the user's own box is the configured engine, 8 otherwise.
std::size_t recognition_concurrency_limit(const std::expected<settings::Settings, std::string>& settings);

// Runs `work` for each position with at most `limit` running at once and at
// most `window` running or finished but undelivered, and hands the results to
// `deliver` strictly in position order on the calling thread. `deliver`
// answers false to stop: nothing more starts, running work is waited for.
// Work runs on the shared worker pool; the caller only waits on completions.
// `settle`, when given, runs after each run of deliveries that were ready at
// once (also after one that answered false); answering false stops as well.
void run_ordered_bounded(std::size_t count, std::size_t limit, std::size_t window,
                         const std::function<void(std::size_t position, const std::atomic<bool>& stop)>& work,
                         const std::function<bool(std::size_t position)>& deliver, std::atomic<bool>& stop,
                         const std::function<bool()>& settle = {});
// The same, where `work` may call `release` once it only waits for others
// (a commit, say): from then on it no longer counts toward `limit`, only
// toward `window`, and the next position may start.
using ReleasingWork =
    std::function<void(std::size_t position, const std::atomic<bool>& stop, const std::function<void()>& release)>;
void run_ordered_bounded(std::size_t count, std::size_t limit, std::size_t window, const ReleasingWork& work,
                         const std::function<bool(std::size_t position)>& deliver, std::atomic<bool>& stop,
                         const std::function<bool()>& settle = {});

// The folder rule of a material path, or none.
std::optional<std::string> material_output_folder_reason(std::string_view relative_path, bool firm_collab_in_use);
bool is_ignored_material_folder(std::string_view name);
bool is_under_revoked_preexcluded_folder(std::string_view relative_path, const std::vector<std::string>& folders);

// "audio:" + root + ":" + path.
std::string audio_request_key(std::string_view material_root_id, std::string_view relative_path);
std::string transcription_request_url(std::string_view endpoint);
// Whether a queued transcription request names the recording: the key as
// built, or with the path's (or the whole key's) backslashes written "/".
bool is_audio_transcription_requested(const std::set<std::string>& requested_keys, std::string_view material_root_id,
                                      std::string_view relative_path);

// Why an empty file is failed: nothing in it to read, and no engine asked.
inline constexpr std::string_view kEmptyMaterialReason = "文件为空（0 字节）";
// Why a text file that is not UTF-8 is not read.
inline constexpr std::string_view kNotUtf8TextReason =
    "文字编码不是 UTF-8（可能是 GBK 或 GB18030），读不了；请另存为 UTF-8 编码后放回案件文件夹";

// The cache identity of a production OCR result of `engine_id` on a content.
std::optional<materials::OcrExecutionIdentity> ocr_artifact_identity(std::string_view engine_id,
                                                                      std::string_view source_sha256,
                                                                      const std::optional<std::string>& forced_token);
std::string summarize_ocr_provider_failures(const std::vector<std::string>& failures);
std::string material_failure_code(const RecognitionError& failure);
// The reason the lawyer reads for a material whose recognition failed, from
// the failure text recorded for it (`message`) and the material's file name:
// a damaged file, a format the local recognition service refuses (and which
// cloud engine reads it), our own refusal of a photo or text encoding, or the
// last engine's own sentence. Empty when the
// text names no more than its code.
std::string material_failure_reason(std::string_view message, std::string_view file_name);
std::optional<std::string> ocr_provider_in_error(std::string_view text);

// The file still is the one the scan saw, and lies inside its root.
std::expected<void, std::string> verify_material_unchanged(const std::filesystem::path& path,
                                                           std::string_view expected_sha256, int64_t expected_size);
std::expected<std::filesystem::path, std::string> resolve_material_path(const std::filesystem::path& root,
                                                                        std::string_view relative_path);
std::int64_t count_page_markers(std::string_view text);

}  // namespace qm::recognition
