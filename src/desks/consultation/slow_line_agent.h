// The consultation slow line's executor on our agent runtime: the legal
// check of one claimed job as a background run with the eight knowledge-base
// and law tools, held to its evidence gate, its answer read as the patch the
// worker writes back.
#pragma once

#include <memory>

#include "desks/consultation/slow_line.h"
#include "assembly/run_contract/assembly.h"

namespace qm::consultation {

// One run per claimed job over the program's run context (its database,
// paths, preparation host, settings, broker and run builder).
std::shared_ptr<ConsultationSlowLineExecutor> runtime_slow_line_executor(
    std::shared_ptr<const run_contract::AssemblyContext> context);

}  // namespace qm::consultation
