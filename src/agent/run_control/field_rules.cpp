// The rules every shown value of a tool call passes through: bounded texts,
// closed-alphabet codes, redaction of secrets, and public links.
#include <curl/curl.h>

#include <array>

#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"
#include "agent/run_control/field_internal.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {

namespace {

// Turns single JSON values, URLs and tool names into bounded text that can be shown, or into an
// empty result when a rule is not met. The JSON readers build on each other: json_text checks the
// type, display_text and trimmed_text bound the length, and the redacting variants mask that
// result and test again for blank. Links take a longer path: public_link_url parses with libcurl,
// splits the query into decoded pairs, masks values under secret names and encodes the pairs
// again. No state is kept between calls. Limits tested with size() count bytes, while those that
// go through prefix_scalars or count_scalars count Unicode scalars.
bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
        if (v == s) return true;
    return false;
}

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Owns one libcurl URL handle and frees it on scope exit. Keep it as a local and do not copy it,
// since two objects would then free the same handle. The allocation can fail, so callers test h
// before they use it.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        // An absent part is reported by libcurl as an error code, so it comes back as nullopt just
        // like a real failure. The returned buffer belongs to the caller and must go back through
        // curl_free, hence the copy first.
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '+') {
            // Both hex digits must be present and valid, otherwise the percent sign is kept
            // literally: "a%2Bb+c" gives "a+b c", while "50%" and "%zz" stay as they are.
            out += ' ';
        } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // UTF-8 repair waits until all bytes are joined, because one character may arrive as several
    // escapes, such as %C3%A9.
    return core::to_valid_utf8_lossy(out);
}

std::string form_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (is_ascii_alnum(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            // The high four bits come first, then the low four: '[' is 0x5B and becomes %5B. The
            // unsigned loop variable keeps bytes above 0x7F from giving a negative index.
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Splits at '&' before decoding, so an escaped %26 stays inside its value. Empty pieces are
// skipped and a name without '=' gets an empty value: "a=1&&b" gives (a, 1) and (b, empty).
// Repeated names and their order are kept.
std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t start = 0;
    // The bound is inclusive, and the last piece sets start to size + 1, which ends the loop.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        std::string_view piece = query.substr(start, end - start);
        if (!piece.empty()) {
            size_t eq = piece.find('=');
            // Only the first '=' separates, so "a=b=c" has the value "b=c".
            std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            pairs.emplace_back(form_decode(name), form_decode(value));
        }
        start = end + 1;
    }
    return pairs;
}

// Compares the name without case, '-' or '_', so "Access_Token" matches as "accesstoken". The list
// needs a full match, which leaves "keyword" alone, but a name that ends in "signature" also
// counts, as "X-Amz-Signature" does.
bool is_secret_query_key(std::string_view key) {
    std::string norm;
    for (char c : key) {
        if (c == '-' || c == '_') continue;
        norm += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (one_of(norm, {"key", "sig", "auth", "token", "apikey", "password", "signature", "accesstoken",
                      "authorization", "xamzcredential", "xgoogcredential"})) {
        return true;
    }
    constexpr std::string_view tail = "signature";
    return core::count_scalars(norm) >= 9 && norm.size() >= tail.size() &&
           norm.compare(norm.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_cloud_browser_tool(std::string_view tool) {
    return tool == "cloud_browser_session" || tool == "cloud_browser_quick_action";
}

}  // namespace

const Json* member(const Json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// A JSON integer may be held as signed or unsigned, depending on how it was parsed or built, so
// both forms are handled. Floating-point numbers give nullopt even when whole, such as 3.0.
std::optional<int64_t> non_negative_integer(const Json* value) {
    if (!value) return std::nullopt;
    // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
    // reading a large one as int64_t would wrap to a negative number.
    if (value->is_number_unsigned()) {
        uint64_t v = value->get<uint64_t>();
        if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    if (value->is_number_integer()) {
        int64_t v = value->get<int64_t>();
        if (v < 0) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<int64_t> positive_integer(const Json* value) {
    auto v = non_negative_integer(value);
    if (!v || *v < 1) return std::nullopt;
    return v;
}

std::optional<std::string> integer_or_text(const Json* value) {
    if (!value) return std::nullopt;
    // Read as uint64_t rather than through non_negative_integer, which would refuse values above
    // INT64_MAX.
    if (value->is_number_unsigned()) return std::to_string(value->get<uint64_t>());
    if (value->is_number_integer()) {
        int64_t v = value->get<int64_t>();
        if (v < 0) return std::nullopt;
        return std::to_string(v);
    }
    return display_text(value);
}

// The pointer refers to the string inside the JSON value, so it is valid only while that value
// lives unchanged.
const std::string* json_text(const Json* value) {
    if (!value || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

std::optional<std::string> display_text(const Json* value) {
    const std::string* s = json_text(value);
    if (!s) return std::nullopt;
    // The cut to 240 characters comes before the blank test, so text whose first 240 characters
    // are all spaces counts as blank. Leading spaces are otherwise kept, unlike in trimmed_text.
    std::string prefix(core::prefix_scalars(*s, 240));
    if (core::is_blank(prefix)) return std::nullopt;
    return core::to_valid_utf8_lossy(prefix);
}

std::optional<std::string> trimmed_text(std::string_view text, size_t max_chars) {
    // Trimming comes before the cut, so outer whitespace does not use up max_chars.
    std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::nullopt;
    return std::string(core::prefix_scalars(t, max_chars));
}

std::optional<std::string> trimmed_text(const Json* value, size_t max_chars) {
    const std::string* s = json_text(value);
    if (!s) return std::nullopt;
    return trimmed_text(*s, max_chars);
}

std::optional<std::string> redacted_text(const Json* value, size_t max_chars) {
    auto t = trimmed_text(value, max_chars);
    if (!t) return std::nullopt;
    std::string r = base::redact_secrets(*t);
    // Masking can change the text, so blankness is tested again on the result. The limit was
    // applied to the text before masking.
    if (core::is_blank(r)) return std::nullopt;
    return r;
}

std::optional<std::string> redacted_display_text(const Json* value) {
    auto t = display_text(value);
    if (!t) return std::nullopt;
    std::string r = base::redact_secrets_and_personal_info(*t);
    if (core::is_blank(r)) return std::nullopt;
    return r;
}

std::optional<std::string> display_code(const Json* value) {
    const std::string* s = json_text(value);
    // Anything outside the alphabet refuses the whole value; nothing is lowercased or shortened,
    // so "Done" gives nullopt.
    if (!s || s->empty() || s->size() > 32) return std::nullopt;
    for (char c : *s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    return *s;
}

std::optional<std::string> display_code_in(const Json* value, std::initializer_list<std::string_view> allowed) {
    auto code = display_code(value);
    if (!code || !one_of(*code, allowed)) return std::nullopt;
    return code;
}

std::optional<std::string> legal_data_source_code(const Json* value) {
    return display_code_in(value, {"yuandian", "qcc"});
}

bool display_slug(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!(is_ascii_alnum(c) || c == '-')) return false;
    return true;
}

bool within_char_limit(std::string_view text, size_t max_chars) {
    return !core::is_blank(text) && core::count_scalars(text) <= max_chars;
}

bool safe_relative_path(std::string_view text, size_t max_chars) {
    // This check must stay first: front() below needs a non-empty text.
    if (!within_char_limit(text, max_chars)) return false;
    if (text.front() == '/' || text.front() == '\\') return false;
    if (text.find('\\') != std::string_view::npos) return false;  // covers ":\" too
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        // Whole segments are compared, so "a/../b" is refused while "a/..b" and "a..b" pass. The
        // inclusive loop bound makes a final ".." segment count too.
        if (text.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool public_http_url(std::string_view text) {
    if (text.size() > 2048) return false;
    if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
    // An '@' is refused anywhere in the text, even in a path or query, which rules out user names
    // and passwords without parsing the URL.
    if (text.find('@') != std::string_view::npos) return false;
    return within_char_limit(text, 2048);
}

std::string redact_url_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [key, value] : pairs) {
        // Every written pair contains at least '=', so an empty output means that no pair came
        // before, even when a name and value are both empty.
        if (!out.empty()) out += '&';
        out += form_encode(key);
        out += '=';
        out += form_encode(is_secret_query_key(key) ? std::string_view("[REDACTED]") : std::string_view(value));
    }
    return out;
}

std::optional<std::string> public_link_url(std::string_view tool, const Json* value) {
    const std::string* text = json_text(value);
    // c_str() ends at the first NUL, so text with one inside is refused here rather than parsed in
    // part.
    if (!text || text->size() > 2048 || text->find('\0') != std::string::npos) return std::nullopt;
    CurlUrl url;
    if (!url.h || curl_url_set(url.h, CURLUPART_URL, text->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = url.get(CURLUPART_SCHEME);
    // The parse flag accepts schemes that libcurl does not support, so this test is what limits
    // links to http and https.
    if (!scheme || (*scheme != "http" && *scheme != "https")) return std::nullopt;
    if (auto user = url.get(CURLUPART_USER); user && !user->empty()) return std::nullopt;
    if (url.get(CURLUPART_PASSWORD)) return std::nullopt;
    curl_url_set(url.h, CURLUPART_FRAGMENT, nullptr, 0);
    // The query is written by our form encoder and appended as it stands:
    // the URL library would change the case of its percent-escapes.
    std::string query_text;
    if (auto query = url.get(CURLUPART_QUERY)) {
        auto pairs = form_pairs(*query);
        // The query is read still escaped, and form_pairs decodes it after splitting. For example,
        // "token=abc&q=a%20b" becomes "token=%5BREDACTED%5D&q=a+b". A query without pairs, such as
        // "&", is kept unchanged.
        query_text = pairs.empty() ? *query : redact_url_query(pairs);
    }
    // The query must be cleared before the URL is read back, or it would appear unmasked ahead of
    // the appended one.
    curl_url_set(url.h, CURLUPART_QUERY, nullptr, 0);
    auto serialised = url.get(CURLUPART_URL);
    if (!serialised) return std::nullopt;
    // For the cloud browser tools the query is dropped altogether, not just masked.
    if (!query_text.empty() && !is_cloud_browser_tool(tool)) *serialised += "?" + query_text;
    return serialised;
}

std::string tool_display_name(std::string_view tool) {
    // An unsuitable name is replaced as a whole instead of being cleaned, so two different bad
    // names look the same.
    if (tool.empty() || tool.size() > 80) return "unknown_tool";
    for (char c : tool)
        if (!(is_ascii_alnum(c) || c == '_' || c == '-' || c == '.')) return "unknown_tool";
    return std::string(tool);
}

bool is_law_tool(std::string_view tool) {
    return one_of(tool, {"law_db_get_article", "law_db_search", "law_db_verify", "law_db_get_articles",
                         "law_semantic_search"});
}

bool is_document_write_tool(std::string_view tool) {
    return one_of(tool, {"save_artifact", "edit_artifact", "write_workspace_file", "create_workspace_file",
                         "save_execution_report_correction"});
}

bool is_document_read_tool(std::string_view tool) { return one_of(tool, {"find_in_document", "read_case_doc"}); }

bool is_cloud_browser(std::string_view tool) { return is_cloud_browser_tool(tool); }

// Text without a scheme fails, because no flag lets libcurl guess or supply one. Unlike
// public_link_url, any well-formed scheme is accepted.
bool parses_as_absolute_url(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    CurlUrl url;
    // A string_view need not end in NUL, which the C call requires.
    std::string copy(text);
    return url.h && curl_url_set(url.h, CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
}

std::string failure_display_text(std::string_view text) {
    static constexpr std::string_view fallback = "AI 运行失败，Runtime 未返回可展示原因";
    std::string_view prefix = core::prefix_scalars(text, 500);
    if (core::is_blank(prefix)) return std::string(fallback);
    std::string shown = base::sanitize_log_message(core::to_valid_utf8_lossy(prefix));
    // Cleaning may leave nothing to show, so the fallback is tested a second time.
    if (core::is_blank(shown)) return std::string(fallback);
    return shown;
}

}  // namespace qm::run_control
