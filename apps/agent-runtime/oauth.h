// Provider sign-in by OAuth 2.0 in the runtime: the device-code grant and
// the authorization-code grant with PKCE and a one-shot loopback redirect.
// The provider's addresses and client id come from QUILLMARK_RUNTIME_*
// variables; without them the provider offers no OAuth sign-in.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::agent_runtime {

struct OAuthConfig {
    std::string client_id;
    std::string device_url;     // empty: no device-code grant
    std::string authorize_url;  // empty: no browser grant
    std::string token_url;
    std::string scope;
};
// QUILLMARK_RUNTIME_<PROVIDER>_OAUTH_{CLIENT_ID,DEVICE_URL,AUTHORIZE_URL,TOKEN_URL,SCOPE};
// none unless the client id, the token address and one grant are set.
std::optional<OAuthConfig> oauth_config_from_env(std::string_view provider_id);

struct OAuthTokens {
    std::string access, refresh;
    std::uint64_t expires_at_ms = 0;
    OAuthTokens() = default;
    OAuthTokens(OAuthTokens&&) = default;
    OAuthTokens& operator=(OAuthTokens&&) = default;
    ~OAuthTokens();
};

struct DeviceCodeInfo {
    std::string user_code, verification_uri;
    std::optional<std::uint64_t> interval_seconds, expires_in_seconds;
};

struct OAuthHooks {
    std::function<void(const DeviceCodeInfo&)> on_device_code;
    std::function<void(const std::string& url)> on_url;
    std::function<bool()> cancelled;
    // Shortest wait between two polls (tests shorten it).
    std::chrono::milliseconds poll_floor{1000};
    std::chrono::milliseconds browser_wait{std::chrono::minutes(15)};
};

// Errors are the user's sentence; none carries a token.
std::expected<OAuthTokens, std::string> run_device_code_flow(const OAuthConfig& config, const OAuthHooks& hooks);
std::expected<OAuthTokens, std::string> run_browser_flow(const OAuthConfig& config, const OAuthHooks& hooks);

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
std::map<std::string, std::string> parse_query(std::string_view query);

}  // namespace qm::agent_runtime
