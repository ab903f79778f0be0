// Which models the agent may use now: the runtime's catalog for providers
// with a usable credential, and the user's own model profiles.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/core/time.h"
#include "foundation/settings/settings_record.h"

namespace qm::settings {

struct AgentModelOption {
    std::string ui_provider_id;
    std::string host_provider_id;
    OptText custom_profile_id;
    std::string provider_name;
    std::string model_id;
    std::string model_name;
    bool reasoning = false;
    std::vector<std::string> thinking_levels;
    bool thinking_levels_declared = false;
    bool thinking_levels_auto = false;
    OptText effective_thinking_level;
    bool configured = false;
    bool operator==(const AgentModelOption&) const = default;
};

// The agent runtime's model catalog, in the runtime's order.
struct CatalogModel {
    std::string id;
    std::string name;
    bool reasoning = false;
    std::vector<std::string> thinking_levels;  // declared levels
};
struct CatalogProvider {
    std::string id;
    std::string name;
    std::vector<CatalogModel> models;
};

class AgentModelCatalogSource {
public:
    virtual ~AgentModelCatalogSource() = default;
    // Starts the runtime when needed and reads its catalog.
    virtual std::expected<std::vector<CatalogProvider>, std::string> model_catalog() = 0;
    // The menu built from the catalog (its providers in `included_providers`)
    // and the custom profiles, by the runtime's thinking-level rules.
    virtual std::vector<AgentModelOption> agent_model_options(const std::vector<CatalogProvider>& catalog,
                                                              const std::set<std::string>& included_providers,
                                                              const std::set<std::string>& configured_profiles,
                                                              const Settings& settings) = 0;
};

// What the credential broker knows of one provider's credential.
struct ProviderCredentialState {
    enum class Kind { ApiKey, SignIn, Other };
    Kind kind = Kind::Other;
    bool verified = false;
    std::optional<core::SystemTime> expires_at;
};

class ProviderCredentialLookup {
public:
    virtual ~ProviderCredentialLookup() = default;
    // None when there is no credential.
    virtual std::expected<std::optional<ProviderCredentialState>, std::string> provider_credential(
        std::string_view provider_id) = 0;
    virtual std::expected<std::optional<ProviderCredentialState>, std::string> custom_profile_credential(
        const CustomLlmProfile& profile) = 0;
};

// API-key or sign-in kind, verified, and no expiry or one in the future.
bool is_profile_verified_and_unexpired(const ProviderCredentialState& credential, core::SystemTime now);
// An http(s) URL whose host is on the local network.
bool check_endpoint_url_scheme(std::string_view url);

// The settings are read with load_settings (its error text fails the call);
// an unavailable catalog is logged and leaves only the custom options.
std::expected<std::vector<AgentModelOption>, std::string> list_agent_model_options(
    AgentModelCatalogSource& catalog, ProviderCredentialLookup& credentials,
    const core::Clock& clock = core::system_clock_instance());

nlohmann::ordered_json agent_model_options_json(const std::vector<AgentModelOption>& options);

}  // namespace qm::settings
