// The default `web_search` and `web_fetch` tools.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/web_research/host_resolver.h"
#include "models/host_tools/host_tools.h"

namespace qm::web_research {

// The default `web_search` (the keyless search tool of the Exa MCP service)
// and `web_fetch` (the Jina Reader); the base addresses come from the
// settings' service endpoints where they have one.
inline constexpr std::string_view kDefaultExaMcpBaseUrl = "https://mcp.exa.ai";
inline constexpr std::string_view kDefaultJinaReaderBaseUrl = "https://r.jina.ai/";
std::unique_ptr<host_tools::HostTool> default_web_search_tool(std::string exa_mcp_base_url = std::string(kDefaultExaMcpBaseUrl));
std::unique_ptr<host_tools::HostTool> default_web_fetch_tool(
    std::string jina_reader_base_url = std::string(kDefaultJinaReaderBaseUrl),
    HostResolver resolver = system_resolve_host);

}  // namespace qm::web_research
