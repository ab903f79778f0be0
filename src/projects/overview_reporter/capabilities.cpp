/*
 * Turns a prepared round into the fixed set of tools its run may use. The freeze registers the
 * workspace connector in a registry of its own, gathers the ids of round, binding and
 * authorization into one run scope, asks for each job tool, and lets the connectors library build
 * the view. The grant check is a separate step on that finished view: the freeze does not read the
 * round's own tool grant, so a caller has to run both, freeze first. Both report the first failure
 * as text.
 */
#include "projects/overview_reporter/capabilities.h"

#include <fmt/format.h>

#include "models/connectors/registry.h"
#include "models/connectors/workspace_connector.h"

namespace qm::overview_reporter {

namespace cn = connectors;

// Built on the first call and not changed afterwards, so the reference stays valid for the rest of
// the program.
const std::vector<std::string>& case_overview_job_tools() {
    static const std::vector<std::string> tools{"list_case_docs",
                                                "read_case_doc",
                                                "find_in_document",
                                                "write_case_overview_report",
                                                "read_previous_case_overview_report",
                                                "read_case_overview_change_set",
                                                "submit_case_overview_projection"};
    return tools;
}

std::expected<cn::FrozenCapabilityView, std::string> freeze_reporter_capabilities(
    const PreparedRound& round, const ReporterRuntimeBinding& binding,
    const overview_report::JobSourceSetAuthorization& authorization, std::string_view principal_id,
    const core::Clock& clock) {
    // The request below holds plain pointers to this registry and to the caller's clock, so both
    // have to live until the snapshot has been loaded.
    cn::ConnectorRegistry registry;
    const cn::ConnectorManifest manifest = cn::workspace_connector_manifest();
    const std::string connector_id = manifest.connector_id.str();
    if (auto registered = cn::register_connector_manifest(registry, manifest, true); !registered)
        return std::unexpected(fmt::format("{}: {}", registered.error().code, registered.error().message));

    cn::FrozenCapabilityRequest request;
    request.snapshot_id = binding.capability_snapshot_id;
    request.expires_at = round.expires_at;
    request.registry = &registry;
    request.clock = &clock;
    request.connector_status_probe = cn::healthy_connector_probe();
    cn::RunScope& scope = request.scope;
    scope.kind = cn::RunScope::Kind::case_overview_job;
    scope.workbench_kind = cn::WorkbenchKind::case_scope;
    scope.data_space_id = round.catalog.data_space_id;
    // The workspace the authorization names wins; the round's own is used only when that one is
    // empty, and with neither the scope carries an empty id.
    scope.workspace_id = !authorization.workspace_id.empty() ? authorization.workspace_id : round.workspace_id.value_or("");
    scope.case_id = authorization.case_id;
    scope.material_job_id = binding.material_job_id;
    scope.material_root_id = authorization.material_root_id;
    scope.source_set_id = authorization.source_set_id;
    scope.catalog_manifest_sha256 = authorization.catalog_manifest_sha256;
    scope.run_id = binding.run_id;
    scope.session_id = binding.session_id;
    scope.principal_id = std::string(principal_id);
    // The round is the run's one task.
    scope.task_id = round.round_id;
    request.model = {authorization.supports_text_input, authorization.supports_image_input,
                     authorization.supports_tool_calls, authorization.supports_strict_tool_sampling};
    for (const auto& tool : case_overview_job_tools()) {
        cn::CapabilityEntry entry;
        entry.connector_id = connector_id;
        entry.tool_id = tool;
        entry.scope_binding = 4;
        request.entries.push_back(std::move(entry));
    }
    auto view = cn::load_frozen_capability_snapshot(request);
    if (!view) return std::unexpected(fmt::format("{}: {}", view.error().code, view.error().message));
    return std::move(*view);
}

// Stops at the first tool without a grant and names it. The check runs one way: tools the view
// grants beyond the round's list are no error, and an empty list passes.
std::expected<void, std::string> check_round_grant_against_view(const std::vector<std::string>& tool_grant,
                                                                const cn::FrozenCapabilityView& view) {
    for (const auto& tool : tool_grant) {
        const cn::ExecutionGrant* grant = view.grant_for(cn::kWorkspaceConnectorId, tool);
        if (!grant)
            return std::unexpected(fmt::format("Reporter tool grant 超出冻结能力视图：{} 没有 ExecutionGrant", tool));
    }
    return {};
}

}  // namespace qm::overview_reporter
