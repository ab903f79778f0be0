// The local knowledge connector "builtin.local-knowledge" (本地法律知识库):
// the agent's access to the lawyer's local Markdown knowledge base as three
// reading and six writing tools, all free, none with a credential.
#pragma once

#include <string_view>

#include "models/connectors/manifest.h"

namespace qm::connectors {

inline constexpr std::string_view kLocalKnowledgeConnectorId = "builtin.local-knowledge";

// A fresh, equal value on every call; built from constants, never fails.
ConnectorManifest build_local_knowledge_manifest();

}  // namespace qm::connectors
