/*
 * Connects the two enterprise tools to the company-data service by way of the road's pipeline,
 * with legal data as the other source. install_enterprise_route puts a handler on the road host;
 * each call then reaches run_enterprise_tool_call, which fills a set of ports and leaves the
 * choice of source to run_enterprise_route. When the route asks for company data, run_qcc_pipeline
 * runs one invocation, inside which the pipeline uses QccConnectorAdapter for the request itself.
 * The handler keeps its own copies of the host's shared pointers, so the host must be filled in
 * before the install.
 */
#include "tools/company_data/enterprise_road.h"

#include "tools/company_data/enterprise_routing.h"
#include "tools/connector_road/legal_data_family.h"
#include "models/connector_calls/projection.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_slots.h"

namespace qm::company_data {
namespace {

namespace cc = connector_calls;
namespace road = connector_road;

// Builds a refusal for cases that end before the pipeline is entered. Both callers below leave the
// invocation id empty, since none has been made yet.
QccPipelineOutcome refused(std::string code, std::string invocation_id = {}) {
    QccPipelineOutcome o;
    o.kind = QccPipelineOutcome::Kind::refused;
    o.refusal_code = std::move(code);
    o.invocation_id = std::move(invocation_id);
    return o;
}

}  // namespace

std::expected<connectors::ConnectorAnswer, std::string> QccConnectorAdapter::execute(road::AdapterCall& call) {
    QccExecutionRequest request{call.binding.tool_id, call.arguments, call.binding.invocation_id, call.derived_write};
    // The lease comes from the pipeline and is only passed on. A call without a cancel token runs
    // with one that never fires, because execute_qcc_call takes a reference, not a pointer.
    auto outcome = execute_qcc_call(request, call.lease, call.lease_binding, adapter_,
                                    call.cancel ? *call.cancel : core::CancelToken::never());
    // The outcome is turned into the road's result form; an error string is returned only when
    // that conversion fails.
    auto r = road::execution_result_of(call.binding, outcome);
    if (!r) return std::unexpected(r.error());
    return connectors::ConnectorAnswer(std::move(*r));
}

QccPipelineOutcome run_qcc_pipeline(const road::RunBinding& run, const road::RoadServices& services,
                                    const QccInvocationInput& input, const std::string& endpoint,
                                    std::chrono::milliseconds call_limit, const core::CancelToken* cancel) {
    // The registry, and the adapter further down, live on this stack frame and are handed over as
    // raw pointers. That holds because they outlast the run_connector_pipeline call.
    connectors::ConnectorRegistry registry;
    try {
        if (!connectors::register_connector_manifest(registry, qcc_builtin_connector_manifest(), true))
            return refused("builtin_connector_registration_failed");
    } catch (...) {
        // An exception and a plain false from the registration give the same refusal code, so the
        // caller needs no handler of its own for this step.
        return refused("builtin_connector_registration_failed");
    }
    auto tool = connectors::find_connector_tool(registry, kQccConnectorId, input.tool_name);
    if (!tool) return refused("tool_not_found");

    const road::CallCredential credential{std::string(kQccCredentialId), input.slot_handle, input.slot_revision,
                                          std::nullopt};
    road::PipelineInput in;
    QccConnectorAdapter adapter(QccAdapter{endpoint, input.results, call_limit, services.clock});
    in.registry = &registry;
    in.adapter = &adapter;
    in.grant = road::make_execution_grant(run, **tool, kQccConnectorId, credential, false, *services.clock);
    // Each pass gets a new id, so a second try with another key slot is an invocation of its own
    // and not a repeat of the first.
    in.binding.invocation_id = core::new_uuid_v4();
    in.binding.run_id = run.run_id;
    in.binding.turn_id = run.turn_id;
    in.binding.session_id = run.session_id;
    in.binding.principal_id = run.principal_id;
    in.binding.connector_id = std::string(kQccConnectorId);
    in.binding.tool_id = input.tool_name;
    in.binding.connector_registry_revision = 1;
    in.binding.policy_revision = 1;
    in.arguments = input.arguments;
    in.credential = credential;
    // Counted on the services' clock, the same one given to the adapter and the grant, so a
    // substituted clock governs all three. With the default call limit of 20 seconds the lease
    // deadline lies 40 seconds beyond one call's limit.
    in.lease_deadline = services.clock->steady_now() + std::chrono::seconds(60);
    in.cancel = cancel;
    road::PipelineOutcome outcome = road::run_connector_pipeline(services, in);

    QccPipelineOutcome out;
    out.invocation_id = in.binding.invocation_id;
    using K = road::PipelineOutcome::Kind;
    switch (outcome.kind) {
        case K::executed:
            out.kind = QccPipelineOutcome::Kind::executed;
            // Executed means that the call ran, not that it worked: success and the error code
            // come from the recorded result. Without a record or result, `succeeded` and
            // `error_code` keep their defaults.
            if (outcome.record && outcome.record->result) {
                out.succeeded = outcome.record->result->status == cc::ExecutionStatus::succeeded;
                out.error_code = outcome.record->result->error_code;
            }
            break;
        // The remaining kinds carry no result. Duplicate and unknown stay apart from refused, so
        // the route can tell a call that was turned away from one that may already have taken
        // effect.
        case K::authorization_required: out.kind = QccPipelineOutcome::Kind::awaiting_authorization; break;
        case K::duplicate: out.kind = QccPipelineOutcome::Kind::duplicate; break;
        case K::state_unknown: out.kind = QccPipelineOutcome::Kind::unknown; break;
        case K::refused:
            out.kind = QccPipelineOutcome::Kind::refused;
            out.refusal_code = outcome.refusal;
            break;
    }
    return out;
}

// The ports capture locals and parameters by reference, so they are valid only until this function
// returns and must not be stored by the route.
host_tools::ToolResult<host_tools::ToolOutput> run_enterprise_tool_call(
    const road::ConnectorToolSpec& tool, const Json& arguments, const std::optional<road::RunBinding>& run,
    road::RunState& state, const road::ConnectorFamilies& families, const road::RoadServices& services,
    const EnterpriseRoadOptions& options, const host_tools::ToolCallContext& call) {
    EnterpriseRoutePorts ports;
    // Settings are read anew on each call, so a changed endpoint or fallback switch applies to the
    // next call without a new install.
    std::optional<settings::V5Settings> settings = services.settings ? services.settings() : std::nullopt;
    const std::string endpoint = options.endpoint ? options.endpoint() : qcc_mcp_endpoint(settings ? &*settings : nullptr);
    // Needs a bound run, since it dereferences `run`; the route learns whether there is one from
    // bound_to_host_run below.
    ports.run_qcc_invocation = [&](const QccInvocationInput& input) {
        return run_qcc_pipeline(*run, services, input, endpoint, options.call_limit, &call.cancel);
    };
    // The tool name offered by the route is ignored: the legal-data call uses the spec and run
    // state of the original call, with the arguments the route supplies.
    ports.run_legal_data = [&](std::string_view, const Json& args) {
        return road::run_connector_tool_call(tool, args, run, state, families, services, call);
    };
    ports.legal_data_cache_has_answer = options.legal_data_cache_has_answer;
    // `tried` tells the selection which slots this call has already used. Failures become message
    // text here, as the route knows nothing of the credential error types.
    ports.select_slot = [&](const std::map<std::string, bool>& tried)
        -> std::expected<credentials::SlotChoice, std::string> {
        if (!services.database || !services.broker) return std::unexpected(std::string("企查查 Key 列表不可用"));
        auto choice =
            credentials::select_usable_slot(*services.database, *services.broker, kQccCredentialId, tried, *services.clock);
        if (!choice) return std::unexpected(credentials::credential_slot_error_message(choice.error()));
        return std::move(*choice);
    };
    // The revision goes along with the handle so that the mark names the exact key version that
    // failed, not merely its slot.
    ports.mark_reconnect_required = [&](std::string_view handle, std::int64_t revision) -> std::expected<void, std::string> {
        if (!services.broker) return std::unexpected(std::string("凭据库不可用"));
        auto parsed = credentials::CredentialHandle::parse(handle);
        if (!parsed) return std::unexpected(std::string("凭据句柄无效"));
        auto marked = services.broker->mark_reconnect_required(*parsed, revision);
        if (!marked) return std::unexpected(marked.error().text());
        return {};
    };
    EnterpriseRouteContext context;
    context.bound_to_host_run = run.has_value();
    context.trusted_host = services.host != nullptr;
    // The conditional covers the whole `settings && settings->migrated` test. Missing or
    // unmigrated settings therefore leave the fallback on, and only a migrated false turns it off.
    context.fallback_to_yuandian =
        settings && settings->migrated ? settings->migrated->tools.enterprise_fallback_to_yuandian : true;
    context.run_state = &state;
    context.ports = &ports;
    context.clock = services.clock;
    return run_enterprise_route(tool.tool_name, arguments, context);
}

void install_enterprise_route(road::ConnectorRoadHost& host, EnterpriseRoadOptions options) {
    // A check supplied by the caller is kept. Without one and without a legal-data family the
    // function stays empty, and it is passed to the route that way.
    if (!options.legal_data_cache_has_answer && host.legal_data) {
        // An answer held in memory, or one the knowledge base keeps that is
        // still fresh by its query type's rule; the law files are no cache.
        options.legal_data_cache_has_answer = [family = host.legal_data, services = host.services](std::string_view tool,
                                                                                                 const Json& args) {
            // A dataset query without an anchor is answered with false before the family is asked.
            if (tool == "enterprise_dataset" && !has_enterprise_anchor(args)) return false;
            const core::Clock& clock =
                services && services->clock ? *services->clock : core::system_clock_instance();
            auto found = family->local_answer(tool, args, clock, false);
            // A failed lookup and a lookup that finds nothing both count as no answer, so a cache
            // error never stops the call.
            return found && found->has_value();
        };
    }
    // The options are moved in only now, after the cache check has been added to them. The handler
    // holds the families and services by shared pointer and not the host, so replacing those
    // pointers on the host later has no effect on it.
    host.enterprise_route = [families = host.families, services = host.services,
                             options = std::move(options)](const road::ConnectorToolSpec& tool, const Json& args,
                                                           const std::optional<road::RunBinding>& run,
                                                           road::RunState& state,
                                                           const host_tools::ToolCallContext& call) {
        return run_enterprise_tool_call(tool, args, run, state, *families, *services, options, call);
    };
}

}  // namespace qm::company_data
