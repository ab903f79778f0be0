#include "app/app/web_recheck_services.h"

#include <map>
#include <mutex>

#include "tools/citation_preview/legal_data_run.h"
#include "tools/connector_road/legal_data_family.h"
#include "tools/web_recheck/legal_data_port.h"

namespace qm::app {

std::shared_ptr<web_recheck::WebRecheckServices> make_web_recheck_services(
    const db::V5Database& database, std::shared_ptr<connector_road::ConnectorRoadHost> road) {
    auto services = std::make_shared<web_recheck::WebRecheckServices>();
    // The runs opened for batches and applies, until they are closed.
    struct OpenRuns {
        std::mutex mu;
        std::map<std::string, citation_preview::YuandianRunIdentity> runs;
    };
    auto open = std::make_shared<OpenRuns>();
    services->response_store = road && road->legal_data ? road->legal_data->store() : nullptr;
    services->open_run = [database, road, open, store = services->response_store](
                             const std::string& space, const std::string& session, const std::string& source_run,
                             const std::string& new_run)
        -> std::expected<std::shared_ptr<web_recheck::RecheckLegalDataPort>, std::string> {
        if (!road) return std::unexpected(std::string("元典通道尚未就绪，请稍后重试"));
        auto run = citation_preview::establish_yuandian_run_identity(
            database, citation_preview::YuandianRunKind::web_recheck, space, "web-recheck:" + session, new_run,
            source_run, citation_preview::legal_data_only_model());
        if (!run) return std::unexpected(run.error());
        {
            std::lock_guard g(open->mu);
            open->runs[new_run] = *run;
        }
        return web_recheck::make_road_recheck_port(citation_preview::LegalDataRoad{road->families, road->services},
                                                   std::move(*run), store);
    };
    // Calls still open become unknown (their credits stay reserved) and the
    // run takes its final state. A re-check ends its runs as the independent
    // runner does: the failure goes back, and the batch or apply logs it
    // with the run.
    services->close_run = [database, open](const std::string& run_id,
                                           std::string_view state) -> std::expected<void, std::string> {
        std::optional<citation_preview::YuandianRunIdentity> run;
        {
            std::lock_guard g(open->mu);
            if (auto it = open->runs.find(run_id); it != open->runs.end()) {
                run = it->second;
                open->runs.erase(it);
            }
        }
        if (!run) return std::unexpected("未知的复核运行:" + run_id);
        return citation_preview::end_yuandian_run(database, run->run_id, state, std::nullopt);
    };
    return services;
}

}  // namespace qm::app
