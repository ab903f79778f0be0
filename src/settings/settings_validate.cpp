// Address checks of the settings save: the custom model endpoint and the
// local OCR service.
#include <arpa/inet.h>

#include <cstdint>
#include <optional>

#include "core/http.h"
#include "settings/settings_internal.h"
#include "settings/settings_store.h"

namespace qm::settings {

namespace {

// The parts of an absolute URL that the checks look at, split by the WHATWG
// rules for the cases that matter here (special schemes with an authority,
// other schemes with or without one).
struct UrlParts {
    // Lower-cased, without the colon.
    std::string scheme;
    // A name under a special scheme is lower-cased, other hosts stay as typed. Empty when the URL
    // has no authority or names no host in it.
    std::string host;  // IPv6 in brackets
    bool has_credentials = false;
    bool has_query = false;
    bool has_fragment = false;
};

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a lower-cased scheme. A special scheme lets a backslash stand for a slash and has its
// host checked as a domain or IPv4 address.
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Because '%' is in the list, a percent-encoded host is refused rather than decoded. Bytes above
// 0x7F pass and stay as they are.
bool forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// A host whose last label is a number must be an IPv4 address.
bool valid_ipv4_if_numeric(std::string_view host) {
    std::string_view h = host;
    if (!h.empty() && h.back() == '.') h.remove_suffix(1);
    const auto dot = h.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? h : h.substr(dot + 1);
    if (last.empty()) return true;
    bool numeric = true;
    for (char c : last) numeric = numeric && is_digit(c);
    if (!numeric) return true;
    in_addr addr{};
    return ::inet_pton(AF_INET, std::string(h).c_str(), &addr) == 1;
}

// Works from left to right: scheme, authority, then the query and fragment marks in what is left.
// The path is not checked. No value means that the scheme, host or port cannot be read.
std::optional<UrlParts> parse_url_parts(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // Tabs and line breaks go from the middle of the text too. The views below point into this
    // string, so it must not change after this loop.
    std::string in;
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
    }
    UrlParts url;
    std::size_t i = 0;
    if (in.empty() || !is_alpha(in[0])) return std::nullopt;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) ++i;
    if (i >= in.size() || in[i] != ':') return std::nullopt;
    url.scheme = lower_ascii(std::string_view(in).substr(0, i));
    const bool special = is_special(url.scheme);
    std::string_view rest = std::string_view(in).substr(i + 1);
    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

    bool authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        authority = true;
    }
    if (authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view auth = rest.substr(0, end);
        rest.remove_prefix(end);
        if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = auth.substr(0, at);
            const auto colon = userinfo.find(':');
            // Without a colon, the position is npos and the whole user part is the user.
            const std::string_view user = userinfo.substr(0, colon);
            const std::string_view pass =
                colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
            url.has_credentials = !user.empty() || !pass.empty();
            auth.remove_prefix(at + 1);
            if (auth.empty()) return std::nullopt;
        }
        // A colon inside brackets belongs to an IPv6 address: "[::1]:8080" splits into the host
        // "[::1]" and the port 8080.
        std::size_t host_end = 0;
        bool bracket = false;
        while (host_end < auth.size()) {
            if (auth[host_end] == '[') bracket = true;
            if (auth[host_end] == ']') bracket = false;
            if (auth[host_end] == ':' && !bracket) break;
            ++host_end;
        }
        const std::string_view host = auth.substr(0, host_end);
        if (host_end < auth.size()) {
            std::uint32_t port = 0;
            for (char c : auth.substr(host_end + 1)) {
                if (!is_digit(c)) return std::nullopt;
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return std::nullopt;
            }
        }
        if (host.empty()) {
            if (special && url.scheme != "file") return std::nullopt;
        } else if (host.front() == '[') {
            if (host.size() < 2 || host.back() != ']') return std::nullopt;
            in6_addr addr{};
            // inet_pton takes the address without brackets and needs a terminated string, hence
            // the copy. The stored host keeps its brackets.
            if (::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &addr) != 1) {
                return std::nullopt;
            }
            url.host = std::string(host);
        } else if (special) {
            for (unsigned char c : host) {
                if (forbidden_domain_char(c)) return std::nullopt;
            }
            url.host = lower_ascii(host);
            if (!valid_ipv4_if_numeric(url.host)) return std::nullopt;
        } else {
            url.host = std::string(host);
        }
    }
    // The first mark decides, since a '?' after '#' is part of the fragment: "/p#a?b" has only a
    // fragment, "/p?a#b" has both. A mark with nothing after it counts as well.
    const auto q = rest.find_first_of("?#");
    if (q != std::string_view::npos) {
        if (rest[q] == '?') {
            url.has_query = true;
            url.has_fragment = rest.find('#', q) != std::string_view::npos;
        } else {
            url.has_fragment = true;
        }
    }
    return url;
}

constexpr std::string_view kLocalOcrMissing = "请填写本地 OCR 服务地址，例如 http://192.168.1.20:8893";
constexpr std::string_view kLocalOcrInvalid = "本地 OCR 地址不是有效 URL";
constexpr std::string_view kLocalOcrCredentials = "本地 OCR 地址不得包含用户名、密码或 Token";
constexpr std::string_view kLocalOcrQuery = "本地 OCR 地址不得包含 query 或 fragment";
constexpr std::string_view kLocalOcrScheme = "本地 OCR 必须使用 HTTPS，或本机/局域网/Tailscale 上的 HTTP";

std::unexpected<std::string> refuse(std::string_view text) { return std::unexpected(std::string(text)); }

// The first rule broken gives the message. Credentials are looked at only when the caller asks for
// it; the other rules hold for both callers.
std::expected<void, std::string> check_local_ocr(const OptText& url, bool check_credentials) {
    if (detail::is_blank(url)) return refuse(kLocalOcrMissing);
    auto parts = parse_url_parts(detail::trim(*url));
    if (!parts) return refuse(kLocalOcrInvalid);
    if (check_credentials && parts->has_credentials) return refuse(kLocalOcrCredentials);
    if (parts->has_query || parts->has_fragment) return refuse(kLocalOcrQuery);
    if (parts->scheme == "https") return {};
    // Plain HTTP depends on the host, which is passed on with its brackets if it is IPv6; HTTPS is
    // accepted for any host.
    if (parts->scheme == "http" && !parts->host.empty() && core::is_local_network_host(parts->host)) return {};
    return refuse(kLocalOcrScheme);
}

}  // namespace

std::expected<void, std::string> validate_local_ocr_endpoint(const Settings& settings) {
    // With another provider the stored address is not looked at, so a blank or malformed one does
    // not fail this check.
    if (settings.ocr_provider != "local") return {};
    return check_local_ocr(settings.local_ocr_endpoint, false);
}

std::expected<void, std::string> validate_local_ocr_service_url(const OptText& url) {
    return check_local_ocr(url, true);
}

std::expected<void, std::string> validate_custom_llm_endpoint(const OptText& endpoint) {
    // This endpoint is optional, so blank passes, unlike the OCR address.
    if (detail::is_blank(endpoint)) return {};
    auto parts = parse_url_parts(detail::trim(*endpoint));
    if (!parts) return refuse("自定义 AI 接口地址不是有效 URL");
    if (parts->has_credentials) return refuse("自定义 AI 接口地址不得包含用户名、密码或 Token");
    // Tested before the query, so an address with both is refused for its fragment.
    if (parts->has_fragment) return refuse("自定义 AI 接口地址不得包含 fragment");
    if (parts->has_query) return refuse("自定义 AI 接口地址不得包含 query；API Key 请只保存在凭据保险库");
    // Both schemes are accepted for any host; there is no local-network rule here.
    if (parts->scheme != "http" && parts->scheme != "https") {
        return refuse("自定义 AI 接口地址必须以 http:// 或 https:// 开头");
    }
    return {};
}

}  // namespace qm::settings
