// The cloud browser connector's adapter and its family on the connector
// road: the capability and lease checks, the quick and session paths, one
// artifact per call under artifacts/cloud-browser/<id>/final.<ext> (never
// replacing one that exists, never left torn), the result kept by
// invocation id until the road takes it, and the data reference
// "cloud-browser.<id>". Every failure is a fixed snake_case code.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tools/cloud_browser/session.h"
#include "tools/connector_road/assembly.h"
#include "tools/connector_road/road.h"
#include "models/connectors/adapter_outcome.h"
#include "models/connectors/tool_guards.h"
#include "foundation/settings/v5_settings.h"

namespace qm::cloud_browser {

struct SessionResult {
    std::string content;
    std::optional<std::string> session_handle, observation_id;
    std::optional<PageScreenshot> screenshot;
    std::string artifact_ref;
    bool done = false;
};
struct TextResult {
    std::optional<std::uint64_t> usage_ms;
    std::string content, mime_type, artifact_ref;
};
struct BytesResult {
    std::optional<std::uint64_t> usage_ms;
    std::string bytes, mime_type, artifact_ref;
};
using CloudBrowserResult = std::variant<SessionResult, TextResult, BytesResult>;
using CloudBrowserResultStore = connectors::ConnectorResultStore<CloudBrowserResult>;

// The codes of the two failure tables.
connectors::AdapterOutcome map_cloud_browser_client_error(BrowserRenderingError error);
connectors::AdapterOutcome map_cloud_browser_session_error(const CloudBrowserSessionError& error);

// What the model reads of a failed remote-browser call, by its code (exact
// match; several spellings share one answer).
host_tools::HostToolError map_remote_browser_failure(std::string_view code);
// A refused, duplicate, unknown or failed invocation as the model's failure.
host_tools::HostToolError shape_remote_browser_failure(const connector_road::PipelineOutcome& outcome);

// The endpoints of the moment: `service_endpoints`, else the built-in ones.
SessionServices cloud_browser_services(const settings::V5Settings* settings);

// Writes the call's one artifact: a temporary file in the folder, flushed,
// then linked under its name (failing when that exists), the folder flushed.
// The reference is "cloud-browser/<id>/final.<ext>".
std::expected<std::string, std::string> write_cloud_browser_artifact(const std::filesystem::path& data_root,
                                                                     std::string_view invocation_id,
                                                                     std::string_view extension, std::string_view bytes);

struct CloudBrowserCall {
    std::string run_id, principal_id, tool_id, invocation_id;
    core::Json arguments;
    std::optional<bool> managed_local_write;
    bool write_target_handle = false;  // a handle was handed over
    credentials::SecretLease* lease = nullptr;
    std::optional<credentials::SecretLeaseBinding> binding;
    std::int64_t credential_revision = 0;
    const core::CancelToken* cancel = nullptr;
};

class CloudBrowserAdapter {
public:
    struct Options {
        std::string account_id;
        std::filesystem::path data_root;
        std::shared_ptr<CloudBrowserSessionRegistry> registry;
        SessionServices services;
        std::shared_ptr<CloudBrowserResultStore> store;
        const core::Clock* clock = &core::system_clock_instance();
    };
    explicit CloudBrowserAdapter(Options options) : o_(std::move(options)) {}
    connectors::AdapterOutcome execute(CloudBrowserCall& call);

private:
    connectors::AdapterOutcome quick(const CloudBrowserCall& call, const std::string& token);
    connectors::AdapterOutcome session(const CloudBrowserCall& call, const std::string& token);
    connectors::AdapterOutcome store(const CloudBrowserCall& call, CloudBrowserResult result,
                                     std::optional<std::uint64_t> usage);
    Options o_;
};

// What the family needs beyond the road's own services.
struct CloudBrowserFamilyOptions {
    std::filesystem::path data_root;  // the v5 data folder
    std::shared_ptr<CloudBrowserSessionRegistry> registry = CloudBrowserSessionRegistry::process_wide();
};

// Adds the cloud browser family and its two tools to the road host.
void install_cloud_browser_family(connector_road::ConnectorRoadHost& host, CloudBrowserFamilyOptions options);

}  // namespace qm::cloud_browser
