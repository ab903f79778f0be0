// Verifying a custom OpenAI-compatible model profile against its endpoint:
// the address rules, the profile changes made before and after the probe
// (under the settings lock, each its own transaction), the choice of the
// key, the probe, the vault save of a typed key, and the revocation of a
// removed profile's key. All calls block: run them on a pool thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/model_catalog_refresh.h"
#include "foundation/settings/settings_commands.h"

namespace qm::verify {

// Blank passes; else a URL without user, fragment or query, http or https.
std::expected<void, std::string> validate_custom_endpoint(const std::optional<std::string>& endpoint);

// ---------------------------------------------------------------- profile changes on a loaded record

// Whether the endpoint changed (its models, chosen model, verification and
// probed capabilities are then cleared), or the not-found text.
std::expected<bool, std::string> set_profile_endpoint(settings::Settings& settings, std::string_view profile_id,
                                                      std::string_view endpoint);
// Stored only when the list is not empty and the endpoint is still the probed one.
bool store_probe_models(settings::Settings& settings, std::string_view profile_id, std::string_view probed_endpoint,
                        const std::vector<settings::AgentModelEntry>& models, std::string_view verified_at);
// Clears the six probed capabilities; whether the profile was found.
bool reset_profile_capabilities(settings::Settings& settings, std::string_view profile_id);
// The active profile's, for the channel "custom" exactly.
void reset_custom_capabilities(settings::Settings& settings, std::string_view channel);

// ---------------------------------------------------------------- the same, each under the settings lock

std::expected<nlohmann::ordered_json, std::string> set_custom_profile_endpoint(std::string_view profile_id,
                                                                               std::string_view endpoint);
// The settings view and whether the models were recorded.
std::expected<std::pair<nlohmann::ordered_json, bool>, std::string> record_custom_profile_verification(
    std::string_view profile_id, std::string_view endpoint, const std::vector<settings::AgentModelEntry>& models,
    std::string_view verified_at);
std::expected<void, std::string> reset_profile_capabilities_in_settings(std::string_view profile_id);

// ---------------------------------------------------------------- the commands

struct CustomProfileVerification {
    std::string profile_id;
    std::string endpoint;
    std::optional<std::string> api_key;  // wiped by the call
};

std::expected<nlohmann::ordered_json, std::string> verify_custom_llm_profile(
    const credentials::CredentialBroker& broker, CustomProfileVerification request,
    const credentials::ModelListRequestOptions& options = {}, const core::Clock& clock = core::system_clock_instance());

// The vault side of removing a profile: its credential is revoked unless
// it already is. Failures are the user's sentences ("读取 v5 Pi 凭据状态失败：…",
// "撤销 v5 Pi 凭据失败：…").
class ProfileCredentialRevoker final : public settings::CredentialRevoker {
public:
    explicit ProfileCredentialRevoker(credentials::CredentialBroker broker) : broker_(std::move(broker)) {}
    std::expected<void, std::string> revoke(std::string_view profile_id) override;

private:
    credentials::CredentialBroker broker_;
};

}  // namespace qm::verify
