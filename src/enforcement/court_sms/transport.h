// The one way court requests leave the program: a resolver and an HTTPS
// sender that connects to one given socket address while TLS checks the
// URL's host name, with every proxy switched off and no redirect followed
// (a redirect comes back as a response). The public-address test used to
// vet the address before a request is pinned to it lives here as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "enforcement/court_sms/reasons.h"

namespace qm::court_sms {

struct CourtRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{40'000};
    std::string address;  // numeric IP the connection is pinned to
    std::uint16_t port = 443;
};

struct CourtResponseHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, arrival order
    // The value of a header by lower-case name; the last one when repeated.
    const std::string* header(std::string_view name) const;
};

// Receives a response as it arrives. Answering false from either call stops
// the transfer at once; `send` then answers the head it had, with `stopped`.
class CourtBodySink {
public:
    virtual ~CourtBodySink() = default;
    virtual bool head(const CourtResponseHead& head) = 0;
    virtual bool chunk(std::string_view bytes) = 0;
};

struct CourtSendResult {
    CourtResponseHead head;
    bool stopped = false;  // the sink ended the transfer
};

class CourtTransport {
public:
    virtual ~CourtTransport() = default;
    // The host's addresses as numeric texts; transport_unavailable when
    // the lookup fails or gives nothing.
    virtual std::expected<std::vector<std::string>, CourtDeliveryReason> resolve(const std::string& host,
                                                                                 std::uint16_t port) = 0;
    // request_timed_out for a time-out, transport_unavailable for every
    // other failure, a body read failure included.
    virtual std::expected<CourtSendResult, CourtDeliveryReason> send(const CourtRequest& request,
                                                                     CourtBodySink& sink) = 0;
};

// Where the default transport goes, for test set-ups: names answered from
// `resolve_map` ("host" → address) before the system resolver, connections
// to "address:port" redirected by `connect_map` ("address:port" →
// "address:port"), and a PEM file trusted in place of the system store.
struct CourtNetworkOverrides {
    std::vector<std::pair<std::string, std::string>> resolve_map;
    std::vector<std::pair<std::string, std::string>> connect_map;
    std::string ca_file;
    // The name lookup in place of the system resolver, and how long a
    // lookup may take: past it the request fails as timed out while the
    // lookup is left to finish on its own.
    std::function<std::optional<std::vector<std::string>>(const std::string& host, std::uint16_t port)> resolver;
    std::chrono::milliseconds resolve_timeout{5'000};
};

std::shared_ptr<CourtTransport> make_default_court_transport(CourtNetworkOverrides overrides = {});

// Numeric IPv4 or IPv6 text (brackets allowed); false when it does not parse.
bool is_public_address(std::string_view address);
bool all_addresses_public(const std::vector<std::string>& addresses);
// 198.18.0.0/15, as IPv4 or IPv4-mapped IPv6: the benchmarking range some
// resolvers hand out in place of the real address; accepted only as a fallback.
bool is_benchmarking_range_address(std::string_view address);

}  // namespace qm::court_sms
