// Listing a case's exclusions with their history, and taking one back: a
// document or folder exclusion gives its coverage items back to the
// analysis of the current scan generation in the same transaction that
// revokes it; a pre-link exclusion is only revoked.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "case/analysis_jobs/material_exclusions.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::db {
class Pool;
}

namespace qm::material_actions {

// Every exclusion of the case's root from both tables, newest first (ties
// by id), as `MaterialExclusionView` objects.
std::expected<core::Json, std::string> load_case_material_exclusions(db::Pool& pool, std::string_view data_space_id,
                                                                     std::string_view case_file_id);

// The undo of a document or folder exclusion; the error is the command's text.
std::expected<core::Json, std::string> revoke_material_exclusion(
    db::Pool& pool, std::string_view data_space_id, const analysis_jobs::PrincipalResolver& resolve_principal,
    std::string_view exclusion_id, int64_t expected_revision, const core::Clock& clock = core::system_clock_instance());

std::expected<core::Json, std::string> undo_prelink_material_exclusion(
    db::Pool& pool, std::string_view data_space_id, const analysis_jobs::PrincipalResolver& resolve_principal,
    std::string_view case_file_id, std::string_view exclusion_id, int64_t expected_revision,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::material_actions
