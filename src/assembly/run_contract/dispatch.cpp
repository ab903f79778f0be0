#include "assembly/run_contract/dispatch.h"

#include "tools/cloud_browser/adapter.h"
#include "agent/agent_host/agent_host.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "tools/company_data/enterprise_road.h"
#include "tools/connector_road/assembly.h"
#include "runs/live_session/prepare.h"
#include "foundation/settings/v5_settings.h"

namespace qm::run_contract {

namespace wm = workbench_messages;

wm::TurnDispatch turn_dispatcher(std::shared_ptr<const AssemblyContext> context, TurnRoad road) {
    // Both desktop roads run the same assembly; only the mobile channel's
    // answer road carries options of its own.
    (void)road;
    return wm::TurnDispatch(
        [context](const wm::WorkbenchTurnRequest& turn) -> std::expected<void, std::string> {
            if (!context) return std::unexpected(std::string("工作台运行服务尚未就绪"));
            auto receipt = assemble_workbench_run_contract(*context, turn);
            if (!receipt) return std::unexpected(std::move(receipt.error()));
            return {};
        },
        [context]() -> std::shared_ptr<wm::TurnHeadStart> {
            return context ? start_turn_head_start(*context) : nullptr;
        });
}

std::shared_ptr<wm::TurnDispatchers> turn_dispatchers(std::shared_ptr<const AssemblyContext> context) {
    return std::make_shared<wm::TurnDispatchers>(
        wm::TurnDispatchers{turn_dispatcher(context, TurnRoad::send), turn_dispatcher(context, TurnRoad::answer)});
}

std::shared_ptr<AssemblyContext> installed_assembly_context(db::V5Database database, base::V5Paths paths,
                                                            std::shared_ptr<live_session::WorkbenchRunHub> hub,
                                                            std::shared_ptr<credentials::CredentialBroker> broker,
                                                            const commands::ManagedState* application) {
    auto context = std::make_shared<AssemblyContext>(std::move(database), std::move(paths), std::move(hub),
                                                     live_session::installed_preparation_host());
    context->build_run = [broker](const live_session::PreparedLiveSession& prepared) {
        return live_session::launch_prepared_pi_run(broker, prepared);
    };
    context->start_runtime_ahead = []() -> std::shared_ptr<agent_run::PrestartedRuntime> {
        auto launch = agent_host::installed_session_launch();
        if (!launch) return nullptr;
        return std::make_shared<agent_run::PrestartedRuntime>(std::make_shared<agent_host::LauncherRuntimeStarter>(),
                                                              std::move(*launch));
    };
    // The connector road of the runs' legal-data tools: the ledger on the
    // business database, the settings of the moment, events to the window.
    connector_road::ConnectorRoadHostOptions road;
    road.database = context->database;
    road.broker = broker;
    road.settings = [paths = context->paths]() -> std::optional<settings::V5Settings> {
        auto loaded = settings::load_v5_settings(paths, paths.variant);
        if (!loaded) return std::nullopt;
        return std::move(*loaded);
    };
    road.emit = [](std::string_view name, const core::Json& payload) -> std::expected<void, std::string> {
        commands::event_hub().emit(name, payload);
        return {};
    };
    if (auto host = connector_road::make_connector_road_host(std::move(road))) {
        // The two enterprise tools ask the company-data service first.
        company_data::install_enterprise_route(**host);
        // The remote browser's two tools; the run's tool surface keeps them
        // only where the lawyer switched the beta on with a usable token.
        cloud_browser::install_cloud_browser_family(**host, {context->paths.v5_dir});
        context->road = std::move(*host);
    } else {
        base::append_diagnostic_log_line("[connector] " + host.error().message);
        context->road_error = host.error();
    }
    context->broker = std::move(broker);
    context->application = application;
    return context;
}

}  // namespace qm::run_contract
