// Absolute URLs taken apart and put back together by the same WHATWG rules
// the HTTP client sends requests by: scheme and host in lower case, IPv4
// forms in dotted decimal, "." and ".." path segments resolved, a port equal
// to the scheme's default dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::core {

struct WebUrl {
    std::string scheme;
    std::string username, password;  // percent-encoded as written
    std::string host;                // ASCII domain, dotted IPv4 or [IPv6]; empty when none
    std::optional<std::uint16_t> port;  // written and not the scheme's default
    std::string path;
    std::optional<std::string> query, fragment;

    // The port the URL connects to: the written one, else the scheme's default.
    std::optional<std::uint16_t> effective_port() const;
    // The whole URL, user name, password and fragment included.
    std::string text() const;
};

// Nothing when the trimmed text is no absolute URL.
std::optional<WebUrl> parse_web_url(std::string_view text);

}  // namespace qm::core
