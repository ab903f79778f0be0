// The agent turn of a contract task on our runtime: the settings and the
// verified provider, the research tools of the workspace less the ones a
// contract task may not call, the live session of the task's own
// conversation, the run-bound tools, the task's system prompt under the
// contract rules, and a run request whose model gets the task's full input
// while the session keeps only its summary and the fixed reply.
#pragma once

#include <memory>

#include "casework/contract_workbench/contract_run.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/memory_style.h"

namespace qm::contracts {

// The contract rules the task's system prompt is put under, with the
// assistant disclosure and that prompt filled in.
std::string contract_constitution_prompt(std::string_view disclosure, std::string_view task_system_prompt);

// The words a contract task's memories are chosen by: the case conversation's
// scenario, "分析" with "合同" and "合同审查" for a review, "起草" with
// "合同" and "合同起草" for the drafting tasks.
run_contract::MemoryTurnTerms contract_turn_memory_terms(contract_workbench::ContractTaskKind kind);

std::shared_ptr<contract_workbench::ContractTurnRunner> make_contract_turn_runner(
    std::shared_ptr<const run_contract::AssemblyContext> context);

}  // namespace qm::contracts
