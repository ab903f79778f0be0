/*
 * Builds the practice tools of a run, such as courier, court delivery, diligence and person
 * lookup, and registers one builder for each place in the workbench. A builder receives the run's
 * context when it is called and binds its tools to that run's ids, database, paths and connectors.
 * Several builders pass on an empty binding when the run has no case, while the lead research then
 * offers no tool. Callbacks handed to the tools capture copies or shared pointers, never the
 * context itself, because they can be called after the builder has returned.
 */
#include "desks/practice_tools/practice_tools.h"
#include "desks/practice_tools/workbench_minutes_tools.h"

#include <algorithm>

#include "casework/appeal_deadline/appeal_deadline.h"
#include "casework/criminal_stages/criminal_tools.h"
#include "casework/contract_workbench/drafting_export_tool.h"
#include "casework/element_documents/element_documents.h"
#include "agent/agent_runtime/launcher.h"
#include "assembly/run_contract/context_readers.h"
#include "enforcement/enforcement_lookup/lookup_tool.h"
#include "enforcement/execution_leads/award_lookup_tool.h"
#include "enforcement/execution_leads/lead_tool.h"
#include "models/promptvault/scenario_contract.h"
#include "enforcement/court_sms/inspect_tool.h"
#include "enforcement/express/tools.h"
#include "enforcement/judge_appeals/judge_appeals.h"
#include "enforcement/opposing_lawyer/scout_tool.h"
#include "foundation/credentials/dingtalk_auth.h"
#include "foundation/settings/v5_settings.h"
#include "agent/agent_tools/catalog.h"
#include "assembly/run_contract/material_model_call.h"
#include "desks/diligence_agent/section_extract.h"
#include "desks/diligence_agent/workbench_tools.h"
#include "tools/connector_road/assembly.h"

namespace qm::practice_tools {

namespace {

using run_contract::CaseToolContext;
using run_contract::CaseToolPlace;
using host_tools::ToolSet;

// A run without a case passes nullopt and leaves it to the callee what such a run is offered;
// several builders below follow the same pattern.
ToolSet courier_tools(const CaseToolContext& ctx) {
    if (!ctx.case_scope) return express::courier_tools_for_run(std::nullopt);
    const auto& c = *ctx.case_scope;
    // The binding is filled by position, so the ids must stay in the order the struct declares:
    // data space, workspace, case file, principal.
    return express::courier_tools_for_run(express::CourierToolBinding{
        c.data_space_id, ctx.workspace_id, c.case_file_id, c.principal_id, ctx.input.database, ctx.input.paths,
        express::courier_provider_services(ctx.loaded.get())});
}

// The inspection tool is present in both cases; only its binding differs.
ToolSet court_delivery_tools(const CaseToolContext& ctx) {
    ToolSet tools;
    if (!ctx.case_scope) {
        tools.push_back(court_sms::inspect_court_delivery_tool(std::nullopt));
        return tools;
    }
    const auto& c = *ctx.case_scope;
    // Precondition: a context with a case scope also carries the input's scope, which supplies the
    // session and run ids.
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

// Gives three outcomes: supported, not supported, or the error's text when the question could not
// be answered. A caller must not read the error as a no.
std::expected<bool, std::string> appeal_supported(db::Connection& connection, std::string_view data_space_id,
                                                  std::string_view case_id) {
    auto supported = appeal_deadline::case_supports_appeal_deadline(connection, data_space_id, case_id);
    if (!supported) return std::unexpected(supported.error().text());
    return *supported;
}

// The listing tool, then the generating one, for the run's case or for none.
ToolSet element_document_tools(const CaseToolContext& ctx) {
    // Stays empty for a run without a case. The same binding goes to both tools, and the flag
    // selects which one is made: false for listing, true for generating.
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

// The write binding records the run, request and session along with the principal, so all of them
// have to come from the same scope.
ToolSet criminal_write_tools(const CaseToolContext& ctx) {
    if (!ctx.case_scope) return criminal_stages::criminal_write_tool_set(std::nullopt);
    const auto& c = *ctx.case_scope;
    const auto& scope = *ctx.input.scope;
    return criminal_stages::criminal_write_tool_set(criminal_stages::CriminalRunScope{
        criminal_stages::CriminalWriteBinding{c.data_space_id, c.case_file_id, scope.run_id, scope.request_id,
                                              scope.session_id, c.principal_id}});
}

// Has no branch of its own for a run without a case; the road and its binding are passed on as the
// context holds them.
ToolSet judge_appeal_tools(const CaseToolContext& ctx) {
    return judge_appeals::judge_reference_tool_set(ctx.road_binding, ctx.input.connectors.road);
}

// The scouting's settings; its legal-data search is the judge appeals'
// capability on the road, bound to the run's case.
ToolSet scouting_tools(const CaseToolContext& ctx) {
    opposing_lawyer::ScoutEnv env;
    // Two views of the settings: run_settings are the ones loaded for this run, while
    // stored_settings loads them again on each call and so can pick up a change saved during the
    // run.
    env.run_settings = ctx.loaded;
    env.stored_settings = [paths = ctx.input.paths]() -> std::optional<settings::V5Settings> {
        auto stored = settings::load_v5_settings(paths, paths.variant);
        // A failed load is reported as no settings; its error text is dropped here.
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

// Adapts the section extraction's model interface to the run contract's material chat. Only the
// prompt is passed on; the system prompt is chosen by a fixed name, and the other two arguments
// have no effect on the call.
class GatewaySectionExtractModel final : public diligence_agent::SectionExtractModel {
public:
    std::expected<std::string, std::string> complete(const base::V5Paths&, std::string_view,
                                                     std::string_view prompt) const override {
        return run_contract::complete_material_model_chat("diligence/section_extract_system", prompt, true);
    }
};

// The ten diligence tools, in catalog order, bound to the project; the table
// extraction saves into the case's workspace.
ToolSet diligence_tools(const CaseToolContext& ctx) {
    const auto& in = ctx.input;
    ToolSet diligence = diligence_agent::diligence_workbench_tools(in.database, in.data_space_id, in.case_file_id);
    // A model supplied with the input takes precedence, which lets a caller substitute its own;
    // otherwise the shared gateway model is used.
    diligence_agent::SectionExtractToolScope extract{in.database, in.paths, in.data_space_id, in.case_file_id,
                                                     ctx.workspace_id,
                                                     in.section_extract_model ? in.section_extract_model
                                                                              : gateway_section_extract_model()};
    diligence.push_back(diligence_agent::section_extract_tool(std::move(extract)));
    std::vector<std::string> order;
    // The catalog's sequence of names is the sorting key. An entry without a name makes at()
    // throw, so building the tools fails rather than ordering them wrongly.
    for (const auto& e : agent_tools::catalog_entries_json()) order.push_back(e.at("name").get<std::string>());
    // The rank is the name's index in the catalog. A name that is not found gets the catalog's
    // length and sorts last. With a catalog of a, b, c, the tools c, x, a rank 2, 3, 0 and come
    // out as a, c, x.
    const auto rank = [&](const std::unique_ptr<host_tools::HostTool>& t) {
        return std::find(order.begin(), order.end(), t->name()) - order.begin();
    };
    // The extraction tool was appended at the end, so the sort is what moves it to its catalog
    // place. Being stable, it keeps tools of equal rank in the order they were added.
    std::stable_sort(diligence.begin(), diligence.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return diligence;
}

// The lawyer's DingTalk recordings, on the stored sign-in as it stands at
// each call; an imported minute keeps the run and session it was built for.
ToolSet minutes_tools(const CaseToolContext& ctx) {
    const auto& in = ctx.input;
    // The last two fields, run and session, start empty and are set below only when the scope has
    // them.
    MinutesToolBinding minutes{in.data_space_id, in.case_file_id, ctx.workspace_id, {}, {}};
    if (in.scope && !in.scope->run_id.empty()) {
        minutes.run_id = in.scope->run_id;
        // Nested on purpose: a session id is recorded only together with a run id, so a scope with
        // a session but an empty run id leaves both unset.
        if (!in.scope->session_id.empty()) minutes.session_id = in.scope->session_id;
    }
    // The connection holds only a raw pointer to the broker. The shared pointer captured here
    // keeps the broker alive, so a connection must not be used after this callback is gone.
    minutes.connect = [broker = in.connectors.broker]() -> std::optional<mcp_client::MinutesConnection> {
        if (!broker) return std::nullopt;
        mcp_client::MinutesConnection connection;
        connection.broker = broker.get();
        // Read at each connect, not when the tools are built, so the address in force at that
        // moment is used.
        connection.auth.service_base = credentials::configured_minutes_service_base();
        return connection;
    };
    return workbench_minutes_tools(std::move(minutes));
}

// The award lookup, for the case of the run.
ToolSet execution_award_tools(const CaseToolContext& ctx) {
    // Uses the input's own space and case ids and does not look at the case scope.
    ToolSet tools;
    tools.push_back(execution_leads::lookup_execution_award_tool(ctx.input.data_space_id, ctx.input.case_file_id));
    return tools;
}

// The lead research of a lead-research run: its two enterprise questions go
// over the run's road, each opened by the capability guard at call time.
ToolSet lead_research_tools(const CaseToolContext& ctx) {
    ToolSet tools;
    // Both scopes are needed: one gives the case and principal, the other the run, session and
    // request. If either is missing the set stays empty, so no unbound research tool is offered.
    if (!ctx.case_scope || !ctx.input.scope) return tools;
    const auto& c = *ctx.case_scope;
    const auto& scope = *ctx.input.scope;
    execution_leads::LeadToolScope lead;
    lead.case_scope = true;
    lead.case_file_id = c.case_file_id;
    lead.data_space_id = c.data_space_id;
    lead.principal_id = c.principal_id;
    lead.workspace_id = ctx.workspace_id;
    lead.agent_run_id = scope.run_id;
    lead.session_id = scope.session_id;
    lead.request_id = scope.request_id;
    // The action is set only for a run that carries a governed action; otherwise the field keeps
    // its default.
    if (scope.governed_action) lead.action = execution_leads::lead_tool_action_of(*scope.governed_action);
    execution_leads::LeadToolEnv env;
    // Without a clock from the connectors, the environment's own default stays; assigning
    // unconditionally would overwrite it with an empty one.
    if (ctx.input.connectors.clock) env.clock = ctx.input.connectors.clock;
    env.capability = connector_road::execution_lead_capability_call(ctx.input.connectors.road, ctx.road_binding);
    tools.push_back(execution_leads::execution_lead_research_tool(std::move(lead), std::move(env)));
    return tools;
}

using Rescan = std::function<std::expected<void, std::string>(std::string_view, std::string_view)>;

// The person lookup of one run: its scope, the site's address setting, the
// bundled runtime, the case's representation side and scenario, and the
// material rescan after archiving.
std::optional<enforcement_lookup::LookupToolBinding> person_lookup_binding(
    const std::optional<run_contract::HostToolScope>& scope, const std::shared_ptr<const db::V5Database>& database,
    const base::V5Paths& paths, const settings::V5Settings* loaded, const std::string& workspace_id,
    Rescan rescan_materials) {
    // Without a scope there are no ids to bind, so the caller gets nullopt and passes that to the
    // tool.
    if (!scope) return std::nullopt;
    enforcement_lookup::LookupToolBinding b;
    // The scope's kind decides where the space and principal come from. Only a case scope sets
    // case_id; without a case the field keeps its default.
    if (const auto* c = std::get_if<run_contract::HostToolCaseScope>(&scope->kind)) {
        b.data_space_id = c->data_space_id;
        b.principal_id = c->principal_id;
        b.case_id = c->case_file_id;
    } else {
        // Assumes that whatever is not a case scope is a scope without case. If the variant gains
        // a third alternative, std::get throws here until a branch is added for it.
        const auto& w = std::get<run_contract::HostToolScopeWithoutCase>(scope->kind);
        b.data_space_id = w.data_space_id;
        b.principal_id = w.principal_id;
    }
    b.workspace_id = workspace_id;
    b.agent_run_id = scope->run_id;
    b.agent_session_id = scope->session_id;
    b.paths = paths;
    // Looked up when the tool asks, while the message for a missing runtime is already fixed now.
    b.locate_runtime = [] { return agent_runtime::locate_pi_runtime_exe(); };
    b.runtime_missing_message = std::string(agent_runtime::missing_runtime_text());
    // Loaded settings may be absent, and an empty installation id counts as none, so the field is
    // left at its default in both cases.
    if (loaded && !loaded->installation_id.empty()) b.installation_id = loaded->installation_id;
    if (loaded && loaded->service_endpoints) b.site_base_url = loaded->service_endpoints->enforcement_info_base_url;
    b.candidates = person_lookup_candidate_sources(database);
    // Captures the database by shared pointer, so the pool outlives the run's context. A scenario
    // that cannot be loaded answers false, the same as a case of another kind.
    b.case_is_diligence = [database](std::string_view ds, std::string_view case_id) {
        auto scenario = promptvault::load_case_matter_scenario(database->pool(), ds, case_id);
        return scenario && *scenario == promptvault::WorkbenchScenario::diligence;
    };
    b.rescan_materials = std::move(rescan_materials);
    return b;
}

ToolSet case_person_lookup_tools(const CaseToolContext& ctx) {
    ToolSet tools;
    // The case scope is tested here because the binding function looks only at the input's scope.
    // That scope may describe a run without a case, which must not yield a bound tool in the case
    // workbench.
    tools.push_back(enforcement_lookup::enforcement_person_lookup_tool(
        ctx.case_scope ? person_lookup_binding(ctx.input.scope, ctx.input.database, ctx.input.paths, ctx.loaded.get(),
                                               ctx.workspace_id, ctx.rescan_materials)
                       : std::nullopt));
    return tools;
}

ToolSet standalone_person_lookup_tools(const run_contract::StandaloneToolContext& ctx) {
    ToolSet tools;
    // No case test here: a scope without a case is bound too, and the workspace id comes from the
    // input. A missing scope still gives an unbound tool.
    tools.push_back(enforcement_lookup::enforcement_person_lookup_tool(
        person_lookup_binding(ctx.input.scope, ctx.input.database, ctx.input.paths, ctx.loaded.get(),
                              ctx.input.workspace_id, ctx.rescan_materials)));
    return tools;
}

// A drafting workspace hands the lawyer Word files.
ToolSet drafting_export_tools(const run_contract::StandaloneToolContext& ctx) {
    const auto& in = ctx.input;
    ToolSet tools;
    // Filled by position in the order the binding declares; the last field ties the export to the
    // document open in the editor.
    tools.push_back(contract_workbench::drafting_export_word_tool(
        {in.database, in.paths, in.data_space_id, in.workspace_id, in.editor_document_id}));
    return tools;
}

}  // namespace

std::shared_ptr<const diligence_agent::SectionExtractModel> gateway_section_extract_model() {
    // Built on first use and then shared by all callers. The initialisation of a local static is
    // thread-safe, and the model has no fields, so sharing it between runs carries nothing from
    // one to another.
    static const auto model = std::make_shared<const GatewaySectionExtractModel>();
    return model;
}

// Translates the run contract's representation side into the lookup's own type. The callback holds
// the database by shared pointer, so the sources stay usable after the caller lets go of its copy.
enforcement_lookup::CandidateSources person_lookup_candidate_sources(std::shared_ptr<const db::V5Database> database) {
    using run_contract::ExecutionRepresentationSide;
    enforcement_lookup::CandidateSources sources;
    sources.representation_side = [database](std::string_view ds, std::string_view case_id)
        -> std::expected<enforcement_lookup::LookupRepresentationSide, std::string> {
        auto side = run_contract::load_execution_representation_side(*database, ds, case_id);
        // A failed load is passed on as an error and not turned into unconfirmed, so the lookup
        // can tell an unknown side from one that could not be read.
        if (!side) return std::unexpected(side.error());
        switch (*side) {
            case ExecutionRepresentationSide::applicant: return enforcement_lookup::LookupRepresentationSide::applicant;
            // The two types name this side differently: a respondent in the execution is the
            // lookup's debtor.
            case ExecutionRepresentationSide::respondent: return enforcement_lookup::LookupRepresentationSide::debtor;
            // Leaves the switch for the return below, which also catches a value outside the three
            // named ones.
            case ExecutionRepresentationSide::unconfirmed: break;
        }
        return enforcement_lookup::LookupRepresentationSide::unconfirmed;
    };
    return sources;
}

// Nothing is built here; only functions are registered, and each needs a context of its own
// place's kind, case or standalone.
void register_practice_tools(run_contract::WorkbenchToolContributions& contributions) {
    contributions.add(CaseToolPlace::diligence, diligence_tools);
    contributions.add(CaseToolPlace::minutes, minutes_tools);
    contributions.add(CaseToolPlace::execution_award, execution_award_tools);
    contributions.add(CaseToolPlace::courier, courier_tools);
    contributions.add(CaseToolPlace::court_delivery, court_delivery_tools);
    contributions.add(CaseToolPlace::appeal_deadline, appeal_deadline_tools);
    // Not a tool builder but a question asked of the database, so it has its own setter instead of
    // a place.
    contributions.set_appeal_support(appeal_supported);
    contributions.add(CaseToolPlace::criminal_writes, criminal_write_tools);
    contributions.add(CaseToolPlace::element_documents, element_document_tools);
    contributions.add(CaseToolPlace::judge_appeals, judge_appeal_tools);
    contributions.add(CaseToolPlace::opposing_lawyer, scouting_tools);
    contributions.add(CaseToolPlace::person_lookup, case_person_lookup_tools);
    contributions.add(CaseToolPlace::lead_research, lead_research_tools);
    contributions.add(run_contract::StandaloneToolPlace::drafting_export, drafting_export_tools);
    // Person lookup is registered twice, once for each kind of context; a change to its binding
    // belongs in the function both builders share.
    contributions.add(run_contract::StandaloneToolPlace::person_lookup, standalone_person_lookup_tools);
}

std::shared_ptr<const run_contract::WorkbenchToolContributions> practice_tool_contributions() {
    // Each call makes a fresh set. It is filled while still mutable and returned as const, so
    // holders of the result cannot add to it.
    auto contributions = std::make_shared<run_contract::WorkbenchToolContributions>();
    register_practice_tools(*contributions);
    return contributions;
}

}  // namespace qm::practice_tools
