// Signing in to the DingTalk AI minutes service: OAuth 2.0 metadata
// discovery, dynamic registration of a public client, the authorisation
// code flow with PKCE (S256) through the system browser and a loopback
// redirect on 127.0.0.1, the token exchange, and the token record kept in
// the credential vault under `connector.dingtalk_minutes`; and signing out.
// Calls block (network, the browser wait): run them on a pool thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "foundation/core/time.h"
#include "foundation/credentials/credential_broker.h"

namespace qm::credentials {

inline constexpr std::string_view kMinutesConnectorId = "connector.dingtalk_minutes";
// The minutes service's https host; every address of the sign-in is formed from it.
inline constexpr std::string_view kMinutesServiceBase = "https://mcp.dingtalk.com";
inline constexpr std::string_view kMinutesScope = "qwennote:read";

// The sign-in's fixed values, with the waits short in tests.
struct MinutesAuthOptions {
    std::string service_base{kMinutesServiceBase};  // scheme and host (a port is allowed for tests)
    std::chrono::milliseconds browser_wait{300'000};
    std::chrono::milliseconds read_timeout{5'000};
    std::chrono::milliseconds request_timeout{20'000};
    // Opens the authorisation page; a failure is the opener's text.
    std::function<std::expected<void, std::string>(std::string_view url)> open_browser;
    // Counts a telemetry feature key; none: nothing is counted.
    std::function<void(std::string_view feature)> count_feature;
    // Called when the browser wait begins; the check it returns is true once
    // a cancel was raised after that moment. None: the wait is never cancelled.
    std::function<std::function<bool()>()> watch_cancel;
};

// The service's scheme and host as the program reaches it: the address kept in
// the settings' service endpoints, else the built-in one. The sign-in and the
// minutes tools both ask here, so the tokens are used where they were issued.
std::string configured_minutes_service_base();

// ---------------------------------------------------------------- the pieces

// base64url without padding of `count` random bytes, or "生成随机数失败".
std::expected<std::string, std::string> random_url_token(std::size_t count);
std::string pkce_s256_challenge(std::string_view verifier);
// The query pairs of a "GET /callback…" request; none for anything else.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_callback_request(std::string_view request);
std::optional<std::string> callback_param(const std::vector<std::pair<std::string, std::string>>& params,
                                          std::string_view name);
std::string callback_page_response(bool success);
// "https" on the service's host exactly (any port or path), in normal form.
std::expected<std::string, std::string> check_minutes_endpoint(std::string_view text,
                                                               const MinutesAuthOptions& options = {});
// "404 Not Found"; "<unknown status code>" after the number when there is no phrase.
std::string http_status_text(int status);

struct MinutesTokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<int64_t> expires_in;
    std::optional<std::string> scope;
};
struct MinutesTokenRecord {
    std::string client_id;
    std::string access_token;
    std::optional<std::string> refresh_token;
    int64_t expires_at = 0;
    std::optional<std::string> scope;
};
MinutesTokenRecord build_minutes_token_record(const MinutesTokenResponse& response, std::string_view client_id,
                                              const std::optional<MinutesTokenRecord>& earlier,
                                              const core::Clock& clock = core::system_clock_instance());
// One compact JSON object, members in their order, absent ones as null.
std::string minutes_token_record_json(const MinutesTokenRecord& record);

// Held while the stored token record is read and written: by the sign-in's
// save, the sign-out and the minutes client's token renewal.
std::mutex& minutes_token_lock();

// ---------------------------------------------------------------- the commands

// {"connected": …, "verified_at": …}, or "钉钉 AI 听记暂时不可用：…".
std::expected<nlohmann::ordered_json, std::string> load_minutes_status(const CredentialBroker& broker);
std::expected<nlohmann::ordered_json, std::string> dingtalk_minutes_login(
    const CredentialBroker& broker, const MinutesAuthOptions& options,
    const core::Clock& clock = core::system_clock_instance());
std::expected<nlohmann::ordered_json, std::string> dingtalk_minutes_logout(const CredentialBroker& broker);

// ---------------------------------------------------------------- the access token

inline constexpr std::string_view kMinutesNotLoggedInText =
    "还没有登录钉钉 AI 听记（或登录已失效）。请让用户到「设置 → 外部服务 → 钉钉 AI 听记」点「登录」，"
    "在弹出的浏览器里授权后再试。";

// Why the minutes service cannot be used now.
struct MinutesError {
    enum class Kind { not_logged_in, unavailable };
    Kind kind = Kind::not_logged_in;
    std::string detail;  // the reason of `unavailable`
    static MinutesError not_logged_in() { return {Kind::not_logged_in, {}}; }
    static MinutesError unavailable(std::string why) { return {Kind::unavailable, std::move(why)}; }
    // The sentence shown to the user or the model.
    std::string text() const;
};

// A usable bearer token for the minutes service. The stored one is answered
// while it has more than 60 s left (no network) unless `force_renewal`;
// otherwise it is renewed with the refresh token under `minutes_token_lock`.
// A refused renewal (400, 401, or no refresh token) forgets the sign-in.
std::expected<std::string, MinutesError> minutes_access_token(
    const CredentialBroker& broker, bool force_renewal, const MinutesAuthOptions& options = {},
    const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::credentials
