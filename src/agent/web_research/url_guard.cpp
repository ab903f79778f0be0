// The check every agent-supplied web address passes before a page is read:
// an http(s) URL whose host is no local name and whose every address is
// public, so that an agent cannot make the program read this machine, the
// lawyer's network or a cloud metadata address.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "agent/web_research/host_resolver.h"
#include "agent/web_research/url_guard.h"
#include "foundation/core/http.h"
#include "foundation/core/utf8.h"

namespace qm::web_research {

using host_tools::HostToolError;

namespace {

// Shared by the scheme, host and literal checks of the parser; an address refused only after
// lookup gets its own sentence.
constexpr std::string_view kLocalRefusal = "拒绝读取 localhost、内网、link-local 或保留地址";
constexpr std::string_view kTransientAdvice = "本次失败，可稍后重试一次或换其他来源；如已配置 Firecrawl，可改用 firecrawl_scrape。";

// Only A to Z change, so the bytes of UTF-8 text stay as they are and no locale plays a part.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Turns "[::1]" into "::1", the form inet_pton reads. A lone bracket is left in place, and the
// size test keeps front() and back() off an empty view.
std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// The suffixes begin with a dot, so "a.localhost" matches while "mylocalhost" does not.
bool is_local_name(std::string_view host) {
    const std::string h = lower_ascii(unbracketed(host));
    return h == "localhost" || h.ends_with(".localhost") || h.ends_with(".local") || h.ends_with(".internal");
}

// Expects the four bytes in network order, as inet_pton writes them, so a[0] is the first number
// of the dotted form.
bool non_public_v4(const uint8_t a[4]) {
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return true;
    if (a[0] == 10 || a[0] == 127) return true;
    if (a[0] == 100 && (a[1] & 0xC0) == 64) return true;
    if (a[0] == 169 && a[1] == 254) return true;
    if (a[0] == 172 && (a[1] & 0xF0) == 16) return true;
    if (a[0] == 192 && a[1] == 168) return true;
    // Multicast starts at 224, and the reserved block above it runs up to broadcast,
    // 255.255.255.255.
    return a[0] >= 224;
}

// Returns -1 for anything but a hex digit, which form_decode uses to recognise a broken escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form decoding of one key: "+" is a blank, "%XY" a byte.
std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            // "%5F" gives 5 * 16 + 15 = 95, an underscore, so "api%5Fkey" is compared as
            // "api_key". The loop's own step skips the third character.
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            // An incomplete or non-hex escape is kept literally instead of failing the decode.
            out += s[i];
        }
    }
    return out;
}

// Entries must be lower case, because the decoded key is lowered before the whole-key comparison.
// The array size must equal the number of entries: a spare slot would be an empty string and match
// an empty key.
constexpr std::array<std::string_view, 21> kSecretKeys = {
    "key", "sig", "auth", "token", "apikey", "api_key", "password", "signature", "access_token", "authorization",
    "awsaccesskeyid", "googleaccessid", "x-amz-signature", "x-amz-credential", "x-goog-signature",
    "aws_access_key_id", "aws_session_token", "x-goog-credential", "x-amz-security-token", "aws_secret_access_key",
    "x-goog-security-token"};

}  // namespace

// Judges address literals only. Text that parses as neither IPv4 nor IPv6 returns false, so a host
// name passes here and is left to is_local_name and the lookup.
bool is_non_public_ip(std::string_view address) {
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string text(unbracketed(address));
    uint8_t v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) return non_public_v4(v4);
    uint8_t v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    static const uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6, mapped_prefix, 12) == 0) return non_public_v4(v6 + 12);
    static const uint8_t zero[16] = {};
    if (std::memcmp(v6, zero, 16) == 0) return true;
    if (std::memcmp(v6, zero, 15) == 0 && v6[15] == 1) return true;
    // fc00::/7: dropping the lowest bit covers both fc and fd, the unique local addresses.
    if ((v6[0] & 0xFE) == 0xFC) return true;
    // fe80::/10, link-local: the second byte may run from 0x80 to 0xBF.
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;
    return v6[0] == 0xFF;
}

host_tools::ToolResult<PublicWebUrl> parse_public_web_url(std::string_view raw) {
    const std::string_view text = core::trim_unicode_whitespace(raw);
    auto shape = core::parse_url_shape(text);
    if (!shape) {
        // An absolute URL of another scheme is refused for its scheme.
        const size_t colon = text.find(':');
        // Without a colon the length is 0, so the scheme is empty and the text is reported as a
        // relative URL.
        const std::string scheme = lower_ascii(text.substr(0, colon == std::string_view::npos ? 0 : colon));
        const bool has_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                                std::all_of(scheme.begin(), scheme.end(), [](unsigned char c) {
                                    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
                                });
        if (has_scheme && scheme != "http" && scheme != "https") {
            return std::unexpected(HostToolError::invalid_arguments("仅支持公开 http(s) URL，不支持 file:// 或其它协议"));
        }
        return std::unexpected(HostToolError::invalid_arguments(
            has_scheme ? "URL 无效：empty host" : "URL 无效：relative URL without a base"));
    }
    if (shape->scheme != "http" && shape->scheme != "https") {
        return std::unexpected(HostToolError::invalid_arguments("仅支持公开 http(s) URL，不支持 file:// 或其它协议"));
    }
    if (shape->host.empty()) return std::unexpected(HostToolError::invalid_arguments("URL 缺少 host"));
    // Checks, lookup and rebuilt text all use this one spelling, without brackets and in lower
    // case.
    const std::string host = lower_ascii(unbracketed(shape->host));
    if (is_local_name(host) || is_non_public_ip(host)) {
        return std::unexpected(HostToolError::invalid_arguments(std::string(kLocalRefusal)));
    }
    PublicWebUrl url;
    url.scheme = shape->scheme;
    url.host = host;
    // Filled in even when the URL names no port, so the resolver gets a definite one.
    url.port = shape->port.value_or(shape->scheme == "https" ? 443 : 80);
    url.has_userinfo = shape->has_userinfo;
    if (shape->has_query) {
        const size_t q = text.find('?');
        // The search for "#" starts at the "?", and the query ends before it: "?b=1#c" yields
        // "b=1".
        const size_t hash = text.find('#', q == std::string_view::npos ? 0 : q);
        if (q != std::string_view::npos) url.query = std::string(text.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1));
    }
    // The port is held apart from the host, so a colon here marks an IPv6 literal, whose brackets
    // must return or its colons would read as a port separator.
    const bool v6 = host.find(':') != std::string::npos;
    url.text = url.scheme + "://" + (v6 ? "[" + host + "]" : host);
    const uint16_t default_port = url.scheme == "https" ? 443 : 80;
    if (shape->port && *shape->port != default_port) url.text += ":" + std::to_string(*shape->port);
    url.text += shape->path.empty() ? "/" : shape->path;
    if (shape->has_query) url.text += "?" + url.query;
    return url;
}

std::optional<std::vector<std::string>> system_resolve_host(const std::string& host, uint16_t port) {
    return core::resolve_host_addresses(host, port);
}

// A failed lookup and an empty answer are transient errors with retry advice; a non-public address
// is an invalid argument, since retrying is no remedy.
host_tools::ToolResult<void> resolve_public_host(const PublicWebUrl& url, const HostResolver& resolve) {
    auto addresses = resolve(url.host, url.port);
    if (!addresses) {
        return std::unexpected(
            HostToolError::coded("connector_transient_failure", "网页域名暂时无法解析。" + std::string(kTransientAdvice)));
    }
    // One non-public address among several refuses the host, as a connection might pick any of
    // them. An empty list matches nothing here and falls to the next check.
    if (std::any_of(addresses->begin(), addresses->end(), [](const auto& a) { return is_non_public_ip(a); })) {
        return std::unexpected(HostToolError::invalid_arguments("拒绝读取解析到 localhost、内网、link-local 或保留地址的 URL"));
    }
    if (addresses->empty()) {
        return std::unexpected(HostToolError::coded("connector_transient_failure",
                                                    "网页域名暂时没有可用解析结果。" + std::string(kTransientAdvice)));
    }
    return {};
}

host_tools::ToolResult<PublicWebUrl> check_public_web_url(std::string_view text, const HostResolver& resolve) {
    PublicWebUrl url = QM_TRY(parse_public_web_url(text));
    QM_TRY(resolve_public_host(url, resolve));
    return url;
}

host_tools::ToolResult<void> refuse_secret_bearing_url(const PublicWebUrl& url) {
    if (url.has_userinfo) {
        return std::unexpected(HostToolError::invalid_arguments("URL 不得包含用户名或密码；请提供公开网页地址"));
    }
    size_t start = 0;
    // After a trailing "&" start equals the size, which substr still accepts; the empty key then
    // matches no entry.
    while (start <= url.query.size() && !url.query.empty()) {
        const size_t amp = url.query.find('&', start);
        const std::string_view pair = std::string_view(url.query).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        // Split at the first "=" before decoding, so an encoded "%3D" stays part of the key. A
        // pair without "=" is all key.
        const std::string key = lower_ascii(form_decode(pair.substr(0, pair.find('='))));
        if (std::find(kSecretKeys.begin(), kSecretKeys.end(), key) != kSecretKeys.end()) {
            return std::unexpected(HostToolError::invalid_arguments("URL 含疑似访问令牌或签名参数；不得发送给第三方读取服务"));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return {};
}

host_tools::ToolResult<PublicWebUrl> check_url_for_third_party_reader(std::string_view text,
                                                                      const HostResolver& resolve) {
    PublicWebUrl url = QM_TRY(parse_public_web_url(text));
    // Comes before the lookup, so a URL carrying secrets is refused without its host being
    // resolved.
    QM_TRY(refuse_secret_bearing_url(url));
    QM_TRY(resolve_public_host(url, resolve));
    return url;
}

host_tools::ToolResult<void> check_site_domain(std::string_view site) {
    // Requiring a dot refuses "localhost" as well as an empty site.
    bool bad = site.find('/') != std::string_view::npos || site.find(':') != std::string_view::npos ||
               site.find('.') == std::string_view::npos;
    size_t pos = 0;
    while (!bad && pos < site.size()) {
        const auto step = core::decode_utf8_at(site, pos);
        if (core::is_unicode_whitespace(step.scalar)) bad = true;
        // Moves at least one byte, so a decode of length 0 cannot loop forever.
        pos += step.length == 0 ? 1 : step.length;
    }
    if (bad) return std::unexpected(HostToolError::invalid_arguments("site 只接受公开域名，不要包含协议、端口或路径"));
    return {};
}

}  // namespace qm::web_research
