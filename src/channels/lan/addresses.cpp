/*
 * Parses socket addresses, decides which IPv4 addresses count as local, and lists those of this
 * machine. IPv4 values travel between the functions as 32-bit numbers in host order, so what the
 * system delivers goes through ntohl before it is tested or printed. The check of a peer and the
 * interface list share one range test, so both follow the same idea of a local network.
 */
#include "channels/lan/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

namespace qm::collaboration::lan {

namespace {

std::expected<std::uint16_t, std::string> parse_port(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected("invalid port");
    // Wider than the 16-bit result, so that 65536 is seen as too large instead of wrapping to 0.
    // Longer numbers that do not fit here either fail through r.ec.
    unsigned value = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size() || value > 65535)
        return std::unexpected("invalid port");
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
    SocketAddress out;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The length test comes before the index, so text ending at the bracket is refused without
        // reading past it.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::unexpected("invalid socket address syntax");
        const std::string host(text.substr(1, close - 1));
        in6_addr a6{};
        if (::inet_pton(AF_INET6, host.c_str(), &a6) != 1) return std::unexpected("invalid socket address syntax");
        auto port = parse_port(text.substr(close + 2));
        if (!port) return std::unexpected(port.error());
        // Printing the parsed bytes evens out spellings: "[0:0:0:0:0:0:0:1]:80" gives the address
        // "::1".
        char buf[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
        out.ipv6 = true;
        out.address = buf;
        out.port = *port;
        return out;
    }
    // Splitting at the last colon turns an unbracketed "::1:80" into host "::1", which the IPv4
    // parser then refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("invalid socket address syntax");
    const std::string host(text.substr(0, colon));
    // inet_pton takes exactly four dotted decimal parts, no leading zeros
    // tricks beyond what it accepts itself.
    in_addr a4{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &a4) != 1)
        return std::unexpected("invalid socket address syntax");
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    out.ipv4 = ntohl(a4.s_addr);
    out.address = format_ipv4(out.ipv4);
    out.port = *port;
    return out;
}

bool is_lan_ipv4(std::uint32_t a) {
    // The shift by 20 keeps the upper half of the second byte: 16 to 31 all give 1 there, so
    // 172.31.x.x matches and 172.32.x.x does not.
    return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
           (a >> 16) == ((169u << 8) | 254u);
}

bool is_lan_source(std::string_view address) {
    // inet_pton needs a terminating zero, which a string_view does not promise.
    const std::string text(address);
    in_addr parsed{};
    return ::inet_pton(AF_INET, text.c_str(), &parsed) == 1 && is_lan_ipv4(ntohl(parsed.s_addr));
}

std::string format_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xff) + '.' + std::to_string((a >> 8) & 0xff) +
           '.' + std::to_string(a & 0xff);
}

std::vector<std::uint32_t> lan_ipv4_addresses() {
    std::vector<std::uint32_t> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read.
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
        const std::uint32_t a = ntohl(sin->sin_addr.s_addr);
        if (is_lan_ipv4(a)) out.push_back(a);
    }
    ::freeifaddrs(list);
    // unique drops only equal neighbours, so the sort has to come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace qm::collaboration::lan
