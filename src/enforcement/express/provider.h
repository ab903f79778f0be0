// Asking Kuaidi100 or Juhe (whichever the settings choose) about one parcel
// with the user's own key, leased from the credential vault for the one
// request. A key stored unverified is verified by its first query: the
// provider's answer marks it valid or revoked, anything else leaves it for
// the next query. One request per query; no cache, no retry, no log line.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/express/records.h"

namespace qm::credentials {
class CredentialBrokerCell;
struct CredentialSource;
}
namespace qm::settings {
struct V5Settings;
}

namespace qm::express {

inline constexpr std::string_view kKuaidi100Base = "https://poll.kuaidi100.com";
inline constexpr std::string_view kKuaidi100DeveloperHost = "api.kuaidi100.com";
inline constexpr std::string_view kJuheBase = "https://v.juhe.cn";

struct CourierQueryResult {
    std::string carrier;
    std::string tracking_number;
    std::string state;
    std::string state_text;
    std::vector<TrackNode> nodes;
};

// Where the providers are and which vault the keys come from.
struct CourierProviderServices {
    std::string kuaidi100_base = std::string(kKuaidi100Base);
    std::string juhe_base = std::string(kJuheBase);
    std::shared_ptr<credentials::CredentialBrokerCell> broker_cell;  // null: the program's vault
};

// The provider bases from settings.json's service endpoints.
CourierProviderServices courier_provider_services(const settings::V5Settings* s);

credentials::CredentialSource courier_credential_source(const CourierServiceSettings& settings,
                                                        const CourierProviderServices& services);

std::expected<CourierQueryResult, std::string> query_courier_provider(const CourierServiceSettings& settings,
                                                                      std::string_view carrier,
                                                                      std::string_view tracking_number,
                                                                      std::string_view phone,
                                                                      const CourierProviderServices& services);

std::string build_kuaidi100_param(std::string_view carrier, std::string_view tracking_number, std::string_view phone);
std::string kuaidi100_sign(std::string_view param, std::string_view key, std::string_view customer);
std::vector<std::pair<std::string, std::string>> build_juhe_params(std::string_view key, std::string_view carrier,
                                                                   std::string_view tracking_number,
                                                                   std::string_view phone);

struct ProviderOutcome {
    enum class Kind { Success, Rejected, Other } kind = Kind::Other;
    std::string code;
};
ProviderOutcome classify_kuaidi100_verification(int status, const core::Json& json);
ProviderOutcome classify_juhe_response(int status, const core::Json& json);
std::vector<TrackNode> extract_kuaidi100_nodes(const core::Json& items);
std::vector<TrackNode> extract_juhe_nodes(const core::Json& items);
CourierQueryResult kuaidi100_verification_result(const core::Json& json, std::string_view carrier,
                                                 std::string_view tracking_number);
CourierQueryResult juhe_query_result(const core::Json& json, std::string_view carrier, std::string_view tracking_number);
void reconcile_query_result_state(CourierQueryResult& result);

bool is_courier_error_code(std::string_view text);

// A courier failure text as the host run tools answer it: a public code and a Chinese sentence.
struct CourierToolError {
    std::string code;
    std::string message;
};
CourierToolError courier_tool_error(std::string_view text);

}  // namespace qm::express
