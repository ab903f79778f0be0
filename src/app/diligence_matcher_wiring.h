// The checklist matcher as the program runs it: the model a match start
// freezes, read from the agent runtime, and each group run of the matcher
// agent launched in our runtime.
#pragma once

#include <memory>

#include "case_import/case_import.h"
#include "db/database.h"
#include "diligence_projects/diligence_projects.h"

namespace qm::app {

// The settings' selected model as the runtime's catalog (or the custom
// profile) describes it.
diligence_projects::ResolveMatchModel diligence_match_model_resolver(
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime);

// Runs the matcher agent once per chunk, with the proposal tool as its only
// tool, on the job's frozen provider and model.
std::shared_ptr<diligence_projects::DiligenceMatchAgentPort> make_diligence_matcher_port(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime);

}  // namespace qm::app
