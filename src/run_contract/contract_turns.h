// The agent turn of a contract task on our runtime: the settings and the
// verified provider, the research tools of the workspace less the ones a
// contract task may not call, the live session of the task's own
// conversation, the run-bound tools, the task's system prompt under the
// contract rules, and a run request whose model gets the task's full input
// while the session keeps only its summary and the fixed reply.
#pragma once

#include <memory>

#include "contract_workbench/contract_run.h"
#include "run_contract/assembly.h"

namespace qm::run_contract {

// The contract rules the task's system prompt is put under, with the
// assistant disclosure and that prompt filled in.
std::string contract_constitution_prompt(std::string_view disclosure, std::string_view task_system_prompt);

std::shared_ptr<contract_workbench::ContractTurnRunner> make_contract_turn_runner(
    std::shared_ptr<const AssemblyContext> context);

}  // namespace qm::run_contract
