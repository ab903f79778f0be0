/*
 * Downloads one page over HTTP while keeping the connection away from local and private addresses.
 * Each hop passes the textual URL rules first, then has its host resolved and every resulting
 * address judged, and only then is a request sent, pinned to an address from that list. Redirects
 * are not left to the HTTP client: the loop resolves the target and sends it through the same
 * checks. Errors carry one of two codes, separating a refused address from any other failure, and
 * the plain variants drop the code and keep the sentence.
 */
#include "law/local_kb/web_fetch.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "foundation/core/http.h"
#include "foundation/core/utf8.h"

namespace qm::local_kb {

namespace {

// Strips the brackets a URL puts around an IPv6 host, since `inet_pton` and the resolver take the
// bare address, and lowercases the rest.
std::string unbracketed_lower(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return core::ascii_lower(host);
}

// Takes the four bytes in network order, so `a[0]` is the first number of the dotted text. Also
// serves IPv4 addresses embedded in IPv6.
bool public_v4(const std::uint8_t a[4]) {
    const auto in24 = [&](int x, int y, int z) { return a[0] == x && a[1] == y && a[2] == z; };
    if (a[0] == 10 || a[0] == 127) return false;
    // The private block spans second bytes 16 to 31: 172.20.x.x is refused, 172.32.x.x passes.
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
    // The three blocks reserved for documentation.
    if (in24(192, 0, 2) || in24(198, 51, 100) || in24(203, 0, 113)) return false;
    // Shared carrier-grade NAT space, second bytes 64 to 127.
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return false;
    return a[0] < 224;  // multicast, the reserved block and the broadcast address
}

bool is_address_literal(const std::string& text) {
    // Sixteen bytes hold either family; the parsed value is discarded because only the success of
    // the parse matters.
    std::uint8_t buf[16];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool is_public_ip(std::string_view address) {
    // `inet_pton` needs a terminated string, which a view does not promise.
    const std::string text(address);
    std::uint8_t v4[4];
    if (inet_pton(AF_INET, text.c_str(), v4) == 1) return public_v4(v4);
    std::uint8_t v6[16];
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;  // not an address: never connect
    static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4-mapped address reaches the IPv4 host, so its last four bytes go through the IPv4
    // rules. Without this step a mapped 10.x.x.x would match none of the IPv6 rules below and
    // pass.
    if (std::memcmp(v6, mapped, 12) == 0) return public_v4(v6 + 12);
    static const std::uint8_t zero[16] = {};
    if (std::memcmp(v6, zero, 16) == 0) return false;                    // ::
    if (std::memcmp(v6, zero, 15) == 0 && v6[15] == 1) return false;     // ::1
    // The mask drops the lowest bit, so first bytes 0xFC and 0xFD both match.
    if ((v6[0] & 0xFE) == 0xFC) return false;                            // fc00::/7
    // Ten bits are compared: 0xFE, then a second byte from 0x80 to 0xBF.
    if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;           // fe80::/10
    return v6[0] != 0xFF;                                                // ff00::/8
}

namespace {

// Judges the URL text alone, with no lookup, so a name that passes here must still have its
// resolved addresses checked by the caller. Malformed input gets the general failure code;
// forbidden targets get the refusal code.
std::optional<base::CodedError> check_fetch_url_coded(std::string_view url) {
    const auto failed = [](std::string_view m) { return base::new_coded_error(kFetchFailed, m); };
    const auto refused = [](std::string_view m) { return base::new_coded_error(kFetchAddressRefused, m); };
    const auto shape = core::parse_url_shape(url);
    if (!shape) return failed("url 无法解析");
    if (shape->scheme != "http" && shape->scheme != "https") return failed("url 必须是 http(s)");
    if (shape->has_userinfo) return refused("url 不得带用户名密码");
    if (shape->host.empty()) return failed("url 缺少主机名");
    const std::string host = core::ascii_lower(shape->host);
    // The suffixes include the dot, so a name that merely ends in the letters "localhost" is not
    // caught.
    if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
        host.ends_with(".internal")) {
        return refused("拒绝抓取本机或内部地址");
    }
    const std::string bare = unbracketed_lower(host);
    // Only literals are judged here; `is_public_ip` answers false for any name, so without the
    // first test every host name would be refused.
    if (is_address_literal(bare) && !is_public_ip(bare)) return refused("拒绝抓取本机或私网地址");
    return std::nullopt;
}

}  // namespace

std::optional<std::string> check_fetch_url(std::string_view url) {
    auto refused = check_fetch_url_coded(url);
    if (!refused) return std::nullopt;
    return std::move(refused->message);
}

bool is_wechat_article_url(std::string_view url) {
    return core::ascii_lower(url).find(kWeChatArticleHost) != std::string::npos;
}

std::expected<std::string, base::CodedError> fetch_article_html_coded(std::string_view link,
                                                                      const WebFetchNetwork& network,
                                                                      const core::CancelToken& cancel) {
    const auto fail = [](std::string message) {
        return std::unexpected(base::new_coded_error_owned(kFetchFailed, std::move(message)));
    };
    if (!core::parse_url_shape(link)) return fail("url 无法解析");
    // The agent is chosen once, on the link the lawyer gave, for every hop.
    auto builder = core::HttpClientBuilder()
                       .user_agent(std::string(is_wechat_article_url(link) ? kWeChatUserAgent : kWebArticleUserAgent))
                       .timeout(network.timeout)
                       .redirect(core::RedirectPolicy::none())
                       .max_response_bytes(kWebPageMaxBytes)
                       // A proxy would make its own lookup, past the checked address.
                       .no_proxy();
    // A trial build reports a bad client configuration before any lookup is made.
    if (auto probe = builder.build(); !probe) return fail(probe.error().text());
    // The override replaces the judgement of resolved addresses only; literals written in the URL
    // have already met `is_public_ip` in `check_fetch_url_coded`.
    const auto address_ok = [&](const std::string& a) {
        return network.address_ok ? network.address_ok(a) : is_public_ip(a);
    };
    std::string current(link);
    // Each pass sends at most one request. If the sixth answer is still a redirect, the loop ends
    // and the last line reports too many redirects.
    for (int request = 0; request < kWebFetchMaxRequests; ++request) {
        if (auto refused = check_fetch_url_coded(current)) return std::unexpected(std::move(*refused));
        // Dereferenced without a test because the check above has just parsed the same string
        // successfully.
        const auto shape = core::parse_url_shape(current);
        if (shape->host.empty()) return fail("url 缺少主机名");
        const std::string host = unbracketed_lower(shape->host);
        const std::uint16_t port = shape->port.value_or(80);
        const auto addresses = network.resolve ? network.resolve(host, port) : core::resolve_host_addresses(host, port);
        if (!addresses) return fail("域名无法解析");
        // One forbidden address refuses the whole host, even when others in the list are public.
        for (const auto& address : *addresses) {
            if (!address_ok(address))
                return std::unexpected(base::new_coded_error(kFetchAddressRefused, "拒绝抓取解析到本机或私网地址的 URL"));
        }
        if (addresses->empty()) return fail("域名没有可用解析结果");
        // The connection goes to the address just checked.
        auto pinned = builder;
        // A literal host needs no pin, as there is no name left to look up. For a name, the first
        // checked address is fixed; a colon marks it as IPv6, which is wrapped in brackets.
        if (!is_address_literal(host)) {
            const std::string& pin = addresses->front();
            pinned.resolve(host, port, pin.find(':') != std::string::npos ? "[" + pin + "]" : pin);
        }
        auto client = pinned.build();
        if (!client) return fail(client.error().text());
        auto req = core::HttpRequest::get(current);
        req.header("Accept", "text/html");
        auto response = client->send(req, cancel);
        if (!response) {
            if (response.error().too_large) return fail(fmt::format("网页超过 {} MB 上限", kWebPageMaxBytes / (1024 * 1024)));
            return fail(response.error().text());
        }
        const int status = response->status;
        if (status >= 200 && status <= 299) return core::to_valid_utf8_lossy(response->body);
        if (status >= 300 && status <= 399) {
            const auto location = response->header("location");
            // Only tabs and printable ASCII are accepted in Location; other bytes make it count as
            // missing.
            const bool usable = location && std::all_of(location->begin(), location->end(), [](char c) {
                                    return c == '\t' || (c >= 32 && c <= 126);
                                });
            if (!usable) return fail("重定向缺少 Location");
            // A relative target is resolved against the current hop, not the original link. The
            // result is checked at the top of the next pass before anything is sent to it.
            auto next = core::resolve_url_reference(current, *location);
            if (!next) return fail("重定向地址无效");
            current = std::move(*next);
            continue;
        }
        return fail("http " + core::status_with_reason(status));
    }
    return fail("重定向次数过多");
}

std::expected<std::string, std::string> fetch_article_html(std::string_view link, const WebFetchNetwork& network,
                                                            const core::CancelToken& cancel) {
    auto page = fetch_article_html_coded(link, network, cancel);
    if (!page) return std::unexpected(std::move(page.error().message));
    return std::move(*page);
}

}  // namespace qm::local_kb
