// The practice areas' tools of a case-bound workbench run (a diligence
// case's tools, the DingTalk minutes, the execution award lookup, the
// courier, the court delivery inspection, the appeal deadline with the
// case's appeal support, the criminal writes, the element documents, the
// judge appeals, the opposing lawyer's scouting, the enforcement person
// lookup and the lead research of a lead-research run) and of a standalone
// workspace (the drafting Word export, the person lookup), each contributed
// to the run assembly's lists in its place.
#pragma once

#include <memory>

#include "assembly/run_contract/workbench_tool_contributions.h"
#include "enforcement/enforcement_lookup/candidates.h"
#include "foundation/db/database.h"

namespace qm::diligence_agent {
class SectionExtractModel;
}

namespace qm::practice_tools {

// The section table extraction's model in the program: the material model
// with the extraction's system prompt.
std::shared_ptr<const diligence_agent::SectionExtractModel> gateway_section_extract_model();

// Where the enforcement person lookup reads a case's representation side.
enforcement_lookup::CandidateSources person_lookup_candidate_sources(std::shared_ptr<const db::V5Database> database);

// Adds every family this module builds to `contributions`.
void register_practice_tools(run_contract::WorkbenchToolContributions& contributions);

// The contributions of every family, as the program installs them.
std::shared_ptr<const run_contract::WorkbenchToolContributions> practice_tool_contributions();

}  // namespace qm::practice_tools
