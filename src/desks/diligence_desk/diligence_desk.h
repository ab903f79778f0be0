// The due-diligence workspace as a desk of the run assembly: a turn of the
// diligence scenario carries the project's context, its team practice and
// the task's contract, and a turn that touches legal evaluation passes the
// evaluation angle gate first. A one-section task's note joins the user
// turn text of any turn.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/output_gates/diligence_gate.h"
#include "assembly/run_contract/desk_providers.h"

namespace qm::diligence_desk {

inline constexpr std::string_view kDiligenceDeskName = "diligence";

// The tools the evaluation angle gate holds back from the run: those that
// write an evaluation, until the lawyer's angle is given.
std::vector<std::string> tools_held_by(const output_gates::DiligenceEvalGateDecision& gate);

std::shared_ptr<const run_contract::DeskProvider> diligence_desk();
// Registers the desk under its name, in place of one registered before.
void register_diligence_desk(run_contract::DeskProviders& desks);

}  // namespace qm::diligence_desk
