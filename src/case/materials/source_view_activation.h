// Turning a prepared candidate into the one active source view of its
// document link, with provenance, source binding, pages and revision, inside
// the caller's write transaction; and the exclusion check that every caller
// runs before and after an engine call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "case/materials/candidate_text.h"
#include "case/materials/processing_fences.h"
#include "case/materials/source_view_errors.h"

namespace qm::materials {

struct SourceView {
    std::string id;
    std::string data_space_id;
    std::string document_link_id;
    std::string content_version_id;
    std::string markdown_ref;
    std::string quality_state;
    int64_t content_generation = 0;
    int64_t row_revision = 0;
};

// The view and, when the activation created it, the candidate's folder,
// removed when the result is dropped while the folder is still unkept.
struct ActivationResult {
    SourceView view;
    CandidateFolder cleanup;
};

struct SourceViewEditOrigin {
    std::string edit_kind;  // "forced_reocr" or "ai_visual"
    std::optional<std::string> based_on_source_view_id;
    std::optional<std::string> evidence;
};

// Runs inside the activation's transaction with the active view's id.
using AfterActivationHook = std::function<std::expected<void, SourceViewBuildError>(db::Connection&, const std::string&)>;

// True when an active or suggested exclusion covers the material.
std::expected<bool, SourceViewBuildError> find_material_exclusion(db::Pool& pool, const ExclusionScope& scope);

std::expected<SourceView, SourceViewBuildError> load_active_source_view(db::Connection& conn,
                                                                        std::string_view source_view_id,
                                                                        std::string_view data_space_id);

// The activation body; everything it writes lies in a savepoint that it
// releases on success and rolls back otherwise. The transaction stays open.
std::expected<ActivationResult, SourceViewBuildError> activate_source_view_candidate(
    db::Connection& txn, SourceViewCandidate candidate, const core::Clock& clock = core::system_clock_instance());

// Activates, records the edit origin, runs the hook and commits; on any
// failure the transaction is dropped and nothing of the attempt remains.
std::expected<SourceView, SourceViewBuildError> commit_source_view_activation(
    db::WriteTxn txn, SourceViewCandidate candidate, std::optional<SourceViewEditOrigin> edit_origin = std::nullopt,
    AfterActivationHook hook = nullptr, const core::Clock& clock = core::system_clock_instance());

// Inserts the edit origin row (evidence cut to 200 characters).
std::expected<void, SourceViewBuildError> insert_source_view_edit_origin(db::Connection& txn,
                                                                         std::string_view source_view_id,
                                                                         std::string_view data_space_id,
                                                                         const SourceViewEditOrigin& origin,
                                                                         const core::Clock& clock);

// Hands an OCR artifact over to the content version when their source
// hashes agree; skips (with a log line) when either is missing or differs.
std::expected<void, std::string> transfer_ocr_artifact_ownership(db::Connection& txn, std::string_view data_space_id,
                                                                 std::string_view artifact_id,
                                                                 std::string_view content_version_id);

}  // namespace qm::materials
