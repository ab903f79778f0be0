/*
 * Splits service URLs into parts, puts them together again, and reads and writes form-encoded
 * text. parse_service_url normalises as it goes: scheme and host become lower case, a default port
 * is dropped and an empty path becomes "/" for the special schemes. The ServiceUrl methods then
 * join the stored parts without further escaping. The form functions work on plain strings, with
 * the pair versions calling the single-text ones for each key and value.
 */
#include "foundation/core/trim.h"
#include "foundation/credentials/credential_service_url.h"

#include <algorithm>
#include <cctype>

namespace qm::credentials {

namespace {

// The cast matters because std::tolower is undefined for negative char values, which bytes from
// 0x80 up can be.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// These schemes must have "//" and a non-empty host, and an empty path is turned into "/". Other
// schemes may go without, as in "mailto:x".
bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// Empty for an unknown scheme. That equals no real port text, so a port given with such a scheme
// is kept.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}

bool valid_host_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return true;  // international names are passed on as written
    if (std::isalnum(u)) return true;
    return c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

}  // namespace

// One leading slash is removed and every later one separates, so empty segments survive: "/a//b/"
// gives "a", "", "b", "". The path "/" gives one empty segment, and an empty path gives none.
std::vector<std::string> ServiceUrl::path_segments() const {
    std::vector<std::string> out;
    std::string_view p = path;
    if (p.empty()) return out;
    if (p.front() == '/') p.remove_prefix(1);
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = p.find('/', start);
        if (slash == std::string_view::npos) {
            out.emplace_back(p.substr(start));
            break;
        }
        out.emplace_back(p.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string ServiceUrl::origin() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + *port;
    return out;
}

std::string ServiceUrl::serialize() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (has_credentials()) {
            out += username;
            // An empty password is written without its colon.
            if (!password.empty()) out += ":" + password;
            out += "@";
        }
        out += host;
        if (port) out += ":" + *port;
    }
    out += path;
    // Tests presence, not content: a URL ending in a bare "?" has an empty query and keeps the
    // mark.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<ServiceUrl> parse_service_url(std::string_view text) {
    std::string_view s = core::trim(text, core::is_ascii_whitespace);
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return std::nullopt;
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    for (char c : s.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    // Trimming took whitespace off the ends only; a space or control character left anywhere
    // inside, the query included, refuses the whole URL.
    for (char c : s) {
        if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;
    }
    ServiceUrl url;
    url.scheme = lower(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);

    // The fragment, then the query, come off the end first.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        // Taking the fragment first keeps a "?" inside it from starting a query: "p#a?b" has the
        // fragment "a?b" and no query.
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        url.has_authority = true;
        const std::size_t end = rest.find('/');
        std::string_view authority = rest.substr(0, end);
        url.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
        // The last "@" ends the user information, while the first ":" within it ends the user
        // name. A password may therefore contain both characters.
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            std::string_view info = authority.substr(0, at);
            authority = authority.substr(at + 1);
            const std::size_t c = info.find(':');
            url.username = std::string(info.substr(0, c));
            if (c != std::string_view::npos) url.password = std::string(info.substr(c + 1));
        }
        std::string_view host = authority;
        std::string_view port;
        // A bracketed IPv6 address contains colons itself, so the port is looked for only after
        // "]". The brackets stay part of the host.
        if (authority.starts_with('[')) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            host = authority.substr(0, close + 1);
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after.front() != ':') return std::nullopt;
                port = after.substr(1);
            }
            for (char c : host.substr(1, host.size() - 2)) {
                if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
            }
        } else {
            // Splitting at the last colon leaves any earlier one in the host, where
            // valid_host_char refuses it. An IPv6 address without brackets fails this way.
            const std::size_t c = authority.rfind(':');
            if (c != std::string_view::npos) {
                host = authority.substr(0, c);
                port = authority.substr(c + 1);
            }
            for (char ch : host) {
                if (!valid_host_char(ch)) return std::nullopt;
            }
        }
        if (host.empty() && is_special(url.scheme)) return std::nullopt;
        // A colon with nothing after it counts as no port.
        if (!port.empty()) {
            // At most five digits also means std::stol cannot overflow or throw.
            if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            const long value = std::stol(std::string(port));
            if (value > 65535) return std::nullopt;
            // Converting back drops leading zeros before the comparison, so "0080" with http
            // becomes "80" and is left out.
            const std::string canonical = std::to_string(value);
            if (canonical != default_port(url.scheme)) url.port = canonical;
        }
        url.host = lower(host);
        if (url.path.empty() && is_special(url.scheme)) url.path = "/";
    } else {
        if (is_special(url.scheme)) return std::nullopt;
        url.path = std::string(rest);
    }
    return url;
}

// Works byte by byte, so a multi-byte character yields one escape per byte: "a b/é" in UTF-8
// becomes "a+b%2F%C3%A9".
std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0f];
        }
    }
    return out;
}

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) {
        // Even a pair of empty strings adds "=", so out is empty only before the first pair.
        if (!out.empty()) out += '&';
        out += form_encode(k) + "=" + form_encode(v);
    }
    return out;
}

// A single pass, so the "+" produced from "%2B" is not turned into a space afterwards. A "%"
// without two hexadecimal digits after it is kept as it stands, as in "100%".
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment moves past the "%".
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop.
    while (start <= query.size()) {
        std::size_t amp = query.find('&', start);
        if (amp == std::string_view::npos) amp = query.size();
        std::string_view piece = query.substr(start, amp - start);
        // Empty pieces are dropped: "a=1&&b" gives ("a", "1") and ("b", "").
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(form_decode(piece), std::string());
            } else {
                // Decoding comes after splitting, so an escaped "&" or "=" stays inside its key or
                // value. Only the first "=" separates: "k=a=b" has the value "a=b".
                out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
            }
        }
        start = amp + 1;
    }
    return out;
}

}  // namespace qm::credentials
