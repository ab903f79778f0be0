/*
 * Decides whether a URL may be opened by the remote browser, in two stages. check_url_shape works
 * on the text alone and gives back the parsed URL or the first rule it breaks. check_remote_url
 * runs that stage first, then looks the host up through a HostResolver and passes the answer to
 * all_addresses_public. An address literal meets the same range test as a resolved address,
 * already in the first stage. The only state shared between threads is the one-shot result that
 * carries the lookup from the pool task to the waiting caller.
 */
#include "tools/cloud_browser/url_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "foundation/core/sync.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"

namespace qm::cloud_browser {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

}  // namespace

// Works on A to Z alone and ignores the locale, so the bytes of a UTF-8 character pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Tries IPv4 first, then IPv6, and takes the IPv6 form with or without its URL brackets. For IPv4
// inet_pton accepts only four dotted decimal parts, so a short form such as "127.1" yields nothing
// here and counts as a name.
std::optional<IpAddress> parse_ip_address(std::string_view text) {
    std::string t(text);
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']') t = t.substr(1, t.size() - 2);
    IpAddress a;
    if (::inet_pton(AF_INET, t.c_str(), a.bytes.data()) == 1) return a;
    a.v6 = true;
    if (::inet_pton(AF_INET6, t.c_str(), a.bytes.data()) == 1) return a;
    return std::nullopt;
}

bool is_public_ipv4(const std::array<std::uint8_t, 4>& a) {
    // Joins the bytes with the first one highest, so that a prefix comparison is a single mask.
    // The casts keep the shifts unsigned.
    const std::uint32_t v = (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) | a[3];
    struct Range {
        std::uint32_t base;
        int bits;
    };
    static constexpr Range kRefused[] = {
        {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
        {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0A80000, 16}, {0xC6120000, 15},
        {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
    };
    for (const auto& r : kRefused) {
        const std::uint32_t mask = r.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - r.bits);
        if ((v & mask) == r.base) return false;
    }
    return true;
}

bool all_addresses_public(const std::vector<IpAddress>& addresses) {
    // An empty list would pass the loop untouched, so it is refused here: no address is no proof
    // of a public host.
    if (addresses.empty()) return false;
    for (const auto& a : addresses) {
        if (!a.v6) {
            if (!is_public_ipv4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]})) return false;
            continue;
        }
        const auto& b = a.bytes;
        bool zero10 = true;
        for (int i = 0; i < 10; ++i) zero10 = zero10 && b[i] == 0;
        if (zero10 && b[10] == 0xFF && b[11] == 0xFF) {
            if (!is_public_ipv4({b[12], b[13], b[14], b[15]})) return false;
            continue;
        }
        bool all_zero = true;
        for (int i = 0; i < 15; ++i) all_zero = all_zero && b[i] == 0;
        if (all_zero && (b[15] == 0 || b[15] == 1)) return false;                  // :: and ::1
        if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
        // Only the top two bits of the second byte belong to the prefix, so fe80 through febf all
        // match: 0xbf & 0xc0 is 0x80.
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                   // link-local
        if (b[0] == 0xff) return false;                                            // multicast
        // Clearing the lowest bit folds 0xfd onto 0xfc, so one test covers both halves of the
        // range.
        if ((b[0] & 0xfe) == 0xfc) return false;                                   // unique local
    }
    return true;
}

HostResolver system_host_resolver() {
    return [](const std::string& host, std::uint16_t port) -> std::optional<std::vector<IpAddress>> {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        // Naming one socket type keeps getaddrinfo from listing the same address once for each
        // type.
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return std::nullopt;
        std::vector<IpAddress> out;
        for (addrinfo* p = res; p; p = p->ai_next) {
            IpAddress a;
            if (p->ai_family == AF_INET) {
                const auto* s = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
                std::memcpy(a.bytes.data(), &s->sin_addr, 4);
            } else if (p->ai_family == AF_INET6) {
                const auto* s = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
                a.v6 = true;
                std::memcpy(a.bytes.data(), &s->sin6_addr, 16);
            } else {
                // Other families have no place in IpAddress. If nothing else was found the list
                // comes back empty, which all_addresses_public refuses.
                continue;
            }
            out.push_back(a);
        }
        ::freeaddrinfo(res);
        return out;
    };
}

// The first entry whose name matches without regard to ASCII case decides, whatever the port. An
// entry with unreadable address text counts as a failed lookup and does not fall through to the
// system resolver.
HostResolver host_resolver_with(std::vector<std::pair<std::string, std::string>> fixed) {
    auto system = system_host_resolver();
    return [fixed = std::move(fixed), system](const std::string& host, std::uint16_t port)
               -> std::optional<std::vector<IpAddress>> {
        const std::string lower = ascii_lower(host);
        for (const auto& [name, address] : fixed)
            if (ascii_lower(name) == lower) {
                auto a = parse_ip_address(address);
                if (!a) return std::nullopt;
                return std::vector<IpAddress>{*a};
            }
        return system(host, port);
    };
}

std::expected<core::WebUrl, UrlPolicyError> check_url_shape(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    // The limit counts bytes after trimming, so surrounding whitespace doesn't use it up.
    if (trimmed.size() > 4096) return std::unexpected(UrlPolicyError::TooLong);
    // Control characters: below U+0020 and U+007F to U+009F.
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        const auto c = static_cast<unsigned char>(trimmed[i]);
        if (c < 0x20 || c == 0x7F) return std::unexpected(UrlPolicyError::Malformed);
        // In UTF-8, U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F. C2 85 is refused,
        // while C2 A0, a no-break space, passes.
        if (c == 0xC2 && i + 1 < trimmed.size()) {
            const auto n = static_cast<unsigned char>(trimmed[i + 1]);
            if (n >= 0x80 && n <= 0x9F) return std::unexpected(UrlPolicyError::Malformed);
        }
    }
    auto url = core::parse_web_url(trimmed);
    if (!url) {
        // "file:///…" and the like parse as URLs of another scheme.
        const auto colon = trimmed.find(':');
        // Without a colon the scheme stays empty and the text ends up as Malformed. The name is
        // examined only to choose the more telling error; the URL is refused either way.
        const std::string scheme = ascii_lower(trimmed.substr(0, colon == std::string_view::npos ? 0 : colon));
        const bool named = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                           scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") == std::string::npos;
        if (named && scheme != "http" && scheme != "https") return std::unexpected(UrlPolicyError::SchemeNotAllowed);
        return std::unexpected(UrlPolicyError::Malformed);
    }
    if (url->scheme != "http" && url->scheme != "https") return std::unexpected(UrlPolicyError::SchemeNotAllowed);
    if (!url->username.empty() || !url->password.empty()) return std::unexpected(UrlPolicyError::CredentialsInUrl);
    if (url->query && url->query->size() > 2048) return std::unexpected(UrlPolicyError::QueryTooLong);
    if (url->host.empty()) return std::unexpected(UrlPolicyError::HostNotAllowed);
    // The brackets and letter case are changed on a copy used for the checks; the returned URL
    // keeps the parser's host.
    std::string host = url->host;
    if (!host.empty() && host.front() == '[') host.erase(host.begin());
    if (!host.empty() && host.back() == ']') host.pop_back();
    host = ascii_lower(host);
    if (host == "localhost" || ends_with(host, ".localhost") || ends_with(host, ".localdomain") ||
        ends_with(host, ".local") || ends_with(host, ".internal"))
        return std::unexpected(UrlPolicyError::HostNotAllowed);
    const auto ip = parse_ip_address(host);
    // A name without a dot is refused, but an IPv6 literal has none either, hence the exemption
    // for parsed addresses.
    if (host.find('.') == std::string::npos && !ip) return std::unexpected(UrlPolicyError::HostNotAllowed);
    if (ip && !all_addresses_public({*ip})) return std::unexpected(UrlPolicyError::HostNotAllowed);
    return std::move(*url);
}

std::expected<core::WebUrl, UrlPolicyError> check_remote_url(std::string_view text, const HostResolver& resolver,
                                                             const core::CancelToken& cancel,
                                                             std::optional<std::chrono::milliseconds> limit) {
    auto url = check_url_shape(text);
    if (!url) return url;
    const std::uint16_t port = url->effective_port().value_or(url->scheme == "https" ? 443 : 80);
    // The lookup runs on a pool task of its own, so that a cancelled or
    // timed-out call does not wait for a resolver that hangs.
    auto result = std::make_shared<core::OneShot<std::optional<std::vector<IpAddress>>>>();
    core::WorkerPool::shared().spawn([result, resolver, host = url->host, port] { result->set(resolver(host, port)); });
    const core::Deadline deadline = limit ? std::chrono::steady_clock::now() + *limit : core::kNoDeadline;
    auto got = result->wait(cancel, deadline);
    // A cancelled or timed-out wait and a name that does not resolve give the same error.
    if (!got || !*got) return std::unexpected(UrlPolicyError::ResolutionFailed);
    if (!all_addresses_public(**got)) return std::unexpected(UrlPolicyError::HostNotAllowed);
    return url;
}

// Only the URL's side is lower-cased, so `host` must be passed in lower case: "Example.com" would
// never match.
bool url_host_matches(std::string_view url, std::string_view host) {
    auto parsed = core::parse_web_url(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
    return ascii_lower(parsed->host) == host;
}

}  // namespace qm::cloud_browser
