// The enforcement-case gate: whether a case has the execution workspace at
// all, whether execution records may be written for it, and the note the
// workspace shows when they may not. All of it is reads; a case linked to a
// bankruptcy project is never an enforcement case.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"
#include "foundation/db/database.h"

namespace qm::workbench_messages {

// The failure of a gate read is one database failure; its text is the
// driver's, for logs only (callers word it themselves).
template <class T>
using GateResult = std::expected<T, std::string>;

inline constexpr std::string_view kNotConfirmedNote =
    "当前只按程序阶段打开了执行工作台，案件还没确认为执行案件，还不能登记执行进展和工作记录。";
inline constexpr std::string_view kOverviewOutdatedNote =
    "案件材料有更新，总览还没重新生成，重新分析后才能登记执行进展和工作记录。";
// Shown when the readiness itself gave no note.
inline constexpr std::string_view kRegistrationFallbackNote = "当前还不能登记执行进展和工作记录。";

// A manual override wins (null clears), an assistant override hides the
// report's value, no override keeps the report's.
std::optional<std::string> effective_procedure_stage(const std::optional<std::string>& report_stage,
                                                     const std::optional<std::string>& override_stage,
                                                     const std::optional<std::string>& override_source);
// One of the seven enforcement stages, exactly, once trimmed.
bool is_enforcement_stage(const std::optional<std::string>& stage);
// The effective case status, trimmed, is "执行中" or "execution".
bool is_enforcement_status(const std::optional<std::string>& report_status,
                           const std::optional<std::string>& override_status,
                           const std::optional<std::string>& override_source);

struct ProcedureStageReading {
    std::optional<std::string> stage;  // as stored, untrimmed
    bool bankruptcy = false;
};
// The case's procedure stage from its newest matching overview projection
// (with the lawyer's override laid over it). Missing overview tables read
// as no stage.
GateResult<ProcedureStageReading> load_case_procedure_stage(db::Connection& conn, std::string_view data_space_id,
                                                            std::string_view case_id);

// Classified enforcement, an active enforcement procedure, or the case
// status of a usable overview projection.
GateResult<bool> is_recorded_enforcement_case(db::Connection& conn, std::string_view data_space_id,
                                              std::string_view case_id);

// Whether execution records may be written for the case. The connection
// form is for a write command's own transaction, before it writes.
GateResult<bool> is_confirmed_enforcement_case(db::Connection& txn, std::string_view data_space_id,
                                               std::string_view case_id);
GateResult<bool> is_confirmed_enforcement_case(const db::V5Database& database, std::string_view data_space_id,
                                               std::string_view case_id);

// Whether the execution workspace opens for the case: confirmed, or in an
// enforcement procedure stage by its overview.
GateResult<bool> is_enforcement_case(db::Connection& conn, std::string_view data_space_id, std::string_view case_id);
GateResult<bool> is_enforcement_case(const db::V5Database& database, std::string_view data_space_id,
                                     std::string_view case_id);

struct RegistrationReadiness {
    bool can_register = false;
    std::optional<std::string> note;  // present exactly when registering is refused
};
GateResult<RegistrationReadiness> execution_registration_readiness(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view case_id);

}  // namespace qm::workbench_messages
