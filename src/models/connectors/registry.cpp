/*
 * Admits connector manifests into a registry, finds them again, and composes the registry of
 * built-in connectors. A manifest passes through register_connector_manifest, which checks the
 * connector, then each tool through check_tool, then the health check, and inserts only at the
 * end. Each failure is a coded error, and the first one stops the work.
 * register_builtin_connectors runs the built-in builders through the same path as trusted and
 * turns a coded error into one line of text.
 */
#include "models/connectors/registry.h"
#include "models/connectors/network_research.h"

#include <fmt/format.h>

#include <set>

#include "models/connectors/local_knowledge_connector.h"
#include "models/connectors/tool_schema.h"
#include "models/connectors/workspace_connector.h"
#include "foundation/core/panic.h"
#include "foundation/core/utf8.h"

namespace qm::connectors {

namespace {

std::unexpected<CodedError> coded(std::string_view code, std::string message) {
    return std::unexpected(base::new_coded_error_owned(code, std::move(message)));
}

std::expected<void, CodedError> check_schema(const Json& schema, SchemaMode mode) {
    auto checked = check_tool_schema(schema, mode);
    // The code is repeated inside the message, so an open input schema reads
    // "open_input_schema_forbidden: $ must set additionalProperties=false".
    if (!checked)
        return coded(checked.error().code, fmt::format("{}: {}", checked.error().code, checked.error().message));
    return {};
}

// The order of the checks decides which error a manifest with several faults reports, and the
// registry tests rely on it. Metadata and schemas come first, then effects and allowlists, then
// cost.
std::expected<void, CodedError> check_tool(const ConnectorManifest& m, const ConnectorTool& t, bool trusted_builtin) {
    const std::string& tool = t.tool_id.str();
    const std::string pair = fmt::format("{}/{}", m.connector_id.str(), tool);
    if (core::is_blank(t.display_name) || core::is_blank(t.description))
        return coded("invalid_manifest", fmt::format("tool {} lacks display metadata", tool));
    if (auto c = check_schema(t.input_schema, SchemaMode::input); !c) return c;
    if (auto c = check_schema(t.output_schema, SchemaMode::output); !c) return c;
    const bool interactive = has_effect(t.effects, effect::interactive_automation);
    // The flag and the effect bit state the same fact twice and must agree in both directions.
    // After this line either one can stand for the other.
    if (t.interactive_automation != interactive) return coded("interactive_automation_effect_mismatch", pair);
    // One of the two bits is enough to refuse the tool, whether or not the manifest is trusted.
    if (has_effect(t.effects, effect::refused_0080 | effect::refused_0100)) return coded("unsupported_builtin_effect", tool);
    if (interactive) {
        if (!trusted_builtin) return coded("interactive_automation_requires_trusted_builtin", pair);
        if (!is_interactive_automation_allowlisted(m.connector_id.str(), tool))
            return coded("interactive_automation_not_allowlisted", pair);
    } else if (!trusted_builtin && has_effect(t.effects, effect::managed_local_write)) {
        return coded("managed_local_write_requires_trusted_builtin", pair);
    }
    // This also applies to interactive tools, so a tool with both effects must be on both
    // allowlists, as cloud_browser_session is.
    if (has_effect(t.effects, effect::managed_local_write) &&
        !is_managed_local_write_allowlisted(m.connector_id.str(), tool))
        return coded("managed_local_write_not_allowlisted", pair);
    const auto blank = [](const std::optional<std::string>& s) { return !s || core::is_blank(*s); };
    // Paid usage and a cost model that is not free must come together. A paid tool needs such a
    // model, and an unpaid tool may carry a free one or none.
    if (has_effect(t.effects, effect::paid_usage)) {
        if (!t.cost_model) return coded("paid_cost_model_required", tool);
        if (t.cost_model->metering_kind == MeteringKind::free) return coded("paid_cost_model_mismatch", tool);
        // Credits need both a unit and a usage field; a blank text counts as missing.
        if (t.cost_model->metering_kind == MeteringKind::discrete_credit &&
            (blank(t.cost_model->unit) || blank(t.cost_model->usage_field)))
            return coded("discrete_credit_contract_required", tool);
    } else if (t.cost_model && t.cost_model->metering_kind != MeteringKind::free) {
        return coded("cost_model_effect_mismatch", tool);
    }
    return {};
}

}  // namespace

std::expected<void, CodedError> register_connector_manifest(ConnectorRegistry& registry, ConnectorManifest manifest,
                                                            bool trusted_builtin) {
    const std::string& id = manifest.connector_id.str();
    if (registry.manifests.contains(id)) return coded("duplicate_connector_id", id);
    if (core::is_blank(manifest.display_name)) return coded("invalid_manifest", "connector display_name is empty");
    if (manifest.tools.empty()) return coded("invalid_manifest", "connector has no tools");
    std::set<std::string, std::less<>> seen;
    for (const auto& tool : manifest.tools) {
        // The id is tested before the tool's own checks, so a repeated id is reported even when
        // the second tool has other faults. Faults of earlier tools still come first.
        if (!seen.insert(tool.tool_id.str()).second) return coded("duplicate_tool_id", tool.tool_id.str());
        if (auto checked = check_tool(manifest, tool, trusted_builtin); !checked) return checked;
    }
    // `seen` holds only this manifest's tools, so a health check cannot name a tool of another
    // connector.
    if (manifest.health_check_tool && !seen.contains(manifest.health_check_tool->str()))
        return coded("health_check_tool_not_found", manifest.health_check_tool->str());
    // The key is copied before the manifest is moved, because `id` refers to the manifest's own
    // connector id.
    std::string key = id;
    registry.manifests.emplace(std::move(key), std::move(manifest));
    return {};
}

std::expected<const ConnectorManifest*, CodedError> find_connector(const ConnectorRegistry& registry,
                                                                   std::string_view connector_id) {
    auto it = registry.manifests.find(connector_id);
    if (it == registry.manifests.end()) return coded("connector_not_found", std::string(connector_id));
    // The pointer leads into the map's own entry: it stays valid while the registry lives and the
    // entry is not erased, even if others are added.
    return &it->second;
}

std::expected<const ConnectorTool*, CodedError> find_connector_tool(const ConnectorRegistry& registry,
                                                                    std::string_view connector_id,
                                                                    std::string_view tool_id) {
    auto manifest = find_connector(registry, connector_id);
    if (!manifest) return std::unexpected(manifest.error());
    for (const auto& t : (*manifest)->tools)
        if (t.tool_id.str() == tool_id) return &t;
    return coded("tool_not_found", std::string(tool_id));
}

bool is_interactive_automation_allowlisted(std::string_view connector_id, std::string_view tool_id) {
    return connector_id == "builtin.cloudflare-browser-run" && tool_id == "cloud_browser_session";
}

// Being listed here does not permit interactive automation. cloud_browser_quick_action may write,
// but is refused once it also declares the interactive effect.
bool is_managed_local_write_allowlisted(std::string_view connector_id, std::string_view tool_id) {
    static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
        {"builtin.kuaidi100", "refresh_express_tracks"},
        {"builtin.kuaidi100", "query_express"},
        {"builtin.workspace", "write_case_sticky_note"},
        {"builtin.workspace", "propose_skill_candidate"},
        {"builtin.courier-local-mutation", "delete_express_track"},
        {"builtin.cloudflare-browser-run", "cloud_browser_session"},
        {"builtin.cloudflare-browser-run", "cloud_browser_quick_action"},
    };
    for (const auto& [c, t] : kPairs)
        if (c == connector_id && t == tool_id) return true;
    return false;
}

std::expected<ConnectorRegistration, std::string> register_builtin_connectors() {
    auto registry = std::make_shared<ConnectorRegistry>();
    // Each built-in manifest is a constant of the program; one that faults
    // or is refused fails this composition, not the process.
    using Builder = ConnectorManifest (*)();
    for (Builder build : {&workspace_connector_manifest, &build_local_knowledge_manifest, &exa_connector_manifest,
                          &firecrawl_connector_manifest}) {
        std::expected<void, CodedError> registered;
        try {
            // The builder is called inside the try because a malformed constant, such as a
            // connector id with a space, makes it throw.
            registered = register_connector_manifest(*registry, build(), true);
        } catch (...) {
            return std::unexpected(core::report_current_exception("builtin connector manifest"));
        }
        // Returning here drops the partly filled registry, so the caller gets all built-in
        // connectors or none.
        if (!registered)
            return std::unexpected(fmt::format("{}: {}", registered.error().code, registered.error().message));
    }
    // The conversion to a pointer to const ends the filling phase; holders can only read from here
    // on.
    return ConnectorRegistration{std::move(registry)};
}

}  // namespace qm::connectors
