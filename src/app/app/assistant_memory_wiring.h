// The assistant memory as the run contract reaches it: the memory block of
// each turn with its write-back, and the capture of a plain conversational
// turn, both over the business database.
#pragma once

#include <memory>

#include "foundation/db/database.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/memory_style.h"

namespace qm::app {

std::shared_ptr<run_contract::AssistantMemoryPort> make_assistant_memory_port(db::V5Database database);
// Capture always asks the fixed DeepSeek profile, at the address the
// settings document's service addresses give when it runs.
run_contract::PostTurnMemoryCapture make_memory_capture(db::V5Database database);

}  // namespace qm::app
