/*
 * Sets up one long-lived host for connector calls and derives from it the tools, capabilities and
 * fallback port of a single run. The host has to be made first: it holds the registry, the
 * connector families keyed by connector id, and the services a call works with. Assembly then
 * reads the manifests, filters their tools and wraps each one with the run binding and a RunState
 * shared by the tools of that run. A call through a wrapped legal-data or web research tool ends
 * in run_connector_tool_call, unless an enterprise route takes it. The fallback port uses the same
 * road directly, and looks into the response store when asked what is already cached.
 */
#include "tools/connector_road/assembly.h"

#include "agent/web_research/web_research.h"
#include "tools/connector_road/local_knowledge_family.h"
#include "models/connectors/local_knowledge_connector.h"
#include "models/connectors/tool_guards.h"
#include "models/connectors/network_research.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/v5_settings.h"

namespace qm::connector_road {

namespace {

// An allow-list matched by exact name against the legal-data manifest. A manifest tool missing
// here is not offered to a workbench run, and a name here that the manifest lacks has no effect.
constexpr std::string_view kWorkbenchLegalDataTools[] = {
    "search_laws",           "get_law_article",       "search_regulations",     "get_regulation_detail",
    "law_vector_search",     "search_cases_normal",   "search_cases_authority", "get_case_detail",
    "case_vector_search",    "enterprise_search",     "enterprise_dataset",     "search_securities_laws",
    "search_securities_disclosures", "verify_legal_citations"};

// A legal-data tool of the run, which hands the two enterprise tools to
// the company-data route when the program has one.
class RoadTool final : public host_tools::HostTool {
public:
    RoadTool(ConnectorToolSpec spec, std::optional<RunBinding> run, std::shared_ptr<RunState> state,
             std::shared_ptr<const ConnectorRoadHost> host)
        : spec_(std::move(spec)), run_(std::move(run)), state_(std::move(state)), host_(std::move(host)) {}
    std::string name() const override { return spec_.tool_name; }
    std::string description() const override { return spec_.description; }
    Json input_schema() const override { return spec_.input_schema; }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        // The route is looked up on the host at each call, so one installed after the tools were
        // assembled still takes effect. Both the connector id and the tool name must match: a tool
        // named enterprise_search from another connector stays on the ordinary road.
        if (spec_.connector_id == yuandian::kYuandianConnectorId && is_enterprise_tool(spec_.tool_name) &&
            host_->enterprise_route)
            return host_->enterprise_route(spec_, arguments, run_, *state_, context);
        return run_connector_tool_call(spec_, arguments, run_, *state_, *host_->families, *host_->services, context);
    }

private:
    ConnectorToolSpec spec_;
    std::optional<RunBinding> run_;
    // Shared with the other tools assembled for the same run, so what one call leaves in it is
    // there for the next tool's call.
    std::shared_ptr<RunState> state_;
    // Shared ownership keeps the host alive as long as the tool. The host's services hold raw
    // pointers into objects the host owns, so the tool must not keep the services alone.
    std::shared_ptr<const ConnectorRoadHost> host_;
};

// Keeps the first ten characters, the date part of a timestamp that starts with an ISO date:
// "2024-05-01T08:30:00Z" gives "2024-05-01". A shorter or empty string comes back whole.
std::string stored_date(const std::string& stored_at) { return stored_at.substr(0, 10); }

}  // namespace

bool is_workbench_legal_data_tool(std::string_view tool_name) {
    for (auto t : kWorkbenchLegalDataTools)
        if (t == tool_name) return true;
    return false;
}
bool is_enterprise_tool(std::string_view tool_name) {
    return tool_name == "enterprise_search" || tool_name == "enterprise_dataset";
}

ConnectorToolSpec connector_tool_spec(std::string_view connector_id, const connectors::ConnectorTool& tool) {
    ConnectorToolSpec s;
    s.connector_id = std::string(connector_id);
    s.tool_name = tool.tool_id.str();
    s.description = tool.description;
    s.input_schema = tool.input_schema;
    s.effects = tool.effects;
    // Decided by the connector id and not read from the manifest: true for each legal-data tool,
    // false for web research, local knowledge and any further connector.
    s.case_library = connector_id == yuandian::kYuandianConnectorId;
    return s;
}

std::expected<std::shared_ptr<ConnectorRoadHost>, base::CodedError> make_connector_road_host(
    ConnectorRoadHostOptions o) {
    // The code doubles as the message, which keeps the rule that a failure's message starts with
    // its code.
    auto refused = [](std::string_view code) { return std::unexpected(base::new_coded_error(code, code)); };
    if (!o.database) return refused("connector_host_unavailable");
    // A copy, because the lambdas below outlive this function and o.settings itself is moved into
    // the services near the end.
    auto settings = o.settings;
    // The legal-data transport of one call, from the settings of the moment.
    auto transport = [settings]() {
        // Settings are read anew each time the transport is made, so a changed endpoint needs no
        // new host.
        const auto s = settings ? settings() : std::nullopt;
        std::optional<std::string> base;
        // Without settings the base stays unset and the choice is left to make_yuandian_transport.
        // With settings, the configured endpoint or the address given here is passed explicitly.
        if (s) base = settings::endpoint_or(*s, &settings::V5ServiceEndpoints::yuandian_base_url, "https://open.chineselaw.com");
        return yuandian::make_yuandian_transport(base, std::nullopt);
    };
    // A client that cannot be built now will not be built for a call either.
    if (auto probe = transport(); !probe)
        return std::unexpected(base::new_coded_error_owned("yuandian_transport_initialization_failed",
                                                           "yuandian_transport_initialization_failed: " + probe.error()));
    auto host = std::make_shared<ConnectorRoadHost>();
    auto registry = std::make_shared<connectors::ConnectorRegistry>();
    if (auto r = connectors::register_connector_manifest(*registry, yuandian::yuandian_connector_manifest(), true); !r)
        return refused("builtin_connector_registration_failed");
    // The loop variable is a copy of the list's element, since elements of an initializer list are
    // const and could not be moved from directly.
    for (auto manifest : {connectors::exa_connector_manifest(), connectors::firecrawl_connector_manifest()})
        if (auto r = connectors::register_connector_manifest(*registry, std::move(manifest), true); !r)
            return refused("builtin_connector_registration_failed");
    host->registry = registry;
    // Dereferencing the database relies on the check at the top of the function. The clock has no
    // such check: a caller that replaces the default must pass a non-null clock that outlives the
    // host, because the services keep the pointer.
    host->ledger = std::make_shared<connector_calls::ProductionConnectorHost>(*o.database, *o.clock);
    LegalDataFamilyOptions family;
    family.registry = registry;
    family.transport = std::move(transport);
    // Evaluated when the family asks, so it follows later changes of the settings. No settings, no
    // migrated section, a disabled knowledge base, a missing or blank root and a path that is not
    // a directory all give the same answer: no root.
    family.kb_root = [settings]() -> std::optional<std::filesystem::path> {
        const auto s = settings ? settings() : std::nullopt;
        if (!s || !s->migrated) return std::nullopt;
        const auto& k = s->migrated->knowledge;
        if (k.local_kb_enabled == false || !k.local_kb_root || core::is_blank(*k.local_kb_root)) return std::nullopt;
        // Trimming comes before expansion, so that surrounding blanks do not hide a leading home
        // marker: " ~/kb " is expanded as "~/kb".
        std::filesystem::path root(settings::expand_home_path(core::trim_unicode_whitespace(*k.local_kb_root)));
        // The error_code overload reports an unreadable path as "not a directory" instead of
        // throwing out of the lambda.
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
        return root;
    };
    host->legal_data = std::make_shared<LegalDataFamily>(std::move(family));
    host->families = std::make_shared<ConnectorFamilies>();
    (*host->families)[std::string(yuandian::kYuandianConnectorId)] = host->legal_data;
    NetworkResearchConfigSource research = o.research;
    if (!research)
        research = [settings]() {
            // The local s must stay in scope until the call returns, since the configuration is
            // built from a pointer to it; null stands for no settings.
            const auto s = settings ? settings() : std::nullopt;
            return web_research::web_research_config(s ? &*s : nullptr, nullptr);
        };
    // Each family gets its own copy of the research source, so it must not be moved inside this
    // loop.
    for (std::string_view id : {connectors::kExaConnectorId, connectors::kFirecrawlConnectorId})
        (*host->families)[std::string(id)] = std::make_shared<NetworkResearchFamily>(std::string(id), registry, research);
    host->services = std::make_shared<RoadServices>();
    // A raw pointer: the ledger is owned by the host, and so is the broker set below. The services
    // are usable only while the host lives, even though they are themselves held by a shared
    // pointer.
    host->services->host = host->ledger.get();
    host->services->database = o.database;
    host->broker = o.broker;
    host->services->broker = host->broker.get();
    host->services->clock = o.clock;
    // Moved only here, after the lambdas have taken their copy.
    host->services->settings = std::move(o.settings);
    host->services->emit = std::move(o.emit);
    return host;
}

AssembledConnectorTools assemble_workbench_connector_tools(std::shared_ptr<const ConnectorRoadHost> host,
                                                           const std::optional<RunBinding>& run,
                                                           const std::optional<kb_tools::KbToolEnv>& kb) {
    AssembledConnectorTools out;
    // Created before the early returns, so a caller gets a non-null state even when no tool could
    // be assembled.
    out.state = std::make_shared<RunState>();
    if (!host) return out;
    auto found = connectors::find_connector(*host->registry, yuandian::kYuandianConnectorId);
    // Without the legal-data manifest the assembly stops here, so the web research, knowledge-base
    // and further connector tools are left out too, as is the fallback.
    if (!found) return out;
    for (const auto& tool : (*found)->tools) {
        if (!is_workbench_legal_data_tool(tool.tool_id.str())) continue;
        out.tools.push_back(std::make_unique<RoadTool>(connector_tool_spec(yuandian::kYuandianConnectorId, tool), run,
                                                       out.state, host));
    }
    // Exa and Firecrawl: a service's tools only while a usable key of it is stored.
    const auto offered = web_research::offered_research_connector_tools(host->broker.get(), *host->services->clock);
    for (std::string_view id : {connectors::kExaConnectorId, connectors::kFirecrawlConnectorId}) {
        auto research = connectors::find_connector(*host->registry, id);
        if (!research) continue;
        for (const auto& tool : (*research)->tools) {
            if (std::find(offered.begin(), offered.end(), tool.tool_id.str()) == offered.end()) continue;
            out.tools.push_back(std::make_unique<RoadTool>(connector_tool_spec(id, tool), run, out.state, host));
        }
    }
    // The knowledge base's writing tools: a family of this run, over the
    // run's knowledge-base settings; its reading tools are not offered here.
    if (kb && kb->kb_root) {
        // A copy of the map, so the knowledge-base family added below stays with this run and does
        // not appear in the host's map, which other runs use. The families already in it are
        // shared, not duplicated.
        auto families = std::make_shared<ConnectorFamilies>(*host->families);
        auto local = std::make_shared<LocalKnowledgeFamily>(*kb);
        (*families)[std::string(connectors::kLocalKnowledgeConnectorId)] = local;
        // The manifest comes from the family's own registry, as make_connector_road_host does not
        // register this connector in the host's.
        if (auto manifest = connectors::find_connector(local->registry(), connectors::kLocalKnowledgeConnectorId))
            for (const auto& tool : (*manifest)->tools) {
                if (!connectors::is_connector_tool_name(tool.tool_id.str())) continue;
                // Must be given the run's families map: the host's map, as built here, has no
                // entry for the local knowledge connector.
                out.tools.push_back(std::make_unique<ConnectorHostTool>(
                    connector_tool_spec(connectors::kLocalKnowledgeConnectorId, tool), run, out.state, families,
                    host->services));
            }
    }
    // A connector listed without an installed family, or whose family's registry has no manifest
    // for it, is skipped without an error, and the remaining ones still join.
    for (const auto& connector_id : host->tool_connectors) {
        auto family = host->families->find(connector_id);
        if (family == host->families->end()) continue;
        auto manifest = connectors::find_connector(family->second->registry(), connector_id);
        if (!manifest) continue;
        for (const auto& tool : (*manifest)->tools) {
            if (!connectors::is_connector_tool_name(tool.tool_id.str())) continue;
            out.tools.push_back(std::make_unique<ConnectorHostTool>(connector_tool_spec(connector_id, tool), run, out.state,
                                                                    host->families, host->services));
        }
    }
    // A run bound to a case, or no run at all, leaves the fallback null, so callers must test it.
    // The port shares the state of the run's tools.
    if (run && std::holds_alternative<connector_calls::StandaloneScope>(run->scope))
        out.fallback = std::make_shared<LegalDataFallbackPort>(host, out.state, run);
    return out;
}

std::expected<JudgeReferenceCapabilities, std::string> judge_reference_capabilities(
    std::shared_ptr<const ConnectorRoadHost> host, const std::optional<RunBinding>& run,
    std::shared_ptr<RunState> state) {
    // Scope is checked before the host, so a run without a case gets the scope refusal even when
    // the host is missing as well.
    if (!run || !std::holds_alternative<connector_calls::CaseScope>(run->scope))
        return std::unexpected(std::string("judge reference requires case scope"));
    const std::string missing = "judge reference capability is not registered";
    if (!host || !host->registry) return std::unexpected(missing);
    auto found = connectors::find_connector(*host->registry, yuandian::kYuandianConnectorId);
    if (!found) return std::unexpected(missing);
    // Pass the run's own state to share it with the run's other tools; a null one is replaced by a
    // fresh state shared just by these two capabilities.
    if (!state) state = std::make_shared<RunState>();
    JudgeReferenceCapabilities out;
    for (const auto& tool : (*found)->tools) {
        const std::string name = tool.tool_id.str();
        // Both tools are picked in one pass, whatever their order in the manifest. Either one left
        // unset makes the whole result a refusal below, so a caller that gets a value has both
        // pointers.
        if (name != "search_cases_normal" && name != "get_case_detail") continue;
        auto made = std::make_shared<RoadTool>(connector_tool_spec(yuandian::kYuandianConnectorId, tool), run, state, host);
        (name == "search_cases_normal" ? out.search : out.detail) = std::move(made);
    }
    if (!out.search || !out.detail) return std::unexpected(missing);
    return out;
}

std::expected<std::shared_ptr<host_tools::HostTool>, std::string> execution_lead_capability(
    std::shared_ptr<const ConnectorRoadHost> host, const std::optional<RunBinding>& run,
    std::shared_ptr<RunState> state, std::string_view tool_name) {
    if (!run || !std::holds_alternative<connector_calls::CaseScope>(run->scope))
        return std::unexpected(std::string("execution lead enterprise capability requires case scope"));
    // Being bound to a case is not enough: the run must also carry a lead action. This is tested
    // before the tool name, so an unbound run is refused the same way for any name.
    if (!run->lead_action_bound)
        return std::unexpected(std::string("execution lead enterprise capability requires governed lead action"));
    if (tool_name != "enterprise_search" && tool_name != "enterprise_dataset")
        return std::unexpected(std::string("execution lead enterprise capability is not allowed"));
    const std::string missing = "execution lead enterprise capability is not registered";
    if (!host || !host->registry) return std::unexpected(missing);
    auto found = connectors::find_connector(*host->registry, yuandian::kYuandianConnectorId);
    if (!found) return std::unexpected(missing);
    // A null state gives this one tool a state of its own. Callers that open the tool repeatedly
    // should pass the same state each time, as execution_lead_capability_call does.
    if (!state) state = std::make_shared<RunState>();
    for (const auto& tool : (*found)->tools)
        if (tool.tool_id.str() == tool_name)
            return std::make_shared<RoadTool>(connector_tool_spec(yuandian::kYuandianConnectorId, tool), run, state,
                                              host);
    return std::unexpected(missing);
}

LeadCapabilityCall execution_lead_capability_call(std::shared_ptr<const ConnectorRoadHost> host,
                                                  std::optional<RunBinding> run) {
    // One road state for the run's lead calls, as for its other tools.
    return [host = std::move(host), run = std::move(run), state = std::make_shared<RunState>()](
               std::string_view tool, const Json& arguments,
               const host_tools::ToolCallContext& call) -> std::expected<ToolResult<ToolOutput>, std::string> {
        // Opening the tool on each call repeats the scope, lead action and name checks. A refusal
        // to open is the outer error, while a failure of the tool itself travels inside the
        // returned ToolResult.
        auto opened = execution_lead_capability(host, run, state, tool);
        if (!opened) return std::unexpected(opened.error());
        return (*opened)->call(arguments, call);
    };
}

// ---------------------------------------------------------------- the fallback port

LegalDataFallbackPort::LegalDataFallbackPort(std::shared_ptr<const ConnectorRoadHost> host,
                                             std::shared_ptr<RunState> state, std::optional<RunBinding> run)
    : host_(std::move(host)), state_(std::move(state)), run_(std::move(run)) {}

// Looks in the response store under the key of this tool and these arguments. A key that cannot be
// computed, a failed store read and a plain miss all give the empty state, so a caller cannot tell
// them apart and simply sees nothing cached.
law_db_tools::CachedState LegalDataFallbackPort::cached(std::string_view tool, const Json& args) {
    auto key = compute_response_key(tool, args);
    if (!key) return {};
    auto hit = host_->legal_data->store()->find(*key).value_or(std::nullopt);
    if (!hit) return {};
    return {true, stored_date(hit->stored_at)};
}

law_db_tools::CachedState LegalDataFallbackPort::cached_article_date(const Json& args, const host_tools::ToolCallContext&) {
    return cached("get_law_article", args);
}

law_db_tools::CachedState LegalDataFallbackPort::cached_whole_law_date(std::string_view law_name,
                                                                       const host_tools::ToolCallContext&) {
    // The argument object must stay the same as the one fetch_whole_law sends: the key is computed
    // from it, and a different field would look up another request.
    return cached("get_regulation_detail", Json{{"fgmc", law_name}});
}

// Tells whether the manifest has the tool, nothing more; it does not test a key or the service.
bool LegalDataFallbackPort::supports_whole_law(const host_tools::ToolCallContext&) {
    auto t = connectors::find_connector_tool(*host_->registry, yuandian::kYuandianConnectorId, "get_regulation_detail");
    return t.has_value();
}

std::expected<law_db_tools::PortAnswer, std::string> LegalDataFallbackPort::run(std::string_view tool, const Json& args,
                                                                               const host_tools::ToolCallContext& context) {
    auto found = connectors::find_connector_tool(*host_->registry, yuandian::kYuandianConnectorId, tool);
    if (!found) return std::unexpected(std::string("本轮没有可用的整部法规元典通道，未转元典。"));
    // Runs under the port's run binding and the shared state, with the spec built afresh from the
    // registered tool, as for the run's legal-data tools.
    auto result = run_connector_tool_call(connector_tool_spec(yuandian::kYuandianConnectorId, **found), args, run_,
                                          *state_, *host_->families, *host_->services, context);
    if (!result) return std::unexpected(result.error().text());
    // Stays false when the content is not a JSON object or has no execution summary. A
    // cache_hit_count of 2 makes it true, 0 or an absent count leaves it false. The content itself
    // is returned unchanged.
    bool from_cache = false;
    if (auto v = core::parse_json(result->content); v && v->is_object())
        if (auto s = v->find("_quillmark_execution_summary"); s != v->end() && s->is_object())
            from_cache = s->value("cache_hit_count", 0) > 0;
    return law_db_tools::PortAnswer{result->content, result->credits_used, from_cache};
}

std::expected<law_db_tools::PortAnswer, std::string> LegalDataFallbackPort::fetch_article(
    const Json& args, const host_tools::ToolCallContext& context) {
    return run("get_law_article", args, context);
}

std::expected<law_db_tools::PortAnswer, std::string> LegalDataFallbackPort::fetch_whole_law(
    std::string_view law_name, const host_tools::ToolCallContext& context) {
    if (!supports_whole_law(context)) return std::unexpected(std::string("本轮没有可用的整部法规元典通道，未转元典。"));
    return run("get_regulation_detail", Json{{"fgmc", law_name}}, context);
}

}  // namespace qm::connector_road
