// `control_material_failure_batch_v5`: the lawyer retries, or excludes from
// the analysis, a set of failed units of a case's analysis job that share
// one failure reason. The request becomes one control of the job's ledger.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "case/material_actions/material_actions.h"

namespace qm::material_actions {

enum class MaterialFailureBatchAction { retry_failures, exclude_failures };

struct MaterialFailureBatchRequest {
    std::string request_id;
    std::string case_file_id;
    std::string analysis_job_id;
    int64_t expected_job_revision = 0;
    MaterialFailureBatchAction action = MaterialFailureBatchAction::retry_failures;
    std::string reason_code;
    std::vector<std::string> unit_refs;
};

// Answers the control's `MaterialControlOperationView`, or the text the
// lawyer sees (every failure is logged under "control_material_failure_batch").
std::expected<core::Json, std::string> control_material_failure_batch(
    db::Pool& pool, const HostScope& scope, const MaterialFailureBatchRequest& request,
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::material_actions

template <>
struct qm::core::JsonEnum<qm::material_actions::MaterialFailureBatchAction> {
    static constexpr JsonVariant variants[] = {
        {qm::material_actions::MaterialFailureBatchAction::retry_failures, "retry_failures"},
        {qm::material_actions::MaterialFailureBatchAction::exclude_failures, "exclude_failures"},
    };
};

template <>
struct qm::core::JsonRecord<qm::material_actions::MaterialFailureBatchRequest> {
    using R = qm::material_actions::MaterialFailureBatchRequest;
    static constexpr std::string_view name = "MaterialFailureBatchRequest";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::request_id>("requestId"),
        json_field<&R::case_file_id>("caseFileId"),
        json_field<&R::analysis_job_id>("analysisJobId"),
        json_field<&R::expected_job_revision>("expectedJobRevision"),
        json_field<&R::action>("action"),
        json_field<&R::reason_code>("reasonCode"),
        json_field<&R::unit_refs>("unitRefs"),
    };
};
