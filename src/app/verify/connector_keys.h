// The keys of the outside services the settings page stores (Exa,
// Firecrawl, 企查查, 元典, Cloudflare): the cleaning of a pasted key, the
// check of each key against its own service, and the two commands that
// store a key only after its service accepted it. Calls block: run them on
// a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/web_research/web_research.h"
#include "foundation/core/json.h"
#include "foundation/credentials/credential_metadata.h"

namespace qm::settings {
struct V5Settings;
}
namespace qm::db {
class V5Database;
}
namespace qm::credentials {
class CredentialBroker;
}

namespace qm::verify {

// Trimmed, without one leading "Bearer " (any case) and the spaces after
// it; the input is wiped.
std::string normalize_secret_input(std::string& secret);
// An api_key in the global scope of one of the five services.
bool supports_settings_verification(std::string_view id, credentials::CredentialKind kind,
                                    const credentials::CredentialOwnerScope& scope);

// 32 hexadecimal characters, in lower case.
std::expected<std::string, std::string> normalize_cloudflare_account_id(std::optional<std::string_view> text);
enum class CloudflareDiscoveryError {
    permission_denied,
    multiple,
    empty,
    network_failure,
    invalid_response,
    credential_rejected,
    rate_limited,
};
std::string cloudflare_discovery_error_text(CloudflareDiscoveryError kind);
// The one account id of an accounts listing, or why there is none.
std::expected<std::string, CloudflareDiscoveryError> classify_cloudflare_accounts_response(int status,
                                                                                          std::string_view body);
struct ResolvedCloudflareAccount {
    std::string account_id;
    std::string source;  // "provided" or "discovered"
};
// None: the discovery did not complete.
using CloudflareDiscovery = std::optional<std::expected<std::string, CloudflareDiscoveryError>>;
std::expected<ResolvedCloudflareAccount, std::string> resolve_cloudflare_account_id(
    std::optional<std::string_view> provided, const CloudflareDiscovery& discovery);

// An integer number, or a text of an optional sign and digits; else none.
std::optional<int64_t> json_value_as_i64(const core::Json* value);

inline constexpr std::string_view kDefaultCloudflareBase = "https://api.cloudflare.com";

struct ConnectorKeyServices {
    web_research::WebResearchConfig research;
    std::string qcc_mcp_base_url;       // the company-data MCP endpoint, path "/mcp"
    std::string yuandian_mcp_endpoint;  // the legal-data MCP endpoint
    std::string cloudflare_base_url;    // the origin of the Cloudflare API
    std::chrono::milliseconds qcc_timeout{20000};
    std::chrono::milliseconds cloudflare_token_timeout{12000};
    std::chrono::milliseconds cloudflare_accounts_timeout{45000};
};
// The service addresses of the settings' endpoints, the built-in ones where none is set.
ConnectorKeyServices connector_key_services(const settings::V5Settings* settings);

// The findings of a passed check, or one Chinese sentence without the key.
std::expected<core::Json, std::string> verify_connector_secret(const ConnectorKeyServices& services,
                                                               std::string_view id, const std::string& secret,
                                                               std::optional<std::string_view> cloudflare_account_id);

struct ConnectorCredentialSave {
    std::optional<std::string> handle;  // none: a new credential
    std::string provider_or_connector_id;
    credentials::CredentialKind kind = credentials::CredentialKind::api_key;
    std::string secret_input;  // wiped
    std::optional<int64_t> expected_revision;
    credentials::CredentialOwnerScope owner_scope;
    std::optional<std::string> cloudflare_account_id;
};
// Verifies the key and only then stores it (a new key slot for 企查查 and
// 元典); the stored credential's view with the findings in `verification`.
std::expected<core::Json, std::string> verify_and_save_connector_credential(const credentials::CredentialBroker& broker,
                                                                           const db::V5Database& database,
                                                                           const ConnectorKeyServices& services,
                                                                           ConnectorCredentialSave request);
// One more verified key of 企查查 or 元典 with its label; the service's slots.
std::expected<core::Json, std::string> add_connector_credential_slot(const credentials::CredentialBroker& broker,
                                                                    const db::V5Database& database,
                                                                    const ConnectorKeyServices& services,
                                                                    std::string_view id, std::string secret_input,
                                                                    std::optional<std::string> label);

}  // namespace qm::verify
