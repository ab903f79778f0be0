#include "app/web_recheck_services.h"

#include "connector_road/legal_data_family.h"

namespace qm::app {

std::shared_ptr<web_recheck::WebRecheckServices> make_web_recheck_services(
    const db::V5Database& database, std::shared_ptr<connector_road::ConnectorRoadHost> road) {
    auto services = std::make_shared<web_recheck::WebRecheckServices>();
    services->close_run = [database](const std::string& run_id, std::string_view state) {
        return web_recheck::finalize_independent_run_citations(database, run_id, state);
    };
    std::shared_ptr<connector_road::LegalDataResponseStore> store =
        road && road->legal_data ? road->legal_data->store() : nullptr;
    services->forget_response = [store](std::string_view tool, const core::Json& args) {
        if (!store) return;
        auto normalized = connector_road::normalize_yuandian_input(tool, args);
        if (!normalized) return;
        if (auto identity = connector_road::legal_data_cache_identity(tool, *normalized)) store->forget(*identity);
    };
    return services;
}

}  // namespace qm::app
