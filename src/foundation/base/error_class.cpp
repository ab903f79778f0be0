#include "foundation/base/error_class.h"

#include <string>

#include "foundation/base/diagnostic_log.h"

namespace qm::base {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_ascii_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// `needle` is lower-case ASCII; the text is compared ASCII case-insensitively,
// which is the same as searching the lower-cased text.
bool matches_at(std::string_view text, size_t at, std::string_view needle) {
    if (at + needle.size() > text.size()) return false;
    for (size_t k = 0; k < needle.size(); ++k) {
        if (lower(text[at + k]) != needle[k]) return false;
    }
    return true;
}

bool contains(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
        if (matches_at(text, at, needle)) return true;
    }
    return false;
}

// A status code counts only as a token of its own: not inside 14290 or e429x.
bool contains_code(std::string_view text, std::string_view code) {
    for (size_t at = 0; at + code.size() <= text.size(); ++at) {
        if (text.compare(at, code.size(), code) != 0) continue;
        const bool left_ok = at == 0 || !is_ascii_alnum(text[at - 1]);
        const size_t after = at + code.size();
        const bool right_ok = after == text.size() || !is_ascii_alnum(text[after]);
        if (left_ok && right_ok) return true;
    }
    return false;
}

}  // namespace

std::string_view classify_error_class(std::string_view t) {
    if (matches_at(t, 0, "connector_")) return "connector_state";
    if (contains(t, "timeout") || contains(t, "timed out")) return "timeout";
    if (contains_code(t, "429") || contains(t, "rate limit")) return "rate_limited";
    if (contains_code(t, "401") || contains(t, "unauthorized")) return "unauthorized";
    if (contains_code(t, "403") || contains(t, "forbidden")) return "forbidden";
    if (contains_code(t, "404") || contains(t, "not found")) return "not_found";
    if (contains(t, "json") || contains(t, "decode") || contains(t, "parse")) return "decode_failed";
    if (contains(t, "connect") || contains(t, "network") || contains(t, "dns")) return "network_failed";
    if (contains(t, "database") || contains(t, "sql")) return "database_failed";
    return "request_failed";
}

std::string operation_failure_line(std::string_view module, std::string_view operation,
                                   std::string_view error_text) {
    std::string line;
    line.reserve(module.size() + operation.size() + 48);
    line += '[';
    line += module;
    line += "] operation=";
    line += operation;
    line += " failed:error_type=";
    line += classify_error_class(error_text);
    return line;
}

void log_operation_failure(std::string_view module, std::string_view operation,
                           std::string_view error_text) {
    append_diagnostic_log_line(operation_failure_line(module, operation, error_text));
}

}  // namespace qm::base
