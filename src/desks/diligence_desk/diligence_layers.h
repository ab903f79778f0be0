// The prompt layers of a due-diligence turn: the diligence context block
// that takes the place of the case block, the team-practice overlay with
// the diligence method repeated after it (so the rules that may not be
// overturned come last), the legal-evaluation angle gate, and the note that
// turns a one-section task into precise tool instructions. None of them
// fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/output_gates/diligence_gate.h"
#include "desks/diligence_desk/diligence_context.h"
#include "runs/workbench_messages/input_records.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::diligence_desk {

// Longest team-practice text taken whole, and longest AI Soul text taken at
// all (characters, after trimming).
inline constexpr std::size_t kTeamPracticeMaxChars = 4000;
inline constexpr std::size_t kDiligenceAiSoulMaxChars = 8000;

// The task whose contract closes the diligence block: 尽调法律评价 for
// that task, 尽调材料问答 for every other.
workbench_messages::WorkbenchTaskType diligence_contract_task_type(workbench_messages::WorkbenchTaskType task_type);

// `prompt` with the diligence context, the team practice, `task_contract`
// (the contract of diligence_contract_task_type(task_type)), the fact-only
// reminder outside the evaluation task, and the AI Soul tail appended.
std::string build_diligence_context_block(std::string prompt, const DiligenceContext& context,
                                          std::optional<std::string_view> ai_soul,
                                          std::optional<std::string_view> team_practice,
                                          workbench_messages::WorkbenchTaskType task_type,
                                          std::string_view task_contract);

// `prompt` with the team-practice overlay (cut at 4,000 characters) and the
// diligence method after it; unchanged without a practice text.
std::string append_team_practice_layer(std::string prompt, std::optional<std::string_view> team_practice);

// The gate's instructions for the decision of the turn.
std::string legal_evaluation_angle_gate_text(const output_gates::DiligenceEvalGateDecision& decision);

// The host's note appended to the user turn text of a one-section task.
std::string diligence_section_task_note(const workbench_messages::DiligenceSectionTaskInput& task);

}  // namespace qm::diligence_desk
