// The answer the lawyer may rely on: the final text checked against what
// the run's tools really did, and what a report correction turn saved.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "agent/run_control/run_control.h"

namespace qm::live_session {

// A finding of the diligence evaluation gate for an answer, or none.
using DiligenceEvaluationGate = std::function<std::optional<std::string>(std::string_view answer)>;
// The answer the lawyer may rely on: a partly saved report correction, an
// override, unproven host operations, a verification claim without a
// working verification tool, and a diligence answer's quality note.
std::string compose_final_answer(std::string_view final_text,
                                 const std::vector<run_control::ToolExecutionRecord>& records,
                                 const std::optional<std::string>& override_text, std::uint8_t task_kind,
                                 const DiligenceEvaluationGate& diligence_gate = {});
std::optional<std::string> verification_claim_warning(std::string_view answer,
                                                      const std::vector<run_control::ToolExecutionRecord>& records);
std::string contract_quality_note(const std::vector<std::string>& findings);

// What a report correction turn really saved, from the tool's receipt.
std::string report_correction_outcome(const db::V5Database& database, std::string_view data_space_id,
                                      std::string_view run_id, std::string_view session_id, bool stopped);
inline constexpr std::string_view kReportCorrectionUnsaved = "本次报告修改未保存。";
// Why a call of the report correction tool failed, read from its error
// text: the text is all that comes back from the agent runtime, and the
// save tool's sentences are what tell the cases apart.
enum class CorrectionFailure { text_not_found, text_ambiguous, report_changed, report_not_read, other };
CorrectionFailure correction_failure_of(std::string_view error_text);
// kReportCorrectionUnsaved gets the reason and the next step.
std::string add_correction_guidance(std::string_view message, std::string_view final_text,
                                    const std::vector<run_control::ToolExecutionRecord>& records);

}  // namespace qm::live_session
