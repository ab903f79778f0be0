// The built-in web research connectors "builtin.exa" and "builtin.firecrawl":
// their manifests and the argument rules applied to every call before it
// leaves the machine (the WeChat official-account article rule).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "models/connectors/manifest.h"
#include "foundation/core/wechat_article.h"

namespace qm::connectors {

inline constexpr std::string_view kExaConnectorId = "builtin.exa";
inline constexpr std::string_view kFirecrawlConnectorId = "builtin.firecrawl";
using core::kWeChatArticleHost;

ConnectorManifest exa_connector_manifest();
ConnectorManifest firecrawl_connector_manifest();

// The URL's host is the WeChat article host (ASCII case aside); anything
// that does not parse, a sub-domain or a trailing dot is not.
bool is_wechat_article_url(std::string_view url);
// The arguments to use, or "network_input_invalid" /
// "wechat_article_host_required".
std::expected<Json, std::string> normalize_network_research_arguments(std::string_view tool_id, const Json& arguments);

}  // namespace qm::connectors
