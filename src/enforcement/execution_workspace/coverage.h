// Coverage of each debtor of an enforcement case: which public and court
// channels have been checked (with what result, from where, when), which
// are still to be checked and which only the court can reach.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "enforcement/execution_deadlines/execution_report_sections.h"

namespace qm::execution_workspace {

struct EnterpriseObservation {
    std::string status;
    std::optional<std::string> source_reference, observed_at, error_code, error_message;
    int64_t finding_count = 0;
};
struct AwardHitFigures {
    int64_t count = 0;
    std::optional<std::string> newest_at;
};

// {"debtor", "rows"}: the rows A1–A5, B1–B5 and C1–C9 that apply to the
// debtor's kind, each {"id", "label", "state", "count", "source",
// "observedOn", "reason", "direction"}. Cannot fail.
core::Json build_execution_coverage_rows(std::string_view debtor_name, std::string_view subject_kind,
                                         const std::optional<EnterpriseObservation>& observation,
                                         const std::optional<AwardHitFigures>& award_hits,
                                         const core::Json& lookup_snapshots,
                                         const std::vector<execution_deadlines::ReportLeadRow>& report_leads);

// The coverage of every debtor of the case; the failure is its text.
std::expected<core::Json, std::string> load_execution_coverage(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id,
    const core::Json& lookup_snapshots, const std::vector<execution_deadlines::ReportLeadRow>& report_leads);

}  // namespace qm::execution_workspace
