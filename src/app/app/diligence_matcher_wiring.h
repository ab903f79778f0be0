// The checklist matcher as the program runs it: the model a match start
// freezes, read from the agent runtime, and each group run of the matcher
// agent launched in our runtime.
#pragma once

#include <memory>

#include "foundation/base/paths.h"
#include "workspace/case_import/case_import.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/database.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "foundation/settings/settings_record.h"

namespace qm::app {

// The settings' selected model, once the runtime answers with its catalog
// and its executable and release record are found, for either kind of
// provider: a catalog model as the runtime's catalog describes it; the
// user's own endpoint's model described from the settings (its window is
// logged), checked against the record of its verification in `database`
// (the key read through `broker`, or the store opened when none) and frozen
// under the runtime's catalog revision.
diligence_projects::ResolveMatchModel diligence_match_model_resolver(
    std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime, std::shared_ptr<db::V5Database> database,
    std::shared_ptr<credentials::CredentialBroker> broker);

// The user's own endpoint's model as a match start freezes it; none when the
// settings name no model of it.
std::optional<analysis_jobs::FrozenPiCatalogModel> custom_match_model(const settings::Settings& settings,
                                                                      std::string_view catalog_revision);

// Runs the matcher agent once per chunk, with the proposal tool as its only
// tool, on the job's frozen provider and model, with the job's frozen skills
// verified against their sealed revisions.
std::shared_ptr<diligence_projects::DiligenceMatchAgentPort> make_diligence_matcher_port(
    std::shared_ptr<db::V5Database> database, std::shared_ptr<case_import::AnalysisRuntimeRegistry> runtime,
    base::V5Paths paths);

}  // namespace qm::app
