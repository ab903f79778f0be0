/*
 * Feeds a card's recognised text to the enrichment routine through two callbacks, one that reads a
 * text by its ref and one that asks the model. The reader is the same function outside callers
 * use, so both see the same compacted text.
 */
#include "app/app/diligence_index_card_wiring.h"

#include "workspace/diligence_projects/diligence_projects.h"
#include "case/material_access/material_access.h"
#include "assembly/run_contract/material_model_call.h"

namespace qm::app {
namespace {

class GatewayIndexCardPort final : public analysis_worker::DiligenceIndexCardPort {
public:
    explicit GatewayIndexCardPort(base::V5Paths paths) : paths_(std::move(paths)) {}

    std::expected<std::uint64_t, analysis_worker::AnalysisWorkerError> enrich_diligence_index_card(
        db::Pool& pool, const analysis_worker::IndexCardToEnrich& card) override {
        diligence_projects::IndexCardEnrichment input{card.card_id, card.data_space_id, card.markdown_ref,
                                                      card.relative_path, card.page_count};
        // The model callback ignores its first argument: the prompt id is fixed here and only the
        // message is passed on.
        auto done = diligence_projects::enrich_index_card(
            pool, input, [this](std::string_view ref) { return read_compacted_source_view_text(paths_, ref); },
            [](std::string_view, std::string_view message) { return run_contract::complete_material_model_chat("diligence/index_card_system", message); });
        if (!done) return std::unexpected(analysis_worker::AnalysisWorkerError::database(done.error()));
        // One call handles one card, so success reports 1; a failure is wrapped as a database
        // error.
        return 1;
    }

private:
    base::V5Paths paths_;
};

}  // namespace

std::expected<std::string, std::string> read_compacted_source_view_text(const base::V5Paths& paths,
                                                                        std::string_view markdown_ref) {
    auto text = material_access::read_source_view_text(paths, markdown_ref);
    // A failed read is passed on unchanged, and only a text that was read gets compacted.
    if (!text) return std::unexpected(text.error());
    return material_access::compress_empty_table_cells(*text);
}

std::shared_ptr<analysis_worker::DiligenceIndexCardPort> make_diligence_index_card_port(base::V5Paths paths) {
    return std::make_shared<GatewayIndexCardPort>(std::move(paths));
}

}  // namespace qm::app
