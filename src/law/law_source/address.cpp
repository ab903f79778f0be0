#include "law/law_source/address.h"

#include <arpa/inet.h>

#include "foundation/core/http.h"
#include "foundation/core/utf8.h"

namespace qm::law_source {

namespace {

bool is_ip_literal(std::string_view host) {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
        in6_addr a6{};
        return ::inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), &a6) == 1;
    }
    in_addr a4{};
    return ::inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

std::string trim_trailing_slashes(std::string path) {
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

bool is_lan_ip_host(std::string_view host) {
    return is_ip_literal(host) && core::is_local_network_host(host);
}

std::expected<NasAddress, std::string> parse_nas_address(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::unexpected(std::string("请填写 NAS 法条服务的地址"));
    const auto shape = core::parse_url_shape(t);
    if (!shape) return std::unexpected(std::string("NAS 地址格式不正确（应形如 https://nas.example.com:8443）"));
    if (shape->scheme != "https" && shape->scheme != "http") {
        return std::unexpected(std::string("NAS 地址只支持 https://（本机或内网 IP 可用 http://）"));
    }
    if (shape->host.empty()) return std::unexpected(std::string("NAS 地址里没有主机名"));
    if (shape->has_userinfo) return std::unexpected(std::string("NAS 地址不能带用户名或密码（访问令牌请填在令牌栏）"));
    if (shape->has_query || shape->has_fragment) {
        return std::unexpected(std::string("NAS 地址不能带 ? 参数或 # 片段，只写到主机（和端口、路径前缀）即可"));
    }
    const bool https = shape->scheme == "https";
    if (!https && !is_lan_ip_host(shape->host)) {
        return std::unexpected(std::string(
            "http:// 只能用于本机或内网的 IP 地址（127.x、10.x、172.16–31.x、192.168.x、100.64–127.x、::1、fc00::/7）；"
            "其他地址请改用 https://"));
    }
    NasAddress out;
    out.https = https;
    out.host = shape->host;
    const std::uint16_t default_port = https ? 443 : 80;
    if (shape->port && *shape->port != default_port) out.port = shape->port;
    out.base_url = shape->scheme + "://" + out.host + (out.port ? ":" + std::to_string(*out.port) : std::string()) +
                   trim_trailing_slashes(shape->path);
    return out;
}

}  // namespace qm::law_source
