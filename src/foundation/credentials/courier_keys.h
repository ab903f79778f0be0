// The secrets typed into the settings screens for the two courier-tracking
// services and the law service on the network: the courier configurations,
// the courier key saves and revocations with their guards, the Kuaidi100
// customer id (a setting, not a secret) and the law-service access token.
// All calls block (vault, settings file): run them on a pool thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/credentials/credential_broker.h"

namespace qm::credentials {

inline constexpr std::string_view kKuaidi100ConnectorId = "connector.kuaidi100";
inline constexpr std::string_view kJuheExpressConnectorId = "connector.juhe_express";
inline constexpr std::string_view kLawNasProviderId = "quillmark-knowledge-nas";

enum class CourierService { Kuaidi100, JuheExpress };

using ServiceJson = nlohmann::ordered_json;
using ServiceResult = std::expected<ServiceJson, std::string>;

// Global scope, the service's own id and kind api_key, else the guard's text.
std::expected<void, std::string> check_courier_key_record(CourierService service, const CredentialMetadata& record);

// The Kuaidi100 customer id of the typed settings (absent when blank); one
// that only the flat settings file holds is copied into them on the way.
std::expected<std::optional<std::string>, std::string> load_courier_settings();
// Stores the trimmed id (blank clears it) in both settings files, or neither.
std::expected<void, std::string> save_kuaidi100_customer(const std::optional<std::string>& customer);

ServiceResult load_kuaidi100_config(const CredentialBroker& broker);
ServiceResult save_kuaidi100_customer_config(const CredentialBroker& broker, const std::optional<std::string>& customer);
ServiceResult load_juhe_express_config(const CredentialBroker& broker);
// Stores the key unverified; `secret_input` is wiped whatever the outcome.
ServiceResult save_courier_key(const CredentialBroker& broker, CourierService service,
                               const std::optional<std::string>& handle, std::string&& secret_input,
                               std::optional<int64_t> expected_revision);
ServiceResult revoke_courier_key(const CredentialBroker& broker, CourierService service, std::string_view handle,
                                 int64_t revision);

// The trimmed "qmk_" + 64 lower-case hex digits token, or the refusal.
std::expected<std::string, std::string> validate_nas_token(std::string_view token);

// What the law-source client offers the token commands. The default answers
// the status from the vault alone: the source "local", no address, no problem.
class LawSourceStatusService {
public:
    virtual ~LawSourceStatusService() = default;
    virtual void reset_law_source_caches() {}
    virtual ServiceResult load_law_source_status(const CredentialBroker& broker);
};
LawSourceStatusService& default_law_source_status_service();

// True when the stored token is valid with its secret present.
std::expected<bool, std::string> nas_token_saved(const CredentialBroker& broker);

ServiceResult save_law_nas_token(const CredentialBroker& broker, std::string&& token,
                                 LawSourceStatusService& law_source);
ServiceResult clear_law_nas_token(const CredentialBroker& broker, LawSourceStatusService& law_source);

}  // namespace qm::credentials
