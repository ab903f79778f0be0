/*
 * Masks credentials, local paths and personal numbers in text by replacing each hit with a fixed
 * mark. Every public function except redact_identity_numbers makes the text valid UTF-8 before its
 * patterns or the path scanner run. The stages are chained, each working on the output of the one
 * before, so their order is part of the result: in the fullest chain PathScanner comes first, then
 * secret_tokens, then named_secrets, and personal_info last. redact_identity_numbers stands apart
 * and scans bytes without patterns. Matches are judged by shape alone, and the replacement
 * functions hold the exceptions that keep ordinary prose readable.
 */
#include "foundation/base/redaction.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::base {
namespace {

using core::Regex;
using core::RegexMatch;

// The patterns and the path scanner work on characters, so a text with
// invalid bytes is first made valid (each maximal invalid subpart becomes
// U+FFFD), as the log file must be UTF-8 anyway.
std::string to_valid_utf8(std::string_view s) {
    return core::is_valid_utf8(s) ? std::string(s) : core::to_valid_utf8_lossy(s);
}

// Valid UTF-8 decoded: one code point per character with its byte offset,
// plus a final offset equal to the size.
struct Decoded {
    std::vector<char32_t> cp;
    // One entry longer than cp, so off[i + 1] - off[i] is the byte length of character i even for
    // the last one. For "a密" the offsets are 0, 1 and 4.
    std::vector<size_t> off;
};

Decoded decode(std::string_view s) {
    Decoded d;
    d.cp.reserve(s.size());
    d.off.reserve(s.size() + 1);
    const core::Utf8Scalars chars(s);
    for (auto it = chars.begin(); it != chars.end(); ++it) {
        d.cp.push_back(it->scalar);
        d.off.push_back(it.offset());
    }
    d.off.push_back(s.size());
    return d;
}

// Bytes outside A to Z pass unchanged, so multi-byte UTF-8 characters survive lowering byte by
// byte.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// The patterns. Context characters around a sensitive part (the character
// before a key, the one after an access key, ...) are tested with
// look-arounds instead of being consumed, so two occurrences separated by a
// single character are both replaced.

const Regex& bearer_re() {
    // Group 1 is the scheme and group 2 the credential; replace_bearer relies on this numbering.
    return QM_REGEX(R"((?i)(?<![A-Za-z0-9_])(bearer|basic)\s+([^\s,;]+))", "bearer credential pattern");
}
// The look-behind keeps words such as "task-manager" intact, whose tail "sk-manager" would
// otherwise fit.
const Regex& prefixed_secret_re() {
    return QM_REGEX(
        R"((?i)(?<![A-Za-z0-9_])(?:sk[-_]|ghp_|github_pat_|xox[bp]-|AIza|qmk_)[A-Za-z0-9._-]{6,})",
        "prefixed secret pattern");
}
// Case matters here, unlike in the neighbouring patterns, and exactly 16 characters must follow
// the prefix; a longer run is not matched at all.
const Regex& access_key_re() {
    return QM_REGEX(R"((?<![A-Za-z0-9_])(?:AKIA|ASIA)[A-Z0-9]{16}(?![A-Za-z0-9_]))", "access key pattern");
}
const Regex& jwt_re() {
    return QM_REGEX(
        R"((?<![A-Za-z0-9_])eyJ[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}\.[A-Za-z0-9_-]{6,}(?![A-Za-z0-9_]))",
        "json web token pattern");
}
// Group 1 is the label with its quotes. The optional scheme is consumed with the value, because
// otherwise the match would end after "Bearer" and leave the credential itself in the text.
const Regex& named_secret_re() {
    return QM_REGEX(
        R"((?i)(["']?(?:authorization|cookie|api[_ -]?key|access[_ -]?token|refresh[_ -]?token|password|client[_ -]?secret|master[_ -]?key|x-api-key|token)["']?)\s*[:=]\s*(?:(?:bearer|basic)\s+)?[^\s,;&}]{4,})",
        "named secret pattern");
}
const Regex& hook_url_re() { return QM_REGEX(R"((?i)(/hook/)[A-Za-z0-9_-]{8,})", "hook url pattern"); }
// Takes the whole identifier around "secret", but only when a "-" or "_" and more text follow, so
// "secretary" is not touched while "my-secret-1234" is.
const Regex& secret_canary_re() {
    return QM_REGEX(
        R"((?i)(?<![A-Za-z0-9_.-])([A-Za-z0-9._-]*secret(?:[-_][A-Za-z0-9._-]+)+)(?![A-Za-z0-9_.-]))",
        "secret identifier pattern");
}
// Starting at "?" or "&" makes the parameter name match as a whole, so "?monkey=1" is not taken
// for "key". The value ends at the next "&" or "#": "?sign=ab&x=1" becomes "?sign=[REDACTED]&x=1".
const Regex& query_secret_re() {
    return QM_REGEX(
        R"((?i)([?&](?:token|key|secret|signature|x-amz-signature|app_secret|appsecret|appkey|app_key|access_key|accesskey|apikey|api_key|sig|sign|auth|password|code|jwt|credential|session|id_token)=)[^&#\s]+)",
        "query secret pattern");
}
// The m flag anchors at each line, and the rest of the line goes as a whole: cookie values contain
// semicolons and spaces, at which the other patterns stop.
const Regex& sensitive_header_re() {
    return QM_REGEX(R"((?im)^(\s*(?:proxy-authorization|set-cookie|x-auth-token)\s*:\s*).*$)",
                    "sensitive header pattern");
}
// 私钥 is the Chinese label of a private key, next to the English one.
const Regex& labelled_secret_re() {
    return QM_REGEX(R"((?i)(private[_ -]?key|私钥|凭据|密钥|令牌)\s*[:=：]\s*[^\s,;]+)", "labelled secret pattern");
}
// A begin marker without its end marker (a message cut short) takes the
// rest of the text: the key material must not survive the cut.
const Regex& private_key_block_re() {
    // The s flag lets the dot cross line breaks. The lazy part stops at the first end marker, so
    // text after a complete block is kept.
    return QM_REGEX(
        R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----(?:.*?-----END [A-Z0-9 ]*PRIVATE KEY-----|.*))",
        "private key block pattern");
}
// Only 4xx and 5xx codes directly after "HTTP" match; "HTTP/1.1 502" does not. Group 1 is the code
// that sanitize_log_message appends.
const Regex& http_status_re() { return QM_REGEX(R"((?i)\bHTTP\s*([45]\d{2})\b)", "http status pattern"); }
const Regex& identity_number_re() {
    return QM_REGEX(R"((?<![0-9])\d{17}[0-9Xx](?![0-9]))", "identity number pattern");
}
const Regex& mobile_number_re() { return QM_REGEX(R"((?<![0-9])1[3-9]\d{9}(?![0-9]))", "mobile number pattern"); }
// Between 16 and 19 digits, with at most one space or dash after each, so a number written in
// groups of four is found too.
const Regex& bank_card_re() {
    return QM_REGEX(R"((?<![0-9])(?:\d[ -]?){15,18}\d(?![0-9]))", "bank card pattern");
}

bool has_ascii_digit(std::string_view s) {
    for (char c : s) {
        if (c >= '0' && c <= '9') return true;
    }
    return false;
}

// A credential after "bearer"/"basic" is replaced only when it looks like a
// token, so prose such as "basic information" survives.
std::string replace_bearer(const RegexMatch& m) {
    const std::string_view scheme = m.str(1);
    const std::string_view cred = m.str(2);
    const std::string keep(m.str(0));
    // "Basic Authentication" is prose, yet its 14 letters with a capital would pass both the
    // length and the mixed-case test below.
    if (ascii_iequals(cred, "authentication")) return keep;
    for (char c : cred) {
        if (static_cast<unsigned char>(c) >= 0x80) return keep;
    }
    if (cred.size() < 12) return keep;
    bool lower = false, upper = false, symbol = false;
    for (char c : cred) {
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
        if (std::string_view("+-./=_~").find(c) != std::string_view::npos) symbol = true;
    }
    // "bearer abcdefghijkl1" has 13 characters and a digit, so it is masked. "basic understanding"
    // is long enough too, but lower-case letters alone are kept as prose.
    if (has_ascii_digit(cred) || (lower && upper) || symbol) {
        return std::string(scheme) + " " + std::string(kRedactedPlaceholder);
    }
    return keep;
}

std::string replace_secret_canary(const RegexMatch& m) {
    const std::string id = ascii_lowered(m.str(1));
    // Two ordinary phrases fit the pattern. The comparison covers the whole identifier, so
    // "trade-secret-clause-2" is still masked.
    if (id == "client-secret-rotation" || id == "trade-secret-clause") return std::string(m.str(0));
    return std::string(kRedactedPlaceholder);
}

std::string secret_tokens(std::string_view text) {
    std::string s = bearer_re().replace_all(text, replace_bearer);
    s = prefixed_secret_re().replace_all(s, "[REDACTED]");
    s = access_key_re().replace_all(s, "[REDACTED]");
    s = jwt_re().replace_all(s, "[REDACTED]");
    // The separator is rewritten as well: "password=abcd" becomes "password: [REDACTED]". Running
    // over masked text is harmless, since "token: [REDACTED]" is rewritten to itself.
    s = named_secret_re().replace_all(s, "$1: [REDACTED]");
    s = hook_url_re().replace_all(s, "$1[REDACTED]");
    s = secret_canary_re().replace_all(s, replace_secret_canary);
    return s;
}

std::string named_secrets(std::string_view text) {
    std::string s = query_secret_re().replace_all(text, "$1[REDACTED]");
    // Repeated from secret_tokens because redact_named_secrets runs this chain alone. After
    // secret_tokens it finds nothing new in a masked address, as "[" is outside the matched
    // characters.
    s = hook_url_re().replace_all(s, "$1[REDACTED]");
    s = sensitive_header_re().replace_all(s, "$1[REDACTED]");
    s = labelled_secret_re().replace_all(s, "$1: [REDACTED]");
    s = private_key_block_re().replace_all(s, "[REDACTED PRIVATE KEY]");
    return s;
}

// ---------------------------------------------------------------------------
// Local paths.

bool is_path_boundary(char32_t c) {
    switch (c) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case '"': case '\'': case '(': case ')': case ',': case ':': case ';':
        case '=': case '[': case ']': case '`': case '{': case '}':
            return true;
        default:
            return c >= 0x80;
    }
}

bool is_unicode_space(char32_t c) { return core::is_unicode_whitespace(c); }

bool is_scheme_char(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

char32_t lower32(char32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Compared with their case and the closing slash, so "/homework/x" is not taken for "/home/".
constexpr std::array<std::string_view, 11> kPathPrefixes = {
    "/Users/", "/home/", "/root/", "/opt/", "/etc/", "/Library/",
    "/mnt/",   "/Volumes/", "/private/", "/tmp/", "/var/"};

// One pass from left to right over character positions; d_ maps them back to bytes for copying.
// text_ is only a view, so the string handed in must outlive the scanner, which is why the callers
// keep the converted text in a variable.
class PathScanner {
public:
    explicit PathScanner(std::string_view text) : text_(text), d_(decode(text)) {}

    std::string run() {
        std::string out;
        out.reserve(text_.size());
        const size_t n = d_.cp.size();
        size_t word_start = 0;  // just after the last white space seen
        size_t i = 0;
        while (i < n) {
            if (is_candidate(i) && !inside_web_address(word_start, i) && path_begins(i)) {
                const char32_t before = i > 0 ? d_.cp[i - 1] : 0;
                // An unquoted path may contain spaces and has no recognisable end, so the mark
                // replaces everything up to the line break. A quoted one ends at the same quote
                // character, which is then copied: in `open "/home/a b" failed` the word "failed"
                // survives, without the quotes it would not.
                const bool quoted = before == '"' || before == '\'' || before == '`';
                out += kLocalPathPlaceholder;
                size_t j = i;
                while (j < n) {
                    const char32_t c = d_.cp[j];
                    if (c == '\n' || c == '\r' || (quoted && c == before)) break;
                    // White space inside the skipped part must still move word_start, or a later
                    // address test would look back into text that has already been replaced.
                    if (is_unicode_space(c)) word_start = j + 1;
                    ++j;
                }
                i = j;
                continue;
            }
            if (is_unicode_space(d_.cp[i])) word_start = i + 1;
            out.append(text_.substr(d_.off[i], d_.off[i + 1] - d_.off[i]));
            ++i;
        }
        return out;
    }

private:
    // The characters [from, from + lit.size()) equal `lit`, ASCII
    // case-insensitively when asked.
    bool matches_at(size_t from, std::string_view lit, bool ci) const {
        if (from + lit.size() > d_.cp.size()) return false;
        for (size_t k = 0; k < lit.size(); ++k) {
            char32_t c = d_.cp[from + k];
            char32_t l = static_cast<unsigned char>(lit[k]);
            if (ci) {
                c = lower32(c);
                l = lower32(l);
            }
            if (c != l) return false;
        }
        return true;
    }

    bool ends_with_file_prefix(size_t i) const {
        for (std::string_view p : {std::string_view("file://"), std::string_view("file://localhost")}) {
            if (i < p.size()) continue;
            const size_t k = i - p.size();
            if (matches_at(k, p, true) && (k == 0 || is_path_boundary(d_.cp[k - 1]))) return true;
        }
        return false;
    }

    bool is_candidate(size_t i) const {
        return i == 0 || is_path_boundary(d_.cp[i - 1]) || ends_with_file_prefix(i);
    }

    // True when position i lies in the address part of a web URL that
    // begins in the current word (its paths are the server's, not ours).
    bool inside_web_address(size_t word_start, size_t i) const {
        if (i < word_start + 3) return false;
        size_t sep = std::string_view::npos;
        // Searches backwards, so the last "://" before i counts. Starting at i - 3 keeps k + 2
        // below i, and testing before the decrement keeps the unsigned index from wrapping when
        // word_start is 0.
        for (size_t k = i - 3 + 1; k-- > word_start;) {
            if (d_.cp[k] == ':' && d_.cp[k + 1] == '/' && d_.cp[k + 2] == '/') {
                sep = k;
                break;
            }
        }
        if (sep == std::string_view::npos) return false;
        size_t s = sep;
        while (s > 0 && is_scheme_char(d_.cp[s - 1])) --s;
        if (s == sep) return false;
        const char32_t first = d_.cp[s];
        if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
        // A file address names something on this machine, so its path is not exempt.
        if (sep - s == 4 && matches_at(s, "file", true)) return false;
        // The exemption ends at the query or fragment: in an address ending in "?file=/home/a" the
        // part from "/home/" on is masked.
        for (size_t k = sep + 3; k < i; ++k) {
            if (d_.cp[k] == '?' || d_.cp[k] == '#') return false;
        }
        return true;
    }

    bool path_begins(size_t i) const {
        const size_t rest = d_.cp.size() - i;
        for (std::string_view p : kPathPrefixes) {
            if (matches_at(i, p, false)) return true;
        }
        if (rest >= 2) {
            const char32_t a = d_.cp[i], b = d_.cp[i + 1];
            if (a == '~' && b == '/') return true;
            if (a == '/' && b == '/' && (i == 0 || d_.cp[i - 1] != ':')) return true;
            if (a == '\\' && b == '\\') return true;
        }
        // Drive paths such as "C:/" or "C:\". The "s" in "https:/" would fit as well, but run()
        // never asks about it because the "p" before it is no boundary.
        if (rest >= 3 && d_.cp[i + 1] == ':' && (d_.cp[i + 2] == '/' || d_.cp[i + 2] == '\\')) return true;
        return false;
    }

    std::string_view text_;
    Decoded d_;
};

// The look-arounds reject longer digit runs, so a run of 19 digits passes the first two patterns
// and is caught only by the third.
std::string personal_info(std::string_view text) {
    std::string s = identity_number_re().replace_all(text, "[个人信息已隐藏]");
    s = mobile_number_re().replace_all(s, "[个人信息已隐藏]");
    s = bank_card_re().replace_all(s, "[个人信息已隐藏]");
    return s;
}

// Lines split at LF, each without a trailing CR, joined with LF again: CR LF
// becomes LF and one final line break disappears.
std::string normalise_line_breaks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Removes a single line break at most: "a\r\n\r\n" becomes "a\n", keeping the empty line,
    // while "a\r\n" becomes "a".
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (s.empty()) return out;
    size_t pos = 0;
    while (true) {
        const size_t nl = s.find('\n', pos);
        std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append(line);
        if (nl == std::string_view::npos) break;
        out += '\n';
        pos = nl + 1;
    }
    return out;
}

}  // namespace

std::string redact_secret_tokens(std::string_view text) { return secret_tokens(to_valid_utf8(text)); }

std::string redact_named_secrets(std::string_view text) { return named_secrets(to_valid_utf8(text)); }

std::string redact_secrets(std::string_view text) {
    return named_secrets(secret_tokens(to_valid_utf8(text)));
}

std::string redact_urls_and_paths(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    return PathScanner(valid).run();
}

// The path mark also swallows any secret later on the same line. Personal numbers come last
// because a mark placed inside a credential would break it up, and the token patterns would no
// longer recognise the rest.
std::string redact_secrets_and_personal_info(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    std::string s = PathScanner(valid).run();
    s = secret_tokens(s);
    s = named_secrets(s);
    return personal_info(s);
}

std::string redact_and_sanitize_error_text(std::string_view text, std::string_view known_secret) {
    // An empty secret would be found at every position without pos advancing, and the loop below
    // would not end.
    if (known_secret.empty()) return redact_secrets_and_personal_info(text);
    std::string s;
    s.reserve(text.size());
    size_t pos = 0;
    while (true) {
        // The exact bytes are searched in the untouched text, before UTF-8 repair or a pattern
        // could alter part of the secret and hide it from this search.
        const size_t hit = text.find(known_secret, pos);
        if (hit == std::string_view::npos) break;
        s.append(text.substr(pos, hit - pos));
        s += kRedactedPlaceholder;
        pos = hit + known_secret.size();
    }
    s.append(text.substr(pos));
    return redact_secrets_and_personal_info(s);
}

std::string sanitize_log_message(std::string_view text) {
    std::string lines = normalise_line_breaks(to_valid_utf8(text));
    // The limit counts characters, so the cut does not split one. It applies before masking, so
    // the marks and the status suffix can make the result longer than the limit.
    lines.resize(core::byte_offset_of_scalar(lines, kLogMessageMaxChars));
    std::string message = named_secrets(secret_tokens(lines));
    // The status is looked up in the text before masking, as masking may have removed it:
    // "x-auth-token: a HTTP 502" becomes "x-auth-token: [REDACTED] [HTTP 502]".
    if (auto m = http_status_re().find(lines)) {
        const std::string status = "HTTP " + std::string(m->str(1));
        if (ascii_lowered(message).find(ascii_lowered(status)) == std::string::npos) {
            message += " [";
            message += status;
            message += "]";
        }
    }
    return message;
}

namespace {
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// Tests shape only and computes no check digit: 18 characters, a restricted first one, a digit
// second, then digits or capitals other than I, O, S, V and Z.
bool credit_code_shape(std::string_view run) {
    if (run.size() != 18) return false;
    if (run[0] != '1' && run[0] != '5' && run[0] != '9' && run[0] != 'Y') return false;
    if (!is_ascii_digit(run[1])) return false;
    for (char c : run) {
        const bool upper = c >= 'A' && c <= 'Z' && c != 'I' && c != 'O' && c != 'S' && c != 'V' && c != 'Z';
        if (!is_ascii_digit(c) && !upper) return false;
    }
    return true;
}
}  // namespace

// The first pass judges whole runs of letters and digits, the second the digit runs that remain,
// including those attached to letters. The mark contains no digits, so the second pass leaves it
// alone; bytes of non-ASCII characters are copied unchanged.
std::string redact_identity_numbers(std::string_view text) {
    static constexpr std::string_view kMark = "<redacted-digits>";
    std::string first;
    for (size_t i = 0; i < text.size();) {
        if (!is_ascii_alnum(text[i])) {
            first += text[i++];
            continue;
        }
        size_t j = i;
        while (j < text.size() && is_ascii_alnum(text[j])) ++j;
        const std::string_view run = text.substr(i, j - i);
        if (credit_code_shape(run)) first += kMark;
        else first += run;
        i = j;
    }
    std::string out;
    for (size_t i = 0; i < first.size();) {
        if (!is_ascii_digit(first[i])) {
            out += first[i++];
            continue;
        }
        size_t j = i;
        while (j < first.size() && is_ascii_digit(first[j])) ++j;
        // Fourteen digits, the length of a compact timestamp, are kept. A number of 17 digits and
        // "X" that starts with 3 fails the shape test above and arrives here; its "X" is consumed
        // too, so no stray letter follows the mark.
        if (j - i >= 15) {
            out += kMark;
            if (j < first.size() && (first[j] == 'x' || first[j] == 'X')) ++j;
        } else {
            out.append(first, i, j - i);
        }
        i = j;
    }
    return out;
}


}  // namespace qm::base
