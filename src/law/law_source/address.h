// The address of a NAS law service: the rules an address the user typed
// must keep, and its normal form, which is also the key under which the
// outcomes of that service are kept.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm::law_source {

struct NasAddress {
    std::string base_url;  // scheme://host[:port][/prefix], every request path appended to it
    std::string host;      // lower-case domain, dotted IPv4 or "[" canonical IPv6 "]"
    std::optional<std::uint16_t> port;  // only a written port that is not the scheme's default
    bool https = false;
    bool operator==(const NasAddress&) const = default;
};

// The normalised address, or the Chinese message of the first rule the
// trimmed text breaks. No network access.
std::expected<NasAddress, std::string> parse_nas_address(std::string_view text);

// An IP literal on this machine or the local network: 127/8, 10/8,
// 172.16/12, 192.168/16, 100.64/10, ::1, fc00::/7. A domain never is.
bool is_lan_ip_host(std::string_view host);

}  // namespace qm::law_source
