// The connector tools of a workbench run: the program's one road host (the
// ledger over the business database, the production registry, the legal-
// data family with its response store, the credentials and the settings),
// and the assembly that turns the legal-data manifest into the run's host
// tools, with the fallback port the law tools of a run without a case use.
// Other connector families (company data, web research, the remote
// browser) join the host's families where the program is composed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/coded_error.h"
#include "tools/kb_tools/kb_edit_tools.h"
#include "tools/connector_road/legal_data_family.h"
#include "tools/connector_road/network_research_family.h"
#include "tools/connector_road/road.h"
#include "tools/law_db_tools/yuandian_fallback.h"

namespace qm::connector_road {

// The legal-data tools a workbench run may call, in manifest order.
bool is_workbench_legal_data_tool(std::string_view tool_name);
bool is_enterprise_tool(std::string_view tool_name);

// The road host of the program.
struct ConnectorRoadHost {
    std::shared_ptr<connector_calls::ProductionConnectorHost> ledger;
    std::shared_ptr<const connectors::ConnectorRegistry> registry;
    std::shared_ptr<LegalDataFamily> legal_data;
    std::shared_ptr<ConnectorFamilies> families;
    std::shared_ptr<RoadServices> services;
    std::shared_ptr<const credentials::CredentialBroker> broker;
    // The company-data route of the two enterprise tools; absent: they run
    // on the legal-data road.
    std::function<ToolResult<ToolOutput>(const ConnectorToolSpec&, const Json&, const std::optional<RunBinding>&,
                                         RunState&, const host_tools::ToolCallContext&)>
        enterprise_route;
    // Further connectors whose families are installed on the host; each of
    // their manifest's tools joins the run as a connector host tool.
    std::vector<std::string> tool_connectors;
};

struct ConnectorRoadHostOptions {
    std::optional<db::V5Database> database;
    std::shared_ptr<const credentials::CredentialBroker> broker;
    std::function<std::optional<settings::V5Settings>()> settings;
    std::function<std::expected<void, std::string>(std::string_view, const Json&)> emit;
    const core::Clock* clock = &core::system_clock_instance();
    // The web research services' addresses; absent: from the settings'
    // `service_endpoints`, the built-in ones where none is set.
    NetworkResearchConfigSource research;
};
// The host as the program composes it: the legal-data and web research
// manifests registered, the legal-data transport from the settings'
// `service_endpoints` and proxy. A failure's code is
// "connector_host_unavailable", "yuandian_transport_initialization_failed"
// or "builtin_connector_registration_failed"; its message starts with it.
std::expected<std::shared_ptr<ConnectorRoadHost>, base::CodedError> make_connector_road_host(
    ConnectorRoadHostOptions options);

struct AssembledConnectorTools {
    host_tools::ToolSet tools;
    std::shared_ptr<law_db_tools::YuandianFallbackPort> fallback;  // a run without a case only
    std::shared_ptr<RunState> state;
};
// The legal-data tools on the allow-list, the web research tools of a
// service with a usable key, the knowledge base's six writing tools when the
// run has a knowledge base (`kb`, the run's settings of it), then the tools
// of the further connectors. Without a run binding the tools refuse every call.
AssembledConnectorTools assemble_workbench_connector_tools(std::shared_ptr<const ConnectorRoadHost> host,
                                                           const std::optional<RunBinding>& run,
                                                           const std::optional<kb_tools::KbToolEnv>& kb = std::nullopt);

// The two legal-data capabilities of the judge appeal tracing: the run's
// `search_cases_normal` and `get_case_detail` on the road, so each paid call
// is recorded once and a repeated one is answered from memory at no cost.
// "judge reference requires case scope" for a run without a case,
// "judge reference capability is not registered" when either tool is missing.
// Makes no service call.
struct JudgeReferenceCapabilities {
    std::shared_ptr<host_tools::HostTool> search, detail;
};
std::expected<JudgeReferenceCapabilities, std::string> judge_reference_capabilities(
    std::shared_ptr<const ConnectorRoadHost> host, const std::optional<RunBinding>& run,
    std::shared_ptr<RunState> state);

// One of the two enterprise tools of execution lead research on the road,
// bound to the run. The refusals, in order: "execution lead enterprise
// capability requires case scope", "... requires governed lead action" (no
// lead action bound to the run), "... is not allowed" (a tool other than
// enterprise_search or enterprise_dataset), "... is not registered" (the
// legal-data manifest lacks it). Makes no service call.
std::expected<std::shared_ptr<host_tools::HostTool>, std::string> execution_lead_capability(
    std::shared_ptr<const ConnectorRoadHost> host, const std::optional<RunBinding>& run,
    std::shared_ptr<RunState> state, std::string_view tool_name);

// The run's enterprise questions as one call: the tool opened at call time
// (its refusal text, or the tool's own result).
using LeadCapabilityCall = std::function<std::expected<ToolResult<ToolOutput>, std::string>(
    std::string_view tool_name, const Json& arguments, const host_tools::ToolCallContext& call)>;
LeadCapabilityCall execution_lead_capability_call(std::shared_ptr<const ConnectorRoadHost> host,
                                                  std::optional<RunBinding> run);

// The port of the law tools' fallback: get_law_article, and the whole
// regulation by name through get_regulation_detail.
class LegalDataFallbackPort final : public law_db_tools::YuandianFallbackPort {
public:
    LegalDataFallbackPort(std::shared_ptr<const ConnectorRoadHost> host, std::shared_ptr<RunState> state,
                          std::optional<RunBinding> run);
    law_db_tools::CachedState cached_article_date(const Json& args, const host_tools::ToolCallContext& context) override;
    std::expected<law_db_tools::PortAnswer, std::string> fetch_article(const Json& args,
                                                                      const host_tools::ToolCallContext& context) override;
    law_db_tools::CachedState cached_whole_law_date(std::string_view law_name,
                                                    const host_tools::ToolCallContext& context) override;
    bool supports_whole_law(const host_tools::ToolCallContext& context) override;
    std::expected<law_db_tools::PortAnswer, std::string> fetch_whole_law(std::string_view law_name,
                                                                        const host_tools::ToolCallContext& context) override;

private:
    std::expected<law_db_tools::PortAnswer, std::string> run(std::string_view tool, const Json& args,
                                                            const host_tools::ToolCallContext& context);
    law_db_tools::CachedState cached(std::string_view tool, const Json& args);
    std::shared_ptr<const ConnectorRoadHost> host_;
    std::shared_ptr<RunState> state_;
    std::optional<RunBinding> run_;
};

ConnectorToolSpec connector_tool_spec(std::string_view connector_id, const connectors::ConnectorTool& tool);

}  // namespace qm::connector_road
