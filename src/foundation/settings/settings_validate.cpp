// Address checks of the settings save: the custom model endpoint and the
// local OCR service. Addresses are parsed as the HTTP client parses them,
// so a check judges the host that requests would go to.
#include <optional>

#include "foundation/core/http.h"
#include "foundation/core/trim.h"
#include "foundation/settings/settings_internal.h"
#include "foundation/settings/settings_store.h"

namespace qm::settings {

namespace {

constexpr std::string_view kLocalOcrMissing = "请填写本地 OCR 服务地址，例如 http://192.168.1.20:8893";
constexpr std::string_view kLocalOcrInvalid = "本地 OCR 地址不是有效 URL";
constexpr std::string_view kLocalOcrCredentials = "本地 OCR 地址不得包含用户名、密码或 Token";
constexpr std::string_view kLocalOcrQuery = "本地 OCR 地址不得包含 query 或 fragment";
constexpr std::string_view kLocalOcrScheme = "本地 OCR 必须使用 HTTPS，或本机/局域网/Tailscale 上的 HTTP";

// Yields just the error side, which converts to the result type of whichever check returns it.
std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The first failed test decides the message, so the order is visible to the user: missing,
// unparsable, credentials, query or fragment, then scheme.
std::expected<void, std::string> check_local_ocr(const OptText& url, bool check_credentials) {
    if (detail::is_blank(url)) return refuse(kLocalOcrMissing);
    auto parts = core::parse_url_shape(core::trim(*url));
    if (!parts) return refuse(kLocalOcrInvalid);
    if (check_credentials && parts->has_userinfo) return refuse(kLocalOcrCredentials);
    if (parts->has_query || parts->has_fragment) return refuse(kLocalOcrQuery);
    if (parts->scheme == "https") return {};
    if (parts->scheme == "http" && !parts->host.empty() && core::is_local_network_host(parts->host)) return {};
    return refuse(kLocalOcrScheme);
}

}  // namespace

// The comparison is exact, and with another provider the stored address is not looked at. Passing
// false leaves out the user name and password test that the service check makes.
std::expected<void, std::string> validate_local_ocr_endpoint(const Settings& settings) {
    if (settings.ocr_provider != "local") return {};
    return check_local_ocr(settings.local_ocr_endpoint, false);
}

std::expected<void, std::string> validate_local_ocr_service_url(const OptText& url) {
    return check_local_ocr(url, true);
}

// Unlike the OCR address this one is optional, so blank passes, and plain HTTP is accepted for any
// host. The scheme comes last: an ftp address with a query is refused for its query.
std::expected<void, std::string> validate_custom_llm_endpoint(const OptText& endpoint) {
    if (detail::is_blank(endpoint)) return {};
    auto parts = core::parse_url_shape(core::trim(*endpoint));
    if (!parts) return refuse("自定义 AI 接口地址不是有效 URL");
    if (parts->has_userinfo) return refuse("自定义 AI 接口地址不得包含用户名、密码或 Token");
    if (parts->has_fragment) return refuse("自定义 AI 接口地址不得包含 fragment");
    if (parts->has_query) return refuse("自定义 AI 接口地址不得包含 query；API Key 请只保存在凭据保险库");
    if (parts->scheme != "http" && parts->scheme != "https") {
        return refuse("自定义 AI 接口地址必须以 http:// 或 https:// 开头");
    }
    return {};
}

}  // namespace qm::settings
