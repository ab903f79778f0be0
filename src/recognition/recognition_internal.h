// What the stage's files share.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "materials/processing_fences.h"
#include "recognition/recognition.h"

namespace qm::recognition {

std::optional<std::string_view> engine_provider_id(std::string_view engine_id);

// What one material's recognition answers.
struct Activated {
    std::string source_view_id;
};
struct NotApplicable {
    std::string reason;
};
struct Excluded {
    materials::CoveringExclusion exclusion;
};
struct Failed {
    RecognitionError error;
};
struct Skipped {};
using MaterialOutcome = std::variant<Activated, NotApplicable, Excluded, Failed, Skipped>;

// Recognises one material of the running job and materialises it.
MaterialOutcome recognise_material(const RecognitionServices& services, const analysis_jobs::AnalysisJob& job,
                                   const std::filesystem::path& root, const MaterialRecord& material,
                                   const std::atomic<bool>& stop);

std::string case_of(const analysis_jobs::AnalysisJob& job);
materials::ExclusionScope exclusion_scope(const analysis_jobs::AnalysisJob& job, const MaterialRecord& m);
std::expected<bool, RecognitionError> has_active_markdown_view(db::Connection& conn, std::string_view data_space_id,
                                                              std::string_view document_link_id);
std::expected<bool, RecognitionError> cancel_requested(db::Pool& pool, const analysis_jobs::AnalysisJob& job);
std::expected<std::vector<std::string>, RecognitionError> revoked_preexcluded_folders(
    db::Connection& conn, const analysis_jobs::AnalysisJob& job);
// The queued audio keys of the job's root that no recognition claimed yet.
std::expected<std::set<std::string>, RecognitionError> queued_audio_keys(db::Connection& conn,
                                                                        const analysis_jobs::AnalysisJob& job);
bool is_audio_name(std::string_view file_name);

// One row of the OCR audit ledger; message cut to 2048 characters.
struct AttemptRow {
    std::string provider_id, engine_id, outcome;
    std::optional<std::string> error_code, error_message;
    int64_t timeout_seconds = 1;
    int64_t elapsed_ms = 0;
    int64_t page_count = 0;
    bool reused = false;
    bool attempted = true;
};
std::expected<void, std::string> record_ocr_attempt(db::Pool& pool, const analysis_jobs::AnalysisJob& job,
                                                    std::string_view source_sha256, const AttemptRow& row);
std::expected<void, std::string> record_cancelled_ocr_attempt(db::Pool& pool, const analysis_jobs::AnalysisJob& job,
                                                              std::string_view source_sha256);

// The file the pass made of a material for the engines (the pictures of a
// pictures-only Word document as one PDF): its name and size.
struct ConvertedOcrSource {
    std::string file_name;
    std::uint64_t size = 0;
};

// The OCR route of one material that needs recognition: `path` is its file
// (or the converted one), `reason` why its own text did not do,
// `forced_request` the re-recognition request it runs under (no reuse of
// earlier results then). The result, or the failure whose code leads its
// text. A cancelled `cancel` stops the engine call it is in and records
// nothing after it.
std::expected<materials::OcrExecutionResult, RecognitionError> run_ocr_route(
    const RecognitionServices& services, const analysis_jobs::AnalysisJob& job, const MaterialRecord& material,
    const std::filesystem::path& path, std::string_view reason, const std::optional<std::string>& forced_request,
    std::chrono::steady_clock::time_point started, const core::CancelToken& cancel = core::CancelToken::never(),
    const std::optional<ConvertedOcrSource>& converted = std::nullopt);

// ---------------------------------------------------------------- before an engine of the OCR route runs

// The run identity of a job's OCR grants: the job id read as a UUID, else
// the first 16 bytes of the id's SHA-256 written as one.
std::string ocr_run_key(std::string_view job_id);
// The pause notice of a keyed engine whose breaker holds back its
// provider's verified activation; none when the engine may be called, has
// no breaker, or its activation cannot be looked up.
std::optional<std::string> ocr_breaker_holds_back(const RecognitionServices& services, std::string_view engine_id);
// The grant for one engine run of a material's route: the job's run key,
// its data space, the route's attempt id and the engine's artifact identity,
// valid 30 minutes.
std::expected<ocr::OcrExecutionGrant, std::string> issue_route_ocr_grant(const RecognitionServices& services,
                                                                         const analysis_jobs::AnalysisJob& job,
                                                                         std::string_view attempt_id,
                                                                         const materials::OcrExecutionIdentity& identity);
// The grant checked now against the content the engine is to produce: the
// attempt id, the job's data space, a pending document and link, the
// material's hash and size, verified.
std::expected<void, std::string> check_route_ocr_grant(const RecognitionServices& services,
                                                       const ocr::OcrExecutionGrant& grant,
                                                       const analysis_jobs::AnalysisJob& job,
                                                       std::string_view attempt_id, const MaterialRecord& material,
                                                       const materials::OcrExecutionIdentity& identity);
// What the engine run at `position` of the chain `codes` (engine codes of
// the route) is asked: the position's time budget, whether a later engine
// remains, whether it is the only one, and whether a cloud engine follows
// the free TextIn lane.
ocr::OcrEngineRequest route_engine_request(const std::vector<std::uint8_t>& codes, std::size_t position,
                                           std::uint64_t timeout_s);
// The grant as the OCR port carries it.
materials::OcrExecutionGrant ocr_port_grant(const ocr::OcrExecutionGrant& grant);

}  // namespace qm::recognition
