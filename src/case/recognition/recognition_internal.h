// What the stage's files share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "case/materials/processing_fences.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "case/ocr/text_cleanup.h"
#include "case/recognition/recognition.h"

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
// `write_queued` is called once a text read before only waits for the
// commit of its rows (see `MaterializationRequest::write_queued`);
// `started` once the material is listed as in work.
MaterialOutcome recognise_material(const RecognitionServices& services, const analysis_jobs::AnalysisJob& job,
                                   const std::filesystem::path& root, const MaterialRecord& material,
                                   const std::atomic<bool>& stop, const std::function<void()>& write_queued = {},
                                   const std::function<void()>& started = {});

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

// What a recognition step answers when it found the material excluded
// (the exclusion itself goes to the caller beside it).
inline constexpr std::string_view kExcludedDuringRecognition = "材料已被排除";

// The file the pass made of a material for the engines (the pictures of a
// pictures-only Word document as one PDF): its name and size.
struct ConvertedOcrSource {
    std::string file_name;
    std::uint64_t size = 0;
    // A pictures-only Word document's own typed text: it follows every text
    // an engine reads from the pictures, before that text is weighed and kept.
    std::string word_native_text;
    // A partly scanned PDF: the source's pages, each its text-layer text or
    // none for a page the engines read; the engines' text is put in order
    // among them before it is weighed and kept.
    std::vector<std::optional<std::string>> text_layer_pages;
};

// The OCR route of one material that needs recognition: `path` is its file
// (or the converted one), `reason` why its own text did not do,
// `forced_request` the re-recognition request it runs under (no reuse of
// earlier results then). The result, or the failure whose code leads its
// text. A cancelled `cancel` stops the engine call it is in and records
// nothing after it. A material found excluded just before or after an
// engine run ends the call: `excluded` then holds the exclusion (and the
// failure is `kExcludedDuringRecognition`).
std::expected<materials::OcrExecutionResult, RecognitionError> run_ocr_route(
    const RecognitionServices& services, const analysis_jobs::AnalysisJob& job, const MaterialRecord& material,
    const std::filesystem::path& path, std::string_view reason, const std::optional<std::string>& forced_request,
    std::chrono::steady_clock::time_point started, const core::CancelToken& cancel = core::CancelToken::never(),
    const std::optional<ConvertedOcrSource>& converted = std::nullopt,
    std::optional<materials::CoveringExclusion>* excluded = nullptr);

// ---------------------------------------------------------------- before an engine of the OCR route runs

// The run identity of a job's OCR grants: the job id read as a UUID, else
// the first 16 bytes of the id's SHA-256 written as one.
std::string ocr_run_key(std::string_view job_id);
// The keyed providers' verified activations as the route looked them up
// ("ocr.paddle_vl", "ocr.mineru"; none: no verified activation).
using OcrActivations = std::map<std::string, std::optional<ocr::OcrKeyStamp>, std::less<>>;
// The pause notice of a keyed engine whose breaker holds back its
// provider's verified activation; none when the engine may be called, has
// no breaker, or has no verified activation among `activations`.
std::optional<std::string> ocr_breaker_holds_back(const RecognitionServices& services, std::string_view engine_id,
                                                  const OcrActivations& activations);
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

// ---------------------------------------------------------------- reuse of OCR results by quality

// The ledger's engine of a route engine code (0 TextIn, 1 PaddleOCR-VL,
// 2 PP-OCRv6, 3 MinerU, 4 the local box).
LedgerEngine ledger_engine_of(std::uint8_t code);
// How logs name a ledger engine: "mineru", "paddle-vl", "ppocrv6", "textin", "local-box".
std::string_view ledger_engine_key(LedgerEngine engine);

// One engine's text for a material, weighed for the chain: its quality
// ("qualified", "low" or "partial"), its score (higher is better) and where
// in the chain it stands.
struct OcrRouteOutcome {
    materials::OcrExecutionResult result;
    std::uint8_t code = 0;  // the route's engine code
    std::string quality;
    std::int32_t score = 0;
    bool doubtful = false;
    std::size_t position = 0;
    std::uint64_t timeout = 0;
};
// "partial" for a text with missing pages or pages kept as pictures, else
// "low" for a text the quality check doubts, else "qualified".
OcrRouteOutcome weigh_ocr_outcome(materials::OcrExecutionResult result, std::uint8_t code, std::size_t position,
                                  std::uint64_t timeout);
// A kept artifact as the outcome of `identity`, to be used without a new run.
OcrRouteOutcome ocr_outcome_from_artifact(const materials::VerifiedOcrArtifact& artifact,
                                          const materials::OcrExecutionIdentity& identity, std::uint8_t code,
                                          std::size_t position, std::uint64_t timeout);

// Whether a kept text of `engine` may stand for the whole chain: with
// PP-OCRv6 in the chain only its own; with mode 1 and MinerU only MinerU's;
// with mode 0 and PaddleOCR-VL only its own; otherwise an engine reached in
// chain order before any lane engine that TextIn or the box would follow.
bool cached_engine_kind_allowed(const std::vector<LedgerEngine>& chain, std::uint8_t mode, LedgerEngine engine);
struct CachedOcrQuality {
    std::string quality;
    std::int32_t score = 0;
};
// The position of the best kept text that may stand for the chain: qualified,
// accepted by the kind test, the highest score, then MinerU, PaddleOCR-VL,
// PP-OCRv6, the box, TextIn, then the earlier position. None when no kept
// text qualifies.
std::optional<std::size_t> pick_best_cached_engine(const std::vector<LedgerEngine>& chain,
                                                   const std::vector<std::optional<CachedOcrQuality>>& cached,
                                                   std::uint8_t mode);

// What one material's engine chain holds between its positions: the kept
// texts the prescan found, a doubtful text waiting for TextIn's second look,
// and the best partial text. Each answer is the outcome the route returns.
class OcrChainOutcomes {
public:
    // The kept text of a route engine at a position, or none; a failure ends the route.
    using Lookup = std::function<std::expected<std::optional<OcrRouteOutcome>, RecognitionError>(
        std::uint8_t code, std::size_t position, std::uint64_t timeout)>;
    // `second_look`: the chain has TextIn and the material is not a certificate or slip.
    explicit OcrChainOutcomes(bool second_look) : second_look_(second_look) {}
    // Looks up the kept text of every position of the route (in the route's
    // own order), logs what it found, and answers the best one that may
    // stand for the whole chain, or none (the chain then runs).
    std::expected<std::optional<OcrRouteOutcome>, RecognitionError> prescan(const std::vector<std::uint8_t>& route,
                                                                            std::uint8_t mode,
                                                                            std::string_view job_id,
                                                                            const Lookup& lookup);
    // Positions other than TextIn's are skipped while a doubtful text waits.
    bool skips(std::uint8_t code) const { return look_.holding() && code != 0; }
    // The prescan's kept text of an engine, taken out (none when it had none).
    std::optional<OcrRouteOutcome> take_cached(std::uint8_t code);
    // A kept text used at its position: a partial one is kept aside and the
    // chain goes on (none); any other is weighed as a fresh one.
    std::optional<OcrRouteOutcome> reused(OcrRouteOutcome outcome);
    // A text the chain produced: the answer, or none while a doubtful text
    // waits for TextIn. A fresh text the answer won against travels with it
    // in its `set_aside`.
    std::optional<OcrRouteOutcome> produced(OcrRouteOutcome outcome);
    // When the chain ran out: the better of the waiting and the partial text.
    std::optional<OcrRouteOutcome> at_end();

private:
    bool second_look_;
    std::map<std::uint8_t, OcrRouteOutcome> cached_;
    ocr::OcrSecondLook<OcrRouteOutcome> look_;
    std::optional<OcrRouteOutcome> partial_;
};

}  // namespace qm::recognition
