// LAN addresses: which IPv4 addresses count as the local network, the
// socket-address text form, and the addresses of this computer's
// interfaces that lie on such a network.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qm::collaboration::lan {

struct SocketAddress {
    bool ipv6 = false;
    std::uint32_t ipv4 = 0;  // host order; meaningful when !ipv6
    std::string address;     // standard text form of the address
    std::uint16_t port = 0;
};

// "a.b.c.d:port" or "[v6]:port"; the port decimal. Fails with a short
// English text.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16.
bool is_lan_ipv4(std::uint32_t host_order);

// Whether a listener answers a connection from this address (its text
// form, as accepted): a LAN IPv4 address only; loopback, IPv6 and every
// other address are refused.
bool is_lan_source(std::string_view address);

std::string format_ipv4(std::uint32_t host_order);

// The LAN IPv4 addresses of all interfaces, ascending, without duplicates;
// empty when the interfaces cannot be listed.
std::vector<std::uint32_t> lan_ipv4_addresses();

}  // namespace qm::collaboration::lan
