// A small reader of absolute http(s)-style URLs for the checks that the
// credential services run on addresses typed by users or sent by servers:
// lower-cased scheme and host, a default port dropped, and whether a user,
// password, query or fragment is present (an empty "?" or "#" counts).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::credentials {

struct ServiceUrl {
    std::string scheme;  // lower case, without ':'
    bool has_authority = false;
    std::string username;
    std::string password;
    std::string host;                 // lower case; IPv6 with its brackets
    std::optional<std::string> port;  // explicit and not the scheme's default
    std::string path;                 // as written, "/" when empty with an authority
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool has_credentials() const { return !username.empty() || !password.empty(); }
    // Path segments after the leading "/" (a trailing "/" gives an empty last one).
    std::vector<std::string> path_segments() const;
    // scheme "://" host [":" port] path ["?" query] ["#" fragment]
    std::string serialize() const;
    // scheme "://" host [":" port]
    std::string origin() const;
};

// Nothing when the trimmed text is not an absolute URL with a valid host
// (for http and https) or a valid port.
std::optional<ServiceUrl> parse_service_url(std::string_view text);

// application/x-www-form-urlencoded pieces.
std::string form_encode(std::string_view text);
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// '+' is a space, %XX a byte; a malformed escape stays as written.
std::string form_decode(std::string_view text);
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

}  // namespace qm::credentials
