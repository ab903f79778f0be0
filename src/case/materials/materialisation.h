// Materialisation of a recognised material: its document (content identity),
// the link into the case, the verified content version and the observation
// of the current inventory generation, then its source view produced and
// activated, an automatic visual annotation where it applies, and the
// hand-over to the workbench.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/core/sync.h"
#include "foundation/db/pool.h"
#include "case/materials/extraction_gate.h"
#include "case/materials/processing_fences.h"
#include "case/materials/source_view_errors.h"
#include "case/materials/source_view_production.h"
#include "case/materials/visual_annotation.h"
#include "case/materials/write_batches.h"

namespace qm::materials {

struct InitialAnalysisError {
    enum class Kind { Database, SourcePreparation, OwnerCaseArchived, Pipeline, ProviderAuthority };
    Kind kind = Kind::SourcePreparation;
    std::string detail;      // Database: the driver text; SourcePreparation, ProviderAuthority: the text
    PipelineError pipeline;  // Pipeline
    std::string text() const;

    static InitialAnalysisError database(const db::DbError& e) { return {Kind::Database, e.text(), {}}; }
    static InitialAnalysisError source(std::string t) { return {Kind::SourcePreparation, std::move(t), {}}; }
    static InitialAnalysisError provider(std::string t) { return {Kind::ProviderAuthority, std::move(t), {}}; }
    static InitialAnalysisError archived() { return {Kind::OwnerCaseArchived, {}, {}}; }
    static InitialAnalysisError of(PipelineError e) { return {Kind::Pipeline, {}, std::move(e)}; }
};

// The case domain's link service, as this module needs it: makes the
// document the live link of the case at the path, inside the transaction.
struct LinkFailure {
    bool case_archived = false;
    std::string text;
};
class DocumentLinkService {
public:
    virtual ~DocumentLinkService() = default;
    virtual std::expected<std::string, LinkFailure> link_document_to_case_path(db::Connection& txn,
                                                                               std::string_view document_id,
                                                                               std::string_view data_space_id,
                                                                               std::string_view case_file_id,
                                                                               const std::filesystem::path& path) = 0;
};

// The analysis side's steps that the materialisation calls.
class AnalysisServices {
public:
    virtual ~AnalysisServices() = default;
    virtual std::expected<bool, InitialAnalysisError> analysis_job_cancel_requested(std::string_view job_id) = 0;
    virtual std::expected<void, InitialAnalysisError> ensure_material_workspace_document(
        std::string_view source_view_id, std::string_view file_name, std::string_view source_sha256,
        std::string_view text) = 0;
    // The same copy written on the caller's open write transaction, right
    // after the view became active there, so that the view and its copy are
    // committed together. Nothing: this service has no such form, and the
    // caller calls `ensure_material_workspace_document` after its commit.
    virtual std::optional<std::expected<void, InitialAnalysisError>> write_material_workspace_document(
        db::Connection& txn, std::string_view source_view_id, std::string_view file_name,
        std::string_view source_sha256, std::string_view text) {
        (void)txn, (void)source_view_id, (void)file_name, (void)source_sha256, (void)text;
        return std::nullopt;
    }
};

struct MaterialPipelineManager {
    db::Pool* pool = nullptr;
    std::filesystem::path data_root;         // for the OCR quality marks
    std::filesystem::path source_views_dir;
    std::shared_ptr<const MaterialExtractionPort> extraction;
    OcrArtifactStore* artifacts = nullptr;
    // Whether an OCR text covers its page in full ("verified") or in part
    // ("partial", lines the engine marked for checking); an artifact read
    // before is judged by it when it is taken up again. Unset: in full.
    std::function<std::string(std::string_view)> ocr_text_coverage_state;
    std::shared_ptr<MaterialRecognitionPort> recognition;
    VisionPageService* vision_pages = nullptr;
    DocumentLinkService* links = nullptr;
    AnalysisServices* analysis = nullptr;
    core::FifoMutex write_lock;
    // The shared write transactions of the materials' write phases.
    MaterialWriteBatches write_batches;
    std::chrono::milliseconds vision_time_limit{45'000};
    core::Semaphore* vision_gate = nullptr;  // the process-wide gate when null
};

struct AnalysisContext {
    std::string data_space_id;
    std::string case_file_id;
    std::string material_root_id;
    int64_t scan_generation = 1;
    std::string analysis_job_id;
};

struct MaterialInventoryEntry {
    std::string relative_path;
    std::string file_name;
    std::string source_sha256;
    int64_t byte_size = 0;
    std::optional<std::string> modified_at;
    std::optional<std::string> source_ref;
};

struct ReocrRequest {
    std::string id;
    std::string data_space_id;
    std::optional<std::string> based_on_source_view_id;
};

struct MaterializationRequest {
    std::filesystem::path material_path;
    std::string recognised_text;
    std::optional<OcrExecutionResult> ocr_result;
    // The file's text as the caller read it with `options` a moment ago,
    // after checking its size and digest; the source view is built from it.
    std::optional<DirectExtractionOutcome> direct_read;
    ExtractionGateOptions options;
    MaterialPipelineManager* pipeline = nullptr;
    AnalysisContext context;
    MaterialInventoryEntry item;
    std::optional<ReocrRequest> reocr;
    // Called when a text read before has its rows queued for the shared
    // write and the call only waits for their commit from then on.
    std::function<void()> write_queued;
};

struct MaterializationOutcome {
    struct Activated {
        std::string source_view_id;
    };
    struct Excluded {
        CoveringExclusion exclusion;
    };
    struct Ignored {
        std::string reason;
    };
    struct Failed {
        InitialAnalysisError error;
    };
    std::variant<Activated, Excluded, Ignored, Failed> value;
};

MaterializationOutcome materialize_recognized_material(MaterializationRequest request);

// Writes "verified" or "partial" as the artifact's quality mark; a failure
// is only logged.
void write_ocr_quality_mark(const std::filesystem::path& data_root, std::string_view artifact_id,
                            std::string_view coverage_state);
// The quality mark of a kept artifact: "verified" or "partial", none when
// the mark is missing, holds anything else or the id is not a plain name.
std::optional<std::string> read_ocr_quality_mark(const std::filesystem::path& data_root, std::string_view artifact_id);

}  // namespace qm::materials
