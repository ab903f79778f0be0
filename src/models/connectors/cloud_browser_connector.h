// The built-in cloud browser connector "builtin.cloudflare-browser-run": one
// credential (the Cloudflare API token), a one-shot page action and an
// interactive, read-only session tool. Both write one managed artifact per
// call and are paid by the browser time the service reports.
#pragma once

#include <string_view>

#include "models/connectors/manifest.h"

namespace qm::connectors {

inline constexpr std::string_view kCloudBrowserConnectorId = "builtin.cloudflare-browser-run";
inline constexpr std::string_view kCloudBrowserCredentialSlot = "browser.cloudflare";
inline constexpr std::string_view kCloudBrowserQuickTool = "cloud_browser_quick_action";
inline constexpr std::string_view kCloudBrowserSessionTool = "cloud_browser_session";

ConnectorManifest build_cloud_browser_manifest();
// The output of both tools: "content", with the artifact, MIME type,
// session handle, observation id, usage and done flag optional.
Json cloud_browser_output_schema();

}  // namespace qm::connectors
