// The agent's three criminal write tools: what the agent sees of them, when a
// run gets them, the input records and the checks every call passes before
// its writer runs. Everything here is pure checking: a refused call leaves no
// trace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::criminal_stages {

enum class CriminalProcedureStage {
    investigation,
    review_prosecution,
    first_instance,
    second_instance,
    supervision_review,
    retrial
};
enum class CriminalStageAction { enter, end };
enum class CustodyMeasureAction { start, change };
enum class CustodyMeasureKindInput { detention, arrest, bail_pending_trial, residential_surveillance, released, other };
enum class CustodyChangeKindInput { changed, extended, recalculated, released };

std::string_view wire_value(CriminalProcedureStage v);
std::string_view wire_value(CustodyMeasureKindInput v);
std::string_view wire_value(CustodyChangeKindInput v);
// The procedure type id of the stage, "criminal_investigation" and so on.
std::string procedure_type_id(CriminalProcedureStage stage);
// 侦查, 审查起诉, 一审, 二审, 申诉/再审审查, 再审.
std::string_view stage_label(CriminalProcedureStage stage);
// The stage of a criminal procedure type id; any other id is refused with
// the Internal error "刑事 Procedure type 不在六阶段闭集".
host_tools::ToolResult<CriminalProcedureStage> criminal_stage_from_procedure_type(std::string_view type_id);

struct RecordCriminalStageInput {
    CriminalStageAction action = CriminalStageAction::enter;
    std::string occurred_at;
    std::optional<std::string> subject_party_entity_id, subject_name, procedure_id;
    std::optional<CriminalProcedureStage> procedure_stage;
    std::optional<std::string> case_number_raw, authority;
};

struct RecordCustodyMeasureInput {
    CustodyMeasureAction action = CustodyMeasureAction::start;
    std::optional<std::string> subject_party_entity_id, subject_name, procedure_id;
    std::optional<CriminalProcedureStage> procedure_stage;
    std::optional<std::string> case_number_raw, authority;
    std::optional<CustodyMeasureKindInput> measure_kind;
    std::optional<std::string> custody_place, custody_measure_id;
    std::optional<CustodyChangeKindInput> change_kind;
    std::optional<CustodyMeasureKindInput> resulting_measure_kind;
};

struct RecordCustodyDeadlineInput {
    std::optional<std::string> subject_party_entity_id, subject_name, procedure_id;
    std::optional<CriminalProcedureStage> procedure_stage;
    std::optional<std::string> case_number_raw, authority;
    std::string custody_measure_id, title, due_on;
};

// The case run's identity a criminal tool carries, in this order.
struct CriminalWriteBinding {
    std::string data_space_id, case_file_id, run_id, request_id, session_id, principal_id;
    bool operator==(const CriminalWriteBinding&) const = default;
};

// The run's scope as the tool assemblies hand it over: a case scope gives
// its binding; a scope without case gives none.
struct CriminalRunScope {
    std::optional<CriminalWriteBinding> case_binding;
};

// Reading the arguments: the reader's message names the key or value at
// fault ("missing field `action`", "unknown field `caseId`", ...).
std::expected<RecordCriminalStageInput, std::string> read_record_criminal_stage_input(const core::Json& args);
std::expected<RecordCustodyMeasureInput, std::string> read_record_custody_measure_input(const core::Json& args);
std::expected<RecordCustodyDeadlineInput, std::string> read_record_custody_deadline_input(const core::Json& args);

// The checks; a failure is every failing rule's message joined by "；".
std::expected<void, std::string> validate_record_criminal_stage_input(const RecordCriminalStageInput& in);
std::expected<void, std::string> validate_record_custody_measure_input(const RecordCustodyMeasureInput& in);
std::expected<void, std::string> validate_record_custody_deadline_input(const RecordCustodyDeadlineInput& in);

// An RFC 3339 date-time with an offset, as the stage tool requires.
bool is_rfc3339_with_offset(std::string_view text);

// The three tools of a run: unbound without scope (every call refused),
// bound to a case scope, none for a scope without case.
host_tools::ToolSet criminal_write_tool_set(const std::optional<CriminalRunScope>& scope);

}  // namespace qm::criminal_stages
