// Exclusions of a case's linked documents and folders (`material_exclusions`):
// the typed row, its reads and writes, the JSON view the commands answer
// with, and the confirmation of an AI suggestion. The covering-exclusion
// match and the path normal form are the materials module's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/core/time.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "case/materials/processing_fences.h"
#include "case/materials/source_view_errors.h"

namespace qm::analysis_jobs {

using materials::PipelineError;

using MaterialExclusionSource = materials::ExclusionSource;
enum class MaterialExclusionState { suggested, active, revoked };
std::string_view to_text(MaterialExclusionSource source);
std::string_view to_text(MaterialExclusionState state);
std::expected<MaterialExclusionSource, PipelineError> parse_material_exclusion_source(std::string_view text);
std::expected<MaterialExclusionState, PipelineError> parse_material_exclusion_state(std::string_view text);

struct DocumentTarget {
    std::string document_link_id;
};
struct FolderTarget {
    std::string relative_path;
    bool recursive = true;
};
using MaterialExclusionTarget = std::variant<DocumentTarget, FolderTarget>;

struct MaterialExclusion {
    std::string id;
    std::string data_space_id;
    std::string material_root_id;
    MaterialExclusionTarget target;
    MaterialExclusionSource source = MaterialExclusionSource::user;
    MaterialExclusionState state = MaterialExclusionState::active;
    std::string reason_code;
    std::optional<std::string> created_by_principal_id;
    std::optional<std::string> confirmed_by_principal_id;
    std::optional<std::string> confirmed_at;
    std::optional<std::string> revoked_by_principal_id;
    std::optional<std::string> revoked_at;
    int64_t revision = 0;
    std::string created_at;
    std::string updated_at;
};

struct NewMaterialExclusion {
    std::string id;
    std::string data_space_id;
    std::string material_root_id;
    std::string reason_code;
    MaterialExclusionTarget target;
    std::optional<std::string> created_by_principal_id;
    MaterialExclusionSource source = MaterialExclusionSource::user;
};

// Decodes a row carrying the eighteen table columns (read by name).
std::expected<MaterialExclusion, PipelineError> decode_material_exclusion_row(const db::Statement& row);

std::expected<MaterialExclusion, PipelineError> load_material_exclusion(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view exclusion_id);

std::expected<MaterialExclusion, PipelineError> insert_material_exclusion(
    db::Connection& conn, const NewMaterialExclusion& exclusion,
    const core::Clock& clock = core::system_clock_instance());

// The `MaterialExclusionView` JSON object, keys in their fixed order.
std::string material_exclusion_view_json(const MaterialExclusion& exclusion);

struct PrelinkExclusionInsert {
    std::string id;
    MaterialExclusionState state = MaterialExclusionState::active;
};

// One `prelink_material_exclusions` row for the pre-link observation, in a
// write transaction of its own. The root and `source_ref` are the
// observation's, never the caller's.
std::expected<PrelinkExclusionInsert, materials::SourceViewBuildError> insert_prelink_material_exclusion(
    db::Pool& pool, std::string_view data_space_id, std::string_view observation_id, MaterialExclusionSource source,
    std::string_view reason_code, const std::optional<std::string>& created_by_principal_id,
    const core::Clock& clock = core::system_clock_instance());

// `confirm_material_exclusion_suggestion` in a resolved data space; the
// principal is asked for only once the exclusion is known to be confirmable.
// The error is the command's whole text.
using PrincipalResolver = std::function<std::expected<std::string, std::string>()>;
std::expected<MaterialExclusion, std::string> confirm_material_exclusion_suggestion(
    db::Pool& pool, std::string_view data_space_id, const PrincipalResolver& resolve_principal,
    std::string_view exclusion_id, int64_t expected_revision,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::analysis_jobs
