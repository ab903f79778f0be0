// The JSON forms of the recycle bin's records, keys in their declared order.
#pragma once

#include "foundation/core/json_codec.h"
#include "app/recycle_bin/case_archive.h"
#include "app/recycle_bin/deleted_items_list.h"

// The member pointers tie the keys to C++ fields: renaming a field breaks the build, while
// renaming a key string compiles and silently changes what the reader of the JSON gets. The
// revision sent out here is the number a later restore or purge has to send back as its expected
// revision, so it must stay the stored value.
template <>
struct qm::core::JsonRecord<qm::recycle_bin::DeletedItem> {
    using T = qm::recycle_bin::DeletedItem;
    static constexpr std::string_view name = "DeletedItem";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::object_type>("objectType"),
        json_field<&T::title>("title"),
        json_field<&T::scope_label>("scopeLabel"),
        json_field<&T::deleted_at>("deletedAt"),
        json_field<&T::revision>("revision"),
        json_field<&T::can_purge>("canPurge"),
        json_field<&T::purge_reason>("purgeReason"),
    };
};

// The key strings are written out by hand and do not follow the C++ names, so analysis_job_id goes
// out as analysisJobId.
template <>
struct qm::core::JsonRecord<qm::recycle_bin::AnalysisCancelFailure> {
    using T = qm::recycle_bin::AnalysisCancelFailure;
    static constexpr std::string_view name = "AnalysisCancelFailure";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::analysis_job_id>("analysisJobId"),
        json_field<&T::reason_code>("reasonCode"),
    };
};

template <>
struct qm::core::JsonRecord<qm::recycle_bin::CaseArchiveResult> {
    using T = qm::recycle_bin::CaseArchiveResult;
    static constexpr std::string_view name = "CaseArchiveResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::status>("status"),
        json_field<&T::case_file_id>("caseFileId"),
        json_field<&T::analysis_cancel_failures>("analysisCancelFailures"),
    };
};
