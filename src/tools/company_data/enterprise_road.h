// The company-data route on the connector road: the company-data adapter in
// the road's adapter form, one company-data invocation through the road's
// pipeline (a fresh registry with the "builtin.qcc" manifest, the chosen
// key slot as the credential, no credit), and the route of the two
// enterprise tools with the road's legal-data call as its fallback.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tools/company_data/enterprise_route.h"
#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road.h"

namespace qm::company_data {

class QccConnectorAdapter final : public connector_road::ConnectorAdapter {
public:
    explicit QccConnectorAdapter(QccAdapter adapter) : adapter_(std::move(adapter)) {}
    std::expected<connectors::ConnectorAnswer, std::string> execute(connector_road::AdapterCall& call) override;

private:
    QccAdapter adapter_;
};

// What the route needs beyond the road's own services.
struct EnterpriseRoadOptions {
    // The company-data MCP base for this call (settings, else the built-in one).
    std::function<std::string()> endpoint;
    // The legal-data response cache holds this call's answer.
    std::function<bool(std::string_view tool_name, const Json& arguments)> legal_data_cache_has_answer;
    std::chrono::milliseconds call_limit{20'000};
};

QccPipelineOutcome run_qcc_pipeline(const connector_road::RunBinding& run, const connector_road::RoadServices& services,
                                    const QccInvocationInput& input, const std::string& endpoint,
                                    std::chrono::milliseconds call_limit, const core::CancelToken* cancel);

// One enterprise tool call of a run: the route, with the legal-data
// connector reached through the road's families.
host_tools::ToolResult<host_tools::ToolOutput> run_enterprise_tool_call(
    const connector_road::ConnectorToolSpec& tool, const Json& arguments,
    const std::optional<connector_road::RunBinding>& run, connector_road::RunState& state,
    const connector_road::ConnectorFamilies& families, const connector_road::RoadServices& services,
    const EnterpriseRoadOptions& options, const host_tools::ToolCallContext& call);

// Hands the road host's two enterprise tools to the company-data route; the
// legal-data response store of the host answers the cache check.
void install_enterprise_route(connector_road::ConnectorRoadHost& host, EnterpriseRoadOptions options = {});

}  // namespace qm::company_data
