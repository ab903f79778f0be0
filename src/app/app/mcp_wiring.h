// The MCP server's services as the program composes them: the two switches
// of settings.json, the case reads the in-app agent uses, and the road to
// the running program for writes.
#pragma once

#include "channels/mcp_server/bridge_host.h"
#include "channels/mcp_server/runtime.h"

namespace qm::app {

mcp_server::McpRuntimeServices mcp_runtime_services();

// The program's end of the channel: its data folder and database, the two
// switches, the feature counts, and the import and analysis side the writes
// hand their work to.
mcp_server::BridgeHostServices mcp_bridge_host_services(const base::V5Paths& paths, const db::V5Database& database,
                                                        std::shared_ptr<case_import::CaseImportServices> case_import);

// The knowledge-base folders an outside import must stay out of: the
// variant's default, "~/Documents/知识库", and the folder of the current and
// of the legacy settings; "~" expanded, blanks and repeats dropped.
std::vector<std::string> knowledge_base_import_paths(const base::V5Paths& paths);

// The case-material tools and the workspace-document reads as the MCP
// server shows them (documents with their `editable` flag and edit policy).
std::shared_ptr<const case_reads::CaseDocumentTools> mcp_case_document_tools();
// The same reads as the read-only views show them (the independent agent):
// one fixed edit policy, no `editable`.
std::shared_ptr<const case_reads::CaseDocumentTools> read_only_case_document_tools();

}  // namespace qm::app
