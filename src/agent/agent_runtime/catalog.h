// The provider catalog: fetched from the runtime and cached, its models
// resolved, the custom model added, and the sources list_agent_model_options
// reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/agent_protocol/runtime_records.h"
#include "agent/agent_runtime/agent_runtime.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/settings/agent_model_options.h"
#include "foundation/settings/settings_record.h"

namespace qm::agent_runtime {

using Catalog = std::vector<agent_protocol::PiProviderSummary>;

struct PiCatalogError {
    enum class Kind { Unavailable, Incompatible };
    Kind kind = Kind::Unavailable;
    std::string message;
    std::string text() const;  // "Ru Zezaduv catalog 不可用:…" / "… 不兼容:…"
};

// Cached per executable (path, size, modification time) and runtime version.
std::expected<Catalog, PiCatalogError> fetch_pi_provider_catalog();
std::expected<Catalog, PiCatalogError> run_pi_catalog_request(const std::filesystem::path& program);
// Forgets the runtime version (the next fetch repeats the handshake).
void clear_pi_runtime_cache();
// Both slots, for tests.
void reset_pi_catalog_cache_for_tests();

struct ResolvedPiCatalogModel {
    std::uint32_t context_window = 0;
    std::uint32_t max_tokens = 0;
    const agent_protocol::PiModelSummary* model = nullptr;
    bool supports_text = false;
    bool supports_images = false;
};

std::string normalize_model_id(std::string_view provider_id, std::string_view model_id);
std::expected<const agent_protocol::PiModelSummary*, std::string> find_pi_catalog_model(
    const Catalog& catalog, std::string_view provider_id, std::string_view model_id);
std::expected<ResolvedPiCatalogModel, std::string> resolve_pi_catalog_model(const Catalog& catalog,
                                                                            std::string_view provider_id,
                                                                            std::string_view model_id);
Json pi_provider_catalog_json(const Catalog& catalog);
// The catalog with the settings' custom model added.
Catalog append_custom_provider_to_catalog(Catalog catalog, const settings::Settings& settings);

// What list_agent_model_options reads: the runtime's catalog and the
// broker's credentials.
class RuntimeModelCatalogSource final : public settings::AgentModelCatalogSource {
public:
    std::expected<std::vector<settings::CatalogProvider>, std::string> model_catalog() override;
    std::vector<settings::AgentModelOption> agent_model_options(const std::vector<settings::CatalogProvider>& catalog,
                                                                const std::set<std::string>& included_providers,
                                                                const std::set<std::string>& configured_profiles,
                                                                const settings::Settings& settings) override;
};
class BrokerProviderCredentialLookup final : public settings::ProviderCredentialLookup {
public:
    explicit BrokerProviderCredentialLookup(credentials::CredentialBroker broker) : broker_(std::move(broker)) {}
    std::expected<std::optional<settings::ProviderCredentialState>, std::string> provider_credential(
        std::string_view provider_id) override;
    std::expected<std::optional<settings::ProviderCredentialState>, std::string> custom_profile_credential(
        const settings::CustomLlmProfile& profile) override;

private:
    credentials::CredentialBroker broker_;
};

}  // namespace qm::agent_runtime
