// The due-diligence index cards as the analysis worker reaches them: the
// recognised texts their rule-based cards are written from, and the
// enrichment of those cards by the material-processing model.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "projects/analysis_worker/analysis_worker.h"
#include "foundation/base/paths.h"

namespace qm::app {

// The recognised text a source view's markdown_ref names under the data
// folder, with its empty table cells compacted; or why it cannot be read.
std::expected<std::string, std::string> read_compacted_source_view_text(const base::V5Paths& paths,
                                                                        std::string_view markdown_ref);

// The enrichment port of the worker's side task: each card's text read as
// above, one chat completion with the prompt "diligence/index_card_system"
// on the material-processing model, the reply written into the card.
std::shared_ptr<analysis_worker::DiligenceIndexCardPort> make_diligence_index_card_port(base::V5Paths paths);

}  // namespace qm::app
