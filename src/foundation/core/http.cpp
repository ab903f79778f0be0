/*
 * Parses URLs, sends HTTP and HTTPS requests through libcurl and reports failures as structured
 * errors. A builder collects options and freezes them into a client; send_on then parses the
 * request's URL, picks a multi handle and runs one curl transfer per hop of a redirect chain,
 * while the curl callbacks gather the reply in a Hop. The same parser serves the proxy check, the
 * local-network rule and the origin comparison on redirects. A failed transfer goes through
 * transfer_error, and the classifier later reduces the resulting chain to one short word.
 */
#include "foundation/core/http.h"
#include "foundation/core/url.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::core {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// ------------------------------------------------------------------- text

char lower_ascii_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// Ignores case for ASCII letters and compares other bytes exactly, whatever the locale. Header
// names, methods and percent-encoded dots are all matched this way.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
    }
    return true;
}

// Optional white space around a header line's parts: spaces and tabs, and at
// the end the line's CR and LF.
std::string_view trim_ows(std::string_view s) {
    // The front loses only blanks while the tail loses CR and LF too. So the bare CR LF that
    // closes a header block comes out empty, which on_header reads as the end of the head.
    return trim_end(trim_start(s, is_space_or_tab), is_space_tab_or_newline);
}

// ------------------------------------------------------------------- URLs
//
// A URL parser after the WHATWG URL Standard, as far as the client needs it:
// the proxy check and the local-host rule must judge the same host that the
// request then goes to, so requests are sent to the URL as parsed here.

struct Url {
    std::string scheme;  // lower case
    // Set from the scheme. It makes a backslash count as a slash and sends the host through the
    // IDNA and IPv4 rules.
    bool special = false;
    std::string username;  // percent-encoded, as written
    std::string password;
    std::string host;  // ASCII domain, dotted IPv4 or [IPv6]; empty when none
    std::optional<std::uint16_t> port;  // explicit and not the scheme's default
    std::string path;
    // Held without its question mark. No value means no ? was written, while an empty string
    // stands for a bare ? at the end; serialize_url keeps the two apart.
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// A scheme with a default port is special; file has to be named apart because it is special
// without having one.
bool is_special_scheme(std::string_view scheme) {
    return default_port(scheme).has_value() || scheme == "file";
}

// Characters that would end the host or change its meaning if they stood inside it. Hosts of
// non-special schemes are held to this set alone, so a percent sign passes there.
bool is_forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Applied after decoding and IDNA mapping, so a delimiter written as an escape is caught too:
// "a%2Fb" decodes to "a/b" and parse_host then refuses it.
bool is_forbidden_domain_char(unsigned char c) {
    return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Gives -1 for anything that is not a hex digit. Callers test for that before they use the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound keeps both digit reads inside the text. An escape that is cut short or has a
        // bad digit is copied as written, so "%4" and "%zz" stay while "%41" becomes "A".
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal; saturates far above 2^32.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // An empty part, as in "1..2", makes the whole address invalid.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // The prefix sets the radix: "0x1F" is 31, "010" is 8, and a lone "0" stays decimal. A bare
    // "0x" gives 0, because the loop below then finds no digit to reject.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = hex_value(c);
        // hex_value knows nothing of the radix, so a digit beyond it, such as the 8 in "08", has
        // to be refused here.
        if (d < 0 || d >= radix) return std::nullopt;
        // Once v reaches 2^40 it stops growing, so a long run of digits cannot wrap round to a
        // small number that looks valid. The digits that follow are still checked.
        if (v < (1ull << 40)) v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    }
    return v;
}

// Decides whether parse_host must read the domain as an IPv4 address. Only the last label counts,
// after one trailing dot is dropped: "1.2.3.4." and "foo.1" qualify, "1.2.example" does not. A
// name that qualifies but fails parse_ipv4 is an error and is not kept as a name.
bool ends_in_a_number(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty()) {
        // A single empty part means that the host itself is empty; popping it would leave no last
        // label to read.
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Any run of digits counts, even "08", which is not valid octal. parse_ipv4 then rejects it
    // instead of letting it pass as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
           parse_ipv4_number(last).has_value();
}

// Takes one to four parts in mixed radix and returns dotted decimal. is_local_network_host reads
// only the four-part decimal form, so it depends on this step to recognise "0x7f.1" as 127.0.0.1.
std::optional<std::string> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto p : parts) {
        auto n = parse_ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Every part but the last stands for a single byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t v = numbers.back();
    // Part 0 moves up by 24 bits, part 1 by 16 and part 2 by 8, whatever the number of parts.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (v >> 24) & 255, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// Goes through the binary form so that different spellings of one address come out the same:
// "0:0:0:0:0:0:0:1" and "::1" both give "[::1]". The input has no brackets; the result has them,
// as Url::host stores it.
std::optional<std::string> parse_ipv6(std::string_view inner) {
    in6_addr addr{};
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(inner);
    if (::inet_pton(AF_INET6, text.c_str(), &addr) != 1) return std::nullopt;
    char buf[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &addr, buf, sizeof buf) == nullptr) return std::nullopt;
    return "[" + std::string(buf) + "]";
}

// Opened on first use and kept for the life of the process; the static initialiser runs once even
// when several threads arrive together. A failed open is remembered as null, and from then on a
// special-scheme host parses only if it is a bracketed IPv6 address.
const UIDNA* uts46() {
    static const UIDNA* idna = [] {
        UErrorCode ec = U_ZERO_ERROR;
        UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &ec);
        return U_FAILURE(ec) ? nullptr : p;
    }();
    return idna;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    // Length rules are not part of URL parsing, nor are the hyphen rules.
    constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // A first guess at the size, since Punycode can lengthen a name. If it is too small, ICU
    // reports the length it needs in n and the second attempt uses that.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode ec = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                 out.data(), static_cast<int32_t>(out.size()), &info, &ec);
        if (ec == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        // Errors outside the ignored set are fatal: an over-long label passes, while a forbidden
        // code point or a broken bidi rule fails.
        if (U_FAILURE(ec) || (info.errors & ~ignored) != 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        // A name made up of characters that IDNA drops, such as a lone soft hyphen, maps to
        // nothing and must not become an empty host.
        if (out.empty()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

// Turns the host text into the form kept in Url::host. A leading bracket selects IPv6 under any
// scheme. Otherwise a special scheme goes through decoding, IDNA, the character check and the IPv4
// test, in that order, and another scheme keeps its text once its characters have been checked.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return std::unexpected("invalid IPv6 address");
        auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
        if (!v6) return std::unexpected("invalid IPv6 address");
        return *v6;
    }
    if (!special) {
        for (unsigned char c : input) {
            if (is_forbidden_host_char(c)) return std::unexpected("invalid domain character");
        }
        // Neither decoded nor lower-cased, so hosts of non-special schemes compare by the case
        // they were written in.
        return std::string(input);
    }
    // Decoding comes before IDNA so that a percent-encoded UTF-8 name and the same name written
    // plainly end up equal. The character check has to follow both, because either step can bring
    // a delimiter to light.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii) return std::unexpected("invalid international domain name");
    for (unsigned char c : *ascii) {
        if (is_forbidden_domain_char(c)) return std::unexpected("invalid domain character");
    }
    // Runs on the mapped text, in which full-width digits have already become ASCII ones.
    if (ends_in_a_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::unexpected("invalid IPv4 address");
        return *v4;
    }
    return *ascii;
}

// Parses an absolute URL; the error is the URL library's short reason.
std::expected<Url, std::string> parse_url(std::string_view raw) {
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    // Tabs and line breaks are dropped anywhere in the text, so a URL wrapped over two lines still
    // parses. The views used below point into this string, which must not change after the loop.
    std::string in;
    in.reserve(raw.size());
    for (char c : raw) {
        if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
    }

    Url url;
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    std::size_t i = 0;
    // There is no base to resolve against, so the text has to begin with a scheme.
    if (in.empty() || !is_alpha(in[0])) return std::unexpected("relative URL without a base");
    while (i < in.size() && (is_alpha(in[i]) || (in[i] >= '0' && in[i] <= '9') || in[i] == '+' ||
                             in[i] == '-' || in[i] == '.'))
        ++i;
    // "localhost:8080" gets past this test: "localhost" reads as the scheme and "8080" as the
    // path. Callers that need a web address therefore check the scheme themselves.
    if (i >= in.size() || in[i] != ':') return std::unexpected("relative URL without a base");
    url.scheme = ascii_lower(std::string_view(in).substr(0, i));
    url.special = is_special_scheme(url.scheme);
    std::string_view rest = std::string_view(in).substr(i + 1);

    const auto is_slash = [&](char c) { return c == '/' || (url.special && c == '\\'); };
    bool has_authority = false;
    if (url.special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }

    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        std::string_view authority = rest.substr(0, end);
        rest.remove_prefix(end);
        const std::size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            // Only the first colon splits, so a password may contain more of them. Without a
            // colon, substr takes the whole text as the user name.
            const std::size_t colon = userinfo.find(':');
            url.username = std::string(userinfo.substr(0, colon));
            if (colon != std::string_view::npos) url.password = std::string(userinfo.substr(colon + 1));
            authority.remove_prefix(at + 1);
            if (authority.empty()) return std::unexpected("empty host");
        }
        std::size_t host_end = 0;
        // Colons inside brackets belong to an IPv6 address. In "[::1]:8080" the scan passes the
        // first two and stops at the one before 8080.
        bool in_brackets = false;
        while (host_end < authority.size()) {
            const char c = authority[host_end];
            if (c == '[') in_brackets = true;
            if (c == ']') in_brackets = false;
            if (c == ':' && !in_brackets) break;
            ++host_end;
        }
        const std::string_view host_text = authority.substr(0, host_end);
        if (host_end < authority.size()) {
            const std::string_view port_text = authority.substr(host_end + 1);
            if (!port_text.empty()) {
                std::uint32_t port = 0;
                for (char c : port_text) {
                    if (c < '0' || c > '9') return std::unexpected("invalid port number");
                    port = port * 10 + static_cast<std::uint32_t>(c - '0');
                    // Tested after each digit, so port never exceeds 655359 and cannot overflow,
                    // however many digits follow.
                    if (port > 65535) return std::unexpected("invalid port number");
                }
                if (default_port(url.scheme) != static_cast<std::uint16_t>(port))
                    url.port = static_cast<std::uint16_t>(port);
            }
        }
        if (host_text.empty()) {
            if (url.special) return std::unexpected("empty host");
            if (!url.username.empty() || !url.password.empty() || url.port)
                return std::unexpected("empty host");
        } else {
            url.host = QM_TRY(parse_host(host_text, url.special));
        }
    }

    // Whichever of the two comes first ends the path. In "/a#b?c" that is the #, so "b?c" is the
    // fragment and the query stays unset.
    const std::size_t q = rest.find_first_of("?#");
    url.path = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) {
        rest.remove_prefix(q);
        if (rest.front() == '?') {
            // The query lies between the ? at index 0 and the #. For "?a=1#t" hash is 4, so three
            // characters are taken from index 1.
            const std::size_t hash = rest.find('#');
            url.query = std::string(rest.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1));
            rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
        }
        if (!rest.empty() && rest.front() == '#') url.fragment = std::string(rest.substr(1));
    }
    return url;
}

// Escapes controls, the space, bytes from 0x7F up and whatever extra lists. The percent sign is in
// none of the lists passed here, so text that is already encoded is not encoded twice: "%20" stays
// "%20", and a space becomes "%20" as well.
void percent_encode_into(std::string& out, std::string_view s, std::string_view extra) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c >= 0x7F || extra.find(ch) != std::string_view::npos) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
}

// The URL as the request line and logs show it; the fragment never leaves
// the client, and the user name and password only when `with_userinfo`.
std::string serialize_url(const Url& url, bool with_userinfo) {
    std::string out = url.scheme + "://";
    if (with_userinfo && (!url.username.empty() || !url.password.empty())) {
        // Sent raw, these characters could end the user info early or split it in another place.
        // An @ in a password goes out as %40.
        constexpr std::string_view userinfo_set = "\"<>`{}/:;=@[\\]^|";
        percent_encode_into(out, url.username, userinfo_set);
        if (!url.password.empty()) {
            out.push_back(':');
            percent_encode_into(out, url.password, userinfo_set);
        }
        out.push_back('@');
    }
    out += url.host;
    if (url.port) out += ":" + std::to_string(*url.port);
    std::string path = url.path;
    // Both slashes mean the same in a special URL. The backslash is not in the set encoded below,
    // so without this it would go out raw.
    if (url.special) std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    percent_encode_into(out, path, "\"<>`{}");
    if (url.query) {
        out.push_back('?');
        percent_encode_into(out, *url.query, url.special ? "\"<>'" : "\"<>");
    }
    return out;
}

// An encoded dot counts as a dot, because a server may decode it before it resolves the path.
bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot_segment(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The path with its "." and ".." segments resolved, as a WHATWG parser
// stores it: a server reading the request must not be able to land outside
// the directory an address check saw. An opaque path ("mailto:…") is kept.
std::string resolved_path(const Url& url) {
    std::string raw = url.path;
    if (url.special) std::replace(raw.begin(), raw.end(), '\\', '/');
    if (raw.empty() || raw.front() != '/') {
        if (!url.special) return raw;
        raw.insert(raw.begin(), '/');
    }
    // The segments are views into raw, which must not change from here on.
    std::vector<std::string_view> segments;
    const std::string_view path(raw);
    // Starts after the leading slash. For "/a/b/../c/." the loop collects a and b, drops b, adds
    // c, and the final dot adds an empty segment, which gives "/a/c/".
    for (std::size_t pos = 1;;) {
        const std::size_t slash = path.find('/', pos);
        const bool last = slash == std::string_view::npos;
        const std::string_view seg = path.substr(pos, last ? std::string_view::npos : slash - pos);
        if (is_double_dot_segment(seg)) {
            // At the root there is nothing left to drop, so "/../x" gives "/x".
            if (!segments.empty()) segments.pop_back();
            // A dot segment at the end names a directory; the empty segment keeps the closing
            // slash, so "/a/.." gives "/".
            if (last) segments.emplace_back();
        } else if (is_single_dot_segment(seg)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(seg);
        }
        if (last) break;
        pos = slash + 1;
    }
    std::string out;
    for (const std::string_view seg : segments) {
        out.push_back('/');
        out += seg;
    }
    return out;
}

bool same_origin(const Url& a, const Url& b) {
    return a.scheme == b.scheme && a.host == b.host &&
           a.port.value_or(default_port(a.scheme).value_or(0)) == b.port.value_or(default_port(b.scheme).value_or(0));
}

// ------------------------------------------------------------------- status texts

std::string_view canonical_reason(int status) {
    // Lists 4xx and 5xx codes; anything else, 200 included, gets the fallback text, which then
    // also shows in status_with_reason.
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

}  // namespace

// =================================================================== local hosts

bool is_local_network_host(std::string_view host) {
    // Brackets are dropped so that "[::1]" and "::1" are judged alike; inet_pton takes only the
    // bare form.
    if (!host.empty() && host.front() == '[') host.remove_prefix(1);
    if (!host.empty() && host.back() == ']') host.remove_suffix(1);
    // No name is looked up here. Apart from localhost, a name gives false even if it would resolve
    // to a private address.
    if (iequals(host, "localhost")) return true;
    const std::string text(host);
    in_addr v4{};
    // inet_pton takes only the four-part dotted decimal form, as wanted here.
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // s_addr is in network byte order, so a[0] is the first written number on any machine.
        const auto a = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
               (a[0] == 192 && a[1] == 168) || (a[0] == 100 && (a[1] & 0xC0) == 64);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        const unsigned char* b = v6.s6_addr;
        // The lowest bit of the first byte is masked out, so addresses that begin with fc and with
        // fd both match.
        if ((b[0] & 0xFE) == 0xFC) return true;
        // Fifteen zero bytes and then a one: the loopback address ::1.
        return std::all_of(b, b + 15, [](unsigned char c) { return c == 0; }) && b[15] == 1;
    }
    return false;
}

std::optional<UrlShape> parse_url_shape(std::string_view text) {
    auto url = parse_url(trim(text));
    if (!url) return std::nullopt;
    UrlShape shape;
    shape.path = resolved_path(*url);
    shape.port = url->port ? url->port : default_port(url->scheme);
    shape.scheme = std::move(url->scheme);
    shape.host = std::move(url->host);
    // Only the presence of user info is passed on, not its text.
    shape.has_userinfo = !url->username.empty() || !url->password.empty();
    shape.has_query = url->query.has_value();
    shape.has_fragment = url->fragment.has_value();
    return shape;
}

// Text that does not parse, or that has no host, counts as not local, so the builder below then
// leaves its proxy mode alone.
bool url_host_is_local_network(std::string_view url) {
    auto parsed = parse_url(trim(url));
    if (!parsed || parsed->host.empty()) return false;
    return is_local_network_host(parsed->host);
}

// =================================================================== the proxy

std::expected<void, TextError> validate_network_proxy_url(std::optional<std::string_view> text) {
    // A missing or blank setting passes the check, and parse_network_proxy makes no proxy from it:
    // it is neither an error nor a proxy.
    if (!text) return {};
    const std::string_view trimmed = trim(*text);
    if (trimmed.empty()) return {};
    auto url = parse_url(trimmed);
    if (!url) {
        return std::unexpected(TextError{
            "网络代理地址不是有效 URL;请照代理软件显示的端口填,例如 http://127.0.0.1:7890"});
    }
    if (url->scheme != "http" && url->scheme != "https")
        return std::unexpected(TextError{"网络代理地址只支持 http:// 或 https:// 开头"});
    if (url->host.empty()) return std::unexpected(TextError{"网络代理地址缺少主机名"});
    if (!url->username.empty() || !url->password.empty())
        return std::unexpected(TextError{"网络代理地址不得包含用户名或密码"});
    if (url->query || url->fragment)
        return std::unexpected(TextError{"网络代理地址不得包含 query 或 fragment"});
    return {};
}

std::optional<NetworkProxy> parse_network_proxy(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim(*text);
    // Blank text needs its own test here, because the validation accepts it.
    if (trimmed.empty() || !validate_network_proxy_url(trimmed)) return std::nullopt;
    // libcurl takes the proxy as written; make sure its own parser accepts it.
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    const std::string proxy(trimmed);
    const CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy.c_str(), 0);
    // Released before the result is looked at, so both outcomes free the handle.
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) return std::nullopt;
    return NetworkProxy{proxy};
}

// Blank text gives false here although validate_network_proxy_url accepts it.
bool network_proxy_is_usable(std::optional<std::string_view> network_proxy_url) {
    return parse_network_proxy(network_proxy_url).has_value();
}

// =================================================================== errors

HttpErrorFlags HttpError::flags() const {
    // timeout and connect come from fields of their own and can be set beside the flag taken from
    // kind: a refused connection sets both connect and request. Redirect and Cancelled have no
    // flag.
    HttpErrorFlags f;
    f.timeout = timed_out;
    f.connect = connect_failed;
    f.status = kind == HttpErrorKind::Status;
    f.body = kind == HttpErrorKind::Body;
    f.decode = kind == HttpErrorKind::Decode;
    f.request = kind == HttpErrorKind::Request;
    f.builder = kind == HttpErrorKind::Builder;
    return f;
}

std::string status_with_reason(int status) {
    return fmt::format("{} {}", status, canonical_reason(status));
}

HttpErrorFlags http_error_flags(const HttpError& error) { return error.flags(); }

// Gives the top-level text; text() and chain() add the causes. Body and decode errors leave the
// URL out, and a cancellation returns its fixed text at once.
std::string HttpError::message() const {
    std::string head;
    bool with_url = true;
    switch (kind) {
        case HttpErrorKind::Builder: head = "builder error"; break;
        case HttpErrorKind::Request: head = "error sending request"; break;
        case HttpErrorKind::Redirect: head = "error following redirect"; break;
        case HttpErrorKind::Status: {
            const int code = status.value_or(0);
            head = fmt::format("HTTP status {} error ({} {})", code < 500 ? "client" : "server", code,
                               canonical_reason(code));
            break;
        }
        case HttpErrorKind::Body: head = "request or response body error"; with_url = false; break;
        case HttpErrorKind::Decode: head = "error decoding response body"; with_url = false; break;
        case HttpErrorKind::Cancelled: return "请求已取消";
    }
    if (with_url && !url.empty()) head += " for url (" + url + ")";
    return head;
}

std::string HttpError::text() const {
    std::string out = message();
    for (const auto& s : sources) out += ": " + s;
    if (io) out += ": " + io->text();
    return out;
}

// Lays the error out with the message and flags first, then the sources, then the system error.
// The message has to stay at index 0, because the classifier skips that link in its word search.
ErrorChain HttpError::chain() const {
    ErrorChain chain;
    chain.push_back(ErrorChainLink{message(), std::nullopt, flags()});
    for (const auto& s : sources) chain.push_back(ErrorChainLink{s, std::nullopt, std::nullopt});
    if (io) chain.push_back(ErrorChainLink{io->text(), io, std::nullopt});
    return chain;
}

// The order of the tests is the rule, as the first match wins. A timeout while connecting has both
// flags set and reads as "timeout"; a failed lookup, which is marked as a connect failure too,
// reads as "dns" because of its source text.
std::string_view classify_network_error_text(const ErrorChain& chain, const HttpErrorFlags& flags) {
    std::optional<IoErrorKind> io;
    for (const auto& link : chain) {
        if (link.io) {
            io = link.io->kind;
            break;
        }
    }
    const auto io_is = [&](std::initializer_list<IoErrorKind> kinds) {
        return io && std::find(kinds.begin(), kinds.end(), *io) != kinds.end();
    };
    if (flags.timeout || io_is({IoErrorKind::TimedOut})) return "timeout";

    // The top-level message is left out: it carries the URL, whose host or
    // path could contain any of the words below.
    std::string search;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        search += ascii_lower(chain[i].text);
        // The space keeps the end of one link and the start of the next from forming a word that
        // neither contains.
        search += ' ';
    }
    const auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(),
                           [&](std::string_view w) { return search.find(w) != std::string::npos; });
    };
    if (has({"timed out"})) return "timeout";
    if (has({"dns", "failed to lookup address", "nodename nor servname", "name or service not known"}))
        return "dns";
    if (has({"certificate", "tls", "ssl", "handshake"})) return "tls";
    if (has({"proxy", "tunnel"})) return "proxy";
    // Has to follow the word tests: a DNS, certificate or tunnel failure carries the connect flag
    // as well, and this branch would hide the narrower answer.
    if (flags.connect || io_is({IoErrorKind::ConnectionRefused, IoErrorKind::HostUnreachable,
                                IoErrorKind::NetworkUnreachable, IoErrorKind::NotConnected,
                                IoErrorKind::AddrNotAvailable, IoErrorKind::NetworkDown}))
        return "connect";
    if (has({"connection reset", "broken pipe", "connection closed"}) ||
        io_is({IoErrorKind::ConnectionReset, IoErrorKind::ConnectionAborted, IoErrorKind::BrokenPipe,
               IoErrorKind::UnexpectedEof}))
        return "connection_reset";
    if (flags.status) return "status";
    if (flags.body) return "body";
    if (flags.decode) return "decode";
    if (flags.request) return "request";
    if (flags.builder) return "builder";
    return "other";
}

std::string_view http_error_kind(const ErrorChain& chain) {
    HttpErrorFlags flags;
    // The first link with flags supplies them, which is link 0 in a chain made by
    // HttpError::chain. Without such a link the texts and system errors decide alone.
    for (const auto& link : chain) {
        if (link.http) {
            flags = *link.http;
            break;
        }
    }
    return classify_network_error_text(chain, flags);
}

std::string_view http_error_kind(const HttpError& error) { return http_error_kind(error.chain()); }

// Sums an error up in one line for diagnostics. The texts of the links are not copied into it, so
// a URL or host in them does not show; the chain is represented by its length.
std::string describe_http_error(const ErrorChain& chain, std::optional<std::chrono::nanoseconds> elapsed) {
    std::string io_kind = "none";
    std::string os = "none";
    for (const auto& link : chain) {
        if (!link.io) continue;
        io_kind.clear();
        for (char c : link.io->kind_name()) {
            // Keeping only letters and digits means that the value holds no blank to break up the
            // key=value form.
            if (std::isalnum(static_cast<unsigned char>(c))) io_kind.push_back(c);
        }
        if (link.io->os_code != 0) os = std::to_string(link.io->os_code);
        // Stops at the first link with a system error, the same one the classifier reads.
        break;
    }
    std::string line =
        fmt::format("kind={} io={} os={} chain={}", http_error_kind(chain), io_kind, os, chain.size());
    if (elapsed) {
        line += fmt::format(" elapsed_ms={}", std::chrono::duration_cast<milliseconds>(*elapsed).count());
    }
    return line;
}

std::string describe_http_error(const HttpError& error, std::optional<std::chrono::nanoseconds> elapsed) {
    return describe_http_error(error.chain(), elapsed);
}

// =================================================================== responses

std::optional<std::string> HttpResponse::header(std::string_view lower_case_name) const {
    // on_header stores names in lower case, so the lookup needs a lower-case name as well.
    auto it = headers.find(lower_case_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::expected<void, HttpError> error_for_status(const HttpResponse& response) {
    // A 3xx passes as no error; send returns one when it does not follow the redirect.
    if (response.status < 400 || response.status > 599) return {};
    HttpError e;
    e.kind = HttpErrorKind::Status;
    e.status = response.status;
    // Parsed again and written without user info, so that no password gets into the message. An
    // address that does not parse leaves the URL empty.
    auto url = parse_url(response.url);
    e.url = url ? serialize_url(*url, false) : std::string();
    return std::unexpected(std::move(e));
}

// =================================================================== builders

HttpClientBuilder& HttpClientBuilder::connect_timeout(milliseconds d) {
    options_.connect_timeout = d;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::timeout(milliseconds d) {
    options_.timeout = d;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::read_timeout(milliseconds d) {
    options_.read_timeout = d;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::user_agent(std::string ua) {
    options_.user_agent = std::move(ua);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::default_header(std::string name, std::string value) {
    // Calls add up, even for the same name. A request header of that name later displaces all of
    // them in send_on.
    options_.default_headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
HttpClientBuilder& HttpClientBuilder::redirect(RedirectPolicy policy) {
    options_.redirect = policy;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::max_response_bytes(std::uint64_t cap) {
    // A cap of 0 does not mean unlimited: on_body compares against it directly, so the first byte
    // of a body stops the transfer.
    options_.max_response_bytes = cap;
    return *this;
}
HttpClientBuilder& HttpClientBuilder::ca_file(std::string pem_path) {
    options_.ca_file = std::move(pem_path);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::resolve(std::string host, std::uint16_t port, std::string address) {
    // The "host:port:address" form is the one CURLOPT_RESOLVE takes.
    options_.resolve.push_back(fmt::format("{}:{}:{}", host, port, address));
    return *this;
}
HttpClientBuilder& HttpClientBuilder::ipv4_only() {
    options_.ipv4_only = true;
    return *this;
}

HttpClientBuilder& HttpClientBuilder::proxy(NetworkProxy proxy) {
    // Mode and URL change together, here and in no_proxy, so the later of the two calls wins.
    options_.proxy_mode = ProxyMode::Explicit;
    options_.proxy_url = std::move(proxy.url);
    return *this;
}
HttpClientBuilder& HttpClientBuilder::no_proxy() {
    options_.proxy_mode = ProxyMode::Off;
    options_.proxy_url.clear();
    return *this;
}

HttpClientBuilder http_client_builder_for_url(std::string_view url) {
    HttpClientBuilder builder;
    // The proxy choice is fixed in the builder, so a client made for a local URL also goes without
    // a proxy when it is used for another one.
    if (url_host_is_local_network(url)) builder.no_proxy();
    return builder;
}

HttpClientBuilder http_client_builder_with_proxy(std::optional<std::string_view> network_proxy_url) {
    HttpClientBuilder builder;
    builder.connect_timeout(std::chrono::seconds(5));
    // A blank or unusable setting is passed over without an error. A caller that wants to report a
    // bad one can ask validate_network_proxy_url.
    if (auto proxy = parse_network_proxy(network_proxy_url)) builder.proxy(std::move(*proxy));
    return builder;
}

namespace {

// Used for methods and header names, which go into the request as they stand. An empty one, or one
// with a blank, a colon or a line break, is refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// A CR or LF would let a value start a line of its own in the request, and a NUL would cut it
// short once it is passed to curl as a C string.
bool is_header_value(std::string_view s) {
    return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

HttpError builder_error(std::string source, std::string url = {}) {
    HttpError e;
    e.kind = HttpErrorKind::Builder;
    e.url = std::move(url);
    e.sources.push_back(std::move(source));
    return e;
}

std::optional<HttpError> check_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (!is_token(name)) return builder_error("invalid HTTP header name");
        if (!is_header_value(value)) return builder_error("failed to parse header value");
    }
    return std::nullopt;
}

}  // namespace

std::expected<HttpClient, HttpError> HttpClientBuilder::build() const {
    // The defaults are checked once here, so send_on has only the request's own headers left to
    // check before it merges the two.
    if (auto e = check_headers(options_.default_headers)) return std::unexpected(std::move(*e));
    if (!is_header_value(options_.user_agent)) return std::unexpected(builder_error("failed to parse header value"));
    if (options_.proxy_mode == ProxyMode::Explicit && options_.proxy_url.empty())
        return std::unexpected(builder_error("invalid proxy URL"));
    // The options are copied, so later calls on the builder do not change a client that is already
    // built.
    return HttpClient(std::make_shared<const HttpClientOptions>(options_));
}

// =================================================================== sending

namespace {

void ensure_curl_global() {
    static std::once_flag once;
    // Global initialisation has to come before other use of curl. With call_once, threads that
    // arrive together wait until the one call has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Lets a program pay for the initialisation at a moment it chooses, such as before it starts
// threads; otherwise the first send or kept connection does it.
void prepare_http_client_library() { ensure_curl_global(); }

namespace {

// What one exchange (one hop of a redirect chain) collects as it runs.
struct Hop {
    // on_progress reads this without a null check, so it must be set before the transfer starts.
    const CancelToken* cancel = nullptr;
    std::uint64_t cap = 0;
    std::optional<milliseconds> read_timeout;
    // Moved forward by headers, body data, upload reads, progress and the start of a request on a
    // connection. stall_expired measures from here.
    steady_clock::time_point last_activity = steady_clock::now();

    int status = 0;
    HttpHeaders headers;
    // True once the blank line after a final response head has arrived. transfer_error uses it to
    // tell a broken body from a broken request.
    bool headers_done = false;
    std::string body;
    // These three flags record why this side stopped a transfer. curl itself reports little more
    // than that a callback failed or aborted, so transfer_error looks at them before most curl
    // codes.
    bool too_large = false;
    bool cancelled = false;
    bool stalled = false;
    curl_off_t last_dl = 0, last_ul = 0;
    const std::function<void(std::string_view, const HttpHeaders&)>* on_chunk = nullptr;
    // When false, a 2xx body goes to on_chunk alone. The body of any other status is still stored,
    // so the caller can read what the server said.
    bool keep_body = true;
    std::uint64_t received = 0;
    const std::function<void(int, const HttpHeaders&)>* on_head = nullptr;
    HttpBodySource* upload = nullptr;
    std::uint64_t uploaded = 0;
    bool upload_failed = false;
    // On a kept connection: the attempts curl made (a second one when the
    // kept connection was found closed), the bytes written in the current
    // one, whether the request may be sent twice, and a second sending refused.
    bool on_kept = false;
    bool safe_to_resend = false;
    int attempts = 0;
    std::uint64_t written = 0;
    bool resend_refused = false;

    bool stall_expired(steady_clock::time_point now) const {
        // Measures silence, not the total time, so a slow transfer that keeps moving does not
        // expire. Without a read_timeout the answer is false.
        return read_timeout && now - last_activity > *read_timeout;
    }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t len = size * n;
    hop->last_activity = steady_clock::now();
    // Tested before anything is stored, so a piece that would cross the cap is dropped whole: with
    // a cap of 10 and 8 bytes received, a piece of 4 stops the transfer and the 8 remain.
    if (hop->received + len > hop->cap) {
        hop->too_large = true;
        return 0;  // stops the transfer; curl closes the connection
    }
    hop->received += len;
    // on_chunk gets only 2xx content, so a caller that parses a stream is not fed an error page or
    // the body of a redirect.
    const bool success = hop->status >= 200 && hop->status < 300;
    if (hop->keep_body || !success) hop->body.append(data, len);
    if (hop->on_chunk && *hop->on_chunk && success)
        (*hop->on_chunk)(std::string_view(data, len), hop->headers);
    return len;
}

std::size_t on_upload_read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    // Cannot drop below zero, because uploaded grows by got and a got above want is refused.
    const std::uint64_t left = hop->upload->length - hop->uploaded;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, left));
    // The declared length has been delivered; 0 tells curl that the body is complete.
    if (want == 0) return 0;
    const std::optional<std::size_t> got = hop->upload->read(buffer, want);
    // A source that ends before its declared length is as broken as one that fails.
    if (!got || *got == 0 || *got > want) {
        hop->upload_failed = true;
        return CURL_READFUNC_ABORT;
    }
    hop->uploaded += *got;
    hop->last_activity = steady_clock::now();
    return *got;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t len = size * n;
    hop->last_activity = steady_clock::now();
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new response (after 1xx, or the next hop): start afresh.
        hop->headers.clear();
        hop->headers_done = false;
        // Reads the three characters after the first blank, the 200 of "HTTP/1.1 200 OK". A
        // non-digit among them gives 0, which on_body does not count as success.
        const std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos && sp + 4 <= line.size()) {
            int code = 0;
            for (std::size_t i = sp + 1; i < sp + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') { code = 0; break; }
                code = code * 10 + (line[i] - '0');
            }
            hop->status = code;
        }
        return len;
    }
    const std::string_view content = trim_ows(line);
    if (content.empty()) {
        // An interim 1xx head ends in a blank line too, and the status test keeps it from being
        // reported. headers_done keeps a later blank line from calling on_head again.
        if (hop->status >= 200 && !hop->headers_done) {
            hop->headers_done = true;
            if (hop->on_head && *hop->on_head) (*hop->on_head)(hop->status, hop->headers);
        }
        return len;
    }
    // The first colon splits, so a value such as a URL may contain more of them. A line without a
    // name is skipped and the transfer goes on.
    const std::size_t colon = content.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    hop->headers.emplace(ascii_lower(content.substr(0, colon)), std::string(trim_ows(content.substr(colon + 1))));
    return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* hop = static_cast<Hop*>(user);
    // A non-zero return makes curl abort. Cancellation is tested first, so it wins over a stall
    // found in the same call.
    if (hop->cancel->is_cancelled()) {
        hop->cancelled = true;
        return 1;
    }
    const auto now = steady_clock::now();
    // curl also calls this when nothing has moved, so the call itself proves nothing; only changed
    // counters count as activity.
    if (dlnow != hop->last_dl || ulnow != hop->last_ul) {
        hop->last_dl = dlnow;
        hop->last_ul = ulnow;
        hop->last_activity = now;
    }
    if (hop->stall_expired(now)) {
        hop->stalled = true;
        return 1;
    }
    return 0;
}

// Called once the connection is up: the read limit counts from here.
// Called before the request goes out on a connection, once more when curl
// found a reused connection closed and sends again on a fresh one: that
// second sending is allowed once, and only when nothing of the request was
// written or the request is safe to send twice.
int on_connected(void* user, char*, char*, int, int) {
    auto* hop = static_cast<Hop*>(user);
    hop->last_activity = steady_clock::now();
    // The first call finds 0 and makes it 1. A second finds 1, makes it 2 and goes on if nothing
    // was written or the request may be repeated. A third makes it 3 and is refused.
    if (hop->on_kept && hop->attempts++ > 0) {
        if (hop->attempts > 2 || (hop->written > 0 && !hop->safe_to_resend)) {
            hop->resend_refused = true;
            return CURL_PREREQFUNC_ABORT;
        }
        hop->written = 0;
    }
    return CURL_PREREQFUNC_OK;
}

// Counts what was written to the connection (only set up on a kept one).
int on_debug(CURL*, curl_infotype type, char*, std::size_t size, void* user) {
    // Headers and body both count, since a server may act on a request that has reached it in
    // part. TLS records come under other types and are left out.
    if (type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) static_cast<Hop*>(user)->written += size;
    return 0;
}

// Owns a curl string list. curl_easy_setopt stores only the pointer, so the list has to live until
// the transfer is over.
struct CurlSlist {
    curl_slist* list = nullptr;
    ~CurlSlist() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // On failure the call returns null and the old list stays valid; assigning the null would
        // lose that list and leak it.
        if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    }
};

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The multi handle a thread's requests run on, kept between them: making
// one per request cost a socket pair and fresh caches every time. It keeps
// nothing from one request to the next: each transfer forbids connection
// reuse and address caching, and a client with pinned addresses, or a
// request sent while another is still running on the thread, gets a handle
// of its own.
struct ThreadMulti {
    std::unique_ptr<CURLM, MultiDeleter> handle;
    // Set while a lease holds the handle, so that a request sent from a callback of another one on
    // this thread does not use the same handle.
    bool busy = false;
};

}  // namespace

// The kept connection lives in a multi handle of its own, whose connection
// cache holds it between requests.
struct HttpKeptConnection::State {
    std::unique_ptr<CURLM, MultiDeleter> handle;
    // Held for the whole of a send. Another thread that finds it taken does not wait but uses a
    // different handle.
    std::mutex busy;
    // Atomic because reused() reads it without taking the mutex.
    std::atomic<std::uint64_t> reused{0};
};

HttpKeptConnection::HttpKeptConnection() : state_(std::make_unique<State>()) {
    ensure_curl_global();
    state_->handle.reset(curl_multi_init());
    // With room for a single connection, a new one to another host displaces the one that was
    // kept.
    if (state_->handle) curl_multi_setopt(state_->handle.get(), CURLMOPT_MAXCONNECTS, 1L);
}
HttpKeptConnection::~HttpKeptConnection() = default;
std::uint64_t HttpKeptConnection::reused() const { return state_->reused.load(); }

namespace {

// Lends a multi handle for one send: the thread's kept one if that is allowed and free, otherwise
// a new one that is destroyed with the lease. kept_ points into thread-local storage, so a lease
// must stay on the thread that made it.
class MultiLease {
public:
    explicit MultiLease(bool may_share) {
        thread_local ThreadMulti kept;
        if (may_share && !kept.busy) {
            if (!kept.handle) kept.handle.reset(curl_multi_init());
            if (kept.handle) {
                kept.busy = true;
                kept_ = &kept;
                return;
            }
        }
        // If this fails as well, get() returns null, and send_on checks for that.
        own_.reset(curl_multi_init());
    }
    ~MultiLease() {
        // Only the mark is cleared; the handle itself stays for the thread's next request.
        if (kept_) kept_->busy = false;
    }
    MultiLease(const MultiLease&) = delete;
    MultiLease& operator=(const MultiLease&) = delete;
    CURLM* get() const { return kept_ ? kept_->handle.get() : own_.get(); }
    bool shared() const { return kept_ != nullptr; }

private:
    ThreadMulti* kept_ = nullptr;
    std::unique_ptr<CURLM, MultiDeleter> own_;
};

// Names match whatever their case, so "Accept" in a request displaces a default "accept".
bool has_header(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

void remove_headers(std::vector<std::pair<std::string, std::string>>& headers,
                    std::initializer_list<std::string_view> names) {
    std::erase_if(headers, [&](const auto& h) {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return iequals(h.first, n); });
    });
}

// CURLE_PEER_FAILED_VERIFICATION is listed too, but transfer_error has already returned for it
// with a text of its own.
bool is_tls_code(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR: case CURLE_SSL_ENGINE_NOTFOUND: case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM: case CURLE_SSL_CIPHER: case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_USE_SSL_FAILED: case CURLE_SSL_ENGINE_INITFAILED: case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED: case CURLE_SSL_CRL_BADFILE: case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: case CURLE_SSL_INVALIDCERTSTATUS: case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// Turns a failed exchange into the error the callers and the diagnostics
// read. The texts below the top-level message are fixed per failure class:
// curl's own message names the host, which must not reach the classifier.
HttpError transfer_error(CURLcode code, CURL* easy, const Hop& hop, const std::string& shown_url,
                         std::uint64_t cap) {
    HttpError e;
    e.curl_code = static_cast<int>(code);
    e.url = shown_url;
    // A starting value that several branches below replace: with the head received the body is at
    // fault, before that the request.
    e.kind = hop.headers_done ? HttpErrorKind::Body : HttpErrorKind::Request;

    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    long connect_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    curl_off_t connect_time = 0, app_connect_time = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect_time);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &app_connect_time);
    char* scheme = nullptr;
    curl_easy_getinfo(easy, CURLINFO_SCHEME, &scheme);
    const bool tls = scheme != nullptr && iequals(scheme, "https");
    // curl sets the first time when TCP is up and the second when the TLS handshake is done. https
    // needs both, so a timeout during the handshake still counts as not connected.
    const bool connected = connect_time > 0 && (!tls || app_connect_time > 0);
    const auto os_error = [&]() -> std::optional<IoError> {
        if (os_errno == 0) return std::nullopt;
        return IoError::from_errno(static_cast<int>(os_errno));
    };
    // Replaces sources as a whole, so further detail has to be pushed after this call, as the two
    // DNS cases do.
    const auto connect_error = [&](std::string what) {
        e.kind = HttpErrorKind::Request;
        e.connect_failed = true;
        e.sources = {"client error (Connect)", std::move(what)};
    };

    if (hop.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        e.kind = HttpErrorKind::Body;
        e.too_large = true;
        e.sources = {fmt::format("响应内容过大：超过 {} 字节上限，已停止接收", cap)};
        return e;
    }
    if (hop.cancelled) {
        e.kind = HttpErrorKind::Cancelled;
        return e;
    }
    if (hop.resend_refused) {
        // The kept connection closed after the request was (partly) written:
        // the server may have it, so it is not sent again.
        e.kind = HttpErrorKind::Request;
        e.sources = {"connection closed before message completed"};
        return e;
    }
    if (hop.upload_failed) {
        e.kind = HttpErrorKind::Request;
        e.sources = {"failed to read the request body"};
        return e;
    }
    // A stall seen on this side and curl's own time limit are reported alike. If the connection
    // was not up yet, the connect flag is set too, and the classifier still answers "timeout"
    // because it tests that first.
    if (hop.stalled || code == CURLE_OPERATION_TIMEDOUT) {
        e.timed_out = true;
        if (!connected && !hop.headers_done) {
            connect_error("operation timed out");
        } else {
            e.sources = {"operation timed out"};
        }
        return e;
    }
    // The proxy's answer to CONNECT, or 0 if there was none. It has to be tested before the
    // switch, which would not read curl's code for a refused tunnel as a proxy fault.
    if (connect_code >= 300) {
        connect_error("unsuccessful tunnel");
        return e;
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            connect_error("dns error");
            e.sources.push_back("failed to lookup address information");
            return e;
        case CURLE_COULDNT_RESOLVE_PROXY:
            connect_error("dns error");
            e.sources.push_back("failed to lookup proxy address");
            return e;
        case CURLE_COULDNT_CONNECT:
            connect_error("tcp connect error");
            e.io = os_error();
            return e;
        case CURLE_PEER_FAILED_VERIFICATION:
            connect_error("invalid peer certificate");
            return e;
        case CURLE_PROXY:
            connect_error("proxy handshake failed");
            return e;
        // The server closed without sending anything. The classifier finds "connection closed" in
        // this text and answers "connection_reset".
        case CURLE_GOT_NOTHING:
            e.kind = HttpErrorKind::Request;
            e.sources = {"connection closed before message completed"};
            return e;
        case CURLE_PARTIAL_FILE:
            e.kind = HttpErrorKind::Body;
            e.sources = {"error reading a body from connection"};
            // This kind makes the classifier answer "connection_reset"; from the flags alone the
            // answer would be "body".
            e.io = IoError::custom(IoErrorKind::UnexpectedEof, "end of file before message length reached");
            return e;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            e.sources = {hop.headers_done ? "error reading a body from connection" : "connection error"};
            e.io = os_error();
            // Without a system error number, this text leads the classifier to the answer it gives
            // for a reset.
            if (!e.io) e.sources.push_back("connection closed before message completed");
            return e;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked: this is a reply without a status line
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            e.sources = {"invalid HTTP response"};
            return e;
        case CURLE_BAD_CONTENT_ENCODING:
            e.kind = HttpErrorKind::Decode;
            e.sources = {"invalid content encoding"};
            return e;
        case CURLE_URL_MALFORMAT:
            e.kind = HttpErrorKind::Builder;
            e.sources = {curl_easy_strerror(code)};
            return e;
        default:
            break;
    }
    if (is_tls_code(code)) {
        connect_error("tls handshake failed");
        return e;
    }
    e.sources = {curl_easy_strerror(code)};
    e.io = os_error();
    return e;
}

// For a deadline that has passed before a hop starts, when there is no transfer to read details
// from.
HttpError timeout_error(const std::string& shown_url) {
    HttpError e;
    e.kind = HttpErrorKind::Request;
    e.timed_out = true;
    e.url = shown_url;
    e.sources = {"operation timed out"};
    return e;
}

// The request as the next hop will send it. Redirects rewrite the method, URL, headers and body in
// this copy and leave the caller's HttpRequest as it was.
struct Exchange {
    std::string method;
    Url url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::shared_ptr<HttpBodySource> body_source;
};

struct HopResult {
    CURLcode code = CURLE_OK;
    std::string redirect_url;  // where a 3xx points, resolved by curl
    std::string effective_url;
};

// The cast drops fractions, and curl reads an overall timeout of 0 as no limit at all. A remaining
// 0.4 ms therefore has to become 1 and not 0.
milliseconds clamp_ms(steady_clock::duration d) {
    return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(d));
}

}  // namespace

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        const CancelToken& cancel) const {
    return send_on(request, cancel, nullptr);
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request, const CancelToken& cancel,
                                                        HttpKeptConnection& kept) const {
    return send_on(request, cancel, kept.state_.get());
}

std::expected<HttpResponse, HttpError> HttpClient::send_on(const HttpRequest& request, const CancelToken& cancel,
                                                           HttpKeptConnection::State* kept) const {
    ensure_curl_global();
    const HttpClientOptions& opt = *options_;

    auto parsed = parse_url(trim(request.url));
    // No URL goes into this error, since user info cannot be taken out of text that does not
    // parse.
    if (!parsed) return std::unexpected(builder_error(parsed.error()));
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return std::unexpected(builder_error("URL scheme is not allowed", serialize_url(*parsed, false)));
    if (!is_token(request.method)) return std::unexpected(builder_error("invalid HTTP method"));
    if (auto e = check_headers(request.headers)) return std::unexpected(std::move(*e));
    // A request cancelled beforehand never reaches the network.
    if (cancel.is_cancelled()) {
        HttpError e;
        e.kind = HttpErrorKind::Cancelled;
        return std::unexpected(std::move(e));
    }

    Exchange ex{request.method, std::move(*parsed), request.headers, request.body, request.body_source};
    // The request's own headers win over the client's defaults of the same name.
    for (const auto& h : opt.default_headers) {
        if (!has_header(request.headers, h.first)) ex.headers.push_back(h);
    }

    // The request's limit replaces the client's. The deadline is fixed once for the whole redirect
    // chain: with 10 s in all and 4 s spent on the first hop, the second gets 6 s.
    const std::optional<milliseconds> total = request.timeout ? request.timeout : opt.timeout;
    const auto start = steady_clock::now();
    const auto deadline = total ? start + *total : steady_clock::time_point::max();

    // A kept connection that is free and whose handle was made; otherwise
    // the thread's handle, where pinned addresses would stay in the address
    // cache, so a client with pinned addresses gets one of its own.
    std::unique_lock<std::mutex> kept_lock;
    // Does not wait for the lock: if another request is on the kept connection, this one goes on
    // with a handle from MultiLease.
    if (kept && kept->handle) kept_lock = std::unique_lock<std::mutex>(kept->busy, std::try_to_lock);
    const bool on_kept = kept_lock.owns_lock();
    std::optional<MultiLease> multi;
    if (!on_kept) multi.emplace(opt.resolve.empty());
    CURLM* m = on_kept ? kept->handle.get() : multi->get();
    if (m == nullptr) return std::unexpected(builder_error("failed to initialise the HTTP client"));
    // Declared after the multi handle so that it unregisters first: a cancel
    // wakes the poll below at once instead of at curl's next progress call.
    CancelRegistration wake;
    // curl_multi_wakeup may be called from another thread while this one polls, so it does not
    // matter where the cancel comes from.
    if (cancel.can_be_cancelled()) wake = cancel.on_cancel([m] { curl_multi_wakeup(m); });

    // One pass per hop. A pass ends by returning a response or an error, or it rewrites ex for the
    // next hop.
    for (int redirects = 0;; ++redirects) {
        // Errors and the response carry this form, without user info; only curl is given wire_url.
        const std::string shown_url = serialize_url(ex.url, false);
        const std::string wire_url = serialize_url(ex.url, true);
        const auto now = steady_clock::now();
        if (now >= deadline) return std::unexpected(timeout_error(shown_url));

        // A new easy handle for each hop, so that no body, method or header option carries over
        // from the one before.
        std::unique_ptr<CURL, EasyDeleter> easy_holder(curl_easy_init());
        if (!easy_holder) return std::unexpected(builder_error("failed to initialise the HTTP client"));
        CURL* easy = easy_holder.get();
        // curl holds raw pointers to this. They stay valid because the transfer is removed from m
        // before the pass ends.
        Hop hop;
        hop.cancel = &cancel;
        hop.cap = opt.max_response_bytes;
        hop.read_timeout = opt.read_timeout;
        hop.on_chunk = &request.on_body_chunk;
        hop.keep_body = request.keep_body;
        hop.on_head = &request.on_response_head;

        curl_easy_setopt(easy, CURLOPT_URL, wire_url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Keeps curl from using signals for its timeouts, which does not work in a program with
        // threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed below
        // Keeps a proxy's answer to CONNECT away from on_header, which would take it for the head
        // of the response.
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (multi && multi->shared()) {
            // Every request on its own connection and its own lookup, as on
            // a handle made for it alone.
            curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
            curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
        }
        // Small writes go out at once: a kept connection past its first
        // exchange would otherwise wait on the peer's delayed acknowledgement.
        curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
        if (on_kept) {
            hop.on_kept = true;
            // These methods ask for no change on the server, so sending them twice does no harm. A
            // streamed body rules it out, since part of it may have been read already.
            hop.safe_to_resend = !ex.body_source && (iequals(ex.method, "GET") || iequals(ex.method, "HEAD") ||
                                                     iequals(ex.method, "OPTIONS"));
            curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, on_debug);
            curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &hop);
            // curl calls the debug function only in verbose mode. on_debug replaces the default
            // one, so nothing is printed.
            curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
        }
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
        // curl makes no progress calls by default, and on_progress would then never run.
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
        curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, on_connected);
        curl_easy_setopt(easy, CURLOPT_PREREQDATA, &hop);
        // A declared length over the cap fails before any byte is read (a HEAD
        // answer declares the length of a body it does not send; 0 would mean
        // no limit to curl, and the body callback enforces the cap anyway).
        if (opt.max_response_bytes > 0 && !iequals(ex.method, "HEAD"))
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_response_bytes));
        if (deadline != steady_clock::time_point::max())
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(clamp_ms(deadline - now).count()));
        if (opt.connect_timeout)
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(clamp_ms(*opt.connect_timeout).count()));
        switch (opt.proxy_mode) {
            case ProxyMode::System: break;  // libcurl reads the proxy environment variables
            // An empty string is not the same as leaving the option unset: it makes curl ignore
            // the proxy environment variables.
            case ProxyMode::Off: curl_easy_setopt(easy, CURLOPT_PROXY, ""); break;
            case ProxyMode::Explicit:
                curl_easy_setopt(easy, CURLOPT_PROXY, opt.proxy_url.c_str());
                curl_easy_setopt(easy, CURLOPT_NOPROXY, "");  // the setting holds for every host
                break;
        }
        if (!opt.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, opt.user_agent.c_str());
        if (!opt.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opt.ca_file.c_str());
        CurlSlist resolve;
        for (const auto& entry : opt.resolve) resolve.add(entry);
        if (resolve.list) curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.list);
        if (opt.ipv4_only) curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);

        CurlSlist headers;
        for (const auto& [name, value] : ex.headers) {
            // "Name:" would remove the header; "Name;" sends it empty.
            headers.add(value.empty() ? name + ";" : name + ": " + value);
        }
        // For some uploads curl adds "Expect: 100-continue" and holds the body back for an answer.
        // A name with nothing after the colon takes that header out.
        if (!has_header(ex.headers, "expect")) headers.add("Expect:");

        // These three methods take the body branch even when the body is empty, so that they still
        // announce a length of 0.
        const bool send_body = !ex.body.empty() || iequals(ex.method, "POST") || iequals(ex.method, "PUT") ||
                               iequals(ex.method, "PATCH");
        if (ex.body_source && !iequals(ex.method, "HEAD") && !iequals(ex.method, "GET")) {
            hop.upload = ex.body_source.get();
            // In POST mode without POSTFIELDS curl pulls the body through on_upload_read.
            // CUSTOMREQUEST below changes just the method word and leaves this mechanism in place.
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_upload_read);
            curl_easy_setopt(easy, CURLOPT_READDATA, &hop);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body_source->length));
            if (ex.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
            if (!has_header(ex.headers, "content-type")) headers.add("Content-Type:");
        } else if (iequals(ex.method, "HEAD")) {
            // Sends HEAD and also keeps curl from waiting for the body whose length the answer may
            // declare.
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else if (send_body) {
            // curl does not copy these bytes, so ex.body must stay untouched until the transfer
            // has been removed.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, ex.body.data());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body.size()));
            if (ex.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
            // curl would label a raw body as a form.
            if (!has_header(ex.headers, "content-type")) headers.add("Content-Type:");
        } else if (ex.method != "GET") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, ex.method.c_str());
        }
        // Set after the branches above, since they may still add to the list.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

        // Run the exchange, waking for cancellation and the read limit.
        CURLcode code = CURLE_OK;
        curl_multi_add_handle(m, easy);
        for (;;) {
            int running = 0;
            const CURLMcode mc = curl_multi_perform(m, &running);
            bool done = false;
            int queued = 0;
            // The result is taken from the queue before mc is looked at, so a transfer that has
            // finished keeps its own result.
            while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                    code = msg->data.result;
                    done = true;
                }
            }
            if (done) break;
            if (mc != CURLM_OK) {
                // Each early exit has to set code. It still holds CURLE_OK here, and a broken
                // transfer would pass for a success.
                code = CURLE_FAILED_INIT;
                break;
            }
            // Checked here as well as in on_progress, because a wakeup from a cancel ends the poll
            // and leads straight back to this loop.
            if (cancel.is_cancelled()) {
                hop.cancelled = true;
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            const auto t = steady_clock::now();
            if (hop.stall_expired(t)) {
                hop.stalled = true;
                code = CURLE_ABORTED_BY_CALLBACK;
                break;
            }
            milliseconds wait(1000);
            if (hop.read_timeout) {
                // Wakes just after the read limit would run out: with a limit of 300 ms and 100 ms
                // since the last activity, the wait is 201 ms. The extra millisecond is there
                // because stall_expired asks for more than the limit.
                wait = std::min(wait, clamp_ms(hop.last_activity + *hop.read_timeout - t + milliseconds(1)));
            }
            curl_multi_poll(m, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        // Removing an unfinished transfer closes its connection.
        curl_multi_remove_handle(m, easy);

        // The transfer is removed, but easy_holder still owns the handle, so its details can be
        // read.
        if (code != CURLE_OK) return std::unexpected(transfer_error(code, easy, hop, shown_url, opt.max_response_bytes));
        if (on_kept) {
            // Counts the new connections this transfer opened, so 0 means that the kept one served
            // it.
            long connects = 0;
            curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
            if (connects == 0) kept->reused.fetch_add(1);
        }

        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        HopResult hr;
        // The strings curl returns belong to the easy handle, which goes away at the end of the
        // pass, so they are copied.
        if (char* r = nullptr; curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &r) == CURLE_OK && r) hr.redirect_url = r;
        if (char* u = nullptr; curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &u) == CURLE_OK && u) hr.effective_url = u;

        HttpResponse response;
        response.status = static_cast<int>(status);
        response.headers = std::move(hop.headers);
        response.body = std::move(hop.body);
        response.url = shown_url;

        // Other 3xx codes, such as 304, go back to the caller as they are.
        const bool is_redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect is also handed back when it names no target, when following is turned off, or
        // when the request came with a body source, which may already have been read.
        if (!is_redirect || hr.redirect_url.empty() || opt.redirect.mode == RedirectPolicy::Mode::None ||
            ex.body_source)
            return response;

        auto next = parse_url(hr.redirect_url);
        if (!next || (next->scheme != "http" && next->scheme != "https")) {
            HttpError e;
            e.kind = HttpErrorKind::Redirect;
            e.url = shown_url;
            e.sources = {next ? "URL scheme is not allowed" : next.error()};
            return std::unexpected(std::move(e));
        }
        const bool cross_origin = !same_origin(ex.url, *next);
        // Not an error in this mode: the caller receives the 3xx and can decide for itself.
        if (cross_origin && opt.redirect.mode == RedirectPolicy::Mode::SameOrigin) return response;
        // Counts the redirects already followed, so with a maximum of 5 the fifth is still
        // followed and the sixth fails.
        if (redirects >= opt.redirect.max) {
            HttpError e;
            e.kind = HttpErrorKind::Redirect;
            e.url = shown_url;
            e.sources = {"too many redirects"};
            return std::unexpected(std::move(e));
        }
        // 303 always, and 301/302 after a POST, continue as a GET without the body.
        if ((status == 303 && !iequals(ex.method, "HEAD")) ||
            ((status == 301 || status == 302) && iequals(ex.method, "POST"))) {
            ex.method = "GET";
            ex.body.clear();
            // These headers describe a body that is no longer sent. A 307 or 308 does not come
            // this way and repeats both method and body.
            remove_headers(ex.headers, {"content-type", "content-length", "content-encoding", "transfer-encoding"});
        }
        if (cross_origin) {
            // Credentials given for one origin must not reach another. They stay removed even if a
            // later hop leads back to the first one.
            remove_headers(ex.headers, {"authorization", "proxy-authorization", "cookie", "www-authenticate"});
        }
        ex.url = std::move(*next);
    }
}

std::optional<std::string> resolve_url_reference(std::string_view base, std::string_view reference) {
    if (!parse_url(trim(base))) return std::nullopt;
    CURLU* u = curl_url();
    if (u == nullptr) return std::nullopt;
    const std::string b(trim(base));
    const std::string r(reference);
    std::optional<std::string> out;
    if (curl_url_set(u, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* joined = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &joined, 0) == CURLUE_OK && joined) {
            out = std::string(joined);
            // curl allocated this string, so it has to go back through curl_free once it is
            // copied.
            curl_free(joined);
        }
    }
    curl_url_cleanup(u);
    // The result has to pass parse_url too, so a caller does not get a URL that send would fail to
    // parse.
    if (out && !parse_url(*out)) return std::nullopt;
    return out;
}

// Asks the system resolver and keeps its order. A failed lookup gives no value, which differs from
// an empty list, where the lookup worked but no IPv4 or IPv6 address came out as text.
std::optional<std::vector<std::string>> resolve_host_addresses(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result) != 0) return std::nullopt;
    std::vector<std::string> out;
    for (addrinfo* p = result; p; p = p->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        // Only picks the field to point at. For any other family the pointer goes unused, because
        // the family test below comes first.
        const void* addr = p->ai_family == AF_INET
                               ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr)
                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr);
        if ((p->ai_family == AF_INET || p->ai_family == AF_INET6) && inet_ntop(p->ai_family, addr, buf, sizeof buf))
            out.emplace_back(buf);
    }
    freeaddrinfo(result);
    return out;
}

}  // namespace qm::core

// =================================================================== whole URLs

namespace qm::core {

std::optional<std::uint16_t> WebUrl::effective_port() const {
    if (port) return port;
    return default_port(scheme);
}

std::string WebUrl::text() const {
    Url u;
    u.scheme = scheme;
    // WebUrl does not store this, so it is worked out again. serialize_url needs it for
    // backslashes in the path and for the single quote in a query.
    u.special = is_special_scheme(scheme);
    u.username = username;
    u.password = password;
    u.host = host;
    u.port = port;
    u.path = path;
    u.query = query;
    // User info is included here, so a password shows in the result.
    std::string out = serialize_url(u, true);
    // serialize_url leaves the fragment out, so it is added here just as it was written, without
    // encoding.
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<WebUrl> parse_web_url(std::string_view text) {
    auto url = parse_url(trim(text));
    if (!url) return std::nullopt;
    WebUrl w;
    w.path = resolved_path(*url);
    w.scheme = std::move(url->scheme);
    w.username = std::move(url->username);
    w.password = std::move(url->password);
    w.host = std::move(url->host);
    w.port = url->port;
    w.query = std::move(url->query);
    w.fragment = std::move(url->fragment);
    return w;
}

}  // namespace qm::core
