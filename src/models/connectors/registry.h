// The connector registry: manifests admitted after a strict validation,
// looked up by connector and tool, and the composition of the built-in
// connectors that start-up registers.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "models/connectors/manifest.h"

namespace qm::connectors {

// Ordered by the connector id's bytes; filled once, then only read.
struct ConnectorRegistry {
    std::map<std::string, ConnectorManifest, std::less<>> manifests;
};

// Validates and inserts, all or nothing. `trusted_builtin` is true for every
// caller of the program; without it a manifest can never carry interactive
// automation or managed local writes. The first failing check is returned.
std::expected<void, CodedError> register_connector_manifest(ConnectorRegistry& registry, ConnectorManifest manifest,
                                                            bool trusted_builtin);
// "connector_not_found" with the connector id as message.
std::expected<const ConnectorManifest*, CodedError> find_connector(const ConnectorRegistry& registry,
                                                                   std::string_view connector_id);
// Then the first tool of that id, or "tool_not_found" with the tool id.
std::expected<const ConnectorTool*, CodedError> find_connector_tool(const ConnectorRegistry& registry,
                                                                    std::string_view connector_id,
                                                                    std::string_view tool_id);

// Interactive automation: only the remote browser's session tool.
bool is_interactive_automation_allowlisted(std::string_view connector_id, std::string_view tool_id);
// The (connector, tool) pairs that may declare managed local writes.
bool is_managed_local_write_allowlisted(std::string_view connector_id, std::string_view tool_id);

// The registry of the built-in connectors, as the program holds it.
struct ConnectorRegistration {
    std::shared_ptr<const ConnectorRegistry> registry;
};

// Registers every built-in manifest as trusted. The error is the failing
// manifest's "{code}: {message}"; a manifest builder that faults is caught
// here and reported the same way.
std::expected<ConnectorRegistration, std::string> register_builtin_connectors();

}  // namespace qm::connectors
