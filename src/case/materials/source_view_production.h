// Producing the candidate of a new source view for one verified content
// version: read directly through the extraction port under a processing
// fence, or from a verified OCR artifact, or (with a Host grant) by a new
// OCR run under a second fence; exclusions are asked again between steps.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/time.h"
#include "foundation/db/pool.h"
#include "case/materials/candidate_text.h"
#include "case/materials/extraction_gate.h"
#include "case/materials/source_view_errors.h"

namespace qm::materials {

struct OcrExecutionIdentity {
    std::string source_sha256;
    std::string engine_id;
    std::string model_id;
    std::string config_sha256;
    int64_t schema_version = 1;
    bool operator==(const OcrExecutionIdentity&) const = default;
};
// The identity of a material read without OCR.
OcrExecutionIdentity trusted_direct_identity(std::string source_sha256);

struct OcrExecutionResult {
    OcrExecutionIdentity identity;
    std::string text;
    std::string text_sha256;
    std::string verification_state;
    std::optional<std::string> text_ref;
    OcrExecutionIdentity expected_identity;
    std::optional<std::string> coverage_state;
    // The lines to check, kept beside the text (the text carries no mark).
    std::vector<DoubtfulLine> doubtful_lines = {};
    bool store_as_artifact = false;
    // Fresh texts of other engines that were weighed against this one and
    // not taken; they are kept too, so that the same content is not sent to
    // those engines again.
    std::vector<OcrExecutionResult> set_aside;
};

std::expected<void, std::string> check_ocr_result_compatibility(const OcrExecutionResult& result,
                                                                const OcrExecutionIdentity& expected);

struct MaterializedContentVersion {
    std::string content_version_id;
    std::string data_space_id;
    std::string document_id;
    std::string document_link_id;
    std::string source_sha256;
    std::string verification_state = "verified";
    uint64_t byte_size = 0;
};

struct VerifiedOcrArtifact {
    std::string id;
    std::string engine_id;
    std::string model_id;
    std::string text;
    std::string text_sha256;
    std::vector<DoubtfulLine> doubtful_lines = {};  // kept beside the text
};

// The OCR artifact cache of the text-extraction side.
class OcrArtifactStore {
public:
    virtual ~OcrArtifactStore() = default;
    virtual std::expected<std::optional<VerifiedOcrArtifact>, std::string> load_verified_ocr_artifact(
        std::string_view data_space_id, const OcrExecutionIdentity& identity) = 0;
    virtual std::expected<std::string, std::string> store_ocr_artifact(const MaterializedContentVersion& version,
                                                                       const OcrExecutionResult& result) = 0;
};

struct OcrExecutionGrant {
    std::string run_id;
    std::string content_version_id;
    std::string capability;
    core::SystemTime expires_at{};
    std::string data_space_id;
};

class OcrPort {
public:
    virtual ~OcrPort() = default;
    // A cancelled `cancel` stops the engine call where it waits (its HTTP
    // call, a lane, a poll) and ends it with a failure.
    virtual std::expected<OcrExecutionResult, std::string> run_ocr(const std::filesystem::path& source_path,
                                                                   std::string_view file_name,
                                                                   const OcrExecutionIdentity& identity,
                                                                   const OcrExecutionGrant& grant,
                                                                   const core::CancelToken& cancel) = 0;
    // The call's states as it goes ("processing", "queued", ...) with the
    // page count the engine reported, if any.
    using Progress = std::function<void(std::string_view state, std::optional<std::uint64_t> pages)>;
    // The same call, telling `progress` of its states as they come; a port
    // that has none to tell runs the call as it is.
    virtual std::expected<OcrExecutionResult, std::string> run_ocr_with_progress(
        const std::filesystem::path& source_path, std::string_view file_name, const OcrExecutionIdentity& identity,
        const OcrExecutionGrant& grant, const core::CancelToken& cancel, const Progress& progress) {
        (void)progress;
        return run_ocr(source_path, file_name, identity, grant, cancel);
    }
};

// The OCR port of a run that may not start OCR.
class RefusingOcrPort final : public OcrPort {
public:
    std::expected<OcrExecutionResult, std::string> run_ocr(const std::filesystem::path&, std::string_view,
                                                           const OcrExecutionIdentity&,
                                                           const OcrExecutionGrant&, const core::CancelToken&) override {
        return std::unexpected(std::string("OCR artifact 缓存未命中，且当前来源没有进入生产 OCR 执行分支"));
    }
};

struct ProductionRequest {
    OcrExecutionIdentity identity;
    std::optional<OcrExecutionGrant> grant;
    db::Pool* pool = nullptr;
    std::filesystem::path source_views_dir;
    std::string material_observation_id;
    const MaterialExtractionPort* extraction = nullptr;
    OcrPort* ocr = nullptr;
    OcrArtifactStore* artifacts = nullptr;
    ExtractionGateOptions options;
    MaterializedContentVersion content_version;
    // A direct read of the file the caller made with `options` after its own
    // size and digest check. With it no extraction call is made here (and so
    // no fence is needed for one); the exclusion checks and the activation's
    // own check of the file still run.
    std::optional<DirectExtractionOutcome> direct_read;
    // The text side's services; the defaults are the plain forms.
    std::function<std::string(std::string_view)> clean_ocr_markdown;
    std::function<std::string(std::string_view)> ocr_text_coverage_state;
    std::function<std::expected<void, std::string>(const OcrExecutionGrant&, const MaterializedContentVersion&,
                                                   core::SystemTime)>
        check_ocr_execution_grant;
    const core::Clock* clock = nullptr;
};

std::expected<SourceViewCandidate, SourceViewBuildError> produce_source_view_candidate(const ProductionRequest& request);

// The same candidate in two halves, for a text the caller read before
// (`direct_read` holding direct text), so that the files can be made before
// the material's rows exist and the rows' checks run on the caller's write
// transaction, where the activation follows at once:
// - the files of the candidate, made from the text alone (no database);
// - on the open transaction, after the material's rows are written there:
//   the observation's binding and scope, the exclusion check and the content
//   version's state, as `produce_source_view_candidate` checks them; the
//   candidate is then complete for `activate_source_view_candidate`.
std::expected<SourceViewCandidate, SourceViewBuildError> write_direct_text_candidate_files(
    const ProductionRequest& request);
std::expected<void, SourceViewBuildError> bind_direct_text_candidate(db::Connection& txn,
                                                                     const ProductionRequest& request,
                                                                     SourceViewCandidate& candidate);

// Sets the quality from an OCR coverage state ("ready"/"verified" verified, else partial).
void apply_ocr_coverage_state(SourceViewCandidate& candidate, std::string_view state);
// Removes HTML comments and image tags.
std::string strip_ocr_markup(std::string_view text);

}  // namespace qm::materials
