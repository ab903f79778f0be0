// The lawyer's exclusion of one material of a case: a linked document
// (`exclude_case_material`, which also settles the analysis coverage the
// document accounts for and asks the unfinished jobs to resume) or a file
// of the current inventory that has no document yet
// (`exclude_prelink_case_material`). Every failure is logged under the
// command's name and answered as one text.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "case/analysis_jobs/job_controls.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "case/material_actions/material_actions.h"

namespace qm::material_actions {

// What to exclude, as the page names it: {"kind": "document",
// "documentLinkId": …}. Folders cannot be named here.
struct MaterialExclusionTargetInput {
    std::string document_link_id;
};

// The road by which the resume intents are submitted (the control ledger's
// submit unless a caller passes another).
using ControlSubmitter =
    std::function<std::expected<analysis_jobs::AnalysisJobControlSummary, analysis_jobs::AnalysisJobControlError>(
        const analysis_jobs::AnalysisJobControlInput&)>;

// Answers the new exclusion's `MaterialExclusionView`.
std::expected<core::Json, std::string> exclude_case_material(
    db::Pool& pool, const HostScope& scope, std::string_view case_file_id, const MaterialExclusionTargetInput& target,
    const std::optional<std::string>& reason_code, const ControlSubmitter& submit = {},
    const core::Clock& clock = core::system_clock_instance());

// Answers the new pre-link exclusion's `MaterialExclusionView`.
std::expected<core::Json, std::string> exclude_prelink_case_material(
    db::Pool& pool, const HostScope& scope, std::string_view case_file_id, std::string_view inventory_ref,
    const std::optional<std::string>& reason_code, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::material_actions

template <>
struct qm::core::JsonCodec<qm::material_actions::MaterialExclusionTargetInput> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v,
                                   qm::material_actions::MaterialExclusionTargetInput& out);
    static void encode(const qm::material_actions::MaterialExclusionTargetInput& v, Json& out);
};
