// The acceptance gates a workbench run may be held to when it settles: the
// cross-examination opinion's gate, and the chain of two gates.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "agent/agent_run/acceptance.h"

namespace qm::run_contract {

using agent_run::RunAcceptanceGate;
using agent_run::SettledRunRecord;

// The cross-examination opinion must end with the report saved by the
// run's last save_artifact, after the case's materials were listed and read,
// in its fixed structure, and with every law or case citation backed by a
// successful call of a tool that can back it. Nothing when the run passes,
// else the first rejection.
std::optional<std::string> check_cross_examination_delivery(const SettledRunRecord& run);
std::shared_ptr<const RunAcceptanceGate> cross_examination_acceptance_gate();

// `first`, and `second` only when `first` passes: the first rejection, else
// the second gate's answer. A null side leaves the other alone (both null:
// null).
std::shared_ptr<const RunAcceptanceGate> chain_acceptance_gates(std::shared_ptr<const RunAcceptanceGate> first,
                                                                std::shared_ptr<const RunAcceptanceGate> second);

}  // namespace qm::run_contract
