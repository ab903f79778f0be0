#include "desks/practice_tools/practice_tools.h"

#include "casework/appeal_deadline/appeal_deadline.h"
#include "casework/criminal_stages/criminal_tools.h"
#include "casework/element_documents/element_documents.h"
#include "enforcement/court_sms/inspect_tool.h"
#include "enforcement/express/tools.h"
#include "enforcement/judge_appeals/judge_appeals.h"
#include "enforcement/opposing_lawyer/scout_tool.h"
#include "foundation/settings/v5_settings.h"

namespace qm::practice_tools {

namespace {

using run_contract::CaseToolContext;
using run_contract::CaseToolPlace;
using host_tools::ToolSet;

ToolSet courier_tools(const CaseToolContext& ctx) {
    if (!ctx.case_scope) return express::courier_tools_for_run(std::nullopt);
    const auto& c = *ctx.case_scope;
    return express::courier_tools_for_run(express::CourierToolBinding{
        c.data_space_id, ctx.workspace_id, c.case_file_id, c.principal_id, ctx.input.database, ctx.input.paths,
        express::courier_provider_services(ctx.loaded.get())});
}

ToolSet court_delivery_tools(const CaseToolContext& ctx) {
    ToolSet tools;
    if (!ctx.case_scope) {
        tools.push_back(court_sms::inspect_court_delivery_tool(std::nullopt));
        return tools;
    }
    const auto& c = *ctx.case_scope;
    const auto& scope = *ctx.input.scope;
    tools.push_back(court_sms::inspect_court_delivery_tool(court_sms::CourtInspectionBinding{
        {c.data_space_id, ctx.workspace_id, c.case_file_id, scope.session_id, scope.run_id, c.principal_id},
        ctx.input.database, ctx.input.paths,
        court_sms::CourtSmsServices{court_sms::court_network_settings(ctx.loaded.get()), nullptr, nullptr},
        ctx.rescan_materials}));
    return tools;
}

ToolSet appeal_deadline_tools(const CaseToolContext& ctx) {
    if (!ctx.case_scope) return appeal_deadline::appeal_deadline_tools_for_run(std::nullopt);
    return appeal_deadline::appeal_deadline_tools_for_run(
        appeal_deadline::AppealDeadlineToolBinding{ctx.case_scope->data_space_id, ctx.case_scope->case_file_id});
}

std::expected<bool, std::string> appeal_supported(db::Connection& connection, std::string_view data_space_id,
                                                  std::string_view case_id) {
    auto supported = appeal_deadline::case_supports_appeal_deadline(connection, data_space_id, case_id);
    if (!supported) return std::unexpected(supported.error().text());
    return *supported;
}

// The listing tool, then the generating one, for the run's case or for none.
ToolSet element_document_tools(const CaseToolContext& ctx) {
    std::optional<element_documents::ElementDocumentBinding> binding;
    if (ctx.case_scope) {
        const auto& c = *ctx.case_scope;
        binding = element_documents::ElementDocumentBinding{ctx.input.case_file_id, c.data_space_id, ctx.workspace_id,
                                                            ctx.input.scope->run_id, ctx.input.scope->session_id,
                                                            c.principal_id};
    }
    ToolSet tools;
    tools.push_back(element_documents::element_document_tool(binding, false));
    tools.push_back(element_documents::element_document_tool(binding, true));
    return tools;
}

ToolSet criminal_write_tools(const CaseToolContext& ctx) {
    if (!ctx.case_scope) return criminal_stages::criminal_write_tool_set(std::nullopt);
    const auto& c = *ctx.case_scope;
    const auto& scope = *ctx.input.scope;
    return criminal_stages::criminal_write_tool_set(criminal_stages::CriminalRunScope{
        criminal_stages::CriminalWriteBinding{c.data_space_id, c.case_file_id, scope.run_id, scope.request_id,
                                              scope.session_id, c.principal_id}});
}

ToolSet judge_appeal_tools(const CaseToolContext& ctx) {
    return judge_appeals::judge_reference_tool_set(ctx.road_binding, ctx.input.connectors.road);
}

// The scouting's settings; its legal-data search is the judge appeals'
// capability on the road, bound to the run's case.
ToolSet scouting_tools(const CaseToolContext& ctx) {
    opposing_lawyer::ScoutEnv env;
    env.run_settings = ctx.loaded;
    env.stored_settings = [paths = ctx.input.paths]() -> std::optional<settings::V5Settings> {
        auto stored = settings::load_v5_settings(paths, paths.variant);
        if (!stored) return std::nullopt;
        return std::move(*stored);
    };
    env.clock = ctx.input.connectors.clock;
    env.gateway = judge_appeals::judge_reference_gateway(ctx.input.connectors.road, ctx.road_binding);
    if (!ctx.case_scope) return opposing_lawyer::scout_opposing_lawyer_tool_set(std::nullopt, std::move(env));
    return opposing_lawyer::scout_opposing_lawyer_tool_set(
        opposing_lawyer::ScoutRunScope{
            opposing_lawyer::ScoutBinding{ctx.case_scope->data_space_id, ctx.case_scope->case_file_id}},
        std::move(env));
}

}  // namespace

void register_practice_tools(run_contract::WorkbenchToolContributions& contributions) {
    contributions.add(CaseToolPlace::courier, courier_tools);
    contributions.add(CaseToolPlace::court_delivery, court_delivery_tools);
    contributions.add(CaseToolPlace::appeal_deadline, appeal_deadline_tools);
    contributions.set_appeal_support(appeal_supported);
    contributions.add(CaseToolPlace::criminal_writes, criminal_write_tools);
    contributions.add(CaseToolPlace::element_documents, element_document_tools);
    contributions.add(CaseToolPlace::judge_appeals, judge_appeal_tools);
    contributions.add(CaseToolPlace::opposing_lawyer, scouting_tools);
}

std::shared_ptr<const run_contract::WorkbenchToolContributions> practice_tool_contributions() {
    auto contributions = std::make_shared<run_contract::WorkbenchToolContributions>();
    register_practice_tools(*contributions);
    return contributions;
}

}  // namespace qm::practice_tools
