// The host's run contract of a turn on the execution tabs: the workspace
// digest of an ordinary turn, the contract of a report run and the one of a
// board refill, each followed by the scenario's rules and the lawyer's
// working style.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::execution_report {

enum class AgencyStance { applicant, respondent, unconfirmed };

// The side the lawyer declared for the case: "申请执行人" and "被执行人"
// give a stance, any other side or none leaves it unconfirmed (a failed
// read too: no stance is guessed).
AgencyStance execution_agency_stance(const db::V5Database& database, std::string_view data_space_id,
                                     std::string_view case_file_id);
std::string_view stance_line(AgencyStance stance);

struct SelectedDraft {
    std::string title, document_id;
    std::int64_t revision = 0;
};

struct ExecutionRunContractInputs {
    const core::Json* view = nullptr;  // the ExecutionWorkspaceView
    std::string page_context;          // one of the five execution tabs
    AgencyStance stance = AgencyStance::unconfirmed;
    std::string scenario_rules;
    std::optional<std::string> ai_soul;
    std::optional<SelectedDraft> draft;
    std::optional<workbench_messages::ExecutionReportGenerationKind> report_kind;
    std::optional<std::string> saved_report;  // a board refill's report text
    std::optional<std::string> extra_context;
};
// The prompt with the contract appended.
std::string build_execution_run_contract(std::string prompt, const ExecutionRunContractInputs& in);


}  // namespace qm::execution_report
