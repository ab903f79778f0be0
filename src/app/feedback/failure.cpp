/*
 * Reduces failure texts and JSON error bodies to the few fields that may be shown or logged. JSON
 * goes through sanitize_failure_payload, and a single value takes the same route wrapped in a
 * one-key object, so both obey one set of rules. Free text is split into key=value tokens and
 * searched for an HTTP status; the summary falls back to a pattern table when no usable code token
 * exists. The log summary has its own key list and character rule. No function keeps state between
 * calls.
 */
#include "app/feedback/failure.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "foundation/base/redaction.h"
#include "foundation/core/utf8.h"

namespace qm::feedback {

using core::Json;

namespace {

// The only keys whose values can survive sanitize_failure_payload. Keep the array size equal to
// the number of entries: a larger one would add empty views and make an empty key reportable.
constexpr std::array<std::string_view, 10> kReportableKeys = {
    "code", "count", "stack", "status", "module", "version", "category", "retryable", "timestamp", "duration_ms",
};

bool reportable_key(std::string_view key) {
    return std::find(kReportableKeys.begin(), kReportableKeys.end(), key) != kReportableKeys.end();
}

// The cast matters because std::isalnum is undefined for a negative char. In the default C locale
// the bytes of 中文 are not alphanumeric and fail here.
bool plain_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) != 0 || c == '.' || c == '_' || c == ':' || c == '-' || c == '/' || c == ' ';
}

// Keeps the trimmed text or replaces it whole; a value is not shortened or partly masked. The
// limit counts bytes, so 96 pass and 97 do not.
Json sanitize_text_value(const std::string& raw) {
    const std::string t(core::trim_unicode_whitespace(raw));
    const Json redacted = std::string(base::kRedactedPlaceholder);
    if (t.empty() || t.size() > 96) return redacted;
    // Leading path forms need their own tests since plain_char accepts slash and colon: /tmp/x or
    // C:/data would otherwise pass, while a slash further in, as in a/b, is allowed.
    if (t.starts_with("/") || t.starts_with("~/") || t.starts_with("\\\\")) return redacted;
    if (t.size() >= 3 && t[1] == ':' && (t[2] == '/' || t[2] == '\\')) return redacted;
    if (!std::all_of(t.begin(), t.end(), plain_char)) return redacted;
    if (base::redact_secret_tokens(t) != t) return redacted;
    return t;
}

bool ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// Pieces are views into `text`, whose storage must outlive them. `start` is the first byte of the
// open piece, with npos meaning that none is open.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        // A decode step of length 0 still advances by one byte; without this the loop would not
        // end.
        const std::size_t len = step.length == 0 ? 1 : step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += len;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// Keys outside the list stay in the copy with a placeholder value. An input that is no object
// turns into the placeholder string, which callers detect with is_object().
Json sanitize_failure_payload(const Json& value) {
    if (!value.is_object()) return std::string(base::kRedactedPlaceholder);
    Json out = Json::object();
    for (const auto& [key, v] : value.items()) {
        if (!reportable_key(key)) {
            out[key] = std::string(base::kRedactedPlaceholder);
        } else if (v.is_null() || v.is_boolean() || v.is_number()) {
            out[key] = v;
        } else if (v.is_array()) {
            if (key == "stack") {
                Json frames = Json::array();
                // Only the number of frames is reported, capped at 20: 35 entries give 20 markers,
                // 3 give 3.
                for (std::size_t i = 0; i < std::min<std::size_t>(20, v.size()); ++i) frames.push_back("[redacted-frame]");
                out[key] = std::move(frames);
            } else {
                out[key] = std::string(base::kRedactedPlaceholder);
            }
        } else if (v.is_string()) {
            out[key] = key == "stack" ? Json("[redacted-frame]") : sanitize_text_value(v.get<std::string>());
        } else {
            out[key] = std::string(base::kRedactedPlaceholder);
        }
    }
    return out;
}

std::string sanitize_reported_value(std::string_view key, std::string_view value) {
    Json in = Json::object();
    in[std::string(key)] = std::string(value);
    const Json out = sanitize_failure_payload(in);
    if (out.is_object()) {
        const auto it = out.find(std::string(key));
        if (it != out.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(base::kRedactedPlaceholder);
}

std::string format_feedback_response_failure(std::string_view context, std::uint16_t status, std::string_view body) {
    // The reportable keys without "stack", whose text is a mere marker. Output follows this order,
    // not that of the body.
    static constexpr std::array<std::string_view, 9> kOrder = {
        "category", "code", "status", "retryable", "count", "duration_ms", "timestamp", "module", "version",
    };
    std::vector<std::string> fields;
    // Exceptions are off, so an empty or malformed body comes back as discarded and ends in "
    // body=redacted".
    const Json parsed = Json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
        const Json safe = sanitize_failure_payload(parsed);
        if (safe.is_object()) {
            for (auto key : kOrder) {
                const auto it = safe.find(std::string(key));
                if (it == safe.end()) continue;
                if (it->is_string()) {
                    const auto s = it->get<std::string>();
                    // A redacted field is dropped together with its name. Null values match none
                    // of the three branches and are dropped too.
                    if (s != base::kRedactedPlaceholder) fields.push_back(fmt::format("{}={}", key, s));
                } else if (it->is_boolean()) {
                    fields.push_back(fmt::format("{}={}", key, it->get<bool>() ? "true" : "false"));
                } else if (it->is_number()) {
                    fields.push_back(fmt::format("{}={}", key, it->dump()));
                }
            }
        }
    }
    std::string details;
    if (fields.empty()) {
        details = " body=redacted";
    } else {
        for (const auto& f : fields) details += " " + f;
    }
    return fmt::format("{}:Supabase HTTP {}{}", context, status, details);
}

std::optional<std::uint16_t> extract_http_status(std::string_view text) {
    // Every character that is not an ASCII letter or digit separates.
    std::vector<std::string_view> pieces;
    // Empty pieces count: "HTTP  500" with two spaces splits into HTTP, an empty piece and 500, so
    // no status is found. Running `i` up to size() closes the last piece, and the size test comes
    // first so that text[i] stays in bounds.
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || !ascii_alnum(text[i])) {
            pieces.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (!ascii_iequals(pieces[i], "http")) continue;
        const auto n = pieces[i + 1];
        if (n.empty() || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        unsigned long v = 0;
        bool too_big = false;
        for (char c : n) {
            v = v * 10 + static_cast<unsigned long>(c - '0');
            // Stops before a long run of digits can overflow `v`, which is at most 655359 here.
            if (v > 65535) {
                too_big = true;
                break;
            }
        }
        if (too_big) continue;
        // A number out of range does not end the search: "HTTP 99 then HTTP 500" gives 500.
        if (v >= 100 && v <= 599) return static_cast<std::uint16_t>(v);
    }
    return std::nullopt;
}

std::optional<std::string> find_reported_field(std::string_view text, std::string_view key,
                                               std::initializer_list<std::string_view> aliases) {
    static constexpr std::string_view kTrim = "\"'(),;[]`";
    // Token order in the text decides, not alias order. "(code=timeout)," is trimmed to
    // code=timeout, but in "失败:code=x" the prefix stays part of the name, which then does not
    // match "code".
    for (auto token : split_unicode_whitespace(text)) {
        while (!token.empty() && kTrim.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
        while (!token.empty() && kTrim.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
        const auto eq = token.find('=');
        if (eq == std::string_view::npos) continue;
        const auto name = token.substr(0, eq);
        if (std::none_of(aliases.begin(), aliases.end(), [&](std::string_view a) { return ascii_iequals(a, name); }))
            continue;
        // `key` picks the sanitising rule: reason_code is not reportable itself, so its value is
        // checked as code. An unusable value is passed over, so "code=中文 code=x1" gives x1.
        auto value = sanitize_reported_value(key, token.substr(eq + 1));
        if (value == base::kRedactedPlaceholder) continue;
        return value;
    }
    return std::nullopt;
}

std::string feedback_failure_summary(std::string_view text) {
    std::vector<std::string> parts;
    if (auto status = extract_http_status(text)) parts.push_back(fmt::format("HTTP {}", *status));
    auto code = find_reported_field(text, "code", {"reason_code", "code"});
    if (!code) {
        struct Row {
            std::initializer_list<std::string_view> patterns;
            std::string_view code;
        };
        // The first matching row wins, so "解析 timeout" becomes invalid_response and not timeout.
        // The top row catches a reason_code= that find_reported_field could not use. Patterns are
        // sought in lowered text and must be written in lower case.
        static const Row kRows[] = {
            {{"reason_code="}, "reported_failure"},
            {{"invalid json", "不是有效 json", "decode", "parse", "解析"}, "invalid_response"},
            {{"timeout", "timed out"}, "timeout"},
            {{"rate limit", "429"}, "rate_limit"},
            {{"unauthorized", "forbidden", "401", "403"}, "authorization"},
            {{"dns", "resolve"}, "dns"},
            {{"tls", "certificate"}, "tls"},
            {{"permission", "read-only", "无权限"}, "permission"},
            {{"not found", "不存在"}, "not_found"},
            {{"cancel", "取消"}, "cancelled"},
        };
        const std::string lower = core::ascii_lower(text);
        for (const auto& row : kRows) {
            if (std::any_of(row.patterns.begin(), row.patterns.end(),
                            [&](std::string_view p) { return lower.find(p) != std::string::npos; })) {
                code = std::string(row.code);
                break;
            }
        }
        if (!code) code = "runtime_failure";
    }
    parts.push_back("code=" + *code);
    // The line feed belongs to the part, and the join below still puts a space before it, as in
    // "code=timeout \nretryable=true".
    if (auto retryable = find_reported_field(text, "retryable", {"retryable"})) parts.push_back("\nretryable=" + *retryable);
    std::string out = "反馈操作失败:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += ' ';
        out += parts[i];
    }
    return out;
}

std::string feedback_failure_log_summary(std::string_view text) {
    static constexpr std::array<std::string_view, 8> kKeys = {"code", "retryable", "count", "kind",
                                                              "io",   "os",        "chain", "elapsed_ms"};
    std::vector<std::pair<std::string, std::string>> items;
    if (auto status = extract_http_status(text)) items.emplace_back("http", std::to_string(*status));
    for (auto piece : split_unicode_whitespace(text)) {
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = piece.substr(0, eq);
        const auto value = piece.substr(eq + 1);
        // The key is what follows the last ASCII or full-width colon.
        const auto ascii = key.rfind(':');
        const auto wide = key.rfind("：");
        // `cut` is the offset just after the later of the two colons; the full-width one takes 3
        // bytes in UTF-8. For "a:b：code" the ASCII cut is 2 and the wide one 6, so the key is
        // code.
        std::size_t cut = std::string_view::npos;
        if (ascii != std::string_view::npos) cut = ascii + 1;
        if (wide != std::string_view::npos && (cut == std::string_view::npos || wide + 3 > cut)) cut = wide + 3;
        if (cut != std::string_view::npos) key = key.substr(cut);
        // The first accepted value of a key wins. A rejected value is not stored, so a later pair
        // can still supply it.
        if (std::any_of(items.begin(), items.end(), [&](const auto& it) { return it.first == key; })) continue;
        if (std::find(kKeys.begin(), kKeys.end(), key) == kKeys.end()) continue;
        if (value.empty() || value.size() > 64) continue;
        if (!std::all_of(value.begin(), value.end(),
                         [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }))
            continue;
        items.emplace_back(std::string(key), std::string(value));
    }
    if (items.empty()) return "reason=unclassified";
    std::string out;
    for (const auto& [k, v] : items) {
        if (!out.empty()) out += ' ';
        out += k + "=" + v;
    }
    return out;
}

}  // namespace qm::feedback
