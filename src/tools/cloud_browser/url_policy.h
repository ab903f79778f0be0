// Which page addresses the remote browser may be sent to: plain http or
// https URLs of public hosts, without credentials, of bounded length. The
// shape is checked first; then the host is resolved on this computer and
// refused when any address it gives is not a public one. Callers use the
// checked, normalised URL from then on, never the text the agent gave.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/url.h"

namespace qm::cloud_browser {

enum class UrlPolicyError : std::uint8_t {
    Malformed = 0,
    SchemeNotAllowed = 1,
    CredentialsInUrl = 2,
    HostNotAllowed = 3,
    TooLong = 4,
    QueryTooLong = 5,
    ResolutionFailed = 6,
};

// An address as the resolver gives it: 4 bytes (IPv4) or 16 (IPv6).
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
};
std::optional<IpAddress> parse_ip_address(std::string_view text);

// Resolves a host name and port to its addresses; none when the name does
// not resolve. Blocking: it runs on a pool thread.
using HostResolver = std::function<std::optional<std::vector<IpAddress>>(const std::string& host, std::uint16_t port)>;
// The system resolver.
HostResolver system_host_resolver();
// Names looked up in `fixed` first ("host" → address text), then the system resolver.
HostResolver host_resolver_with(std::vector<std::pair<std::string, std::string>> fixed);

bool is_public_ipv4(const std::array<std::uint8_t, 4>& address);
bool all_addresses_public(const std::vector<IpAddress>& addresses);

std::expected<core::WebUrl, UrlPolicyError> check_url_shape(std::string_view text);
// The shape check, then every resolved address public. The lookup stops
// waiting when `cancel` fires or `limit` passes (ResolutionFailed).
std::expected<core::WebUrl, UrlPolicyError> check_remote_url(std::string_view text, const HostResolver& resolver,
                                                             const core::CancelToken& cancel = core::CancelToken::never(),
                                                             std::optional<std::chrono::milliseconds> limit = std::nullopt);

// True when the text parses as an absolute http(s) URL whose host, ASCII
// lower-cased, equals `host`.
bool url_host_matches(std::string_view url, std::string_view host);

std::string ascii_lower(std::string_view text);

}  // namespace qm::cloud_browser
