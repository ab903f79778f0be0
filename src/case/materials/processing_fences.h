// Processing fences: one row per engine call on one material, so that an
// exclusion written before the call cancels it and one written during the
// call is refused until the call has finished. Also the lookup of the
// exclusion that covers a material, which the fences and the activation ask.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "case/materials/source_view_errors.h"

namespace qm::materials {

enum class ExclusionSource { user, import_rule, ai_suggest };

struct CoveringExclusion {
    std::string exclusion_id;
    ExclusionSource source = ExclusionSource::user;
    std::string reason_code;
};

// What a material is known by when exclusions are looked up.
struct ExclusionScope {
    std::string data_space_id;
    std::string material_root_id;
    std::string relative_path;
    std::optional<std::string> document_link_id;
    std::optional<std::string> prelink_observation_id;
    std::optional<std::string> source_ref;
};

// Trims the path and refuses an empty or absolute one and any empty, "." or
// ".." component ("排除路径必须是无逃逸的相对路径"). Only "/" separates.
std::expected<std::string, PipelineError> normalize_exclusion_path(std::string_view path);

// The document or folder exclusion (before any pre-link one) that covers the
// material, active or suggested, user before AI before import rule, then the
// oldest; none when nothing covers it. Runs one query on `conn`.
std::expected<std::optional<CoveringExclusion>, PipelineError> lookup_covering_exclusion(db::Connection& conn,
                                                                                       const ExclusionScope& scope);

struct FenceDocument {
    std::string data_space_id;
    std::string document_link_id;
};
struct FenceMaterial {
    std::string material_root_id;
    std::string source_ref;
    std::string relative_path;
};

// Opens, checks and consumes a fence in one write transaction; `Excluded`
// when an exclusion covers the material (the fence ends cancelled).
std::expected<std::string, SourceViewBuildError> open_material_processing_fence(
    db::Pool& pool, const FenceDocument& document, const FenceMaterial& material, bool ocr,
    core::SystemTime expires_at, const core::Clock& clock = core::system_clock_instance());

std::expected<void, SourceViewBuildError> complete_material_processing_fence(
    db::Pool& pool, std::string_view data_space_id, std::string_view fence_id,
    const core::Clock& clock = core::system_clock_instance());

// `now` plus whole seconds.
core::SystemTime processing_fence_expiry(core::SystemTime now, int64_t seconds);
inline constexpr int64_t kDirectExtractionFenceSeconds = 300;

}  // namespace qm::materials
