// The public URL guard of the web tools: only public http(s) addresses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/web_research/host_resolver.h"
#include "models/host_tools/host_tools.h"

namespace qm::web_research {

// An http(s) URL that passed the checks, as the tools use it from then on.
struct PublicWebUrl {
    std::string text;  // scheme, lower-case host, port when written, path and query
    std::string scheme;
    std::string host;  // without brackets
    uint16_t port = 0;
    bool has_userinfo = false;
    std::string query;  // without "?"
};


// Loopback, private, link-local, shared, multicast and reserved addresses.
bool is_non_public_ip(std::string_view address);
// Syntax, scheme, host and the address literal; no lookup.
host_tools::ToolResult<PublicWebUrl> parse_public_web_url(std::string_view text);
// Every address the host resolves to must be public.
host_tools::ToolResult<void> resolve_public_host(const PublicWebUrl& url, const HostResolver& resolve);
host_tools::ToolResult<PublicWebUrl> check_public_web_url(std::string_view text,
                                                          const HostResolver& resolve = system_resolve_host);
// No user name, password or token-like query key.
host_tools::ToolResult<void> refuse_secret_bearing_url(const PublicWebUrl& url);
host_tools::ToolResult<PublicWebUrl> check_url_for_third_party_reader(
    std::string_view text, const HostResolver& resolve = system_resolve_host);
// The `site` filter of a search: a bare public domain.
host_tools::ToolResult<void> check_site_domain(std::string_view site);

}  // namespace qm::web_research
